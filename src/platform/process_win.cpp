#include <windows.h>
#include <malloc.h>

#include <cstdio>
#include <ctime>

#include "platform/process.h"

namespace bridge::platform {

std::uint64_t raiseOpenFileLimit() {
  // Sockets and system handles have no such limit on Windows; only the C runtime's
  // streams do. Its ceiling depends on the runtime (2048 for msvcrt.dll, 8192 for
  // the universal one): ask for the larger and keep what was granted.
  if (::_setmaxstdio(8192) < 0) ::_setmaxstdio(2048);
  const int now = ::_getmaxstdio();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

int localUtcOffsetSeconds(std::int64_t unixSec) {
  const std::time_t t = static_cast<std::time_t>(unixSec);
  std::tm local{};
  std::tm utc{};
  if (localtime_s(&local, &t) != 0 || gmtime_s(&utc, &t) != 0) return 0;
  // Both read back as standard time, so the daylight-saving hour cancels out and
  // the difference is the offset in force at t.
  local.tm_isdst = 0;
  utc.tm_isdst = 0;
  return static_cast<int>(std::difftime(std::mktime(&local), std::mktime(&utc)));
}

void releaseFreeMemory() {
  // malloc's heap belongs to the C runtime: _heapmin hands its free regions back to
  // the system. Compacting the process heap does the same for what the system's own
  // libraries allocated there.
  ::_heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace bridge::platform
