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
    if (current) prepare(session, idx + 1);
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
  {
    util::MutexLock lock(mu_);
    if (mode_ == mode::kOff || deck.empty() || deck != curDeck_) return;
    session = session_;
    if (mode_ == mode::kStopAfterCurrent) {
      mode_ = mode::kOff;
      stopAfter = true;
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
    prepare(session, nextIdx + 1);
    return;
  }
  Event e;
  e.Type = event::kError;
  e.Reason = reason::kAdvanceFailed;
  e.Message = out.result.Message;
  publish(std::move(e));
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
