// The midi adapter against socket cables served in a temporary folder: the bytes
// of every function on every deck and channel as they arrive on the cable, the
// refusals, pitch, state from deck feedback, reconfiguring, the djay play/pause
// rules, and connections made from many threads at once.
#include "adapters/midi/adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "cable_fixture.h"

namespace bridge::adapters::midi {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

const util::Context ctx;

// The adapter's events, as its subscribers see them on any thread.
class Events {
 public:
  core::Listener func() {
    return [this](const core::Event& e) {
      util::MutexLock lock(mu_);
      events_.push_back(e);
    };
  }
  std::vector<core::Event> all() {
    util::MutexLock lock(mu_);
    return events_;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : all()) out.push_back(e.Type);
    return out;
  }
  void clear() {
    util::MutexLock lock(mu_);
    events_.clear();
  }

 private:
  util::Mutex mu_;
  std::vector<core::Event> events_ GUARDED_BY(mu_);
};

class MidiAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto in = midiport::OpenIn("Bellwick", wire.func());
    ASSERT_TRUE(in.has_value()) << in.error().message();
    tap = std::move(*in);
    auto out = midiport::OpenOut("Bellwick Feedback");
    ASSERT_TRUE(out.has_value()) << out.error().message();
    lights = std::move(*out);
  }

  std::unique_ptr<Adapter> make(config::MIDIConfig cfg, Options opts = {}) {
    auto a = std::make_unique<Adapter>(cfg, util::systemClock(), log::Logger(), std::move(opts));
    a->Subscribe(events.func());
    return a;
  }
  static config::MIDIConfig settings(int decks = 4, int channel = 1, std::string software = "serato",
                                     std::string feedback = "") {
    config::MIDIConfig cfg;
    cfg.PortName = "Bellwick";
    cfg.DeckCount = decks;
    cfg.Channel = channel;
    cfg.Software = std::move(software);
    cfg.FeedbackPortName = std::move(feedback);
    return cfg;
  }

  // Proves that nothing was sent since the last message taken: the next two
  // messages on the cable are the marker press (browse up, note 81).
  void expectNothingSent(Adapter& a) {
    ASSERT_TRUE(a.BrowseUp().has_value());
    EXPECT_EQ(wire.take(2), (std::vector<Bytes>{{0x90, 81, 127}, {0x80, 81, 0}}));
  }

  static core::DeckCommand deck(const std::string& d) { return core::DeckCommand{"c-" + d, d}; }

  testing::Cables cables{{"Bellwick", "Bellwick Feedback"}};
  testing::Recorder wire;  // everything that reaches the Bellwick cable
  std::unique_ptr<midiport::In> tap;
  std::unique_ptr<midiport::Out> lights;  // the DJ software's indicator notes
  Events events;
};

TEST_F(MidiAdapter, EveryFunctionOnEveryDeckAndChannel) {
  struct Channel {
    int channel;
    std::uint8_t on, off, cc;
  };
  const Channel channels[] = {{1, 0x90, 0x80, 0xB0}, {10, 0x99, 0x89, 0xB9}, {16, 0x9F, 0x8F, 0xBF}};
  using Press = std::function<core::CommandOutcome(Adapter&, const core::DeckCommand&)>;
  struct Button {
    const char* name;
    Press press;
    int notes[4];
  };
  const Button buttons[] = {
      {"play", [](Adapter& a, const core::DeckCommand& c) { return a.PlayDeck(ctx, c); }, {16, 32, 48, 64}},
      {"pause", [](Adapter& a, const core::DeckCommand& c) { return a.PauseDeck(ctx, c); }, {17, 33, 49, 65}},
      {"cue", [](Adapter& a, const core::DeckCommand& c) { return a.Rewind(ctx, c); }, {18, 34, 50, 66}},
      {"unload", [](Adapter& a, const core::DeckCommand& c) { return a.UnloadDeck(ctx, c); }, {19, 35, 51, 67}},
  };
  const int pitchControls[] = {20, 21, 22, 23};
  const int loadNotes[] = {82, 83, 84, 85};

  auto a = make(settings());
  for (const auto& ch : channels) {
    SCOPED_TRACE("channel " + std::to_string(ch.channel));
    ASSERT_TRUE(a->Reconfigure(settings(4, ch.channel)).has_value());
    ASSERT_TRUE(a->Connect(ctx).has_value());
    for (int d = 1; d <= 4; ++d) {
      const std::string id = std::to_string(d);
      for (const auto& b : buttons) {
        SCOPED_TRACE(std::string(b.name) + " deck " + id);
        const core::CommandOutcome out = b.press(*a, deck(id));
        EXPECT_FALSE(out.failed());
        EXPECT_EQ(out.result, (core::CommandResult{"c-" + id, "ok", "", std::string(kSentMessage), id}));
        const std::uint8_t note = static_cast<std::uint8_t>(b.notes[d - 1]);
        EXPECT_EQ(wire.take(2), (std::vector<Bytes>{{ch.on, note, 127}, {ch.off, note, 0}}));
      }
      const auto sped = a->SetSpeed(ctx, core::SpeedCommand{"s", id, 0});
      EXPECT_EQ(sped.result.Status, "ok");
      EXPECT_EQ(wire.next(), (Bytes{ch.cc, static_cast<std::uint8_t>(pitchControls[d - 1]), 64}));
      ASSERT_TRUE(a->LoadSelected(d).has_value());
      const auto load = static_cast<std::uint8_t>(loadNotes[d - 1]);
      EXPECT_EQ(wire.take(2), (std::vector<Bytes>{{ch.on, load, 127}, {ch.off, load, 0}}));
    }
    ASSERT_TRUE(a->BrowseDown().has_value());
    ASSERT_TRUE(a->BrowseUp().has_value());
    EXPECT_EQ(wire.take(4), (std::vector<Bytes>{{ch.on, 80, 127}, {ch.off, 80, 0}, {ch.on, 81, 127}, {ch.off, 81, 0}}));
  }
}

TEST_F(MidiAdapter, PitchValuesAndTheRange) {
  auto a = make(settings());
  ASSERT_TRUE(a->Connect(ctx).has_value());
  struct Case {
    double percent;
    int value;
  };
  for (const Case c : {Case{-8, 0}, Case{0, 64}, Case{8, 127}, Case{8.0005, 127}, Case{4, 96}, Case{-4, 32}}) {
    const auto out = a->SetSpeed(ctx, core::SpeedCommand{"s", "1", c.percent});
    EXPECT_EQ(out.result.Status, "ok") << c.percent;
    EXPECT_EQ(wire.next(), (Bytes{0xB0, 20, static_cast<std::uint8_t>(c.value)})) << c.percent;
  }
  struct Refused {
    double percent;
    const char* message;
  };
  for (const Refused r : {Refused{8.01, "the configured pitch range is \u00b18%; 8.0% is out of reach"},
                          Refused{9.5, "the configured pitch range is \u00b18%; 9.5% is out of reach"},
                          Refused{-9.5, "the configured pitch range is \u00b18%; -9.5% is out of reach"}}) {
    const auto out = a->SetSpeed(ctx, core::SpeedCommand{"s9", "1", r.percent});
    EXPECT_EQ(out.result, (core::CommandResult{"s9", "blocked", "UNSUPPORTED", r.message, ""}));
  }
  expectNothingSent(*a);
  // The last percent that went out is what the state shows; refused ones are not.
  auto st = a->State(ctx);
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->Decks.contains("1"));
  EXPECT_EQ(st->Decks["1"].SpeedPercent, -4);
}

TEST_F(MidiAdapter, RefusalsBeforeAnythingIsSent) {
  auto a = make(settings());
  // Not connected: every deck command, whatever the deck.
  for (const std::string d : {"1", "9", "x"}) {
    const core::CommandResult notOpen{"c-" + d, "blocked", "NOT_CONNECTED", std::string(kNotOpenMessage), ""};
    EXPECT_EQ(a->PlayDeck(ctx, deck(d)).result, notOpen);
    EXPECT_EQ(a->PauseDeck(ctx, deck(d)).result, notOpen);
    EXPECT_EQ(a->Rewind(ctx, deck(d)).result, notOpen);
    EXPECT_EQ(a->UnloadDeck(ctx, deck(d)).result, notOpen);
    EXPECT_EQ(a->SetSpeed(ctx, core::SpeedCommand{"c-" + d, d, 1}).result, notOpen);
  }
  auto sel = a->LoadSelected(1);
  ASSERT_FALSE(sel.has_value());
  EXPECT_EQ(sel.error().message(), "midi: not connected");

  ASSERT_TRUE(a->Connect(ctx).has_value());
  for (const std::string d : {"0", "5", "A", "", "1 "}) {
    const core::CommandResult bad{"c-" + d, "error", "BAD_DECK", "unknown deck " + d, ""};
    EXPECT_EQ(a->PlayDeck(ctx, deck(d)).result, bad);
    EXPECT_EQ(a->SetSpeed(ctx, core::SpeedCommand{"c-" + d, d, 1}).result, bad);
  }
  for (int d : {0, 5, -1}) {
    auto st = a->LoadSelected(d);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "midi: deck " + std::to_string(d) + " is outside the 4 decks configured");
  }
  const auto load = a->LoadTrack(ctx, core::LoadTrackCommand{"l1", {}, "1", "", ""});
  EXPECT_EQ(load.result, (core::CommandResult{"l1", "blocked", "UNSUPPORTED", std::string(kLoadRefusal), ""}));
  expectNothingSent(*a);
}

TEST_F(MidiAdapter, ConnectingAndDisconnecting) {
  auto missing = make([] {
    auto c = settings();
    c.PortName = "nowhere";
    return c;
  }());
  auto st = missing->Connect(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(midiport::kErrPortNotFound));
  EXPECT_FALSE(missing->Capabilities(ctx)->Connected);
  EXPECT_TRUE(events.all().empty());

  auto a = make(settings(2, 1, "serato", "Bellwick Feedback"));
  ASSERT_TRUE(a->Connect(ctx).has_value());
  ASSERT_TRUE(a->Connect(ctx).has_value());  // connected already: nothing happens
  ASSERT_TRUE(cables.waitEnds("Bellwick", 2));
  ASSERT_TRUE(cables.waitEnds("Bellwick Feedback", 2));
  auto all = events.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Type, "ADAPTER_CONNECTED");
  EXPECT_EQ(all[0].Adapter, "midi");
  EXPECT_EQ(all[0].AdapterVersion, "0.1.0");
  EXPECT_FALSE(all[0].TS.isZero());
  EXPECT_EQ(all[0].Message,
            "MIDI output open on Bellwick \u2014 map the Bellwick messages in your DJ software, and listening for "
            "deck feedback on Bellwick Feedback");

  auto caps = a->Capabilities(ctx);
  ASSERT_TRUE(caps.has_value());
  core::Capabilities want;
  want.Adapter = "midi";
  want.AdapterVersion = "0.1.0";
  want.Connected = true;
  want.Software = {"Serato", "", "no feedback"};
  want.PlayCommand = want.PauseCommand = want.SpeedControl = want.CuePoint = true;
  want.DeckState = true;
  want.ContinuousQueue = true;  // continuous play runs with deck feedback
  want.SpeedRangePercent = 8;
  EXPECT_EQ(*caps, want);

  ASSERT_TRUE(a->Disconnect(ctx).has_value());
  ASSERT_TRUE(a->Disconnect(ctx).has_value());  // harmless twice
  EXPECT_EQ(events.types(), (std::vector<std::string>{"ADAPTER_CONNECTED", "ADAPTER_DISCONNECTED"}));
  EXPECT_EQ(events.all()[1].Message, "MIDI output closed");
  EXPECT_TRUE(cables.waitEnds("Bellwick", 1));
  EXPECT_TRUE(cables.waitEnds("Bellwick Feedback", 1));
  EXPECT_FALSE(a->Capabilities(ctx)->DeckState);
  EXPECT_EQ(a->PlayDeck(ctx, deck("1")).result.Reason, "NOT_CONNECTED");
}

TEST_F(MidiAdapter, AFeedbackPortThatCannotOpenLeavesTheOutputConnected) {
  auto a = make(settings(2, 1, "traktor", "Missing Port"));
  ASSERT_TRUE(a->Connect(ctx).has_value());
  auto all = events.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Message,
            "MIDI output open on Bellwick \u2014 map the Bellwick messages in your DJ software. Deck feedback is NOT "
            "running (midi: no MIDI input port matching \"Missing Port\" \u2014 ports found: Bellwick, Bellwick "
            "Feedback. Create one in loopMIDI, then restart your DJ software.), so continuous play is unavailable");
  EXPECT_TRUE(a->Capabilities(ctx)->Connected);
  EXPECT_FALSE(a->Capabilities(ctx)->DeckState);
  EXPECT_EQ(a->PlayDeck(ctx, deck("1")).result.Status, "ok");

  const auto cont = a->StartContinuous(ctx, core::ContinuousCommand{"go", {}});
  EXPECT_EQ(cont.result,
            (core::CommandResult{"go", "blocked", "UNSUPPORTED",
                                 "the feedback port is configured but not listening, so nothing can confirm a load "
                                 "\u2014 continuous play will not start tracks it cannot verify",
                                 ""}));
}

TEST_F(MidiAdapter, ContinuousPlayIsRefusedWithoutFeedback) {
  auto a = make(settings());
  ASSERT_TRUE(a->Connect(ctx).has_value());
  const std::string setUp =
      "continuous play needs to know when a track ended and when a load worked. Set up a feedback port and install "
      "the Bellwick mapping, then try again";
  EXPECT_EQ(a->StartContinuous(ctx, core::ContinuousCommand{"go", {}}).result,
            (core::CommandResult{"go", "blocked", "UNSUPPORTED", setUp, ""}));
  auto prepared = a->PrepareContinuous(ctx, {});
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().message(), setUp);
  EXPECT_EQ(a->StopContinuous(ctx).result, core::makeResult("ok", {}, "continuous play was not running"));
  EXPECT_EQ(a->StopAfterCurrent(ctx).result, core::makeResult("ok", {}, "continuous play was not running"));
  EXPECT_FALSE(a->Capabilities(ctx)->ContinuousQueue);
  // Without the djay library there is nothing to search or verify against.
  EXPECT_TRUE(a->SearchTracks(ctx, core::TrackSearchQuery{"x"})->empty());
  EXPECT_EQ(a->VerifyMapping(ctx, core::TrackMapping{}).status, "unverified");
  EXPECT_TRUE(a->LibraryTracks(ctx)->tracks.empty());
}

TEST_F(MidiAdapter, StateFromWhatWasSentAndFromDeckFeedback) {
  auto a = make(settings(2, 1, "serato", "Bellwick Feedback"));
  ASSERT_TRUE(a->Connect(ctx).has_value());
  ASSERT_TRUE(cables.waitEnds("Bellwick Feedback", 2));
  ASSERT_EQ(a->SetSpeed(ctx, core::SpeedCommand{"s", "2", 1.5}).result.Status, "ok");

  auto st = a->State(ctx);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Adapter, "midi");
  EXPECT_TRUE(st->Connected);
  EXPECT_EQ(st->Continuous.Mode, "off");
  EXPECT_TRUE(st->ActiveDeck.empty());
  ASSERT_EQ(st->Decks.size(), 1u);
  core::DeckSnapshot two;
  two.ID = "2";
  two.State = "Unmatched";
  two.SpeedPercent = 1.5;
  two.Confidence = {"low", {"sentByBellwick"}};
  EXPECT_EQ(st->Decks["2"], two);

  // The DJ software lights deck 2's and deck 1's play lights, then turns deck 1's off.
  ASSERT_TRUE(lights->Send(Bytes{0x90, 101, 127}).has_value());
  ASSERT_TRUE(lights->Send(Bytes{0x90, 100, 127}).has_value());
  ASSERT_TRUE(lights->Send(Bytes{0x80, 100, 0}).has_value());
  ASSERT_TRUE(lights->Send(Bytes{0x91, 101, 0}).has_value());  // another channel
  ASSERT_TRUE(lights->Send(Bytes{0x90, 0x6F, 127}).has_value());  // deck 2's load light: no play state
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (a->TEST_Feedback()->Snapshot() != std::map<int, bool>{{1, false}, {2, true}}) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the feedback never arrived";
    std::this_thread::sleep_for(2ms);
  }
  st = a->State(ctx);
  two.State = "Playing";
  two.Confidence = {"low", {"midiFeedback"}};
  EXPECT_EQ(st->Decks["2"], two);
  core::DeckSnapshot one;
  one.ID = "1";
  one.State = "Stopped";
  one.Confidence = {"low", {"midiFeedback"}};
  EXPECT_EQ(st->Decks["1"], one);

  // A disconnect forgets the pitch sent.
  ASSERT_TRUE(a->Disconnect(ctx).has_value());
  EXPECT_TRUE(a->State(ctx)->Decks.empty());
}

TEST_F(MidiAdapter, ReconfigureReopensOnlyWhenTheConnectionChanges) {
  auto cfg = settings(2, 1, "serato", "Bellwick Feedback");
  auto a = make(cfg);
  ASSERT_TRUE(a->Connect(ctx).has_value());
  ASSERT_TRUE(cables.waitEnds("Bellwick", 2));
  events.clear();

  // The pitch range, playlist name and library path alone: nothing is reopened.
  cfg.PitchRangePercent = 12;
  cfg.PlaylistName = "Friday";
  ASSERT_TRUE(a->Reconfigure(cfg).has_value());
  EXPECT_TRUE(events.all().empty());
  EXPECT_EQ(cables.ends("Bellwick"), 2);
  EXPECT_EQ(a->SetSpeed(ctx, core::SpeedCommand{"s", "1", 12}).result.Status, "ok");
  EXPECT_EQ(wire.next(), (Bytes{0xB0, 20, 127}));
  EXPECT_EQ(a->Capabilities(ctx)->SpeedRangePercent, 12);
  cfg.PitchRangePercent = 0;  // not above 0: the range stays
  ASSERT_TRUE(a->Reconfigure(cfg).has_value());
  EXPECT_EQ(a->Config().PitchRangePercent, 12);
  EXPECT_EQ(a->Config().PlaylistName, "Friday");
  EXPECT_TRUE(events.all().empty());

  // The channel: closed, and opened again on the new channel.
  cfg.Channel = 2;
  ASSERT_TRUE(a->Reconfigure(cfg).has_value());
  EXPECT_EQ(events.types(), (std::vector<std::string>{"ADAPTER_DISCONNECTED", "ADAPTER_CONNECTED"}));
  EXPECT_TRUE(a->Capabilities(ctx)->Connected);
  EXPECT_TRUE(a->State(ctx)->Decks.empty());  // the pitch sent before is forgotten
  ASSERT_EQ(a->PlayDeck(ctx, deck("1")).result.Status, "ok");
  EXPECT_EQ(wire.take(2), (std::vector<Bytes>{{0x91, 16, 127}, {0x81, 16, 0}}));
  EXPECT_TRUE(cables.waitEnds("Bellwick", 2));
  EXPECT_TRUE(cables.waitEnds("Bellwick Feedback", 2));

  // Reconfigured while disconnected, it stays disconnected.
  ASSERT_TRUE(a->Disconnect(ctx).has_value());
  events.clear();
  cfg.DeckCount = 4;
  ASSERT_TRUE(a->Reconfigure(cfg).has_value());
  EXPECT_TRUE(events.all().empty());
  EXPECT_FALSE(a->Capabilities(ctx)->Connected);
  EXPECT_EQ(a->Config().DeckCount, 4);
}

TEST_F(MidiAdapter, ASendThatFailsIsUnreachableAndNothingWasSent) {
  auto a = make(settings());
  ASSERT_TRUE(a->Connect(ctx).has_value());
  ASSERT_TRUE(cables.waitEnds("Bellwick", 2));
  cables.stop();  // the cable goes away under the open port
  const auto out = a->PlayDeck(ctx, deck("1"));
  EXPECT_FALSE(out.failed());
  EXPECT_EQ(out.result.Status, "error");
  EXPECT_EQ(out.result.Reason, "ADAPTER_UNREACHABLE");
  EXPECT_EQ(out.result.CommandID, "c-1");
  EXPECT_NE(out.result.Message.find("midi: cable \"Bellwick\""), std::string::npos) << out.result.Message;
  EXPECT_TRUE(out.nothingSent);
  // A port closed meanwhile reads as not connected.
  ASSERT_TRUE(a->Disconnect(ctx).has_value());
  auto st = a->BrowseDown();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "midi: not connected");
}

// ---- djay: one play/pause button ---------------------------------------------------------------

TEST_F(MidiAdapter, DjayWithFeedbackPlaysAndPausesByTheReportedState) {
  auto clock = std::make_shared<util::ManualClock>();
  auto a = make(settings(2, 1, "djay", "Bellwick Feedback"), Options{FeedbackOptions{clock, true}});
  ASSERT_TRUE(a->Connect(ctx).has_value());
  auto fb = a->TEST_Feedback();
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(fb->config().Style, StyleLED);
  ASSERT_TRUE(cables.waitEnds("Bellwick Feedback", 2));

  // djay's play light on deck 1 comes on and stays on.
  ASSERT_TRUE(lights->Send(Bytes{0x90, 100, 127}).has_value());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fb->Snapshot().contains(1)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the light never arrived";
    std::this_thread::sleep_for(2ms);
  }
  clock->advance(1250ms);
  fb->TEST_Sweep();
  ASSERT_TRUE(fb->Playing(1));

  EXPECT_EQ(a->PlayDeck(ctx, deck("1")).result, (core::CommandResult{"c-1", "ok", "", "already playing", "1"}));
  expectNothingSent(*a);
  // Pause on a playing deck presses the play button, djay's play/pause toggle.
  EXPECT_EQ(a->PauseDeck(ctx, deck("1")).result,
            (core::CommandResult{"c-1", "ok", "", std::string(kSentMessage), "1"}));
  EXPECT_EQ(wire.take(2), (std::vector<Bytes>{{0x90, 16, 127}, {0x80, 16, 0}}));
  // Deck 2 was never reported playing: pause sends nothing, play sends the toggle.
  EXPECT_EQ(a->PauseDeck(ctx, deck("2")).result, (core::CommandResult{"c-2", "ok", "", "already stopped", "2"}));
  expectNothingSent(*a);
  EXPECT_EQ(a->PlayDeck(ctx, deck("2")).result.Message, kSentMessage);
  EXPECT_EQ(wire.take(2), (std::vector<Bytes>{{0x90, 32, 127}, {0x80, 32, 0}}));
  // Cue is mapped; unload is not.
  EXPECT_EQ(a->Rewind(ctx, deck("1")).result.Status, "ok");
  EXPECT_EQ(wire.take(2), (std::vector<Bytes>{{0x90, 18, 127}, {0x80, 18, 0}}));
  EXPECT_EQ(a->UnloadDeck(ctx, deck("1")).result,
            (core::CommandResult{"c-1", "blocked", "UNSUPPORTED", "the Bellwick djay mapping has no unload control",
                                 ""}));
  expectNothingSent(*a);
}

TEST_F(MidiAdapter, DjayWithoutFeedbackSaysPlayToggles) {
  auto a = make(settings(2, 1, "djay"));
  ASSERT_TRUE(a->Connect(ctx).has_value());
  const auto play = a->PlayDeck(ctx, deck("1"));
  const auto pause = a->PauseDeck(ctx, deck("1"));
  for (const auto* out : {&play, &pause}) {
    EXPECT_EQ(out->result.Status, "ok");
    EXPECT_NE(out->result.Message.find("one button for both"), std::string::npos) << out->result.Message;
  }
  EXPECT_EQ(wire.take(4), (std::vector<Bytes>{{0x90, 16, 127}, {0x80, 16, 0}, {0x90, 16, 127}, {0x80, 16, 0}}));
  EXPECT_EQ(a->Capabilities(ctx)->Software.Name, "djay Pro");
}

// ---- Overlapping connections -----------------------------------------------------------------

TEST_F(MidiAdapter, OverlappingConnectsKeepOnePortAndOneListener) {
  auto base = settings(2, 1, "serato", "Bellwick Feedback");
  auto a = make(base);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 60; ++i) {
        switch (rng() % 5) {
          case 0:
          case 1:
            (void)a->Connect(ctx);
            break;
          case 2:
            (void)a->Disconnect(ctx);
            break;
          case 3: {
            auto cfg = base;
            cfg.Channel = 1 + static_cast<int>(rng() % 2);  // reopens when it changes
            (void)a->Reconfigure(cfg);
            break;
          }
          default:
            (void)a->PlayDeck(ctx, deck("1"));
            (void)a->State(ctx);
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  ASSERT_TRUE(a->Connect(ctx).has_value());
  // The test's own end and one of the adapter's on each cable, and no more.
  EXPECT_TRUE(cables.waitEnds("Bellwick", 2)) << cables.ends("Bellwick");
  EXPECT_TRUE(cables.waitEnds("Bellwick Feedback", 2)) << cables.ends("Bellwick Feedback");
  ASSERT_TRUE(a->Disconnect(ctx).has_value());
  EXPECT_TRUE(cables.waitEnds("Bellwick", 1)) << cables.ends("Bellwick");
  EXPECT_TRUE(cables.waitEnds("Bellwick Feedback", 1)) << cables.ends("Bellwick Feedback");

  // The events tell the connection's story in order: connected, disconnected, ...
  const auto types = events.types();
  ASSERT_FALSE(types.empty());
  for (std::size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(types[i], i % 2 == 0 ? "ADAPTER_CONNECTED" : "ADAPTER_DISCONNECTED") << "event " << i;
  }
  EXPECT_EQ(types.back(), "ADAPTER_DISCONNECTED");
}

}  // namespace
}  // namespace bridge::adapters::midi
