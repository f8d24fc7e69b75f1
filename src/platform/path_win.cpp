#include "platform/path.h"

#include "platform/winapi.h"

// Paths are UTF-16 here (path::native() is a std::wstring); the conversions are
// the system's own, which replace what cannot be converted instead of throwing.

namespace bridge::platform {

std::filesystem::path fsPath(std::string_view utf8) { return std::filesystem::path(win::widen(utf8)); }

std::string utf8Path(const std::filesystem::path& p) { return win::narrow(p.native()); }

std::string joinPath(std::string_view base, std::string_view name) { return utf8Path(fsPath(base) / fsPath(name)); }

}  // namespace bridge::platform
