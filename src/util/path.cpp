#include "util/path.h"

#include <vector>

namespace bridge::util {
namespace {

// Cleans the part after any root; root is kept verbatim and says whether the
// path is rooted (so ".." cannot climb above it).
std::string cleanParts(std::string_view rest, std::string root, bool rooted, char sep,
                       bool (*isSep)(char)) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    if (j > i) {
      std::string_view part = rest.substr(i, j - i);
      if (part == ".") {
      } else if (part == "..") {
        if (!parts.empty() && parts.back() != "..") {
          parts.pop_back();
        } else if (!rooted) {
          parts.push_back(part);
        }
      } else {
        parts.push_back(part);
      }
    }
    i = j;
  }
  std::string out = std::move(root);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

bool winSep(char c) { return c == '/' || c == '\\'; }
bool posixSep(char c) { return c == '/'; }

}  // namespace

std::string cleanWindowsPath(std::string_view p) {
  std::string root;
  std::size_t pos = 0;
  if (p.size() >= 2 && winSep(p[0]) && winSep(p[1])) {
    // UNC: \\server\share is the root.
    std::size_t i = 2;
    while (i < p.size() && winSep(p[i])) ++i;
    std::size_t serverEnd = i;
    while (serverEnd < p.size() && !winSep(p[serverEnd])) ++serverEnd;
    std::size_t shareStart = serverEnd;
    while (shareStart < p.size() && winSep(p[shareStart])) ++shareStart;
    std::size_t shareEnd = shareStart;
    while (shareEnd < p.size() && !winSep(p[shareEnd])) ++shareEnd;
    root = "\\\\" + std::string(p.substr(i, serverEnd - i));
    if (shareEnd > shareStart) root += "\\" + std::string(p.substr(shareStart, shareEnd - shareStart));
    pos = shareEnd;
    std::string out = cleanParts(p.substr(pos), root + "\\", true, '\\', winSep);
    if (out.size() > root.size() + 1) return out;
    return root;
  }
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    root = std::string(p.substr(0, 2));
    pos = 2;
  }
  const bool rooted = pos < p.size() && winSep(p[pos]);
  if (rooted) root += '\\';
  std::string out = cleanParts(p.substr(pos), root, rooted, '\\', winSep);
  if (out == "." && !root.empty()) return root.size() == 2 ? root + "." : root;
  return out;
}

std::string cleanPosixPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  return cleanParts(p, rooted ? "/" : "", rooted, '/', posixSep);
}

}  // namespace bridge::util
