// The continuous-play engine with recorded keys, a scripted confirmer, an injected
// clock and grace periods ended by hand, over a real queue file: what it writes,
// starting, stopping, each advance and each halt with its events and answers, and
// the deck whose starts and stops drive it.
#include "adapters/midi/continuous.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes.h"

namespace bridge::adapters::midi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Keys;
using testing::Scripted;

// Checks how the engine turns a list into a queue file, loads its rows one at a time and reports
// what happened. A start loads the first row; when the track on the engine's deck ends, the next
// row follows, until the rows run out, the list reaches an item that cannot be played, a load
// fails or someone stops it. Answers to loads are queued with confirm->next before the load is
// asked for. Presses and events land in one recorder, which outlasts an engine swapped within a
// test. Track time moves only with the injected clock, while waits for a confirmation take real
// time.
const Confirmation kMidi{"midiFeedback", "", "", "", 0};
const util::Context ctx;

// Holds one engine together with the recorder and confirmer it was built on. Tests that need
// another deck or a slower confirmer stop this engine and build a replacement with make.
class Continuous : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "bridge-continuous-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    engine = make(std::make_shared<Scripted>());
  }
  void TearDown() override {
    if (engine) engine->stop();
    fs::remove_all(dir);
  }
  // Points confirm at the new engine's confirmer, so answers have to be queued after this call;
  // those given to the previous confirmer do not reach the new engine. The 50ms default keeps the
  // missing-confirmation test short, while tests with a 300ms confirmer pass 10s so that the
  // answer arrives within the limit.
  std::shared_ptr<continuousEngine> make(std::shared_ptr<Scripted> c, int deck = 1,
                                         std::chrono::milliseconds timeout = 50ms) {
    confirm = c;
    EngineOptions opts;
    // The loader is given no clock, so both of these are real time: the wait for a confirmation
    // and the pause after the selection has moved.
    opts.loader = CursorLoaderOptions{timeout, 1ms};
    opts.advance = autoadvance::Options{clock, true};
    // SetUp creates only dir, so the folder q is left for the engine to make.
    auto e = continuousEngine::New(&keys, nullptr, c, dir + "/q/queue.m3u", deck, opts);
    EXPECT_TRUE(e.has_value());
    return *e;
  }
  // A playable item whose file exists.
  core::QueueItem item(const std::string& title, std::int64_t seconds = 100, std::string singer = "") {
    const std::string p = dir + "/" + title + ".mp3";
    std::ofstream(p) << "audio";
    core::QueueItem it;
    it.VenuePlaylistItemID = "item-" + title;
    it.Playable = true;
    it.SingerName = std::move(singer);
    core::TrackMapping m;
    m.FilePath = p;
    m.Title = title;
    m.Artist = "Artist";
    m.DurationSec = seconds;
    it.Mapping = m;
    return it;
  }
  // Reads the rows still waiting in the queue file. A row leaves the file once its load is
  // confirmed, so after a successful start with A and B this gives only B.
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    playlist::Queue q(engine->queuePath());
    const auto rows = q.Read();
    for (const auto& r : *rows) out.push_back(r.Title);
    return out;
  }
  // "TYPE reason: message" of every event since the last call.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    const auto all = keys.events();
    // Reading resumes at seen, so a bare call to events() discards everything up to now and the
    // next one shows only what a later step caused.
    for (std::size_t i = seen; i < all.size(); ++i) {
      // The loader reports each confirmed load itself; leaving those out lets the tests compare
      // the engine's own events exactly. They still count as seen.
      if (all[i].Type == core::event::kTrackLoaded) continue;
      out.push_back(all[i].Type + (all[i].Reason.empty() ? "" : " " + all[i].Reason) + ": " + all[i].Message);
    }
    seen = all.size();
    return out;
  }
  // The deck plays for d and stops; the grace period then ends.
  void playToEnd(int deck, std::chrono::nanoseconds d = 200s) {
    // The order matters: the start and the stop bracket the time played, and the clock must pass
    // the grace period before TEST_FireDue can act on the stop. With the default 200s, a 100s
    // track is past its length; with d at 100s, a 200s track is not.
    clock->advance(5s);
    engine->deckStarted(deck, clock->now());
    clock->advance(d);
    engine->deckStopped(deck, clock->now());
    clock->advance(4s);
    // An advance loads its row inside this call, so its events and presses are complete when
    // playToEnd returns.
    engine->TEST_Controller().TEST_FireDue();
  }
  std::string mode() { return engine->state().Mode; }

  std::string dir;
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  // Declared before engine, which is given a plain pointer to it, and so destroyed after it.
  Keys keys;
  std::shared_ptr<Scripted> confirm;
  std::shared_ptr<continuousEngine> engine;
  std::size_t seen = 0;
};

// Only the part of a list before the first unplayable item is written. If that part is empty the
// write is refused, with the reason in brackets: the item's own StopReason, STOPPING_POINT when it
// has none, UNMAPPED without a mapping or a file path, END_OF_PLAYLIST for an empty list.
TEST_F(Continuous, WritingTheQueue) {
  core::QueueItem stop = item("Stop");
  stop.Playable = false;
  stop.StopReason = "SINGER_BREAK";
  core::QueueItem unmapped = item("Unmapped");
  // Playable stays true here and on NoFile, so the missing mapping or path alone causes the
  // refusal.
  unmapped.Mapping.reset();
  core::QueueItem noFile = item("NoFile");
  noFile.Mapping->FilePath.clear();
  core::QueueItem held = item("Held");
  held.Playable = false;
  struct Case {
    std::vector<core::QueueItem> items;
    std::string error;  // empty: written
    std::int64_t rows;
    std::string stopBefore;
  };
  // In the first list A is playable but stands behind the stop, so nothing is written. In the
  // sixth, A, B and C make three rows and D is left out because it follows the unmapped item.
  const std::vector<Case> cases = {
      {{stop, item("A")}, "nothing in the upcoming list can be played on this setup (SINGER_BREAK)", 0, ""},
      {{held}, "nothing in the upcoming list can be played on this setup (STOPPING_POINT)", 0, ""},
      {{unmapped}, "nothing in the upcoming list can be played on this setup (UNMAPPED)", 0, ""},
      {{noFile}, "nothing in the upcoming list can be played on this setup (UNMAPPED)", 0, ""},
      {{}, "nothing in the upcoming list can be played on this setup (END_OF_PLAYLIST)", 0, ""},
      {{item("A"), item("B"), item("C"), unmapped, item("D")}, "", 3, "UNMAPPED"},
      {{item("A"), item("B", 100, "Kim")}, "", 2, "END_OF_PLAYLIST"},
  };
  for (const Case& c : cases) {
    auto prepared = engine->writeQueue(c.items);
    if (!c.error.empty()) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(prepared->path, dir + "/q/queue.m3u");
    EXPECT_EQ(prepared->tracks, c.rows);
    // The window keeps the whole list, not just the written rows: five items where the file gets
    // three. Writing alone does not start anything, so the mode stays off.
    EXPECT_EQ(engine->state().Window, c.items);
    EXPECT_EQ(engine->state().Mode, "off");
  }
  playlist::Queue q(engine->queuePath());
  const std::vector<playlist::Track> rows = q.Read().value();
  // Two rows, not five: the last write replaced the three rows of the list before it.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (playlist::Track{dir + "/B.mp3", "Artist", "B", "Kim", 100}));
}

TEST_F(Continuous, PreparedListPlaysItselfThenStopsBeforeTheStoppingPoint) {
  core::QueueItem held = item("Held");
  held.Playable = false;
  ASSERT_TRUE(engine->writeQueue({item("A"), item("B"), item("C"), held}));
  // One answer each for A, B and C; Held is not loaded. kMidi names no track, so there is no title
  // or path to compare with the row.
  for (int i = 0; i < 3; ++i) confirm->next(kMidi);
  // An empty list means playing what writeQueue has already put in the file.
  const core::CommandResult r = engine->start(ctx, {});
  EXPECT_EQ(r, core::makeResult("ok", {}, "continuous play started", "1"));
  EXPECT_EQ(keys.presses(), (std::vector<std::string>{"load 1", "cue 1", "play 1"}));
  EXPECT_EQ(titles(), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(mode(), "running");
  // This looks at the unfiltered record, so it also shows that the start is reported after the
  // loader's event for the confirmed load.
  const auto started = keys.events().back();
  EXPECT_EQ(started.Type, core::event::kContinuousPlayStarted);
  EXPECT_EQ(started.Deck, "1");
  EXPECT_EQ(started.Message, "continuous play running from " + engine->queuePath());
  // Three, although four items were handed over: Held is not counted.
  EXPECT_EQ(started.Data.at("windowSize"), core::DataValue(std::int64_t{3}));
  EXPECT_EQ(started.Data.at("deck"), core::DataValue(std::int64_t{1}));
  EXPECT_EQ(started.Data.at("queueFile"), core::DataValue(engine->queuePath()));
  events();

  playToEnd(1);
  EXPECT_EQ(events(), (std::vector<std::string>{"CONTINUOUS_PLAY_STARTED: advanced to B"}));
  EXPECT_EQ(keys.events().back().Data.at("title"), core::DataValue(std::string("B")));
  playToEnd(1);
  EXPECT_EQ(events(), (std::vector<std::string>{"CONTINUOUS_PLAY_STARTED: advanced to C"}));
  EXPECT_TRUE(titles().empty());
  // The file is already empty here, yet the reason is STOPPING_POINT and not END_OF_PLAYLIST,
  // because the list went on with an item that could not be played.
  playToEnd(1);
  const std::string msg = "stopped before the next item, which cannot be played automatically";
  EXPECT_EQ(events(), (std::vector<std::string>{"STOPPING_POINT_REACHED STOPPING_POINT: " + msg,
                                                "CONTINUOUS_PLAY_STOPPED STOPPING_POINT: " + msg}));
  EXPECT_EQ(mode(), "off");
  // The first load takes the row already selected, so only the later two are preceded by "down".
  // The halt itself presses nothing.
  EXPECT_EQ(keys.presses(), (std::vector<std::string>{"load 1", "cue 1", "play 1", "down", "load 1", "cue 1",
                                                      "play 1", "down", "load 1", "cue 1", "play 1"}));
}

TEST_F(Continuous, QueueRunsOut) {
  for (int i = 0; i < 2; ++i) confirm->next(kMidi);
  // A list passed to start is written and played in one call.
  ASSERT_EQ(engine->start(ctx, {item("A")}).Status, "ok");
  events();
  playToEnd(1);
  EXPECT_EQ(events(), (std::vector<std::string>{"STOPPING_POINT_REACHED END_OF_PLAYLIST: the queue has run out",
                                                "CONTINUOUS_PLAY_STOPPED END_OF_PLAYLIST: the queue has run out"}));
}

// A start refused before any load leaves no trace: no presses, no events, and the mode still off.
// The recorder is not cleared between cases, so a press in one would also fail the next.
TEST_F(Continuous, StartRefusals) {
  struct Case {
    std::function<void()> before;
    std::vector<core::QueueItem> items;
    core::CommandResult wanted;
  };
  core::QueueItem held = item("Held");
  held.Playable = false;
  // The first case runs before anything has written the queue file, which counts as an empty
  // queue. The last puts a folder at the file's path to make reading fail, which needs the earlier
  // cases to have left no file there.
  const std::vector<Case> cases = {
      {[] {}, {}, core::makeResult("blocked", "UNSUPPORTED", "the queue file is empty \u2014 send the upcoming list first")},
      {[] {}, {held}, core::makeResult("blocked", "UNSUPPORTED",
                                       "nothing in the upcoming list can be played on this setup (STOPPING_POINT)")},
      {[&] { fs::create_directories(engine->queuePath()); }, {},
       core::makeResult("blocked", "ADAPTER_UNREACHABLE",
                        "could not read the queue file " + engine->queuePath() + ": read " + engine->queuePath() +
                            ": is a directory")},
  };
  for (const Case& c : cases) {
    c.before();
    EXPECT_EQ(engine->start(ctx, c.items), c.wanted);
    EXPECT_TRUE(keys.presses().empty());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(mode(), "off");
  }
}

TEST_F(Continuous, FirstLoadFailing) {
  // Unconfirmed after the load note went out: the outcome is unknown, not a refusal.
  confirm->next(std::nullopt);
  const core::CommandResult r = engine->start(ctx, {item("A"), item("B")});
  EXPECT_EQ(r.Status, "unknown");
  EXPECT_EQ(r.Reason, "OUTCOME_UNKNOWN");
  EXPECT_TRUE(r.Message.starts_with("midi: no load confirmation for \"A\" on deck 1 after 50ms")) << r.Message;
  EXPECT_EQ(events(), (std::vector<std::string>{"STOPPING_POINT_REACHED LOAD_NOT_CONFIRMED: " + r.Message,
                                                "CONTINUOUS_PLAY_STOPPED LOAD_NOT_CONFIRMED: " + r.Message}));
  // A is still in the file because its load was not confirmed, so the next start can use an empty
  // list and try the same row again.
  EXPECT_EQ(titles(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(mode(), "off");
  // The load note could not be sent: nothing went out, so it is refused.
  keys.failOn("load 1");
  // The attempt gets as far as pressing "load 1", so a new start lifts the block that the
  // unconfirmed load left on the loader.
  const core::CommandResult again = engine->start(ctx, {});
  EXPECT_EQ(again, core::makeResult("blocked", "UNSUPPORTED", "midi: could not load onto deck 1: port gone"));
  // Although the command is blocked, the halt is reported with its two events, unlike the refusals
  // that come before any load.
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(Continuous, Stopping) {
  EXPECT_EQ(engine->stopAfterCurrent(), core::makeResult("ok", {}, "continuous play was not running"));
  EXPECT_EQ(engine->stopNow(), core::makeResult("ok", {}, "continuous play stopped"));
  EXPECT_TRUE(events().empty());
  confirm->next(kMidi);
  ASSERT_EQ(engine->start(ctx, {item("A"), item("B")}).Status, "ok");
  events();
  // Stopping twice gives the same answer both times but only one event.
  EXPECT_EQ(engine->stopNow(), core::makeResult("ok", {}, "continuous play stopped"));
  EXPECT_EQ(engine->stopNow(), core::makeResult("ok", {}, "continuous play stopped"));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "CONTINUOUS_PLAY_STOPPED: continuous play stopped (the current track keeps playing)"}));
  EXPECT_EQ(mode(), "off");
  // Nothing advances any more.
  playToEnd(1);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(titles(), (std::vector<std::string>{"B"}));
}

TEST_F(Continuous, StopAfterTheCurrentTrack) {
  confirm->next(kMidi);
  // A lasts 200s so that the first 100s below cannot pass for its end.
  ASSERT_EQ(engine->start(ctx, {item("A", 200), item("B")}).Status, "ok");
  events();
  EXPECT_EQ(engine->stopAfterCurrent(), core::makeResult("ok", {}, "stopping after the current track"));
  // This stop event is only the announcement; the mode becomes stopAfterCurrent, and a second stop
  // event follows when the track really ends.
  EXPECT_EQ(events(), (std::vector<std::string>{"CONTINUOUS_PLAY_STOPPED: continuous play will stop after the "
                                                "current track \u2014 nothing new will be started"}));
  // The DJ pausing is not the end of the track.
  playToEnd(1, 100s);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(mode(), "stopAfterCurrent");
  // Its real end is: continuous play ends there, and nothing new is loaded.
  playToEnd(1, 100s);
  EXPECT_EQ(events(), (std::vector<std::string>{"STOPPING_POINT_REACHED STOP_AFTER_CURRENT: stopped after current track",
                                                "CONTINUOUS_PLAY_STOPPED STOP_AFTER_CURRENT: stopped after current track"}));
  EXPECT_EQ(mode(), "off");
  EXPECT_EQ(titles(), (std::vector<std::string>{"B"}));
  // The three presses are those of the start: load, cue and play.
  EXPECT_EQ(keys.presses().size(), 3u);
}

TEST_F(Continuous, OnlyTheContinuousDeckAdvances) {
  for (int i = 0; i < 2; ++i) confirm->next(kMidi);
  ASSERT_EQ(engine->start(ctx, {item("A"), item("B")}).Status, "ok");
  events();
  // The DJ plays a song of their own on deck 2 and stops it.
  playToEnd(2);
  EXPECT_TRUE(events().empty());
  // The stop on deck 2 leaves no grace period pending, so there is nothing that could advance
  // later.
  EXPECT_TRUE(engine->TEST_Controller().TEST_PendingAt(2).isZero());
  EXPECT_EQ(titles(), (std::vector<std::string>{"B"}));
  EXPECT_EQ(keys.presses().size(), 3u);
  playToEnd(1);
  EXPECT_EQ(events(), (std::vector<std::string>{"CONTINUOUS_PLAY_STARTED: advanced to B"}));
}

TEST_F(Continuous, ContinuousDeckFromTheSettings) {
  engine->stop();
  engine = make(std::make_shared<Scripted>(), 3);
  confirm->next(kMidi);
  EXPECT_EQ(engine->start(ctx, {item("A")}).Deck, "3");
  EXPECT_EQ(keys.presses().front(), "load 3");
  engine->stop();
  // Deck 0 falls back to deck 1.
  engine = make(std::make_shared<Scripted>(), 0);
  EXPECT_EQ(engine->deck(), 1);
}

TEST_F(Continuous, SecondStartWhileTheFirstIsLoading) {
  engine->stop();
  // The 300ms delay keeps the first start waiting for its confirmation while the second one is
  // tried.
  engine = make(std::make_shared<Scripted>(std::vector<std::string>{"midiFeedback"}, 300ms), 1, 10s);
  confirm->next(kMidi);
  confirm->next(kMidi);
  core::CommandResult first;
  std::jthread starting([&] { first = engine->start(ctx, {item("A"), item("B")}); });
  while (!confirm->reserved(1)) std::this_thread::sleep_for(1ms);
  // The refusal comes before X is written, so the queue file still belongs to the first start.
  EXPECT_EQ(engine->start(ctx, {item("X")}), core::makeResult("blocked", "UNSUPPORTED", "continuous play is already starting"));
  starting.join();
  EXPECT_EQ(first.Status, "ok");
  EXPECT_EQ(keys.presses(), (std::vector<std::string>{"load 1", "cue 1", "play 1"}));
  EXPECT_EQ(titles(), (std::vector<std::string>{"B"}));
}

TEST_F(Continuous, StoppedWhileStarting) {
  engine->stop();
  // The confirmation arrives whatever happens meanwhile.
  engine = make(std::make_shared<Scripted>(std::vector<std::string>{"midiFeedback"}, 300ms, true), 1, 10s);
  confirm->next(kMidi);
  core::CommandResult first;
  std::jthread starting([&] { first = engine->start(ctx, {item("A"), item("B")}); });
  while (!confirm->reserved(1)) std::this_thread::sleep_for(1ms);
  engine->stopNow();
  starting.join();
  // The confirmation still arrives, but the stop wins: the command reports the stop, and no start
  // event follows it.
  EXPECT_EQ(first, core::makeResult("blocked", {}, "continuous play stopped (the current track keeps playing)"));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "CONTINUOUS_PLAY_STOPPED: continuous play stopped (the current track keeps playing)"}));
  EXPECT_EQ(mode(), "off");
}

TEST_F(Continuous, NoAdvanceReportedOnceStopped) {
  engine->stop();
  engine = make(std::make_shared<Scripted>(std::vector<std::string>{"midiFeedback"}, 300ms, true), 1, 10s);
  confirm->next(kMidi);
  confirm->next(kMidi);
  ASSERT_EQ(engine->start(ctx, {item("A"), item("B")}).Status, "ok");
  events();
  // These are the steps of playToEnd written out, because TEST_FireDue blocks while B waits for
  // its confirmation and has to run on a thread of its own.
  clock->advance(5s);
  engine->deckStarted(1, clock->now());
  clock->advance(200s);
  engine->deckStopped(1, clock->now());
  clock->advance(4s);
  std::jthread firing([&] { engine->TEST_Controller().TEST_FireDue(); });
  while (!confirm->reserved(1)) std::this_thread::sleep_for(1ms);
  // Deck 1 is reserved again only for B's load, so the stop falls in the middle of the advance,
  // and "advanced to B" must not be reported.
  engine->stopNow();
  firing.join();
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "CONTINUOUS_PLAY_STOPPED: continuous play stopped (the current track keeps playing)"}));
}

}  // namespace
}  // namespace bridge::adapters::midi
