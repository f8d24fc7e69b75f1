// The mixxx adapter: drives and observes Mixxx through the Bellwick controller
// mapping, over one MIDI output and one MIDI input port that lead to the same
// loopback cable. The deck frames the mapping streams become deck snapshots and
// playback events; play, pause, cue, eject and tempo commands become command
// frames, each confirmed by the deck state that comes back. Mixxx cannot be told
// which file to load: the tracks the DJ loads are identified by duration and tempo
// in Mixxx's own library, and loading a given track or continuous play is refused.
//
// Start-up builds one Adapter from the mixxx section, registers it with the manager
// and calls Connect; the late-configuration task and the settings call Reconfigure.
//
// Threads: commands and state reads run on the callers' threads; frames are handled
// one at a time on the input port's delivery thread; one watchdog task runs per
// connection. Events reach the listeners in the order the changes were made, with no
// lock of the adapter held, on the thread that made the change (the delivery thread,
// the watchdog, or the caller of Connect, Disconnect or Reconfigure) unless another
// thread is handing out earlier events at that moment: that one hands them out too.
// A listener may call the deck commands; it must not call Connect, Disconnect or
// Reconfigure, which wait for the delivery thread and the watchdog to finish.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapters/mixxx/library.h"
#include "adapters/mixxx/protocol.h"
#include "config/config.h"
#include "core/adapter.h"
#include "core/model.h"
#include "log/log.h"
#include "midiport/midiport.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::adapters::mixxx {

inline constexpr std::string_view kName = kMixxxAdapterName;
inline constexpr int kDefaultHelloTimeoutMs = 3000;
inline constexpr int kMinDecks = 2;
// The pitch range assumed until a deck reports one, in percent.
inline constexpr double kDefaultSpeedRange = 8;

// The adapter's timings. The defaults are the adapter's; tests shorten them.
struct Timing {
  // How often the watchdog looks at the link and asks for a full refresh.
  std::chrono::milliseconds WatchdogEvery{2000};
  // A link whose last valid frame is older than this has stopped responding.
  std::chrono::milliseconds SilentAfter{4000};
  // How long a command waits for the deck state that confirms it.
  std::chrono::milliseconds ConfirmWithin{800};
  // The clock frame arrivals are timed on; empty: the steady clock. Tests move one by hand.
  std::function<std::chrono::steady_clock::time_point()> Monotonic;
};

// The section with the adapter's defaults applied: an empty port name is "Bellwick",
// the deck count is kept within 2 to 4, a hello time-out of 0 or less is 3000 ms.
// The input port and the library path stay as given (empty: the output's name, the
// library's default path).
config::MixxxConfig withDefaults(config::MixxxConfig cfg);

class Adapter final : public core::Adapter {
 public:
  // Applies the defaults, makes the library (the configured or default path) and the
  // fresh decks. Nothing is opened. The clock stamps events.
  explicit Adapter(const config::MixxxConfig& cfg, std::shared_ptr<util::Clock> clock = util::systemClock(),
                   log::Logger logger = {}, Timing timing = {});
  // Closes the ports and ends the watchdog; emits nothing.
  ~Adapter() override;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Takes a new section. With the same ports and deck count only the hello time-out
  // and the library path are taken. Otherwise the connection is closed
  // (ADAPTER_DISCONNECTED when it was open), the whole section taken, the decks reset,
  // and the adapter connects again when it was connected: the answer is that
  // connect's (ok when there was nothing to reconnect).
  util::Status Reconfigure(const config::MixxxConfig& cfg);

  // ---- The adapter contract ----

  util::Result<core::Capabilities> Capabilities(const core::Context& ctx) override;
  // Opens both ports, greets the mapping and waits for its hello (up to the hello
  // time-out or the context's end). Already connected: returns at once.
  util::Status Connect(const core::Context& ctx) override;
  // Closes the ports and ends the watchdog; ADAPTER_DISCONNECTED when it was connected.
  util::Status Disconnect(const core::Context& ctx) override;
  core::CommandOutcome LoadTrack(const core::Context& ctx, const core::LoadTrackCommand& cmd) override;
  std::string Name() const override;
  core::CommandOutcome PauseDeck(const core::Context& ctx, const core::DeckCommand& cmd) override;
  core::CommandOutcome PlayDeck(const core::Context& ctx, const core::DeckCommand& cmd) override;
  core::CommandOutcome Rewind(const core::Context& ctx, const core::DeckCommand& cmd) override;
  util::Result<std::vector<core::TrackSearchResult>> SearchTracks(const core::Context& ctx,
                                                                  const core::TrackSearchQuery& query) override;
  core::CommandOutcome SetSpeed(const core::Context& ctx, const core::SpeedCommand& cmd) override;
  core::CommandOutcome StartContinuous(const core::Context& ctx, const core::ContinuousCommand& cmd) override;
  util::Result<core::PlaybackState> State(const core::Context& ctx) override;
  core::CommandOutcome StopAfterCurrent(const core::Context& ctx) override;
  core::CommandOutcome StopContinuous(const core::Context& ctx) override;
  core::Unsubscribe Subscribe(core::Listener listener) override;
  core::CommandOutcome UnloadDeck(const core::Context& ctx, const core::DeckCommand& cmd) override;
  core::VerifyOutcome VerifyMapping(const core::Context& ctx, const core::TrackMapping& mapping) override;

  // ---- For tests and tools ----

  // How many watchdog tasks are running (at most one, whatever the callers do).
  int TEST_RunningWatchdogs() const;
  // The section in force, with the defaults applied.
  config::MixxxConfig TEST_Config() const;
  // The library path in force.
  std::string TEST_LibraryPath() const;

 private:
  // The ports and the watchdog of a connection, taken out of the adapter to be closed.
  struct Detached {
    std::unique_ptr<midiport::In> in;
    std::shared_ptr<midiport::Out> out;
    std::jthread watchdog;
    bool wasConnected = false;
  };

  std::chrono::steady_clock::time_point monoNow() const;

  // ---- Life cycle (adapter.cpp) ----
  util::Status connectLocked(const core::Context& ctx) EXCLUSIVE_LOCKS_REQUIRED(connMu_);
  // Closes the connection (if any); ADAPTER_DISCONNECTED when it was connected.
  void disconnectLocked() EXCLUSIVE_LOCKS_REQUIRED(connMu_);
  // Takes the ports and the watchdog out, marks not connected, resets every deck.
  Detached detachLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Ends a detached connection: the watchdog, then the input, then the output.
  void closeDetached(Detached d);
  // Lets connection gen take deck and tick frames, and asks Mixxx for its full state.
  void goLive(std::uint64_t gen);
  // Fresh decks "1" … DeckCount.
  void resetDecksLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The watchdog task of connection gen, and one pass of it (false once that
  // connection is gone).
  void watchdogLoop(std::stop_token stop, std::uint64_t gen);
  bool watchdogPass(std::uint64_t gen);
  // Waits for finished tasks that were stopped from their own thread.
  void reapRetired();

  // ---- Frames (frames.cpp) ----
  void onMessage(std::uint64_t gen, std::span<const std::uint8_t> msg);
  // The calling thread is delivering this adapter's frames (no confirmation can
  // arrive while it waits).
  bool onDeliveryThread() const;
  void applyDeck(std::uint64_t gen, const DeckFrame& f);
  void applyTick(std::uint64_t gen, std::span<const std::uint8_t> payload);

  // ---- Commands (commands.cpp) ----
  // Sends one command frame on the open output ("mixxx: not connected" when none).
  util::Status send(std::uint8_t op, std::span<const std::uint8_t> payload);
  // The connection and deck checks every deck command starts with; the deck's
  // canonical ID in deck on success.
  std::optional<core::CommandResult> precheck(const std::string& commandID, const std::string& given,
                                              std::string& deck);
  std::optional<core::CommandResult> refuseIfExternal(const std::string& commandID, const std::string& deck,
                                                      std::string_view action);
  std::optional<core::CommandResult> refuseIfEmpty(const std::string& commandID, const std::string& deck,
                                                   bool withHint);
  // Sends op for the deck; a failed send as the command's outcome.
  std::optional<core::CommandOutcome> sendDeck(const std::string& commandID, std::uint8_t op,
                                               const std::string& deck, std::span<const std::uint8_t> extra = {});
  // Waits until pred holds for the deck's snapshot (true) or the confirmation time or
  // the context runs out (false).
  bool waitDeck(const core::Context& ctx, const std::string& deck,
                const std::function<bool(const core::DeckSnapshot&)>& pred);
  core::Capabilities capsLocked(bool libraryUsable) const EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // ---- Events ----
  // Queues an event (or a step that must follow the events before it) in the order
  // the changes were made; called where the change is made, mu_ may be held.
  void post(core::Event event);
  void postStep(std::function<void()> step);
  // Hands the queued events to the listeners, in order, with no lock held. When
  // another thread is already doing so (or this one, further up), it does this
  // caller's events too and flush returns at once.
  void flush();

  // Constant after construction.
  const std::shared_ptr<util::Clock> clock_;
  const log::Logger logger_;
  const Timing timing_;
  core::ListenerRegistry listeners_;
  // The library, guarded by its own lock.
  const std::unique_ptr<Library> library_;
  std::atomic<int> runningWatchdogs_{0};

  // Held across each whole Connect, Disconnect and Reconfigure (port opening and the
  // hello wait included), so that they never overlap; never taken by frame handling,
  // the watchdog, commands or state reads, and never held while listeners run.
  util::Mutex connMu_ ACQUIRED_BEFORE(mu_);

  // State below is protected by mu_.
  mutable util::Mutex mu_;
  config::MixxxConfig cfg_ GUARDED_BY(mu_);
  std::shared_ptr<midiport::Out> out_ GUARDED_BY(mu_);
  std::unique_ptr<midiport::In> in_ GUARDED_BY(mu_);
  std::jthread watchdog_ GUARDED_BY(mu_);
  // Watchdogs stopped from their own thread, waited for later.
  std::vector<std::jthread> retired_ GUARDED_BY(mu_);
  // The connection frames belong to; raised whenever ports are opened or closed, so
  // that a frame of a closed connection changes nothing.
  std::uint64_t connGen_ GUARDED_BY(mu_) = 0;
  bool connected_ GUARDED_BY(mu_) = false;  // the hello came and the ports are open
  bool healthy_ GUARDED_BY(mu_) = false;    // frames keep arriving
  bool live_ GUARDED_BY(mu_) = false;       // deck and tick frames are applied
  std::map<std::string, core::DeckSnapshot> decks_ GUARDED_BY(mu_);
  std::vector<std::string> deckIDs_ GUARDED_BY(mu_);
  // Per deck: the track on it was heard (Audible) during this play.
  std::map<std::string, bool> heard_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point lastFrame_ GUARDED_BY(mu_);
  std::string mappingVer_ GUARDED_BY(mu_);
  bool autoDJ_ GUARDED_BY(mu_) = false;
  double speedRange_ GUARDED_BY(mu_) = kDefaultSpeedRange;
  // Signalled whenever a deck snapshot is stored or the decks are reset.
  util::CondVar decksCv_;

  // Events (and steps) waiting for the listeners, in the order of the changes.
  util::Mutex outboxMu_ ACQUIRED_AFTER(mu_);
  std::deque<std::function<void()>> outbox_ GUARDED_BY(outboxMu_);
  bool flushing_ GUARDED_BY(outboxMu_) = false;

  // The hello of the connection being opened (helloGen_) has arrived.
  util::Mutex helloMu_;
  util::CondVar helloCv_;
  std::uint64_t helloGen_ GUARDED_BY(helloMu_) = 0;
  bool helloSeen_ GUARDED_BY(helloMu_) = false;
};

}  // namespace bridge::adapters::mixxx
