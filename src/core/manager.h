// The manager: holds every registered adapter, knows the active one, forwards its
// events to the bus, and is the single door through which deck commands reach
// the DJ software (idempotent by commandId, loads only onto safe decks).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/adapter.h"
#include "core/bus.h"
#include "core/model.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::core {

class contEngine;

class Manager {
 public:
  static constexpr std::size_t kIdemLimit = 4096;

  Manager(std::shared_ptr<Bus> bus, std::string version);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Register(std::shared_ptr<Adapter> adapter);
  bool Has(const std::string& name) const;
  std::vector<std::shared_ptr<Adapter>> All() const;
  std::vector<std::string> AdapterNames() const;
  std::string ActiveName() const;
  std::shared_ptr<Adapter> Active() const;
  // Makes the named adapter active and forwards its events; false when unknown.
  bool Select(const std::string& name);

  void SetAutoLoad(bool on);
  bool AutoLoad() const;

  Result<PlaybackState> State(const Context& ctx);
  CommandOutcome LoadTrack(const Context& ctx, const LoadTrackCommand& cmd);
  CommandOutcome PlayDeck(const Context& ctx, const std::string& commandId, const std::string& deck);
  CommandOutcome PauseDeck(const Context& ctx, const std::string& commandId, const std::string& deck);
  CommandOutcome Rewind(const Context& ctx, const std::string& commandId, const std::string& deck);
  CommandOutcome UnloadDeck(const Context& ctx, const std::string& commandId, const std::string& deck);
  CommandOutcome SetSpeed(const Context& ctx, const std::string& commandId, const std::string& deck,
                          double percent);
  // Puts a requested song on air with one call: load onto a safe deck, then play it.
  CommandOutcome PlayOne(const Context& ctx, const LoadTrackCommand& cmd);
  CommandResult StartContinuous(const Context& ctx, const std::string& commandId,
                                const std::vector<QueueItem>& window);
  CommandResult StopAfterCurrent(const Context& ctx);
  CommandResult StopContinuous(const Context& ctx);
  void SyncWindow(const Context& ctx, const std::vector<QueueItem>& window);

  // Used by the continuous-play engine: a load or play-one that treats avoidDeck
  // (the deck now playing) as on air, so the next item never lands on it.
  CommandOutcome loadAvoiding(const Context& ctx, const LoadTrackCommand& cmd, const std::string& avoidDeck);
  CommandOutcome playOneAvoiding(const Context& ctx, const LoadTrackCommand& cmd, const std::string& avoidDeck);

  // The core engine, for tests and diagnostics.
  contEngine& TEST_engine();
  // How many retries are waiting for the call now carrying out commandId.
  int TEST_waitingOn(const std::string& commandId) const;

 private:
  struct Flight;
  using Work = std::function<CommandOutcome()>;

  // Answers from the cache, waits for a call already carrying out the same
  // identifier, or runs work and stores what it answered.
  CommandOutcome idempotent(const Context& ctx, const std::string& commandId, const Work& work);
  // Ends the flight of commandId, storing out's result when the cache keeps it.
  void finishFlight(const std::string& commandId, const std::shared_ptr<Flight>& flight,
                    const CommandOutcome* out);
  void storeLocked(const std::string& commandId, const CommandResult& result) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  CommandOutcome deckOperation(const Context& ctx, const std::string& commandId,
                               const std::function<CommandOutcome(Adapter&)>& op);
  CommandOutcome loadUncached(const Context& ctx, const LoadTrackCommand& cmd, const std::string& avoidDeck);
  CommandOutcome playOneUncached(const Context& ctx, const LoadTrackCommand& cmd, const std::string& avoidDeck);
  // The active adapter when it runs continuous play itself, else nullptr.
  std::shared_ptr<Adapter> selfRunningAdapter(const Context& ctx);
  // The forwarding listener's work for one event of subscription generation gen.
  void forward(std::uint64_t gen, const Event& event);

  // Constant after construction.
  const std::shared_ptr<Bus> bus_;
  const std::string version_;
  const std::unique_ptr<contEngine> cont_;

  // State below is protected by mu_.
  mutable util::Mutex mu_;
  util::CondVar cv_;  // a Select or an in-flight command finished
  std::map<std::string, std::shared_ptr<Adapter>> adapters_ GUARDED_BY(mu_);
  std::string activeName_ GUARDED_BY(mu_);
  bool autoLoad_ GUARDED_BY(mu_) = false;
  std::unordered_map<std::string, CommandResult> idem_ GUARDED_BY(mu_);
  std::deque<std::string> idemOrder_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<Flight>> inFlight_ GUARDED_BY(mu_);
  Unsubscribe unsub_ GUARDED_BY(mu_);
  bool selecting_ GUARDED_BY(mu_) = false;
  // Raised by each Select; a forwarding listener of an older generation forwards nothing.
  std::uint64_t listenerGen_ GUARDED_BY(mu_) = 0;
};

}  // namespace bridge::core
