// Deck commands: the deck check, button presses, the pitch control, the library
// selection notes, and the answers for what plain MIDI cannot do.
#include "adapters/midi/adapter.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace bridge::adapters::midi {
namespace {

constexpr std::string_view kAlreadyPlaying = "already playing";
constexpr std::string_view kAlreadyStopped = "already stopped";
// djay's Bellwick mapping has one play/pause button and no pause or unload control.
constexpr std::string_view kToggleMessage =
    "sent the play/pause button \u2014 the Bellwick djay mapping has one button for both, and without deck "
    "feedback the Bridge cannot tell whether the deck was playing, so this may have started or paused it";
constexpr std::string_view kNoUnloadMessage = "the Bellwick djay mapping has no unload control";

core::CommandOutcome outcome(core::CommandResult r, bool nothingSent = false) {
  core::CommandOutcome out{std::move(r), std::nullopt};
  out.nothingSent = nothingSent;
  return out;
}

core::CommandResult result(const std::string& commandID, std::string_view status, std::string_view reason,
                           std::string message, std::string deck = {}) {
  core::CommandResult r = core::makeResult(status, reason, std::move(message), std::move(deck));
  r.CommandID = commandID;
  return r;
}

core::CommandResult sentResult(const std::string& commandID, const std::string& deck,
                               std::string_view message = kSentMessage) {
  return result(commandID, core::status::kOK, {}, std::string(message), deck);
}

core::CommandOutcome unreachable(const std::string& commandID, const util::Error& err, bool nothingSent) {
  return outcome(result(commandID, core::status::kError, core::reason::kAdapterUnreachable, err.message()),
                 nothingSent);
}

}  // namespace

// ---- Sending -------------------------------------------------------------------------------

Adapter::Sent Adapter::sendShort(const std::shared_ptr<midiport::Out>& out, const ShortMsg& msg) {
  // A null port gets the same answer as one that closes between the deck check and the send, so
  // callers see a single not-connected error for both.
  if (!out) return Sent{util::fail(std::string(kNotConnectedError)), true};
  auto st = out->Send(msg);
  if (!st && st.error().is(midiport::kErrPortClosed)) {
    // Closed by a disconnect since the deck check.
    return Sent{util::fail(std::string(kNotConnectedError)), true};
  }
  // A message that did not go out whole cannot have been acted on.
  const bool failed = !st.has_value();
  return Sent{std::move(st), failed};
}

// A press is a note-on followed by its note-off. When the note-on fails, the note-off is not tried
// and the result keeps nothingSent true.
Adapter::Sent Adapter::sendPress(const std::shared_ptr<midiport::Out>& out, int channel, int note) {
  Sent on = sendShort(out, noteOn(channel, note));
  if (!on.st) return on;
  Sent off = sendShort(out, noteOff(channel, note));
  // The note-on is already out, so the deck may have reacted even if the note-off fails: a failed
  // release reports an error, but not that nothing was sent.
  off.nothingSent = false;
  return off;
}

// Copies the port and channel under mu_ and sends after releasing it, so a slow port does not hold
// the lock. The shared pointer keeps the port object alive if a disconnect comes in between; a
// null port is left to sendShort.
util::Status Adapter::pressNote(int note) {
  std::shared_ptr<midiport::Out> out;
  int channel = 1;
  {
    util::MutexLock lock(mu_);
    out = out_;
    channel = cfg_.Channel;
  }
  return sendPress(out, channel, note).st;
}

util::Status Adapter::LoadSelected(int deck) {
  int decks = 0;
  {
    util::MutexLock lock(mu_);
    decks = cfg_.DeckCount;
  }
  // With two decks configured, 1 and 2 pass, while 0 and 3 are refused before a note is worked
  // out.
  if (deck < 1 || deck > decks) {
    return util::fail(fmt::format("midi: deck {} is outside the {} decks configured", deck, decks));
  }
  return pressNote(loadNoteFor(deck));
}

util::Status Adapter::BrowseDown() { return pressNote(kBrowseDownNote); }

// Tells the engine before the press, as pressButton does, because the deck's stop can be reported
// as soon as the note is out. The note for f goes out as it is: the djay substitutions of
// pressButton are not applied here.
util::Status Adapter::pressForEngine(int deck, Function f) {
  std::shared_ptr<continuousEngine> cont;
  {
    util::MutexLock lock(mu_);
    cont = cont_;
  }
  if (cont) cont->NoteCommandSent(deck);
  return pressNote(noteFor(deck, f));
}

util::Status Adapter::BrowseUp() { return pressNote(kBrowseUpNote); }

// ---- Deck commands -------------------------------------------------------------------------

std::variant<Adapter::Target, core::CommandResult> Adapter::precheck(const std::string& commandID,
                                                                     const std::string& deck) {
  util::MutexLock lock(mu_);
  if (!connected_) {
    return result(commandID, core::status::kBlocked, core::reason::kNotConnected, std::string(kNotOpenMessage));
  }
  auto n = deckNum(deck, cfg_.DeckCount);
  if (!n) return result(commandID, core::status::kError, core::reason::kBadDeck, "unknown deck " + deck);
  // One snapshot taken under one lock: the command then works with a port, channel and engine that
  // belong together, and does not need mu_ while it sends.
  return Target{*n, out_, cfg_.Channel, cfg_.PitchRangePercent, cfg_.Software, fb_, cont_};
}

// The common path of play, pause, cue and unload: check the deck, settle which note to send and
// what to say about it, warn auto-advance, press. For software other than djay, f is sent as its
// own note with the plain message.
core::CommandOutcome Adapter::pressButton(const core::DeckCommand& cmd, Function f) {
  auto checked = precheck(cmd.CommandID, cmd.Deck);
  if (auto* refused = std::get_if<core::CommandResult>(&checked)) return outcome(std::move(*refused));
  const Target& t = std::get<Target>(checked);

  Function send = f;
  std::string_view message = kSentMessage;
  if (t.software == kDjay) {
    // The Bellwick djay mapping binds the play note to djay's play/pause toggle and
    // binds nothing to pause or unload: play and pause are judged against the deck
    // feedback when it runs, and a pause is sent as the toggle.
    const bool feedback = t.fb && t.fb->Running();
    const bool playing = feedback && t.fb->Playing(t.deck);
    switch (f) {
      case Function::Play:
        // With feedback, a press on a playing deck would pause it, so play is answered without
        // sending. Without feedback the press goes out anyway and the message admits that the
        // effect is unknown.
        if (playing) return outcome(sentResult(cmd.CommandID, cmd.Deck, kAlreadyPlaying));
        if (!feedback) message = kToggleMessage;
        break;
      case Function::Pause:
        // The mirror case: on a stopped deck the toggle would start the track that was meant to
        // stay silent.
        if (feedback && !playing) return outcome(sentResult(cmd.CommandID, cmd.Deck, kAlreadyStopped));
        if (!feedback) message = kToggleMessage;
        send = Function::Play;
        break;
      case Function::Unload:
        return outcome(result(cmd.CommandID, core::status::kBlocked, core::reason::kUnsupported,
                              std::string(kNoUnloadMessage)));
      case Function::Cue:
        break;
    }
  }
  // Auto-advance hears of the press first, so that a stop the Bridge caused is not
  // taken for a track ending.
  if (t.cont) t.cont->NoteCommandSent(t.deck);
  const Sent sent = sendPress(t.out, t.channel, noteFor(t.deck, send));
  if (!sent.st) return unreachable(cmd.CommandID, sent.st.error(), sent.nothingSent);
  return outcome(sentResult(cmd.CommandID, cmd.Deck, message));
}

core::CommandOutcome Adapter::PlayDeck(const core::Context&, const core::DeckCommand& cmd) {
  return pressButton(cmd, Function::Play);
}

core::CommandOutcome Adapter::PauseDeck(const core::Context&, const core::DeckCommand& cmd) {
  return pressButton(cmd, Function::Pause);
}

core::CommandOutcome Adapter::Rewind(const core::Context&, const core::DeckCommand& cmd) {
  return pressButton(cmd, Function::Cue);
}

core::CommandOutcome Adapter::UnloadDeck(const core::Context&, const core::DeckCommand& cmd) {
  return pressButton(cmd, Function::Unload);
}

core::CommandOutcome Adapter::SetSpeed(const core::Context&, const core::SpeedCommand& cmd) {
  auto checked = precheck(cmd.CommandID, cmd.Deck);
  if (auto* refused = std::get_if<core::CommandResult>(&checked)) return outcome(std::move(*refused));
  const Target& t = std::get<Target>(checked);
  // isfinite has to be tested separately, because a NaN compares false with the range and would
  // pass. The 0.001 absorbs rounding: with a range of 8, 8.0005 is accepted and 8.5 is refused,
  // not clamped.
  if (!std::isfinite(cmd.Percent) || std::fabs(cmd.Percent) > t.range + 0.001) {
    return outcome(result(cmd.CommandID, core::status::kBlocked, core::reason::kUnsupported,
                          fmt::format("the configured pitch range is \u00b1{:.0f}%; {:.1f}% is out of reach",
                                      t.range, cmd.Percent)));
  }
  const int value = pitchValue(cmd.Percent, t.range);
  const Sent sent = sendShort(t.out, controlChange(t.channel, pitchControlFor(t.deck), value));
  if (!sent.st) return unreachable(cmd.CommandID, sent.st.error(), sent.nothingSent);
  {
    // The speed is remembered only after a successful send, so a failed one leaves the previous
    // value standing.
    util::MutexLock lock(mu_);
    // Only while the connection the value went out on is still the current one.
    if (out_ == t.out) speed_[t.deck] = cmd.Percent;
  }
  return outcome(sentResult(cmd.CommandID, cmd.Deck));
}

// Refused without a deck check, so the answer is the same whether or not a port is open.
core::CommandOutcome Adapter::LoadTrack(const core::Context&, const core::LoadTrackCommand& cmd) {
  return outcome(result(cmd.CommandID, core::status::kBlocked, core::reason::kUnsupported, std::string(kLoadRefusal)));
}

// ---- Continuous play -----------------------------------------------------------------------

std::string Adapter::noContinuousReasonLocked() const {
  // Called with mu_ held, once cont_ is found empty. A configured port name rules out missing
  // setup as the cause, so the two cases get different advice.
  if (!cfg_.FeedbackPortName.empty()) {
    return "the feedback port is configured but not listening, so nothing can confirm a load \u2014 continuous "
           "play will not start tracks it cannot verify";
  }
  return "continuous play needs to know when a track ended and when a load worked. Set up a feedback port and "
         "install the Bellwick mapping, then try again";
}

// The engine is copied out under mu_ and called without it: start waits for a whole load, and the
// other commands need mu_ meanwhile. The copy also keeps the engine alive through a disconnect.
core::CommandOutcome Adapter::StartContinuous(const core::Context& ctx, const core::ContinuousCommand& cmd) {
  std::shared_ptr<continuousEngine> cont;
  std::string why;
  {
    util::MutexLock lock(mu_);
    cont = cont_;
    if (!cont) why = noContinuousReasonLocked();
  }
  if (!cont) return outcome(result(cmd.CommandID, core::status::kBlocked, core::reason::kUnsupported, std::move(why)));
  core::CommandResult r = cont->start(ctx, cmd.Window);
  r.CommandID = cmd.CommandID;
  return outcome(std::move(r));
}

// Writes the queue file without starting anything; a later StartContinuous with an empty window
// plays from that file.
util::Result<core::PreparedQueue> Adapter::PrepareContinuous(const core::Context&,
                                                              const std::vector<core::QueueItem>& window) {
  std::shared_ptr<continuousEngine> cont;
  {
    util::MutexLock lock(mu_);
    cont = cont_;
    if (!cont) return util::fail(noContinuousReasonLocked());
  }
  return cont->writeQueue(window);
}

// Stopping is idempotent: with no engine the answer is still OK, not an error.
core::CommandOutcome Adapter::StopContinuous(const core::Context&) {
  std::shared_ptr<continuousEngine> cont;
  {
    util::MutexLock lock(mu_);
    cont = cont_;
  }
  if (!cont) return outcome(core::makeResult(core::status::kOK, {}, "continuous play was not running"));
  return outcome(cont->stopNow());
}

// Unlike StopContinuous, this keeps the run alive until the current track is seen to end, which is
// when the engine reports its stopping point.
core::CommandOutcome Adapter::StopAfterCurrent(const core::Context&) {
  std::shared_ptr<continuousEngine> cont;
  {
    util::MutexLock lock(mu_);
    cont = cont_;
  }
  if (!cont) return outcome(core::makeResult(core::status::kOK, {}, "continuous play was not running"));
  return outcome(cont->stopAfterCurrent());
}

}  // namespace bridge::adapters::midi
