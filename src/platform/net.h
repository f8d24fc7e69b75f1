// Socket options that mean different things on different systems.
#pragma once

#include <cstdint>
#include <system_error>

namespace bridge::platform {

// Prepares a listening socket, opened and not yet bound, so that a restarted
// program can bind its address again at once while no other program can bind the
// same address beside it: SO_REUSEADDR on POSIX systems (where two listeners never
// share a port), SO_EXCLUSIVEADDRUSE on Windows (where SO_REUSEADDR would let a
// second program take the port over). socket is the system's handle.
std::error_code claimListenAddress(std::uintptr_t socket);

}  // namespace bridge::platform
