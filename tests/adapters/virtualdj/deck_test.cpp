#include "adapters/virtualdj/deck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bridge::adapters::virtualdj {
namespace {

using core::DeckSnapshot;
using core::Event;

// A reading of deck "1": a track at path (none when path is null) at pos of len,
// heard or not.
DeckSnapshot reading(const char* path, double pos, double len, bool heard, bool manual = false,
                     const char* title = "Song", const char* artist = "Band") {
  DeckSnapshot s;
  s.ID = "1";
  if (path == nullptr) {
    s.State = "Empty";
    s.Confidence = {"high", {"loaded=no"}};
    return s;
  }
  core::Track t;
  t.Title = title;
  t.Artist = artist;
  t.FilePath = path;
  t.DurationSec = static_cast<std::int64_t>(len);
  s.Track = t;
  s.DurationSec = len;
  s.PlayPositionSec = pos;
  s.Manual = manual;
  s.OnAir = heard;
  s.State = heard ? "Audible" : "Loaded";
  s.Confidence = heard ? core::Confidence{"high", {"is_audible=yes"}}
                       : core::Confidence{"high", {"loaded=yes", "is_audible=no"}};
  return s;
}

// A reading of a deck that runs without being heard.
DeckSnapshot playing(const char* path, double pos, double len) {
  DeckSnapshot s = reading(path, pos, len, false);
  s.State = "Playing";
  s.Confidence = core::Confidence{"high", {"loaded=yes", "is_audible=no", "play=yes"}};
  return s;
}

std::vector<std::string> typesOf(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Type);
  return out;
}

double num(const core::DataMap& d, const char* key) { return std::get<double>(d.at(key)); }

TEST(EndOfTrack, Rules) {
  struct Case {
    const char* name;
    bool automix;
    DeckSnapshot previous;
    DeckSnapshot next;
    const char* type;
    const char* reason;
  } cases[] = {
      {"stops 1.5 s before its end", false, reading("a", 198.5, 200, true), reading("a", 198.5, 200, false),
       "TRACK_ENDED", "near_end"},
      {"exactly 2 s left", false, reading("a", 198, 200, true), reading("a", 198, 200, false), "TRACK_ENDED",
       "near_end"},
      {"the incoming reading is near its end", false, reading("a", 100, 200, true), reading("b", 199, 200, true),
       "TRACK_ENDED", "incoming_near_end"},
      {"rewound to the start after play: the fresh reading is not judged", false, reading("a", 30, 200, true),
       reading("a", 0.02, 2, false), "TRACK_STOPPED", "pulled_early"},
      {"rewound, automix on past half", true, reading("a", 120, 200, true), reading("a", 0, 2, false),
       "TRACK_ENDED", "automix_played_most"},
      {"automix on, most of it played", true, reading("a", 120, 200, true), reading("b", 10, 200, true),
       "TRACK_ENDED", "automix_played_most"},
      {"automix on, under half", true, reading("a", 60, 200, true), reading("b", 10, 200, true), "TRACK_STOPPED",
       "pulled_early"},
      {"automix off, most played", false, reading("a", 120, 200, true), reading("a", 120, 200, false),
       "TRACK_STOPPED", "pulled_early"},
      {"no length known", true, reading("a", 120, 0, true), reading("a", 120, 0, false), "TRACK_STOPPED",
       "pulled_early"},
  };
  for (const auto& c : cases) {
    const EndJudgement j = endOfTrack(c.automix, c.previous, c.next);
    EXPECT_EQ(j.type, c.type) << c.name;
    EXPECT_EQ(j.reason, c.reason) << c.name;
    EXPECT_EQ(std::get<bool>(j.data.at("automix")), c.automix) << c.name;
    EXPECT_DOUBLE_EQ(num(j.data, "thresholdSec"), 2) << c.name;
  }
}

TEST(EndOfTrack, DataRoundedHalfAwayFromZero) {
  struct Case {
    double pos;
    double len;
    double wantPos;
    double wantRemaining;
  } cases[] = {
      {198.5, 200, 198.5, 1.5},
      {198.45, 200, 198.5, 1.6},
      {198.44, 200, 198.4, 1.6},
      {59.95, 200, 60, 140.1},
      {12.25, 12.5, 12.3, 0.3},
  };
  for (const auto& c : cases) {
    const EndJudgement j = endOfTrack(false, reading("a", c.pos, c.len, true), reading("a", c.pos, c.len, false));
    EXPECT_DOUBLE_EQ(num(j.data, "positionSec"), c.wantPos) << c.pos;
    EXPECT_DOUBLE_EQ(num(j.data, "remainingSec"), c.wantRemaining) << c.pos;
    EXPECT_DOUBLE_EQ(num(j.data, "durationSec"), c.len == 12.5 ? 12.5 : c.len) << c.pos;
  }
}

TEST(DiffDeck, Sequences) {
  struct Case {
    const char* name;
    bool automix;
    DeckSnapshot previous;
    DeckSnapshot next;
    std::vector<std::string> want;
  } cases[] = {
      {"loaded by the Bridge", false, reading(nullptr, 0, 0, false), reading("a", 0, 200, false),
       {"TRACK_LOADED"}},
      {"loaded by hand", false, reading(nullptr, 0, 0, false), reading("a", 0, 200, false, true),
       {"MANUAL_TRACK_DETECTED", "TRACK_UNMATCHED"}},
      {"started", false, reading("a", 0, 200, false), reading("a", 0.2, 200, true),
       {"TRACK_STARTED", "TRACK_AUDIBLE"}},
      {"loaded and heard in one step", false, reading(nullptr, 0, 0, false), reading("a", 0.2, 200, true, true),
       {"MANUAL_TRACK_DETECTED", "TRACK_UNMATCHED", "TRACK_STARTED", "TRACK_AUDIBLE"}},
      {"ended", false, reading("a", 198.5, 200, true), reading("a", 198.5, 200, false), {"TRACK_ENDED"}},
      {"paused early with automix on", true, reading("a", 60, 200, true), reading("a", 60, 200, false),
       {"TRACK_STOPPED"}},
      {"unloaded while heard", false, reading("a", 60, 200, true), reading(nullptr, 0, 0, false),
       {"TRACK_UNLOADED"}},
      {"unloaded while silent", false, reading("a", 60, 200, false), reading(nullptr, 0, 0, false),
       {"TRACK_UNLOADED"}},
      {"replaced while both heard", true, reading("a", 120, 200, true), reading("b", 1, 180, true, false, "Other"),
       {"TRACK_ENDED", "TRACK_LOADED", "TRACK_STARTED", "TRACK_AUDIBLE"}},
      {"replaced by hand while silent", false, reading("a", 10, 200, false),
       reading("b", 0, 180, false, true, "Other"), {"MANUAL_TRACK_DETECTED", "TRACK_UNMATCHED"}},
      {"same song under a new path", false, reading("C:\\a.mp3", 50, 200, true),
       reading("D:\\a.mp3", 49, 200, true), {}},
      {"same path, other spelling", false, reading("C:/Music/a.mp3", 50, 200, true),
       reading("c:\\music\\A.mp3", 51, 200, true), {}},
      {"nothing changed", false, reading("a", 50, 200, true), reading("a", 50.2, 200, true), {}},
      {"still empty", false, reading(nullptr, 0, 0, false), reading(nullptr, 0, 0, false), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(typesOf(diffDeck(c.automix, c.previous, c.next)), c.want) << c.name;
}

TEST(DiffDeck, EventFields) {
  DeckSnapshot prev = reading("a", 120, 200, true);
  prev.VenuePlaylistItemID = "item-1";
  prev.VenueSongID = "song-1";
  DeckSnapshot next = reading("b", 1, 180, true, false, "Other");
  next.VenuePlaylistItemID = "item-2";
  const auto events = diffDeck(true, prev, next);
  ASSERT_EQ(events.size(), 4u);
  // The end is told from the reading before the change, with its reason and data.
  EXPECT_EQ(events[0].State, "Audible");
  EXPECT_EQ(events[0].Track->FilePath, "a");
  EXPECT_EQ(events[0].VenuePlaylistItemID, "item-1");
  EXPECT_EQ(events[0].VenueSongID, "song-1");
  EXPECT_EQ(events[0].Reason, "automix_played_most");
  EXPECT_DOUBLE_EQ(num(events[0].Data, "remainingSec"), 80);
  EXPECT_EQ(events[1].Track->FilePath, "b");
  EXPECT_EQ(events[1].VenuePlaylistItemID, "item-2");
  EXPECT_EQ(events[1].Deck, "1");
  ASSERT_TRUE(events[1].Confidence.has_value());
  EXPECT_EQ(events[1].Confidence->Evidence, std::vector<std::string>{"is_audible=yes"});

  // A paused track: the automix rule never applies, and the data says so.
  const auto paused = diffDeck(true, reading("a", 150, 200, true), reading("a", 150, 200, false));
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].Reason, "pulled_early");
  EXPECT_FALSE(std::get<bool>(paused[0].Data.at("automix")));

  // An unloaded deck's event carries no track.
  const auto unloaded = diffDeck(false, reading("a", 60, 200, true), reading(nullptr, 0, 0, false));
  ASSERT_EQ(unloaded.size(), 1u);
  EXPECT_FALSE(unloaded[0].Track.has_value());
  EXPECT_EQ(unloaded[0].State, "Empty");
}

// A deck that ran without being heard and stopped: TRACK_STOPPED "not_heard", never an end.
TEST(UnheardStop, OnlyForADeckNobodyHeardThisPlay) {
  const DeckPeak unheard{"a", 199.9, 200, false};
  auto stopped = unheardStop(unheard, playing("a", 199.9, 200), reading("a", 200, 200, false));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->Type, "TRACK_STOPPED");
  EXPECT_EQ(stopped->Reason, "not_heard");
  EXPECT_EQ(stopped->State, "Playing");
  EXPECT_TRUE(diffDeck(false, playing("a", 199.9, 200), reading("a", 200, 200, false)).empty());

  // Heard earlier in this play (then faded out): its end was already told.
  EXPECT_FALSE(unheardStop(DeckPeak{"a", 199.9, 200, true}, playing("a", 199.9, 200), reading("a", 200, 200, false)));
  // Still running, now heard, or another track: no stop.
  EXPECT_FALSE(unheardStop(unheard, playing("a", 100, 200), playing("a", 100.2, 200)));
  EXPECT_FALSE(unheardStop(unheard, playing("a", 100, 200), reading("a", 100.2, 200, true)));
  EXPECT_FALSE(unheardStop(unheard, playing("a", 100, 200), reading("b", 0, 180, false, false, "Other")));
}

TEST(Peak, NoteAndRepair) {
  struct Case {
    const char* name;
    DeckPeak peak;
    DeckSnapshot previous;
    DeckSnapshot next;
    DeckPeak want;
  } cases[] = {
      // The peak also records whether the deck was heard during this play.
      {"same track further on", {"a", 50, 200, true}, reading("a", 50, 200, true), reading("a", 60, 200, true),
       {"a", 60, 200, true}},
      {"same track, position went back", {"a", 198, 200, true}, reading("a", 198, 200, true),
       reading("a", 0, 200, false), {"a", 198, 200, true}},
      {"length unknown keeps the last one", {"a", 50, 200, true}, reading("a", 50, 200, true),
       reading("a", 55, 0, true), {"a", 55, 200, true}},
      {"another track", {"a", 198, 200}, reading("a", 198, 200, false), reading("b", 3, 180, false), {"b", 3, 180}},
      {"no track", {"a", 198, 200}, reading("a", 198, 200, false), reading(nullptr, 0, 0, false), {}},
      {"heard again: a new play begins", {"a", 200, 200, true}, reading("a", 0, 200, false),
       reading("a", 0.4, 200, true), {"a", 0.4, 200, true}},
      // A replay while heard: restarted from near the end, running again from the top.
      {"replayed from the top", {"a", 198.5, 200, true}, reading("a", 0.3, 200, true), reading("a", 0.8, 200, true),
       {"a", 0.8, 200, true}},
      {"the first reading after the jump back keeps the peak", {"a", 198.5, 200, true},
       reading("a", 198.5, 200, true), reading("a", 0.7, 200, true), {"a", 198.5, 200, true}},
      {"parked at the start after the end keeps the peak", {"a", 199.5, 200, true}, reading("a", 0, 200, true),
       reading("a", 0.2, 200, true), {"a", 199.5, 200, true}},
      {"a small step back is no replay", {"a", 120, 200, true}, reading("a", 119, 200, true),
       reading("a", 119.5, 200, true), {"a", 120, 200, true}},
      {"started unheard: not heard", {}, reading("a", 10, 200, false), playing("a", 10.2, 200),
       {"a", 10.2, 200, false}},
      {"heard earlier in this play stays heard", {"a", 50, 200, true}, reading("a", 50, 200, true),
       playing("a", 50.2, 200), {"a", 50.2, 200, true}},
      {"a new play from a stop starts unheard", {"a", 50, 200, true}, reading("a", 50, 200, false),
       playing("a", 50.2, 200), {"a", 50.2, 200, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(notePeak(c.peak, c.previous, c.next), c.want) << c.name;

  const DeckPeak peak{"C:\\a.mp3", 198.8, 200};
  DeckSnapshot rewound = reading("c:/A.mp3", 0, 0, true);
  const DeckSnapshot repaired = repairResetPlayhead(peak, rewound);
  EXPECT_DOUBLE_EQ(repaired.PlayPositionSec, 198.8);
  EXPECT_DOUBLE_EQ(repaired.DurationSec, 200);
  const DeckSnapshot other = reading("b", 3, 180, true);
  EXPECT_EQ(repairResetPlayhead(peak, other), other);
  const DeckSnapshot further = reading("C:\\a.mp3", 199.5, 200, true);
  EXPECT_EQ(repairResetPlayhead(peak, further), further);
}

TEST(Peak, PlayheadResetAfterTheEndStillEndsNearTheEnd) {
  // VirtualDJ put the playhead back to 0 in the same step as the track fell silent.
  DeckPeak peak{"a", 198.8, 200};
  const DeckSnapshot previous = reading("a", 0, 200, true);
  const DeckSnapshot next = reading("a", 0, 200, false);
  const auto events = diffDeck(false, repairResetPlayhead(peak, previous), next);
  ASSERT_EQ(typesOf(events), std::vector<std::string>{"TRACK_ENDED"});
  EXPECT_EQ(events[0].Reason, "near_end");
}

TEST(Peak, ReplayedSongPausedEarlyIsNotPlayedToTheEnd) {
  // The song played to its end; VirtualDJ rewound it; the DJ plays it again and
  // pauses it at 45 s. The earlier play's peak must not make this an end.
  DeckPeak peak{"a", 200, 200};
  DeckSnapshot prev = reading("a", 0, 200, false);
  DeckSnapshot next = reading("a", 0.3, 200, true);
  EXPECT_EQ(typesOf(diffDeck(false, repairResetPlayhead(peak, prev), next)),
            (std::vector<std::string>{"TRACK_STARTED", "TRACK_AUDIBLE"}));
  peak = notePeak(peak, prev, next);
  prev = next;
  next = reading("a", 45, 200, true);
  peak = notePeak(peak, prev, next);
  prev = next;
  next = reading("a", 45, 200, false);
  const auto events = diffDeck(false, repairResetPlayhead(peak, prev), next);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "TRACK_STOPPED");
  EXPECT_EQ(events[0].Reason, "pulled_early");
  EXPECT_DOUBLE_EQ(num(events[0].Data, "positionSec"), 45);
}

TEST(RePathed, Table) {
  struct Case {
    const char* name;
    DeckSnapshot previous;
    DeckSnapshot next;
    bool want;
  } cases[] = {
      {"same song", reading("C:\\a.mp3", 50, 200, true), reading("D:\\a.mp3", 50.2, 200, true), true},
      {"title in other case and spaces", reading("x", 50, 200, true, false, " Song ", "Band"),
       reading("y", 48, 200, true, false, "SONG", " band"), true},
      {"jumped back more than 2 s", reading("x", 50, 200, true), reading("y", 47.9, 200, true), false},
      {"jumped back exactly 2 s", reading("x", 50, 200, true), reading("y", 48, 200, true), true},
      {"empty title", reading("x", 50, 200, true, false, " "), reading("y", 50, 200, true, false, " "), false},
      {"other artist", reading("x", 50, 200, true, false, "Song", "A"),
       reading("y", 50, 200, true, false, "Song", "B"), false},
      {"no track before", reading(nullptr, 0, 0, false), reading("y", 50, 200, true), false},
  };
  for (const auto& c : cases) EXPECT_EQ(rePathed(c.previous, c.next), c.want) << c.name;
}

TEST(VenueIDs, KeptForTheSameFileAndTheSameSongUnderANewPath) {
  struct Case {
    const char* name;
    DeckSnapshot previous;
    DeckSnapshot next;
    bool want;
  } cases[] = {
      {"same file", reading("C:\\a.mp3", 10, 200, true), reading("c:/A.mp3", 11, 200, true), true},
      {"same song, new path", reading("C:\\a.mp3", 10, 200, true), reading("D:\\a.mp3", 11, 200, true), true},
      {"other song", reading("C:\\a.mp3", 10, 200, true), reading("D:\\b.mp3", 0, 200, true, false, "B"), false},
      {"path not read", reading("C:\\a.mp3", 10, 200, true), reading("", 11, 200, true), true},
      {"deck emptied", reading("C:\\a.mp3", 10, 200, true), reading(nullptr, 0, 0, false), false},
  };
  for (const auto& c : cases) EXPECT_EQ(keepsVenueIDs(c.previous, c.next), c.want) << c.name;
}

TEST(PollTicks, MissedTicksAreDropped) {
  using namespace std::chrono;
  const steady_clock::time_point t0{};
  const auto ms = [&](int n) { return t0 + milliseconds(n); };
  struct Case {
    int due;
    int now;
    bool runNow;
    int next;
  } cases[] = {
      {200, 150, false, 200},  // the pass ended before the next tick
      {200, 200, true, 400},   // the tick fell due as the pass ended
      {200, 390, true, 400},   // one tick missed: run at once, then back on the beat
      {200, 1050, true, 1200}, // four ticks missed: one pass, the rest dropped
  };
  for (const auto& c : cases) {
    const TickPlan p = planNextTick(ms(c.due), ms(c.now), milliseconds(200));
    EXPECT_EQ(p.runNow, c.runNow) << c.now;
    EXPECT_EQ(p.next, ms(c.next)) << c.now;
  }
}

}  // namespace
}  // namespace bridge::adapters::virtualdj
