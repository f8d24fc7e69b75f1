/*
 * Builds the three-byte MIDI messages for buttons and pitch, and brings deck names, software names
 * and settings into the forms the adapter works with. The functions keep no state, so the order of
 * calls does not matter. The message builders check the channel and mask data bytes themselves and
 * do not rely on normalizeConfig having run.
 */
#include "adapters/midi/protocol.h"

#include <algorithm>
#include <cmath>

namespace bridge::adapters::midi {
namespace {

std::uint8_t statusByte(int kind, int channel) {
  // Channels 1…16 travel as 0…15 in the low four bits: kind 0x90 on channel 3 gives 0x92.
  const int ch = (channel >= 1 && channel <= 16) ? channel - 1 : 0;
  return static_cast<std::uint8_t>(kind | ch);
}

std::uint8_t data7(int v) { return static_cast<std::uint8_t>(v & 0x7F); }

}  // namespace

ShortMsg noteOn(int channel, int note) { return {statusByte(0x90, channel), data7(note), 127}; }

ShortMsg noteOff(int channel, int note) { return {statusByte(0x80, channel), data7(note), 0}; }

ShortMsg controlChange(int channel, int control, int value) {
  return {statusByte(0xB0, channel), data7(control), data7(value)};
}

int pitchValue(double percent, double range) {
  if (!(range > 0)) range = kDefaultPitchRange;
  if (std::isnan(percent)) return 64;
  const double a = percent / range;
  // The two factors let both ends be reached around a centre of 64: with range 8, -8 gives 0, +4
  // gives 95.5 and so 96, and +8 gives 127.
  const double v = a < 0 ? 64 + a * 64 : 64 + a * 63;
  return static_cast<int>(std::clamp(std::round(v), 0.0, 127.0));
}

std::optional<int> deckNum(std::string_view deck, int deckCount) {
  // Nine digits always fit an int, so the sum below can't overflow. Leading zeros pass: "02" is
  // deck 2.
  if (deck.empty() || deck.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : deck) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > deckCount) return std::nullopt;
  return n;
}

std::string softwareDisplayName(std::string_view software) {
  if (software == "djay") return "djay Pro";
  if (software == "serato") return "Serato";
  if (software == "traktor") return "Traktor";
  if (software == "rekordbox") return "rekordbox";
  return "Generic MIDI";
}

std::string LabelFor(std::string_view software) {
  if (software == "djay" || software == "serato" || software == "traktor" || software == "rekordbox") {
    return softwareDisplayName(software);
  }
  return {};
}

bool ShipsMappingFor(std::string_view software) { return software == kDjay; }

PlayStateStyle FeedbackStyleFor(std::string_view software) { return software == kDjay ? StyleLED : StyleState; }

config::MIDIConfig normalizeConfig(config::MIDIConfig cfg) {
  cfg.DeckCount = std::clamp(cfg.DeckCount, kMinDecks, kMaxDecks);
  if (cfg.Channel < 1 || cfg.Channel > 16) cfg.Channel = 1;
  if (!(cfg.PitchRangePercent > 0) || !std::isfinite(cfg.PitchRangePercent)) {
    cfg.PitchRangePercent = kDefaultPitchRange;
  }
  // Must follow the clamping of the deck count: with 9 decks set, the count is 4 by now, and a
  // continuous deck of 5 becomes 1.
  if (cfg.ContinuousDeck <= 0 || cfg.ContinuousDeck > cfg.DeckCount) cfg.ContinuousDeck = 1;
  return cfg;
}

}  // namespace bridge::adapters::midi
