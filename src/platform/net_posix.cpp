/*
 * Sets one option on the caller's socket and returns the errno of a failed call as an error code.
 */
#include <sys/socket.h>

#include <cerrno>

#include "platform/net.h"

namespace bridge::platform {

std::error_code claimListenAddress(std::uintptr_t socket) {
  const int one = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace bridge::platform
