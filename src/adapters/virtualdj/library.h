// The VirtualDJ library: VirtualDJ's own database.xml, read read-only, turned
// into library tracks (kind, title and artist from the tags or the file name,
// length, tempo, the extra fields the DJ filled in); a cached copy for searching
// that is reloaded when a database file changes; search and scoring against a
// requested song; verification of stored mappings; and the whole-library listing
// with its field discovery.
//
// The adapter owns one Library and calls it from its request handlers and from
// Connect, never from the poll task: a reload reads and parses whole files.
//
//   Library lib(cfg.DatabasePaths, cfg.StreamingIncluded(), clock, logger);
//   lib.Load();                                  // Connect: fill the cache
//   auto results = lib.Search(query);            // SearchTracks
//   auto status = lib.Verify(mapping);           // VerifyMapping
//   auto listing = lib.Listing();                // libraryProvider::LibraryTracks
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/model.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"
#include "util/time.h"

namespace bridge::adapters::virtualdj {

// ---- Kinds of library entry ----------------------------------------------------------------

inline constexpr std::string_view kKindAudio = "audio";
inline constexpr std::string_view kKindVideo = "video";
inline constexpr std::string_view kKindKaraoke = "karaoke";
inline constexpr std::string_view kKindOther = "other";

// Bits of a song's Flag attribute.
inline constexpr std::int64_t kKaraokeFlagBit = 32;
inline constexpr std::int64_t kVideoFlagBit = 64;

// Results returned when a query names no limit.
inline constexpr std::int64_t kDefaultSearchLimit = 25;

// The kind of a file by its extension (karaoke list first, then audio, then video;
// "other" for anything else or no extension).
std::string_view kindOfFile(std::string_view path);

// A title and artist worked out from a file name.
struct DerivedNames {
  std::string title;
  std::string artist;
  bool operator==(const DerivedNames&) const = default;
};

// "Artist - Title.mp3": split at the first " - " that is not at the very start;
// without one, the whole name is the title.
DerivedNames deriveFromPath(std::string_view path);
// A karaoke file name: a leading disc number ("KX1204-07 - Artist - Title.cdg") is
// dropped, and the artist is put in first-name order.
DerivedNames deriveKaraokeFromPath(std::string_view path);
// A file with the same path and the extension ".cdg" or ".CDG" exists beside it.
bool hasSiblingCDG(std::string_view path);
// The Flag text (a decimal integer) has the karaoke or the video bit.
bool hasKaraokeFlag(std::string_view flag);
bool hasVideoFlag(std::string_view flag);

// The whole text is a karaoke disc number: 1 to 6 ASCII letters, an optional "-",
// "_" or space, 2 to 6 digits, and optionally "-", "_" or "." with 1 to 3 digits.
bool matchesDiscNumber(std::string_view text);
// The length of the style label ("in the style of ", optionally after "karaoke"
// and a "-" or ":", any case) at the start of an artist text, or nothing.
std::optional<std::size_t> matchStyleLabel(std::string_view artist);

struct StyleLabelResult {
  std::string artist;
  bool found = false;
  bool operator==(const StyleLabelResult&) const = default;
};
// The artist named after a style label, when one leads the text and a name follows.
StyleLabelResult stripKaraokeStyleLabel(std::string_view artist);
// "Fairweather, Lola" becomes "Lola Fairweather"; anything that may be a group or a
// list of names stays as it is (stripped).
std::string normalizeArtistOrder(std::string_view artist);

// The tempo from the length of one beat in seconds: 60 / beat rounded to one decimal,
// or 0 when the text does not read or the tempo lies outside 40 to 260.
double tempoFromBeatLength(std::string_view beatSeconds);
// A decimal length truncated to whole seconds; 0 when it does not read.
std::int64_t durationFromLength(std::string_view lengthSeconds);

// ---- Extra fields --------------------------------------------------------------------------

// "user1" is "User 1", "comment" is "Comment"; other keys get an upper-case first letter.
std::string fieldLabel(std::string_view key);
// Every extra-field key with the number of tracks that fill it, most filled first,
// ties in ascending key order.
std::vector<core::LibraryField> discoverFields(const std::vector<core::LibraryTrack>& tracks);

// ---- Reading database files ----------------------------------------------------------------

struct ParsedDatabase {
  std::vector<core::LibraryTrack> tracks;
  std::int64_t skippedForeign = 0;  // songs whose path is from another kind of computer
};

struct ParsedTracks {
  std::vector<core::Track> tracks;
  std::int64_t skippedForeign = 0;
};

// Reads one database file into library tracks, in file order. A file that cannot be
// read, is not well-formed XML or UTF-8, or whose markup is implausibly dense for a
// library, gives an error and no tracks.
util::Result<ParsedDatabase> parseDatabaseRich(const std::string& path);
// The same as the cached Track records (no extra fields are collected).
util::Result<ParsedTracks> parseDatabase(const std::string& path);
// parseDatabaseRich of a document held in memory (the buffer is parsed in place).
util::Result<ParsedDatabase> parseDatabaseText(std::string document);

// The single default database path built from LOCALAPPDATA; none when it is unset.
std::vector<std::string> defaultDatabasePaths();
// The configured paths, or the default when none are configured.
std::vector<std::string> dbPaths(const std::vector<std::string>& configured);
// The file's modification time; nothing when it cannot be looked up.
std::optional<util::Time> modTimeOf(const std::string& path);
// The latest modification time among the paths that exist; the zero time when none does.
util::Time newestMod(const std::vector<std::string>& paths);
// Removes the streamed tracks unless they are included; the number removed.
std::int64_t applyStreamingPolicy(std::vector<core::Track>& tracks, bool includeStreaming);

// ---- Searching -----------------------------------------------------------------------------

// The score of one track against the normalised query title qt and artist qa; nt and
// na are the track's normalised title and artist.
double scoreTrack(std::string_view qt, std::string_view qa, std::int64_t queryDurationSec, std::string_view nt,
                  std::string_view na, std::int64_t trackDurationSec, bool remote);
// A ready-made mapping for a library track, verified now.
core::TrackMapping mappingForTrack(const core::Track& track, util::Time now);
// Marks results whose local file no longer exists "missing" and moves them behind the others.
void markMissingResults(std::vector<core::TrackSearchResult>& results);

// An immutable searchable copy of the library: the tracks with their titles and
// artists normalised once, laid out for fast containment scans.
class LibraryIndex {
 public:
  explicit LibraryIndex(std::vector<core::Track> tracks);

  std::size_t size() const { return tracks_.size(); }
  const std::vector<core::Track>& tracks() const { return tracks_; }
  // The candidates for the query's title and artist, scored, best first (library order
  // among equal scores), at most the query's limit (25 when it names none). Files are
  // not looked at.
  std::vector<core::TrackSearchResult> search(const core::TrackSearchQuery& query, util::Time now = {}) const;
  // A cached streamed track has exactly this location.
  bool hasRemotePath(std::string_view path) const;

 private:
  std::string_view titleAt(std::size_t i) const;
  std::string_view artistAt(std::size_t i) const;

  std::vector<core::Track> tracks_;
  std::vector<std::uint8_t> remote_;
  // Normalised titles and artists, each followed by a line feed (which no normalised
  // text holds, so a match never spans two tracks), with the offset of each.
  std::string titles_;
  std::vector<std::size_t> titleAt_;
  std::string artists_;
  std::vector<std::size_t> artistAt_;
  // The streamed locations, sorted.
  std::vector<std::string_view> remotePaths_;
};

// ---- The library -----------------------------------------------------------------------------

struct LibraryStats {
  bool loaded = false;
  std::int64_t tracks = 0;   // tracks in the cache
  std::int64_t skipped = 0;  // foreign paths and left-out streamed tracks at the last load
  util::Time modTime;        // newest modification time the cache stands for
};

class Library {
 public:
  // Paths empty: the default location. Nothing is read until Load or a search.
  Library(std::vector<std::string> databasePaths, bool includeStreaming,
          std::shared_ptr<util::Clock> clock = util::systemClock(), log::Logger logger = {});
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Takes new database paths and the streaming switch; the cache is kept and
  // reloaded by the next search (or Load).
  void Reconfigure(std::vector<std::string> databasePaths, bool includeStreaming);

  // Reads every database file now and fills the cache; the number of tracks kept.
  // When a database file that exists cannot be read while the cache holds a list,
  // the list and its stamp are kept (and a warning logged), so the next search
  // tries again.
  std::int64_t Load();

  // Searches the cache, reloading it first when it was never loaded or a database
  // file is newer than it; results whose file is gone come last, marked "missing".
  std::vector<core::TrackSearchResult> Search(const core::TrackSearchQuery& query);

  // "unverified" without a path; a local file "valid" or "missing" by a look-up; a
  // streamed track against the cache ("unverified" before the first load).
  core::MappingStatus Verify(const core::TrackMapping& mapping) const;

  // Every track of every database file, read afresh (the cache is neither used nor
  // changed), streamed tracks only when included, with the extra fields they fill.
  core::LibraryListing Listing() const;

  // What the listing stands for: the configuration and every database file's
  // existence, modification time and size. Equal stamps mean an unchanged listing.
  std::string FilesStamp() const;

  LibraryStats Stats() const;
  // The cached list as it stands (nullptr before the first load); never reloads.
  std::shared_ptr<const LibraryIndex> Cached() const {
    util::MutexLock lock(mu_);
    return index_;
  }
  // The database paths in force (configured or default).
  std::vector<std::string> Paths() const;

  // Runs fn in the next load between taking the modification times and reading the files.
  void TEST_BeforeNextRead(std::function<void()> fn);
  // How many loads have read the files (including loads that kept the previous list).
  std::int64_t TEST_Loads() const;

 private:
  // Reloads when the cache is stale; a caller that waited for another caller's
  // reload uses that reload's outcome.
  void refreshIfStale();
  // Reads the files and installs the result; loadMu_ must be held.
  std::int64_t loadHoldingLoadLock();

  // Constant after construction.
  const std::shared_ptr<util::Clock> clock_;
  const log::Logger logger_;

  // Held for the whole of a load, so that loads never run side by side.
  util::Mutex loadMu_;

  // State below is protected by mu_.
  mutable util::Mutex mu_;
  std::vector<std::string> paths_ GUARDED_BY(mu_);
  bool includeStreaming_ GUARDED_BY(mu_) = true;
  std::uint64_t configGen_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const LibraryIndex> index_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
  // The configuration changed since the last load.
  bool stale_ GUARDED_BY(mu_) = false;
  util::Time modTime_ GUARDED_BY(mu_);
  std::int64_t skipped_ GUARDED_BY(mu_) = 0;
  std::int64_t loads_ GUARDED_BY(mu_) = 0;
  // The failure last warned about per path (its modification time), so a file that
  // stays broken is not reported on every search.
  std::vector<std::pair<std::string, util::Time>> warned_ GUARDED_BY(mu_);
  std::function<void()> beforeRead_ GUARDED_BY(mu_);
};

}  // namespace bridge::adapters::virtualdj
