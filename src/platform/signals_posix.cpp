#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>

#include "platform/signals.h"

extern char** environ;

namespace bridge::platform {
namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockTerminationSignals() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A child that exits (the browser opener) must not linger as a zombie.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sa.sa_flags = SA_NOCLDWAIT;
  sigaction(SIGCHLD, &sa, nullptr);
}

std::string waitForSignal(std::chrono::milliseconds timeout) {
  sigset_t set = terminationSet();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>(std::chrono::nanoseconds(timeout - secs).count());
  int sig = sigtimedwait(&set, nullptr, &ts);
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  return {};
}

void openURL(const std::string& url) {
  // The URL is one argument to xdg-open; no shell is involved.
  pid_t pid = 0;
  char prog[] = "xdg-open";
  std::string arg = url;
  char* argv[] = {prog, arg.data(), nullptr};
  posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
}

}  // namespace bridge::platform
