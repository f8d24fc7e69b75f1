// A blocking client for the event stream on raw loopback sockets: sends the
// request, reads the answer's head, then decodes the chunked body into
// server-sent events. Reads give up after a receive time limit, so a test that
// waits for an event that never comes fails instead of hanging.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge::server::testing {

// One server-sent event as it arrived.
struct SseFrame {
  std::string event;  // the "event:" line's value
  std::string data;   // the "data:" line's value
  std::string raw;    // the whole frame, ending in "\n\n"
};

class SseStream {
 public:
  // Connects to 127.0.0.1:port and sends GET target with the headers (Host is
  // added). recvBuffer > 0 shrinks the socket's receive buffer first.
  SseStream(int port, std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers = {},
            int recvTimeoutSec = 15, int recvBuffer = 0);
  ~SseStream();
  SseStream(const SseStream&) = delete;
  SseStream& operator=(const SseStream&) = delete;

  // The answer's status (0 when none came), its headers, and for an ordinary
  // (non-streamed) answer its body.
  int status() const { return status_; }
  std::optional<std::string> header(std::string_view name) const;
  const std::string& body() const { return body_; }

  // The next event; nullopt when the stream ended or nothing came in time.
  std::optional<SseFrame> next();
  // True once the server ended the stream (its last chunk or the connection's end).
  bool waitEnded();
  // Closes the connection from this side.
  void close();

 private:
  bool fillRaw();
  // Moves whole chunks from raw_ to text_; false when none is complete.
  bool decodeChunks();

  int fd_ = -1;
  int status_ = 0;
  bool chunked_ = false;
  bool ended_ = false;
  bool peerClosed_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::string raw_;   // bytes received, not yet decoded
  std::string text_;  // decoded body, not yet split into events
};

}  // namespace bridge::server::testing
