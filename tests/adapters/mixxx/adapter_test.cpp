// The Mixxx adapter against a real socket cable served in a temporary folder, with a
// small peer on the cable's other ends that speaks the mapping's frames the way the
// mapping does (hello, full state on request, deck frames after each command). The
// library is a Mixxx database written by the sqlite3 program.
//
// Waits are bounded waits for something to happen, never timed assertions: frames
// are ordered on the cable, so the peer's "sync" hello (a new mapping minor version)
// being seen by the adapter means every frame sent before it has been handled.
#include "adapters/mixxx/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "midiport/cable_server.h"
#include "midiport/midiport.h"
#include "util/mutex.h"

namespace bridge::adapters::mixxx {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(15);
const std::string kCable = "Bellwick";

// Waits (bounded) until cond holds; false when it never did.
bool eventually(const std::function<bool()>& cond) {
  const auto until = Clock::now() + kPatience;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// ---- The library: a Mixxx database written by the sqlite3 program ----------------------------

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void runSqlite(const std::string& db, const std::string& script) {
  const std::string sql = db + ".sql";
  const std::string out = db + ".out";
  std::ofstream(sql, std::ios::binary) << script;
  const std::string cmd = std::string("'") + SQLITE3_PROGRAM + "' -batch -bail '" + db + "' <'" + sql + "' >'" + out +
                          "' 2>&1";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "sqlite3 failed: " << readFile(out);
  fs::remove(sql);
  fs::remove(out);
}

// Mixxx's two tables as it creates them (the columns the reader needs and their neighbours).
const std::string kMixxxTables = R"(
CREATE TABLE track_locations (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        location varchar(512) UNIQUE,
        filename varchar(512),
        directory varchar(512),
        filesize INTEGER,
        fs_deleted INTEGER,
        needs_verification INTEGER);
CREATE TABLE library (
        id INTEGER primary key AUTOINCREMENT,
        artist varchar(64),
        title varchar(64),
        album varchar(64),
        year varchar(16),
        genre varchar(64),
        tracknumber varchar(3),
        location integer REFERENCES track_locations(location),
        comment varchar(256),
        url varchar(256),
        duration float,
        bitrate integer,
        samplerate integer,
        cuepoint integer,
        bpm float,
        wavesummaryhex blob,
        channels integer,
        datetime_added DEFAULT CURRENT_TIMESTAMP,
        mixxx_deleted integer,
        played integer,
        header_parsed integer DEFAULT 0, filetype varchar(8) DEFAULT "?", replaygain float DEFAULT 0,
        timesplayed integer DEFAULT 0, rating integer DEFAULT 0, key varchar(8) DEFAULT "");
)";

struct LibRow {
  int id;
  std::string title, artist, path;
  double duration, bpm;
};

// The tracks of the test library. "First" and "Second" lie 0.6 s apart; "Near" and
// "Close" 0.4 s apart with different tempi. (Deck frames carry tenths of a second.)
const std::vector<LibRow> kLibrary = {
    {1, "First Song", "Artist A", "/music/first.mp3", 240.9, 120},
    {2, "Second Song", "Artist B", "/music/second.mp3", 241.5, 128},
    {3, "Near", "Artist C", "/music/near.mp3", 300.4, 120},
    {4, "Close", "Artist D", "/music/close.mp3", 300.8, 128},
};

void writeLibrary(const std::string& db) {
  std::string sql = kMixxxTables + "BEGIN;\n";
  for (const auto& r : kLibrary) {
    const int loc = r.id + 100;
    sql += "INSERT INTO track_locations (id, location, filename, directory, filesize, fs_deleted, "
           "needs_verification) VALUES (" +
           std::to_string(loc) + ", '" + r.path + "', 'f.mp3', '/music', 1000, 0, 0);\n";
    sql += "INSERT INTO library (id, artist, title, album, location, duration, bpm, mixxx_deleted, played) VALUES (" +
           std::to_string(r.id) + ", '" + r.artist + "', '" + r.title + "', 'Album', " + std::to_string(loc) + ", " +
           std::to_string(r.duration) + ", " + std::to_string(r.bpm) + ", 0, 0);\n";
  }
  runSqlite(db, sql + "COMMIT;\n");
}

// ---- A peer speaking the mapping's side of the protocol --------------------------------------

// One command frame the peer received from the adapter.
struct Command {
  std::uint8_t op = 0;
  Bytes payload;
};

class Peer {
 public:
  explicit Peer(int decks) : decks_(decks) {
    for (int n = 1; n <= decks; ++n) {
      util::MutexLock lock(mu_);
      state_[n].deck = n;
      state_[n].rangePercent = 8;
    }
  }

  // Opens the peer's output and input ends on the cable.
  void open() {
    auto o = midiport::OpenOut(kCable);
    ASSERT_TRUE(o.has_value()) << o.error().message();
    out_ = std::move(*o);
    auto i = midiport::OpenIn(kCable, [this](std::span<const std::uint8_t> m) { onMessage(m); });
    ASSERT_TRUE(i.has_value()) << i.error().message();
    in_ = std::move(*i);
  }
  void close() {
    if (in_) (void)in_->Close();
    if (out_) (void)out_->Close();
  }

  // Whether the peer answers at all (off: like a Mixxx that stopped responding).
  void setAnswering(bool on) {
    util::MutexLock lock(mu_);
    answering_ = on;
  }
  // Whether commands change the decks (off: Mixxx takes them but nothing changes).
  void setObeying(bool on) {
    util::MutexLock lock(mu_);
    obeying_ = on;
  }
  // Hellos before this number (counting from 1) go unanswered.
  void answerHelloFrom(int n) {
    util::MutexLock lock(mu_);
    answerHelloFrom_ = n;
  }

  // Sets a deck as the DJ would and sends its frame.
  void deck(const DeckFrame& f) {
    util::MutexLock lock(mu_);
    state_[f.deck] = f;
    sendLocked(kOpMixxxDeck, encodeDeckFrame(f));
  }
  DeckFrame current(int n) {
    util::MutexLock lock(mu_);
    return state_[n];
  }
  // Sends one deck frame without changing the peer's decks (a frame for a deck it lacks).
  void rawDeck(const DeckFrame& f) {
    util::MutexLock lock(mu_);
    sendLocked(kOpMixxxDeck, encodeDeckFrame(f));
  }
  void tick(bool autoDJ) {
    util::MutexLock lock(mu_);
    autoDJ_ = autoDJ;
    sendLocked(kOpMixxxTick, Bytes{static_cast<std::uint8_t>(autoDJ ? 1 : 0)});
  }
  void raw(const Bytes& msg) { (void)out_->SendSysEx(msg); }
  void rawShort(const Bytes& msg) { (void)out_->Send(msg); }
  // A hello with minor version minor: the adapter shows it as "1.<minor>".
  void hello(int minor) {
    util::MutexLock lock(mu_);
    sendLocked(kOpMixxxHello, Bytes{1, static_cast<std::uint8_t>(minor), static_cast<std::uint8_t>(decks_)});
  }

  std::vector<Command> commands() {
    util::MutexLock lock(mu_);
    return commands_;
  }
  int count(std::uint8_t op) {
    util::MutexLock lock(mu_);
    int n = 0;
    for (const auto& c : commands_) n += c.op == op ? 1 : 0;
    return n;
  }
  void clearCommands() {
    util::MutexLock lock(mu_);
    commands_.clear();
  }

 private:
  void sendLocked(std::uint8_t op, const Bytes& payload) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (out_) (void)out_->SendSysEx(encodeFrame(op, payload));
  }
  void allDecksLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (const auto& [n, f] : state_) sendLocked(kOpMixxxDeck, encodeDeckFrame(f));
    sendLocked(kOpMixxxTick, Bytes{static_cast<std::uint8_t>(autoDJ_ ? 1 : 0)});
  }

  void onMessage(std::span<const std::uint8_t> m) {
    // The Bridge's commands only: our own frames come back too (the cable's echo).
    if (m.size() < kMinFrameSize || m[0] != kSysexStart || m[1] != kManufacturer || m[5] >= kFirstMixxxOp) return;
    Command c{m[5], Bytes(m.begin() + 6, m.end() - 1)};
    util::MutexLock lock(mu_);
    if (answering_) act(c);
    // Noted after the answer went out, so that a test that saw the command also
    // knows the answer is on its way ahead of anything it sends next.
    commands_.push_back(c);
  }

  void act(const Command& c) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    switch (c.op) {
      case kOpHello:
        if (++hellos_ < answerHelloFrom_) return;
        sendLocked(kOpMixxxHello, Bytes{1, 0, static_cast<std::uint8_t>(decks_)});
        allDecksLocked();
        return;
      case kOpStateReq:
        allDecksLocked();
        return;
      default:
        break;
    }
    if (!obeying_ || c.payload.empty() || !state_.contains(c.payload[0])) return;
    DeckFrame& d = state_[c.payload[0]];
    switch (c.op) {
      case kOpPlay:
        if (d.loaded) d.playing = true;
        break;
      case kOpPause:
        d.playing = false;
        break;
      case kOpCue:
        d.playing = false;
        d.positionSec = 0;
        break;
      case kOpEject:
        d = DeckFrame{.deck = d.deck, .rangePercent = d.rangePercent};
        break;
      case kOpSpeed:
        if (c.payload.size() >= 4) d.speedPercent = getSigned14(c.payload[1], c.payload[2], c.payload[3]) / 100.0;
        break;
      default:
        return;
    }
    sendLocked(kOpMixxxDeck, encodeDeckFrame(d));
  }

  const int decks_;
  std::unique_ptr<midiport::Out> out_;
  std::unique_ptr<midiport::In> in_;

  util::Mutex mu_;
  std::map<int, DeckFrame> state_ GUARDED_BY(mu_);
  bool autoDJ_ GUARDED_BY(mu_) = false;
  bool answering_ GUARDED_BY(mu_) = true;
  bool obeying_ GUARDED_BY(mu_) = true;
  int hellos_ GUARDED_BY(mu_) = 0;
  int answerHelloFrom_ GUARDED_BY(mu_) = 1;
  std::vector<Command> commands_ GUARDED_BY(mu_);
};

// ---- Events ----------------------------------------------------------------------------------

class Events {
 public:
  core::Listener listener() {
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
    std::vector<std::string> t;
    for (const auto& e : all()) t.push_back(e.Type);
    return t;
  }
  // The first event of that type.
  std::optional<core::Event> first(std::string_view type) {
    for (const auto& e : all()) {
      if (e.Type == type) return e;
    }
    return std::nullopt;
  }
  int count(std::string_view type) {
    int n = 0;
    for (const auto& e : all()) n += e.Type == type ? 1 : 0;
    return n;
  }
  void clear() {
    util::MutexLock lock(mu_);
    events_.clear();
  }

 private:
  util::Mutex mu_;
  std::vector<core::Event> events_ GUARDED_BY(mu_);
};

// A steady clock that moves only when told to.
struct ManualSteady {
  std::atomic<std::int64_t> offsetMs{0};
  std::function<Clock::time_point()> func() {
    const auto base = Clock::now();
    return [this, base] { return base + std::chrono::milliseconds(offsetMs.load()); };
  }
};

// ---- Fixture ---------------------------------------------------------------------------------

DeckFrame frame(int deck, bool loaded, bool playing, bool onAir, double pos, double dur, double bpm = 120) {
  DeckFrame f;
  f.deck = deck;
  f.loaded = loaded;
  f.playing = playing;
  f.onAir = onAir;
  f.volume = onAir ? 1.0 : 0.0;
  f.positionSec = pos;
  f.durationSec = dur;
  f.rangePercent = 8;
  f.bpm = bpm;
  return f;
}

class MixxxAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // Short: a socket path has room for about 100 bytes.
    dir_ = "/tmp/mxa-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = dir_ + "/mixxxdb.sqlite";
    writeLibrary(db_);
    auto s = midiport::CableServer::Start(dir_ + "/cables", {kCable, "Other"});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    ::setenv(std::string(midiport::kCablesEnv).c_str(), (dir_ + "/cables").c_str(), 1);
    peer_ = std::make_unique<Peer>(4);
    peer_->open();
    ASSERT_TRUE(eventually([&] { return server_->Ends(kCable) == 2; }));
  }

  void TearDown() override {
    adapter_.reset();
    if (peer_) peer_->close();
    server_.reset();
    ::unsetenv(std::string(midiport::kCablesEnv).c_str());
    fs::remove_all(dir_);
  }

  config::MixxxConfig config(int decks = 2) {
    config::MixxxConfig c;
    c.PortName = kCable;
    c.DeckCount = decks;
    c.HelloTimeoutMs = 5000;
    c.LibraryPath = db_;
    return c;
  }

  Timing timing() {
    Timing t;
    t.WatchdogEvery = std::chrono::hours(1);  // passes are run by hand unless a test says otherwise
    t.ConfirmWithin = std::chrono::seconds(5);
    t.Monotonic = steady_.func();
    return t;
  }

  Adapter& make(const config::MixxxConfig& c, Timing t) {
    adapter_ = std::make_unique<Adapter>(c, clock_, log::Logger(), std::move(t));
    adapter_->Subscribe(events_.listener());
    return *adapter_;
  }
  Adapter& make(int decks = 2) { return make(config(decks), timing()); }

  // Connects and waits until the answer to the adapter's state request has been handled.
  void connect() {
    const int asked = peer_->count(kOpStateReq);
    auto st = adapter_->Connect(core::Context());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    ASSERT_TRUE(eventually([&] { return peer_->count(kOpStateReq) > asked; }));
    sync();
  }

  // Returns once the adapter has handled every frame the peer sent before.
  void sync() {
    const int minor = 1 + (syncs_++ % 120);
    peer_->hello(minor);
    const std::string want = "Bellwick mapping v1." + std::to_string(minor);
    ASSERT_TRUE(eventually([&] { return caps().Software.Edition == want; })) << "never saw " << want;
  }

  // Sends a deck frame and waits until the adapter has handled it.
  void push(const DeckFrame& f) {
    peer_->deck(f);
    sync();
  }

  core::Capabilities caps() { return adapter_->Capabilities(core::Context()).value(); }
  core::PlaybackState state() { return adapter_->State(core::Context()).value(); }
  core::DeckSnapshot snap(const std::string& id) { return state().Decks.at(id); }

  std::string dir_, db_;
  std::unique_ptr<midiport::CableServer> server_;
  std::unique_ptr<Peer> peer_;
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  ManualSteady steady_;
  Events events_;
  std::unique_ptr<Adapter> adapter_;
  int syncs_ = 0;
};

core::DeckCommand deckCmd(std::string deck, std::string id = "c1") { return core::DeckCommand{std::move(id), std::move(deck)}; }
core::SpeedCommand speedCmd(std::string deck, double percent) { return core::SpeedCommand{"s1", std::move(deck), percent}; }

// ---- Connecting ------------------------------------------------------------------------------

TEST_F(MixxxAdapter, ConnectGreetsTheMappingAndReportsItsVersion) {
  auto& a = make();
  EXPECT_FALSE(caps().Connected);
  connect();
  const auto connected = events_.first(core::event::kAdapterConnected);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->Message, "Mixxx connected (mapping v1.0)");
  EXPECT_EQ(connected->Adapter, "mixxx");
  EXPECT_EQ(connected->AdapterVersion, "0.1.0");
  EXPECT_EQ(connected->TS, clock_->now());
  // The hello first, then the state request once connected.
  const auto cmds = peer_->commands();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].op, kOpHello);
  EXPECT_EQ(cmds[1].op, kOpStateReq);

  const auto c = caps();
  EXPECT_TRUE(c.Connected);
  EXPECT_EQ(c.Software.Name, "Mixxx");
  EXPECT_TRUE(c.TrackSearch) << "the library is read when connecting";
  EXPECT_TRUE(c.TrackMetadata);
  EXPECT_TRUE(c.PushEvents && c.OnAirDetection && c.SpeedControl && c.CuePoint && c.KeyLock);
  EXPECT_FALSE(c.ExactTrackLoad || c.AutoLoadNext || c.ContinuousQueue || c.NativeQueue);
  EXPECT_EQ(c.SpeedRangePercent, 8);
  EXPECT_EQ(c.PollIntervalMs, 500);
  const auto s = state();
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.Adapter, "mixxx");
  EXPECT_EQ(s.Continuous.Mode, "off");
  EXPECT_THAT(s.Decks, ::testing::SizeIs(2));

  // Connecting again changes nothing and opens nothing.
  EXPECT_TRUE(a.Connect(core::Context()).has_value());
  EXPECT_EQ(events_.count(core::event::kAdapterConnected), 1);
  EXPECT_EQ(server_->Ends(kCable), 4);

  EXPECT_TRUE(a.Disconnect(core::Context()).has_value());
  EXPECT_EQ(events_.all().back().Type, core::event::kAdapterDisconnected);
  EXPECT_EQ(events_.all().back().Message, "Mixxx disconnected");
  EXPECT_FALSE(caps().Connected);
  EXPECT_TRUE(eventually([&] { return server_->Ends(kCable) == 2; }));
  // A second disconnect says nothing.
  const auto before = events_.all().size();
  EXPECT_TRUE(a.Disconnect(core::Context()).has_value());
  EXPECT_EQ(events_.all().size(), before);
  EXPECT_EQ(a.TEST_RunningWatchdogs(), 0);
}

TEST_F(MixxxAdapter, FailedConnectsReturnTheirErrorAndCloseWhatTheyOpened) {
  struct Case {
    std::string name;
    std::function<void(config::MixxxConfig&)> setup;
    std::function<void(const util::Error&)> check;
  };
  const std::vector<Case> cases = {
      {"no such output",
       [](config::MixxxConfig& c) { c.PortName = "Nowhere"; },
       [](const util::Error& e) {
         EXPECT_TRUE(e.is(midiport::kErrPortNotFound));
         EXPECT_THAT(e.message(), HasSubstr("no MIDI output port matching \"Nowhere\""));
       }},
      {"no such input",
       [](config::MixxxConfig& c) { c.PortIn = "Nowhere"; },
       [](const util::Error& e) {
         EXPECT_TRUE(e.is(midiport::kErrPortNotFound));
         EXPECT_THAT(e.message(), HasSubstr("no MIDI input port matching \"Nowhere\""));
       }},
      {"no hello",
       [&](config::MixxxConfig& c) {
         c.HelloTimeoutMs = 100;
         peer_->setAnswering(false);
       },
       [](const util::Error& e) {
         EXPECT_EQ(e.message(),
                   "mixxx: MIDI port \"Bellwick\" is open but the Bellwick mapping did not answer \u2014 start Mixxx "
                   "and enable the Bellwick Bridge controller under Preferences \u2192 Controllers");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    c.setup(cfg);
    auto& a = make(cfg, timing());
    auto st = a.Connect(core::Context());
    ASSERT_FALSE(st.has_value());
    c.check(st.error());
    EXPECT_FALSE(caps().Connected);
    EXPECT_EQ(a.TEST_RunningWatchdogs(), 0);
    EXPECT_TRUE(eventually([&] { return server_->Ends(kCable) == 2; })) << server_->Ends(kCable);
    EXPECT_EQ(events_.count(core::event::kAdapterConnected), 0);
    peer_->setAnswering(true);
  }

  // A cancelled caller ends the wait for the hello with the cancellation.
  peer_->setAnswering(false);
  peer_->clearCommands();
  auto& a = make();
  std::stop_source stop;
  std::jthread canceller([&] {
    eventually([&] { return peer_->count(kOpHello) > 0; });
    stop.request_stop();
  });
  auto st = a.Connect(core::Context(stop.get_token()));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(util::kCanceled)) << st.error().message();
  EXPECT_TRUE(eventually([&] { return server_->Ends(kCable) == 2; }));
}

TEST_F(MixxxAdapter, ConcurrentConnectsOpenOnePairOfPortsAndOneWatchdog) {
  auto& a = make();
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (a.Connect(core::Context())) ++ok;
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(events_.count(core::event::kAdapterConnected), 1);
  EXPECT_EQ(a.TEST_RunningWatchdogs(), 1);
  EXPECT_TRUE(eventually([&] { return server_->Ends(kCable) == 4; }));
  EXPECT_EQ(peer_->count(kOpHello), 1);
  EXPECT_TRUE(a.Disconnect(core::Context()).has_value());
  // Nothing was left open: every end the adapter made is gone.
  EXPECT_TRUE(eventually([&] { return server_->Ends(kCable) == 2; })) << server_->Ends(kCable);
  EXPECT_EQ(a.TEST_RunningWatchdogs(), 0);
}

TEST_F(MixxxAdapter, AFailingConnectBesideASucceedingOneLeavesTheSuccessfulConnectionOpen) {
  auto cfg = config();
  cfg.HelloTimeoutMs = 200;
  auto& a = make(cfg, timing());
  peer_->answerHelloFrom(2);  // the first hello goes unanswered
  std::vector<util::Status> results(2);
  {
    std::jthread one([&] { results[0] = a.Connect(core::Context()); });
    std::jthread two([&] { results[1] = a.Connect(core::Context()); });
  }
  EXPECT_NE(results[0].has_value(), results[1].has_value());
  EXPECT_TRUE(caps().Connected);
  EXPECT_EQ(events_.count(core::event::kAdapterConnected), 1);
  EXPECT_EQ(a.TEST_RunningWatchdogs(), 1);
  EXPECT_TRUE(eventually([&] { return server_->Ends(kCable) == 4; }));
  // The ports of the connection in use were not closed by the failed one.
  ASSERT_TRUE(eventually([&] { return peer_->count(kOpStateReq) > 0; }));
  sync();
  push(frame(1, true, false, false, 0, 180));
  const auto r = a.PlayDeck(core::Context(), deckCmd("1"));
  EXPECT_EQ(r.result.Status, "ok") << r.result.Message;
}

TEST_F(MixxxAdapter, OverlappingConnectsDisconnectsAndReconfiguresEndWithNothingOpen) {
  auto& a = make();
  std::atomic<bool> go{true};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 15; ++k) (void)a.Connect(core::Context());
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < 15; ++k) (void)a.Disconnect(core::Context());
  });
  threads.emplace_back([&] {
    for (int k = 0; k < 10; ++k) {
      auto c = config(2 + k % 3);
      (void)a.Reconfigure(c);
    }
  });
  threads.emplace_back([&] {
    while (go.load()) {
      (void)a.State(core::Context());
      (void)a.PauseDeck(core::Context(), deckCmd("1"));
    }
  });
  for (int i = 0; i < 4; ++i) threads[i].join();
  go = false;
  threads.clear();
  EXPECT_LE(a.TEST_RunningWatchdogs(), 1);
  (void)a.Disconnect(core::Context());
  EXPECT_EQ(a.TEST_RunningWatchdogs(), 0);
  EXPECT_TRUE(eventually([&] { return server_->Ends(kCable) == 2; })) << server_->Ends(kCable);
  // Connected and disconnected alternate in what listeners were told.
  std::string last;
  for (const auto& e : events_.all()) {
    if (e.Type != core::event::kAdapterConnected && e.Type != core::event::kAdapterDisconnected) continue;
    EXPECT_NE(e.Type, last) << "two " << e.Type << " in a row";
    last = e.Type;
  }
}

// ---- Deck frames -----------------------------------------------------------------------------

TEST_F(MixxxAdapter, DeckStatesFollowTheFrameFlags) {
  struct Case {
    std::string name;
    DeckFrame f;
    std::string state;
    std::vector<std::string> evidence;
  };
  auto with = [](DeckFrame f, auto change) {
    change(f);
    return f;
  };
  const DeckFrame loaded = frame(1, true, false, false, 0, 211);
  const std::vector<Case> cases = {
      {"empty", frame(1, false, false, false, 0, 0), "Empty", {}},
      {"loaded at the start", loaded, "Loaded", {"trackLoaded"}},
      {"stopped part-way", with(loaded, [](DeckFrame& f) { f.positionSec = 100; }), "Stopped", {"trackLoaded"}},
      {"stopped at its end", with(loaded, [](DeckFrame& f) { f.positionSec = 209.5; }), "Ended", {"trackLoaded"}},
      {"no duration is never ended", with(loaded, [](DeckFrame& f) { f.positionSec = 5; f.durationSec = 0; }),
       "Stopped", {"trackLoaded"}},
      {"playing, fader down", with(loaded, [](DeckFrame& f) { f.playing = true; }), "Playing", {"trackLoaded", "play"}},
      {"playing in the headphones", with(loaded, [](DeckFrame& f) { f.playing = f.pfl = true; }), "Previewing",
       {"trackLoaded", "play", "headphoneCue"}},
      {"on air", with(loaded, [](DeckFrame& f) { f.playing = f.onAir = true; }), "Audible",
       {"trackLoaded", "play", "channelUp", "crossfaderOpen"}},
      {"every flag", with(loaded, [](DeckFrame& f) { f.playing = f.onAir = f.muted = f.pfl = f.external = true; }),
       "Audible", {"trackLoaded", "play", "channelUp", "crossfaderOpen", "muted", "headphoneCue", "vinylControl"}},
  };
  make();
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    push(c.f);
    const auto s = snap("1");
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Confidence.Level, "high");
    EXPECT_EQ(s.Confidence.Evidence, c.evidence);
    EXPECT_EQ(s.Manual, c.f.loaded);
    EXPECT_EQ(s.OnAir, c.f.onAir);
    EXPECT_EQ(s.External, c.f.external);
    EXPECT_EQ(s.Track.has_value(), c.f.loaded);
    EXPECT_EQ(s.PlayPositionSec, c.f.positionSec);
    EXPECT_EQ(state().ActiveDeck, c.state == "Audible" ? "1" : "");
  }
}

TEST_F(MixxxAdapter, ALoadPlayFadeAndStopGiveTheirEvents) {
  make();
  connect();
  push(frame(1, true, false, false, 0, 240.9, 120));
  EXPECT_THAT(events_.types(), ElementsAre("ADAPTER_CONNECTED", "TRACK_LOADED", "MANUAL_TRACK_DETECTED"));
  const auto loadedEv = events_.first(core::event::kTrackLoaded);
  ASSERT_TRUE(loadedEv && loadedEv->Track);
  EXPECT_EQ(loadedEv->Deck, "1");
  EXPECT_EQ(loadedEv->State, "Loaded");
  EXPECT_EQ(loadedEv->Track->Title, "First Song");
  EXPECT_EQ(loadedEv->Track->Artist, "Artist A");
  EXPECT_EQ(loadedEv->Track->FilePath, "/music/first.mp3");
  EXPECT_EQ(loadedEv->Track->DurationSec, 241);
  EXPECT_EQ(loadedEv->Track->BPM, 120);
  EXPECT_EQ(events_.first(core::event::kManualTrackDetected)->Message, "track loaded in Mixxx by the DJ");
  EXPECT_TRUE(snap("1").Manual);

  events_.clear();
  push(frame(1, true, true, true, 1, 240.9, 120));
  EXPECT_THAT(events_.types(), ElementsAre("TRACK_STARTED", "TRACK_AUDIBLE", "ACTIVE_DECK_CHANGED"));
  EXPECT_EQ(events_.first(core::event::kTrackStarted)->State, "Playing");
  EXPECT_EQ(events_.first(core::event::kTrackAudible)->Confidence->Evidence,
            (std::vector<std::string>{"trackLoaded", "play", "channelUp", "crossfaderOpen"}));
  EXPECT_EQ(events_.first(core::event::kActiveDeckChanged)->Deck, "1");

  events_.clear();
  push(frame(1, true, true, false, 2, 240.9, 120));  // fader down
  EXPECT_THAT(events_.types(), ::testing::IsEmpty());
  EXPECT_EQ(snap("1").State, "Playing");

  push(frame(1, true, false, false, 100, 240.9, 120));
  EXPECT_THAT(events_.types(), ElementsAre("TRACK_STOPPED"));
  EXPECT_EQ(events_.first(core::event::kTrackStopped)->Track->Title, "First Song");

  // A frame for a deck beyond the configured two changes nothing.
  events_.clear();
  peer_->rawDeck(frame(3, true, true, true, 0, 200));
  sync();
  EXPECT_THAT(events_.types(), ::testing::IsEmpty());
  EXPECT_FALSE(state().Decks.contains("3"));
}

// How a play ends, from the frames of one deck: which end events it gives.
TEST_F(MixxxAdapter, EndsAreReportedOnlyForTracksTheRoomHeard) {
  struct Case {
    std::string name;
    std::vector<DeckFrame> frames;
    std::vector<std::string> endEvents;  // TRACK_ENDED / TRACK_STOPPED / TRACK_UNLOADED after the last frame
  };
  auto audible = [](double pos) { return frame(1, true, true, true, pos, 211); };
  auto faderDown = [](double pos) { return frame(1, true, true, false, pos, 211); };
  auto preview = [](double pos) {
    DeckFrame f = frame(1, true, true, false, pos, 211);
    f.pfl = true;
    return f;
  };
  const DeckFrame atEnd = frame(1, true, false, false, 211, 211);
  const DeckFrame empty = frame(1, false, false, false, 0, 0);
  const std::vector<Case> cases = {
      {"heard, played to its end", {audible(0), audible(210), atEnd}, {"TRACK_ENDED"}},
      {"heard, stopped part-way", {audible(0), frame(1, true, false, false, 100, 211)}, {"TRACK_STOPPED"}},
      {"heard, faded out in the last seconds", {audible(0), audible(205), faderDown(209.8), atEnd}, {"TRACK_ENDED"}},
      {"only in the headphones", {preview(0), preview(210), atEnd}, {"TRACK_STOPPED"}},
      {"fader down all along", {faderDown(0), faderDown(210), atEnd}, {"TRACK_STOPPED"}},
      {"heard, ended and ejected in one step", {audible(0), audible(210), empty}, {"TRACK_ENDED", "TRACK_UNLOADED"}},
      {"headphones, ended and ejected in one step", {preview(0), preview(210), empty},
       {"TRACK_STOPPED", "TRACK_UNLOADED"}},
      {"heard, then another track previewed to its end",
       {audible(0), frame(1, true, false, false, 50, 211), frame(1, true, false, false, 0, 150),
        frame(1, true, true, false, 148, 150), frame(1, true, false, false, 150, 150)},
       {"TRACK_STOPPED"}},
      {"heard and ended, then previewed to its end again",
       {audible(0), audible(210), atEnd, frame(1, true, false, false, 0, 211), preview(210), atEnd},
       {"TRACK_STOPPED"}},
  };
  make();
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    push(empty);
    for (std::size_t i = 0; i + 1 < c.frames.size(); ++i) push(c.frames[i]);
    events_.clear();
    push(c.frames.back());
    std::vector<std::string> ends;
    for (const auto& t : events_.types()) {
      if (t == "TRACK_ENDED" || t == "TRACK_STOPPED" || t == "TRACK_UNLOADED") ends.push_back(t);
    }
    EXPECT_EQ(ends, c.endEvents);
    if (const auto ended = events_.first(core::event::kTrackEnded)) {
      EXPECT_EQ(ended->State, "Ended");
      ASSERT_TRUE(ended->Confidence);
      EXPECT_EQ(ended->Confidence->Level, "medium");
      EXPECT_EQ(ended->Confidence->Evidence, (std::vector<std::string>{"playedToEnd", "durationFingerprint"}));
      ASSERT_TRUE(ended->Track);
      EXPECT_EQ(ended->Track->DurationSec, 211);
    }
  }
}

TEST_F(MixxxAdapter, TheSameTrackIsNotIdentifiedAgainWhileItsDurationHolds) {
  struct Step {
    double duration, bpm;
    std::string title;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      // 241.0 s is within 0.15 s of 240.9 s: still "First Song", although the library
      // would now name "Second Song" (within 0.5 s of both, tempo 128).
      {"a small drift keeps the track", {{240.9, 128, "First Song"}, {241.0, 128, "First Song"}}},
      {"a larger change asks the library again", {{240.9, 128, "First Song"}, {241.1, 128, "Second Song"}}},
      // 300.4 s rounds to 300: measured against the rounded duration every frame would
      // look like another track and the new tempo would name "Close".
      {"the unrounded duration is compared", {{300.4, 120, "Near"}, {300.4, 128, "Near"}, {300.5, 128, "Near"}}},
      {"several matches name none", {{300.6, 0, ""}}},
  };
  make();
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    push(frame(1, false, false, false, 0, 0));
    for (const auto& s : c.steps) {
      push(frame(1, true, false, false, 0, s.duration, s.bpm));
      const auto t = snap("1").Track;
      ASSERT_TRUE(t);
      EXPECT_EQ(t->Title, s.title) << s.duration;
      EXPECT_EQ(snap("1").DurationSec, s.duration);
    }
  }
}

TEST_F(MixxxAdapter, AutoDJStateComesFromTheTickFrame) {
  make();
  connect();
  events_.clear();
  peer_->tick(true);
  sync();
  peer_->tick(true);
  sync();
  ASSERT_EQ(events_.count(core::event::kCapabilitiesChanged), 1);
  const auto e = *events_.first(core::event::kCapabilitiesChanged);
  EXPECT_EQ(e.Message, "Mixxx Auto DJ on");
  EXPECT_EQ(std::get<bool>(e.Data.at("automix")), true);
  EXPECT_TRUE(state().Automix);
  peer_->tick(false);
  sync();
  EXPECT_EQ(events_.all().back().Message, "Mixxx Auto DJ off");
  EXPECT_FALSE(state().Automix);
}

TEST_F(MixxxAdapter, DamagedAndForeignMessagesAreDropped) {
  make();
  connect();
  push(frame(1, true, false, false, 0, 180));
  events_.clear();
  const auto before = snap("1");
  Bytes deckPayload = encodeDeckFrame(frame(1, false, false, false, 0, 0));
  Bytes shortPayload(deckPayload.begin(), deckPayload.end() - 1);
  Bytes deck5 = encodeDeckFrame(frame(1, false, false, false, 0, 0));
  deck5[0] = 5;
  Bytes wrongVersion = encodeFrame(kOpMixxxDeck, deckPayload);
  wrongVersion[4] = 2;
  Bytes foreign = encodeFrame(kOpMixxxDeck, deckPayload);
  foreign[1] = 0x7E;
  for (const Bytes& m : {encodeFrame(kOpMixxxDeck, shortPayload), encodeFrame(kOpMixxxDeck, deck5), wrongVersion,
                         foreign, encodeFrame(kOpMixxxTick), Bytes{0xF0, 0xF7}}) {
    peer_->raw(m);
  }
  peer_->rawShort(Bytes{0x90, 0x3C, 0x7F});
  sync();
  EXPECT_EQ(snap("1"), before);
  EXPECT_THAT(events_.types(), ::testing::IsEmpty());
}

// ---- Commands --------------------------------------------------------------------------------

TEST_F(MixxxAdapter, CommandsAreConfirmedByTheDeckStateThatComesBack) {
  auto& a = make();
  connect();
  push(frame(1, true, false, true, 30, 180));
  peer_->clearCommands();

  auto r = a.PlayDeck(core::Context(), deckCmd("1", "p1"));
  EXPECT_EQ(r.result, (core::CommandResult{"p1", "ok", "", "", "1"}));
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(snap("1").State, "Audible");

  r = a.PauseDeck(core::Context(), deckCmd("1", "p2"));
  EXPECT_EQ(r.result, (core::CommandResult{"p2", "ok", "", "", "1"}));
  EXPECT_EQ(snap("1").State, "Stopped");

  r = a.SetSpeed(core::Context(), speedCmd("1", -2.5));
  EXPECT_EQ(r.result.Status, "ok") << r.result.Message;
  EXPECT_DOUBLE_EQ(snap("1").SpeedPercent, -2.5);
  r = a.SetSpeed(core::Context(), speedCmd("1", 8.0009));
  EXPECT_EQ(r.result.Status, "ok") << r.result.Message;

  r = a.Rewind(core::Context(), deckCmd("1", "p3"));
  EXPECT_EQ(r.result, (core::CommandResult{"p3", "ok", "", "", "1"}));
  r = a.UnloadDeck(core::Context(), deckCmd("1", "p4"));
  EXPECT_EQ(r.result, (core::CommandResult{"p4", "ok", "", "", "1"}));
  ASSERT_TRUE(eventually([&] { return peer_->count(kOpEject) == 1; }));

  // The command frames as they went out.
  std::vector<std::pair<std::uint8_t, Bytes>> sent;
  for (const auto& c : peer_->commands()) {
    if (c.op != kOpStateReq) sent.emplace_back(c.op, c.payload);
  }
  const std::vector<std::pair<std::uint8_t, Bytes>> want = {
      {kOpPlay, {1}},           {kOpPause, {1}}, {kOpSpeed, {1, 1, 0x01, 0x7A}},
      {kOpSpeed, {1, 0, 0x06, 0x20}}, {kOpCue, {1}}, {kOpEject, {1}}};
  EXPECT_EQ(sent, want);
}

TEST_F(MixxxAdapter, UnconfirmedCommandsHaveAnUnknownOutcome) {
  auto t = timing();
  t.ConfirmWithin = std::chrono::milliseconds(50);
  auto& a = make(config(), t);
  connect();
  push(frame(2, true, false, false, 0, 180));
  peer_->setObeying(false);
  auto r = a.PlayDeck(core::Context(), deckCmd("2", "x"));
  EXPECT_EQ(r.result, (core::CommandResult{"x", "unknown", "OUTCOME_UNKNOWN", "Mixxx did not report deck 2 playing", ""}));
  EXPECT_FALSE(r.nothingSent);

  peer_->setObeying(true);
  ASSERT_EQ(a.PlayDeck(core::Context(), deckCmd("2")).result.Status, "ok");
  peer_->setObeying(false);
  r = a.PauseDeck(core::Context(), deckCmd("2", "y"));
  EXPECT_EQ(r.result, (core::CommandResult{"y", "unknown", "OUTCOME_UNKNOWN", "Mixxx did not report deck 2 stopped", ""}));
  r = a.SetSpeed(core::Context(), speedCmd("2", 3));
  EXPECT_EQ(r.result.Reason, "OUTCOME_UNKNOWN");
  EXPECT_EQ(r.result.Message, "Mixxx did not report the new tempo");
}

TEST_F(MixxxAdapter, GuardsRefuseBeforeAnythingIsSent) {
  auto& a = make();
  // Not connected: nothing can go out, and the manager must not keep the answer.
  auto r = a.PlayDeck(core::Context(), deckCmd("1", "n"));
  EXPECT_EQ(r.result, (core::CommandResult{"n", "blocked", "NOT_CONNECTED", "Mixxx is not connected", ""}));
  EXPECT_TRUE(r.nothingSent);

  connect();
  DeckFrame vinyl = frame(2, true, false, false, 0, 180);
  vinyl.external = true;
  push(vinyl);
  peer_->clearCommands();

  struct Case {
    std::string name;
    std::function<core::CommandOutcome()> call;
    core::CommandResult want;
  };
  const std::string vinylText =
      " from Bellwick would do nothing. Use the turntable, or switch that deck off vinyl control in Mixxx.";
  const std::string external = "deck 2 is under vinyl control or passthrough \u2014 the turntable drives it, so ";
  const std::vector<Case> cases = {
      {"deck beyond the count", [&] { return a.PlayDeck({}, deckCmd("3")); },
       {"c1", "error", "BAD_DECK", "unknown deck 3", ""}},
      {"deck not a number", [&] { return a.PauseDeck({}, deckCmd("x")); },
       {"c1", "error", "BAD_DECK", "unknown deck x", ""}},
      {"deck zero", [&] { return a.UnloadDeck({}, deckCmd("0")); }, {"c1", "error", "BAD_DECK", "unknown deck 0", ""}},
      {"nothing loaded", [&] { return a.PlayDeck({}, deckCmd("1")); },
       {"c1", "error", "NOTHING_LOADED",
        "no track loaded on Mixxx deck 1 \u2014 Mixxx cannot be told which file to load, so load it in Mixxx first",
        ""}},
      {"nothing to cue", [&] { return a.Rewind({}, deckCmd("1")); },
       {"c1", "error", "NOTHING_LOADED", "no track loaded on Mixxx deck 1", ""}},
      {"vinyl: play", [&] { return a.PlayDeck({}, deckCmd("2")); },
       {"c1", "blocked", "UNSUPPORTED", external + "starting it" + vinylText, "2"}},
      {"vinyl: pause", [&] { return a.PauseDeck({}, deckCmd("2")); },
       {"c1", "blocked", "UNSUPPORTED", external + "stopping it" + vinylText, "2"}},
      {"vinyl: cue", [&] { return a.Rewind({}, deckCmd("2")); },
       {"c1", "blocked", "UNSUPPORTED", external + "cueing it" + vinylText, "2"}},
      {"vinyl: tempo", [&] { return a.SetSpeed({}, core::SpeedCommand{"c1", "2", 1}); },
       {"c1", "blocked", "UNSUPPORTED", external + "changing its tempo" + vinylText, "2"}},
      {"beyond the pitch range", [&] { return a.SetSpeed({}, core::SpeedCommand{"c1", "1", 9}); },
       {"c1", "blocked", "UNSUPPORTED", "Mixxx's pitch range on this deck is \u00b18%; 9.0% is out of reach", ""}},
      {"below the pitch range", [&] { return a.SetSpeed({}, core::SpeedCommand{"c1", "1", -8.25}); },
       {"c1", "blocked", "UNSUPPORTED", "Mixxx's pitch range on this deck is \u00b18%; -8.2% is out of reach", ""}},
      {"load", [&] { return a.LoadTrack({}, core::LoadTrackCommand{.CommandID = "c1", .Deck = "1"}); },
       {"c1", "blocked", "UNSUPPORTED",
        "Mixxx cannot be told to load a specific file \u2014 load the track in Mixxx, then use Play here", ""}},
      {"continuous start", [&] { return a.StartContinuous({}, core::ContinuousCommand{"c1", {}}); },
       {"c1", "blocked", "UNSUPPORTED",
        "continuous play needs exact track loading, which Mixxx does not offer a controller", ""}},
      {"continuous stop", [&] { return a.StopContinuous({}); },
       {"", "blocked", "UNSUPPORTED", "continuous play is not supported with Mixxx", ""}},
      {"stop after current", [&] { return a.StopAfterCurrent({}); },
       {"", "blocked", "UNSUPPORTED", "continuous play is not supported with Mixxx", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = c.call();
    EXPECT_EQ(out.result, c.want);
    EXPECT_FALSE(out.failed());
  }
  sync();
  EXPECT_THAT(peer_->commands(), ::testing::IsEmpty());

  // The range is the one a deck last reported.
  DeckFrame wide = frame(1, true, false, false, 0, 180);
  wide.rangePercent = 10;
  push(wide);
  EXPECT_EQ(caps().SpeedRangePercent, 10);
  EXPECT_EQ(a.SetSpeed({}, core::SpeedCommand{"c1", "1", 9}).result.Status, "ok");
}

TEST_F(MixxxAdapter, ASendThatFailsIsReportedAsUnreachable) {
  auto& a = make();
  connect();
  push(frame(1, true, false, false, 0, 180));
  server_->Stop();  // the cable goes away under the open ports
  const auto r = a.PlayDeck(core::Context(), deckCmd("1", "u"));
  EXPECT_EQ(r.result.Status, "error");
  EXPECT_EQ(r.result.Reason, "ADAPTER_UNREACHABLE");
  EXPECT_THAT(r.result.Message, HasSubstr("midi: cable \"Bellwick\""));
  EXPECT_TRUE(r.nothingSent);
}

TEST_F(MixxxAdapter, AListenerOnTheDeliveryThreadIsAnsweredWithoutWaiting) {
  auto t = timing();
  t.ConfirmWithin = std::chrono::hours(1);  // a wait here would never end
  auto& a = make(config(), t);
  std::optional<core::CommandOutcome> fromListener;
  a.Subscribe([&](const core::Event& e) {
    if (e.Type == core::event::kTrackLoaded) fromListener = a.PlayDeck(core::Context(), deckCmd("1", "l"));
  });
  connect();
  push(frame(1, true, false, false, 0, 180));
  ASSERT_TRUE(fromListener);
  EXPECT_EQ(fromListener->result.Reason, "OUTCOME_UNKNOWN");
  // The play went out all the same, and its confirmation arrives as usual.
  ASSERT_TRUE(eventually([&] { return snap("1").State == "Playing"; }));
}

// ---- The watchdog ----------------------------------------------------------------------------

TEST_F(MixxxAdapter, TheWatchdogReportsSilenceOnceAndTheReturnOfFrames) {
  auto t = timing();
  t.WatchdogEvery = std::chrono::milliseconds(5);
  auto& a = make(config(), t);
  connect();
  push(frame(1, true, false, false, 0, 180));
  events_.clear();

  peer_->setAnswering(false);
  sync();                    // answers already under way have been handled
  steady_.offsetMs += 4500;  // the last frame is now 4.5 s old
  ASSERT_TRUE(eventually([&] { return events_.count(core::event::kAdapterDisconnected) == 1; }));
  EXPECT_EQ(events_.first(core::event::kAdapterDisconnected)->Message,
            "Mixxx stopped responding \u2014 is it still running with the Bellwick mapping enabled?");
  // Several more passes: still one report, still connected (ports open) but refused.
  const int asked = peer_->count(kOpStateReq);
  ASSERT_TRUE(eventually([&] { return peer_->count(kOpStateReq) >= asked + 3; }));
  EXPECT_EQ(events_.count(core::event::kAdapterDisconnected), 1);
  EXPECT_FALSE(caps().Connected);
  EXPECT_FALSE(state().Connected);
  EXPECT_EQ(a.PlayDeck(core::Context(), deckCmd("1")).result.Reason, "NOT_CONNECTED");
  EXPECT_EQ(server_->Ends(kCable), 4);

  // Mixxx answers the next state request: the pass after it finds the link alive.
  peer_->setAnswering(true);
  ASSERT_TRUE(eventually([&] { return events_.count(core::event::kAdapterConnected) == 1; }));
  EXPECT_EQ(events_.first(core::event::kAdapterConnected)->Message, "Mixxx responding again");
  EXPECT_TRUE(caps().Connected);
  EXPECT_EQ(events_.count(core::event::kAdapterDisconnected), 1);
  EXPECT_EQ(snap("1").State, "Loaded") << "the decks were kept";
}

// ---- Library and configuration ---------------------------------------------------------------

TEST_F(MixxxAdapter, SearchAndVerificationUseMixxxsLibrary) {
  auto& a = make();
  core::TrackSearchQuery q;
  q.Title = "second song";
  auto found = a.SearchTracks(core::Context(), q);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Track.FilePath, "/music/second.mp3");
  EXPECT_EQ((*found)[0].Mapping.Adapter, "mixxx");
  const auto e = events_.first(core::event::kTrackSearchResults);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "second song");
  EXPECT_EQ(std::get<std::int64_t>(e->Data.at("count")), 1);

  core::TrackMapping m;
  m.FilePath = "/MUSIC/First.mp3";  // paths compare without letter case
  EXPECT_EQ(a.VerifyMapping(core::Context(), m).status, "valid");
  m.FilePath = "/music/unknown.mp3";
  EXPECT_EQ(a.VerifyMapping(core::Context(), m).status, "missing");
}

TEST_F(MixxxAdapter, ConfigurationDefaultsAndReconfigure) {
  struct Case {
    int given, kept;
  };
  for (const Case c : {Case{0, 2}, Case{1, 2}, Case{3, 3}, Case{4, 4}, Case{9, 4}}) {
    auto cfg = config(c.given);
    cfg.PortName = "";
    cfg.HelloTimeoutMs = 0;
    Adapter a(cfg);
    EXPECT_EQ(a.TEST_Config().DeckCount, c.kept) << c.given;
    EXPECT_EQ(a.TEST_Config().PortName, "Bellwick");
    EXPECT_EQ(a.TEST_Config().HelloTimeoutMs, 3000);
    EXPECT_EQ(a.State(core::Context())->Decks.size(), static_cast<std::size_t>(c.kept));
  }

  auto& a = make();
  connect();
  push(frame(1, true, false, false, 0, 180));
  events_.clear();

  // Same ports and decks: the hello time-out and the library path are taken, nothing else.
  auto cfg = config();
  cfg.HelloTimeoutMs = 1234;
  cfg.LibraryPath = dir_ + "/other.sqlite";
  cfg.PortIn = kCable;  // the same input as before
  EXPECT_TRUE(a.Reconfigure(cfg).has_value());
  EXPECT_EQ(a.TEST_Config().HelloTimeoutMs, 1234);
  EXPECT_EQ(a.TEST_LibraryPath(), dir_ + "/other.sqlite");
  EXPECT_THAT(events_.types(), ::testing::IsEmpty());
  EXPECT_TRUE(caps().Connected);
  EXPECT_EQ(snap("1").State, "Loaded");

  // More decks than Mixxx has: capped at 4; the connection is made again, decks reset.
  cfg = config(7);
  EXPECT_TRUE(a.Reconfigure(cfg).has_value());
  EXPECT_EQ(a.TEST_Config().DeckCount, 4);
  EXPECT_EQ(a.TEST_LibraryPath(), db_);
  std::vector<std::string> connection;
  for (const auto& t : events_.types()) {
    if (t.starts_with("ADAPTER_")) connection.push_back(t);
  }
  EXPECT_THAT(connection, ElementsAre("ADAPTER_DISCONNECTED", "ADAPTER_CONNECTED"));
  EXPECT_TRUE(caps().Connected);
  EXPECT_EQ(state().Decks.size(), 4u);
  EXPECT_TRUE(eventually([&] { return server_->Ends(kCable) == 4; }));
  // The peer's full state (deck 1 still loaded) comes back through the new connection.
  ASSERT_TRUE(eventually([&] { return snap("1").State == "Loaded"; }));

  // Another port while disconnected: taken, and no connection is attempted.
  EXPECT_TRUE(a.Disconnect(core::Context()).has_value());
  cfg.PortName = "Other";
  EXPECT_TRUE(a.Reconfigure(cfg).has_value());
  EXPECT_FALSE(caps().Connected);
  EXPECT_EQ(a.TEST_Config().PortName, "Other");
  EXPECT_EQ(server_->Ends("Other"), 0);
}

}  // namespace
}  // namespace bridge::adapters::mixxx
