// The settings store: owns the running configuration behind the status page. It
// builds the Settings record (the configuration plus what the Bridge finds out
// live: MIDI ports, mapping files, djay playlists, install location, readiness),
// validates and applies an update (saving config.json and re-applying the
// configuration to every adapter, reconnecting the active one), and installs the
// controller mapping that fits the chosen DJ software.
//
// Writers (Apply, InstallMapping) run one at a time from their copy of the
// configuration to its save, so that two saves never lose each other's changes;
// adapters are reconfigured and reconnected after that, with no lock held.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "desktop/autostart.h"
#include "desktop/install.h"
#include "log/log.h"
#include "settings/settings.h"
#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::core {
class Manager;
}  // namespace bridge::core
namespace bridge::adapters::virtualdj {
class RunningSection;
}  // namespace bridge::adapters::virtualdj

namespace bridge::settings {

// The notes the mapping install answers with.
inline constexpr std::string_view kDjayNote =
    "Quit djay Pro and open it again \xE2\x80\x94 it only reads mappings when it starts. It will then report deck "
    "play state back to Bellwick.";
inline constexpr std::string_view kMixxxNote =
    "Restart Mixxx, then enable the Bellwick Bridge controller under Preferences \xE2\x86\x92 Controllers.";

// The DJ software names the MIDI adapter knows ("" for none).
inline constexpr std::string_view kSoftwareNames[] = {"", "djay", "serato", "traktor", "rekordbox"};

// What a mapping install did: the folder it wrote to and what the DJ does next.
struct MappingInstall {
  std::string dir;
  std::string note;
};

// The store's contacts with the world; each empty member is the real one.
struct StoreOptions {
  std::string version;                 // written into the djay mapping
  std::string cablesDir;               // the socket-cable folder, for the cable advice (default: from the environment)
  std::function<void(bool)> setPlaybackLogging;  // the playback log's switch
  std::function<util::Result<std::vector<std::string>>()> outputs;  // MIDI output names
  std::function<util::Result<std::vector<std::string>>()> inputs;   // MIDI input names
  std::function<util::Result<desktop::Location>()> location;       // where the program runs from
  std::function<bool(std::string_view)> ephemeral;                  // a copy that will not last
  std::function<util::Status(const std::string&)> enableLogin;      // the start-at-login entry
  std::function<util::Status()> disableLogin;
  std::function<util::Result<desktop::LoginEntry>()> loginEntry;
  std::function<util::Status(const config::Config&)> save;          // writes config.json
};

class Store {
 public:
  Store(config::Config cfg, std::shared_ptr<core::Manager> mgr, log::Logger log, StoreOptions opts = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The record the status page reads; live look-ups that fail leave their fields empty.
  Settings Read(const util::Context& ctx = util::Context());
  // Validates and applies an update, saves it and reconnects the active adapter.
  util::Status Apply(const SettingsUpdate& update);
  // Installs the djay mapping (the MIDI adapter driving djay) or the Mixxx mapping.
  util::Result<MappingInstall> InstallMapping();

  // Replaces the configuration (a configuration file read late).
  void AdoptConfig(config::Config cfg);
  // Re-applies a configuration to every adapter and connects the configured one.
  void Reconfigure(const config::Config& cfg);
  // The VirtualDJ section in force and where its port and token came from.
  void SetVirtualDJDetection(std::shared_ptr<adapters::virtualdj::RunningSection> section);

  // The configuration as stored now.
  config::Config Snapshot() const;

  // Creates or removes the start-at-login entry for this copy of the program.
  util::Status ApplyAutoStart(bool on);
  // The full name of the output port the configured name matches, or the name unchanged.
  std::string ResolvedPortName(const std::string& name);

 private:
  std::shared_ptr<adapters::virtualdj::RunningSection> vdjSection() const;

  // Constant after construction.
  const std::shared_ptr<core::Manager> mgr_;
  const log::Logger log_;
  const StoreOptions opts_;

  // Held by writers from their copy of the configuration to its save.
  util::Mutex writeMu_ ACQUIRED_BEFORE(mu_);
  // State below is protected by mu_.
  mutable util::Mutex mu_;
  config::Config cfg_ GUARDED_BY(mu_);
  std::shared_ptr<adapters::virtualdj::RunningSection> vdj_ GUARDED_BY(mu_);
};

// The validation of an update's sections, applied to a copy of the configuration.
util::Status validateVirtualDJ(config::VirtualDJConfig& cfg, const SettingsUpdate& u);
util::Status validateMixxx(config::MixxxConfig& cfg, const SettingsUpdate& u);
util::Status validateMIDI(config::MIDIConfig& cfg, const SettingsUpdate& u);

}  // namespace bridge::settings
