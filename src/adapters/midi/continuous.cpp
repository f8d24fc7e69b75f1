/*
 * Runs an upcoming list from start to stop on one deck, tying the cursor loader, the auto-advance
 * controller and deck feedback together. writeQueue turns the list into a file, start loads the
 * first row itself, and from then on the controller does the loading and reports back through
 * callbacks that emit progress or halt the run. mode_ is the state they consult; gen_ ties a slow
 * start to its own run, and switchGen_ keeps the controller's switch in step with mode_. Calls
 * into the controller and the loader, and the emitting of events, happen with mu_ released.
 */
#include "adapters/midi/continuous.h"

#include <fmt/format.h>

#include <utility>

namespace bridge::adapters::midi {
namespace {

core::CommandResult answer(std::string_view status, std::string_view reason, std::string message,
                           std::string deck = {}) {
  return core::makeResult(status, reason, std::move(message), std::move(deck));
}

// Why the walk over the list stopped at this item.
std::string queueStopReason(const core::QueueItem& item) {
  // An item's own StopReason wins. Failing that, a mapped item that is not playable is a stopping
  // point, and one without a mapping is unmapped. A playable, mapped item gets here only for its
  // empty file path and also counts as unmapped.
  if (!item.Playable || !item.Mapping) {
    if (!item.StopReason.empty()) return item.StopReason;
    return std::string(item.Mapping ? core::reason::kStoppingPoint : core::reason::kUnmapped);
  }
  return std::string(core::reason::kUnmapped);
}

}  // namespace

util::Result<std::shared_ptr<continuousEngine>> continuousEngine::New(cursorKeys* keys,
                                                                      std::shared_ptr<FeedbackListener> fb,
                                                                      std::shared_ptr<loadConfirmer> confirm,
                                                                      const std::string& queuePath, int deck,
                                                                      EngineOptions opts) {
  auto loader = CursorLoader::New(keys, std::move(confirm), opts.loader);
  if (!loader) return std::unexpected(loader.error());
  auto queue = std::make_shared<playlist::Queue>(queuePath);
  std::shared_ptr<CursorLoader> shared(std::move(*loader));
  autoadvance::Config cfg;
  cfg.Enabled = std::make_shared<std::atomic<bool>>(false);
  auto ctrl = autoadvance::Controller::New(queue, shared, cfg, opts.advance);
  if (!ctrl) return std::unexpected(ctrl.error());
  auto e = std::make_shared<continuousEngine>(Passkey(), keys, fb, shared, queue, deck < 1 ? 1 : deck);
  e->ctrl_ = std::move(*ctrl);
  // The engine never outlives its adapter's connection, but a callback copied just
  // before it went may still arrive: each one holds the engine only weakly.
  std::weak_ptr<continuousEngine> weak = e;
  e->ctrl_->OnAdvance([weak](int d, const playlist::Track& row, const util::Status& outcome) {
    if (auto self = weak.lock()) self->onAdvance(d, row, outcome);
  });
  e->ctrl_->OnSkipped([weak](int d, const std::string& reason) {
    if (auto self = weak.lock()) self->onSkipped(d, reason);
  });
  e->ctrl_->OnEndedWhileOff([weak](int d) {
    if (auto self = weak.lock()) self->onEndedWhileOff(d);
  });
  // Hooked up last: deckStarted and deckStopped use ctrl_ without a null check, so it must be in
  // place before feedback can arrive.
  if (fb) {
    fb->OnDeckStarted([weak](int d, util::Time at) {
      if (auto self = weak.lock()) self->deckStarted(d, at);
    });
    fb->OnDeckStopped([weak](int d, util::Time at) {
      if (auto self = weak.lock()) self->deckStopped(d, at);
    });
  }
  return e;
}

continuousEngine::continuousEngine(Passkey, cursorKeys* keys, std::shared_ptr<FeedbackListener> fb,
                                   std::shared_ptr<CursorLoader> loader, std::shared_ptr<playlist::Queue> queue,
                                   int deck)
    : keys_(keys),
      fb_(std::move(fb)),
      loader_(std::move(loader)),
      queue_(std::move(queue)),
      deck_(deck),
      mode_(core::mode::kOff) {}

continuousEngine::~continuousEngine() { stop(); }

core::ContinuousState continuousEngine::state() const {
  util::MutexLock lock(mu_);
  core::ContinuousState s;
  s.Mode = mode_;
  s.Window = window_;
  return s;
}

// ---- The queue file ------------------------------------------------------------------------

util::Result<core::PreparedQueue> continuousEngine::writeQueue(const std::vector<core::QueueItem>& items) {
  std::vector<playlist::Track> rows;
  std::string stopReason;
  // Rows are taken up to the first item that cannot be played; later ones are left out even if
  // they could be. With items A, B, an unmapped C and D, the file holds A and B, and C's reason is
  // kept for when the queue runs out.
  for (const core::QueueItem& item : items) {
    if (!item.Playable || !item.Mapping || item.Mapping->FilePath.empty()) {
      stopReason = queueStopReason(item);
      break;
    }
    const core::TrackMapping& m = *item.Mapping;
    rows.push_back(playlist::Track{m.FilePath, m.Artist, m.Title, item.SingerName, m.DurationSec});
  }
  if (stopReason.empty()) stopReason = core::reason::kEndOfPlaylist;
  if (rows.empty()) return util::fail("nothing in the upcoming list can be played on this setup (" + stopReason + ")");
  if (auto st = queue_->Write(rows); !st) return std::unexpected(st.error());
  {
    util::MutexLock lock(mu_);
    window_ = items;
    stopBefore_ = stopReason;
  }
  return core::PreparedQueue{queue_->Path(), static_cast<std::int64_t>(rows.size())};
}

// ---- Starting and stopping -----------------------------------------------------------------

core::CommandResult continuousEngine::start(const util::Context& ctx, const std::vector<core::QueueItem>& items) {
  {
    util::MutexLock lock(mu_);
    if (starting_) return answer(core::status::kBlocked, core::reason::kUnsupported, std::string(kAlreadyStarting));
    starting_ = true;
  }
  // Clears starting_ on each way out of start below this point. The refusal above returns before
  // done exists and so leaves the other start's flag alone.
  struct Done {
    continuousEngine& e;
    ~Done() {
      util::MutexLock lock(e.mu_);
      e.starting_ = false;
    }
  } done{*this};

  if (!items.empty()) {
    if (auto written = writeQueue(items); !written) {
      return answer(core::status::kBlocked, core::reason::kUnsupported, written.error().message());
    }
  }
  auto rows = queue_->Read();
  if (!rows) {
    return answer(core::status::kBlocked, core::reason::kAdapterUnreachable,
                  "could not read the queue file " + queue_->Path() + ": " + rows.error().message());
  }
  if (rows->empty()) {
    return answer(core::status::kBlocked, core::reason::kUnsupported,
                  "the queue file is empty \u2014 send the upcoming list first");
  }

  std::uint64_t gen = 0;
  std::stop_token cancelled;
  {
    util::MutexLock lock(mu_);
    // The run counts as running before its first load, so that a stop arriving during the load
    // finds something to end. A stop source stays cancelled once used, hence the fresh one for
    // each run.
    mode_ = core::mode::kRunning;
    gen = ++gen_;
    ++switchGen_;
    startCancel_ = std::stop_source();
    cancelled = startCancel_.get_token();
  }
  loader_->Arm();
  syncSwitch();

  // Bounded by the caller, and ended by a stop that comes meanwhile.
  std::stop_source both;
  // Both callbacks are declared after the source they refer to, so they are destroyed first and
  // cannot touch it once it is gone.
  std::stop_callback byCaller(ctx.stopToken(), [&both] { both.request_stop(); });
  std::stop_callback byStop(cancelled, [&both] { both.request_stop(); });
  const playlist::Track& first = rows->front();
  const util::Status loaded = loader_->LoadAndPlay(util::Context(both.get_token(), ctx.deadline()), deck_, first);
  if (!loaded) {
    const std::string& text = loaded.error().message();
    // Does nothing when a stop has already ended this run, so that stop's ending and events stand.
    haltRun(gen, std::string(core::reason::kLoadNotConfirmed), text);
    // Once the load note went out the deck may hold, or play, a track: not a refusal.
    if (loaded.error().is(kLoadSentCode)) return answer(core::status::kUnknown, core::reason::kOutcomeUnknown, text);
    return answer(core::status::kBlocked, core::reason::kUnsupported, text);
  }

  const std::string deck = std::to_string(deck_);
  // The row just started is taken off the file, or auto-advance would play it a second time. If
  // that fails the run ends, yet the answer is OK because the track is playing.
  if (auto removed = queue_->RemoveHeadIf(first); !removed) {
    haltRun(gen, std::string(core::reason::kQueueUnwritable),
            "started, but the queue file could not be updated: " + removed.error().message());
    return answer(core::status::kOK, {}, "playing, but continuous play stopped: the queue file could not be updated",
                  deck);
  }
  ctrl_->NoteLoaded(deck_, first);

  Ending ended;
  bool current = false;
  {
    // A stop may have come after the load was confirmed. stopNow and halt raise gen_, so the run
    // is no longer current and the answer carries that ending. stopAfterCurrent leaves gen_ alone,
    // and such a start still reports success.
    util::MutexLock lock(mu_);
    current = gen_ == gen && mode_ != core::mode::kOff;
    ended = last_;
  }
  if (!current) return answer(core::status::kBlocked, ended.reason, ended.message);

  core::Event e;
  e.Type = core::event::kContinuousPlayStarted;
  e.Deck = deck;
  e.Message = "continuous play running from " + queue_->Path();
  e.Data["windowSize"] = static_cast<std::int64_t>(rows->size());
  e.Data["deck"] = static_cast<std::int64_t>(deck_);
  e.Data["queueFile"] = queue_->Path();
  emit(std::move(e));
  return answer(core::status::kOK, {}, "continuous play started", deck);
}

core::CommandResult continuousEngine::stopAfterCurrent() {
  {
    util::MutexLock lock(mu_);
    if (mode_ == core::mode::kOff) return answer(core::status::kOK, {}, "continuous play was not running");
    // gen_ stays as it is: the run is still the same one and only auto-advance is switched off.
    // Its end comes later, through onEndedWhileOff.
    mode_ = core::mode::kStopAfterCurrent;
    ++switchGen_;
  }
  syncSwitch();
  core::Event e;
  e.Type = core::event::kContinuousPlayStopped;
  e.Message = "continuous play will stop after the current track \u2014 nothing new will be started";
  emit(std::move(e));
  return answer(core::status::kOK, {}, "stopping after the current track");
}

core::CommandResult continuousEngine::stopNow() {
  const std::string message = "continuous play stopped (the current track keeps playing)";
  bool was = false;
  {
    util::MutexLock lock(mu_);
    was = mode_ != core::mode::kOff;
    mode_ = core::mode::kOff;
    ++gen_;
    ++switchGen_;
    startCancel_.request_stop();
    if (was) last_ = Ending{"", message};
  }
  syncSwitch();
  if (was) {
    core::Event e;
    e.Type = core::event::kContinuousPlayStopped;
    e.Message = message;
    emit(std::move(e));
  }
  return answer(core::status::kOK, {}, "continuous play stopped");
}

void continuousEngine::halt(const std::string& reason, const std::string& message) { haltRun(0, reason, message); }

// The check and the change of mode share one lock, so when two halts race, the second finds the
// mode off and emits nothing. A gen of 0 is free to mean any run because start raises gen_ before
// using it, which makes the first run 1.
void continuousEngine::haltRun(std::uint64_t gen, const std::string& reason, const std::string& message) {
  {
    util::MutexLock lock(mu_);
    if (mode_ == core::mode::kOff || (gen != 0 && gen != gen_)) return;
    mode_ = core::mode::kOff;
    ++gen_;
    ++switchGen_;
    startCancel_.request_stop();
    last_ = Ending{reason, message};
  }
  syncSwitch();
  for (std::string_view type : {core::event::kStoppingPointReached, core::event::kContinuousPlayStopped}) {
    core::Event e;
    e.Type = std::string(type);
    e.Reason = reason;
    e.Message = message;
    emit(std::move(e));
  }
}

// Silent, unlike stopNow: no events are emitted and no ending is recorded. The listener's
// callbacks are removed before the controller is stopped, which cuts off its source of deck
// changes first. The destructor calls this again after an explicit stop, so each step has to
// tolerate repetition.
void continuousEngine::stop() {
  {
    util::MutexLock lock(mu_);
    mode_ = core::mode::kOff;
    ++gen_;
    ++switchGen_;
    startCancel_.request_stop();
  }
  if (fb_) {
    fb_->OnDeckStarted(nullptr);
    fb_->OnDeckStopped(nullptr);
  }
  if (ctrl_) ctrl_->Stop();
}

// Say one caller reads the running mode at switchGen_ 5, and another then stops the run, raising
// it to 6 and switching off. If the first caller's SetEnabled(true) lands late, it finds 6 instead
// of 5, goes round again and switches off.
void continuousEngine::syncSwitch() {
  // Whoever switches last checks afterwards that the mode it switched for is still
  // the current one, and switches again when it is not.
  for (;;) {
    bool on = false;
    std::uint64_t seen = 0;
    {
      util::MutexLock lock(mu_);
      on = mode_ == core::mode::kRunning;
      seen = switchGen_;
    }
    ctrl_->SetEnabled(on);
    util::MutexLock lock(mu_);
    if (switchGen_ == seen) return;
  }
}

// ---- Deck feedback and auto-advance --------------------------------------------------------

void continuousEngine::NoteCommandSent(int deck) { ctrl_->NoteCommandSent(deck); }

void continuousEngine::deckStarted(int deck, util::Time at) {
  if (deck == deck_) ctrl_->DeckStarted(deck, at);
}

void continuousEngine::deckStopped(int deck, util::Time at) {
  if (deck == deck_) ctrl_->DeckStopped(deck, at);
}

void continuousEngine::onAdvance(int deck, const playlist::Track& row, const util::Status& outcome) {
  {
    util::MutexLock lock(mu_);
    // Nothing is reported once continuous play is off (or stopping after the current track).
    if (mode_ != core::mode::kRunning) return;
  }
  if (!outcome) {
    halt(std::string(core::reason::kAdvanceFailed), outcome.error().message());
    return;
  }
  core::Event e;
  e.Type = core::event::kContinuousPlayStarted;
  e.Deck = std::to_string(deck);
  e.Message = "advanced to " + row.Title;
  e.Data["deck"] = static_cast<std::int64_t>(deck);
  e.Data["title"] = row.Title;
  e.Data["artist"] = row.Artist;
  emit(std::move(e));
}

void continuousEngine::onSkipped(int, const std::string& reason) {
  // The other skip reasons, such as the Bridge's own command or a deck that started again, leave
  // the run going; only an empty queue ends it.
  if (reason != autoadvance::kSkipQueueEmpty) return;
  std::string stopBefore;
  {
    util::MutexLock lock(mu_);
    if (mode_ != core::mode::kRunning) return;
    // Blank when this engine has written no list, as when start is given no items and plays a file
    // already there; such a run finishes as end of playlist.
    stopBefore = stopBefore_.empty() ? std::string(core::reason::kEndOfPlaylist) : stopBefore_;
  }
  halt(stopBefore, stopBefore == core::reason::kEndOfPlaylist
                       ? "the queue has run out"
                       : "stopped before the next item, which cannot be played automatically");
}

// While stopping after the current track the controller is switched off, so the track's end
// arrives here and not in onAdvance. It can also arrive after a plain stop, when the mode is off
// and nothing is left to end.
void continuousEngine::onEndedWhileOff(int) {
  {
    util::MutexLock lock(mu_);
    if (mode_ != core::mode::kStopAfterCurrent) return;
  }
  halt(std::string(core::reason::kStopAfterCurrent), "stopped after current track");
}

void continuousEngine::emit(core::Event e) { keys_->EmitEvent(std::move(e)); }

}  // namespace bridge::adapters::midi
