#include "core/manager.h"

#include <algorithm>

#include "core/engine.h"
#include "core/selection.h"
#include "util/mutex.h"

namespace bridge::core {
namespace {

// The answer to every command while no adapter is active.
CommandResult notConnected(const std::string& commandId) {
  CommandResult r = makeResult(status::kBlocked, reason::kNotConnected, "No DJ software adapter is connected.");
  r.CommandID = commandId;
  return r;
}

// Results the cache keeps: whatever came back without a failed exchange, except
// "not connected" answers (the manager's or an adapter's), which a retry must redo.
// A failed exchange, a refusal for want of a connection and a refusal of a request that
// never reached the DJ software are carried out afresh when retried.
bool cacheable(const CommandOutcome& out) {
  return !out.failed() && !out.nothingSent && out.result.Reason != reason::kNotConnected;
}

}  // namespace

// One command being carried out under its identifier; its members are guarded by the
// manager's mu_.
struct Manager::Flight {
  bool done = false;
  std::optional<CommandResult> stored;  // what it stored in the cache, when it did
  int waiters = 0;                      // retries waiting for its answer
};

Manager::Manager(std::shared_ptr<Bus> bus, std::string version)
    : bus_(std::move(bus)), version_(std::move(version)),
      cont_(std::make_unique<contEngine>(*this, bus_, version_)) {}

Manager::~Manager() {
  Unsubscribe unsub;
  {
    util::MutexLock lock(mu_);
    unsub = std::move(unsub_);
    ++listenerGen_;
  }
  if (unsub) unsub();
}

// ---- Registry ------------------------------------------------------------------------------

void Manager::Register(std::shared_ptr<Adapter> adapter) {
  if (!adapter) return;
  std::string name = adapter->Name();
  util::MutexLock lock(mu_);
  adapters_[std::move(name)] = std::move(adapter);
}

bool Manager::Has(const std::string& name) const {
  util::MutexLock lock(mu_);
  return adapters_.contains(name);
}

std::vector<std::shared_ptr<Adapter>> Manager::All() const {
  util::MutexLock lock(mu_);
  std::vector<std::shared_ptr<Adapter>> out;
  out.reserve(adapters_.size());
  for (const auto& [name, a] : adapters_) out.push_back(a);
  return out;
}

std::vector<std::string> Manager::AdapterNames() const {
  util::MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(adapters_.size());
  for (const auto& [name, a] : adapters_) out.push_back(name);  // the map is ordered
  return out;
}

std::string Manager::ActiveName() const {
  util::MutexLock lock(mu_);
  return activeName_;
}

std::shared_ptr<Adapter> Manager::Active() const {
  util::MutexLock lock(mu_);
  if (activeName_.empty()) return nullptr;
  auto it = adapters_.find(activeName_);
  return it == adapters_.end() ? nullptr : it->second;
}

bool Manager::Select(const std::string& name) {
  util::MutexLock lock(mu_);
  // One Select at a time, so two racing selects never leave two forwarding listeners.
  cv_.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !selecting_; });
  auto it = adapters_.find(name);
  if (it == adapters_.end()) return false;
  std::shared_ptr<Adapter> adapter = it->second;
  selecting_ = true;
  Unsubscribe old = std::move(unsub_);
  unsub_ = nullptr;
  activeName_ = name;
  const std::uint64_t gen = ++listenerGen_;
  lock.unlock();

  if (old) old();
  Unsubscribe unsub = adapter->Subscribe([this, gen](const Event& e) { forward(gen, e); });

  lock.lock();
  unsub_ = std::move(unsub);
  selecting_ = false;
  lock.unlock();
  cv_.notifyAll();
  return true;
}

void Manager::forward(std::uint64_t gen, const Event& event) {
  {
    util::MutexLock lock(mu_);
    // A listener left over from an earlier Select may still be called once by an
    // emission that copied it before it was removed.
    if (gen != listenerGen_) return;
  }
  Event e = event;
  if (e.BridgeVersion.empty()) e.BridgeVersion = version_;
  // Published before the engine reacts, so that a played item's end always comes
  // before whatever the engine does next on that deck.
  bus_->Publish(e);
  cont_->onDeckEvent(e);
}

void Manager::SetAutoLoad(bool on) {
  util::MutexLock lock(mu_);
  autoLoad_ = on;
}

bool Manager::AutoLoad() const {
  util::MutexLock lock(mu_);
  return autoLoad_;
}

// ---- Idempotency ---------------------------------------------------------------------------

CommandOutcome Manager::idempotent(const Context& ctx, const std::string& commandId, const Work& work) {
  if (commandId.empty()) return work();
  util::MutexLock lock(mu_);
  for (;;) {
    if (auto it = idem_.find(commandId); it != idem_.end()) return {it->second, std::nullopt};
    auto fl = inFlight_.find(commandId);
    if (fl == inFlight_.end()) break;
    // The same command is being carried out: wait for its answer instead of sending it twice.
    std::shared_ptr<Flight> first = fl->second;
    ++first->waiters;
    const bool finished = ctx.wait(lock, cv_, [&] { return first->done; });
    --first->waiters;
    if (!finished) {
      CommandResult r = makeResult(status::kUnknown, reason::kOutcomeUnknown,
                                   "Command " + commandId +
                                       " is still being carried out; check the decks again in a moment.");
      r.CommandID = commandId;
      return {r, std::nullopt};
    }
    if (first->stored) return {*first->stored, std::nullopt};
    // The first call ended without storing a result: carry this one out afresh.
  }
  auto flight = std::make_shared<Flight>();
  inFlight_.emplace(commandId, flight);
  lock.unlock();

  CommandOutcome out;
  try {
    out = work();
  } catch (...) {
    finishFlight(commandId, flight, nullptr);  // no waiter is left behind
    throw;
  }
  finishFlight(commandId, flight, &out);
  return out;
}

void Manager::finishFlight(const std::string& commandId, const std::shared_ptr<Flight>& flight,
                           const CommandOutcome* out) {
  {
    util::MutexLock lock(mu_);
    if (out && cacheable(*out)) {
      storeLocked(commandId, out->result);
      flight->stored = out->result;
    }
    inFlight_.erase(commandId);
    flight->done = true;
  }
  cv_.notifyAll();
}

void Manager::storeLocked(const std::string& commandId, const CommandResult& result) {
  if (commandId.empty()) return;
  if (!idem_.contains(commandId)) {
    idemOrder_.push_back(commandId);
    while (idemOrder_.size() > kIdemLimit) {
      idem_.erase(idemOrder_.front());
      idemOrder_.pop_front();
    }
  }
  idem_[commandId] = result;
}

// ---- Deck commands -------------------------------------------------------------------------

CommandOutcome Manager::deckOperation(const Context& ctx, const std::string& commandId,
                                      const std::function<CommandOutcome(Adapter&)>& op) {
  return idempotent(ctx, commandId, [&]() -> CommandOutcome {
    auto adapter = Active();
    if (!adapter) return {notConnected(commandId), std::nullopt};
    CommandOutcome out = op(*adapter);
    if (!out.failed() && out.result.CommandID.empty()) out.result.CommandID = commandId;
    return out;
  });
}

CommandOutcome Manager::PlayDeck(const Context& ctx, const std::string& commandId, const std::string& deck) {
  return deckOperation(ctx, commandId, [&](Adapter& a) { return a.PlayDeck(ctx, DeckCommand{commandId, deck}); });
}

CommandOutcome Manager::PauseDeck(const Context& ctx, const std::string& commandId, const std::string& deck) {
  return deckOperation(ctx, commandId, [&](Adapter& a) { return a.PauseDeck(ctx, DeckCommand{commandId, deck}); });
}

CommandOutcome Manager::Rewind(const Context& ctx, const std::string& commandId, const std::string& deck) {
  return deckOperation(ctx, commandId, [&](Adapter& a) { return a.Rewind(ctx, DeckCommand{commandId, deck}); });
}

CommandOutcome Manager::UnloadDeck(const Context& ctx, const std::string& commandId, const std::string& deck) {
  return deckOperation(ctx, commandId, [&](Adapter& a) { return a.UnloadDeck(ctx, DeckCommand{commandId, deck}); });
}

CommandOutcome Manager::SetSpeed(const Context& ctx, const std::string& commandId, const std::string& deck,
                                 double percent) {
  return deckOperation(ctx, commandId,
                       [&](Adapter& a) { return a.SetSpeed(ctx, SpeedCommand{commandId, deck, percent}); });
}

CommandOutcome Manager::LoadTrack(const Context& ctx, const LoadTrackCommand& cmd) {
  return loadAvoiding(ctx, cmd, {});
}

CommandOutcome Manager::loadAvoiding(const Context& ctx, const LoadTrackCommand& cmd, const std::string& avoidDeck) {
  return idempotent(ctx, cmd.CommandID, [&] { return loadUncached(ctx, cmd, avoidDeck); });
}

CommandOutcome Manager::loadUncached(const Context& ctx, const LoadTrackCommand& cmd, const std::string& avoidDeck) {
  auto adapter = Active();
  if (!adapter) return {notConnected(cmd.CommandID), std::nullopt};
  const auto state = adapter->State(ctx);
  if (!state) {
    CommandResult r = makeResult(status::kError, reason::kNotConnected, state.error().message());
    r.CommandID = cmd.CommandID;
    return {r, std::nullopt};
  }
  if (cmd.Deck.empty()) {
    if (auto d = FindLoadedDeck(cmd.VenuePlaylistItemID, cmd.Mapping.FilePath, *state, avoidDeck)) {
      CommandResult r = makeResult(status::kOK, {}, "Already cued on deck " + *d + ".", *d);
      r.CommandID = cmd.CommandID;
      return {r, std::nullopt};
    }
  }
  if (auto d = PickSafeDeck(cmd.Deck, *state, avoidDeck)) {
    LoadTrackCommand chosen = cmd;
    chosen.Deck = *d;
    CommandOutcome out = adapter->LoadTrack(ctx, chosen);
    if (!out.failed() && out.result.CommandID.empty()) out.result.CommandID = cmd.CommandID;
    return out;
  }
  const std::string explanation = explainNoSafeDeck(cmd.Deck, *state, avoidDeck);
  CommandResult r = makeResult(status::kBlocked, reason::kNoSafeDeck, explanation, cmd.Deck);
  r.CommandID = cmd.CommandID;

  Event e;
  e.Type = event::kAutoLoadBlocked;
  e.Adapter = adapter->Name();
  e.BridgeVersion = version_;
  e.Reason = reason::kNoSafeDeck;
  e.Message = explanation;
  e.VenuePlaylistItemID = cmd.VenuePlaylistItemID;
  e.VenueSongID = cmd.VenueSongID;
  e.CorrelationID = cmd.CommandID;
  bus_->Publish(std::move(e));
  return {r, std::nullopt};
}

CommandOutcome Manager::PlayOne(const Context& ctx, const LoadTrackCommand& cmd) {
  return playOneAvoiding(ctx, cmd, {});
}

CommandOutcome Manager::playOneAvoiding(const Context& ctx, const LoadTrackCommand& cmd,
                                        const std::string& avoidDeck) {
  return idempotent(ctx, cmd.CommandID, [&] { return playOneUncached(ctx, cmd, avoidDeck); });
}

CommandOutcome Manager::playOneUncached(const Context& ctx, const LoadTrackCommand& cmd,
                                        const std::string& avoidDeck) {
  auto adapter = Active();
  if (!adapter) return {notConnected(cmd.CommandID), std::nullopt};
  if (cmd.Deck.empty()) {
    // A failed read is not an answer here: the load below reads the state again.
    if (const auto state = adapter->State(ctx)) {
      if (auto d = FindLoadedDeck(cmd.VenuePlaylistItemID, cmd.Mapping.FilePath, *state, avoidDeck)) {
        const DeckSnapshot& snap = state->Decks.at(*d);
        if (snap.OnAir || snap.State == deck::kAudible || snap.State == deck::kPlaying) {
          CommandResult r = makeResult(status::kOK, {}, "Already playing on deck " + *d + ".", *d);
          r.CommandID = cmd.CommandID;
          return {r, std::nullopt};
        }
      }
    }
  }
  LoadTrackCommand load = cmd;
  load.CommandID.clear();
  CommandOutcome loaded = loadUncached(ctx, load, avoidDeck);
  if (loaded.failed() || loaded.result.Status != status::kOK) {
    loaded.result.CommandID = cmd.CommandID;
    return loaded;
  }
  CommandOutcome played = adapter->PlayDeck(ctx, DeckCommand{{}, loaded.result.Deck});
  played.result.CommandID = cmd.CommandID;
  return played;
}

// ---- State and continuous play ------------------------------------------------------------

std::shared_ptr<Adapter> Manager::selfRunningAdapter(const Context& ctx) {
  auto adapter = Active();
  if (!adapter) return nullptr;
  const auto caps = adapter->Capabilities(ctx);
  if (caps && caps->ContinuousQueue && !caps->ExactTrackLoad) return adapter;
  return nullptr;
}

Result<PlaybackState> Manager::State(const Context& ctx) {
  auto adapter = Active();
  if (!adapter) return PlaybackState{};
  auto state = adapter->State(ctx);
  if (!state) return state;
  state->AutoLoad = AutoLoad();
  if (!selfRunningAdapter(ctx)) state->Continuous = cont_->state();
  return state;
}

CommandResult Manager::StartContinuous(const Context& ctx, const std::string& commandId,
                                       const std::vector<QueueItem>& window) {
  if (auto adapter = selfRunningAdapter(ctx)) {
    CommandOutcome out = adapter->StartContinuous(ctx, ContinuousCommand{commandId, window});
    if (out.failed()) {
      CommandResult r = makeResult(status::kError, reason::kAdapterUnreachable, out.err->message());
      r.CommandID = commandId;
      return r;
    }
    return out.result;
  }
  CommandResult r = cont_->start(window);
  r.CommandID = commandId;
  return r;
}

CommandResult Manager::StopAfterCurrent(const Context& ctx) {
  if (auto adapter = selfRunningAdapter(ctx)) {
    CommandOutcome out = adapter->StopAfterCurrent(ctx);
    if (out.failed()) return makeResult(status::kError, reason::kAdapterUnreachable, out.err->message());
    return out.result;
  }
  cont_->stopAfterCurrent();
  return makeResult(status::kOK);
}

CommandResult Manager::StopContinuous(const Context& ctx) {
  if (auto adapter = selfRunningAdapter(ctx)) {
    CommandOutcome out = adapter->StopContinuous(ctx);
    if (out.failed()) return makeResult(status::kError, reason::kAdapterUnreachable, out.err->message());
    return out.result;
  }
  cont_->stopNow();
  return makeResult(status::kOK);
}

void Manager::SyncWindow(const Context& ctx, const std::vector<QueueItem>& window) {
  if (selfRunningAdapter(ctx)) return;
  cont_->sync(window);
}

contEngine& Manager::TEST_engine() { return *cont_; }

int Manager::TEST_waitingOn(const std::string& commandId) const {
  util::MutexLock lock(mu_);
  auto it = inFlight_.find(commandId);
  return it == inFlight_.end() ? 0 : it->second->waiters;
}

}  // namespace bridge::core
