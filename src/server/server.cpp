#include "server/server.h"

#include "server/events.h"
#include "server/guards.h"
#include "server/json_body.h"
#include "server/pairing.h"
#include "server/playback_routes.h"
#include "server/server_impl.h"
#include "server/status.h"
#include "util/mutex.h"

namespace bridge::server {

// Defined in pairing_routes.cpp.
void addPairingRoutes(Server& server);

namespace {

// /v1/health and /v1/version: no method check.
void addFrontRoutes(Server& server) {
  server.Handle(
      "/v1/health", Guard::Public,
      [&server](const Request&, Response& w, const util::Context&) {
        util::Json j = util::Json::object();
        j["ok"] = true;
        j["bridgeVersion"] = server.version();
        writeJSON(w, 200, j);
      },
      Exec::Inline);
  server.Handle(
      "/v1/version", Guard::Public,
      [&server](const Request&, Response& w, const util::Context&) {
        util::Json j = util::Json::object();
        j["bridgeVersion"] = server.version();
        j["bridgeApiVersion"] = "1";
        j["minClient"] = "1";
        writeJSON(w, 200, j);
      },
      Exec::Inline);
}

}  // namespace

bool Server::Impl::refuseHost(const Request& r, Response& w) const {
  if (hostAllowed(r.header("Host"), port.load())) return false;
  writeErr(w, 403, "forbidden_host", "host not allowed");
  return true;
}

const RouteEntry& Server::Impl::route(const std::string& path) const {
  auto it = routes.find(path);
  return it == routes.end() ? fallback : it->second;
}

Server::Server(std::shared_ptr<core::Manager> mgr, std::shared_ptr<core::Bus> bus,
               std::shared_ptr<PairingStore> pairings, log::Logger log, std::string version, config::Config cfg,
               ServeOptions opts, std::shared_ptr<util::Clock> clock)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.mgr = std::move(mgr);
  d.bus = std::move(bus);
  d.pairings = pairings ? std::move(pairings) : std::make_shared<PairingStore>(std::string(), clock, log);
  d.log = std::move(log);
  d.version = std::move(version);
  d.cfg = std::move(cfg);
  d.opts = std::move(opts);
  d.clock = clock ? std::move(clock) : util::systemClock();
  d.limiter = std::make_unique<RateLimiter>(d.clock, RateLimiter::kRate, RateLimiter::kBurst);
  d.port = d.cfg.Port;
  {
    util::MutexLock lock(d.cfgMu);
    d.cfgLoaded = d.cfg.LoadedFromFile;
    d.cfgErr = d.cfg.LoadError;
  }
  d.fallback = RouteEntry{[](const Request&, Response& w, const util::Context&) { writeNotFound(w); }, Exec::Inline,
                          nullptr};
  d.transport = makeTransport(d);

  addFrontRoutes(*this);
  addPairingRoutes(*this);
  registerEventRoutes(*this);
  registerPlaybackRoutes(*this);
  addStatusRoutes(*this);
}

Server::~Server() { Stop(); }

void Server::Handle(std::string path, Guard guard, Handler handler, Exec exec) {
  impl_->routes[std::move(path)] = RouteEntry{Guarded(guard, std::move(handler)), exec, nullptr};
}

void Server::HandleStream(std::string path, std::shared_ptr<const StreamRoute> route) {
  impl_->routes[std::move(path)] = RouteEntry{nullptr, Exec::Inline, std::move(route)};
}

void Server::SetFallback(Handler handler, Exec exec) { impl_->fallback = RouteEntry{std::move(handler), exec, nullptr}; }

Handler Server::Guarded(Guard guard, Handler h) const {
  const Impl* d = impl_.get();
  switch (guard) {
    case Guard::None:
      return h;
    case Guard::Public:
      return [d, h](const Request& r, Response& w, const util::Context& ctx) {
        if (applyCORS(r, w, d->cfg.AllowedOrigins)) return;
        h(r, w, ctx);
      };
    case Guard::PublicOrigin:
      return [d, h](const Request& r, Response& w, const util::Context& ctx) {
        if (applyCORS(r, w, d->cfg.AllowedOrigins)) return;
        if (!originAllowed(r.header("Origin"), d->cfg.AllowedOrigins)) {
          writeErr(w, 403, "forbidden_origin", "origin not allowed");
          return;
        }
        if (!d->limiter->allow(rlKey(r))) {
          writeErr(w, 429, "rate_limited", "slow down");
          return;
        }
        h(r, w, ctx);
      };
    case Guard::Authed:
      return [d, h](const Request& r, Response& w, const util::Context& ctx) {
        if (applyCORS(r, w, d->cfg.AllowedOrigins)) return;
        const std::string_view origin = r.header("Origin");
        if (!origin.empty() && !originAllowed(origin, d->cfg.AllowedOrigins)) {
          writeErr(w, 403, "forbidden_origin", "origin not allowed");
          return;
        }
        if (!d->limiter->allow(rlKey(r))) {
          writeErr(w, 429, "rate_limited", "slow down");
          return;
        }
        if (!d->pairings || !d->pairings->Authenticate(bearerToken(r))) {
          writeErr(w, 401, "unauthorized", "pairing token missing or revoked");
          return;
        }
        h(r, w, ctx);
      };
    case Guard::InternalOnly:
      return [d, h](const Request& r, Response& w, const util::Context& ctx) {
        const std::string_view origin = r.header("Origin");
        if (!origin.empty() && !isOwnOrigin(origin, d->port.load())) {
          writeErr(w, 403, "forbidden", "internal endpoint");
          return;
        }
        h(r, w, ctx);
      };
  }
  return h;
}

util::Status Server::Start() {
  if (impl_->started.exchange(true)) return util::fail("server: already started");
  return impl_->transport->start();
}

int Server::Port() const { return impl_->port.load(); }
int Server::ListenPort() const { return impl_->listenPort.load(); }

void Server::Stop() {
  if (impl_->transport) impl_->transport->stop();
}

const std::shared_ptr<core::Manager>& Server::mgr() const { return impl_->mgr; }
const std::shared_ptr<core::Bus>& Server::bus() const { return impl_->bus; }
const std::shared_ptr<PairingStore>& Server::pairings() const { return impl_->pairings; }
const log::Logger& Server::log() const { return impl_->log; }
const std::string& Server::version() const { return impl_->version; }
const config::Config& Server::cfg() const { return impl_->cfg; }

Server::ConfigStatus Server::configStatus() const {
  util::MutexLock lock(impl_->cfgMu);
  return ConfigStatus{impl_->cfgLoaded, impl_->cfgErr};
}

void Server::SetConfigStatus(bool loaded, std::string err) {
  util::MutexLock lock(impl_->cfgMu);
  impl_->cfgLoaded = loaded;
  impl_->cfgErr = std::move(err);
}
void Server::SetLogHealth(std::shared_ptr<const log::LogHealth> health) { impl_->logHealth = std::move(health); }
const std::shared_ptr<const log::LogHealth>& Server::logHealth() const { return impl_->logHealth; }
RateLimiter& Server::limiter() const { return *impl_->limiter; }
const std::shared_ptr<util::Clock>& Server::clock() const { return impl_->clock; }
std::size_t Server::TEST_openConnections() const { return impl_->transport->openConnections(); }

}  // namespace bridge::server
