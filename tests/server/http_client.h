// A small blocking HTTP/1.1 client on raw loopback sockets for the server tests:
// whole requests, byte-by-byte writes, and answers read with a receive time limit
// so that a test never hangs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge::server::testing {

struct Reply {
  int status = 0;  // 0: no answer (connection closed or timed out)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

class Conn {
 public:
  // Connects to 127.0.0.1:port; reads give up after recvTimeoutSec.
  explicit Conn(int port, int recvTimeoutSec = 15);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all bytes; false when the connection refused them.
  bool send(std::string_view bytes);
  // Reads one answer (Content-Length, chunked up to the first chunk, or up to close).
  Reply read();
  // Reads raw bytes until at least n are buffered or the connection ends.
  std::string readSome(std::size_t n);
  // True when the server closed the connection (a read sees its end) before recvTimeoutSec.
  bool waitClosed();
  void close();
  int fd() const { return fd_; }

 private:
  bool fill();
  int fd_ = -1;
  std::string buf_;
};

// A request's text: method, target, Host (the server's own unless given), extra headers, body.
std::string requestText(int port, std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        std::string_view body = {}, bool close = true);

// One request on a fresh connection.
Reply fetch(int port, std::string_view method, std::string_view target,
            const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {});

}  // namespace bridge::server::testing
