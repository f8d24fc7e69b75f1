// The core continuous-play engine: plays the web app's upcoming list item after
// item through the manager, pre-loading the next item onto another safe deck and
// starting it when the current deck's track ends.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  contEngine(Manager& mgr, std::shared_ptr<Bus> bus, std::string version);

  ContinuousState state() const;
  CommandResult start(const std::vector<QueueItem>& window);
  void stopAfterCurrent();
  void stopNow();
  void sync(const std::vector<QueueItem>& window);
  void onCurrentEnded(const std::string& deck);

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
};

}  // namespace bridge::core
