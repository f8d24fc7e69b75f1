// Auto-advance: decides when a deck stopping means that its track has ended, and
// then loads and starts the next row of the queue file on that deck. It sees only
// deck starts and stops, the button commands the Bridge itself sent, and what it
// loaded; from these it tells a real ending from the DJ pausing, from a stop the
// Bridge caused and from a deck that never played. It waits a grace period before
// acting, so that a DJ who presses play again keeps control.
//
//   auto c = autoadvance::Controller::New(queue, loader, {});
//   c->OnAdvance(...); c->OnSkipped(...);
//   c->DeckStopped(1, t);   // a qualifying stop: the advance runs after the grace period
#pragma once

#include <chrono>
#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapters/midi/queue.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::adapters::midi::autoadvance {

using Duration = std::chrono::nanoseconds;

// The reasons a stop did not lead to an advance, as onSkipped reports them.
inline constexpr std::string_view kSkipOff = "auto-advance is switched off";
inline constexpr std::string_view kSkipOwnCommand =
    "the Bridge sent this deck a command moments ago \u2014 its own doing, not a track ending";
inline constexpr std::string_view kSkipNeverPlayed = "the deck was never seen playing, so nothing ended";
inline constexpr std::string_view kSkipStartedAgain = "deck started again during the grace period \u2014 advance cancelled";
inline constexpr std::string_view kSkipStoppedInGrace = "the Bridge stopped during the grace period";
inline constexpr std::string_view kSkipOffInGrace = "auto-advance was switched off during the grace period";
inline constexpr std::string_view kSkipQueueEmpty = "the queue is empty";

// How long an advance's load may take.
inline constexpr Duration kAdvanceLoadLimit = std::chrono::seconds(15);

// Loads a queue row onto a deck and starts it (the cursor loader).
class Loader {
 public:
  virtual ~Loader() = default;
  virtual util::Status LoadAndPlay(const util::Context& ctx, int deck, const playlist::Track& row) = 0;
};

struct Config {
  // The switch, shared with whoever flips it; none: a new switch that is on.
  std::shared_ptr<std::atomic<bool>> Enabled;
  double MinElapsedFraction = 0;  // 0 or less, or above 1 → 0.8
  Duration Grace{0};              // 0 or less → 4 s
  Duration CommandWindow{0};      // 0 or less → 3 s
};

// The configuration with its defaults applied.
Config normalize(Config cfg);

struct Options {
  // The clock stops, starts and commands are judged by; the system clock when unset.
  std::shared_ptr<util::Clock> clock;
  // No timer task: grace periods end only when a test calls TEST_FireDue.
  bool TEST_manualTimers = false;
};

class Controller {
 public:
  using AdvanceFunc = std::function<void(int deck, const playlist::Track& row, const util::Status& outcome)>;
  using SkipFunc = std::function<void(int deck, const std::string& reason)>;
  using EndedFunc = std::function<void(int deck)>;

  // "autoadvance: no queue" / "autoadvance: no loader" when one is missing.
  static util::Result<std::unique_ptr<Controller>> New(std::shared_ptr<playlist::Queue> queue,
                                                       std::shared_ptr<Loader> loader, Config cfg,
                                                       Options opts = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Set (replace) the callbacks. OnEndedWhileOff hears of a stop that counts as a
  // track ending while auto-advance is switched off (after its skip report).
  void OnAdvance(AdvanceFunc cb);
  void OnSkipped(SkipFunc cb);
  void OnEndedWhileOff(EndedFunc cb);

  // The Bridge just sent the deck a button command.
  void NoteCommandSent(int deck);
  // The Bridge just loaded this queue row onto the deck: its playing time counts from zero.
  void NoteLoaded(int deck, const playlist::Track& row);
  // Play-state changes of a deck.
  void DeckStarted(int deck, util::Time at);
  void DeckStopped(int deck, util::Time at);

  // Switches auto-advance; switching off drops every pending grace period silently
  // and cancels a load under way.
  void SetEnabled(bool on);
  bool Enabled() const;
  // Ends the controller for good: drops pending grace periods, cancels loads under
  // way and waits for advances to finish.
  void Stop();

  // Runs the advances whose grace period has ended by the clock's time, on the
  // calling thread. With hook set, it is called after a grace period is taken for
  // its advance and before the advance looks at the deck.
  void TEST_FireDue(const std::function<void(int deck)>& hook = {});
  // When the deck's pending grace period ends (zero time when none).
  util::Time TEST_PendingAt(int deck) const;

  struct Passkey {
   private:
    Passkey() = default;
    friend class Controller;
  };
  Controller(Passkey, std::shared_ptr<playlist::Queue> queue, std::shared_ptr<Loader> loader, Config cfg,
             Options opts);

 private:
  struct DeckInfo {
    bool playing = false;
    util::Time startedAt;  // zero until seen playing
    // Playing time of the loaded row, from stops since NoteLoaded.
    Duration playedSinceLoad{0};
    std::optional<playlist::Track> loaded;
    util::Time lastCommand;
    // The grace period: when it ends, and the generation it was started in. A grace
    // period or advance of an older generation does nothing.
    std::optional<util::Time> pendingAt;
    bool firing = false;  // taken for its advance, which has not looked at the deck yet
    std::uint64_t gen = 0;
  };
  struct Due {
    int deck;
    std::uint64_t gen;
  };

  // Why a stop at t does not count as an ending, or nothing when it counts.
  std::optional<std::string> whyNotLocked(const DeckInfo& d, util::Time t) const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Drops every pending grace period and cancels loads under way.
  void cancelAllLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::vector<Due> takeDueLocked(util::Time t) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::optional<util::Time> nextDueLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void advance(const Due& due);
  void timerLoop(std::stop_token st);
  void skipped(int deck, const std::string& reason);

  // Constant after construction.
  const std::shared_ptr<playlist::Queue> queue_;
  const std::shared_ptr<Loader> loader_;
  const Config cfg_;
  const std::shared_ptr<util::Clock> clock_;
  const bool manualTimers_;

  // State below is protected by mu_.
  mutable util::Mutex mu_;
  util::CondVar cv_;
  std::map<int, DeckInfo> decks_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  int inflight_ GUARDED_BY(mu_) = 0;
  bool timerWake_ GUARDED_BY(mu_) = false;
  // Cancels the loads of advances under way; replaced after each use.
  std::stop_source cancel_ GUARDED_BY(mu_);
  AdvanceFunc onAdvance_ GUARDED_BY(mu_);
  SkipFunc onSkipped_ GUARDED_BY(mu_);
  EndedFunc onEndedOff_ GUARDED_BY(mu_);

  util::Mutex lifeMu_ ACQUIRED_BEFORE(mu_);
  std::jthread timer_ GUARDED_BY(lifeMu_);
};

}  // namespace bridge::adapters::midi::autoadvance
