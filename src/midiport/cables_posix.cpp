// Socket cables: the ends of the loopback cables served in one folder (see
// cable_server.h). Every NAME.sock socket there is an output and an input port NAME.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <thread>

#include "log/log.h"
#include "midiport/backend.h"
#include "midiport/cable_frame.h"
#include "midiport/pumped_in.h"
#include "util/mutex.h"
#include "util/unicode.h"

namespace bridge::midiport {
namespace {

constexpr std::string_view kSuffix = ".sock";
// How long a send may wait for a cable that takes nothing before it gives up.
constexpr int kSendTimeoutSec = 2;

std::string errnoText(int err) { return std::strerror(err); }

std::string cablePath(const std::string& dir, const std::string& name) { return dir + "/" + name + ".sock"; }

// The cables in dir, in byte order of their names.
std::vector<PortInfo> listCables(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  while (const dirent* e = ::readdir(d)) {
    const std::string_view file = e->d_name;
    if (file.size() <= kSuffix.size() || !file.ends_with(kSuffix)) continue;
    struct stat sb {};
    if (::stat((dir + "/" + std::string(file)).c_str(), &sb) != 0 || !S_ISSOCK(sb.st_mode)) continue;
    names.emplace_back(file.substr(0, file.size() - kSuffix.size()));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<PortInfo> ports;
  for (std::size_t i = 0; i < names.size(); ++i) ports.push_back({static_cast<int>(i), names[i]});
  return ports;
}

// A connected socket to the cable, or the error naming it.
util::Result<int> connectCable(const std::string& dir, const std::string& name) {
  const std::string path = cablePath(dir, name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return util::fail("midi: cannot open cable " + util::quoted(name) + ": socket path too long");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail("midi: cannot open cable " + util::quoted(name) + ": " + errnoText(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return util::fail("midi: cannot open cable " + util::quoted(name) + ": " + errnoText(err));
  }
  return fd;
}

// An output end: sends frames; a thread reads and discards whatever the cable
// delivers to it, so that the cable never finds it full.
class CableOut final : public Out {
 public:
  CableOut(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
    timeval tv{};
    tv.tv_sec = kSendTimeoutSec;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    drain_ = std::jthread([fd = fd_] {
      char buf[16 * 1024];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        return;
      }
    });
  }

  ~CableOut() override { Close(); }

  util::Status Send(std::span<const std::uint8_t> msg) override {
    if (msg.empty()) return util::ok();
    if (msg.size() > 3) return std::unexpected(notShortError(msg.size()));
    util::MutexLock lock(mu_);
    if (closed_) return std::unexpected(sendClosedError());
    if (cable::isSysEx(msg)) {
      return util::fail("midi: a SysEx message is sent whole with SendSysEx", std::string(kErrNotAMessage));
    }
    return writeLocked(msg);
  }

  util::Status SendSysEx(std::span<const std::uint8_t> msg) override {
    if (msg.empty()) return util::ok();
    util::MutexLock lock(mu_);
    if (closed_) return std::unexpected(sysExClosedError());
    if (msg.size() > cable::kMaxMessage) {
      return util::fail("midi: a SysEx message of " + std::to_string(msg.size()) +
                            " bytes is too long for a socket cable (65535 at most)",
                        std::string(kErrNotAMessage));
    }
    if (auto bad = cable::checkMessage(msg); bad || !cable::isSysEx(msg)) {
      return util::fail("midi: not a whole SysEx message (F0 \u2026 F7)", std::string(kErrNotAMessage));
    }
    return writeLocked(msg);
  }

  util::Status Close() override {
    {
      util::MutexLock lock(mu_);
      if (closed_) return util::ok();
      closed_ = true;
    }
    ::shutdown(fd_, SHUT_RDWR);
    if (drain_.joinable()) drain_.join();
    ::close(fd_);
    return util::ok();
  }

 private:
  // Writes one message's frame whole, or reports why not.
  util::Status writeLocked(std::span<const std::uint8_t> msg) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (broken_) return util::fail("midi: cable " + util::quoted(name_) + " is closed");
    std::vector<std::uint8_t> frame;
    frame.reserve(cable::kHeaderSize + msg.size());
    cable::appendFrame(frame, msg);
    std::size_t sent = 0;
    while (sent < frame.size()) {
      const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if ((err == EAGAIN || err == EWOULDBLOCK) && sent == 0) {
        return util::fail("midi: cable " + util::quoted(name_) + " is not taking messages (send timed out)");
      }
      // Half a frame went out (or the cable is gone): nothing later can be framed right.
      broken_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      if (err == EAGAIN || err == EWOULDBLOCK) {
        return util::fail("midi: cable " + util::quoted(name_) + " stopped taking messages mid-message");
      }
      return util::fail("midi: cable " + util::quoted(name_) + " is closed: " + errnoText(err));
    }
    return util::ok();
  }

  // Constant after construction.
  const int fd_;
  const std::string name_;

  util::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool broken_ GUARDED_BY(mu_) = false;

  std::jthread drain_;
};

// An input end's delivery thread: reads frames and hands each message on.
class CableInCore final : public PumpCore {
 public:
  CableInCore(int f, std::string n, MessageFunc cb) : fd_(f), name_(std::move(n)), onMsg_(std::move(cb)) {}
  ~CableInCore() override { ::close(fd_); }

  void wake() override { ::shutdown(fd_, SHUT_RDWR); }

  void pump() override {
    cable::FrameReader reader;
    std::vector<std::uint8_t> buf(64 * 1024);
    std::vector<std::uint8_t> msg;
    std::string why;
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!isClosed()) log::Logger().warn("midi_cable_closed", {{"port", name_}});
        return;
      }
      reader.feed({buf.data(), static_cast<std::size_t>(n)});
      for (;;) {
        const auto state = reader.next(msg, why);
        if (state == cable::FrameReader::State::NeedMore) break;
        if (state == cable::FrameReader::State::Bad) {
          log::Logger().warn("midi_cable_bad_frame", {{"port", name_}, {"err", why}});
          continue;
        }
        if (isClosed()) return;
        if (!onMsg_) continue;
        if (cable::isSysEx(msg)) {
          onMsg_(msg);
        } else {
          // Short messages reach the callback as the system's packed words would.
          const ShortMessage m = UnpackShort(PackShort(msg));
          if (m.size > 0) onMsg_(m.bytes());
        }
      }
    }
  }

 private:
  const int fd_;
  const std::string name_;
  const MessageFunc onMsg_;
};

class CableBackend final : public Backend {
 public:
  explicit CableBackend(std::string dir) : dir_(std::move(dir)) {}

  std::vector<PortInfo> List(Direction) override { return listCables(dir_); }

  util::Result<std::unique_ptr<Out>> OpenOut(const PortInfo& port) override {
    auto fd = connectCable(dir_, port.Name);
    if (!fd) return std::unexpected(fd.error());
    return std::make_unique<CableOut>(*fd, port.Name);
  }

  util::Result<std::unique_ptr<In>> OpenIn(const PortInfo& port, MessageFunc onMsg) override {
    auto fd = connectCable(dir_, port.Name);
    if (!fd) return std::unexpected(fd.error());
    return std::make_unique<PumpedIn>(std::make_shared<CableInCore>(*fd, port.Name, std::move(onMsg)));
  }

 private:
  const std::string dir_;
};

}  // namespace

std::unique_ptr<Backend> cableBackend(std::string dir) { return std::make_unique<CableBackend>(std::move(dir)); }

}  // namespace bridge::midiport
