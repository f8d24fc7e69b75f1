// The event stream: /v1/events/ticket trades a bearer token for a single-use
// ticket, and /v1/events sends every event published on the bus to the web app
// as server-sent events, with heartbeats. An open stream is a coroutine waiting
// on its bus subscription and its heartbeat timer: it holds no thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/model.h"

namespace bridge::server {

class Server;
class TicketStore;

inline constexpr std::chrono::seconds kHeartbeatEvery{10};

struct EventStreamOptions {
  // Time between heartbeats on an open stream (tests shorten it).
  std::chrono::steady_clock::duration heartbeat = kHeartbeatEvery;
};

// Adds /v1/events/ticket and /v1/events to the server (before Start), sharing
// one ticket store, which is returned. Adding them again replaces both routes.
// Without a bus nothing is added and nullptr is returned.
std::shared_ptr<TicketStore> registerEventRoutes(Server& server, EventStreamOptions opts = {});

// The server-sent event of one event: "event: TYPE\ndata: JSON\n\n", or nullopt
// when the event cannot be framed (it is then skipped).
std::optional<std::string> frameEvent(const core::Event& e);

}  // namespace bridge::server
