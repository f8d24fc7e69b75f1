// Four loaded, playing decks polled every 200 ms against the Network Control
// stand-in, which runs in a child process so that this process's CPU time is the
// Bridge side alone. Reports, for kept-open connections and (the baseline, same
// run) a new connection per request: requests made, TCP connections opened, CPU
// time of the process (getrusage: the poll task, its listener and the small
// driver that makes the changes), and the time from a change on the stand-in
// (a channel fader pulled down or pushed up) to the adapter's event.
//
//   build/bench_virtualdj [--seconds 60] [--poll-ms 200]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "adapters/virtualdj/adapter.h"
#include "adapters/virtualdj/client.h"
#include "util/json.h"
#include "vdj_standin/standin.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace vdj = bridge::adapters::virtualdj;

struct Ports {
  int plugin = 0;
  int control = 0;
};

// The child: a stand-in with four playing decks, until its parent closes the pipe.
[[noreturn]] void runStandin(int portsOut, int quitIn) {
  bridge::vdjstandin::Standin standin(4, "bench");
  if (!standin.Start() || !standin.StartControl()) std::_Exit(1);
  for (int d = 1; d <= 4; ++d) {
    const std::string id = std::to_string(d);
    standin.LoadByHand(id, "C:\\Music\\deck" + id + ".mp3", "Track " + id, "Artist " + id, 3600);
    standin.Play(id);
  }
  standin.RunClock(1);
  const Ports p{standin.port(), standin.controlPort()};
  if (::write(portsOut, &p, sizeof p) != static_cast<ssize_t>(sizeof p)) std::_Exit(1);
  char c;
  while (::read(quitIn, &c, 1) > 0) {
  }
  standin.Stop();
  std::_Exit(0);
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Events of deck 4, with the time each arrived.
class Arrivals {
 public:
  void note(const bridge::core::Event& e) {
    if (e.Deck != "4") return;
    std::lock_guard lock(mu_);
    seen_.push_back({e.Type, Steady::now()});
    cv_.notify_all();
  }
  // The arrival time of the first event of one of the types after index from.
  std::optional<Steady::time_point> waitFor(std::size_t from, const std::vector<std::string>& types,
                                            Steady::duration limit) {
    std::unique_lock lock(mu_);
    std::optional<Steady::time_point> found;
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < seen_.size(); ++i) {
        if (std::find(types.begin(), types.end(), seen_[i].first) != types.end()) {
          found = seen_[i].second;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Steady::time_point>> seen_;
};

struct Figures {
  std::uint64_t requests = 0;
  std::uint64_t connections = 0;  // as the stand-in counted them
  double cpu = 0;
  std::vector<double> latencyMs;
  double passesPerSec = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::uint64_t standinConnections(vdj::Client& control, int port) {
  auto ans = control.Get(bridge::util::Context(), "127.0.0.1", port, "/standin/state", "", true);
  if (!ans) return 0;
  auto j = bridge::util::parseJson(ans->body);
  return j ? (*j)["connections"].get<std::uint64_t>() : 0;
}

Figures run(const Ports& ports, bool keepAlive, std::chrono::seconds length, int pollMs) {
  vdj::Client control(2s, false);
  bridge::config::VirtualDJConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = ports.plugin;
  cfg.AuthToken = "bench";
  cfg.PollMs = pollMs;
  vdj::Timing timing;
  timing.TEST_newConnectionPerRequest = !keepAlive;
  vdj::Adapter adapter(cfg, bridge::util::systemClock(), bridge::log::Logger(), timing);
  Arrivals arrivals;
  adapter.Subscribe([&](const bridge::core::Event& e) { arrivals.note(e); });

  const auto connectionsBefore = standinConnections(control, ports.control);
  const double cpuBefore = cpuSeconds();
  const auto start = Steady::now();
  if (auto st = adapter.Connect(bridge::util::Context()); !st) {
    std::fprintf(stderr, "connect: %s\n", st.error().message().c_str());
    std::exit(1);
  }

  Figures f;
  bool silent = false;
  unsigned seed = 12345;
  while (Steady::now() - start < length) {
    // A change at a moment unrelated to the poll's beat.
    seed = seed * 1103515245u + 12345u;
    std::this_thread::sleep_for(std::chrono::milliseconds(350 + (seed >> 16) % 400));
    silent = !silent;
    const std::size_t mark = arrivals.size();
    const std::string target = std::string("/standin/volume?deck=4&value=") + (silent ? "0" : "1");
    if (!control.Get(bridge::util::Context(), "127.0.0.1", ports.control, target, "", true)) continue;
    const auto changed = Steady::now();
    const auto seen = arrivals.waitFor(
        mark, silent ? std::vector<std::string>{"TRACK_STOPPED", "TRACK_ENDED"} : std::vector<std::string>{"TRACK_AUDIBLE"},
        5s);
    if (seen) f.latencyMs.push_back(std::chrono::duration<double, std::milli>(*seen - changed).count());
  }
  (void)adapter.Disconnect(bridge::util::Context());
  const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
  f.cpu = cpuSeconds() - cpuBefore;
  f.requests = adapter.TEST_TransportStats().requests;
  f.connections = standinConnections(control, ports.control) - connectionsBefore;
  f.passesPerSec = static_cast<double>(f.requests) / 42.0 / elapsed;
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%-26s %9llu %12llu %9.3f %12.1f %8.1f %8.1f %8zu\n", name, static_cast<unsigned long long>(f.requests),
              static_cast<unsigned long long>(f.connections), f.cpu,
              f.requests ? f.cpu * 1e6 / static_cast<double>(f.requests) : 0.0, percentile(f.latencyMs, 0.5),
              percentile(f.latencyMs, 0.99), f.latencyMs.size());
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  int pollMs = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--poll-ms") pollMs = std::atoi(argv[i + 1]);
  }

  int portsPipe[2];
  int quitPipe[2];
  if (::pipe(portsPipe) != 0 || ::pipe(quitPipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(portsPipe[0]);
    ::close(quitPipe[1]);
    runStandin(portsPipe[1], quitPipe[0]);
  }
  ::close(portsPipe[1]);
  ::close(quitPipe[0]);
  Ports ports;
  if (::read(portsPipe[0], &ports, sizeof ports) != static_cast<ssize_t>(sizeof ports)) return 1;

  std::printf("four loaded, playing decks polled every %d ms for %d s per mode (stand-in in pid %d)\n", pollMs,
              seconds, static_cast<int>(child));
  const Figures kept = run(ports, true, std::chrono::seconds(seconds), pollMs);
  const Figures fresh = run(ports, false, std::chrono::seconds(seconds), pollMs);

  std::printf("\n%-26s %9s %12s %9s %12s %8s %8s %8s\n", "mode", "requests", "connections", "cpu_s", "cpu_us/req",
              "p50_ms", "p99_ms", "changes");
  print("kept-open connection", kept);
  print("new connection/request", fresh);
  std::printf("\npasses per second: %.2f (kept) %.2f (new); requests per pass 42\n", kept.passesPerSec,
              fresh.passesPerSec);
  if (kept.cpu > 0) std::printf("CPU new/kept: %.2fx\n", fresh.cpu / kept.cpu);

  ::close(quitPipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return kept.connections == 1 ? 0 : 2;
}
