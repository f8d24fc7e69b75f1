// midi-standin: plays the part of DJ software that takes the Bridge's plain MIDI
// messages (djay Pro, Serato, Traktor, rekordbox, ...) on socket cables, so that
// the Bridge's midi mode can be tried and tested without DJ software or a MIDI
// service. See standin.h for what it does and README.md for a walk-through.
//
//   midi-standin [--cable NAME] [--feedback-cable NAME] [--channel N] [--decks N]
//                [--software NAME] [--style state|activity|led] [--speed X]
//                [--pitch-range P] [--library FILE.json] [--djay-db PATH]
//                [--autostart] [--control-port N] [--serve] [-v]
//
// The cables are the NAME.sock sockets in the folder BELLWICK_MIDI_CABLES names;
// with --serve the stand-in serves them itself.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "djaylib/djaylib.h"
#include "midi_standin/standin.h"
#include "midiport/cable_frame.h"
#include "midiport/cable_server.h"
#include "platform/env.h"
#include "platform/signals.h"

namespace {

using bridge::midistandin::DjayTrack;

int usage() {
  std::fprintf(stderr,
               "usage: midi-standin [--cable NAME] [--feedback-cable NAME] [--channel N] [--decks N]\n"
               "                    [--software NAME] [--style state|activity|led] [--speed X] [--pitch-range P]\n"
               "                    [--library FILE.json] [--djay-db PATH] [--autostart] [--control-port N]\n"
               "                    [--serve] [-v]\n");
  return 2;
}

// A few tracks to browse and load when no library file is given.
std::vector<DjayTrack> demoLibrary() {
  return {
      {"A1F3C2D4-0001", "Lantern Creek", "The Marlowes", "C:\\Music\\Lantern Creek.mp3", "", 212, 122},
      {"A1F3C2D4-0002", "Sawdust Shuffle", "Ada Reyes", "C:\\Music\\Sawdust Shuffle.mp3", "", 187.5, 128},
      {"A1F3C2D4-0003", "Paper Moon", "Brandt Holt", "C:\\Music\\Paper Moon.mp3", "", 241, 96},
      {"A1F3C2D4-0004", "Night Ferry", "Lumen", "C:\\Music\\Night Ferry.mp3", "", 305, 118},
      {"A1F3C2D4-0005", "Copper Sky", "The Marlowes", "C:\\Music\\Copper Sky.mp3", "", 199, 124},
  };
}

// A JSON array of {id, title, artist, path, duration, bpm}.
bool readLibrary(const std::string& file, std::vector<DjayTrack>& out) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "midi-standin: cannot read %s\n", file.c_str());
    return false;
  }
  try {
    const auto doc = nlohmann::json::parse(in);
    int n = 0;
    for (const auto& row : doc) {
      DjayTrack t;
      ++n;
      t.uuid = row.value("id", "track-" + std::to_string(n));
      t.title = row.value("title", "");
      t.artist = row.value("artist", "");
      t.path = row.value("path", "");
      t.durationSec = row.value("duration", 0.0);
      t.bpm = row.value("bpm", 0.0);
      out.push_back(std::move(t));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "midi-standin: %s is not a library list: %s\n", file.c_str(), e.what());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bridge::midistandin::Options opts;
  std::string style;
  std::string libraryFile;
  bool djayDBGiven = false;
  bool serve = false;
  bool verbose = false;
  int controlPort = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--autostart") {
      opts.autoStart = true;
      continue;
    }
    if (a == "--serve") {
      serve = true;
      continue;
    }
    if (a == "-v" || a == "--verbose") {
      verbose = true;
      continue;
    }
    if (a == "-h" || a == "--help" || i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--cable") {
      opts.cable = v;
    } else if (a == "--feedback-cable") {
      opts.feedbackCable = v;
    } else if (a == "--channel") {
      opts.channel = std::atoi(v.c_str());
    } else if (a == "--decks") {
      opts.decks = std::atoi(v.c_str());
    } else if (a == "--software") {
      opts.software = v;
    } else if (a == "--style") {
      style = v;
    } else if (a == "--speed") {
      opts.speed = std::atof(v.c_str());
    } else if (a == "--pitch-range") {
      opts.pitchRange = std::atof(v.c_str());
    } else if (a == "--library") {
      libraryFile = v;
    } else if (a == "--djay-db") {
      opts.djayDB = v;
      djayDBGiven = true;
    } else if (a == "--control-port") {
      controlPort = std::atoi(v.c_str());
    } else {
      return usage();
    }
  }
  if (style.empty()) style = opts.software == "djay" ? "led" : "state";
  const auto lights = bridge::midistandin::lightsNamed(style);
  if (!lights) return usage();
  opts.lights = *lights;
  if (libraryFile.empty()) {
    opts.library = demoLibrary();
  } else if (!readLibrary(libraryFile, opts.library)) {
    return 1;
  }
  // djay keeps its library where the Bridge looks for it by default.
  if (opts.software == "djay" && !djayDBGiven) opts.djayDB = bridge::djaylib::DefaultPath();

  // Before any thread starts, so that the threads leave the signals to main.
  bridge::platform::blockTerminationSignals();

  std::unique_ptr<bridge::midiport::CableServer> server;
  if (serve) {
    const auto dir = bridge::platform::getEnv(std::string(bridge::midiport::kCablesEnv));
    if (!dir || dir->empty()) {
      std::fprintf(stderr, "midi-standin: --serve needs BELLWICK_MIDI_CABLES to name a folder\n");
      return 2;
    }
    std::vector<std::string> names{opts.cable};
    if (!opts.feedbackCable.empty() && opts.feedbackCable != opts.cable) names.push_back(opts.feedbackCable);
    bridge::midiport::CableServer::Hooks hooks;
    if (verbose) {
      hooks.onMessage = [](std::string_view cable, int end, std::span<const std::uint8_t> msg) {
        std::printf("%.*s #%d: %s\n", static_cast<int>(cable.size()), cable.data(), end,
                    bridge::midiport::cable::hexBytes(msg).c_str());
        std::fflush(stdout);
      };
    }
    auto started = bridge::midiport::CableServer::Start(*dir, names, hooks);
    if (!started) {
      std::fprintf(stderr, "midi-standin: %s\n", started.error().message().c_str());
      return 1;
    }
    server = std::move(*started);
  }

  auto standin = bridge::midistandin::Standin::Start(opts);
  if (!standin) {
    std::fprintf(stderr, "midi-standin: %s\n", standin.error().message().c_str());
    return 1;
  }
  auto port = (*standin)->StartControl(controlPort);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().message().c_str());
    return 1;
  }
  std::printf("midi-standin: listening on cable %s, lights on %s (%s), control on http://127.0.0.1:%d/standin/\n",
              opts.cable.c_str(), (opts.feedbackCable.empty() ? opts.cable : opts.feedbackCable).c_str(),
              style.c_str(), *port);
  if (!opts.djayDB.empty() && opts.software == "djay") {
    std::printf("midi-standin: djay library database %s\n", opts.djayDB.c_str());
  }
  std::fflush(stdout);
  while (bridge::platform::waitForSignal(std::chrono::hours(1)).empty()) {
  }
  standin->reset();
  if (server) server->Stop();
  return 0;
}
