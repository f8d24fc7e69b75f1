// The adapter's life cycle: construction, Connect, Disconnect, Reconfigure, the
// capability record, State and the sending of events.
#include "adapters/midi/adapter.h"

#include <utility>

namespace bridge::adapters::midi {
namespace {

// Sets no time of its own; enqueue stamps an event whose TS is still zero.
core::Event simpleEvent(std::string_view type, std::string message) {
  core::Event e;
  e.Type = std::string(type);
  e.Message = std::move(message);
  return e;
}

// Whether a change of settings needs the ports reopened.
bool sameConnection(const config::MIDIConfig& a, const config::MIDIConfig& b) {
  // True means the ports can stay open. The pitch range, playlist name and library path are left
  // out because Reconfigure copies them into cfg_ in place. A new setting added to neither place
  // would be ignored by a Reconfigure that changes nothing else.
  return a.PortName == b.PortName && a.Channel == b.Channel && a.DeckCount == b.DeckCount &&
         a.Software == b.Software && a.FeedbackPortName == b.FeedbackPortName &&
         a.ContinuousDeck == b.ContinuousDeck && a.QueueFile == b.QueueFile;
}

}  // namespace

// The cursor loader's and the engine's way to the DJ software and the subscribers.
class Adapter::engineKeys final : public cursorKeys {
 public:
  explicit engineKeys(Adapter& a) : a_(a) {}
  util::Status BrowseDown() override { return a_.BrowseDown(); }
  util::Status LoadSelected(int deck) override { return a_.LoadSelected(deck); }
  util::Status PressDeck(int deck, Function f) override { return a_.pressForEngine(deck, f); }
  // The engine's events join the same outbox as the connection's. Queueing takes outMu_ and not
  // connMu_, which matters because disconnectLocked waits for the engine while its caller holds
  // connMu_.
  void EmitEvent(core::Event e) override { a_.emit(std::move(e)); }

 private:
  Adapter& a_;
};

// A null clock falls back to the system clock. listeners_ is built from clock_, so clock_ has to
// be declared before it. engineKeys receives an adapter still under construction, which works
// because it only stores the reference.
Adapter::Adapter(const config::MIDIConfig& cfg, std::shared_ptr<util::Clock> clock, log::Logger logger,
                 Options opts)
    : clock_(clock ? std::move(clock) : util::systemClock()),
      logger_(std::move(logger)),
      opts_(std::move(opts)),
      listeners_(std::string(kName), clock_),
      keys_(std::make_unique<engineKeys>(*this)) {
  const config::MIDIConfig normal = normalizeConfig(cfg);
  auto lib = makeLibrary(normal);
  // Lock order: connMu_ comes before mu_ wherever both are held. connMu_ spans a whole connection
  // change, slow port work included, while mu_ covers short reads and writes of the fields.
  util::MutexLock conn(connMu_);
  {
    util::MutexLock lock(mu_);
    cfg_ = normal;
    lib_ = lib;
  }
  if (lib) startWarmerLocked(lib);
}

Adapter::~Adapter() {
  // Closes whatever is still open; nobody is told any more.
  std::vector<core::Event> dropped;
  util::MutexLock conn(connMu_);
  disconnectLocked(dropped);
  stopWarmerLocked();
}

std::string Adapter::Name() const { return std::string(kName); }

config::MIDIConfig Adapter::Config() const {
  util::MutexLock lock(mu_);
  return cfg_;
}

core::Unsubscribe Adapter::Subscribe(core::Listener listener) { return listeners_.Subscribe(std::move(listener)); }

std::shared_ptr<FeedbackListener> Adapter::TEST_Feedback() const {
  util::MutexLock lock(mu_);
  return fb_;
}

std::shared_ptr<djaylib::Library> Adapter::TEST_Library() const {
  util::MutexLock lock(mu_);
  return lib_;
}

std::shared_ptr<continuousEngine> Adapter::TEST_Engine() const {
  util::MutexLock lock(mu_);
  return cont_;
}

bool Adapter::TEST_Watching() {
  util::MutexLock conn(connMu_);
  // watch_ is read under connMu_, the lock held while connecting and disconnecting start and stop
  // the watch.
  return watch_.joinable();
}

// ---- Connecting ----------------------------------------------------------------------------

util::Status Adapter::Connect(const core::Context&) {
  std::vector<core::Event> events;
  util::Status st;
  {
    util::MutexLock conn(connMu_);
    st = connectLocked(events);
    // Queued while connMu_ is still held, so that events enter the outbox in the order of the
    // connection changes. drain runs after the release, so a listener called from it can call
    // Connect or Disconnect without meeting a lock its own thread holds.
    enqueue(std::move(events));
  }
  drain();
  return st;
}

util::Status Adapter::connectLocked(std::vector<core::Event>& events) {
  config::MIDIConfig cfg;
  {
    util::MutexLock lock(mu_);
    // Connecting twice succeeds without opening a second port or sending a second event.
    if (connected_) return util::ok();
    cfg = cfg_;
  }
  auto opened = midiport::OpenOut(cfg.PortName);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<midiport::Out> out(std::move(*opened));

  std::string message =
      "MIDI output open on " + cfg.PortName + " \u2014 map the Bellwick messages in your DJ software";
  FeedbackParts parts;
  std::shared_ptr<djaylib::Library> lib;
  {
    util::MutexLock lock(mu_);
    lib = lib_;
  }
  if (!cfg.FeedbackPortName.empty()) {
    // A failure here does not fail Connect: the output stays open, parts stays empty, and the
    // reason goes into the event's message and the log.
    auto started = startFeedback(cfg, lib);
    if (started) {
      parts = std::move(*started);
      message += ", and listening for deck feedback on " + cfg.FeedbackPortName;
    } else {
      message += ". Deck feedback is NOT running (" + started.error().message() +
                 "), so continuous play is unavailable";
      logger_.warn("midi_feedback_not_running", {{"port", cfg.FeedbackPortName}, {"err", started.error()}});
    }
  }
  {
    // Published together under one lock, so that State cannot see the connection without its
    // feedback parts. An output port that fails to open has returned before this, leaving the
    // adapter disconnected.
    util::MutexLock lock(mu_);
    out_ = std::move(out);
    fb_ = std::move(parts.fb);
    cont_ = std::move(parts.cont);
    connected_ = true;
  }
  if (lib) {
    // djay's library is read in the background, and its load history watched.
    requestWarm();
    startLibraryWatchLocked(lib);
  }
  events.push_back(simpleEvent(core::event::kAdapterConnected, std::move(message)));
  return util::ok();
}

util::Result<Adapter::FeedbackParts> Adapter::startFeedback(const config::MIDIConfig& cfg,
                                                           std::shared_ptr<djaylib::Library> lib) {
  FeedbackConfig fc;
  fc.PortName = cfg.FeedbackPortName;
  fc.Channel = cfg.Channel;
  fc.Style = FeedbackStyleFor(cfg.Software);
  auto fb = FeedbackListener::New(fc, opts_.feedback);
  if (auto st = fb->Start(); !st) return std::unexpected(st.error());
  // Loads are confirmed by the load lights, and for djay also by its load history,
  // whichever answers first.
  std::shared_ptr<loadConfirmer> confirm = newMidiConfirmer(fb);
  if (lib) confirm = newRaceConfirmer({confirm, newLibraryConfirmer(lib)});
  // The engine gets keys_ as a bare pointer, so it has to be stopped before the adapter is gone;
  // the destructor does this through disconnectLocked.
  auto cont = continuousEngine::New(keys_.get(), fb, std::move(confirm), cfg.QueueFile, cfg.ContinuousDeck,
                                    opts_.continuous);
  // The listener is already running, so it is stopped again when the engine is refused. The caller
  // gets both parts or neither.
  if (!cont) {
    (void)fb->Stop();
    return std::unexpected(cont.error());
  }
  return FeedbackParts{std::move(fb), std::move(*cont)};
}

// ---- Disconnecting -------------------------------------------------------------------------

util::Status Adapter::Disconnect(const core::Context&) {
  std::vector<core::Event> events;
  {
    util::MutexLock conn(connMu_);
    disconnectLocked(events);
    enqueue(std::move(events));
  }
  drain();
  return util::ok();
}

// The caller holds connMu_ but not mu_. The handles are moved out under mu_ and stopped after its
// release, because stopping can wait and would otherwise block State and Config for that long.
// With nothing open, each step is skipped or finds nothing to do, and no event is added.
void Adapter::disconnectLocked(std::vector<core::Event>& events) {
  std::shared_ptr<midiport::Out> out;
  std::shared_ptr<FeedbackListener> fb;
  std::shared_ptr<continuousEngine> cont;
  bool was = false;
  {
    util::MutexLock lock(mu_);
    out = std::move(out_);
    fb = std::move(fb_);
    cont = std::move(cont_);
    out_.reset();
    fb_.reset();
    cont_.reset();
    was = connected_;
    connected_ = false;
    // Without this, State would go on listing decks with speeds sent over the closed connection.
    speed_.clear();
  }
  stopLibraryWatchLocked();
  // The engine first: it waits for an advance under way, whose presses then find
  // the port closing and fail.
  if (cont) cont->stop();
  if (fb) (void)fb->Stop();
  if (out) (void)out->Close();
  if (was) events.push_back(simpleEvent(core::event::kAdapterDisconnected, "MIDI output closed"));
}

// ---- Reconfiguring -------------------------------------------------------------------------

util::Status Adapter::Reconfigure(const config::MIDIConfig& cfg) {
  const config::MIDIConfig next = normalizeConfig(cfg);
  std::vector<core::Event> events;
  util::Status st;
  {
    util::MutexLock conn(connMu_);
    bool same = false;
    bool wasConnected = false;
    std::shared_ptr<djaylib::Library> lib;
    {
      util::MutexLock lock(mu_);
      same = sameConnection(cfg_, next);
      wasConnected = connected_;
      if (same) {
        // This tests the caller's value, not the normalized one: given 0, the stored range stays,
        // whatever normalizeConfig made of it. The other branch stores the normalized settings
        // whole.
        if (cfg.PitchRangePercent > 0) cfg_.PitchRangePercent = next.PitchRangePercent;
        cfg_.PlaylistName = next.PlaylistName;
        cfg_.LibraryPath = next.LibraryPath;
        lib = lib_;
      }
    }
    if (same) {
      if (lib) {
        lib->SetPath(next.LibraryPath);
        requestWarm();
      }
    } else {
      // The order matters: the old connection and warmer end before the library is replaced, and
      // cfg_ and lib_ are stored before connectLocked, which reads both.
      disconnectLocked(events);
      stopWarmerLocked();
      lib = makeLibrary(next);
      {
        util::MutexLock lock(mu_);
        cfg_ = next;
        lib_ = lib;
      }
      if (lib) startWarmerLocked(lib);
      // An adapter that was not connected stays so. If reopening fails, the error is returned, the
      // new settings remain stored, and the disconnected event is still delivered.
      if (wasConnected) st = connectLocked(events);
    }
    enqueue(std::move(events));
  }
  drain();
  return st;
}

// ---- Capabilities and state ----------------------------------------------------------------

core::Capabilities Adapter::capsLocked() const {
  // The caller holds mu_. The library's capabilities are not filled in here; capabilities() adds
  // them after releasing the lock.
  core::Capabilities c;
  c.Adapter = std::string(kName);
  c.AdapterVersion = std::string(kVersion);
  c.Connected = connected_;
  c.Software = core::SoftwareInfo{softwareDisplayName(cfg_.Software), "", "no feedback"};
  c.PlayCommand = true;
  c.PauseCommand = true;
  c.SpeedControl = true;
  c.CuePoint = true;
  c.DeckState = fb_ != nullptr;
  c.ContinuousQueue = cont_ != nullptr;
  c.SpeedRangePercent = cfg_.PitchRangePercent;
  c.PollIntervalMs = 0;
  return c;
}

core::Capabilities Adapter::capabilities() {
  core::Capabilities c;
  std::shared_ptr<djaylib::Library> lib;
  {
    util::MutexLock lock(mu_);
    c = capsLocked();
    lib = lib_;
  }
  if (lib) {
    // From what the library last read (it never waits for a read in progress), with a
    // refresh asked for in the background: the record never waits on the file.
    c.TrackSearch = c.TrackMetadata = lib->Available();
    requestWarm();
  }
  return c;
}

util::Result<core::Capabilities> Adapter::Capabilities(const core::Context&) { return capabilities(); }

util::Result<core::PlaybackState> Adapter::State(const core::Context&) {
  core::PlaybackState st;
  std::shared_ptr<FeedbackListener> fb;
  std::shared_ptr<continuousEngine> cont;
  std::map<int, double> speed;
  {
    util::MutexLock lock(mu_);
    st.Adapter = std::string(kName);
    st.Connected = connected_;
    fb = fb_;
    cont = cont_;
    speed = speed_;
  }
  // capabilities() takes mu_ itself, so it is called after the block above has released it.
  st.Capabilities = capabilities();
  for (const auto& [deck, percent] : speed) {
    core::DeckSnapshot s;
    s.ID = std::to_string(deck);
    s.State = std::string(core::deck::kUnmatched);
    s.SpeedPercent = percent;
    s.Confidence = core::Confidence{std::string(core::confidence::kLow), {"sentByBellwick"}};
    st.Decks[s.ID] = std::move(s);
  }
  if (fb) {
    for (const auto& [deck, playing] : fb->Snapshot()) {
      const std::string id = std::to_string(deck);
      // Reuses the entry made from the speeds, if there is one. A deck 2 with a sent speed of 1.5
      // that feedback reports as playing keeps SpeedPercent 1.5, while its state becomes playing
      // and its confidence source midiFeedback.
      core::DeckSnapshot& s = st.Decks[id];
      s.ID = id;
      s.State = std::string(playing ? core::deck::kPlaying : core::deck::kStopped);
      s.Confidence = core::Confidence{std::string(core::confidence::kLow), {"midiFeedback"}};
    }
  }
  if (cont) {
    st.Continuous = cont->state();
  } else {
    st.Continuous.Mode = std::string(core::mode::kOff);
  }
  return st;
}

// ---- Events --------------------------------------------------------------------------------

void Adapter::emit(core::Event event) {
  std::vector<core::Event> one;
  one.push_back(std::move(event));
  enqueue(std::move(one));
  drain();
}

void Adapter::enqueue(std::vector<core::Event> events) {
  util::MutexLock lock(outMu_);
  for (auto& e : events) {
    // Stamped on queueing, so that a wait in the outbox does not shift the time; a time already
    // set is kept.
    if (e.TS.isZero()) e.TS = clock_->now();
    outbox_.push_back(std::move(e));
  }
}

void Adapter::drain() {
  {
    util::MutexLock lock(outMu_);
    // One thread sends at a time, which keeps delivery in outbox order. A second caller, or a
    // listener that causes an event during Emit, returns here and leaves its event to the loop
    // already running, so emit can return before delivery.
    if (sending_ || outbox_.empty()) return;
    sending_ = true;
  }
  for (;;) {
    core::Event next;
    {
      util::MutexLock lock(outMu_);
      // The empty check and the clearing of sending_ share one lock. Were they apart, an event
      // queued in between would find sending_ still true and stay in the outbox until the next
      // drain.
      if (outbox_.empty()) {
        sending_ = false;
        return;
      }
      next = std::move(outbox_.front());
      outbox_.pop_front();
    }
    // Called without outMu_, so that a listener can queue further events.
    listeners_.Emit(std::move(next));
  }
}

}  // namespace bridge::adapters::midi
