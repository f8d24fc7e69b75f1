// The manager: adapter registry and selection, event forwarding, the idempotency
// cache, loads onto safe decks, play-one, the combined state and the routing of
// continuous play.
#include "core/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "adapters/mock/mock.h"
#include "core/engine.h"
#include "core/scripted_adapter.h"

namespace bridge::core {
namespace {

using adapters::mock::Mock;
using fakes::answerWith;
using fakes::failedExchange;
using fakes::ScriptedAdapter;

const std::string kVersion = "0.5.25";
const std::string kLantern = "C:\\Music\\lanterncreek.mp3";
const std::string kSawdust = "C:\\Music\\sawdust.mp3";
const std::string kHarbor = "C:\\Music\\harborstomp.mp3";
const std::string kEmDash = "\xE2\x80\x94";

TrackMapping mappingFor(const std::string& path) {
  TrackMapping m;
  m.Adapter = "mock";
  m.AdapterVersion = "0.1.0";
  m.FilePath = path;
  m.Title = "Title of " + path;
  m.Status = "valid";
  return m;
}

LoadTrackCommand loadCmd(const std::string& id, const std::string& path, const std::string& item = {},
                         const std::string& deck = {}) {
  LoadTrackCommand c;
  c.CommandID = id;
  c.Mapping = mappingFor(path);
  c.VenuePlaylistItemID = item;
  c.VenueSongID = item.empty() ? "" : "song-" + item;
  c.Deck = deck;
  return c;
}

std::vector<Event> drain(const Bus::Subscription& sub) {
  std::vector<Event> out;
  while (auto e = sub.queue->tryPop()) out.push_back(std::move(*e));
  return out;
}

std::vector<Event> ofType(const std::vector<Event>& events, std::string_view type) {
  std::vector<Event> out;
  for (const auto& e : events) {
    if (e.Type == type) out.push_back(e);
  }
  return out;
}

// Spins until pred holds; false after 10 s so that a fault fails instead of hanging.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

Context cancelled() {
  std::stop_source src;
  src.request_stop();
  return Context(src.get_token());
}

const Context kCtx;

// ---- Registry and selection -----------------------------------------------------------------

TEST(ManagerRegistry, RegistersSelectsAndNames) {
  auto bus = std::make_shared<Bus>();
  Manager m(bus, kVersion);
  EXPECT_EQ(m.ActiveName(), "");
  EXPECT_EQ(m.Active(), nullptr);
  m.Register(std::make_shared<ScriptedAdapter>("zeta"));
  m.Register(std::make_shared<Mock>());
  m.Register(std::make_shared<ScriptedAdapter>("alpha"));
  auto replacement = std::make_shared<ScriptedAdapter>("alpha");
  m.Register(replacement);
  EXPECT_EQ(m.AdapterNames(), (std::vector<std::string>{"alpha", "mock", "zeta"}));
  EXPECT_EQ(m.All().size(), 3u);
  EXPECT_TRUE(m.Has("mock"));
  EXPECT_FALSE(m.Has("virtualdj"));

  EXPECT_FALSE(m.Select("virtualdj"));
  EXPECT_EQ(m.ActiveName(), "");
  EXPECT_TRUE(m.Select("alpha"));
  EXPECT_EQ(m.ActiveName(), "alpha");
  EXPECT_EQ(m.Active(), replacement);
}

TEST(ManagerRegistry, NoActiveAdapterAnswersNotConnectedAndCachesNothing) {
  auto bus = std::make_shared<Bus>();
  Manager m(bus, kVersion);
  auto mock = std::make_shared<Mock>();
  m.Register(mock);

  const auto expectNotConnected = [](const CommandOutcome& out, const std::string& id) {
    EXPECT_FALSE(out.failed());
    EXPECT_EQ(out.result, (CommandResult{id, "blocked", "NOT_CONNECTED", "No DJ software adapter is connected.", ""}));
  };
  expectNotConnected(m.LoadTrack(kCtx, loadCmd("n1", kLantern)), "n1");
  expectNotConnected(m.PlayOne(kCtx, loadCmd("n2", kLantern)), "n2");
  expectNotConnected(m.PlayDeck(kCtx, "n3", "A"), "n3");
  expectNotConnected(m.PauseDeck(kCtx, "n4", "A"), "n4");
  expectNotConnected(m.Rewind(kCtx, "n5", "A"), "n5");
  expectNotConnected(m.UnloadDeck(kCtx, "n6", "A"), "n6");
  expectNotConnected(m.SetSpeed(kCtx, "n7", "A", 5), "n7");

  auto st = m.State(kCtx);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, PlaybackState{});
  EXPECT_EQ(st->Continuous.Mode, "off");

  // The same identifiers are carried out once an adapter is active.
  ASSERT_TRUE(m.Select("mock"));
  auto load = m.LoadTrack(kCtx, loadCmd("n1", kLantern));
  EXPECT_EQ(load.result.Status, "ok");
  EXPECT_EQ(load.result.Deck, "A");
  EXPECT_EQ(m.PlayDeck(kCtx, "n3", "A").result, (CommandResult{"n3", "ok", "", "", "A"}));
}

// Two Selects at once must leave exactly one forwarding listener.
TEST(ManagerRegistry, ConcurrentSelectsLeaveOneForwardingListener) {
  auto bus = std::make_shared<Bus>();
  auto sub = bus->Subscribe();
  Manager m(bus, kVersion);
  auto a = std::make_shared<ScriptedAdapter>("a");
  auto b = std::make_shared<ScriptedAdapter>("b");
  m.Register(a);
  m.Register(b);
  a->hold("Subscribe");
  std::thread first([&] { EXPECT_TRUE(m.Select("a")); });
  ASSERT_TRUE(a->waitHeld("Subscribe"));
  std::thread second([&] { EXPECT_TRUE(m.Select("b")); });
  // A Select that did not wait for the first would subscribe to b meanwhile; give it the chance.
  eventually([&] { return b->count("Subscribe") > 0; }, std::chrono::milliseconds(200));
  a->release();
  first.join();
  second.join();

  EXPECT_EQ(m.ActiveName(), "b");
  EXPECT_EQ(a->listenerCount() + b->listenerCount(), 1u);
  Event e;
  e.Type = event::kAdapterConnected;
  a->emit(e);
  EXPECT_TRUE(drain(sub).empty());
  b->emit(e);
  EXPECT_EQ(drain(sub).size(), 1u);
}

// ---- Against the simulated DJ software ------------------------------------------------------

class ManagerMockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.Register(mock);
    ASSERT_TRUE(m.Select("mock"));
  }

  std::shared_ptr<Bus> bus = std::make_shared<Bus>();
  Bus::Subscription sub = bus->Subscribe();
  Manager m{bus, kVersion};
  std::shared_ptr<Mock> mock = std::make_shared<Mock>();
};

TEST_F(ManagerMockTest, ForwardsEventsStampedWithTheBridgeVersion) {
  ASSERT_TRUE(mock->Connect(kCtx).has_value());
  auto events = drain(sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "ADAPTER_CONNECTED");
  EXPECT_EQ(events[0].Adapter, "mock");
  EXPECT_EQ(events[0].BridgeVersion, kVersion);
}

TEST_F(ManagerMockTest, SelectOfAnUnknownNameKeepsEventsFlowing) {
  EXPECT_FALSE(m.Select("virtualdj"));
  EXPECT_EQ(m.ActiveName(), "mock");
  ASSERT_TRUE(mock->Disconnect(kCtx).has_value());
  EXPECT_EQ(ofType(drain(sub), event::kAdapterDisconnected).size(), 1u);
}

TEST_F(ManagerMockTest, SelectingAgainKeepsOneListener) {
  ASSERT_TRUE(m.Select("mock"));
  ASSERT_TRUE(m.Select("mock"));
  ASSERT_TRUE(mock->Disconnect(kCtx).has_value());
  EXPECT_EQ(drain(sub).size(), 1u);
}

TEST_F(ManagerMockTest, CachedResultAnswersAnyOperationWithTheSameIdentifier) {
  const auto load = m.LoadTrack(kCtx, loadCmd("c1", kLantern, "item-1"));
  EXPECT_EQ(load.result, (CommandResult{"c1", "ok", "", "", "A"}));
  drain(sub);
  EXPECT_EQ(m.PlayDeck(kCtx, "c1", "A").result, load.result);
  EXPECT_EQ(m.UnloadDeck(kCtx, "c1", "A").result, load.result);
  EXPECT_EQ(m.LoadTrack(kCtx, loadCmd("c1", kSawdust, "item-2")).result, load.result);
  EXPECT_TRUE(drain(sub).empty());
  auto st = m.State(kCtx);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Decks.at("A").State, "Loaded");
  EXPECT_EQ(st->Decks.at("B").State, "Empty");
}

TEST_F(ManagerMockTest, AdapterRefusalsAreCachedAndCarryTheIdentifier) {
  const auto bad = m.PlayDeck(kCtx, "x1", "C");
  EXPECT_EQ(bad.result, (CommandResult{"x1", "error", "BAD_DECK", "unknown deck C", ""}));
  EXPECT_EQ(m.PlayDeck(kCtx, "x1", "A").result, bad.result);
  EXPECT_EQ(m.LoadTrack(kCtx, loadCmd("x2", kLantern, {}, "C")).result,
            (CommandResult{"x2", "blocked", "NO_SAFE_DECK", "Deck C doesn't exist on this setup.", "C"}));
}

TEST_F(ManagerMockTest, LoadOfATrackAlreadyOnADeckAnswersAlreadyCued) {
  LoadTrackCommand direct = loadCmd("", kLantern, "item-7");
  direct.Deck = "B";
  ASSERT_EQ(mock->LoadTrack(kCtx, direct).result.Status, "ok");
  drain(sub);
  struct Case {
    std::string name;
    LoadTrackCommand cmd;
  };
  const std::vector<Case> cases = {
      {"by upcoming-list item", loadCmd("k1", "C:\\Music\\other.mp3", "item-7")},
      {"by path ignoring case", loadCmd("k2", "c:/music/LANTERNCREEK.MP3")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.LoadTrack(kCtx, c.cmd).result,
              (CommandResult{c.cmd.CommandID, "ok", "", "Already cued on deck B.", "B"}))
        << c.name;
  }
  EXPECT_TRUE(drain(sub).empty());
}

TEST_F(ManagerMockTest, RepeatedSongForAnotherItemIsLoadedNotTakenAsCued) {
  LoadTrackCommand direct = loadCmd("", kLantern, "item-1");
  direct.Deck = "A";
  ASSERT_EQ(mock->LoadTrack(kCtx, direct).result.Status, "ok");
  drain(sub);
  const auto out = m.LoadTrack(kCtx, loadCmd("r1", kLantern, "item-3"));
  EXPECT_EQ(out.result, (CommandResult{"r1", "ok", "", "", "B"}));
  const auto loaded = ofType(drain(sub), event::kTrackLoaded);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].VenuePlaylistItemID, "item-3");
}

TEST_F(ManagerMockTest, PlayOneOfAnAudibleItemSendsNothing) {
  LoadTrackCommand direct = loadCmd("", kLantern, "item-1");
  direct.Deck = "A";
  ASSERT_EQ(mock->LoadTrack(kCtx, direct).result.Status, "ok");
  ASSERT_EQ(mock->PlayDeck(kCtx, DeckCommand{"", "A"}).result.Status, "ok");
  drain(sub);
  EXPECT_EQ(m.PlayOne(kCtx, loadCmd("p1", kLantern, "item-1")).result,
            (CommandResult{"p1", "ok", "", "Already playing on deck A.", "A"}));
  EXPECT_TRUE(drain(sub).empty());
}

TEST_F(ManagerMockTest, PlayOneOfACuedItemStartsThatDeck) {
  LoadTrackCommand direct = loadCmd("", kLantern, "item-1");
  direct.Deck = "B";
  ASSERT_EQ(mock->LoadTrack(kCtx, direct).result.Status, "ok");
  drain(sub);
  EXPECT_EQ(m.PlayOne(kCtx, loadCmd("p2", kLantern, "item-1")).result, (CommandResult{"p2", "ok", "", "", "B"}));
  auto events = drain(sub);
  EXPECT_TRUE(ofType(events, event::kTrackLoaded).empty());
  EXPECT_EQ(ofType(events, event::kTrackStarted).size(), 1u);
  EXPECT_EQ(m.State(kCtx)->Decks.at("B").State, "Audible");
}

TEST_F(ManagerMockTest, PlayOneLoadsOntoASafeDeckAndStartsIt) {
  EXPECT_EQ(m.PlayOne(kCtx, loadCmd("p3", kSawdust, "item-2")).result, (CommandResult{"p3", "ok", "", "", "A"}));
  auto st = m.State(kCtx);
  EXPECT_EQ(st->Decks.at("A").State, "Audible");
  EXPECT_EQ(st->Decks.at("A").VenuePlaylistItemID, "item-2");
}

TEST_F(ManagerMockTest, RefusedLoadPublishesOneAutoLoadBlocked) {
  mock->OccupyBothDecks();
  drain(sub);
  const std::string explanation = "Every deck is in use " + kEmDash +
                                  " deck A is on air, deck B is cued up ready to play. Free one up in your DJ "
                                  "software (unload it, or let the current track finish) and try again.";
  const auto out = m.LoadTrack(kCtx, loadCmd("b1", kHarbor, "item-1"));
  EXPECT_FALSE(out.failed());
  EXPECT_EQ(out.result, (CommandResult{"b1", "blocked", "NO_SAFE_DECK", explanation, ""}));
  auto blocked = ofType(drain(sub), event::kAutoLoadBlocked);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].Adapter, "mock");
  EXPECT_EQ(blocked[0].BridgeVersion, kVersion);
  EXPECT_EQ(blocked[0].Reason, "NO_SAFE_DECK");
  EXPECT_EQ(blocked[0].Message, explanation);
  EXPECT_EQ(blocked[0].VenuePlaylistItemID, "item-1");
  EXPECT_EQ(blocked[0].VenueSongID, "song-item-1");
  EXPECT_EQ(blocked[0].CorrelationID, "b1");

  // Repeating it answers the stored refusal and publishes nothing.
  EXPECT_EQ(m.LoadTrack(kCtx, loadCmd("b1", kHarbor, "item-1")).result, out.result);
  EXPECT_TRUE(drain(sub).empty());

  // A requested deck is named in the answer.
  EXPECT_EQ(m.LoadTrack(kCtx, loadCmd("b2", kHarbor, {}, "B")).result,
            (CommandResult{"b2", "blocked", "NO_SAFE_DECK",
                           "Deck B is cued up ready to play, so nothing was loaded onto it.", "B"}));
  EXPECT_EQ(ofType(drain(sub), event::kAutoLoadBlocked).size(), 1u);
}

TEST_F(ManagerMockTest, RefusedPlayOneCarriesTheIdentifierAndIsStored) {
  mock->OccupyBothDecks();
  drain(sub);
  const auto out = m.PlayOne(kCtx, loadCmd("p9", kHarbor, "item-9"));
  EXPECT_EQ(out.result.CommandID, "p9");
  EXPECT_EQ(out.result.Status, "blocked");
  EXPECT_EQ(out.result.Reason, "NO_SAFE_DECK");
  EXPECT_EQ(ofType(drain(sub), event::kAutoLoadBlocked).size(), 1u);
  EXPECT_EQ(m.PlayOne(kCtx, loadCmd("p9", kHarbor, "item-9")).result, out.result);
  EXPECT_TRUE(drain(sub).empty());
}

TEST_F(ManagerMockTest, StateCarriesTheAutoLoadSwitchAndTheEnginesMode) {
  EXPECT_FALSE(m.AutoLoad());
  m.SetAutoLoad(true);
  EXPECT_TRUE(m.AutoLoad());
  QueueItem item;
  item.VenuePlaylistItemID = "item-1";
  item.Mapping = mappingFor(kLantern);
  item.Playable = true;
  EXPECT_EQ(m.StartContinuous(kCtx, "s1", {item}).CommandID, "s1");
  auto st = m.State(kCtx);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->AutoLoad);
  EXPECT_EQ(st->Continuous.Mode, "running");
  ASSERT_EQ(st->Continuous.Window.size(), 1u);
  EXPECT_EQ(m.StopContinuous(kCtx), makeResult("ok"));
  EXPECT_EQ(m.State(kCtx)->Continuous.Mode, "off");
}

// ---- Against a scripted adapter -------------------------------------------------------------

class ManagerScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.Register(fake);
    ASSERT_TRUE(m.Select("scripted"));
  }

  std::shared_ptr<Bus> bus = std::make_shared<Bus>();
  Bus::Subscription sub = bus->Subscribe();
  Manager m{bus, kVersion};
  std::shared_ptr<ScriptedAdapter> fake = std::make_shared<ScriptedAdapter>();
};

TEST_F(ManagerScriptedTest, KeepsABridgeVersionTheEventAlreadyCarries) {
  Event e;
  e.Type = event::kTrackStarted;
  e.BridgeVersion = "9.9.9";
  fake->emit(e);
  auto events = drain(sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].BridgeVersion, "9.9.9");
}

TEST_F(ManagerScriptedTest, FillsAnEmptyCommandIdOfTheAdaptersAnswer) {
  fake->setAnswer([](const ScriptedAdapter::Call&) { return answerWith("ok", {}, {}, "A"); });
  EXPECT_EQ(m.PauseDeck(kCtx, "f1", "A").result, (CommandResult{"f1", "ok", "", "", "A"}));
  EXPECT_EQ(m.SetSpeed(kCtx, "f2", "A", 3).result.CommandID, "f2");
  EXPECT_EQ(m.LoadTrack(kCtx, loadCmd("f3", kLantern)).result.CommandID, "f3");
}

TEST_F(ManagerScriptedTest, LoadSendsTheChosenDeck) {
  auto d = ScriptedAdapter::emptyDeck("A");
  d.State = "Audible";
  d.OnAir = true;
  fake->setDeck(d);
  EXPECT_EQ(m.LoadTrack(kCtx, loadCmd("d1", kLantern)).result.Deck, "B");
  EXPECT_EQ(m.LoadTrack(kCtx, loadCmd("d2", kSawdust, {}, "B")).result.Deck, "B");
  const auto calls = fake->calls();
  std::vector<std::string> decks;
  for (const auto& c : calls) {
    if (c.op == "LoadTrack") decks.push_back(c.deck);
  }
  EXPECT_EQ(decks, (std::vector<std::string>{"B", "B"}));
}

TEST_F(ManagerScriptedTest, FailedExchangesAreNotCached) {
  int loads = 0;
  fake->setAnswer([&](const ScriptedAdapter::Call& c) -> std::optional<CommandOutcome> {
    if (c.op == "LoadTrack" && ++loads == 1) return failedExchange("virtualdj: connection refused");
    return std::nullopt;
  });
  const auto first = m.LoadTrack(kCtx, loadCmd("e1", kLantern));
  ASSERT_TRUE(first.failed());
  EXPECT_EQ(first.err->message(), "virtualdj: connection refused");
  const auto second = m.LoadTrack(kCtx, loadCmd("e1", kLantern));
  EXPECT_FALSE(second.failed());
  EXPECT_EQ(second.result.Status, "ok");
  EXPECT_EQ(m.LoadTrack(kCtx, loadCmd("e1", kLantern)).result, second.result);
  EXPECT_EQ(fake->count("LoadTrack"), 2);
}

// A refusal of a request that never reached the DJ software (its plugin was down) is
// sent afresh on retry; a time-out, whose load may still happen, is kept.
TEST_F(ManagerScriptedTest, RefusalsOfRequestsThatNeverWentOutAreNotCached) {
  int loads = 0;
  fake->setAnswer([&](const ScriptedAdapter::Call& c) -> std::optional<CommandOutcome> {
    if (c.op != "LoadTrack") return std::nullopt;
    ++loads;
    if (loads == 1) {
      CommandOutcome out = answerWith("error", "LOAD_FAILED", "VirtualDJ did not load the track: connection refused");
      out.nothingSent = true;
      return out;
    }
    if (loads == 3) return answerWith("unknown", "OUTCOME_UNKNOWN", "load timed out; outcome unknown");
    return std::nullopt;
  });
  EXPECT_EQ(m.LoadTrack(kCtx, loadCmd("r1", kLantern)).result.Reason, "LOAD_FAILED");
  EXPECT_EQ(m.LoadTrack(kCtx, loadCmd("r1", kLantern)).result.Status, "ok");
  EXPECT_EQ(fake->count("LoadTrack"), 2);

  EXPECT_EQ(m.LoadTrack(kCtx, loadCmd("r2", kSawdust)).result.Reason, "OUTCOME_UNKNOWN");
  EXPECT_EQ(m.LoadTrack(kCtx, loadCmd("r2", kSawdust)).result.Reason, "OUTCOME_UNKNOWN");
  EXPECT_EQ(fake->count("LoadTrack"), 3);
}

TEST_F(ManagerScriptedTest, FailedPlayOneIsNotCached) {
  int plays = 0;
  fake->setAnswer([&](const ScriptedAdapter::Call& c) -> std::optional<CommandOutcome> {
    if (c.op == "PlayDeck" && ++plays == 1) return failedExchange("mixxx: port closed");
    return std::nullopt;
  });
  const auto first = m.PlayOne(kCtx, loadCmd("po", kLantern, "item-1"));
  ASSERT_TRUE(first.failed());
  EXPECT_EQ(first.result.CommandID, "po");
  const auto second = m.PlayOne(kCtx, loadCmd("po", kLantern, "item-1"));
  EXPECT_FALSE(second.failed());
  EXPECT_EQ(second.result, (CommandResult{"po", "ok", "", "", "A"}));
  EXPECT_EQ(fake->count("PlayDeck"), 2);
}

// No "not connected" answer is ever stored, whoever gave it.
TEST_F(ManagerScriptedTest, NotConnectedIsNeverCached) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::function<CommandOutcome()> run;
    std::string op;  // the adapter operation a retry must reach again
    CommandResult want;
  };
  const std::vector<Case> cases = {
      {"adapter answers not connected",
       [&] {
         fake->setAnswer([](const ScriptedAdapter::Call&) {
           return answerWith("blocked", "NOT_CONNECTED", "The MIDI output port is closed.");
         });
       },
       [&] { return m.PlayDeck(kCtx, "nc1", "A"); }, "PlayDeck",
       CommandResult{"nc1", "blocked", "NOT_CONNECTED", "The MIDI output port is closed.", ""}},
      {"state read fails before a load",
       [&] { fake->setStateError(Error("virtualdj: no answer from the plugin")); },
       [&] { return m.LoadTrack(kCtx, loadCmd("nc2", kLantern)); }, "State",
       CommandResult{"nc2", "error", "NOT_CONNECTED", "virtualdj: no answer from the plugin", ""}},
      {"play-one whose load finds the adapter unreachable",
       [&] {
         fake->setAnswer([](const ScriptedAdapter::Call& c) -> std::optional<CommandOutcome> {
           if (c.op == "LoadTrack") return answerWith("blocked", "NOT_CONNECTED", "The MIDI output port is closed.");
           return std::nullopt;
         });
       },
       [&] { return m.PlayOne(kCtx, loadCmd("nc3", kLantern)); }, "LoadTrack",
       CommandResult{"nc3", "blocked", "NOT_CONNECTED", "The MIDI output port is closed.", ""}},
  };
  for (const auto& c : cases) {
    c.script();
    const auto first = c.run();
    EXPECT_EQ(first.result, c.want) << c.name;
    const int before = fake->count(c.op);
    const auto again = c.run();
    EXPECT_EQ(again.result, c.want) << c.name;
    EXPECT_GT(fake->count(c.op), before) << c.name << ": the retry was answered from the cache";
    fake->setAnswer(nullptr);
    fake->setStateError(std::nullopt);
  }
}

TEST_F(ManagerScriptedTest, CacheForgetsTheOldestIdentifierAfter4096) {
  for (int i = 0; i <= 4096; ++i) {
    ASSERT_EQ(m.PlayDeck(kCtx, "id-" + std::to_string(i), "A").result.Status, "error");  // nothing loaded
  }
  ASSERT_EQ(fake->count("PlayDeck"), 4097);
  m.PlayDeck(kCtx, "id-1", "A");
  m.PlayDeck(kCtx, "id-4096", "A");
  EXPECT_EQ(fake->count("PlayDeck"), 4097);
  m.PlayDeck(kCtx, "id-0", "A");
  EXPECT_EQ(fake->count("PlayDeck"), 4098);
  // Storing id-0 again pushed out id-1, the oldest left.
  m.PlayDeck(kCtx, "id-2", "A");
  EXPECT_EQ(fake->count("PlayDeck"), 4098);
  m.PlayDeck(kCtx, "id-1", "A");
  EXPECT_EQ(fake->count("PlayDeck"), 4099);
}

// A retry of a command still being carried out waits for it instead of sending it again.
TEST_F(ManagerScriptedTest, ConcurrentRetriesReachTheAdapterOnce) {
  auto d = ScriptedAdapter::emptyDeck("A");
  d.State = "Loaded";
  d.Track = Track{};
  fake->setDeck(d);
  fake->hold("PlayDeck");
  CommandOutcome first, retry, other;
  std::thread t1([&] { first = m.PlayDeck(kCtx, "dup", "A"); });
  ASSERT_TRUE(fake->waitHeld("PlayDeck"));
  std::thread t2([&] { retry = m.PlayDeck(kCtx, "dup", "A"); });
  std::thread t3([&] { other = m.PauseDeck(kCtx, "dup", "A"); });
  ASSERT_TRUE(eventually([&] { return m.TEST_waitingOn("dup") == 2 || fake->count("PlayDeck") > 1; }));
  fake->release();
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(fake->count("PlayDeck"), 1);
  EXPECT_EQ(fake->count("PauseDeck"), 0);
  EXPECT_EQ(first.result, (CommandResult{"dup", "ok", "", "", "A"}));
  EXPECT_EQ(retry.result, first.result);
  EXPECT_EQ(other.result, first.result);
}

TEST_F(ManagerScriptedTest, RetryRunsAfreshWhenTheFirstCallEndsUncached) {
  auto d = ScriptedAdapter::emptyDeck("A");
  d.State = "Loaded";
  d.Track = Track{};
  fake->setDeck(d);
  int plays = 0;
  fake->setAnswer([&](const ScriptedAdapter::Call& c) -> std::optional<CommandOutcome> {
    if (c.op == "PlayDeck" && ++plays == 1) return failedExchange("virtualdj: timeout");
    return std::nullopt;
  });
  fake->hold("PlayDeck");
  CommandOutcome first, retry;
  std::thread t1([&] { first = m.PlayDeck(kCtx, "again", "A"); });
  ASSERT_TRUE(fake->waitHeld("PlayDeck"));
  std::thread t2([&] { retry = m.PlayDeck(kCtx, "again", "A"); });
  ASSERT_TRUE(eventually([&] { return m.TEST_waitingOn("again") == 1 || fake->count("PlayDeck") > 1; }));
  fake->release();
  t1.join();
  t2.join();
  EXPECT_TRUE(first.failed());
  EXPECT_FALSE(retry.failed());
  EXPECT_EQ(retry.result, (CommandResult{"again", "ok", "", "", "A"}));
  EXPECT_EQ(fake->count("PlayDeck"), 2);
}

TEST_F(ManagerScriptedTest, RetryWaitIsBoundedByItsOwnContext) {
  fake->hold("PauseDeck");
  CommandOutcome first;
  std::thread t1([&] { first = m.PauseDeck(kCtx, "slow", "A"); });
  ASSERT_TRUE(fake->waitHeld("PauseDeck"));
  const auto gaveUp = m.PauseDeck(cancelled(), "slow", "A");
  EXPECT_FALSE(gaveUp.failed());
  EXPECT_EQ(gaveUp.result.CommandID, "slow");
  EXPECT_EQ(gaveUp.result.Status, "unknown");
  EXPECT_EQ(gaveUp.result.Reason, "OUTCOME_UNKNOWN");
  fake->release();
  t1.join();
  EXPECT_EQ(first.result, (CommandResult{"slow", "ok", "", "", "A"}));
  EXPECT_EQ(m.PauseDeck(kCtx, "slow", "A").result, first.result);
  EXPECT_EQ(fake->count("PauseDeck"), 1);
}

// ---- Who runs continuous play ---------------------------------------------------------------

TEST_F(ManagerScriptedTest, AnAdapterThatRunsContinuousPlayItselfGetsTheCommands) {
  auto caps = ScriptedAdapter::defaultCaps();
  caps.ExactTrackLoad = false;
  caps.ContinuousQueue = true;
  fake->setCapabilities(caps);
  ContinuousState own;
  own.Mode = "running";
  fake->setContinuous(own);

  QueueItem item;
  item.VenuePlaylistItemID = "item-1";
  item.Mapping = mappingFor(kLantern);
  item.Playable = true;
  EXPECT_EQ(m.StartContinuous(kCtx, "cs", {item}), (CommandResult{"cs", "ok", "", "", ""}));
  EXPECT_EQ(fake->count("StartContinuous"), 1);
  EXPECT_EQ(m.State(kCtx)->Continuous.Mode, "running");  // the adapter's own mode
  EXPECT_EQ(m.TEST_engine().state().Mode, "off");
  m.SyncWindow(kCtx, {item});
  EXPECT_TRUE(m.TEST_engine().state().Window.empty());
  EXPECT_EQ(m.StopAfterCurrent(kCtx).Status, "ok");
  EXPECT_EQ(fake->count("StopAfterCurrent"), 1);

  fake->setAnswer([](const ScriptedAdapter::Call&) { return failedExchange("midi: queue file locked"); });
  EXPECT_EQ(m.StartContinuous(kCtx, "cs2", {item}),
            (CommandResult{"cs2", "error", "ADAPTER_UNREACHABLE", "midi: queue file locked", ""}));
  EXPECT_EQ(m.StopAfterCurrent(kCtx),
            (CommandResult{"", "error", "ADAPTER_UNREACHABLE", "midi: queue file locked", ""}));
  EXPECT_EQ(m.StopContinuous(kCtx), (CommandResult{"", "error", "ADAPTER_UNREACHABLE", "midi: queue file locked", ""}));
  EXPECT_EQ(fake->count("StopContinuous"), 1);
}

TEST_F(ManagerScriptedTest, FailedCapabilitiesLeaveContinuousPlayToTheEngine) {
  fake->setCapabilities(std::unexpected(Error("virtualdj: no answer")));
  ContinuousState own;
  own.Mode = "running";
  fake->setContinuous(own);
  EXPECT_EQ(m.State(kCtx)->Continuous.Mode, "off");
  QueueItem item;
  item.VenuePlaylistItemID = "item-1";
  item.Playable = false;
  m.SyncWindow(kCtx, {item});
  EXPECT_EQ(m.TEST_engine().state().Window.size(), 1u);
  EXPECT_EQ(m.StartContinuous(kCtx, "cs", {item}).Reason, "UNMAPPED");
  EXPECT_EQ(fake->count("StartContinuous"), 0);
}

}  // namespace
}  // namespace bridge::core
