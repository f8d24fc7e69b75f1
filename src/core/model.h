// The playback records and vocabularies shared by every part of the Bridge:
// what adapters report, what the manager routes and what the web app reads as
// JSON. Plain value types; none carries behaviour or a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/time.h"

namespace bridge::core {

using util::Time;

// ---- Named string types and vocabularies -------------------------------------------------

using MappingStatus = std::string;  // "valid", "missing", "unverified", "stale"
using DeckState = std::string;      // see the deck-state constants below
using EventType = std::string;      // see the event-type constants below

namespace mapping {
inline constexpr std::string_view kValid = "valid";
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kUnverified = "unverified";
inline constexpr std::string_view kStale = "stale";
}  // namespace mapping

namespace deck {
inline constexpr std::string_view kEmpty = "Empty";
inline constexpr std::string_view kLoaded = "Loaded";
inline constexpr std::string_view kCued = "Cued";
inline constexpr std::string_view kPlaying = "Playing";
inline constexpr std::string_view kAudible = "Audible";
inline constexpr std::string_view kPreviewing = "Previewing";
inline constexpr std::string_view kTransitioning = "Transitioning";
inline constexpr std::string_view kStopped = "Stopped";
inline constexpr std::string_view kEnded = "Ended";
inline constexpr std::string_view kUnloaded = "Unloaded";
inline constexpr std::string_view kUnmatched = "Unmatched";
}  // namespace deck

namespace confidence {
inline constexpr std::string_view kHigh = "high";
inline constexpr std::string_view kMedium = "medium";
inline constexpr std::string_view kLow = "low";
}  // namespace confidence

namespace status {
inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace status

namespace reason {
inline constexpr std::string_view kNotConnected = "NOT_CONNECTED";
inline constexpr std::string_view kNoSafeDeck = "NO_SAFE_DECK";
inline constexpr std::string_view kAdapterUnreachable = "ADAPTER_UNREACHABLE";
inline constexpr std::string_view kUnsupported = "UNSUPPORTED";
inline constexpr std::string_view kBadDeck = "BAD_DECK";
inline constexpr std::string_view kBadRequest = "BAD_REQUEST";
inline constexpr std::string_view kNothingLoaded = "NOTHING_LOADED";
inline constexpr std::string_view kOutcomeUnknown = "OUTCOME_UNKNOWN";
inline constexpr std::string_view kLoadFailed = "LOAD_FAILED";
inline constexpr std::string_view kInvalidMapping = "INVALID_MAPPING";
inline constexpr std::string_view kCommandFailed = "COMMAND_FAILED";
inline constexpr std::string_view kUnmapped = "UNMAPPED";
inline constexpr std::string_view kStoppingPoint = "STOPPING_POINT";
inline constexpr std::string_view kEndOfPlaylist = "END_OF_PLAYLIST";
inline constexpr std::string_view kStopAfterCurrent = "STOP_AFTER_CURRENT";
inline constexpr std::string_view kAdvanceFailed = "ADVANCE_FAILED";
inline constexpr std::string_view kLoadNotConfirmed = "LOAD_NOT_CONFIRMED";
inline constexpr std::string_view kQueueUnwritable = "QUEUE_UNWRITABLE";
}  // namespace reason

namespace event {
inline constexpr std::string_view kAdapterConnected = "ADAPTER_CONNECTED";
inline constexpr std::string_view kAdapterDisconnected = "ADAPTER_DISCONNECTED";
inline constexpr std::string_view kCapabilitiesChanged = "CAPABILITIES_CHANGED";
inline constexpr std::string_view kActiveDeckChanged = "ACTIVE_DECK_CHANGED";
inline constexpr std::string_view kTrackLoaded = "TRACK_LOADED";
inline constexpr std::string_view kManualTrackDetected = "MANUAL_TRACK_DETECTED";
inline constexpr std::string_view kTrackUnmatched = "TRACK_UNMATCHED";
inline constexpr std::string_view kTrackStarted = "TRACK_STARTED";
inline constexpr std::string_view kTrackAudible = "TRACK_AUDIBLE";
inline constexpr std::string_view kTrackStopped = "TRACK_STOPPED";
inline constexpr std::string_view kTrackEnded = "TRACK_ENDED";
inline constexpr std::string_view kTrackUnloaded = "TRACK_UNLOADED";
inline constexpr std::string_view kTrackSearchResults = "TRACK_SEARCH_RESULTS";
inline constexpr std::string_view kTrackResolved = "TRACK_RESOLVED";
inline constexpr std::string_view kTrackMappingInvalid = "TRACK_MAPPING_INVALID";
inline constexpr std::string_view kAutoLoadBlocked = "AUTO_LOAD_BLOCKED";
inline constexpr std::string_view kContinuousPlayStarted = "CONTINUOUS_PLAY_STARTED";
inline constexpr std::string_view kContinuousPlayStopped = "CONTINUOUS_PLAY_STOPPED";
inline constexpr std::string_view kStoppingPointReached = "STOPPING_POINT_REACHED";
inline constexpr std::string_view kError = "ERROR";
inline constexpr std::string_view kHeartbeat = "HEARTBEAT";
}  // namespace event

namespace mode {
inline constexpr std::string_view kOff = "off";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kStopAfterCurrent = "stopAfterCurrent";
}  // namespace mode

inline constexpr std::string_view kAdapterVersion = "0.1.0";
inline constexpr std::string_view kBridgeVersion = "0.5.25";

// ---- Free-form JSON values (Event.Data) ---------------------------------------------------

// Already-encoded JSON text (an array or object) carried through unchanged.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// One value of an event's `data` map: null, boolean, integer, real, text or raw JSON.
using DataValue = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, RawJson>;
using DataMap = std::map<std::string, DataValue>;

// ---- Records ------------------------------------------------------------------------------

struct Track {
  std::string Title;
  std::string Artist;
  std::int64_t DurationSec = 0;  // omitted when empty
  std::string FilePath;          // omitted when empty
  std::string FileHash;          // omitted when empty
  double BPM = 0;                // omitted when empty
  bool operator==(const Track&) const = default;
};

struct TrackMapping {
  std::string VenueSongID;
  std::string Adapter;
  std::string AdapterVersion;
  std::string SoftwareTrackID;   // omitted when empty
  std::string FilePath;          // omitted when empty
  std::string Title;
  std::string Artist;
  std::int64_t DurationSec = 0;  // omitted when empty
  std::string FileHash;          // omitted when empty
  Time LastVerified;
  MappingStatus Status;
  bool operator==(const TrackMapping&) const = default;
};

struct LibraryTrack {
  std::string FilePath;
  std::string Title;
  std::string Artist;
  std::int64_t DurationSec = 0;                // omitted when empty
  double BPM = 0;                              // omitted when empty
  std::string Kind;                            // audio, video, karaoke, other
  std::map<std::string, std::string> Fields;   // omitted when empty
  bool Streaming = false;                      // omitted when empty
  bool operator==(const LibraryTrack&) const = default;
};

struct LibraryField {
  std::string Key;
  std::string Label;
  std::int64_t Filled = 0;
  bool operator==(const LibraryField&) const = default;
};

struct TrackSearchQuery {
  std::string Title;
  std::string Artist;            // omitted when empty
  std::int64_t DurationSec = 0;  // omitted when empty
  std::string Album;             // omitted when empty
  double BPM = 0;                // omitted when empty
  std::int64_t Limit = 0;        // omitted when empty
  bool operator==(const TrackSearchQuery&) const = default;
};

struct TrackSearchResult {
  double Score = 0;
  core::Track Track;
  TrackMapping Mapping;
  bool operator==(const TrackSearchResult&) const = default;
};

struct SoftwareInfo {
  std::string Name;
  std::string Version;  // omitted when empty
  std::string Edition;  // omitted when empty
  bool operator==(const SoftwareInfo&) const = default;
};

struct Capabilities {
  std::string Adapter;
  std::string AdapterVersion;
  bool Connected = false;
  SoftwareInfo Software;
  bool TrackSearch = false;
  bool ExactTrackLoad = false;
  bool PlayCommand = false;
  bool PauseCommand = false;
  bool AutoLoadNext = false;
  bool ContinuousQueue = false;
  bool NativeQueue = false;
  bool DeckState = false;
  bool TrackMetadata = false;
  bool MixerState = false;
  bool OnAirDetection = false;
  bool ManualTrackDetection = false;
  bool SpeedControl = false;
  double SpeedRangePercent = 0;   // omitted when empty
  bool KeyLock = false;
  bool CuePoint = false;
  bool PushEvents = false;
  std::int64_t PollIntervalMs = 0;  // omitted when empty
  bool operator==(const Capabilities&) const = default;
};

struct Confidence {
  std::string Level;
  std::vector<std::string> Evidence;  // omitted when empty
  bool operator==(const Confidence&) const = default;
};

struct DeckSnapshot {
  std::string ID;
  core::DeckState State;
  std::optional<core::Track> Track;           // omitted when empty
  std::optional<TrackMapping> Mapping;        // omitted when empty
  double PlayPositionSec = 0;                 // omitted when empty
  double DurationSec = 0;                     // omitted when empty
  double ChannelVolume = 0;
  bool Muted = false;
  bool OnAir = false;
  double Crossfader = 0;
  bool Manual = false;
  core::Confidence Confidence;
  std::string VenuePlaylistItemID;            // omitted when empty
  std::string VenueSongID;                    // omitted when empty
  double SpeedPercent = 0;                    // omitted when empty
  bool External = false;                      // omitted when empty
  bool operator==(const DeckSnapshot&) const = default;
};

struct QueueItem {
  std::string VenuePlaylistItemID;
  std::string VenueSongID;                    // omitted when empty
  std::optional<TrackMapping> Mapping;        // omitted when empty
  bool Playable = false;
  std::string StopReason;                     // omitted when empty
  std::string SingerName;                     // omitted when empty
  bool operator==(const QueueItem&) const = default;
};

struct ContinuousState {
  std::string Mode = std::string(mode::kOff);
  std::vector<QueueItem> Window;              // omitted when empty
  bool operator==(const ContinuousState&) const = default;
};

struct PlaybackState {
  std::string Adapter;
  bool Connected = false;
  core::Capabilities Capabilities;
  std::map<std::string, DeckSnapshot> Decks;
  std::string ActiveDeck;                     // omitted when empty
  ContinuousState Continuous;
  bool AutoLoad = false;
  bool Automix = false;
  bool operator==(const PlaybackState&) const = default;
};

struct Event {
  EventType Type;
  Time TS;
  std::string Adapter;                        // omitted when empty
  std::string AdapterVersion;                 // omitted when empty
  std::string BridgeVersion;                  // omitted when empty
  std::string Deck;                           // omitted when empty
  std::optional<core::Track> Track;           // omitted when empty
  std::string VenuePlaylistItemID;            // omitted when empty
  std::string VenueSongID;                    // omitted when empty
  std::string CorrelationID;                  // omitted when empty
  core::DeckState State;                      // omitted when empty
  std::optional<core::Confidence> Confidence; // omitted when empty
  std::string Reason;                         // omitted when empty
  std::string Message;                        // omitted when empty
  DataMap Data;                               // omitted when empty
  bool operator==(const Event&) const = default;
};

struct CommandResult {
  std::string CommandID;  // omitted when empty
  std::string Status;
  std::string Reason;     // omitted when empty
  std::string Message;    // omitted when empty
  std::string Deck;       // omitted when empty
  bool operator==(const CommandResult&) const = default;
};

struct LoadTrackCommand {
  std::string CommandID;
  TrackMapping Mapping;
  std::string Deck;                 // omitted when empty
  std::string VenuePlaylistItemID;  // omitted when empty
  std::string VenueSongID;          // omitted when empty
  bool operator==(const LoadTrackCommand&) const = default;
};

struct DeckCommand {
  std::string CommandID;
  std::string Deck;
  bool operator==(const DeckCommand&) const = default;
};

struct SpeedCommand {
  std::string CommandID;
  std::string Deck;
  double Percent = 0;
  bool operator==(const SpeedCommand&) const = default;
};

struct ContinuousCommand {
  std::string CommandID;
  std::vector<QueueItem> Window;  // omitted when empty
  bool operator==(const ContinuousCommand&) const = default;
};

// ---- Records of the VirtualDJ list providers ------------------------------------------------

struct SideviewEntry {
  std::int64_t Index = 0;
  std::string FilePath;
  std::string Title;       // omitted when empty
  std::string Artist;      // omitted when empty
  double DurationSec = 0;  // omitted when zero
  double BPM = 0;          // omitted when zero
  std::string Key;         // omitted when empty
  bool operator==(const SideviewEntry&) const = default;
};

struct SideviewList {
  std::string Name;
  Time ModifiedAt;
  std::vector<SideviewEntry> Entries;  // always written, [] when empty
  bool operator==(const SideviewList&) const = default;
};

struct KaraokeRow {
  std::string FilePath;
  std::string SingerName;
  bool operator==(const KaraokeRow&) const = default;
};

struct KaraokeRotationResult {
  std::int64_t Rows = 0;
  std::int64_t Singers = 0;
  bool Partial = false;   // omitted when false
  std::string Message;    // omitted when empty
  bool operator==(const KaraokeRotationResult&) const = default;
};

// ---- Small helpers --------------------------------------------------------------------------

// A result with just a status, reason and message.
CommandResult makeResult(std::string_view status, std::string_view reason = {},
                         std::string message = {}, std::string deck = {});

}  // namespace bridge::core
