#include "midiport/cable_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "midiport/cable_frame.h"
#include "util/unicode.h"

namespace bridge::midiport {

// At most this many ends per cable; further ones are turned away.
constexpr std::size_t kMaxEnds = 64;

struct CableServer::Conn {
  int fd = -1;
  int end = 0;
  bool dead = false;
  cable::FrameReader reader;
  std::vector<std::uint8_t> pending;  // the unsent rest of a frame half written
};

struct CableServer::Cable {
  std::string name;
  std::string path;
  int listenFd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  int nextEnd = 1;
  std::vector<std::unique_ptr<Conn>> conns;
};

namespace {

std::string errnoText(int err) { return std::strerror(err); }

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Whether something accepts connections at path now.
bool somebodyListens(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

util::Status validName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return util::fail("midi: " + util::quoted(name) + " cannot name a cable");
  }
  return util::ok();
}

}  // namespace

CableServer::CableServer(std::string dir, Hooks hooks) : dir_(std::move(dir)), hooks_(std::move(hooks)) {}

util::Result<std::unique_ptr<CableServer>> CableServer::Start(std::string dir, std::vector<std::string> names,
                                                              Hooks hooks) {
  if (names.empty()) return util::fail("midi: no cable names given");
  std::set<std::string> seen;
  for (const auto& n : names) {
    if (auto st = validName(n); !st) return std::unexpected(st.error());
    if (!seen.insert(n).second) return util::fail("midi: cable " + util::quoted(n) + " named twice");
  }
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    if (!std::filesystem::create_directories(dir, ec) || ec) {
      return util::fail("midi: cannot create " + util::quoted(dir) + ": " + ec.message());
    }
    ::chmod(dir.c_str(), 0700);
  } else if (!std::filesystem::is_directory(dir, ec)) {
    return util::fail("midi: " + util::quoted(dir) + " is not a folder");
  }

  std::unique_ptr<CableServer> s(new CableServer(dir, std::move(hooks)));
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return util::fail("midi: pipe: " + errnoText(errno));
  s->wakeRead_ = pipeFds[0];
  s->wakeWrite_ = pipeFds[1];

  for (const auto& n : names) {
    auto c = std::make_unique<Cable>();
    c->name = n;
    c->path = s->SocketPath(n);
    sockaddr_un addr;
    if (!fillAddress(c->path, addr)) {
      s->Stop();
      return util::fail("midi: socket path " + util::quoted(c->path) + " is too long");
    }
    struct stat sb {};
    if (::lstat(c->path.c_str(), &sb) == 0) {
      if (!S_ISSOCK(sb.st_mode)) {
        s->Stop();
        return util::fail("midi: " + util::quoted(c->path) + " exists and is not a socket");
      }
      if (somebodyListens(addr)) {
        s->Stop();
        return util::fail("midi: cable " + util::quoted(n) + " is already served at " + util::quoted(c->path));
      }
      ::unlink(c->path.c_str());  // a stale socket left by a server that ended
    }
    c->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c->listenFd < 0) {
      s->Stop();
      return util::fail("midi: socket: " + errnoText(errno));
    }
    if (::bind(c->listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      ::close(c->listenFd);
      s->Stop();
      return util::fail("midi: cannot create " + util::quoted(c->path) + ": " + errnoText(err));
    }
    ::chmod(c->path.c_str(), 0600);
    if (::stat(c->path.c_str(), &sb) == 0) {
      c->dev = sb.st_dev;
      c->ino = sb.st_ino;
    }
    s->cables_.push_back(std::move(c));  // from here Stop removes the file
    if (::listen(s->cables_.back()->listenFd, 16) != 0) {
      const int err = errno;
      s->Stop();
      return util::fail("midi: listen on " + util::quoted(s->cables_.back()->path) + ": " + errnoText(err));
    }
    {
      util::MutexLock lock(s->mu_);
      s->ends_[n] = 0;
    }
  }
  CableServer* self = s.get();
  s->thread_ = std::jthread([self](std::stop_token st) { self->serve(st); });
  return s;
}

CableServer::~CableServer() { Stop(); }

void CableServer::Stop() {
  {
    util::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &b, 1);
    thread_.join();
  }
  for (auto& c : cables_) {
    for (auto& conn : c->conns) ::close(conn->fd);
    c->conns.clear();
    if (c->listenFd >= 0) ::close(c->listenFd);
    c->listenFd = -1;
    // Remove the socket file only while it is still the one this server made.
    struct stat sb {};
    if (::lstat(c->path.c_str(), &sb) == 0 && sb.st_dev == c->dev && sb.st_ino == c->ino) {
      ::unlink(c->path.c_str());
    }
  }
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
  wakeRead_ = wakeWrite_ = -1;
  util::MutexLock lock(mu_);
  for (auto& [name, n] : ends_) n = 0;
}

std::string CableServer::SocketPath(std::string_view name) const { return dir_ + "/" + std::string(name) + ".sock"; }

int CableServer::Ends(std::string_view name) const {
  util::MutexLock lock(mu_);
  auto it = ends_.find(name);
  return it == ends_.end() ? 0 : it->second;
}

void CableServer::publishEnds(const Cable& c) {
  int live = 0;
  for (const auto& conn : c.conns) live += conn->dead ? 0 : 1;
  util::MutexLock lock(mu_);
  ends_[c.name] = live;
}

// Waits for connections and messages until asked to stop.
void CableServer::serve(std::stop_token st) {
  std::vector<pollfd> fds;
  // What each entry of fds stands for: the cable, and the connection (null for its listener).
  std::vector<std::pair<Cable*, Conn*>> what;
  while (!st.stop_requested()) {
    fds.clear();
    what.clear();
    fds.push_back({wakeRead_, POLLIN, 0});
    what.emplace_back(nullptr, nullptr);
    for (auto& c : cables_) {
      fds.push_back({c->listenFd, POLLIN, 0});
      what.emplace_back(c.get(), nullptr);
      for (auto& conn : c->conns) {
        const short events = static_cast<short>(POLLIN | (conn->pending.empty() ? 0 : POLLOUT));
        fds.push_back({conn->fd, events, 0});
        what.emplace_back(c.get(), conn.get());
      }
    }
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      char buf[64];
      while (::read(wakeRead_, buf, sizeof buf) > 0) {
      }
      continue;
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto [cable, conn] = what[i];
      if (conn == nullptr) {
        acceptAll(*cable);
        continue;
      }
      if (conn->dead) continue;
      if ((fds[i].revents & POLLOUT) != 0) flush(*cable, *conn);
      if (!conn->dead && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) readFrom(*cable, *conn);
    }
    for (auto& c : cables_) {
      const std::size_t before = c->conns.size();
      std::erase_if(c->conns, [](const std::unique_ptr<Conn>& conn) {
        if (!conn->dead) return false;
        ::close(conn->fd);
        return true;
      });
      if (c->conns.size() != before) publishEnds(*c);
    }
  }
}

// Takes every connection waiting on the cable's listener.
void CableServer::acceptAll(Cable& c) {
  bool changed = false;
  for (;;) {
    const int fd = ::accept4(c.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: none waiting; anything else: try again on the next wake
    }
    const std::size_t live = static_cast<std::size_t>(
        std::count_if(c.conns.begin(), c.conns.end(), [](const auto& conn) { return !conn->dead; }));
    const int end = c.nextEnd++;
    if (live >= kMaxEnds) {
      ::close(fd);
      if (hooks_.onEvent) hooks_.onEvent(c.name, end, "refused: too many ends");
      continue;
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->end = end;
    c.conns.push_back(std::move(conn));
    changed = true;
    if (hooks_.onEvent) hooks_.onEvent(c.name, end, "connected");
  }
  if (changed) publishEnds(c);
}

// Reads what one end sent and delivers each whole message on the cable.
void CableServer::readFrom(Cable& c, Conn& conn) {
  std::uint8_t buf[64 * 1024];
  const ssize_t n = ::recv(conn.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) {
    drop(c, conn, "left");
    return;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    drop(c, conn, "left");
    return;
  }
  conn.reader.feed({buf, static_cast<std::size_t>(n)});
  // Ends that connected before these bytes were sent hear them too.
  acceptAll(c);
  std::vector<std::uint8_t> msg;
  std::vector<std::uint8_t> frame;
  std::string why;
  for (;;) {
    const auto state = conn.reader.next(msg, why);
    if (state == cable::FrameReader::State::NeedMore) break;
    if (state == cable::FrameReader::State::Bad) {
      drop(c, conn, "refused: " + why);
      return;
    }
    if (hooks_.onMessage) hooks_.onMessage(c.name, conn.end, msg);
    frame.clear();
    cable::appendFrame(frame, msg);
    deliver(c, frame);
  }
}

// Hands one frame to every end of the cable without waiting for any.
void CableServer::deliver(Cable& c, std::span<const std::uint8_t> frame) {
  for (auto& conn : c.conns) {
    if (conn->dead) continue;
    if (!conn->pending.empty()) {  // still behind with an earlier frame: full
      dropped_.fetch_add(1);
      continue;
    }
    const ssize_t n = ::send(conn->fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        dropped_.fetch_add(1);
      } else if (errno != EINTR) {
        drop(c, *conn, "left");
      } else {
        dropped_.fetch_add(1);
      }
      continue;
    }
    if (static_cast<std::size_t>(n) < frame.size()) {
      // Part of the frame went out: the rest must follow before anything else, or
      // the end could no longer tell where frames begin.
      conn->pending.assign(frame.begin() + n, frame.end());
    }
  }
}

// Sends the rest of a half-written frame as far as the end takes it.
void CableServer::flush(Cable& c, Conn& conn) {
  const ssize_t n = ::send(conn.fd, conn.pending.data(), conn.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) drop(c, conn, "left");
    return;
  }
  conn.pending.erase(conn.pending.begin(), conn.pending.begin() + n);
}

// Disconnects one end (closed when the serving loop sweeps it up).
void CableServer::drop(Cable& c, Conn& conn, std::string_view why) {
  if (conn.dead) return;
  conn.dead = true;
  ::shutdown(conn.fd, SHUT_RDWR);
  if (hooks_.onEvent) hooks_.onEvent(c.name, conn.end, why);
}

}  // namespace bridge::midiport
