// Port name matching, the short-message packing table, the port-not-found text,
// the socket cables' framing rules, and the system's MIDI service on a machine
// without one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "midiport/cable_frame.h"
#include "midiport/inbox.h"
#include "midiport/midiport.h"
#include "platform/env.h"

namespace bridge::midiport {
namespace {

TEST(MatchPort, Table) {
  const std::vector<std::string> loop = {"loopMIDI Port", "loopMIDI Port 2"};
  const std::vector<std::string> padded = {"  Bellwick  ", "bellwick out", "Other"};
  struct Case {
    const std::vector<std::string>* names;
    std::string want;
    std::optional<std::size_t> pos;
  };
  const std::vector<Case> cases = {
      {&loop, "  LOOPMIDI PORT  ", 0},  // first pass: equal ignoring case, trimmed
      {&loop, "port 2", 1},             // second pass: containment
      {&loop, "loopMIDI Port 2", 1},
      {&loop, "loopmidi", 0},           // the first name containing it
      {&loop, "", std::nullopt},
      {&loop, "   ", std::nullopt},
      {&loop, "port 3", std::nullopt},
      {&padded, "bellwick", 0},         // names are trimmed too in the first pass
      {&padded, "OUT", 1},
      {&padded, "bellwick  out", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchPort(*c.names, c.want), c.pos) << "want " << c.want;
  }
  EXPECT_EQ(MatchPort({}, "loop"), std::nullopt);
}

TEST(PortNotFoundError, Text) {
  const PortNotFoundError none{"loopMIDI Port", "output", {}};
  EXPECT_EQ(none.message(),
            "midi: no MIDI output port matching \"loopMIDI Port\" \u2014 ports found: none. Create one in loopMIDI, "
            "then restart your DJ software.");
  const PortNotFoundError two{" x ", "input", {"A", "B"}};
  EXPECT_EQ(two.message(),
            "midi: no MIDI input port matching \" x \" \u2014 ports found: A, B. Create one in loopMIDI, then restart "
            "your DJ software.");
  EXPECT_TRUE(two.error().is(kErrPortNotFound));
  EXPECT_EQ(two.error().message(), two.message());
}

TEST(ShortMessages, PackFirstByteLowest) {
  EXPECT_EQ(PackShort(Bytes{0x90, 0x3C, 0x7F}), 0x7F3C90u);
  EXPECT_EQ(PackShort(Bytes{0xC0, 0x05}), 0x05C0u);
  EXPECT_EQ(PackShort(Bytes{0xF8}), 0xF8u);
  EXPECT_EQ(PackShort(Bytes{}), 0u);
}

TEST(ShortMessages, UnpackTable) {
  struct Case {
    std::uint32_t word;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {0x7F3C90, {0x90, 0x3C, 0x7F}},  // note on
      {0x003C80, {0x80, 0x3C, 0x00}},  // note off
      {0x40A0A0, {0xA0, 0x20, 0x40}},  // key pressure, data masked to 7 bits
      {0x7F07B3, {0xB3, 0x07, 0x7F}},  // control change
      {0x4000EF, {0xEF, 0x00, 0x40}},  // pitch bend
      {0x7F05C0, {0xC0, 0x05}},        // program change: one data byte
      {0x0010DF, {0xDF, 0x10}},        // channel pressure
      {0x0042F1, {0xF1, 0x42}},
      {0x0003F3, {0xF3, 0x03}},
      {0x7F01F2, {0xF2, 0x01, 0x7F}},
      {0x7F7FF6, {0xF6}},
      {0x00003C, {}},  // running status: dropped
      {0x7F3C00, {}},
      {0x0000F0, {}},
      {0x0000F4, {}},
      {0x0000F5, {}},
      {0x0000F7, {}},
      {0x0000F8, {0xF8}},  // real time: status only
      {0x7F7FFA, {0xFA}},
      {0x0000FF, {0xFF}},
  };
  for (const auto& c : cases) {
    const ShortMessage m = UnpackShort(c.word);
    EXPECT_EQ(Bytes(m.bytes().begin(), m.bytes().end()), c.want) << std::hex << c.word;
  }
}

TEST(CableFraming, MessagesACableCarries) {
  struct Case {
    Bytes msg;
    bool ok;
  };
  Bytes longest(cable::kMaxMessage, 0x01);
  longest.front() = 0xF0;
  longest.back() = 0xF7;
  Bytes tooLong(cable::kMaxMessage + 1, 0x01);
  tooLong.front() = 0xF0;
  tooLong.back() = 0xF7;
  const std::vector<Case> cases = {
      {{0x90, 0x3C, 0x7F}, true}, {{0xF8}, true},        {{0xC0, 0x05}, true},
      {{0xF0, 0xF7}, true},       {{0xF0, 0x7D, 0x01, 0xF7}, true}, {longest, true},
      {{}, false},                {{0x90, 0x3C, 0x7F, 0x00}, false},  // four bytes and no SysEx
      {{0xF0, 0x01}, false},                                          // SysEx without its end
      {{0xF0}, false},            {{0xF0, 0x01, 0x90, 0xF7}, false},  // a status byte inside a SysEx
      {{0xF0, 0xF7, 0xF0, 0xF7}, false},                              // two SysEx messages
      {tooLong, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!cable::checkMessage(c.msg).has_value(), c.ok) << cable::hexBytes(c.msg);
  }
}

TEST(CableFraming, ReaderCutsFramesAcrossReadsAndRefusesBadOnes) {
  std::vector<std::uint8_t> stream;
  cable::appendFrame(stream, Bytes{0x90, 0x3C, 0x7F});
  stream.insert(stream.end(), {0x00, 0x00});  // length 0
  cable::appendFrame(stream, Bytes{0xF0, 0x01, 0x02, 0xF7});
  stream.insert(stream.end(), {0x00, 0x04, 0x90, 0x3C, 0x7F, 0x00});  // a short message of 4 bytes
  Bytes big(300, 0x05);
  big.front() = 0xF0;
  big.back() = 0xF7;
  cable::appendFrame(stream, big);
  EXPECT_EQ(stream[stream.size() - 302], 0x01);  // 300 = 0x012C, high byte first
  EXPECT_EQ(stream[stream.size() - 301], 0x2C);

  // Fed one byte at a time, the reader finds the same frames as fed whole.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    cable::FrameReader r;
    std::vector<std::string> got;
    Bytes msg;
    std::string why;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      r.feed(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
      for (;;) {
        const auto st = r.next(msg, why);
        if (st == cable::FrameReader::State::NeedMore) break;
        got.push_back(st == cable::FrameReader::State::Bad ? "bad" : cable::hexBytes(msg).substr(0, 11));
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"90 3C 7F", "bad", "F0 01 02 F7", "bad", "F0 05 05 05"})) << chunk;
    EXPECT_EQ(r.buffered(), 0u);
  }
}

// This machine has no MIDI ports (Linux without a sequencer; Windows multimedia
// MIDI with no devices, as under Wine here): with no cables configured, nothing is
// listed and opening names "none".
TEST(SystemService, NoSequencerListsNoPortsCleanly) {
#if defined(_WIN32)
  if (!OutPorts().value().empty() || !InPorts().value().empty()) GTEST_SKIP() << "this machine has MIDI devices";
#else
  if (::access("/dev/snd/seq", F_OK) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
#endif
  ASSERT_TRUE(platform::unsetEnv(std::string(kCablesEnv)));
  EXPECT_EQ(OutPorts().value(), std::vector<PortInfo>{});
  EXPECT_EQ(InPorts().value(), std::vector<PortInfo>{});
  EXPECT_EQ(Outputs().value(), std::vector<std::string>{});
  EXPECT_EQ(Inputs().value(), std::vector<std::string>{});
  auto out = OpenOut("loopMIDI Port");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "midi: no MIDI output port matching \"loopMIDI Port\" \u2014 ports found: none. Create one in loopMIDI, "
            "then restart your DJ software.");
  auto in = OpenIn("loopMIDI Port", {});
  ASSERT_FALSE(in.has_value());
  EXPECT_TRUE(in.error().is(kErrPortNotFound));
  EXPECT_NE(in.error().message().find("input port matching \"loopMIDI Port\" \u2014 ports found: none."),
            std::string::npos);
}

}  // namespace
}  // namespace bridge::midiport
