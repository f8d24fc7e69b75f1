// Logging from many threads at once: whole lines, nothing lost, no data races.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "log/capture.h"
#include "log/log.h"
#include "log/sink.h"
#include "platform/env.h"
#include "util/clock.h"
#include "util/json.h"

namespace bridge::log {
namespace {

namespace fs = std::filesystem;
using logtest::Capture;

constexpr int kThreads = 8;
constexpr int kRecords = 200;

// getline also returns a last piece without a newline, so a record cut short at the end of a file
// still reaches the JSON check and fails there.
std::vector<std::string> fileLines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ConcurrentLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs that happen at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           ("log-conc-" + std::to_string(platform::processId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Opened open(std::int64_t maxBytes) {
    NewOptions o;
    o.copy = std::make_shared<Capture>();
    o.maxBytes = maxBytes;
    return New(dir_.string(), false, o);
  }

  // kThreads threads each log kRecords numbered records.
  static void logFromThreads(const Logger& logger) {
    // The threads join when this vector is destroyed, so the call returns only after the last
    // record is logged. Callers can read the files at once, and capturing the logger by reference
    // stays valid.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kRecords; ++i) {
          // The pair of thread and i identifies a record, pin shows that redaction holds under
          // load, and the padding takes each line past 100 bytes so that small limits force many
          // rotations.
          logger.info("record", {{"thread", t}, {"i", i}, {"pin", "1234"}, {"pad", std::string(40, 'p')}});
        }
      });
    }
  }

  fs::path dir_;
};

TEST_F(ConcurrentLog, EveryRecordArrivesWholeAndOnce) {
  auto [logger, sink] = open(/*maxBytes=*/0);
  logFromThreads(logger);
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : fileLines(dir_ / "bridge.log")) {
    auto j = util::parseJson(line);
    ASSERT_TRUE(j) << line;
    EXPECT_EQ((*j)["pin"], "[redacted]");
    // The insertion fails for a pair already seen, which catches duplicates. Together with the
    // final count of 8 * 200 = 1600 it also proves that nothing was lost.
    EXPECT_TRUE(seen.emplace((*j)["thread"].get<int>(), (*j)["i"].get<int>()).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
  EXPECT_EQ(sink->Dropped(), 0);
}

TEST_F(ConcurrentLog, RotationUnderLoadKeepsLinesWhole) {
  auto [logger, sink] = open(/*maxBytes=*/4096);
  logFromThreads(logger);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    for (const std::string& line : fileLines(e.path())) {
      EXPECT_TRUE(util::parseJson(line).has_value()) << e.path() << ": " << line;
    }
    EXPECT_LE(fs::file_size(e.path()), 4096u) << e.path();
  }
  // The live file and two generations remain. 1600 lines of over 100 bytes far exceed 3 * 4096, so
  // old records are deleted by design and their number is not checked.
  EXPECT_EQ(files, 3u);
  EXPECT_EQ(sink->Dropped(), 0);
  EXPECT_EQ(sink->Err(), "");
}

TEST_F(ConcurrentLog, SelfTestPassesWhileOthersLog) {
  auto [logger, sink] = open(/*maxBytes=*/4096);
  // The thread is declared after logger and sink, so it is joined before either is destroyed.
  std::jthread tester([s = sink] {
    for (int i = 0; i < 50; ++i) {
      auto st = s->SelfTest();
      EXPECT_TRUE(st) << st.error().message();
      (void)s->Err();
      (void)s->Dropped();
    }
  });
  logFromThreads(logger);
}

TEST_F(ConcurrentLog, DefaultLoggerCanBeSwitchedWhileInUse) {
  auto a = std::make_shared<Capture>();
  auto b = std::make_shared<Capture>();
  const Logger toA(a, nullptr, Level::Info, nullptr);
  const Logger toB(b, nullptr, Level::Info, nullptr);
  setDefault(toA);
  {
    // The inner block joins the switcher before the default is reset. A late switch could
    // otherwise put a capture back as the process default for later tests.
    std::jthread switcher([&] {
      for (int i = 0; i < 200; ++i) setDefault(i % 2 == 0 ? toA : toB);
    });
    logFromThreads(Logger());
  }
  setDefault(Logger());
  // Neither capture has a fixed share, but each record must land in exactly one of them.
  EXPECT_EQ(a->lines().size() + b->lines().size(), static_cast<std::size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace bridge::log
