#include "server/events.h"

#include <boost/asio/awaitable.hpp>
#include <array>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/bus.h"
#include "core/json.h"
#include "server/guards.h"
#include "server/json_body.h"
#include "server/server.h"
#include "server/stream.h"
#include "server/tickets.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::server {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// The most a stream gathers from its queue into one write.
constexpr std::size_t kBatchBytes = 16 * 1024;

// The frames of the latest events. Every stream receives its own copy of each
// event, so without this the same event would be encoded once per open stream;
// an event equal in every member to a remembered one has the same frame.
class FrameCache {
 public:
  // The event's frame, or nullopt when it cannot be framed.
  std::optional<std::string> frame(const core::Event& e) {
    {
      util::MutexLock lock(mu_);
      for (std::size_t i = 0; i < kSlots; ++i) {
        const Slot& s = slots_[(next_ + kSlots - 1 - i) % kSlots];  // the latest first
        if (s.frame && s.event == e) return *s.frame;
      }
    }
    std::optional<std::string> f = frameEvent(e);
    if (!f) return f;
    util::MutexLock lock(mu_);
    slots_[next_] = Slot{e, f};
    next_ = (next_ + 1) % kSlots;
    return f;
  }

 private:
  static constexpr std::size_t kSlots = 16;
  struct Slot {
    core::Event event;
    std::optional<std::string> frame;
  };

  util::Mutex mu_;
  std::array<Slot, kSlots> slots_ GUARDED_BY(mu_);
  std::size_t next_ GUARDED_BY(mu_) = 0;
};

// What every stream of one registration shares; constant once built, apart
// from the frame cache, which guards itself.
struct EventsShared {
  std::shared_ptr<core::Bus> bus;
  std::shared_ptr<TicketStore> tickets;
  std::shared_ptr<util::Clock> clock;
  std::vector<std::string> allowed;
  std::string version;
  SteadyClock::duration heartbeat;
  mutable FrameCache frames;
};

// Unsubscribes from the bus on every way out of a stream.
class Subscription {
 public:
  explicit Subscription(std::shared_ptr<core::Bus> bus) : bus_(std::move(bus)), sub_(bus_->Subscribe()) {}
  ~Subscription() {
    sub_.queue->setNotify({});
    bus_->Unsubscribe(sub_.id);
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  core::EventQueue& queue() const { return *sub_.queue; }

 private:
  std::shared_ptr<core::Bus> bus_;
  core::Bus::Subscription sub_;
};

// The checks before a stream opens, in order; false when w holds the whole
// answer (a preflight or a refusal). The CORS headers set here also go out
// with the stream.
bool admit(const EventsShared& d, const Request& r, Response& w) {
  if (applyCORS(r, w, d.allowed)) return false;
  const std::string_view origin = r.header("Origin");
  if (!origin.empty() && !originAllowed(origin, d.allowed)) {
    writeErr(w, 403, "forbidden_origin", "origin not allowed");
    return false;
  }
  const std::optional<std::string> issuedTo = d.tickets->redeem(r.query("ticket"));
  if (!issuedTo) {
    writeErr(w, 401, "unauthorized", "missing or expired event ticket");
    return false;
  }
  if (normalizeOrigin(origin) != *issuedTo) {
    writeErr(w, 403, "forbidden_origin", "ticket was issued to a different origin");
    return false;
  }
  return true;
}

// A heartbeat frame stamped now; the first of a stream says "connected".
std::string heartbeatFrame(const EventsShared& d, std::string message) {
  core::Event e;
  e.Type = std::string(core::event::kHeartbeat);
  e.TS = d.clock->now();
  e.BridgeVersion = d.version;
  e.Message = std::move(message);
  return frameEvent(e).value_or(std::string());
}

// One open stream. Written with the GCC 12 coroutine rules of server/stream.h:
// named arguments only, and no co_await inside a condition.
asio::awaitable<void> serveEvents(std::shared_ptr<const EventsShared> d, const Request& r, Stream& s) {
  Response w;
  const bool admitted = admit(*d, r, w);
  if (!admitted) {
    co_await s.respond(std::move(w));
    co_return;
  }
  w.status = 200;
  w.setHeader("Content-Type", "text/event-stream");
  w.setHeader("Cache-Control", "no-cache");
  w.setHeader("Connection", "keep-alive");
  const bool begun = co_await s.begin(std::move(w));
  if (!begun) co_return;

  const Subscription sub(d->bus);
  sub.queue().setNotify(s.waker());
  const std::string hello = heartbeatFrame(*d, "connected");
  const bool greeted = co_await s.write(hello);
  if (!greeted) co_return;

  SteadyClock::time_point nextBeat = SteadyClock::now() + d->heartbeat;
  for (;;) {
    if (s.cancelled()) break;
    // Whatever is queued goes out in writes of up to kBatchBytes.
    bool gone = false;
    bool drained = false;
    while (!drained) {
      std::string batch;
      for (;;) {
        std::optional<core::Event> e = sub.queue().tryPop();
        if (!e) {
          drained = true;
          break;
        }
        std::optional<std::string> frame = d->frames.frame(*e);
        if (frame) batch += *frame;
        if (batch.size() >= kBatchBytes) break;
      }
      if (batch.empty()) continue;
      const bool wrote = co_await s.write(batch);
      if (!wrote) {
        gone = true;
        break;
      }
    }
    if (gone) break;
    // The bus let go of this subscriber and everything queued has been sent.
    if (sub.queue().closed() && sub.queue().size() == 0) break;
    const SteadyClock::time_point now = SteadyClock::now();
    if (now >= nextBeat) {
      const std::string beat = heartbeatFrame(*d, std::string());
      const bool wrote = co_await s.write(beat);
      if (!wrote) break;
      // Like a ticker: the next tick keeps the rhythm, ticks missed meanwhile are dropped.
      nextBeat += d->heartbeat;
      if (nextBeat <= now) nextBeat = now + d->heartbeat;
      continue;
    }
    const SteadyClock::duration untilBeat = nextBeat - now;
    co_await s.waitFor(untilBeat);
  }
}

}  // namespace

std::optional<std::string> frameEvent(const core::Event& e) {
  // A type that would break the line structure cannot be framed.
  if (e.Type.empty() || e.Type.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  std::string data;
  try {
    data = core::encode(e);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(e.Type.size() + data.size() + 16);
  out += "event: ";
  out += e.Type;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

std::shared_ptr<TicketStore> registerEventRoutes(Server& server, EventStreamOptions opts) {
  if (!server.bus()) return nullptr;
  auto d = std::make_shared<EventsShared>();
  d->bus = server.bus();
  d->tickets = std::make_shared<TicketStore>(server.clock());
  d->clock = server.clock();
  d->allowed = server.cfg().AllowedOrigins;
  d->version = server.version();
  d->heartbeat = opts.heartbeat > SteadyClock::duration::zero() ? opts.heartbeat : SteadyClock::duration(kHeartbeatEvery);

  server.Handle("/v1/events/ticket", Guard::Authed,
                [tickets = d->tickets](const Request& r, Response& w, const util::Context&) {
                  if (!requirePost(r, w)) return;
                  util::Json j = util::Json::object();
                  j["ticket"] = tickets->issue(r.header("Origin"));
                  j["expiresIn"] = static_cast<std::int64_t>(kTicketLifetime.count());
                  writeJSON(w, 200, j);
                });

  auto route = std::make_shared<StreamRoute>();
  route->run = [d = std::shared_ptr<const EventsShared>(d)](const Request& r, Stream& s) {
    return serveEvents(d, r, s);
  };
  server.HandleStream("/v1/events", std::move(route));
  return d->tickets;
}

}  // namespace bridge::server
