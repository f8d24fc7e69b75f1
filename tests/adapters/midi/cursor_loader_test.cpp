// The cursor loader with recorded keys and scripted confirmers: what it presses and
// in which order, the confirmation note, the identity check, every failure with its
// text and whether it leaves loading stopped until the queue is handed over again;
// the confirmers on a real feedback listener and a djay library database written
// with the sqlite3 library, and the race between them.
#include "adapters/midi/cursor_loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <thread>

#include "fakes.h"
#include "midi_standin/djay_db.h"

namespace bridge::adapters::midi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Keys;
using testing::Scripted;

// Checks the loader's sequence and the confirmers it relies on. Once armed, a load moves the
// selection down if an earlier load has been made, presses load, waits for a confirmation,
// compares any track it names with the queue row, and only then cues and plays. A failure that
// leaves the selection in doubt is kept in Desynced and blocks further loads until Arm is called.
// A confirmer hands out one expectation per deck, taken before the load and released with cancel;
// the race joins several such confirmers into one.
const Confirmation kMidi{"midiFeedback", "", "", "", 0};
// The reference song for the tests: its title, its Windows path and its length of 196 seconds are
// what confirmations are compared with.
const playlist::Track kRow{"C:\\Music\\Lantern Creek.mp3", "The Marlowes", "Lantern Creek", "", 196};
// A 50ms limit for the confirmation, which also appears in the error texts, and 1ms for the
// selection to settle.
const CursorLoaderOptions kQuick{50ms, 1ms};
const util::Context ctx;

// The loader is given a plain pointer to keys, so the caller's Keys must outlive it; the confirmer
// is shared, which lets a test go on queueing answers. Returns null if the loader could not be
// made.
std::unique_ptr<CursorLoader> loaderFor(Keys& keys, std::shared_ptr<loadConfirmer> c,
                                        CursorLoaderOptions opts = kQuick) {
  auto l = CursorLoader::New(&keys, std::move(c), opts);
  EXPECT_TRUE(l.has_value());
  return l ? std::move(*l) : nullptr;
}

TEST(CursorLoader, NeedsKeysAndConfirmations) {
  Keys keys;
  auto a = CursorLoader::New(nullptr, std::make_shared<Scripted>());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "midi: cursor loader needs an adapter");
  auto b = CursorLoader::New(&keys, nullptr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(),
            "midi: cursor loader needs load confirmations \u2014 continuous play on this tier is not safe without them");
  auto c = CursorLoader::New(&keys, std::make_shared<Scripted>());
  ASSERT_TRUE(c);
  // A new loader starts unarmed, so it cannot load before the queue is handed over.
  EXPECT_FALSE((*c)->Armed());
  // Other tests pass their own times, so the defaults are pinned here.
  EXPECT_EQ(CursorLoaderOptions().timeout, 5s);
  EXPECT_EQ(CursorLoaderOptions().settle, 120ms);
}

TEST(CursorLoader, NothingBeforeTheQueueIsHandedOver) {
  Keys keys;
  auto l = loaderFor(keys, std::make_shared<Scripted>());
  auto st = l->LoadAndPlay(ctx, 1, kRow);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "midi: not loading \"Lantern Creek\" \u2014 the queue has not been handed over yet. Import the queue file "
            "in your DJ software and select the first row");
  // The refusal comes before any press, so the DJ's selection and decks are left as they were.
  EXPECT_TRUE(keys.presses().empty());
}

TEST(CursorLoader, FirstLoadTakesTheSelectedRowThenMovesDownEachTime) {
  Keys keys;
  auto confirm = std::make_shared<Scripted>();
  for (int i = 0; i < 3; ++i) confirm->next(kMidi);
  auto l = loaderFor(keys, confirm);
  l->Arm();
  ASSERT_TRUE(l->LoadAndPlay(ctx, 1, kRow));
  EXPECT_EQ(keys.presses(), (std::vector<std::string>{"load 1", "cue 1", "play 1"}));
  const auto events = keys.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, core::event::kTrackLoaded);
  EXPECT_EQ(events[0].Deck, "1");
  EXPECT_EQ(events[0].Message, "confirmed by midiFeedback");
  EXPECT_EQ(events[0].Data.at("source"), core::DataValue(std::string("midiFeedback")));
  // The load light says only that something was loaded, so the title stays empty.
  EXPECT_EQ(events[0].Data.at("confirmedTitle"), core::DataValue(std::string()));
  keys.clear();
  ASSERT_TRUE(l->LoadAndPlay(ctx, 2, kRow));
  // The selection is one for all decks, so a load on deck 2 moves down from the row that deck 1
  // took.
  EXPECT_EQ(keys.presses(), (std::vector<std::string>{"down", "load 2", "cue 2", "play 2"}));
  EXPECT_EQ(l->Loaded(), 2);
  // Arming again starts from the row the DJ selected.
  l->Arm();
  keys.clear();
  ASSERT_TRUE(l->LoadAndPlay(ctx, 1, kRow));
  // No "down" comes first, although two loads went before: arming resets the position.
  EXPECT_EQ(keys.presses().front(), "load 1");
  // The expectation is cancelled after a successful load too, once for each of the three loads.
  EXPECT_EQ(confirm->cancels(), 3);
}

TEST(CursorLoader, UnconfirmedLoadStopsLoadingUntilArmedAgain) {
  struct Case {
    // The sources are named in the error text. With djayLibrary among them, the text adds the hint
    // about starting a track as soon as it is loaded.
    std::vector<std::string> sources;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {{"midiFeedback"}, "midiFeedback \u2014 continuous play has stopped rather than play whatever that deck was "
                         "holding."},
      {{"midiFeedback", "djayLibrary"},
       "midiFeedback and djayLibrary \u2014 continuous play has stopped rather than play whatever that deck was "
       "holding. If you have turned off your DJ software's setting that starts a track as soon as it is loaded, "
       "turning it back on is the most likely fix."},
  };
  for (const Case& c : cases) {
    Keys keys;
    auto confirm = std::make_shared<Scripted>(c.sources);
    confirm->next(std::nullopt);
    auto l = loaderFor(keys, confirm);
    l->Arm();
    auto st = l->LoadAndPlay(ctx, 2, kRow);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "midi: no load confirmation for \"Lantern Creek\" on deck 2 after 50ms, listening on " + c.tail);
    // This code marks errors raised after the load note went out, so that a caller can tell an
    // unknown outcome from a load that never happened.
    EXPECT_TRUE(st.error().is(kLoadSentCode));
    // Neither cue nor play follows, since the deck may still hold another song.
    EXPECT_EQ(keys.presses(), (std::vector<std::string>{"load 2"}));
    EXPECT_FALSE(confirm->reserved(2));

    keys.clear();
    // The refused load below does not use up this answer; it serves the load after Arm.
    confirm->next(kMidi);
    st = l->LoadAndPlay(ctx, 2, kRow);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(
        "midi: not loading \"Lantern Creek\" \u2014 the DJ software did not confirm loading \"Lantern Creek\" within "
        "50ms (listening on "))
        << st.error().message();
    EXPECT_TRUE(st.error().message().ends_with(
        "). Re-import the queue in your DJ software and select the first row to start again"));
    EXPECT_TRUE(keys.presses().empty());
    l->Arm();
    EXPECT_TRUE(l->LoadAndPlay(ctx, 2, kRow));
  }
}

TEST(CursorLoader, WrongSongIsNeverStarted) {
  struct Case {
    Confirmation c;
    std::string shown;
  };
  // The name shown is the title, or without one the last part of the path, split at the backslash:
  // "C:\Music\a.mp3" gives "a.mp3".
  const std::vector<Case> cases = {
      {{"djayLibrary", "U1", "Paper Moon", "C:\\Music\\Paper Moon.mp3", 241}, "Paper Moon"},
      {{"djayLibrary", "U2", "", "C:\\Music\\a.mp3", 0}, "a.mp3"},
  };
  for (const Case& c : cases) {
    Keys keys;
    auto confirm = std::make_shared<Scripted>(std::vector<std::string>{"djayLibrary"});
    confirm->next(c.c);
    confirm->next(kMidi);
    auto l = loaderFor(keys, confirm);
    l->Arm();
    auto st = l->LoadAndPlay(ctx, 1, kRow);
    ASSERT_FALSE(st);
    const std::string mismatch = "your DJ software loaded \"" + c.shown +
                                 "\", not \"Lantern Creek\" \u2014 the library selection is not where the queue expects it";
    EXPECT_EQ(st.error().message(),
              "midi: " + mismatch + " \u2014 continuous play has stopped rather than start the wrong song");
    // Desynced keeps the bare reason, which the error wraps in its own words.
    EXPECT_EQ(l->Desynced(), mismatch);
    EXPECT_EQ(keys.presses(), (std::vector<std::string>{"load 1"}));
    // A wrong song is not reported as loaded.
    EXPECT_TRUE(keys.events().empty());
  }
  // The same file spelled differently is the same song.
  Keys keys;
  auto confirm = std::make_shared<Scripted>();
  // There is no title, so the path decides. It matches kRow's despite the leading space, the
  // forward slashes and the different case.
  confirm->next(Confirmation{"djayLibrary", "U", "", " c:/music/LANTERN CREEK.mp3", 0});
  auto l = loaderFor(keys, confirm);
  l->Arm();
  EXPECT_TRUE(l->LoadAndPlay(ctx, 1, kRow));
}

TEST(CursorLoader, ConfirmationNotes) {
  struct Case {
    Confirmation c;
    std::string note;
  };
  const std::string longer = " (length differs from the queue by 4s \u2014 worth checking the track is the one you meant)";
  // The length is remarked on from a difference of 4s either way, counted as confirmed minus
  // queued: 200 - 196 = 4 and 192 - 196 = -4 are noted, 199 - 196 = 3 is not. A length of 0 means
  // unknown and is not compared. With only an identifier the track is called unnamed; with nothing
  // at all the note has no "as" part.
  const std::vector<Case> cases = {
      {kMidi, "confirmed by midiFeedback"},
      {{"djayLibrary", "U", "Lantern Creek", "", 200.0}, "confirmed by djayLibrary as Lantern Creek" + longer},
      {{"djayLibrary", "U", "Lantern Creek", "", 199.0}, "confirmed by djayLibrary as Lantern Creek"},
      {{"djayLibrary", "U", "Lantern Creek", "", 192.0},
       "confirmed by djayLibrary as Lantern Creek (length differs from the queue by -4s \u2014 worth checking the "
       "track is the one you meant)"},
      {{"djayLibrary", "U", "Lantern Creek", "", 0}, "confirmed by djayLibrary as Lantern Creek"},
      {{"djayLibrary", "U", "", "", 0}, "confirmed by djayLibrary as an unnamed track"},
  };
  for (const Case& c : cases) EXPECT_EQ(confirmationNote(c.c, kRow), c.note);
  playlist::Track row197 = kRow;
  // Now 200 - 197 = 3, so the remark disappears.
  row197.DurationSec = 197;
  EXPECT_EQ(confirmationNote(cases[1].c, row197), "confirmed by djayLibrary as Lantern Creek");
  playlist::Track unknown = kRow;
  // A queue row of unknown length is not compared either, even though the difference would be 200.
  unknown.DurationSec = 0;
  EXPECT_EQ(confirmationNote(cases[1].c, unknown), "confirmed by djayLibrary as Lantern Creek");
}

TEST(CursorLoader, FailedPresses) {
  struct Case {
    std::string failing;
    std::string message;
    bool desyncs;
    bool loadSent;
  };
  // A failed "down" or "load" leaves the selection in doubt and blocks further loads. A failed cue
  // or play comes after a confirmed load, so the position is still known, but the error says that
  // the load was sent.
  const std::vector<Case> cases = {
      {"down", "midi: could not move the library selection: port gone", true, false},
      {"load 1", "midi: could not load onto deck 1: port gone", true, false},
      {"cue 1", "midi: loaded \"Lantern Creek\" but could not cue deck 1: port gone", false, true},
      {"play 1", "midi: loaded and cued \"Lantern Creek\" but could not start deck 1: port gone", false, true},
  };
  for (const Case& c : cases) {
    Keys keys;
    auto confirm = std::make_shared<Scripted>();
    for (int i = 0; i < 3; ++i) confirm->next(kMidi);
    auto l = loaderFor(keys, confirm);
    l->Arm();
    ASSERT_TRUE(l->LoadAndPlay(ctx, 1, kRow));  // so that the next one moves down first
    keys.failOn(c.failing);
    auto st = l->LoadAndPlay(ctx, 1, kRow);
    ASSERT_FALSE(st) << c.failing;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(st.error().is(kLoadSentCode), c.loadSent) << c.failing;
    EXPECT_EQ(!l->Desynced().empty(), c.desyncs) << c.failing;
    // Whichever press failed, the deck is not left reserved, which would block its next load.
    EXPECT_FALSE(confirm->reserved(1));
  }
}

TEST(CursorLoader, CancelledWhileTheSelectionSettles) {
  Keys keys;
  auto confirm = std::make_shared<Scripted>();
  confirm->next(kMidi);
  // The 10s settle time leaves ample room for the cancellation to arrive during the pause after
  // "down".
  auto l = loaderFor(keys, confirm, CursorLoaderOptions{50ms, 10s});
  l->Arm();
  ASSERT_TRUE(l->LoadAndPlay(ctx, 1, kRow));
  std::stop_source stop;
  std::jthread canceller([&] {
    while (keys.presses().size() < 4) std::this_thread::sleep_for(1ms);
    stop.request_stop();
  });
  // The canceller waits for four presses: load, cue and play from the first load, then the "down"
  // of this one.
  auto st = l->LoadAndPlay(util::Context(stop.get_token()), 1, kRow);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  // The selection has moved without a load, so row and position no longer agree and loading has to
  // stop.
  EXPECT_EQ(l->Desynced(), "the advance was cancelled after the selection had already moved");
}

TEST(CursorLoader, SecondLoadOnTheSameDeckWhileOneIsInFlight) {
  Keys keys;
  auto confirm = std::make_shared<Scripted>();
  // Without an answer the first load stays in flight until it is cancelled or its 10s are up.
  confirm->next(std::nullopt);
  auto l = loaderFor(keys, confirm, CursorLoaderOptions{10s, 1ms});
  l->Arm();
  std::stop_source stop;
  std::jthread first([&] { (void)l->LoadAndPlay(util::Context(stop.get_token()), 3, kRow); });
  while (!confirm->reserved(3)) std::this_thread::sleep_for(1ms);
  auto st = l->LoadAndPlay(ctx, 3, kRow);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "midi: deck 3 already has a load in flight");
  // The refused second load blocks the whole loader, not just deck 3.
  EXPECT_EQ(l->Desynced(), "a load on deck 3 was already outstanding");
  // The thread listens to this stop source and not to its own, so without this line the join at
  // the end of the scope would wait out the 10s.
  stop.request_stop();
}

// ---- The confirmers ----

TEST(Confirmers, FeedbackLoadLight) {
  // No port is opened here; the test passes messages straight to Handle.
  auto fb = FeedbackListener::New({.PortName = "unused"});
  auto c = newMidiConfirmer(fb);
  EXPECT_EQ(c->sources(), (std::vector<std::string>{"midiFeedback"}));
  auto e = c->ExpectLoad(2);
  ASSERT_TRUE(e.ok);
  // A deck takes one expectation at a time; a second is refused until the first is cancelled.
  EXPECT_FALSE(c->ExpectLoad(2).ok);
  // A note-on on the first MIDI channel for deck 2's load note, at full velocity.
  const std::uint8_t light[] = {0x90, static_cast<std::uint8_t>(defaultLoadNote(2)), 127};
  // The light comes before wait is called and still counts, because watching begins with
  // ExpectLoad.
  fb->Handle(light);
  auto got = e.wait(util::Context().withTimeout(5s));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Source, "midiFeedback");
  EXPECT_FALSE(got->Identified());
  e.cancel();
  auto again = c->ExpectLoad(2);
  ASSERT_TRUE(again.ok);
  // The light that answered the first expectation does not answer this one.
  EXPECT_FALSE(again.wait(util::Context().withTimeout(20ms)));
  again.cancel();
}

TEST(Confirmers, DjayHistoryAndTheRace) {
  std::string tmpl = (fs::temp_directory_path() / "bridge-confirm-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string db = dir + "/MediaLibrary.db";
  ASSERT_TRUE(midistandin::CreateDjayLibrary(
      db, {{"U-OLD", "Old Song", "A", "C:\\Music\\old.mp3", "", 100, 0},
           {"U-PAPER", "Paper Moon", "Brandt Holt", "C:\\Music\\Paper Moon.mp3", "", 241, 96}}));
  // This load is older than the expectation below and must not be taken as its answer.
  ASSERT_TRUE(midistandin::AppendDjayLoad(db, {.trackUUID = "U-OLD", .title = "Old Song", .durationSec = 100}));
  auto lib = std::make_shared<djaylib::Library>(db);
  auto fb = FeedbackListener::New({.PortName = "unused"});
  auto race = newRaceConfirmer({newMidiConfirmer(fb), newLibraryConfirmer(lib)});
  EXPECT_EQ(race->sources(), (std::vector<std::string>{"midiFeedback", "djayLibrary"}));

  // No load light: djay's history answers with the newest load since the expectation.
  auto e = race->ExpectLoad(1);
  ASSERT_TRUE(e.ok);
  EXPECT_TRUE(fb->awaiting(1));
  EXPECT_FALSE(race->ExpectLoad(1).ok);  // the feedback member refuses, and releases djay's
  ASSERT_TRUE(midistandin::AppendDjayLoad(db, {.trackUUID = "U-PAPER", .title = "Paper Moon", .durationSec = 241}));
  auto got = e.wait(util::Context().withTimeout(10s));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Source, "djayLibrary");
  EXPECT_EQ(got->TrackUUID, "U-PAPER");
  EXPECT_EQ(got->Title, "Paper Moon");
  // The appended load carries no path, so this one comes from the library entry with the same
  // identifier.
  EXPECT_EQ(got->FilePath, "C:\\Music\\Paper Moon.mp3");
  EXPECT_EQ(got->DurationSec, 241);
  e.cancel();
  EXPECT_FALSE(fb->awaiting(1));

  // The load light first.
  e = race->ExpectLoad(1);
  const std::uint8_t light[] = {0x90, static_cast<std::uint8_t>(defaultLoadNote(1)), 127};
  // No djay load has been added since this expectation began, so only the light can answer.
  fb->Handle(light);
  got = e.wait(util::Context().withTimeout(10s));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Source, "midiFeedback");
  e.cancel();

  // Neither: nothing once the time is up.
  e = race->ExpectLoad(1);
  // Paper Moon is still the newest load in the history, but it predates this expectation and does
  // not count.
  EXPECT_FALSE(e.wait(util::Context().withTimeout(300ms)));
  e.cancel();
  fs::remove_all(dir);
}

TEST(Confirmers, RaceTakesTheFirstConfirmationAndReleasesEveryMember) {
  auto slow = std::make_shared<Scripted>(std::vector<std::string>{"slow"}, 10s);
  auto never = std::make_shared<Scripted>(std::vector<std::string>{"never"});
  auto quick = std::make_shared<Scripted>(std::vector<std::string>{"quick"}, 5ms);
  slow->next(Confirmation{"slow", "", "", "", 0});
  never->next(std::nullopt);
  quick->next(Confirmation{"quick", "", "", "", 0});
  auto race = newRaceConfirmer({slow, never, quick});
  auto e = race->ExpectLoad(4);
  ASSERT_TRUE(e.ok);
  const auto began = std::chrono::steady_clock::now();
  // The context has no time limit, so the race has to return on its own as soon as one member
  // confirms.
  auto got = e.wait(util::Context());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Source, "quick");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 9s);  // the slow member was not waited for
  e.cancel();
  // Three cancels for three members: those that did not win are released as well.
  EXPECT_EQ(slow->cancels() + never->cancels() + quick->cancels(), 3);

  // A member that cannot watch the deck: the ones already prepared are released.
  auto busy = std::make_shared<Scripted>(std::vector<std::string>{"busy"});
  // Holding deck 4 directly makes this member refuse when the race asks for the same deck.
  ASSERT_TRUE(busy->ExpectLoad(4).ok);
  auto first = std::make_shared<Scripted>();
  // The order matters: first is prepared before busy refuses, so there is something to release.
  auto refused = newRaceConfirmer({first, busy})->ExpectLoad(4);
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(first->reserved(4));
}

}  // namespace
}  // namespace bridge::adapters::midi
