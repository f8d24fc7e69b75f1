// Context: the cancellation token passed to every operation that may wait on
// DJ software — a stop token plus an optional deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "util/error.h"
#include "util/mutex.h"

namespace bridge::util {

class Context {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using Deadline = SteadyClock::time_point;

  // A context that is never cancelled and has no deadline.
  Context() = default;
  explicit Context(std::stop_token token, std::optional<Deadline> deadline = std::nullopt)
      : token_(std::move(token)), deadline_(deadline) {}

  static Context background() { return Context(); }

  // The same cancellation with the earlier of the current and the given deadline.
  Context withDeadline(Deadline d) const;
  Context withTimeout(SteadyClock::duration d) const { return withDeadline(SteadyClock::now() + d); }

  const std::stop_token& stopToken() const { return token_; }
  const std::optional<Deadline>& deadline() const { return deadline_; }

  // True once stop was requested or the deadline has passed.
  bool done() const;
  // Why the context is done ("context canceled" / "context deadline exceeded"), or nullopt.
  std::optional<Error> err() const;

  // Waits for d or until the context is done; true when the full time passed.
  bool sleepFor(SteadyClock::duration d) const;

  // Waits on cv until pred holds or the context is done; returns pred().
  template <class Pred>
  bool wait(MutexLock& lock, CondVar& cv, Pred pred) const {
    if (deadline_) return cv.waitUntil(lock, token_, *deadline_, pred);
    return cv.wait(lock, token_, pred);
  }

 private:
  std::stop_token token_;
  std::optional<Deadline> deadline_;
};

}  // namespace bridge::util
