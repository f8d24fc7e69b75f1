/*
 * Reads and changes the process environment, finds the user's folders and writes to standard error
 * on POSIX systems. Folder lookups go from an environment variable to a fallback, and a variable
 * set to nothing counts as missing there. The environment belongs to the whole process, so it
 * should be changed only while no other thread uses it.
 */
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/env.h"

namespace bridge::platform {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate the pointer.
  return std::string(v);
}

namespace {

bool validName(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

bool setEnv(const std::string& name, const std::string& value) {
  if (!validName(name) || value.find('\0') != std::string::npos) return false;
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool unsetEnv(const std::string& name) { return validName(name) && ::unsetenv(name.c_str()) == 0; }

std::string homeDir() {
  if (auto h = getEnv("HOME"); h && !h->empty()) return *h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
}

std::string dotFolderHome() { return homeDir(); }

std::string userConfigDir() {
  if (auto x = getEnv("XDG_CONFIG_HOME"); x && !x->empty()) return *x;
  std::string home = homeDir();
  if (home.empty()) return {};
  return home + "/.config";
}

int processId() { return static_cast<int>(::getpid()); }

void writeStandardError(std::string_view data) noexcept {
  const int savedErrno = errno;
  // Block SIGPIPE in this thread for the write, and take back a SIGPIPE that the
  // write itself raised, so that a reader that went away cannot end the process.
  sigset_t pipeOnly, old, pending;
  ::sigemptyset(&pipeOnly);
  ::sigaddset(&pipeOnly, SIGPIPE);
  ::sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE already waiting before the write belongs to someone else and must not be taken
  // below.
  const bool wasPending = ::sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  bool broken = false;
  while (!data.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (broken && !wasPending) {
    // The zero timeout collects the signal without waiting. This must happen before the old mask
    // returns, or the signal would be delivered.
    const timespec zero{};
    while (::sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Lets a caller log between a failed call and its look at errno.
  errno = savedErrno;
}

}  // namespace bridge::platform
