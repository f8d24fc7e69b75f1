// config.json: the per-user folder, every setting with its default, reading
// with retry and healing, and atomic saving.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace bridge::config {

// The file inside the configuration folder.
inline constexpr std::string_view kFileName = "config.json";

inline constexpr int kDefaultPort = 17321;
inline constexpr int kDefaultQueueWindow = 4;
// The web app's own origin, first of the default allowed origins.
inline constexpr std::string_view kDefaultWebAppOrigin = "https://app.bellwick.com";
inline constexpr std::string_view kDefaultPortName = "Bellwick";

// Error codes: the missing-file condition and a file that is not a valid configuration.
inline constexpr std::string_view kNoConfig = "config_missing";
inline constexpr std::string_view kInvalidConfig = "config_invalid";
// The missing-file condition's own text.
inline constexpr std::string_view kNoConfigText = "no config file found; using defaults";

// The missing-file condition: test for it with Error::is(kNoConfig).
util::Error ErrNoConfig();

// The origins allowed when the file names none, in order.
std::vector<std::string> DefaultAllowedOrigins();

// How to reach VirtualDJ's Network Control plugin.
struct VirtualDJConfig {
  std::string Host = "127.0.0.1";
  int Port = 8082;
  std::string AuthToken;
  int PollMs = 200;
  std::vector<std::string> DatabasePaths;    // omitted when empty
  std::optional<bool> IncludeStreaming;      // omitted when absent; absent means true

  // includeStreaming, true when absent.
  bool StreamingIncluded() const { return IncludeStreaming.value_or(true); }
  bool operator==(const VirtualDJConfig&) const = default;
};

// The Mixxx controller connection.
struct MixxxConfig {
  std::string PortName = std::string(kDefaultPortName);
  std::string PortIn;          // omitted when empty
  int DeckCount = 2;
  int HelloTimeoutMs = 3000;   // omitted when 0
  std::string LibraryPath;     // omitted when empty

  bool operator==(const MixxxConfig&) const = default;
};

// The plain-MIDI connection to other DJ software.
struct MIDIConfig {
  std::string PortName = std::string(kDefaultPortName);
  int DeckCount = 2;
  int Channel = 1;
  double PitchRangePercent = 8;
  std::string Software;          // omitted when empty
  std::string FeedbackPortName;  // omitted when empty
  int ContinuousDeck = 1;        // omitted when 0
  std::string QueueFile;         // omitted when empty
  std::string LibraryPath;       // omitted when empty
  std::string PlaylistName;      // omitted when empty

  // playlistName without surrounding white space, or "Bellwick" when that is empty.
  std::string Playlist() const;
  bool operator==(const MIDIConfig&) const = default;
};

struct TLSConfig {
  bool Enabled = false;

  bool operator==(const TLSConfig&) const = default;
};

// Every lasting setting of the Bridge; a default-constructed record holds the defaults.
struct Config {
  int Port = kDefaultPort;
  std::vector<std::string> AllowedOrigins = DefaultAllowedOrigins();
  std::string ActiveAdapter = "virtualdj";
  bool StartWithComputer = false;
  std::optional<bool> LogPlayback = true;  // omitted when absent; absent means true
  int QueueWindow = kDefaultQueueWindow;
  VirtualDJConfig VirtualDJ;
  MixxxConfig Mixxx;
  MIDIConfig MIDI;
  TLSConfig TLS;

  // Not written to the file.
  std::string LoadError;        // why the file could not be read
  bool LoadedFromFile = false;  // the values came from the file

  // The folder the record belongs to (empty until loaded or set).
  const std::string& DirOf() const { return dir_; }
  void SetDir(std::string dir) { dir_ = std::move(dir); }
  // logPlayback, true when absent.
  bool PlaybackLogging() const { return LogPlayback.value_or(true); }

  // Writes the record to config.json in its folder (found with Dir when unset):
  // a unique owner-only temporary file, flushed, then renamed over the old one.
  util::Status Save() const;

  bool operator==(const Config&) const = default;

 private:
  std::string dir_;
};

// The per-user configuration folder ".../Bellwick/Bridge", created owner-only.
util::Result<std::string> Dir();

// How Load waits between attempts at a missing file.
struct LoadOptions {
  int attempts = 10;
  std::chrono::milliseconds pause{500};
  // Cancels the waits; a cancelled wait ends the attempts as if the last had failed.
  util::Context context;
  // Replaces the wait (tests); returns false when the wait was cut short.
  std::function<bool(std::chrono::milliseconds)> sleep;
};

// What Load gives: the record (the defaults where the file could not be read)
// and why it could not be read.
struct LoadResult {
  Config config;
  std::optional<util::Error> error;

  bool ok() const { return !error.has_value(); }
};

// Reads config.json in folder over the defaults and heals values that would
// break the program. A file missing through every attempt gives the defaults,
// LoadError and an error carrying kNoConfig; any other read error gives the
// defaults and that error; a damaged file gives an error carrying kInvalidConfig.
LoadResult Load(const std::string& folder, const LoadOptions& options = {});

// The record as config.json holds it: two-space indentation, members in order.
std::string Encode(const Config& config);

}  // namespace bridge::config
