// Fakes for the cursor loader and the continuous-play engine: keys that record
// what would be pressed, and a confirmer that answers from a script.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapters/midi/cursor_loader.h"
#include "util/mutex.h"

namespace bridge::adapters::midi::testing {

// Records every press and event; a press can be told to fail.
class Keys final : public cursorKeys {
 public:
  util::Status BrowseDown() override { return press("down"); }
  util::Status LoadSelected(int deck) override { return press("load " + std::to_string(deck)); }
  util::Status PressDeck(int deck, Function f) override {
    static const char* names[] = {"play", "pause", "cue", "unload"};
    return press(std::string(names[static_cast<int>(f)]) + " " + std::to_string(deck));
  }
  void EmitEvent(core::Event e) override {
    util::MutexLock lock(mu_);
    events_.push_back(std::move(e));
  }

  void failOn(std::string what) {
    util::MutexLock lock(mu_);
    fail_ = std::move(what);
  }
  std::vector<std::string> presses() {
    util::MutexLock lock(mu_);
    return presses_;
  }
  std::vector<core::Event> events() {
    util::MutexLock lock(mu_);
    return events_;
  }
  void clear() {
    util::MutexLock lock(mu_);
    presses_.clear();
    events_.clear();
  }

 private:
  util::Status press(std::string what) {
    util::MutexLock lock(mu_);
    if (what == fail_) return util::fail("port gone");
    presses_.push_back(std::move(what));
    return util::ok();
  }
  util::Mutex mu_;
  std::string fail_ GUARDED_BY(mu_);
  std::vector<std::string> presses_ GUARDED_BY(mu_);
  std::vector<core::Event> events_ GUARDED_BY(mu_);
};

// Answers each expected load with the next scripted confirmation (nothing: no
// confirmation until the wait ends); one load per deck at a time.
class Scripted final : public loadConfirmer {
 public:
  explicit Scripted(std::vector<std::string> sources = {"midiFeedback"},
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0), bool stubborn = false)
      : sources_(std::move(sources)), delay_(delay), stubborn_(stubborn) {}

  void next(std::optional<Confirmation> c) {
    util::MutexLock lock(mu_);
    script_.push_back(std::move(c));
  }
  int cancels() {
    util::MutexLock lock(mu_);
    return cancels_;
  }
  bool reserved(int deck) {
    util::MutexLock lock(mu_);
    return reserved_.contains(deck);
  }

  Expectation ExpectLoad(int deck) override {
    util::MutexLock lock(mu_);
    if (reserved_.contains(deck)) return {[](const util::Context&) { return std::optional<Confirmation>(); }, [] {}, false};
    reserved_.insert(deck);
    std::optional<Confirmation> answer;
    if (!script_.empty()) {
      answer = script_.front();
      script_.erase(script_.begin());
    }
    Expectation e;
    e.ok = true;
    e.wait = [answer, delay = delay_, stubborn = stubborn_](const util::Context& ctx) -> std::optional<Confirmation> {
      if (answer) {
        if (stubborn) {
          std::this_thread::sleep_for(delay);  // a confirmation already on its way
          return answer;
        }
        if (!ctx.sleepFor(delay)) return std::nullopt;
        return answer;
      }
      util::Mutex mu;
      util::CondVar cv;
      util::MutexLock lock(mu);
      ctx.wait(lock, cv, [] { return false; });
      return std::nullopt;
    };
    e.cancel = [this, deck] {
      util::MutexLock lock(mu_);
      reserved_.erase(deck);
      ++cancels_;
    };
    return e;
  }
  std::vector<std::string> sources() const override { return sources_; }

 private:
  const std::vector<std::string> sources_;
  const std::chrono::milliseconds delay_;
  const bool stubborn_;  // the delay is not cut short by cancellation
  util::Mutex mu_;
  std::vector<std::optional<Confirmation>> script_ GUARDED_BY(mu_);
  std::set<int> reserved_ GUARDED_BY(mu_);
  int cancels_ GUARDED_BY(mu_) = 0;
};

}  // namespace bridge::adapters::midi::testing
