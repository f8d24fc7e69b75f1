// The status page's settings: the record the page reads (what is configured,
// enriched with what the Bridge finds out live) and the update it posts, with
// their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "readiness/readiness.h"
#include "util/error.h"
#include "util/json.h"

namespace bridge::settings {

// One djay playlist.
struct PlaylistInfo {
  std::string Name;
  std::int64_t Tracks = 0;
  bool operator==(const PlaylistInfo&) const = default;
};

// What the page reads. Members marked "omitted" are left out of the JSON when
// empty, zero or false.
struct Settings {
  std::string ActiveAdapter;
  std::vector<std::string> Adapters;
  std::string VirtualDJHost;
  int VirtualDJPort = 0;
  int VirtualDJPollMs = 0;
  bool VirtualDJHasToken = false;
  std::string VirtualDJPortSource;   // omitted
  std::string VirtualDJTokenSource;  // omitted
  std::string VirtualDJPluginPath;   // omitted
  bool VirtualDJPluginFound = false;
  std::string MixxxPortName;
  int MixxxDeckCount = 0;
  std::string MIDIPortName;
  int MIDIDeckCount = 0;
  int MIDIChannel = 0;
  double MIDIPitchRangePercent = 0;
  std::string MIDISoftware;
  std::string MIDILibraryPath;       // omitted
  std::int64_t MIDILibraryTracks = 0;  // omitted
  std::string MIDILibraryError;      // omitted
  std::string MIDIPlaylistName;      // omitted
  bool MIDIPlaylistFound = false;
  std::vector<PlaylistInfo> MIDIPlaylists;            // omitted
  std::optional<std::vector<std::string>> MIDIOutputs;  // null when listing failed
  std::optional<std::vector<std::string>> MIDIInputs;   // null when listing failed
  std::string MIDIError;
  bool MixxxMappingInstalled = false;
  std::string MixxxMappingDir;
  std::vector<readiness::Check> Readiness;  // null when empty
  bool TLSEnabled = false;
  bool CATrusted = false;
  bool CanTrustCA = false;
  std::string AppLocation;
  std::string AppAdvice;  // omitted
  std::string AppPath;    // omitted
  bool LogPlayback = true;
  bool StartWithComputer = false;
  bool AutoStartSupported = true;
  std::string AutoStartBlocked;  // omitted
};

// What the page posts; every member optional. Numbers at 0 and empty texts keep
// the current value, except where noted.
struct SettingsUpdate {
  std::string ActiveAdapter;
  std::string VirtualDJHost;
  std::int64_t VirtualDJPort = 0;
  std::int64_t VirtualDJPollMs = 0;
  std::string VirtualDJToken;
  std::string MixxxPortName;
  std::int64_t MixxxDeckCount = 0;
  std::string MIDIPortName;
  std::int64_t MIDIDeckCount = 0;
  std::int64_t MIDIChannel = 0;
  double MIDIPitchRangePercent = 0;
  // Absent keeps the stored value; present replaces it; present and empty clears it.
  std::optional<std::string> MIDISoftware;
  std::optional<std::string> MIDILibraryPath;
  std::optional<std::string> MIDIPlaylistName;
  std::optional<bool> TLSEnabled;
  std::optional<bool> LogPlayback;
  std::optional<bool> StartWithComputer;
};

// The code of an update that cannot be read (not an object, a member of the wrong kind).
inline constexpr std::string_view kUnreadable = "settings_unreadable";

util::Json ToJson(const Settings& s);
// Reads an update from a JSON object; unknown members are ignored and null counts
// as absent. Anything else fails with kUnreadable.
util::Result<SettingsUpdate> DecodeUpdate(const util::Json& j);

}  // namespace bridge::settings
