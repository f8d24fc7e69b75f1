// Socket cables for the MIDI adapter's tests: a cable server in a temporary
// folder named by BELLWICK_MIDI_CABLES, and a recorder of what the adapter sends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "midiport/cable_server.h"
#include "midiport/midiport.h"
#include "util/mutex.h"

namespace bridge::adapters::midi::testing {

using Bytes = std::vector<std::uint8_t>;

// Collects the messages an input delivers; waits for them with a generous limit,
// so that a fault fails the test instead of hanging it.
class Recorder {
 public:
  midiport::MessageFunc func() {
    return [this](std::span<const std::uint8_t> msg) {
      util::MutexLock lock(mu_);
      msgs_.emplace_back(msg.begin(), msg.end());
      cv_.notifyAll();
    };
  }

  // The next message not yet taken, or nothing after the limit.
  std::optional<Bytes> next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    util::MutexLock lock(mu_);
    if (!cv_.waitFor(lock, limit, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return taken_ < msgs_.size(); })) {
      return std::nullopt;
    }
    return msgs_[taken_++];
  }

  // The next n messages (fewer when they do not come).
  std::vector<Bytes> take(std::size_t n) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto m = next();
      if (!m) break;
      out.push_back(*m);
    }
    return out;
  }

 private:
  util::Mutex mu_;
  util::CondVar cv_;
  std::vector<Bytes> msgs_ GUARDED_BY(mu_);
  std::size_t taken_ GUARDED_BY(mu_) = 0;
};

// Cables served in a fresh folder for one test, with BELLWICK_MIDI_CABLES set to it.
class Cables {
 public:
  explicit Cables(std::vector<std::string> names) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "bridge-midi-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto server = midiport::CableServer::Start(dir_ + "/c", std::move(names));
    if (!server) {
      ADD_FAILURE() << server.error().message();
      return;
    }
    server_ = std::move(*server);
    ::setenv(std::string(midiport::kCablesEnv).c_str(), (dir_ + "/c").c_str(), 1);
  }
  ~Cables() {
    stop();
    ::unsetenv(std::string(midiport::kCablesEnv).c_str());
    std::filesystem::remove_all(dir_);
  }

  void stop() {
    if (server_) server_->Stop();
  }

  // Waits until the cable has n ends connected; false after a generous limit.
  bool waitEnds(const std::string& name, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_->Ends(name) != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  int ends(const std::string& name) const { return server_->Ends(name); }

 private:
  std::string dir_;
  std::unique_ptr<midiport::CableServer> server_;
};

}  // namespace bridge::adapters::midi::testing
