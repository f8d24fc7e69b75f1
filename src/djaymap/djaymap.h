// The djay MIDI mapping file: an XML property list that binds the Bridge's MIDI
// messages to djay Pro's deck and library controls and makes djay send back the
// play and load indicators that deck feedback reads. The settings store installs it
// into djay's user mapping folder when the DJ asks; the readiness checks ask whether
// it is there. djay reads it when it starts.
//
//   djaymap::Config cfg{.EndpointName = outPort, .DeckCount = 2, .Channel = 1,
//                       .Version = version, .LibraryControls = true, .FeedbackOutputs = true};
//   auto path = djaymap::Install(cfg);           // written whole, then renamed into place
//   auto [installed, at] = djaymap::Installed(outPort);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace bridge::djaymap {

// ---- Records ---------------------------------------------------------------------------------

// A message djay sends back for a control.
struct outputSpec {
  int midiData = 0;     // note number
  int messageType = 1;  // djay's message code: 1 notes, 3 control changes
  bool operator==(const outputSpec&) const = default;
};

// One mapped djay control.
struct control {
  std::string keyPath;      // djay's name of the control
  int midiData = 0;         // note or controller number
  int messageType = 1;      // 1 notes, 3 control changes
  std::string controlType;  // may be empty
  bool flipped = false;
  std::optional<outputSpec> output;
  bool operator==(const control&) const = default;
};

// What a mapping is generated from.
struct Config {
  std::string EndpointName;  // the MIDI port djay binds the mapping to
  int DeckCount = 2;         // 0 or less: 2; above 4: 4
  int Channel = 1;           // 1…16
  std::string Version;       // written as the editor
  bool LibraryControls = true;
  bool FeedbackOutputs = true;
  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kFileSuffix = ".djayMidiMapping";
inline constexpr std::string_view kDefaultEndpoint = "Bellwick";
inline constexpr int kMaxDecks = 4;

// Error code of a mapping folder that cannot be found.
inline constexpr std::string_view kErrNoHome = "djaymap_no_home";

// ---- Controls --------------------------------------------------------------------------------

// The deck count a mapping is written for: 0 or less gives 2, above 4 gives 4.
int deckCountOf(int deckCount);

// Deck d's three turntable controls: play/pause (with its play indicator when
// feedback outputs are on), go to the beginning and pause, speed.
std::vector<control> controlsFor(int deck, bool feedbackOutputs);

// The library controls: rotary, down, up, then for each deck its load control and,
// with feedback outputs, its loading-success control (whose output is the load
// indicator).
std::vector<control> libraryControls(int deckCount, bool feedbackOutputs);

// Every control of the mapping in file order.
std::vector<control> controlsOf(const Config& cfg);

// ---- The file --------------------------------------------------------------------------------

// Text as XML writes it: & < > " ' tab, line feed and carriage return as references,
// characters XML does not allow (and bytes that are not UTF-8) as U+FFFD.
std::string escapeText(std::string_view text);

// The file's content, line by line, each line ended by a line feed. The deck count
// is normalised; a channel outside 1…16 is written as 0.
util::Result<std::string> Generate(const Config& cfg);

// The file name for an endpoint: the name trimmed ("Bellwick" when empty), with \ / : *
// ? " < > | and control characters replaced by "_", then ".djayMidiMapping".
std::string FileName(std::string_view name);

// djay's user mapping folder: the home folder, "Music", "djay", "MIDI Mappings".
util::Result<std::string> UserMappingDir();
// The same under a given home folder (empty: the home folder is unknown).
util::Result<std::string> UserMappingDirIn(const std::string& home);

// The configuration as installed: empty endpoint "Bellwick", deck count normalised,
// channel outside 1…16 1, empty version "dev".
Config normalizedForInstall(Config cfg);

// Writes the mapping into the user mapping folder, replacing an older file whole (a
// temporary file in the folder, then a rename); returns the file's path. A failed
// install leaves any earlier file in place.
util::Result<std::string> Install(const Config& cfg);
// The same into the given folder.
util::Result<std::string> InstallIn(const std::string& dir, const Config& cfg);

// Whether FileName(name) exists in the user mapping folder, and its path; not
// installed with an empty path when the folder cannot be determined.
struct MappingFile {
  bool installed = false;
  std::string path;
  bool operator==(const MappingFile&) const = default;
};
MappingFile Installed(std::string_view name);
// The same in the given folder.
MappingFile InstalledIn(const std::string& dir, std::string_view name);

}  // namespace bridge::djaymap
