#include "util/context.h"

namespace bridge::util {

Context Context::withDeadline(Deadline d) const {
  Context c = *this;
  if (!c.deadline_ || d < *c.deadline_) c.deadline_ = d;
  return c;
}

bool Context::done() const {
  if (token_.stop_requested()) return true;
  return deadline_ && SteadyClock::now() >= *deadline_;
}

std::optional<Error> Context::err() const {
  if (token_.stop_requested()) return Error("context canceled", std::string(kCanceled));
  if (deadline_ && SteadyClock::now() >= *deadline_) {
    return Error("context deadline exceeded", std::string(kDeadlineExceeded));
  }
  return std::nullopt;
}

bool Context::sleepFor(SteadyClock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = SteadyClock::now() + d;
  bool hitDeadline = false;
  if (deadline_ && *deadline_ < until) {
    until = *deadline_;
    hitDeadline = true;
  }
  const bool stopped = cv.wait_until(lock, token_, until, [] { return false; });
  (void)stopped;
  return !token_.stop_requested() && !hitDeadline;
}

}  // namespace bridge::util
