// A log writer that keeps every line, for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace bridge::log::logtest {

class Capture final : public Writer {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace bridge::log::logtest
