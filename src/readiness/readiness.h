// Readiness checks: turns what the settings store has just found out (the MIDI
// ports, the configured port, the mapping and playlist) into an ordered list of
// checks the status page shows, each with a state and, when something is wrong,
// what is wrong, what to do and a link or a button. The list stops at the first
// failing check, because the later ones only make sense once it passes.
//
//   readiness::Inputs in;
//   in.tool = readiness::CableToolFor(readiness::CurrentPlatform(), cablesDir);
//   in.adapter = "mixxx"; in.software = "Mixxx"; in.port = "Bellwick"; ...
//   std::vector<readiness::Check> checks = readiness::Evaluate(in);
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace bridge::readiness {

// One check. Detail, Fix, Link and Action are left out of the JSON when empty.
struct Check {
  std::string ID;
  std::string Label;
  std::string State;  // "ok", "warn" or "fail"
  std::string Detail;
  std::string Fix;
  std::string Link;
  std::string Action;  // "install-mapping" or empty
  bool operator==(const Check&) const = default;
};

inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kFail = "fail";
inline constexpr std::string_view kInstallMapping = "install-mapping";

// The system the Bridge runs on, for the virtual cable advice.
enum class Platform { Windows, MacOS, Linux };
Platform CurrentPlatform();

// What makes a virtual MIDI cable on this machine, how to get one, and a page that helps.
struct CableTool {
  std::string Name;
  std::string Fix;
  std::string Link;
  bool operator==(const CableTool&) const = default;
};

// The cable advice: loopMIDI on Windows, the IAC Driver on macOS, a virtual ALSA
// port on Linux; a machine on socket cables (cablesDir not empty) is told so.
CableTool CableToolFor(Platform platform, std::string_view cablesDir = {});

// What the checks are made from.
struct Inputs {
  CableTool tool;
  std::string adapter;   // the active adapter's name
  std::string software;  // the DJ software's name for the DJ; empty when unknown
  std::string port;      // the configured port name
  std::vector<std::string> outputs;
  std::string midiError;  // why the ports could not be listed; empty when they were
  bool mappingNeeded = false;
  bool mappingInstalled = false;
  bool playlistNeeded = false;
  std::string playlistName;
  bool playlistFound = false;
};

// The checks in order; empty for adapters that do not use MIDI.
std::vector<Check> Evaluate(const Inputs& in);

// Outputs that are built-in synthesizers, not virtual cables.
bool isBuiltInSynth(std::string_view name);
// The outputs without the built-in synthesizers, in order.
std::vector<std::string> virtualPorts(std::span<const std::string> outputs);
// Whether any port matches the wanted name: equal after stripping, ignoring case,
// or containing it in lower case. An empty name matches nothing.
bool matches(std::span<const std::string> ports, std::string_view wanted);

// The check as the status page reads it.
util::Json ToJson(const Check& check);
// The list as JSON: null when empty.
util::Json ToJson(const std::vector<Check>& checks);

}  // namespace bridge::readiness
