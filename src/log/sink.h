// The log file bridge.log: appends records, rotates at 1 MiB keeping two old
// generations, backs off for 30 s after the file fails, counts the records it
// had to drop and reports them once the file works again, and tests itself.
// A file that cannot be renamed away (another program holds it open) is left as
// it is, rotation is tried again after 30 s, and once it passes twice the limit
// records are dropped and counted instead of growing it further.
// No failure of the file ever reaches the logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "log/log.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"
#include "util/time.h"

namespace bridge::log {

// The log file's name inside the configuration folder.
inline constexpr std::string_view kLogFileName = "bridge.log";
// Rotation size: 1 MiB.
inline constexpr std::int64_t kMaxLogBytes = 1 << 20;
// No attempt to open the file for this long after it failed.
inline constexpr std::chrono::seconds kRetryAfter{30};
// lastErr when there is no configuration folder.
inline constexpr std::string_view kNoPathText = "no config directory, so there is nowhere to write bridge.log";

// The log's health as the status page shows it.
class LogHealth {
 public:
  virtual ~LogHealth() = default;
  // Records lost so far (since the file last worked).
  virtual std::int64_t Dropped() const = 0;
  // The last problem with the file; empty when it works.
  virtual std::string Err() const = 0;
  // The log file's full path; empty when there is none.
  virtual std::string Path() const = 0;
};

class Sink final : public Writer, public LogHealth {
 public:
  // A sink for the file at path (empty: no file); maxBytes 0 or less switches rotation off.
  Sink(std::string path, std::shared_ptr<util::Clock> clock, std::int64_t maxBytes = kMaxLogBytes);
  ~Sink() override;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Appends one record (rotating first when it would cross the limit); always
  // reports the full length, counting the record as dropped when the file fails.
  std::size_t Write(std::string_view record);
  void write(std::string_view line) override { Write(line); }

  // Writes a probe line and reads it back from the file.
  util::Status SelfTest();

  std::string Path() const override { return path_; }
  std::string Err() const override;
  std::int64_t Dropped() const override;

  // Closes the file if it is open; a later record opens it again.
  util::Status Close();

  // Tries to open the file now (as New does).
  void Open();

  // Replaces the file renaming used by rotation (tests: a file another program holds open).
  using RenameFunc = std::function<std::error_code(const std::string& from, const std::string& to)>;
  void TEST_setRename(RenameFunc rename);

 private:
  bool openLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void writeLocked(std::string_view record) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void rotateLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void failLocked(std::string text) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void closeLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Constant after construction.
  const std::string path_;
  const std::shared_ptr<util::Clock> clock_;
  const std::int64_t max_;

  // State below is protected by mu_.
  mutable util::Mutex mu_;
  std::FILE* f_ GUARDED_BY(mu_) = nullptr;
  std::int64_t size_ GUARDED_BY(mu_) = 0;
  std::string lastErr_ GUARDED_BY(mu_);
  std::int64_t dropped_ GUARDED_BY(mu_) = 0;
  util::Time nextTry_ GUARDED_BY(mu_);
  // No rotation is tried before this time (after a rotation failed).
  util::Time nextRotate_ GUARDED_BY(mu_);
  std::string rotateErr_ GUARDED_BY(mu_);  // why the last rotation failed; empty after one worked
  RenameFunc rename_ GUARDED_BY(mu_);
};

struct NewOptions {
  std::shared_ptr<util::Clock> clock;         // default: the system clock
  std::shared_ptr<Writer> copy;               // default: standard error
  std::int64_t maxBytes = kMaxLogBytes;
};

// The program's logger and its file sink.
struct Opened {
  Logger logger;
  std::shared_ptr<Sink> sink;
};

// Builds the sink for configDir/bridge.log (no file when configDir is empty),
// opens it, and a logger writing to it and then to standard error, at the debug
// threshold when debug is set and the info threshold otherwise.
Opened New(const std::string& configDir, bool debug, NewOptions options = {});

}  // namespace bridge::log
