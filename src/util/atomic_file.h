// Whole-file replacement that never leaves a torn file behind.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace bridge::util {

// Writes data to a uniquely named temporary file in the same folder (owner-only
// from creation when asked), flushes it to disk and renames it over path.
// Concurrent writers never share a temporary file; the last rename wins whole.
Status writeFileAtomic(const std::string& path, std::string_view data, bool ownerOnly = true);

// Reads a whole file; the error carries code kNotFound when it does not exist.
Result<std::string> readFile(const std::string& path);

}  // namespace bridge::util
