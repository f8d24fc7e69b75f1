// The simulated DJ software: a two-deck DJ program held in memory with a fixed
// five-track library. It answers the whole adapter contract from its own state and
// emits the same kinds of events as a real adapter, so that the Bridge can be run,
// demonstrated and tested without any DJ software. It touches no file, device or
// network, never blocks and never returns an error value: every refusal is a
// CommandResult.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/model.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::adapters::mock {

inline constexpr std::string_view kName = "mock";

class Mock final : public core::Adapter {
 public:
  // Decks "A" and "B" empty, continuous play off, not connected. The clock stamps
  // event times and the LastVerified time of search mappings.
  explicit Mock(std::shared_ptr<util::Clock> clock = util::systemClock());

  Mock(const Mock&) = delete;
  Mock& operator=(const Mock&) = delete;

  // ---- The adapter contract ----

  util::Result<core::Capabilities> Capabilities(const core::Context& ctx) override;
  util::Status Connect(const core::Context& ctx) override;
  util::Status Disconnect(const core::Context& ctx) override;
  core::CommandOutcome LoadTrack(const core::Context& ctx, const core::LoadTrackCommand& cmd) override;
  std::string Name() const override;
  core::CommandOutcome PauseDeck(const core::Context& ctx, const core::DeckCommand& cmd) override;
  core::CommandOutcome PlayDeck(const core::Context& ctx, const core::DeckCommand& cmd) override;
  core::CommandOutcome Rewind(const core::Context& ctx, const core::DeckCommand& cmd) override;
  util::Result<std::vector<core::TrackSearchResult>> SearchTracks(
      const core::Context& ctx, const core::TrackSearchQuery& query) override;
  core::CommandOutcome SetSpeed(const core::Context& ctx, const core::SpeedCommand& cmd) override;
  core::CommandOutcome StartContinuous(const core::Context& ctx, const core::ContinuousCommand& cmd) override;
  util::Result<core::PlaybackState> State(const core::Context& ctx) override;
  core::CommandOutcome StopAfterCurrent(const core::Context& ctx) override;
  core::CommandOutcome StopContinuous(const core::Context& ctx) override;
  core::Unsubscribe Subscribe(core::Listener listener) override;
  core::CommandOutcome UnloadDeck(const core::Context& ctx, const core::DeckCommand& cmd) override;
  core::VerifyOutcome VerifyMapping(const core::Context& ctx, const core::TrackMapping& mapping) override;

  // ---- Driving the simulation from tests and demonstrations ----

  // Puts both decks into use so that no deck is free, replacing whatever they held:
  // deck "A" holds library row 1 (Lantern Creek) and plays on air — State "Audible",
  // OnAir true, ChannelVolume 1, Crossfader 1, Confidence high [playing, channelUp,
  // onAir]; deck "B" holds library row 2 (Sawdust Shuffle) cued up — State "Cued",
  // OnAir false, ChannelVolume 0, Confidence high [loaded]. Both carry the library
  // mapping as if the Bridge had loaded them (Manual false, no item or song
  // identifiers, speed 0, position 0, DurationSec the track's length). Emits, in
  // order: TRACK_LOADED for A, TRACK_STARTED and TRACK_AUDIBLE for A, TRACK_LOADED
  // for B (State "Loaded"), then ACTIVE_DECK_CHANGED with Deck "A" when A was not
  // already the active deck. Events carry no correlation identifier.
  void OccupyBothDecks();

  // Ends the deck's track as if it had played out: State "Ended", OnAir false,
  // ChannelVolume 0, PlayPositionSec = DurationSec, Confidence high [playedToEnd].
  // Emits TRACK_ENDED (Deck, Track, State "Ended", Confidence, the deck's item and
  // song identifiers, Data {durationSec, positionSec}, no reason), then
  // ACTIVE_DECK_CHANGED with the new active deck (possibly empty) when the on-air deck
  // changed and a listener has not changed it again meanwhile. Events leave with no
  // lock held, so a listener may load and play decks from inside TRACK_ENDED. Refuses
  // an unknown deck (BAD_DECK) and a deck with no track (NOTHING_LOADED); the result
  // carries no command identifier.
  core::CommandResult SimulateEnd(const std::string& deck);

 private:
  // The active deck: the first deck, in ascending order, that is Audible and on air.
  std::string activeDeckLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The fixed capability record with the given connection flag.
  static core::Capabilities capabilitiesFor(bool connected);
  // A ready-made mapping of a library track, verified now.
  core::TrackMapping mappingOf(const core::Track& track) const;

  // Constant after construction.
  const std::shared_ptr<util::Clock> clock_;
  // Holds the subscribers under a lock of its own and delivers events with no lock held.
  core::ListenerRegistry listeners_;

  // State below is protected by mu_.
  mutable util::Mutex mu_;
  bool connected_ GUARDED_BY(mu_) = false;
  std::map<std::string, core::DeckSnapshot> decks_ GUARDED_BY(mu_);
  core::ContinuousState continuous_ GUARDED_BY(mu_);
  std::vector<core::Track> lib_ GUARDED_BY(mu_);
};

}  // namespace bridge::adapters::mock
