#include "core/engine.h"

#include "core/manager.h"
#include "core/selection.h"

namespace bridge::core {
namespace {

// May be started automatically: playable and mapped.
bool mayStart(const QueueItem& item) { return item.Playable && item.Mapping.has_value(); }

// Why an item that may not be started stops continuous play.
std::string stopReasonOf(const QueueItem& item) {
  if (!item.StopReason.empty()) return item.StopReason;
  return std::string(item.Mapping ? reason::kStoppingPoint : reason::kUnmapped);
}

// The load command for an item: its mapping and identifiers, no deck, no commandId.
LoadTrackCommand commandFor(const QueueItem& item) {
  LoadTrackCommand c;
  if (item.Mapping) c.Mapping = *item.Mapping;
  c.VenuePlaylistItemID = item.VenuePlaylistItemID;
  c.VenueSongID = item.VenueSongID;
  return c;
}

}  // namespace

contEngine::contEngine(Manager& mgr, std::shared_ptr<Bus> bus, std::string version)
    : mgr_(mgr), bus_(std::move(bus)), version_(std::move(version)), mode_(mode::kOff) {}

contEngine::~contEngine() {
  std::jthread watcher;
  {
    util::MutexLock lock(mu_);
    watcher = std::move(watcher_);
  }
  if (watcher.joinable()) {
    watcher.request_stop();
    cv_.notifyAll();
    watcher.join();
  }
}

ContinuousState contEngine::state() const {
  util::MutexLock lock(mu_);
  ContinuousState s;
  s.Mode = mode_;
  s.Window = window_;
  return s;
}

bool contEngine::currentLocked(std::uint64_t session) const {
  return session_ == session && mode_ != mode::kOff;
}

CommandResult contEngine::start(const std::vector<QueueItem>& window) {
  std::uint64_t session = 0;
  std::optional<QueueItem> first;
  {
    util::MutexLock lock(mu_);
    window_ = window;
    mode_ = mode::kRunning;
    curIdx_ = -1;
    curDeck_.clear();
    nextIdx_ = -1;
    nextDeck_.clear();
    nextStop_.clear();
    nextItem_.reset();
    nextHeard_ = false;
    watchDeck_.clear();
    session = ++session_;
    ++prepGen_;
    if (!window_.empty()) first = window_.front();
  }
  Event e;
  e.Type = event::kContinuousPlayStarted;
  e.Data["windowSize"] = static_cast<std::int64_t>(window.size());
  publish(std::move(e));
  return playItem(session, 0, first, {});
}

CommandResult contEngine::playItem(std::uint64_t session, std::int64_t idx,
                                   const std::optional<QueueItem>& item, const std::string& avoidDeck) {
  if (!item) {
    return halt(session, status::kBlocked, std::string(reason::kEndOfPlaylist), "reached end of playlist");
  }
  if (!mayStart(*item)) {
    return halt(session, status::kBlocked, stopReasonOf(*item), "start item is a non-playable stopping point");
  }
  const CommandOutcome out = mgr_.playOneAvoiding(Context::background(), commandFor(*item), avoidDeck);
  const CommandResult& r = out.result;
  if (r.Status == status::kOK) {
    bool current = false;
    {
      util::MutexLock lock(mu_);
      current = currentLocked(session);
      if (current) {
        curIdx_ = idx;
        curDeck_ = r.Deck;
      }
    }
    if (current) {
      watchHeard(session, r.Deck);
      prepare(session, idx + 1);
    }
    return makeResult(status::kOK, {}, {}, r.Deck);
  }
  // The load went out but was not confirmed: never reported as refused.
  if (r.Status == status::kUnknown) {
    return halt(session, status::kUnknown, std::string(reason::kOutcomeUnknown), r.Message);
  }
  return halt(session, status::kBlocked, std::string(reason::kNoSafeDeck), r.Message);
}

void contEngine::prepare(std::uint64_t session, std::int64_t i) {
  std::optional<QueueItem> item;
  std::string avoid;
  std::uint64_t gen = 0;
  {
    util::MutexLock lock(mu_);
    if (!currentLocked(session)) return;
    gen = ++prepGen_;
    avoid = curDeck_;
    if (i >= 0 && static_cast<std::size_t>(i) < window_.size()) item = window_[static_cast<std::size_t>(i)];
    if (!item || !mayStart(*item)) {
      nextIdx_ = i;
      nextHeard_ = false;
      nextDeck_.clear();
      nextItem_.reset();
      nextStop_ = item ? stopReasonOf(*item) : std::string(reason::kEndOfPlaylist);
      return;
    }
  }
  const CommandOutcome out = mgr_.loadAvoiding(Context::background(), commandFor(*item), avoid);
  util::MutexLock lock(mu_);
  if (!currentLocked(session) || prepGen_ != gen) return;
  nextIdx_ = i;
  nextHeard_ = false;
  if (out.result.Status == status::kOK && !out.result.Deck.empty()) {
    nextDeck_ = out.result.Deck;
    nextStop_.clear();
    nextItem_ = std::move(item);
  } else {
    nextDeck_.clear();
    nextStop_ = reason::kNoSafeDeck;
    nextItem_.reset();
  }
}

CommandResult contEngine::halt(std::uint64_t session, std::string_view status, const std::string& reason,
                               const std::string& message) {
  bool current = false;
  {
    util::MutexLock lock(mu_);
    current = currentLocked(session);
    if (current) mode_ = mode::kOff;
  }
  if (current) publishHaltEvents(reason, message);
  return makeResult(status, reason, message);
}

void contEngine::publishHaltEvents(const std::string& reason, const std::string& message) {
  Event reached;
  reached.Type = event::kStoppingPointReached;
  reached.Reason = reason;
  reached.Message = message;
  publish(std::move(reached));
  Event stopped;
  stopped.Type = event::kContinuousPlayStopped;
  stopped.Message = "continuous play stopped";
  publish(std::move(stopped));
}

void contEngine::publish(Event e) {
  e.BridgeVersion = version_;
  bus_->Publish(std::move(e));
}

bool contEngine::deckStillHolds(const std::string& d, const QueueItem& item) {
  const auto st = mgr_.State(Context::background());
  // When the state cannot be read the deck is started as prepared; a failure shows there.
  if (!st) return true;
  const auto it = st->Decks.find(d);
  if (it == st->Decks.end()) return false;
  const DeckSnapshot& snap = it->second;
  if (snap.Manual || snap.State == deck::kEmpty || snap.State == deck::kUnloaded) return false;
  if (!snap.VenuePlaylistItemID.empty()) return snap.VenuePlaylistItemID == item.VenuePlaylistItemID;
  return snap.Track.has_value() && item.Mapping.has_value() &&
         SamePath(snap.Track->FilePath, item.Mapping->FilePath);
}

void contEngine::onCurrentEnded(const std::string& deck) {
  std::uint64_t session = 0;
  bool stopAfter = false;
  std::string endedDeck, nextDeck, nextStop;
  std::int64_t nextIdx = -1;
  std::optional<QueueItem> nextItem;
  std::int64_t adoptedNext = -1;
  bool adopted = false;
  {
    util::MutexLock lock(mu_);
    if (mode_ == mode::kOff || deck.empty() || deck != curDeck_) return;
    session = session_;
    if (mode_ == mode::kStopAfterCurrent) {
      mode_ = mode::kOff;
      stopAfter = true;
    } else if (adoptLocked(session, adoptedNext)) {
      adopted = true;
    } else {
      nextDeck = nextDeck_;
      nextStop = nextStop_;
      nextIdx = nextIdx_;
      nextItem = nextItem_;
      endedDeck = curDeck_;
      // Advancing: a repeated end of the same deck is ignored, and a preparation
      // still under way belongs to the track that just ended.
      curDeck_.clear();
      ++prepGen_;
    }
  }
  if (stopAfter) {
    publishHaltEvents(std::string(reason::kStopAfterCurrent), "stopped after current track");
    return;
  }
  if (adopted) {
    prepare(session, adoptedNext);
    return;
  }
  if (nextDeck.empty() || !nextItem) {
    if (nextStop.empty()) nextStop = reason::kNoSafeDeck;  // the preparation had not finished
    halt(session, status::kBlocked, nextStop, "paused before a non-playable stopping point");
    return;
  }
  // The deck may have been reloaded or taken over since the item was prepared:
  // then play the item afresh on a safe deck rather than start whatever is there.
  if (!deckStillHolds(nextDeck, *nextItem)) {
    playItem(session, nextIdx, nextItem, endedDeck);
    return;
  }
  const CommandOutcome out = mgr_.PlayDeck(Context::background(), {}, nextDeck);
  bool current = false;
  {
    util::MutexLock lock(mu_);
    current = currentLocked(session);
    if (current) {
      if (out.result.Status == status::kOK) {
        curIdx_ = nextIdx;
        curDeck_ = nextDeck;
      } else {
        mode_ = mode::kOff;
      }
    }
  }
  if (!current) return;
  if (out.result.Status == status::kOK) {
    watchHeard(session, nextDeck);
    prepare(session, nextIdx + 1);
    return;
  }
  Event e;
  e.Type = event::kError;
  e.Reason = reason::kAdvanceFailed;
  e.Message = out.result.Message;
  publish(std::move(e));
}

bool contEngine::adoptLocked(std::uint64_t& session, std::int64_t& next) {
  if (!nextHeard_ || nextDeck_.empty() || !nextItem_) return false;
  curIdx_ = nextIdx_;
  curDeck_ = nextDeck_;
  nextDeck_.clear();
  nextItem_.reset();
  nextHeard_ = false;
  ++prepGen_;
  session = session_;
  next = curIdx_ + 1;
  return true;
}

void contEngine::onCurrentStopped(const std::string& deck) {
  std::uint64_t session = 0;
  std::int64_t next = -1;
  {
    util::MutexLock lock(mu_);
    if (mode_ != mode::kRunning || deck.empty() || deck != curDeck_) return;
    // A pause of the current item with nothing else brought in: the DJ has the decks.
    if (!adoptLocked(session, next)) return;
  }
  prepare(session, next);
}

void contEngine::onDeckEvent(const Event& e) {
  if (e.Type == event::kTrackEnded) {
    onCurrentEnded(e.Deck);
  } else if (e.Type == event::kTrackStopped) {
    onCurrentStopped(e.Deck);
  } else if (e.Type == event::kTrackStarted || e.Type == event::kTrackAudible) {
    onHeard(e);
  }
}

void contEngine::onHeard(const Event& e) {
  util::MutexLock lock(mu_);
  if (e.Deck.empty()) return;
  if (e.Deck == watchDeck_) {
    watchDeck_.clear();
    cv_.notifyAll();
  }
  if (mode_ == mode::kOff || e.Deck != nextDeck_ || !nextItem_) return;
  // The prepared deck is heard with the prepared item on it: the DJ mixed it in.
  const QueueItem& item = *nextItem_;
  bool same = false;
  if (!e.VenuePlaylistItemID.empty() && !item.VenuePlaylistItemID.empty()) {
    same = e.VenuePlaylistItemID == item.VenuePlaylistItemID;
  } else if (e.Track && item.Mapping) {
    same = SamePath(e.Track->FilePath, item.Mapping->FilePath);
  }
  if (same) nextHeard_ = true;
}

void contEngine::watchHeard(std::uint64_t session, const std::string& deck) {
  // Only adapters that can tell whether a deck is heard are watched.
  auto adapter = mgr_.Active();
  if (!adapter) return;
  const auto caps = adapter->Capabilities(Context::background());
  if (!caps || !caps->OnAirDetection) return;
  util::MutexLock lock(mu_);
  if (!currentLocked(session)) return;
  watchDeck_ = deck;
  watchSession_ = session;
  watchUntil_ = std::chrono::steady_clock::now() + heardWithin_;
  if (!watcher_.joinable()) {
    watcher_ = std::jthread([this](std::stop_token st) { watchLoop(std::move(st)); });
  }
  cv_.notifyAll();
}

void contEngine::watchLoop(std::stop_token stop) {
  util::MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    if (watchDeck_.empty()) {
      cv_.wait(lock, stop, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !watchDeck_.empty(); });
      continue;
    }
    const auto until = watchUntil_;
    const std::string deck = watchDeck_;
    const bool changed = cv_.waitUntil(lock, stop, until, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return watchDeck_ != deck || watchUntil_ != until;
    });
    if (changed || stop.stop_requested()) continue;
    const std::uint64_t session = watchSession_;
    watchDeck_.clear();
    lock.unlock();
    notHeard(session, deck);
    lock.lock();
  }
}

void contEngine::notHeard(std::uint64_t session, const std::string& deckID) {
  const auto st = mgr_.State(Context::background());
  std::string message;
  if (st) {
    const auto it = st->Decks.find(deckID);
    if (it != st->Decks.end()) {
      // Heard after all (an event that was missed, or a deck already on air).
      if (it->second.OnAir || it->second.State == deck::kAudible) return;
      if (it->second.State == deck::kPlaying) {
        message = "deck " + deckID + " is playing but cannot be heard \u2014 its channel fader or the crossfader is closed";
      }
    }
  }
  if (message.empty()) message = "deck " + deckID + " was started but is not playing";
  {
    util::MutexLock lock(mu_);
    if (!currentLocked(session) || curDeck_ != deckID) return;
    mode_ = mode::kOff;
  }
  Event e;
  e.Type = event::kError;
  e.Reason = reason::kAdvanceFailed;
  e.Message = std::move(message);
  e.Deck = deckID;
  publish(std::move(e));
}

void contEngine::TEST_SetHeardWithin(std::chrono::milliseconds d) {
  util::MutexLock lock(mu_);
  heardWithin_ = d;
}

void contEngine::stopAfterCurrent() {
  util::MutexLock lock(mu_);
  if (mode_ == mode::kRunning) mode_ = mode::kStopAfterCurrent;
}

void contEngine::stopNow() {
  bool wasOn = false;
  {
    util::MutexLock lock(mu_);
    wasOn = mode_ != mode::kOff;
    mode_ = mode::kOff;
    watchDeck_.clear();
    ++session_;
  }
  if (!wasOn) return;
  Event e;
  e.Type = event::kContinuousPlayStopped;
  e.Message = "continuous play stopped (audio continues)";
  publish(std::move(e));
}

void contEngine::sync(const std::vector<QueueItem>& window) {
  std::uint64_t session = 0;
  std::int64_t next = -1;
  {
    util::MutexLock lock(mu_);
    window_ = window;
    // Off, or no item on air yet / advancing: the step under way prepares from the new window.
    if (mode_ == mode::kOff || curDeck_.empty()) return;
    session = session_;
    next = curIdx_ + 1;
  }
  prepare(session, next);
}

}  // namespace bridge::core
