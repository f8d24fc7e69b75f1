// Finding the Network Control plugin's port and token: reading the plugin's own
// settings file in whatever encoding VirtualDJ wrote it, merging its values with
// the configured virtualdj section by a fixed precedence, remembering where each
// value came from, and holding the section in force while the Bridge runs.
//
// Start-up:
//   RunningSection vdj;
//   auto d = vdj.Apply(logger, cfg.VirtualDJ);        // detect, log, store
//   auto adapter = std::make_shared<Adapter>(d.merged, clock, logger);
// Saving config.json writes vdj.Configured(), never the merged section.
// Late configuration: d = vdj.Apply(logger, loaded.VirtualDJ); adapter->Reconfigure(d.merged); Connect.
// Retry task, before each attempt: if (vdj.Refresh(logger, apply)) the apply callback
// (reconfigure and connect) already ran; do not connect again.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "log/log.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::adapters::virtualdj {

// Where a value in use comes from.
inline constexpr std::string_view kSourceConfig = "config";    // the Bridge's configuration
inline constexpr std::string_view kSourcePlugin = "plugin";    // the plugin's settings file
inline constexpr std::string_view kSourceDefault = "default";  // the configuration's default port
inline constexpr std::string_view kSourceMissing = "missing";  // no token anywhere

inline constexpr std::string_view kPluginNotFound = "VirtualDJ Network Control settings file not found";

// What the last detection found, for the status page.
struct Detection {
  std::string PluginPath;   // the plugin file looked at; empty when there is none
  bool PluginFound = false; // the file gave a port or a token
  std::string PluginError;  // why the file was not read; empty when it was
  std::string PortSource;
  std::string TokenSource;
  bool operator==(const Detection&) const = default;
};

// What the plugin's settings file gave.
struct PluginValues {
  std::string path;  // empty when there is no path
  int port = 0;      // 0 when none
  std::string token;
  std::optional<util::Error> error;
};

// The port and token found in the file's text.
struct PluginINI {
  int port = 0;
  std::string token;
  bool operator==(const PluginINI&) const = default;
};

// A merged section and the record of where its port and token came from.
struct Detected {
  config::VirtualDJConfig merged;
  Detection detection;
};

// LOCALAPPDATA/VirtualDJ/Plugins64/native_Network Control.ini (with the system's
// separator); empty when LOCALAPPDATA is unset or empty.
std::string PluginConfigPath();

// Reads the plugin file at PluginConfigPath.
PluginValues DetectPlugin();
// Reads the plugin file at path (empty: no path).
PluginValues ReadPluginFile(const std::string& path);

// The file's bytes as UTF-8 text: UTF-16LE after FF FE, UTF-8 after EF BB BF,
// UTF-16LE when the second byte is zero and the first is not, else unchanged.
std::string decodeINI(std::string_view bytes);
// UTF-16LE to UTF-8, unit by unit: zero units skipped, every surrogate unit
// replaced by U+FFFD, an odd last byte ignored.
std::string utf16LEToString(std::string_view bytes);
// The first usable key containing "httpport" gives the port; the first key
// containing "auth" gives the token.
PluginINI parsePluginINI(std::string_view text);
// Eight hexadecimal characters: a little-endian unsigned 32-bit number; otherwise
// a decimal integer. Nothing outside 1 to 65535.
std::optional<int> parsePluginPort(std::string_view value);

// The merge: a configured port other than 0 and the default wins, else the
// plugin's port, else the default; a configured token wins, else the plugin's.
// Host, poll interval, database paths and the streaming switch pass through.
Detected resolveVirtualDJ(const PluginValues& plugin, const config::VirtualDJConfig& configured);

// DetectPlugin, resolveVirtualDJ and one log line.
Detected DetectVirtualDJ(const log::Logger& logger, const config::VirtualDJConfig& configured);

// The virtualdj section in force while the Bridge runs, kept in the place the
// settings store will take over: the section the DJ configured (the only one ever
// written back to config.json), the section merged with the plugin's values (the
// one the adapter runs on) and the latest detection record.
class RunningSection {
 public:
  // Detects on configured, logs, stores all three and returns the detection.
  Detected Apply(const log::Logger& logger, const config::VirtualDJConfig& configured);
  // Stores a detection made on configured.
  void Store(const config::VirtualDJConfig& configured, const Detected& detected);
  // Replaces the detection record alone.
  void SetDetection(const Detection& detection);

  config::VirtualDJConfig Configured() const;
  config::VirtualDJConfig Running() const;
  Detection LastDetection() const;

  // Looks at the plugin file again while the DJ configured no token. When the merge
  // now differs from the section in force (the plugin was switched on, or its port
  // or token changed), stores it and calls apply with it outside the lock (apply
  // reconfigures the adapter and connects it) and returns true; otherwise stores
  // the new detection record and returns false.
  bool Refresh(const log::Logger& logger, const std::function<void(const config::VirtualDJConfig&)>& apply);

 private:
  mutable util::Mutex mu_;
  config::VirtualDJConfig configured_ GUARDED_BY(mu_);
  config::VirtualDJConfig running_ GUARDED_BY(mu_);
  Detection detection_ GUARDED_BY(mu_);
};

}  // namespace bridge::adapters::virtualdj
