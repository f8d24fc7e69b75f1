// The Mixxx library: Mixxx's own database file (mixxxdb.sqlite), read read-only
// with the project's SQLite reader while Mixxx runs, kept in memory and refreshed
// when the file changes or the copy grows old; identification of the track on a
// deck by its duration and tempo; search and scoring against a requested song;
// verification of stored mappings.
//
// The adapter owns one Library. Identification runs on the MIDI input's delivery
// task, search and verification on request threads; a reload happens inside
// whichever call finds the copy out of date, under the library's own lock.
//
//   Library lib(cfg.LibraryPath);                    // empty: the default path
//   core::Track t = lib.IdentifyFor(prev, dur, bpm);  // a deck frame with a track
//   auto results = lib.Search(query);                // SearchTracks
//   auto status = lib.Verify(mapping);               // VerifyMapping
//   bool usable = lib.Available();                   // TrackSearch / TrackMetadata
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"
#include "util/time.h"

namespace bridge::adapters::mixxx {

// ---- Records and constants -------------------------------------------------------------------

// One usable library entry.
struct LibTrack {
  std::int64_t ID = 0;      // the row's rowid in Mixxx's "library" table
  std::string Title;
  std::string Artist;
  std::string Path;         // the file's location from "track_locations"
  double DurationSec = 0;   // seconds, as Mixxx stores them (never rounded)
  double BPM = 0;           // 0 when Mixxx has none
  bool operator==(const LibTrack&) const = default;
};

// What identification found: a track only when exactly one entry matched.
struct Identification {
  std::optional<LibTrack> track;
  std::int64_t count = 0;  // how many entries were left as candidates
  bool operator==(const Identification&) const = default;
};

inline constexpr std::string_view kLibraryFileName = "mixxxdb.sqlite";
inline constexpr std::string_view kMixxxAdapterName = "mixxx";

// Error codes, so that callers test for the condition instead of the text.
inline constexpr std::string_view kErrNoLibraryPath = "mixxx_no_library_path";
inline constexpr std::string_view kErrLibrarySchema = "mixxx_library_schema";
inline constexpr std::string_view kNoLibraryPathText = "mixxx: no library database path";

// A copy read this long ago is read again even when the file's time is unchanged
// (Mixxx writes through a write-ahead log, which leaves the main file's time alone).
inline constexpr std::chrono::seconds kLibraryMaxAge{30};
// Results returned when a query names no limit.
inline constexpr std::int64_t kDefaultSearchLimit = 25;
// Identification: library durations within this of the deck's (inclusive) ...
inline constexpr double kIdentifyDurationSec = 0.5;
// ... and, among several, tempos within this of the deck's (inclusive).
inline constexpr double kIdentifyBPM = 0.6;
// A deck whose unrounded duration moved by less than this still holds the same track.
inline constexpr double kSameTrackSec = 0.15;

// ---- Paths -----------------------------------------------------------------------------------

// Where Mixxx keeps its library: LOCALAPPDATA/Mixxx/mixxxdb.sqlite when LOCALAPPDATA
// is set; without it, ~/.mixxx/mixxxdb.sqlite where the system keeps per-user dot
// folders (Linux); otherwise empty.
std::string defaultLibraryPath();
// The same for these environment facts: localAppData is LOCALAPPDATA (unset or
// empty: not used), dotFolderHome the home folder where the system keeps per-user
// dot folders (empty where it has none, as on Windows).
std::string defaultLibraryPathFrom(const std::optional<std::string>& localAppData, const std::string& dotFolderHome);

// ---- Reading the database --------------------------------------------------------------------

// Reads the usable entries of a Mixxx database, in the library table's row order.
// Rows marked deleted by Mixxx, rows whose file Mixxx marked missing and rows
// without a positive duration are left out. The reader's errors are returned
// unchanged; missing tables and columns give the reasons in their messages.
util::Result<std::vector<LibTrack>> loadLibrary(const std::string& path,
                                                const util::Context& ctx = util::Context());

// ---- Queries on a list of entries ------------------------------------------------------------

// The entry a deck holds, from its duration and tempo (see Identification).
Identification identifyIn(std::span<const LibTrack> tracks, double durationSec, double bpm);

// The score of one entry against the normalised query title qt and artist qa; tt and
// ta are the entry's normalised title and artist.
double scoreTrack(std::string_view qt, std::string_view qa, std::int64_t queryDurationSec, std::string_view tt,
                  std::string_view ta, double trackDurationSec);

// The entries that match the query's title or artist, scored, best first (library
// order among equal scores), at most the query's limit (25 when it names none).
// Only Title, Artist, DurationSec and Limit of the query are used.
std::vector<core::TrackSearchResult> searchIn(std::span<const LibTrack> tracks, const core::TrackSearchQuery& query,
                                              util::Time now);

// "valid" when an entry has the mapping's track ID or its file path (compared
// without surrounding white space, slash direction or letter case), "missing" when
// none has, "unverified" when the list is empty.
core::MappingStatus verifyIn(std::span<const LibTrack> tracks, const core::TrackMapping& mapping);

// A path in the form verification compares: trimmed, forward slashes, lower case.
std::string comparablePath(std::string_view path);

// The entry as the playback records show it, and as a ready-made mapping verified now.
core::Track trackOf(const LibTrack& t);
core::TrackMapping mappingOf(const LibTrack& t, util::Time now);

// A duration in whole seconds, halves away from zero (0 for a value that is not finite).
std::int64_t roundDurationSec(double sec);
// A tempo to one decimal, halves away from zero (0 for a value that is not finite).
double roundBPM(double bpm);

// The deck still holds the track it held before: it had one, and its unrounded
// duration moved by less than kSameTrackSec.
bool sameTrack(const core::DeckSnapshot& prev, double durationSec);

// ---- The library -----------------------------------------------------------------------------

class Library {
 public:
  // path empty: the default path, taken from defaultPath. Nothing is read before
  // the first use.
  explicit Library(std::string path = {}, std::shared_ptr<util::Clock> clock = util::systemClock(),
                   log::Logger logger = {}, std::function<std::string()> defaultPath = defaultLibraryPath);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Takes another database (empty: the default path); a different path drops the
  // loaded entries, so that the next use reads the new file.
  void SetPath(std::string path);
  // The database path in force (empty when there is none).
  std::string Path() const;

  // At least one entry is loaded. Never reads the file.
  bool Available() const;

  // Makes the in-memory copy current: reads the file when nothing is loaded yet, when
  // the copy is 30 s old, or when the file's modification time changed. On failure
  // the error is returned and the previous copy stays in use.
  util::Status Ensure(const util::Context& ctx = util::Context());

  // identifyIn on the current copy (nothing found when no copy can be had).
  Identification Identify(double durationSec, double bpm, const util::Context& ctx = util::Context());

  // The track for a deck frame that shows a track loaded: the duration rounded to
  // whole seconds and the tempo to one decimal, with title, artist and path copied
  // from prev when the deck still holds the same track (sameTrack), else from the
  // library when exactly one entry matches, else empty.
  core::Track IdentifyFor(const core::DeckSnapshot& prev, double durationSec, double bpm);

  // searchIn on the current copy (empty when no copy can be had).
  std::vector<core::TrackSearchResult> Search(const core::TrackSearchQuery& query,
                                              const util::Context& ctx = util::Context());

  // verifyIn on the current copy ("unverified" when no copy can be had).
  core::MappingStatus Verify(const core::TrackMapping& mapping, const util::Context& ctx = util::Context());

  // How many times the file has been read (successfully or not).
  std::int64_t TEST_Loads() const;

 private:
  struct LoadNote;
  // Ensure with the lock held; now is the clock's time, read before taking it.
  util::Status ensureLocked(const util::Context& ctx, util::Time now, LoadNote& note) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Returns err, noting it for the log unless it was the last failure reported.
  util::Status failedLocked(util::Error err, LoadNote& note) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Writes what a load did to the log; called with mu_ released.
  void report(const LoadNote& note) const;

  // Constant after construction.
  const std::shared_ptr<util::Clock> clock_;
  const log::Logger logger_;
  const std::function<std::string()> defaultPath_;

  // State below is protected by mu_, which is also held while the file is read.
  mutable util::Mutex mu_;
  std::string path_ GUARDED_BY(mu_);
  std::shared_ptr<const std::vector<LibTrack>> tracks_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
  util::Time loadedAt_ GUARDED_BY(mu_);
  util::Time modTime_ GUARDED_BY(mu_);
  std::int64_t loads_ GUARDED_BY(mu_) = 0;
  // The last failure written to the log, so that a file that stays unreadable is
  // reported once rather than on every use.
  std::string lastFailure_ GUARDED_BY(mu_);
};

}  // namespace bridge::adapters::mixxx
