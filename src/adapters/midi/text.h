// Small text helpers shared by the queue file, the cursor loader and auto-advance:
// durations in their compact form and track paths in comparable form.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace bridge::adapters::midi {

// A duration the way messages show it: "5s", "312.5ms", "2m30s", "1h0m5s", "0s".
std::string compactDuration(std::chrono::nanoseconds d);

// A track path in the form two paths are compared in: surrounding white space
// removed, every "\" turned into "/", lower case.
std::string normalizeTrackPath(std::string_view path);

// The last part of a path, after the last "/" or "\".
std::string_view fileNameOf(std::string_view path);

}  // namespace bridge::adapters::midi
