/*
 * Turns incoming MIDI light messages into started, stopped and loaded callbacks per deck. Handle
 * reads the raw messages in one of three styles; in two of them silence carries meaning, so a
 * timer thread sweeps for it, and the same thread delivers stops held back by the debounce. mu_
 * guards the deck state; callbacks are copied under it and run after its release, so they may call
 * back into the listener's readers. ExpectLoad reserves a deck's next load for a caller to wait
 * on. Start opens the port before starting the timer; Stop ends the timer before closing the port.
 */
#include "adapters/midi/feedback.h"

#include <algorithm>
#include <utility>

namespace bridge::adapters::midi {
namespace {

using SteadyClock = std::chrono::steady_clock;

// note → deck; when two decks share a note the lower deck keeps it.
std::map<int, int> invert(const std::map<int, int>& deckToNote) {
  std::map<int, int> out;
  // The map runs in ascending deck order and emplace leaves an existing key alone: {1: 20, 2: 20}
  // becomes {20: 1}, and deck 2 gets no entry.
  for (const auto& [deck, note] : deckToNote) out.emplace(note, deck);
  return out;
}

std::map<int, int> loadNoteMap(const FeedbackConfig& cfg, const std::map<int, int>& noteDeck) {
  std::map<int, int> out;
  for (const auto& [deck, note] : cfg.LoadNotes) {
    // A note configured for both purposes stays a deck note. The two maps therefore share no key,
    // which lets Handle try the load map first.
    if (!noteDeck.contains(note)) out.emplace(note, deck);
  }
  return out;
}

// The low four bits count channels from 0, so 0x93 gives 3 + 1 = channel 4.
int channelOf(std::uint8_t status) { return (status & 0x0F) + 1; }

}  // namespace

FeedbackConfig normalize(FeedbackConfig cfg) {
  if (cfg.Channel < 1 || cfg.Channel > 16) cfg.Channel = 1;
  if (cfg.DeckNotes.empty()) {
    for (int d = 1; d <= kMaxDecks; ++d) cfg.DeckNotes[d] = defaultDeckNote(d);
  }
  if (cfg.Debounce <= Duration::zero()) cfg.Debounce = kDefaultDebounce;
  if (cfg.LoadNotes.empty()) {
    for (int d = 1; d <= kMaxDecks; ++d) cfg.LoadNotes[d] = defaultLoadNote(d);
  }
  // Settled before the silence timeout, whose default depends on the style.
  if (cfg.Style != StyleState && cfg.Style != StyleActivity && cfg.Style != StyleLED) cfg.Style = StyleState;
  if (cfg.SilenceTimeout <= Duration::zero()) {
    cfg.SilenceTimeout = cfg.Style == StyleLED ? kDefaultLEDSilence : kDefaultSilence;
  }
  return cfg;
}

std::shared_ptr<FeedbackListener> FeedbackListener::New(FeedbackConfig cfg, FeedbackOptions opts) {
  return std::make_shared<FeedbackListener>(Passkey(), std::move(cfg), std::move(opts));
}

// Members are initialised in the order the class declares them, so cfg_ must be declared before
// noteDeck_, and both before loadDeck_. Sweeping at a quarter of the silence timeout bounds the
// delay: with 400 ms, silence is noticed roughly 400 to 500 ms after the last message.
FeedbackListener::FeedbackListener(Passkey, FeedbackConfig cfg, FeedbackOptions opts)
    : cfg_(normalize(std::move(cfg))),
      clock_(opts.clock ? std::move(opts.clock) : util::systemClock()),
      manualSweep_(opts.TEST_manualSweep),
      noteDeck_(invert(cfg_.DeckNotes)),
      loadDeck_(loadNoteMap(cfg_, noteDeck_)),
      period_(cfg_.SilenceTimeout / 4) {}

FeedbackListener::~FeedbackListener() { (void)Stop(); }

// ---- Life cycle ------------------------------------------------------------------------------

util::Status FeedbackListener::Start() {
  util::MutexLock life(lifeMu_);
  {
    util::MutexLock lock(mu_);
    if (running_) return util::ok();
  }
  if (cfg_.PortName.empty()) return util::fail("midi feedback: no input port configured");
  auto in = midiport::OpenIn(cfg_.PortName, [this](std::span<const std::uint8_t> msg) { Handle(msg); });
  if (!in) return std::unexpected(in.error());
  in_ = std::move(*in);
  {
    util::MutexLock lock(mu_);
    running_ = true;
  }
  if (!manualSweep_) timer_ = std::jthread([this](std::stop_token st) { timerLoop(std::move(st)); });
  return util::ok();
}

util::Status FeedbackListener::Stop() {
  util::MutexLock life(lifeMu_);
  // Port and thread are moved out first, so a second Stop finds neither and returns ok.
  std::unique_ptr<midiport::In> in = std::move(in_);
  std::jthread timer = std::move(timer_);
  {
    util::MutexLock lock(mu_);
    running_ = false;
  }
  // mu_ must be free during the join, because the timer thread has to take it again before it can
  // leave its wait and end.
  if (timer.joinable()) {
    timer.request_stop();
    if (timer.get_id() == std::this_thread::get_id()) {
      timer.detach();  // stopped from one of its own callbacks: it ends after that callback
    } else {
      timer.join();
    }
  }
  if (in) return in->Close();
  return util::ok();
}

bool FeedbackListener::Running() const {
  util::MutexLock lock(mu_);
  return running_;
}

// ---- Callbacks and reading -----------------------------------------------------------------

void FeedbackListener::OnDeckStarted(Callback cb) {
  util::MutexLock lock(mu_);
  onStarted_ = std::move(cb);
}

void FeedbackListener::OnDeckStopped(Callback cb) {
  util::MutexLock lock(mu_);
  onStopped_ = std::move(cb);
}

void FeedbackListener::OnLoaded(Callback cb) {
  util::MutexLock lock(mu_);
  onLoaded_ = std::move(cb);
}

std::map<int, bool> FeedbackListener::Snapshot() const {
  util::MutexLock lock(mu_);
  return playing_;
}

bool FeedbackListener::Playing(int deck) const {
  util::MutexLock lock(mu_);
  auto it = playing_.find(deck);
  return it != playing_.end() && it->second;
}

bool FeedbackListener::awaiting(int deck) const {
  util::MutexLock lock(mu_);
  return loadWaiters_.contains(deck);
}

// ---- Messages --------------------------------------------------------------------------------

void FeedbackListener::Handle(std::span<const std::uint8_t> msg) {
  if (msg.size() < 3) return;
  const util::Time t = clock_->now();
  const std::uint8_t status = msg[0];
  const int note = msg[1];
  const int velocity = msg[2];
  if (channelOf(status) != cfg_.Channel) return;
  const int kind = status & 0xF0;

  // A load note acts on its press. Its release falls through and is dropped below, since load
  // notes are absent from noteDeck_.
  if (kind == 0x90 && velocity != 0) {
    if (auto it = loadDeck_.find(note); it != loadDeck_.end()) {
      handleLoad(it->second, t);
      return;
    }
  }
  if (kind != 0x80 && kind != 0x90) return;
  auto found = noteDeck_.find(note);
  if (found == noteDeck_.end()) return;
  const int deck = found->second;
  // A note-on with velocity 0 counts as a note-off, as MIDI defines it.
  const bool on = kind == 0x90 && velocity > 0;

  Callback cb;
  {
    util::MutexLock lock(mu_);
    switch (cfg_.Style) {
      case StyleState: {
        auto it = playing_.find(deck);
        if (it != playing_.end() && it->second == on) return;
        playing_[deck] = on;
        if (on) {
          cb = onStarted_;
        } else if (stopQualifiesLocked(deck, t)) {
          cb = onStopped_;
        }
        break;
      }
      case StyleActivity: {
        // On and off count alike here: a message means the deck is playing. The start is reported
        // at once, the stop by the silence sweep.
        lastSeen_[deck] = t;
        bool& playing = playing_[deck];
        if (playing) return;
        playing = true;
        cb = onStarted_;
        break;
      }
      case StyleLED: {
        // A changing light means the deck is not playing, so a message can end play here. The
        // start comes from the sweep, once the light has stayed on for the silence timeout.
        lastSeen_[deck] = t;
        lastOn_[deck] = on;
        bool& playing = playing_[deck];
        const bool was = playing;
        playing = false;
        if (was && stopQualifiesLocked(deck, t)) cb = onStopped_;
        break;
      }
    }
  }
  if (cb) cb(deck, t);
}

bool FeedbackListener::stopQualifiesLocked(int deck, util::Time t) {
  auto last = lastStop_.find(deck);
  if (last == lastStop_.end() || last->second.isZero() || t.sub(last->second) >= cfg_.Debounce) {
    lastStop_[deck] = t;
    deferred_.erase(deck);
    return true;
  }
  // Held back: unless the deck plays again, the stop is delivered once the debounce
  // since the last delivered stop has passed, so that a quick pause and resume just
  // before a track's end cannot swallow that end.
  Deferred& d = deferred_[deck];
  // With a debounce of 500 ms, a stop delivered at 0, a start at 100 and a stop at 200 give due
  // 500 and stoppedAt 200. Another start and a stop at 300 would replace stoppedAt but leave due
  // at 500.
  d.due = last->second.add(cfg_.Debounce);
  d.stoppedAt = t;
  timerWake_ = true;
  timerCv_.notifyAll();
  return false;
}

void FeedbackListener::handleLoad(int deck, util::Time t) {
  Callback cb;
  {
    util::MutexLock lock(mu_);
    // The slot keeps the first load until a wait takes it, so one that lands before the wait
    // begins is not lost. Later loads leave the slot alone but still reach onLoaded_.
    if (auto it = loadWaiters_.find(deck); it != loadWaiters_.end() && !it->second.slot) {
      it->second.slot = t;
      loadCv_.notifyAll();
    }
    cb = onLoaded_;
  }
  if (cb) cb(deck, t);
}

// ---- Sweep and deferred stops --------------------------------------------------------------

FeedbackListener::Calls FeedbackListener::sweepLocked(util::Time t, bool silence) {
  Calls calls;
  calls.at = t;
  if (silence && cfg_.Style == StyleActivity) {
    for (auto& [deck, playing] : playing_) {
      if (!playing) continue;
      auto seen = lastSeen_.find(deck);
      if (seen != lastSeen_.end() && t.sub(seen->second) < cfg_.SilenceTimeout) continue;
      playing = false;
      lastStop_[deck] = t;
      deferred_.erase(deck);
      calls.stopped.emplace_back(deck, t);
    }
  } else if (silence && cfg_.Style == StyleLED) {
    for (const auto& [deck, seen] : lastSeen_) {
      if (t.sub(seen) < cfg_.SilenceTimeout) continue;
      const bool light = lastOn_[deck];
      bool& playing = playing_[deck];
      if (light == playing) continue;
      playing = light;
      if (light) {
        calls.started.push_back(deck);
      } else if (stopQualifiesLocked(deck, t)) {
        calls.stopped.emplace_back(deck, t);
      }
    }
  }
  for (auto it = deferred_.begin(); it != deferred_.end();) {
    if (it->second.due > t) {
      ++it;
      continue;
    }
    const int deck = it->first;
    const util::Time stoppedAt = it->second.stoppedAt;
    it = deferred_.erase(it);
    // A deck that is playing again loses its held stop. Otherwise the stop is reported with the
    // time it happened: one held at 200 and due at 500 goes out at 500 marked 200, and the next
    // debounce counts from 200.
    if (playing_[deck]) continue;
    lastStop_[deck] = stoppedAt;
    calls.stopped.emplace_back(deck, stoppedAt);
  }
  if (!calls.started.empty()) calls.onStarted = onStarted_;
  if (!calls.stopped.empty()) calls.onStopped = onStopped_;
  return calls;
}

void FeedbackListener::deliver(const Calls& calls) {
  if (calls.onStarted) {
    for (int deck : calls.started) calls.onStarted(deck, calls.at);
  }
  if (calls.onStopped) {
    for (const auto& [deck, at] : calls.stopped) calls.onStopped(deck, at);
  }
}

std::optional<util::Time> FeedbackListener::nextDeferredLocked() const {
  std::optional<util::Time> next;
  for (const auto& [deck, d] : deferred_) {
    if (!next || d.due < *next) next = d.due;
  }
  return next;
}

void FeedbackListener::timerLoop(std::stop_token st) {
  const bool silence = cfg_.Style != StyleState;
  auto nextSweep = SteadyClock::now() + period_;
  util::MutexLock lock(mu_);
  while (!st.stop_requested()) {
    std::optional<SteadyClock::time_point> wakeAt;
    if (silence) wakeAt = nextSweep;
    if (auto due = nextDeferredLocked()) {
      // Due times follow clock_ while the wait follows the steady clock, so the remaining span is
      // carried over. With 300 ms left and a sweep in 100, the thread wakes after 100; an overdue
      // stop gets a span of zero and wakes it at once.
      const auto left = std::max(due->sub(clock_->now()), Duration::zero());
      const auto at = SteadyClock::now() + left;
      if (!wakeAt || at < *wakeAt) wakeAt = at;
    }
    // Cleared under mu_ after the due times were read, so a stop held back from now on sets it
    // again and cuts the wait short.
    timerWake_ = false;
    auto woken = [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return timerWake_; };
    if (wakeAt) {
      timerCv_.waitUntil(lock, st, *wakeAt, woken);
    } else {
      timerCv_.wait(lock, st, woken);
    }
    if (st.stop_requested()) break;
    const auto now = SteadyClock::now();
    const bool sweepNow = silence && now >= nextSweep;
    // Counted from now rather than from the planned time, so a slow callback does not lead to a
    // burst of catch-up sweeps.
    if (sweepNow) nextSweep = now + period_;
    Calls calls = sweepLocked(clock_->now(), sweepNow);
    if (calls.started.empty() && calls.stopped.empty()) continue;
    lock.unlock();
    deliver(calls);
    lock.lock();
  }
}

void FeedbackListener::TEST_Sweep() {
  Calls calls;
  {
    util::MutexLock lock(mu_);
    // Does one timer pass on the caller's thread without waiting for period_; clock_ alone decides
    // what is due.
    calls = sweepLocked(clock_->now(), cfg_.Style != StyleState);
  }
  deliver(calls);
}

util::Time FeedbackListener::TEST_DeferredCheckAt(int deck) const {
  util::MutexLock lock(mu_);
  auto it = deferred_.find(deck);
  return it == deferred_.end() ? util::Time() : it->second.due;
}

// ---- Load waiters ----------------------------------------------------------------------------

FeedbackListener::LoadWait FeedbackListener::ExpectLoad(int deck) {
  LoadWait w;
  std::uint64_t id = 0;
  {
    util::MutexLock lock(mu_);
    if (loadWaiters_.contains(deck)) {
      w.wait = [](const util::Context&) { return false; };
      w.cancel = [] {};
      return w;
    }
    // The number ties wait and cancel to this reservation. If 1 is cancelled and the deck is
    // reserved again as 2, a late cancel of 1 finds 2 and leaves it alone.
    id = ++nextWaiter_;
    loadWaiters_[deck].id = id;
  }
  // Keeps the listener alive as long as the two functions exist. This needs a listener owned by a
  // shared_ptr, as New creates it.
  auto self = shared_from_this();
  w.ok = true;
  w.wait = [self, deck, id](const util::Context& ctx) {
    util::MutexLock lock(self->mu_);
    bool gone = false;
    auto arrived = [&]() EXCLUSIVE_LOCKS_REQUIRED(self->mu_) {
      auto it = self->loadWaiters_.find(deck);
      if (it == self->loadWaiters_.end() || it->second.id != id) {
        gone = true;
        return true;
      }
      return it->second.slot.has_value();
    };
    if (!ctx.wait(lock, self->loadCv_, arrived) || gone) return false;
    // Takes the load but keeps the reservation: a further wait needs a new load, and the deck
    // stays reserved until cancel.
    self->loadWaiters_[deck].slot.reset();
    return true;
  };
  w.cancel = [self, deck, id] {
    util::MutexLock lock(self->mu_);
    auto it = self->loadWaiters_.find(deck);
    if (it != self->loadWaiters_.end() && it->second.id == id) self->loadWaiters_.erase(it);
    // Wakes a wait still blocked on this reservation, which then finds it gone and returns false.
    self->loadCv_.notifyAll();
  };
  return w;
}

}  // namespace bridge::adapters::midi
