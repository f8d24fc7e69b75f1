// The deck feedback listener: which messages count, the three play-state styles
// driven by an injected clock with the sweep run by hand (blinking, silence,
// debounce, the deferred stop), load waiters, and the real timer task and port
// over a socket cable.
#include "adapters/midi/feedback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cable_fixture.h"

namespace bridge::adapters::midi {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using util::Time;

struct Call {
  std::string what;  // "start", "stop" or "load"
  int deck = 0;
  Time at;
  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << c.what << "(" << c.deck << " @" << util::formatRFC3339(c.at) << ")";
}

// A listener on an injected clock with no timer task: messages and sweeps run on
// the test's thread, and so do the callbacks, which are written down in order.
class Feedback : public ::testing::Test {
 protected:
  std::shared_ptr<FeedbackListener> make(PlayStateStyle style, FeedbackConfig cfg = {}) {
    cfg.Style = style;
    auto fb = FeedbackListener::New(cfg, FeedbackOptions{clock, true});
    fb->OnDeckStarted([this](int deck, Time at) { calls.push_back({"start", deck, at}); });
    fb->OnDeckStopped([this](int deck, Time at) { calls.push_back({"stop", deck, at}); });
    fb->OnLoaded([this](int deck, Time at) { calls.push_back({"load", deck, at}); });
    return fb;
  }
  static void send(FeedbackListener& fb, Bytes msg) { fb.Handle(msg); }
  Time now() const { return clock->now(); }
  // Advances the clock and runs a sweep, as the timer task would at that moment.
  void sweepAfter(FeedbackListener& fb, std::chrono::nanoseconds d) {
    clock->advance(d);
    fb.TEST_Sweep();
  }
  std::vector<Call> take() { return std::exchange(calls, {}); }

  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  std::vector<Call> calls;
};

TEST_F(Feedback, OnlyNotesOnTheChannelForKnownNotesCount) {
  struct Case {
    const char* name;
    Bytes msg;
    std::map<int, bool> decks;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"note 101 is deck 2's play light", {0x90, 0x65, 0x7F}, {{2, true}}, {"start"}},
      {"note 103 is deck 4's play light", {0x90, 0x67, 0x01}, {{4, true}}, {"start"}},
      {"note 110 is deck 1's load light", {0x90, 0x6E, 0x7F}, {}, {"load"}},
      {"a note-off on a load note", {0x80, 0x6E, 0x00}, {}, {}},
      {"a load note with velocity 0", {0x90, 0x6E, 0x00}, {}, {}},
      {"another channel", {0x91, 0x65, 0x7F}, {}, {}},
      {"a control change on note 100's number", {0xB0, 0x64, 0x7F}, {}, {}},
      {"two bytes", {0x90, 0x64}, {}, {}},
      {"note 99, below the deck notes", {0x90, 0x63, 0x7F}, {}, {}},
      {"note 104, past the deck notes", {0x90, 0x68, 0x7F}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fb = make(StyleState);
    send(*fb, c.msg);
    EXPECT_EQ(fb->Snapshot(), c.decks);
    std::vector<std::string> what;
    for (const auto& call : take()) what.push_back(call.what);
    EXPECT_EQ(what, c.calls);
  }
}

TEST_F(Feedback, ChannelAndNotesComeFromTheConfiguration) {
  FeedbackConfig cfg;
  cfg.Channel = 10;
  cfg.DeckNotes = {{1, 60}, {2, 61}};
  cfg.LoadNotes = {{1, 70}, {2, 61}};  // 61 is deck 2's play light, so not a load note
  auto fb = make(StyleState, cfg);
  send(*fb, {0x90, 0x64, 0x7F});  // the default note 100: not configured
  send(*fb, {0x90, 60, 0x7F});    // channel 1
  EXPECT_TRUE(take().empty());
  send(*fb, {0x99, 61, 0x7F});
  send(*fb, {0x99, 70, 0x7F});
  EXPECT_EQ(take(), (std::vector<Call>{{"start", 2, now()}, {"load", 1, now()}}));
}

TEST_F(Feedback, NoteStateStyleDebouncesStopsAndDeliversAHeldBackStopLater) {
  auto fb = make(StyleState);
  const Time t0 = now();
  send(*fb, {0x90, 100, 127});
  send(*fb, {0x90, 100, 127});  // no change
  EXPECT_EQ(take(), (std::vector<Call>{{"start", 1, t0}}));
  EXPECT_TRUE(fb->Playing(1));

  clock->advance(1s);
  send(*fb, {0x80, 100, 0});
  EXPECT_EQ(take(), (std::vector<Call>{{"stop", 1, t0.add(1s)}}));

  // A quick resume and a stop again just before the end of the track: the second
  // stop is inside the debounce, so it is held back, but the deck is stopped.
  clock->advance(500ms);
  send(*fb, {0x90, 100, 127});
  clock->advance(500ms);
  const Time heldStop = now();
  send(*fb, {0x90, 100, 0});  // a note-on with velocity 0 is a stop too
  EXPECT_EQ(take(), (std::vector<Call>{{"start", 1, t0.add(1500ms)}}));
  EXPECT_FALSE(fb->Playing(1));
  EXPECT_EQ(fb->TEST_DeferredCheckAt(1), t0.add(3500ms));

  // Nothing more arrives: once the debounce since the last delivered stop has
  // passed, the held-back stop is delivered with the time the deck stopped.
  sweepAfter(*fb, 1400ms);
  EXPECT_TRUE(take().empty());
  sweepAfter(*fb, 100ms);
  EXPECT_EQ(take(), (std::vector<Call>{{"stop", 1, heldStop}}));
  EXPECT_TRUE(fb->TEST_DeferredCheckAt(1).isZero());
  sweepAfter(*fb, 10s);
  EXPECT_TRUE(take().empty());
}

TEST_F(Feedback, AHeldBackStopIsDroppedWhenTheDeckPlaysAgain) {
  auto fb = make(StyleState);
  send(*fb, {0x90, 101, 127});
  clock->advance(1s);
  send(*fb, {0x80, 101, 0});
  clock->advance(200ms);
  send(*fb, {0x90, 101, 127});
  clock->advance(200ms);
  send(*fb, {0x80, 101, 0});  // held back
  clock->advance(200ms);
  send(*fb, {0x90, 101, 127});  // and the deck plays on
  take();
  sweepAfter(*fb, 5s);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(fb->Playing(2));
  // The next stop after the debounce is delivered at once.
  send(*fb, {0x80, 101, 0});
  EXPECT_EQ(take(), (std::vector<Call>{{"stop", 2, now()}}));
}

TEST_F(Feedback, NoteStateStyleFirstMessageANoteOffStopsAtOnce) {
  auto fb = make(StyleState);
  send(*fb, {0x80, 102, 0});
  EXPECT_EQ(take(), (std::vector<Call>{{"stop", 3, now()}}));
  EXPECT_EQ(fb->Snapshot(), (std::map<int, bool>{{3, false}}));
}

TEST_F(Feedback, ActivityStyleStopsAfterTheSilenceTimeout) {
  auto fb = make(StyleActivity);
  const Time t0 = now();
  send(*fb, {0x90, 100, 0});  // any note message means playing
  EXPECT_EQ(take(), (std::vector<Call>{{"start", 1, t0}}));
  clock->advance(1s);
  send(*fb, {0x80, 100, 0});
  EXPECT_TRUE(take().empty());
  sweepAfter(*fb, 2400ms);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(fb->Playing(1));
  sweepAfter(*fb, 100ms);
  EXPECT_EQ(take(), (std::vector<Call>{{"stop", 1, t0.add(3500ms)}}));
  EXPECT_FALSE(fb->Playing(1));
  // The silence stop is not debounced: a new message plays, the next silence stops.
  send(*fb, {0x90, 100, 127});
  sweepAfter(*fb, 2500ms);
  EXPECT_EQ(take(), (std::vector<Call>{{"start", 1, t0.add(3500ms)}, {"stop", 1, t0.add(6000ms)}}));
}

TEST_F(Feedback, LEDStyleBlinkingIsNotPlayingASteadyLightIs) {
  auto fb = make(StyleLED);
  // A light alternating every 500 ms, with sweeps every 312.5 ms as the timer runs them.
  for (int i = 0; i < 40; ++i) {
    if (i % 8 == 0) send(*fb, {static_cast<std::uint8_t>((i / 8) % 2 ? 0x80 : 0x90), 100, 127});
    sweepAfter(*fb, 62500us);
  }
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(fb->Snapshot(), (std::map<int, bool>{{1, false}}));

  // The light stays on: playing once it has been unchanged for the silence time-out.
  send(*fb, {0x90, 100, 127});
  const Time lit = now();
  sweepAfter(*fb, 1249ms);
  EXPECT_TRUE(take().empty());
  sweepAfter(*fb, 1ms);
  EXPECT_EQ(take(), (std::vector<Call>{{"start", 1, lit.add(1250ms)}}));
  EXPECT_TRUE(fb->Playing(1));
  sweepAfter(*fb, 3s);
  EXPECT_TRUE(take().empty());

  // The next light message of any value is a stop at once.
  send(*fb, {0x90, 100, 127});
  EXPECT_EQ(take(), (std::vector<Call>{{"stop", 1, now()}}));
  EXPECT_FALSE(fb->Playing(1));
}

TEST_F(Feedback, LEDStyleLightsThatStopOffStopTheDeckEvenInsideTheDebounce) {
  auto fb = make(StyleLED);
  send(*fb, {0x90, 100, 127});
  sweepAfter(*fb, 1250ms);
  EXPECT_EQ(take().size(), 1u);
  // Pause: the light starts blinking (stop delivered), and a quick resume.
  send(*fb, {0x80, 100, 0});
  const Time firstStop = now();
  clock->advance(100ms);
  send(*fb, {0x90, 100, 127});
  sweepAfter(*fb, 1250ms);
  EXPECT_EQ(take(), (std::vector<Call>{{"stop", 1, firstStop}, {"start", 1, now()}}));
  // The track ends 1.5 s after the first stop: the light goes out and stays out.
  clock->advance(150ms);
  send(*fb, {0x80, 100, 0});
  const Time end = now();
  EXPECT_TRUE(take().empty());
  sweepAfter(*fb, 500ms);
  EXPECT_TRUE(take().empty());
  sweepAfter(*fb, firstStop.add(kDefaultDebounce).sub(now()));
  EXPECT_EQ(take(), (std::vector<Call>{{"stop", 1, end}}));
}

TEST_F(Feedback, DefaultsOfTheConfiguration) {
  const FeedbackConfig state = normalize({});
  EXPECT_EQ(state.Channel, 1);
  EXPECT_EQ(state.Debounce, 2500ms);
  EXPECT_EQ(state.SilenceTimeout, 2500ms);
  EXPECT_EQ(state.DeckNotes, (std::map<int, int>{{1, 100}, {2, 101}, {3, 102}, {4, 103}}));
  EXPECT_EQ(state.LoadNotes, (std::map<int, int>{{1, 110}, {2, 111}, {3, 112}, {4, 113}}));
  FeedbackConfig led;
  led.Style = StyleLED;
  led.Channel = 17;
  led.Debounce = -1s;
  EXPECT_EQ(normalize(led).SilenceTimeout, 1250ms);
  EXPECT_EQ(normalize(led).Channel, 1);
  EXPECT_EQ(normalize(led).Debounce, 2500ms);
}

// ---- Load waiters --------------------------------------------------------------------------

util::Context cancelled() {
  std::stop_source src;
  src.request_stop();
  return util::Context(src.get_token());
}

TEST_F(Feedback, OneLoadWaiterPerDeckUntilItIsCancelled) {
  auto fb = make(StyleState);
  auto first = fb->ExpectLoad(1);
  ASSERT_TRUE(first.ok);
  auto second = fb->ExpectLoad(1);
  EXPECT_FALSE(second.ok);
  second.cancel();  // does nothing to the first
  EXPECT_TRUE(fb->awaiting(1));
  auto other = fb->ExpectLoad(2);
  EXPECT_TRUE(other.ok);
  other.cancel();

  // Two signals before the wait: the first is kept, the second dropped.
  send(*fb, {0x90, 110, 127});
  send(*fb, {0x90, 110, 127});
  EXPECT_TRUE(first.wait(util::Context()));
  EXPECT_FALSE(first.wait(cancelled()));
  EXPECT_EQ(take().size(), 2u);  // the load callback hears both

  first.cancel();
  EXPECT_FALSE(fb->awaiting(1));
  EXPECT_FALSE(first.wait(util::Context()));  // a cancelled registration never waits
  auto again = fb->ExpectLoad(1);
  EXPECT_TRUE(again.ok);
  again.cancel();
}

TEST_F(Feedback, AWaiterIsWokenByASignalFromAnotherThread) {
  auto fb = make(StyleState);
  auto w = fb->ExpectLoad(3);
  ASSERT_TRUE(w.ok);
  bool got = false;
  std::thread waiter([&] { got = w.wait(util::Context()); });
  while (!fb->awaiting(3)) std::this_thread::yield();
  send(*fb, {0x90, 112, 127});
  waiter.join();
  EXPECT_TRUE(got);
  w.cancel();

  // And a wait ends when its context does.
  auto w2 = fb->ExpectLoad(3);
  std::stop_source src;
  bool got2 = true;
  std::thread waiter2([&] { got2 = w2.wait(util::Context(src.get_token())); });
  src.request_stop();
  waiter2.join();
  EXPECT_FALSE(got2);
  w2.cancel();
}

// ---- The port and the timer task -----------------------------------------------------------

// Callbacks arriving on other threads, to wait for.
class Heard {
 public:
  FeedbackListener::Callback record(std::string what) {
    return [this, what](int deck, Time) {
      util::MutexLock lock(mu_);
      calls_.push_back(what + std::to_string(deck));
      cv_.notifyAll();
    };
  }
  bool waitFor(std::size_t n) {
    util::MutexLock lock(mu_);
    return cv_.waitFor(lock, 20s, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return calls_.size() >= n; });
  }
  // The callbacks heard, sorted: callbacks from the delivery thread and from the
  // timer task are each called after the listener's lock is released, so their
  // order across the two threads is not fixed.
  std::vector<std::string> sorted() {
    util::MutexLock lock(mu_);
    auto out = calls_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  util::Mutex mu_;
  util::CondVar cv_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

TEST(FeedbackPort, StartNeedsAPortThatExists) {
  testing::Cables cables({"Feedback"});
  auto none = FeedbackListener::New({});
  auto st = none->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "midi feedback: no input port configured");
  EXPECT_FALSE(none->Running());

  auto missing = FeedbackListener::New({.PortName = "nowhere"});
  st = missing->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(midiport::kErrPortNotFound)) << st.error().message();
  EXPECT_TRUE(missing->Stop().has_value());  // harmless when not started
}

TEST(FeedbackPort, MessagesOverTheCableAndTheSilenceSweep) {
  testing::Cables cables({"Feedback"});
  auto out = midiport::OpenOut("Feedback");
  ASSERT_TRUE(out.has_value());
  Heard heard;
  auto fb = FeedbackListener::New({.PortName = "Feedback", .Style = StyleActivity, .SilenceTimeout = 40ms});
  fb->OnDeckStarted(heard.record("start"));
  fb->OnDeckStopped(heard.record("stop"));
  ASSERT_TRUE(fb->Start().has_value());
  ASSERT_TRUE(fb->Start().has_value());  // started already: nothing more opens
  ASSERT_TRUE(cables.waitEnds("Feedback", 2));

  ASSERT_TRUE((*out)->Send(Bytes{0x90, 101, 127}).has_value());
  ASSERT_TRUE(heard.waitFor(2));  // started, then stopped by the sweep after 40 ms of silence
  EXPECT_EQ(heard.sorted(), (std::vector<std::string>{"start2", "stop2"}));

  // Stopped and started again, the listener keeps what it knew.
  ASSERT_TRUE(fb->Stop().has_value());
  ASSERT_TRUE(cables.waitEnds("Feedback", 1));
  ASSERT_TRUE(fb->Start().has_value());
  EXPECT_EQ(fb->Snapshot(), (std::map<int, bool>{{2, false}}));
  ASSERT_TRUE(fb->Stop().has_value());
}

TEST(FeedbackPort, TheTimerDeliversAHeldBackStop) {
  testing::Cables cables({"Feedback"});
  auto out = midiport::OpenOut("Feedback");
  ASSERT_TRUE(out.has_value());
  Heard heard;
  auto fb = FeedbackListener::New({.PortName = "Feedback", .Debounce = 50ms});
  fb->OnDeckStarted(heard.record("start"));
  fb->OnDeckStopped(heard.record("stop"));
  ASSERT_TRUE(fb->Start().has_value());
  ASSERT_TRUE(cables.waitEnds("Feedback", 2));
  for (Bytes m : {Bytes{0x90, 100, 127}, Bytes{0x80, 100, 0}, Bytes{0x90, 100, 127}, Bytes{0x80, 100, 0}}) {
    ASSERT_TRUE((*out)->Send(m).has_value());
  }
  // The second stop comes at most 50 ms after the first: whether or not it was held
  // back, it arrives.
  ASSERT_TRUE(heard.waitFor(4));
  EXPECT_EQ(heard.sorted(), (std::vector<std::string>{"start1", "start1", "stop1", "stop1"}));
  ASSERT_TRUE(fb->Stop().has_value());
}

}  // namespace
}  // namespace bridge::adapters::midi
