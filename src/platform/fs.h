// File-system calls that the standard library does not offer portably:
// owner-only creation, durable writes and atomic replacement. Paths are UTF-8; a
// path holding a zero byte is refused with std::errc::invalid_argument.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

namespace bridge::platform {

// Creates path exclusively (fails when it exists), owner-only when asked (mode
// 0600 from the first byte, never widened and narrowed later), writes data and
// flushes it to disk.
std::error_code writeNewFile(const std::string& path, std::string_view data, bool ownerOnly);

// Renames from over to and flushes the folder entry to disk.
std::error_code replaceFile(const std::string& from, const std::string& to);

// Creates the folder and its parents; the last one owner-only (0700) when asked.
std::error_code makeDirs(const std::string& path, bool ownerOnly);

// Restricts an existing file or folder to its owner.
std::error_code setOwnerOnly(const std::string& path, bool isDir);

// Opens path for appending, creating it when missing (owner-only from creation
// when asked); the handle is not inherited by child processes. Null on failure.
std::FILE* openAppend(const std::string& path, bool ownerOnly, std::error_code& ec);

// Permission bits of a file (0 when it cannot be read); for tests and diagnostics.
unsigned fileMode(const std::string& path);

}  // namespace bridge::platform
