#include "adapters/mixxx/library.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/env.h"
#include "platform/path.h"
#include "sqlitero/sqlitero.h"
#include "textmatch/textmatch.h"
#include "util/unicode.h"

namespace bridge::adapters::mixxx {
namespace {

namespace fs = std::filesystem;
using sqlitero::Value;

// Slack for inclusive comparisons of decimal values held in binary (200.7 − 200.2).
constexpr double kSlack = 1e-9;

// ---- Column values ---------------------------------------------------------------------------

// The value at position i of a row, or nullptr when the row is too short (or the
// table has no such column).
Value* at(std::span<Value> row, int i) {
  if (i < 0 || static_cast<std::size_t>(i) >= row.size()) return nullptr;
  return &row[static_cast<std::size_t>(i)];
}

// An integer, or a finite real: the value as a number.
std::optional<double> numberOf(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->isInt()) return static_cast<double>(v->asInt());
  if (v->isReal() && std::isfinite(v->asReal())) return v->asReal();
  return std::nullopt;
}

// An integer, or a real truncated toward zero when it fits 64 bits.
std::optional<std::int64_t> wholeOf(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->isInt()) return v->asInt();
  if (v->isReal()) {
    const double r = std::trunc(v->asReal());
    // -2^63 <= r < 2^63 (false for NaN and the infinities).
    if (r >= -9223372036854775808.0 && r < 9223372036854775808.0) return static_cast<std::int64_t>(r);
  }
  return std::nullopt;
}

// A text or byte string, moved out of the row; empty for anything else.
std::string textOf(Value* v) {
  if (v == nullptr || !(v->isText() || v->isBlob())) return {};
  return std::move(v->bytes());
}

// The column's position, or -1.
int columnAt(const std::unordered_map<std::string, int>& cols, const std::string& name) {
  const auto it = cols.find(name);
  return it == cols.end() ? -1 : it->second;
}

util::Error schemaError(std::string message) {
  return util::Error(std::move(message), std::string(kErrLibrarySchema));
}

// The file's modification time.
util::Result<util::Time> modTimeOf(const std::string& path) {
  std::error_code ec;
  const auto ft = fs::last_write_time(platform::fsPath(path), ec);
  if (ec) {
    const bool gone = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
    return std::unexpected(util::Error("mixxx: library database " + util::quoted(path) + ": " + ec.message(),
                                       gone ? std::string(util::kNotFound) : std::string()));
  }
  return util::Time::fromSys(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(ft)));
}

// Where a track_locations row points, and whether Mixxx found its file missing.
struct Location {
  std::string path;
  bool missing = false;
};

}  // namespace

// ---- Paths -----------------------------------------------------------------------------------

std::string defaultLibraryPathFrom(const std::optional<std::string>& localAppData, const std::string& dotFolderHome) {
  if (localAppData && !localAppData->empty()) {
    return platform::utf8Path(platform::fsPath(*localAppData) / "Mixxx" / platform::fsPath(kLibraryFileName));
  }
  // Where the system keeps per-user dot folders (Linux), Mixxx keeps its settings
  // and library in ~/.mixxx.
  if (!dotFolderHome.empty()) return platform::utf8Path(platform::fsPath(dotFolderHome) / ".mixxx" / platform::fsPath(kLibraryFileName));
  return {};
}

std::string defaultLibraryPath() {
  return defaultLibraryPathFrom(platform::getEnv("LOCALAPPDATA"), platform::dotFolderHome());
}

// ---- Reading the database --------------------------------------------------------------------

util::Result<std::vector<LibTrack>> loadLibrary(const std::string& path, const util::Context& ctx) {
  auto db = sqlitero::Open(path, ctx);
  if (!db) return std::unexpected(db.error());

  // The file locations, by their id.
  const auto locTable = db->Table("track_locations");
  if (!locTable) return std::unexpected(locTable.error());
  const auto locCols = sqlitero::ColIndex(locTable->columns);
  const int locID = columnAt(locCols, "id");
  const int locPath = columnAt(locCols, "location");
  const int locGone = columnAt(locCols, "fs_deleted");
  if (locID < 0 || locPath < 0) return std::unexpected(schemaError("mixxx: track_locations is missing id/location"));
  std::unordered_map<std::int64_t, Location> locations;
  auto scanned = db->ScanTable(locTable->root, [&](std::int64_t rowid, std::span<Value> row) -> util::Status {
    if (static_cast<std::size_t>(locPath) >= row.size()) return util::ok();
    // "id" is the rowid itself (stored as nothing) unless a value says otherwise.
    std::int64_t id = rowid;
    if (const auto v = wholeOf(at(row, locID)); v && *v != 0) id = *v;
    const auto gone = numberOf(at(row, locGone));
    locations.insert_or_assign(id, Location{textOf(at(row, locPath)), gone && *gone != 0});
    return util::ok();
  });
  if (!scanned) return std::unexpected(scanned.error());

  // The tracks.
  const auto libTable = db->Table("library");
  if (!libTable) return std::unexpected(libTable.error());
  const auto libCols = sqlitero::ColIndex(libTable->columns);
  for (const char* name : {"title", "artist", "duration", "bpm", "location"}) {
    if (columnAt(libCols, name) < 0) {
      return std::unexpected(schemaError("mixxx: library is missing the " + util::quoted(name) + " column"));
    }
  }
  const int title = columnAt(libCols, "title");
  const int artist = columnAt(libCols, "artist");
  const int duration = columnAt(libCols, "duration");
  const int bpm = columnAt(libCols, "bpm");
  const int location = columnAt(libCols, "location");
  const int deleted = columnAt(libCols, "mixxx_deleted");
  std::vector<LibTrack> tracks;
  scanned = db->ScanTable(libTable->root, [&](std::int64_t rowid, std::span<Value> row) -> util::Status {
    if (const auto d = numberOf(at(row, deleted)); d && *d != 0) return util::ok();
    const double durationSec = numberOf(at(row, duration)).value_or(0);
    if (!(durationSec > 0)) return util::ok();
    LibTrack t;
    t.ID = rowid;
    t.DurationSec = durationSec;
    if (const auto ref = wholeOf(at(row, location))) {
      if (const auto it = locations.find(*ref); it != locations.end()) {
        if (it->second.missing) return util::ok();  // Mixxx lists the file as missing
        t.Path = it->second.path;
      }
    }
    t.Title = textOf(at(row, title));
    t.Artist = textOf(at(row, artist));
    t.BPM = numberOf(at(row, bpm)).value_or(0);
    tracks.push_back(std::move(t));
    return util::ok();
  });
  if (!scanned) return std::unexpected(scanned.error());
  return tracks;
}

// ---- Queries on a list of entries ------------------------------------------------------------

Identification identifyIn(std::span<const LibTrack> tracks, double durationSec, double bpm) {
  if (!(durationSec > 0) || !std::isfinite(durationSec)) return {};
  std::vector<const LibTrack*> candidates;
  for (const auto& t : tracks) {
    if (std::fabs(t.DurationSec - durationSec) <= kIdentifyDurationSec + kSlack) candidates.push_back(&t);
  }
  if (candidates.size() == 1) return Identification{*candidates.front(), 1};
  if (candidates.size() > 1 && bpm > 0 && std::isfinite(bpm)) {
    std::vector<const LibTrack*> byTempo;
    for (const LibTrack* t : candidates) {
      if (t->BPM > 0 && std::fabs(t->BPM - bpm) <= kIdentifyBPM + kSlack) byTempo.push_back(t);
    }
    if (byTempo.size() == 1) return Identification{*byTempo.front(), 1};
    if (byTempo.size() > 1) return Identification{std::nullopt, static_cast<std::int64_t>(byTempo.size())};
  }
  return Identification{std::nullopt, static_cast<std::int64_t>(candidates.size())};
}

double scoreTrack(std::string_view qt, std::string_view qa, std::int64_t queryDurationSec, std::string_view tt,
                  std::string_view ta, double trackDurationSec) {
  double score = 0;
  if (!qt.empty()) {
    if (tt == qt) {
      score += 3;
    } else if (tt.find(qt) != std::string_view::npos) {
      score += 1.5;
    }
  }
  if (!qa.empty()) {
    if (ta == qa) {
      score += 2;
    } else if (ta.find(qa) != std::string_view::npos) {
      score += 1;
    }
  }
  if (queryDurationSec > 0 && trackDurationSec > 0) {
    const double diff = std::fabs(static_cast<double>(queryDurationSec) - trackDurationSec);
    if (diff <= 2 + kSlack) {
      score += 1;
    } else if (diff <= 5 + kSlack) {
      score += 0.5;
    }
  }
  return score;
}

std::vector<core::TrackSearchResult> searchIn(std::span<const LibTrack> tracks, const core::TrackSearchQuery& query,
                                              util::Time now) {
  const std::string qt = textmatch::NormalizeTitle(query.Title);
  const std::string qa = textmatch::Normalize(query.Artist);
  struct Scored {
    double score;
    std::size_t idx;
  };
  std::vector<Scored> kept;
  std::string tt;
  std::string ta;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    textmatch::NormalizeTitleInto(tracks[i].Title, tt);
    textmatch::NormalizeInto(tracks[i].Artist, ta);
    const bool keep = (qt.empty() && qa.empty()) || (!qt.empty() && tt.find(qt) != std::string::npos) ||
                      (!qa.empty() && ta.find(qa) != std::string::npos);
    if (!keep) continue;
    kept.push_back(Scored{scoreTrack(qt, qa, query.DurationSec, tt, ta, tracks[i].DurationSec), i});
  }
  const std::int64_t limit = query.Limit > 0 ? query.Limit : kDefaultSearchLimit;
  const std::size_t n = std::min(kept.size(), static_cast<std::size_t>(limit));
  // Best first; library order among equal scores.
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(),
                    [](const Scored& a, const Scored& b) { return a.score > b.score || (a.score == b.score && a.idx < b.idx); });
  std::vector<core::TrackSearchResult> results;
  results.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const LibTrack& t = tracks[kept[k].idx];
    results.push_back(core::TrackSearchResult{kept[k].score, trackOf(t), mappingOf(t, now)});
  }
  return results;
}

std::string comparablePath(std::string_view path) {
  std::string p(util::trimSpace(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  return util::toLower(p);
}

core::MappingStatus verifyIn(std::span<const LibTrack> tracks, const core::TrackMapping& mapping) {
  if (tracks.empty()) return std::string(core::mapping::kUnverified);
  const std::string_view id = util::trimSpace(mapping.SoftwareTrackID);
  const std::string p = comparablePath(mapping.FilePath);
  for (const auto& t : tracks) {
    if (!id.empty() && id == std::to_string(t.ID)) return std::string(core::mapping::kValid);
    if (!p.empty() && p == comparablePath(t.Path)) return std::string(core::mapping::kValid);
  }
  return std::string(core::mapping::kMissing);
}

core::Track trackOf(const LibTrack& t) {
  core::Track out;
  out.Title = t.Title;
  out.Artist = t.Artist;
  out.FilePath = t.Path;
  out.DurationSec = roundDurationSec(t.DurationSec);
  out.BPM = roundBPM(t.BPM);
  return out;
}

core::TrackMapping mappingOf(const LibTrack& t, util::Time now) {
  core::TrackMapping m;
  m.Adapter = std::string(kMixxxAdapterName);
  m.AdapterVersion = std::string(core::kAdapterVersion);
  m.SoftwareTrackID = std::to_string(t.ID);
  m.FilePath = t.Path;
  m.Title = t.Title;
  m.Artist = t.Artist;
  m.DurationSec = roundDurationSec(t.DurationSec);
  m.LastVerified = now;
  m.Status = std::string(core::mapping::kValid);
  return m;
}

std::int64_t roundDurationSec(double sec) {
  if (!std::isfinite(sec)) return 0;
  const double r = std::round(sec);  // halves away from zero
  if (r >= 9223372036854775807.0) return INT64_MAX;
  if (r <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(r);
}

double roundBPM(double bpm) {
  if (!std::isfinite(bpm)) return 0;
  if (std::fabs(bpm) >= 1e15) return bpm;  // no fraction left to round
  return std::round(bpm * 10) / 10;
}

bool sameTrack(const core::DeckSnapshot& prev, double durationSec) {
  return prev.Track.has_value() && std::fabs(prev.DurationSec - durationSec) < kSameTrackSec;
}

// ---- The library -----------------------------------------------------------------------------

// What a load did, for the log.
struct Library::LoadNote {
  bool loaded = false;       // the file was read and the copy replaced
  bool first = false;        // ... for the first time since the path was taken
  std::int64_t tracks = 0;
  bool failed = false;       // a failure to report (not reported before)
  util::Error err;
  std::string path;
};

Library::Library(std::string path, std::shared_ptr<util::Clock> clock, log::Logger logger,
                 std::function<std::string()> defaultPath)
    : clock_(clock ? std::move(clock) : util::systemClock()),
      logger_(std::move(logger)),
      defaultPath_(defaultPath ? std::move(defaultPath) : std::function<std::string()>(defaultLibraryPath)) {
  if (path.empty()) path = defaultPath_();
  util::MutexLock lock(mu_);
  path_ = std::move(path);
}

void Library::SetPath(std::string path) {
  if (path.empty()) path = defaultPath_();
  util::MutexLock lock(mu_);
  if (path == path_) return;
  path_ = std::move(path);
  tracks_.reset();
  loaded_ = false;
  loadedAt_ = util::Time();
  modTime_ = util::Time();
  lastFailure_.clear();
}

std::string Library::Path() const {
  util::MutexLock lock(mu_);
  return path_;
}

bool Library::Available() const {
  util::MutexLock lock(mu_);
  return tracks_ && !tracks_->empty();
}

util::Status Library::failedLocked(util::Error err, LoadNote& note) {
  // A failure is reported once until something else happens.
  if (err.message() != lastFailure_) {
    lastFailure_ = err.message();
    note.failed = true;
    note.err = err;
    note.path = path_;
  }
  return std::unexpected(std::move(err));
}

util::Status Library::ensureLocked(const util::Context& ctx, util::Time now, LoadNote& note) {
  if (path_.empty()) {
    return failedLocked(util::Error(std::string(kNoLibraryPathText), std::string(kErrNoLibraryPath)), note);
  }
  const auto mod = modTimeOf(path_);
  if (!mod) return failedLocked(mod.error(), note);
  // Current: read from the same file time, less than 30 s ago. A clock set back
  // before the read makes the copy stale too, rather than current for ever.
  if (loaded_ && *mod == modTime_ && now >= loadedAt_ && now < loadedAt_.add(kLibraryMaxAge)) return util::ok();
  ++loads_;
  auto read = loadLibrary(path_, ctx);
  if (!read) return failedLocked(read.error(), note);
  note.first = !loaded_;
  tracks_ = std::make_shared<const std::vector<LibTrack>>(std::move(*read));
  loaded_ = true;
  loadedAt_ = now;
  modTime_ = *mod;
  lastFailure_.clear();
  note.loaded = true;
  note.tracks = static_cast<std::int64_t>(tracks_->size());
  note.path = path_;
  return util::ok();
}

void Library::report(const LoadNote& note) const {
  if (note.failed) {
    logger_.warn("mixxx_library_read_failed", {{"path", note.path}, {"err", note.err}});
  }
  if (!note.loaded) return;
  // The regular re-reads of a library in use go to the debug level.
  logger_.log(note.first ? log::Level::Info : log::Level::Debug, "mixxx_library_loaded",
              {{"path", note.path}, {"tracks", note.tracks}});
}

util::Status Library::Ensure(const util::Context& ctx) {
  LoadNote note;
  const util::Time now = clock_->now();  // read before the lock: the clock is another object
  util::Status st;
  {
    util::MutexLock lock(mu_);
    st = ensureLocked(ctx, now, note);
  }
  report(note);
  return st;
}

Identification Library::Identify(double durationSec, double bpm, const util::Context& ctx) {
  LoadNote note;
  const util::Time now = clock_->now();
  Identification found;
  {
    util::MutexLock lock(mu_);
    // On failure an older copy, when there is one, still answers.
    (void)ensureLocked(ctx, now, note);
    if (tracks_) found = identifyIn(*tracks_, durationSec, bpm);
  }
  report(note);
  return found;
}

core::Track Library::IdentifyFor(const core::DeckSnapshot& prev, double durationSec, double bpm) {
  core::Track t;
  t.DurationSec = roundDurationSec(durationSec);
  t.BPM = roundBPM(bpm);
  if (sameTrack(prev, durationSec)) {
    t.Title = prev.Track->Title;
    t.Artist = prev.Track->Artist;
    t.FilePath = prev.Track->FilePath;
    return t;
  }
  const Identification id = Identify(durationSec, bpm);
  if (id.count == 1 && id.track) {
    t.Title = id.track->Title;
    t.Artist = id.track->Artist;
    t.FilePath = id.track->Path;
  }
  return t;
}

std::vector<core::TrackSearchResult> Library::Search(const core::TrackSearchQuery& query, const util::Context& ctx) {
  LoadNote note;
  const util::Time now = clock_->now();
  std::shared_ptr<const std::vector<LibTrack>> tracks;
  {
    util::MutexLock lock(mu_);
    (void)ensureLocked(ctx, now, note);
    tracks = tracks_;
  }
  report(note);
  if (!tracks) return {};
  return searchIn(*tracks, query, now);
}

core::MappingStatus Library::Verify(const core::TrackMapping& mapping, const util::Context& ctx) {
  LoadNote note;
  const util::Time now = clock_->now();
  std::shared_ptr<const std::vector<LibTrack>> tracks;
  {
    util::MutexLock lock(mu_);
    (void)ensureLocked(ctx, now, note);
    tracks = tracks_;
  }
  report(note);
  if (!tracks) return std::string(core::mapping::kUnverified);
  return verifyIn(*tracks, mapping);
}

std::int64_t Library::TEST_Loads() const {
  util::MutexLock lock(mu_);
  return loads_;
}

}  // namespace bridge::adapters::mixxx
