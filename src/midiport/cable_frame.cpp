#include "midiport/cable_frame.h"

namespace bridge::midiport::cable {

std::optional<std::string> checkMessage(std::span<const std::uint8_t> msg) {
  if (msg.empty()) return "empty message";
  if (msg.size() > kMaxMessage) return "message of " + std::to_string(msg.size()) + " bytes is too long";
  if (!isSysEx(msg)) {
    if (msg.size() > 3) return std::to_string(msg.size()) + " bytes is neither a short message nor a SysEx message";
    return std::nullopt;
  }
  if (msg.size() < 2 || msg.back() != 0xF7) return "SysEx message does not end with F7";
  for (std::size_t i = 1; i + 1 < msg.size(); ++i) {
    if (msg[i] >= 0x80) return "SysEx message holds the byte " + hexBytes(msg.subspan(i, 1)) + " inside";
  }
  return std::nullopt;
}

void appendFrame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> msg) {
  out.push_back(static_cast<std::uint8_t>((msg.size() >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(msg.size() & 0xFF));
  out.insert(out.end(), msg.begin(), msg.end());
}

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
  // Drop what was already taken before growing, so the buffer holds at most one
  // partial frame plus one read.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= 64 * 1024)) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

FrameReader::State FrameReader::next(std::vector<std::uint8_t>& msg, std::string& why) {
  const std::size_t avail = buf_.size() - pos_;
  if (avail < kHeaderSize) return State::NeedMore;
  const std::size_t len = (static_cast<std::size_t>(buf_[pos_]) << 8) | buf_[pos_ + 1];
  if (avail < kHeaderSize + len) return State::NeedMore;
  const auto body = std::span<const std::uint8_t>(buf_).subspan(pos_ + kHeaderSize, len);
  pos_ += kHeaderSize + len;
  if (len == 0) {
    why = "frame of length 0";
    return State::Bad;
  }
  if (auto bad = checkMessage(body)) {
    why = *bad;
    return State::Bad;
  }
  msg.assign(body.begin(), body.end());
  return State::Frame;
}

std::string hexBytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) s += ' ';
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 0xF];
  }
  return s;
}

}  // namespace bridge::midiport::cable
