/*
 * Turns a deck that stopped at the end of its track into the next load from the queue. A reported
 * stop is first judged against recent commands and the playing time so far; if it passes, the deck
 * gets a grace period, and the timer thread then loads and plays the queue's first row and removes
 * it. A start reported in the meantime voids the wait through a per-deck generation number. Deck
 * state lives under one mutex, which is released before callbacks, queue access and loading.
 */
#include "adapters/midi/auto_advance.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "adapters/midi/text.h"

namespace bridge::adapters::midi::autoadvance {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A duration rounded to whole seconds, halves away from zero.
Duration roundSeconds(Duration d) {
  const double s = std::chrono::duration<double>(d).count();
  return std::chrono::seconds(static_cast<std::int64_t>(std::llround(s)));
}

}  // namespace

// Replaces out-of-range settings with defaults. The range test on the fraction is negated as a
// whole so that NaN also falls back to 0.8. An Enabled flag passed in is kept, so its owner and
// the controller share one switch.
Config normalize(Config cfg) {
  if (!cfg.Enabled) cfg.Enabled = std::make_shared<std::atomic<bool>>(true);
  if (!(cfg.MinElapsedFraction > 0 && cfg.MinElapsedFraction <= 1)) cfg.MinElapsedFraction = 0.8;
  if (cfg.Grace <= Duration::zero()) cfg.Grace = std::chrono::seconds(4);
  if (cfg.CommandWindow <= Duration::zero()) cfg.CommandWindow = std::chrono::seconds(3);
  return cfg;
}

util::Result<std::unique_ptr<Controller>> Controller::New(std::shared_ptr<playlist::Queue> queue,
                                                          std::shared_ptr<Loader> loader, Config cfg, Options opts) {
  if (!queue) return util::fail("autoadvance: no queue");
  if (!loader) return util::fail("autoadvance: no loader");
  auto c = std::make_unique<Controller>(Passkey(), std::move(queue), std::move(loader), std::move(cfg), std::move(opts));
  // The thread starts only after construction has finished, so the loop never sees a half-built
  // controller. With manual timers nothing fires until TEST_FireDue is called.
  if (!c->manualTimers_) {
    Controller* self = c.get();
    util::MutexLock life(c->lifeMu_);
    c->timer_ = std::jthread([self](std::stop_token st) { self->timerLoop(std::move(st)); });
  }
  return c;
}

Controller::Controller(Passkey, std::shared_ptr<playlist::Queue> queue, std::shared_ptr<Loader> loader, Config cfg,
                       Options opts)
    : queue_(std::move(queue)),
      loader_(std::move(loader)),
      cfg_(normalize(std::move(cfg))),
      clock_(opts.clock ? std::move(opts.clock) : util::systemClock()),
      manualTimers_(opts.TEST_manualTimers) {}

Controller::~Controller() { Stop(); }

void Controller::OnAdvance(AdvanceFunc cb) {
  util::MutexLock lock(mu_);
  onAdvance_ = std::move(cb);
}

void Controller::OnSkipped(SkipFunc cb) {
  util::MutexLock lock(mu_);
  onSkipped_ = std::move(cb);
}

void Controller::OnEndedWhileOff(EndedFunc cb) {
  util::MutexLock lock(mu_);
  onEndedOff_ = std::move(cb);
}

// Copies the callback under the lock and calls it after release, so the callback may itself call
// methods that take mu_.
void Controller::skipped(int deck, const std::string& reason) {
  SkipFunc cb;
  {
    util::MutexLock lock(mu_);
    cb = onSkipped_;
  }
  if (cb) cb(deck, reason);
}

// ---- What the Bridge did ---------------------------------------------------------------------

void Controller::NoteCommandSent(int deck) {
  const util::Time now = clock_->now();
  util::MutexLock lock(mu_);
  decks_[deck].lastCommand = now;
}

// Restarts the playing time for the new row but leaves startedAt alone: a segment already running
// is counted from its beginning at the next stop.
void Controller::NoteLoaded(int deck, const playlist::Track& row) {
  util::MutexLock lock(mu_);
  DeckInfo& d = decks_[deck];
  d.loaded = row;
  d.playedSinceLoad = Duration::zero();
}

// ---- Starts and stops ------------------------------------------------------------------------

void Controller::DeckStarted(int deck, util::Time at) {
  bool cancelled = false;
  {
    util::MutexLock lock(mu_);
    DeckInfo& d = decks_[deck];
    // A start while already playing (a stop that was never reported) keeps the
    // running segment's beginning.
    if (!d.playing || d.startedAt.isZero()) d.startedAt = at;
    d.playing = true;
    // Covers both a grace period still waiting and one already taken by the timer whose advance
    // has not yet begun.
    cancelled = d.pendingAt.has_value() || d.firing;
    d.pendingAt.reset();
    d.firing = false;
    ++d.gen;  // whatever grace period or advance was due is void now
  }
  if (cancelled) skipped(deck, std::string(kSkipStartedAgain));
}

void Controller::DeckStopped(int deck, util::Time at) {
  std::optional<std::string> why;
  bool off = false;
  EndedFunc ended;
  {
    util::MutexLock lock(mu_);
    DeckInfo& d = decks_[deck];
    // Playing time adds up over pauses: 100 s, a pause, then 150 s gives 250 s since the load. A
    // repeated stop adds nothing because playing is already false.
    if (d.playing && !d.startedAt.isZero() && at > d.startedAt) d.playedSinceLoad += at.sub(d.startedAt);
    d.playing = false;
    why = whyNotLocked(d, at);
    if (!cfg_.Enabled->load()) {
      off = true;
      if (!why) ended = onEndedOff_;
    } else if (!why) {
      // The new generation voids an earlier advance of this deck. The grace runs from the moment
      // the stop is handled, not from its timestamp, and the wake makes the timer recompute its
      // earliest deadline.
      ++d.gen;
      d.pendingAt = clock_->now().add(cfg_.Grace);
      d.firing = false;
      timerWake_ = true;
      cv_.notifyAll();
    }
  }
  if (off) {
    skipped(deck, std::string(kSkipOff));
    if (ended) ended(deck);
    return;
  }
  if (why) skipped(deck, *why);
}

// Returns the reason a stop is not an ending, or nothing if it counts as one. With the defaults, a
// stop 2 s after a command is put down to that command, and a 300 s track needs 240 s of playing.
// Without a known row or length the fraction test is skipped, so any stop after a start passes.
std::optional<std::string> Controller::whyNotLocked(const DeckInfo& d, util::Time t) const {
  if (!d.lastCommand.isZero() && t.sub(d.lastCommand) < cfg_.CommandWindow) return std::string(kSkipOwnCommand);
  if (d.startedAt.isZero()) return std::string(kSkipNeverPlayed);
  if (d.loaded && d.loaded->DurationSec > 0) {
    const Duration length = std::chrono::seconds(d.loaded->DurationSec);
    const auto needed = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double, std::nano>(static_cast<double>(length.count()) * cfg_.MinElapsedFraction));
    if (d.playedSinceLoad < needed) {
      return "stopped " + compactDuration(roundSeconds(d.playedSinceLoad)) + " into a " +
             compactDuration(roundSeconds(length)) + " track \u2014 treated as the DJ pausing, not an ending";
    }
  }
  return std::nullopt;
}

// ---- Switching -------------------------------------------------------------------------------

void Controller::SetEnabled(bool on) {
  util::MutexLock lock(mu_);
  cfg_.Enabled->store(on);
  if (!on) cancelAllLocked();
}

bool Controller::Enabled() const { return cfg_.Enabled->load(); }

void Controller::cancelAllLocked() {
  for (auto& [deck, d] : decks_) {
    if (!d.pendingAt) continue;
    d.pendingAt.reset();
    ++d.gen;
  }
  // A stop source cannot be reset once triggered, so a fresh one replaces it; otherwise each
  // advance after switching back on would start out cancelled. Decks already marked firing are
  // left to the checks in advance.
  cancel_.request_stop();
  cancel_ = std::stop_source();
  timerWake_ = true;
  cv_.notifyAll();
}

void Controller::Stop() {
  util::MutexLock life(lifeMu_);
  std::jthread timer = std::move(timer_);
  const bool onTimer = timer.joinable() && timer.get_id() == std::this_thread::get_id();
  {
    util::MutexLock lock(mu_);
    stopped_ = true;
    cancelAllLocked();
    // Waits for running advances, including their callbacks. On the timer thread this would wait
    // for the very advance that called Stop, so it is skipped there.
    if (!onTimer) cv_.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return inflight_ == 0; });
  }
  if (timer.joinable()) {
    timer.request_stop();
    if (onTimer) {
      timer.detach();  // stopped from its own advance: it ends after that advance
    } else {
      timer.join();
    }
  }
}

// ---- Grace periods and advances --------------------------------------------------------------

std::vector<Controller::Due> Controller::takeDueLocked(util::Time t) {
  std::vector<Due> due;
  for (auto& [deck, d] : decks_) {
    if (!d.pendingAt || *d.pendingAt > t) continue;
    d.pendingAt.reset();
    d.firing = true;
    due.push_back(Due{deck, d.gen});
  }
  return due;
}

std::optional<util::Time> Controller::nextDueLocked() const {
  std::optional<util::Time> next;
  for (const auto& [deck, d] : decks_) {
    if (d.pendingAt && (!next || *d.pendingAt < *next)) next = d.pendingAt;
  }
  return next;
}

void Controller::timerLoop(std::stop_token st) {
  util::MutexLock lock(mu_);
  while (!st.stop_requested()) {
    // Cleared under the lock before the deadlines are read, so a change made while advances ran
    // unlocked is picked up by nextDueLocked and not lost.
    timerWake_ = false;
    auto woken = [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return timerWake_; };
    if (auto next = nextDueLocked()) {
      // The deadline is in the injected clock's time, so only the remaining span is carried over
      // to the steady clock; an overdue one becomes zero.
      const auto left = std::max(next->sub(clock_->now()), Duration::zero());
      cv_.waitUntil(lock, st, SteadyClock::now() + left, woken);
    } else {
      cv_.wait(lock, st, woken);
    }
    if (st.stop_requested()) break;
    std::vector<Due> due = takeDueLocked(clock_->now());
    if (due.empty()) continue;
    lock.unlock();
    for (const Due& d : due) advance(d);
    lock.lock();
  }
}

void Controller::advance(const Due& due) {
  std::stop_token cancel;
  std::string skip;
  {
    util::MutexLock lock(mu_);
    DeckInfo& d = decks_[due.deck];
    // A grace period that a start (or a newer stop, or switching off) made void.
    if (d.gen != due.gen || !d.firing) return;
    // Cleared before loading, so the start that the load itself brings about is not reported as a
    // cancelled advance.
    d.firing = false;
    if (d.playing) return;
    if (stopped_) {
      skip = kSkipStoppedInGrace;
    } else if (!cfg_.Enabled->load()) {
      skip = kSkipOffInGrace;
    } else {
      // Counted under the same lock as the stopped_ check: Stop either sees this advance and waits
      // for it, or the advance sees stopped_ and gives up. The token lets switching off cancel the
      // load.
      ++inflight_;
      cancel = cancel_.get_token();
    }
  }
  if (!skip.empty()) {
    skipped(due.deck, skip);
    return;
  }
  // Lowers the count on every way out below, after the report has been made, and wakes a waiting
  // Stop.
  struct Done {
    Controller& c;
    ~Done() {
      util::MutexLock lock(c.mu_);
      --c.inflight_;
      c.cv_.notifyAll();
    }
  } done{*this};

  auto report = [this, &due](const playlist::Track& row, const util::Status& outcome) {
    AdvanceFunc cb;
    {
      util::MutexLock lock(mu_);
      cb = onAdvance_;
    }
    if (cb) cb(due.deck, row, outcome);
  };

  auto rows = queue_->Read();
  if (!rows) {
    report(playlist::Track{}, std::unexpected(util::Error::wrap("autoadvance: cannot read the queue", rows.error())));
    return;
  }
  if (rows->empty()) {
    skipped(due.deck, std::string(kSkipQueueEmpty));
    return;
  }
  const playlist::Track row = rows->front();
  const util::Context ctx = util::Context(cancel).withTimeout(kAdvanceLoadLimit);
  util::Status outcome = loader_->LoadAndPlay(ctx, due.deck, row);
  if (outcome) {
    // The row leaves the file only while it is still its first row: a list written
    // meanwhile stays as it was written.
    auto removed = queue_->RemoveHeadIf(row);
    if (!removed) {
      outcome = std::unexpected(util::Error::wrap("autoadvance: loaded " + row.Title + " but could not update the queue",
                                                  removed.error()));
    } else {
      NoteLoaded(due.deck, row);
    }
  }
  report(row, outcome);
}

// The hook runs between taking a due deck and advancing it, without the lock, so a test can slip a
// start or a switch-off into that gap.
void Controller::TEST_FireDue(const std::function<void(int deck)>& hook) {
  std::vector<Due> due;
  {
    util::MutexLock lock(mu_);
    due = takeDueLocked(clock_->now());
  }
  for (const Due& d : due) {
    if (hook) hook(d.deck);
    advance(d);
  }
}

// Gives the zero time when the deck is unknown or has no grace period waiting.
util::Time Controller::TEST_PendingAt(int deck) const {
  util::MutexLock lock(mu_);
  auto it = decks_.find(deck);
  return it == decks_.end() || !it->second.pendingAt ? util::Time() : *it->second.pendingAt;
}

}  // namespace bridge::adapters::midi::autoadvance
