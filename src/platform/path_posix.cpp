#include "platform/path.h"

// Paths are bytes here: UTF-8 text passes through unchanged.

namespace bridge::platform {

std::filesystem::path fsPath(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string utf8Path(const std::filesystem::path& p) { return p.native(); }

std::string joinPath(std::string_view base, std::string_view name) { return utf8Path(fsPath(base) / fsPath(name)); }

}  // namespace bridge::platform
