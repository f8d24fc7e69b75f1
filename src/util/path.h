// Lexical path cleaning.
#pragma once

#include <string>
#include <string_view>

namespace bridge::util {

// Windows rules: '/' and '\' are both separators (written back as '\'), a drive
// ("C:") or UNC prefix ("\\server\share") is kept, repeated separators collapse,
// "." and ".." are resolved, and a trailing separator is dropped.
std::string cleanWindowsPath(std::string_view path);

// POSIX rules: only '/' separates.
std::string cleanPosixPath(std::string_view path);

}  // namespace bridge::util
