// The server's inside, shared by the route table (server.cpp) and the transport
// (transport.cpp). Not for handlers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/guards.h"
#include "server/server.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::server {

// What serves one path.
struct RouteEntry {
  Handler handler;                             // an ordinary route (guard applied)
  Exec exec = Exec::Pool;
  std::shared_ptr<const StreamRoute> stream;   // or a streaming route
};

// The serving machinery: listener, connections, worker pool.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual util::Status start() = 0;
  virtual void stop() = 0;
  virtual int port() const = 0;
  virtual std::size_t openConnections() const = 0;
};

std::unique_ptr<Transport> makeTransport(Server::Impl& server);

struct Server::Impl {
  // Constant after construction.
  std::shared_ptr<core::Manager> mgr;
  std::shared_ptr<core::Bus> bus;
  std::shared_ptr<PairingStore> pairings;
  log::Logger log;
  std::string version;
  config::Config cfg;
  ServeOptions opts;
  std::shared_ptr<util::Clock> clock;
  std::unique_ptr<RateLimiter> limiter;

  // Filled before Start, read-only afterwards.
  std::unordered_map<std::string, RouteEntry> routes;
  std::shared_ptr<const log::LogHealth> logHealth;
  RouteEntry fallback;

  // Configuration status, guarded by cfgMu.
  mutable util::Mutex cfgMu;
  bool cfgLoaded GUARDED_BY(cfgMu) = false;
  std::string cfgErr GUARDED_BY(cfgMu);

  std::atomic<int> port{0};
  std::atomic<int> listenPort{0};
  std::unique_ptr<Transport> transport;
  std::atomic<bool> started{false};

  // Refuses a request whose Host header is not the Bridge on the loopback
  // address (DNS rebinding); true when it answered.
  bool refuseHost(const Request& r, Response& w) const;
  // What serves the path (the fallback for unknown paths).
  const RouteEntry& route(const std::string& path) const;
};

}  // namespace bridge::server
