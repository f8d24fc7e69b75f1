// Turning readings of a VirtualDJ deck into the Bridge's playback events: the
// furthest position kept per track, the end-of-track judgement, the same song
// under a new path, and the differences between two readings. Pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/model.h"

namespace bridge::adapters::virtualdj {

// The furthest play position seen for the track a deck holds.
struct DeckPeak {
  std::string path;  // the track's file path; empty when the deck holds none
  double pos = 0;    // furthest position seen, seconds
  double dur = 0;    // the track's length, the last positive value seen
  bool heard = false;  // heard at some time since the deck last started playing it
  bool operator==(const DeckPeak&) const = default;
};

// The peak after the reading next (previous is the reading before it): kept and
// raised while the same file stays on the deck and stays heard or silent, begun
// anew for another file, when the deck goes from not heard to heard, or when a heard
// deck runs again from well before its peak (a replay); emptied when the deck holds no
// track. A playhead parked at the start (VirtualDJ's reset at the end) keeps the peak.
DeckPeak notePeak(const DeckPeak& peak, const core::DeckSnapshot& previous, const core::DeckSnapshot& next);

// previous with its position raised to the peak (and its length filled from it)
// when the peak belongs to its track: a track VirtualDJ rewound to its start after
// playing it out is still judged by how far it got.
core::DeckSnapshot repairResetPlayhead(const DeckPeak& peak, const core::DeckSnapshot& previous);

// The same song reappeared under another path: same title (not empty) and artist,
// ignoring case and surrounding white space, and the position did not jump back
// by more than 2 seconds.
bool rePathed(const core::DeckSnapshot& previous, const core::DeckSnapshot& next);

// Whether next keeps previous's upcoming-list item and song: both hold a track
// and it is the same file, or the same song under a new path.
bool keepsVenueIDs(const core::DeckSnapshot& previous, const core::DeckSnapshot& next);

// The judgement of a heard track that stopped being heard (or was replaced).
struct EndJudgement {
  core::EventType type;  // TRACK_ENDED or TRACK_STOPPED
  std::string reason;    // near_end, incoming_near_end, automix_played_most, pulled_early
  core::DataMap data;    // positionSec, durationSec, remainingSec, thresholdSec, automix
  bool operator==(const EndJudgement&) const = default;
};

// How a heard track ended, judged from the reading before and after it.
EndJudgement endOfTrack(bool automix, const core::DeckSnapshot& previous, const core::DeckSnapshot& next);

// TRACK_STOPPED ("not_heard") for a deck that ran without being heard and stopped with
// its track still on it: nobody heard it, so it never counts as played.
std::optional<core::Event> unheardStop(const DeckPeak& peak, const core::DeckSnapshot& previous,
                                       const core::DeckSnapshot& next);

// A deck event built from one reading.
core::Event deckEvent(std::string_view type, const core::DeckSnapshot& s);

// The events that tell the change from previous to next, in order.
std::vector<core::Event> diffDeck(bool automix, const core::DeckSnapshot& previous, const core::DeckSnapshot& next);

// When the poll task runs its next pass: at once when a tick fell due while the
// last pass ran (further missed ticks dropped), else at the next tick.
struct TickPlan {
  bool runNow = false;
  std::chrono::steady_clock::time_point next;  // the tick after this one
};
TickPlan planNextTick(std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::duration interval);

}  // namespace bridge::adapters::virtualdj
