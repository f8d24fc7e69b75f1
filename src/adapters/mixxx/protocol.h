// The Bridge's link to Mixxx: small SysEx frames over a virtual MIDI loopback
// cable, and the controller mapping (a description file and a script) that makes
// Mixxx speak them. This header holds the pure frame encoder and decoders, and
// the install of the mapping files into Mixxx's user controller folder.
//
// Every frame is F0 7D 42 57 01 <op> <payload...> F7: the non-commercial
// manufacturer byte, the letters B and W, the protocol version, an opcode and
// 7-bit payload bytes. Opcodes below 0x40 are commands from the Bridge, 0x40 and
// above are state from Mixxx; a loopback cable echoes every frame back to its
// sender, so each side drops frames in its own opcode range.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace bridge::adapters::mixxx {

using Bytes = std::vector<std::uint8_t>;

// ---- Frame bytes ----
inline constexpr std::uint8_t kSysexStart = 0xF0;    // SysEx start
inline constexpr std::uint8_t kManufacturer = 0x7D;  // the non-commercial manufacturer identifier
inline constexpr std::uint8_t kSignatureB = 0x42;    // 'B'
inline constexpr std::uint8_t kSignatureW = 0x57;    // 'W'
inline constexpr std::uint8_t kProtocol = 0x01;      // protocol version
inline constexpr std::uint8_t kSysexEnd = 0xF7;      // SysEx end
inline constexpr std::size_t kMinFrameSize = 7;      // a frame with no payload

// ---- Opcodes: commands from the Bridge (0x01-0x3F) ----
inline constexpr std::uint8_t kOpHello = 0x01;     // none
inline constexpr std::uint8_t kOpPlay = 0x02;      // deck
inline constexpr std::uint8_t kOpPause = 0x03;     // deck
inline constexpr std::uint8_t kOpCue = 0x04;       // deck
inline constexpr std::uint8_t kOpEject = 0x05;     // deck
inline constexpr std::uint8_t kOpSpeed = 0x06;     // deck, signed14 tempo in hundredths of a percent
inline constexpr std::uint8_t kOpKeylock = 0x07;   // deck, on (non-zero) or off; understood by the script
inline constexpr std::uint8_t kOpStateReq = 0x08;  // none
// ---- Opcodes: state from Mixxx (0x40-0x7E) ----
inline constexpr std::uint8_t kFirstMixxxOp = 0x40;
inline constexpr std::uint8_t kOpMixxxHello = 0x40;  // mapping major, minor, deck count
inline constexpr std::uint8_t kOpMixxxDeck = 0x41;   // one deck's state (kDeckFrameSize bytes)
inline constexpr std::uint8_t kOpMixxxTick = 0x42;   // global flags

// ---- Deck frame flags (byte 1 of a deck frame) and global flags (tick frame) ----
inline constexpr std::uint8_t kFlagLoaded = 0x01;
inline constexpr std::uint8_t kFlagPlaying = 0x02;
inline constexpr std::uint8_t kFlagOnAir = 0x04;
inline constexpr std::uint8_t kFlagMuted = 0x08;
inline constexpr std::uint8_t kFlagKeylock = 0x10;
inline constexpr std::uint8_t kFlagPFL = 0x20;       // headphone cue
inline constexpr std::uint8_t kFlagExternal = 0x40;  // vinyl control or passthrough drives the deck
inline constexpr std::uint8_t kGlobalAutoDJ = 0x01;  // Mixxx's Auto DJ is enabled

inline constexpr std::size_t kDeckFrameSize = 16;
inline constexpr int kMaxDeck = 4;

// The largest values the 7-bit encodings carry; larger ones are clamped, never wrapped.
inline constexpr std::int64_t kMax14 = 0x3FFF;
inline constexpr std::int64_t kMax21 = 0x1FFFFF;

// ---- 7-bit number encodings ----

// v as two 7-bit bytes, high first; below 0 gives 0, above 0x3FFF gives 0x3FFF.
std::array<std::uint8_t, 2> put14(std::int64_t v);
// v as three 7-bit bytes, high first; below 0 gives 0, above 0x1FFFFF gives 0x1FFFFF.
std::array<std::uint8_t, 3> put21(std::int64_t v);
// A sign byte (1 for negative, else 0) followed by put14 of the magnitude.
std::array<std::uint8_t, 3> signed14(std::int64_t v);
// ((hi & 0x7F) << 7) | (lo & 0x7F), negated when sign & 1.
int getSigned14(std::uint8_t sign, std::uint8_t hi, std::uint8_t lo);

// ---- Frames ----

// A decoded frame from Mixxx: its opcode and payload (the bytes between the
// opcode and the closing F7).
struct Frame {
  std::uint8_t op = 0;
  Bytes payload;
};

// The whole SysEx message for op and payload: the header, op & 0x7F, each payload
// byte & 0x7F, and F7.
Bytes encodeFrame(std::uint8_t op, std::span<const std::uint8_t> payload = {});

// Reads one SysEx message as a frame from Mixxx, checked in this order:
//   fewer than 7 bytes                          "mixxx: sysex frame too short"
//   wrong start, end or signature bytes, or a
//   byte between them with its top bit set      "mixxx: not a Bellwick sysex frame"
//   protocol byte other than 1                  "mixxx: unsupported protocol version"
//   opcode below 0x40 (the Bridge's own command
//   echoed by the loopback cable)               "mixxx: own command echoed back by the loopback port"
util::Result<Frame> decode(std::span<const std::uint8_t> frame);

// One deck's state as the mapping reports it.
struct DeckFrame {
  int deck = 0;  // 1 to 4
  bool loaded = false;
  bool playing = false;
  bool onAir = false;
  bool muted = false;
  bool keylock = false;
  bool pfl = false;       // headphone cue
  bool external = false;  // vinyl control or passthrough drives the deck
  double volume = 0;        // channel fader, 0 to 1 (byte / 127)
  double speedPercent = 0;  // tempo change in percent
  double positionSec = 0;
  double durationSec = 0;
  double rangePercent = 0;  // pitch fader range in percent (8 for Mixxx's 0.08)
  double bpm = 0;           // the track's own tempo
};

// Reads a deck frame's payload: at least 16 bytes (more are ignored), a deck byte
// of 1 to 4 and no byte with its top bit set, else "mixxx: malformed deck frame".
util::Result<DeckFrame> decodeDeckFrame(std::span<const std::uint8_t> payload);

// The 16-byte payload the mapping script sends for these values: the same
// rounding (to the nearest unit, halves up) and clamping. The deck is sent as
// given, masked to 7 bits.
Bytes encodeDeckFrame(const DeckFrame& d);

// ---- The controller mapping ----

inline constexpr std::string_view kMappingXmlName = "Bellwick-Bridge.midi.xml";
inline constexpr std::string_view kMappingScriptName = "Bellwick-Bridge-scripts.js";

// The two mapping files as carried inside the program, byte for byte.
std::string_view mappingXml();
std::string_view mappingScript();

// Mixxx's per-user controller folder: LOCALAPPDATA/Mixxx/controllers when
// LOCALAPPDATA is set; otherwise, where Mixxx keeps its settings in a dot folder
// in the home folder (Linux), ~/.mixxx/controllers. Else "mixxx: LOCALAPPDATA is
// not set".
util::Result<std::string> UserMappingDir();

// Writes both mapping files into UserMappingDir, creating it with its parents
// (0755), and returns the folder. Each file (0644) is written whole to a
// temporary file in the folder and renamed over the old one, the script first and
// the description second, so an installed description never names a missing or
// partial script. Failures: "mixxx: cannot create <folder>: <cause>",
// "mixxx: cannot write <file>: <cause>" (the first failure stops the install).
util::Result<std::string> InstallMapping();

// True when the folder can be found and both mapping files exist in it.
bool MappingInstalled();

// The folder UserMappingDir gives for these environment facts: localAppData is
// LOCALAPPDATA (unset or empty: not used), dotFolderHome the home folder where
// the system keeps per-user dot folders (empty where it has none).
util::Result<std::string> userMappingDirFrom(const std::optional<std::string>& localAppData,
                                             const std::string& dotFolderHome);

// Mixxx's per-user settings folder (its library database lives there):
// LOCALAPPDATA/Mixxx, else ~/.mixxx where the system keeps dot folders, else
// "mixxx: LOCALAPPDATA is not set".
util::Result<std::string> settingsDirFrom(const std::optional<std::string>& localAppData,
                                          const std::string& dotFolderHome);
util::Result<std::string> SettingsDir();

}  // namespace bridge::adapters::mixxx
