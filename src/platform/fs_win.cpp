#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/fs.h"
#include "platform/winapi.h"

// Owner-only files need no work of their own here: the Bridge's files live in the
// user's own profile folder (under %APPDATA%), whose permissions every file and
// folder inside inherits, and which other users cannot read.

namespace bridge::platform {
namespace {

// A path for the system, refused when it holds a zero byte (the system would read
// it as a shorter, different path).
bool systemPath(const std::string& path, std::wstring& out) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  out = win::widen(path);
  return !out.empty();
}

std::error_code badPath() { return std::make_error_code(std::errc::invalid_argument); }

// Writes all of data to an open file.
std::error_code writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 30));
    if (!::WriteFile(h, data.data(), chunk, &wrote, nullptr)) return win::lastError();
    if (wrote == 0) return win::errorOf(ERROR_WRITE_FAULT);
    data.remove_prefix(wrote);
  }
  return {};
}

}  // namespace

std::error_code writeNewFile(const std::string& path, std::string_view data, bool /*ownerOnly*/) {
  std::wstring w;
  if (!systemPath(path, w)) return badPath();
  HANDLE h = ::CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::lastError();
  std::error_code ec = writeAll(h, data);
  if (!ec && !::FlushFileBuffers(h)) ec = win::lastError();
  if (!::CloseHandle(h) && !ec) ec = win::lastError();
  return ec;
}

std::error_code replaceFile(const std::string& from, const std::string& to) {
  std::wstring wfrom, wto;
  if (!systemPath(from, wfrom) || !systemPath(to, wto)) return badPath();
  // The old file may be open for a moment (a virus scanner, an indexer, or another
  // writer whose own replace has only just put it there); a replace refused for
  // that is tried again, for up to about a second, before it counts as failed.
  std::error_code ec;
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD err = ::GetLastError();
    ec = win::errorOf(err);
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION && err != ERROR_LOCK_VIOLATION) break;
    ::Sleep(attempt < 10 ? 5 : 25);
  }
  return ec;
}

std::error_code makeDirs(const std::string& path, bool /*ownerOnly*/) {
  std::wstring w;
  if (!systemPath(path, w)) return badPath();
  std::error_code ec;
  const std::filesystem::path p(w);
  std::filesystem::create_directories(p, ec);
  if (ec) return ec;
  if (!std::filesystem::is_directory(p, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code setOwnerOnly(const std::string& path, bool /*isDir*/) {
  std::wstring w;
  if (!systemPath(path, w)) return badPath();
  if (::GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) return win::lastError();
  return {};
}

std::FILE* openAppend(const std::string& path, bool /*ownerOnly*/, std::error_code& ec) {
  ec.clear();
  std::wstring w;
  if (!systemPath(path, w)) {
    ec = badPath();
    return nullptr;
  }
  // Others may read, and rename or remove the file (rotation by another copy) while
  // it is open; the handle is not inherited by child processes.
  HANDLE h = ::CreateFileW(w.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = win::lastError();
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ec = std::make_error_code(std::errc::too_many_files_open);
    ::CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = ::_fdopen(fd, "ab");
  if (f == nullptr) {
    ec = std::make_error_code(std::errc::too_many_files_open);
    ::_close(fd);  // closes the handle too
  }
  return f;
}

unsigned fileMode(const std::string& path) {
  std::wstring w;
  if (!systemPath(path, w)) return 0;
  struct _stat64 st {};
  if (::_wstat64(w.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode) & 07777;
}

}  // namespace bridge::platform
