#include <sys/resource.h>

#include <ctime>
#include <filesystem>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/process.h"

namespace bridge::platform {

std::uint64_t raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  if (lim.rlim_max == RLIM_INFINITY || lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    // Some systems refuse an infinite soft limit for files; a large finite one suffices.
    want.rlim_cur = lim.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return static_cast<std::uint64_t>(want.rlim_cur);
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

int localUtcOffsetSeconds(std::int64_t unixSec) {
  const std::time_t t = static_cast<std::time_t>(unixSec);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

std::string executablePath(std::error_code& ec) {
  ec.clear();
  // Linux names the running program's file here; the link is already resolved.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p.string();
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  // glibc keeps freed small blocks in its heaps for reuse; this returns the whole
  // free pages of every arena.
  ::malloc_trim(0);
#endif
}

}  // namespace bridge::platform
