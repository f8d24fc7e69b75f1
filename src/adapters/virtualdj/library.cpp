#include "adapters/virtualdj/library.h"

#include <pugixml.hpp>
#include <utf8proc.h>

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "adapters/virtualdj/protocol.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/process.h"
#include "textmatch/textmatch.h"
#include "util/unicode.h"

namespace bridge::adapters::virtualdj {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAdapterName = "virtualdj";
constexpr std::string_view kErrPrefix = "virtualdj library: ";

// ---- Small text helpers ----------------------------------------------------------------------

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text without surrounding white space (as util::trimSpace), without decoding
// the text when both ends are ASCII.
std::string_view strip(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && isAsciiSpace(s[b])) ++b;
  while (e > b && isAsciiSpace(s[e - 1])) --e;
  s = s.substr(b, e - b);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
    return util::trimSpace(s);
  }
  return s;
}

// Plain decimals ("-215.93") of at most 15 digits, read exactly as from_chars would:
// the digits and the power of ten are both exact, so one division rounds correctly.
// Anything else is left to from_chars.
std::optional<double> readPlainDecimal(std::string_view s) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::size_t i = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) ++i;
  std::uint64_t mantissa = 0;
  int digits = 0;
  int before = 0;
  int after = 0;
  bool dot = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      if (++digits > 15) return std::nullopt;
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      (dot ? after : before) += 1;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return std::nullopt;
    }
  }
  if (before == 0 || (dot && after == 0)) return std::nullopt;
  const double v = static_cast<double>(mantissa) / kPow10[after];
  return negative ? -v : v;
}

// The stripped text read as a decimal number (an optional "+", then the number;
// not finite reads as nothing).
std::optional<double> readNumber(std::string_view text) {
  std::string_view s = strip(text);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  if (const auto plain = readPlainDecimal(s)) return plain;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// White space as the stripping of texts understands it (tab to carriage return,
// space, next line, no-break space and the other space separators).
bool isUnicodeSpace(utf8proc_int32_t cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0) return true;
  return cp > 0x7F && utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS;
}

// The number of words of a text separated by white space.
std::size_t countWords(std::string_view s) {
  std::size_t words = 0;
  bool inWord = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    bool space = false;
    if (n <= 0) {
      n = 1;  // an invalid byte counts as part of a word
    } else {
      space = isUnicodeSpace(cp);
    }
    if (space) {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
    }
    p += n;
    left -= n;
  }
  return words;
}

// Lower case, with a fast path for ASCII.
std::string lowerText(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return util::toLower(s);
}

// A location of the form scheme "://" rest (as isRemoteRef), looking no further than
// the scheme.
bool remoteRef(std::string_view location) {
  std::size_t i = 0;
  while (i < location.size()) {
    const char c = location[i];
    const bool scheme = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.';
    if (!scheme) break;
    ++i;
  }
  return i > 0 && location.substr(i, 3) == "://";
}

bool containsAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// The last element of a path (after the last slash or backslash).
std::string_view lastElement(std::string_view path) {
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] != '/' && path[i - 1] != '\\') --i;
  return path.substr(i);
}

// The extension of a path element: from its last ".", or empty.
std::string_view extensionOf(std::string_view element) {
  std::size_t i = element.size();
  while (i > 0 && element[i - 1] != '.') --i;
  return i == 0 ? std::string_view{} : element.substr(i - 1);
}

// A decimal integer after stripping (an optional sign, then digits).
std::optional<std::int64_t> readInteger(std::string_view text) {
  std::string_view s = strip(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (v > kMax + 1) return std::nullopt;
    return v == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
  }
  if (v > kMax) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

bool flagHasBit(std::string_view flag, std::int64_t bit) {
  const auto v = readInteger(flag);
  return v.has_value() && (*v & bit) != 0;
}

// x rounded to one decimal place, halves away from zero; the decimal-text rounding of
// round1 settles values that lie on a half.
double roundTempo(double x) {
  const double y = x * 10;
  const double frac = y - std::floor(y);
  if (std::fabs(frac - 0.5) > 1e-6) return std::round(y) / 10;
  return round1(x);
}

// ---- Patterns --------------------------------------------------------------------------------

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
// The white space of the style-label pattern: tab, line feed, form feed, carriage return, space.
bool isPatternSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Length of the run of characters at pos for which pred holds.
template <class Pred>
std::size_t runLength(std::string_view s, std::size_t pos, Pred pred) {
  std::size_t n = 0;
  while (pos + n < s.size() && pred(s[pos + n])) ++n;
  return n;
}

// Matches the lower-case ASCII word at pos without regard to case, moving pos past it.
// As in Unicode case folding, "k" also matches the Kelvin sign and "s" the long s.
bool matchFoldedWord(std::string_view s, std::size_t& pos, std::string_view word) {
  std::size_t p = pos;
  for (const char w : word) {
    if (p < s.size() && (s[p] | 0x20) == w) {
      ++p;
    } else if (w == 'k' && s.substr(p).starts_with("\xE2\x84\xAA")) {
      p += 3;
    } else if (w == 's' && s.substr(p).starts_with("\xC5\xBF")) {
      p += 2;
    } else {
      return false;
    }
  }
  pos = p;
  return true;
}

// ---- Reading files ---------------------------------------------------------------------------

constexpr std::size_t kReadChunk = 1 << 20;
constexpr std::uintmax_t kReserveLimit = std::uintmax_t{256} << 20;
// A library document with more tags than this is checked for a plausible density:
// real database files spend tens of bytes on each tag, and a document made of little
// but tags would make a tree many times the size of the file.
constexpr std::size_t kDenseTagFloor = 4'000'000;
constexpr std::size_t kMinBytesPerTag = 12;

util::Error libraryError(std::string_view name, std::string_view what, std::string code = {}) {
  std::string msg(kErrPrefix);
  msg += name;
  msg += ": ";
  msg += what;
  return util::Error(std::move(msg), std::move(code));
}

// The incremental check of a document while it is read: valid UTF-8, no NUL
// character, and the number of tags seen.
struct TextScan {
  std::size_t pos = 0;
  std::size_t tags = 0;
  bool sniffed = false;
};

// Skips the blocks of 16 bytes from p that are plain ASCII without NUL, counting
// their "<"; the number of bytes skipped.
std::size_t skipAsciiBlocks(const unsigned char* p, std::size_t n, std::size_t& tags) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i lt = _mm_set1_epi8('<');
  // Runs of 64 bytes; the per-byte counts are summed every 63 runs (at most 252 each).
  bool special = false;
  while (!special && i + 64 <= n) {
    __m128i counts = zero;
    for (int run = 0; run < 63 && i + 64 <= n; ++run) {
      const auto* q = reinterpret_cast<const __m128i*>(p + i);
      const __m128i a = _mm_loadu_si128(q);
      const __m128i b = _mm_loadu_si128(q + 1);
      const __m128i c = _mm_loadu_si128(q + 2);
      const __m128i d = _mm_loadu_si128(q + 3);
      // A high bit anywhere, or a zero byte (then the unsigned minimum of the four is zero).
      const __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
      const __m128i low = _mm_min_epu8(_mm_min_epu8(a, b), _mm_min_epu8(c, d));
      if (_mm_movemask_epi8(_mm_or_si128(any, _mm_cmpeq_epi8(low, zero))) != 0) {
        special = true;
        break;
      }
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(a, lt));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(b, lt));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(c, lt));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(d, lt));
      i += 64;
    }
    const __m128i sums = _mm_sad_epu8(counts, zero);
    tags += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
  // Then single blocks of 16 bytes, up to the one that holds something else.
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, zero))) != 0) break;
    tags += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lt)))));
    i += 16;
  }
#else
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kLt = 0x3C3C3C3C3C3C3C3CULL;
  auto zeroBytes = [](std::uint64_t x) { return ~(((x & kLow7) + kLow7) | x | kLow7); };
  while (i + 16 <= n) {
    std::uint64_t w[2];
    std::memcpy(w, p + i, 16);
    if (((w[0] | w[1]) & kHigh) != 0 || (zeroBytes(w[0]) | zeroBytes(w[1])) != 0) break;
    tags += static_cast<std::size_t>(std::popcount(zeroBytes(w[0] ^ kLt)) + std::popcount(zeroBytes(w[1] ^ kLt)));
    i += 16;
  }
#endif
  return i;
}

// The length of the well-formed UTF-8 sequence at p (a byte of 0x80 or more), or 0
// when it is not one: a bad lead or continuation byte, an overlong form, a surrogate,
// a code point beyond U+10FFFF, or a sequence cut short by the end (left bytes).
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t left) {
  const unsigned char b = p[0];
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (b < 0xC2 || b > 0xF4) return 0;
  if (b < 0xE0) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (b < 0xF0) {
    if (left < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (b == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (b == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
  if (b == 0xF0 && p[1] < 0x90) return 0;  // overlong
  if (b == 0xF4 && p[1] > 0x8F) return 0;  // beyond U+10FFFF
  return 4;
}

// Checks buf from scan.pos on. Unless final, stops before a multi-byte sequence that
// may continue in the next chunk. Returns what is wrong, or nothing.
std::optional<std::string> scanText(std::string_view buf, TextScan& scan, bool final) {
  const auto* data = reinterpret_cast<const unsigned char*>(buf.data());
  std::size_t i = scan.pos;
  const std::size_t n = buf.size();
  constexpr std::size_t kBlock = 16;
  while (i < n) {
    // Blocks of plain ASCII without NUL: only the tags are counted.
    i += skipAsciiBlocks(data + i, n - i, scan.tags);
    // The rest of the block byte by byte.
    const std::size_t stop = std::min(n, i + kBlock);
    while (i < stop) {
      const unsigned char b = data[i];
      if (b < 0x80) {
        if (b == 0) return "NUL character at byte " + std::to_string(i);
        if (b == '<') ++scan.tags;
        ++i;
        continue;
      }
      if (!final && n - i < 4) {  // the sequence may end in the next chunk
        scan.pos = i;
        return std::nullopt;
      }
      const std::size_t len = utf8SequenceLength(data + i, n - i);
      if (len == 0) return "invalid UTF-8 at byte " + std::to_string(i);
      i += len;
    }
  }
  scan.pos = i;
  if (scan.tags > kDenseTagFloor && scan.tags > i / kMinBytesPerTag) {
    return "markup too dense for a library (" + std::to_string(scan.tags) + " tags in " + std::to_string(i) +
           " bytes)";
  }
  return std::nullopt;
}

// Where the document proper begins: after a UTF-8 byte-order mark.
std::size_t documentStart(std::string_view buf) { return buf.starts_with("\xEF\xBB\xBF") ? 3 : 0; }

// Refuses early a document whose first character is not "<" (after the byte-order
// mark and white space); false while only white space has been seen.
std::optional<std::string> sniffDocument(std::string_view buf, TextScan& scan) {
  if (scan.sniffed) return std::nullopt;
  std::size_t i = documentStart(buf);
  if (buf.size() < 3 && std::string_view("\xEF\xBB\xBF").starts_with(buf)) return std::nullopt;
  while (i < buf.size() && (buf[i] == ' ' || buf[i] == '\t' || buf[i] == '\r' || buf[i] == '\n')) ++i;
  if (i == buf.size()) return std::nullopt;
  scan.sniffed = true;
  if (buf[i] != '<') return std::string("not an XML document");
  return std::nullopt;
}

// Reads the whole file, refusing it as soon as it shows it is no library document.
util::Result<std::string> readDocumentUnguarded(const std::string& path) {
  std::error_code ec;
  const fs::path file = platform::fsPath(path);
  const auto st = fs::status(file, ec);
  if (st.type() == fs::file_type::not_found) {
    return std::unexpected(libraryError(path, "no such file", std::string(util::kNotFound)));
  }
  if (ec) return std::unexpected(libraryError(path, ec.message()));
  if (st.type() != fs::file_type::regular) return std::unexpected(libraryError(path, "not a regular file"));
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(libraryError(path, "cannot be opened"));
  std::string buf;
  // Room for the whole file and the byte whose absence shows its end (within reason;
  // a file that grows is read on).
  const auto size = fs::file_size(file, ec);
  const std::size_t expected = ec ? 0 : static_cast<std::size_t>(std::min<std::uintmax_t>(size, kReserveLimit));
  buf.reserve(expected + 1);
  TextScan scan;
  for (;;) {
    const std::size_t old = buf.size();
    // Reads of at most kReadChunk; the last one asks for one byte more than is left.
    const std::size_t chunk = old <= expected ? std::min(kReadChunk, expected - old + 1) : kReadChunk;
    std::size_t got = 0;
    buf.resize_and_overwrite(old + chunk, [&](char* p, std::size_t) {
      in.read(p + old, static_cast<std::streamsize>(chunk));
      got = static_cast<std::size_t>(in.gcount());
      return old + got;
    });
    if (in.bad()) return std::unexpected(libraryError(path, "read error"));
    const bool done = got < chunk;
    if (auto bad = sniffDocument(buf, scan)) return std::unexpected(libraryError(path, *bad));
    if (auto bad = scanText(buf, scan, done)) return std::unexpected(libraryError(path, *bad));
    if (done) break;
  }
  return buf;
}

util::Result<std::string> readDocument(const std::string& path) {
  try {
    return readDocumentUnguarded(path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(libraryError(path, "out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(libraryError(path, e.what()));
  }
}

// ---- Decoding songs --------------------------------------------------------------------------

// How element and attribute names are read: by their local part ("v:Song" is "Song")
// when the root element declares namespace prefixes, as written otherwise (a name
// with a colon but no declared prefix is not a qualified name).
class Names {
 public:
  explicit Names(const pugi::xml_node& root) {
    for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute()) {
      if (std::strncmp(a.name(), "xmlns:", 6) == 0) prefixed_ = true;
    }
    if (std::strchr(root.name(), ':') != nullptr) prefixed_ = true;
  }

  const char* local(const char* qname) const {
    if (!prefixed_) return qname;
    const char* colon = std::strchr(qname, ':');
    if (colon == nullptr || colon == qname || colon[1] == '\0') return qname;
    return colon + 1;
  }

 private:
  bool prefixed_ = false;
};

// The name is exactly want (compared byte by byte, stopping at the first difference).
template <std::size_t N>
bool nameIs(const char* local, const char (&want)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (local[i] != want[i]) return false;
  }
  return true;
}

// The character data directly inside an element.
std::string directText(const pugi::xml_node& node) {
  std::string text;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  }
  return text;
}

// The kind of a file by the extension of the last element of its path.
std::string_view kindOfElement(std::string_view element);

// hasSiblingCDG for many files: each folder is listed once, and only a folder that
// holds a ".cdg" file of the same name (in any case) is asked about the file itself.
class SiblingProbe {
 public:
  // element: the last element of the path.
  bool hasSiblingCDG(std::string_view path, std::string_view element) {
    const std::string_view ext = extensionOf(element);
    if (ext.empty()) return false;
    const std::string_view base = path.substr(0, path.size() - ext.size());
    // The folder and the file name as the file system splits them.
    std::size_t cut = base.size();
    while (cut > 0 && base[cut - 1] != '/' && !(kBackslashSeparates && base[cut - 1] == '\\')) --cut;
    const auto sep = cut == 0 ? std::string_view::npos : cut - 1;
    const std::string_view folder = sep == std::string_view::npos ? std::string_view{} : base.substr(0, sep + 1);
    const std::string_view stem = sep == std::string_view::npos ? base : base.substr(sep + 1);
    const Folder& f = folderEntry(folder);
    if (!f.listed) return virtualdj::hasSiblingCDG(path);
    if (f.cdgStems.empty()) return false;
    if (!f.cdgStems.contains(util::foldCase(stem))) return false;
    return virtualdj::hasSiblingCDG(path);
  }

 private:
  // Whether the file system takes a backslash for a folder separator (Windows).
  static constexpr bool kBackslashSeparates = fs::path::preferred_separator == '\\';

  struct Folder {
    bool listed = false;  // false: the folder could not be listed, so every file is looked up
    std::unordered_set<std::string> cdgStems;  // case-folded names of its ".cdg" files, extension removed
  };

  const Folder& folderEntry(std::string_view folder) {
    if (last_ != nullptr && lastName_ == folder) return *last_;
    auto it = folders_.find(std::string(folder));
    if (it == folders_.end()) it = folders_.emplace(std::string(folder), list(folder)).first;
    last_ = &it->second;
    lastName_ = it->first;
    return *last_;
  }

  static Folder list(std::string_view folder) {
    Folder f;
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : platform::fsPath(folder), ec);
    if (ec) {
      // A folder that is not there holds no sibling; any other failure falls back to look-ups.
      f.listed = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
      return f;
    }
    f.listed = true;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) {
        f.listed = false;
        return f;
      }
      const std::string name = platform::utf8Path(it->path().filename());
      const std::string_view ext = extensionOf(name);
      if (ext.size() == 4 && util::foldCase(ext) == ".cdg") {
        f.cdgStems.insert(util::foldCase(std::string_view(name).substr(0, name.size() - 4)));
      }
    }
    return f;
  }

  std::unordered_map<std::string, Folder> folders_;
  const Folder* last_ = nullptr;
  std::string lastName_;
};

// What one Song element says, as read from the document.
struct SongFacts {
  std::string_view filePath;
  std::string_view flag;
  std::string_view title;
  std::string_view author;
  std::string_view songLength;
  std::string_view beat;
};

// One song turned into a track (before its extra fields).
struct SongTrack {
  std::string filePath;
  std::string title;
  std::string artist;
  std::string_view kind;
  std::int64_t durationSec = 0;
  double bpm = 0;
  bool remote = false;
};

enum class SongOutcome { kept, skipped, foreign };

SongOutcome songTrack(const SongFacts& f, SiblingProbe& siblings, SongTrack& out) {
  const std::string_view stripped = strip(f.filePath);
  if (stripped.empty()) return SongOutcome::skipped;
  const bool remote = remoteRef(f.filePath);
  if (stripped.front() == '/') return SongOutcome::foreign;  // a path from another kind of computer
  const std::string_view element = lastElement(f.filePath);
  std::string_view kind = kindOfElement(element);
  if (kind == kKindAudio && !remote && siblings.hasSiblingCDG(f.filePath, element)) kind = kKindKaraoke;
  if (remote) kind = hasVideoFlag(f.flag) ? kKindVideo : kKindAudio;
  if (hasKaraokeFlag(f.flag)) kind = kKindKaraoke;
  std::string title(strip(f.title));
  std::string artist(strip(f.author));
  if (title.empty() && !remote) {
    DerivedNames d = kind == kKindKaraoke ? deriveKaraokeFromPath(f.filePath) : deriveFromPath(f.filePath);
    title = std::move(d.title);
    if (artist.empty()) artist = std::move(d.artist);
  }
  if (matchStyleLabel(artist)) {
    if (auto label = stripKaraokeStyleLabel(artist); label.found) {
      artist = std::move(label.artist);
      kind = kKindKaraoke;
    }
  }
  if (kind == kKindKaraoke) artist = normalizeArtistOrder(artist);
  out.filePath = std::string(f.filePath);
  out.title = std::move(title);
  out.artist = std::move(artist);
  out.kind = kind;
  out.durationSec = durationFromLength(f.songLength);
  out.bpm = tempoFromBeatLength(f.beat);
  out.remote = remote;
  return SongOutcome::kept;
}

using Extras = std::vector<std::pair<std::string, std::string>>;

// Reads the Song element's own facts and, when extras is given, its extra fields in
// the order they apply (tag attributes first, then other child elements).
void readSong(const Names& names, const pugi::xml_node& song, SongFacts& f, Extras* extras) {
  for (pugi::xml_attribute a = song.first_attribute(); a; a = a.next_attribute()) {
    const char* name = names.local(a.name());
    if (nameIs(name, "FilePath")) {
      f.filePath = a.value();
    } else if (nameIs(name, "Flag")) {
      f.flag = a.value();
    }
  }
  Extras children;
  for (pugi::xml_node c = song.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const char* name = names.local(c.name());
    if (nameIs(name, "Tags")) {
      for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
        const char* an = names.local(a.name());
        if (nameIs(an, "Author")) {
          f.author = a.value();
        } else if (nameIs(an, "Title")) {
          f.title = a.value();
        } else if (extras != nullptr) {
          std::string key = lowerText(an);
          if (key == "flag" || key == "cover") continue;
          const std::string_view v = strip(a.value());
          if (!v.empty()) extras->emplace_back(std::move(key), std::string(v));
        }
      }
    } else if (nameIs(name, "Infos")) {
      for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
        if (nameIs(names.local(a.name()), "SongLength")) f.songLength = a.value();
      }
    } else if (nameIs(name, "Scan")) {
      for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
        if (nameIs(names.local(a.name()), "Bpm")) f.beat = a.value();
      }
    } else if (extras != nullptr) {
      const std::string text = directText(c);
      const std::string_view v = strip(text);
      if (!v.empty()) children.emplace_back(lowerText(name), std::string(v));
    }
  }
  if (extras != nullptr) {
    for (auto& kv : children) extras->push_back(std::move(kv));
  }
}

// The number of elements under the root (an upper bound of the songs), for reserving room.
std::size_t countElements(const pugi::xml_node& root) {
  std::size_t n = 0;
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) n += c.type() == pugi::node_element ? 1 : 0;
  return n;
}

// What the songs of one document come to so far.
struct SongCounts {
  std::int64_t foreign = 0;  // songs whose path is from another kind of computer
  std::size_t elements = 0;  // elements met among the root's children
};

// Hands every kept song among the children of parent to collect.
template <class Collect>
void readSongs(const Names& names, const pugi::xml_node& parent, bool withExtras, SiblingProbe& siblings,
               SongCounts& counts, Collect& collect) {
  Extras extras;
  for (pugi::xml_node song = parent.first_child(); song; song = song.next_sibling()) {
    if (song.type() != pugi::node_element) continue;
    ++counts.elements;
    if (!nameIs(names.local(song.name()), "Song")) continue;
    SongFacts facts;
    extras.clear();
    readSong(names, song, facts, withExtras ? &extras : nullptr);
    SongTrack t;
    switch (songTrack(facts, siblings, t)) {
      case SongOutcome::skipped:
        continue;
      case SongOutcome::foreign:
        ++counts.foreign;
        continue;
      case SongOutcome::kept:
        collect.add(std::move(t), extras);
        break;
    }
  }
}

// ---- Reading a document in slices -------------------------------------------------------------
//
// A library file is one root element holding tens of thousands of songs. Parsed as
// one tree, it is several times the size of the file and read back from memory long
// after it was built. Instead the root's content is cut into slices of whole songs
// and each slice is parsed on its own (inside a stand-in element, so that it is
// parsed exactly as it is inside the root), and read while it is still in the cache.
//
// A cut only ever falls where the text looks like the end of one song and the start
// of the next; if it is wrong (the text was inside a comment, a CDATA section or an
// attribute value), the slice does not parse alone, because whatever construct it
// ended in is left open, and the whole document is parsed in one piece instead. So
// the outcome, and every error message, is that of the one-piece parse.

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A document of the usual shape: white space, processing instructions (the XML
// declaration) and comments, then the root element's start tag; its content; its end
// tag followed by white space only.
struct DocumentShape {
  std::string_view head;     // from the start to the end of the root's start tag
  std::string_view content;  // the root's content
  std::string_view tail;     // the root's end tag and the white space after it
  std::string_view rootName;
};

std::optional<DocumentShape> documentShape(std::string_view doc) {
  constexpr auto npos = std::string_view::npos;
  std::size_t i = 0;
  for (;;) {
    while (i < doc.size() && isXmlSpace(doc[i])) ++i;
    std::size_t end = npos;
    if (doc.substr(i, 2) == "<?") {
      end = doc.find("?>", i + 2);
      if (end == npos) return std::nullopt;
      i = end + 2;
    } else if (doc.substr(i, 4) == "<!--") {
      end = doc.find("-->", i + 4);
      if (end == npos) return std::nullopt;
      i = end + 3;
    } else {
      break;
    }
  }
  if (i >= doc.size() || doc[i] != '<') return std::nullopt;
  const std::size_t nameBegin = i + 1;
  std::size_t j = nameBegin;
  while (j < doc.size() && !isXmlSpace(doc[j]) && doc[j] != '/' && doc[j] != '>') ++j;
  const std::string_view rootName = doc.substr(nameBegin, j - nameBegin);
  if (rootName.empty() || rootName.front() == '!' || rootName.front() == '?') return std::nullopt;
  // The rest of the start tag, stepping over quoted attribute values.
  char quote = 0;
  for (; j < doc.size(); ++j) {
    const char c = doc[j];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  if (j >= doc.size() || doc[j - 1] == '/') return std::nullopt;  // an empty root is read in one piece
  const std::size_t contentBegin = j + 1;
  // The end tag: "</" name, white space, ">", then white space to the end.
  std::size_t e = doc.size();
  while (e > contentBegin && isXmlSpace(doc[e - 1])) --e;
  if (e == contentBegin || doc[e - 1] != '>') return std::nullopt;
  --e;
  while (e > contentBegin && isXmlSpace(doc[e - 1])) --e;
  const std::size_t tagSize = rootName.size() + 2;
  if (e < contentBegin + tagSize || !doc.substr(0, e).ends_with(rootName) ||
      doc.substr(e - tagSize, 2) != "</") {
    return std::nullopt;
  }
  const std::size_t tailBegin = e - tagSize;
  return DocumentShape{doc.substr(0, contentBegin), doc.substr(contentBegin, tailBegin - contentBegin),
                       doc.substr(tailBegin), rootName};
}

// Slices are cut at the first song boundary after this many bytes.
constexpr std::size_t kSliceBytes = 64 << 10;

// Where the slice of content that starts at from ends: just after the first ">" at
// or beyond from + kSliceBytes that is followed by white space and a "<Song" tag;
// the end of content when there is none.
std::size_t sliceEnd(std::string_view content, std::size_t from) {
  constexpr auto npos = std::string_view::npos;
  if (content.size() - from <= kSliceBytes) return content.size();
  for (std::size_t q = content.find("<Song", from + kSliceBytes); q != npos; q = content.find("<Song", q + 1)) {
    if (q + 5 >= content.size()) break;
    const char after = content[q + 5];
    if (!isXmlSpace(after) && after != '/' && after != '>') continue;
    std::size_t p = q;
    while (p > from && isXmlSpace(content[p - 1])) --p;
    if (p > from && content[p - 1] == '>') return p;
  }
  return content.size();
}

// Reads the songs of a document of the usual shape slice by slice; false when the
// document is of another shape, is not worth cutting, or a slice does not parse
// alone (the caller then parses the document in one piece).
template <class Collect>
bool decodeInSlices(std::string_view doc, bool withExtras, SiblingProbe& siblings, SongCounts& counts,
                    Collect& collect) {
  const auto shape = documentShape(doc);
  // A document that would be one slice is parsed in one piece, in place, without a copy.
  if (!shape || sliceEnd(shape->content, 0) == shape->content.size()) return false;
  pugi::xml_document tree;
  std::string scratch;
  // The document without the root's content: its prolog, root and end tag.
  scratch.reserve(shape->head.size() + shape->tail.size());
  scratch += shape->head;
  scratch += shape->tail;
  if (!tree.load_buffer_inplace(scratch.data(), scratch.size(), pugi::parse_default, pugi::encoding_utf8)) return false;
  const pugi::xml_node root = tree.first_child();
  if (root.type() != pugi::node_element || root.next_sibling() || root.first_child() ||
      std::string_view(root.name()) != shape->rootName) {
    return false;
  }
  const Names names(root);

  const std::string_view content = shape->content;
  std::size_t reserved = 0;
  for (std::size_t from = 0; from < content.size();) {
    const std::size_t to = sliceEnd(content, from);
    const std::string_view slice = content.substr(from, to - from);
    scratch.clear();
    scratch += "<r>";
    scratch += slice;
    scratch += "</r>";
    if (!tree.load_buffer_inplace(scratch.data(), scratch.size(), pugi::parse_default, pugi::encoding_utf8)) {
      return false;
    }
    const pugi::xml_node wrapper = tree.first_child();
    if (wrapper.type() != pugi::node_element || wrapper.next_sibling()) return false;
    readSongs(names, wrapper, withExtras, siblings, counts, collect);
    // Room for as many songs in the rest as so far, byte for byte.
    const std::size_t promised = counts.elements + counts.elements * (content.size() - to) / to;
    if (promised > reserved) {
      reserved = promised + promised / 16;
      collect.reserve(reserved);
    }
    from = to;
  }
  return true;
}

// Parses the document in buf and hands every kept song to collect (whose list is
// started again when reading in slices gives way to the one-piece parse); the
// number of foreign paths skipped, or what is wrong with the document. Slices are
// read from copies of them, so buf is left as it is unless it has to be parsed in
// one piece, in place.
template <class Collect>
util::Result<std::int64_t> decodeDocument(std::string& buf, std::string_view name, bool withExtras, bool inSlices,
                                          Collect& collect) {
  try {
    const std::size_t start = documentStart(buf);
    SiblingProbe siblings;
    if (inSlices) {
      SongCounts counts;
      if (decodeInSlices(std::string_view(buf).substr(start), withExtras, siblings, counts, collect)) {
        return counts.foreign;
      }
      collect.restart();
    }
    pugi::xml_document doc;
    const pugi::xml_parse_result res = doc.load_buffer_inplace(buf.data() + start, buf.size() - start,
                                                               pugi::parse_default, pugi::encoding_utf8);
    if (res.status == pugi::status_no_document_element) return std::unexpected(libraryError(name, "no root element"));
    if (!res) {
      return std::unexpected(libraryError(
          name, std::string(res.description()) + " at byte " + std::to_string(static_cast<std::size_t>(res.offset) + start)));
    }
    const pugi::xml_node root = doc.document_element();
    if (!root) return std::unexpected(libraryError(name, "no root element"));
    collect.reserve(countElements(root));
    const Names names(root);
    SongCounts counts;
    readSongs(names, root, withExtras, siblings, counts, collect);
    return counts.foreign;
  } catch (const std::bad_alloc&) {
    return std::unexpected(libraryError(name, "out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(libraryError(name, e.what()));
  }
}

core::LibraryTrack libraryTrack(SongTrack&& t, Extras& extras) {
  core::LibraryTrack lt;
  lt.FilePath = std::move(t.filePath);
  lt.Title = std::move(t.title);
  lt.Artist = std::move(t.artist);
  lt.DurationSec = t.durationSec;
  lt.BPM = t.bpm;
  lt.Kind = std::string(t.kind);
  for (auto& [k, v] : extras) lt.Fields.insert_or_assign(std::move(k), std::move(v));
  lt.Streaming = t.remote;
  return lt;
}

// The library tracks of the document in buf (read in slices or in one piece).
util::Result<ParsedDatabase> decodeRich(std::string& buf, std::string_view name, bool inSlices) {
  ParsedDatabase out;
  struct {
    std::vector<core::LibraryTrack>& tracks;
    void restart() { tracks.clear(); }
    void reserve(std::size_t n) { tracks.reserve(n); }
    void add(SongTrack&& t, Extras& extras) { tracks.push_back(libraryTrack(std::move(t), extras)); }
  } collect{out.tracks};
  auto foreign = decodeDocument(buf, name, true, inSlices, collect);
  if (!foreign) return std::unexpected(foreign.error());
  out.skippedForeign = *foreign;
  return out;
}

// ---- Files and times -------------------------------------------------------------------------


// The file system says nothing is at the path.
bool fileIsGone(const std::string& path) {
  std::error_code ec;
  return fs::status(platform::fsPath(path), ec).type() == fs::file_type::not_found;
}

// The file can be looked up.
bool fileExists(const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(platform::fsPath(path), ec);
  return !ec && st.type() != fs::file_type::not_found;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The first position at or after from where needle occurs in hay, or npos. Blocks of
// 16 candidate positions are tested at once on the needle's first and last byte.
std::size_t findFrom(std::string_view hay, std::string_view needle, std::size_t from) {
#if defined(__SSE2__)
  const std::size_t k = needle.size();
  if (k >= 2 && hay.size() >= k) {
    const std::size_t end = hay.size() - k + 1;  // one past the last possible start
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i last = _mm_set1_epi8(needle.back());
    std::size_t i = from;
    for (; i + 16 <= end; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i + k - 1));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (mask != 0) {
        const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
        if (std::memcmp(hay.data() + at + 1, needle.data() + 1, k - 2) == 0) return at;
        mask &= mask - 1;
      }
    }
    return hay.find(needle, i);
  }
#endif
  return hay.find(needle, from);
}

// Appends the index of every text of the arena that contains needle, in order.
void findAll(std::string_view arena, const std::vector<std::size_t>& at, std::string_view needle,
             std::vector<std::uint32_t>& out) {
  std::size_t idx = 0;
  for (std::size_t pos = findFrom(arena, needle, 0); pos != std::string_view::npos;
       pos = findFrom(arena, needle, at[idx + 1])) {
    while (at[idx + 1] <= pos) ++idx;
    out.push_back(static_cast<std::uint32_t>(idx));
    if (at[idx + 1] >= arena.size()) return;
  }
}

}  // namespace

// ---- Kinds and names -------------------------------------------------------------------------

namespace {
// An extension without its dot, up to 8 bytes, as one number.
constexpr std::uint64_t packExtension(std::string_view ext) {
  std::uint64_t v = 0;
  for (const char c : ext) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

struct KnownExtension {
  std::uint64_t packed;
  std::string_view kind;
};

constexpr KnownExtension ext(std::string_view dotted, std::string_view kind) {
  return KnownExtension{packExtension(dotted.substr(1)), kind};
}

// Every extension with a kind of its own (the three lists are disjoint).
constexpr KnownExtension kKnownExtensions[] = {
    ext(".cdg", kKindKaraoke),  ext(".zip", kKindKaraoke),  ext(".kfn", kKindKaraoke),
    ext(".mp3", kKindAudio),    ext(".wav", kKindAudio),    ext(".flac", kKindAudio),   ext(".m4a", kKindAudio),
    ext(".aac", kKindAudio),    ext(".ogg", kKindAudio),    ext(".oga", kKindAudio),    ext(".opus", kKindAudio),
    ext(".wma", kKindAudio),    ext(".aif", kKindAudio),    ext(".aiff", kKindAudio),   ext(".alac", kKindAudio),
    ext(".vdjcache", kKindAudio),
    ext(".mp4", kKindVideo),    ext(".m4v", kKindVideo),    ext(".avi", kKindVideo),    ext(".mkv", kKindVideo),
    ext(".mov", kKindVideo),    ext(".wmv", kKindVideo),    ext(".mpg", kKindVideo),    ext(".mpeg", kKindVideo),
    ext(".flv", kKindVideo),    ext(".webm", kKindVideo),   ext(".vob", kKindVideo),    ext(".divx", kKindVideo),
};
}  // namespace

std::string_view kindOfFile(std::string_view path) { return kindOfElement(lastElement(path)); }

namespace {
std::string_view kindOfElement(std::string_view element) {
  const std::string_view dotted = extensionOf(element);
  if (dotted.size() < 2 || dotted.size() > 16) return kKindOther;  // no known extension is longer in any case
  char small[16];
  std::string_view lower;
  std::string wide;
  if (std::all_of(dotted.begin(), dotted.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (std::size_t i = 0; i < dotted.size(); ++i) {
      const char c = dotted[i];
      small[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    lower = std::string_view(small, dotted.size());
  } else {
    wide = util::toLower(dotted);
    lower = wide;
  }
  if (lower.size() < 2 || lower.size() > 9) return kKindOther;
  const std::uint64_t packed = packExtension(lower.substr(1));
  for (const auto& known : kKnownExtensions) {
    if (known.packed == packed) return known.kind;
  }
  return kKindOther;
}
}  // namespace

namespace {
// Splits a name (extension already removed) at its first " - " that is not at the
// very start.
DerivedNames splitName(std::string_view name) {
  const auto at = name.find(" - ", 1);
  if (at == std::string_view::npos) return DerivedNames{std::string(name), {}};
  return DerivedNames{std::string(strip(name.substr(at + 3))), std::string(strip(name.substr(0, at)))};
}
}  // namespace

DerivedNames deriveFromPath(std::string_view path) {
  std::string_view name = lastElement(path);
  name.remove_suffix(extensionOf(name).size());
  return splitName(name);
}

DerivedNames deriveKaraokeFromPath(std::string_view path) {
  std::string_view name = lastElement(path);
  name.remove_suffix(extensionOf(name).size());
  // Drop a leading disc number when at least two more parts follow it.
  const auto first = name.find(" - ");
  if (first != std::string_view::npos) {
    const auto second = name.find(" - ", first + 3);
    if (second != std::string_view::npos && matchesDiscNumber(strip(name.substr(0, first)))) {
      name.remove_prefix(first + 3);
    }
  }
  DerivedNames d = splitName(name);
  d.artist = normalizeArtistOrder(d.artist);
  return d;
}

bool hasSiblingCDG(std::string_view path) {
  const std::string_view ext = extensionOf(lastElement(path));
  if (ext.empty()) return false;
  std::string sibling(path.substr(0, path.size() - ext.size()));
  const std::size_t base = sibling.size();
  for (const char* e : {".cdg", ".CDG"}) {
    sibling.resize(base);
    sibling += e;
    std::error_code ec;
    if (fs::exists(platform::fsPath(sibling), ec)) return true;
  }
  return false;
}

bool hasKaraokeFlag(std::string_view flag) { return flagHasBit(flag, kKaraokeFlagBit); }
bool hasVideoFlag(std::string_view flag) { return flagHasBit(flag, kVideoFlagBit); }

bool matchesDiscNumber(std::string_view s) {
  // ^[A-Za-z]{1,6}[-_ ]?[0-9]{2,6}(?:[-_.][0-9]{1,3})?$ — every part is a run of one
  // class followed by a different class, so each run is taken whole.
  std::size_t i = 0;
  const std::size_t letters = runLength(s, i, isAsciiLetter);
  if (letters < 1 || letters > 6) return false;
  i += letters;
  if (i < s.size() && (s[i] == '-' || s[i] == '_' || s[i] == ' ')) ++i;
  const std::size_t digits = runLength(s, i, isAsciiDigit);
  if (digits < 2 || digits > 6) return false;
  i += digits;
  if (i == s.size()) return true;
  if (s[i] != '-' && s[i] != '_' && s[i] != '.') return false;
  ++i;
  const std::size_t tail = runLength(s, i, isAsciiDigit);
  return tail >= 1 && tail <= 3 && i + tail == s.size();
}

std::optional<std::size_t> matchStyleLabel(std::string_view s) {
  // (?i)^\s*(?:karaoke\s*[-:]?\s*)?in\s+the\s+style\s+of\s+
  std::size_t p = runLength(s, 0, isPatternSpace);
  std::size_t q = p;
  if (matchFoldedWord(s, q, "karaoke")) {
    q += runLength(s, q, isPatternSpace);
    if (q < s.size() && (s[q] == '-' || s[q] == ':')) ++q;
    q += runLength(s, q, isPatternSpace);
    p = q;  // "karaoke" cannot begin "in", so the optional part is taken when present
  }
  for (const std::string_view word : {"in", "the", "style", "of"}) {
    if (!matchFoldedWord(s, p, word)) return std::nullopt;
    const std::size_t gap = runLength(s, p, isPatternSpace);
    if (gap == 0) return std::nullopt;
    p += gap;
  }
  return p;
}

StyleLabelResult stripKaraokeStyleLabel(std::string_view artist) {
  if (const auto end = matchStyleLabel(artist)) {
    const std::string_view rest = strip(artist.substr(*end));
    if (!rest.empty()) return StyleLabelResult{std::string(rest), true};
  }
  return StyleLabelResult{std::string(artist), false};
}

std::string normalizeArtistOrder(std::string_view artist) {
  const std::string_view s = strip(artist);
  const auto comma = s.find(',');
  if (comma == std::string_view::npos || s.find(',', comma + 1) != std::string_view::npos) return std::string(s);
  const std::string_view last = strip(s.substr(0, comma));
  const std::string_view first = strip(s.substr(comma + 1));
  if (last.empty() || first.empty()) return std::string(s);
  if (containsAny(last, "&+/") || containsAny(first, "&+/")) return std::string(s);
  const std::string spaced = " " + lowerText(first) + " ";
  if (contains(spaced, " and ") || contains(spaced, " with ")) return std::string(s);
  if (countWords(first) >= 3) return std::string(s);
  std::string out(first);
  out += ' ';
  out += last;
  return out;
}

double tempoFromBeatLength(std::string_view beatSeconds) {
  const auto b = readNumber(beatSeconds);
  if (!b || *b <= 0) return 0;
  const double bpm = 60 / *b;
  if (!(bpm >= 40 && bpm <= 260)) return 0;
  return roundTempo(bpm);
}

std::int64_t durationFromLength(std::string_view lengthSeconds) {
  const double v = std::trunc(readNumber(lengthSeconds).value_or(0));
  constexpr double kMax = 9.2e18;
  if (v >= kMax) return static_cast<std::int64_t>(kMax);
  if (v <= -kMax) return -static_cast<std::int64_t>(kMax);
  return static_cast<std::int64_t>(v);
}

// ---- Extra fields ----------------------------------------------------------------------------

std::string fieldLabel(std::string_view key) {
  if (key == "user1") return "User 1";
  if (key == "user2") return "User 2";
  if (key == "comment") return "Comment";
  if (key.empty()) return {};
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(key.data());
  utf8proc_int32_t cp = 0;
  const utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(key.size()), &cp);
  if (n <= 0) return std::string(key);
  utf8proc_uint8_t up[4];
  const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_toupper(cp), up);
  std::string out(reinterpret_cast<const char*>(up), static_cast<std::size_t>(m));
  out += key.substr(static_cast<std::size_t>(n));
  return out;
}

std::vector<core::LibraryField> discoverFields(const std::vector<core::LibraryTrack>& tracks) {
  std::map<std::string, std::int64_t, std::less<>> counts;
  for (const auto& t : tracks) {
    for (const auto& [k, v] : t.Fields) {
      auto it = counts.try_emplace(k, 0).first;
      if (!strip(v).empty()) ++it->second;
    }
  }
  std::vector<core::LibraryField> fields;
  fields.reserve(counts.size());
  for (const auto& [k, n] : counts) fields.push_back(core::LibraryField{k, fieldLabel(k), n});
  std::stable_sort(fields.begin(), fields.end(),
                   [](const core::LibraryField& a, const core::LibraryField& b) { return a.Filled > b.Filled; });
  return fields;
}

// ---- Reading database files ------------------------------------------------------------------

util::Result<ParsedDatabase> parseDatabaseText(std::string document) {
  TextScan scan;
  if (auto bad = sniffDocument(document, scan)) return std::unexpected(libraryError("document", *bad));
  if (auto bad = scanText(document, scan, true)) return std::unexpected(libraryError("document", *bad));
  return decodeRich(document, "document", false);
}

util::Result<ParsedDatabase> parseDatabaseRich(const std::string& path) {
  auto buf = readDocument(path);
  if (!buf) return std::unexpected(buf.error());
  return decodeRich(*buf, path, true);
}

util::Result<ParsedTracks> parseDatabase(const std::string& path) {
  auto buf = readDocument(path);
  if (!buf) return std::unexpected(buf.error());
  ParsedTracks out;
  struct {
    std::vector<core::Track>& tracks;
    void restart() { tracks.clear(); }
    void reserve(std::size_t n) { tracks.reserve(n); }
    void add(SongTrack&& t, Extras&) {
      core::Track& tr = tracks.emplace_back();
      tr.Title = std::move(t.title);
      tr.Artist = std::move(t.artist);
      tr.DurationSec = t.durationSec;
      tr.FilePath = std::move(t.filePath);
      tr.BPM = t.bpm;
    }
  } collect{out.tracks};
  auto foreign = decodeDocument(*buf, path, false, true, collect);
  if (!foreign) return std::unexpected(foreign.error());
  out.skippedForeign = *foreign;
  return out;
}

std::vector<std::string> defaultDatabasePaths() {
  const auto local = platform::getEnv("LOCALAPPDATA");
  if (!local || local->empty()) return {};
  return {platform::utf8Path(platform::fsPath(*local) / "VirtualDJ" / "database.xml")};
}

std::vector<std::string> dbPaths(const std::vector<std::string>& configured) {
  return configured.empty() ? defaultDatabasePaths() : configured;
}

std::optional<util::Time> modTimeOf(const std::string& path) {
  std::error_code ec;
  const auto ft = fs::last_write_time(platform::fsPath(path), ec);
  if (ec) return std::nullopt;
  return util::Time::fromSys(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(ft)));
}

util::Time newestMod(const std::vector<std::string>& paths) {
  util::Time newest;
  for (const auto& p : paths) {
    if (const auto t = modTimeOf(p); t && *t > newest) newest = *t;
  }
  return newest;
}

std::int64_t applyStreamingPolicy(std::vector<core::Track>& tracks, bool includeStreaming) {
  if (includeStreaming) return 0;
  const auto removed = std::erase_if(tracks, [](const core::Track& t) { return remoteRef(t.FilePath); });
  return static_cast<std::int64_t>(removed);
}

// ---- Searching -------------------------------------------------------------------------------

double scoreTrack(std::string_view qt, std::string_view qa, std::int64_t queryDurationSec, std::string_view nt,
                  std::string_view na, std::int64_t trackDurationSec, bool remote) {
  double score = 0;
  if (!qt.empty()) {
    if (nt == qt) {
      score += 3;
    } else if (contains(nt, qt)) {
      score += 1.5;
    }
  }
  if (!qa.empty()) {
    if (na == qa) {
      score += 2;
    } else if (contains(na, qa)) {
      score += 1;
    }
  }
  if (queryDurationSec > 0 && trackDurationSec > 0) {
    const std::uint64_t diff = queryDurationSec > trackDurationSec
                                   ? static_cast<std::uint64_t>(queryDurationSec) - static_cast<std::uint64_t>(trackDurationSec)
                                   : static_cast<std::uint64_t>(trackDurationSec) - static_cast<std::uint64_t>(queryDurationSec);
    if (diff <= 2) {
      score += 2;
    } else if (diff <= 5) {
      score += 1;
    } else if (diff > 15) {
      score -= 1.5;
    }
  }
  if (!remote) score += 0.25;
  return score;
}

core::TrackMapping mappingForTrack(const core::Track& track, util::Time now) {
  core::TrackMapping m;
  m.Adapter = std::string(kAdapterName);
  m.AdapterVersion = std::string(core::kAdapterVersion);
  m.FilePath = track.FilePath;
  m.Title = track.Title;
  m.Artist = track.Artist;
  m.DurationSec = track.DurationSec;
  m.LastVerified = now;
  m.Status = std::string(core::mapping::kValid);
  return m;
}

void markMissingResults(std::vector<core::TrackSearchResult>& results) {
  for (auto& r : results) {
    const std::string& path = r.Track.FilePath;
    if (path.empty() || remoteRef(path)) continue;
    if (fileIsGone(path)) r.Mapping.Status = std::string(core::mapping::kMissing);
  }
  std::stable_partition(results.begin(), results.end(), [](const core::TrackSearchResult& r) {
    return r.Mapping.Status != core::mapping::kMissing;
  });
}

LibraryIndex::LibraryIndex(std::vector<core::Track> tracks) : tracks_(std::move(tracks)) {
  const std::size_t n = tracks_.size();
  remote_.reserve(n);
  titleAt_.reserve(n + 1);
  artistAt_.reserve(n + 1);
  // A normalised text is never longer than the text itself.
  std::size_t titleBytes = 0;
  std::size_t artistBytes = 0;
  for (const auto& t : tracks_) {
    titleBytes += t.Title.size() + 1;
    artistBytes += t.Artist.size() + 1;
  }
  titles_.reserve(titleBytes);
  artists_.reserve(artistBytes);
  std::string buf;
  for (const auto& t : tracks_) {
    remote_.push_back(remoteRef(t.FilePath) ? 1 : 0);
    titleAt_.push_back(titles_.size());
    textmatch::NormalizeTitleInto(t.Title, buf);
    titles_ += buf;
    titles_ += '\n';
    artistAt_.push_back(artists_.size());
    textmatch::NormalizeInto(t.Artist, buf);
    artists_ += buf;
    artists_ += '\n';
    if (remote_.back() != 0) remotePaths_.emplace_back(t.FilePath);
  }
  titleAt_.push_back(titles_.size());
  artistAt_.push_back(artists_.size());
  titles_.shrink_to_fit();
  artists_.shrink_to_fit();
  std::sort(remotePaths_.begin(), remotePaths_.end());
}

std::string_view LibraryIndex::titleAt(std::size_t i) const {
  return std::string_view(titles_).substr(titleAt_[i], titleAt_[i + 1] - titleAt_[i] - 1);
}

std::string_view LibraryIndex::artistAt(std::size_t i) const {
  return std::string_view(artists_).substr(artistAt_[i], artistAt_[i + 1] - artistAt_[i] - 1);
}

bool LibraryIndex::hasRemotePath(std::string_view path) const {
  return std::binary_search(remotePaths_.begin(), remotePaths_.end(), path);
}

std::vector<core::TrackSearchResult> LibraryIndex::search(const core::TrackSearchQuery& query, util::Time now) const {
  const std::string qt = textmatch::NormalizeTitle(query.Title);
  const std::string qa = textmatch::Normalize(query.Artist);
  const std::size_t n = tracks_.size();

  // Candidates, in library order.
  std::vector<std::uint32_t> candidates;
  if (qt.empty() && qa.empty()) {
    candidates.resize(n);
    for (std::size_t i = 0; i < n; ++i) candidates[i] = static_cast<std::uint32_t>(i);
  } else {
    std::vector<std::uint32_t> byTitle;
    std::vector<std::uint32_t> byArtist;
    if (!qt.empty()) findAll(titles_, titleAt_, qt, byTitle);
    if (!qa.empty()) findAll(artists_, artistAt_, qa, byArtist);
    candidates.reserve(byTitle.size() + byArtist.size());
    std::set_union(byTitle.begin(), byTitle.end(), byArtist.begin(), byArtist.end(), std::back_inserter(candidates));
  }

  struct Scored {
    double score;
    std::uint32_t idx;
  };
  std::vector<Scored> scored;
  scored.reserve(candidates.size());
  for (const std::uint32_t i : candidates) {
    scored.push_back(Scored{scoreTrack(qt, qa, query.DurationSec, titleAt(i), artistAt(i), tracks_[i].DurationSec,
                                       remote_[i] != 0),
                            i});
  }
  const std::int64_t limit = query.Limit > 0 ? query.Limit : kDefaultSearchLimit;
  const std::size_t keep = std::min(scored.size(), static_cast<std::size_t>(limit));
  // Best first; library order among equal scores.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                    [](const Scored& a, const Scored& b) { return a.score > b.score || (a.score == b.score && a.idx < b.idx); });
  std::vector<core::TrackSearchResult> results;
  results.reserve(keep);
  for (std::size_t k = 0; k < keep; ++k) {
    const core::Track& t = tracks_[scored[k].idx];
    results.push_back(core::TrackSearchResult{scored[k].score, t, mappingForTrack(t, now)});
  }
  return results;
}

// ---- The library -----------------------------------------------------------------------------

Library::Library(std::vector<std::string> databasePaths, bool includeStreaming, std::shared_ptr<util::Clock> clock,
                 log::Logger logger)
    : clock_(clock ? std::move(clock) : util::systemClock()), logger_(std::move(logger)) {
  util::MutexLock lock(mu_);
  paths_ = dbPaths(databasePaths);
  includeStreaming_ = includeStreaming;
}

void Library::Reconfigure(std::vector<std::string> databasePaths, bool includeStreaming) {
  std::vector<std::string> paths = dbPaths(databasePaths);
  util::MutexLock lock(mu_);
  if (paths == paths_ && includeStreaming == includeStreaming_) return;
  paths_ = std::move(paths);
  includeStreaming_ = includeStreaming;
  ++configGen_;
  stale_ = true;
}

std::int64_t Library::Load() {
  util::MutexLock loading(loadMu_);
  return loadHoldingLoadLock();
}

std::int64_t Library::loadHoldingLoadLock() {
  std::vector<std::string> paths;
  bool includeStreaming = true;
  std::uint64_t gen = 0;
  bool hadList = false;
  std::function<void()> beforeRead;
  {
    util::MutexLock lock(mu_);
    paths = paths_;
    includeStreaming = includeStreaming_;
    gen = configGen_;
    hadList = loaded_;
    beforeRead = std::exchange(beforeRead_, nullptr);
  }

  // The modification times are taken before reading, so that a file rewritten while
  // it is read is newer than the stamp and read again by the next search.
  std::vector<std::optional<util::Time>> mods;
  mods.reserve(paths.size());
  util::Time newest;
  for (const auto& p : paths) {
    mods.push_back(modTimeOf(p));
    if (mods.back() && *mods.back() > newest) newest = *mods.back();
  }
  if (beforeRead) beforeRead();

  ParsedTracks all;
  struct Failure {
    std::string path;
    util::Time mod;
    util::Error err;
  };
  std::vector<Failure> failures;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto parsed = parseDatabase(paths[i]);
    if (!parsed) {
      // A file that is not there contributes nothing; one that is there but cannot be
      // read is most likely being rewritten.
      if (mods[i]) failures.push_back(Failure{paths[i], *mods[i], parsed.error()});
      continue;
    }
    all.skippedForeign += parsed->skippedForeign;
    if (all.tracks.empty()) {
      all.tracks = std::move(parsed->tracks);
    } else {
      all.tracks.insert(all.tracks.end(), std::make_move_iterator(parsed->tracks.begin()),
                        std::make_move_iterator(parsed->tracks.end()));
    }
  }
  const bool keepPrevious = hadList && !failures.empty();
  std::shared_ptr<const LibraryIndex> index;
  std::int64_t skipped = 0;
  if (!keepPrevious) {
    skipped = all.skippedForeign + applyStreamingPolicy(all.tracks, includeStreaming);
    index = std::make_shared<const LibraryIndex>(std::move(all.tracks));
  }

  std::int64_t kept = 0;
  std::vector<const Failure*> report;
  {
    util::MutexLock lock(mu_);
    ++loads_;
    if (keepPrevious) {
      kept = index_ ? static_cast<std::int64_t>(index_->size()) : 0;
    } else {
      index_ = index;
      loaded_ = true;
      // A load that met an unreadable file leaves no stamp, so the next search tries again.
      modTime_ = failures.empty() ? newest : util::Time{};
      skipped_ = skipped;
      stale_ = gen != configGen_;
      kept = static_cast<std::int64_t>(index->size());
    }
    for (const auto& f : failures) {
      const auto seen = std::find_if(warned_.begin(), warned_.end(), [&](const auto& w) { return w.first == f.path; });
      if (seen != warned_.end() && seen->second == f.mod) continue;
      if (seen != warned_.end()) {
        seen->second = f.mod;
      } else {
        warned_.emplace_back(f.path, f.mod);
      }
      report.push_back(&f);
    }
    std::erase_if(warned_, [&](const auto& w) {
      return std::none_of(failures.begin(), failures.end(), [&](const Failure& f) { return f.path == w.first; });
    });
  }
  for (const Failure* f : report) {
    logger_.warn("virtualdj_library_read_failed",
                 {{"path", f->path}, {"err", f->err}, {"keptPrevious", keepPrevious}, {"tracks", kept}});
  }
  if (!keepPrevious) logger_.info("virtualdj_library_loaded", {{"tracks", kept}, {"skipped", skipped}});
  // Reading made many short-lived blocks (and perhaps dropped the previous list): the
  // memory goes back to the system rather than staying with the allocator.
  platform::releaseFreeMemory();
  return kept;
}

void Library::refreshIfStale() {
  std::vector<std::string> paths;
  util::Time stamp;
  std::int64_t seen = 0;
  bool reload = false;
  {
    util::MutexLock lock(mu_);
    seen = loads_;
    reload = !loaded_ || stale_;
    if (!reload) {
      paths = paths_;
      stamp = modTime_;
    }
  }
  if (!reload && newestMod(paths) <= stamp) return;
  util::MutexLock loading(loadMu_);
  {
    util::MutexLock lock(mu_);
    if (loads_ != seen) return;  // another caller reloaded while this one waited
  }
  loadHoldingLoadLock();
}

std::vector<core::TrackSearchResult> Library::Search(const core::TrackSearchQuery& query) {
  refreshIfStale();
  std::shared_ptr<const LibraryIndex> index;
  {
    util::MutexLock lock(mu_);
    index = index_;
  }
  if (!index) return {};
  auto results = index->search(query, clock_->now());
  markMissingResults(results);
  return results;
}

core::MappingStatus Library::Verify(const core::TrackMapping& mapping) const {
  const std::string& path = mapping.FilePath;
  if (path.empty()) return std::string(core::mapping::kUnverified);
  if (!remoteRef(path)) return std::string(fileExists(path) ? core::mapping::kValid : core::mapping::kMissing);
  std::shared_ptr<const LibraryIndex> index;
  {
    util::MutexLock lock(mu_);
    if (!loaded_) return std::string(core::mapping::kUnverified);
    index = index_;
  }
  const bool cached = index && index->hasRemotePath(path);
  return std::string(cached ? core::mapping::kValid : core::mapping::kMissing);
}

core::LibraryListing Library::Listing() const {
  std::vector<std::string> paths;
  bool includeStreaming = true;
  {
    util::MutexLock lock(mu_);
    paths = paths_;
    includeStreaming = includeStreaming_;
  }
  core::LibraryListing listing;
  for (const auto& p : paths) {
    auto parsed = parseDatabaseRich(p);
    if (!parsed) {
      if (!parsed.error().is(util::kNotFound)) {
        logger_.debug("virtualdj_library_listing_skipped_file", {{"path", p}, {"err", parsed.error()}});
      }
      continue;
    }
    for (auto& t : parsed->tracks) {
      if (t.Streaming && !includeStreaming) continue;
      listing.tracks.push_back(std::move(t));
    }
  }
  listing.fields = discoverFields(listing.tracks);
  return listing;
}

LibraryStats Library::Stats() const {
  util::MutexLock lock(mu_);
  return LibraryStats{loaded_, index_ ? static_cast<std::int64_t>(index_->size()) : 0, skipped_, modTime_};
}

std::string Library::FilesStamp() const {
  std::vector<std::string> paths;
  std::string stamp;
  {
    util::MutexLock lock(mu_);
    paths = paths_;
    stamp = std::to_string(configGen_) + (includeStreaming_ ? "+" : "-");
  }
  for (const auto& p : paths) {
    std::error_code ec;
    const auto size = fs::file_size(platform::fsPath(p), ec);
    const auto mod = fs::last_write_time(platform::fsPath(p), ec);
    stamp += '\n';
    stamp += p;
    if (ec) {
      stamp += "\tabsent";
      continue;
    }
    stamp += '\t' + std::to_string(mod.time_since_epoch().count()) + '\t' + std::to_string(size);
  }
  return stamp;
}

std::vector<std::string> Library::Paths() const {
  util::MutexLock lock(mu_);
  return paths_;
}

void Library::TEST_BeforeNextRead(std::function<void()> fn) {
  util::MutexLock lock(mu_);
  beforeRead_ = std::move(fn);
}

std::int64_t Library::TEST_Loads() const {
  util::MutexLock lock(mu_);
  return loads_;
}

}  // namespace bridge::adapters::virtualdj
