#include "adapters/mock/mock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"

namespace bridge::adapters::mock {
namespace {

using core::CommandResult;
using core::Event;

const core::Context ctx;

// A search query for a title and, optionally, an artist and a limit.
core::TrackSearchQuery query(std::string title, std::string artist = {}, std::int64_t limit = 0) {
  core::TrackSearchQuery q;
  q.Title = std::move(title);
  q.Artist = std::move(artist);
  q.Limit = limit;
  return q;
}

// Records every event a Mock emits; safe to feed from several threads.
class Recorder {
 public:
  void operator()(const Event& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.Type);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

class MockTest : public ::testing::Test {
 protected:
  MockTest() {
    unsubscribe_ = mock.Subscribe([this](const Event& e) { rec(e); });
  }

  core::PlaybackState state() {
    auto s = mock.State(ctx);
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  core::DeckSnapshot deck(const std::string& id) { return state().Decks.at(id); }

  core::TrackMapping mappingOf(int row) {
    static const char* const titles[] = {"Lantern Creek", "Sawdust Shuffle", "Harbor Stomp"};
    auto r = mock.SearchTracks(ctx, query(titles[row - 1]));
    EXPECT_TRUE(r.has_value() && !r->empty());
    rec.clear();
    return r->front().Mapping;
  }

  CommandResult load(const std::string& d, int row = 1, const std::string& item = "item-1",
                     const std::string& song = "song-1") {
    core::LoadTrackCommand cmd{.CommandID = "load-" + d, .Mapping = mappingOf(row), .Deck = d,
                               .VenuePlaylistItemID = item, .VenueSongID = song};
    return mock.LoadTrack(ctx, cmd).result;
  }
  CommandResult play(const std::string& d) { return mock.PlayDeck(ctx, {"play-" + d, d}).result; }

  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  Mock mock{clock};
  Recorder rec;
  core::Unsubscribe unsubscribe_;
};

core::Confidence high(std::vector<std::string> evidence = {}) { return {"high", std::move(evidence)}; }

TEST_F(MockTest, FreshStateHasTwoEmptyDecksAndNothingRunning) {
  EXPECT_EQ(mock.Name(), "mock");
  const auto s = state();
  EXPECT_EQ(s.Adapter, "mock");
  EXPECT_FALSE(s.Connected);
  ASSERT_EQ(s.Decks.size(), 2u);
  for (const std::string id : {"A", "B"}) {
    core::DeckSnapshot want;
    want.ID = id;
    want.State = "Empty";
    want.Confidence = high();
    EXPECT_EQ(s.Decks.at(id), want) << id;
  }
  EXPECT_EQ(s.ActiveDeck, "");
  EXPECT_EQ(s.Continuous, core::ContinuousState{});
  EXPECT_EQ(s.Continuous.Mode, "off");
  EXPECT_FALSE(s.AutoLoad);
  EXPECT_FALSE(s.Automix);
  EXPECT_TRUE(rec.events().empty());
}

TEST_F(MockTest, CapabilitiesAreFixedExceptConnected) {
  auto caps = mock.Capabilities(ctx);
  ASSERT_TRUE(caps.has_value());
  core::Capabilities want{
      .Adapter = "mock", .AdapterVersion = "0.1.0", .Connected = false,
      .Software = {"Mock DJ", "1.0", "Simulator"},
      .TrackSearch = true, .ExactTrackLoad = true, .PlayCommand = true, .PauseCommand = true,
      .AutoLoadNext = true, .ContinuousQueue = true, .NativeQueue = false,
      .DeckState = true, .TrackMetadata = true, .MixerState = true, .OnAirDetection = true,
      .ManualTrackDetection = true, .SpeedControl = true, .SpeedRangePercent = 50,
      .KeyLock = true, .CuePoint = true, .PushEvents = true, .PollIntervalMs = 0};
  EXPECT_EQ(*caps, want);
  EXPECT_EQ(state().Capabilities, want);

  ASSERT_TRUE(mock.Connect(ctx).has_value());
  want.Connected = true;
  EXPECT_EQ(*mock.Capabilities(ctx), want);
  EXPECT_EQ(state().Capabilities, want);
  EXPECT_TRUE(state().Connected);
}

TEST_F(MockTest, ConnectEmitsOnceDisconnectEveryTime) {
  const auto now = clock->now();
  ASSERT_TRUE(mock.Connect(ctx).has_value());
  ASSERT_TRUE(mock.Connect(ctx).has_value());
  auto ev = rec.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "ADAPTER_CONNECTED");
  EXPECT_EQ(ev[0].Message, "mock adapter connected");
  EXPECT_EQ(ev[0].Adapter, "mock");
  EXPECT_EQ(ev[0].AdapterVersion, "0.1.0");
  EXPECT_EQ(ev[0].BridgeVersion, "");
  EXPECT_EQ(ev[0].TS, now);

  rec.clear();
  ASSERT_TRUE(mock.Disconnect(ctx).has_value());
  ASSERT_TRUE(mock.Disconnect(ctx).has_value());
  ev = rec.events();
  ASSERT_EQ(ev.size(), 2u);
  for (const auto& e : ev) {
    EXPECT_EQ(e.Type, "ADAPTER_DISCONNECTED");
    EXPECT_EQ(e.Message, "mock adapter disconnected");
  }
  EXPECT_FALSE(state().Connected);

  // Connecting again after a disconnect is announced again.
  rec.clear();
  ASSERT_TRUE(mock.Connect(ctx).has_value());
  EXPECT_EQ(rec.types(), std::vector<std::string>{"ADAPTER_CONNECTED"});
}

TEST_F(MockTest, UnsubscribeStopsDeliveryAndIsHarmlessTwice) {
  Recorder other;
  auto stop = mock.Subscribe([&](const Event& e) { other(e); });
  ASSERT_TRUE(mock.Connect(ctx).has_value());
  stop();
  stop();
  ASSERT_TRUE(mock.Disconnect(ctx).has_value());
  EXPECT_EQ(other.types(), std::vector<std::string>{"ADAPTER_CONNECTED"});
  EXPECT_EQ(rec.types(), (std::vector<std::string>{"ADAPTER_CONNECTED", "ADAPTER_DISCONNECTED"}));
}

// ---- Search ----

struct SearchCase {
  std::string name;
  core::TrackSearchQuery query;
  std::vector<std::pair<std::string, double>> want;  // file name after C:\Music\, score
  std::string message;
};

TEST_F(MockTest, SearchFiltersScoresAndOrders) {
  auto lanternWithExtras = query("lantern");
  lanternWithExtras.DurationSec = 10;
  lanternWithExtras.Album = "x";
  lanternWithExtras.BPM = 200;
  const std::vector<SearchCase> cases = {
      {"title in lower case matches both ambiguous rows",
       query("ambiguous song"),
       {{"ambiguous1.mp3", 2}, {"ambiguous2.mp3", 2}},
       "ambiguous song"},
      {"title and artist put the exact artist first",
       query("Ambiguous Song", "Artist Two"),
       {{"ambiguous2.mp3", 4}, {"ambiguous1.mp3", 2}},
       "ambiguous song"},
      {"empty title returns the whole library in order",
       query(""),
       {{"lanterncreek.mp3", 0}, {"sawdust.mp3", 0}, {"harborstomp.mp3", 0},
        {"ambiguous1.mp3", 0}, {"ambiguous2.mp3", 0}},
       ""},
      {"empty title with an artist ranks that artist first",
       query("", "marble"),
       {{"sawdust.mp3", 1}, {"lanterncreek.mp3", 0}, {"harborstomp.mp3", 0},
        {"ambiguous1.mp3", 0}, {"ambiguous2.mp3", 0}},
       ""},
      {"white-space title keeps everything and scores nothing",
       query(" "),
       {{"lanterncreek.mp3", 0}, {"sawdust.mp3", 0}, {"harborstomp.mp3", 0},
        {"ambiguous1.mp3", 0}, {"ambiguous2.mp3", 0}},
       ""},
      {"part of a title in capitals",
       query("SAWDUST"),
       {{"sawdust.mp3", 1}},
       "sawdust"},
      {"surrounding spaces filter trimmed but score as given",
       query("  Lantern  "),
       {{"lanterncreek.mp3", 0}},
       "lantern"},
      {"exact title ignoring case",
       query("harbor STOMP"),
       {{"harborstomp.mp3", 2}},
       "harbor stomp"},
      {"artist alone finds a track the title misses",
       query("zzz", " Velvet "),
       {{"harborstomp.mp3", 0}},
       "zzz"},
      {"artist part scores on the exact artist",
       query("zzz", "velvet switchyard"),
       {{"harborstomp.mp3", 2}},
       "zzz"},
      {"nothing matches", query("zzz"), {}, "zzz"},
      {"duration, album and tempo are not used",
       lanternWithExtras,
       {{"lanterncreek.mp3", 1}},
       "lantern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.clear();
    auto r = mock.SearchTracks(ctx, c.query);
    ASSERT_TRUE(r.has_value());
    std::vector<std::pair<std::string, double>> got;
    for (const auto& res : *r) got.emplace_back(res.Track.FilePath.substr(9), res.Score);
    EXPECT_EQ(got, c.want);

    const auto ev = rec.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].Type, "TRACK_SEARCH_RESULTS");
    EXPECT_EQ(ev[0].Message, c.message);
    EXPECT_EQ(ev[0].Data, (core::DataMap{{"count", std::int64_t(c.want.size())}}));
  }
}

TEST_F(MockTest, SearchLimitKeepsTheBestResults) {
  for (const auto& [limit, want] : std::vector<std::pair<std::int64_t, std::size_t>>{
           {1, 1}, {3, 3}, {5, 5}, {9, 5}, {0, 5}, {-1, 5}}) {
    SCOPED_TRACE(limit);
    rec.clear();
    auto r = mock.SearchTracks(ctx, query("", "artist two", limit));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), want);
    EXPECT_EQ(r->front().Track.FilePath, "C:\\Music\\ambiguous2.mp3");
    EXPECT_EQ(rec.events().at(0).Data.at("count"), core::DataValue(std::int64_t(want)));
  }
}

TEST_F(MockTest, SearchResultsCarryTheLibraryTrackAndAFreshMapping) {
  clock->advance(std::chrono::seconds(42));
  auto r = mock.SearchTracks(ctx, query("Lantern Creek"));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  const auto& res = r->front();
  EXPECT_EQ(res.Track, (core::Track{"Lantern Creek", "The Tin Pilots", 268, "C:\\Music\\lanterncreek.mp3", "h1", 96}));
  core::TrackMapping want{.VenueSongID = "", .Adapter = "mock", .AdapterVersion = "0.1.0", .SoftwareTrackID = "",
                          .FilePath = "C:\\Music\\lanterncreek.mp3", .Title = "Lantern Creek",
                          .Artist = "The Tin Pilots", .DurationSec = 268, .FileHash = "h1",
                          .LastVerified = clock->now(), .Status = "valid"};
  EXPECT_EQ(res.Mapping, want);
}

// ---- Verify ----

TEST_F(MockTest, VerifyMappingComparesPathAndHash) {
  struct Case {
    std::string path, hash, want;
  };
  const std::vector<Case> cases = {
      {"C:\\Music\\lanterncreek.mp3", "h1", "valid"},
      {"C:\\Music\\lanterncreek.mp3", "x", "stale"},
      {"C:\\Music\\lanterncreek.mp3", "", "valid"},
      {"c:\\music\\LanternCreek.mp3", "h1", "missing"},
      {"C:\\Music\\nowhere.mp3", "h1", "missing"},
      {"", "", "missing"},
      {"C:\\Music\\ambiguous2.mp3", "a2", "valid"},
      {"C:\\Music\\ambiguous2.mp3", "a1", "stale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.hash);
    core::TrackMapping m;
    m.FilePath = c.path;
    m.FileHash = c.hash;
    const auto out = mock.VerifyMapping(ctx, m);
    EXPECT_EQ(out.status, c.want);
    EXPECT_FALSE(out.err.has_value());
  }
  EXPECT_TRUE(rec.events().empty());
}

// ---- Deck operations ----

TEST_F(MockTest, LoadTrackFillsTheDeckFromTheMapping) {
  const auto m = mappingOf(2);
  ASSERT_TRUE(mock.SetSpeed(ctx, {"s", "B", 4}).result.Status == "ok");
  const auto r = mock.LoadTrack(ctx, {"cmd-1", m, "B", "item-7", "song-7"});
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.result, (CommandResult{"cmd-1", "ok", "", "", "B"}));

  const core::Track track{"Sawdust Shuffle", "Marble Orchard", 210, "C:\\Music\\sawdust.mp3", "h2", 0};
  const auto d = deck("B");
  EXPECT_EQ(d.State, "Loaded");
  EXPECT_EQ(d.Track, track);  // no tempo: the track is built from the mapping
  EXPECT_EQ(d.Mapping, m);
  EXPECT_EQ(d.DurationSec, 210.0);
  EXPECT_EQ(d.PlayPositionSec, 0.0);
  EXPECT_EQ(d.ChannelVolume, 0.0);
  EXPECT_FALSE(d.OnAir);
  EXPECT_FALSE(d.Manual);
  EXPECT_EQ(d.VenuePlaylistItemID, "item-7");
  EXPECT_EQ(d.VenueSongID, "song-7");
  EXPECT_EQ(d.Confidence, high({"loaded"}));
  EXPECT_EQ(d.SpeedPercent, 4.0);  // not named by a load: kept
  EXPECT_EQ(deck("A").State, "Empty");

  const auto ev = rec.events();
  ASSERT_EQ(ev.size(), 1u);
  Event want;
  want.Type = "TRACK_LOADED";
  want.TS = clock->now();
  want.Adapter = "mock";
  want.AdapterVersion = "0.1.0";
  want.Deck = "B";
  want.Track = track;
  want.VenuePlaylistItemID = "item-7";
  want.VenueSongID = "song-7";
  want.CorrelationID = "cmd-1";
  want.State = "Loaded";
  EXPECT_EQ(ev[0], want);
}

TEST_F(MockTest, LoadTrackReplacesAPlayingTrack) {
  ASSERT_EQ(load("A", 1).Status, "ok");
  ASSERT_EQ(play("A").Status, "ok");
  ASSERT_EQ(load("A", 3, "item-2", "").Status, "ok");
  const auto d = deck("A");
  EXPECT_EQ(d.State, "Loaded");
  EXPECT_FALSE(d.OnAir);
  EXPECT_EQ(d.Track->Title, "Harbor Stomp");
  EXPECT_EQ(d.VenuePlaylistItemID, "item-2");
  EXPECT_EQ(d.VenueSongID, "");
  EXPECT_EQ(state().ActiveDeck, "");
}

TEST_F(MockTest, PlayEmitsStartedAudibleActiveInOrder) {
  ASSERT_EQ(load("A").Status, "ok");
  rec.clear();
  const auto r = play("A");
  EXPECT_EQ(r, (CommandResult{"play-A", "ok", "", "", "A"}));

  const auto ev = rec.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].Type, "TRACK_STARTED");
  EXPECT_EQ(ev[0].State, "Playing");
  EXPECT_FALSE(ev[0].Confidence.has_value());
  EXPECT_EQ(ev[1].Type, "TRACK_AUDIBLE");
  EXPECT_EQ(ev[1].State, "Audible");
  EXPECT_EQ(ev[1].Confidence, high({"playing", "channelUp", "onAir"}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ev[i].Deck, "A");
    ASSERT_TRUE(ev[i].Track.has_value());
    EXPECT_EQ(ev[i].Track->Title, "Lantern Creek");
    EXPECT_EQ(ev[i].CorrelationID, "play-A");
    EXPECT_EQ(ev[i].VenuePlaylistItemID, "item-1");
    EXPECT_EQ(ev[i].VenueSongID, "song-1");
  }
  Event active;
  active.Type = "ACTIVE_DECK_CHANGED";
  active.TS = clock->now();
  active.Adapter = "mock";
  active.AdapterVersion = "0.1.0";
  active.Deck = "A";
  EXPECT_EQ(ev[2], active);

  const auto s = state();
  EXPECT_EQ(s.ActiveDeck, "A");
  const auto& d = s.Decks.at("A");
  EXPECT_EQ(d.State, "Audible");
  EXPECT_TRUE(d.OnAir);
  EXPECT_FALSE(d.Muted);
  EXPECT_EQ(d.ChannelVolume, 1.0);
  EXPECT_EQ(d.Crossfader, 1.0);
  EXPECT_EQ(d.Confidence, high({"playing", "channelUp", "onAir"}));
  EXPECT_EQ(s.Decks.at("B").State, "Empty");

  rec.clear();
  EXPECT_EQ(mock.PauseDeck(ctx, {"pause-A", "A"}).result, (CommandResult{"pause-A", "ok", "", "", "A"}));
  const auto after = state();
  EXPECT_EQ(after.ActiveDeck, "");
  EXPECT_EQ(after.Decks.at("A").State, "Stopped");
  EXPECT_FALSE(after.Decks.at("A").OnAir);
  EXPECT_EQ(after.Decks.at("A").ChannelVolume, 0.0);
  const auto stopped = rec.events();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].Type, "TRACK_STOPPED");
  EXPECT_EQ(stopped[0].Deck, "A");
  EXPECT_EQ(stopped[0].State, "Stopped");
  EXPECT_EQ(stopped[0].CorrelationID, "pause-A");
  EXPECT_EQ(stopped[0].Track->Title, "Lantern Creek");

  // A stopped deck plays again.
  EXPECT_EQ(play("A").Status, "ok");
  EXPECT_EQ(state().ActiveDeck, "A");
}

TEST_F(MockTest, PlayingTheSecondDeckKeepsTheFirstActive) {
  ASSERT_EQ(load("A", 1).Status, "ok");
  ASSERT_EQ(load("B", 2).Status, "ok");
  ASSERT_EQ(play("A").Status, "ok");
  ASSERT_EQ(play("B").Status, "ok");
  const auto s = state();
  EXPECT_EQ(s.Decks.at("A").State, "Audible");
  EXPECT_TRUE(s.Decks.at("A").OnAir);
  EXPECT_EQ(s.Decks.at("B").State, "Audible");
  EXPECT_EQ(s.ActiveDeck, "A");

  // With A paused the active deck moves to B.
  ASSERT_EQ(mock.PauseDeck(ctx, {"p", "A"}).result.Status, "ok");
  EXPECT_EQ(state().ActiveDeck, "B");
}

TEST_F(MockTest, PlayWithNothingLoadedIsRefused) {
  const auto r = mock.PlayDeck(ctx, {"cmd-9", "A"});
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.result, (CommandResult{"cmd-9", "error", "NOTHING_LOADED", "no track loaded on deck A", ""}));
  EXPECT_TRUE(rec.events().empty());
  EXPECT_EQ(deck("A").State, "Empty");
}

TEST_F(MockTest, PauseOnAnEmptyDeckStopsItAllTheSame) {
  ASSERT_EQ(mock.PauseDeck(ctx, {"p", "B"}).result.Status, "ok");
  const auto d = deck("B");
  EXPECT_EQ(d.State, "Stopped");
  EXPECT_FALSE(d.Track.has_value());
  const auto ev = rec.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "TRACK_STOPPED");
  EXPECT_FALSE(ev[0].Track.has_value());
}

TEST_F(MockTest, UnknownDeckIsRefusedByEveryDeckOperation) {
  ASSERT_EQ(load("A").Status, "ok");
  const auto mapping = mappingOf(1);
  const auto before = state();
  rec.clear();
  const std::string bad = "C";
  const CommandResult want{"cmd-c", "error", "BAD_DECK", "unknown deck C", ""};
  std::vector<std::pair<std::string, core::CommandOutcome>> outs = {
      {"load", mock.LoadTrack(ctx, {"cmd-c", mapping, bad, "", ""})},
      {"play", mock.PlayDeck(ctx, {"cmd-c", bad})},
      {"pause", mock.PauseDeck(ctx, {"cmd-c", bad})},
      {"rewind", mock.Rewind(ctx, {"cmd-c", bad})},
      {"speed", mock.SetSpeed(ctx, {"cmd-c", bad, 5})},
      {"unload", mock.UnloadDeck(ctx, {"cmd-c", bad})},
  };
  for (const auto& [name, out] : outs) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(out.failed());
    EXPECT_EQ(out.result, want);
  }
  // Deck names match byte for byte, and an empty deck is unknown too.
  EXPECT_EQ(mock.PlayDeck(ctx, {"x", "a"}).result.Message, "unknown deck a");
  EXPECT_EQ(mock.LoadTrack(ctx, {"x", mapping, "", "", ""}).result.Reason, "BAD_DECK");
  EXPECT_TRUE(rec.events().empty());
  EXPECT_EQ(state(), before);
}

TEST_F(MockTest, SpeedIsStoredAsGivenAndClearedByUnload) {
  ASSERT_EQ(load("A").Status, "ok");
  ASSERT_EQ(play("A").Status, "ok");
  rec.clear();
  EXPECT_EQ(mock.SetSpeed(ctx, {"sp", "A", 80}).result, (CommandResult{"sp", "ok", "", "", "A"}));
  EXPECT_EQ(deck("A").SpeedPercent, 80.0);
  EXPECT_TRUE(rec.events().empty());

  EXPECT_EQ(mock.UnloadDeck(ctx, {"un", "A"}).result, (CommandResult{"un", "ok", "", "", "A"}));
  core::DeckSnapshot fresh;
  fresh.ID = "A";
  fresh.State = "Empty";
  fresh.Confidence = high();
  EXPECT_EQ(deck("A"), fresh);
  EXPECT_EQ(state().ActiveDeck, "");
  const auto ev = rec.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "TRACK_UNLOADED");
  EXPECT_EQ(ev[0].Deck, "A");
  EXPECT_EQ(ev[0].State, "Empty");
  EXPECT_EQ(ev[0].CorrelationID, "un");
  EXPECT_FALSE(ev[0].Track.has_value());
}

TEST_F(MockTest, RewindSendsTheDeckToItsStartSilently) {
  ASSERT_EQ(load("A").Status, "ok");
  ASSERT_EQ(mock.SimulateEnd("A").Status, "ok");
  ASSERT_EQ(deck("A").PlayPositionSec, 268.0);
  rec.clear();
  EXPECT_EQ(mock.Rewind(ctx, {"rw", "A"}).result, (CommandResult{"rw", "ok", "", "", "A"}));
  EXPECT_EQ(deck("A").PlayPositionSec, 0.0);
  EXPECT_EQ(deck("A").State, "Ended");
  EXPECT_TRUE(rec.events().empty());
}

// ---- Continuous mode (recorded, never run) ----

TEST_F(MockTest, ContinuousModeIsRecordedAndReported) {
  core::QueueItem a;
  a.VenuePlaylistItemID = "i1";
  a.Mapping = mappingOf(1);
  a.Playable = true;
  core::QueueItem b;
  b.VenuePlaylistItemID = "i2";
  b.StopReason = "BREAK";
  const auto r = mock.StartContinuous(ctx, {"cont-1", {a, b}});
  EXPECT_EQ(r.result, (CommandResult{"cont-1", "ok", "", "", ""}));
  auto s = state();
  EXPECT_EQ(s.Continuous.Mode, "running");
  EXPECT_EQ(s.Continuous.Window, (std::vector<core::QueueItem>{a, b}));
  auto ev = rec.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "CONTINUOUS_PLAY_STARTED");
  EXPECT_EQ(ev[0].CorrelationID, "cont-1");
  EXPECT_EQ(ev[0].Data, (core::DataMap{{"windowSize", std::int64_t(2)}}));
  // Nothing is loaded or played by the mode itself.
  EXPECT_EQ(s.Decks.at("A").State, "Empty");

  rec.clear();
  EXPECT_EQ(mock.StopAfterCurrent(ctx).result, (CommandResult{"", "ok", "", "", ""}));
  EXPECT_EQ(state().Continuous.Mode, "stopAfterCurrent");
  EXPECT_EQ(state().Continuous.Window.size(), 2u);

  EXPECT_EQ(mock.StopContinuous(ctx).result, (CommandResult{"", "ok", "", "", ""}));
  EXPECT_EQ(state().Continuous, core::ContinuousState{});
  ev = rec.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Type, "CONTINUOUS_PLAY_STOPPED");
  EXPECT_EQ(ev[0].Message, "stop after current");
  EXPECT_EQ(ev[1].Type, "CONTINUOUS_PLAY_STOPPED");
  EXPECT_EQ(ev[1].Message, "stopped now");

  // A new start replaces the window from any mode.
  ASSERT_EQ(mock.StartContinuous(ctx, {"cont-2", {b}}).result.Status, "ok");
  ASSERT_EQ(mock.StartContinuous(ctx, {"cont-3", {}}).result.Status, "ok");
  EXPECT_EQ(state().Continuous, (core::ContinuousState{"running", {}}));
}

TEST_F(MockTest, StopAfterCurrentWhileOffStaysOffAndStillAnnounces) {
  EXPECT_EQ(mock.StopAfterCurrent(ctx).result.Status, "ok");
  EXPECT_EQ(state().Continuous.Mode, "off");
  const auto ev = rec.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "CONTINUOUS_PLAY_STOPPED");
  EXPECT_EQ(ev[0].Message, "stop after current");
}

TEST_F(MockTest, ConnectionDoesNotChangeAnyAnswer) {
  ASSERT_FALSE(state().Connected);
  EXPECT_EQ(load("A").Status, "ok");
  EXPECT_EQ(play("A").Status, "ok");
  EXPECT_EQ(mock.SearchTracks(ctx, query("sawdust"))->size(), 1u);
}

// ---- Driving the simulation ----

TEST_F(MockTest, SimulateEndEndsTheTrackAndMovesTheActiveDeck) {
  ASSERT_EQ(load("A", 1, "item-1", "song-1").Status, "ok");
  ASSERT_EQ(play("A").Status, "ok");
  ASSERT_EQ(mock.SetSpeed(ctx, {"s", "A", 3}).result.Status, "ok");
  rec.clear();

  EXPECT_EQ(mock.SimulateEnd("A"), (CommandResult{"", "ok", "", "", "A"}));
  const auto s = state();
  EXPECT_EQ(s.ActiveDeck, "");
  const auto& d = s.Decks.at("A");
  EXPECT_EQ(d.State, "Ended");
  EXPECT_FALSE(d.OnAir);
  EXPECT_EQ(d.ChannelVolume, 0.0);
  EXPECT_EQ(d.PlayPositionSec, 268.0);
  EXPECT_EQ(d.DurationSec, 268.0);
  EXPECT_EQ(d.Confidence, high({"playedToEnd"}));
  EXPECT_EQ(d.Track->Title, "Lantern Creek");
  EXPECT_EQ(d.VenuePlaylistItemID, "item-1");
  EXPECT_EQ(d.SpeedPercent, 3.0);

  const auto ev = rec.events();
  ASSERT_EQ(ev.size(), 2u);
  Event ended;
  ended.Type = "TRACK_ENDED";
  ended.TS = clock->now();
  ended.Adapter = "mock";
  ended.AdapterVersion = "0.1.0";
  ended.Deck = "A";
  ended.Track = d.Track;
  ended.VenuePlaylistItemID = "item-1";
  ended.VenueSongID = "song-1";
  ended.State = "Ended";
  ended.Confidence = high({"playedToEnd"});
  ended.Data = {{"durationSec", 268.0}, {"positionSec", 268.0}};
  EXPECT_EQ(ev[0], ended);
  EXPECT_EQ(ev[1].Type, "ACTIVE_DECK_CHANGED");
  EXPECT_EQ(ev[1].Deck, "");
}

TEST_F(MockTest, SimulateEndHandsTheAirToTheOtherPlayingDeck) {
  ASSERT_EQ(load("A", 1).Status, "ok");
  ASSERT_EQ(load("B", 2).Status, "ok");
  ASSERT_EQ(play("A").Status, "ok");
  ASSERT_EQ(play("B").Status, "ok");
  rec.clear();
  ASSERT_EQ(mock.SimulateEnd("B").Status, "ok");  // not the active deck: no change
  EXPECT_EQ(rec.types(), std::vector<std::string>{"TRACK_ENDED"});
  ASSERT_EQ(play("B").Status, "ok");
  rec.clear();
  ASSERT_EQ(mock.SimulateEnd("A").Status, "ok");
  const auto ev = rec.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Type, "ACTIVE_DECK_CHANGED");
  EXPECT_EQ(ev[1].Deck, "B");
  EXPECT_EQ(state().ActiveDeck, "B");
}

TEST_F(MockTest, SimulateEndOfALoadedTrackThatNeverPlayed) {
  ASSERT_EQ(load("B", 3).Status, "ok");
  rec.clear();
  ASSERT_EQ(mock.SimulateEnd("B").Status, "ok");
  EXPECT_EQ(rec.types(), std::vector<std::string>{"TRACK_ENDED"});
  EXPECT_EQ(deck("B").State, "Ended");
  EXPECT_EQ(deck("B").PlayPositionSec, 194.0);
}

TEST_F(MockTest, SimulateEndRefusals) {
  EXPECT_EQ(mock.SimulateEnd("C"), (CommandResult{"", "error", "BAD_DECK", "unknown deck C", ""}));
  EXPECT_EQ(mock.SimulateEnd("A"),
            (CommandResult{"", "error", "NOTHING_LOADED", "no track loaded on deck A", ""}));
  EXPECT_TRUE(rec.events().empty());
  EXPECT_EQ(deck("A").State, "Empty");
}

TEST_F(MockTest, OccupyBothDecksLeavesNoDeckFree) {
  ASSERT_EQ(mock.SetSpeed(ctx, {"s", "B", 7}).result.Status, "ok");
  mock.OccupyBothDecks();
  const auto s = state();
  EXPECT_EQ(s.ActiveDeck, "A");

  const auto& a = s.Decks.at("A");
  EXPECT_EQ(a.State, "Audible");
  EXPECT_TRUE(a.OnAir);
  EXPECT_FALSE(a.Manual);
  EXPECT_EQ(a.ChannelVolume, 1.0);
  EXPECT_EQ(a.Track->Title, "Lantern Creek");
  EXPECT_EQ(a.Mapping->FilePath, "C:\\Music\\lanterncreek.mp3");
  EXPECT_EQ(a.DurationSec, 268.0);
  EXPECT_EQ(a.Confidence, high({"playing", "channelUp", "onAir"}));

  const auto& b = s.Decks.at("B");
  EXPECT_EQ(b.State, "Cued");
  EXPECT_FALSE(b.OnAir);
  EXPECT_FALSE(b.Manual);
  EXPECT_EQ(b.Track->Title, "Sawdust Shuffle");
  EXPECT_EQ(b.Confidence, high({"loaded"}));
  EXPECT_EQ(b.SpeedPercent, 0.0);  // the decks are replaced whole

  // Neither deck is in a state a load may use.
  for (const auto& [id, d] : s.Decks) {
    for (const char* safe : {"Empty", "Ended", "Stopped", "Unloaded", "Loaded"}) EXPECT_NE(d.State, safe) << id;
  }

  const auto ev = rec.events();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : ev) got.emplace_back(e.Type, e.Deck + "/" + e.State);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"TRACK_LOADED", "A/Loaded"},
                                                                  {"TRACK_STARTED", "A/Playing"},
                                                                  {"TRACK_AUDIBLE", "A/Audible"},
                                                                  {"TRACK_LOADED", "B/Loaded"},
                                                                  {"ACTIVE_DECK_CHANGED", "A/"}}));
  EXPECT_EQ(ev[2].Confidence, high({"playing", "channelUp", "onAir"}));

  // Again, with A already on air: no change of active deck to announce.
  rec.clear();
  mock.OccupyBothDecks();
  EXPECT_EQ(rec.types(),
            (std::vector<std::string>{"TRACK_LOADED", "TRACK_STARTED", "TRACK_AUDIBLE", "TRACK_LOADED"}));

  // The simulated end of the on-air track frees deck A.
  ASSERT_EQ(mock.SimulateEnd("A").Status, "ok");
  EXPECT_EQ(deck("A").State, "Ended");
}

// ---- Listeners calling back in ----

TEST_F(MockTest, ListenerMayDriveTheMockFromInsideTrackEnded) {
  // Continuous play in miniature: when A ends, load and start the next track on B
  // from inside the event, and read the state from inside every event.
  std::atomic<int> stateReads{0};
  auto stop = mock.Subscribe([&](const Event& e) {
    if (mock.State(ctx).has_value()) ++stateReads;
    if (e.Type == "TRACK_ENDED" && e.Deck == "A") {
      auto next = mock.SearchTracks(ctx, query("Harbor Stomp"));
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(mock.LoadTrack(ctx, {"next-load", next->front().Mapping, "B", "item-2", ""}).result.Status, "ok");
      EXPECT_EQ(mock.PlayDeck(ctx, {"next-play", "B"}).result.Status, "ok");
    }
  });
  ASSERT_EQ(load("A").Status, "ok");
  ASSERT_EQ(play("A").Status, "ok");
  rec.clear();
  stateReads = 0;

  ASSERT_EQ(mock.SimulateEnd("A").Status, "ok");
  stop();

  const auto s = state();
  EXPECT_EQ(s.ActiveDeck, "B");
  EXPECT_EQ(s.Decks.at("B").State, "Audible");
  EXPECT_EQ(s.Decks.at("B").VenuePlaylistItemID, "item-2");
  // The listener's own play announced B; no stale "nothing on air" follows it. The
  // recorder may see TRACK_ENDED before or after the events the other listener
  // caused, since listeners are called in no defined order.
  std::vector<std::pair<std::string, std::string>> got;
  int ended = 0;
  for (const auto& e : rec.events()) {
    if (e.Type == "TRACK_ENDED") {
      ++ended;
      EXPECT_EQ(e.Deck, "A");
      continue;
    }
    got.emplace_back(e.Type, e.Deck);
  }
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"TRACK_SEARCH_RESULTS", ""},
                                                                  {"TRACK_LOADED", "B"},
                                                                  {"TRACK_STARTED", "B"},
                                                                  {"TRACK_AUDIBLE", "B"},
                                                                  {"ACTIVE_DECK_CHANGED", "B"}}));
  EXPECT_EQ(stateReads.load(), 6);
}

TEST_F(MockTest, ListenerMayUnsubscribeItselfFromInsideAnEvent) {
  core::Unsubscribe self;
  int calls = 0;
  self = mock.Subscribe([&](const Event&) {
    ++calls;
    self();
  });
  ASSERT_TRUE(mock.Connect(ctx).has_value());
  ASSERT_TRUE(mock.Disconnect(ctx).has_value());
  EXPECT_EQ(calls, 1);
}

// ---- Several threads at once ----

TEST(MockConcurrency, CommandsFromSeveralThreadsKeepEachCommandsEventsInOrder) {
  Mock mock;
  Recorder rec;
  std::atomic<int> stateReads{0};
  auto stop = mock.Subscribe([&](const Event& e) {
    rec(e);
    if (e.Type == "TRACK_ENDED") {
      // Call back in while other threads are commanding the same decks.
      if (mock.State(ctx).has_value()) ++stateReads;
    }
  });
  auto mapping = mock.SearchTracks(ctx, query("Lantern Creek"))->front().Mapping;

  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::mutex resultsMu;
  std::map<std::string, CommandResult> results;  // by command identifier
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string d = (t % 2 == 0) ? "A" : "B";
        std::vector<std::pair<std::string, CommandResult>> mine;
        for (int i = 0; i < kRounds; ++i) {
          const std::string id = std::to_string(t) + "-" + std::to_string(i);
          mine.emplace_back("load-" + id, mock.LoadTrack(ctx, {"load-" + id, mapping, d, id, ""}).result);
          mine.emplace_back("play-" + id, mock.PlayDeck(ctx, {"play-" + id, d}).result);
          mine.emplace_back("speed-" + id, mock.SetSpeed(ctx, {"speed-" + id, d, double(i)}).result);
          (void)mock.SearchTracks(ctx, query("ambiguous", "", 1));
          (void)mock.VerifyMapping(ctx, mapping);
          (void)mock.State(ctx);
          (void)mock.Capabilities(ctx);
          switch (i % 4) {
            case 0: (void)mock.SimulateEnd(d); break;
            case 1: mine.emplace_back("pause-" + id, mock.PauseDeck(ctx, {"pause-" + id, d}).result); break;
            case 2: mine.emplace_back("unload-" + id, mock.UnloadDeck(ctx, {"unload-" + id, d}).result); break;
            default: (void)mock.StartContinuous(ctx, {"cont-" + id, {}}); (void)mock.StopAfterCurrent(ctx); break;
          }
          if (t == 0 && i % 50 == 0) mock.OccupyBothDecks();
        }
        std::lock_guard lock(resultsMu);
        for (auto& [k, v] : mine) results.emplace(k, v);
      });
    }
  }
  stop();

  // Every play that succeeded emitted TRACK_STARTED then TRACK_AUDIBLE under its own
  // identifier, whatever other threads emitted in between; every load one TRACK_LOADED.
  std::map<std::string, std::vector<std::string>> byCommand;
  for (const auto& e : rec.events()) {
    if (!e.CorrelationID.empty()) byCommand[e.CorrelationID].push_back(e.Type);
  }
  int plays = 0;
  for (const auto& [id, r] : results) {
    SCOPED_TRACE(id);
    if (id.starts_with("play-")) {
      if (r.Status != "ok") {
        EXPECT_EQ(r.Reason, "NOTHING_LOADED");  // another thread unloaded the deck first
        EXPECT_FALSE(byCommand.contains(id));
        continue;
      }
      ++plays;
      EXPECT_EQ(byCommand[id], (std::vector<std::string>{"TRACK_STARTED", "TRACK_AUDIBLE"}));
    } else {
      EXPECT_EQ(r.Status, "ok");
    }
    if (id.starts_with("load-")) {
      EXPECT_EQ(byCommand[id], std::vector<std::string>{"TRACK_LOADED"});
    }
  }
  EXPECT_GT(plays, 0);

  // The event stream holds exactly the events the commands account for.
  std::map<std::string, int> counts;
  for (const auto& e : rec.events()) ++counts[e.Type];
  EXPECT_EQ(counts["TRACK_LOADED"], kThreads * kRounds + 2 * 4);  // + OccupyBothDecks, 4 times
  EXPECT_EQ(counts["TRACK_SEARCH_RESULTS"], kThreads * kRounds + 1);

  const auto s = mock.State(ctx);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Decks.size(), 2u);
}

}  // namespace
}  // namespace bridge::adapters::mock
