// The core continuous-play engine: plays the web app's upcoming list item after
// item through the manager, pre-loading the next item onto another safe deck and
// starting it when the current deck's track ends.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/model.h"
#include "util/thread_annotations.h"

namespace bridge::core {

class Manager;

class contEngine {
 public:
  contEngine(Manager& mgr, std::shared_ptr<Bus> bus, std::string version);

  ContinuousState state() const;
  CommandResult start(const std::vector<QueueItem>& window);
  void stopAfterCurrent();
  void stopNow();
  void sync(const std::vector<QueueItem>& window);
  void onCurrentEnded(const std::string& deck);

 private:
  // The helper owning this class adds its members here.
};

}  // namespace bridge::core
