#include "adapters/virtualdj/protocol.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include "util/path.h"
#include "util/unicode.h"

namespace bridge::adapters::virtualdj {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// x in fixed notation, the shortest text that reads back as x.
std::string shortestFixed(double x) {
  std::array<char, 400> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf.data(), end);
}

}  // namespace

std::string encodeQueryComponent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string requestTarget(std::string_view path, std::string_view script) {
  std::string t = "/";
  t += path;
  t += "?script=";
  t += encodeQueryComponent(script);
  return t;
}

std::string buildBaseURL(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return "http://" + h + ":" + std::to_string(port);
}

bool boolOf(std::string_view reply) {
  const std::string v = util::toLower(util::trimSpace(reply));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::optional<double> readDecimal(std::string_view reply) {
  std::string_view s = util::trimSpace(reply);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

double atof(std::string_view reply) { return readDecimal(reply).value_or(0); }

std::int64_t atoiSec(std::string_view reply) {
  const double v = std::trunc(atof(reply));
  constexpr double kMax = 9.2e18;
  if (v >= kMax) return static_cast<std::int64_t>(kMax);
  if (v <= -kMax) return -static_cast<std::int64_t>(kMax);
  return static_cast<std::int64_t>(v);
}

bool samePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return util::equalFold(util::cleanWindowsPath(a), util::cleanWindowsPath(b));
}

std::string formatFloat(double x) { return shortestFixed(x); }

double round1(double x) {
  if (!std::isfinite(x)) return x;
  const bool negative = std::signbit(x);
  const std::string s = shortestFixed(std::fabs(x));
  const auto dot = s.find('.');
  if (dot == std::string::npos || s.size() - dot <= 2) return x;
  // The whole part and the first decimal as one run of digits, raised by one unit
  // of the last place when the next decimal is 5 or more.
  std::string digits = s.substr(0, dot) + s[dot + 1];
  if (s[dot + 2] >= '5') {
    std::size_t i = digits.size();
    while (i > 0) {
      --i;
      if (digits[i] == '9') {
        digits[i] = '0';
        if (i == 0) digits.insert(digits.begin(), '1');
      } else {
        ++digits[i];
        break;
      }
    }
  }
  const std::string text = digits.substr(0, digits.size() - 1) + "." + digits.back();
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return negative ? -v : v;
}

bool neverSent(const util::Error& err) { return err.is(kRefusedCode) || err.is(kNotSentCode); }

bool isTimeout(const util::Error& err) {
  return err.is(kTimeoutCode) || err.is(util::kDeadlineExceeded);
}

bool isAcceptedButSilent(const util::Error* err) {
  if (err == nullptr || err->is(kRefusedCode)) return false;
  return isTimeout(*err);
}

int statusOfRawAnswer(std::string_view bytes) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < bytes.size() && fields.size() < 2) {
    while (i < bytes.size() && isAsciiSpace(bytes[i])) ++i;
    const std::size_t start = i;
    while (i < bytes.size() && !isAsciiSpace(bytes[i])) ++i;
    if (i > start) fields.push_back(bytes.substr(start, i - start));
  }
  if (fields.size() < 2 || !fields[0].starts_with("HTTP/")) return 0;
  const std::string_view code = fields[1];
  if (code.empty() || code.size() > 9) return 0;
  int v = 0;
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
  if (ec != std::errc() || end != code.data() + code.size() || v < 0) return 0;
  return v;
}

bool isRemoteRef(std::string_view location) {
  const auto pos = location.find("://");
  if (pos == std::string_view::npos || pos == 0) return false;
  for (const char ch : location.substr(0, pos)) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool isForeignPath(std::string_view path) { return util::trimSpace(path).starts_with("/"); }

}  // namespace bridge::adapters::virtualdj
