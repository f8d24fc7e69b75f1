// Helpers shared by the Windows platform files (*_win.cpp) and nothing else: text
// between the program's UTF-8 and the system's UTF-16, and system error codes as
// std::error_code.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace bridge::platform::win {

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring widen(std::string_view s);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view w);

// The category of GetLastError() codes: messages from the system, and the common
// codes comparing equal to their std::errc conditions (ERROR_FILE_NOT_FOUND to
// no_such_file_or_directory, ERROR_ACCESS_DENIED to permission_denied, ...).
const std::error_category& windowsCategory();

inline std::error_code errorOf(DWORD code) { return {static_cast<int>(code), windowsCategory()}; }
inline std::error_code lastError() { return errorOf(::GetLastError()); }

}  // namespace bridge::platform::win
