// djay's library on the adapter: search, verification, the library list, the
// settings page's library and playlist status, the background refresh, and the
// load-history watch that tells what djay started.
#include "adapters/midi/adapter.h"

#include <cmath>
#include <limits>
#include <utility>

namespace bridge::adapters::midi {
namespace {

// A load's duration in whole seconds: half a second up, then truncated.
std::int64_t wholeSeconds(double sec) {
  // Written as a negated test so that NaN, which fails every comparison, also gives 0 along with
  // zero and negative lengths. Above that, 0.4 becomes 0, 0.5 becomes 1 and 215.5 becomes 216.
  if (!(sec > 0)) return 0;
  const double v = std::trunc(sec + 0.5);
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // Compared while still a double: converting a value that does not fit the integer type is
  // undefined, and an infinite length ends here too. Longer values are held at 2147483647.
  if (v >= static_cast<double>(kMax)) return kMax;
  return static_cast<std::int64_t>(v);
}

// Ends a task: waits for it, unless called from that task itself, which then ends
// on its own once its stop is seen.
void retire(std::jthread& task) {
  // A task that never started or was already retired is not joinable, so retiring twice does
  // nothing.
  if (!task.joinable()) return;
  task.request_stop();
  // A thread that joins itself would deadlock, so it lets go of its own handle instead.
  if (task.get_id() == std::this_thread::get_id()) {
    task.detach();
  } else {
    task.join();
  }
}

}  // namespace

// Null for software other than djay; the search, listing and status methods below take a null
// library as "nothing to show", not as an error. The options are a copy, and the adapter's clock
// is filled in only when they bring none.
std::shared_ptr<djaylib::Library> Adapter::makeLibrary(const config::MIDIConfig& cfg) const {
  if (cfg.Software != kDjay) return nullptr;
  djaylib::LibraryOptions lo = opts_.library;
  if (!lo.clock) lo.clock = clock_;
  lo.logger = logger_;
  return std::make_shared<djaylib::Library>(cfg.LibraryPath, std::move(lo));
}

// ---- Background refresh --------------------------------------------------------------------

void Adapter::startWarmerLocked(std::shared_ptr<djaylib::Library> lib) {
  // The old task is retired before its replacement is made, so two refresh tasks do not run side
  // by side, except when the old one makes this call itself.
  stopWarmerLocked();
  // The task owns a share of the library, which therefore lives until the task ends, but it holds
  // the adapter only as a plain pointer: the adapter must outlive it.
  warmer_ = std::jthread([this, lib = std::move(lib)](std::stop_token st) {
    for (;;) {
      {
        util::MutexLock lock(warmMu_);
        warmCv_.wait(lock, st, [&]() EXCLUSIVE_LOCKS_REQUIRED(warmMu_) { return warmWanted_; });
        // Tested before the flag, so a request still pending at stop time is dropped.
        if (st.stop_requested()) return;
        // Cleared before the refresh, which runs with warmMu_ released. A request made during a
        // refresh sets the flag again and brings one more pass; three such requests still bring
        // only one.
        warmWanted_ = false;
      }
      (void)lib->Ensure(util::Context(st));
    }
  });
}

void Adapter::stopWarmerLocked() { retire(warmer_); }

// Only raises the flag and returns without waiting for the refresh. With no task running the flag
// stays up, and the next task to start acts on it at once.
void Adapter::requestWarm() {
  util::MutexLock lock(warmMu_);
  warmWanted_ = true;
  warmCv_.notifyAll();
}

// ---- Load history --------------------------------------------------------------------------

void Adapter::startLibraryWatchLocked(std::shared_ptr<djaylib::Library> lib) {
  stopLibraryWatchLocked();
  watch_ = std::jthread([this, lib = std::move(lib)](std::stop_token st) {
    const util::Context ctx(st);
    // The callback borrows ctx and the library from this thread's frame, so it must not be called
    // once WatchLoads has returned.
    lib->WatchLoads(ctx, [&](const djaylib::LoadEvent& load) { djayStarted(*lib, load, ctx); });
  });
}

void Adapter::stopLibraryWatchLocked() { retire(watch_); }

// Runs on the watch thread. The load supplies title, length and track UUID; the path is looked up
// from the UUID. No deck and no artist are set, so receivers can't tell from this event which deck
// plays.
void Adapter::djayStarted(djaylib::Library& lib, const djaylib::LoadEvent& load, const util::Context& ctx) {
  core::Track track;
  track.Title = load.Title;
  track.DurationSec = wholeSeconds(load.DurationSec);
  track.FilePath = lib.PathFor(load.TrackUUID, ctx);
  core::Event e;
  e.Type = std::string(core::event::kTrackStarted);
  e.State = std::string(core::deck::kPlaying);
  e.Message = std::string(kDjayStartedMessage);
  e.Track = std::move(track);
  e.Confidence = core::Confidence{std::string(core::confidence::kLow), {"djayLibrary"}};
  emit(std::move(e));
}

// ---- Search, verification, listing ---------------------------------------------------------

util::Result<std::vector<core::TrackSearchResult>> Adapter::SearchTracks(const core::Context& ctx,
                                                                         const core::TrackSearchQuery& query) {
  std::shared_ptr<djaylib::Library> lib;
  {
    // The lock covers only the copying of the pointer. The search then runs without mu_, and the
    // copy keeps the library alive even if lib_ is replaced meanwhile. The methods below do the
    // same.
    util::MutexLock lock(mu_);
    lib = lib_;
  }
  // Without a library the empty answer comes back with no results event; with one, the event goes
  // out even for a count of 0.
  if (!lib) return std::vector<core::TrackSearchResult>{};
  auto results = lib->Search(query.Title, query.Artist, static_cast<double>(query.DurationSec), query.Limit, ctx);
  core::Event e;
  e.Type = std::string(core::event::kTrackSearchResults);
  e.Message = query.Title;
  e.Data["count"] = static_cast<std::int64_t>(results.size());
  emit(std::move(e));
  return results;
}

core::VerifyOutcome Adapter::VerifyMapping(const core::Context& ctx, const core::TrackMapping& mapping) {
  std::shared_ptr<djaylib::Library> lib;
  {
    util::MutexLock lock(mu_);
    lib = lib_;
  }
  if (!lib) return core::VerifyOutcome{std::string(core::mapping::kUnverified), std::nullopt};
  return core::VerifyOutcome{lib->Verify(mapping, ctx), std::nullopt};
}

util::Result<core::LibraryListing> Adapter::LibraryTracks(const core::Context& ctx) {
  std::shared_ptr<djaylib::Library> lib;
  {
    util::MutexLock lock(mu_);
    lib = lib_;
  }
  if (!lib) return core::LibraryListing{};
  return lib->LibraryTracks(ctx);
}

// ---- Status for the settings page ----------------------------------------------------------

LibraryStatusInfo Adapter::LibraryStatus(const core::Context& ctx) {
  std::shared_ptr<djaylib::Library> lib;
  {
    util::MutexLock lock(mu_);
    lib = lib_;
  }
  if (!lib) return {};
  (void)lib->Ensure(ctx);
  // Read after Ensure has run. Its own result is dropped, and the error shown is whatever Err()
  // reports.
  return LibraryStatusInfo{lib->Path(), lib->Count(), lib->Err()};
}

PlaylistStatusInfo Adapter::PlaylistStatus(const core::Context& ctx) {
  PlaylistStatusInfo info;
  std::shared_ptr<djaylib::Library> lib;
  {
    util::MutexLock lock(mu_);
    // Taken under the same lock hold as the library, so that name and library belong together.
    info.Name = cfg_.Playlist();
    lib = lib_;
  }
  if (!lib) return info;
  auto lists = lib->Playlists(ctx);
  // Lists that can't be read leave the answer with just the configured name.
  if (!lists) return info;
  for (const auto& p : *lists) {
    info.Playlists.push_back(PlaylistSummary{p.Name, static_cast<std::int64_t>(p.TrackUUIDs.size())});
  }
  info.Found = lib->PlaylistNamed(info.Name, ctx).has_value();
  return info;
}

}  // namespace bridge::adapters::midi
