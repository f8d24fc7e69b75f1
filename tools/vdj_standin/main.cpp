// vdj-standin: runs the Network Control stand-in so that the Bridge's VirtualDJ
// mode can be tried without VirtualDJ. Decks play in real time (or faster with
// --speed); a second port takes the DJ's hand actions (/standin/load, /play, ...).
// With -sideview DIR it saves its automix, karaoke and free side lists in DIR as
// VirtualDJ saves them in its Sideview folder.
//
//   vdj-standin [--port 8082] [--control-port 8083] [--token T] [--decks 4]
//               [--speed 1] [--reset-at-end] [-sideview DIR]
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vdj_standin/standin.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vdj-standin [--port N] [--control-port N] [--token T] [--decks N] [--speed X] "
               "[--reset-at-end] [-sideview DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8082;
  int controlPort = -1;
  int decks = 4;
  double speed = 1;
  bool resetAtEnd = false;
  std::string token;
  std::string sideview;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--reset-at-end") {
      resetAtEnd = true;
      continue;
    }
    const char* v = value();
    if (v == nullptr) return usage();
    if (a == "--port") {
      port = std::atoi(v);
    } else if (a == "--control-port") {
      controlPort = std::atoi(v);
    } else if (a == "--token") {
      token = v;
    } else if (a == "--decks") {
      decks = std::atoi(v);
    } else if (a == "--speed") {
      speed = std::atof(v);
    } else if (a == "-sideview" || a == "--sideview") {
      sideview = v;
    } else {
      return usage();
    }
  }
  if (decks < 1 || decks > 4 || port < 0 || port > 65535) return usage();
  if (controlPort < 0) controlPort = port == 0 ? 0 : port + 1;

  bridge::vdjstandin::Standin standin(decks, token);
  standin.SetResetAtEnd(resetAtEnd);
  if (!sideview.empty()) standin.SetSideviewDir(sideview);
  if (auto st = standin.Start(port); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  if (auto st = standin.StartControl(controlPort); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  standin.RunClock(speed);
  std::printf("vdj-standin: Network Control on 127.0.0.1:%d, control on 127.0.0.1:%d\n", standin.port(),
              standin.controlPort());
  std::fflush(stdout);

  boost::asio::io_context signals;
  boost::asio::signal_set set(signals, SIGINT, SIGTERM);
  set.async_wait([](const boost::system::error_code&, int) {});
  signals.run();
  standin.Stop();
  return 0;
}
