#include <windows.h>

#include <cstdio>
#include <ctime>

#include "platform/process.h"

namespace bridge::platform {

std::uint64_t raiseOpenFileLimit() {
  // Windows sockets are not bounded by the C runtime's stream limit; raise that one anyway.
  return static_cast<std::uint64_t>(_setmaxstdio(8192) > 0 ? 8192 : 512);
}

int localUtcOffsetSeconds(std::int64_t unixSec) {
  const std::time_t t = static_cast<std::time_t>(unixSec);
  std::tm local{};
  std::tm utc{};
  if (localtime_s(&local, &t) != 0 || gmtime_s(&utc, &t) != 0) return 0;
  local.tm_isdst = 0;
  utc.tm_isdst = 0;
  return static_cast<int>(std::difftime(std::mktime(&local), std::mktime(&utc)));
}

void releaseFreeMemory() {
  // The process heap gives whole free regions back by itself; compacting it merges
  // what is left.
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace bridge::platform
