// The adapter's life cycle: construction, Connect with the mapping's hello,
// Disconnect, Reconfigure and the watchdog.
#include "adapters/mixxx/adapter.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "util/context.h"
#include "util/unicode.h"

namespace bridge::adapters::mixxx {
namespace {

core::Event simpleEvent(std::string_view type, std::string message) {
  core::Event e;
  e.Type = std::string(type);
  e.Message = std::move(message);
  return e;
}

// The input port's name: PortIn, or the output's when empty.
std::string inPortOf(const config::MixxxConfig& cfg) { return cfg.PortIn.empty() ? cfg.PortName : cfg.PortIn; }

std::vector<std::string> deckIDsFor(int count) {
  std::vector<std::string> ids;
  for (int i = 1; i <= count; ++i) ids.push_back(std::to_string(i));
  return ids;
}

}  // namespace

config::MixxxConfig withDefaults(config::MixxxConfig cfg) {
  if (util::trimSpace(cfg.PortName).empty()) cfg.PortName = std::string(config::kDefaultPortName);
  cfg.DeckCount = std::clamp(cfg.DeckCount, kMinDecks, kMaxDeck);
  if (cfg.HelloTimeoutMs <= 0) cfg.HelloTimeoutMs = kDefaultHelloTimeoutMs;
  return cfg;
}

Adapter::Adapter(const config::MixxxConfig& cfg, std::shared_ptr<util::Clock> clock, log::Logger logger,
                 Timing timing)
    : clock_(clock ? std::move(clock) : util::systemClock()),
      logger_(std::move(logger)),
      timing_(std::move(timing)),
      listeners_(std::string(kName), clock_),
      library_(std::make_unique<Library>(cfg.LibraryPath, clock_, logger_)) {
  util::MutexLock lock(mu_);
  cfg_ = withDefaults(cfg);
  deckIDs_ = deckIDsFor(cfg_.DeckCount);
  resetDecksLocked();
}

Adapter::~Adapter() {
  {
    util::MutexLock conn(connMu_);
    Detached d;
    {
      util::MutexLock lock(mu_);
      d = detachLocked();
    }
    closeDetached(std::move(d));
  }
  {
    util::MutexLock lock(outboxMu_);
    outbox_.clear();
  }
  std::vector<std::jthread> retired;
  {
    util::MutexLock lock(mu_);
    retired.swap(retired_);
  }
  for (auto& t : retired) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::string Adapter::Name() const { return std::string(kName); }

core::Unsubscribe Adapter::Subscribe(core::Listener listener) { return listeners_.Subscribe(std::move(listener)); }

std::chrono::steady_clock::time_point Adapter::monoNow() const {
  return timing_.Monotonic ? timing_.Monotonic() : std::chrono::steady_clock::now();
}

void Adapter::resetDecksLocked() {
  decks_.clear();
  heard_.clear();
  for (const auto& id : deckIDs_) {
    core::DeckSnapshot s;
    s.ID = id;
    s.State = std::string(core::deck::kEmpty);
    s.Confidence.Level = std::string(core::confidence::kHigh);
    decks_.emplace(id, std::move(s));
  }
  decksCv_.notifyAll();
}

// ---- Events --------------------------------------------------------------------------------

void Adapter::post(core::Event event) {
  postStep([this, e = std::move(event)]() mutable { listeners_.Emit(std::move(e)); });
}

void Adapter::postStep(std::function<void()> step) {
  util::MutexLock lock(outboxMu_);
  outbox_.push_back(std::move(step));
}

void Adapter::flush() {
  {
    util::MutexLock lock(outboxMu_);
    if (flushing_) return;
    flushing_ = true;
  }
  for (;;) {
    std::function<void()> step;
    {
      util::MutexLock lock(outboxMu_);
      if (outbox_.empty()) {
        flushing_ = false;
        return;
      }
      step = std::move(outbox_.front());
      outbox_.pop_front();
    }
    step();
  }
}

// ---- Connecting ------------------------------------------------------------------------------

util::Status Adapter::Connect(const core::Context& ctx) {
  util::Status st;
  bool opened = false;
  {
    util::MutexLock conn(connMu_);
    bool before = false;
    {
      util::MutexLock lock(mu_);
      before = connected_;
    }
    st = connectLocked(ctx);
    opened = st && !before;
  }
  flush();
  // The library is read now rather than on the first search, so that the capability
  // record says at once whether the library can be searched.
  if (opened) (void)library_->Ensure(ctx);
  return st;
}

util::Status Adapter::connectLocked(const core::Context& ctx) {
  config::MixxxConfig cfg;
  std::uint64_t gen = 0;
  {
    util::MutexLock lock(mu_);
    if (connected_) return util::ok();
    cfg = cfg_;
    gen = ++connGen_;
  }
  {
    util::MutexLock lock(helloMu_);
    helloGen_ = gen;
    helloSeen_ = false;
  }

  auto opened = midiport::OpenOut(cfg.PortName);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<midiport::Out> out(std::move(*opened));
  auto in = midiport::OpenIn(inPortOf(cfg), [this, gen](std::span<const std::uint8_t> msg) { onMessage(gen, msg); });
  if (!in) {
    (void)out->Close();
    return std::unexpected(in.error());
  }
  {
    util::MutexLock lock(mu_);
    out_ = out;
    in_ = std::move(*in);
  }
  // A failed connect closes the ports it opened, and only those.
  auto fail = [&](util::Error err) -> util::Status {
    Detached d;
    {
      util::MutexLock lock(mu_);
      d = detachLocked();
    }
    closeDetached(std::move(d));
    return std::unexpected(std::move(err));
  };

  if (auto sent = out->SendSysEx(encodeFrame(kOpHello)); !sent) return fail(sent.error());

  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg.HelloTimeoutMs);
  if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
  bool seen = false;
  {
    util::MutexLock lock(helloMu_);
    seen = helloCv_.waitUntil(lock, ctx.stopToken(), until,
                              [&]() EXCLUSIVE_LOCKS_REQUIRED(helloMu_) { return helloSeen_; });
  }
  if (!seen) {
    if (auto why = ctx.err()) return fail(*why);
    return fail(util::Error("mixxx: MIDI port " + util::quoted(cfg.PortName) +
                            " is open but the Bellwick mapping did not answer \u2014 start Mixxx and enable the "
                            "Bellwick Bridge controller under Preferences \u2192 Controllers"));
  }

  std::string version;
  {
    util::MutexLock lock(mu_);
    connected_ = true;
    healthy_ = true;
    lastFrame_ = monoNow();
    version = mappingVer_;
    ++runningWatchdogs_;  // counted from creation; the task counts itself out when it ends
    watchdog_ = std::jthread([this, gen](std::stop_token st) { watchdogLoop(std::move(st), gen); });
    post(simpleEvent(core::event::kAdapterConnected, "Mixxx connected (mapping v" + version + ")"));
    // Deck and tick frames count once ADAPTER_CONNECTED is out, so that their events follow it.
    postStep([this, gen] { goLive(gen); });
  }
  logger_.info("mixxx_connected", {{"port", cfg.PortName}, {"portIn", inPortOf(cfg)}, {"mapping", version}});
  return util::ok();
}

void Adapter::goLive(std::uint64_t gen) {
  std::shared_ptr<midiport::Out> out;
  {
    util::MutexLock lock(mu_);
    if (connGen_ != gen || !connected_) return;
    live_ = true;
    out = out_;
  }
  // The full state brings every deck.
  if (out) (void)out->SendSysEx(encodeFrame(kOpStateReq));
}

// ---- Disconnecting ---------------------------------------------------------------------------

util::Status Adapter::Disconnect(const core::Context&) {
  {
    util::MutexLock conn(connMu_);
    disconnectLocked();
  }
  flush();
  return util::ok();
}

void Adapter::disconnectLocked() {
  Detached d;
  {
    util::MutexLock lock(mu_);
    if (!connected_ && !in_ && !out_) return;
    d = detachLocked();
    if (d.wasConnected) post(simpleEvent(core::event::kAdapterDisconnected, "Mixxx disconnected"));
  }
  const bool wasConnected = d.wasConnected;
  closeDetached(std::move(d));
  if (wasConnected) logger_.info("mixxx_disconnected");
}

Adapter::Detached Adapter::detachLocked() {
  ++connGen_;
  Detached d;
  d.in = std::move(in_);
  d.out = std::move(out_);
  d.watchdog = std::move(watchdog_);
  d.wasConnected = connected_;
  connected_ = false;
  healthy_ = false;
  live_ = false;
  resetDecksLocked();
  return d;
}

void Adapter::closeDetached(Detached d) {
  if (d.watchdog.joinable()) {
    d.watchdog.request_stop();
    if (d.watchdog.get_id() == std::this_thread::get_id()) {
      // Closed from the watchdog's own pass (a listener): it ends when the pass returns.
      util::MutexLock lock(mu_);
      retired_.push_back(std::move(d.watchdog));
    } else {
      d.watchdog.join();
    }
  }
  if (d.in) (void)d.in->Close();
  if (d.out) (void)d.out->Close();
  reapRetired();
}

void Adapter::reapRetired() {
  const auto self = std::this_thread::get_id();
  std::vector<std::jthread> done;
  {
    util::MutexLock lock(mu_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (it->get_id() != self) {
        done.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

// ---- Reconfiguring ---------------------------------------------------------------------------

util::Status Adapter::Reconfigure(const config::MixxxConfig& cfg) {
  const config::MixxxConfig next = withDefaults(cfg);
  util::Status st;
  {
    util::MutexLock conn(connMu_);
    bool same = false;
    bool wasConnected = false;
    {
      util::MutexLock lock(mu_);
      same = next.PortName == cfg_.PortName && inPortOf(next) == inPortOf(cfg_) && next.DeckCount == cfg_.DeckCount;
      if (same) {
        cfg_.HelloTimeoutMs = next.HelloTimeoutMs;
        cfg_.LibraryPath = next.LibraryPath;
      }
      wasConnected = connected_;
    }
    library_->SetPath(next.LibraryPath);
    if (!same) {
      disconnectLocked();
      {
        util::MutexLock lock(mu_);
        cfg_ = next;
        deckIDs_ = deckIDsFor(cfg_.DeckCount);
        resetDecksLocked();
      }
      if (wasConnected) st = connectLocked(core::Context());
    }
  }
  flush();
  return st;
}

// ---- The watchdog ----------------------------------------------------------------------------

void Adapter::watchdogLoop(std::stop_token stop, std::uint64_t gen) {
  struct CountOut {
    std::atomic<int>& n;
    ~CountOut() { --n; }
  } countOut{runningWatchdogs_};
  const util::Context ctx(std::move(stop));
  while (ctx.sleepFor(timing_.WatchdogEvery)) {
    if (!watchdogPass(gen)) return;
  }
}

bool Adapter::watchdogPass(std::uint64_t gen) {
  const auto now = monoNow();
  std::string_view change;
  std::shared_ptr<midiport::Out> out;
  {
    util::MutexLock lock(mu_);
    if (gen != connGen_ || !connected_) return false;
    if (now - lastFrame_ <= timing_.SilentAfter) {
      if (!healthy_) {
        healthy_ = true;
        change = "mixxx_responding_again";
        post(simpleEvent(core::event::kAdapterConnected, "Mixxx responding again"));
      }
    } else if (healthy_) {
      healthy_ = false;
      change = "mixxx_stopped_responding";
      post(simpleEvent(core::event::kAdapterDisconnected,
                       "Mixxx stopped responding \u2014 is it still running with the Bellwick mapping enabled?"));
    }
    out = out_;
  }
  if (!change.empty()) {
    logger_.info(change);
    flush();
  }
  if (out) (void)out->SendSysEx(encodeFrame(kOpStateReq));
  return true;
}

// ---- For tests -------------------------------------------------------------------------------

int Adapter::TEST_RunningWatchdogs() const { return runningWatchdogs_.load(); }

config::MixxxConfig Adapter::TEST_Config() const {
  util::MutexLock lock(mu_);
  return cfg_;
}

std::string Adapter::TEST_LibraryPath() const { return library_->Path(); }

}  // namespace bridge::adapters::mixxx
