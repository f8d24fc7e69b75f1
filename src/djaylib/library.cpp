// The library: the track and playlist caches with their refresh rules, and the
// watch on djay's load history.
#include <algorithm>
#include <utility>

#include "djaylib/djaylib.h"
#include "util/unicode.h"

namespace bridge::djaylib {
namespace {

// What the error for a missing path says djay's library is looked for.
constexpr std::string_view kLookedFor = R"(~\Music\djay\djay Media Library.djayMediaLibrary)";

util::Error noPathError() {
  return util::Error("djay: no library database path (looked for " + util::quoted(kLookedFor) + ")",
                     std::string(kErrNoLibraryPath));
}

bool sleepWait(const util::Context& ctx, std::chrono::milliseconds d) { return ctx.sleepFor(d); }

// A name as playlist names are compared: trimmed, lower case.
std::string comparableName(std::string_view name) { return util::toLower(util::trimSpace(name)); }

}  // namespace

// What a track read did, for the log.
struct Library::LoadNote {
  bool loaded = false;  // the database was read and the cache replaced
  bool first = false;   // ... for the first time since the path was taken
  std::int64_t tracks = 0;
  bool failed = false;  // a failure to report (not reported before)
  util::Error err;
  std::string path;
};

Library::Library(std::string path, LibraryOptions opts)
    : clock_(opts.clock ? std::move(opts.clock) : util::systemClock()),
      logger_(std::move(opts.logger)),
      defaultPath_(opts.defaultPath ? std::move(opts.defaultPath) : std::function<std::string()>(DefaultPath)),
      pollWait_(opts.pollWait ? std::move(opts.pollWait) : PollWait(sleepWait)) {
  if (path.empty()) path = defaultPath_();
  util::MutexLock lock(mu_);
  path_ = std::move(path);
}

std::string Library::Path() const {
  util::MutexLock lock(mu_);
  return path_;
}

void Library::SetPath(std::string path) {
  if (path.empty()) path = defaultPath_();
  // A read in progress finishes (and is stored) before the path changes.
  util::MutexLock load(loadMu_);
  util::MutexLock lock(mu_);
  if (path == path_) return;
  path_ = std::move(path);
  ++generation_;
  tracks_.reset();
  loaded_ = false;
  loadedAt_ = util::Time();
  sig_.clear();
  lastErr_.reset();
  playlists_.reset();
  playlistSig_.clear();
  lastFailure_.clear();
  lastHistoryFailure_.clear();
  historyPath_.clear();
  historySig_.clear();
  history_.reset();
}

bool Library::Available() const {
  util::MutexLock lock(mu_);
  return tracks_ && tracks_->size() > 0;
}

std::int64_t Library::Count() const {
  util::MutexLock lock(mu_);
  return tracks_ ? static_cast<std::int64_t>(tracks_->size()) : 0;
}

std::optional<util::Error> Library::Err() const {
  util::MutexLock lock(mu_);
  return lastErr_;
}

// ---- The track cache -------------------------------------------------------------------------

util::Status Library::ensure(const util::Context& ctx, LoadNote& note) {
  const util::Time now = clock_->now();  // read before the locks: the clock is another object
  util::MutexLock load(loadMu_);
  std::string path;
  {
    util::MutexLock lock(mu_);
    if (path_.empty()) {
      lastErr_ = noPathError();
      return std::unexpected(*lastErr_);
    }
    path = path_;
  }
  // The path cannot change while loadMu_ is held.
  const std::string sig = signatureOf(path);
  {
    util::MutexLock lock(mu_);
    if (loaded_ && sig == sig_) return util::ok();
    // Within 5 s of a failed read the failure stands (a clock set back does not
    // keep it for ever).
    if (lastErr_ && now >= loadedAt_ && now < loadedAt_.add(kRetryAfterFailure)) {
      return std::unexpected(*lastErr_);
    }
    ++loads_;
  }
  auto read = Load(path, ctx);
  // The index is built before mu_ is taken, so that the state reads never wait for it.
  std::shared_ptr<const TrackIndex> index;
  if (read) index = std::make_shared<const TrackIndex>(std::move(*read));
  util::MutexLock lock(mu_);
  loadedAt_ = now;
  if (!read) {
    lastErr_ = read.error();
    if (read.error().message() != lastFailure_) {
      lastFailure_ = read.error().message();
      note.failed = true;
      note.err = read.error();
      note.path = path;
    }
    return std::unexpected(read.error());
  }
  note.first = !loaded_ && !tracks_;
  tracks_ = std::move(index);
  loaded_ = true;
  sig_ = sig;
  lastErr_.reset();
  lastFailure_.clear();
  note.loaded = true;
  note.tracks = static_cast<std::int64_t>(tracks_->size());
  note.path = path;
  return util::ok();
}

void Library::report(const LoadNote& note) const {
  if (note.failed) logger_.warn("djay_library_read_failed", {{"path", note.path}, {"err", note.err}});
  if (!note.loaded) return;
  // The re-reads of a library in use go to the debug level.
  logger_.log(note.first ? log::Level::Info : log::Level::Debug, "djay_library_loaded",
              {{"path", note.path}, {"tracks", note.tracks}});
}

util::Status Library::Ensure(const util::Context& ctx) {
  LoadNote note;
  auto st = ensure(ctx, note);
  report(note);
  return st;
}

void Library::Warm() { (void)Ensure(); }

std::shared_ptr<const TrackIndex> Library::current(const util::Context& ctx) {
  (void)Ensure(ctx);  // on failure an older cache, when there is one, still answers
  util::MutexLock lock(mu_);
  return tracks_;
}

std::vector<core::TrackSearchResult> Library::Search(std::string_view title, std::string_view artist,
                                                     double durationSec, std::int64_t limit,
                                                     const util::Context& ctx) {
  const auto index = current(ctx);
  if (!index) return {};
  return index->Search(title, artist, durationSec, limit, clock_->now());
}

std::vector<core::TrackSearchResult> Library::Search(const core::TrackSearchQuery& q, const util::Context& ctx) {
  return Search(q.Title, q.Artist, static_cast<double>(q.DurationSec), q.Limit, ctx);
}

core::MappingStatus Library::Verify(const core::TrackMapping& m, const util::Context& ctx) {
  const auto index = current(ctx);
  if (!index) return std::string(core::mapping::kUnverified);
  return index->Verify(m);
}

core::LibraryListing Library::LibraryTracks(const util::Context& ctx) {
  const auto index = current(ctx);
  if (!index) return {};
  return index->Listing();
}

std::string Library::PathFor(std::string_view uuid, const util::Context& ctx) {
  const auto index = current(ctx);
  if (!index) return {};
  const Track* t = index->Find(uuid);
  return t != nullptr ? t->Path : std::string();
}

// ---- Playlists -------------------------------------------------------------------------------

util::Result<std::vector<Playlist>> Library::Playlists(const util::Context& ctx) {
  std::string path;
  std::uint64_t generation = 0;
  {
    util::MutexLock lock(mu_);
    if (path_.empty()) return std::unexpected(noPathError());
    path = path_;
    generation = generation_;
  }
  const std::string sig = signatureOf(path);
  {
    util::MutexLock lock(mu_);
    if (playlists_ && playlistSig_ == sig && generation == generation_) return *playlists_;
    ++playlistLoads_;
  }
  // Read without the lock; stored only if the path is still the one read.
  auto read = LoadPlaylists(path, ctx);
  if (!read) return std::unexpected(read.error());
  auto lists = std::make_shared<const std::vector<Playlist>>(std::move(*read));
  {
    util::MutexLock lock(mu_);
    if (generation == generation_) {
      playlists_ = lists;
      playlistSig_ = sig;
    }
  }
  return *lists;
}

std::optional<Playlist> Library::PlaylistNamed(std::string_view name, const util::Context& ctx) {
  std::shared_ptr<const std::vector<Playlist>> lists;
  if (auto read = Playlists(ctx)) {
    lists = std::make_shared<const std::vector<Playlist>>(std::move(*read));
  } else {
    util::MutexLock lock(mu_);
    lists = playlists_;  // the older list, when there is one
  }
  if (!lists) return std::nullopt;
  const std::string want = comparableName(name);
  for (const Playlist& p : *lists) {
    if (comparableName(p.Name) == want) return p;
  }
  return std::nullopt;
}

// ---- The load history ------------------------------------------------------------------------

util::Result<std::shared_ptr<const std::vector<LoadEvent>>> Library::historyAt(const util::Context& ctx,
                                                                                 const std::string& path,
                                                                                 const std::string& sig) {
  {
    util::MutexLock lock(mu_);
    if (history_ && historyPath_ == path && historySig_ == sig) return history_;
  }
  auto read = LoadHistory(path, ctx);
  bool report = false;
  std::shared_ptr<const std::vector<LoadEvent>> events;
  {
    util::MutexLock lock(mu_);
    ++historyReads_;  // counted once done, so a reader of the count sees what it read
    if (read) {
      events = std::make_shared<const std::vector<LoadEvent>>(std::move(*read));
      historyPath_ = path;
      historySig_ = sig;
      history_ = events;
      lastHistoryFailure_.clear();
    } else if (read.error().message() != lastHistoryFailure_) {
      lastHistoryFailure_ = read.error().message();
      report = true;
    }
  }
  if (!read) {
    // djay is often mid-write: a failed read is tried again, so it is not a warning.
    if (report) logger_.debug("djay_history_read_failed", {{"path", path}, {"err", read.error()}});
    return std::unexpected(read.error());
  }
  return events;
}

LoadBaseline Library::KnownLoads(const util::Context& ctx) {
  LoadBaseline known;
  known.Path = Path();
  if (known.Path.empty()) return known;
  auto history = historyAt(ctx, known.Path, signatureOf(known.Path));
  if (!history) return known;
  for (const LoadEvent& e : **history) known.IDs.insert(e.ID);
  known.Read = true;
  return known;
}

std::vector<LoadEvent> Library::awaitNew(const util::Context& ctx, LoadBaseline& known) {
  std::string lastSig;
  std::string lastPath;
  bool first = true;
  while (!ctx.done()) {
    const std::string path = Path();
    if (path.empty()) return {};
    if (known.Path != path) {
      // The library moved: the loads known for the old one say nothing about it.
      known = LoadBaseline{path, {}, false};
    }
    const std::string sig = signatureOf(path);
    if (first || sig != lastSig || path != lastPath) {
      first = false;
      lastSig = sig;
      lastPath = path;
      auto history = historyAt(ctx, path, sig);
      if (history) {
        if (!known.Read) {
          // The first history read: what it holds was there before, not new.
          for (const LoadEvent& e : **history) known.IDs.insert(e.ID);
          known.Read = true;
          logger_.debug("djay_history_baseline", {{"path", path}, {"loads", known.IDs.size()}});
        } else {
          std::vector<LoadEvent> fresh;
          for (const LoadEvent& e : **history) {
            if (!known.IDs.contains(e.ID)) fresh.push_back(e);
          }
          if (!fresh.empty()) return fresh;
        }
      }
    }
    if (!pollWait_(ctx, kHistoryPoll)) return {};
  }
  return {};
}

std::optional<LoadEvent> Library::AwaitLoad(const util::Context& ctx, LoadBaseline& known) {
  auto fresh = awaitNew(ctx, known);
  if (fresh.empty()) return std::nullopt;
  return std::move(fresh.back());  // the newest
}

void Library::WatchLoads(const util::Context& ctx, const std::function<void(const LoadEvent&)>& callback) {
  LoadBaseline known = KnownLoads(ctx);
  while (!ctx.done()) {
    auto fresh = awaitNew(ctx, known);
    if (fresh.empty()) return;
    for (const LoadEvent& e : fresh) {
      if (ctx.done()) return;
      known.IDs.insert(e.ID);
      callback(e);
    }
  }
}

// ---- Test counters ---------------------------------------------------------------------------

std::int64_t Library::TEST_Loads() const {
  util::MutexLock lock(mu_);
  return loads_;
}

std::int64_t Library::TEST_PlaylistLoads() const {
  util::MutexLock lock(mu_);
  return playlistLoads_;
}

std::int64_t Library::TEST_HistoryReads() const {
  util::MutexLock lock(mu_);
  return historyReads_;
}

}  // namespace bridge::djaylib
