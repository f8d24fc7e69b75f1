// djay Pro's media library: its SQLite database read read-only with the project's
// own SQLite reader while djay runs. One table, "database2", holds serialised
// objects in djay's binary format (TSAF), one per row, grouped by collection. From
// it come a searchable track list with file paths, mapping verification, the djay
// playlists, and djay's load history: the record djay keeps of every track loaded
// onto a deck, which the Bridge watches to learn what djay started and to confirm
// loads.
//
//   Library lib(cfg.LibraryPath);                       // empty: DefaultPath()
//   auto results = lib.Search(title, artist, dur, 25);   // SearchTracks
//   auto status = lib.Verify(mapping);                   // VerifyMapping
//   LoadBaseline known = lib.KnownLoads();               // before pressing load
//   std::optional<LoadEvent> e = lib.AwaitLoad(ctx, known);
//   lib.WatchLoads(ctx, [](const LoadEvent& e) {...});   // on a task of its own
//
// The library works whether or not any MIDI port is open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/adapter.h"
#include "core/model.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"
#include "util/time.h"

namespace bridge::djaylib {

// ---- Decoded TSAF values ---------------------------------------------------------------------

class Object;

// One decoded value: nothing, a boolean, a 64-bit integer, a 64-bit real, a text, a
// list of values or an object.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Integer, Real, Text, List, Object };

  Value() = default;  // nothing
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Integer(std::int64_t i);
  static Value Real(double r);
  static Value Text(std::string s);
  static Value List(std::vector<Value> items);
  static Value Of(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isText() const { return kind() == Kind::Text; }
  bool isList() const { return kind() == Kind::List; }
  bool isObject() const { return kind() == Kind::Object; }
  // An integer or a real.
  bool isNumber() const { return kind() == Kind::Integer || kind() == Kind::Real; }

  // The value when it is of that kind; false, 0, empty text, an empty list or an
  // empty object otherwise.
  bool asBool() const;
  std::int64_t asInt() const;
  double asReal() const;
  const std::string& text() const;
  const std::vector<Value>& list() const;
  const Object& object() const;
  // An integer or a real as a real; 0 for anything else.
  double number() const;
  // The object, moved out when this value holds the only reference to it (an empty
  // object when the value is not one).
  Object takeObject() &&;

  bool operator==(const Value& o) const;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, std::vector<Value>,
               std::shared_ptr<const Object>>
      v_;
};

// The name of a kind as messages print it: "nothing", "boolean", "integer", "real",
// "text", "list" or "object".
std::string_view KindName(Value::Kind kind);

// A decoded object: its class name and its fields. The typed accessors answer an
// empty value for a missing key or a value of another kind.
class Object {
 public:
  using FieldMap = std::map<std::string, Value, std::less<>>;

  Object() = default;
  Object(std::string cls, FieldMap fields) : class_(std::move(cls)), fields_(std::move(fields)) {}

  const std::string& Class() const { return class_; }
  const FieldMap& Fields() const { return fields_; }
  // Sets a field (a later value for the same key replaces the earlier one).
  void Set(std::string key, Value v);
  // The field's value, or nullptr.
  const Value* Get(std::string_view key) const;

  // A text field.
  const std::string& Str(std::string_view key) const;
  // A number field (integer or real) as a real.
  double Num(std::string_view key) const;
  // The object elements of a list field, in order.
  std::vector<const Object*> Objects(std::string_view key) const;
  // The first object element of a list field (an empty object when there is none).
  const Object& First(std::string_view key) const;
  // The text elements of a list field, in order.
  std::vector<std::string> Strings(std::string_view key) const;
  // The first text element of a list field.
  const std::string& FirstString(std::string_view key) const;

  bool operator==(const Object& o) const = default;

 private:
  std::string class_;
  FieldMap fields_;
};

// Decodes one TSAF blob: the magic "TSAF", 16 header bytes, then the root value,
// which must be an object. Damaged input is refused with a "djay: ..." error
// (code kErrBlob); decoding never reads outside the blob, nests at most
// kMaxNesting containers deep and materialises a bounded amount of text.
util::Result<Object> decodeTSAF(std::string_view blob);

// Containers (lists, 0x21 wrappers, objects) that may be open around a container
// being read: the root object inside 32 wrappers decodes, inside 33 it does not.
inline constexpr int kMaxNesting = 32;

// ---- Records ---------------------------------------------------------------------------------

// One library track.
struct Track {
  std::string UUID;       // djay's media item identifier
  std::string Title;
  std::string Artist;
  std::string ISRC;
  std::string Path;       // local file path; empty for a streaming track
  std::string StreamURI;  // the source URI, kept only when there is no local path
  double DurationSec = 0;
  double BPM = 0;

  // No local file, only a stream.
  bool Streaming() const { return Path.empty() && !StreamURI.empty(); }
  // Where the track plays from: the local path, else the stream URI.
  const std::string& Source() const { return Path.empty() ? StreamURI : Path; }
  bool operator==(const Track&) const = default;
};

// One djay playlist.
struct Playlist {
  std::string UUID;
  std::string Name;
  std::vector<std::string> TrackUUIDs;  // in playlist order
  bool operator==(const Playlist&) const = default;
};

// One load from djay's history.
struct LoadEvent {
  std::string ID;         // the history item's identifier
  std::string TrackUUID;
  std::string Title;
  double DurationSec = 0;
  std::int64_t Deck = -1;  // -1 when djay recorded none
  util::Time At;
  std::string Source;     // djay's origin source identifier
  bool operator==(const LoadEvent&) const = default;
};

// The loads already in djay's history when a watch or a load confirmation began.
// Read is false when the history could not be read then (djay is often mid-write):
// the first successful read later becomes the baseline and reports nothing, so
// that old loads are never taken for new ones. Path is the library the set
// belongs to; a library that moved to another path takes a new baseline.
struct LoadBaseline {
  std::string Path;
  std::unordered_set<std::string> IDs;
  bool Read = false;
};

// ---- Database layout -------------------------------------------------------------------------

inline constexpr std::string_view kTable = "database2";
inline constexpr std::string_view kAnalyzedCollection = "mediaItemAnalyzedData";
inline constexpr std::string_view kLocalLocationsCollection = "localMediaItemLocations";
inline constexpr std::string_view kGlobalLocationsCollection = "globalMediaItemLocations";
inline constexpr std::string_view kPlaylistsCollection = "mediaItemPlaylists";
inline constexpr std::string_view kPlaylistItemsCollection = "mediaItemPlaylistItems";
inline constexpr std::string_view kHistoryCollection = "historySessionItems";

// History times count seconds from 2001-01-01 00:00:00 UTC.
inline constexpr std::int64_t kHistoryEpochUnixSec = 978307200;

// ---- Errors ----------------------------------------------------------------------------------

// Error codes, so that callers test for the condition instead of the text. The
// SQLite reader's errors are passed on unchanged with their own codes.
inline constexpr std::string_view kErrNoLibraryPath = "djay_no_library_path";
inline constexpr std::string_view kErrLibrarySchema = "djay_library_schema";
inline constexpr std::string_view kErrBlob = "djay_blob";

inline constexpr std::string_view kNotTSAFText = "djay: not a TSAF blob";
inline constexpr std::string_view kNestsTooDeeplyText = "djay: blob nests too deeply";
inline constexpr std::string_view kEndsMidValueText = "djay: blob ends mid-value";
inline constexpr std::string_view kNoCollectionDataText = "djay: database2 has no collection/data columns";

// ---- Paths -----------------------------------------------------------------------------------

// The two places djay keeps its library under a home folder: "Music/djay/djay Media
// Library/MediaLibrary.db", then "Music/djay/djay Media Library.djayMediaLibrary/
// MediaLibrary.db". Empty for an empty home.
std::vector<std::string> candidatePaths(const std::string& home);

// Where djay's library is looked for when none is configured. Where LOCALAPPDATA is
// set (Windows, or a test that imitates it), or where the system keeps no per-user
// dot folders: the first of candidatePaths(home) that exists, else the first; empty
// when the home folder is unknown. On a system with dot folders (Linux, where djay
// does not run) and LOCALAPPDATA unset: the djay stand-in's library,
// ~/.local/share/djay-standin/MediaLibrary.db.
std::string DefaultPath();
// The same for these environment facts: localAppData is LOCALAPPDATA (unset or empty:
// not set), home the user's home folder, dotFolderHome where the system keeps per-user
// dot folders (empty where it has none).
std::string DefaultPathFrom(const std::optional<std::string>& localAppData, const std::string& home,
                            const std::string& dotFolderHome);

// The stand-in's library under a home folder with dot folders.
inline constexpr std::string_view kStandInLibrary = ".local/share/djay-standin/MediaLibrary.db";

// The local file path a source URI names: only "file" URIs give one (percent-decoded,
// a leading "/" before a drive letter dropped, every "/" written as "\"; a host
// other than localhost gives a UNC path); anything else, or a URI that does not
// parse, gives an empty path.
std::string filePathFromURI(std::string_view uri);

// "audio", "video" or "other" by the path's extension ("audio" for an empty path).
std::string kindOf(std::string_view path);

// A path in the form verification compares: trimmed, forward slashes, lower case.
std::string normalizePath(std::string_view path);

// A file's signature: "-" when its status cannot be read, else "size/mtime" with the
// modification time in nanoseconds since the Unix epoch.
std::string freshness(const std::string& path);
// The database's signature: freshness of the file, "+", freshness of its "-wal".
std::string signatureOf(const std::string& path);

// ---- Reading the database --------------------------------------------------------------------

// The library's tracks, sorted by title (bytes compared). Rows that do not decode or
// lack what a track needs are skipped; one entry per uuid (the later row's data).
util::Result<std::vector<Track>> Load(const std::string& path, const util::Context& ctx = util::Context());

// djay's playlists, in the order they were first met, each listing the track uuids
// of its items that name a track.
util::Result<std::vector<Playlist>> LoadPlaylists(const std::string& path,
                                                  const util::Context& ctx = util::Context());

// djay's load history, oldest first.
util::Result<std::vector<LoadEvent>> LoadHistory(const std::string& path,
                                                 const util::Context& ctx = util::Context());

// ---- Queries on a list of tracks -------------------------------------------------------------

// Results a search returns when it names no limit.
inline constexpr std::int64_t kDefaultSearchLimit = 25;
// The adapter whose mappings these results are.
inline constexpr std::string_view kMappingAdapter = "midi";

// The track as the playback records show it: duration in whole seconds, BPM to one
// decimal.
core::Track coreTrack(const Track& t);
// The track as a mapping verified at now.
core::TrackMapping mapping(const Track& t, util::Time now);
// A duration in whole seconds, halves away from zero (0 for a value that is not finite).
std::int64_t roundDurationSec(double sec);
// A tempo to one decimal, halves away from zero (0 for a value that is not finite).
double roundBPM(double bpm);

// Tracks with their comparable forms computed once, and their uuids indexed: what
// the library keeps in memory and queries.
class TrackIndex {
 public:
  explicit TrackIndex(std::vector<Track> tracks);

  const std::vector<Track>& tracks() const { return tracks_; }
  std::size_t size() const { return tracks_.size(); }

  // The tracks whose title contains the title query or whose artist contains the
  // artist query (every track when both are empty), scored, best first (index order
  // among equal scores), at most limit (kDefaultSearchLimit when 0 or less). Title
  // equal 3, contained 1.5; artist equal 2, contained 1; duration within 2 s 1,
  // within 5 s 0.5. Queries and tracks are compared in their normalised forms.
  std::vector<core::TrackSearchResult> Search(std::string_view title, std::string_view artist, double durationSec,
                                              std::int64_t limit, util::Time now) const;

  // "valid" when a track has the mapping's software track id or its file path
  // (normalizePath), "missing" when none has, "unverified" when there are no tracks.
  core::MappingStatus Verify(const core::TrackMapping& m) const;

  // One LibraryTrack per track, and the fields list (title always, artist when any
  // track has one).
  core::LibraryListing Listing() const;

  // The track with that uuid, or nullptr.
  const Track* Find(std::string_view uuid) const;

 private:
  std::vector<Track> tracks_;
  std::vector<std::string> titles_;   // NormalizeTitle of each title
  std::vector<std::string> artists_;  // Normalize of each artist
  std::unordered_map<std::string, std::size_t> byUUID_;  // the first track of each uuid
};

// ---- The library -----------------------------------------------------------------------------

// How often the load history is checked while a load is awaited.
inline constexpr std::chrono::milliseconds kHistoryPoll{120};
// A failed track load is not retried sooner than this.
inline constexpr std::chrono::seconds kRetryAfterFailure{5};

// Waits d or until ctx is done; true when the whole time passed. The library paces
// its history checks with it; tests step them by hand.
using PollWait = std::function<bool(const util::Context& ctx, std::chrono::milliseconds d)>;

struct LibraryOptions {
  std::shared_ptr<util::Clock> clock;       // null: the system clock
  log::Logger logger;                       // default: the process log
  std::function<std::string()> defaultPath; // null: DefaultPath
  PollWait pollWait;                        // null: ctx.sleepFor
};

class Library {
 public:
  // path empty: the default path. Nothing is read before the first use.
  explicit Library(std::string path = {}, LibraryOptions opts = {});
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The database path in force (empty when there is none).
  std::string Path() const;
  // Takes another database (empty: the default path). A different path empties both
  // caches and the last error; a load in progress finishes first.
  void SetPath(std::string path);

  // Makes the track cache current: reads the database when nothing is cached or its
  // signature (file and "-wal") changed, but not within 5 s of a failed read. On
  // failure the error is returned and kept (Err), and the previous tracks stay in use.
  // Concurrent callers wait for one read rather than each reading.
  util::Status Ensure(const util::Context& ctx = util::Context());
  // Ensure, the result ignored.
  void Warm();

  // At least one track is cached. These three never read the file and never wait
  // for a read in progress.
  bool Available() const;
  std::int64_t Count() const;
  // The error of the last failed read (none after a successful one).
  std::optional<util::Error> Err() const;

  // TrackIndex::Search on the current cache (an older cache when the file cannot be
  // read now; nothing when there is none).
  std::vector<core::TrackSearchResult> Search(std::string_view title, std::string_view artist, double durationSec,
                                              std::int64_t limit, const util::Context& ctx = util::Context());
  std::vector<core::TrackSearchResult> Search(const core::TrackSearchQuery& q,
                                              const util::Context& ctx = util::Context());
  // TrackIndex::Verify on the current cache ("unverified" without one).
  core::MappingStatus Verify(const core::TrackMapping& m, const util::Context& ctx = util::Context());
  // TrackIndex::Listing on the current cache (empty without one).
  core::LibraryListing LibraryTracks(const util::Context& ctx = util::Context());
  // The local path of the track with that uuid (the cache brought up to date first),
  // or empty.
  std::string PathFor(std::string_view uuid, const util::Context& ctx = util::Context());

  // djay's playlists, read again when the database's signature changed. A read error
  // is returned (the older list is kept for PlaylistNamed).
  util::Result<std::vector<Playlist>> Playlists(const util::Context& ctx = util::Context());
  // The first playlist whose name, trimmed and in lower case, equals name trimmed and
  // in lower case.
  std::optional<Playlist> PlaylistNamed(std::string_view name, const util::Context& ctx = util::Context());

  // The loads in djay's history now, and whether the history could be read.
  LoadBaseline KnownLoads(const util::Context& ctx = util::Context());
  // Waits for a load that is not in known and returns the newest such; nothing when
  // ctx ends or there is no library path. Checks the history every 120 ms, reading it
  // only when the database's signature changed (the first check always reads; a read
  // another task made at the same signature is reused). An
  // unread baseline is filled by the first successful read, which reports nothing; a
  // baseline of another path is replaced the same way. The returned load is not
  // added to known.
  std::optional<LoadEvent> AwaitLoad(const util::Context& ctx, LoadBaseline& known);
  // Calls callback for each load djay records from now on, oldest first, until ctx
  // ends; runs on the caller's task.
  void WatchLoads(const util::Context& ctx, const std::function<void(const LoadEvent&)>& callback);

  // How many times the tracks / the playlists / the history have been read (the
  // history's reused reads not counted).
  std::int64_t TEST_Loads() const;
  std::int64_t TEST_PlaylistLoads() const;
  std::int64_t TEST_HistoryReads() const;

 private:
  struct LoadNote;
  // The cache brought up to date (best effort) and its index, for the queries.
  std::shared_ptr<const TrackIndex> current(const util::Context& ctx);
  util::Status ensure(const util::Context& ctx, LoadNote& note);
  // Every load in the history that is not in known, oldest first (see AwaitLoad).
  std::vector<LoadEvent> awaitNew(const util::Context& ctx, LoadBaseline& known);
  // The history of the database at path whose signature is sig: the last history read
  // when it was read at that signature (the watch and a load confirmation poll the
  // same file), else read afresh without the lock.
  util::Result<std::shared_ptr<const std::vector<LoadEvent>>> historyAt(const util::Context& ctx,
                                                                          const std::string& path,
                                                                          const std::string& sig);
  // Writes what a load did to the log; called with no lock held.
  void report(const LoadNote& note) const;

  // Constant after construction.
  const std::shared_ptr<util::Clock> clock_;
  const log::Logger logger_;
  const std::function<std::string()> defaultPath_;
  const PollWait pollWait_;

  // Held for the whole of a track read (and by SetPath), so that concurrent callers
  // wait for one read. Always taken before mu_.
  util::Mutex loadMu_ ACQUIRED_BEFORE(mu_);

  // State below is protected by mu_, which is never held across file reads.
  mutable util::Mutex mu_;
  std::string path_ GUARDED_BY(mu_);
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;  // counts path changes
  std::shared_ptr<const TrackIndex> tracks_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;  // tracks_ were read at sig_
  util::Time loadedAt_ GUARDED_BY(mu_);  // the last read that set the cache or the error
  std::string sig_ GUARDED_BY(mu_);
  std::optional<util::Error> lastErr_ GUARDED_BY(mu_);
  std::shared_ptr<const std::vector<Playlist>> playlists_ GUARDED_BY(mu_);
  std::string playlistSig_ GUARDED_BY(mu_);
  // The last history read: its path, signature and loads.
  std::string historyPath_ GUARDED_BY(mu_);
  std::string historySig_ GUARDED_BY(mu_);
  std::shared_ptr<const std::vector<LoadEvent>> history_ GUARDED_BY(mu_);
  std::int64_t loads_ GUARDED_BY(mu_) = 0;
  std::int64_t playlistLoads_ GUARDED_BY(mu_) = 0;
  std::int64_t historyReads_ GUARDED_BY(mu_) = 0;
  // The last failures written to the log, so that a file that stays unreadable is
  // reported once rather than on every use.
  std::string lastFailure_ GUARDED_BY(mu_);
  std::string lastHistoryFailure_ GUARDED_BY(mu_);
};

}  // namespace bridge::djaylib
