// The running program's own file on Windows.
#include <string>
#include <system_error>

#include "platform/process.h"
#include "platform/winapi.h"

namespace bridge::platform {

std::string executablePath(std::error_code& ec) {
  ec.clear();
  std::wstring buf(512, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      ec = win::lastError();
      return {};
    }
    // A cut-off path returns n equal to the buffer size: with 512 units, 511 is a whole path and
    // 512 means try again.
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    // Doubling from 512 gets here after six rounds, at the longest path Windows supports.
    if (buf.size() >= 32768) {
      ec = std::make_error_code(std::errc::filename_too_long);
      return {};
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace bridge::platform
