// The plain-MIDI wire format the DJ maps in the DJ software: which note or
// control change stands for which deck button, how a pitch percent becomes a
// control value, how a button press is sent; the DJ software labels; and the
// settings with the values the adapter keeps.
//
//   deck d (1…4)          note / control        data 2
//   play                  note 16·d             127, then 0
//   pause                 note 16·d + 1         127, then 0
//   cue to the start      note 16·d + 2         127, then 0
//   unload                note 16·d + 3         127, then 0
//   pitch                 control 19 + d        0…127
//   library down / up     note 80 / 81          127, then 0
//   load selected track   note 81 + d           127, then 0
//
// Sent back by the DJ software on the feedback port: deck d's play light on note
// 99 + d, its load-success light on note 109 + d.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace bridge::adapters::midi {

inline constexpr std::string_view kName = "midi";
inline constexpr std::string_view kVersion = "0.1.0";

inline constexpr int kMinDecks = 2;
inline constexpr int kMaxDecks = 4;
inline constexpr double kDefaultPitchRange = 8;

// The deck buttons, numbered as they are added to 16 × deck.
enum class Function : int { Play = 0, Pause = 1, Cue = 2, Unload = 3 };

inline constexpr int kBrowseDownNote = 80;
inline constexpr int kBrowseUpNote = 81;

// The button note of a deck function: 16 × deck + function.
constexpr int noteFor(int deck, Function f) { return 16 * deck + static_cast<int>(f); }
// The load-selected note of a deck: 81 + deck.
constexpr int loadNoteFor(int deck) { return 81 + deck; }
// The pitch control of a deck: 19 + deck.
constexpr int pitchControlFor(int deck) { return 19 + deck; }
// Deck d's play light and load-success light as the DJ software sends them back.
constexpr int defaultDeckNote(int deck) { return 99 + deck; }
constexpr int defaultLoadNote(int deck) { return 109 + deck; }

using ShortMsg = std::array<std::uint8_t, 3>;

// A note-on (velocity 127) and the note-off (velocity 0) that make one button
// press on the channel (1…16), data bytes masked to 7 bits.
ShortMsg noteOn(int channel, int note);
ShortMsg noteOff(int channel, int note);
// One control change on the channel, data bytes masked to 7 bits.
ShortMsg controlChange(int channel, int control, int value);

// The pitch control value for a percent within ± range (a range of 0 or less
// counts as 8): 64 + a × 64 below the centre, 64 + a × 63 above it, with
// a = percent ÷ range, rounded half away from zero and held to 0…127.
int pitchValue(double percent, double range);

// The deck number of a deck identifier: decimal digits giving 1…deckCount.
std::optional<int> deckNum(std::string_view deck, int deckCount);

// How the DJ software shows a deck playing on its play light.
enum PlayStateStyle : int {
  // note-on with velocity above 0 = playing; note-off or velocity 0 = stopped
  StyleState = 0,
  // any message = playing; silence for the silence time-out = stopped
  StyleActivity = 1,
  // the light blinks while the deck is not playing and stays on while it plays
  StyleLED = 2,
};

// The DJ software labels, by the exact lower-case software text.
// "djay Pro", "Serato", "Traktor", "rekordbox", else "Generic MIDI".
std::string softwareDisplayName(std::string_view software);
// The label the readiness checks show; empty for generic MIDI software.
std::string LabelFor(std::string_view software);
// Whether the Bridge can write a mapping file for the software (djay only).
bool ShipsMappingFor(std::string_view software);
// The play-state style of the software's play light: LED for djay, else note-state.
PlayStateStyle FeedbackStyleFor(std::string_view software);

inline constexpr std::string_view kDjay = "djay";

// The settings with the values the adapter keeps: deck count held to 2…4, a
// channel outside 1…16 → 1, a pitch range of 0 or less → 8, a continuous deck
// outside 1…deck count → 1.
config::MIDIConfig normalizeConfig(config::MIDIConfig cfg);

}  // namespace bridge::adapters::midi
