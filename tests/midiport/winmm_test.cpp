// The Windows multimedia MIDI rules against a stand-in for the system: the error
// rule, device listing, short messages, SysEx buffers that are never freed while
// the driver may read them, input buffers and callbacks, and closing an input
// while the driver floods it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "midiport/inbox.h"
#include "midiport/fake_winmm.h"
#include "midiport/winmm.h"

namespace bridge::midiport::winmm {
namespace {

const std::string kInUseTail =
    ": the MIDI port is already in use by another program (code 4) \u2014 a virtual port that allows only one "
    "client cannot carry both Mixxx and the Bridge";

TEST(WinmmErrorRule, Table) {
  struct Case {
    std::string op;
    std::uint32_t code;
    std::string want;  // empty: success
    std::string_view errCode;
  };
  const std::vector<Case> cases = {
      {"midiOutOpen", 0, "", ""},
      {"midiOutOpen", 4, "midiOutOpen" + kInUseTail, kErrPortInUse},
      {"midiInOpen", 4, "midiInOpen" + kInUseTail, kErrPortInUse},
      {"midiInStart", 11, "midiInStart: winmm error 11", ""},
      {"midiOutShortMsg", 65, "midiOutShortMsg: winmm error 65", ""},
  };
  for (const auto& c : cases) {
    const auto st = check(c.op, c.code);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.code;
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.code;
    EXPECT_EQ(st.error().message(), c.want);
    if (!c.errCode.empty()) {
      EXPECT_TRUE(st.error().is(c.errCode));
    }
  }
}

class WinmmOut : public ::testing::Test {
 protected:
  void SetUp() override { sys_.outNames = {"Microsoft GS Wavetable Synth", "loopMIDI Port", "loopMIDI Port 2"}; }

  std::unique_ptr<Out> open(std::string_view name = "loopMIDI Port") {
    auto out = openOutOn(*backend_, name);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out ? std::move(*out) : nullptr;
  }

  FakeSys sys_;
  std::unique_ptr<Backend> backend_ = backendOn(sys_);
};

TEST_F(WinmmOut, ListsDevicesByIndexLeavingOutThoseWithoutCapabilities) {
  sys_.capsFail = {0};
  EXPECT_EQ(backend_->List(Direction::Output),
            (std::vector<PortInfo>{{1, "loopMIDI Port"}, {2, "loopMIDI Port 2"}}));
  // The matched port is opened by its device index.
  auto out = open("  LOOPMIDI PORT 2 ");
  EXPECT_EQ(sys_.calls().front(), "midiOutOpen 2");
}

TEST_F(WinmmOut, OpenFailures) {
  auto missing = openOutOn(*backend_, "Bellwick");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "midi: no MIDI output port matching \"Bellwick\" \u2014 ports found: Microsoft GS Wavetable Synth, "
            "loopMIDI Port, loopMIDI Port 2. Create one in loopMIDI, then restart your DJ software.");

  sys_.failWith("OutOpen", kAllocated);
  auto busy = openOutOn(*backend_, "loopMIDI Port");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "midiOutOpen" + kInUseTail);
  EXPECT_TRUE(busy.error().is(kErrPortInUse));
}

TEST_F(WinmmOut, ShortMessagesArePackedFirstByteLowest) {
  auto out = open();
  ASSERT_TRUE(out->Send(Bytes{0x90, 0x3C, 0x7F}).has_value());
  ASSERT_TRUE(out->Send(Bytes{0xC0, 0x05}).has_value());
  ASSERT_TRUE(out->Send(Bytes{0xF8}).has_value());
  ASSERT_TRUE(out->Send(Bytes{}).has_value());  // nothing sent
  auto four = out->Send(Bytes{0x90, 0x3C, 0x7F, 0x00});
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(four.error().message(), "midiOutShortMsg: 4 bytes is not a short message");
  EXPECT_EQ(sys_.shortMsgs(), (std::vector<std::uint32_t>{0x7F3C90, 0x05C0, 0xF8}));

  sys_.failWith("OutShortMsg", 11);
  auto failed = out->Send(Bytes{0x80, 0x3C, 0x00});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "midiOutShortMsg: winmm error 11");
}

TEST_F(WinmmOut, CloseResetsThenClosesOnceAndRefusesLaterSends) {
  auto out = open();
  sys_.clearCalls();
  ASSERT_TRUE(out->Close().has_value());
  EXPECT_EQ(sys_.calls(), (std::vector<std::string>{"midiOutReset", "midiOutClose"}));
  auto s = out->Send(Bytes{0x90, 0x3C, 0x7F});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "midiOut: port closed");
  EXPECT_TRUE(s.error().is(kErrPortClosed));
  auto x = out->SendSysEx(Bytes{0xF0, 0x01, 0xF7});
  ASSERT_FALSE(x.has_value());
  EXPECT_EQ(x.error().message(), "Out: port closed");
  EXPECT_TRUE(out->Close().has_value());
  EXPECT_EQ(sys_.calls().size(), 2u);
}

TEST_F(WinmmOut, CloseReportsTheSystemsRefusal) {
  auto out = open();
  sys_.failWith("OutClose", 7);
  auto st = out->Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "midiOutClose: winmm error 7");
  EXPECT_TRUE(out->Close().has_value());
}

// How the driver treats one SysEx message, and what sending it must do.
struct SysExCase {
  const char* name;
  int doneAfterPauses;  // -1: the done flag never comes
  int stillPlaying;     // midiOutUnprepareHeader answers 65 this many times first
  const char* failOp;   // an operation that fails with 11 (or 4 for "OutPrepareHeader")
  std::string wantErr;  // empty: success
  int wantPauses;
  bool wantKept;  // the buffer is still allocated afterwards
};

TEST_F(WinmmOut, SysExBuffersAreFreedOnlyOnceTheDriverLetsGo) {
  const Bytes msg = {0xF0, 0x7D, 0x42, 0x57, 0x01, 0x01, 0xF7};
  const std::vector<SysExCase> cases = {
      {"done at once", 0, 0, nullptr, "", 0, false},
      {"done after 3 ms", 3, 0, nullptr, "", 3, false},
      {"still playing 5 times", 0, 5, nullptr, "", 5, false},
      {"never done, never released", -1, 1000, nullptr, "midiOutUnprepareHeader: buffer still held by the driver",
       500 + 100, true},
      {"done only while releasing", 550, 0, nullptr, "", 550, false},
      {"long message refused", 0, 0, "OutLongMsg", "midiOutLongMsg: winmm error 11", 0, false},
      {"header refused", 0, 0, "OutPrepareHeader", "midiOutPrepareHeader" + kInUseTail, 0, false},
      {"release refused", 0, 0, "OutUnprepareHeader", "midiOutUnprepareHeader: winmm error 11", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSys sys;
    sys.outNames = {"loopMIDI Port"};
    auto backend = backendOn(sys);
    auto out = openOutOn(*backend, "loopMIDI Port");
    ASSERT_TRUE(out.has_value());
    sys.setSysExTiming(c.doneAfterPauses, c.stillPlaying);
    if (c.failOp != nullptr) sys.failWith(c.failOp, std::string(c.failOp) == "OutPrepareHeader" ? 4 : 11);
    const auto before = TEST_LiveSysExBuffers();

    auto st = (*out)->SendSysEx(msg);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(sys.longMsgs(), std::vector<Bytes>{msg});
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.wantErr);
    }
    EXPECT_EQ(sys.pauses(), c.wantPauses);
    EXPECT_EQ(TEST_LiveSysExBuffers(), before + (c.wantKept ? 1 : 0));
    if (c.wantKept) {
      // The driver can still read the whole message.
      MidiHdr* h = sys.lastLongHeader();
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(Bytes(h->lpData, h->lpData + h->dwBufferLength), msg);
    }
    if (std::string(c.failOp == nullptr ? "" : c.failOp) == "OutLongMsg") {
      EXPECT_EQ(sys.calls().back(), "midiOutUnprepareHeader");
    }
    // A closed device holds nothing: whatever was kept goes with it.
    sys.setSysExTiming(0, 0);
    EXPECT_TRUE((*out)->Close().has_value());
    EXPECT_EQ(TEST_LiveSysExBuffers(), before);
    EXPECT_TRUE(sys.violations().empty()) << sys.violations().front();
  }
}

TEST_F(WinmmOut, ABufferHeldByADeviceThatWillNotCloseIsNeverFreed) {
  auto out = open();
  sys_.setSysExTiming(-1, 1000);
  const auto before = TEST_LiveSysExBuffers();
  ASSERT_FALSE(out->SendSysEx(Bytes{0xF0, 0x01, 0xF7}).has_value());
  sys_.failWith("OutClose", 65);
  EXPECT_FALSE(out->Close().has_value());
  out.reset();
  EXPECT_EQ(TEST_LiveSysExBuffers(), before + 1);
}

class WinmmIn : public ::testing::Test {
 protected:
  void SetUp() override { sys_.inNames = {"loopMIDI Port"}; }

  std::unique_ptr<In> open(MessageFunc f) {
    auto in = openInOn(*backend_, "loopMIDI Port", std::move(f));
    EXPECT_TRUE(in.has_value()) << (in ? "" : in.error().message());
    return in ? std::move(*in) : nullptr;
  }

  FakeSys sys_;
  std::unique_ptr<Backend> backend_ = backendOn(sys_);
};

TEST_F(WinmmIn, OpensWithEightBuffersAndDeliversShortAndSysExMessages) {
  const auto baseline = TEST_LiveInputBuffers();
  Inbox inbox;
  auto in = open(inbox.func());
  std::vector<std::string> want = {"midiInOpen 0"};
  for (int k = 0; k < kInBuffers; ++k) {
    want.push_back("midiInPrepareHeader");
    want.push_back("midiInAddBuffer");
  }
  want.push_back("midiInStart");
  EXPECT_EQ(sys_.calls(), want);
  EXPECT_GE(sys_.inInstance(), 1u);
  EXPECT_EQ(TEST_LiveInputBuffers(), baseline + kInBuffers);

  // Short and SysEx messages travel in different queues: wait for each in turn.
  sys_.deliverShort(0x7F3C90);
  ASSERT_TRUE(inbox.waitFor(1));
  sys_.deliverShort(0x3C);  // running status: dropped
  sys_.deliverShort(0xF8);
  ASSERT_TRUE(inbox.waitFor(2));
  const Bytes sysex = {0xF0, 0x7D, 0x42, 0x57, 0x01, 0x40, 0x01, 0x00, 0x02, 0xF7};
  for (int i = 0; i < 3 * kInBuffers; ++i) {  // more than 8: every buffer goes back to the system
    ASSERT_TRUE(sys_.deliverLong(sysex)) << i;
    ASSERT_TRUE(inbox.waitFor(3 + static_cast<std::size_t>(i)));
  }
  const auto got = inbox.all();
  EXPECT_EQ(got[0], (Bytes{0x90, 0x3C, 0x7F}));
  EXPECT_EQ(got[1], (Bytes{0xF8}));
  EXPECT_EQ(got[2], sysex);
  EXPECT_EQ(got.back(), sysex);

  sys_.clearCalls();
  EXPECT_TRUE(in->Close().has_value());
  std::vector<std::string> close = {"midiInStop", "midiInReset"};
  for (int k = 0; k < kInBuffers; ++k) close.push_back("midiInUnprepareHeader");
  close.push_back("midiInClose");
  EXPECT_EQ(sys_.calls(), close);
  EXPECT_TRUE(in->Close().has_value());
  EXPECT_EQ(sys_.calls().size(), close.size());

  // A late callback for the closed input finds nothing.
  sys_.deliverShort(0x7F3C90);
  in.reset();
  EXPECT_EQ(inbox.size(), got.size());
  EXPECT_EQ(TEST_LiveInputBuffers(), baseline);
  EXPECT_TRUE(sys_.violations().empty()) << sys_.violations().front();
}

TEST_F(WinmmIn, EachInputGetsTheNextRegistryNumber) {
  auto a = open({});
  const auto first = sys_.inInstance();
  auto b = open({});
  EXPECT_EQ(sys_.inInstance(), first + 1);
}

TEST_F(WinmmIn, OpenFailuresCloseWhatWasOpened) {
  struct Case {
    const char* op;
    std::uint32_t code;
    std::string want;
    bool wantClosed;  // the device was opened, so it is closed again
  };
  const std::vector<Case> cases = {
      {"InOpen", 4, "midiInOpen" + kInUseTail, false},
      {"InPrepareHeader", 11, "midiInPrepareHeader: winmm error 11", true},
      {"InAddBuffer", 11, "midiInAddBuffer: winmm error 11", true},
      {"InStart", 11, "midiInStart: winmm error 11", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    FakeSys sys;
    sys.inNames = {"loopMIDI Port"};
    auto backend = backendOn(sys);
    const auto baseline = TEST_LiveInputBuffers();
    sys.failWith(c.op, c.code);
    auto in = openInOn(*backend, "loopMIDI Port", {});
    ASSERT_FALSE(in.has_value());
    EXPECT_EQ(in.error().message(), c.want);
    const auto calls = sys.calls();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "midiInClose") != calls.end(), c.wantClosed);
    EXPECT_EQ(TEST_LiveInputBuffers(), baseline);
    EXPECT_EQ(sys.queuedInputBuffers(), 0u);
    EXPECT_TRUE(sys.violations().empty()) << sys.violations().front();
  }
}

TEST_F(WinmmIn, TheCallbackNeverWaitsAndDropsWhatTheQueueCannotHold) {
  util::Mutex mu;
  util::CondVar cv;
  bool release = false;
  std::atomic<int> delivered{0};
  auto in = open([&](std::span<const std::uint8_t>) {
    delivered.fetch_add(1);
    util::MutexLock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  sys_.deliverShort(0x7F3C90);
  while (delivered.load() == 0) std::this_thread::yield();
  // The pump is stuck in the callback: 300 more arrive and the system's thread is
  // never held up; the queue keeps 256 of them.
  for (int i = 0; i < 300; ++i) sys_.deliverShort(0x7F3C90);
  {
    util::MutexLock lock(mu);
    release = true;
    cv.notifyAll();
  }
  // Wait for the queue to drain through the callback, then stop.
  while (delivered.load() < 1 + 256) std::this_thread::yield();
  in->Close();
  EXPECT_EQ(delivered.load(), 1 + 256);
}

// Closing an input while the driver floods it with long messages: no buffer is
// given back after the reset began, none is still queued at the close, and no
// message is delivered once Close has returned.
TEST_F(WinmmIn, CloseUnderAFloodOfLongMessages) {
  const Bytes sysex(200, 0x11);
  Bytes msg = sysex;
  msg.front() = 0xF0;
  msg.back() = 0xF7;
  const auto baseline = TEST_LiveInputBuffers();
  std::atomic<bool> stop{false};
  std::jthread driver([&] {
    std::uint32_t n = 0;
    while (!stop.load()) {
      if (!sys_.deliverLong(msg)) std::this_thread::yield();
      if ((++n & 3) == 0) sys_.deliverShort(0x7F3C90);
    }
  });
  std::atomic<int> afterClose{0};
  constexpr int kCycles = 60;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto count = std::make_shared<std::atomic<int>>(0);
    auto in = open([closed, count, &afterClose](std::span<const std::uint8_t>) {
      if (closed->load()) afterClose.fetch_add(1);
      count->fetch_add(1);
    });
    ASSERT_NE(in, nullptr);
    while (count->load() < 20) std::this_thread::yield();
    in->Close();
    closed->store(true);
    // The driver keeps going for a while after Close.
    const int seen = count->load();
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    EXPECT_EQ(count->load(), seen);
    EXPECT_EQ(sys_.queuedInputBuffers(), 0u);
  }
  stop.store(true);
  driver.join();
  EXPECT_EQ(afterClose.load(), 0);
  const auto v = sys_.violations();
  EXPECT_TRUE(v.empty()) << v.size() << " violations, first: " << v.front();
  EXPECT_EQ(TEST_LiveInputBuffers(), baseline);
}

TEST_F(WinmmIn, CloseFromInsideTheCallback) {
  std::atomic<In*> self{nullptr};
  std::atomic<int> calls{0};
  auto in = open([&](std::span<const std::uint8_t>) {
    if (calls.fetch_add(1) == 2) self.load()->Close();
  });
  self.store(in.get());
  for (int i = 0; i < 10; ++i) sys_.deliverShort(0x7F3C90);
  while (calls.load() < 3) std::this_thread::yield();
  // A Close from outside waits for the pump, which tears the device down itself.
  in->Close();
  EXPECT_EQ(calls.load(), 3);
  const auto c = sys_.calls();
  EXPECT_EQ(c.back(), "midiInClose");
  EXPECT_TRUE(sys_.violations().empty()) << sys_.violations().front();
}

TEST_F(WinmmIn, BuffersOfADeviceThatWillNotCloseStayAllocated) {
  const auto baseline = TEST_LiveInputBuffers();
  sys_.failWith("InClose", 7);
  auto in = open({});
  EXPECT_TRUE(in->Close().has_value());  // Close always succeeds
  in.reset();
  EXPECT_EQ(TEST_LiveInputBuffers(), baseline + kInBuffers);
}

#if defined(_WIN32)
// The real services (under Wine in CI, where there are no devices): a device past
// the last one is refused by the system, its code read by the error rule, and an
// input refused that way leaves no buffer behind.
TEST(WinmmSystem, ADevicePastTheLastIsRefusedThroughTheRule) {
  Sys& sys = systemSys();
  const unsigned outs = sys.OutGetNumDevs();
  const unsigned ins = sys.InGetNumDevs();
  std::string name;
  EXPECT_NE(sys.OutGetDevCaps(outs, name), kNoError);
  EXPECT_NE(sys.InGetDevCaps(ins, name), kNoError);
  Handle h = 0;
  const auto out = check("midiOutOpen", sys.OutOpen(h, outs));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "midiOutOpen: winmm error 2");  // MMSYSERR_BADDEVICEID
  const auto baseline = TEST_LiveInputBuffers();
  const auto in = check("midiInOpen", sys.InOpen(h, ins, 1));
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().message(), "midiInOpen: winmm error 2");
  EXPECT_EQ(TEST_LiveInputBuffers(), baseline);
}
#endif

}  // namespace
}  // namespace bridge::midiport::winmm
