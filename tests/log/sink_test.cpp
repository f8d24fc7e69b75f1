/*
 * Checks what the log file holds after normal writes, rotation, failures and self-tests. Each test
 * has its own folder and a clock that moves only when told to, so the 30 s waits pass at once and
 * times are exact. Tests cause failures with real file system objects, such as a folder or a link
 * at the log's path, or with a replaced rename function. They then compare the files with the drop
 * count and the last error, which must agree at each stage.
 */
#include "log/sink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/capture.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "util/clock.h"
#include "util/json.h"

namespace bridge::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logtest::Capture;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final newline does not produce an empty last element: "a\n" gives one line and "a\nb" gives
// two. The size of the result is therefore the number of records.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("log-test-" + std::to_string(platform::processId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The tests read this path afresh each time, independently of the descriptor the sink holds
  // open. That difference matters when a file is renamed or removed under the sink.
  fs::path logPath() const { return dir_ / "bridge.log"; }
  std::vector<std::string> fileLines() const { return splitLines(readAll(logPath())); }

  // Every logger opened here shares clock_ and copy_, so advancing the clock moves both the record
  // times and the sink's back-off.
  Opened open(bool debug = false, std::int64_t maxBytes = kMaxLogBytes) {
    NewOptions o;
    o.clock = clock_;
    o.copy = copy_;
    o.maxBytes = maxBytes;
    return New(dir_.string(), debug, o);
  }

  fs::path dir_;
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>(util::Time::fromUnix(1'700'000'000));
  std::shared_ptr<Capture> copy_ = std::make_shared<Capture>();
};

TEST_F(SinkTest, RecordsGoToTheFileThenToStandardError) {
  auto [logger, sink] = open();
  logger.info("bridge_starting", {{"port", 17321}, {"token", "abc"}});
  logger.debug("not_at_info");
  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"time":"2023-11-14T22:13:20Z","level":"INFO","msg":"bridge_starting","port":17321,"token":"[redacted]"})");
  ASSERT_EQ(copy_->lines().size(), 1u);
  // splitLines removed the newline from the file's line, so it is added back before comparing.
  EXPECT_EQ(copy_->lines()[0], lines[0] + "\n");
  // Only the owner may read or write the log.
  EXPECT_EQ(platform::fileMode(logPath().string()), 0600u);
  EXPECT_EQ(sink->Path(), logPath().string());
  EXPECT_EQ(sink->Err(), "");
  EXPECT_EQ(sink->Dropped(), 0);
}

TEST_F(SinkTest, DebugThresholdWritesDebugRecords) {
  auto [logger, sink] = open(/*debug=*/true);
  logger.debug("adapter_connect_retry_failed", {{"retryInSec", 3}});
  ASSERT_EQ(fileLines().size(), 1u);
  EXPECT_EQ(copy_->lines().size(), 1u);
}

TEST_F(SinkTest, ExistingFileIsAppendedTo) {
  { std::ofstream(logPath()) << "old line\n"; }
  auto [logger, sink] = open();
  logger.info("next");
  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old line");
}

TEST_F(SinkTest, NoConfigurationFolderDropsEveryRecord) {
  NewOptions o;
  o.clock = clock_;
  o.copy = copy_;
  auto [logger, sink] = New("", false, o);
  logger.info("a");
  logger.warn("b");
  // A record below error level counts like any other: one info and one warn make two drops.
  EXPECT_EQ(sink->Dropped(), 2);
  EXPECT_EQ(sink->Err(), "no config directory, so there is nowhere to write bridge.log");
  EXPECT_EQ(sink->Path(), "");
  auto st = sink->SelfTest();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no config directory, so there is nowhere to write bridge.log");
  EXPECT_EQ(copy_->lines().size(), 2u);  // standard error still gets them
  EXPECT_EQ(sink->Write("x\n"), 2u);     // reports the full length regardless
}

TEST_F(SinkTest, RotatesAtOneMebibyteKeepingTwoGenerations) {
  // 1,048,499 characters and a newline make 1,048,500 bytes, 76 short of one mebibyte. The
  // 200-byte record below does not fit, so it must rotate first.
  const std::string big(1'048'500 - 1, 'x');
  { std::ofstream(logPath(), std::ios::binary) << big << '\n'; }
  { std::ofstream(dir_ / "bridge.log.1") << "generation one\n"; }
  { std::ofstream(dir_ / "bridge.log.2") << "generation two\n"; }
  Sink sink(logPath().string(), clock_);
  const std::string record = std::string(199, 'r') + "\n";
  EXPECT_EQ(sink.Write(record), 200u);
  EXPECT_EQ(readAll(logPath()), record);
  EXPECT_EQ(fs::file_size(dir_ / "bridge.log.1"), 1'048'500u);
  // Generation one moved up to .2 and the former .2 is gone. Shifting has to go from the oldest to
  // the newest, or a file would be overwritten before it was moved.
  EXPECT_EQ(readAll(dir_ / "bridge.log.2"), "generation one\n");
  EXPECT_FALSE(fs::exists(dir_ / "bridge.log.3"));
  EXPECT_EQ(sink.Err(), "");
  EXPECT_EQ(sink.Dropped(), 0);
}

TEST_F(SinkTest, RecordsAreNeverSplitAcrossFiles) {
  // Limit 100 bytes. Each step writes one record and states the files afterwards.
  Sink sink(logPath().string(), clock_, 100);
  // The sizes sit around the limit: 60 + 40 fills it exactly, one more byte crosses it, and 250 is
  // larger than a whole file may normally be.
  const std::string a(60, 'a'), b(40, 'b'), c(1, 'c'), d(250, 'd'), e(10, 'e');
  sink.Write(a);  // empty file: 60
  sink.Write(b);  // exactly 100: stays
  EXPECT_EQ(readAll(logPath()), a + b);
  EXPECT_FALSE(fs::exists(dir_ / "bridge.log.1"));
  sink.Write(c);  // would cross: fresh file
  EXPECT_EQ(readAll(logPath()), c);
  EXPECT_EQ(readAll(dir_ / "bridge.log.1"), a + b);
  sink.Write(d);  // crosses: rotates, then written whole to the empty file
  EXPECT_EQ(readAll(logPath()), d);
  EXPECT_EQ(readAll(dir_ / "bridge.log.1"), c);
  EXPECT_EQ(readAll(dir_ / "bridge.log.2"), a + b);
  // The file already holds 250 bytes, over the limit, so even a short record rotates it.
  sink.Write(e);  // the oldest generation goes
  EXPECT_EQ(readAll(logPath()), e);
  EXPECT_EQ(readAll(dir_ / "bridge.log.1"), d);
  EXPECT_EQ(readAll(dir_ / "bridge.log.2"), c);
  EXPECT_FALSE(fs::exists(dir_ / "bridge.log.3"));
}

TEST_F(SinkTest, RotationOffWhenLimitIsZero) {
  Sink sink(logPath().string(), clock_, 0);
  // 5 * 100 bytes stay in one file, since zero means no limit and not a limit of zero bytes.
  for (int i = 0; i < 5; ++i) sink.Write(std::string(100, 'z'));
  EXPECT_EQ(fs::file_size(logPath()), 500u);
  EXPECT_FALSE(fs::exists(dir_ / "bridge.log.1"));
}

TEST_F(SinkTest, FileThatCannotBeOpenedBacksOffThenReportsTheDrops) {
  fs::create_directory(logPath());  // opening a folder for writing fails, even for root
  auto [logger, sink] = open();
  const std::string openErr = "open " + logPath().string() + ": is a directory";
  // The error is known before anything is logged, because the file is opened when the sink is
  // created and not at the first record.
  EXPECT_EQ(sink->Err(), openErr);
  logger.info("first");
  EXPECT_EQ(sink->Dropped(), 1);

  // The cause goes away, but within 30 s the sink does not even try.
  fs::remove(logPath());
  // The failed open happened at 22:13:20, so the next try is due at 22:13:50. At 29 s the record
  // is dropped without touching the disk, which is why no file appears below, though the copy
  // still gets it.
  clock_->advance(29s);
  logger.info("second");
  EXPECT_EQ(sink->Dropped(), 2);
  EXPECT_FALSE(fs::exists(logPath()));
  EXPECT_EQ(copy_->lines().size(), 2u);

  // This reaches 30 s after the failed open. The drops in between did not restart the wait.
  clock_->advance(1s);
  logger.info("third");
  // The count and the error are cleared once the notice about the gap is in the file.
  EXPECT_EQ(sink->Dropped(), 0);
  EXPECT_EQ(sink->Err(), "");
  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), 2u);
  // The notice comes before the record that caused the reopening, so a reader meets the gap where
  // it happened. It counts first and second but not third, which was written.
  EXPECT_EQ(lines[0], R"({"time":"2023-11-14T22:13:50Z","level":"WARN","msg":"log_file_reopened","droppedLines":2,)"
                      R"("lastErr":")" + openErr + R"("})");
  EXPECT_NE(lines[1].find(R"("msg":"third")"), std::string::npos);
  EXPECT_EQ(platform::fileMode(logPath().string()), 0600u);
}

TEST_F(SinkTest, FailedWriteClosesTheFileAndBacksOff) {
  // Linux reports a full disk for every write to this device, so the open succeeds and the failure
  // shows up only at the record.
  fs::create_symlink("/dev/full", logPath());  // opens fine, every write fails
  auto [logger, sink] = open();
  EXPECT_EQ(sink->Err(), "");
  logger.info("lost");
  EXPECT_EQ(sink->Err(), "write " + logPath().string() + ": no space left on device");
  EXPECT_EQ(sink->Dropped(), 1);
  // The probe is a record like any other, so it raises the drop count from 1 to 2.
  auto st = sink->SelfTest();  // within the back-off: dropped, file not open
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot open " + logPath().string() + ": write " + logPath().string() +
                                      ": no space left on device");
  EXPECT_EQ(sink->Dropped(), 2);

  // This removes the link and not the device, so the next open creates a regular file.
  fs::remove(logPath());
  clock_->advance(30s);
  logger.info("back");
  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("msg":"log_file_reopened","droppedLines":2,"lastErr":"write )"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("msg":"back")"), std::string::npos);
}

TEST_F(SinkTest, CountIsKeptWhenTheReopenedLineCannotBeWritten) {
  fs::create_directory(logPath());
  auto [logger, sink] = open();
  logger.info("dropped");
  fs::remove(logPath());
  // Now the reopening works but the notice cannot be written. The count must survive that, or the
  // earlier drop would never be reported.
  fs::create_symlink("/dev/full", logPath());
  clock_->advance(30s);
  logger.info("dropped too");
  // One for each record. The notice that failed is not counted as a lost line.
  EXPECT_EQ(sink->Dropped(), 2);
  fs::remove(logPath());
  // The failed write started a new back-off, so another 30 s must pass.
  clock_->advance(30s);
  logger.info("works");
  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("droppedLines":2)"), std::string::npos);
}

TEST_F(SinkTest, RecordAfterCloseReopensTheFile) {
  auto [logger, sink] = open();
  logger.info("one");
  EXPECT_TRUE(sink->Close());
  // Closing twice is allowed, so callers need not track whether the file is open.
  EXPECT_TRUE(sink->Close());  // nothing open: no error
  logger.info("two");
  // Reopening appends, or the first line would be lost. There is no notice between the two because
  // nothing was dropped.
  EXPECT_EQ(fileLines().size(), 2u);
  EXPECT_EQ(sink->Dropped(), 0);
}

TEST_F(SinkTest, SelfTestWritesAProbeAndFindsIt) {
  auto [logger, sink] = open();
  logger.info("before");
  auto st = sink->SelfTest();
  ASSERT_TRUE(st) << st.error().message();
  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), 2u);
  // The probe joins the process id and the clock's time in nanoseconds: 1,700,000,000 s becomes
  // 1700000000000000000. This lets the self-test tell its own line from others.
  const std::string probe = std::to_string(platform::processId()) + "-1700000000000000000";
  EXPECT_EQ(lines[1], R"({"time":"2023-11-14T22:13:20Z","level":"INFO","msg":"log_self_test","probe":")" + probe +
                          R"("})");
  EXPECT_EQ(sink->Err(), "");
}

TEST_F(SinkTest, SelfTestNoticesAFileReplacedUnderIt) {
  auto [logger, sink] = open();
  // On POSIX systems an open descriptor follows the file and not its name. The probe goes into
  // elsewhere.log without an error, and only reading back through the path reveals it.
  fs::rename(logPath(), dir_ / "elsewhere.log");  // the open file now lives under another name
  { std::ofstream(logPath()) << "someone else's file\n"; }
  auto st = sink->SelfTest();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "wrote a line to " + logPath().string() + " but it was not there when read back");
  // The sink keeps its own wording, which differs from the error returned to the caller.
  EXPECT_EQ(sink->Err(), "a test line written to the log file was not there when read back");
}

TEST_F(SinkTest, SelfTestReportsAFailedReadBack) {
  auto [logger, sink] = open();
  // Writing to an unlinked file still succeeds, so the failure comes from the second step, opening
  // the path to read it.
  fs::remove(logPath());  // the open file has no name any more
  auto st = sink->SelfTest();
  ASSERT_FALSE(st);
  const std::string cause = "open " + logPath().string() + ": no such file or directory";
  EXPECT_EQ(st.error().message(), "wrote to " + logPath().string() + " but cannot read it back: " + cause);
  // The system error stays reachable as the cause, and the outer message repeats its text.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), cause);
  EXPECT_EQ(sink->Err(), "cannot read back the log file: " + cause);
}

TEST_F(SinkTest, SelfTestFindsItsProbeAtTheEndOfALargeFile) {
  { std::ofstream(logPath(), std::ios::binary) << std::string(100'000, 'x') << '\n'; }
  auto [logger, sink] = open();
  // The probe starts after 100,001 bytes, so reading just the beginning of the file would miss it.
  EXPECT_TRUE(sink->SelfTest());
}

// A file that cannot be renamed away (on Windows: another program holds it open)
// is never shifted into the generations, rotation waits 30 s between tries, and
// the file stops growing at twice its limit, counting what it drops.
TEST_F(SinkTest, FileThatCannotBeRenamedStopsGrowingAndRotatesLater) {
  { std::ofstream(dir_ / "bridge.log.1") << "generation one\n"; }
  Sink sink(logPath().string(), clock_, 1000);
  int renames = 0;
  bool held = true;
  // Counts every attempt but refuses only those that move the live file. Other renames really
  // happen, so a generation shifted too early would show up on disk.
  sink.TEST_setRename([&](const std::string& from, const std::string& to) {
    ++renames;
    if (held && from == logPath().string()) return std::make_error_code(std::errc::device_or_resource_busy);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  });
  const std::string record = std::string(99, 'r') + "\n";
  for (int i = 0; i < 10; ++i) sink.Write(record);  // exactly the limit
  EXPECT_EQ(renames, 0);
  // The eleventh record would make 1100 bytes. Rotation fails, yet the record is still written,
  // because the file may grow to twice its limit.
  sink.Write(record);  // crosses the limit: one failed try
  EXPECT_EQ(renames, 1);
  // The live file has to be moved aside before the generations shift. With the opposite order each
  // failed try would push out an old generation for nothing.
  EXPECT_EQ(readAll(dir_ / "bridge.log.1"), "generation one\n") << "generations untouched";
  EXPECT_FALSE(fs::exists(dir_ / "bridge.log.2"));
  // 11 records are in the file and 14 more follow. At 100 bytes each, 20 fit into 2000 bytes, so 9
  // of these are written and 5 are dropped.
  for (int i = 0; i < 14; ++i) sink.Write(record);  // within the back-off: no tries
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(fs::file_size(logPath()), 2000u) << "the file stops at twice its limit";
  EXPECT_EQ(sink.Dropped(), 5);
  EXPECT_NE(sink.Err().find("could not rotate the log"), std::string::npos);

  clock_->advance(30s);
  held = false;
  // The wait is over and the rename now works, so this one write rotates, reports the drops and
  // then stores the record.
  sink.Write(record);
  EXPECT_EQ(fs::file_size(dir_ / "bridge.log.1"), 2000u);
  EXPECT_EQ(readAll(dir_ / "bridge.log.2"), "generation one\n");
  // No file may remain under this name once the rotation is complete.
  EXPECT_FALSE(fs::exists(dir_ / "bridge.log.rotating"));
  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), 2u);
  // The notice gives the failed rotation as the reason, although the file itself could be written
  // all along.
  EXPECT_NE(lines[0].find(R"("msg":"log_file_reopened","droppedLines":5,"lastErr":"could not rotate the log)"),
            std::string::npos);
  EXPECT_EQ(lines[1] + "\n", record);
  EXPECT_EQ(sink.Dropped(), 0);
  EXPECT_EQ(sink.Err(), "");
}

}  // namespace
}  // namespace bridge::log
