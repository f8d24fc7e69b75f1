// Where the Bridge's own program file lies, and whether that place lasts: start-up
// warns about a copy that will not last, and the settings refuse to register such
// a copy to start at login.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace bridge::desktop {

// Location kinds. "read-only" is known to callers but never returned here.
inline constexpr std::string_view kInstalled = "installed";
inline constexpr std::string_view kDiskImage = "disk-image";
inline constexpr std::string_view kTranslocated = "translocated";
inline constexpr std::string_view kReadOnly = "read-only";
inline constexpr std::string_view kOther = "other";

// The kind of a program path, cleaned with forward-slash rules: a macOS
// translocated copy, a mounted disk image, an Applications folder, else "other"
// (every Windows and Linux path).
std::string Detect(std::string_view path);

// Where the running program is and its kind.
struct Location {
  std::string kind;
  std::string path;
};
// The running program's path (links resolved) and its kind; ("other", "") with
// the error when the system cannot say.
util::Result<Location> Current();

// True when the copy at path will not last: it lies in a build folder (a folder
// holding a CMake build tree) or in the system's temporary folder.
bool Ephemeral(std::string_view path);
// The same with the temporary folder given (empty or "/" never matches).
bool ephemeralIn(std::string_view path, std::string_view tempDir);

// The advice for a location where the Bridge cannot stay (empty for any other),
// and why a login entry is impossible from there (empty likewise).
std::string LocationAdvice(std::string_view kind);
std::string AutoStartBlocked(std::string_view kind);

}  // namespace bridge::desktop
