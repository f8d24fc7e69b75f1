// The virtualdj adapter: drives VirtualDJ through its Network Control plugin
// (HTTP GET /query and /execute carrying one line of vdjscript), polls every
// deck for what it holds and whether the room hears it, turns the changes into
// playback events, and carries out the Bridge's deck commands.
//
// Start-up builds one Adapter from the merged virtualdj section (see
// plugin_settings.h), registers it with the manager and calls Connect; the
// settings and the late-configuration task call Reconfigure and then Connect.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapters/virtualdj/client.h"
#include "adapters/virtualdj/deck.h"
#include "adapters/virtualdj/library.h"
#include "config/config.h"
#include "core/adapter.h"
#include "core/model.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::adapters::virtualdj {

inline constexpr std::string_view kName = "virtualdj";

// Limits of the transport. The defaults are the adapter's; tests shorten them.
struct Timing {
  // Per-request time limit of the HTTP client; zero or negative means 4000. Kept
  // for the adapter's life: Reconfigure does not change it.
  int TimeoutMs = 0;
  // Dial limit and read deadline of the hand-made status request.
  std::chrono::milliseconds RawStatusLimit{2000};
  // How long a streamed-track load is confirmed; zero or negative means 10 s.
  std::chrono::milliseconds ConfirmWindow{0};
  // Pause between two looks at the deck while confirming.
  std::chrono::milliseconds ConfirmInterval{100};
  // Opens a new connection for every request instead of keeping one open; only the
  // benchmark's baseline sets it.
  bool TEST_newConnectionPerRequest = false;
  // The folder of VirtualDJ's side-list files; empty: the one under LOCALAPPDATA.
  std::string TEST_sideviewDir;
};

// The folder where VirtualDJ saves its side lists (LOCALAPPDATA\VirtualDJ\Sideview);
// none when LOCALAPPDATA is unset.
std::optional<std::string> sideviewDir();
// A library path in the form used to match list entries to library tracks: stripped,
// every "/" turned into "\", lower case.
std::string normLibPath(std::string_view path);
// An argument made safe to write inside double quotes in a script: double quotes
// removed, line breaks turned into spaces, stripped.
std::string sanitizeVDJArg(std::string_view text);
// The song entries of a side-list file (root element VirtualFolder) with their
// positions, paths, lengths, tempi and keys; titles and artists are left empty.
util::Result<std::vector<core::SideviewEntry>> vdjFolder(std::string document);

class Adapter final : public core::Adapter,
                      public core::libraryProvider,
                      public core::sideviewProvider,
                      public core::automixControl,
                      public core::queueProvider,
                      public core::karaokeRotationProvider {
 public:
  // Applies the defaults (empty host: 127.0.0.1; poll interval zero or negative:
  // 200 ms) and builds the address. Nothing is contacted. The clock stamps events.
  explicit Adapter(const config::VirtualDJConfig& cfg, std::shared_ptr<util::Clock> clock = util::systemClock(),
                   log::Logger logger = {}, Timing timing = {});
  ~Adapter() override;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Stops the poll task, takes the new address, token, poll interval, database
  // paths and streaming switch, and marks the adapter not connected and not healthy.
  // Emits nothing and does not connect: the caller calls Connect next.
  void Reconfigure(const config::VirtualDJConfig& cfg);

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

  // ---- Library listing, side lists, automix and the karaoke list ----

  // Every track of the database files, read afresh, with the extra fields they fill.
  util::Result<core::LibraryListing> LibraryTracks(const core::Context& ctx) override;
  // The encoded listing, kept while every database file keeps its modification time
  // and size (one copy; dropped when the adapter disconnects or is reconfigured).
  util::Result<std::shared_ptr<const std::string>> EncodedLibraryTracks(const core::Context& ctx) override;
  // The saved side list called name ("automix", "karaoke", "sidelist"); a list whose
  // file does not exist is empty, not an error.
  util::Result<core::SideviewList> SideviewList(const core::Context& ctx, const std::string& name) override;
  // Clears VirtualDJ's automix list and adds the paths in order; the list as VirtualDJ
  // has saved it afterwards. Paths that cannot be written inside a quoted script
  // argument are refused before anything is sent.
  util::Result<std::vector<std::string>> ReplaceAutomixQueue(const core::Context& ctx,
                                                             const std::vector<std::string>& paths) override;
  util::Status SetAutomix(const core::Context& ctx, bool on) override;
  bool AutomixOn(const core::Context& ctx) override;
  // Fills VirtualDJ's karaoke list with the rows' songs, then attaches each singer by
  // walking the browser row by row and reading every name back.
  util::Result<core::KaraokeRotationResult> SetKaraokeRotation(const core::Context& ctx,
                                                               const std::vector<core::KaraokeRow>& rows) override;

  // ---- The request primitive ----

  // One reply of the plugin: the body stripped of surrounding white space, and the
  // failure when the exchange failed ("vdjscript %s", "vdj http %d" or the
  // transport's own error). The reply text is kept beside the first two failures.
  struct Reply {
    std::string text;
    std::optional<util::Error> err;
    bool ok() const { return !err.has_value(); }
  };

  // GET path ("query" or "execute") with the script; see Reply.
  Reply request(const core::Context& ctx, std::string_view path, const std::string& script);
  Reply query(const core::Context& ctx, const std::string& script) { return request(ctx, "query", script); }
  Reply exec(const core::Context& ctx, const std::string& script) { return request(ctx, "execute", script); }
  // query("deck " + deck + " " + what) judged by boolOf; false on any failure.
  bool qbool(const core::Context& ctx, const std::string& deck, const std::string& what);

  // ---- For tests, tools and the benchmark ----

  // Runs one poll pass now, on the calling thread, as the current poll task would.
  void TEST_PollOnce();
  // How many poll tasks are running (at most one, whatever the callers do).
  int TEST_RunningPollTasks() const;
  // The deck's peak, the furthest position kept for its track.
  DeckPeak TEST_Peak(const std::string& deck) const;
  // Requests and connections the transport has made.
  TransportStats TEST_TransportStats() const;
  // Runs fn while the next poll pass is between its network reads and its merge
  // (once); lets a test put a command in the middle of a pass.
  void TEST_BeforeNextMerge(std::function<void()> fn);

 private:
  // Where requests go: copied under mu_ so that a request runs without it.
  struct Endpoint {
    std::string host;
    int port = 0;
    std::string token;
  };

  Endpoint endpointLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Reply requestTo(const core::Context& ctx, const Endpoint& ep, std::string_view path, const std::string& script);
  bool qboolAt(const core::Context& ctx, const Endpoint& ep, const std::string& deck, const std::string& what);

  // The deck numbers in use: "1", "2", then "3" and "4" where their signature
  // differs from the absent deck 9's.
  std::vector<std::string> detectDecks(const core::Context& ctx);
  // The task ticking every poll interval; ends when its token is cancelled.
  void pollLoop(std::stop_token stop, std::uint64_t gen, std::chrono::milliseconds interval);
  // One poll pass on behalf of the poll task of generation gen; a pass whose task is
  // no longer current abandons itself without writing anything or emitting.
  void pollOnce(const core::Context& ctx, std::uint64_t gen);
  // One reading of a deck; previous unchanged when "loaded" cannot be asked.
  core::DeckSnapshot readDeck(const core::Context& ctx, const std::string& deck, const std::string& commanded,
                              const std::string& preexisting, const core::DeckSnapshot& previous);
  // The deck holds a path the Bridge loaded (or found there at connection).
  bool bridgeLoadedLocked(const std::string& deck, const std::string& path) const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The deck's tempo change in percent; 0 when it cannot be read.
  double deckSpeedPercent(const core::Context& ctx, const std::string& deck);
  // The deck's tempo range as a fraction; 0.19 when VirtualDJ does not say.
  double pitchRange(const core::Context& ctx, const std::string& deck);
  double pitchRangeAt(const core::Context& ctx, const Endpoint& ep, const std::string& deck);

  // Stops the running poll task: the next generation begins, so that a pass still
  // running abandons itself. Returns the task to be joined without mu_ held.
  std::jthread stopPollLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Ends a stopped poll task: waits for it, unless called from that task itself.
  void retire(std::jthread task);
  // Waits until no other karaoke fill or automix replace is running and marks one
  // running; an error when the context ends first.
  util::Status acquireLists(const core::Context& ctx);
  void releaseLists();
  util::Result<core::KaraokeRotationResult> fillKaraoke(const core::Context& ctx,
                                                        const std::vector<core::KaraokeRow>& rows);
  util::Result<std::vector<std::string>> replaceAutomix(const core::Context& ctx,
                                                        const std::vector<std::string>& paths);
  std::string sideviewFolder() const;
  // The cached library tracks by normalised path (libraryByPath), built once for each
  // cached list rather than on every side-list read.
  struct PathIndex;
  std::shared_ptr<const PathIndex> pathIndexFor(std::shared_ptr<const LibraryIndex> cached);

  // Refusals checked before anything is sent.
  std::optional<core::CommandResult> refuseUnknownDeck(const std::string& commandID, const std::string& deck);
  std::optional<core::CommandResult> refuseIfExternal(const std::string& commandID, const std::string& deck,
                                                      std::string_view doing);
  // play, pause, unload or goto '0%' on the deck.
  core::CommandOutcome deckVerb(const core::Context& ctx, const std::string& commandID, const std::string& deck,
                               const std::string& verb);
  // How a streamed load ended up on the deck.
  enum class Confirm { confirmed, other, notYet };
  Confirm confirmLoaded(const core::Context& ctx, const std::string& deck, const std::string& wanted,
                        std::string& lastReply);
  // The capability record, from memory: deck 1's tempo range and key lock as the
  // last poll pass read them.
  core::Capabilities capsLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Reads deck 1's tempo range and key lock (without mu_) for the capability record.
  struct DeckOneSettings {
    double pitchRange = 0;
    bool keyLock = false;
  };
  DeckOneSettings readDeckOneSettings(const core::Context& ctx);
  std::string firstDeckLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);

  void emit(core::Event event) { listeners_.Emit(std::move(event)); }

  // Constant after construction.
  const std::shared_ptr<util::Clock> clock_;
  const log::Logger logger_;
  const Timing timing_;
  const std::unique_ptr<Client> client_;
  // Holds the subscribers under a lock of its own and delivers events with no lock held.
  core::ListenerRegistry listeners_;
  // Poll tasks running now (for tests).
  std::atomic<int> runningPolls_{0};

  // State below is protected by mu_.
  mutable util::Mutex mu_;
  config::VirtualDJConfig cfg_ GUARDED_BY(mu_);
  std::string baseURL_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  bool healthy_ GUARDED_BY(mu_) = false;
  int failCount_ GUARDED_BY(mu_) = 0;
  core::SoftwareInfo software_ GUARDED_BY(mu_);
  std::vector<std::string> deckIDs_ GUARDED_BY(mu_);
  std::map<std::string, core::DeckSnapshot> decks_ GUARDED_BY(mu_);
  std::string activeDeck_ GUARDED_BY(mu_);
  bool automix_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::string> lastCommanded_ GUARDED_BY(mu_);
  // The path a deck's previous Bridge load put there, while a newer load's outcome is
  // open (timed out, a streamed track not yet confirmed): both count as the Bridge's.
  std::map<std::string, std::string> priorCommanded_ GUARDED_BY(mu_);
  std::map<std::string, std::string> preexisting_ GUARDED_BY(mu_);
  std::map<std::string, std::uint64_t> deckRev_ GUARDED_BY(mu_);
  std::map<std::string, DeckPeak> deckPeak_ GUARDED_BY(mu_);
  // Deck 1's tempo range (a fraction) and key lock, refreshed by every poll pass so
  // that capabilities and state never wait on VirtualDJ.
  DeckOneSettings deckOne_ GUARDED_BY(mu_){0.19, false};
  // The generation of the current poll task; raised whenever one is stopped or started.
  std::uint64_t gen_ GUARDED_BY(mu_) = 0;
  std::jthread poll_ GUARDED_BY(mu_);
  // Stopped tasks that could not be waited for (stopped from their own thread).
  std::vector<std::jthread> retired_ GUARDED_BY(mu_);
  std::function<void()> beforeMerge_ GUARDED_BY(mu_);

  // The library: database files, the cache for searching; guarded by its own lock.
  const std::unique_ptr<Library> library_;

  // One karaoke fill or automix replace at a time: they move VirtualDJ's browser and
  // lists step by step, and two at once would put singers against the wrong songs.
  // A lock of its own, so polling and deck commands go on meanwhile.
  util::Mutex listsMu_;
  util::CondVar listsCv_;
  bool listsBusy_ GUARDED_BY(listsMu_) = false;

  // Held while a listing is read and encoded, so that two requests never build it side
  // by side (the second uses the first one's).
  util::Mutex listingBuildMu_ ACQUIRED_BEFORE(listingMu_);
  // The encoded listing and the files' stamp it stands for; listingGen_ is raised when
  // the adapter disconnects or is reconfigured, so a build then under way is not kept.
  util::Mutex listingMu_;
  std::shared_ptr<const std::string> listing_ GUARDED_BY(listingMu_);
  std::string listingStamp_ GUARDED_BY(listingMu_);
  std::uint64_t listingGen_ GUARDED_BY(listingMu_) = 0;
  void dropListing();

  // The last path index built, and the cached list it stands for.
  util::Mutex pathMu_;
  std::shared_ptr<const PathIndex> pathIndex_ GUARDED_BY(pathMu_);
};

}  // namespace bridge::adapters::virtualdj
