// Serves socket cables: each cable NAME is a Unix stream socket DIR/NAME.sock that
// delivers every message any connected end sends to every connected end, the
// sender included (a loopback cable's echo). A cable never waits for an end: a
// message for an end whose socket buffer is full is dropped for that end alone. An
// end that sends a malformed frame is disconnected. Used by build/midi-cable and by
// tests that need a cable of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/mutex.h"

namespace bridge::midiport {

class CableServer {
 public:
  // Called on the server's thread, which waits for them: keep them short.
  struct Hooks {
    // Every message a cable carries: the cable, the sending end's number, the bytes.
    std::function<void(std::string_view cable, int end, std::span<const std::uint8_t> msg)> onMessage;
    // An end connected ("connected"), left ("left") or was refused ("refused: why").
    std::function<void(std::string_view cable, int end, std::string_view what)> onEvent;
  };

  // Creates dir (owner-only) when it is missing, makes one listening socket
  // dir/NAME.sock per name (owner-only; a stale socket file is replaced, a live
  // one or any other file is refused) and serves them on a thread of its own.
  static util::Result<std::unique_ptr<CableServer>> Start(std::string dir, std::vector<std::string> names,
                                                          Hooks hooks = {});

  ~CableServer();
  CableServer(const CableServer&) = delete;
  CableServer& operator=(const CableServer&) = delete;

  // Stops serving: disconnects every end and removes the socket files. A second
  // call does nothing.
  void Stop();

  // dir/NAME.sock.
  std::string SocketPath(std::string_view name) const;
  // The ends connected to a cable now (0 for an unknown cable).
  int Ends(std::string_view name) const;
  // Messages dropped for ends whose buffers were full, over all cables.
  std::uint64_t Dropped() const { return dropped_.load(); }

  struct Cable;
  struct Conn;

 private:
  CableServer(std::string dir, Hooks hooks);
  void serve(std::stop_token st);
  void acceptAll(Cable& c);
  void readFrom(Cable& c, Conn& conn);
  void deliver(Cable& c, std::span<const std::uint8_t> frame);
  void flush(Cable& c, Conn& conn);
  void drop(Cable& c, Conn& conn, std::string_view why);
  void publishEnds(const Cable& c);

  // Constant after construction (the cables' connections belong to the serving thread).
  const std::string dir_;
  const Hooks hooks_;
  std::vector<std::unique_ptr<Cable>> cables_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;

  std::atomic<std::uint64_t> dropped_{0};

  mutable util::Mutex mu_;
  std::map<std::string, int, std::less<>> ends_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;

  std::jthread thread_;
};

}  // namespace bridge::midiport
