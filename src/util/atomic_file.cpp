#include "util/atomic_file.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/fs.h"
#include "util/bytes.h"

namespace bridge::util {

Status writeFileAtomic(const std::string& path, std::string_view data, bool ownerOnly) {
  const std::string tmp = path + ".tmp-" + randomHex(8);
  if (auto ec = platform::writeNewFile(tmp, data, ownerOnly)) {
    std::remove(tmp.c_str());
    return fail("write " + tmp + ": " + ec.message());
  }
  if (auto ec = platform::replaceFile(tmp, path)) {
    std::remove(tmp.c_str());
    return fail("rename " + tmp + " to " + path + ": " + ec.message());
  }
  return ok();
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    if (errno == ENOENT) return fail("open " + path + ": no such file or directory", std::string(kNotFound));
    return fail("open " + path + ": " + ec.message());
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("read " + path + ": I/O error");
  return std::move(ss).str();
}

}  // namespace bridge::util
