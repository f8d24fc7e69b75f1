/*
 * Creates, replaces and restricts files and folders through POSIX calls, so that access modes
 * apply from creation and data reaches the disk before success is reported. Calls that return or
 * fill an error code refuse a path with a zero byte before touching the system. For a durable
 * replacement, writeNewFile first makes a complete temporary file and replaceFile then moves it
 * into place.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/fs.h"

namespace bridge::platform {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// A path holding a zero byte would reach the system as a shorter, different path.
bool badPath(const std::string& path) { return path.find('\0') != std::string::npos; }
std::error_code invalid() { return std::make_error_code(std::errc::invalid_argument); }

// Flushing a file does not cover its name; the folder holding the entry needs its own fsync. A
// bare file name has an empty parent, which means the current folder.
std::error_code syncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  std::error_code ec;
  // EINVAL means this file system cannot sync a folder, which is not counted as a failure.
  if (::fsync(fd) != 0 && errno != EINVAL) ec = lastError();
  ::close(fd);
  return ec;
}

}  // namespace

std::error_code writeNewFile(const std::string& path, std::string_view data, bool ownerOnly) {
  if (badPath(path)) return invalid();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0644);
  if (fd < 0) return lastError();
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      auto ec = lastError();
      ::close(fd);
      return ec;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto ec = lastError();
    ::close(fd);
    return ec;
  }
  // Some file systems report a write error only at close, so its result counts too.
  if (::close(fd) != 0) return lastError();
  return {};
}

std::error_code replaceFile(const std::string& from, const std::string& to) {
  if (badPath(from) || badPath(to)) return invalid();
  if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
  // An error from here comes after the rename has already taken effect.
  return syncDir(std::filesystem::path(to).parent_path().string());
}

std::error_code makeDirs(const std::string& path, bool ownerOnly) {
  if (badPath(path)) return invalid();
  std::error_code ec;
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return ec;
  // mkdir sets the mode only on a folder it creates, so one that already exists is narrowed by
  // setOwnerOnly below.
  if (::mkdir(path.c_str(), ownerOnly ? 0700 : 0755) != 0 && errno != EEXIST) return lastError();
  if (ownerOnly) return setOwnerOnly(path, true);
  return {};
}

std::error_code setOwnerOnly(const std::string& path, bool isDir) {
  if (badPath(path)) return invalid();
  if (::chmod(path.c_str(), isDir ? 0700 : 0600) != 0) return lastError();
  return {};
}

std::FILE* openAppend(const std::string& path, bool ownerOnly, std::error_code& ec) {
  ec.clear();
  if (badPath(path)) {
    ec = invalid();
    return nullptr;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, ownerOnly ? 0600 : 0644);
  if (fd < 0) {
    ec = lastError();
    return nullptr;
  }
  // On success the stream owns fd and fclose closes it; on failure fd is still ours to close.
  std::FILE* f = ::fdopen(fd, "ab");
  if (f == nullptr) {
    ec = lastError();
    ::close(fd);
  }
  return f;
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type bits: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

}  // namespace bridge::platform
