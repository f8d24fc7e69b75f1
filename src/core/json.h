// The JSON form of every playback record: writing (members in their fixed order,
// omitted-when-empty members left out, times as RFC 3339 text, maps in ascending
// key order) and reading (unknown members ignored, absent or null members keep
// their zero value, a member of the wrong kind refused with its name).
// This is the only core header that pulls in the JSON library; include it only
// where JSON is built or read.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.h"
#include "util/error.h"
#include "util/json.h"

namespace bridge::core {

using util::Json;

// Every record with a JSON form.
#define BRIDGE_CORE_JSON_RECORDS(X) \
  X(Track)                          \
  X(TrackMapping)                   \
  X(LibraryTrack)                   \
  X(LibraryField)                   \
  X(TrackSearchQuery)               \
  X(TrackSearchResult)              \
  X(SoftwareInfo)                   \
  X(Capabilities)                   \
  X(Confidence)                     \
  X(DeckSnapshot)                   \
  X(QueueItem)                      \
  X(ContinuousState)                \
  X(PlaybackState)                  \
  X(Event)                          \
  X(CommandResult)                  \
  X(LoadTrackCommand)               \
  X(DeckCommand)                    \
  X(SpeedCommand)                   \
  X(ContinuousCommand)              \
  X(SideviewEntry)                  \
  X(SideviewList)                   \
  X(KaraokeRow)                     \
  X(KaraokeRotationResult)

// The JSON value of a record, and of a list of records (a JSON array).
// Reading resets the target first, so absent members leave zero values.
#define BRIDGE_CORE_JSON_DECLARE(T)                               \
  Json toJson(const T& value);                                    \
  Json toJson(const std::vector<T>& values);                      \
  util::Status fromJson(const Json& json, T& out);                \
  util::Status fromJson(const Json& json, std::vector<T>& out);
BRIDGE_CORE_JSON_RECORDS(BRIDGE_CORE_JSON_DECLARE)
#undef BRIDGE_CORE_JSON_DECLARE

// One `data` value: null, boolean, number, text, or the parsed form of raw JSON
// (raw text that does not parse is written as null).
Json toJson(const DataValue& value);
// A `data` map as an object with its members in ascending key order.
Json toJson(const DataMap& values);
// Arrays and objects come back as RawJson holding their compact text.
util::Status fromJson(const Json& json, DataValue& out);
util::Status fromJson(const Json& json, DataMap& out);

// The plain text form of a `data` value for logs: texts as they are, everything
// else as its JSON text.
std::string toText(const DataValue& value);

// The compact, HTML-safe JSON text of a record (or list of records).
template <class T>
std::string encode(const T& value) {
  return util::encodeJson(toJson(value));
}

// The answer of a library listing: {"adapter", "total", "fields", "tracks"}, written
// track by track (never as one JSON tree, which costs many times the answer's size);
// the bytes are the same as the tree's.
std::string encodeLibraryListing(std::string_view adapter, const std::vector<LibraryTrack>& tracks,
                                 const std::vector<LibraryField>& fields);

// Reads one record (or list of records) from JSON text; never throws.
template <class T>
util::Result<T> decode(std::string_view text) {
  auto json = util::parseJson(text);
  if (!json) return std::unexpected(json.error());
  T out{};
  if (auto st = fromJson(*json, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace bridge::core
