#include "adapters/midi/text.h"

#include <cstdint>

#include "util/unicode.h"

namespace bridge::adapters::midi {
namespace {

// v / unit with its fraction, trailing zeros dropped: 312500000 / 1000000 → "312.5".
std::string withFraction(std::uint64_t v, std::uint64_t unit) {
  std::string out = std::to_string(v / unit);
  std::uint64_t frac = v % unit;
  if (frac == 0) return out;
  std::string digits;
  for (std::uint64_t u = unit / 10; u > 0; u /= 10) {
    digits += static_cast<char>('0' + (frac / u) % 10);
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string compactDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // Magnitude without overflow for the smallest value.
  const std::uint64_t v = negative ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (v < 1'000) {
    out = std::to_string(v) + "ns";
  } else if (v < 1'000'000) {
    out = withFraction(v, 1'000) + "\u00b5s";
  } else if (v < 1'000'000'000) {
    out = withFraction(v, 1'000'000) + "ms";
  } else {
    const std::uint64_t secNs = v % 60'000'000'000ULL;
    const std::uint64_t minutes = v / 60'000'000'000ULL;
    out = withFraction(secNs, 1'000'000'000) + "s";
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::string normalizeTrackPath(std::string_view path) {
  std::string p(util::trimSpace(path));
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return util::toLower(p);
}

std::string_view fileNameOf(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace bridge::adapters::midi
