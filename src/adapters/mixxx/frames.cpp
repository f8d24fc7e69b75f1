// Frames from Mixxx: the hello, deck frames turned into snapshots and playback
// events, and the tick frame's Auto DJ state. Everything here runs on the input
// port's delivery thread, one frame at a time.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/mixxx/adapter.h"

namespace bridge::adapters::mixxx {
namespace {

// The adapter whose frames the current thread is delivering, if any.
thread_local const Adapter* tDelivering = nullptr;

// A deck counts as at its end this close to its duration.
constexpr double kEndMarginSec = 1.5;

core::DeckState stateOf(const DeckFrame& f) {
  using namespace core::deck;
  if (!f.loaded) return std::string(kEmpty);
  if (f.playing) {
    if (f.onAir) return std::string(kAudible);
    if (f.pfl) return std::string(kPreviewing);
    return std::string(kPlaying);
  }
  if (f.durationSec > 0 && f.positionSec >= f.durationSec - kEndMarginSec) return std::string(kEnded);
  if (f.positionSec > 0) return std::string(kStopped);
  return std::string(kLoaded);
}

// The evidence words for the flags that are set, in a fixed order.
std::vector<std::string> evidenceOf(const DeckFrame& f) {
  std::vector<std::string> words;
  if (f.loaded) words.emplace_back("trackLoaded");
  if (f.playing) words.emplace_back("play");
  if (f.onAir) {
    words.emplace_back("channelUp");
    words.emplace_back("crossfaderOpen");
  }
  if (f.muted) words.emplace_back("muted");
  if (f.pfl) words.emplace_back("headphoneCue");
  if (f.external) words.emplace_back("vinylControl");
  return words;
}

bool playingState(const std::string& s) {
  return s == core::deck::kPlaying || s == core::deck::kAudible || s == core::deck::kPreviewing;
}

bool atEnd(const core::DeckSnapshot& s) {
  return s.DurationSec > 0 && s.PlayPositionSec >= s.DurationSec - kEndMarginSec;
}

core::Event deckEvent(std::string_view type, const std::string& deck, std::string_view state,
                      const std::optional<core::Track>& track = std::nullopt) {
  core::Event e;
  e.Type = std::string(type);
  e.Deck = deck;
  e.State = std::string(state);
  e.Track = track;
  return e;
}

// TRACK_ENDED for a track that played to its end.
core::Event endedEvent(const std::string& deck, const core::DeckSnapshot& snap,
                       const std::optional<core::Track>& track) {
  core::Event e = deckEvent(core::event::kTrackEnded, deck, core::deck::kEnded, track);
  e.VenuePlaylistItemID = snap.VenuePlaylistItemID;
  e.VenueSongID = snap.VenueSongID;
  e.Confidence = core::Confidence{std::string(core::confidence::kMedium), {"playedToEnd", "durationFingerprint"}};
  return e;
}

}  // namespace

bool Adapter::onDeliveryThread() const { return tDelivering == this; }

void Adapter::onMessage(std::uint64_t gen, std::span<const std::uint8_t> msg) {
  // Foreign frames and the adapter's own commands echoed by the cable are dropped here.
  auto frame = decode(msg);
  if (!frame) return;
  struct Mark {
    const Adapter* before;
    explicit Mark(const Adapter* a) : before(tDelivering) { tDelivering = a; }
    ~Mark() { tDelivering = before; }
  } mark(this);

  const auto now = monoNow();
  {
    util::MutexLock lock(mu_);
    if (gen != connGen_) return;
    lastFrame_ = now;
  }
  const Bytes& p = frame->payload;
  switch (frame->op) {
    case kOpMixxxHello: {
      if (p.size() > 2) {
        util::MutexLock lock(mu_);
        mappingVer_ = std::to_string(p[0]) + "." + std::to_string(p[1]);
      }
      util::MutexLock lock(helloMu_);
      if (helloGen_ == gen && !helloSeen_) {
        helloSeen_ = true;
        helloCv_.notifyAll();
      }
      return;
    }
    case kOpMixxxDeck: {
      auto deck = decodeDeckFrame(p);
      if (deck) applyDeck(gen, *deck);
      return;
    }
    case kOpMixxxTick:
      applyTick(gen, p);
      return;
    default:
      return;
  }
}

void Adapter::applyDeck(std::uint64_t gen, const DeckFrame& f) {
  const std::string id = std::to_string(f.deck);
  core::DeckSnapshot prev;
  {
    util::MutexLock lock(mu_);
    if (gen != connGen_ || !live_) return;
    auto it = decks_.find(id);
    if (it == decks_.end()) return;  // a deck beyond the configured count
    prev = it->second;
  }

  // Identification may read the library file: without the adapter's lock.
  std::optional<core::Track> track;
  if (f.loaded) track = library_->IdentifyFor(prev, f.durationSec, f.bpm);

  core::DeckSnapshot next = prev;
  next.State = stateOf(f);
  next.PlayPositionSec = f.positionSec;
  next.DurationSec = f.durationSec;
  next.ChannelVolume = f.volume;
  next.Muted = f.muted;
  next.OnAir = f.onAir;
  next.SpeedPercent = f.speedPercent;
  next.External = f.external;
  next.Manual = f.loaded;  // every track on a Mixxx deck was loaded by the DJ
  next.Confidence = core::Confidence{std::string(core::confidence::kHigh), evidenceOf(f)};
  if (f.loaded) {
    next.Track = track;
  } else {
    next.Track.reset();
    next.Mapping.reset();
    next.VenuePlaylistItemID.clear();
    next.VenueSongID.clear();
  }

  const bool prevHadTrack = prev.State != core::deck::kEmpty && prev.Track.has_value();
  const bool prevPlaying = playingState(prev.State);
  const bool newPlaying = playingState(next.State);
  const bool prevAtEnd = atEnd(prev);
  // Another track (or none) than the one the deck held: its "heard" starts afresh.
  const bool trackChanged = !f.loaded || !sameTrack(prev, f.durationSec);

  std::vector<core::Event> events;
  {
    util::MutexLock lock(mu_);
    if (gen != connGen_ || !live_) return;
    auto it = decks_.find(id);
    if (it == decks_.end()) return;
    const bool heardPrev = heard_[id];
    bool heard = (trackChanged ? false : heardPrev) || next.State == core::deck::kAudible;

    if (!prevHadTrack && f.loaded) {
      events.push_back(deckEvent(core::event::kTrackLoaded, id, core::deck::kLoaded, next.Track));
      core::Event manual = deckEvent(core::event::kManualTrackDetected, id, core::deck::kLoaded, next.Track);
      manual.Message = "track loaded in Mixxx by the DJ";
      events.push_back(std::move(manual));
    }
    if (prevHadTrack && !f.loaded) {
      if (prevPlaying && prevAtEnd) {
        // Played to its end: "ended" only when the room heard it during this play.
        events.push_back(heardPrev ? endedEvent(id, prev, prev.Track)
                                   : deckEvent(core::event::kTrackStopped, id, core::deck::kStopped, prev.Track));
      }
      events.push_back(deckEvent(core::event::kTrackUnloaded, id, core::deck::kEmpty));
    }
    if (!prevPlaying && newPlaying) {
      core::Event started = deckEvent(core::event::kTrackStarted, id, core::deck::kPlaying, next.Track);
      started.VenuePlaylistItemID = next.VenuePlaylistItemID;
      started.VenueSongID = next.VenueSongID;
      events.push_back(std::move(started));
    }
    if (prevPlaying && !newPlaying && f.loaded) {
      if (prevAtEnd || next.State == core::deck::kEnded) {
        // The track that ended is the one the deck held before this frame.
        const bool endedHeard = trackChanged ? heardPrev : heard;
        const std::optional<core::Track>& endedTrack = trackChanged ? prev.Track : next.Track;
        if (endedHeard) {
          events.push_back(endedEvent(id, trackChanged ? prev : next, endedTrack));
          // This play is over; a later play must be heard afresh.
          if (!trackChanged) heard = false;
        } else {
          events.push_back(deckEvent(core::event::kTrackStopped, id, core::deck::kStopped, endedTrack));
        }
      } else {
        events.push_back(deckEvent(core::event::kTrackStopped, id, core::deck::kStopped, next.Track));
      }
    }
    if (prev.State != core::deck::kAudible && next.State == core::deck::kAudible) {
      core::Event audible = deckEvent(core::event::kTrackAudible, id, core::deck::kAudible, next.Track);
      audible.VenuePlaylistItemID = next.VenuePlaylistItemID;
      audible.VenueSongID = next.VenueSongID;
      audible.Confidence = next.Confidence;
      events.push_back(std::move(audible));
      core::Event active;
      active.Type = std::string(core::event::kActiveDeckChanged);
      active.Deck = id;
      events.push_back(std::move(active));
    }

    it->second = std::move(next);
    heard_[id] = f.loaded && heard;
    if (f.rangePercent > 0) speedRange_ = f.rangePercent;
    decksCv_.notifyAll();
    for (auto& e : events) post(std::move(e));
  }
  flush();
}

void Adapter::applyTick(std::uint64_t gen, std::span<const std::uint8_t> payload) {
  if (payload.empty()) return;
  const bool on = (payload[0] & kGlobalAutoDJ) != 0;
  core::Event e;
  e.Type = std::string(core::event::kCapabilitiesChanged);
  e.Message = std::string("Mixxx Auto DJ ") + (on ? "on" : "off");
  e.Data["automix"] = on;
  {
    util::MutexLock lock(mu_);
    if (gen != connGen_ || !live_ || on == autoDJ_) return;
    autoDJ_ = on;
    post(std::move(e));
  }
  flush();
}

}  // namespace bridge::adapters::mixxx
