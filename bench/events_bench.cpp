// Event-stream figures over loopback, each against a baseline measured in the same run.
//
//  latency  time from Bus::Publish to the frame arriving at a client (p50, p99),
//           with 1 and with 100 open streams, one event in flight at a time.
//           Baseline: the same frame bytes handed to a writer thread (woken by a
//           condition variable) that writes them to as many plain loopback sockets.
//  memory   resident memory per open stream (500 streams). Baseline: resident
//           memory per idle kept-alive HTTP connection to the same server.
//  load     500 streams that read and one that never does, while events are
//           published at 200 per second: every reading stream must receive every
//           event in order, the silent one loses events without slowing the
//           publisher, the thread count must not grow, resident memory stays bounded.
//
// Usage: bench_events [--events N] [--load-seconds S] [--streams N]
// The server and its bus run in a child process (so its threads, memory and CPU
// are its own); the clients are one epoll thread in this process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/bus.h"
#include "log/log.h"
#include "server/events.h"
#include "server/pairing.h"
#include "server/server.h"
#include "server/tickets.h"
#include "util/clock.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using bridge::core::Bus;
using bridge::core::Event;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_events: %s\n", what.c_str());
  std::exit(1);
}

int connectLoopback(int port, int recvBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket: " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (recvBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof recvBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    die("connect: " + std::string(std::strerror(errno)));
  }
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) die("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// One client connection: for a stream, the chunked body decoded into frames;
// for a plain socket (the baseline), the frames as written.
struct Client {
  int fd = -1;
  bool chunked = true;
  std::string raw;
  std::string text;
  std::vector<std::string> frames;  // whole frames not yet taken

  // Reads what is there; false when the connection ended.
  bool pump() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (chunked) {
        raw.append(buf, static_cast<std::size_t>(n));
        decode();
      } else {
        text.append(buf, static_cast<std::size_t>(n));
      }
      split();
    }
  }
  void decode() {
    for (;;) {
      const auto lineEnd = raw.find("\r\n");
      if (lineEnd == std::string::npos) return;
      const std::size_t size = std::strtoul(raw.c_str(), nullptr, 16);
      if (size == 0 || raw.size() < lineEnd + 2 + size + 2) return;
      text.append(raw, lineEnd + 2, size);
      raw.erase(0, lineEnd + 2 + size + 2);
    }
  }
  void split() {
    std::size_t pos = 0;
    for (;;) {
      const auto end = text.find("\n\n", pos);
      if (end == std::string::npos) break;
      frames.emplace_back(text, pos, end + 2 - pos);
      pos = end + 2;
    }
    text.erase(0, pos);
  }
};

// The correlation identifier a benchmark event carries: "<seq>:<publish time in ns>".
std::optional<std::pair<std::int64_t, std::int64_t>> stampOf(const std::string& frame) {
  static const std::string key = "\"correlationId\":\"";
  const auto at = frame.find(key);
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const std::int64_t seq = std::strtoll(frame.c_str() + at + key.size(), &end, 10);
  const std::int64_t ns = std::strtoll(end + 1, nullptr, 10);
  return std::make_pair(seq, ns);
}

// A typical deck event, stamped with its sequence number and the time now.
Event sampleEvent(std::int64_t seq) {
  Event e;
  e.Type = "TRACK_LOADED";
  e.Adapter = "virtualdj";
  e.AdapterVersion = "0.1.0";
  e.BridgeVersion = "0.5.25";
  e.Deck = "1";
  e.Track = bridge::core::Track{"Lantern Creek (Extended Mix)", "The Tin Pilots & Friends", 312,
                                "C:\\Users\\dj\\Music\\Tin Pilots\\Lantern Creek (Extended Mix).mp3", "", 124};
  e.VenuePlaylistItemID = "7f3c2a9e-item-000042";
  e.VenueSongID = "song-000000000017";
  e.State = "Loaded";
  e.Confidence = bridge::core::Confidence{"high", {"loaded=yes"}};
  e.CorrelationID = std::to_string(seq) + ":" + std::to_string(nowNs());
  return e;
}

// ---- The server under test, in a process of its own ----------------------------------------
//
// A child process holds the server and its bus, so that its threads, resident
// memory and CPU time are the server's alone. It takes one command per line:
//   ticket          answers a fresh event-stream ticket
//   publish SEQ     publishes one sample event stamped now (no answer, so that
//                   the client is already waiting when the frame arrives)
//   run RATE COUNT  starts publishing COUNT events at RATE per second; answers "ok"
//   wait            waits for the run to end; answers the slowest Publish in ns
//   marker          publishes a TRACK_UNMATCHED event; answers "ok"
//   status          answers "THREADS RSS_KIB CPU_SECONDS"
//   quit            ends the process

// Threads, resident memory (KiB) and CPU seconds of a process.
struct ProcStatus {
  long threads = 0;
  long rssKiB = 0;
  double cpu = 0;
};

// CPU time (user + system) in seconds of this process.
double cpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

ProcStatus procStatus() {
  ProcStatus s;
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    if (key == "Threads:") f >> s.threads;
    if (key == "VmRSS:") f >> s.rssKiB;
    f.ignore(1 << 16, '\n');
  }
  s.cpu = cpuSeconds(RUSAGE_SELF);
  return s;
}

[[noreturn]] void serve(FILE* in, FILE* out) {
  auto bus = std::make_shared<Bus>();
  bridge::config::Config cfg;
  cfg.Port = 0;
  const bridge::log::Logger quiet(nullptr, nullptr, bridge::log::Level::Error, bridge::util::systemClock());
  auto store = std::make_shared<bridge::server::PairingStore>(std::string(), nullptr, quiet);
  auto srv = std::make_unique<bridge::server::Server>(nullptr, bus, store, quiet, "0.5.25", cfg);
  auto tickets = bridge::server::registerEventRoutes(*srv);  // to issue tickets without pairing
  if (auto st = srv->Start(); !st) die(st.error().message());
  std::fprintf(out, "%d\n", srv->Port());
  std::fflush(out);

  std::thread run;
  std::atomic<std::int64_t> slowestNs{0};
  char line[256];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    const std::string cmd(line);
    if (cmd.rfind("ticket", 0) == 0) {
      std::fprintf(out, "%s\n", tickets->issue("").c_str());
    } else if (cmd.rfind("publish ", 0) == 0) {
      bus->Publish(sampleEvent(std::atoll(line + 8)));
      continue;
    } else if (cmd.rfind("run ", 0) == 0) {
      int rate = 0, count = 0;
      std::sscanf(line + 4, "%d %d", &rate, &count);
      slowestNs = 0;
      run = std::thread([&, rate, count] {
        auto next = SteadyClock::now();
        for (int i = 0; i < count; ++i) {
          next += std::chrono::nanoseconds(1'000'000'000 / rate);
          std::this_thread::sleep_until(next);
          Event e = sampleEvent(i);
          const std::int64_t t0 = nowNs();
          bus->Publish(std::move(e));
          const std::int64_t took = nowNs() - t0;
          if (took > slowestNs.load()) slowestNs = took;
        }
      });
      std::fprintf(out, "ok\n");
    } else if (cmd.rfind("wait", 0) == 0) {
      if (run.joinable()) run.join();
      std::fprintf(out, "%lld\n", static_cast<long long>(slowestNs.load()));
    } else if (cmd.rfind("marker", 0) == 0) {
      Event e;
      e.Type = "TRACK_UNMATCHED";
      bus->Publish(std::move(e));
      std::fprintf(out, "ok\n");
    } else if (cmd.rfind("status", 0) == 0) {
      const ProcStatus st = procStatus();
      std::fprintf(out, "%ld %ld %.3f\n", st.threads, st.rssKiB, st.cpu);
    } else {
      break;
    }
    std::fflush(out);
  }
  if (run.joinable()) run.join();
  srv->Stop();
  std::_Exit(0);
}

class ServerProcess {
 public:
  ServerProcess() {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) die("pipe");
    std::fflush(nullptr);  // nothing buffered is written twice
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      serve(::fdopen(down[0], "r"), ::fdopen(up[1], "w"));
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = ::fdopen(down[1], "w");
    from_ = ::fdopen(up[0], "r");
    port = std::atoi(answer().c_str());
    if (port <= 0) die("the server process did not start");
  }
  ~ServerProcess() {
    send("quit");
    std::fclose(to_);
    std::fclose(from_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void send(const std::string& line) {
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
  }
  std::string answer() {
    char line[256];
    if (std::fgets(line, sizeof line, from_) == nullptr) die("the server process is gone");
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string call(const std::string& line) {
    send(line);
    return answer();
  }
  ProcStatus status() {
    ProcStatus s;
    std::sscanf(call("status").c_str(), "%ld %ld %lf", &s.threads, &s.rssKiB, &s.cpu);
    return s;
  }

  // Opens a stream and waits for its "connected" heartbeat; the socket is left non-blocking.
  Client openStream(int recvBuffer = 0) {
    Client c;
    c.fd = connectLoopback(port, recvBuffer);
    sendAll(c.fd, "GET /v1/events?ticket=" + call("ticket") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port) + "\r\n\r\n");
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(c.fd, &ch, 1, 0) != 1) die("stream closed before its head");
      head += ch;
    }
    if (head.rfind("HTTP/1.1 200", 0) != 0) die("stream refused: " + head);
    setNonBlocking(c.fd);
    while (c.frames.empty()) {
      if (!c.pump()) die("stream ended before its first frame");
    }
    c.frames.clear();
    return c;
  }

  // An idle kept-alive connection that has made one request.
  int idleConnection() {
    const int fd = connectLoopback(port);
    sendAll(fd, "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    std::string got;
    char buf[4096];
    while (got.find("}\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) die("health answer missing");
      got.append(buf, static_cast<std::size_t>(n));
    }
    return fd;
  }

  int port = 0;

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// One epoll set over many clients.
class Poller {
 public:
  Poller() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~Poller() { ::close(ep_); }
  void add(Client* c) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev);
  }
  // Waits up to timeout for input, pumps every ready client and hands it to seen.
  template <class Seen>
  void poll(std::chrono::milliseconds timeout, Seen seen) {
    epoll_event evs[256];
    const int n = ::epoll_wait(ep_, evs, 256, static_cast<int>(timeout.count()));
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Client*>(evs[i].data.ptr);
      if (!c->pump()) die("a connection ended");
      seen(*c);
      c->frames.clear();
    }
  }

 private:
  int ep_;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

struct LatencyFigures {
  double p50us = 0;
  double p99us = 0;
};

// Publishes `events` events one at a time and records, for every client, the
// time from the publication to the frame's arrival.
template <class Publish>
LatencyFigures measure(std::vector<Client>& clients, int events, Publish publish) {
  Poller poller;
  for (auto& c : clients) poller.add(&c);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(events) * clients.size());
  for (int i = 0; i < events; ++i) {
    publish(i);
    std::size_t got = 0;
    const auto deadline = SteadyClock::now() + 10s;
    while (got < clients.size()) {
      if (SteadyClock::now() > deadline) die("an event did not arrive within 10 s");
      poller.poll(100ms, [&](Client& c) {
        const std::int64_t arrived = nowNs();
        for (const auto& f : c.frames) {
          auto stamp = stampOf(f);
          if (!stamp || stamp->first != i) continue;
          us.push_back(static_cast<double>(arrived - stamp->second) / 1000.0);
          ++got;
        }
      });
    }
  }
  return LatencyFigures{percentile(us, 0.50), percentile(us, 0.99)};
}

// Baseline: a writer thread, woken per event, writes the frame to plain sockets.
LatencyFigures baselineLatency(int n, int events) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(lfd, 1024);
  std::vector<Client> clients(static_cast<std::size_t>(n));
  std::vector<int> servers;
  for (auto& c : clients) {
    c.fd = connectLoopback(ntohs(addr.sin_port));
    c.chunked = false;
    setNonBlocking(c.fd);
    const int s = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    servers.push_back(s);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Event> pending;
  bool stop = false;
  std::thread writer([&] {
    for (;;) {
      Event e;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return pending.has_value() || stop; });
        if (stop) return;
        e = std::move(*pending);
        pending.reset();
      }
      const std::string frame = *bridge::server::frameEvent(e);
      for (int s : servers) sendAll(s, frame);
    }
  });
  auto figures = measure(clients, events, [&](int seq) {
    {
      std::lock_guard lock(mu);
      pending = sampleEvent(seq);
    }
    cv.notify_one();
  });
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_one();
  writer.join();
  for (auto& c : clients) ::close(c.fd);
  for (int s : servers) ::close(s);
  ::close(lfd);
  return figures;
}

void latency(int events) {
  std::printf("latency: publish to frame arrival, %d events, one in flight\n", events);
  std::printf("  %-8s %14s %14s %16s %16s %8s %8s\n", "streams", "stream p50 us", "stream p99 us", "baseline p50 us",
              "baseline p99 us", "p50 x", "p99 x");
  for (int n : {1, 100}) {
    LatencyFigures stream;
    {
      ServerProcess server;
      std::vector<Client> clients;
      for (int i = 0; i < n; ++i) clients.push_back(server.openStream());
      stream = measure(clients, events, [&](int seq) { server.send("publish " + std::to_string(seq)); });
      for (auto& c : clients) ::close(c.fd);
    }
    auto base = baselineLatency(n, events);
    std::printf("  %-8d %14.1f %14.1f %16.1f %16.1f %8.2f %8.2f\n", n, stream.p50us, stream.p99us, base.p50us,
                base.p99us, stream.p50us / base.p50us, stream.p99us / base.p99us);
  }
}

void memory(int n) {
  ServerProcess server;
  // Warm up the allocator and the server's pools with one of each.
  auto warm = server.openStream();
  const int warmIdle = server.idleConnection();
  const ProcStatus start = server.status();
  std::vector<int> idle;
  for (int i = 0; i < n; ++i) idle.push_back(server.idleConnection());
  const ProcStatus withIdle = server.status();
  std::vector<Client> streams;
  for (int i = 0; i < n; ++i) streams.push_back(server.openStream());
  const ProcStatus withStreams = server.status();
  const double perIdle = static_cast<double>(withIdle.rssKiB - start.rssKiB) / n;
  const double perStream = static_cast<double>(withStreams.rssKiB - withIdle.rssKiB) / n;
  std::printf("memory: %d open streams after %d idle kept-alive connections (the server process)\n", n, n);
  std::printf("  resident memory %ld KiB, %ld KiB with the idle connections, %ld KiB with the streams too\n",
              start.rssKiB, withIdle.rssKiB, withStreams.rssKiB);
  std::printf("  per idle connection (baseline) %.1f KiB, per open stream %.1f KiB, ratio %.2f\n", perIdle, perStream,
              perIdle > 0 ? perStream / perIdle : 0.0);
  std::printf("  threads: %ld at start, %ld with the idle connections, %ld with the streams too\n", start.threads,
              withIdle.threads, withStreams.threads);
  for (auto& c : streams) ::close(c.fd);
  for (int fd : idle) ::close(fd);
  ::close(warm.fd);
  ::close(warmIdle);
}

void load(int n, int seconds, int rate) {
  ServerProcess server;
  const ProcStatus start = server.status();
  std::vector<Client> streams;
  for (int i = 0; i < n; ++i) streams.push_back(server.openStream());
  Client silent = server.openStream(/*recvBuffer=*/4096);
  const ProcStatus opened = server.status();

  const int total = seconds * rate;
  server.call("run " + std::to_string(rate) + " " + std::to_string(total));
  Poller poller;
  for (auto& c : streams) poller.add(&c);
  std::vector<std::int64_t> last(streams.size(), -1);
  std::size_t disorder = 0;
  std::size_t complete = 0;  // streams that received the last event
  ProcStatus during;
  bool sampled = false;
  const auto midway = SteadyClock::now() + std::chrono::seconds(seconds) / 2;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds + 60);
  while (complete < streams.size() && SteadyClock::now() < deadline) {
    poller.poll(100ms, [&](Client& c) {
      const auto i = static_cast<std::size_t>(&c - streams.data());
      for (const auto& f : c.frames) {
        auto stamp = stampOf(f);
        if (!stamp) continue;  // a heartbeat
        if (stamp->first != last[i] + 1) ++disorder;
        last[i] = stamp->first;
        if (last[i] == total - 1) ++complete;
      }
    });
    if (!sampled && SteadyClock::now() > midway) {
      during = server.status();
      sampled = true;
    }
  }
  const double slowestPublishUs = std::atof(server.call("wait").c_str()) / 1000.0;
  const ProcStatus end = server.status();
  const auto [minIt, maxIt] = std::minmax_element(last.begin(), last.end());

  // The silent client reads now: what reached it, until a marker published now arrives.
  std::size_t silentGot = 0;
  std::int64_t silentLast = -1;
  bool silentInOrder = true;
  bool seenMarker = false;
  Poller p;
  p.add(&silent);
  while (!seenMarker) {
    server.call("marker");
    p.poll(20ms, [&](Client& c) {
      for (const auto& f : c.frames) {
        if (seenMarker || f.rfind("event: TRACK_UNMATCHED", 0) == 0) {
          seenMarker = true;
          continue;
        }
        auto stamp = stampOf(f);
        if (!stamp) continue;
        if (stamp->first <= silentLast) silentInOrder = false;
        silentLast = stamp->first;
        ++silentGot;
      }
    });
  }

  const long frames = static_cast<long>(total) * (n + 1);
  std::printf("load: %d reading streams + 1 silent one, %d events/s for %d s (%d events of %zu bytes as frames)\n", n,
              rate, seconds, total, bridge::server::frameEvent(sampleEvent(total))->size());
  std::printf("  reading streams: last event received min %lld max %lld of %d, out of order or missing %zu\n",
              static_cast<long long>(*minIt), static_cast<long long>(*maxIt), total - 1, disorder);
  std::printf("  silent stream: received %zu of %d, lost %zu (in order: %s); slowest Publish %.1f us\n", silentGot,
              total, static_cast<std::size_t>(total) - silentGot, silentInOrder ? "yes" : "no", slowestPublishUs);
  std::printf("  server process CPU during the run: %.2f s (%.1f%% of one core), %.1f us per frame\n",
              end.cpu - opened.cpu, 100.0 * (end.cpu - opened.cpu) / seconds,
              (end.cpu - opened.cpu) * 1e6 / static_cast<double>(frames));
  // The run's publisher thread belongs to the benchmark: it is left out of the midway count.
  std::printf("  server threads: %ld before the streams, %ld with them open, %ld midway, %ld at the end\n",
              start.threads, opened.threads, during.threads - 1, end.threads);
  std::printf("  server resident memory: %ld KiB before, %ld KiB with the streams open, %ld KiB midway, %ld KiB at "
              "the end\n",
              start.rssKiB, opened.rssKiB, during.rssKiB, end.rssKiB);
  const bool ok = disorder == 0 && *minIt == total - 1 && silentInOrder && end.threads == start.threads &&
                  opened.threads == start.threads && during.threads - 1 == start.threads;
  std::printf("  %s\n", ok ? "PASS: every reading stream received every event in order; the thread count stayed"
                            : "FAIL");
  for (auto& c : streams) ::close(c.fd);
  ::close(silent.fd);
  if (!ok) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int events = 3000;
  int loadSeconds = 30;
  int streams = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (flag == "--events") events = v;
    else if (flag == "--load-seconds") loadSeconds = v;
    else if (flag == "--streams") streams = v;
    else die("unknown flag " + flag);
  }
  latency(events);
  memory(streams);
  load(streams, loadSeconds, 200);
  return 0;
}
