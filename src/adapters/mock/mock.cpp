#include "adapters/mock/mock.h"

#include <algorithm>
#include <utility>

#include "util/unicode.h"

namespace bridge::adapters::mock {
namespace {

using core::CommandOutcome;
using core::CommandResult;
using core::DeckSnapshot;
using core::Event;
using core::Track;

const std::string kDeckA = "A";
const std::string kDeckB = "B";

std::string str(std::string_view s) { return std::string(s); }

// The sample library, in the order that also breaks ties between search results.
std::vector<Track> sampleLibrary() {
  auto row = [](const char* title, const char* artist, std::int64_t dur, const char* path,
                const char* hash, double bpm) {
    Track t;
    t.Title = title;
    t.Artist = artist;
    t.DurationSec = dur;
    t.FilePath = path;
    t.FileHash = hash;
    t.BPM = bpm;
    return t;
  };
  return {
      row("Lantern Creek", "The Tin Pilots", 268, "C:\\Music\\lanterncreek.mp3", "h1", 96),
      row("Sawdust Shuffle", "Marble Orchard", 210, "C:\\Music\\sawdust.mp3", "h2", 120),
      row("Harbor Stomp", "Velvet Switchyard", 194, "C:\\Music\\harborstomp.mp3", "h3", 129),
      row("Ambiguous Song", "Artist One", 200, "C:\\Music\\ambiguous1.mp3", "a1", 100),
      row("Ambiguous Song", "Artist Two", 205, "C:\\Music\\ambiguous2.mp3", "a2", 101),
  };
}

core::Confidence confidenceOf(std::vector<std::string> evidence) {
  return core::Confidence{str(core::confidence::kHigh), std::move(evidence)};
}

// A deck with nothing on it: high confidence, every other field zero.
DeckSnapshot emptyDeck(const std::string& id) {
  DeckSnapshot d;
  d.ID = id;
  d.State = str(core::deck::kEmpty);
  d.Confidence = confidenceOf({});
  return d;
}

CommandResult okResult(const std::string& commandID, const std::string& deck) {
  CommandResult r;
  r.CommandID = commandID;
  r.Status = str(core::status::kOK);
  r.Deck = deck;
  return r;
}

CommandResult badDeck(const std::string& commandID, const std::string& deck) {
  CommandResult r;
  r.CommandID = commandID;
  r.Status = str(core::status::kError);
  r.Reason = str(core::reason::kBadDeck);
  r.Message = "unknown deck " + deck;
  return r;
}

CommandResult nothingLoaded(const std::string& commandID, const std::string& deck) {
  CommandResult r;
  r.CommandID = commandID;
  r.Status = str(core::status::kError);
  r.Reason = str(core::reason::kNothingLoaded);
  r.Message = "no track loaded on deck " + deck;
  return r;
}

CommandOutcome outcome(CommandResult r) { return CommandOutcome{std::move(r), std::nullopt}; }

// Loads the mapping's track onto the deck as a command from the Bridge would; fields
// the load does not name keep their value.
void applyLoad(DeckSnapshot& d, const core::TrackMapping& mapping, const std::string& item,
               const std::string& song) {
  Track t;
  t.Title = mapping.Title;
  t.Artist = mapping.Artist;
  t.DurationSec = mapping.DurationSec;
  t.FilePath = mapping.FilePath;
  t.FileHash = mapping.FileHash;
  d.Track = std::move(t);
  d.Mapping = mapping;
  d.State = str(core::deck::kLoaded);
  d.Manual = false;
  d.OnAir = false;
  d.ChannelVolume = 0;
  d.PlayPositionSec = 0;
  d.DurationSec = static_cast<double>(mapping.DurationSec);
  d.VenuePlaylistItemID = item;
  d.VenueSongID = song;
  d.Confidence = confidenceOf({"loaded"});
}

// Starts the deck and brings it on air; the other deck is not touched.
void applyPlay(DeckSnapshot& d) {
  d.State = str(core::deck::kAudible);
  d.Muted = false;
  d.OnAir = true;
  d.ChannelVolume = 1.0;
  d.Crossfader = 1.0;
  d.Confidence = confidenceOf({"playing", "channelUp", "onAir"});
}

Event deckEvent(std::string_view type, const DeckSnapshot& d, std::string_view state,
                const std::string& correlationID) {
  Event e;
  e.Type = str(type);
  e.Deck = d.ID;
  e.Track = d.Track;
  e.VenuePlaylistItemID = d.VenuePlaylistItemID;
  e.VenueSongID = d.VenueSongID;
  e.CorrelationID = correlationID;
  e.State = str(state);
  return e;
}

Event loadedEvent(const DeckSnapshot& d, const std::string& correlationID) {
  return deckEvent(core::event::kTrackLoaded, d, core::deck::kLoaded, correlationID);
}

Event startedEvent(const DeckSnapshot& d, const std::string& correlationID) {
  return deckEvent(core::event::kTrackStarted, d, core::deck::kPlaying, correlationID);
}

Event audibleEvent(const DeckSnapshot& d, const std::string& correlationID) {
  Event e = deckEvent(core::event::kTrackAudible, d, core::deck::kAudible, correlationID);
  e.Confidence = confidenceOf({"playing", "channelUp", "onAir"});
  return e;
}

Event activeDeckEvent(const std::string& deck) {
  Event e;
  e.Type = str(core::event::kActiveDeckChanged);
  e.Deck = deck;
  return e;
}

Event simpleEvent(std::string_view type, std::string message) {
  Event e;
  e.Type = str(type);
  e.Message = std::move(message);
  return e;
}

// Lowered text with surrounding white space removed.
std::string normalised(std::string_view s) { return util::toLower(util::trimSpace(s)); }

// How well a library track matches the query, from 0 to 4. Title and artist are taken as
// given; a query part made only of white space asks for nothing and scores nothing.
double scoreOf(const Track& t, const core::TrackSearchQuery& q) {
  double score = 0;
  if (util::equalFold(t.Title, q.Title)) {
    score += 2;
  } else if (!util::trimSpace(q.Title).empty() && util::toLower(t.Title).contains(util::toLower(q.Title))) {
    score += 1;
  }
  if (!util::trimSpace(q.Artist).empty()) {
    if (util::equalFold(t.Artist, q.Artist)) {
      score += 2;
    } else if (util::toLower(t.Artist).contains(util::toLower(q.Artist))) {
      score += 1;
    }
  }
  return score;
}

}  // namespace

Mock::Mock(std::shared_ptr<util::Clock> clock)
    : clock_(clock ? std::move(clock) : util::systemClock()), listeners_(str(kName), clock_) {
  util::MutexLock lock(mu_);
  decks_[kDeckA] = emptyDeck(kDeckA);
  decks_[kDeckB] = emptyDeck(kDeckB);
  continuous_.Mode = str(core::mode::kOff);
  lib_ = sampleLibrary();
}

std::string Mock::Name() const { return str(kName); }

core::Unsubscribe Mock::Subscribe(core::Listener listener) { return listeners_.Subscribe(std::move(listener)); }

core::Capabilities Mock::capabilitiesFor(bool connected) {
  core::Capabilities c;
  c.Adapter = str(kName);
  c.AdapterVersion = str(core::kAdapterVersion);
  c.Connected = connected;
  c.Software = core::SoftwareInfo{"Mock DJ", "1.0", "Simulator"};
  c.TrackSearch = true;
  c.ExactTrackLoad = true;
  c.PlayCommand = true;
  c.PauseCommand = true;
  c.AutoLoadNext = true;
  c.ContinuousQueue = true;
  c.NativeQueue = false;
  c.DeckState = true;
  c.TrackMetadata = true;
  c.MixerState = true;
  c.OnAirDetection = true;
  c.ManualTrackDetection = true;
  c.SpeedControl = true;
  c.SpeedRangePercent = 50;
  c.KeyLock = true;
  c.CuePoint = true;
  c.PushEvents = true;
  c.PollIntervalMs = 0;
  return c;
}

core::TrackMapping Mock::mappingOf(const Track& track) const {
  core::TrackMapping m;
  m.Adapter = str(kName);
  m.AdapterVersion = str(core::kAdapterVersion);
  m.FilePath = track.FilePath;
  m.Title = track.Title;
  m.Artist = track.Artist;
  m.DurationSec = track.DurationSec;
  m.FileHash = track.FileHash;
  m.LastVerified = clock_->now();
  m.Status = str(core::mapping::kValid);
  return m;
}

std::string Mock::activeDeckLocked() const {
  // std::map keeps the deck identifiers in ascending byte order.
  for (const auto& [id, d] : decks_) {
    if (d.State == core::deck::kAudible && d.OnAir) return id;
  }
  return {};
}

util::Status Mock::Connect(const core::Context&) {
  bool wasConnected = false;
  {
    util::MutexLock lock(mu_);
    wasConnected = connected_;
    connected_ = true;
  }
  if (!wasConnected) listeners_.Emit(simpleEvent(core::event::kAdapterConnected, "mock adapter connected"));
  return util::ok();
}

util::Status Mock::Disconnect(const core::Context&) {
  {
    util::MutexLock lock(mu_);
    connected_ = false;
  }
  listeners_.Emit(simpleEvent(core::event::kAdapterDisconnected, "mock adapter disconnected"));
  return util::ok();
}

util::Result<core::Capabilities> Mock::Capabilities(const core::Context&) {
  util::MutexLock lock(mu_);
  return capabilitiesFor(connected_);
}

util::Result<core::PlaybackState> Mock::State(const core::Context&) {
  util::MutexLock lock(mu_);
  core::PlaybackState s;
  s.Adapter = str(kName);
  s.Connected = connected_;
  s.Capabilities = capabilitiesFor(connected_);
  s.Decks = decks_;
  s.ActiveDeck = activeDeckLocked();
  s.Continuous = continuous_;
  s.AutoLoad = false;
  s.Automix = false;
  return s;
}

util::Result<std::vector<core::TrackSearchResult>> Mock::SearchTracks(const core::Context&,
                                                                      const core::TrackSearchQuery& query) {
  std::vector<Track> lib;
  {
    util::MutexLock lock(mu_);
    lib = lib_;
  }
  const std::string qt = normalised(query.Title);
  const std::string qa = normalised(query.Artist);

  std::vector<core::TrackSearchResult> results;
  for (const Track& t : lib) {
    const bool keep = qt.empty() || util::toLower(t.Title).contains(qt) ||
                      (!qa.empty() && util::toLower(t.Artist).contains(qa));
    if (!keep) continue;
    results.push_back(core::TrackSearchResult{scoreOf(t, query), t, mappingOf(t)});
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const core::TrackSearchResult& a, const core::TrackSearchResult& b) {
                     return a.Score > b.Score;
                   });
  if (query.Limit > 0 && static_cast<std::size_t>(query.Limit) < results.size()) {
    results.resize(static_cast<std::size_t>(query.Limit));
  }

  Event e = simpleEvent(core::event::kTrackSearchResults, qt);
  e.Data["count"] = static_cast<std::int64_t>(results.size());
  listeners_.Emit(std::move(e));
  return results;
}

core::VerifyOutcome Mock::VerifyMapping(const core::Context&, const core::TrackMapping& mapping) {
  util::MutexLock lock(mu_);
  for (const Track& t : lib_) {
    if (t.FilePath != mapping.FilePath) continue;
    const bool differs = !mapping.FileHash.empty() && !t.FileHash.empty() && mapping.FileHash != t.FileHash;
    return core::VerifyOutcome{str(differs ? core::mapping::kStale : core::mapping::kValid), std::nullopt};
  }
  return core::VerifyOutcome{str(core::mapping::kMissing), std::nullopt};
}

CommandOutcome Mock::LoadTrack(const core::Context&, const core::LoadTrackCommand& cmd) {
  DeckSnapshot d;
  {
    util::MutexLock lock(mu_);
    auto it = decks_.find(cmd.Deck);
    if (it == decks_.end()) return outcome(badDeck(cmd.CommandID, cmd.Deck));
    applyLoad(it->second, cmd.Mapping, cmd.VenuePlaylistItemID, cmd.VenueSongID);
    d = it->second;
  }
  listeners_.Emit(loadedEvent(d, cmd.CommandID));
  return outcome(okResult(cmd.CommandID, cmd.Deck));
}

CommandOutcome Mock::PlayDeck(const core::Context&, const core::DeckCommand& cmd) {
  DeckSnapshot d;
  {
    util::MutexLock lock(mu_);
    auto it = decks_.find(cmd.Deck);
    if (it == decks_.end()) return outcome(badDeck(cmd.CommandID, cmd.Deck));
    if (!it->second.Track) return outcome(nothingLoaded(cmd.CommandID, cmd.Deck));
    applyPlay(it->second);
    d = it->second;
  }
  listeners_.Emit(startedEvent(d, cmd.CommandID));
  listeners_.Emit(audibleEvent(d, cmd.CommandID));
  listeners_.Emit(activeDeckEvent(cmd.Deck));
  return outcome(okResult(cmd.CommandID, cmd.Deck));
}

CommandOutcome Mock::PauseDeck(const core::Context&, const core::DeckCommand& cmd) {
  DeckSnapshot d;
  {
    util::MutexLock lock(mu_);
    auto it = decks_.find(cmd.Deck);
    if (it == decks_.end()) return outcome(badDeck(cmd.CommandID, cmd.Deck));
    it->second.State = str(core::deck::kStopped);
    it->second.OnAir = false;
    it->second.ChannelVolume = 0;
    d = it->second;
  }
  Event e;
  e.Type = str(core::event::kTrackStopped);
  e.Deck = d.ID;
  e.Track = d.Track;
  e.CorrelationID = cmd.CommandID;
  e.State = str(core::deck::kStopped);
  listeners_.Emit(std::move(e));
  return outcome(okResult(cmd.CommandID, cmd.Deck));
}

CommandOutcome Mock::Rewind(const core::Context&, const core::DeckCommand& cmd) {
  util::MutexLock lock(mu_);
  auto it = decks_.find(cmd.Deck);
  if (it == decks_.end()) return outcome(badDeck(cmd.CommandID, cmd.Deck));
  it->second.PlayPositionSec = 0;
  return outcome(okResult(cmd.CommandID, cmd.Deck));
}

CommandOutcome Mock::SetSpeed(const core::Context&, const core::SpeedCommand& cmd) {
  util::MutexLock lock(mu_);
  auto it = decks_.find(cmd.Deck);
  if (it == decks_.end()) return outcome(badDeck(cmd.CommandID, cmd.Deck));
  // Stored as given: the simulator does not hold tempo to its advertised range.
  it->second.SpeedPercent = cmd.Percent;
  return outcome(okResult(cmd.CommandID, cmd.Deck));
}

CommandOutcome Mock::UnloadDeck(const core::Context&, const core::DeckCommand& cmd) {
  {
    util::MutexLock lock(mu_);
    auto it = decks_.find(cmd.Deck);
    if (it == decks_.end()) return outcome(badDeck(cmd.CommandID, cmd.Deck));
    it->second = emptyDeck(cmd.Deck);
  }
  Event e;
  e.Type = str(core::event::kTrackUnloaded);
  e.Deck = cmd.Deck;
  e.State = str(core::deck::kEmpty);
  e.CorrelationID = cmd.CommandID;
  listeners_.Emit(std::move(e));
  return outcome(okResult(cmd.CommandID, cmd.Deck));
}

CommandOutcome Mock::StartContinuous(const core::Context&, const core::ContinuousCommand& cmd) {
  {
    util::MutexLock lock(mu_);
    continuous_.Mode = str(core::mode::kRunning);
    continuous_.Window = cmd.Window;
  }
  Event e;
  e.Type = str(core::event::kContinuousPlayStarted);
  e.CorrelationID = cmd.CommandID;
  e.Data["windowSize"] = static_cast<std::int64_t>(cmd.Window.size());
  listeners_.Emit(std::move(e));
  return outcome(okResult(cmd.CommandID, {}));
}

CommandOutcome Mock::StopContinuous(const core::Context&) {
  {
    util::MutexLock lock(mu_);
    continuous_.Mode = str(core::mode::kOff);
    continuous_.Window.clear();
  }
  listeners_.Emit(simpleEvent(core::event::kContinuousPlayStopped, "stopped now"));
  return outcome(okResult({}, {}));
}

CommandOutcome Mock::StopAfterCurrent(const core::Context&) {
  {
    util::MutexLock lock(mu_);
    if (continuous_.Mode == core::mode::kRunning) continuous_.Mode = str(core::mode::kStopAfterCurrent);
  }
  listeners_.Emit(simpleEvent(core::event::kContinuousPlayStopped, "stop after current"));
  return outcome(okResult({}, {}));
}

void Mock::OccupyBothDecks() {
  DeckSnapshot a;
  DeckSnapshot b;
  bool activeChanged = false;
  {
    util::MutexLock lock(mu_);
    const std::string before = activeDeckLocked();
    a = emptyDeck(kDeckA);
    applyLoad(a, mappingOf(lib_.at(0)), {}, {});
    b = emptyDeck(kDeckB);
    applyLoad(b, mappingOf(lib_.at(1)), {}, {});
    b.State = str(core::deck::kCued);
    decks_[kDeckA] = a;
    decks_[kDeckB] = b;
    applyPlay(decks_[kDeckA]);
    activeChanged = activeDeckLocked() != before;
  }
  listeners_.Emit(loadedEvent(a, {}));
  applyPlay(a);
  listeners_.Emit(startedEvent(a, {}));
  listeners_.Emit(audibleEvent(a, {}));
  listeners_.Emit(loadedEvent(b, {}));
  if (activeChanged) listeners_.Emit(activeDeckEvent(kDeckA));
}

CommandResult Mock::SimulateEnd(const std::string& deck) {
  DeckSnapshot d;
  std::string after;
  bool activeChanged = false;
  {
    util::MutexLock lock(mu_);
    auto it = decks_.find(deck);
    if (it == decks_.end()) return badDeck({}, deck);
    if (!it->second.Track) return nothingLoaded({}, deck);
    const std::string before = activeDeckLocked();
    DeckSnapshot& s = it->second;
    s.State = str(core::deck::kEnded);
    s.OnAir = false;
    s.ChannelVolume = 0;
    s.PlayPositionSec = s.DurationSec;
    s.Confidence = confidenceOf({"playedToEnd"});
    d = s;
    after = activeDeckLocked();
    activeChanged = after != before;
  }
  Event e = deckEvent(core::event::kTrackEnded, d, core::deck::kEnded, {});
  e.Confidence = d.Confidence;
  e.Data["positionSec"] = d.PlayPositionSec;
  e.Data["durationSec"] = d.DurationSec;
  listeners_.Emit(std::move(e));
  if (!activeChanged) return okResult({}, deck);
  // A listener may already have brought another deck on air from inside TRACK_ENDED
  // (and announced it); report the change only while it still holds.
  {
    util::MutexLock lock(mu_);
    if (activeDeckLocked() != after) return okResult({}, deck);
  }
  listeners_.Emit(activeDeckEvent(after));
  return okResult({}, deck);
}

}  // namespace bridge::adapters::mock
