// HTTPS for the loopback API: accepts TLS on the configured port, completes the
// handshake with the Bridge's own certificate, and hands the plain bytes to the
// HTTP server listening on a private loopback port, so every guard, limit and
// route stays exactly as it is for plain HTTP.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "util/error.h"

namespace bridge::server {

class TlsFront {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    int port = 0;          // where browsers connect (0: any free port, tests)
    int backendPort = 0;   // where the plain HTTP server listens
    std::string certFile;  // server certificate (PEM)
    std::string keyFile;   // its private key (PEM)
    std::chrono::milliseconds handshakeTimeout{5000};
    std::size_t maxConnections = 1024;
  };

  explicit TlsFront(Options options);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Loads the certificate and key and listens; fails like a plain listen would.
  util::Status Start();
  // The port in use.
  int Port() const;
  // Stops accepting and closes every connection.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bridge::server
