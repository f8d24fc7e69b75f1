// The process-wide event fan-out: every subscriber has a queue of 128 events,
// and a publication never waits on any subscriber.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/model.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::core {

// One subscriber's bounded queue. A thread waits on it with pop(ctx); an
// asynchronous reader (an event-stream coroutine) installs a notifier that is
// called after each new event and at close, and then drains with tryPop().
// Events still queued at close can be drained; nothing is accepted after it.
class EventQueue {
 public:
  static constexpr std::size_t kCapacity = 128;

  // Offers an event without waiting; false when the queue is full (the event is
  // dropped and counted) or closed.
  bool offer(const Event& e);
  std::optional<Event> tryPop();
  // Waits for an event; nullopt when the queue is closed and empty, or ctx is done.
  std::optional<Event> pop(const util::Context& ctx);
  bool closed() const;
  std::size_t size() const;
  // Events refused because the queue was full.
  std::uint64_t dropped() const;
  void close();
  // Installs (or, with an empty function, removes) the notifier. It is called at
  // once when events are already waiting or the queue is closed, so that none is
  // missed. The notifier must be quick, must not block and must not call back into
  // the bus (a publication may hold the bus lock); it runs with no queue lock held,
  // so it may call tryPop() or size(). Calls may be spurious.
  void setNotify(std::function<void()> notify);

 private:
  void pushLocked(const Event& e) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Event takeLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable util::Mutex mu_;
  util::CondVar cv_;
  // A ring of slots that grows to kCapacity and is then reused, so offering an
  // event costs its copy and nothing more.
  std::vector<Event> ring_ GUARDED_BY(mu_);
  std::size_t head_ GUARDED_BY(mu_) = 0;
  std::size_t count_ GUARDED_BY(mu_) = 0;
  std::size_t waiters_ GUARDED_BY(mu_) = 0;
  std::uint64_t dropped_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const std::function<void()>> notify_ GUARDED_BY(mu_);
};

class Bus {
 public:
  explicit Bus(std::shared_ptr<util::Clock> clock = util::systemClock());
  // Closes the queues of the remaining subscribers, so that waiting readers end.
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  struct Subscription {
    std::int64_t id;
    std::shared_ptr<EventQueue> queue;
  };

  Subscription Subscribe();
  // Removes the subscriber and closes its queue; an unknown number is ignored.
  void Unsubscribe(std::int64_t id);
  // Stamps ts when unset and offers a copy to every subscriber without waiting.
  void Publish(Event e);
  std::size_t SubscriberCount() const;

 private:
  // Constant after construction.
  const std::shared_ptr<util::Clock> clock_;

  mutable util::Mutex mu_;
  std::map<std::int64_t, std::shared_ptr<EventQueue>> subs_ GUARDED_BY(mu_);
  std::int64_t next_ GUARDED_BY(mu_) = 0;
};

}  // namespace bridge::core
