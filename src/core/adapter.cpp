#include "core/adapter.h"
#include "util/mutex.h"

#include <utility>

namespace bridge::core {

ListenerRegistry::ListenerRegistry(std::string adapterName, std::shared_ptr<util::Clock> clock)
    : name_(std::move(adapterName)),
      clock_(clock ? std::move(clock) : util::systemClock()),
      shared_(std::make_shared<Shared>()) {}

Unsubscribe ListenerRegistry::Subscribe(Listener listener) {
  std::int64_t key;
  {
    util::MutexLock lock(shared_->mu);
    key = shared_->next++;
    shared_->listeners.emplace(key, std::move(listener));
  }
  std::weak_ptr<Shared> weak = shared_;
  return [weak, key] {
    // Destroy the listener outside the lock: what it captures may take locks of its own.
    Listener removed;
    if (auto shared = weak.lock()) {
      util::MutexLock lock(shared->mu);
      auto it = shared->listeners.find(key);
      if (it == shared->listeners.end()) return;
      removed = std::move(it->second);
      shared->listeners.erase(it);
    }
  };
}

void ListenerRegistry::Emit(Event event) {
  event.Adapter = name_;
  event.AdapterVersion = std::string(kAdapterVersion);
  if (event.TS.isZero()) event.TS = clock_->now();

  std::vector<Listener> listeners;
  {
    util::MutexLock lock(shared_->mu);
    listeners.reserve(shared_->listeners.size());
    for (const auto& [key, listener] : shared_->listeners) listeners.push_back(listener);
  }
  // No lock held: a listener may call back into the adapter, emit, subscribe or unsubscribe.
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    if (i + 1 == listeners.size()) {
      listeners[i](event);
    } else {
      const Event copy = event;
      listeners[i](copy);
    }
  }
}

std::size_t ListenerRegistry::size() const {
  util::MutexLock lock(shared_->mu);
  return shared_->listeners.size();
}

}  // namespace bridge::core
