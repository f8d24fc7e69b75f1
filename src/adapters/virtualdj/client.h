// The HTTP transport to the Network Control plugin: GET requests over kept-open
// HTTP/1.1 connections (a closed one is replaced transparently), each bounded by
// the client's time limit and the caller's context, and the hand-made request
// that learns the status code of an answer the client cannot parse.
// Boost stays inside client.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::adapters::virtualdj {

// One answer: its status code and its whole body.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// What the transport has done since it was made.
struct TransportStats {
  std::uint64_t requests = 0;     // requests written
  std::uint64_t connections = 0;  // TCP connections opened
};

class Client {
 public:
  // limit bounds each whole exchange; without keepAlive every request gets a
  // connection of its own ("Connection: close").
  explicit Client(std::chrono::milliseconds limit, bool keepAlive = true);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GETs target from host:port with the given Authorization header value. A kept-open
  // connection that turns out closed by the plugin before any answer byte arrived is
  // replaced and the request sent again on a fresh one, when the request is
  // replayable or could not be written at all. Failures carry kTimeoutCode,
  // kRefusedCode, util::kDeadlineExceeded or util::kCanceled where they apply.
  util::Result<HttpAnswer> Get(const util::Context& ctx, const std::string& host, int port,
                               const std::string& target, const std::string& authorization, bool replayable);

  // Closes every kept-open connection (after the address changed).
  void CloseIdle();

  TransportStats Stats() const;

  std::chrono::milliseconds limit() const { return limit_; }

  struct Conn;

 private:
  std::unique_ptr<Conn> takeIdle(const std::string& key);
  void putIdle(std::unique_ptr<Conn> conn);

  // Constant after construction.
  const std::chrono::milliseconds limit_;
  const bool keepAlive_;

  // State below is protected by mu_.
  mutable util::Mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  TransportStats stats_ GUARDED_BY(mu_);
};

// The hand-made request: opens a TCP connection to host:port (limit for the dial,
// then limit for the rest), writes a GET of target with the bearer token and
// "Connection: close", reads up to 128 bytes and returns the status code of the
// first line; 0 for anything else (no connection, no status line, not a number).
int RawStatus(const util::Context& ctx, const std::string& host, int port, const std::string& target,
              const std::string& token, std::chrono::milliseconds limit);

// A duration in compact form: 4s, 1.5s, 312ms.
std::string compactDuration(std::chrono::milliseconds d);

}  // namespace bridge::adapters::virtualdj
