#include "util/atomic_file.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/fs.h"
#include "platform/path.h"
#include "util/bytes.h"

namespace bridge::util {
namespace {

// System error texts written the way the rest of the messages are: lower case first.
std::string errText(const std::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, bool ownerOnly) {
  const std::string tmp = path + ".tmp-" + randomHex(8);
  if (auto ec = platform::writeNewFile(tmp, data, ownerOnly)) {
    std::error_code ignored;
    std::filesystem::remove(platform::fsPath(tmp), ignored);
    return fail("write " + tmp + ": " + errText(ec));
  }
  if (auto ec = platform::replaceFile(tmp, path)) {
    std::error_code ignored;
    std::filesystem::remove(platform::fsPath(tmp), ignored);
    return fail("rename " + tmp + " to " + path + ": " + errText(ec));
  }
  return ok();
}

Result<std::string> readFile(const std::string& path) {
  std::error_code dirEc;
  if (std::filesystem::is_directory(platform::fsPath(path), dirEc)) return fail("read " + path + ": is a directory");
  std::ifstream in(platform::fsPath(path), std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    if (errno == ENOENT) return fail("open " + path + ": no such file or directory", std::string(kNotFound));
    return fail("open " + path + ": " + errText(ec));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("read " + path + ": I/O error");
  return std::move(ss).str();
}

}  // namespace bridge::util
