// Streaming routes (the event stream): a handler that is a coroutine on the
// connection's I/O executor and holds no thread while it waits. Include this only
// in server .cpp files; it brings in Asio's coroutine support.
//
//   auto route = std::make_shared<StreamRoute>();
//   route->run = [&](const Request& r, Stream& s) -> boost::asio::awaitable<void> {
//     Response w;
//     if (applyCORS(r, w, allowed)) { co_await s.respond(std::move(w)); co_return; }
//     ... refusals: writeErr(w, 401, ...); co_await s.respond(std::move(w)); co_return;
//     queue->setNotify(s.waker());             // wakes waitFor from the publisher's thread
//     const bool begun = co_await s.begin(head);  // status 200 and headers, body chunked
//     if (!begun) co_return;
//     while (!s.cancelled()) {
//       while (auto e = queue->tryPop()) {
//         const std::string text = frame(*e);
//         co_await s.write(text);
//       }
//       co_await s.waitFor(untilNextHeartbeat);
//     }
//     queue->setNotify({});
//   };
//   server.HandleStream("/v1/events", route);
//
// GCC 12 miscompiles two forms around co_await; avoid both in stream handlers:
//  - a temporary with a destructor inside a co_await expression is destroyed
//    twice: pass named objects (co_await s.write(frame), never s.write("text"));
//  - a co_await inside an if or while condition corrupts the frame: write
//    `const bool ok = co_await s.begin(head); if (!ok) ...`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "server/http.h"
#include "util/context.h"

namespace bridge::server {

// The connection as a streaming handler sees it. Used only from the handler's
// own coroutine, except for the function waker() returns.
class Stream {
 public:
  virtual ~Stream() = default;

  // Sends one complete ordinary answer (a refusal before streaming) and ends the exchange.
  virtual boost::asio::awaitable<void> respond(Response w) = 0;
  // Sends the status and headers of the streamed answer; its body follows in
  // pieces. False when the client is gone.
  virtual boost::asio::awaitable<bool> begin(Response head) = 0;
  // Sends one piece of the body at once; false when the client is gone or the stream was cancelled.
  virtual boost::asio::awaitable<bool> write(std::string data) = 0;
  // Waits until d has passed, the waker was called, or the stream is cancelled.
  virtual boost::asio::awaitable<void> waitFor(std::chrono::steady_clock::duration d) = 0;
  // A function that ends the current (or next) waitFor early; callable from any
  // thread, never blocks, and stays safe to call after the stream has ended.
  virtual std::function<void()> waker() = 0;
  // True once the client went away or the server is shutting down.
  virtual bool cancelled() const = 0;
  // Cancelled together with the stream.
  virtual const util::Context& context() const = 0;
};

struct StreamRoute {
  std::function<boost::asio::awaitable<void>(const Request&, Stream&)> run;
};

}  // namespace bridge::server
