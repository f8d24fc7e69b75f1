// A scripted adapter for the manager and continuous-play tests: decks held in
// memory like a simple DJ program that reports its decks by polling, every call
// recorded, any answer replaceable, and any operation able to wait until the
// test lets it go. It covers what the simulated DJ software cannot produce:
// failed exchanges, unconfirmed commands, slow answers, decks loaded by hand
// and decks that still read as Loaded right after a play command.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::core::fakes {

class ScriptedAdapter final : public Adapter {
 public:
  struct Call {
    std::string op;  // "LoadTrack", "PlayDeck", "State", "Subscribe", ...
    std::string deck;
    std::string commandId;
    std::string item;  // the load's upcoming-list item
  };
  // Replaces an operation's answer; nullopt keeps the simulated behaviour.
  using Answer = std::function<std::optional<CommandOutcome>(const Call&)>;

  explicit ScriptedAdapter(std::string name = "scripted", std::vector<std::string> decks = {"A", "B"})
      : name_(std::move(name)), listeners_(name_, util::systemClock()) {
    for (const auto& id : decks) decks_[id] = emptyDeck(id);
    caps_ = Result<core::Capabilities>(defaultCaps());
  }

  // ---- Script ----

  void setDeck(const DeckSnapshot& d) {
    util::MutexLock lock(mu_);
    decks_[d.ID] = d;
  }
  DeckSnapshot deck(const std::string& id) const {
    util::MutexLock lock(mu_);
    return decks_.at(id);
  }
  void setStateError(std::optional<Error> err) {
    util::MutexLock lock(mu_);
    stateErr_ = std::move(err);
  }
  void setCapabilities(Result<core::Capabilities> caps) {
    util::MutexLock lock(mu_);
    caps_ = std::move(caps);
  }
  void setContinuous(ContinuousState c) {
    util::MutexLock lock(mu_);
    continuous_ = std::move(c);
  }
  void setAnswer(Answer a) {
    util::MutexLock lock(mu_);
    answer_ = std::move(a);
  }
  // Like a polling adapter right after a play command: the deck still reads Loaded, off air.
  void setPlayKeepsLoaded(bool on) {
    util::MutexLock lock(mu_);
    playKeepsLoaded_ = on;
  }
  // The next n calls of op wait until release().
  void hold(const std::string& op, int n = 1) {
    util::MutexLock lock(mu_);
    holds_[op] += n;
  }
  void release() {
    {
      util::MutexLock lock(mu_);
      ++releaseGen_;
    }
    cv_.notifyAll();
  }
  // Waits (at most 10 s, so a fault fails instead of hanging) until n calls of op are held.
  bool waitHeld(const std::string& op, int n = 1) {
    util::MutexLock lock(mu_);
    return cv_.waitFor(lock, std::chrono::seconds(10), [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return held_[op] >= n; });
  }
  std::vector<Call> calls() const {
    util::MutexLock lock(mu_);
    return calls_;
  }
  int count(const std::string& op) const {
    util::MutexLock lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.op == op ? 1 : 0;
    return n;
  }
  // Loads of the given upcoming-list item that reached this adapter.
  int loadsOf(const std::string& item) const {
    util::MutexLock lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += (c.op == "LoadTrack" && c.item == item) ? 1 : 0;
    return n;
  }
  void emit(Event e) { listeners_.Emit(std::move(e)); }
  void emitEnded(const std::string& deck) {
    Event e;
    e.Type = event::kTrackEnded;
    e.Deck = deck;
    e.State = deck::kEnded;
    emit(std::move(e));
  }
  std::size_t listenerCount() const { return listeners_.size(); }

  // ---- The adapter contract ----

  Result<core::Capabilities> Capabilities(const Context&) override {
    record({"Capabilities", {}, {}, {}});
    util::MutexLock lock(mu_);
    return caps_;
  }
  Status Connect(const Context&) override { return util::ok(); }
  Status Disconnect(const Context&) override { return util::ok(); }
  std::string Name() const override { return name_; }

  CommandOutcome LoadTrack(const Context&, const LoadTrackCommand& cmd) override {
    const Call c{"LoadTrack", cmd.Deck, cmd.CommandID, cmd.VenuePlaylistItemID};
    if (auto a = scripted(c)) return *a;
    Event e;
    {
      util::MutexLock lock(mu_);
      auto it = decks_.find(cmd.Deck);
      if (it == decks_.end()) return {makeResult(status::kError, reason::kBadDeck, "unknown deck " + cmd.Deck), std::nullopt};
      DeckSnapshot& d = it->second;
      Track t;
      t.Title = cmd.Mapping.Title;
      t.Artist = cmd.Mapping.Artist;
      t.FilePath = cmd.Mapping.FilePath;
      d.Track = t;
      d.Mapping = cmd.Mapping;
      d.State = deck::kLoaded;
      d.OnAir = false;
      d.Manual = false;
      d.VenuePlaylistItemID = cmd.VenuePlaylistItemID;
      d.VenueSongID = cmd.VenueSongID;
      e = deckEvent(event::kTrackLoaded, d, cmd.CommandID);
    }
    emit(e);
    return {ok(cmd.CommandID, cmd.Deck), std::nullopt};
  }

  CommandOutcome PlayDeck(const Context&, const DeckCommand& cmd) override {
    const Call c{"PlayDeck", cmd.Deck, cmd.CommandID, {}};
    if (auto a = scripted(c)) return *a;
    Event e;
    {
      util::MutexLock lock(mu_);
      auto it = decks_.find(cmd.Deck);
      if (it == decks_.end()) return {makeResult(status::kError, reason::kBadDeck, "unknown deck " + cmd.Deck), std::nullopt};
      DeckSnapshot& d = it->second;
      if (!d.Track) {
        return {makeResult(status::kError, reason::kNothingLoaded, "no track loaded on deck " + cmd.Deck), std::nullopt};
      }
      if (!playKeepsLoaded_) {
        d.State = deck::kAudible;
        d.OnAir = true;
      }
      e = deckEvent(event::kTrackStarted, d, cmd.CommandID);
      e.State = deck::kPlaying;
    }
    emit(e);
    return {ok(cmd.CommandID, cmd.Deck), std::nullopt};
  }

  CommandOutcome PauseDeck(const Context&, const DeckCommand& cmd) override { return simple("PauseDeck", cmd); }
  CommandOutcome Rewind(const Context&, const DeckCommand& cmd) override { return simple("Rewind", cmd); }
  CommandOutcome UnloadDeck(const Context&, const DeckCommand& cmd) override { return simple("UnloadDeck", cmd); }
  CommandOutcome SetSpeed(const Context&, const SpeedCommand& cmd) override {
    return simple("SetSpeed", DeckCommand{cmd.CommandID, cmd.Deck});
  }
  Result<std::vector<TrackSearchResult>> SearchTracks(const Context&, const TrackSearchQuery&) override {
    return std::vector<TrackSearchResult>{};
  }
  CommandOutcome StartContinuous(const Context&, const ContinuousCommand& cmd) override {
    const Call c{"StartContinuous", {}, cmd.CommandID, {}};
    if (auto a = scripted(c)) return *a;
    return {ok(cmd.CommandID, {}), std::nullopt};
  }
  CommandOutcome StopAfterCurrent(const Context&) override {
    if (auto a = scripted({"StopAfterCurrent", {}, {}, {}})) return *a;
    return {ok({}, {}), std::nullopt};
  }
  CommandOutcome StopContinuous(const Context&) override {
    if (auto a = scripted({"StopContinuous", {}, {}, {}})) return *a;
    return {ok({}, {}), std::nullopt};
  }
  Result<PlaybackState> State(const Context&) override {
    record({"State", {}, {}, {}});
    maybeHold("State");
    util::MutexLock lock(mu_);
    if (stateErr_) return std::unexpected(*stateErr_);
    PlaybackState st;
    st.Adapter = name_;
    st.Connected = true;
    if (caps_) st.Capabilities = *caps_;
    st.Decks = decks_;
    st.Continuous = continuous_;
    return st;
  }
  Unsubscribe Subscribe(Listener listener) override {
    record({"Subscribe", {}, {}, {}});
    maybeHold("Subscribe");
    return listeners_.Subscribe(std::move(listener));
  }
  VerifyOutcome VerifyMapping(const Context&, const TrackMapping&) override {
    return {std::string(mapping::kValid), std::nullopt};
  }

  static DeckSnapshot emptyDeck(const std::string& id) {
    DeckSnapshot d;
    d.ID = id;
    d.State = deck::kEmpty;
    d.Confidence.Level = confidence::kHigh;
    return d;
  }

  static core::Capabilities defaultCaps() {
    core::Capabilities c;
    c.Connected = true;
    c.ExactTrackLoad = true;
    c.PlayCommand = true;
    c.ContinuousQueue = true;
    c.DeckState = true;
    return c;
  }

 private:
  static CommandResult ok(const std::string& commandId, const std::string& deck) {
    CommandResult r = makeResult(status::kOK, {}, {}, deck);
    r.CommandID = commandId;
    return r;
  }

  Event deckEvent(std::string_view type, const DeckSnapshot& d, const std::string& commandId) const {
    Event e;
    e.Type = type;
    e.Deck = d.ID;
    e.Track = d.Track;
    e.State = d.State;
    e.VenuePlaylistItemID = d.VenuePlaylistItemID;
    e.VenueSongID = d.VenueSongID;
    e.CorrelationID = commandId;
    return e;
  }

  CommandOutcome simple(const std::string& op, const DeckCommand& cmd) {
    const Call c{op, cmd.Deck, cmd.CommandID, {}};
    if (auto a = scripted(c)) return *a;
    util::MutexLock lock(mu_);
    if (!decks_.contains(cmd.Deck)) {
      return {makeResult(status::kError, reason::kBadDeck, "unknown deck " + cmd.Deck), std::nullopt};
    }
    if (op == "UnloadDeck") decks_[cmd.Deck] = emptyDeck(cmd.Deck);
    if (op == "PauseDeck") {
      decks_[cmd.Deck].State = deck::kStopped;
      decks_[cmd.Deck].OnAir = false;
    }
    return {ok(cmd.CommandID, cmd.Deck), std::nullopt};
  }

  void record(const Call& c) {
    util::MutexLock lock(mu_);
    calls_.push_back(c);
  }

  // Records the call, waits when it is held, then asks the script for an answer.
  std::optional<CommandOutcome> scripted(const Call& c) {
    record(c);
    maybeHold(c.op);
    Answer a;
    {
      util::MutexLock lock(mu_);
      a = answer_;
    }
    if (!a) return std::nullopt;
    return a(c);
  }

  void maybeHold(const std::string& op) {
    util::MutexLock lock(mu_);
    auto it = holds_.find(op);
    if (it == holds_.end() || it->second == 0) return;
    --it->second;
    ++held_[op];
    const std::uint64_t gen = releaseGen_;
    cv_.notifyAll();
    cv_.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return releaseGen_ != gen; });
    --held_[op];
  }

  const std::string name_;
  ListenerRegistry listeners_;

  mutable util::Mutex mu_;
  util::CondVar cv_;
  std::map<std::string, DeckSnapshot> decks_ GUARDED_BY(mu_);
  std::optional<Error> stateErr_ GUARDED_BY(mu_);
  Result<core::Capabilities> caps_ GUARDED_BY(mu_);
  ContinuousState continuous_ GUARDED_BY(mu_);
  Answer answer_ GUARDED_BY(mu_);
  bool playKeepsLoaded_ GUARDED_BY(mu_) = false;
  std::map<std::string, int> holds_ GUARDED_BY(mu_);
  std::map<std::string, int> held_ GUARDED_BY(mu_);
  std::uint64_t releaseGen_ GUARDED_BY(mu_) = 0;
  std::vector<Call> calls_ GUARDED_BY(mu_);
};

// Shortcuts for answers.
inline CommandOutcome answerWith(std::string_view status, std::string_view reason, std::string message,
                                 const std::string& deck = {}) {
  return {makeResult(status, reason, std::move(message), deck), std::nullopt};
}
inline CommandOutcome failedExchange(std::string message) {
  return {makeResult(status::kError, {}, message), Error(message)};
}

}  // namespace bridge::core::fakes

namespace bridge::core {
// Readable failure output for results.
inline void PrintTo(const CommandResult& r, std::ostream* os) {
  *os << "{commandId=\"" << r.CommandID << "\" status=\"" << r.Status << "\" reason=\"" << r.Reason
      << "\" message=\"" << r.Message << "\" deck=\"" << r.Deck << "\"}";
}
}  // namespace bridge::core
