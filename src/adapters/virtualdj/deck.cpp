#include "adapters/virtualdj/deck.h"

#include "adapters/virtualdj/protocol.h"
#include "util/unicode.h"

namespace bridge::adapters::virtualdj {
namespace {

constexpr double kNearEndSec = 2;
constexpr double kRewoundSec = 0.05;
constexpr double kJumpBackSec = 2;
// A reading up to this far into the track is a playhead parked at its start.
constexpr double kParkedSec = 0.5;

bool hasPath(const core::DeckSnapshot& s) { return s.Track.has_value() && !s.Track->FilePath.empty(); }

// A track is on the deck and the reading does not say it is empty.
bool isLoaded(const core::DeckSnapshot& s) { return s.Track.has_value() && s.State != core::deck::kEmpty; }

// The deck is playing, heard or not.
bool isRunning(const core::DeckSnapshot& s) { return s.OnAir || s.State == core::deck::kPlaying; }

}  // namespace

DeckPeak notePeak(const DeckPeak& peak, const core::DeckSnapshot& previous, const core::DeckSnapshot& next) {
  if (!hasPath(next)) return DeckPeak{};
  const std::string& path = next.Track->FilePath;
  const bool startsHeard = !previous.OnAir && next.OnAir;
  const bool replayed = previous.OnAir && next.OnAir && next.PlayPositionSec > kParkedSec &&
                        next.PlayPositionSec > previous.PlayPositionSec &&
                        next.PlayPositionSec < peak.pos - kJumpBackSec;
  if (samePath(peak.path, path) && !startsHeard && !replayed) {
    DeckPeak p = peak;
    if (next.PlayPositionSec > p.pos) p.pos = next.PlayPositionSec;
    if (next.DurationSec > 0) p.dur = next.DurationSec;
    p.heard = (isRunning(previous) ? p.heard : false) || next.OnAir;
    return p;
  }
  return DeckPeak{path, next.PlayPositionSec, next.DurationSec, next.OnAir};
}

core::DeckSnapshot repairResetPlayhead(const DeckPeak& peak, const core::DeckSnapshot& previous) {
  if (!previous.Track || !samePath(peak.path, previous.Track->FilePath)) return previous;
  core::DeckSnapshot s = previous;
  if (peak.pos > s.PlayPositionSec) s.PlayPositionSec = peak.pos;
  if (s.DurationSec <= 0 && peak.dur > 0) s.DurationSec = peak.dur;
  return s;
}

bool rePathed(const core::DeckSnapshot& previous, const core::DeckSnapshot& next) {
  if (!previous.Track || !next.Track) return false;
  const std::string_view prevTitle = util::trimSpace(previous.Track->Title);
  if (prevTitle.empty() || !util::equalFold(prevTitle, util::trimSpace(next.Track->Title))) return false;
  if (!util::equalFold(util::trimSpace(previous.Track->Artist), util::trimSpace(next.Track->Artist))) return false;
  return previous.PlayPositionSec <= next.PlayPositionSec + kJumpBackSec;
}

bool keepsVenueIDs(const core::DeckSnapshot& previous, const core::DeckSnapshot& next) {
  if (!previous.Track || !next.Track) return false;
  const std::string& a = previous.Track->FilePath;
  const std::string& b = next.Track->FilePath;
  const bool otherFile = !a.empty() && !b.empty() && !samePath(a, b);
  return !otherFile || rePathed(previous, next);
}

EndJudgement endOfTrack(bool automix, const core::DeckSnapshot& previous, const core::DeckSnapshot& next) {
  const double pos = previous.PlayPositionSec;
  const double len = previous.DurationSec;
  EndJudgement j;
  j.data["positionSec"] = round1(pos);
  j.data["durationSec"] = round1(len);
  j.data["remainingSec"] = round1(len - pos);
  j.data["thresholdSec"] = kNearEndSec;
  j.data["automix"] = automix;

  auto ended = [&](std::string_view reason) {
    j.type = std::string(core::event::kTrackEnded);
    j.reason = std::string(reason);
    return j;
  };
  if (len > 0 && len - pos <= kNearEndSec) return ended("near_end");
  const bool rewound = len > 0 && next.PlayPositionSec <= kRewoundSec && pos > kNearEndSec;
  if (!rewound && next.DurationSec > 0 && next.DurationSec - next.PlayPositionSec <= kNearEndSec) {
    return ended("incoming_near_end");
  }
  if (automix && len > 0 && pos >= len / 2) return ended("automix_played_most");
  j.type = std::string(core::event::kTrackStopped);
  j.reason = "pulled_early";
  return j;
}

std::optional<core::Event> unheardStop(const DeckPeak& peak, const core::DeckSnapshot& previous,
                                       const core::DeckSnapshot& next) {
  if (previous.State != core::deck::kPlaying || previous.OnAir || peak.heard) return std::nullopt;
  if (!isLoaded(next) || isRunning(next) || !hasPath(previous) || !hasPath(next)) return std::nullopt;
  if (!samePath(previous.Track->FilePath, next.Track->FilePath) && !rePathed(previous, next)) return std::nullopt;
  const EndJudgement j = endOfTrack(false, previous, next);
  core::Event e = deckEvent(core::event::kTrackStopped, previous);
  e.Reason = "not_heard";
  e.Data = j.data;
  return e;
}

core::Event deckEvent(std::string_view type, const core::DeckSnapshot& s) {
  core::Event e;
  e.Type = std::string(type);
  e.Deck = s.ID;
  e.State = s.State;
  e.VenuePlaylistItemID = s.VenuePlaylistItemID;
  e.VenueSongID = s.VenueSongID;
  e.Track = s.Track;
  if (!s.Confidence.Level.empty()) e.Confidence = s.Confidence;
  return e;
}

std::vector<core::Event> diffDeck(bool automix, const core::DeckSnapshot& previous, const core::DeckSnapshot& next) {
  std::vector<core::Event> out;
  auto endEvent = [&](bool withAutomix) {
    const EndJudgement j = endOfTrack(withAutomix, previous, next);
    core::Event e = deckEvent(j.type, previous);
    e.Reason = j.reason;
    e.Data = j.data;
    out.push_back(std::move(e));
  };

  const bool prevLoaded = isLoaded(previous);
  const bool nextLoaded = isLoaded(next);
  const bool changed = prevLoaded && nextLoaded && hasPath(previous) && hasPath(next) &&
                       !samePath(previous.Track->FilePath, next.Track->FilePath) && !rePathed(previous, next);
  const bool endedOnChange = changed && previous.OnAir && next.OnAir;

  if ((nextLoaded && !prevLoaded) || changed) {
    if (endedOnChange) endEvent(automix);
    if (next.Manual) {
      out.push_back(deckEvent(core::event::kManualTrackDetected, next));
      out.push_back(deckEvent(core::event::kTrackUnmatched, next));
    } else {
      out.push_back(deckEvent(core::event::kTrackLoaded, next));
    }
    if (endedOnChange) {
      out.push_back(deckEvent(core::event::kTrackStarted, next));
      out.push_back(deckEvent(core::event::kTrackAudible, next));
    }
  } else if (prevLoaded && !nextLoaded) {
    out.push_back(deckEvent(core::event::kTrackUnloaded, next));
  }

  if (!previous.OnAir && next.OnAir) {
    out.push_back(deckEvent(core::event::kTrackStarted, next));
    out.push_back(deckEvent(core::event::kTrackAudible, next));
  } else if (previous.OnAir && !next.OnAir && nextLoaded) {
    endEvent(false);
  }
  return out;
}

TickPlan planNextTick(std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::duration interval) {
  if (now < due) return TickPlan{false, due};
  const auto missed = (now - due) / interval + 1;
  return TickPlan{true, due + missed * interval};
}

}  // namespace bridge::adapters::virtualdj
