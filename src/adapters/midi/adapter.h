// The midi adapter: drives DJ software the Bridge cannot talk to in any richer
// way — djay Pro, Serato, Traktor, rekordbox or any program that takes a MIDI
// controller — by sending plain notes and control changes (see protocol.h) on a
// MIDI output port. The DJ maps them to deck buttons in the DJ software. The
// adapter cannot see what the DJ software did with a message: every command
// reports that it was sent, and every deck state is of low confidence.
//
// With a feedback port configured it also listens to the indicator notes the DJ
// software sends back (feedback.h), and learns which decks play. For djay it
// reads djay's own library (djaylib): search, verification, the library list and
// playlists, and djay's load history, from which it learns what djay started.
//
// Start-up builds one Adapter from the midi section of the configuration,
// registers it with the manager and calls Connect; the settings call Reconfigure.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "adapters/midi/continuous.h"
#include "adapters/midi/feedback.h"
#include "adapters/midi/protocol.h"
#include "config/config.h"
#include "core/adapter.h"
#include "core/model.h"
#include "djaylib/djaylib.h"
#include "log/log.h"
#include "midiport/midiport.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::adapters::midi {

// The answers and messages the DJ reads.
inline constexpr std::string_view kNotOpenMessage = "the MIDI output port is not open";
inline constexpr std::string_view kSentMessage =
    "sent \u2014 this adapter has no way to see what your DJ software did with it";
inline constexpr std::string_view kLoadRefusal =
    "MIDI can press buttons, not choose files \u2014 load the track in your DJ software, then use Play here";
inline constexpr std::string_view kNotConnectedError = "midi: not connected";

inline constexpr std::string_view kDjayStartedMessage =
    "djay started this track \u2014 Bellwick cannot see the mixer, so it is not proof the room heard it";

// What the adapter is built with besides its settings.
struct Options {
  // Passed to the feedback listener built at each connection (tests inject a clock
  // and run its sweep by hand).
  FeedbackOptions feedback;
  // Passed to the djay library (its clock and logger default to the adapter's).
  djaylib::LibraryOptions library;
  // Passed to the continuous-play engine built at each connection with feedback.
  EngineOptions continuous;
};

// The djay library as the settings page shows it.
struct LibraryStatusInfo {
  std::string Path;  // empty without a library
  std::int64_t Tracks = 0;
  std::optional<util::Error> Err;  // the last load's error
};

// One djay playlist as the settings page lists it.
struct PlaylistSummary {
  std::string Name;
  std::int64_t Tracks = 0;
  bool operator==(const PlaylistSummary&) const = default;
};

// The playlist the DJ imports the queue into, whether djay has it, and djay's playlists.
struct PlaylistStatusInfo {
  std::string Name;
  bool Found = false;
  std::vector<PlaylistSummary> Playlists;
};

class Adapter final : public core::Adapter, public core::libraryProvider, public core::preparer {
 public:
  // Keeps the normalised settings (see normalizeConfig). Opens nothing. The clock
  // stamps events.
  explicit Adapter(const config::MIDIConfig& cfg, std::shared_ptr<util::Clock> clock = util::systemClock(),
                   log::Logger logger = {}, Options opts = {});
  ~Adapter() override;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Takes new settings. When the ports, channel, deck count, software, continuous
  // deck and queue file stay the same, only the pitch range (when above 0), the
  // playlist name and the library path change and nothing is reopened; otherwise the
  // adapter disconnects, takes the settings whole and connects again if it was
  // connected (the reconnection's error is returned).
  util::Status Reconfigure(const config::MIDIConfig& cfg);
  // The normalised settings in use.
  config::MIDIConfig Config() const;

  // ---- The adapter contract ----

  util::Result<core::Capabilities> Capabilities(const core::Context& ctx) override;
  util::Status Connect(const core::Context& ctx) override;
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

  // ---- Providers ----

  util::Result<core::LibraryListing> LibraryTracks(const core::Context& ctx) override;
  util::Result<core::PreparedQueue> PrepareContinuous(const core::Context& ctx,
                                                      const std::vector<core::QueueItem>& window) override;

  // ---- The djay library ----

  // Without a library: an empty path and no tracks. Otherwise the library brought up
  // to date: its path, its track count and its last load error.
  LibraryStatusInfo LibraryStatus(const core::Context& ctx = core::Context());
  // The queue's playlist name, whether djay has a playlist of that name, and djay's
  // playlists in its order (nothing without a library or when they cannot be read).
  PlaylistStatusInfo PlaylistStatus(const core::Context& ctx = core::Context());

  // ---- The library selection ----

  // Presses the load note of the deck (1…deck count).
  util::Status LoadSelected(int deck);
  // Moves the DJ software's library selection down or up one row.
  util::Status BrowseDown();
  util::Status BrowseUp();

  // ---- For tests ----

  // The feedback listener of the current connection, or none.
  std::shared_ptr<FeedbackListener> TEST_Feedback() const;
  // The djay library, or none.
  std::shared_ptr<djaylib::Library> TEST_Library() const;
  // The continuous-play engine of the current connection, or none.
  std::shared_ptr<continuousEngine> TEST_Engine() const;
  // Whether the djay load-history watch runs.
  bool TEST_Watching();

 private:
  // What a deck command needs, read under mu_ by the deck check.
  struct Target {
    int deck = 0;
    std::shared_ptr<midiport::Out> out;
    int channel = 1;
    double range = kDefaultPitchRange;
    std::string software;
    std::shared_ptr<FeedbackListener> fb;
    std::shared_ptr<continuousEngine> cont;
  };
  // What a connection with deck feedback runs.
  struct FeedbackParts {
    std::shared_ptr<FeedbackListener> fb;
    std::shared_ptr<continuousEngine> cont;
  };
  // The presses and events of the cursor loader and the continuous-play engine.
  class engineKeys;
  friend class engineKeys;
  // How a send went: its error, and whether nothing at all reached the port.
  struct Sent {
    util::Status st;
    bool nothingSent = false;
  };

  // The deck check: a refusal while not connected or for a deck outside 1…deck count.
  std::variant<Target, core::CommandResult> precheck(const std::string& commandID, const std::string& deck);
  core::CommandOutcome pressButton(const core::DeckCommand& cmd, Function f);
  // A note-on and its note-off; the note-off is not attempted when the note-on failed.
  static Sent sendPress(const std::shared_ptr<midiport::Out>& out, int channel, int note);
  static Sent sendShort(const std::shared_ptr<midiport::Out>& out, const ShortMsg& msg);
  // A press of a note that needs no deck check, on the current connection.
  util::Status pressNote(int note);
  // Why continuous play is refused.
  std::string noContinuousReasonLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  core::Capabilities capsLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The capability record, with the library's tracks read after mu_ is released.
  core::Capabilities capabilities();

  // Connection changes, made one at a time under connMu_; the events they give
  // are returned for sending once connMu_ is released.
  util::Status connectLocked(std::vector<core::Event>& events) EXCLUSIVE_LOCKS_REQUIRED(connMu_);
  void disconnectLocked(std::vector<core::Event>& events) EXCLUSIVE_LOCKS_REQUIRED(connMu_);
  // Starts the listener, builds the load confirmer and the continuous-play engine.
  util::Result<FeedbackParts> startFeedback(const config::MIDIConfig& cfg, std::shared_ptr<djaylib::Library> lib);
  // A deck button pressed for continuous play, auto-advance told first.
  util::Status pressForEngine(int deck, Function f);

  // The djay library for the settings, or none when the software is not djay.
  std::shared_ptr<djaylib::Library> makeLibrary(const config::MIDIConfig& cfg) const;
  // Starts (stops) the task that brings the library up to date when asked; it lives
  // as long as the library.
  void startWarmerLocked(std::shared_ptr<djaylib::Library> lib) EXCLUSIVE_LOCKS_REQUIRED(connMu_);
  void stopWarmerLocked() EXCLUSIVE_LOCKS_REQUIRED(connMu_);
  // Asks the warmer to bring the library up to date; never waits.
  void requestWarm();
  // Starts (stops) watching djay's load history; runs while connected.
  void startLibraryWatchLocked(std::shared_ptr<djaylib::Library> lib) EXCLUSIVE_LOCKS_REQUIRED(connMu_);
  void stopLibraryWatchLocked() EXCLUSIVE_LOCKS_REQUIRED(connMu_);
  // TRACK_STARTED for a load djay recorded.
  void djayStarted(djaylib::Library& lib, const djaylib::LoadEvent& load, const util::Context& ctx);

  // Events leave in the order they were queued, with no lock held: a connection
  // change queues its events before it lets go of connMu_, and whoever then finds no
  // sending under way sends everything queued, its own and others'.
  void emit(core::Event event);
  void enqueue(std::vector<core::Event> events);
  void drain();

  // Constant after construction.
  const std::shared_ptr<util::Clock> clock_;
  const log::Logger logger_;
  const Options opts_;
  core::ListenerRegistry listeners_;
  const std::unique_ptr<cursorKeys> keys_;

  // Held across Connect, Disconnect and Reconfigure, so that overlapping calls make
  // one port, one feedback listener and one history watch; never taken by deck
  // commands, State or Capabilities.
  util::Mutex connMu_ ACQUIRED_BEFORE(mu_);

  // State below is protected by mu_.
  mutable util::Mutex mu_;
  config::MIDIConfig cfg_ GUARDED_BY(mu_);
  std::shared_ptr<midiport::Out> out_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  // Deck number → the last pitch percent sent to it.
  std::map<int, double> speed_ GUARDED_BY(mu_);
  // The feedback listener while it runs, and the continuous-play engine with it.
  std::shared_ptr<FeedbackListener> fb_ GUARDED_BY(mu_);
  std::shared_ptr<continuousEngine> cont_ GUARDED_BY(mu_);
  // djay's library: present exactly when the software is djay.
  std::shared_ptr<djaylib::Library> lib_ GUARDED_BY(mu_);

  // The library's background refresh and the load-history watch.
  std::jthread warmer_ GUARDED_BY(connMu_);
  std::jthread watch_ GUARDED_BY(connMu_);
  util::Mutex warmMu_;
  util::CondVar warmCv_;
  bool warmWanted_ GUARDED_BY(warmMu_) = false;

  // Events waiting to be sent, and whether a sender is at work.
  util::Mutex outMu_ ACQUIRED_AFTER(connMu_);
  std::deque<core::Event> outbox_ GUARDED_BY(outMu_);
  bool sending_ GUARDED_BY(outMu_) = false;
};

}  // namespace bridge::adapters::midi
