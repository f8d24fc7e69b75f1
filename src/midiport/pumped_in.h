// An input port whose messages come from a delivery thread of its own: the shape
// shared by the socket-cable and ALSA inputs. Internal to the module.
#pragma once

#include <memory>
#include <thread>

#include "midiport/midiport.h"
#include "util/mutex.h"

namespace bridge::midiport {

// What the delivery thread works on. It is shared by the port and the thread and
// lives as long as either, so a port closed or destroyed from inside its own
// callback leaves the thread something valid to finish with.
class PumpCore {
 public:
  virtual ~PumpCore() = default;
  // Runs on the delivery thread: waits for messages and hands them on until the
  // source ends or wake() is called.
  virtual void pump() = 0;
  // Makes pump() return soon; called once, after closed was set.
  virtual void wake() = 0;

  // Whether Close has begun: pump checks it before every callback.
  bool isClosed() {
    util::MutexLock lock(mu);
    return closed;
  }

  util::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
};

class PumpedIn final : public In {
 public:
  explicit PumpedIn(std::shared_ptr<PumpCore> core)
      : core_(std::move(core)), pump_([c = core_] { c->pump(); }), pumpId_(pump_.get_id()) {}

  ~PumpedIn() override {
    Close();
    // Destroyed from inside its own callback: the thread finishes on its own.
    if (pump_.joinable() && pumpId_ == std::this_thread::get_id()) pump_.detach();
  }

  util::Status Close() override {
    bool first = false;
    {
      util::MutexLock lock(core_->mu);
      first = !core_->closed;
      core_->closed = true;
    }
    if (first) core_->wake();
    // From inside the callback the running call is the last one; elsewhere, wait
    // until the delivery thread has ended.
    if (pumpId_ == std::this_thread::get_id()) return util::ok();
    util::MutexLock serial(closeMu_);
    if (pump_.joinable()) pump_.join();
    return util::ok();
  }

 private:
  std::shared_ptr<PumpCore> core_;
  util::Mutex closeMu_;  // one Close waits for the thread at a time
  std::jthread pump_;
  const std::thread::id pumpId_;
};

}  // namespace bridge::midiport
