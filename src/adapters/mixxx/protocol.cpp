#include "adapters/mixxx/protocol.h"

#include <cmath>
#include <limits>

namespace bridge::adapters::mixxx {
namespace {

std::int64_t clampTo(std::int64_t v, std::int64_t max) { return v < 0 ? 0 : v > max ? max : v; }

// x rounded to the nearest integer with halves going up, as the mapping script
// rounds; not a number gives 0 and values beyond the 64-bit range saturate (the
// encodings clamp them further).
std::int64_t nearest(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::floor(x + 0.5);
  if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

int get14(std::uint8_t hi, std::uint8_t lo) { return ((hi & 0x7F) << 7) | (lo & 0x7F); }
int get21(std::uint8_t a, std::uint8_t b, std::uint8_t c) { return ((a & 0x7F) << 14) | ((b & 0x7F) << 7) | (c & 0x7F); }

}  // namespace

std::array<std::uint8_t, 2> put14(std::int64_t v) {
  const auto c = clampTo(v, kMax14);
  return {static_cast<std::uint8_t>((c >> 7) & 0x7F), static_cast<std::uint8_t>(c & 0x7F)};
}

std::array<std::uint8_t, 3> put21(std::int64_t v) {
  const auto c = clampTo(v, kMax21);
  return {static_cast<std::uint8_t>((c >> 14) & 0x7F), static_cast<std::uint8_t>((c >> 7) & 0x7F),
          static_cast<std::uint8_t>(c & 0x7F)};
}

std::array<std::uint8_t, 3> signed14(std::int64_t v) {
  // The magnitude is worked out without negating v itself, which cannot be done
  // for the most negative value.
  const std::int64_t magnitude = v >= 0 ? v : (v < -kMax14 ? kMax14 : -v);
  const auto m = put14(magnitude);
  return {static_cast<std::uint8_t>(v < 0 ? 1 : 0), m[0], m[1]};
}

int getSigned14(std::uint8_t sign, std::uint8_t hi, std::uint8_t lo) {
  const int v = get14(hi, lo);
  return (sign & 1) != 0 ? -v : v;
}

Bytes encodeFrame(std::uint8_t op, std::span<const std::uint8_t> payload) {
  Bytes out(kMinFrameSize + payload.size());
  out[0] = kSysexStart;
  out[1] = kManufacturer;
  out[2] = kSignatureB;
  out[3] = kSignatureW;
  out[4] = kProtocol;
  out[5] = op & 0x7F;
  for (std::size_t i = 0; i < payload.size(); ++i) out[6 + i] = payload[i] & 0x7F;
  out.back() = kSysexEnd;
  return out;
}

util::Result<Frame> decode(std::span<const std::uint8_t> frame) {
  if (frame.size() < kMinFrameSize) return util::fail("mixxx: sysex frame too short");
  if (frame.front() != kSysexStart || frame.back() != kSysexEnd || frame[1] != kManufacturer ||
      frame[2] != kSignatureB || frame[3] != kSignatureW) {
    return util::fail("mixxx: not a Bellwick sysex frame");
  }
  // Inside a SysEx message every byte is a 7-bit data byte; one with its top bit
  // set means the bytes were never one message.
  for (std::size_t i = 1; i + 1 < frame.size(); ++i) {
    if ((frame[i] & 0x80) != 0) return util::fail("mixxx: not a Bellwick sysex frame");
  }
  if (frame[4] != kProtocol) return util::fail("mixxx: unsupported protocol version");
  if (frame[5] < kFirstMixxxOp) return util::fail("mixxx: own command echoed back by the loopback port");
  Frame f;
  f.op = frame[5];
  f.payload.assign(frame.begin() + 6, frame.end() - 1);
  return f;
}

util::Result<DeckFrame> decodeDeckFrame(std::span<const std::uint8_t> payload) {
  if (payload.size() < kDeckFrameSize || payload[0] < 1 || payload[0] > kMaxDeck) {
    return util::fail("mixxx: malformed deck frame");
  }
  for (std::size_t i = 0; i < kDeckFrameSize; ++i) {
    if ((payload[i] & 0x80) != 0) return util::fail("mixxx: malformed deck frame");
  }
  const auto* p = payload.data();
  DeckFrame d;
  d.deck = p[0];
  const std::uint8_t flags = p[1];
  d.loaded = (flags & kFlagLoaded) != 0;
  d.playing = (flags & kFlagPlaying) != 0;
  d.onAir = (flags & kFlagOnAir) != 0;
  d.muted = (flags & kFlagMuted) != 0;
  d.keylock = (flags & kFlagKeylock) != 0;
  d.pfl = (flags & kFlagPFL) != 0;
  d.external = (flags & kFlagExternal) != 0;
  d.volume = p[2] / 127.0;
  d.speedPercent = getSigned14(p[3], p[4], p[5]) / 100.0;
  d.positionSec = get21(p[6], p[7], p[8]) / 10.0;
  d.durationSec = get21(p[9], p[10], p[11]) / 10.0;
  d.rangePercent = get14(p[12], p[13]) / 100.0;
  d.bpm = get14(p[14], p[15]) / 10.0;
  return d;
}

Bytes encodeDeckFrame(const DeckFrame& d) {
  std::uint8_t flags = 0;
  if (d.loaded) flags |= kFlagLoaded;
  if (d.playing) flags |= kFlagPlaying;
  if (d.onAir) flags |= kFlagOnAir;
  if (d.muted) flags |= kFlagMuted;
  if (d.keylock) flags |= kFlagKeylock;
  if (d.pfl) flags |= kFlagPFL;
  if (d.external) flags |= kFlagExternal;
  double volume = std::isnan(d.volume) ? 0 : d.volume;
  volume = volume < 0 ? 0 : volume > 1 ? 1 : volume;
  Bytes out;
  out.reserve(kDeckFrameSize);
  out.push_back(static_cast<std::uint8_t>(d.deck & 0x7F));
  out.push_back(flags);
  out.push_back(static_cast<std::uint8_t>(nearest(volume * 127)));
  for (const auto b : signed14(nearest(d.speedPercent * 100))) out.push_back(b);
  for (const auto b : put21(nearest(d.positionSec * 10))) out.push_back(b);
  for (const auto b : put21(nearest(d.durationSec * 10))) out.push_back(b);
  for (const auto b : put14(nearest(d.rangePercent * 100))) out.push_back(b);
  for (const auto b : put14(nearest(d.bpm * 10))) out.push_back(b);
  return out;
}

}  // namespace bridge::adapters::mixxx
