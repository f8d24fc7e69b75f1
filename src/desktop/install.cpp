/*
 * Classifies where a program file lies by looking at its path, and turns the result into messages
 * for the user. Current finds the running program, resolves links and hands the path to Detect,
 * whose kind string then selects the text in LocationAdvice and AutoStartBlocked. Ephemeral is a
 * separate test that does not use the kinds: it compares the path with the temporary folder and
 * looks on disk for a build tree.
 */
#include "desktop/install.h"

#include <filesystem>
#include <system_error>

#include "platform/path.h"
#include "platform/process.h"
#include "util/path.h"

namespace bridge::desktop {
namespace {

namespace fs = std::filesystem;

// substr shortens the count to what is there, so a text shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

[[maybe_unused]] std::string forwardSlashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// The path cleaned with this system's rules, with forward slashes.
std::string cleanNative(std::string_view path) {
#if defined(_WIN32)
  return forwardSlashes(util::cleanWindowsPath(path));
#else
  return util::cleanPosixPath(path);
#endif
}

// A program the build places in its build tree: the program's folder, or a folder
// above it, holds the tree's CMakeCache.txt.
bool inBuildTree(const std::string& cleaned) {
  fs::path dir = platform::fsPath(cleaned).parent_path();
  // Looks in at most three folders: for /src/build/bin/Release/app these are Release, bin and
  // build. The check for a folder that is its own parent stops the walk at the root.
  for (int up = 0; up < 3 && !dir.empty(); ++up) {
    std::error_code ec;
    if (fs::exists(dir / "CMakeCache.txt", ec)) return true;
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return false;
}

}  // namespace

std::string Detect(std::string_view path) {
  const std::string p = util::cleanPosixPath(path);
  // Tested first, so a translocated copy is reported as such whatever folder its path begins with.
  if (p.find("/AppTranslocation/") != std::string::npos) return std::string(kTranslocated);
  if (startsWith(p, "/Volumes/")) return std::string(kDiskImage);
  if (startsWith(p, "/Applications/")) return std::string(kInstalled);
  // Accepts an Applications folder inside a user's home, such as /Users/dj/Applications/.
  if (p.find("/Applications/") != std::string::npos && startsWith(p, "/Users/")) return std::string(kInstalled);
  return std::string(kOther);
}

util::Result<Location> Current() {
  std::error_code ec;
  std::string path = platform::executablePath(ec);
  if (ec || path.empty()) {
    return util::fail(ec ? ec.message() : std::string("the system did not name the running program"));
  }
  std::error_code linkErr;
  const fs::path resolved = fs::canonical(platform::fsPath(path), linkErr);
  // If links cannot be resolved, the path is kept as the system reported it. Otherwise the kind
  // describes the real file, not a link to it.
  if (!linkErr) path = platform::utf8Path(resolved);
  return Location{Detect(path), path};
}

bool ephemeralIn(std::string_view path, std::string_view tempDir) {
  const std::string p = cleanNative(path);
  if (inBuildTree(p)) return true;
  std::string tmp = tempDir.empty() ? std::string() : cleanNative(tempDir);
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  // The root as temporary folder would make every absolute path match.
  if (tmp.empty() || tmp == "/") return false;
  // The added slash keeps /tmp from matching /tmpfiles/app. On macOS /tmp and /var are links into
  // /private, so a resolved program path can carry that prefix while the temporary folder's path
  // does not.
  return startsWith(p, tmp + "/") || startsWith(p, "/private" + tmp + "/");
}

bool Ephemeral(std::string_view path) {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  // When the system names no temporary folder, the empty string leaves only the build tree test.
  return ephemeralIn(path, ec ? std::string() : platform::utf8Path(tmp));
}

std::string LocationAdvice(std::string_view kind) {
  if (kind == kReadOnly) {
    return "The Bridge is running from a read-only location, so it cannot be updated where it stands. Drag "
           "Bellwick Bridge into Applications and start it from there.";
  }
  if (kind == kDiskImage) {
    return "The Bridge is running from the disk image, not from your Mac. Drag Bellwick Bridge into Applications, "
           "eject the image, and start it from there \xE2\x80\x94 otherwise it disappears the moment the image is "
           "ejected.";
  }
  if (kind == kTranslocated) {
    return "macOS is running this copy from a temporary location, so nothing it saves will survive. Drag Bellwick "
           "Bridge into Applications and start it from there.";
  }
  return {};
}

std::string AutoStartBlocked(std::string_view kind) {
  // These are the same three kinds that LocationAdvice has advice for; a new kind that cannot stay
  // in place needs adding to both.
  if (kind == kReadOnly || kind == kDiskImage || kind == kTranslocated) {
    return "Move the Bridge to Applications first \xE2\x80\x94 a login item pointing at a disk image cannot start.";
  }
  return {};
}

}  // namespace bridge::desktop
