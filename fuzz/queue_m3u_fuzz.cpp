// libFuzzer target for the queue playlist file of continuous play over MIDI: any
// bytes as the file's text, read as the Bridge reads it back after the DJ software
// or an editor touched it. A file is refused with a "playlist: " message or read
// into rows that the rest of the program can rely on: a path on one line, a singer
// and a label without line breaks, never a negative duration.
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/midi/queue.h"

namespace {

bool hasBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace playlist = bridge::adapters::midi::playlist;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = playlist::Parse(text);
  if (!rows) {
    if (rows.error().message().rfind("playlist: ", 0) != 0) __builtin_trap();
    return 0;
  }
  for (const playlist::Track& row : *rows) {
    if (row.Path.empty() || row.Path.find('\n') != std::string::npos || row.Path.back() == '\r') __builtin_trap();
    if (hasBreak(row.Singer) || row.Singer.find(" | ") != std::string::npos) __builtin_trap();
    if (row.Singer != playlist::sanitizeSinger(row.Singer)) __builtin_trap();
    if (row.DurationSec < 0) __builtin_trap();
    const std::string label = playlist::sanitizeLabel(playlist::display(row));
    if (hasBreak(label)) __builtin_trap();
  }
  return 0;
}
