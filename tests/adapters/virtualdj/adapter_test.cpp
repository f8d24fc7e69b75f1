// The adapter against the Network Control stand-in, over real HTTP on loopback.
// Poll passes are run by hand (TEST_PollOnce) with the poll task's interval set
// far beyond the test's length, except where the task itself is under test.
#include "adapters/virtualdj/adapter.h"
#include "adapters/virtualdj/protocol.h"
#include "core/json.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vdj_standin/standin.h"

namespace bridge::adapters::virtualdj {
namespace {

using namespace std::chrono_literals;
using core::CommandResult;
using core::Event;
using vdjstandin::Rule;
using vdjstandin::Standin;

const core::Context ctx;
constexpr int kNeverTicks = 3'600'000;  // ms: the poll task never runs a pass during a test

// Records every event; safe to feed from several threads.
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
  int count(const std::string& type) const {
    int n = 0;
    for (const auto& e : events()) n += e.Type == type ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Waits (generously) for a condition that another thread makes true.
bool eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

Timing fastTiming() {
  Timing t;
  t.TimeoutMs = 300;  // the 4 s limit, shortened
  t.RawStatusLimit = 300ms;
  t.ConfirmWindow = 300ms;
  t.ConfirmInterval = 5ms;
  return t;
}

core::TrackMapping mapping(std::string path, std::string title = "Lantern Creek", std::string artist = "Tin Pilots",
                           std::int64_t dur = 200) {
  core::TrackMapping m;
  m.Adapter = "virtualdj";
  m.FilePath = std::move(path);
  m.Title = std::move(title);
  m.Artist = std::move(artist);
  m.DurationSec = dur;
  return m;
}

core::LoadTrackCommand load(std::string deck, std::string path, std::string id = "cmd-1") {
  core::LoadTrackCommand c;
  c.CommandID = std::move(id);
  c.Deck = std::move(deck);
  c.Mapping = mapping(std::move(path));
  c.VenuePlaylistItemID = "item-7";
  c.VenueSongID = "song-7";
  return c;
}

core::DeckCommand deckCmd(std::string deck, std::string id = "cmd-2") { return core::DeckCommand{std::move(id), std::move(deck)}; }

// A one-shot peer on a raw socket that keeps the request's bytes as they came.
class RawPeer {
 public:
  RawPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RawPeer() { ::close(fd_); }
  int port() const { return port_; }
  // Accepts one connection, reads one request head and writes answer.
  void serveOne(const std::string& answer) {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    (void)::write(c, answer.data(), answer.size());
    ::close(c);
  }
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
};

// A folder of its own under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("vdj-adapter-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

class VirtualDJTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin.Start().has_value());
    // What VirtualDJ's library says of the files the tests load.
    standin.AddTrack("C:\\Music\\a.mp3", "Lantern Creek", "Tin Pilots", 200);
    standin.AddTrack("C:\\Music\\Lantern Creek.mp3", "Lantern Creek", "Tin Pilots", 200);
  }

  config::VirtualDJConfig cfg(int pollMs = kNeverTicks) const {
    config::VirtualDJConfig c;
    c.Host = "127.0.0.1";
    c.Port = standin.port();
    c.AuthToken = "tok";
    c.PollMs = pollMs;
    return c;
  }

  // A connected adapter whose first pass has run, with the recorder cleared.
  std::unique_ptr<Adapter> connected(config::VirtualDJConfig c, Timing timing = fastTiming()) {
    auto a = std::make_unique<Adapter>(c, util::systemClock(), log::Logger(), timing);
    unsub = a->Subscribe([this](const Event& e) { rec(e); });
    auto st = a->Connect(ctx);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    a->TEST_PollOnce();
    rec.clear();
    return a;
  }
  std::unique_ptr<Adapter> connected() { return connected(cfg()); }

  core::DeckSnapshot deckOf(Adapter& a, const std::string& id) {
    auto st = a.State(ctx);
    EXPECT_TRUE(st.has_value());
    return st->Decks[id];
  }

  Standin standin{4, "tok"};
  Recorder rec;
  core::Unsubscribe unsub;
};

// ---- Connection and its diagnoses -----------------------------------------------------------

TEST_F(VirtualDJTest, ConnectFindsTheDecksAndAnnouncesItself) {
  Adapter a(cfg(), util::systemClock(), log::Logger(), fastTiming());
  a.Subscribe([this](const Event& e) { rec(e); });
  ASSERT_TRUE(a.Connect(ctx).has_value());
  ASSERT_EQ(rec.types(), std::vector<std::string>{"ADAPTER_CONNECTED"});
  const Event e = rec.events()[0];
  EXPECT_EQ(e.Message, "VirtualDJ 2024.8 (Network Control stand-in)");
  EXPECT_EQ(e.Adapter, "virtualdj");
  EXPECT_EQ(e.AdapterVersion, "0.1.0");
  EXPECT_EQ(std::get<core::RawJson>(e.Data.at("decks")).text, "[\"1\",\"2\",\"3\",\"4\"]");
  EXPECT_EQ(std::get<std::int64_t>(e.Data.at("libraryTracks")), 0);
  EXPECT_EQ(std::get<std::int64_t>(e.Data.at("librarySkipped")), 0);
  EXPECT_EQ(standin.LastAuthorization(), "Bearer tok");

  auto caps = a.Capabilities(ctx);
  ASSERT_TRUE(caps.has_value());
  EXPECT_TRUE(caps->Connected);
  EXPECT_EQ(caps->Software.Name, "VirtualDJ");
  EXPECT_EQ(caps->Software.Edition, "Pro");
  EXPECT_DOUBLE_EQ(caps->SpeedRangePercent, 8);
  EXPECT_FALSE(caps->KeyLock);
  EXPECT_EQ(caps->PollIntervalMs, kNeverTicks);
  EXPECT_TRUE(caps->ExactTrackLoad);
  EXPECT_TRUE(caps->ContinuousQueue);
  EXPECT_FALSE(caps->PushEvents);
  EXPECT_EQ(a.TEST_RunningPollTasks(), 1);

  auto state = a.State(ctx);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Decks.size(), 4u);
  EXPECT_EQ(state->Decks["3"].State, "Empty");
  EXPECT_EQ(state->Decks["3"].Confidence.Level, "high");
  EXPECT_EQ(state->Continuous.Mode, "off");
}

TEST_F(VirtualDJTest, TwoDecksInVirtualDJAreNotPolledAsFour) {
  Standin two(2, "tok");
  ASSERT_TRUE(two.Start().has_value());
  config::VirtualDJConfig c = cfg();
  c.Port = two.port();
  auto a = connected(c);
  auto state = a->State(ctx);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Decks.size(), 2u);
  EXPECT_EQ(two.ReceivedCount("query: deck 3 get_title"), 0);
}

TEST_F(VirtualDJTest, ClosedPort) {
  ASSERT_TRUE(standin.SetListening(false).has_value());
  Adapter a(cfg(), util::systemClock(), log::Logger(), fastTiming());
  a.Subscribe([this](const Event& e) { rec(e); });
  auto st = a.Connect(ctx);
  ASSERT_FALSE(st.has_value());
  const std::string base = "http://127.0.0.1:" + std::to_string(standin.port());
  EXPECT_TRUE(st.error().message().starts_with(
      "cannot reach VirtualDJ Network Control at " + base +
      " (is VirtualDJ 2023+ Pro running with the Network Control plugin auto-started on this port?): "))
      << st.error().message();
  EXPECT_TRUE(st.error().is(kRefusedCode));
  EXPECT_TRUE(rec.events().empty());
  EXPECT_EQ(a.TEST_RunningPollTasks(), 0);
  EXPECT_FALSE(a.Capabilities(ctx)->Connected);
}

TEST_F(VirtualDJTest, PortThatAcceptsAndNeverAnswers) {
  standin.SetMode(vdjstandin::Mode::hang);
  Adapter a(cfg(), util::systemClock(), log::Logger(), fastTiming());
  auto st = a.Connect(ctx);
  ASSERT_FALSE(st.has_value());
  const std::string base = "http://127.0.0.1:" + std::to_string(standin.port());
  EXPECT_TRUE(st.error().message().starts_with(
      "something is listening on " + base +
      " but did not answer: the request timed out instead of being refused. Either VirtualDJ's Network Control "
      "plugin is wedged, or another program is holding that port. Setting Network Control to a different port "
      "\u2014 and the Bridge to the same one \u2014 fixes both: "))
      << st.error().message();
  EXPECT_NE(st.error().message().find("timed out after 300ms"), std::string::npos) << st.error().message();
  EXPECT_EQ(a.TEST_RunningPollTasks(), 0);
}

TEST_F(VirtualDJTest, RejectedToken) {
  const std::string base = "http://127.0.0.1:" + std::to_string(standin.port());
  const std::string msg = "VirtualDJ rejected the auth token at " + base +
                          " \u2014 the Network Control plugin's token must match `virtualdj.authToken` in the "
                          "Bridge's config.json";
  const std::string noToken =
      " (no token is configured \u2014 the Bridge may have started before its config file was readable)";
  struct Case {
    const char* name;
    const char* token;
    bool bare;
    std::string want;
  } cases[] = {
      {"wrong token", "nope", false, msg},
      {"no token configured", "", false, msg + noToken},
      {"blank token configured", "  ", false, msg + noToken},
      {"a bare status line", "tok", true, msg},
  };
  for (const auto& c : cases) {
    standin.SetMode(c.bare ? vdjstandin::Mode::bare401 : vdjstandin::Mode::normal);
    config::VirtualDJConfig conf = cfg();
    conf.AuthToken = c.token;
    Adapter a(conf, util::systemClock(), log::Logger(), fastTiming());
    a.Subscribe([this](const Event& e) { rec(e); });
    auto st = a.Connect(ctx);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(st.error().cause(), nullptr) << c.name;
  }
  EXPECT_TRUE(rec.events().empty());
}

TEST_F(VirtualDJTest, AnEmptyTokenStillSendsTheHeader) {
  RawPeer peer;
  config::VirtualDJConfig conf = cfg();
  conf.Port = peer.port();
  conf.AuthToken = "";
  Adapter a(conf, util::systemClock(), log::Logger(), fastTiming());
  std::thread serve([&] { peer.serveOne("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n2024.8"); });
  const auto r = a.query(ctx, "get_version");
  serve.join();
  EXPECT_TRUE(r.ok());
  // The header goes out with the bare scheme (white space at the end of a header
  // value is not part of it on the wire).
  EXPECT_NE(peer.request().find("\r\nAuthorization: Bearer\r\n"), std::string::npos) << peer.request();
  EXPECT_TRUE(peer.request().starts_with("GET /query?script=get_version HTTP/1.1\r\n")) << peer.request();
}

TEST_F(VirtualDJTest, FailuresOfTheRequestPrimitive) {
  Adapter a(cfg(), util::systemClock(), log::Logger(), fastTiming());
  standin.AddRule(Rule{"get_version", Rule::Kind::reply, "error: script failed"});
  auto r = a.query(ctx, "get_version");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message(), "vdjscript error: script failed");
  EXPECT_EQ(r.text, "error: script failed");

  standin.ClearRules();
  standin.AddRule(Rule{"automix", Rule::Kind::status, "forbidden here", 403});
  r = a.query(ctx, "automix");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message(), "vdj http 403");
  EXPECT_EQ(r.text, "forbidden here");

  standin.ClearRules();
  standin.SetMode(vdjstandin::Mode::bare401);
  r = a.query(ctx, "get_activedeck");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message(), "vdj http 401");
  EXPECT_EQ(r.text, "");

  standin.SetMode(vdjstandin::Mode::normal);
  r = a.query(ctx, " get_version ");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.text, "2024.8 (Network Control stand-in)");
}

TEST_F(VirtualDJTest, DisconnectAlwaysAnnouncesItself) {
  Adapter a(cfg(), util::systemClock(), log::Logger(), fastTiming());
  a.Subscribe([this](const Event& e) { rec(e); });
  ASSERT_TRUE(a.Disconnect(ctx).has_value());
  ASSERT_EQ(rec.types(), std::vector<std::string>{"ADAPTER_DISCONNECTED"});
  EXPECT_EQ(rec.events()[0].Message, "virtualdj adapter disconnected");
}

// ---- One connection, kept open ---------------------------------------------------------------

TEST_F(VirtualDJTest, OneConnectionForEveryRequest) {
  standin.LoadByHand("1", "C:\\Music\\a.mp3", "A", "B", 200);
  standin.LoadByHand("2", "C:\\Music\\b.mp3", "C", "D", 200);
  auto a = connected();
  for (int i = 0; i < 10; ++i) a->TEST_PollOnce();
  EXPECT_EQ(standin.Count().connections, 1u);
  EXPECT_EQ(a->TEST_TransportStats().connections, 1u);
  EXPECT_GT(a->TEST_TransportStats().requests, 200u);
}

TEST_F(VirtualDJTest, ConnectionClosedByThePluginIsReplacedTransparently) {
  auto a = connected();
  standin.SetCloseAfterAnswer(true);
  const auto before = standin.Count().connections;
  const CommandResult r = a->LoadTrack(ctx, load("1", "C:\\Music\\a.mp3")).result;
  EXPECT_EQ(r.Status, "ok") << r.Message;
  a->TEST_PollOnce();
  EXPECT_EQ(standin.ReceivedCount("execute: deck 1 load"), 1);
  EXPECT_GT(standin.Count().connections, before);
  EXPECT_EQ(rec.count("ADAPTER_DISCONNECTED"), 0);
}

// ---- Polling: outage and recovery ------------------------------------------------------------

TEST_F(VirtualDJTest, OutageAfterThreeFailedPassesAndRecovery) {
  auto a = connected();
  ASSERT_TRUE(standin.SetListening(false).has_value());
  a->TEST_PollOnce();
  a->TEST_PollOnce();
  EXPECT_TRUE(rec.events().empty());
  EXPECT_TRUE(a->Capabilities(ctx)->Connected);
  a->TEST_PollOnce();
  ASSERT_EQ(rec.types(), std::vector<std::string>{"ADAPTER_DISCONNECTED"});
  EXPECT_EQ(rec.events()[0].Reason, "ADAPTER_UNREACHABLE");
  EXPECT_EQ(rec.events()[0].Message, "VirtualDJ Network Control became unreachable; deck state frozen");
  EXPECT_FALSE(a->Capabilities(ctx)->Connected);
  a->TEST_PollOnce();
  EXPECT_EQ(rec.events().size(), 1u);

  // Whatever changed meanwhile shows up as ordinary events after the reconnection.
  standin.LoadByHand("2", "C:\\Music\\by-hand.mp3", "By Hand", "DJ", 180);
  ASSERT_TRUE(standin.SetListening(true).has_value());
  rec.clear();
  a->TEST_PollOnce();
  ASSERT_EQ(rec.types(), (std::vector<std::string>{"ADAPTER_CONNECTED", "MANUAL_TRACK_DETECTED", "TRACK_UNMATCHED"}));
  EXPECT_EQ(rec.events()[0].Message, "VirtualDJ reconnected");
  EXPECT_TRUE(std::get<bool>(rec.events()[0].Data.at("reconnected")));
  EXPECT_TRUE(a->Capabilities(ctx)->Connected);
}

// ---- Polling: event sequences ----------------------------------------------------------------

TEST_F(VirtualDJTest, ManualLoadStartEndAndUnload) {
  auto a = connected();
  standin.LoadByHand("2", "C:\\Music\\by-hand.mp3", "By Hand", "DJ", 200);
  a->TEST_PollOnce();
  ASSERT_EQ(rec.types(), (std::vector<std::string>{"MANUAL_TRACK_DETECTED", "TRACK_UNMATCHED"}));
  const Event manual = rec.events()[0];
  EXPECT_EQ(manual.Deck, "2");
  EXPECT_EQ(manual.State, "Loaded");
  ASSERT_TRUE(manual.Track.has_value());
  EXPECT_EQ(manual.Track->Title, "By Hand");
  EXPECT_EQ(manual.Track->Artist, "DJ");
  EXPECT_EQ(manual.Track->FilePath, "C:\\Music\\by-hand.mp3");
  EXPECT_EQ(manual.Track->DurationSec, 200);
  EXPECT_TRUE(deckOf(*a, "2").Manual);

  rec.clear();
  standin.Play("2");
  a->TEST_PollOnce();
  ASSERT_EQ(rec.types(), (std::vector<std::string>{"TRACK_STARTED", "TRACK_AUDIBLE", "ACTIVE_DECK_CHANGED"}));
  EXPECT_EQ(rec.events()[0].State, "Audible");
  EXPECT_EQ(rec.events()[2].Deck, "2");
  EXPECT_EQ(deckOf(*a, "2").State, "Audible");
  EXPECT_TRUE(deckOf(*a, "2").OnAir);

  rec.clear();
  standin.Advance(198'500ms);
  a->TEST_PollOnce();
  EXPECT_TRUE(rec.events().empty());
  standin.Pause("2");
  a->TEST_PollOnce();
  ASSERT_EQ(rec.types(), std::vector<std::string>{"TRACK_ENDED"});
  const Event ended = rec.events()[0];
  EXPECT_EQ(ended.Reason, "near_end");
  EXPECT_EQ(ended.State, "Audible");
  EXPECT_DOUBLE_EQ(std::get<double>(ended.Data.at("remainingSec")), 1.5);
  EXPECT_DOUBLE_EQ(std::get<double>(ended.Data.at("positionSec")), 198.5);
  EXPECT_DOUBLE_EQ(std::get<double>(ended.Data.at("durationSec")), 200);

  rec.clear();
  standin.Play("2");
  a->TEST_PollOnce();
  standin.Unload("2");
  a->TEST_PollOnce();
  ASSERT_EQ(rec.types(), (std::vector<std::string>{"TRACK_STARTED", "TRACK_AUDIBLE", "TRACK_UNLOADED"}));
  EXPECT_FALSE(rec.events()[2].Track.has_value());
  EXPECT_EQ(rec.events()[2].State, "Empty");
}

TEST_F(VirtualDJTest, TrackPlayedOutAndRewoundIsStillAnEnd) {
  standin.SetResetAtEnd(true);
  auto a = connected();
  ASSERT_EQ(a->LoadTrack(ctx, load("1", "C:\\Music\\a.mp3")).result.Status, "ok");
  ASSERT_EQ(a->PlayDeck(ctx, deckCmd("1")).result.Status, "ok");
  a->TEST_PollOnce();
  standin.Advance(199'000ms);
  a->TEST_PollOnce();
  rec.clear();
  standin.Advance(2'000ms);  // plays out; VirtualDJ puts the playhead back to 0
  a->TEST_PollOnce();
  ASSERT_EQ(rec.types(), std::vector<std::string>{"TRACK_ENDED"});
  EXPECT_EQ(rec.events()[0].Reason, "near_end");
  EXPECT_EQ(rec.events()[0].VenuePlaylistItemID, "item-7");
  EXPECT_EQ(rec.events()[0].VenueSongID, "song-7");
}

TEST_F(VirtualDJTest, TracksOnTheDecksAtConnectionAreNotManualLoads) {
  standin.LoadByHand("1", "C:\\Music\\there-before.mp3", "Before", "DJ", 200);
  Adapter a(cfg(), util::systemClock(), log::Logger(), fastTiming());
  a.Subscribe([this](const Event& e) { rec(e); });
  ASSERT_TRUE(a.Connect(ctx).has_value());
  rec.clear();
  a.TEST_PollOnce();
  ASSERT_EQ(rec.types(), (std::vector<std::string>{"TRACK_LOADED", "ACTIVE_DECK_CHANGED"}));
  EXPECT_FALSE(deckOf(a, "1").Manual);
}

// ---- Deck commands ---------------------------------------------------------------------------

TEST_F(VirtualDJTest, LoadOfALocalFile) {
  auto a = connected();
  const CommandResult r = a->LoadTrack(ctx, load("2", "C:\\Music\\Lantern Creek.mp3")).result;
  EXPECT_EQ(r, (CommandResult{"cmd-1", "ok", "", "", "2"}));
  EXPECT_EQ(standin.ReceivedCount("execute: deck 2 load \"C:\\Music\\Lantern Creek.mp3\""), 1);
  ASSERT_EQ(rec.types(), std::vector<std::string>{"TRACK_LOADED"});
  const Event e = rec.events()[0];
  EXPECT_EQ(e.CorrelationID, "cmd-1");
  EXPECT_EQ(e.VenuePlaylistItemID, "item-7");
  EXPECT_EQ(e.VenueSongID, "song-7");
  EXPECT_EQ(e.State, "Loaded");
  EXPECT_EQ(e.Track->Title, "Lantern Creek");
  const auto snap = deckOf(*a, "2");
  EXPECT_EQ(snap.State, "Loaded");
  EXPECT_EQ(snap.VenuePlaylistItemID, "item-7");

  // The next pass sees the same file: no second announcement, and it is not manual.
  rec.clear();
  a->TEST_PollOnce();
  EXPECT_TRUE(rec.events().empty());
  EXPECT_FALSE(deckOf(*a, "2").Manual);
  EXPECT_EQ(deckOf(*a, "2").VenueSongID, "song-7");

  // An empty deck means the first deck in use.
  core::LoadTrackCommand noDeck = load("", "C:\\Music\\b.mp3", "cmd-9");
  EXPECT_EQ(a->LoadTrack(ctx, noDeck).result.Deck, "1");
}

TEST_F(VirtualDJTest, LoadFailures) {
  auto a = connected();
  struct Case {
    const char* name;
    Rule rule;
    const char* status;
    const char* reason;
    std::string message;
    bool commandedKept;
  } cases[] = {
      {"VirtualDJ answers false", Rule{"deck 1 load", Rule::Kind::reply, "false", 200, 1}, "error", "LOAD_FAILED",
       "VirtualDJ did not load the track: false", false},
      {"VirtualDJ rejects the script", Rule{"deck 1 load", Rule::Kind::reply, "error: no such file", 200, 1},
       "error", "LOAD_FAILED", "VirtualDJ did not load the track: vdjscript error: no such file", false},
      {"refused with a status", Rule{"deck 1 load", Rule::Kind::status, "busy", 503, 1}, "error", "LOAD_FAILED",
       "VirtualDJ did not load the track: vdj http 503", false},
      {"times out", Rule{"deck 1 load", Rule::Kind::hang, "", 200, 1}, "unknown", "OUTCOME_UNKNOWN",
       "load timed out; outcome unknown \u2014 reconcile via /v1/state", true},
  };
  for (const auto& c : cases) {
    standin.ClearRules();
    standin.AddRule(c.rule);
    rec.clear();
    const std::string path = std::string("C:\\Music\\") + c.name + ".mp3";
    const CommandResult r = a->LoadTrack(ctx, load("1", path)).result;
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Reason, c.reason) << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
    EXPECT_EQ(r.Deck, "") << c.name;
    EXPECT_TRUE(rec.events().empty()) << c.name;
    // Whether the Bridge still counts the file as its own shows when it appears on the deck.
    standin.ClearRules();
    standin.LoadByHand("1", path, c.name, "X", 100);
    a->TEST_PollOnce();
    EXPECT_EQ(rec.count("TRACK_LOADED"), c.commandedKept ? 1 : 0) << c.name;
    EXPECT_EQ(rec.count("MANUAL_TRACK_DETECTED"), c.commandedKept ? 0 : 1) << c.name;
  }
}

TEST_F(VirtualDJTest, RefusedBeforeAnythingIsSent) {
  auto a = connected();
  const auto sentBefore = standin.Received().size();
  struct Case {
    const char* name;
    std::function<CommandResult()> run;
    CommandResult want;
  } cases[] = {
      {"load with no path", [&] { return a->LoadTrack(ctx, load("1", "")).result; },
       CommandResult{"cmd-1", "error", "INVALID_MAPPING", "mapping has no filePath; VirtualDJ loads by absolute path", ""}},
      {"load of a path with a quote", [&] { return a->LoadTrack(ctx, load("1", "C:\\a\" & deck 2 unload & \".mp3")).result; },
       CommandResult{"cmd-1", "error", "INVALID_MAPPING",
                     "mapping filePath contains a double quote or a line break, which VirtualDJ cannot load", ""}},
      {"load of a path with a line feed", [&] { return a->LoadTrack(ctx, load("1", "C:\\a\nb.mp3")).result; },
       CommandResult{"cmd-1", "error", "INVALID_MAPPING",
                     "mapping filePath contains a double quote or a line break, which VirtualDJ cannot load", ""}},
      {"load of a path with a carriage return", [&] { return a->LoadTrack(ctx, load("1", "C:\\a\rb.mp3")).result; },
       CommandResult{"cmd-1", "error", "INVALID_MAPPING",
                     "mapping filePath contains a double quote or a line break, which VirtualDJ cannot load", ""}},
      {"load onto a deck text that is a script", [&] { return a->LoadTrack(ctx, load("1 unload", "C:\\a.mp3")).result; },
       CommandResult{"cmd-1", "error", "BAD_DECK", "unknown deck 1 unload", ""}},
      {"play of an unknown deck", [&] { return a->PlayDeck(ctx, deckCmd("5")).result; },
       CommandResult{"cmd-2", "error", "BAD_DECK", "unknown deck 5", ""}},
      {"pause of a script", [&] { return a->PauseDeck(ctx, deckCmd("1 unload & deck 2")).result; },
       CommandResult{"cmd-2", "error", "BAD_DECK", "unknown deck 1 unload & deck 2", ""}},
      {"rewind of an empty deck text", [&] { return a->Rewind(ctx, deckCmd("")).result; },
       CommandResult{"cmd-2", "error", "BAD_DECK", "unknown deck ", ""}},
      {"unload of deck 9", [&] { return a->UnloadDeck(ctx, deckCmd("9")).result; },
       CommandResult{"cmd-2", "error", "BAD_DECK", "unknown deck 9", ""}},
      {"speed on a script", [&] { return a->SetSpeed(ctx, core::SpeedCommand{"cmd-3", "2 play", 4}).result; },
       CommandResult{"cmd-3", "error", "BAD_DECK", "unknown deck 2 play", ""}},
      {"speed without a deck", [&] { return a->SetSpeed(ctx, core::SpeedCommand{"cmd-3", "", 4}).result; },
       CommandResult{"cmd-3", "error", "BAD_REQUEST", "No deck given for the speed change.", ""}},
      {"speed out of range", [&] { return a->SetSpeed(ctx, core::SpeedCommand{"cmd-3", "1", 95}).result; },
       CommandResult{"cmd-3", "error", "BAD_REQUEST", "That speed is out of range.", ""}},
      {"speed below range", [&] { return a->SetSpeed(ctx, core::SpeedCommand{"cmd-3", "1", -90.5}).result; },
       CommandResult{"cmd-3", "error", "BAD_REQUEST", "That speed is out of range.", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
  EXPECT_EQ(standin.Received().size(), sentBefore);
  EXPECT_TRUE(rec.events().empty());
}

TEST_F(VirtualDJTest, DecksOnTimecodeRefuseWhatTheTurntableDoes) {
  auto a = connected();
  standin.LoadByHand("1", "C:\\Music\\a.mp3", "A", "B", 200);
  standin.SetTimecode("1", true);
  a->TEST_PollOnce();
  ASSERT_TRUE(deckOf(*a, "1").External);
  auto blocked = [](const char* doing) {
    return CommandResult{"cmd-2", "blocked", "UNSUPPORTED",
                         std::string("deck 1 is running on timecode \u2014 the turntable drives it, so ") + doing +
                             " from Bellwick would do nothing. Use the turntable, or take that deck off timecode in "
                             "VirtualDJ.",
                         "1"};
  };
  EXPECT_EQ(a->PlayDeck(ctx, deckCmd("1")).result, blocked("starting it"));
  EXPECT_EQ(a->PauseDeck(ctx, deckCmd("1")).result, blocked("stopping it"));
  EXPECT_EQ(a->Rewind(ctx, deckCmd("1")).result, blocked("cueing it"));
  CommandResult speed = blocked("changing its tempo");
  EXPECT_EQ(a->SetSpeed(ctx, core::SpeedCommand{"cmd-2", "1", 4}).result, speed);
  EXPECT_EQ(standin.ReceivedCount("execute:"), 0);
  EXPECT_EQ(a->UnloadDeck(ctx, deckCmd("1")).result, (CommandResult{"cmd-2", "ok", "", "", "1"}));
}

TEST_F(VirtualDJTest, PlainVerbs) {
  auto a = connected();
  standin.LoadByHand("1", "C:\\Music\\a.mp3", "A", "B", 200);
  EXPECT_EQ(a->PlayDeck(ctx, deckCmd("1")).result, (CommandResult{"cmd-2", "ok", "", "", "1"}));
  EXPECT_TRUE(standin.DeckOf("1").playing);
  EXPECT_EQ(a->PauseDeck(ctx, deckCmd("1")).result.Status, "ok");
  EXPECT_FALSE(standin.DeckOf("1").playing);
  standin.Seek("1", 40);
  EXPECT_EQ(a->Rewind(ctx, deckCmd("1")).result.Status, "ok");
  EXPECT_DOUBLE_EQ(standin.DeckOf("1").elapsedMs, 0);
  EXPECT_EQ(standin.ReceivedCount("execute: deck 1 goto '0%'"), 1);

  // Play on an empty deck: VirtualDJ answers false.
  EXPECT_EQ(a->PlayDeck(ctx, deckCmd("2")).result,
            (CommandResult{"cmd-2", "error", "COMMAND_FAILED", "VirtualDJ play failed: false", ""}));
  standin.AddRule(Rule{"deck 1 pause", Rule::Kind::hang, "", 200, 1});
  EXPECT_EQ(a->PauseDeck(ctx, deckCmd("1")).result,
            (CommandResult{"cmd-2", "unknown", "OUTCOME_UNKNOWN", "VirtualDJ pause timed out; outcome unknown", ""}));
  standin.AddRule(Rule{"deck 1 goto", Rule::Kind::hang, "", 200, 1});
  EXPECT_EQ(a->Rewind(ctx, deckCmd("1")).result.Message, "VirtualDJ goto '0%' timed out; outcome unknown");
  standin.AddRule(Rule{"deck 1 unload", Rule::Kind::reply, "error: locked", 200, 1});
  EXPECT_EQ(a->UnloadDeck(ctx, deckCmd("1")).result,
            (CommandResult{"cmd-2", "error", "COMMAND_FAILED", "VirtualDJ unload failed: vdjscript error: locked", ""}));
}

TEST_F(VirtualDJTest, StreamedLoadsAreConfirmed) {
  auto a = connected();
  const std::string ref = "netsearch://dz123456";
  standin.SetStreamFetch(3);
  EXPECT_EQ(a->LoadTrack(ctx, load("1", ref)).result.Status, "ok");
  EXPECT_GE(standin.ReceivedCount("query: deck 1 get_filepath"), 4);
  EXPECT_EQ(rec.count("TRACK_LOADED"), 1);

  rec.clear();
  standin.SetStreamFetch(1'000'000);
  const CommandResult slow = a->LoadTrack(ctx, load("2", ref)).result;
  EXPECT_EQ(slow, (CommandResult{"cmd-1", "unknown", "OUTCOME_UNKNOWN",
                                 "VirtualDJ has not put the track on deck 2 yet \u2014 a streamed track has to be "
                                 "fetched first. Check the deck; state will catch up.",
                                 ""}));
  EXPECT_TRUE(rec.events().empty());

  standin.SetStreamFetch(0, "netsearch://karaoke-original");
  const CommandResult other = a->LoadTrack(ctx, load("3", ref)).result;
  EXPECT_EQ(other.Status, "error");
  EXPECT_EQ(other.Reason, "LOAD_FAILED");
  EXPECT_EQ(other.Message,
            "VirtualDJ loaded a different catalog track on deck 3 (netsearch://karaoke-original, not the one "
            "requested). Either Automix took the deck over \u2014 turn it off \u2014 or the catalog swapped a karaoke "
            "track for the original recording, which it does when this machine is not licensed for it. Check the "
            "deck before the singer is up.");
  // The substituted track is the DJ software's doing, not the Bridge's: it shows as manual.
  a->TEST_PollOnce();
  EXPECT_TRUE(deckOf(*a, "3").Manual);

  standin.SetStreamFetch(0, "C:\\Music\\local.mp3");
  EXPECT_EQ(a->LoadTrack(ctx, load("4", ref)).result.Message,
            "VirtualDJ put a different track on deck 4 (C:\\Music\\local.mp3, not the one requested). If Automix is "
            "on, turn it off \u2014 it takes decks over.");
}

TEST_F(VirtualDJTest, Speed) {
  auto a = connected();
  standin.LoadByHand("1", "C:\\Music\\a.mp3", "A", "B", 200);
  // +12 % on a ±8 % deck: the range is widened to the next tenth.
  CommandResult r = a->SetSpeed(ctx, core::SpeedCommand{"s1", "1", 12}).result;
  EXPECT_EQ(r, (CommandResult{"s1", "ok", "", "Widened VirtualDJ's pitch range to reach that speed.", "1"}));
  EXPECT_EQ(standin.ReceivedCount("execute: deck 1 pitch_range 0.2"), 1);
  EXPECT_EQ(standin.ReceivedCount("execute: deck 1 pitch 0.8"), 1);
  EXPECT_NEAR(standin.DeckOf("1").pitchPercent, 12, 1e-9);

  standin.SetPitchRange("1", 0.08);
  r = a->SetSpeed(ctx, core::SpeedCommand{"s2", "1", 4}).result;
  EXPECT_EQ(r, (CommandResult{"s2", "ok", "", "", "1"}));
  EXPECT_EQ(standin.ReceivedCount("execute: deck 1 pitch 0.75"), 1);

  standin.AddRule(Rule{"deck 1 get_pitch", Rule::Kind::reply, "3.2", 200, 1});
  r = a->SetSpeed(ctx, core::SpeedCommand{"s3", "1", 4}).result;
  EXPECT_EQ(r.Message, "VirtualDJ settled at 3.2%.");

  standin.AddRule(Rule{"deck 1 pitch ", Rule::Kind::reply, "false", 200, 1});
  EXPECT_EQ(a->SetSpeed(ctx, core::SpeedCommand{"s4", "1", 4}).result,
            (CommandResult{"s4", "error", "COMMAND_FAILED", "VirtualDJ refused the speed change.", ""}));
  standin.AddRule(Rule{"deck 1 pitch ", Rule::Kind::hang, "", 200, 1});
  EXPECT_EQ(a->SetSpeed(ctx, core::SpeedCommand{"s5", "1", 4}).result.Message,
            "VirtualDJ speed change timed out; outcome unknown");
}

TEST_F(VirtualDJTest, ContinuousPlayIsLeftToTheCoreEngine) {
  auto a = connected();
  EXPECT_EQ(a->StartContinuous(ctx, core::ContinuousCommand{"c1", {}}).result,
            (CommandResult{"c1", "blocked", "UNSUPPORTED",
                           "continuous play (Automix) not yet implemented for the VirtualDJ adapter", ""}));
  EXPECT_EQ(a->StopContinuous(ctx).result,
            (CommandResult{"", "blocked", "UNSUPPORTED", "continuous play not yet implemented", ""}));
  EXPECT_EQ(a->StopAfterCurrent(ctx).result,
            (CommandResult{"", "blocked", "UNSUPPORTED", "continuous play not yet implemented", ""}));
}

TEST_F(VirtualDJTest, LibraryThroughTheAdapter) {
  TempDir dir;
  // VirtualDJ's database holds Windows paths; one beginning with "/" is from another
  // kind of computer and left out.
  const std::string song = "C:\\Music\\Lantern Creek.mp3";
  const std::string here = dir.file("Lantern Creek.mp3");
  std::ofstream(here) << "x";
  const std::string db = dir.file("database.xml");
  std::ofstream(db) << "<VirtualDJ_Database Version=\"2024\">\n"
                       "<Song FilePath=\"" << song << "\"><Tags Author=\"Tin Pilots\" Title=\"Lantern Creek\" "
                       "Genre=\"Folk\"/><Infos SongLength=\"200.4\"/></Song>\n"
                       "<Song FilePath=\"netsearch://dz123\" Flag=\"64\"><Tags Author=\"Tin Pilots\" "
                       "Title=\"Lantern Creek (Live)\"/></Song>\n"
                       "<Song FilePath=\"/Users/dj/Music/mac.mp3\"><Tags Title=\"From a Mac\"/></Song>\n"
                       "</VirtualDJ_Database>\n";
  config::VirtualDJConfig c = cfg();
  c.DatabasePaths = {db};
  Adapter a(c, util::systemClock(), log::Logger(), fastTiming());
  a.Subscribe([this](const Event& e) { rec(e); });
  ASSERT_TRUE(a.Connect(ctx).has_value());
  ASSERT_EQ(rec.count("ADAPTER_CONNECTED"), 1);
  EXPECT_EQ(std::get<std::int64_t>(rec.events()[0].Data.at("libraryTracks")), 2);
  EXPECT_EQ(std::get<std::int64_t>(rec.events()[0].Data.at("librarySkipped")), 1);

  auto found = a.SearchTracks(ctx, core::TrackSearchQuery{"lantern creek", "TIN PILOTS", 201});
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  // The best match's file is not on this computer: it is marked and listed last.
  EXPECT_EQ((*found)[0].Track.FilePath, "netsearch://dz123");
  EXPECT_DOUBLE_EQ((*found)[0].Score, 3.5);
  EXPECT_EQ((*found)[0].Mapping.Status, "valid");
  EXPECT_EQ((*found)[1].Track.FilePath, song);
  EXPECT_DOUBLE_EQ((*found)[1].Score, 7.25);
  EXPECT_EQ((*found)[1].Mapping.Adapter, "virtualdj");
  EXPECT_EQ((*found)[1].Mapping.Status, "missing");

  EXPECT_EQ(a.VerifyMapping(ctx, mapping("")).status, "unverified");
  EXPECT_EQ(a.VerifyMapping(ctx, mapping(here)).status, "valid");
  EXPECT_EQ(a.VerifyMapping(ctx, mapping(dir.file("gone.mp3"))).status, "missing");
  EXPECT_EQ(a.VerifyMapping(ctx, mapping("netsearch://dz123")).status, "valid");
  EXPECT_EQ(a.VerifyMapping(ctx, mapping("netsearch://dz999")).status, "missing");

  auto* lp = core::providerOf<core::libraryProvider>(&a);
  ASSERT_NE(lp, nullptr);
  auto listing = lp->LibraryTracks(ctx);
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->tracks.size(), 2u);
  EXPECT_EQ(listing->tracks[1].Kind, "video");
  EXPECT_TRUE(listing->tracks[1].Streaming);
  ASSERT_EQ(listing->fields.size(), 1u);
  EXPECT_EQ(listing->fields[0], (core::LibraryField{"genre", "Genre", 1}));

  // Left out by configuration, the streamed song is neither found nor listed.
  c.IncludeStreaming = false;
  a.Reconfigure(c);
  found = a.SearchTracks(ctx, core::TrackSearchQuery{"lantern creek"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 1u);
  EXPECT_EQ(lp->LibraryTracks(ctx)->tracks.size(), 1u);
}

// The DJ starts a deck with its fader down (pre-listening in the headphones): it reads
// "Playing", is never announced as heard, and its stop is no end.
TEST_F(VirtualDJTest, ADeckPlayingUnheardIsPlayingAndItsStopIsNoEnd) {
  auto a = connected();
  ASSERT_EQ(a->LoadTrack(ctx, load("2", "C:\\Music\\a.mp3")).result.Status, "ok");
  standin.SetVolume("2", 0);
  standin.Play("2");
  a->TEST_PollOnce();
  EXPECT_EQ(deckOf(*a, "2").State, "Playing");
  EXPECT_FALSE(deckOf(*a, "2").OnAir);
  rec.clear();
  standin.Advance(201'000ms);  // played out, unheard
  a->TEST_PollOnce();
  ASSERT_EQ(rec.types(), std::vector<std::string>{"TRACK_STOPPED"});
  EXPECT_EQ(rec.events()[0].Reason, "not_heard");
  EXPECT_EQ(deckOf(*a, "2").State, "Loaded");
}

// A failed load leaves the deck's earlier Bridge track the Bridge's, not a manual one.
TEST_F(VirtualDJTest, AFailedLoadKeepsTheDecksTrackTheBridges) {
  auto a = connected();
  ASSERT_EQ(a->LoadTrack(ctx, load("2", "C:\\Music\\a.mp3")).result.Status, "ok");
  a->TEST_PollOnce();
  rec.clear();
  for (const auto& rule : {Rule{"deck 2 load \"", Rule::Kind::reply, "false", 200, 1},
                           Rule{"deck 2 load \"", Rule::Kind::status, "busy", 503, 1}}) {
    standin.AddRule(rule);
    EXPECT_EQ(a->LoadTrack(ctx, load("2", "C:\\Music\\b.mp3", "cmd-b")).result.Reason, "LOAD_FAILED");
    a->TEST_PollOnce();
    EXPECT_FALSE(deckOf(*a, "2").Manual);
  }
  EXPECT_TRUE(rec.events().empty()) << rec.types()[0];
}

// A request that never reached VirtualDJ is marked so (the manager then sends a retry
// afresh); one that timed out is not, since VirtualDJ may still carry it out.
TEST_F(VirtualDJTest, RequestsThatNeverWentOutAreMarked) {
  auto a = connected();
  ASSERT_TRUE(standin.SetListening(false).has_value());
  const auto refused = a->LoadTrack(ctx, load("2", "C:\\Music\\a.mp3"));
  EXPECT_EQ(refused.result.Reason, "LOAD_FAILED");
  EXPECT_TRUE(refused.nothingSent);
  EXPECT_TRUE(a->PlayDeck(ctx, deckCmd("1")).nothingSent);
  ASSERT_TRUE(standin.SetListening(true).has_value());
  standin.AddRule(Rule{"deck 2 load \"", Rule::Kind::hang, "", 200, 1});
  const auto late = a->LoadTrack(ctx, load("2", "C:\\Music\\a.mp3"));
  EXPECT_EQ(late.result.Reason, "OUTCOME_UNKNOWN");
  EXPECT_FALSE(late.nothingSent);
}

// A song restarted from its last seconds while heard, played a few seconds and paused:
// judged by this play, not by how far the first one got.
TEST_F(VirtualDJTest, AReplayIsJudgedByItsOwnPlay) {
  auto a = connected();
  ASSERT_EQ(a->LoadTrack(ctx, load("1", "C:\\Music\\a.mp3")).result.Status, "ok");
  standin.Play("1");
  a->TEST_PollOnce();
  standin.Advance(198'500ms);
  a->TEST_PollOnce();
  rec.clear();
  standin.Seek("1", 0);
  a->TEST_PollOnce();
  for (int i = 0; i < 5; ++i) {
    standin.Advance(1'000ms);
    a->TEST_PollOnce();
  }
  standin.Pause("1");
  a->TEST_PollOnce();
  ASSERT_EQ(rec.types(), std::vector<std::string>{"TRACK_STOPPED"});
  EXPECT_EQ(rec.events()[0].Reason, "pulled_early");
}

TEST_F(VirtualDJTest, TheListingOfAnUnchangedLibraryIsKeptUntilAFileChanges) {
  TempDir dir;
  const std::string db = dir.file("database.xml");
  const std::string second = dir.file("second.xml");
  auto write = [](const std::string& path, const std::string& title) {
    std::ofstream(path) << "<VirtualDJ_Database Version=\"2024\">\n<Song FilePath=\"C:\\Music\\" << title
                        << ".mp3\"><Tags Author=\"Tin Pilots\" Title=\"" << title << "\"/></Song>\n"
                        << "</VirtualDJ_Database>\n";
  };
  write(db, "Lantern Creek");
  config::VirtualDJConfig c = cfg();
  c.DatabasePaths = {db, second};
  auto a = connected(c);
  auto* lp = core::providerOf<core::libraryProvider>(a.get());
  ASSERT_NE(lp, nullptr);

  auto first = lp->EncodedLibraryTracks(ctx);
  ASSERT_TRUE(first.has_value() && *first);
  auto listing = lp->LibraryTracks(ctx);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(**first, core::encodeLibraryListing("virtualdj", listing->tracks, listing->fields));

  // Unchanged files: the same answer, not read again.
  auto again = lp->EncodedLibraryTracks(ctx);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), first->get());

  // A file changed (same size, later time), added or removed: read afresh.
  auto shownTitles = [&] {
    auto body = lp->EncodedLibraryTracks(ctx);
    EXPECT_TRUE(body.has_value() && *body);
    auto json = util::parseJson(**body);
    std::vector<std::string> titles;
    for (const auto& t : (*json)["tracks"]) titles.push_back(t["title"].get<std::string>());
    return titles;
  };
  write(db, "Lantern Crook");
  std::filesystem::last_write_time(db, std::filesystem::last_write_time(db) + 2s);
  EXPECT_EQ(shownTitles(), std::vector<std::string>{"Lantern Crook"});
  write(second, "Harbour Lights");
  EXPECT_EQ(shownTitles(), (std::vector<std::string>{"Lantern Crook", "Harbour Lights"}));
  std::filesystem::remove(db);
  EXPECT_EQ(shownTitles(), std::vector<std::string>{"Harbour Lights"});

  // Disconnecting hands the kept answer back.
  auto kept = lp->EncodedLibraryTracks(ctx);
  ASSERT_TRUE(kept.has_value());
  const std::weak_ptr<const std::string> weak = *kept;
  kept = nullptr;
  EXPECT_FALSE(weak.expired());
  ASSERT_TRUE(a->Disconnect(ctx).has_value());
  EXPECT_TRUE(weak.expired());
}

// ---- Side lists, automix and the karaoke list ----------------------------------------------

class SideListTest : public VirtualDJTest {
 protected:
  void SetUp() override {
    VirtualDJTest::SetUp();
    standin.AddTrack("C:\\K\\a.cdg", "Song A", "Singer Band", 180);
    standin.AddTrack("C:\\K\\b.cdg", "Song B", "Singer Band", 190);
    standin.AddTrack("C:\\K\\c.cdg", "Song C", "Singer Band", 200);
    standin.SetSideviewDir(dir.path());
  }
  Timing timing(int timeoutMs = 300) const {
    Timing t = fastTiming();
    t.TimeoutMs = timeoutMs;
    t.TEST_sideviewDir = dir.path();
    return t;
  }
  std::unique_ptr<Adapter> adapter(int timeoutMs = 300) {
    return std::make_unique<Adapter>(cfg(), util::systemClock(), log::Logger(), timing(timeoutMs));
  }
  void writeList(const std::string& name, const std::string& xml) { std::ofstream(dir.file(name + ".vdjfolder")) << xml; }

  TempDir dir;
};

TEST_F(SideListTest, ReadingTheSavedLists) {
  auto a = adapter();
  // No file: the name, the zero time, no entries and no error.
  auto none = a->SideviewList(ctx, "history");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Name, "history");
  EXPECT_TRUE(none->ModifiedAt.isZero());
  EXPECT_TRUE(none->Entries.empty());

  // Entries without idx are numbered by position (an empty path keeps its position).
  writeList("sidelist", "<VirtualFolder><song path=\"C:\\x.mp3\" songlength=\"201.5\" bpm=\"0.5\" key=\"Am\"/>"
                        "<song path=\"\"/><song path=\"C:\\y.mp3\"/></VirtualFolder>");
  auto list = a->SideviewList(ctx, "sidelist");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_FALSE(list->ModifiedAt.isZero());
  ASSERT_EQ(list->Entries.size(), 2u);
  EXPECT_EQ(list->Entries[0], (core::SideviewEntry{0, "C:\\x.mp3", "", "", 201.5, 0.5, "Am"}));
  EXPECT_EQ(list->Entries[1].Index, 2);

  // idx values are used; the first entry keeps an idx of 0.
  writeList("sidelist", "<VirtualFolder><song path=\"C:\\x.mp3\" idx=\"4\"/><song path=\"C:\\y.mp3\" idx=\"9\"/>"
                        "</VirtualFolder>");
  list = a->SideviewList(ctx, "sidelist");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Entries[0].Index, 4);
  EXPECT_EQ(list->Entries[1].Index, 9);

  // Damaged files: the name and time, no entries, and the reason.
  for (const std::string& bad : {std::string("<Playlist><song path=\"C:\\x.mp3\"/></Playlist>"),
                                 std::string("<VirtualFolder><song path=\"C:\\x.mp3\""), std::string("\xff\xfe garbage")}) {
    writeList("sidelist", bad);
    list = a->SideviewList(ctx, "sidelist");
    ASSERT_FALSE(list.has_value()) << bad;
    EXPECT_NE(list.error().message().find("reading the sidelist list: "), std::string::npos);
  }
  EXPECT_TRUE(a->SideviewList(ctx, "sidelist").error().message().starts_with(
      "reading the sidelist list: the list file is not readable XML ("));

  // A name that is not a plain list name never becomes a path.
  EXPECT_FALSE(a->SideviewList(ctx, "../automix").has_value());
}

TEST_F(SideListTest, EntriesTakeTitlesFromTheLibraryWhateverTheCaseAndSlashes) {
  const std::string db = dir.file("database.xml");
  std::ofstream(db) << "<VirtualDJ_Database><Song FilePath=\"C:\\Music\\Ünïcode Song.mp3\"><Tags Author=\"Tin "
                       "Pilots\" Title=\"Lantern Creek\"/></Song></VirtualDJ_Database>";
  config::VirtualDJConfig c = cfg();
  c.DatabasePaths = {db};
  Adapter a(c, util::systemClock(), log::Logger(), timing());
  ASSERT_TRUE(a.Connect(ctx).has_value());
  writeList("automix", "<VirtualFolder><song path=\" c:/music/ÜNÏCODE song.MP3\"/><song path=\"C:\\other.mp3\"/>"
                       "</VirtualFolder>");
  auto list = a.SideviewList(ctx, "automix");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->Entries.size(), 2u);
  EXPECT_EQ(list->Entries[0].Title, "Lantern Creek");
  EXPECT_EQ(list->Entries[0].Artist, "Tin Pilots");
  EXPECT_EQ(list->Entries[1].Title, "");
}

TEST_F(SideListTest, ReplacingTheAutomixList) {
  auto a = adapter();
  const std::vector<std::string> paths = {"C:\\K\\a.cdg", "  ", "C:\\K\\b.cdg"};
  auto held = a->ReplaceAutomixQueue(ctx, paths);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_EQ(*held, (std::vector<std::string>{"C:\\K\\a.cdg", "C:\\K\\b.cdg"}));
  EXPECT_EQ(standin.AutomixList(), *held);

  // No paths: cleared, and nothing read back.
  held = a->ReplaceAutomixQueue(ctx, {});
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->empty());
  EXPECT_TRUE(standin.AutomixList().empty());

  // A failure part-way: the songs before it stay, and the error names the path.
  standin.AddRule(Rule{"playlist_add \"C:\\K\\b", Rule::Kind::reply, "error: file not found", 200, 1});
  held = a->ReplaceAutomixQueue(ctx, {"C:\\K\\a.cdg", "C:\\K\\b.cdg", "C:\\K\\c.cdg"});
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message(), "adding \"C:\\\\K\\\\b.cdg\": vdjscript error: file not found");
  EXPECT_EQ(standin.AutomixList(), std::vector<std::string>{"C:\\K\\a.cdg"});
}

TEST_F(SideListTest, AnAutomixPathThatWouldEndItsQuotedArgumentIsRefusedBeforeAnythingIsSent) {
  auto a = adapter();
  ASSERT_TRUE(a->ReplaceAutomixQueue(ctx, {"C:\\K\\a.cdg"}).has_value());
  for (const std::string& hostile : {std::string("C:\\x.mp3\"; deck 1 play; \""), std::string("C:\\x.mp3\nplay")}) {
    const int before = static_cast<int>(standin.Received().size());
    auto held = a->ReplaceAutomixQueue(ctx, {"C:\\K\\b.cdg", hostile});
    ASSERT_FALSE(held.has_value());
    EXPECT_TRUE(held.error().message().starts_with("adding \"C:\\\\x.mp3")) << held.error().message();
    EXPECT_EQ(static_cast<int>(standin.Received().size()), before);
  }
  EXPECT_EQ(standin.AutomixList(), std::vector<std::string>{"C:\\K\\a.cdg"});
}

TEST_F(SideListTest, AutomixSwitch) {
  auto a = adapter();
  EXPECT_FALSE(a->AutomixOn(ctx));
  ASSERT_TRUE(a->SetAutomix(ctx, true).has_value());
  EXPECT_TRUE(a->AutomixOn(ctx));
  EXPECT_TRUE(a->State(ctx)->Automix);
  standin.AddRule(Rule{"automix off", Rule::Kind::reply, "error: not now", 200, 1});
  auto st = a->SetAutomix(ctx, false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "vdjscript error: not now");
  EXPECT_TRUE(a->AutomixOn(ctx));
}

core::KaraokeRow row(std::string path, std::string singer) { return core::KaraokeRow{std::move(path), std::move(singer)}; }

TEST_F(SideListTest, KaraokeRowsWithTheirSingers) {
  auto a = adapter();
  // Quotes and line breaks are cleaned out of paths and names; a row without a singer
  // is added and walked past; a row without a path is skipped.
  auto res = a->SetKaraokeRotation(ctx, {row("C:\\K\\a.cdg", " Alice "), row("", "Nobody"),
                                         row("C:\\K\\b.cdg", ""), row("C:\\K\\\"c\".cdg", "Car\"ol\nK")});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(*res, (core::KaraokeRotationResult{3, 2, false, ""}));
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(standin.KaraokeRows(), (Rows{{"C:\\K\\a.cdg", "Alice"}, {"C:\\K\\b.cdg", ""}, {"C:\\K\\c.cdg", "Carol K"}}));

  // Nothing to add: the list is cleared and nothing else happens.
  res = a->SetKaraokeRotation(ctx, {row(" ", "Alice")});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res, (core::KaraokeRotationResult{0, 0, false, ""}));
  EXPECT_TRUE(standin.KaraokeRows().empty());
}

TEST_F(SideListTest, KaraokeBrowserElsewhereLeavesTheSongsWithoutSingers) {
  auto a = adapter();
  standin.SetBrowserOn(false);
  auto res = a->SetKaraokeRotation(ctx, {row("C:\\K\\a.cdg", "Alice"), row("C:\\K\\b.cdg", "Bob"),
                                         row("C:\\K\\c.cdg", "Carol")});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Rows, 3);
  EXPECT_EQ(res->Singers, 0);
  EXPECT_TRUE(res->Partial);
  EXPECT_EQ(res->Message,
            "All 3 are in VirtualDJ's karaoke list, but the singer names could not be attached: VirtualDJ's browser is "
            "not on that list at the moment, and that is the only way to set a singer. Click the karaoke list in "
            "VirtualDJ and send again to add the names.");
  EXPECT_EQ(standin.ReceivedCount("execute: browsed_song"), 0);
}

TEST_F(SideListTest, KaraokeSingerThatReadsBackDifferentlyStopsTheWalk) {
  auto a = adapter();
  standin.MisreadSingerAt(1, "BOB");
  auto res = a->SetKaraokeRotation(ctx, {row("C:\\K\\a.cdg", "Alice"), row("C:\\K\\b.cdg", "Bob"),
                                         row("C:\\K\\c.cdg", "Carol")});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Rows, 3);
  EXPECT_EQ(res->Singers, 1);
  EXPECT_TRUE(res->Partial);
  EXPECT_EQ(res->Message,
            "Stopped at row 2: the singer read back as \"BOB\", not \"Bob\" (the row says \"Song B\"). The rest of "
            "the list is left without singers rather than risk putting them against the wrong songs.");
  // Carol is never written against any row.
  EXPECT_EQ(standin.ReceivedCount("execute: browsed_song 'singer' \"Carol\""), 0);
}

TEST_F(SideListTest, KaraokeFailures) {
  auto a = adapter();
  // VirtualDJ refusing a name part-way: the songs stay, the answer says how far it got.
  standin.AddRule(Rule{"browsed_song 'singer' \"Bob\"", Rule::Kind::reply, "error: busy", 200, 1});
  auto res = a->SetKaraokeRotation(ctx, {row("C:\\K\\a.cdg", "Alice"), row("C:\\K\\b.cdg", "Bob"),
                                         row("C:\\K\\c.cdg", "Carol")});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res, (core::KaraokeRotationResult{
                      3, 1, true,
                      "All 3 are in the karaoke list, and 1 of them carry a singer. VirtualDJ stopped accepting names "
                      "at row 2 (vdjscript error: busy) \u2014 its browser has to be on the karaoke list for that part "
                      "to work. Click that list in VirtualDJ and send again to fill in the rest."}));

  // Failures before the singers are errors.
  struct Case {
    std::string prefix;
    std::string message;
  };
  for (const Case& c : {Case{"karaoke_clear", "could not clear the karaoke list: vdjscript error: no"},
                        Case{"karaoke_add \"C:\\K\\b", "could not add a track to the karaoke list: vdjscript error: no"},
                        Case{"browser_scroll -1", "could not move to the top of the karaoke list: vdjscript error: no"}}) {
    standin.ClearRules();
    standin.AddRule(Rule{c.prefix, Rule::Kind::reply, "error: no", 200, 1});
    res = a->SetKaraokeRotation(ctx, {row("C:\\K\\a.cdg", "Alice"), row("C:\\K\\b.cdg", "Bob")});
    ASSERT_FALSE(res.has_value()) << c.prefix;
    EXPECT_EQ(res.error().message(), c.message);
  }
}

TEST_F(SideListTest, TwoKaraokeFillsAtOnceNeverMixTheirRows) {
  auto a = adapter(10'000);
  // Two fills (and an automix replace) side by side: each runs whole, and every singer
  // sits on the song of its own fill.
  std::vector<core::KaraokeRow> first, second;
  for (int i = 0; i < 6; ++i) {
    first.push_back(row("C:\\K\\a" + std::to_string(i) + ".cdg", "First " + std::to_string(i)));
    second.push_back(row("C:\\K\\b" + std::to_string(i) + ".cdg", "Second " + std::to_string(i)));
  }
  util::Result<core::KaraokeRotationResult> r1, r2;
  util::Result<std::vector<std::string>> r3;
  {
    std::jthread t1([&] { r1 = a->SetKaraokeRotation(ctx, first); });
    std::jthread t2([&] { r2 = a->SetKaraokeRotation(ctx, second); });
    std::jthread t3([&] { r3 = a->ReplaceAutomixQueue(ctx, {"C:\\K\\a.cdg"}); });
  }
  ASSERT_TRUE(r1.has_value() && r2.has_value() && r3.has_value());
  EXPECT_EQ(*r1, (core::KaraokeRotationResult{6, 6, false, ""}));
  EXPECT_EQ(*r2, (core::KaraokeRotationResult{6, 6, false, ""}));
  const auto rows = standin.KaraokeRows();
  ASSERT_EQ(rows.size(), 6u);
  const char* prefix = rows[0].second.starts_with("First") ? "First " : "Second ";
  const char* file = rows[0].second.starts_with("First") ? "C:\\K\\a" : "C:\\K\\b";
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(rows[i], (std::pair<std::string, std::string>{file + std::to_string(i) + ".cdg", prefix + std::to_string(i)}));
  }
}

TEST_F(SideListTest, ASecondListChangeWaitsOnlyAsLongAsItsRequest) {
  auto a = adapter(10'000);
  ASSERT_TRUE(a->Connect(ctx).has_value());
  standin.AddRule(Rule{"karaoke_clear", Rule::Kind::hold, "", 200, 1});
  util::Result<core::KaraokeRotationResult> first;
  std::jthread t([&] { first = a->SetKaraokeRotation(ctx, {row("C:\\K\\a.cdg", "Alice")}); });
  ASSERT_TRUE(eventually([&] { return standin.ReceivedCount("execute: karaoke_clear") == 1; }));

  const core::Context shortCtx = ctx.withTimeout(50ms);
  auto second = a->SetKaraokeRotation(shortCtx, {row("C:\\K\\b.cdg", "Bob")});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "another change to VirtualDJ's lists was still running when the request ended: context deadline exceeded");
  auto queue = a->ReplaceAutomixQueue(shortCtx, {"C:\\K\\b.cdg"});
  ASSERT_FALSE(queue.has_value());
  EXPECT_EQ(standin.ReceivedCount("execute: karaoke_clear"), 1);
  EXPECT_EQ(standin.ReceivedCount("execute: playlist_clear"), 0);

  // Polling goes on meanwhile.
  a->TEST_PollOnce();
  standin.ReleaseHeld();
  t.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (core::KaraokeRotationResult{1, 1, false, ""}));
}

// ---- A command overtaking a poll pass --------------------------------------------------------

TEST_F(VirtualDJTest, LoadCommandOvertakingAPass) {
  auto a = connected();
  // The pass has read deck 1 as empty; the load completes before the pass merges.
  a->TEST_BeforeNextMerge([&] { EXPECT_EQ(a->LoadTrack(ctx, load("1", "C:\\Music\\a.mp3")).result.Status, "ok"); });
  a->TEST_PollOnce();
  ASSERT_EQ(rec.types(), std::vector<std::string>{"TRACK_LOADED"});
  EXPECT_EQ(rec.events()[0].CorrelationID, "cmd-1");
  EXPECT_EQ(deckOf(*a, "1").State, "Loaded");
  EXPECT_EQ(deckOf(*a, "1").VenuePlaylistItemID, "item-7");
  rec.clear();
  a->TEST_PollOnce();
  EXPECT_TRUE(rec.events().empty());
  EXPECT_EQ(deckOf(*a, "1").VenuePlaylistItemID, "item-7");
}

// ---- Mended faults ---------------------------------------------------------------------------

TEST_F(VirtualDJTest, CapabilitiesAndStateNeverAskVirtualDJ) {
  auto a = connected();
  EXPECT_DOUBLE_EQ(a->Capabilities(ctx)->SpeedRangePercent, 8);

  // The DJ widens deck 1's range and turns key lock on: the next pass learns it.
  standin.SetPitchRange("1", 0.16);
  standin.AddRule(Rule{"deck 1 keylock", Rule::Kind::reply, "on"});
  a->TEST_PollOnce();

  // Answered from memory: nothing is sent, also while VirtualDJ has stopped answering.
  standin.SetMode(vdjstandin::Mode::hang);
  const auto before = standin.Count().requests;
  for (int i = 0; i < 5; ++i) {
    auto caps = a->Capabilities(ctx);
    ASSERT_TRUE(caps.has_value());
    EXPECT_DOUBLE_EQ(caps->SpeedRangePercent, 16);
    EXPECT_TRUE(caps->KeyLock);
    auto st = a->State(ctx);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->Capabilities.KeyLock);
  }
  EXPECT_EQ(standin.Count().requests, before);

  // A pass stuck on the wedged plugin does not hold the state up either.
  std::atomic<bool> passDone{false};
  std::thread pass([&] {
    a->TEST_PollOnce();
    passDone = true;
  });
  ASSERT_TRUE(eventually([&] { return standin.Count().requests > before; }));
  EXPECT_TRUE(a->State(ctx).has_value());
  EXPECT_TRUE(a->Capabilities(ctx)->Connected);
  pass.join();
  EXPECT_TRUE(passDone);
  standin.SetMode(vdjstandin::Mode::normal);
}

TEST_F(VirtualDJTest, ALoadAnsweredLateIsNeverTakenForAManualOne) {
  auto a = connected();
  // The pass copies the deck memories, then reads deck 2 after VirtualDJ has carried
  // out a load whose answer has not come back yet; the load times out meanwhile and
  // keeps its path, as an open outcome does.
  standin.LoadByHand("2", "C:\\Music\\a.mp3", "Lantern Creek", "Tin Pilots", 200);
  standin.AddRule(Rule{"deck 2 load \"", Rule::Kind::hang, "", 200, 1});
  a->TEST_BeforeNextMerge([&] {
    EXPECT_EQ(a->LoadTrack(ctx, load("2", "C:\\Music\\a.mp3")).result.Reason, "OUTCOME_UNKNOWN");
  });
  a->TEST_PollOnce();
  EXPECT_EQ(rec.types(), std::vector<std::string>{"TRACK_LOADED"});
  EXPECT_FALSE(deckOf(*a, "2").Manual);

  // A track the Bridge never asked for is still a manual one.
  rec.clear();
  standin.LoadByHand("1", "C:\\Music\\b.mp3", "Other", "Someone", 180);
  a->TEST_PollOnce();
  EXPECT_EQ(rec.types(), (std::vector<std::string>{"MANUAL_TRACK_DETECTED", "TRACK_UNMATCHED"}));
}

TEST_F(VirtualDJTest, RepeatedConnectLeavesOnePollTask) {
  auto a = connected(cfg(20));
  EXPECT_EQ(a->TEST_RunningPollTasks(), 1);
  ASSERT_TRUE(a->Connect(ctx).has_value());
  ASSERT_TRUE(a->Connect(ctx).has_value());
  EXPECT_EQ(a->TEST_RunningPollTasks(), 1);

  // Connects from several tasks at once (retry task, late configuration, settings).
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(a->Connect(ctx).has_value()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(a->TEST_RunningPollTasks(), 1);

  // And every change is announced once.
  rec.clear();
  standin.LoadByHand("2", "C:\\Music\\by-hand.mp3", "By Hand", "DJ", 180);
  ASSERT_TRUE(eventually([&] { return rec.count("TRACK_UNMATCHED") >= 1; }));
  standin.LoadByHand("3", "C:\\Music\\later.mp3", "Later", "DJ", 180);
  ASSERT_TRUE(eventually([&] { return rec.count("TRACK_UNMATCHED") >= 2; }));
  ASSERT_TRUE(a->Disconnect(ctx).has_value());
  EXPECT_EQ(rec.count("MANUAL_TRACK_DETECTED"), 2);
  EXPECT_EQ(a->TEST_RunningPollTasks(), 0);
}

TEST_F(VirtualDJTest, ReconfigureThenConnectOnANewPortLeavesOnePollTask) {
  auto a = connected(cfg(20));
  Standin other(2, "tok");
  ASSERT_TRUE(other.Start().has_value());
  config::VirtualDJConfig c = cfg(20);
  c.Port = other.port();
  a->Reconfigure(c);
  EXPECT_EQ(a->TEST_RunningPollTasks(), 0);
  EXPECT_FALSE(a->Capabilities(ctx)->Connected);
  ASSERT_TRUE(a->Connect(ctx).has_value());
  EXPECT_EQ(a->TEST_RunningPollTasks(), 1);
  const auto oldCount = standin.Count().requests;
  ASSERT_TRUE(eventually([&] { return other.ReceivedCount("query: get_activedeck") >= 3; }));
  EXPECT_EQ(standin.Count().requests, oldCount);  // nothing polls the old address any more
  ASSERT_TRUE(a->Disconnect(ctx).has_value());
}

TEST_F(VirtualDJTest, AFailedExecuteIsNeverSentAgain) {
  auto a = connected();
  struct Case {
    const char* name;
    Rule::Kind kind;
    const char* status;
  } cases[] = {
      {"answer the client cannot parse", Rule::Kind::garbage, "error"},
      {"no answer in time", Rule::Kind::hang, "unknown"},
  };
  for (const auto& c : cases) {
    standin.ClearRules();
    standin.AddRule(Rule{"deck 1 load", c.kind, "", 200, -1});
    const auto versionsBefore = standin.ReceivedCount("query: get_version");
    const std::string path = std::string("C:\\Music\\") + c.name + ".mp3";
    const CommandResult r = a->LoadTrack(ctx, load("1", path)).result;
    EXPECT_EQ(r.Status, c.status) << c.name << ": " << r.Message;
    EXPECT_EQ(standin.ReceivedCount("execute: deck 1 load \"" + path + "\""), 1) << c.name;
    // The status was learnt with the harmless version query instead.
    EXPECT_EQ(standin.ReceivedCount("query: get_version"), versionsBefore + 1) << c.name;
  }
  // A failed query may be asked again as it is.
  standin.ClearRules();
  standin.AddRule(Rule{"deck 2 loaded", Rule::Kind::garbage, "", 200, -1});
  const int asked = standin.ReceivedCount("query: deck 2 loaded");
  EXPECT_FALSE(a->query(ctx, "deck 2 loaded").ok());
  EXPECT_EQ(standin.ReceivedCount("query: deck 2 loaded"), asked + 2);  // once by the client, once by hand
}

TEST_F(VirtualDJTest, AStartedSongDoesNotLookFree) {
  auto a = connected();
  ASSERT_EQ(a->LoadTrack(ctx, load("1", "C:\\Music\\a.mp3")).result.Status, "ok");
  a->TEST_PollOnce();
  ASSERT_EQ(deckOf(*a, "1").State, "Loaded");
  rec.clear();
  ASSERT_EQ(a->PlayDeck(ctx, deckCmd("1")).result.Status, "ok");
  const auto snap = deckOf(*a, "1");
  EXPECT_EQ(snap.State, "Playing");  // not a state any load picks
  EXPECT_FALSE(snap.OnAir);
  EXPECT_TRUE(rec.events().empty());
  // The next pass replaces it with its reading and still announces the start.
  a->TEST_PollOnce();
  ASSERT_EQ(rec.types(), (std::vector<std::string>{"TRACK_STARTED", "TRACK_AUDIBLE"}));
  EXPECT_EQ(rec.events()[0].VenuePlaylistItemID, "item-7");
  EXPECT_EQ(deckOf(*a, "1").State, "Audible");

  // A play that lands during a pass wins over the pass's older reading.
  standin.Pause("1");
  a->TEST_PollOnce();
  rec.clear();
  a->TEST_BeforeNextMerge([&] { EXPECT_EQ(a->PlayDeck(ctx, deckCmd("1")).result.Status, "ok"); });
  a->TEST_PollOnce();
  EXPECT_EQ(deckOf(*a, "1").State, "Playing");
  EXPECT_TRUE(rec.events().empty());
  a->TEST_PollOnce();
  EXPECT_EQ(rec.types(), (std::vector<std::string>{"TRACK_STARTED", "TRACK_AUDIBLE"}));
}

TEST_F(VirtualDJTest, AnEarlyStopOfAReplayedSongIsNotAnEnd) {
  auto a = connected();
  // Played to its end once.
  ASSERT_EQ(a->LoadTrack(ctx, load("1", "C:\\Music\\a.mp3")).result.Status, "ok");
  ASSERT_EQ(a->PlayDeck(ctx, deckCmd("1")).result.Status, "ok");
  a->TEST_PollOnce();
  standin.Advance(199'000ms);
  a->TEST_PollOnce();
  standin.Advance(2'000ms);
  a->TEST_PollOnce();
  ASSERT_EQ(rec.count("TRACK_ENDED"), 1);
  EXPECT_GE(a->TEST_Peak("1").pos, 199);

  // Loaded again: the peak starts over.
  ASSERT_EQ(a->LoadTrack(ctx, load("1", "C:\\Music\\a.mp3", "cmd-again")).result.Status, "ok");
  EXPECT_EQ(a->TEST_Peak("1"), DeckPeak{});
  a->TEST_PollOnce();
  rec.clear();
  ASSERT_EQ(a->PlayDeck(ctx, deckCmd("1")).result.Status, "ok");
  a->TEST_PollOnce();
  standin.Advance(45'000ms);
  a->TEST_PollOnce();
  standin.Pause("1");
  a->TEST_PollOnce();
  ASSERT_EQ(rec.types(), (std::vector<std::string>{"TRACK_STARTED", "TRACK_AUDIBLE", "TRACK_STOPPED"}));
  EXPECT_EQ(rec.events()[2].Reason, "pulled_early");
  EXPECT_DOUBLE_EQ(std::get<double>(rec.events()[2].Data.at("positionSec")), 45);

  // Played out again, rewound by VirtualDJ, then replayed from the start without a
  // load: a new play, a new peak.
  standin.SetResetAtEnd(true);
  standin.Play("1");
  standin.Advance(154'000ms);  // at 199 s
  a->TEST_PollOnce();
  standin.Advance(2'000ms);  // plays out and rewinds to 0
  a->TEST_PollOnce();
  ASSERT_EQ(rec.count("TRACK_ENDED"), 1);
  EXPECT_GE(a->TEST_Peak("1").pos, 199);
  rec.clear();
  standin.Play("1");
  a->TEST_PollOnce();
  standin.Advance(45'000ms);
  a->TEST_PollOnce();
  standin.Pause("1");
  a->TEST_PollOnce();
  ASSERT_EQ(rec.types(), (std::vector<std::string>{"TRACK_STARTED", "TRACK_AUDIBLE", "TRACK_STOPPED"}));
  EXPECT_EQ(rec.events()[2].Reason, "pulled_early");
}

TEST_F(VirtualDJTest, ACancelledPassNeverWrites) {
  Timing patient = fastTiming();
  patient.TimeoutMs = 60'000;  // the held answer below must come, not time out
  auto a = connected(cfg(), patient);
  standin.LoadByHand("2", "C:\\Music\\by-hand.mp3", "By Hand", "DJ", 180);

  // Disconnected between the pass's reads and its merge.
  a->TEST_BeforeNextMerge([&] { ASSERT_TRUE(a->Disconnect(ctx).has_value()); });
  a->TEST_PollOnce();
  EXPECT_EQ(rec.types(), std::vector<std::string>{"ADAPTER_DISCONNECTED"});
  EXPECT_EQ(deckOf(*a, "2").State, "Empty");
  EXPECT_FALSE(a->Capabilities(ctx)->Connected);

  // Reconfigured while the pass waits for VirtualDJ's answer: it must not mark the
  // adapter connected afterwards.
  ASSERT_TRUE(a->Connect(ctx).has_value());
  rec.clear();
  standin.AddRule(Rule{"get_activedeck", Rule::Kind::hold, "", 200, 1});
  const int asked = standin.ReceivedCount("query: get_activedeck");
  std::thread pass([&] { a->TEST_PollOnce(); });
  ASSERT_TRUE(eventually([&] { return standin.ReceivedCount("query: get_activedeck") > asked; }));
  a->Reconfigure(cfg());
  standin.ReleaseHeld();
  pass.join();
  EXPECT_FALSE(a->Capabilities(ctx)->Connected);
  EXPECT_TRUE(rec.events().empty());
  EXPECT_EQ(deckOf(*a, "2").State, "Empty");
}

TEST_F(VirtualDJTest, VenueIdentifiersFollowTheSongToANewPath) {
  auto a = connected();
  ASSERT_EQ(a->LoadTrack(ctx, load("1", "C:\\Music\\Lantern Creek.mp3")).result.Status, "ok");
  standin.LoadByHand("1", "C:\\Music\\Lantern Creek.mp3", "Lantern Creek", "Tin Pilots", 200);
  standin.Play("1");
  a->TEST_PollOnce();
  standin.Advance(30'000ms);
  a->TEST_PollOnce();
  rec.clear();
  // VirtualDJ now reports the same song from another folder.
  standin.SetPath("1", "D:\\Moved\\Lantern Creek.mp3");
  standin.Advance(200ms);
  a->TEST_PollOnce();
  EXPECT_TRUE(rec.events().empty());
  const auto snap = deckOf(*a, "1");
  EXPECT_EQ(snap.VenuePlaylistItemID, "item-7");
  EXPECT_EQ(snap.VenueSongID, "song-7");
  // ...and the end of it still names the venue's item.
  standin.Advance(169'000ms);
  a->TEST_PollOnce();
  standin.Pause("1");
  a->TEST_PollOnce();
  ASSERT_EQ(rec.types(), std::vector<std::string>{"TRACK_ENDED"});
  EXPECT_EQ(rec.events()[0].VenuePlaylistItemID, "item-7");
}

// ---- The poll task itself --------------------------------------------------------------------

TEST_F(VirtualDJTest, PollTaskAnnouncesChangesAsTheyHappen) {
  auto a = connected(cfg(10));
  standin.LoadByHand("1", "C:\\Music\\by-hand.mp3", "By Hand", "DJ", 180);
  ASSERT_TRUE(eventually([&] { return rec.count("TRACK_UNMATCHED") == 1; }));
  standin.Play("1");
  ASSERT_TRUE(eventually([&] { return rec.count("TRACK_AUDIBLE") == 1; }));
  // A pass held up by a silent VirtualDJ ends at its time limit, and the task carries on.
  standin.AddRule(Rule{"get_activedeck", Rule::Kind::hold, "", 200, 1});
  const int asked = standin.ReceivedCount("query: get_activedeck");
  ASSERT_TRUE(eventually([&] { return standin.ReceivedCount("query: get_activedeck") > asked; }));
  standin.ReleaseHeld();
  standin.Pause("1");
  ASSERT_TRUE(eventually([&] { return rec.count("TRACK_STOPPED") == 1; }));
  ASSERT_TRUE(a->Disconnect(ctx).has_value());
  EXPECT_EQ(a->TEST_RunningPollTasks(), 0);
  const auto afterStop = standin.Count().requests;
  a.reset();
  EXPECT_EQ(standin.Count().requests, afterStop);
}

}  // namespace
}  // namespace bridge::adapters::virtualdj
