// The adapter's transport and life cycle: construction, the request primitive,
// Connect, Disconnect, Reconfigure and the poll task's start and stop.
#include "adapters/virtualdj/adapter.h"

#include <utility>

#include "adapters/virtualdj/protocol.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/unicode.h"

namespace bridge::adapters::virtualdj {
namespace {

constexpr int kDefaultTimeoutMs = 4000;
constexpr int kDefaultPollMs = 200;
const std::string kDefaultHost = "127.0.0.1";

config::VirtualDJConfig withDefaults(config::VirtualDJConfig cfg) {
  if (cfg.Host.empty()) cfg.Host = kDefaultHost;
  if (cfg.PollMs <= 0) cfg.PollMs = kDefaultPollMs;
  return cfg;
}

std::chrono::milliseconds clientLimit(const Timing& t) {
  return std::chrono::milliseconds(t.TimeoutMs > 0 ? t.TimeoutMs : kDefaultTimeoutMs);
}

core::Event simpleEvent(std::string_view type, std::string message) {
  core::Event e;
  e.Type = std::string(type);
  e.Message = std::move(message);
  return e;
}

}  // namespace

Adapter::Adapter(const config::VirtualDJConfig& cfg, std::shared_ptr<util::Clock> clock, log::Logger logger,
                 Timing timing)
    : clock_(clock ? std::move(clock) : util::systemClock()),
      logger_(std::move(logger)),
      timing_(timing),
      client_(std::make_unique<Client>(clientLimit(timing), !timing.TEST_newConnectionPerRequest)),
      listeners_(std::string(kName), clock_),
      library_(std::make_unique<Library>(cfg.DatabasePaths, cfg.StreamingIncluded(), clock_, logger_)) {
  util::MutexLock lock(mu_);
  cfg_ = withDefaults(cfg);
  baseURL_ = buildBaseURL(cfg_.Host, cfg_.Port);
}

Adapter::~Adapter() {
  std::jthread current;
  std::vector<std::jthread> retired;
  {
    util::MutexLock lock(mu_);
    current = stopPollLocked();
    retired.swap(retired_);
  }
  retired.push_back(std::move(current));
  for (auto& t : retired) {
    if (!t.joinable()) continue;
    t.request_stop();
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

std::string Adapter::Name() const { return std::string(kName); }

core::Unsubscribe Adapter::Subscribe(core::Listener listener) { return listeners_.Subscribe(std::move(listener)); }

// ---- Requests ------------------------------------------------------------------------------

Adapter::Endpoint Adapter::endpointLocked() const { return Endpoint{cfg_.Host, cfg_.Port, cfg_.AuthToken}; }

Adapter::Reply Adapter::request(const core::Context& ctx, std::string_view path, const std::string& script) {
  Endpoint ep;
  {
    util::MutexLock lock(mu_);
    ep = endpointLocked();
  }
  return requestTo(ctx, ep, path, script);
}

Adapter::Reply Adapter::requestTo(const core::Context& ctx, const Endpoint& ep, std::string_view path,
                                  const std::string& script) {
  const std::string target = requestTarget(path, script);
  auto answer = client_->Get(ctx, ep.host, ep.port, target, "Bearer " + ep.token, path == kQueryPath);
  if (answer) {
    Reply r;
    r.text = std::string(util::trimSpace(answer->body));
    if (answer->status != 200) {
      r.err = util::Error("vdj http " + std::to_string(answer->status), std::string(kHTTPStatusCode));
    } else if (r.text.starts_with("error:")) {
      r.err = util::Error("vdjscript " + r.text, std::string(kScriptCode));
    }
    return r;
  }
  // The client could not read an answer: learn the status code with a request of our
  // own. An action is never sent twice: after a failed execute the harmless version
  // query stands in for it.
  Reply r;
  r.err = answer.error();
  if (ctx.stopToken().stop_requested()) return r;
  const std::string rawTarget = path == kExecutePath ? requestTarget(kQueryPath, "get_version") : target;
  const int code = RawStatus(ctx, ep.host, ep.port, rawTarget, ep.token, timing_.RawStatusLimit);
  if (code != 0 && code != 200) r.err = util::Error("vdj http " + std::to_string(code), std::string(kHTTPStatusCode));
  return r;
}

bool Adapter::qbool(const core::Context& ctx, const std::string& deck, const std::string& what) {
  Endpoint ep;
  {
    util::MutexLock lock(mu_);
    ep = endpointLocked();
  }
  return qboolAt(ctx, ep, deck, what);
}

bool Adapter::qboolAt(const core::Context& ctx, const Endpoint& ep, const std::string& deck,
                      const std::string& what) {
  const Reply r = requestTo(ctx, ep, kQueryPath, "deck " + deck + " " + what);
  return r.ok() && boolOf(r.text);
}

// ---- Life cycle ----------------------------------------------------------------------------

void Adapter::Reconfigure(const config::VirtualDJConfig& cfg) {
  std::jthread old;
  {
    util::MutexLock lock(mu_);
    old = stopPollLocked();
    cfg_ = withDefaults(cfg);
    baseURL_ = buildBaseURL(cfg_.Host, cfg_.Port);
    connected_ = false;
    healthy_ = false;
    failCount_ = 0;
  }
  retire(std::move(old));
  client_->CloseIdle();
  library_->Reconfigure(cfg.DatabasePaths, cfg.StreamingIncluded());
  dropListing();
}

util::Status Adapter::Connect(const core::Context&) {
  // The caller's context is not used: the connection has limits of its own and the
  // poll task gets a token of its own.
  const core::Context bg;
  const Reply version = query(bg, "get_version");
  if (!version.ok()) {
    std::string base;
    bool noToken = false;
    {
      util::MutexLock lock(mu_);
      base = baseURL_;
      noToken = util::trimSpace(cfg_.AuthToken).empty();
    }
    const util::Error& err = *version.err;
    if (err.message().find("http 401") != std::string::npos) {
      std::string msg = "VirtualDJ rejected the auth token at " + base +
                        " \u2014 the Network Control plugin's token must match `virtualdj.authToken` in the "
                        "Bridge's config.json";
      if (noToken) msg += " (no token is configured \u2014 the Bridge may have started before its config file was readable)";
      return util::fail(std::move(msg));
    }
    if (isAcceptedButSilent(&err)) {
      return std::unexpected(util::Error::wrap(
          "something is listening on " + base +
              " but did not answer: the request timed out instead of being refused. Either VirtualDJ's Network "
              "Control plugin is wedged, or another program is holding that port. Setting Network Control to a "
              "different port \u2014 and the Bridge to the same one \u2014 fixes both",
          err));
    }
    return std::unexpected(util::Error::wrap("cannot reach VirtualDJ Network Control at " + base +
                                                 " (is VirtualDJ 2023+ Pro running with the Network Control "
                                                 "plugin auto-started on this port?)",
                                             err));
  }

  const std::vector<std::string> ids = detectDecks(bg);
  const DeckOneSettings deckOne = readDeckOneSettings(bg);

  std::jthread old;
  std::uint64_t myGen = 0;
  std::chrono::milliseconds interval{kDefaultPollMs};
  {
    util::MutexLock lock(mu_);
    connected_ = true;
    healthy_ = true;
    failCount_ = 0;
    software_ = core::SoftwareInfo{"VirtualDJ", version.text, "Pro"};
    deckOne_ = deckOne;
    deckIDs_ = ids;
    for (const auto& id : ids) {
      if (decks_.contains(id)) continue;
      core::DeckSnapshot s;
      s.ID = id;
      s.State = std::string(core::deck::kEmpty);
      s.Confidence.Level = std::string(core::confidence::kHigh);
      decks_.emplace(id, std::move(s));
    }
    // A task already running (an earlier Connect) stops here: exactly one runs.
    old = stopPollLocked();
    myGen = gen_;
    interval = std::chrono::milliseconds(cfg_.PollMs);
  }
  retire(std::move(old));

  // What each deck holds now was not loaded by the Bridge and is not a manual load.
  std::map<std::string, std::string> pre;
  for (const auto& id : ids) {
    if (!qbool(bg, id, "loaded")) continue;
    const Reply path = query(bg, "deck " + id + " get_filepath");
    if (path.ok() && !path.text.empty()) pre[id] = path.text;
  }
  {
    util::MutexLock lock(mu_);
    if (gen_ == myGen) preexisting_ = pre;
  }

  // Reading the database files happens here, on the connecting thread, never on the
  // poll task.
  const std::int64_t kept = library_->Load();
  const std::int64_t skipped = library_->Stats().skipped;
  {
    util::MutexLock lock(mu_);
    // A Disconnect, Reconfigure or later Connect overtook this one: it owns the state now.
    if (gen_ != myGen) return util::ok();
  }

  util::Json decksJson = util::Json::array();
  for (const auto& id : ids) decksJson.push_back(id);
  core::Event connected = simpleEvent(core::event::kAdapterConnected, "VirtualDJ " + version.text);
  connected.Data["decks"] = core::RawJson{util::encodeJson(decksJson)};
  connected.Data["libraryTracks"] = kept;
  connected.Data["librarySkipped"] = skipped;
  emit(std::move(connected));

  {
    util::MutexLock lock(mu_);
    if (gen_ == myGen) {
      ++runningPolls_;  // counted from creation; the task counts itself out when it ends
      poll_ = std::jthread([this, myGen, interval](std::stop_token st) { pollLoop(std::move(st), myGen, interval); });
    }
  }
  return util::ok();
}

util::Status Adapter::Disconnect(const core::Context&) {
  std::jthread old;
  {
    util::MutexLock lock(mu_);
    old = stopPollLocked();
    connected_ = false;
  }
  retire(std::move(old));
  dropListing();
  emit(simpleEvent(core::event::kAdapterDisconnected, "virtualdj adapter disconnected"));
  return util::ok();
}

std::jthread Adapter::stopPollLocked() {
  ++gen_;
  std::jthread t = std::move(poll_);
  poll_ = std::jthread();
  return t;
}

void Adapter::retire(std::jthread task) {
  const auto self = std::this_thread::get_id();
  std::vector<std::jthread> waitFor;
  if (task.joinable()) {
    task.request_stop();
    if (task.get_id() == self) {
      // Stopped from inside its own pass (a listener): it ends when the pass returns.
      util::MutexLock lock(mu_);
      retired_.push_back(std::move(task));
    } else {
      waitFor.push_back(std::move(task));
    }
  }
  {
    util::MutexLock lock(mu_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (it->get_id() != self) {
        waitFor.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : waitFor) t.join();
}

// ---- For tests -----------------------------------------------------------------------------

void Adapter::TEST_PollOnce() {
  std::uint64_t gen = 0;
  {
    util::MutexLock lock(mu_);
    gen = gen_;
  }
  pollOnce(core::Context(), gen);
}

int Adapter::TEST_RunningPollTasks() const { return runningPolls_.load(); }

DeckPeak Adapter::TEST_Peak(const std::string& deck) const {
  util::MutexLock lock(mu_);
  auto it = deckPeak_.find(deck);
  return it == deckPeak_.end() ? DeckPeak{} : it->second;
}

TransportStats Adapter::TEST_TransportStats() const { return client_->Stats(); }

void Adapter::TEST_BeforeNextMerge(std::function<void()> fn) {
  util::MutexLock lock(mu_);
  beforeMerge_ = std::move(fn);
}

}  // namespace bridge::adapters::virtualdj
