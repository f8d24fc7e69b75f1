// The playback API on a real loopback server, as the web app meets it: one bus,
// one manager with the simulated DJ software (selected and connected) and a fake
// adapter offering every provider interface, a pairing store with one paired
// token, and requests that carry it. The clock is a ManualClock; each request
// moves it on two seconds so the rate limiter never refuses a test's requests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/mock/mock.h"
#include "core/adapter.h"
#include "core/bus.h"
#include "core/json.h"
#include "core/manager.h"
#include "log/log.h"
#include "server/events.h"
#include "server/http_client.h"
#include "server/pairing.h"
#include "server/server.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace bridge::server::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;
inline const std::string kApp = "https://app.example.com";

// An adapter that offers every provider interface with scripted answers. Its
// deck work is done by a simulated DJ program inside it; exchanges can be made
// to fail, and PlayDeck can be held: it then waits on its context until the
// test releases it or the request is cancelled.
class ProviderAdapter final : public core::Adapter,
                              public core::libraryProvider,
                              public core::preparer,
                              public core::sideviewProvider,
                              public core::automixControl,
                              public core::queueProvider,
                              public core::karaokeRotationProvider {
 public:
  explicit ProviderAdapter(std::string name) : name_(std::move(name)) {}

  // What the next calls answer; change it under lock().
  struct Script {
    std::optional<util::Error> connectErr;
    std::optional<util::Error> capsErr;
    bool trackSearch = true;
    std::optional<util::Error> stateErr;     // State fails with it
    std::optional<util::Error> exchangeErr;  // SearchTracks, LoadTrack, PlayDeck, SetSpeed fail with it
    std::optional<std::vector<core::TrackSearchResult>> search;
    std::optional<core::VerifyOutcome> verify;
    util::Result<core::LibraryListing> library = core::LibraryListing{};
    util::Result<core::SideviewList> sideview = core::SideviewList{};
    bool automixOn = false;
    std::optional<util::Error> automixErr;
    std::optional<util::Error> queueErr;  // ReplaceAutomixQueue fails; otherwise it queues every path
    util::Result<core::KaraokeRotationResult> karaoke = core::KaraokeRotationResult{};
    util::Result<core::PreparedQueue> prepared = core::PreparedQueue{};
    bool holdPlay = false;
  };

  template <class F>
  void script(F&& change) {
    util::MutexLock lock(mu_);
    change(script_);
  }
  std::vector<std::string> calls() const {
    util::MutexLock lock(mu_);
    return calls_;
  }
  // Waits (at most 15 s) until a held PlayDeck is waiting.
  bool waitHeld() {
    util::MutexLock lock(mu_);
    return cv_.waitFor(lock, std::chrono::seconds(15), [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return held_ > 0; });
  }
  // Waits (at most 15 s) until a held PlayDeck gave up because its request was cancelled.
  bool waitCancelled() {
    util::MutexLock lock(mu_);
    return cv_.waitFor(lock, std::chrono::seconds(15), [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return cancelled_ > 0; });
  }
  void release() {
    util::MutexLock lock(mu_);
    released_ = true;
    cv_.notifyAll();
  }

  // ---- The adapter contract ----

  util::Result<core::Capabilities> Capabilities(const util::Context& ctx) override {
    auto caps = deck_.Capabilities(ctx);
    util::MutexLock lock(mu_);
    if (script_.capsErr) return std::unexpected(*script_.capsErr);
    caps->Adapter = name_;
    caps->TrackSearch = script_.trackSearch;
    return caps;
  }
  util::Status Connect(const util::Context& ctx) override {
    record("Connect");
    {
      util::MutexLock lock(mu_);
      if (script_.connectErr) return std::unexpected(*script_.connectErr);
    }
    return deck_.Connect(ctx);
  }
  util::Status Disconnect(const util::Context& ctx) override { return deck_.Disconnect(ctx); }
  core::CommandOutcome LoadTrack(const util::Context& ctx, const core::LoadTrackCommand& cmd) override {
    if (auto e = exchangeErr()) return {core::makeResult("error", {}, e->message()), e};
    return deck_.LoadTrack(ctx, cmd);
  }
  std::string Name() const override { return name_; }
  core::CommandOutcome PauseDeck(const util::Context& ctx, const core::DeckCommand& cmd) override {
    return deck_.PauseDeck(ctx, cmd);
  }
  core::CommandOutcome PlayDeck(const util::Context& ctx, const core::DeckCommand& cmd) override {
    {
      util::MutexLock lock(mu_);
      if (script_.holdPlay) {
        ++held_;
        cv_.notifyAll();
        const bool released = ctx.wait(lock, cv_, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return released_; });
        --held_;
        if (!released) {
          ++cancelled_;
          cv_.notifyAll();
          const util::Error err = ctx.err().value_or(util::Error("context canceled"));
          return {core::makeResult("error", {}, err.message()), err};
        }
      }
    }
    if (auto e = exchangeErr()) return {core::makeResult("error", {}, e->message()), e};
    return deck_.PlayDeck(ctx, cmd);
  }
  core::CommandOutcome Rewind(const util::Context& ctx, const core::DeckCommand& cmd) override {
    return deck_.Rewind(ctx, cmd);
  }
  util::Result<std::vector<core::TrackSearchResult>> SearchTracks(const util::Context& ctx,
                                                                  const core::TrackSearchQuery& q) override {
    if (auto e = exchangeErr()) return std::unexpected(*e);
    {
      util::MutexLock lock(mu_);
      if (script_.search) return *script_.search;
    }
    return deck_.SearchTracks(ctx, q);
  }
  core::CommandOutcome SetSpeed(const util::Context& ctx, const core::SpeedCommand& cmd) override {
    if (auto e = exchangeErr()) return {core::makeResult("error", {}, e->message()), e};
    return deck_.SetSpeed(ctx, cmd);
  }
  core::CommandOutcome StartContinuous(const util::Context& ctx, const core::ContinuousCommand& cmd) override {
    return deck_.StartContinuous(ctx, cmd);
  }
  util::Result<core::PlaybackState> State(const util::Context& ctx) override {
    {
      util::MutexLock lock(mu_);
      if (script_.stateErr) return std::unexpected(*script_.stateErr);
    }
    return deck_.State(ctx);
  }
  core::CommandOutcome StopAfterCurrent(const util::Context& ctx) override { return deck_.StopAfterCurrent(ctx); }
  core::CommandOutcome StopContinuous(const util::Context& ctx) override { return deck_.StopContinuous(ctx); }
  core::Unsubscribe Subscribe(core::Listener listener) override { return deck_.Subscribe(std::move(listener)); }
  core::CommandOutcome UnloadDeck(const util::Context& ctx, const core::DeckCommand& cmd) override {
    return deck_.UnloadDeck(ctx, cmd);
  }
  core::VerifyOutcome VerifyMapping(const util::Context& ctx, const core::TrackMapping& m) override {
    {
      util::MutexLock lock(mu_);
      if (script_.verify) return *script_.verify;
    }
    return deck_.VerifyMapping(ctx, m);
  }

  // ---- Providers ----

  util::Result<core::LibraryListing> LibraryTracks(const util::Context&) override {
    record("LibraryTracks");
    util::MutexLock lock(mu_);
    return script_.library;
  }
  util::Result<core::PreparedQueue> PrepareContinuous(const util::Context&,
                                                      const std::vector<core::QueueItem>& window) override {
    record("PrepareContinuous:" + std::to_string(window.size()));
    util::MutexLock lock(mu_);
    return script_.prepared;
  }
  util::Result<core::SideviewList> SideviewList(const util::Context&, const std::string& name) override {
    record("SideviewList:" + name);
    util::MutexLock lock(mu_);
    return script_.sideview;
  }
  bool AutomixOn(const util::Context&) override {
    util::MutexLock lock(mu_);
    return script_.automixOn;
  }
  util::Status SetAutomix(const util::Context&, bool on) override {
    record(std::string("SetAutomix:") + (on ? "true" : "false"));
    util::MutexLock lock(mu_);
    if (script_.automixErr) return std::unexpected(*script_.automixErr);
    script_.automixOn = on;
    return {};
  }
  util::Result<std::vector<std::string>> ReplaceAutomixQueue(const util::Context&,
                                                             const std::vector<std::string>& paths) override {
    record("ReplaceAutomixQueue:" + std::to_string(paths.size()));
    util::MutexLock lock(mu_);
    if (script_.queueErr) return std::unexpected(*script_.queueErr);
    return paths;
  }
  util::Result<core::KaraokeRotationResult> SetKaraokeRotation(const util::Context&,
                                                               const std::vector<core::KaraokeRow>& rows) override {
    std::string seen = "SetKaraokeRotation";
    for (const auto& r : rows) seen += ":" + r.SingerName;
    record(seen);
    util::MutexLock lock(mu_);
    return script_.karaoke;
  }

 private:
  void record(std::string call) {
    util::MutexLock lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::optional<util::Error> exchangeErr() {
    util::MutexLock lock(mu_);
    return script_.exchangeErr;
  }

  const std::string name_;
  adapters::mock::Mock deck_;

  mutable util::Mutex mu_;
  util::CondVar cv_;
  Script script_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  int held_ GUARDED_BY(mu_) = 0;
  int cancelled_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
};

// The log lines the server writes.
struct LogLines : log::Writer {
  util::Mutex mu;
  std::vector<std::string> lines;
  void write(std::string_view line) override {
    util::MutexLock lock(mu);
    lines.emplace_back(line);
  }
  std::string all() {
    util::MutexLock lock(mu);
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  }
};

inline util::Json parsed(const Reply& r) {
  auto j = util::parseJson(r.body);
  return j ? *j : util::Json();
}

inline std::string envelope(std::string_view code, std::string_view message) {
  util::Json j = util::Json::object();
  j["error"] = std::string(code);
  j["message"] = std::string(message);
  return util::encodeJson(j) + "\n";
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr->Register(mock);
    mgr->Register(fake);
    if (selectMock) {
      ASSERT_TRUE(mgr->Select("mock"));
      ASSERT_TRUE(mock->Connect(util::Context()));
    }
    start();
  }
  void TearDown() override { server.reset(); }

  // Builds and starts the server.
  void start(ServeOptions opts = ServeOptions{}) {
    server.reset();
    const log::Logger logger(logged, nullptr, log::Level::Debug, clock);
    store = std::make_shared<PairingStore>("", clock, logger);
    config::Config cfg;
    cfg.Port = 0;
    cfg.AllowedOrigins = {"HTTPS://App.Example.com/", "http://localhost:5050"};
    opts.shutdownGrace = std::chrono::seconds(3);
    server = std::make_unique<Server>(mgr, bus, store, logger, "9.8.7", cfg, opts, clock);
    beforeStart();
    auto started = server->Start();
    ASSERT_TRUE(started) << started.error().message();
    port = server->Port();
    token = pairToken();
    ASSERT_FALSE(token.empty());
  }
  // Hook for fixtures that replace routes before serving.
  virtual void beforeStart() {}

  std::string pairToken() {
    auto b = store->BeginPair("Venue", kApp);
    auto p = store->Confirm(b.pairId, b.pin);
    return p ? p->token : std::string();
  }

  Headers auth(Headers more = {}) const {
    more.emplace_back("Authorization", "Bearer " + token);
    return more;
  }

  // One authorised request (application/json when there is a body).
  Reply call(std::string_view method, std::string_view target, std::string_view body = {}, Headers more = {}) {
    clock->advance(std::chrono::seconds(2));
    if (!body.empty()) more.emplace_back("Content-Type", "application/json");
    return fetch(port, method, target, auth(std::move(more)), body);
  }
  Reply post(std::string_view target, std::string_view body = {}) { return call("POST", target, body); }
  Reply get(std::string_view target) { return call("GET", target); }

  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  std::shared_ptr<LogLines> logged = std::make_shared<LogLines>();
  std::shared_ptr<core::Bus> bus = std::make_shared<core::Bus>(clock);
  std::shared_ptr<core::Manager> mgr = std::make_shared<core::Manager>(bus, "9.8.7");
  std::shared_ptr<adapters::mock::Mock> mock = std::make_shared<adapters::mock::Mock>(clock);
  std::shared_ptr<ProviderAdapter> fake = std::make_shared<ProviderAdapter>("vdj");
  std::shared_ptr<PairingStore> store;
  std::unique_ptr<Server> server;
  int port = 0;
  std::string token;
  bool selectMock = true;  // false: no adapter is active
};

}  // namespace bridge::server::testing
