// The core continuous-play engine: plays the web app's upcoming list item after
// item through the manager, pre-loading the next item onto another safe deck and
// starting it when the current deck's track ends. A deck it starts must be heard
// within a bound (else continuous play ends with an error that says why), and a
// prepared deck the DJ brings in early becomes the current one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/adapter.h"
#include "core/bus.h"
#include "core/model.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::core {

class Manager;

class contEngine {
 public:
  // How long a deck the engine started may run without being heard.
  static constexpr std::chrono::milliseconds kHeardWithin{10'000};

  contEngine(Manager& mgr, std::shared_ptr<Bus> bus, std::string version);
  ~contEngine();
  contEngine(const contEngine&) = delete;
  contEngine& operator=(const contEngine&) = delete;

  ContinuousState state() const;
  CommandResult start(const std::vector<QueueItem>& window);
  void stopAfterCurrent();
  void stopNow();
  void sync(const std::vector<QueueItem>& window);
  void onCurrentEnded(const std::string& deck);
  // Every deck event of the active adapter, after it was published: ends, stops and
  // starts of the current and the prepared deck.
  void onDeckEvent(const Event& e);

  // Shortens the bound within which a started deck must be heard (tests).
  void TEST_SetHeardWithin(std::chrono::milliseconds d);

 private:
  // True when results of manager calls made for run `session` still apply.
  bool currentLocked(std::uint64_t session) const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Plays item (position idx) with play-one, avoiding avoidDeck; halts when it cannot.
  CommandResult playItem(std::uint64_t session, std::int64_t idx, const std::optional<QueueItem>& item,
                         const std::string& avoidDeck);
  // Decides what happens when the current track ends and pre-loads item i.
  void prepare(std::uint64_t session, std::int64_t i);
  // Stops run `session` (when still current) with the halt events; answers status/reason/message.
  CommandResult halt(std::uint64_t session, std::string_view status, const std::string& reason,
                     const std::string& message);
  void publishHaltEvents(const std::string& reason, const std::string& message);
  void publish(Event e);
  // Deck d still carries the prepared item and was not taken over by the DJ.
  bool deckStillHolds(const std::string& d, const QueueItem& item);
  // The current deck stopped early: when the DJ already brought the prepared deck in,
  // that deck becomes the current one.
  void onCurrentStopped(const std::string& deck);
  // The prepared deck becomes current (the DJ started it); true when it did.
  bool adoptLocked(std::uint64_t& session, std::int64_t& next) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // A start or audible event: the watched deck was heard, or the prepared deck is on air.
  void onHeard(const Event& e);
  // Watches that deck, which the engine just started, becomes heard in time.
  void watchHeard(std::uint64_t session, const std::string& deck);
  // The watcher task and its verdict on a deck not heard in time.
  void watchLoop(std::stop_token stop);
  void notHeard(std::uint64_t session, const std::string& deckID);

  // Constant after construction.
  Manager& mgr_;
  const std::shared_ptr<Bus> bus_;
  const std::string version_;

  // State below is protected by mu_.
  mutable util::Mutex mu_;
  std::string mode_ GUARDED_BY(mu_);
  std::vector<QueueItem> window_ GUARDED_BY(mu_);
  std::int64_t curIdx_ GUARDED_BY(mu_) = -1;
  std::string curDeck_ GUARDED_BY(mu_);
  std::int64_t nextIdx_ GUARDED_BY(mu_) = -1;
  std::string nextDeck_ GUARDED_BY(mu_);
  std::string nextStop_ GUARDED_BY(mu_);
  // The item pre-loaded onto nextDeck_, as it was when it was loaded.
  std::optional<QueueItem> nextItem_ GUARDED_BY(mu_);
  // Raised by start and stopNow: results of manager calls made for an earlier run are ignored.
  std::uint64_t session_ GUARDED_BY(mu_) = 0;
  // Raised by every preparation and advance: only the latest preparation's result is kept.
  std::uint64_t prepGen_ GUARDED_BY(mu_) = 0;
  // The prepared deck is on air: the DJ brought it in.
  bool nextHeard_ GUARDED_BY(mu_) = false;
  // The deck the engine started and has not yet heard, with its run and its deadline.
  std::string watchDeck_ GUARDED_BY(mu_);
  std::uint64_t watchSession_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point watchUntil_ GUARDED_BY(mu_);
  std::chrono::milliseconds heardWithin_ GUARDED_BY(mu_) = kHeardWithin;
  util::CondVar cv_;
  // Started with the first watch; stopped by the destructor.
  std::jthread watcher_ GUARDED_BY(mu_);
};

}  // namespace bridge::core
