/*
 * Sets one option on the caller's socket; Winsock reports failure through WSAGetLastError, whose
 * code is returned in the Windows error category.
 */
#include <winsock2.h>
#include <windows.h>

#include "platform/net.h"
#include "platform/winapi.h"

namespace bridge::platform {

std::error_code claimListenAddress(std::uintptr_t socket) {
  const BOOL one = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                   sizeof one) != 0) {
    return win::errorOf(static_cast<DWORD>(::WSAGetLastError()));
  }
  return {};
}

}  // namespace bridge::platform
