// Deck commands with their guards and confirmations, capabilities and state from
// memory, and the library operations of the adapter contract.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "adapters/mixxx/adapter.h"

namespace bridge::adapters::mixxx {
namespace {

using core::CommandOutcome;
using core::CommandResult;

// How close the deck's reported tempo must come to the requested one, in percent.
constexpr double kSpeedTolerance = 0.2;
// Slack on the pitch-range test, so that a value printed to the range's precision passes.
constexpr double kRangeSlack = 0.001;

CommandResult result(const std::string& commandID, std::string_view status, std::string_view reason,
                     std::string message) {
  CommandResult r;
  r.CommandID = commandID;
  r.Status = std::string(status);
  r.Reason = std::string(reason);
  r.Message = std::move(message);
  return r;
}

CommandOutcome outcome(CommandResult r) { return CommandOutcome{std::move(r), std::nullopt}; }

// An outcome of a command that never reached Mixxx (no connection, the send
// failed): the manager does not keep it, so a retry is sent afresh.
CommandOutcome unsent(CommandResult r) {
  CommandOutcome out{std::move(r), std::nullopt};
  out.nothingSent = true;
  return out;
}

// A refusal from precheck: only "not connected" means nothing was sent for a reason
// that may pass.
CommandOutcome refused(CommandResult r) {
  const bool notConnected = r.Reason == core::reason::kNotConnected;
  return notConnected ? unsent(std::move(r)) : outcome(std::move(r));
}

CommandOutcome okOutcome(const std::string& commandID, const std::string& deck) {
  CommandResult r;
  r.CommandID = commandID;
  r.Status = std::string(core::status::kOK);
  r.Deck = deck;
  return outcome(std::move(r));
}

CommandOutcome unconfirmed(const std::string& commandID, std::string message) {
  return outcome(result(commandID, core::status::kUnknown, core::reason::kOutcomeUnknown, std::move(message)));
}

bool playingState(const std::string& s) {
  return s == core::deck::kPlaying || s == core::deck::kAudible || s == core::deck::kPreviewing;
}

// The deck number of a deck ID written as a whole number, or 0.
int deckNumber(const std::string& given) {
  if (given.empty() || given.size() > 4) return 0;
  int n = 0;
  const auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), n);
  if (ec != std::errc() || end != given.data() + given.size()) return 0;
  return n;
}

}  // namespace

// ---- Guards ----------------------------------------------------------------------------------

std::optional<CommandResult> Adapter::precheck(const std::string& commandID, const std::string& given,
                                               std::string& deck) {
  int count = 0;
  {
    util::MutexLock lock(mu_);
    if (!connected_ || !healthy_) {
      return result(commandID, core::status::kBlocked, core::reason::kNotConnected, "Mixxx is not connected");
    }
    count = cfg_.DeckCount;
  }
  const int n = deckNumber(given);
  if (n < 1 || n > count) {
    return result(commandID, core::status::kError, core::reason::kBadDeck, "unknown deck " + given);
  }
  deck = std::to_string(n);
  return std::nullopt;
}

std::optional<CommandResult> Adapter::refuseIfExternal(const std::string& commandID, const std::string& deck,
                                                       std::string_view action) {
  {
    util::MutexLock lock(mu_);
    auto it = decks_.find(deck);
    if (it == decks_.end() || !it->second.External) return std::nullopt;
  }
  CommandResult r = result(commandID, core::status::kBlocked, core::reason::kUnsupported,
                           "deck " + deck + " is under vinyl control or passthrough \u2014 the turntable drives it, so " +
                               std::string(action) +
                               " from Bellwick would do nothing. Use the turntable, or switch that deck off vinyl "
                               "control in Mixxx.");
  r.Deck = deck;
  return r;
}

std::optional<CommandResult> Adapter::refuseIfEmpty(const std::string& commandID, const std::string& deck,
                                                    bool withHint) {
  {
    util::MutexLock lock(mu_);
    auto it = decks_.find(deck);
    if (it != decks_.end() && it->second.Track.has_value()) return std::nullopt;
  }
  std::string message = "no track loaded on Mixxx deck " + deck;
  if (withHint) message += " \u2014 Mixxx cannot be told which file to load, so load it in Mixxx first";
  return result(commandID, core::status::kError, core::reason::kNothingLoaded, std::move(message));
}

// ---- Sending and confirming ------------------------------------------------------------------

util::Status Adapter::send(std::uint8_t op, std::span<const std::uint8_t> payload) {
  std::shared_ptr<midiport::Out> out;
  {
    util::MutexLock lock(mu_);
    out = out_;
  }
  if (!out) return util::fail("mixxx: not connected");
  return out->SendSysEx(encodeFrame(op, payload));
}

std::optional<CommandOutcome> Adapter::sendDeck(const std::string& commandID, std::uint8_t op,
                                                const std::string& deck, std::span<const std::uint8_t> extra) {
  Bytes payload;
  payload.push_back(static_cast<std::uint8_t>(deckNumber(deck)));
  payload.insert(payload.end(), extra.begin(), extra.end());
  auto sent = send(op, payload);
  if (sent) return std::nullopt;
  // A SysEx message that did not go out whole is never carried out by Mixxx.
  return unsent(result(commandID, core::status::kError, core::reason::kAdapterUnreachable, sent.error().message()));
}

bool Adapter::waitDeck(const core::Context& ctx, const std::string& deck,
                       const std::function<bool(const core::DeckSnapshot&)>& pred) {
  auto until = std::chrono::steady_clock::now() + timing_.ConfirmWithin;
  if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
  util::MutexLock lock(mu_);
  auto holds = [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto it = decks_.find(deck);
    return it != decks_.end() && pred(it->second);
  };
  // Called from a listener on the delivery thread: no frame can arrive while it waits.
  if (onDeliveryThread()) return holds();
  return decksCv_.waitUntil(lock, ctx.stopToken(), until, holds);
}

// ---- Deck commands ---------------------------------------------------------------------------

CommandOutcome Adapter::PlayDeck(const core::Context& ctx, const core::DeckCommand& cmd) {
  std::string deck;
  if (auto r = precheck(cmd.CommandID, cmd.Deck, deck)) return refused(std::move(*r));
  if (auto r = refuseIfExternal(cmd.CommandID, deck, "starting it")) return outcome(std::move(*r));
  if (auto r = refuseIfEmpty(cmd.CommandID, deck, true)) return outcome(std::move(*r));
  if (auto failed = sendDeck(cmd.CommandID, kOpPlay, deck)) return std::move(*failed);
  if (waitDeck(ctx, deck, [](const core::DeckSnapshot& s) { return playingState(s.State); })) {
    return okOutcome(cmd.CommandID, deck);
  }
  return unconfirmed(cmd.CommandID, "Mixxx did not report deck " + deck + " playing");
}

CommandOutcome Adapter::PauseDeck(const core::Context& ctx, const core::DeckCommand& cmd) {
  std::string deck;
  if (auto r = precheck(cmd.CommandID, cmd.Deck, deck)) return refused(std::move(*r));
  if (auto r = refuseIfExternal(cmd.CommandID, deck, "stopping it")) return outcome(std::move(*r));
  if (auto failed = sendDeck(cmd.CommandID, kOpPause, deck)) return std::move(*failed);
  if (waitDeck(ctx, deck, [](const core::DeckSnapshot& s) { return !playingState(s.State); })) {
    return okOutcome(cmd.CommandID, deck);
  }
  return unconfirmed(cmd.CommandID, "Mixxx did not report deck " + deck + " stopped");
}

CommandOutcome Adapter::Rewind(const core::Context&, const core::DeckCommand& cmd) {
  std::string deck;
  if (auto r = precheck(cmd.CommandID, cmd.Deck, deck)) return refused(std::move(*r));
  if (auto r = refuseIfExternal(cmd.CommandID, deck, "cueing it")) return outcome(std::move(*r));
  if (auto r = refuseIfEmpty(cmd.CommandID, deck, false)) return outcome(std::move(*r));
  if (auto failed = sendDeck(cmd.CommandID, kOpCue, deck)) return std::move(*failed);
  return okOutcome(cmd.CommandID, deck);
}

CommandOutcome Adapter::SetSpeed(const core::Context& ctx, const core::SpeedCommand& cmd) {
  std::string deck;
  if (auto r = precheck(cmd.CommandID, cmd.Deck, deck)) return refused(std::move(*r));
  if (auto r = refuseIfExternal(cmd.CommandID, deck, "changing its tempo")) return outcome(std::move(*r));
  const double percent = cmd.Percent;
  if (!std::isfinite(percent)) {
    return outcome(result(cmd.CommandID, core::status::kError, core::reason::kBadRequest,
                          "The tempo change must be a number of percent."));
  }
  double range = 0;
  {
    util::MutexLock lock(mu_);
    range = speedRange_;
  }
  if (range > 0 && std::fabs(percent) > range + kRangeSlack) {
    char text[160];
    std::snprintf(text, sizeof text, "Mixxx's pitch range on this deck is \u00b1%.0f%%; %.1f%% is out of reach", range,
                  percent);
    return outcome(result(cmd.CommandID, core::status::kBlocked, core::reason::kUnsupported, text));
  }
  const auto tempo = signed14(std::llround(percent * 100));
  if (auto failed = sendDeck(cmd.CommandID, kOpSpeed, deck, tempo)) return std::move(*failed);
  if (waitDeck(ctx, deck, [percent](const core::DeckSnapshot& s) {
        return std::fabs(s.SpeedPercent - percent) <= kSpeedTolerance + 1e-9;
      })) {
    return okOutcome(cmd.CommandID, deck);
  }
  return unconfirmed(cmd.CommandID, "Mixxx did not report the new tempo");
}

CommandOutcome Adapter::UnloadDeck(const core::Context&, const core::DeckCommand& cmd) {
  std::string deck;
  if (auto r = precheck(cmd.CommandID, cmd.Deck, deck)) return refused(std::move(*r));
  if (auto failed = sendDeck(cmd.CommandID, kOpEject, deck)) return std::move(*failed);
  return okOutcome(cmd.CommandID, deck);
}

// ---- What Mixxx cannot do through a controller -----------------------------------------------

CommandOutcome Adapter::LoadTrack(const core::Context&, const core::LoadTrackCommand& cmd) {
  return outcome(result(cmd.CommandID, core::status::kBlocked, core::reason::kUnsupported,
                        "Mixxx cannot be told to load a specific file \u2014 load the track in Mixxx, then use Play "
                        "here"));
}

CommandOutcome Adapter::StartContinuous(const core::Context&, const core::ContinuousCommand& cmd) {
  return outcome(result(cmd.CommandID, core::status::kBlocked, core::reason::kUnsupported,
                        "continuous play needs exact track loading, which Mixxx does not offer a controller"));
}

CommandOutcome Adapter::StopAfterCurrent(const core::Context&) {
  return outcome(
      result({}, core::status::kBlocked, core::reason::kUnsupported, "continuous play is not supported with Mixxx"));
}

CommandOutcome Adapter::StopContinuous(const core::Context&) {
  return outcome(
      result({}, core::status::kBlocked, core::reason::kUnsupported, "continuous play is not supported with Mixxx"));
}

// ---- Capabilities and state, from memory -----------------------------------------------------

core::Capabilities Adapter::capsLocked(bool libraryUsable) const {
  core::Capabilities c;
  c.Adapter = std::string(kName);
  c.AdapterVersion = std::string(core::kAdapterVersion);
  c.Connected = connected_ && healthy_;
  c.Software.Name = "Mixxx";
  c.Software.Edition = "Bellwick mapping v" + mappingVer_;
  c.TrackSearch = libraryUsable;
  c.TrackMetadata = libraryUsable;
  c.PlayCommand = true;
  c.PauseCommand = true;
  c.DeckState = true;
  c.MixerState = true;
  c.OnAirDetection = true;
  c.ManualTrackDetection = true;
  c.SpeedControl = true;
  c.KeyLock = true;
  c.CuePoint = true;
  c.PushEvents = true;
  c.ExactTrackLoad = false;
  c.AutoLoadNext = false;
  c.ContinuousQueue = false;
  c.NativeQueue = false;
  c.SpeedRangePercent = speedRange_;
  c.PollIntervalMs = 500;
  return c;
}

util::Result<core::Capabilities> Adapter::Capabilities(const core::Context&) {
  const bool usable = library_->Available();  // never reads the file
  util::MutexLock lock(mu_);
  return capsLocked(usable);
}

util::Result<core::PlaybackState> Adapter::State(const core::Context&) {
  const bool usable = library_->Available();
  util::MutexLock lock(mu_);
  core::PlaybackState s;
  s.Adapter = std::string(kName);
  s.Connected = connected_ && healthy_;
  s.Capabilities = capsLocked(usable);
  s.Decks = decks_;
  for (const auto& id : deckIDs_) {
    auto it = decks_.find(id);
    if (it != decks_.end() && it->second.State == core::deck::kAudible) {
      s.ActiveDeck = id;
      break;
    }
  }
  s.Continuous.Mode = std::string(core::mode::kOff);
  s.AutoLoad = false;
  s.Automix = autoDJ_;
  return s;
}

// ---- Library ---------------------------------------------------------------------------------

util::Result<std::vector<core::TrackSearchResult>> Adapter::SearchTracks(const core::Context& ctx,
                                                                         const core::TrackSearchQuery& query) {
  auto results = library_->Search(query, ctx);
  core::Event e;
  e.Type = std::string(core::event::kTrackSearchResults);
  e.Message = query.Title;
  e.Data["count"] = static_cast<std::int64_t>(results.size());
  post(std::move(e));
  flush();
  return results;
}

core::VerifyOutcome Adapter::VerifyMapping(const core::Context& ctx, const core::TrackMapping& mapping) {
  return core::VerifyOutcome{library_->Verify(mapping, ctx), std::nullopt};
}

}  // namespace bridge::adapters::mixxx
