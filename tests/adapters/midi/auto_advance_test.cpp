// Auto-advance on an injected clock with grace periods ended by hand and a loader
// that records (and can hold) each load, over a real queue file: every rule that
// decides whether a stop is a track ending, the grace period, the advance and what
// it does to the queue file, switching off and stopping while a load runs, and the
// grace period on the controller's own timer thread.
#include "adapters/midi/auto_advance.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

namespace bridge::adapters::midi::autoadvance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using playlist::Track;

// Records each load; answers with a set outcome; can hold loads until released
// (a held load also ends when its context does).
class FakeLoader final : public Loader {
 public:
  // Records the call before any waiting, so calls() also lists loads that are held or cancelled.
  // The mutex is given up while waiting, which lets hold() and waitRunning() get in from another
  // thread.
  util::Status LoadAndPlay(const util::Context& ctx, int deck, const Track& row) override {
    util::MutexLock lock(mu_);
    calls_.push_back({deck, row});
    ++running_;
    cv_.notifyAll();
    // Passes straight through unless hold(true) was set. Otherwise it sleeps until hold(false) or
    // until the context ends.
    ctx.wait(lock, cv_, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !hold_; });
    --running_;
    cv_.notifyAll();
    // The context is checked before the set outcome, so a cancelled load returns the context's
    // error whatever answer() was given.
    if (ctx.done()) {
      cancelled_ = true;
      return std::unexpected(*ctx.err());
    }
    return outcome_;
  }
  // The outcome stays in force for later loads until it is set again.
  void answer(util::Status st) {
    util::MutexLock lock(mu_);
    outcome_ = std::move(st);
  }
  void hold(bool on) {
    util::MutexLock lock(mu_);
    hold_ = on;
    cv_.notifyAll();
  }
  // Call hold(true) before the load starts. Without it the load can come and go before this looks,
  // and the wait has no time limit.
  void waitRunning() {
    util::MutexLock lock(mu_);
    cv_.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return running_ > 0; });
  }
  std::vector<std::pair<int, Track>> calls() {
    util::MutexLock lock(mu_);
    return calls_;
  }
  bool cancelled() {
    util::MutexLock lock(mu_);
    return cancelled_;
  }

 private:
  util::Mutex mu_;
  util::CondVar cv_;
  std::vector<std::pair<int, Track>> calls_ GUARDED_BY(mu_);
  // A default status is a success, so loads succeed until answer() says otherwise.
  util::Status outcome_ GUARDED_BY(mu_);
  bool hold_ GUARDED_BY(mu_) = false;
  int running_ GUARDED_BY(mu_) = 0;
  bool cancelled_ GUARDED_BY(mu_) = false;
};

// What the controller reported, in order: "skip D: reason", "advance D: title" or
// "advance D: title: error".
class Reports {
 public:
  // The callbacks keep a pointer to this object, so it must outlive the controller.
  void attach(Controller& c) {
    c.OnAdvance([this](int deck, const Track& row, const util::Status& outcome) {
      add("advance " + std::to_string(deck) + ": " + row.Title + (outcome ? "" : ": " + outcome.error().message()));
    });
    c.OnSkipped([this](int deck, const std::string& reason) { add("skip " + std::to_string(deck) + ": " + reason); });
  }
  // Empties the list as it reads it, so each check sees only what was reported since the last
  // take().
  std::vector<std::string> take() {
    util::MutexLock lock(mu_);
    return std::exchange(lines_, {});
  }
  void add(std::string line) {
    util::MutexLock lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notifyAll();
  }
  // Gives up after 20 s without failing by itself; the caller's check of take() then shows what is
  // absent.
  void waitFor(std::size_t n) {
    util::MutexLock lock(mu_);
    cv_.waitFor(lock, 20s, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return lines_.size() >= n; });
  }

 private:
  util::Mutex mu_;
  util::CondVar cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

class AutoAdvance : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so it needs a writable string and not a constant.
    std::string tmpl = (fs::temp_directory_path() / "bridge-advance-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    queue = std::make_shared<playlist::Queue>(dir + "/queue.m3u");
    loader = std::make_shared<FakeLoader>();
    ctrl = make({});
  }
  void TearDown() override {
    // The controller goes first, so that it no longer exists when the directory holding its queue
    // file is removed.
    ctrl.reset();
    fs::remove_all(dir);
  }
  // Uses the queue, loader and clock the fixture holds at the moment of the call. Replacing one of
  // them later does not reach a controller already made. All controllers report into the same
  // Reports.
  std::unique_ptr<Controller> make(Config cfg, bool manual = true) {
    auto c = Controller::New(queue, loader, std::move(cfg), Options{clock, manual});
    EXPECT_TRUE(c.has_value());
    reports.attach(**c);
    return std::move(*c);
  }
  // Creates a small file at the row's path and returns the row. A length of 0 stands for an
  // unknown length.
  Track row(const std::string& title, std::int64_t seconds) {
    const std::string p = dir + "/" + title + ".mp3";
    std::ofstream(p) << "audio";
    return Track{p, "Artist", title, "", seconds};
  }
  util::Time now() { return clock->now(); }
  // Plays the deck for d, then stops it.
  void play(int deck, std::chrono::nanoseconds d) {
    // Both times come from the manual clock, so the deck has played for exactly d. The clock is
    // left at the moment of the stop, and a grace period is counted from there.
    ctrl->DeckStarted(deck, now());
    clock->advance(d);
    ctrl->DeckStopped(deck, now());
  }

  std::string dir;
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  std::shared_ptr<playlist::Queue> queue;
  std::shared_ptr<FakeLoader> loader;
  // Declared before ctrl, so it is destroyed after the controller whose callbacks point to it.
  Reports reports;
  std::unique_ptr<Controller> ctrl;
};

TEST_F(AutoAdvance, NeedsAQueueAndALoader) {
  auto a = Controller::New(nullptr, loader, {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "autoadvance: no queue");
  auto b = Controller::New(queue, nullptr, {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "autoadvance: no loader");
  // Values out of range fall back to defaults: no switch becomes one that is on, 1.5 becomes 0.8,
  // and the negative and zero durations become a 4 s grace period and a 3 s command window.
  const Config d = normalize({nullptr, 1.5, -1s, 0s});
  EXPECT_TRUE(d.Enabled && d.Enabled->load());
  EXPECT_EQ(d.MinElapsedFraction, 0.8);
  EXPECT_EQ(d.Grace, 4s);
  EXPECT_EQ(d.CommandWindow, 3s);
  // A fraction within range is kept as given.
  EXPECT_EQ(normalize({nullptr, 0.5, 1s, 1s}).MinElapsedFraction, 0.5);
}

TEST_F(AutoAdvance, WhichStopsAreEndings) {
  struct Case {
    const char* name;
    std::function<void(AutoAdvance&)> run;  // ends with the stop being judged
    std::string skip;                       // empty: the stop counts (a grace period is pending)
  };
  const std::string pausing = "stopped 2m30s into a 3m20s track \u2014 treated as the DJ pausing, not an ending";
  // With the default fraction of 0.8, a 200 s track must play 160 s: 150 s (0.75) is a pause, and
  // exactly 160 s already counts as the end. Without a known length there is nothing to compare,
  // so even 1 s counts.
  const std::vector<Case> cases = {
      {"command 2s before", [](AutoAdvance& t) { t.ctrl->DeckStarted(1, t.now()); t.clock->advance(60s);
                                                  t.ctrl->NoteCommandSent(1); t.clock->advance(2s);
                                                  t.ctrl->DeckStopped(1, t.now()); },
       std::string(kSkipOwnCommand)},
      {"command 3s before", [](AutoAdvance& t) { t.ctrl->DeckStarted(1, t.now()); t.clock->advance(60s);
                                                  // A gap of exactly 3 s is already outside the
                                                  // command window, so this stop is not put down to
                                                  // the Bridge's own command.
                                                  t.ctrl->NoteCommandSent(1); t.clock->advance(3s);
                                                  t.ctrl->DeckStopped(1, t.now()); },
       ""},
      {"never started", [](AutoAdvance& t) { t.ctrl->DeckStopped(1, t.now()); }, std::string(kSkipNeverPlayed)},
      {"150s of 200s", [](AutoAdvance& t) { t.ctrl->NoteLoaded(1, t.row("A", 200)); t.play(1, 150s); }, pausing},
      {"160s of 200s", [](AutoAdvance& t) { t.ctrl->NoteLoaded(1, t.row("A", 200)); t.play(1, 160s); }, ""},
      {"not loaded by the Bridge", [](AutoAdvance& t) { t.play(1, 1s); }, ""},
      {"row of unknown length", [](AutoAdvance& t) { t.ctrl->NoteLoaded(1, t.row("A", 0)); t.play(1, 1s); }, ""},
      {"switched off", [](AutoAdvance& t) { t.ctrl->SetEnabled(false); t.play(1, 300s); }, std::string(kSkipOff)},
  };
  for (const Case& c : cases) {
    // A new controller for each case, so that played time, loaded rows and sent commands do not
    // carry over.
    ctrl = make({});
    reports.take();
    c.run(*this);
    const auto got = reports.take();
    if (c.skip.empty()) {
      EXPECT_TRUE(got.empty()) << c.name;
      // The clock has not moved since the stop, so the grace period must end at now plus the
      // default 4 s.
      EXPECT_EQ(ctrl->TEST_PendingAt(1), now().add(4s)) << c.name;
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{"skip 1: " + c.skip})) << c.name;
      // A zero time means that no grace period is pending on the deck.
      EXPECT_TRUE(ctrl->TEST_PendingAt(1).isZero()) << c.name;
    }
  }
}

TEST_F(AutoAdvance, PlayingTimeCountsAcrossPauses) {
  ASSERT_TRUE(queue->Write({row("Next", 100)}));
  ctrl->NoteLoaded(1, row("A", 200));
  // 100 of 200 s is 0.5, below the 0.8 needed, but the time is kept for the next stop.
  play(1, 100s);
  EXPECT_EQ(reports.take(), (std::vector<std::string>{
                                "skip 1: stopped 1m40s into a 3m20s track \u2014 treated as the DJ pausing, not an ending"}));
  clock->advance(10s);
  play(1, 60s);  // 160 s played in all: the track ended
  EXPECT_TRUE(reports.take().empty());
  clock->advance(4s);
  // Ends the grace periods that are due and runs the advance on this thread, so its report is
  // there on return.
  ctrl->TEST_FireDue();
  EXPECT_EQ(reports.take(), (std::vector<std::string>{"advance 1: Next"}));
  // The new row counts from zero.
  play(1, 70s);
  // 70 of 100 s is 0.7, so this is a pause. Had the 160 s of the previous row been carried over,
  // the stop would have counted as an ending. The length shows that the controller noted the row
  // it loaded itself.
  EXPECT_EQ(reports.take(), (std::vector<std::string>{
                                "skip 1: stopped 1m10s into a 1m40s track \u2014 treated as the DJ pausing, not an ending"}));
}

TEST_F(AutoAdvance, GracePeriod) {
  const Track next = row("Next", 100);
  ASSERT_TRUE(queue->Write({next}));
  // Started again 3 s after the stop: the DJ keeps control.
  play(1, 10s);
  clock->advance(3s);
  ctrl->DeckStarted(1, now());
  // Goes well past the 4 s deadline, so the advance would run now if the new start had not called
  // it off.
  clock->advance(10s);
  ctrl->TEST_FireDue();
  EXPECT_EQ(reports.take(), (std::vector<std::string>{"skip 1: " + std::string(kSkipStartedAgain)}));
  EXPECT_TRUE(loader->calls().empty());
  // 5 s after: the advance came first, onto the deck that stopped.
  clock->advance(10s);
  play(3, 10s);
  clock->advance(4s);
  ctrl->TEST_FireDue();
  clock->advance(1s);
  // The start comes too late to undo anything: the last report must still be the advance.
  ctrl->DeckStarted(3, now());
  const auto got = reports.take();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "advance 3: Next");
  ASSERT_EQ(loader->calls().size(), 1u);
  EXPECT_EQ(loader->calls()[0], (std::pair<int, Track>{3, next}));
}

TEST_F(AutoAdvance, AdvanceTakesTheHeadOfTheQueue) {
  const Track a = row("A", 100), b = row("B", 100);
  ASSERT_TRUE(queue->Write({a, b}));
  play(2, 200s);
  clock->advance(4s);
  ctrl->TEST_FireDue();
  EXPECT_EQ(reports.take(), (std::vector<std::string>{"advance 2: A"}));
  // The row leaves the queue file once its load has succeeded.
  EXPECT_EQ(*queue->Read(), (std::vector<Track>{b}));
  // A failed load leaves the queue as it was.
  loader->answer(util::fail("midi: no load confirmation"));
  // Deck 2 now holds A, 100 s long, so 200 s of playing is well past the 80 s needed.
  play(2, 200s);
  clock->advance(4s);
  ctrl->TEST_FireDue();
  EXPECT_EQ(reports.take(), (std::vector<std::string>{"advance 2: B: midi: no load confirmation"}));
  EXPECT_EQ(*queue->Read(), (std::vector<Track>{b}));
  // Nothing left.
  ASSERT_TRUE(queue->Write({}));
  play(2, 200s);
  clock->advance(4s);
  ctrl->TEST_FireDue();
  EXPECT_EQ(reports.take(), (std::vector<std::string>{"skip 2: the queue is empty"}));
}

TEST_F(AutoAdvance, UnreadableQueue) {
  // A directory where the queue file should be makes the read fail, whatever the user's
  // permissions.
  fs::create_directories(queue->Path());
  play(1, 10s);
  clock->advance(4s);
  ctrl->TEST_FireDue();
  const auto got = reports.take();
  ASSERT_EQ(got.size(), 1u);
  // The title is empty because no row could be read. The failure is reported as an advance with an
  // error, not as a skip. Only the start is compared, as the rest depends on the system's wording.
  EXPECT_TRUE(got[0].starts_with("advance 1: : autoadvance: cannot read the queue: read " + queue->Path()))
      << got[0];
}

TEST_F(AutoAdvance, SwitchingOffOrStoppingDuringTheGracePeriod) {
  ASSERT_TRUE(queue->Write({row("A", 100)}));
  // Pending: dropped silently.
  play(1, 10s);
  ctrl->SetEnabled(false);
  clock->advance(5s);
  // The deadline has passed, so a grace period still pending would advance here and leave a
  // report.
  ctrl->TEST_FireDue();
  EXPECT_TRUE(reports.take().empty());
  ctrl->SetEnabled(true);
  // Already fired: the advance finds auto-advance off, or the controller stopped.
  struct Case {
    std::function<void(Controller&)> during;
    std::string skip;
  };
  for (const Case& c : std::vector<Case>{{[](Controller& x) { x.SetEnabled(false); }, std::string(kSkipOffInGrace)},
                                         {[](Controller& x) { x.Stop(); }, std::string(kSkipStoppedInGrace)}}) {
    ctrl = make({});
    play(1, 10s);
    clock->advance(4s);
    // The function passed in runs after the grace period has ended but before the advance checks
    // its conditions, which makes this narrow race repeatable.
    ctrl->TEST_FireDue([&](int) { c.during(*ctrl); });
    EXPECT_EQ(reports.take(), (std::vector<std::string>{"skip 1: " + c.skip}));
  }
  EXPECT_TRUE(loader->calls().empty());
}

TEST_F(AutoAdvance, StartAfterTheGracePeriodEndedButBeforeTheAdvanceLooked) {
  ASSERT_TRUE(queue->Write({row("A", 100)}));
  play(1, 10s);
  clock->advance(4s);
  // Same gap as above, now with the deck started again: the start must win even though the grace
  // period is over.
  ctrl->TEST_FireDue([&](int deck) { ctrl->DeckStarted(deck, now()); });
  EXPECT_EQ(reports.take(), (std::vector<std::string>{"skip 1: " + std::string(kSkipStartedAgain)}));
  EXPECT_TRUE(loader->calls().empty());
  EXPECT_EQ(queue->Read()->size(), 1u);
}

TEST_F(AutoAdvance, SwitchingOffAndStoppingCancelALoadUnderWay) {
  for (bool stopping : {false, true}) {
    ctrl = make({});
    // A new loader clears the cancelled flag of the previous round. The controller has to be made
    // again after it to use it.
    loader = std::make_shared<FakeLoader>();
    ctrl = make({});
    ASSERT_TRUE(queue->Write({row("A", 100), row("B", 100)}));
    // The hold is never released in this test, so only cancelling the context can end the load.
    loader->hold(true);
    play(1, 10s);
    clock->advance(4s);
    // TEST_FireDue does not return while the load is held, so it needs its own thread.
    std::jthread firing([&] { ctrl->TEST_FireDue(); });
    loader->waitRunning();
    if (stopping) {
      ctrl->Stop();  // returns once the load has ended
    } else {
      ctrl->SetEnabled(false);
    }
    // The report may come after the load ends, so the thread must finish before the results are
    // read.
    firing.join();
    EXPECT_TRUE(loader->cancelled()) << stopping;
    const auto got = reports.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "advance 1: A: context canceled");
    // Both rows are still there: a cancelled load does not use up the head of the queue.
    EXPECT_EQ(queue->Read()->size(), 2u);
  }
}

TEST_F(AutoAdvance, ListWrittenDuringAnAdvanceIsKept) {
  const Track a = row("A", 100), b = row("B", 100), x = row("X", 100), y = row("Y", 100);
  ASSERT_TRUE(queue->Write({a, b}));
  loader->hold(true);
  play(1, 10s);
  clock->advance(4s);
  std::jthread firing([&] { ctrl->TEST_FireDue(); });
  loader->waitRunning();
  ASSERT_TRUE(queue->Write({x, y}));  // the web app prepared a new list meanwhile
  loader->hold(false);
  firing.join();
  EXPECT_EQ(reports.take(), (std::vector<std::string>{"advance 1: A"}));
  // A was loaded from the old list, so finishing its load must not take X off the new one.
  EXPECT_EQ(*queue->Read(), (std::vector<Track>{x, y}));
}

TEST_F(AutoAdvance, GracePeriodOnItsOwnTimer) {
  ASSERT_TRUE(queue->Write({row("A", 100)}));
  Config cfg;
  cfg.Grace = 20ms;
  // This test runs on the system clock, so now() and play(), which use the manual clock, cannot be
  // called from here on.
  clock.reset();
  ctrl = Controller::New(queue, loader, cfg, Options{util::systemClock(), false}).value();
  reports.attach(*ctrl);
  const util::Time t = util::systemClock()->now();
  // The times are passed in, so a start dated 200 s back gives a long play without waiting. Only
  // the 20 ms grace period passes in real time.
  ctrl->DeckStarted(4, t.add(-200s));
  ctrl->DeckStopped(4, t);
  reports.waitFor(1);
  EXPECT_EQ(reports.take(), (std::vector<std::string>{"advance 4: A"}));
  ctrl->Stop();
  // A second Stop must return as well, and not hang or crash.
  ctrl->Stop();
}

}  // namespace
}  // namespace bridge::adapters::midi::autoadvance
