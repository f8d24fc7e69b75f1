// libFuzzer target for the VirtualDJ database reader: arbitrary bytes as the
// text of a database.xml, through parseDatabaseText and, when the document is
// accepted, discoverFields over its tracks.
//
// The reader looks beside relative song paths for ".cdg" files, so an input may
// list the folder that a relative path names; nothing is ever written.
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/virtualdj/library.h"

namespace {

// Touches every byte the reader hands out so that the sanitizers see it.
std::uint64_t digest(std::string_view s, std::uint64_t h) {
  h = h * 31 + s.size();
  for (unsigned char c : s) h = h * 31 + c;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vdj = bridge::adapters::virtualdj;
  auto parsed = vdj::parseDatabaseText(std::string(reinterpret_cast<const char*>(data), size));
  volatile std::uint64_t sink = 0;
  if (!parsed) {
    sink = sink + digest(parsed.error().message(), 1);
    return 0;
  }
  std::uint64_t h = static_cast<std::uint64_t>(parsed->skippedForeign);
  for (const auto& t : parsed->tracks) {
    h = digest(t.FilePath, h);
    h = digest(t.Title, h);
    h = digest(t.Artist, h);
    h = digest(t.Kind, h);
    h = h * 31 + static_cast<std::uint64_t>(t.DurationSec) + static_cast<std::uint64_t>(t.BPM * 10);
    for (const auto& [k, v] : t.Fields) h = digest(v, digest(k, h));
  }
  for (const auto& f : vdj::discoverFields(parsed->tracks)) {
    h = digest(f.Label, digest(f.Key, h)) + static_cast<std::uint64_t>(f.Filled);
  }
  sink = sink + h;
  return 0;
}
