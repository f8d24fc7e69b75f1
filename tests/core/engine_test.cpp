// The core continuous-play engine, driven through the manager: the simulated DJ
// software for the whole state table, a scripted adapter for what it cannot do
// (polling lag, decks taken over by hand, slow, failed or unconfirmed commands).
#include "core/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "adapters/mock/mock.h"
#include "core/manager.h"
#include "core/scripted_adapter.h"

namespace bridge::core {
namespace {

using adapters::mock::Mock;
using fakes::answerWith;
using fakes::ScriptedAdapter;

const std::string kVersion = "0.5.25";
const std::string kLantern = "C:\\Music\\lanterncreek.mp3";
const std::string kSawdust = "C:\\Music\\sawdust.mp3";
const std::string kHarbor = "C:\\Music\\harborstomp.mp3";
const std::string kEmDash = "\xE2\x80\x94";
const Context kCtx;

TrackMapping mappingFor(const std::string& path) {
  TrackMapping m;
  m.Adapter = "mock";
  m.AdapterVersion = "0.1.0";
  m.FilePath = path;
  m.Title = "Title of " + path;
  m.Status = "valid";
  return m;
}

QueueItem playable(const std::string& id, const std::string& path) {
  QueueItem q;
  q.VenuePlaylistItemID = id;
  q.VenueSongID = "song-" + id;
  q.Mapping = mappingFor(path);
  q.Playable = true;
  return q;
}

QueueItem unmapped(const std::string& id) {
  QueueItem q;
  q.VenuePlaylistItemID = id;
  q.Playable = true;
  return q;
}

QueueItem stoppingPoint(const std::string& id, const std::string& stopReason = {}) {
  QueueItem q = playable(id, kHarbor);
  q.Playable = false;
  q.StopReason = stopReason;
  return q;
}

std::vector<Event> drain(const Bus::Subscription& sub) {
  std::vector<Event> out;
  while (auto e = sub.queue->tryPop()) out.push_back(std::move(*e));
  return out;
}

// The engine's own events as "TYPE|reason|message" (with the window size on a start).
std::vector<std::string> engineEvents(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.Type == event::kContinuousPlayStarted) {
      EXPECT_EQ(e.BridgeVersion, kVersion);
      out.push_back(e.Type + "|" + std::to_string(std::get<std::int64_t>(e.Data.at("windowSize"))));
    } else if (e.Type == event::kContinuousPlayStopped || e.Type == event::kStoppingPointReached ||
               e.Type == event::kError) {
      EXPECT_EQ(e.BridgeVersion, kVersion);
      out.push_back(e.Type + "|" + e.Reason + "|" + e.Message);
    }
  }
  return out;
}

// The upcoming-list items the room heard start, in order.
std::vector<std::string> startedItems(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.Type == event::kTrackStarted) out.push_back(e.Deck + ":" + e.VenuePlaylistItemID);
  }
  return out;
}

const std::string kPaused = "paused before a non-playable stopping point";
const std::string kStopped = "CONTINUOUS_PLAY_STOPPED||continuous play stopped";

std::string reached(const std::string& reason, const std::string& message) {
  return "STOPPING_POINT_REACHED|" + reason + "|" + message;
}

// ---- Through the simulated DJ software ------------------------------------------------------

class EngineMockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.Register(mock);
    ASSERT_TRUE(m.Select("mock"));
  }
  DeckSnapshot deck(const std::string& id) { return m.State(kCtx)->Decks.at(id); }
  std::string mode() { return m.State(kCtx)->Continuous.Mode; }

  std::shared_ptr<Bus> bus = std::make_shared<Bus>();
  Bus::Subscription sub = bus->Subscribe();
  Manager m{bus, kVersion};
  std::shared_ptr<Mock> mock = std::make_shared<Mock>();
};

TEST_F(EngineMockTest, PlaysAWindowItemAfterItem) {
  EXPECT_EQ(m.StartContinuous(kCtx, "go", {playable("i1", kLantern), playable("i2", kSawdust),
                                           playable("i3", kHarbor)}),
            (CommandResult{"go", "ok", "", "", "A"}));
  EXPECT_EQ(mode(), "running");
  EXPECT_EQ(deck("A").State, "Audible");
  EXPECT_EQ(deck("B").State, "Loaded");
  EXPECT_EQ(deck("B").VenuePlaylistItemID, "i2");

  ASSERT_EQ(mock->SimulateEnd("A").Status, "ok");
  EXPECT_EQ(deck("B").State, "Audible");
  EXPECT_EQ(deck("A").State, "Loaded");
  EXPECT_EQ(deck("A").VenuePlaylistItemID, "i3");

  ASSERT_EQ(mock->SimulateEnd("B").Status, "ok");
  EXPECT_EQ(deck("A").State, "Audible");
  EXPECT_EQ(mode(), "running");

  ASSERT_EQ(mock->SimulateEnd("A").Status, "ok");
  EXPECT_EQ(mode(), "off");
  const auto events = drain(sub);
  EXPECT_EQ(startedItems(events), (std::vector<std::string>{"A:i1", "B:i2", "A:i3"}));
  EXPECT_EQ(engineEvents(events), (std::vector<std::string>{"CONTINUOUS_PLAY_STARTED|3",
                                                            reached("END_OF_PLAYLIST", kPaused), kStopped}));
}

TEST_F(EngineMockTest, StopAfterCurrentHaltsWithoutStartingThePreloadedDeck) {
  m.StartContinuous(kCtx, "go", {playable("i1", kLantern), playable("i2", kSawdust)});
  EXPECT_EQ(m.StopAfterCurrent(kCtx), makeResult("ok"));
  EXPECT_EQ(mode(), "stopAfterCurrent");
  ASSERT_EQ(mock->SimulateEnd("A").Status, "ok");
  EXPECT_EQ(mode(), "off");
  EXPECT_EQ(deck("B").State, "Loaded");
  const auto events = drain(sub);
  EXPECT_EQ(startedItems(events), (std::vector<std::string>{"A:i1"}));
  EXPECT_EQ(engineEvents(events),
            (std::vector<std::string>{"CONTINUOUS_PLAY_STARTED|2",
                                      reached("STOP_AFTER_CURRENT", "stopped after current track"), kStopped}));
}

TEST_F(EngineMockTest, StopAfterCurrentWhenOffChangesNothing) {
  m.StopAfterCurrent(kCtx);
  EXPECT_EQ(mode(), "off");
  EXPECT_TRUE(drain(sub).empty());
}

TEST_F(EngineMockTest, AFirstItemThatMayNotStartHaltsAtOnce) {
  struct Case {
    std::string name;
    std::vector<QueueItem> window;
    CommandResult want;
  };
  const std::string atStart = "start item is a non-playable stopping point";
  const std::vector<Case> cases = {
      {"empty window", {}, {"s", "blocked", "END_OF_PLAYLIST", "reached end of playlist", ""}},
      {"own stop reason", {stoppingPoint("i1", "SINGER_BREAK"), playable("i2", kSawdust)},
       {"s", "blocked", "SINGER_BREAK", atStart, ""}},
      {"stopping point", {stoppingPoint("i1")}, {"s", "blocked", "STOPPING_POINT", atStart, ""}},
      {"unmapped", {unmapped("i1")}, {"s", "blocked", "UNMAPPED", atStart, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.StartContinuous(kCtx, "s", c.window), c.want) << c.name;
    EXPECT_EQ(mode(), "off") << c.name;
    EXPECT_EQ(deck("A").State, "Empty") << c.name;
    EXPECT_EQ(engineEvents(drain(sub)),
              (std::vector<std::string>{"CONTINUOUS_PLAY_STARTED|" + std::to_string(c.window.size()),
                                        reached(c.want.Reason, c.want.Message), kStopped}))
        << c.name;
  }
}

TEST_F(EngineMockTest, HaltsWhenTheCurrentTrackEndsBeforeAnItemThatMayNotStart) {
  struct Case {
    std::string name;
    QueueItem second;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"unmapped", unmapped("i2"), "UNMAPPED"},
      {"stopping point", stoppingPoint("i2"), "STOPPING_POINT"},
      {"own stop reason", stoppingPoint("i2", "INTERMISSION"), "INTERMISSION"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(mock->UnloadDeck(kCtx, DeckCommand{"", "A"}).result.Status, "ok");
    ASSERT_EQ(mock->UnloadDeck(kCtx, DeckCommand{"", "B"}).result.Status, "ok");
    drain(sub);
    EXPECT_EQ(m.StartContinuous(kCtx, "s", {playable("i1", kLantern), c.second}).Status, "ok") << c.name;
    EXPECT_EQ(deck("B").State, "Empty") << c.name;  // nothing pre-loaded
    ASSERT_EQ(mock->SimulateEnd("A").Status, "ok");
    EXPECT_EQ(mode(), "off") << c.name;
    EXPECT_EQ(engineEvents(drain(sub)),
              (std::vector<std::string>{"CONTINUOUS_PLAY_STARTED|2", reached(c.reason, kPaused), kStopped}))
        << c.name;
  }
}

TEST_F(EngineMockTest, EndOfThePreloadedDeckIsIgnored) {
  m.StartContinuous(kCtx, "go", {playable("i1", kLantern), playable("i2", kSawdust)});
  drain(sub);
  ASSERT_EQ(mock->SimulateEnd("B").Status, "ok");
  EXPECT_EQ(mode(), "running");
  EXPECT_EQ(deck("A").State, "Audible");
  EXPECT_TRUE(engineEvents(drain(sub)).empty());
  // The prepared item is still on B, so B starts when A ends.
  ASSERT_EQ(mock->SimulateEnd("A").Status, "ok");
  EXPECT_EQ(startedItems(drain(sub)), (std::vector<std::string>{"B:i2"}));
}

TEST_F(EngineMockTest, StopNowTwicePublishesOneStop) {
  m.StartContinuous(kCtx, "go", {playable("i1", kLantern), playable("i2", kSawdust)});
  drain(sub);
  EXPECT_EQ(m.StopContinuous(kCtx), makeResult("ok"));
  EXPECT_EQ(m.StopContinuous(kCtx), makeResult("ok"));
  EXPECT_EQ(engineEvents(drain(sub)),
            (std::vector<std::string>{"CONTINUOUS_PLAY_STOPPED||continuous play stopped (audio continues)"}));
  EXPECT_EQ(deck("A").State, "Audible");  // the audio continues
  ASSERT_EQ(mock->SimulateEnd("A").Status, "ok");
  EXPECT_EQ(deck("B").State, "Loaded");
  EXPECT_TRUE(engineEvents(drain(sub)).empty());
}

TEST_F(EngineMockTest, NoSafeDeckForTheFirstItem) {
  mock->OccupyBothDecks();
  drain(sub);
  const std::string explanation = "Every deck is in use " + kEmDash +
                                  " deck A is on air, deck B is cued up ready to play. Free one up in your DJ "
                                  "software (unload it, or let the current track finish) and try again.";
  EXPECT_EQ(m.StartContinuous(kCtx, "go", {playable("i1", kHarbor)}),
            (CommandResult{"go", "blocked", "NO_SAFE_DECK", explanation, ""}));
  const auto events = drain(sub);
  EXPECT_EQ(engineEvents(events), (std::vector<std::string>{"CONTINUOUS_PLAY_STARTED|1",
                                                            reached("NO_SAFE_DECK", explanation), kStopped}));
  int blocked = 0;
  for (const auto& e : events) blocked += e.Type == event::kAutoLoadBlocked ? 1 : 0;
  EXPECT_EQ(blocked, 1);
}

TEST_F(EngineMockTest, NewWindowReplacesThePreparedItem) {
  m.StartContinuous(kCtx, "go", {playable("i1", kLantern), playable("i2", kSawdust)});
  m.SyncWindow(kCtx, {playable("i1", kLantern), playable("i9", kHarbor)});
  EXPECT_EQ(deck("B").VenuePlaylistItemID, "i9");
  EXPECT_EQ(m.State(kCtx)->Continuous.Window.at(1).VenuePlaylistItemID, "i9");
  drain(sub);
  ASSERT_EQ(mock->SimulateEnd("A").Status, "ok");
  EXPECT_EQ(startedItems(drain(sub)), (std::vector<std::string>{"B:i9"}));
}

TEST_F(EngineMockTest, StartWhileRunningBeginsAfresh) {
  m.StartContinuous(kCtx, "one", {playable("i1", kLantern), playable("i2", kSawdust)});
  // A is on air, B holds i2: the new first item goes onto B (loaded, not yet played).
  EXPECT_EQ(m.StartContinuous(kCtx, "two", {playable("i7", kHarbor)}), (CommandResult{"two", "ok", "", "", "B"}));
  drain(sub);
  ASSERT_EQ(mock->SimulateEnd("A").Status, "ok");  // no longer the current deck
  EXPECT_TRUE(engineEvents(drain(sub)).empty());
  ASSERT_EQ(mock->SimulateEnd("B").Status, "ok");
  EXPECT_EQ(engineEvents(drain(sub)), (std::vector<std::string>{reached("END_OF_PLAYLIST", kPaused), kStopped}));
}

// A song repeated later in the list is loaded for its own item, not taken for the
// deck that already played it, so the later item is reported when it plays.
TEST_F(EngineMockTest, RepeatedSongIsLoadedForItsOwnItem) {
  m.StartContinuous(kCtx, "go", {playable("i1", kLantern), playable("i2", kSawdust), playable("i3", kLantern)});
  ASSERT_EQ(mock->SimulateEnd("A").Status, "ok");
  EXPECT_EQ(deck("A").VenuePlaylistItemID, "i3");
  EXPECT_EQ(deck("A").State, "Loaded");
  ASSERT_EQ(mock->SimulateEnd("B").Status, "ok");
  EXPECT_EQ(startedItems(drain(sub)), (std::vector<std::string>{"A:i1", "B:i2", "A:i3"}));
}

// The pre-loaded deck was reloaded with something else: the prepared item is played
// afresh instead of whatever is on the deck now.
TEST_F(EngineMockTest, ReloadedNextDeckPlaysThePreparedItemAfresh) {
  m.StartContinuous(kCtx, "go", {playable("i1", kLantern), playable("i2", kSawdust)});
  LoadTrackCommand other;
  other.Mapping = mappingFor(kHarbor);
  other.VenuePlaylistItemID = "walk-in";
  other.Deck = "B";
  ASSERT_EQ(mock->LoadTrack(kCtx, other).result.Status, "ok");
  drain(sub);
  ASSERT_EQ(mock->SimulateEnd("A").Status, "ok");
  EXPECT_EQ(startedItems(drain(sub)), (std::vector<std::string>{"B:i2"}));
  EXPECT_EQ(mode(), "running");
}

// A client keyed on decks sees the played item's end before the next item's load on
// the same deck.
TEST_F(EngineMockTest, TheEndOfAnItemIsPublishedBeforeTheNextLoadOnItsDeck) {
  m.StartContinuous(kCtx, "go", {playable("i1", kLantern), playable("i2", kSawdust), playable("i3", kHarbor)});
  drain(sub);
  ASSERT_EQ(mock->SimulateEnd("A").Status, "ok");
  std::vector<std::string> onA;
  for (const auto& e : drain(sub)) {
    if (e.Deck == "A" && (e.Type == event::kTrackEnded || e.Type == event::kTrackLoaded)) {
      onA.push_back(e.Type + ":" + e.VenuePlaylistItemID);
    }
  }
  EXPECT_EQ(onA, (std::vector<std::string>{"TRACK_ENDED:i1", "TRACK_LOADED:i3"}));
}

// ---- Through a scripted adapter -------------------------------------------------------------

class EngineScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.Register(fake);
    ASSERT_TRUE(m.Select("scripted"));
  }
  std::string mode() { return m.TEST_engine().state().Mode; }
  // The deck each load of an upcoming-list item was sent to.
  std::vector<std::string> loads() {
    std::vector<std::string> out;
    for (const auto& c : fake->calls()) {
      if (c.op == "LoadTrack") out.push_back(c.item + "->" + c.deck);
    }
    return out;
  }

  std::shared_ptr<Bus> bus = std::make_shared<Bus>();
  Bus::Subscription sub = bus->Subscribe();
  Manager m{bus, kVersion};
  std::shared_ptr<ScriptedAdapter> fake = std::make_shared<ScriptedAdapter>();
};

// Right after a play command a polling adapter still reports the deck as Loaded:
// the next item must not be loaded over the song that just started.
TEST_F(EngineScriptedTest, NextItemIsNotLoadedOverTheSongJustStarted) {
  fake->setPlayKeepsLoaded(true);
  auto leftover = ScriptedAdapter::emptyDeck("B");
  leftover.State = "Loaded";
  leftover.Track = Track{"Old", "Someone", 100, "C:\\Music\\old.mp3", "", 0};
  fake->setDeck(leftover);
  EXPECT_EQ(m.StartContinuous(kCtx, "go", {playable("i1", kLantern), playable("i2", kSawdust)}).Deck, "A");
  EXPECT_EQ(loads(), (std::vector<std::string>{"i1->A", "i2->B"}));
  EXPECT_EQ(fake->deck("A").VenuePlaylistItemID, "i1");
}

// The prepared deck was taken over by the DJ: the prepared item is played afresh on a
// safe deck, never on the deck that just ended; with none left, continuous play halts.
TEST_F(EngineScriptedTest, NextDeckTakenOverByHandIsNotStarted) {
  fake->setPlayKeepsLoaded(true);
  m.StartContinuous(kCtx, "go", {playable("i1", kLantern), playable("i2", kSawdust)});
  ASSERT_EQ(loads(), (std::vector<std::string>{"i1->A", "i2->B"}));
  auto byHand = fake->deck("B");
  byHand.Manual = true;
  byHand.VenuePlaylistItemID.clear();
  byHand.Track = Track{"Walk-in", "DJ", 120, "C:\\Music\\walkin.mp3", "", 0};
  fake->setDeck(byHand);
  drain(sub);

  fake->emitEnded("A");
  const std::string explanation = "Every deck is in use " + kEmDash +
                                  " deck A is on air, deck B is holding a track you loaded yourself. Free one up "
                                  "in your DJ software (unload it, or let the current track finish) and try again.";
  EXPECT_EQ(engineEvents(drain(sub)), (std::vector<std::string>{reached("NO_SAFE_DECK", explanation), kStopped}));
  EXPECT_EQ(fake->count("PlayDeck"), 1);  // only the first item's
  EXPECT_EQ(loads().size(), 2u);
  EXPECT_EQ(mode(), "off");
}

TEST_F(EngineScriptedTest, FirstPlayOneUnconfirmedAnswersUnknown) {
  const std::string msg = "VirtualDJ did not confirm the load on deck A in time.";
  fake->setAnswer([&](const ScriptedAdapter::Call& c) -> std::optional<CommandOutcome> {
    if (c.op == "LoadTrack") return answerWith("unknown", "OUTCOME_UNKNOWN", msg, c.deck);
    return std::nullopt;
  });
  EXPECT_EQ(m.StartContinuous(kCtx, "u", {playable("i1", kLantern), playable("i2", kSawdust)}),
            (CommandResult{"u", "unknown", "OUTCOME_UNKNOWN", msg, ""}));
  EXPECT_EQ(engineEvents(drain(sub)), (std::vector<std::string>{"CONTINUOUS_PLAY_STARTED|2",
                                                                reached("OUTCOME_UNKNOWN", msg), kStopped}));
  EXPECT_EQ(mode(), "off");
}

TEST_F(EngineScriptedTest, AdapterThatCannotLoadExactFilesEndsTheStartAtOnce) {
  const std::string msg = "Mixxx can't load a chosen file onto a deck.";
  fake->setAnswer([&](const ScriptedAdapter::Call& c) -> std::optional<CommandOutcome> {
    if (c.op == "LoadTrack") return answerWith("blocked", "UNSUPPORTED", msg);
    return std::nullopt;
  });
  EXPECT_EQ(m.StartContinuous(kCtx, "x", {playable("i1", kLantern)}),
            (CommandResult{"x", "blocked", "NO_SAFE_DECK", msg, ""}));
  EXPECT_EQ(engineEvents(drain(sub)), (std::vector<std::string>{"CONTINUOUS_PLAY_STARTED|1",
                                                                reached("NO_SAFE_DECK", msg), kStopped}));
}

TEST_F(EngineScriptedTest, NextDeckThatFailsToStartReportsAnError) {
  fake->setAnswer([](const ScriptedAdapter::Call& c) -> std::optional<CommandOutcome> {
    if (c.op == "PlayDeck" && c.deck == "B") return answerWith("error", "COMMAND_FAILED", "Deck B did not start.");
    return std::nullopt;
  });
  m.StartContinuous(kCtx, "go", {playable("i1", kLantern), playable("i2", kSawdust)});
  drain(sub);
  fake->emitEnded("A");
  EXPECT_EQ(engineEvents(drain(sub)),
            (std::vector<std::string>{"ERROR|ADVANCE_FAILED|Deck B did not start."}));
  EXPECT_EQ(mode(), "off");
}

TEST_F(EngineScriptedTest, NoSafeDeckForTheNextItemHaltsWhenTheCurrentEnds) {
  auto cued = ScriptedAdapter::emptyDeck("B");
  cued.State = "Cued";
  cued.Track = Track{"Cued", "Someone", 100, "C:\\Music\\cued.mp3", "", 0};
  fake->setDeck(cued);
  EXPECT_EQ(m.StartContinuous(kCtx, "go", {playable("i1", kLantern), playable("i2", kSawdust)}).Status, "ok");
  auto events = drain(sub);
  int blocked = 0;
  for (const auto& e : events) blocked += e.Type == event::kAutoLoadBlocked ? 1 : 0;
  EXPECT_EQ(blocked, 1);
  fake->emitEnded("A");
  EXPECT_EQ(engineEvents(drain(sub)), (std::vector<std::string>{reached("NO_SAFE_DECK", kPaused), kStopped}));
}

// A first item that comes on air after continuous play was stopped changes nothing.
TEST_F(EngineScriptedTest, LateResultAfterStopIsIgnored) {
  fake->hold("PlayDeck");
  CommandResult started;
  std::thread t([&] { started = m.StartContinuous(kCtx, "go", {playable("i1", kLantern), playable("i2", kSawdust)}); });
  ASSERT_TRUE(fake->waitHeld("PlayDeck"));
  m.StopContinuous(kCtx);
  fake->release();
  t.join();
  EXPECT_EQ(started.Deck, "A");
  EXPECT_EQ(mode(), "off");
  EXPECT_EQ(fake->loadsOf("i2"), 0);
  drain(sub);
  fake->emitEnded("A");
  EXPECT_TRUE(engineEvents(drain(sub)).empty());
}

// A first item that comes on air after continuous play was restarted with another
// window does not become the new run's current item.
TEST_F(EngineScriptedTest, LateResultAfterRestartIsIgnored) {
  fake->hold("PlayDeck");
  std::thread t([&] { m.StartContinuous(kCtx, "one", {playable("i1", kLantern), playable("i2", kSawdust)}); });
  ASSERT_TRUE(fake->waitHeld("PlayDeck"));
  m.StopContinuous(kCtx);
  EXPECT_EQ(m.StartContinuous(kCtx, "two", {playable("i7", kHarbor)}), (CommandResult{"two", "ok", "", "", "B"}));
  fake->release();
  t.join();
  EXPECT_EQ(fake->loadsOf("i2"), 0);
  EXPECT_EQ(mode(), "running");
  drain(sub);
  fake->emitEnded("A");
  EXPECT_TRUE(engineEvents(drain(sub)).empty());
  fake->emitEnded("B");
  EXPECT_EQ(engineEvents(drain(sub)), (std::vector<std::string>{reached("END_OF_PLAYLIST", kPaused), kStopped}));
}

}  // namespace
}  // namespace bridge::core

namespace bridge::core {
namespace {

// Collects the bus's events until one of the given type arrives (or a generous time passes).
std::vector<Event> drainUntil(const Bus::Subscription& sub, std::string_view type) {
  std::vector<Event> out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    for (auto& e : drain(sub)) {
      out.push_back(std::move(e));
      if (out.back().Type == type) return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

class EngineHeardTest : public EngineScriptedTest {
 protected:
  void SetUp() override {
    EngineScriptedTest::SetUp();
    auto caps = ScriptedAdapter::defaultCaps();
    caps.OnAirDetection = true;
    fake->setCapabilities(caps);
  }
};

// The DJ keeps the started deck's fader down: continuous play ends with an error that
// says why, instead of staying "running" over silence.
TEST_F(EngineHeardTest, AStartedDeckNobodyHearsEndsContinuousPlay) {
  m.TEST_engine().TEST_SetHeardWithin(std::chrono::milliseconds(50));
  fake->setAnswer([this](const ScriptedAdapter::Call& c) -> std::optional<CommandOutcome> {
    if (c.op != "PlayDeck") return std::nullopt;
    auto d = fake->deck(c.deck);
    d.State = "Playing";
    d.OnAir = false;
    fake->setDeck(d);
    return answerWith("ok", "", "", c.deck);
  });
  ASSERT_EQ(m.StartContinuous(kCtx, "go", {playable("i1", kLantern), playable("i2", kSawdust)}).Status, "ok");
  const auto events = drainUntil(sub, event::kError);
  EXPECT_EQ(engineEvents(events),
            (std::vector<std::string>{"CONTINUOUS_PLAY_STARTED|2",
                                      "ERROR|ADVANCE_FAILED|deck A is playing but cannot be heard " + kEmDash +
                                          " its channel fader or the crossfader is closed"}));
  EXPECT_EQ(mode(), "off");
}

// A deck heard in time keeps continuous play running.
TEST_F(EngineHeardTest, ADeckHeardInTimeKeepsRunning) {
  m.TEST_engine().TEST_SetHeardWithin(std::chrono::milliseconds(50));
  ASSERT_EQ(m.StartContinuous(kCtx, "go", {playable("i1", kLantern), playable("i2", kSawdust)}).Status, "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(engineEvents(drain(sub)), std::vector<std::string>{"CONTINUOUS_PLAY_STARTED|2"});
  EXPECT_EQ(mode(), "running");
}

// The DJ starts the prepared deck early and stops the current one (a quick mix): the
// prepared item becomes current there, and the list goes on from it.
TEST_F(EngineScriptedTest, APreparedDeckTheDJBringsInEarlyBecomesCurrent) {
  m.StartContinuous(kCtx, "go", {playable("i1", kLantern), playable("i2", kSawdust), playable("i3", kHarbor)});
  ASSERT_EQ(loads(), (std::vector<std::string>{"i1->A", "i2->B"}));

  auto b = fake->deck("B");
  b.State = "Audible";
  b.OnAir = true;
  fake->setDeck(b);
  Event heard;
  heard.Type = event::kTrackAudible;
  heard.Deck = "B";
  heard.VenuePlaylistItemID = "i2";
  fake->emit(heard);
  auto a = fake->deck("A");
  a.State = "Loaded";
  a.OnAir = false;
  fake->setDeck(a);
  Event stopped;
  stopped.Type = event::kTrackStopped;
  stopped.Deck = "A";
  stopped.VenuePlaylistItemID = "i1";
  fake->emit(stopped);

  EXPECT_EQ(loads(), (std::vector<std::string>{"i1->A", "i2->B", "i3->A"}));
  EXPECT_EQ(fake->count("PlayDeck"), 1);  // the DJ started B; nothing was sent to it
  EXPECT_EQ(mode(), "running");

  // Deck B's end now advances to the third item.
  fake->emitEnded("B");
  EXPECT_EQ(fake->count("PlayDeck"), 2);
  EXPECT_EQ(fake->deck("A").VenuePlaylistItemID, "i3");
}

// The current deck merely paused, nothing else brought in: the DJ has the decks.
TEST_F(EngineScriptedTest, APauseOfTheCurrentDeckAdvancesNothing) {
  m.StartContinuous(kCtx, "go", {playable("i1", kLantern), playable("i2", kSawdust)});
  Event stopped;
  stopped.Type = event::kTrackStopped;
  stopped.Deck = "A";
  fake->emit(stopped);
  EXPECT_EQ(fake->count("PlayDeck"), 1);
  EXPECT_EQ(mode(), "running");
}

}  // namespace
}  // namespace bridge::core
