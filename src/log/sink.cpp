#include "log/sink.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/mutex.h"

namespace bridge::log {
namespace {

namespace fs = std::filesystem;

// How much of the file's end the self-test reads back.
constexpr std::int64_t kReadBackBytes = 8192;

// An operating-system error as lower-case text ("permission denied").
std::string errorText(const std::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string errnoText(int err) { return errorText(std::error_code(err, std::generic_category())); }

std::string jsonText(std::string_view s) { return util::encodeJson(util::Json(std::string(s))); }

std::string reopenedLine(util::Time now, std::int64_t dropped, std::string_view lastErr) {
  return "{\"time\":" + jsonText(util::formatRFC3339(now)) +
         R"(,"level":"WARN","msg":"log_file_reopened","droppedLines":)" + std::to_string(dropped) +
         ",\"lastErr\":" + jsonText(lastErr) + "}\n";
}

std::string selfTestLine(util::Time now, std::string_view probe) {
  return "{\"time\":" + jsonText(util::formatRFC3339(now)) + R"(,"level":"INFO","msg":"log_self_test","probe":)" +
         jsonText(probe) + "}\n";
}

// Writes all of data; the error text on failure.
std::optional<std::string> writeAll(std::FILE* f, std::string_view data) {
  errno = 0;
  const std::size_t n = std::fwrite(data.data(), 1, data.size(), f);
  if (n == data.size()) return std::nullopt;
  return errnoText(errno != 0 ? errno : EIO);
}

// The last n bytes of the file (all of it when shorter).
util::Result<std::string> readTail(const std::string& path, std::int64_t n) {
  std::ifstream in(platform::fsPath(path), std::ios::binary);
  if (!in) return util::fail("open " + path + ": " + errnoText(errno != 0 ? errno : EIO));
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return util::fail("read " + path + ": cannot find the end of the file");
  const std::streamoff start = size > n ? size - n : 0;
  in.seekg(start);
  std::string out(static_cast<std::size_t>(size - start), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return util::fail("read " + path + ": input/output error");
  return out;
}

}  // namespace

Sink::Sink(std::string path, std::shared_ptr<util::Clock> clock, std::int64_t maxBytes)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : util::systemClock()), max_(maxBytes) {}

Sink::~Sink() {
  util::MutexLock lock(mu_);
  closeLocked();
}

void Sink::TEST_setRename(RenameFunc rename) {
  util::MutexLock lock(mu_);
  rename_ = std::move(rename);
}

void Sink::Open() {
  util::MutexLock lock(mu_);
  openLocked();
}

std::size_t Sink::Write(std::string_view record) {
  util::MutexLock lock(mu_);
  writeLocked(record);
  return record.size();
}

std::string Sink::Err() const {
  util::MutexLock lock(mu_);
  return lastErr_;
}

std::int64_t Sink::Dropped() const {
  util::MutexLock lock(mu_);
  return dropped_;
}

util::Status Sink::Close() {
  util::MutexLock lock(mu_);
  if (f_ == nullptr) return util::ok();
  const int rc = std::fclose(f_);
  const int err = errno;
  f_ = nullptr;
  if (rc != 0) return util::fail("close " + path_ + ": " + errnoText(err));
  return util::ok();
}

util::Status Sink::SelfTest() {
  if (path_.empty()) return util::fail(std::string(kNoPathText));
  // The write and the read-back happen under one hold of the lock, so that
  // other records cannot push the probe out of the part read back.
  util::MutexLock lock(mu_);
  const util::Time now = clock_->now();
  const std::int64_t nanos = now.unixSec() * 1'000'000'000 + now.nanos();
  const std::string probe = std::to_string(platform::processId()) + "-" + std::to_string(nanos);
  writeLocked(selfTestLine(now, probe));
  if (f_ == nullptr) return util::fail("cannot open " + path_ + ": " + lastErr_);
  auto tail = readTail(path_, kReadBackBytes);
  if (!tail) {
    lastErr_ = "cannot read back the log file: " + tail.error().message();
    return std::unexpected(util::Error::wrap("wrote to " + path_ + " but cannot read it back", tail.error()));
  }
  if (tail->find(probe) != std::string::npos) return util::ok();
  lastErr_ = "a test line written to the log file was not there when read back";
  return util::fail("wrote a line to " + path_ + " but it was not there when read back");
}

bool Sink::openLocked() {
  if (f_ != nullptr) return true;
  if (path_.empty()) {
    lastErr_ = kNoPathText;
    return false;
  }
  if (clock_->now() < nextTry_) return false;
  std::error_code ec;
  std::FILE* f = platform::openAppend(path_, /*ownerOnly=*/true, ec);
  if (f == nullptr) {
    failLocked("open " + path_ + ": " + errorText(ec));
    return false;
  }
  // Unbuffered: each record goes to the file in one write, and a failed write
  // leaves nothing behind to be written later.
  std::setvbuf(f, nullptr, _IONBF, 0);
  std::error_code sizeErr;
  const auto size = fs::file_size(platform::fsPath(path_), sizeErr);
  size_ = sizeErr ? 0 : static_cast<std::int64_t>(size);
  if (dropped_ > 0) {
    if (auto err = writeAll(f, reopenedLine(clock_->now(), dropped_, lastErr_))) {
      // Keep the count for the next time the file works.
      std::fclose(f);
      failLocked("write " + path_ + ": " + *err);
      return false;
    }
    dropped_ = 0;
  }
  f_ = f;
  lastErr_.clear();
  return true;
}

void Sink::writeLocked(std::string_view record) {
  if (!openLocked()) {
    ++dropped_;
    return;
  }
  const auto len = static_cast<std::int64_t>(record.size());
  if (max_ > 0 && size_ > 0 && size_ + len > max_) {
    if (clock_->now() >= nextRotate_) {
      rotateLocked();
      if (!openLocked()) {
        ++dropped_;
        return;
      }
    }
    // A file that could not be rotated stops growing at twice the limit.
    if (size_ > 0 && size_ + len > 2 * max_) {
      lastErr_ = rotateErr_;
      ++dropped_;
      return;
    }
  }
  if (auto err = writeAll(f_, record)) {
    closeLocked();
    failLocked("write " + path_ + ": " + *err);
    ++dropped_;
    return;
  }
  size_ += len;
}

void Sink::rotateLocked() {
  auto rename = [this](const std::string& from, const std::string& to) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (rename_) return rename_(from, to);
    std::error_code ec;
    fs::rename(platform::fsPath(from), platform::fsPath(to), ec);
    return ec;
  };
  closeLocked();
  // The current file moves aside first, so that the generations only shift once
  // it has really left its name.
  const std::string aside = path_ + ".rotating";
  if (auto ec = rename(path_, aside)) {
    lastErr_ = "could not rotate the log: rename " + path_ + " " + aside + ": " + errorText(ec);
    rotateErr_ = lastErr_;
    nextRotate_ = clock_->now().add(kRetryAfter);
    return;  // the file is reopened and appended to; size_ stays
  }
  std::error_code ignored;
  fs::remove(platform::fsPath(path_ + ".2"), ignored);
  (void)rename(path_ + ".1", path_ + ".2");
  if (auto ec = rename(aside, path_ + ".1")) {
    lastErr_ = "could not rotate the log: rename " + aside + " " + path_ + ".1: " + errorText(ec);
  }
  size_ = 0;
  nextTry_ = util::Time();
  nextRotate_ = util::Time();
  rotateErr_.clear();
}

void Sink::failLocked(std::string text) {
  lastErr_ = std::move(text);
  nextTry_ = clock_->now().add(kRetryAfter);
}

void Sink::closeLocked() {
  if (f_ == nullptr) return;
  std::fclose(f_);
  f_ = nullptr;
}

Opened New(const std::string& configDir, bool debug, NewOptions options) {
  auto clock = options.clock ? std::move(options.clock) : util::systemClock();
  const std::string path = configDir.empty() ? std::string() : platform::joinPath(configDir, kLogFileName);
  auto sink = std::make_shared<Sink>(path, clock, options.maxBytes);
  sink->Open();
  Logger logger(sink, options.copy ? std::move(options.copy) : stderrWriter(), debug ? Level::Debug : Level::Info,
                clock);
  return Opened{std::move(logger), std::move(sink)};
}

}  // namespace bridge::log
