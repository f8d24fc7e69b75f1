// The wire form of a socket cable: each MIDI message is a 2-byte big-endian length
// followed by the message bytes, either one short message of 1 to 3 bytes or one
// whole SysEx message F0 … F7. Shared by the cable ends and the cable server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bridge::midiport::cable {

// The longest message a frame carries (the largest 2-byte length).
inline constexpr std::size_t kMaxMessage = 0xFFFF;
// The frame header: the length in two bytes, high byte first.
inline constexpr std::size_t kHeaderSize = 2;

// Why msg is not one message a cable carries, or nothing when it is: a short
// message of 1 to 3 bytes that does not begin with F0, or a SysEx message that
// begins with F0, ends with F7 and holds only 7-bit bytes between.
std::optional<std::string> checkMessage(std::span<const std::uint8_t> msg);

// Whether msg begins like a SysEx message (F0).
inline bool isSysEx(std::span<const std::uint8_t> msg) { return !msg.empty() && msg[0] == 0xF0; }

// Appends msg's frame (header and bytes) to out; msg must pass checkMessage.
void appendFrame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> msg);

// Cuts a byte stream into frames. Feed it what was read; take frames with next.
class FrameReader {
 public:
  // Appends bytes read from the socket.
  void feed(std::span<const std::uint8_t> bytes);

  enum class State { Frame, NeedMore, Bad };
  // The next whole frame's message (in msg), NeedMore when none is complete yet,
  // or Bad (with the reason in why) for a whole frame that holds no message a
  // cable carries (length 0, a broken SysEx, a long non-SysEx). A Bad frame is
  // consumed like any other, so the frames after it are still read right.
  State next(std::vector<std::uint8_t>& msg, std::string& why);

  // Bytes fed but not yet taken.
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

// "F0 7D 42 F7": the bytes in upper-case hexadecimal, space-separated.
std::string hexBytes(std::span<const std::uint8_t> bytes);

}  // namespace bridge::midiport::cable
