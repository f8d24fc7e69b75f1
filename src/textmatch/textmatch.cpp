#include "textmatch/textmatch.h"

#include <utf8proc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bridge::textmatch {
namespace {

// The accent-folding table: each lower-case letter and the ASCII letter it folds to.
struct Fold {
  char32_t letter;
  char to;
};
constexpr Fold kFolds[] = {
    // à á â ã ä å ā ă ą
    {0x00E0, 'a'}, {0x00E1, 'a'}, {0x00E2, 'a'}, {0x00E3, 'a'}, {0x00E4, 'a'}, {0x00E5, 'a'}, {0x0101, 'a'},
    {0x0103, 'a'}, {0x0105, 'a'},
    // è é ê ë ē ĕ ė ę ě
    {0x00E8, 'e'}, {0x00E9, 'e'}, {0x00EA, 'e'}, {0x00EB, 'e'}, {0x0113, 'e'}, {0x0115, 'e'}, {0x0117, 'e'},
    {0x0119, 'e'}, {0x011B, 'e'},
    // ì í î ï ĩ ī ĭ į ı
    {0x00EC, 'i'}, {0x00ED, 'i'}, {0x00EE, 'i'}, {0x00EF, 'i'}, {0x0129, 'i'}, {0x012B, 'i'}, {0x012D, 'i'},
    {0x012F, 'i'}, {0x0131, 'i'},
    // ò ó ô õ ö ø ō ŏ ő
    {0x00F2, 'o'}, {0x00F3, 'o'}, {0x00F4, 'o'}, {0x00F5, 'o'}, {0x00F6, 'o'}, {0x00F8, 'o'}, {0x014D, 'o'},
    {0x014F, 'o'}, {0x0151, 'o'},
    // ù ú û ü ũ ū ŭ ů ű ų
    {0x00F9, 'u'}, {0x00FA, 'u'}, {0x00FB, 'u'}, {0x00FC, 'u'}, {0x0169, 'u'}, {0x016B, 'u'}, {0x016D, 'u'},
    {0x016F, 'u'}, {0x0171, 'u'}, {0x0173, 'u'},
    // ç ć ĉ ċ č
    {0x00E7, 'c'}, {0x0107, 'c'}, {0x0109, 'c'}, {0x010B, 'c'}, {0x010D, 'c'},
    // ñ ń ņ ň
    {0x00F1, 'n'}, {0x0144, 'n'}, {0x0146, 'n'}, {0x0148, 'n'},
    // ý ÿ ŷ
    {0x00FD, 'y'}, {0x00FF, 'y'}, {0x0177, 'y'},
    // š ś ş
    {0x0161, 's'}, {0x015B, 's'}, {0x015F, 's'},
    // ž ź ż
    {0x017E, 'z'}, {0x017A, 'z'}, {0x017C, 'z'},
    // đ ð
    {0x0111, 'd'}, {0x00F0, 'd'},
    // þ
    {0x00FE, 't'},
    // ß
    {0x00DF, 's'},
};

// Every folded letter lies in this block, so one dense array answers a lookup.
constexpr char32_t kFoldFirst = 0x00C0;
constexpr char32_t kFoldEnd = 0x0180;

constexpr std::array<char, kFoldEnd - kFoldFirst> buildFoldIndex() {
  std::array<char, kFoldEnd - kFoldFirst> index{};
  for (const Fold& f : kFolds) index[f.letter - kFoldFirst] = f.to;
  return index;
}
constexpr auto kFoldIndex = buildFoldIndex();

constexpr std::string_view kMediaWords[] = {"official", "music",      "lyric", "lyrics", "video", "audio",
                                            "visualizer", "visualiser", "with",  "hd",     "hq",    "4k",
                                            "1080p",    "720p",       "high",  "quality", "full"};
constexpr std::string_view kMediaKinds[] = {"video", "audio", "visualizer", "visualiser", "lyric", "lyrics"};
// The longest media word; a longer word cannot be one.
constexpr std::size_t kLongestMediaWord = 10;

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Each ASCII character in its normalised form: the lower-case letter or the digit,
// or '\0' for a character that is not kept.
constexpr std::array<char, 128> buildAsciiIndex() {
  std::array<char, 128> index{};
  for (int c = 0; c < 128; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) index[c] = static_cast<char>(c);
    if (c >= 'A' && c <= 'Z') index[c] = static_cast<char>(c - 'A' + 'a');
  }
  return index;
}
constexpr auto kAsciiIndex = buildAsciiIndex();

// Walks text letter by letter in its normalised form: sink(c) for each kept ASCII
// letter or digit (lower case, accents folded), sink('\0') for each character
// that is not kept (one call per character or invalid byte).
template <class Sink>
void walk(std::string_view text, Sink&& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      sink(kAsciiIndex[b]);
      ++p;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, end - p, &cp);
    if (n <= 0) {
      sink('\0');  // an invalid byte
      ++p;
      continue;
    }
    p += n;
    const utf8proc_int32_t lower = utf8proc_tolower(cp);
    if (lower < 0x80) {  // such as the Kelvin sign, whose lower case is k
      const char c = static_cast<char>(lower);
      sink(isAsciiAlnum(c) ? c : '\0');
      continue;
    }
    const auto folded = FoldAccent(static_cast<char32_t>(lower));
    sink(folded ? *folded : '\0');
  }
}

bool isOneOf(std::string_view word, std::span<const std::string_view> set) {
  for (const auto w : set) {
    if (w == word) return true;
  }
  return false;
}

// Removes trailing spaces and tabs.
std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<char> FoldAccent(char32_t letter) {
  if (letter < kFoldFirst || letter >= kFoldEnd) return std::nullopt;
  const char c = kFoldIndex[letter - kFoldFirst];
  if (c == '\0') return std::nullopt;
  return c;
}

void NormalizeInto(std::string_view text, std::string& out) {
  // Every byte of the text gives at most one character of the result.
  out.resize_and_overwrite(text.size(), [&](char* buf, std::size_t) {
    std::size_t n = 0;
    bool gap = false;
    walk(text, [&](char c) {
      if (c == '\0') {
        gap = true;
        return;
      }
      if (gap && n > 0) buf[n++] = ' ';
      gap = false;
      buf[n++] = c;
    });
    return n;
  });
}

std::string Normalize(std::string_view text) {
  std::string out;
  NormalizeInto(text, out);
  return out;
}

bool isMediaDescriptor(std::string_view text) {
  // Walks the normalised words without building the normalised text.
  char word[kLongestMediaWord];
  std::size_t len = 0;
  bool overlong = false;
  bool allMedia = true;
  bool anyKind = false;
  bool anyWord = false;
  auto endWord = [&] {
    if (len == 0 && !overlong) return;
    anyWord = true;
    const std::string_view w(word, len);
    if (overlong || !isOneOf(w, kMediaWords)) allMedia = false;
    if (!overlong && isOneOf(w, kMediaKinds)) anyKind = true;
    len = 0;
    overlong = false;
  };
  walk(text, [&](char c) {
    if (c == '\0') {
      endWord();
      return;
    }
    if (len == kLongestMediaWord) {
      overlong = true;
    } else if (!overlong) {
      word[len++] = c;
    }
  });
  endWord();
  return anyWord && allMedia && anyKind;
}

std::string_view StripMediaSuffix(std::string_view text) {
  for (;;) {
    text = trimRightBlanks(text);
    if (text.empty()) return text;
    char open = 0;
    if (text.back() == ')') {
      open = '(';
    } else if (text.back() == ']') {
      open = '[';
    } else {
      return text;
    }
    const std::size_t at = text.rfind(open);
    if (at == std::string_view::npos || at == 0) return text;
    if (!isMediaDescriptor(text.substr(at + 1, text.size() - at - 2))) return text;
    text = text.substr(0, at);
  }
}

void NormalizeTitleInto(std::string_view text, std::string& out) { NormalizeInto(StripMediaSuffix(text), out); }

std::string NormalizeTitle(std::string_view text) { return Normalize(StripMediaSuffix(text)); }

}  // namespace bridge::textmatch
