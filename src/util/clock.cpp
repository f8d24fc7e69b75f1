#include "util/clock.h"

namespace bridge::util {

Time SystemClock::now() const { return Time::fromSys(std::chrono::system_clock::now()); }

std::shared_ptr<Clock> systemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

Time ManualClock::now() const {
  MutexLock lock(mu_);
  return now_;
}

void ManualClock::set(Time t) {
  MutexLock lock(mu_);
  now_ = t;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  MutexLock lock(mu_);
  now_ = now_.add(d);
}

}  // namespace bridge::util
