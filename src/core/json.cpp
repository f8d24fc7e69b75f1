#include "core/json.h"

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace bridge::core {
namespace {

// Marks a member that is left out when empty.
struct OmitEmpty {};
constexpr OmitEmpty kOmit;

// Where a value sits in the document being read; rendered only for messages.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool isIndex = false;

  Path member(std::string_view k) const { return Path{this, k, 0, false}; }
  Path element(std::size_t i) const { return Path{this, {}, i, true}; }

  std::string str() const {
    if (!parent) return {};
    std::string s = parent->str();
    if (isIndex) {
      s += '[' + std::to_string(index) + ']';
    } else {
      if (!s.empty()) s += '.';
      s += key;
    }
    return s;
  }
};

// "json" or `json: member "track.title"`: the start of every reading error.
std::string prefix(const Path& p) {
  std::string s = p.str();
  if (s.empty()) return "json";
  return "json: member \"" + s + "\"";
}

// The kind of a JSON value as a message names it.
std::string describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "the number " + j.dump();
    default: return "an unreadable value";
  }
}

std::unexpected<util::Error> mismatch(const Path& p, std::string_view want, const Json& got) {
  return util::fail(prefix(p) + ": expected " + std::string(want) + ", got " + describe(got));
}

// A real as JSON: integral values as integers (120, not 120.0), and the values
// JSON cannot hold (NaN, infinities) as null.
Json real(double v) {
  if (!std::isfinite(v)) return nullptr;
  if (v == std::trunc(v) && std::fabs(v) < 1e18) return static_cast<std::int64_t>(v);
  return v;
}

// ---- Emptiness (for omitted-when-empty members) ----------------------------------------------

bool isEmpty(const std::string& v) { return v.empty(); }
bool isEmpty(std::int64_t v) { return v == 0; }
bool isEmpty(double v) { return v == 0; }
bool isEmpty(bool v) { return !v; }
template <class T>
bool isEmpty(const std::optional<T>& v) {
  return !v.has_value();
}
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool isEmpty(const std::map<std::string, T>& v) {
  return v.empty();
}

// ---- Writing ----------------------------------------------------------------------------------

// Builds one JSON object member by member, in the order the record lists them.
struct Writer {
  Json out = Json::object();

  template <class T>
  void operator()(const char* key, const T& v) {
    out[key] = value(v);
  }

  template <class T>
  void operator()(const char* key, const T& v, OmitEmpty) {
    if (!isEmpty(v)) out[key] = value(v);
  }

  static Json value(const std::string& v) { return v; }
  static Json value(std::int64_t v) { return v; }
  static Json value(double v) { return real(v); }
  static Json value(bool v) { return v; }
  static Json value(const Time& v) { return util::formatRFC3339(v); }

  static Json value(const DataValue& v) {
    struct Visit {
      Json operator()(std::nullptr_t) const { return nullptr; }
      Json operator()(bool b) const { return b; }
      Json operator()(std::int64_t i) const { return i; }
      Json operator()(double d) const { return real(d); }
      Json operator()(const std::string& s) const { return s; }
      Json operator()(const RawJson& r) const {
        Json parsed = Json::parse(r.text, nullptr, false);
        if (parsed.is_discarded()) return nullptr;
        return parsed;
      }
    };
    return std::visit(Visit{}, v);
  }

  template <class T>
  static Json value(const std::optional<T>& v) {
    return v ? value(*v) : Json(nullptr);
  }

  template <class T>
  static Json value(const std::vector<T>& v) {
    Json a = Json::array();
    for (const auto& x : v) a.push_back(value(x));
    return a;
  }

  // std::map iterates in ascending key order, which is the order written.
  template <class T>
  static Json value(const std::map<std::string, T>& m) {
    Json o = Json::object();
    for (const auto& [k, x] : m) o[k] = value(x);
    return o;
  }

  template <class R>
  static Json value(const R& r) {
    Writer w;
    fields(w, r);
    return std::move(w.out);
  }
};

// ---- Reading ----------------------------------------------------------------------------------

// Reads the members of one JSON object into a record; keeps the first error.
class Reader {
 public:
  Reader(const Json& obj, const Path& path) : obj_(obj), path_(path) {}

  template <class T>
  void operator()(const char* key, T& v, OmitEmpty = {}) {
    if (err_) return;
    auto it = obj_.find(key);
    if (it == obj_.end()) return;
    if (auto st = read(*it, path_.member(key), v); !st) err_ = std::move(st).error();
  }

  util::Status status() const {
    if (err_) return std::unexpected(*err_);
    return {};
  }

  // Each read leaves the target unchanged on null, so a null member reads as absent.
  static util::Status read(const Json& j, const Path& p, std::string& v) {
    if (j.is_null()) return {};
    if (!j.is_string()) return mismatch(p, "a string", j);
    v = j.get_ref<const std::string&>();
    return {};
  }

  static util::Status read(const Json& j, const Path& p, bool& v) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return mismatch(p, "a boolean", j);
    v = j.get<bool>();
    return {};
  }

  // Integers accept JSON integers and reals without a fraction, within 64 bits.
  static util::Status read(const Json& j, const Path& p, std::int64_t& v) {
    if (j.is_null()) return {};
    if (j.is_number_unsigned()) {
      const auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return util::fail(prefix(p) + ": integer " + j.dump() + " out of range");
      }
      v = static_cast<std::int64_t>(u);
      return {};
    }
    if (j.is_number_integer()) {
      v = j.get<std::int64_t>();
      return {};
    }
    if (j.is_number_float()) {
      const double d = j.get<double>();
      if (!std::isfinite(d) || d != std::trunc(d)) return mismatch(p, "an integer", j);
      // [-2^63, 2^63) is exactly the range of a 64-bit integer.
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return util::fail(prefix(p) + ": integer " + j.dump() + " out of range");
      }
      v = static_cast<std::int64_t>(d);
      return {};
    }
    return mismatch(p, "an integer", j);
  }

  static util::Status read(const Json& j, const Path& p, double& v) {
    if (j.is_null()) return {};
    if (!j.is_number()) return mismatch(p, "a number", j);
    const double d = j.get<double>();
    if (!std::isfinite(d)) return util::fail(prefix(p) + ": number out of range");
    v = d;
    return {};
  }

  static util::Status read(const Json& j, const Path& p, Time& v) {
    if (j.is_null()) return {};
    if (!j.is_string()) return mismatch(p, "an RFC 3339 time string", j);
    auto t = util::parseRFC3339(j.get_ref<const std::string&>());
    if (!t) return std::unexpected(util::Error::wrap(prefix(p), t.error()));
    v = *t;
    return {};
  }

  static util::Status read(const Json& j, const Path&, DataValue& v) {
    switch (j.type()) {
      case Json::value_t::null: v.emplace<std::nullptr_t>(); break;
      case Json::value_t::boolean: v.emplace<bool>(j.get<bool>()); break;
      case Json::value_t::number_integer: v.emplace<std::int64_t>(j.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: {
        const auto u = j.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          v.emplace<std::int64_t>(static_cast<std::int64_t>(u));
        } else {
          v.emplace<double>(static_cast<double>(u));
        }
        break;
      }
      case Json::value_t::number_float: v.emplace<double>(j.get<double>()); break;
      case Json::value_t::string: v.emplace<std::string>(j.get_ref<const std::string&>()); break;
      default:
        v.emplace<RawJson>(RawJson{j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
        break;
    }
    return {};
  }

  template <class T>
  static util::Status read(const Json& j, const Path& p, std::optional<T>& v) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    T tmp{};
    if (auto st = read(j, p, tmp); !st) return st;
    v = std::move(tmp);
    return {};
  }

  template <class T>
  static util::Status read(const Json& j, const Path& p, std::vector<T>& v) {
    if (j.is_null()) return {};
    if (!j.is_array()) return mismatch(p, "an array", j);
    std::vector<T> out;
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      T item{};
      if (auto st = read(j[i], p.element(i), item); !st) return st;
      out.push_back(std::move(item));
    }
    v = std::move(out);
    return {};
  }

  template <class T>
  static util::Status read(const Json& j, const Path& p, std::map<std::string, T>& m) {
    if (j.is_null()) return {};
    if (!j.is_object()) return mismatch(p, "an object", j);
    std::map<std::string, T> out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      T item{};
      if (auto st = read(it.value(), p.member(it.key()), item); !st) return st;
      out.insert_or_assign(it.key(), std::move(item));
    }
    m = std::move(out);
    return {};
  }

  template <class R>
  static util::Status read(const Json& j, const Path& p, R& r) {
    if (j.is_null()) return {};
    if (!j.is_object()) return mismatch(p, "an object", j);
    Reader in(j, p);
    fields(in, r);
    return in.status();
  }

 private:
  const Json& obj_;
  const Path& path_;
  std::optional<util::Error> err_;
};

// ---- The members of each record, in their written order ------------------------------------
// One list per record serves both writing (R const) and reading.

#define BRIDGE_FIELDS(T)                                       \
  template <class V, class R>                                  \
    requires std::same_as<std::remove_const_t<R>, T>           \
  void fields(V& v, R& r)

BRIDGE_FIELDS(Track) {
  v("title", r.Title);
  v("artist", r.Artist);
  v("durationSec", r.DurationSec, kOmit);
  v("filePath", r.FilePath, kOmit);
  v("fileHash", r.FileHash, kOmit);
  v("bpm", r.BPM, kOmit);
}

BRIDGE_FIELDS(TrackMapping) {
  v("venueSongId", r.VenueSongID);
  v("adapter", r.Adapter);
  v("adapterVersion", r.AdapterVersion);
  v("softwareTrackId", r.SoftwareTrackID, kOmit);
  v("filePath", r.FilePath, kOmit);
  v("title", r.Title);
  v("artist", r.Artist);
  v("durationSec", r.DurationSec, kOmit);
  v("fileHash", r.FileHash, kOmit);
  v("lastVerified", r.LastVerified);
  v("status", r.Status);
}

BRIDGE_FIELDS(LibraryTrack) {
  v("filePath", r.FilePath);
  v("title", r.Title);
  v("artist", r.Artist);
  v("durationSec", r.DurationSec, kOmit);
  v("bpm", r.BPM, kOmit);
  v("kind", r.Kind);
  v("fields", r.Fields, kOmit);
  v("streaming", r.Streaming, kOmit);
}

BRIDGE_FIELDS(LibraryField) {
  v("key", r.Key);
  v("label", r.Label);
  v("filled", r.Filled);
}

BRIDGE_FIELDS(TrackSearchQuery) {
  v("title", r.Title);
  v("artist", r.Artist, kOmit);
  v("durationSec", r.DurationSec, kOmit);
  v("album", r.Album, kOmit);
  v("bpm", r.BPM, kOmit);
  v("limit", r.Limit, kOmit);
}

BRIDGE_FIELDS(TrackSearchResult) {
  v("score", r.Score);
  v("track", r.Track);
  v("mapping", r.Mapping);
}

BRIDGE_FIELDS(SoftwareInfo) {
  v("name", r.Name);
  v("version", r.Version, kOmit);
  v("edition", r.Edition, kOmit);
}

BRIDGE_FIELDS(Capabilities) {
  v("adapter", r.Adapter);
  v("adapterVersion", r.AdapterVersion);
  v("connected", r.Connected);
  v("software", r.Software);
  v("trackSearch", r.TrackSearch);
  v("exactTrackLoad", r.ExactTrackLoad);
  v("playCommand", r.PlayCommand);
  v("pauseCommand", r.PauseCommand);
  v("autoLoadNext", r.AutoLoadNext);
  v("continuousQueue", r.ContinuousQueue);
  v("nativeQueue", r.NativeQueue);
  v("deckState", r.DeckState);
  v("trackMetadata", r.TrackMetadata);
  v("mixerState", r.MixerState);
  v("onAirDetection", r.OnAirDetection);
  v("manualTrackDetection", r.ManualTrackDetection);
  v("speedControl", r.SpeedControl);
  v("speedRangePercent", r.SpeedRangePercent, kOmit);
  v("keyLock", r.KeyLock);
  v("cuePoint", r.CuePoint);
  v("pushEvents", r.PushEvents);
  v("pollIntervalMs", r.PollIntervalMs, kOmit);
}

BRIDGE_FIELDS(Confidence) {
  v("level", r.Level);
  v("evidence", r.Evidence, kOmit);
}

BRIDGE_FIELDS(DeckSnapshot) {
  v("id", r.ID);
  v("state", r.State);
  v("track", r.Track, kOmit);
  v("mapping", r.Mapping, kOmit);
  v("playPositionSec", r.PlayPositionSec, kOmit);
  v("durationSec", r.DurationSec, kOmit);
  v("channelVolume", r.ChannelVolume);
  v("muted", r.Muted);
  v("onAir", r.OnAir);
  v("crossfader", r.Crossfader);
  v("manual", r.Manual);
  v("confidence", r.Confidence);
  v("venuePlaylistItemId", r.VenuePlaylistItemID, kOmit);
  v("venueSongId", r.VenueSongID, kOmit);
  v("speedPercent", r.SpeedPercent, kOmit);
  v("external", r.External, kOmit);
}

BRIDGE_FIELDS(QueueItem) {
  v("venuePlaylistItemId", r.VenuePlaylistItemID);
  v("venueSongId", r.VenueSongID, kOmit);
  v("mapping", r.Mapping, kOmit);
  v("playable", r.Playable);
  v("stopReason", r.StopReason, kOmit);
  v("singerName", r.SingerName, kOmit);
}

BRIDGE_FIELDS(ContinuousState) {
  v("mode", r.Mode);
  v("window", r.Window, kOmit);
}

BRIDGE_FIELDS(PlaybackState) {
  v("adapter", r.Adapter);
  v("connected", r.Connected);
  v("capabilities", r.Capabilities);
  v("decks", r.Decks);
  v("activeDeck", r.ActiveDeck, kOmit);
  v("continuous", r.Continuous);
  v("autoLoad", r.AutoLoad);
  v("automix", r.Automix);
}

BRIDGE_FIELDS(Event) {
  v("type", r.Type);
  v("ts", r.TS);
  v("adapter", r.Adapter, kOmit);
  v("adapterVersion", r.AdapterVersion, kOmit);
  v("bridgeVersion", r.BridgeVersion, kOmit);
  v("deck", r.Deck, kOmit);
  v("track", r.Track, kOmit);
  v("venuePlaylistItemId", r.VenuePlaylistItemID, kOmit);
  v("venueSongId", r.VenueSongID, kOmit);
  v("correlationId", r.CorrelationID, kOmit);
  v("state", r.State, kOmit);
  v("confidence", r.Confidence, kOmit);
  v("reason", r.Reason, kOmit);
  v("message", r.Message, kOmit);
  v("data", r.Data, kOmit);
}

BRIDGE_FIELDS(CommandResult) {
  v("commandId", r.CommandID, kOmit);
  v("status", r.Status);
  v("reason", r.Reason, kOmit);
  v("message", r.Message, kOmit);
  v("deck", r.Deck, kOmit);
}

BRIDGE_FIELDS(LoadTrackCommand) {
  v("commandId", r.CommandID);
  v("mapping", r.Mapping);
  v("deck", r.Deck, kOmit);
  v("venuePlaylistItemId", r.VenuePlaylistItemID, kOmit);
  v("venueSongId", r.VenueSongID, kOmit);
}

BRIDGE_FIELDS(DeckCommand) {
  v("commandId", r.CommandID);
  v("deck", r.Deck);
}

BRIDGE_FIELDS(SpeedCommand) {
  v("commandId", r.CommandID);
  v("deck", r.Deck);
  v("percent", r.Percent);
}

BRIDGE_FIELDS(ContinuousCommand) {
  v("commandId", r.CommandID);
  v("window", r.Window, kOmit);
}

BRIDGE_FIELDS(SideviewEntry) {
  v("index", r.Index);
  v("filePath", r.FilePath);
  v("title", r.Title, kOmit);
  v("artist", r.Artist, kOmit);
  v("durationSec", r.DurationSec, kOmit);
  v("bpm", r.BPM, kOmit);
  v("key", r.Key, kOmit);
}

BRIDGE_FIELDS(SideviewList) {
  v("name", r.Name);
  v("modifiedAt", r.ModifiedAt);
  v("entries", r.Entries);
}

BRIDGE_FIELDS(KaraokeRow) {
  v("filePath", r.FilePath);
  v("singerName", r.SingerName);
}

BRIDGE_FIELDS(KaraokeRotationResult) {
  v("rows", r.Rows);
  v("singers", r.Singers);
  v("partial", r.Partial, kOmit);
  v("message", r.Message, kOmit);
}

#undef BRIDGE_FIELDS

}  // namespace

// ---- Public entry points ------------------------------------------------------------------------

#define BRIDGE_CORE_JSON_DEFINE(T)                                                       \
  Json toJson(const T& value) { return Writer::value(value); }                           \
  Json toJson(const std::vector<T>& values) { return Writer::value(values); }            \
  util::Status fromJson(const Json& json, T& out) {                                      \
    out = T{};                                                                           \
    return Reader::read(json, Path{}, out);                                              \
  }                                                                                      \
  util::Status fromJson(const Json& json, std::vector<T>& out) {                         \
    out.clear();                                                                         \
    return Reader::read(json, Path{}, out);                                              \
  }
BRIDGE_CORE_JSON_RECORDS(BRIDGE_CORE_JSON_DEFINE)
#undef BRIDGE_CORE_JSON_DEFINE

Json toJson(const DataValue& value) { return Writer::value(value); }

Json toJson(const DataMap& values) { return Writer::value(values); }

util::Status fromJson(const Json& json, DataValue& out) { return Reader::read(json, Path{}, out); }

util::Status fromJson(const Json& json, DataMap& out) {
  out.clear();
  return Reader::read(json, Path{}, out);
}

std::string toText(const DataValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return toJson(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string encodeLibraryListing(std::string_view adapter, const std::vector<LibraryTrack>& tracks,
                                 const std::vector<LibraryField>& fields) {
  Json head = Json::object();
  head["adapter"] = std::string(adapter);
  head["total"] = static_cast<std::int64_t>(tracks.size());
  head["fields"] = toJson(fields);
  std::string body = util::encodeJson(head);
  body.pop_back();  // the closing brace
  body.reserve(body.size() + tracks.size() * 256);
  body += ",\"tracks\":[";
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (i > 0) body += ',';
    body += util::encodeJson(toJson(tracks[i]));
  }
  body += "]}\n";
  return body;
}

}  // namespace bridge::core
