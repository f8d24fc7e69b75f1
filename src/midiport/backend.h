// The MIDI services that can stand behind the ports interface, and the choice
// among them. Internal to the module (and its tests).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "midiport/midiport.h"

namespace bridge::midiport {

enum class Direction { Output, Input };

// "output" or "input".
const char* directionName(Direction d);

// One MIDI service: lists its ports and opens them by what it listed.
class Backend {
 public:
  virtual ~Backend() = default;
  // The ports in the service's order (IDs are positions in this list).
  virtual std::vector<PortInfo> List(Direction d) = 0;
  // Opens a port just listed.
  virtual util::Result<std::unique_ptr<Out>> OpenOut(const PortInfo& port) = 0;
  virtual util::Result<std::unique_ptr<In>> OpenIn(const PortInfo& port, MessageFunc onMsg) = 0;
};

// The service in force now: socket cables when BELLWICK_MIDI_CABLES names a
// folder, else the system's own (or one with no ports).
std::unique_ptr<Backend> currentBackend();

// A service with no ports at all.
std::unique_ptr<Backend> noBackend();

// Socket cables in dir (see cables.h); not on Windows.
std::unique_ptr<Backend> cableBackend(std::string dir);

// The ALSA sequencer; only where the build found ALSA.
std::unique_ptr<Backend> alsaBackend();

// Lists, matches and opens through one backend: what OpenOut / OpenIn do.
util::Result<std::unique_ptr<Out>> openOutOn(Backend& b, std::string_view name);
util::Result<std::unique_ptr<In>> openInOn(Backend& b, std::string_view name, MessageFunc onMsg);

// The texts shared by every backend for the same faults.
util::Error notShortError(std::size_t n);   // "midiOutShortMsg: %d bytes is not a short message"
util::Error sendClosedError();              // "midiOut: port closed"
util::Error sysExClosedError();             // "Out: port closed"

}  // namespace bridge::midiport
