// The process-wide event fan-out: every subscriber has a queue of 128 events,
// and a publication never waits on any subscriber.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/model.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/thread_annotations.h"

namespace bridge::core {

// One subscriber's bounded queue. A thread waits on it with pop(ctx); an
// asynchronous reader (an event-stream coroutine) installs a notifier that is
// called after each new event and at close, and then drains with tryPop().
class EventQueue {
 public:
  static constexpr std::size_t kCapacity = 128;

  // Offers an event without waiting; false when the queue is full or closed.
  bool offer(const Event& e);
  std::optional<Event> tryPop();
  // Waits for an event; nullopt when the queue is closed and empty, or ctx is done.
  std::optional<Event> pop(const util::Context& ctx);
  bool closed() const;
  std::size_t size() const;
  void close();
  // The notifier must not block and must not call back into the bus; it runs
  // with no queue lock held.
  void setNotify(std::function<void()> notify);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Event> events_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<std::function<void()>> notify_ GUARDED_BY(mu_);
};

class Bus {
 public:
  explicit Bus(std::shared_ptr<util::Clock> clock = util::systemClock());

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
  const std::shared_ptr<util::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<EventQueue>> subs_ GUARDED_BY(mu_);
  std::int64_t next_ GUARDED_BY(mu_) = 0;
};

}  // namespace bridge::core
