// Unicode case handling (utf8proc tables).
#pragma once

#include <string>
#include <string_view>

namespace bridge::util {

// Simple case folding of every code point (no expansion); invalid bytes are kept.
std::string foldCase(std::string_view s);
// Simple lower-casing of every code point; invalid bytes are kept.
std::string toLower(std::string_view s);
// Equal under simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// Leading and trailing Unicode white space removed.
std::string_view trimSpace(std::string_view s);
// The text in double quotes with backslash escapes, the way a message shows a value:
// quotes and backslashes escaped, control characters and bytes that are not UTF-8 as
// escapes, everything else as it is.
std::string quoted(std::string_view s);

}  // namespace bridge::util
