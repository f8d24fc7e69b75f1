#include "util/unicode.h"

#include <utf8proc.h>

namespace bridge::util {
namespace {

void appendCodePoint(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Simple case folding: the single code point of the CaseFolding "C" and "S"
// entries, which for all but a handful of characters is the lower-case form.
utf8proc_int32_t simpleFold(utf8proc_int32_t cp) {
  // Characters whose simple fold is not their lower-case mapping.
  switch (cp) {
    case 0x00B5: return 0x03BC;  // MICRO SIGN -> GREEK SMALL LETTER MU
    case 0x017F: return 0x0073;  // LATIN SMALL LETTER LONG S -> s
    case 0x0345: return 0x03B9;  // COMBINING GREEK YPOGEGRAMMENI -> iota
    case 0x03C2: return 0x03C3;  // final sigma
    case 0x03D0: return 0x03B2;
    case 0x03D1: return 0x03B8;
    case 0x03D5: return 0x03C6;
    case 0x03D6: return 0x03C0;
    case 0x03F0: return 0x03BA;
    case 0x03F1: return 0x03C1;
    case 0x03F5: return 0x03B5;
    case 0x1E9B: return 0x1E61;
    case 0x1FBE: return 0x03B9;
    case 0x1E9E: return 0x00DF;  // CAPITAL SHARP S -> sharp s
    default: break;
  }
  // Cherokee small letters fold to the capitals.
  if (cp >= 0x13F8 && cp <= 0x13FD) return cp - 8;
  if (cp >= 0xAB70 && cp <= 0xABBF) return cp - 0xAB70 + 0x13A0;
  return utf8proc_tolower(cp);
}

template <class F>
std::string mapCodePoints(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    if (*p < 0x80) {
      // ASCII maps to ASCII: no decoding or encoding needed.
      out += static_cast<char>(f(static_cast<utf8proc_int32_t>(*p)));
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out += static_cast<char>(*p);
      ++p;
      --left;
      continue;
    }
    appendCodePoint(out, f(cp));
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace

std::string foldCase(std::string_view s) { return mapCodePoints(s, simpleFold); }

std::string toLower(std::string_view s) {
  return mapCodePoints(s, [](utf8proc_int32_t cp) { return utf8proc_tolower(cp); });
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return foldCase(a) == foldCase(b);
}

std::string_view trimSpace(std::string_view s) {
  auto isSpaceAt = [&](std::size_t i, utf8proc_ssize_t& len) {
    utf8proc_int32_t cp = 0;
    len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                           static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (len <= 0) return false;
    if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0) return true;
    return utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS;
  };
  std::size_t start = 0;
  utf8proc_ssize_t len = 0;
  while (start < s.size() && isSpaceAt(start, len)) start += static_cast<std::size_t>(len);
  s.remove_prefix(start);
  // Walk forward remembering the end of the last non-space code point.
  std::size_t end = 0, i = 0;
  while (i < s.size()) {
    if (isSpaceAt(i, len)) {
      i += static_cast<std::size_t>(len);
    } else {
      i += len > 0 ? static_cast<std::size_t>(len) : 1;
      end = i;
    }
  }
  return s.substr(0, end);
}

std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out += "\\x";
      out.push_back(kHex[*p >> 4]);
      out.push_back(kHex[*p & 0xF]);
      ++p;
      --left;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 0xF]);
        } else {
          out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        }
    }
    p += n;
    left -= n;
  }
  out.push_back('"');
  return out;
}

}  // namespace bridge::util
