// Deck feedback: listens on a MIDI input port to the indicator notes the DJ
// software sends back to a controller — each deck's play light and its
// track-loaded light — and turns them into deck play states, deck-started and
// deck-stopped callbacks, and load signals.
//
//   auto fb = FeedbackListener::New({.PortName = "Bellwick Feedback", .Style = StyleLED});
//   fb->OnDeckStopped([](int deck, util::Time at) { ... });
//   if (auto st = fb->Start(); !st) ...
//   auto w = fb->ExpectLoad(2);   // then w.wait(ctx), and always w.cancel()
//
// Messages are handled on the input port's delivery thread; a timer task of the
// listener's own runs the silence sweep (activity and LED styles) and the
// deferred stop checks. Callbacks are called with no lock held, so a callback
// may call back into the listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "adapters/midi/protocol.h"
#include "midiport/midiport.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::adapters::midi {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kDefaultDebounce = std::chrono::milliseconds(2500);
inline constexpr Duration kDefaultSilence = std::chrono::milliseconds(2500);
inline constexpr Duration kDefaultLEDSilence = std::chrono::milliseconds(1250);

struct FeedbackConfig {
  std::string PortName;             // required by Start
  int Channel = 0;                  // outside 1…16 → 1
  std::map<int, int> DeckNotes;     // deck → play-light note; empty: decks 1…4 → 100…103
  Duration Debounce{0};             // 0 or less → 2.5 s
  std::map<int, int> LoadNotes;     // deck → load-light note; empty: decks 1…4 → 110…113
  PlayStateStyle Style = StyleState;
  Duration SilenceTimeout{0};       // 0 or less → 1.25 s for StyleLED, 2.5 s otherwise
};

// The configuration with its defaults applied.
FeedbackConfig normalize(FeedbackConfig cfg);

// What the listener is built with besides its configuration.
struct FeedbackOptions {
  // The clock messages and sweeps are stamped with; the system clock when unset.
  std::shared_ptr<util::Clock> clock;
  // No timer task: the sweep and the deferred stop checks run only when a test
  // calls TEST_Sweep, with the injected clock's time.
  bool TEST_manualSweep = false;
};

class FeedbackListener : public std::enable_shared_from_this<FeedbackListener> {
 public:
  using Callback = std::function<void(int deck, util::Time at)>;

  // A registration for the next load signal of one deck. wait blocks until the
  // signal arrives (true; a signal that came before the wait began counts) or the
  // context ends (false). cancel removes the registration and must always be
  // called once the caller is done. ok is false when the deck already had a waiter;
  // wait and cancel then do nothing.
  struct LoadWait {
    std::function<bool(const util::Context&)> wait;
    std::function<void()> cancel;
    bool ok = false;
  };

  // Normalises the configuration and builds the note maps. Opens nothing.
  static std::shared_ptr<FeedbackListener> New(FeedbackConfig cfg, FeedbackOptions opts = {});
  ~FeedbackListener();
  FeedbackListener(const FeedbackListener&) = delete;
  FeedbackListener& operator=(const FeedbackListener&) = delete;

  // Opens the input port and starts the timer task. Does nothing while started.
  util::Status Start();
  // Ends the timer task, waits for it and closes the port. Harmless when not started.
  util::Status Stop();
  bool Running() const;

  // Set (replace) the callbacks.
  void OnDeckStarted(Callback cb);
  void OnDeckStopped(Callback cb);
  void OnLoaded(Callback cb);

  // Every deck a message was seen for, and whether it plays.
  std::map<int, bool> Snapshot() const;
  // Whether the deck is reported playing (false for a deck never heard from).
  bool Playing(int deck) const;
  // Whether a load waiter is registered for the deck.
  bool awaiting(int deck) const;

  // Registers interest in the next load signal of the deck; see LoadWait.
  LoadWait ExpectLoad(int deck);

  // Handles one message from the input port, stamped with the clock's time now.
  void Handle(std::span<const std::uint8_t> msg);

  const FeedbackConfig& config() const { return cfg_; }

  // Runs one sweep and the deferred stop checks now, with the clock's time.
  void TEST_Sweep();
  // When the next deferred stop check of the deck is due (zero time when none).
  util::Time TEST_DeferredCheckAt(int deck) const;

  struct Passkey {
   private:
    Passkey() = default;
    friend class FeedbackListener;
  };
  FeedbackListener(Passkey, FeedbackConfig cfg, FeedbackOptions opts);

 private:
  // A stop the debounce held back, delivered at `due` if the deck is still stopped.
  struct Deferred {
    util::Time due;
    util::Time stoppedAt;
  };
  struct LoadWaiter {
    std::uint64_t id = 0;
    std::optional<util::Time> slot;
  };
  // What a pass decided, delivered once the lock is released.
  struct Calls {
    std::vector<int> started;
    std::vector<std::pair<int, util::Time>> stopped;
    Callback onStarted;
    Callback onStopped;
    util::Time at;
  };

  // A stop of the deck at t: delivered (and recorded) when the last delivered stop
  // is at least the debounce old, else held back for a deferred check.
  bool stopQualifiesLocked(int deck, util::Time t) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The silence sweep and the deferred checks due at t.
  Calls sweepLocked(util::Time t, bool silence) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  static void deliver(const Calls& calls);
  void timerLoop(std::stop_token st);
  std::optional<util::Time> nextDeferredLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void handleLoad(int deck, util::Time t);

  // Constant after construction.
  const FeedbackConfig cfg_;
  const std::shared_ptr<util::Clock> clock_;
  const bool manualSweep_;
  const std::map<int, int> noteDeck_;  // play-light note → deck
  const std::map<int, int> loadDeck_;  // load-light note → deck (deck notes left out)
  const Duration period_;              // sweep period: a quarter of the silence time-out

  // Start and Stop, one at a time; held while the port opens and closes.
  util::Mutex lifeMu_ ACQUIRED_BEFORE(mu_);
  std::unique_ptr<midiport::In> in_ GUARDED_BY(lifeMu_);
  std::jthread timer_ GUARDED_BY(lifeMu_);

  // State below is protected by mu_.
  mutable util::Mutex mu_;
  util::CondVar timerCv_;
  util::CondVar loadCv_;
  bool running_ GUARDED_BY(mu_) = false;
  bool timerWake_ GUARDED_BY(mu_) = false;
  std::map<int, bool> playing_ GUARDED_BY(mu_);
  std::map<int, util::Time> lastStop_ GUARDED_BY(mu_);
  std::map<int, util::Time> lastSeen_ GUARDED_BY(mu_);
  std::map<int, bool> lastOn_ GUARDED_BY(mu_);
  std::map<int, Deferred> deferred_ GUARDED_BY(mu_);
  Callback onStarted_ GUARDED_BY(mu_);
  Callback onStopped_ GUARDED_BY(mu_);
  Callback onLoaded_ GUARDED_BY(mu_);
  std::map<int, LoadWaiter> loadWaiters_ GUARDED_BY(mu_);
  std::uint64_t nextWaiter_ GUARDED_BY(mu_) = 0;
};

}  // namespace bridge::adapters::midi
