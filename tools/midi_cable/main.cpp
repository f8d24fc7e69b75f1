// midi-cable: serves loopback MIDI cables as Unix sockets, for machines without a
// MIDI service. Point BELLWICK_MIDI_CABLES at DIR and each NAME is an output and an
// input port NAME for the Bridge (and for any program that speaks the framing: a
// 2-byte big-endian length, then one short message or one whole SysEx message).
// Every message reaches every connected end, the sender included.
//
//   midi-cable [-v] DIR NAME...
//
// Runs until interrupted; -v prints each message in hexadecimal as it passes.
#include <cstdio>
#include <string>
#include <vector>

#include "midiport/cable_frame.h"
#include "midiport/cable_server.h"
#include "platform/signals.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: midi-cable [-v] DIR NAME...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-v" || a == "--verbose") {
      verbose = true;
    } else if (a == "-h" || a == "--help" || (a.size() > 1 && a[0] == '-')) {
      return usage();
    } else {
      args.push_back(a);
    }
  }
  if (args.size() < 2) return usage();
  const std::string dir = args[0];
  const std::vector<std::string> names(args.begin() + 1, args.end());

  // Before any thread starts, so that the server's thread leaves the signals to main.
  bridge::platform::blockTerminationSignals();

  bridge::midiport::CableServer::Hooks hooks;
  if (verbose) {
    hooks.onMessage = [](std::string_view cable, int end, std::span<const std::uint8_t> msg) {
      std::printf("%.*s #%d: %s\n", static_cast<int>(cable.size()), cable.data(), end,
                  bridge::midiport::cable::hexBytes(msg).c_str());
      std::fflush(stdout);
    };
    hooks.onEvent = [](std::string_view cable, int end, std::string_view what) {
      std::printf("%.*s #%d %.*s\n", static_cast<int>(cable.size()), cable.data(), end,
                  static_cast<int>(what.size()), what.data());
      std::fflush(stdout);
    };
  }
  auto server = bridge::midiport::CableServer::Start(dir, names, hooks);
  if (!server) {
    std::fprintf(stderr, "midi-cable: %s\n", server.error().message().c_str());
    return 1;
  }
  for (const auto& n : names) std::printf("midi-cable: serving %s\n", (*server)->SocketPath(n).c_str());
  std::printf("midi-cable: set BELLWICK_MIDI_CABLES=%s; stop with Ctrl-C\n", dir.c_str());
  std::fflush(stdout);
  while (bridge::platform::waitForSignal(std::chrono::hours(1)).empty()) {
  }
  (*server)->Stop();
  return 0;
}
