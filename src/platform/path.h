// File-system paths between the program's own form (UTF-8 text, as configuration
// files, logs and the API carry them) and std::filesystem::path, the form the
// standard library's file calls take.
//
// Never build a path from a std::string directly (fs::path(text), or a text passed
// where a path is expected) nor read one back with .string(): on Windows both go
// through the C runtime's ANSI code page, which garbles every name outside ASCII
// (a user called Zoë, a folder called Música). These two helpers convert exactly,
// on every system, and never throw.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bridge::platform {

// The path named by UTF-8 text. Bytes that are not UTF-8 become U+FFFD on Windows
// (where names are UTF-16) and are kept as they are elsewhere.
std::filesystem::path fsPath(std::string_view utf8);

// The UTF-8 text of a path (on Windows, unpaired UTF-16 surrogates become U+FFFD).
std::string utf8Path(const std::filesystem::path& p);

// fsPath(base) / fsPath(name) as UTF-8 text: one step down a folder.
std::string joinPath(std::string_view base, std::string_view name);

}  // namespace bridge::platform
