/*
 * Judges from the facts in Inputs whether the DJ software can be reached over MIDI, and returns an
 * ordered list of checks with advice for the user. Evaluate goes from MIDI support to cable, port,
 * mapping and playlist, and returns early when a step fails that the later ones build on, so the
 * user sees one obstacle at a time. It asks the system nothing itself. CableToolFor makes the kind
 * of setup text that Evaluate quotes from Inputs, and ToJson turns the finished list into JSON.
 */
#include "readiness/readiness.h"

#include "util/unicode.h"

namespace bridge::readiness {
namespace {

constexpr std::string_view kOpen = "\xE2\x80\x9C";   // “
constexpr std::string_view kClose = "\xE2\x80\x9D";  // ”

std::string quoteTypo(std::string_view s) { return std::string(kOpen) + std::string(s) + std::string(kClose); }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Fills only the three fields every check has. Evaluate adds advice where it is needed, and ToJson
// leaves out the texts that stay empty.
Check check(std::string id, std::string label, std::string_view state) {
  Check c;
  c.ID = std::move(id);
  c.Label = std::move(label);
  c.State = std::string(state);
  return c;
}

}  // namespace

// Decided at compile time; a system that is neither Windows nor macOS counts as Linux.
Platform CurrentPlatform() {
#if defined(_WIN32)
  return Platform::Windows;
#elif defined(__APPLE__)
  return Platform::MacOS;
#else
  return Platform::Linux;
#endif
}

// A non-empty cablesDir wins over the platform, because the system's own MIDI advice would not
// help a Bridge that runs on socket cables.
CableTool CableToolFor(Platform platform, std::string_view cablesDir) {
  if (!cablesDir.empty()) {
    return CableTool{
        "Socket cable",
        "This Bridge runs on socket cables instead of the system's MIDI: every NAME.sock socket in " +
            std::string(cablesDir) +
            " (the folder BELLWICK_MIDI_CABLES names) is one cable. Start a cable there, or start the Bridge "
            "without BELLWICK_MIDI_CABLES to use the system's MIDI ports.",
        ""};
  }
  switch (platform) {
    case Platform::MacOS:
      // The literal is split before "Device" because a hex escape takes in every hex digit that
      // follows: \x9CD would be read as one number.
      return CableTool{"IAC Driver",
                       "Open Audio MIDI Setup, choose Window \xE2\x86\x92 MIDI Studio, double-click IAC Driver and "
                       "tick \xE2\x80\x9C" "Device is online\xE2\x80\x9D.",
                       ""};
    case Platform::Linux:
      return CableTool{
          "Virtual MIDI port",
          "Load the ALSA virtual MIDI driver (sudo modprobe snd-virmidi) to get \xE2\x80\x9CVirtual Raw "
          "MIDI\xE2\x80\x9D ports, or start an ALSA sequencer client that offers a port \xE2\x80\x94 Mixxx lists "
          "the ports it can see under Preferences \xE2\x86\x92 Controllers. Load the driver again after a reboot "
          "unless it is listed in /etc/modules.",
          "https://www.alsa-project.org/main/index.php/Matrix:Module-virmidi"};
    // Windows leaves the switch for the return below it, which also gives a result for a value
    // that no case names.
    case Platform::Windows:
      break;
  }
  return CableTool{"loopMIDI",
                   "Install loopMIDI, run it, and click + to add a port. Leave it running \xE2\x80\x94 it does not "
                   "start with Windows, so it needs starting again after a reboot.",
                   "https://www.tobias-erichsen.de/software/loopmidi.html"};
}

// These synths come with the system and play notes themselves, so they carry nothing to another
// program. The whole name has to match, apart from case and outer spaces.
bool isBuiltInSynth(std::string_view name) {
  const std::string n = util::toLower(util::trimSpace(name));
  return n == "microsoft gs wavetable synth" || n == "apple dls synth";
}

std::vector<std::string> virtualPorts(std::span<const std::string> outputs) {
  std::vector<std::string> out;
  for (const auto& p : outputs) {
    if (!isBuiltInSynth(p)) out.push_back(p);
  }
  return out;
}

// Ignores case and accepts a part of a port's name: "cable a" matches "Cable A 1", but "Cable A 1"
// does not match a port called "Cable A".
bool matches(std::span<const std::string> ports, std::string_view wanted) {
  const std::string want = util::toLower(util::trimSpace(wanted));
  // An empty text is found inside every string, so without this line a blank name would match the
  // first port.
  if (want.empty()) return false;
  for (const auto& p : ports) {
    const std::string lower = util::toLower(p);
    if (util::toLower(util::trimSpace(p)) == want || lower.find(want) != std::string::npos) return true;
  }
  return false;
}

std::vector<Check> Evaluate(const Inputs& in) {
  std::vector<Check> out;
  // Other adapters have no MIDI link to check. The empty list they get becomes null in ToJson.
  if (in.adapter != "midi" && in.adapter != "mixxx") return out;
  const std::string s = in.software.empty() ? std::string("your DJ software") : in.software;
  const CableTool& t = in.tool;

  if (!in.midiError.empty()) {
    Check c = check("midi-available", "MIDI support", kFail);
    c.Detail = in.midiError;
    c.Fix = "This copy of the Bridge cannot use MIDI. Download the version built for your computer.";
    out.push_back(std::move(c));
    return out;
  }
  out.push_back(check("midi-available", "MIDI support", kOk));

  // Built-in synths do not count as cables. If one is the only output, virt is empty and the list
  // ends after two checks: MIDI support ok, cable failed.
  const std::vector<std::string> virt = virtualPorts(in.outputs);
  if (virt.empty()) {
    Check c = check("virtual-cable", t.Name + " running", kFail);
    c.Detail = "No MIDI ports were found, so there is nothing connecting Bellwick to " + s + ".";
    c.Fix = t.Fix;
    c.Link = t.Link;
    out.push_back(std::move(c));
    return out;
  }
  out.push_back(check("virtual-cable", t.Name + " running", kOk));

  const std::string v = join(virt, ", ");
  const std::string_view p = util::trimSpace(in.port);
  // A port name made only of spaces counts as not set. That is a warning, not a failure, since the
  // user simply has a choice left to make.
  if (p.empty()) {
    Check c = check("port", "MIDI port chosen", kWarn);
    c.Detail = "No port is set yet. Available: " + v + ".";
    c.Fix = "Pick the port above and save.";
    out.push_back(std::move(c));
    return out;
  }
  const std::string portLabel = "Port " + quoteTypo(in.port) + " found";
  if (!matches(in.outputs, in.port)) {
    Check c = check("port", portLabel, kFail);
    c.Detail = "That port does not exist. Available: " + v + ".";
    c.Fix = "Create a port named " + quoteTypo(in.port) + " in " + t.Name +
            ", or change the name above to one that exists.";
    c.Link = t.Link;
    out.push_back(std::move(c));
    return out;
  }
  out.push_back(check("port", portLabel, kOk));

  if (in.mappingNeeded) {
    // A missing mapping ends the list, so the playlist and restart advice appear only once it is
    // installed.
    if (!in.mappingInstalled) {
      Check c = check("mapping", s + " mapping installed", kFail);
      c.Detail = s + " does not know what Bellwick's buttons mean yet.";
      c.Fix = "Click Install mapping, then quit and reopen " + s + ".";
      c.Action = std::string(kInstallMapping);
      out.push_back(std::move(c));
      return out;
    }
    Check c = check("mapping", s + " mapping installed", kOk);
    // The action is kept on a passed check too, so the mapping can still be installed again.
    c.Action = std::string(kInstallMapping);
    out.push_back(std::move(c));
  }

  if (in.playlistNeeded) {
    const std::string label = "Playlist " + quoteTypo(in.playlistName) + " in " + s;
    if (in.playlistFound) {
      out.push_back(check("playlist", label, kOk));
    } else {
      // A missing playlist only warns and the list goes on, because starting and stopping work
      // without it.
      Check c = check("playlist", label, kWarn);
      c.Detail = "Without it Bellwick can start and stop " + s + ", but cannot load a chosen track.";
      c.Fix = "Make a playlist called " + quoteTypo(in.playlistName) + " in " + s +
              " and put the music you want Bellwick to be able to load into it \xE2\x80\x94 then pick it above.";
      out.push_back(std::move(c));
    }
  }

  // Added whenever the earlier steps let the list get this far, and always as a warning, so even a
  // complete setup never shows ok on every line.
  Check restart = check("software-restart", s + " can see the port", kWarn);
  restart.Detail = "This is the one thing the Bridge cannot check for you.";
  restart.Fix = "If Bellwick's buttons do nothing, quit " + s +
                " and open it again. It only looks for MIDI ports when it starts, so a port created afterwards is "
                "invisible to it.";
  out.push_back(std::move(restart));
  return out;
}

util::Json ToJson(const Check& c) {
  util::Json j = util::Json::object();
  j["id"] = c.ID;
  j["label"] = c.Label;
  j["state"] = c.State;
  // Optional texts are left out when empty, so a reader must expect these keys to be absent.
  if (!c.Detail.empty()) j["detail"] = c.Detail;
  if (!c.Fix.empty()) j["fix"] = c.Fix;
  if (!c.Link.empty()) j["link"] = c.Link;
  if (!c.Action.empty()) j["action"] = c.Action;
  return j;
}

util::Json ToJson(const std::vector<Check>& checks) {
  // No checks give null, not an empty array; a reader has to accept both null and an array.
  if (checks.empty()) return nullptr;
  util::Json j = util::Json::array();
  for (const auto& c : checks) j.push_back(ToJson(c));
  return j;
}

}  // namespace bridge::readiness
