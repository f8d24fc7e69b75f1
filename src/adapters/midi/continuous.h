// Continuous play over MIDI: makes the venue's upcoming list play itself, item
// after item, on DJ software that can only be driven by notes. The engine writes
// the list as the queue file for the DJ to import, starts its first row through
// the cursor loader, and lets auto-advance load each next row when the track on
// the continuous-play deck ends. It reports progress and stops as events, and stops
// for good at the first doubt.
//
// The adapter builds one engine per connection with deck feedback running; the
// engine hears that deck's starts and stops from the feedback listener (other
// decks are the DJ's: they only show in the adapter's state).
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "adapters/midi/auto_advance.h"
#include "adapters/midi/cursor_loader.h"
#include "adapters/midi/feedback.h"
#include "adapters/midi/queue.h"
#include "core/adapter.h"
#include "core/model.h"
#include "util/context.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::adapters::midi {

// What the engine is built with besides its parts.
struct EngineOptions {
  CursorLoaderOptions loader;
  autoadvance::Options advance;
};

inline constexpr std::string_view kAlreadyStarting = "continuous play is already starting";

class continuousEngine : public std::enable_shared_from_this<continuousEngine> {
 public:
  // Builds the cursor loader and the auto-advance controller (switched off) on the
  // queue file at queuePath (blank: its default path), and hears deck's starts and
  // stops from fb when there is one. keys must outlive the engine.
  static util::Result<std::shared_ptr<continuousEngine>> New(cursorKeys* keys, std::shared_ptr<FeedbackListener> fb,
                                                             std::shared_ptr<loadConfirmer> confirm,
                                                             const std::string& queuePath, int deck,
                                                             EngineOptions opts = {});
  ~continuousEngine();
  continuousEngine(const continuousEngine&) = delete;
  continuousEngine& operator=(const continuousEngine&) = delete;

  // The mode and the list last written to the queue file.
  core::ContinuousState state() const;
  const std::string& queuePath() const { return queue_->Path(); }
  int deck() const { return deck_; }

  // Writes the playable head of the list as the queue file; its path and row count.
  util::Result<core::PreparedQueue> writeQueue(const std::vector<core::QueueItem>& items);
  // Starts continuous play from the queue file (written from items first when given).
  core::CommandResult start(const util::Context& ctx, const std::vector<core::QueueItem>& items);
  core::CommandResult stopAfterCurrent();
  core::CommandResult stopNow();
  // Ends continuous play with the stopping-point events, unless it was off.
  void halt(const std::string& reason, const std::string& message);
  // Ends the engine for good (disconnect); waits for an advance under way.
  void stop();

  // The Bridge is about to press a button of the deck.
  void NoteCommandSent(int deck);
  // Play-state changes from the feedback listener; only the continuous-play deck's reach auto-advance.
  void deckStarted(int deck, util::Time at);
  void deckStopped(int deck, util::Time at);

  autoadvance::Controller& TEST_Controller() { return *ctrl_; }
  CursorLoader& TEST_Loader() { return *loader_; }

  struct Passkey {
   private:
    Passkey() = default;
    friend class continuousEngine;
  };
  continuousEngine(Passkey, cursorKeys* keys, std::shared_ptr<FeedbackListener> fb, std::shared_ptr<CursorLoader> loader,
                   std::shared_ptr<playlist::Queue> queue, int deck);

 private:
  // How the run that ended last ended: its reason and message.
  struct Ending {
    std::string reason;
    std::string message;
  };

  void onAdvance(int deck, const playlist::Track& row, const util::Status& outcome);
  void onSkipped(int deck, const std::string& reason);
  void onEndedWhileOff(int deck);
  // Halts run gen only while it is still the current one (any run when gen is 0).
  void haltRun(std::uint64_t gen, const std::string& reason, const std::string& message);
  // Brings auto-advance's switch in line with the mode, however changes interleave.
  void syncSwitch();
  void emit(core::Event e);

  // Constant after construction (ctrl_ set once by New).
  cursorKeys* const keys_;
  const std::shared_ptr<FeedbackListener> fb_;
  const std::shared_ptr<CursorLoader> loader_;
  const std::shared_ptr<playlist::Queue> queue_;
  const int deck_;
  std::unique_ptr<autoadvance::Controller> ctrl_;

  // State below is protected by mu_.
  mutable util::Mutex mu_;
  std::string mode_ GUARDED_BY(mu_);
  std::vector<core::QueueItem> window_ GUARDED_BY(mu_);
  std::string stopBefore_ GUARDED_BY(mu_);
  // A start is under way (a second one is refused before anything is sent).
  bool starting_ GUARDED_BY(mu_) = false;
  // Raised by every start and every ending: a start's result applies only to its own run.
  std::uint64_t gen_ GUARDED_BY(mu_) = 0;
  // Raised by every change of mode, so that the last switch of auto-advance wins.
  std::uint64_t switchGen_ GUARDED_BY(mu_) = 0;
  // Cancels the first load of the start under way.
  std::stop_source startCancel_ GUARDED_BY(mu_);
  Ending last_ GUARDED_BY(mu_);
};

}  // namespace bridge::adapters::midi
