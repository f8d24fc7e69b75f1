/*
 * Converts text between UTF-8 and UTF-16, and gives Windows error codes a category of their own so
 * that callers can compare them with portable std::errc values. Each conversion asks the system
 * twice, first for the length and then for the text. Error messages arrive in UTF-16 and pass
 * through narrow.
 */
#include "platform/winapi.h"

#include <climits>

namespace bridge::platform::win {
namespace {

class WindowsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }

  std::string message(int code) const override {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system stores the address of its own buffer in buf, hence the cast,
    // and LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 alone, since no
    // arguments are passed for them.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0,
        nullptr);
    std::string text;
    if (n > 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
    if (buf != nullptr) ::LocalFree(buf);
    // The system ends its messages with a full stop and a line break.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
    if (text.empty()) text = "windows error " + std::to_string(static_cast<unsigned long>(code));
    return text;
  }

  // Used when an error_code is compared with a std::errc value. Several Windows codes share one
  // condition, so a caller tests for file_exists once and catches both ERROR_FILE_EXISTS and
  // ERROR_ALREADY_EXISTS.
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<DWORD>(code)) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_DRIVE:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_NET_NAME:
        return std::errc::no_such_file_or_directory;
      case ERROR_ACCESS_DENIED:
      case ERROR_WRITE_PROTECT:
        return std::errc::permission_denied;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return std::errc::file_exists;
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION:
      case ERROR_BUSY:
        return std::errc::device_or_resource_busy;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL:
        return std::errc::no_space_on_device;
      case ERROR_DIR_NOT_EMPTY:
        return std::errc::directory_not_empty;
      case ERROR_DIRECTORY:
        return std::errc::not_a_directory;
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY:
        return std::errc::not_enough_memory;
      case ERROR_NOT_SUPPORTED:
      case ERROR_CALL_NOT_IMPLEMENTED:
        return std::errc::not_supported;
      case ERROR_INVALID_NAME:
      case ERROR_BAD_PATHNAME:
      case ERROR_INVALID_PARAMETER:
        return std::errc::invalid_argument;
      case ERROR_FILENAME_EXCED_RANGE:
        return std::errc::filename_too_long;
      default:
        // An unlisted code keeps its number and this category, so it equals no std::errc value.
        return {code, *this};
    }
  }
};

}  // namespace

std::wstring widen(std::string_view s) {
  // The system takes lengths as int. Text that is too long gives the same empty result as empty
  // text.
  if (s.empty() || s.size() > INT_MAX) return {};
  const int len = static_cast<int>(s.size());
  // An explicit length means no closing zero is counted: the two bytes of "é" give n = 1.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), len, w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty() || w.size() > INT_MAX) return {};
  const int len = static_cast<int>(w.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), len, s.data(), n, nullptr, nullptr);
  return s;
}

const std::error_category& windowsCategory() {
  // Categories are compared by address, so all codes must share this one object; it is built on
  // first use.
  static const WindowsCategory category;
  return category;
}

}  // namespace bridge::platform::win
