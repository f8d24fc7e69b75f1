// The Bridge's local HTTP server: the route table with the guard in front of
// each route, and the serving itself (an Asio io_context with a few I/O threads,
// one coroutine per connection, blocking handlers on a separate bounded pool).
//
// Registering a route (before Start):
//   server.Handle("/v1/state", Guard::Authed,
//                 [&](const Request& r, Response& w, const util::Context& ctx) {
//                   if (!requireGet(r, w)) return;
//                   ... server.mgr()->State(ctx) ...
//                   writeJSON(w, 200, ...);
//                 });
// The handler runs on the worker pool (it may wait on DJ software); ctx is
// cancelled when the client goes away or when shutdown gives up waiting.
// Exec::Inline runs a handler that never blocks directly on an I/O thread.
// A streaming route (a coroutine holding no thread) is added with HandleStream;
// see server/stream.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "server/http.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace bridge::core {
class Manager;
class Bus;
}  // namespace bridge::core

namespace bridge::log {
class LogHealth;
}  // namespace bridge::log

namespace bridge::server {

class PairingStore;
class RateLimiter;
struct StreamRoute;

// Which checks stand in front of a route.
enum class Guard {
  None,          // nothing (the status page)
  Public,        // CORS only
  PublicOrigin,  // CORS, an allowed Origin, rate limit
  Authed,        // CORS, an allowed Origin when one is sent, rate limit, bearer token
  InternalOnly,  // no Origin or the Bridge's own origin
};

// Where a handler runs.
enum class Exec {
  Pool,    // on the worker pool: may block (DJ software, files)
  Inline,  // on the I/O thread: must never block
};

using Handler = std::function<void(const Request&, Response&, const util::Context&)>;

// Serving limits; the defaults are the program's, tests shorten them.
struct ServeOptions {
  std::string address = "127.0.0.1";
  int ioThreads = 2;
  int workerThreads = 8;
  std::size_t maxConnections = 1024;
  std::chrono::milliseconds headerTimeout{5000};   // from the first byte of a request to its last header
  std::chrono::milliseconds idleTimeout{60000};    // between requests on a kept-alive connection
  std::chrono::milliseconds bodyTimeout{30000};    // reading a body
  std::chrono::milliseconds writeTimeout{30000};   // writing an ordinary answer
  std::chrono::milliseconds shutdownGrace{5000};   // how long Stop waits for requests in flight
  std::size_t headerLimit = 64 * 1024;             // larger headers answer 431
  // When 0 or more, the socket listens on this port (0: any free one) while the
  // guards keep checking Host and Origin against the configured port: the TLS
  // front listens on the configured port and hands the plain bytes on to here.
  int listenPort = -1;
};

class Server {
 public:
  // Fills the server and its route table (health, version, pairing) from a copy
  // of the configuration (its Port and AllowedOrigins; Port 0 picks a free port);
  // the limiter (rate 20, burst 40) reads clock, which defaults to the system clock.
  Server(std::shared_ptr<core::Manager> mgr, std::shared_ptr<core::Bus> bus, std::shared_ptr<PairingStore> pairings,
         log::Logger log, std::string version, config::Config cfg, ServeOptions opts = {},
         std::shared_ptr<util::Clock> clock = nullptr);
  ~Server();  // stops serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a route with its guard (paths match exactly); before Start only.
  void Handle(std::string path, Guard guard, Handler handler, Exec exec = Exec::Pool);
  // Adds a streaming route; it makes its own checks (see server/stream.h).
  void HandleStream(std::string path, std::shared_ptr<const StreamRoute> route);
  // The handler for every path without a route (default: 404 "404 page not found").
  void SetFallback(Handler handler, Exec exec = Exec::Inline);
  // Wraps a handler in a guard (for routes that choose their guard per method).
  Handler Guarded(Guard guard, Handler handler) const;

  // Listens on the address and port and starts serving; fails when the port is taken.
  util::Status Start();
  // The port in use (the configured one, or the one picked for port 0).
  int Port() const;
  // The port the socket listens on (differs from Port() behind the TLS front).
  int ListenPort() const;
  // Stops accepting, ends streams, waits at most shutdownGrace for requests in
  // flight, then cancels and closes whatever is left. Safe to call twice.
  void Stop();

  // What handlers use.
  const std::shared_ptr<core::Manager>& mgr() const;
  const std::shared_ptr<core::Bus>& bus() const;
  const std::shared_ptr<PairingStore>& pairings() const;
  const log::Logger& log() const;
  const std::string& version() const;
  const config::Config& cfg() const;

  // Whether the configuration came from its file, and why it could not be read
  // (taken from the configuration at construction; start-up updates it when the
  // file turns up later).
  struct ConfigStatus {
    bool loaded = false;
    std::string err;
  };
  ConfigStatus configStatus() const;
  void SetConfigStatus(bool loaded, std::string err);
  // The log's health for the status page (before Start only); none means nothing to report.
  void SetLogHealth(std::shared_ptr<const log::LogHealth> health);
  const std::shared_ptr<const log::LogHealth>& logHealth() const;
  RateLimiter& limiter() const;
  const std::shared_ptr<util::Clock>& clock() const;

  // Connections open now (tests and diagnostics).
  std::size_t TEST_openConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bridge::server
