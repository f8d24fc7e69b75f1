#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/env.h"
#include "platform/winapi.h"

namespace bridge::platform {
namespace {

// A known folder of the current user (FOLDERID_...), or empty.
std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p)) && p != nullptr) out = win::narrow(p);
  ::CoTaskMemFree(p);
  return out;
}

// The value of a variable that is set and not empty.
std::optional<std::string> nonEmptyEnv(const std::string& name) {
  auto v = getEnv(name);
  if (v && v->empty()) v.reset();
  return v;
}

}  // namespace

std::optional<std::string> getEnv(const std::string& name) {
  // The system's own (UTF-16) block, so that values outside the ANSI code page survive.
  const std::wstring wname = win::widen(name);
  if (wname.empty() || wname.find(L'=') != std::wstring::npos) return std::nullopt;
  std::wstring buf(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    buf.resize(n);  // n counts the terminating zero when the buffer was too small
  }
}

namespace {

bool validName(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos;
}

// The system's block and the C runtime's copy (read by getenv) both change.
bool putEnv(const std::string& name, const std::wstring* value) {
  const std::wstring wname = win::widen(name);
  if (!::SetEnvironmentVariableW(wname.c_str(), value != nullptr ? value->c_str() : nullptr)) return false;
  // The runtime removes a variable set to nothing; the system keeps it, empty.
  (void)::_wputenv_s(wname.c_str(), value != nullptr ? value->c_str() : L"");
  return true;
}

}  // namespace

bool setEnv(const std::string& name, const std::string& value) {
  if (!validName(name) || value.find('\0') != std::string::npos) return false;
  const std::wstring w = win::widen(value);
  return putEnv(name, &w);
}

bool unsetEnv(const std::string& name) { return validName(name) && putEnv(name, nullptr); }

std::string homeDir() {
  if (auto h = nonEmptyEnv("USERPROFILE")) return *h;
  return knownFolder(FOLDERID_Profile);
}

// Windows programs keep per-user data under LOCALAPPDATA, never in dot folders.
std::string dotFolderHome() { return {}; }

std::string userConfigDir() {
  if (auto a = nonEmptyEnv("APPDATA")) return *a;
  return knownFolder(FOLDERID_RoamingAppData);
}

int processId() { return static_cast<int>(::GetCurrentProcessId()); }

void writeStandardError(std::string_view data) noexcept {
  const DWORD savedError = ::GetLastError();
  const int savedErrno = errno;
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    // No standard error (a program started without a console): nothing to do.
  } else if (::GetConsoleMode(h, &mode)) {
    // A console shows UTF-16; bytes written to it would be read in its code page.
    try {
      std::wstring w = win::widen(data);
      std::wstring_view left = w;
      while (!left.empty()) {
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left.size(), 16 * 1024));
        if (!::WriteConsoleW(h, left.data(), chunk, &wrote, nullptr) || wrote == 0) break;
        left.remove_prefix(wrote);
      }
    } catch (...) {
    }
  } else {
    while (!data.empty()) {
      DWORD wrote = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
      if (!::WriteFile(h, data.data(), chunk, &wrote, nullptr) || wrote == 0) break;
      data.remove_prefix(wrote);
    }
  }
  errno = savedErrno;
  ::SetLastError(savedError);
}

}  // namespace bridge::platform
