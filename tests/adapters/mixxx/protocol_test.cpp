// The SysEx frames both ways, the 7-bit encodings and their clamping, and deck
// frames, as byte tables.
#include "adapters/mixxx/protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "util/bytes.h"

namespace bridge::adapters::mixxx {
namespace {

std::string hex(std::span<const std::uint8_t> b) { return util::toHex(b); }

Bytes cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Frames as they travel, built by the encoder and read back by the decoder.
TEST(Frames, BytesBothWays) {
  const auto speed = signed14(-250);
  struct Case {
    const char* name;
    std::uint8_t op;
    Bytes payload;
    Bytes wire;
  } cases[] = {
      {"hello from Mixxx, two decks", kOpMixxxHello, {1, 0, 2},
       {0xF0, 0x7D, 0x42, 0x57, 0x01, 0x40, 0x01, 0x00, 0x02, 0xF7}},
      {"hello from the Bridge", kOpHello, {}, {0xF0, 0x7D, 0x42, 0x57, 0x01, 0x01, 0xF7}},
      {"play deck 2", kOpPlay, {2}, {0xF0, 0x7D, 0x42, 0x57, 0x01, 0x02, 0x02, 0xF7}},
      {"speed deck 1 at -2.5 %", kOpSpeed, cat({Bytes{1}, speed}),
       {0xF0, 0x7D, 0x42, 0x57, 0x01, 0x06, 0x01, 0x01, 0x01, 0x7A, 0xF7}},
      {"state request", kOpStateReq, {}, {0xF0, 0x7D, 0x42, 0x57, 0x01, 0x08, 0xF7}},
      {"tick, Auto DJ on", kOpMixxxTick, {kGlobalAutoDJ}, {0xF0, 0x7D, 0x42, 0x57, 0x01, 0x42, 0x01, 0xF7}},
      {"op and payload masked to 7 bits", 0xC1, {0x81, 0xFF}, {0xF0, 0x7D, 0x42, 0x57, 0x01, 0x41, 0x01, 0x7F, 0xF7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(encodeFrame(c.op, c.payload)), hex(c.wire));
    auto f = decode(c.wire);
    if ((c.op & 0x7F) >= kFirstMixxxOp) {
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->op, c.op & 0x7F);
      Bytes masked;
      for (auto b : c.payload) masked.push_back(b & 0x7F);
      EXPECT_EQ(hex(f->payload), hex(masked));
    } else {
      // The Bridge hears its own commands echoed by the loopback cable and drops them.
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), "mixxx: own command echoed back by the loopback port");
    }
  }
}

TEST(Frames, DamagedFramesAreRefusedInOrder) {
  struct Case {
    const char* name;
    Bytes frame;
    const char* want;
  } cases[] = {
      {"empty", {}, "mixxx: sysex frame too short"},
      {"six bytes", {0xF0, 0x7D, 0x42, 0x57, 0x01, 0xF7}, "mixxx: sysex frame too short"},
      {"six bytes, wrong start too", {0x90, 0x7D, 0x42, 0x57, 0x01, 0x40}, "mixxx: sysex frame too short"},
      {"last byte not F7", {0xF0, 0x7D, 0x42, 0x57, 0x01, 0x40, 0x00}, "mixxx: not a Bellwick sysex frame"},
      {"first byte not F0", {0xF1, 0x7D, 0x42, 0x57, 0x01, 0x40, 0xF7}, "mixxx: not a Bellwick sysex frame"},
      {"other manufacturer", {0xF0, 0x00, 0x20, 0x7F, 0x03, 0x01, 0xF7}, "mixxx: not a Bellwick sysex frame"},
      {"wrong signature", {0xF0, 0x7D, 0x42, 0x58, 0x01, 0x40, 0xF7}, "mixxx: not a Bellwick sysex frame"},
      {"data byte with its top bit set", {0xF0, 0x7D, 0x42, 0x57, 0x01, 0x41, 0x01, 0xF7, 0x00, 0xF7},
       "mixxx: not a Bellwick sysex frame"},
      {"opcode byte with its top bit set", {0xF0, 0x7D, 0x42, 0x57, 0x01, 0xC0, 0xF7}, "mixxx: not a Bellwick sysex frame"},
      {"protocol 2", {0xF0, 0x7D, 0x42, 0x57, 0x02, 0x40, 0xF7}, "mixxx: unsupported protocol version"},
      {"protocol 2 and a command opcode", {0xF0, 0x7D, 0x42, 0x57, 0x02, 0x02, 0xF7},
       "mixxx: unsupported protocol version"},
      {"protocol 0", {0xF0, 0x7D, 0x42, 0x57, 0x00, 0x40, 0xF7}, "mixxx: unsupported protocol version"},
      {"highest command opcode", {0xF0, 0x7D, 0x42, 0x57, 0x01, 0x3F, 0xF7},
       "mixxx: own command echoed back by the loopback port"},
  };
  for (const auto& c : cases) {
    auto f = decode(c.frame);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().message(), c.want) << c.name;
  }
  // The shortest frame from Mixxx decodes with an empty payload; an unknown Mixxx
  // opcode is still a frame (the adapter ignores it).
  auto f = decode(Bytes{0xF0, 0x7D, 0x42, 0x57, 0x01, 0x7E, 0xF7});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->op, 0x7E);
  EXPECT_TRUE(f->payload.empty());
}

TEST(Encodings, ClampedNeverWrapped) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case14 {
    std::int64_t v;
    const char* want;
  } cases14[] = {
      {0, "0000"}, {1, "0001"}, {127, "007f"}, {128, "0100"}, {800, "0620"}, {1280, "0a00"},
      {0x3FFF, "7f7f"}, {0x4000, "7f7f"}, {kMax, "7f7f"}, {-1, "0000"}, {kMin, "0000"},
  };
  for (const auto& c : cases14) EXPECT_EQ(hex(put14(c.v)), c.want) << c.v;

  struct Case21 {
    std::int64_t v;
    const char* want;
  } cases21[] = {
      {0, "000000"}, {620, "00046c"}, {2153, "001069"}, {0x4000, "010000"},
      {0x1FFFFF, "7f7f7f"}, {0x200000, "7f7f7f"}, {kMax, "7f7f7f"}, {-5, "000000"}, {kMin, "000000"},
  };
  for (const auto& c : cases21) EXPECT_EQ(hex(put21(c.v)), c.want) << c.v;

  struct CaseS {
    std::int64_t v;
    const char* want;
    int back;  // getSigned14 of the three bytes
  } casesS[] = {
      {0, "000000", 0},          {150, "000116", 150},         {-250, "01017a", -250},
      {0x3FFF, "007f7f", 0x3FFF}, {0x4000, "007f7f", 0x3FFF},   {-0x3FFF, "017f7f", -0x3FFF},
      {-0x4000, "017f7f", -0x3FFF}, {kMax, "007f7f", 0x3FFF},  {kMin, "017f7f", -0x3FFF},
  };
  for (const auto& c : casesS) {
    const auto b = signed14(c.v);
    EXPECT_EQ(hex(b), c.want) << c.v;
    EXPECT_EQ(getSigned14(b[0], b[1], b[2]), c.back) << c.v;
  }
  // getSigned14 reads the low 7 bits of each byte and only bit 0 of the sign.
  EXPECT_EQ(getSigned14(0x00, 0xFF, 0xFF), 0x3FFF);
  EXPECT_EQ(getSigned14(0x03, 0x81, 0x00), -128);
  EXPECT_EQ(getSigned14(0x02, 0x00, 0x05), 5);
}

// Mixxx's deck 1: loaded, playing, fader at 1.0, centre orientation, +1.5 %,
// 62.0 s of 215.3 s, range 8 %, 128.0 BPM.
const Bytes kDeckExample = {0x01, 0x07, 0x7F, 0x00, 0x01, 0x16, 0x00, 0x04, 0x6C,
                            0x00, 0x10, 0x69, 0x06, 0x20, 0x0A, 0x00};

TEST(DeckFrames, ExampleBothWays) {
  auto d = decodeDeckFrame(kDeckExample);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->deck, 1);
  EXPECT_TRUE(d->loaded);
  EXPECT_TRUE(d->playing);
  EXPECT_TRUE(d->onAir);
  EXPECT_FALSE(d->muted || d->keylock || d->pfl || d->external);
  EXPECT_DOUBLE_EQ(d->volume, 1.0);
  EXPECT_DOUBLE_EQ(d->speedPercent, 1.5);
  EXPECT_DOUBLE_EQ(d->positionSec, 62.0);
  EXPECT_DOUBLE_EQ(d->durationSec, 215.3);
  EXPECT_DOUBLE_EQ(d->rangePercent, 8.0);
  EXPECT_DOUBLE_EQ(d->bpm, 128.0);
  EXPECT_EQ(hex(encodeDeckFrame(*d)), hex(kDeckExample));

  // Through a whole frame as the cable carries it.
  auto f = decode(encodeFrame(kOpMixxxDeck, kDeckExample));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->op, kOpMixxxDeck);
  EXPECT_EQ(hex(f->payload), hex(kDeckExample));
}

TEST(DeckFrames, EachFlagAlone) {
  struct Case {
    std::uint8_t flag;
    bool DeckFrame::*field;
  } cases[] = {
      {kFlagLoaded, &DeckFrame::loaded}, {kFlagPlaying, &DeckFrame::playing}, {kFlagOnAir, &DeckFrame::onAir},
      {kFlagMuted, &DeckFrame::muted},   {kFlagKeylock, &DeckFrame::keylock}, {kFlagPFL, &DeckFrame::pfl},
      {kFlagExternal, &DeckFrame::external},
  };
  for (const auto& c : cases) {
    Bytes p(kDeckFrameSize, 0);
    p[0] = 3;
    p[1] = c.flag;
    auto d = decodeDeckFrame(p);
    ASSERT_TRUE(d);
    for (const auto& other : cases) EXPECT_EQ((*d).*(other.field), other.flag == c.flag) << int(c.flag);
    EXPECT_EQ(encodeDeckFrame(*d)[1], c.flag);
  }
}

TEST(DeckFrames, ValuesBeyondRangeAreClamped) {
  DeckFrame d;
  d.deck = 4;
  d.volume = 1.5;
  d.speedPercent = -200;   // magnitude beyond 0x3FFF hundredths
  d.positionSec = 300000;  // beyond 0x1FFFFF tenths
  d.durationSec = 1e300;
  d.rangePercent = 500;
  d.bpm = 2000;
  auto back = decodeDeckFrame(encodeDeckFrame(d));
  ASSERT_TRUE(back);
  EXPECT_DOUBLE_EQ(back->volume, 1.0);
  EXPECT_DOUBLE_EQ(back->speedPercent, -163.83);
  EXPECT_DOUBLE_EQ(back->positionSec, 209715.1);
  EXPECT_DOUBLE_EQ(back->durationSec, 209715.1);
  EXPECT_DOUBLE_EQ(back->rangePercent, 163.83);
  EXPECT_DOUBLE_EQ(back->bpm, 1638.3);

  // Below the range, and values that are not numbers, give 0.
  d.volume = -0.2;
  d.speedPercent = std::nan("");
  d.positionSec = -4;
  d.durationSec = std::nan("");
  d.rangePercent = -8;
  d.bpm = -120;
  const auto low = encodeDeckFrame(d);
  EXPECT_EQ(hex(low), "04000000000000000000000000000000");

  // Halves round up, as the script rounds: 0.25 s is 2.5 tenths -> 3; -0.125 % is
  // -12.5 hundredths -> -12.
  d = DeckFrame{};
  d.deck = 1;
  d.positionSec = 0.25;
  d.speedPercent = -0.125;
  const auto half = encodeDeckFrame(d);
  EXPECT_EQ(hex(std::span(half).subspan(3, 6)), "01000c000003");
}

TEST(DeckFrames, MalformedAreRefused) {
  auto with = [](std::size_t i, std::uint8_t v, std::size_t size = kDeckFrameSize) {
    Bytes p = kDeckExample;
    p.resize(size, 0);
    if (i < p.size()) p[i] = v;
    return p;
  };
  struct Case {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"deck 0", with(0, 0)},
      {"deck 5", with(0, 5)},
      {"15 bytes", with(99, 0, 15)},
      {"empty", {}},
      {"deck byte with its top bit set", with(0, 0x81)},
      {"volume byte with its top bit set", with(2, 0xFF)},
      {"last byte with its top bit set", with(15, 0x80)},
  };
  for (const auto& c : cases) {
    auto d = decodeDeckFrame(c.payload);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().message(), "mixxx: malformed deck frame") << c.name;
  }
  // Bytes beyond the sixteenth are ignored, whatever they hold.
  auto longer = decodeDeckFrame(with(16, 0xFF, 20));
  ASSERT_TRUE(longer);
  EXPECT_DOUBLE_EQ(longer->bpm, 128.0);
  auto deck4 = decodeDeckFrame(with(0, 4));
  ASSERT_TRUE(deck4);
  EXPECT_EQ(deck4->deck, 4);
}

}  // namespace
}  // namespace bridge::adapters::mixxx
