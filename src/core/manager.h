// The manager: holds every registered adapter, knows the active one, forwards its
// events to the bus, and is the single door through which deck commands reach
// the DJ software (idempotent by commandId, loads only onto safe decks).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/bus.h"
#include "core/model.h"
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
  CommandOutcome PlayOne(const Context& ctx, const LoadTrackCommand& cmd);
  CommandResult StartContinuous(const Context& ctx, const std::string& commandId,
                                const std::vector<QueueItem>& window);
  CommandResult StopAfterCurrent(const Context& ctx);
  CommandResult StopContinuous(const Context& ctx);
  void SyncWindow(const Context& ctx, const std::vector<QueueItem>& window);

  // Used by the continuous-play engine: a load or play-one that treats avoidDeck
  // (the deck now playing) as on air.
  CommandOutcome loadAvoiding(const Context& ctx, const LoadTrackCommand& cmd, const std::string& avoidDeck);
  CommandOutcome playOneAvoiding(const Context& ctx, const LoadTrackCommand& cmd, const std::string& avoidDeck);

  // The core engine, for tests and diagnostics.
  contEngine& TEST_engine();

 private:
  // Implementation in manager.cpp; the helper owning it defines the members.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bridge::core
