// Injectable wall clock: production code asks a Clock, tests set the time by hand.
#pragma once

#include <memory>
#include <mutex>

#include "util/mutex.h"
#include "util/thread_annotations.h"
#include "util/time.h"

namespace bridge::util {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time in UTC.
  virtual Time now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time now() const override;
};

// The process-wide system clock.
std::shared_ptr<Clock> systemClock();

// A clock that moves only when told to; safe to use from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start = Time::fromUnix(1'700'000'000)) : now_(start) {}
  Time now() const override;
  void set(Time t);
  void advance(std::chrono::nanoseconds d);

 private:
  mutable Mutex mu_;
  Time now_ GUARDED_BY(mu_);
};

}  // namespace bridge::util
