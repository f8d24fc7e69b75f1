#include "core/bus.h"

#include <algorithm>
#include <utility>

namespace bridge::core {

// ---- EventQueue -----------------------------------------------------------------------------

void EventQueue::pushLocked(const Event& e) {
  if (count_ == ring_.size()) {
    // Still growing (count_ < kCapacity here): straighten the ring, then add a slot.
    std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(head_), ring_.end());
    head_ = 0;
    ring_.push_back(e);
  } else {
    ring_[(head_ + count_) % ring_.size()] = e;
  }
  ++count_;
}

Event EventQueue::takeLocked() {
  Event e = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return e;
}

bool EventQueue::offer(const Event& e) {
  std::shared_ptr<const std::function<void()>> notify;
  bool wake;
  {
    util::MutexLock lock(mu_);
    if (closed_) return false;
    if (count_ >= kCapacity) {
      ++dropped_;
      return false;
    }
    pushLocked(e);
    notify = notify_;
    wake = waiters_ > 0;
  }
  if (wake) cv_.notifyOne();
  if (notify) (*notify)();
  return true;
}

std::optional<Event> EventQueue::tryPop() {
  util::MutexLock lock(mu_);
  if (count_ == 0) return std::nullopt;
  return takeLocked();
}

std::optional<Event> EventQueue::pop(const util::Context& ctx) {
  util::MutexLock lock(mu_);
  ++waiters_;
  ctx.wait(lock, cv_, [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return count_ > 0 || closed_; });
  --waiters_;
  if (count_ == 0) return std::nullopt;
  return takeLocked();
}

bool EventQueue::closed() const {
  util::MutexLock lock(mu_);
  return closed_;
}

std::size_t EventQueue::size() const {
  util::MutexLock lock(mu_);
  return count_;
}

std::uint64_t EventQueue::dropped() const {
  util::MutexLock lock(mu_);
  return dropped_;
}

void EventQueue::close() {
  std::shared_ptr<const std::function<void()>> notify;
  {
    util::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    notify = notify_;
  }
  cv_.notifyAll();
  if (notify) (*notify)();
}

void EventQueue::setNotify(std::function<void()> notify) {
  std::shared_ptr<const std::function<void()>> now;
  {
    util::MutexLock lock(mu_);
    notify_ = notify ? std::make_shared<const std::function<void()>>(std::move(notify)) : nullptr;
    if (count_ > 0 || closed_) now = notify_;
  }
  if (now) (*now)();
}

// ---- Bus ------------------------------------------------------------------------------------

Bus::Bus(std::shared_ptr<util::Clock> clock) : clock_(clock ? std::move(clock) : util::systemClock()) {}

Bus::~Bus() {
  std::map<std::int64_t, std::shared_ptr<EventQueue>> subs;
  {
    util::MutexLock lock(mu_);
    subs.swap(subs_);
  }
  for (auto& [id, queue] : subs) queue->close();
}

Bus::Subscription Bus::Subscribe() {
  auto queue = std::make_shared<EventQueue>();
  util::MutexLock lock(mu_);
  const std::int64_t id = next_++;
  subs_.emplace(id, queue);
  return Subscription{id, std::move(queue)};
}

void Bus::Unsubscribe(std::int64_t id) {
  std::shared_ptr<EventQueue> queue;
  {
    util::MutexLock lock(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end()) return;
    queue = std::move(it->second);
    subs_.erase(it);
  }
  // Once out of the map no publication can reach the queue, so closing it here,
  // with the bus lock released, never cuts into a send.
  queue->close();
}

void Bus::Publish(Event e) {
  if (e.TS.isZero()) e.TS = clock_->now();
  util::MutexLock lock(mu_);
  for (const auto& [id, queue] : subs_) queue->offer(e);
}

std::size_t Bus::SubscriberCount() const {
  util::MutexLock lock(mu_);
  return subs_.size();
}

}  // namespace bridge::core
