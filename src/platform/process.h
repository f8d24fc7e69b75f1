// Process-wide resources and local time facts the portable code cannot get itself.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace bridge::platform {

// Raises the soft limit on open files (sockets included) towards the hard limit,
// where the system allows it; returns the soft limit in force afterwards (0 when
// it cannot be read). Never lowers the limit.
std::uint64_t raiseOpenFileLimit();

// Hands memory that the program freed back to the system, where the allocator keeps
// it otherwise (after reading a large library, for instance). Cheap when there is
// nothing to hand back.
void releaseFreeMemory();

// The running program's own file, with symbolic links resolved; empty with ec set
// when the system cannot say.
std::string executablePath(std::error_code& ec);

// The local time zone's offset from UTC, in seconds, at the given Unix time.
int localUtcOffsetSeconds(std::int64_t unixSec);

}  // namespace bridge::platform
