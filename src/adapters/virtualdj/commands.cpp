// Deck commands, capabilities and state, and the library operations of the
// adapter contract.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include "adapters/virtualdj/adapter.h"
#include "adapters/virtualdj/protocol.h"
#include "core/json.h"
#include "platform/process.h"
#include "util/mutex.h"

namespace bridge::adapters::virtualdj {
namespace {

using SteadyClock = std::chrono::steady_clock;
using core::CommandOutcome;
using core::CommandResult;

constexpr double kDefaultPitchRange = 0.19;
constexpr double kMaxPitchRange = 0.9;
constexpr double kMaxSpeedPercent = 90;
constexpr std::chrono::seconds kDefaultConfirmWindow{10};

CommandOutcome outcome(CommandResult r) { return CommandOutcome{std::move(r), std::nullopt}; }

// A refusal of a request that never reached VirtualDJ: the manager does not keep it, so a
// retry once VirtualDJ is back is sent afresh.
CommandOutcome unsent(CommandResult r) {
  CommandOutcome out{std::move(r), std::nullopt};
  out.nothingSent = true;
  return out;
}

CommandResult okResult(const std::string& commandID, const std::string& deck) {
  CommandResult r;
  r.CommandID = commandID;
  r.Status = std::string(core::status::kOK);
  r.Deck = deck;
  return r;
}

CommandResult result(const std::string& commandID, std::string_view status, std::string_view reason,
                     std::string message) {
  CommandResult r;
  r.CommandID = commandID;
  r.Status = std::string(status);
  r.Reason = std::string(reason);
  r.Message = std::move(message);
  return r;
}

// Why VirtualDJ's answer to a streamed load names another track.
std::string substitutedMessage(const std::string& deck, const std::string& wanted, const std::string& got) {
  if (isRemoteRef(wanted) && isRemoteRef(got)) {
    return "VirtualDJ loaded a different catalog track on deck " + deck + " (" + got +
           ", not the one requested). Either Automix took the deck over \u2014 turn it off \u2014 or the catalog "
           "swapped a karaoke track for the original recording, which it does when this machine is not licensed "
           "for it. Check the deck before the singer is up.";
  }
  return "VirtualDJ put a different track on deck " + deck + " (" + got +
         ", not the one requested). If Automix is on, turn it off \u2014 it takes decks over.";
}

// A path that would change the meaning of the load script it is written into.
bool breaksScript(const std::string& path) { return path.find_first_of("\"\r\n") != std::string::npos; }

}  // namespace

// ---- Refusals ------------------------------------------------------------------------------

std::string Adapter::firstDeckLocked() const { return deckIDs_.empty() ? "1" : deckIDs_.front(); }

std::optional<CommandResult> Adapter::refuseUnknownDeck(const std::string& commandID, const std::string& deck) {
  bool known = deck == "1" || deck == "2";
  if (!known) {
    util::MutexLock lock(mu_);
    known = std::find(deckIDs_.begin(), deckIDs_.end(), deck) != deckIDs_.end();
  }
  if (known) return std::nullopt;
  return result(commandID, core::status::kError, core::reason::kBadDeck, "unknown deck " + deck);
}

std::optional<CommandResult> Adapter::refuseIfExternal(const std::string& commandID, const std::string& deck,
                                                       std::string_view doing) {
  {
    util::MutexLock lock(mu_);
    auto it = decks_.find(deck);
    if (it == decks_.end() || !it->second.External) return std::nullopt;
  }
  CommandResult r = result(commandID, core::status::kBlocked, core::reason::kUnsupported,
                           "deck " + deck + " is running on timecode \u2014 the turntable drives it, so " +
                               std::string(doing) +
                               " from Bellwick would do nothing. Use the turntable, or take that deck off timecode "
                               "in VirtualDJ.");
  r.Deck = deck;
  return r;
}

// ---- Plain deck verbs ----------------------------------------------------------------------

CommandOutcome Adapter::deckVerb(const core::Context& ctx, const std::string& commandID, const std::string& deck,
                                 const std::string& verb) {
  const Reply r = exec(ctx, "deck " + deck + " " + verb);
  if (r.ok() && boolOf(r.text)) return outcome(okResult(commandID, deck));
  if (!r.ok()) {
    if (isTimeout(*r.err)) {
      return outcome(result(commandID, core::status::kUnknown, core::reason::kOutcomeUnknown,
                            "VirtualDJ " + verb + " timed out; outcome unknown"));
    }
    CommandResult failed = result(commandID, core::status::kError, core::reason::kCommandFailed,
                                  "VirtualDJ " + verb + " failed: " + r.err->message());
    return neverSent(*r.err) ? unsent(std::move(failed)) : outcome(std::move(failed));
  }
  return outcome(result(commandID, core::status::kError, core::reason::kCommandFailed,
                        "VirtualDJ " + verb + " failed: " + r.text));
}

CommandOutcome Adapter::PlayDeck(const core::Context& ctx, const core::DeckCommand& cmd) {
  if (auto r = refuseUnknownDeck(cmd.CommandID, cmd.Deck)) return outcome(*r);
  if (auto r = refuseIfExternal(cmd.CommandID, cmd.Deck, "starting it")) return outcome(*r);
  CommandOutcome out = deckVerb(ctx, cmd.CommandID, cmd.Deck, "play");
  if (out.result.Status == core::status::kOK) {
    // The deck runs from now on, so it must not look free before the next pass reads
    // it. OnAir stays false so that the pass still announces the start.
    util::MutexLock lock(mu_);
    auto it = decks_.find(cmd.Deck);
    if (it != decks_.end() && it->second.Track && it->second.State != core::deck::kEmpty && !it->second.OnAir) {
      it->second.State = std::string(core::deck::kPlaying);
      ++deckRev_[cmd.Deck];
    }
  }
  return out;
}

CommandOutcome Adapter::PauseDeck(const core::Context& ctx, const core::DeckCommand& cmd) {
  if (auto r = refuseUnknownDeck(cmd.CommandID, cmd.Deck)) return outcome(*r);
  if (auto r = refuseIfExternal(cmd.CommandID, cmd.Deck, "stopping it")) return outcome(*r);
  return deckVerb(ctx, cmd.CommandID, cmd.Deck, "pause");
}

CommandOutcome Adapter::Rewind(const core::Context& ctx, const core::DeckCommand& cmd) {
  if (auto r = refuseUnknownDeck(cmd.CommandID, cmd.Deck)) return outcome(*r);
  if (auto r = refuseIfExternal(cmd.CommandID, cmd.Deck, "cueing it")) return outcome(*r);
  return deckVerb(ctx, cmd.CommandID, cmd.Deck, "goto '0%'");
}

CommandOutcome Adapter::UnloadDeck(const core::Context& ctx, const core::DeckCommand& cmd) {
  if (auto r = refuseUnknownDeck(cmd.CommandID, cmd.Deck)) return outcome(*r);
  CommandOutcome out = deckVerb(ctx, cmd.CommandID, cmd.Deck, "unload");
  if (out.result.Status == core::status::kOK) {
    util::MutexLock lock(mu_);
    lastCommanded_.erase(cmd.Deck);
    priorCommanded_.erase(cmd.Deck);
  }
  return out;
}

// ---- Loading -------------------------------------------------------------------------------

Adapter::Confirm Adapter::confirmLoaded(const core::Context& ctx, const std::string& deck, const std::string& wanted,
                                        std::string& lastReply) {
  const auto window = timing_.ConfirmWindow > std::chrono::milliseconds::zero()
                          ? timing_.ConfirmWindow
                          : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultConfirmWindow);
  const auto start = SteadyClock::now();
  while (true) {
    const Reply r = query(ctx, "deck " + deck + " get_filepath");
    if (r.ok()) {
      lastReply = r.text;
      if (r.text == wanted) return Confirm::confirmed;
      if (!r.text.empty()) return Confirm::other;
    }
    if (SteadyClock::now() - start >= window) return Confirm::notYet;
    if (!ctx.sleepFor(timing_.ConfirmInterval)) return Confirm::notYet;
  }
}

CommandOutcome Adapter::LoadTrack(const core::Context& ctx, const core::LoadTrackCommand& cmd) {
  std::string deck = cmd.Deck;
  if (deck.empty()) {
    util::MutexLock lock(mu_);
    deck = firstDeckLocked();
  }
  if (auto r = refuseUnknownDeck(cmd.CommandID, deck)) return outcome(*r);
  const std::string& path = cmd.Mapping.FilePath;
  if (path.empty()) {
    return outcome(result(cmd.CommandID, core::status::kError, core::reason::kInvalidMapping,
                          "mapping has no filePath; VirtualDJ loads by absolute path"));
  }
  if (breaksScript(path)) {
    return outcome(result(cmd.CommandID, core::status::kError, core::reason::kInvalidMapping,
                          "mapping filePath contains a double quote or a line break, which VirtualDJ cannot load"));
  }

  // Noted before the request, so that the poll does not take the new track for a manual load.
  // The track the Bridge put there before still counts as the Bridge's while the outcome is
  // open, and is the Bridge's again when the load fails.
  std::string before;
  {
    util::MutexLock lock(mu_);
    if (auto it = lastCommanded_.find(deck); it != lastCommanded_.end()) before = it->second;
    lastCommanded_[deck] = path;
    if (before.empty()) {
      priorCommanded_.erase(deck);
    } else {
      priorCommanded_[deck] = before;
    }
  }
  auto forget = [&] {
    util::MutexLock lock(mu_);
    priorCommanded_.erase(deck);
    if (before.empty()) {
      lastCommanded_.erase(deck);
    } else {
      lastCommanded_[deck] = before;
    }
  };

  const Reply r = exec(ctx, "deck " + deck + " load \"" + path + "\"");
  if (!r.ok()) {
    if (isTimeout(*r.err)) {
      return outcome(result(cmd.CommandID, core::status::kUnknown, core::reason::kOutcomeUnknown,
                            "load timed out; outcome unknown \u2014 reconcile via /v1/state"));
    }
    forget();
    CommandResult failed = result(cmd.CommandID, core::status::kError, core::reason::kLoadFailed,
                                  "VirtualDJ did not load the track: " + r.err->message());
    return neverSent(*r.err) ? unsent(std::move(failed)) : outcome(std::move(failed));
  }
  if (!boolOf(r.text)) {
    forget();
    return outcome(result(cmd.CommandID, core::status::kError, core::reason::kLoadFailed,
                          "VirtualDJ did not load the track: " + r.text));
  }
  if (isRemoteRef(path)) {
    std::string got;
    switch (confirmLoaded(ctx, deck, path, got)) {
      case Confirm::confirmed: break;
      case Confirm::other:
        forget();
        return outcome(result(cmd.CommandID, core::status::kError, core::reason::kLoadFailed,
                              substitutedMessage(deck, path, got)));
      case Confirm::notYet:
        return outcome(result(cmd.CommandID, core::status::kUnknown, core::reason::kOutcomeUnknown,
                              "VirtualDJ has not put the track on deck " + deck +
                                  " yet \u2014 a streamed track has to be fetched first. Check the deck; state will "
                                  "catch up."));
    }
  }

  core::Track t;
  t.Title = cmd.Mapping.Title;
  t.Artist = cmd.Mapping.Artist;
  t.FilePath = path;
  t.DurationSec = cmd.Mapping.DurationSec;
  {
    util::MutexLock lock(mu_);
    core::DeckSnapshot& s = decks_[deck];
    s.ID = deck;
    s.State = std::string(core::deck::kLoaded);
    s.Track = t;
    s.OnAir = false;
    s.Manual = false;
    s.VenuePlaylistItemID = cmd.VenuePlaylistItemID;
    s.VenueSongID = cmd.VenueSongID;
    ++deckRev_[deck];
    priorCommanded_.erase(deck);
    // A new track: how far an earlier play of the same file got says nothing about this one.
    deckPeak_[deck] = DeckPeak{};
  }
  core::Event e;
  e.Type = std::string(core::event::kTrackLoaded);
  e.State = std::string(core::deck::kLoaded);
  e.Deck = deck;
  e.Track = t;
  e.CorrelationID = cmd.CommandID;
  e.VenuePlaylistItemID = cmd.VenuePlaylistItemID;
  e.VenueSongID = cmd.VenueSongID;
  emit(std::move(e));
  return outcome(okResult(cmd.CommandID, deck));
}

// ---- Tempo ---------------------------------------------------------------------------------

double Adapter::pitchRange(const core::Context& ctx, const std::string& deck) {
  Endpoint ep;
  {
    util::MutexLock lock(mu_);
    ep = endpointLocked();
  }
  return pitchRangeAt(ctx, ep, deck);
}

double Adapter::pitchRangeAt(const core::Context& ctx, const Endpoint& ep, const std::string& deck) {
  const Reply r = requestTo(ctx, ep, kQueryPath, "deck " + deck + " pitch_range");
  if (!r.ok()) return kDefaultPitchRange;
  const auto v = readDecimal(r.text);
  if (!v || *v <= 0) return kDefaultPitchRange;
  return *v;
}

CommandOutcome Adapter::SetSpeed(const core::Context& ctx, const core::SpeedCommand& cmd) {
  const std::string& deck = cmd.Deck;
  if (deck.empty()) {
    return outcome(result(cmd.CommandID, core::status::kError, core::reason::kBadRequest,
                          "No deck given for the speed change."));
  }
  if (auto r = refuseUnknownDeck(cmd.CommandID, deck)) return outcome(*r);
  if (auto r = refuseIfExternal(cmd.CommandID, deck, "changing its tempo")) return outcome(*r);
  const double percent = cmd.Percent;
  if (!std::isfinite(percent) || percent < -kMaxSpeedPercent || percent > kMaxSpeedPercent) {
    return outcome(
        result(cmd.CommandID, core::status::kError, core::reason::kBadRequest, "That speed is out of range."));
  }

  double range = pitchRange(ctx, deck);
  bool widened = false;
  if (range < std::fabs(percent) / 100) {
    const double wider = std::min(std::ceil(std::fabs(percent) / 10) / 10, kMaxPitchRange);
    if (exec(ctx, "deck " + deck + " pitch_range " + formatFloat(wider)).ok()) {
      range = pitchRange(ctx, deck);
      widened = true;
    }
  }
  const double position = std::clamp(0.5 + percent / (range * 200), 0.001, 0.999);
  const Reply r = exec(ctx, "deck " + deck + " pitch " + formatFloat(position));
  if (!r.ok()) {
    if (isTimeout(*r.err)) {
      return outcome(result(cmd.CommandID, core::status::kUnknown, core::reason::kOutcomeUnknown,
                            "VirtualDJ speed change timed out; outcome unknown"));
    }
    CommandResult failed = result(cmd.CommandID, core::status::kError, core::reason::kCommandFailed,
                                  "VirtualDJ refused the speed change: " + r.err->message());
    return neverSent(*r.err) ? unsent(std::move(failed)) : outcome(std::move(failed));
  }
  if (!boolOf(r.text)) {
    return outcome(result(cmd.CommandID, core::status::kError, core::reason::kCommandFailed,
                          "VirtualDJ refused the speed change."));
  }
  const double tempo = deckSpeedPercent(ctx, deck);
  CommandResult ok = okResult(cmd.CommandID, deck);
  if (widened) {
    ok.Message = "Widened VirtualDJ's pitch range to reach that speed.";
  } else if (std::fabs(tempo - percent) > 0.5) {
    ok.Message = "VirtualDJ settled at " + formatFloat(tempo) + "%.";
  }
  return outcome(std::move(ok));
}

// ---- Continuous play: the core engine runs it ----------------------------------------------

CommandOutcome Adapter::StartContinuous(const core::Context&, const core::ContinuousCommand& cmd) {
  return outcome(result(cmd.CommandID, core::status::kBlocked, core::reason::kUnsupported,
                        "continuous play (Automix) not yet implemented for the VirtualDJ adapter"));
}

CommandOutcome Adapter::StopAfterCurrent(const core::Context&) {
  return outcome(
      result({}, core::status::kBlocked, core::reason::kUnsupported, "continuous play not yet implemented"));
}

CommandOutcome Adapter::StopContinuous(const core::Context&) {
  return outcome(
      result({}, core::status::kBlocked, core::reason::kUnsupported, "continuous play not yet implemented"));
}

// ---- Capabilities and state ----------------------------------------------------------------

Adapter::DeckOneSettings Adapter::readDeckOneSettings(const core::Context& ctx) {
  Endpoint ep;
  {
    util::MutexLock lock(mu_);
    ep = endpointLocked();
  }
  return DeckOneSettings{pitchRangeAt(ctx, ep, "1"), qboolAt(ctx, ep, "1", "keylock")};
}

core::Capabilities Adapter::capsLocked() const {
  core::Capabilities c;
  c.Adapter = std::string(kName);
  c.AdapterVersion = std::string(core::kAdapterVersion);
  c.Connected = connected_;
  c.Software = software_;
  c.TrackSearch = true;
  c.ExactTrackLoad = true;
  c.PlayCommand = true;
  c.PauseCommand = true;
  c.AutoLoadNext = true;
  c.ContinuousQueue = true;
  c.NativeQueue = true;
  c.DeckState = true;
  c.TrackMetadata = true;
  c.MixerState = true;
  c.OnAirDetection = true;
  c.ManualTrackDetection = true;
  c.SpeedControl = true;
  c.CuePoint = true;
  c.PushEvents = false;
  c.SpeedRangePercent = deckOne_.pitchRange * 100;
  c.KeyLock = deckOne_.keyLock;
  c.PollIntervalMs = cfg_.PollMs;
  return c;
}

// Capabilities and state answer from what the adapter last learned: they never wait on
// VirtualDJ, so a wedged plugin cannot freeze the status page.
util::Result<core::Capabilities> Adapter::Capabilities(const core::Context&) {
  util::MutexLock lock(mu_);
  return capsLocked();
}

util::Result<core::PlaybackState> Adapter::State(const core::Context&) {
  util::MutexLock lock(mu_);
  core::PlaybackState s;
  s.Adapter = std::string(kName);
  s.Connected = connected_;
  s.Capabilities = capsLocked();
  s.Decks = decks_;
  s.ActiveDeck = activeDeck_;
  s.Continuous.Mode = std::string(core::mode::kOff);
  s.Automix = automix_;
  return s;
}

// ---- Library -------------------------------------------------------------------------------

util::Result<std::vector<core::TrackSearchResult>> Adapter::SearchTracks(const core::Context&,
                                                                         const core::TrackSearchQuery& query) {
  return library_->Search(query);
}

core::VerifyOutcome Adapter::VerifyMapping(const core::Context&, const core::TrackMapping& mapping) {
  return core::VerifyOutcome{std::string(library_->Verify(mapping)), std::nullopt};
}

// ---- The encoded listing -------------------------------------------------------------------

util::Result<std::shared_ptr<const std::string>> Adapter::EncodedLibraryTracks(const core::Context&) {
  util::MutexLock building(listingBuildMu_);
  // Taken before the files are read: a file changed while it is read leaves a stamp
  // that no longer matches, so the next listing reads it again.
  std::string stamp = library_->FilesStamp();
  std::uint64_t gen = 0;
  {
    util::MutexLock lock(listingMu_);
    if (listing_ && listingStamp_ == stamp) return listing_;
    gen = listingGen_;
    listing_.reset();
  }
  core::LibraryListing listing = library_->Listing();
  auto encoded = std::make_shared<const std::string>(core::encodeLibraryListing(kName, listing.tracks, listing.fields));
  listing = {};
  {
    util::MutexLock lock(listingMu_);
    if (gen == listingGen_) {
      listing_ = encoded;
      listingStamp_ = std::move(stamp);
    }
  }
  platform::releaseFreeMemory();
  return encoded;
}

void Adapter::dropListing() {
  {
    util::MutexLock lock(listingMu_);
    ++listingGen_;
    if (!listing_) return;
    listing_.reset();
    listingStamp_.clear();
  }
  platform::releaseFreeMemory();
}

}  // namespace bridge::adapters::virtualdj
