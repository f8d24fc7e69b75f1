// Collects the messages an input delivers, so a test can wait for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "midiport/midiport.h"
#include "util/mutex.h"

namespace bridge::midiport {

class Inbox {
 public:
  // The callback to open an input with (the inbox must outlive the input).
  MessageFunc func() {
    return [this](std::span<const std::uint8_t> msg) { add(msg); };
  }

  void add(std::span<const std::uint8_t> msg) {
    util::MutexLock lock(mu_);
    msgs_.emplace_back(msg.begin(), msg.end());
    cv_.notifyAll();
  }

  // Waits until at least n messages arrived (or a generous limit passed, so that a
  // broken port fails the test instead of hanging it); returns whether they did.
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    util::MutexLock lock(mu_);
    return cv_.waitFor(lock, limit, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return msgs_.size() >= n; });
  }

  std::vector<std::vector<std::uint8_t>> all() {
    util::MutexLock lock(mu_);
    return msgs_;
  }
  std::size_t size() {
    util::MutexLock lock(mu_);
    return msgs_.size();
  }

 private:
  util::Mutex mu_;
  util::CondVar cv_;
  std::vector<std::vector<std::uint8_t>> msgs_ GUARDED_BY(mu_);
};

using Bytes = std::vector<std::uint8_t>;

}  // namespace bridge::midiport
