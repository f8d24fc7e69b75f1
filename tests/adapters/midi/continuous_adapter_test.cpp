// Continuous play through the midi adapter against the MIDI stand-in on socket
// cables: the queue prepared, imported by the DJ and started; the Bridge's presses
// and the stand-in's lights over the cables; the advance when the continuous-play
// deck's track ends, judged on an injected clock with grace periods ended by hand;
// the DJ's own deck left alone; and the engine gone with the connection.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "adapters/midi/adapter.h"
#include "cable_fixture.h"
#include "midi_standin/standin.h"

namespace bridge::adapters::midi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const util::Context ctx;

template <class F>
bool eventually(F f) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class Recorded {
 public:
  core::Listener func() {
    return [this](const core::Event& e) {
      util::MutexLock lock(mu_);
      events_.push_back(e);
    };
  }
  std::vector<core::Event> of(std::string_view type) {
    util::MutexLock lock(mu_);
    std::vector<core::Event> out;
    for (const auto& e : events_) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }

 private:
  util::Mutex mu_;
  std::vector<core::Event> events_ GUARDED_BY(mu_);
};

class ContinuousOverCables : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "bridge-cont-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    midistandin::Options so;
    so.cable = "Bellwick";
    so.feedbackCable = "Bellwick Feedback";
    so.decks = 2;
    so.speed = 0;  // decks move only when told
    auto s = midistandin::Standin::Start(so);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    standin = std::move(*s);

    config::MIDIConfig cfg;
    cfg.PortName = "Bellwick";
    cfg.FeedbackPortName = "Bellwick Feedback";
    cfg.Software = "serato";
    cfg.DeckCount = 2;
    cfg.QueueFile = dir + "/queue.m3u";
    Options opts;
    opts.feedback.clock = clock;
    opts.continuous.advance = autoadvance::Options{clock, true};
    a = std::make_unique<Adapter>(cfg, clock, log::Logger(), opts);
    a->Subscribe(events.func());
    ASSERT_TRUE(a->Connect(ctx).has_value());
    ASSERT_TRUE(cables.waitEnds("Bellwick Feedback", 2));
  }
  void TearDown() override {
    a.reset();
    standin.reset();
    fs::remove_all(dir);
  }
  core::QueueItem item(const std::string& title) {
    const std::string p = dir + "/" + title + ".mp3";
    std::ofstream(p) << "audio";
    core::TrackMapping m;
    m.FilePath = p;
    m.Title = title;
    m.Artist = "Artist";
    m.DurationSec = 100;
    return core::QueueItem{"item-" + title, "", m, true, "", ""};
  }
  std::string deckState(const std::string& deck) {
    auto st = a->State(ctx);
    auto it = st->Decks.find(deck);
    return it == st->Decks.end() ? "" : it->second.State;
  }
  // Whether the stand-in's deck holds the title (its state text has one flat object per deck).
  bool holds(int deck, const std::string& title) {
    const std::string json = standin->StateJSON();
    const auto at = json.find("\"deck\":" + std::to_string(deck));
    if (at == std::string::npos) return false;
    const auto begin = json.rfind('{', at);
    const std::string one = json.substr(begin, json.find('}', at) - begin);
    return one.find("\"title\":\"" + title + "\"") != std::string::npos;
  }

  std::string dir;
  testing::Cables cables{{"Bellwick", "Bellwick Feedback"}};
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  std::unique_ptr<midistandin::Standin> standin;
  Recorded events;
  std::unique_ptr<Adapter> a;
};

TEST_F(ContinuousOverCables, QueueHandedOverPlaysAndAdvancesOnTheContinuousDeckOnly) {
  auto caps = a->Capabilities(ctx);
  EXPECT_TRUE(caps->ContinuousQueue);
  EXPECT_FALSE(caps->ExactTrackLoad);
  auto prepared = a->PrepareContinuous(ctx, {item("Alpha"), item("Bravo")});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ(prepared->path, dir + "/queue.m3u");
  EXPECT_EQ(prepared->tracks, 2);
  ASSERT_TRUE(standin->Import(prepared->path).has_value());

  const auto started = a->StartContinuous(ctx, core::ContinuousCommand{"go", {}});
  EXPECT_EQ(started.result, (core::CommandResult{"go", "ok", "", "continuous play started", "1"}));
  EXPECT_TRUE(holds(1, "Alpha"));
  ASSERT_TRUE(eventually([&] { return deckState("1") == "Playing"; }));
  auto state = a->State(ctx);
  EXPECT_EQ(state->Continuous.Mode, "running");
  EXPECT_EQ(state->Continuous.Window.size(), 2u);
  const auto loaded = events.of("TRACK_LOADED");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].Message, "confirmed by midiFeedback");

  // The DJ plays a song of their own on deck 2 to its end: nothing advances.
  clock->advance(100s);
  ASSERT_TRUE(standin->LoadRow(2, 0).has_value());
  ASSERT_TRUE(standin->Play(2).has_value());
  ASSERT_TRUE(eventually([&] { return deckState("2") == "Playing"; }));
  clock->advance(100s);
  ASSERT_TRUE(standin->End(2).has_value());
  ASSERT_TRUE(eventually([&] { return deckState("2") == "Stopped"; }));
  auto& ctrl = a->TEST_Engine()->TEST_Controller();

  // Alpha ends: after the grace period Bravo is loaded onto deck 1 and started.
  ASSERT_TRUE(standin->End(1).has_value());
  ASSERT_TRUE(eventually([&] { return !ctrl.TEST_PendingAt(1).isZero(); }));
  // Feedback is handled in order, so deck 2's stop was heard before deck 1's.
  EXPECT_TRUE(ctrl.TEST_PendingAt(2).isZero());
  clock->advance(4s);
  ctrl.TEST_FireDue();
  const auto advanced = events.of("CONTINUOUS_PLAY_STARTED");
  ASSERT_EQ(advanced.size(), 2u);
  EXPECT_EQ(advanced[1].Message, "advanced to Bravo");
  EXPECT_TRUE(holds(1, "Bravo"));
  EXPECT_TRUE(holds(2, "Alpha"));
  EXPECT_TRUE(a->TEST_Engine()->state().Mode == "running");
  std::vector<std::string> presses;
  for (const auto& act : standin->Actions()) {
    if (act.starts_with("load") || act.starts_with("down") || act.starts_with("cue") || act.starts_with("play")) {
      presses.push_back(act);
    }
  }
  EXPECT_EQ(presses, (std::vector<std::string>{"load 1 row 0", "cue 1", "play 1", "down 1", "load 1 row 1", "cue 1",
                                               "play 1"}));

  // The connection goes, and the engine with it.
  ASSERT_TRUE(a->Disconnect(ctx).has_value());
  EXPECT_EQ(a->TEST_Engine(), nullptr);
  EXPECT_FALSE(a->Capabilities(ctx)->ContinuousQueue);
  EXPECT_EQ(a->State(ctx)->Continuous.Mode, "off");
}

TEST_F(ContinuousOverCables, AButtonTheBridgePressedIsNotATrackEnding) {
  ASSERT_TRUE(a->PrepareContinuous(ctx, {item("Alpha"), item("Bravo")}).has_value());
  ASSERT_TRUE(standin->Import(dir + "/queue.m3u").has_value());
  ASSERT_EQ(a->StartContinuous(ctx, core::ContinuousCommand{"go", {}}).result.Status, "ok");
  ASSERT_TRUE(eventually([&] { return deckState("1") == "Playing"; }));
  clock->advance(200s);
  // The web app pauses deck 1 just before its end would count.
  ASSERT_EQ(a->PauseDeck(ctx, core::DeckCommand{"p", "1"}).result.Status, "ok");
  ASSERT_TRUE(eventually([&] { return deckState("1") == "Stopped"; }));
  // Feedback is handled in order: once deck 2 shows playing, deck 1's stop was heard.
  ASSERT_TRUE(standin->LoadRow(2, 1).has_value());
  ASSERT_TRUE(standin->Play(2).has_value());
  ASSERT_TRUE(eventually([&] { return deckState("2") == "Playing"; }));
  auto& ctrl = a->TEST_Engine()->TEST_Controller();
  EXPECT_TRUE(ctrl.TEST_PendingAt(1).isZero());
  clock->advance(4s);
  ctrl.TEST_FireDue();
  EXPECT_EQ(events.of("CONTINUOUS_PLAY_STARTED").size(), 1u);
  EXPECT_TRUE(holds(1, "Alpha"));
}

}  // namespace
}  // namespace bridge::adapters::midi
