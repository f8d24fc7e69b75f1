// Wall-clock time as records carry it: UTC, nanosecond precision, with a zero
// value (0001-01-01T00:00:00Z) for "never set".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace bridge::util {

class Time {
 public:
  // Seconds from the Unix epoch to 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroUnixSec = -62135596800;

  Time() = default;  // the zero time
  static Time fromUnix(std::int64_t sec, std::int32_t nsec = 0);
  static Time fromSys(std::chrono::system_clock::time_point tp);

  bool isZero() const { return sec_ == kZeroUnixSec && nsec_ == 0; }
  std::int64_t unixSec() const { return sec_; }
  std::int32_t nanos() const { return nsec_; }
  std::chrono::system_clock::time_point toSys() const;

  Time add(std::chrono::nanoseconds d) const;
  // this - other
  std::chrono::nanoseconds sub(Time other) const;

  auto operator<=>(const Time&) const = default;

 private:
  std::int64_t sec_ = kZeroUnixSec;
  std::int32_t nsec_ = 0;  // 0..999'999'999
};

// RFC 3339 in UTC with fractional seconds, trailing zeros (and a bare dot) dropped:
// "2024-05-01T12:00:00.5Z", "0001-01-01T00:00:00Z".
std::string formatRFC3339(Time t);

// Reads RFC 3339 text with any offset and up to nine fractional digits.
Result<Time> parseRFC3339(std::string_view text);

}  // namespace bridge::util
