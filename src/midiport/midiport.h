// MIDI ports: the Bridge's only contact with MIDI hardware and virtual MIDI cables.
// It lists the system's output and input ports, finds a port by a forgiving name
// match, opens an output for short and System Exclusive (SysEx) messages, and opens
// an input that hands every received message, short or SysEx, to a callback as
// plain bytes on a thread of its own.
//
// Behind this one interface stand, chosen at build and run time:
//   - socket cables, when BELLWICK_MIDI_CABLES names a folder (any system but
//     Windows): every NAME.sock Unix socket in it is one loopback cable NAME;
//   - otherwise the Windows multimedia MIDI services on Windows, and the ALSA
//     sequencer on Linux (no ports at all when the machine has no sequencer).
//
//   auto out = midiport::OpenOut("loopMIDI Port");
//   if (!out) return out.error();          // a PortNotFoundError names what exists
//   (*out)->SendSysEx(frame);
//   auto in = midiport::OpenIn("loopMIDI Port", [](std::span<const std::uint8_t> m) { ... });
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace bridge::midiport {

// Error codes, so that callers test for the condition instead of the text.
inline constexpr std::string_view kErrPortNotFound = "midi_port_not_found";
inline constexpr std::string_view kErrPortInUse = "midi_port_in_use";
inline constexpr std::string_view kErrPortClosed = "midi_port_closed";
inline constexpr std::string_view kErrNotAMessage = "midi_not_a_message";

// The environment variable naming the folder of socket cables.
inline constexpr std::string_view kCablesEnv = "BELLWICK_MIDI_CABLES";

// One port as the system lists it: its position in the system's order (0-based)
// and its name.
struct PortInfo {
  int ID = 0;
  std::string Name;

  bool operator==(const PortInfo&) const = default;
};

// No port matched a wanted name. Its text (message()) is the one the DJ sees.
struct PortNotFoundError {
  std::string want;                    // the name asked for
  std::string direction;               // "output" or "input"
  std::vector<std::string> available;  // the names found

  // "midi: no MIDI output port matching "X" — ports found: A, B. Create one in ..."
  std::string message() const;
  // The error value, with the code kErrPortNotFound.
  util::Error error() const;
};

// An open output port. Every operation may be called from any thread; one
// output's operations never interleave.
class Out {
 public:
  virtual ~Out() = default;
  Out() = default;
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // Sends one short message of 1 to 3 bytes; an empty message sends nothing.
  virtual util::Status Send(std::span<const std::uint8_t> msg) = 0;
  // Sends one complete SysEx message (F0 … F7 included by the caller); returns
  // only when the system no longer reads the bytes. An empty message sends nothing.
  virtual util::Status SendSysEx(std::span<const std::uint8_t> msg) = 0;
  // Closes the port; a second call does nothing. Later sends fail with
  // kErrPortClosed. The destructor closes too.
  virtual util::Status Close() = 0;
};

// Receives one whole message: a short message of 1 to 3 bytes or a SysEx
// message. The bytes are valid only during the call.
using MessageFunc = std::function<void(std::span<const std::uint8_t> msg)>;

// An open input port. Messages reach its callback one at a time on the input's
// own thread, never on a thread of the system's MIDI service.
class In {
 public:
  virtual ~In() = default;
  In() = default;
  In(const In&) = delete;
  In& operator=(const In&) = delete;

  // Stops delivery: once Close returns the callback is never called again (when
  // Close is called from inside the callback, none follows the running one). A
  // second call does nothing. Always succeeds. The destructor closes too.
  virtual util::Status Close() = 0;
};

// Every output / input port the system lists, in its order; a port the system
// cannot describe is left out. The error is always empty.
util::Result<std::vector<PortInfo>> OutPorts();
util::Result<std::vector<PortInfo>> InPorts();
// The same, names only.
util::Result<std::vector<std::string>> Outputs();
util::Result<std::vector<std::string>> Inputs();

// Finds want among names: the first name that, trimmed, equals want trimmed
// ignoring case; else the first name whose lower-cased form contains want
// trimmed and lower-cased. An empty (or blank) want matches nothing.
std::optional<std::size_t> MatchPort(std::span<const std::string> names, std::string_view want);

// Opens the output port matching name. No match: a PortNotFoundError with
// direction "output" listing every output.
util::Result<std::unique_ptr<Out>> OpenOut(std::string_view name);
// Opens and starts the input port matching name, handing every received message
// to onMsg. No match: a PortNotFoundError with direction "input".
util::Result<std::unique_ptr<In>> OpenIn(std::string_view name, MessageFunc onMsg);

// ---- Short messages as one 32-bit word, first byte lowest -----------------------

// status | data1 << 8 | data2 << 16 for the first 3 bytes of msg (0 for none).
std::uint32_t PackShort(std::span<const std::uint8_t> msg);

// The bytes one packed word delivers (see UnpackShort); size 0 means dropped.
struct ShortMessage {
  std::array<std::uint8_t, 3> data{};
  std::size_t size = 0;

  std::span<const std::uint8_t> bytes() const { return {data.data(), size}; }
};

// The message in a packed word: the low byte is the status, data bytes follow,
// each masked to 7 bits. Status below 0x80 (running status), F0, F4, F5 and F7
// deliver nothing; channel messages C0–DF and F1, F3 deliver one data byte; other
// channel messages and F2 two; F6 and real-time F8–FF the status alone.
ShortMessage UnpackShort(std::uint32_t word);

}  // namespace bridge::midiport
