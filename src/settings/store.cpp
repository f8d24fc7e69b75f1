/*
 * Holds the Bridge's configuration, builds the page's settings record from it and from live state,
 * and carries out posted updates. Apply edits a copy of the configuration, validates it, stores
 * it, saves it and then hands it to the adapters through Reconfigure. Two locks divide the work:
 * writeMu_ covers a whole change from copy to save, while mu_ is held just long enough to copy or
 * replace cfg_ and vdj_. Where both are needed, writeMu_ is taken first. Port listing, saving and
 * the login entry are reached through functions in StoreOptions, which get real defaults when left
 * empty.
 */
#include "settings/store.h"

#include <filesystem>
#include <span>

#include "adapters/midi/adapter.h"
#include "adapters/mixxx/adapter.h"
#include "adapters/mixxx/protocol.h"
#include "adapters/virtualdj/adapter.h"
#include "adapters/virtualdj/plugin_settings.h"
#include "core/manager.h"
#include "desktop/autostart_xdg.h"
#include "djaymap/djaymap.h"
#include "midiport/midiport.h"
#include "platform/env.h"
#include "platform/path.h"
#include "util/unicode.h"

namespace bridge::settings {
namespace {

namespace vdj = adapters::virtualdj;

std::string stripped(std::string_view s) { return std::string(util::trimSpace(s)); }

// The options with every empty contact replaced by the real one.
StoreOptions withDefaults(StoreOptions o) {
  // An option already set wins over the environment variable; with neither, the directory stays
  // empty.
  if (o.cablesDir.empty()) o.cablesDir = platform::getEnv(std::string(midiport::kCablesEnv)).value_or("");
  if (!o.outputs) o.outputs = [] { return midiport::Outputs(); };
  if (!o.inputs) o.inputs = [] { return midiport::Inputs(); };
  if (!o.location) o.location = [] { return desktop::Current(); };
  if (!o.ephemeral) o.ephemeral = [](std::string_view p) { return desktop::Ephemeral(p); };
  if (!o.enableLogin) o.enableLogin = [](const std::string& p) { return desktop::EnableAtLogin(p); };
  if (!o.disableLogin) o.disableLogin = [] { return desktop::DisableAtLogin(); };
  if (!o.loginEntry) o.loginEntry = [] { return desktop::EnabledAtLogin(); };
  if (!o.save) o.save = [](const config::Config& c) { return c.Save(); };
  // The default does nothing, so Apply can call it without testing for an empty function.
  if (!o.setPlaybackLogging) o.setPlaybackLogging = [](bool) {};
  return o;
}

// The name the port matching finds among names, or want unchanged.
std::string resolveAmong(const std::vector<std::string>& names, const std::string& want) {
  // The result is the name as it stands in the list, which may differ from the configured text.
  if (auto i = midiport::MatchPort(std::span<const std::string>(names), want)) return names[*i];
  return want;
}

// The DJ software's name for the DJ.
std::string softwareLabel(std::string_view software) {
  if (software == "djay") return "djay Pro";
  if (software == "serato") return "Serato";
  if (software == "traktor") return "Traktor";
  if (software == "rekordbox") return "rekordbox";
  return {};
}

// The readiness checks for a configuration and the record built from it.
std::vector<readiness::Check> evaluateReadiness(const config::Config& cfg, const Settings& s,
                                                const std::string& cablesDir) {
  readiness::Inputs in;
  in.tool = readiness::CableToolFor(readiness::CurrentPlatform(), cablesDir);
  in.adapter = cfg.ActiveAdapter;
  in.midiError = s.MIDIError;
  // After a failed listing in.outputs is not filled, and in.midiError carries the reason.
  if (s.MIDIOutputs) in.outputs = *s.MIDIOutputs;
  // Any adapter other than "mixxx" and "midi" leaves the software, port and mapping inputs at
  // their defaults.
  if (cfg.ActiveAdapter == "mixxx") {
    in.software = "Mixxx";
    in.port = cfg.Mixxx.PortName;
    in.mappingNeeded = true;
    in.mappingInstalled = s.MixxxMappingInstalled;
  } else if (cfg.ActiveAdapter == "midi") {
    in.software = softwareLabel(cfg.MIDI.Software);
    in.port = cfg.MIDI.PortName;
    if (cfg.MIDI.Software == "djay") {
      in.mappingNeeded = true;
      // Resolves the port name by the same matching that InstallMapping uses for the endpoint
      // name, so the check and the installation agree on which port is meant.
      in.mappingInstalled = djaymap::Installed(resolveAmong(in.outputs, cfg.MIDI.PortName)).installed;
      in.playlistNeeded = true;
      // Read fills s.MIDIPlaylistName only while a MIDI adapter is active; otherwise the
      // configuration supplies the name.
      in.playlistName = s.MIDIPlaylistName.empty() ? cfg.MIDI.Playlist() : s.MIDIPlaylistName;
      in.playlistFound = s.MIDIPlaylistFound;
    }
  }
  return readiness::Evaluate(in);
}

// The comparison is exact, so the caller must trim and lowercase first, as validateMIDI does.
bool knownSoftware(std::string_view s) {
  for (auto name : kSoftwareNames) {
    if (s == name) return true;
  }
  return false;
}

}  // namespace

// Writes each accepted value into cfg as it goes, so a failure can leave cfg partly changed.
// Callers must pass a copy they can drop, as Apply does. A blank host or token and a zero number
// keep the current value.
util::Status validateVirtualDJ(config::VirtualDJConfig& cfg, const SettingsUpdate& u) {
  if (auto h = stripped(u.VirtualDJHost); !h.empty()) cfg.Host = h;
  if (u.VirtualDJPort != 0) {
    // The range is tested before narrowing to int; the other way round, 4294967376 could turn into
    // port 80 and pass.
    if (u.VirtualDJPort < 1 || u.VirtualDJPort > 65535) {
      return util::fail("the VirtualDJ port must be between 1 and 65535");
    }
    cfg.Port = static_cast<int>(u.VirtualDJPort);
  }
  if (u.VirtualDJPollMs != 0) {
    if (u.VirtualDJPollMs < 50 || u.VirtualDJPollMs > 5000) {
      return util::fail("the VirtualDJ poll interval must be between 50 and 5000 ms");
    }
    cfg.PollMs = static_cast<int>(u.VirtualDJPollMs);
  }
  if (auto t = stripped(u.VirtualDJToken); !t.empty()) cfg.AuthToken = t;
  return {};
}

// Follows the pattern of validateVirtualDJ: a deck count of 0 keeps the current one, and 5 is
// refused before the cast.
util::Status validateMixxx(config::MixxxConfig& cfg, const SettingsUpdate& u) {
  if (auto p = stripped(u.MixxxPortName); !p.empty()) cfg.PortName = p;
  if (u.MixxxDeckCount != 0) {
    if (u.MixxxDeckCount < 2 || u.MixxxDeckCount > 4) return util::fail("Mixxx deck count must be 2, 3 or 4");
    cfg.DeckCount = static_cast<int>(u.MixxxDeckCount);
  }
  return {};
}

// Mixes two conventions: plain members treat zero or blank as "keep", whereas the optional texts
// are taken whenever present, even blank. A blank library path therefore clears the stored one.
util::Status validateMIDI(config::MIDIConfig& cfg, const SettingsUpdate& u) {
  if (auto p = stripped(u.MIDIPortName); !p.empty()) cfg.PortName = p;
  if (u.MIDIDeckCount != 0) {
    if (u.MIDIDeckCount < 2 || u.MIDIDeckCount > 4) return util::fail("MIDI deck count must be 2, 3 or 4");
    cfg.DeckCount = static_cast<int>(u.MIDIDeckCount);
  }
  if (u.MIDIChannel != 0) {
    if (u.MIDIChannel < 1 || u.MIDIChannel > 16) return util::fail("the MIDI channel must be between 1 and 16");
    cfg.Channel = static_cast<int>(u.MIDIChannel);
  }
  if (u.MIDISoftware) {
    const std::string sw = util::toLower(util::trimSpace(*u.MIDISoftware));
    // The value already stored passes even if it is not in the list of known names, so posting the
    // current settings back unchanged is not refused on that account.
    if (sw != cfg.Software && !knownSoftware(sw)) {
      return util::fail("unknown DJ software " + util::quoted(*u.MIDISoftware));
    }
    cfg.Software = sw;
  }
  if (u.MIDILibraryPath) cfg.LibraryPath = stripped(*u.MIDILibraryPath);
  if (u.MIDIPlaylistName) cfg.PlaylistName = stripped(*u.MIDIPlaylistName);
  if (u.MIDIPitchRangePercent != 0) {
    // Written as a negated range so that NaN fails as well: both comparisons are false for it,
    // while a test for "below 1 or above 100" would let it through.
    if (!(u.MIDIPitchRangePercent >= 1 && u.MIDIPitchRangePercent <= 100)) {
      return util::fail("the pitch range must be between 1% and 100% \xE2\x80\x94 match what your DJ software is set to");
    }
    cfg.PitchRangePercent = u.MIDIPitchRangePercent;
  }
  return {};
}

// withDefaults leaves no function in opts_ empty, so the methods call them unchecked. The manager
// may be null, and the methods that use it test for that.
Store::Store(config::Config cfg, std::shared_ptr<core::Manager> mgr, log::Logger log, StoreOptions opts)
    : mgr_(std::move(mgr)), log_(std::move(log)), opts_(withDefaults(std::move(opts))), cfg_(std::move(cfg)) {}

// Returns a copy, so callers can work on it without holding mu_.
config::Config Store::Snapshot() const {
  util::MutexLock lock(mu_);
  return cfg_;
}

// The shared pointer keeps the section alive for the caller even if SetVirtualDJDetection replaces
// it meanwhile.
std::shared_ptr<vdj::RunningSection> Store::vdjSection() const {
  util::MutexLock lock(mu_);
  return vdj_;
}

void Store::SetVirtualDJDetection(std::shared_ptr<vdj::RunningSection> section) {
  util::MutexLock lock(mu_);
  vdj_ = std::move(section);
}

// Changes the configuration in memory only; it neither saves nor reconfigures the adapters.
void Store::AdoptConfig(config::Config cfg) {
  util::MutexLock lock(mu_);
  cfg_ = std::move(cfg);
}

// Copies the shared state under mu_ and gathers everything else after releasing it, so slow port
// or library queries do not hold up other users of the store. Parts that cannot be found out keep
// their defaults, and the record is still returned.
Settings Store::Read(const util::Context& ctx) {
  config::Config cfg;
  std::shared_ptr<vdj::RunningSection> section;
  {
    util::MutexLock lock(mu_);
    cfg = cfg_;
    section = vdj_;
  }
  Settings s;
  s.ActiveAdapter = cfg.ActiveAdapter;
  if (mgr_) s.Adapters = mgr_->AdapterNames();
  // With a detection section the page sees the values in use, which may differ from the stored
  // ones.
  const config::VirtualDJConfig running = section ? section->Running() : cfg.VirtualDJ;
  s.VirtualDJHost = running.Host;
  s.VirtualDJPort = running.Port;
  s.VirtualDJPollMs = running.PollMs;
  s.VirtualDJHasToken = !running.AuthToken.empty();
  if (section) {
    const vdj::Detection d = section->LastDetection();
    s.VirtualDJPortSource = d.PortSource;
    s.VirtualDJTokenSource = d.TokenSource;
    s.VirtualDJPluginPath = d.PluginPath;
    s.VirtualDJPluginFound = d.PluginFound;
  }
  s.MixxxPortName = cfg.Mixxx.PortName;
  s.MixxxDeckCount = cfg.Mixxx.DeckCount;
  s.MIDIPortName = cfg.MIDI.PortName;
  s.MIDIDeckCount = cfg.MIDI.DeckCount;
  s.MIDIChannel = cfg.MIDI.Channel;
  s.MIDIPitchRangePercent = cfg.MIDI.PitchRangePercent;
  s.MIDISoftware = cfg.MIDI.Software;
  s.MIDILibraryPath = cfg.MIDI.LibraryPath;

  if (mgr_) {
    // Library and playlist status come only from an active MIDI adapter. The cast also gives null
    // when no adapter is active, so that case skips the block too.
    if (auto midi = std::dynamic_pointer_cast<adapters::midi::Adapter>(mgr_->Active())) {
      const auto lib = midi->LibraryStatus(ctx);
      // The configured path set above stays in place unless the adapter reports one of its own.
      if (!lib.Path.empty()) {
        s.MIDILibraryPath = lib.Path;
        s.MIDILibraryTracks = lib.Tracks;
      }
      if (lib.Err) s.MIDILibraryError = lib.Err->message();
      const auto pl = midi->PlaylistStatus(ctx);
      s.MIDIPlaylistName = pl.Name;
      s.MIDIPlaylistFound = pl.Found;
      for (const auto& p : pl.Playlists) s.MIDIPlaylists.push_back(PlaylistInfo{p.Name, p.Tracks});
    }
  }

  // On failure s.MIDIOutputs stays unset, which becomes null in the JSON, and the error text goes
  // to MIDIError.
  if (auto outs = opts_.outputs()) {
    s.MIDIOutputs = std::move(*outs);
  } else {
    s.MIDIError = outs.error().message();
  }
  // A failed input listing shows only as null; MIDIError speaks for the outputs alone.
  if (auto ins = opts_.inputs()) s.MIDIInputs = std::move(*ins);

  s.MixxxMappingInstalled = adapters::mixxx::MappingInstalled();
  if (auto dir = adapters::mixxx::UserMappingDir()) s.MixxxMappingDir = *dir;

  s.TLSEnabled = cfg.TLS.Enabled;
  if (auto loc = opts_.location()) {
    s.AppLocation = loc->kind;
    s.AppPath = loc->path;
    s.AppAdvice = desktop::LocationAdvice(loc->kind);
    s.AutoStartBlocked = desktop::AutoStartBlocked(loc->kind);
  }
  s.LogPlayback = cfg.PlaybackLogging();
  s.AutoStartSupported = true;
  // Reports the actual login entry and not cfg.StartWithComputer, so a change made outside the
  // Bridge shows up.
  if (auto entry = opts_.loginEntry()) s.StartWithComputer = entry->enabled;

  // Has to come after the port, mapping and playlist members are filled, because the evaluation
  // reads them from s.
  s.Readiness = evaluateReadiness(cfg, s, opts_.cablesDir);
  return s;
}

// A refusal during validation leaves the stored configuration as it was. A failed save comes
// later: the new values are then already in cfg_, and the error returns before the adapters are
// reconfigured.
util::Status Store::Apply(const SettingsUpdate& update) {
  {
    // Held from the copy to the save. Without it, two updates could start from the same
    // configuration, one changing the port and one the channel, and the later store would lose the
    // earlier change.
    util::MutexLock writing(writeMu_);
    config::Config next = Snapshot();

    if (auto name = stripped(update.ActiveAdapter); !name.empty()) {
      // Without a manager no name can be checked, so any non-blank one is refused.
      if (!mgr_ || !mgr_->Has(name)) return util::fail("there is no " + util::quoted(name) + " adapter");
      next.ActiveAdapter = name;
    }
    if (auto st = validateVirtualDJ(next.VirtualDJ, update); !st) return st;
    if (auto st = validateMixxx(next.Mixxx, update); !st) return st;
    if (auto st = validateMIDI(next.MIDI, update); !st) return st;

    if (update.TLSEnabled) next.TLS.Enabled = *update.TLSEnabled;
    if (update.LogPlayback) next.LogPlayback = *update.LogPlayback;
    // Comes after all validation because it changes the system's login entry, which is not rolled
    // back: an update with a bad port is refused before this point.
    if (update.StartWithComputer) {
      if (auto st = ApplyAutoStart(*update.StartWithComputer); !st) return st;
      next.StartWithComputer = *update.StartWithComputer;
    }

    {
      // mu_ is released again before saving, so readers need not wait for the file to be written.
      util::MutexLock lock(mu_);
      cfg_ = next;
    }
    // The playback log follows the stored value at once, saved or not.
    if (update.LogPlayback) opts_.setPlaybackLogging(*update.LogPlayback);

    if (auto st = opts_.save(next); !st) {
      return std::unexpected(util::Error::wrap("could not save the settings file", st.error()));
    }
  }
  // The latest stored configuration: a writer that saved after this one is not undone.
  Reconfigure(Snapshot());
  return {};
}

// Installs the djay mapping when the MIDI adapter is configured with djay, and the Mixxx mapping
// in every other case. The djay branch may also change, save and apply the configuration, which is
// why it runs under writeMu_.
util::Result<MappingInstall> Store::InstallMapping() {
  {
    util::MutexLock writing(writeMu_);
    config::Config cfg = Snapshot();
    if (cfg.ActiveAdapter == "midi" && cfg.MIDI.Software == "djay") {
      djaymap::Config m;
      // Uses the port's listed name where one matches, and the configured name otherwise.
      m.EndpointName = ResolvedPortName(cfg.MIDI.PortName);
      m.DeckCount = cfg.MIDI.DeckCount;
      m.Channel = cfg.MIDI.Channel;
      m.Version = opts_.version;
      m.LibraryControls = true;
      m.FeedbackOutputs = true;
      auto file = djaymap::Install(m);
      if (!file) return std::unexpected(file.error());
      // Install yields the path of the file, while the result names the folder that contains it.
      MappingInstall done{platform::utf8Path(platform::fsPath(*file).parent_path()), std::string(kDjayNote)};
      // With the feedback port already right there is nothing to store, save or reconfigure.
      if (cfg.MIDI.FeedbackPortName == cfg.MIDI.PortName) return done;
      cfg.MIDI.FeedbackPortName = cfg.MIDI.PortName;
      {
        util::MutexLock lock(mu_);
        cfg_ = cfg;
      }
      if (auto st = opts_.save(cfg); !st) {
        return std::unexpected(util::Error::wrap("mapping installed, but the feedback port could not be saved",
                                                 st.error()));
      }
      // Released before the adapters are touched, so other writers do not wait for a reconnect;
      // Apply gets the same effect by closing its block first.
      writing.unlock();
      Reconfigure(Snapshot());
      return done;
    }
  }
  // Runs outside writeMu_, since this branch does not change the configuration.
  auto dir = adapters::mixxx::InstallMapping();
  if (!dir) return std::unexpected(dir.error());
  return MappingInstall{*dir, std::string(kMixxxNote)};
}

// Gives every adapter its new settings first, then switches to the configured one if needed and
// connects it. Failures are logged and not returned, so Apply can succeed although the adapter did
// not connect.
void Store::Reconfigure(const config::Config& cfg) {
  if (!mgr_) return;
  const auto section = vdjSection();
  for (const auto& adapter : mgr_->All()) {
    if (auto v = std::dynamic_pointer_cast<vdj::Adapter>(adapter)) {
      config::VirtualDJConfig running = cfg.VirtualDJ;
      // The adapter receives the section's merged values in place of the stored ones.
      if (section) running = section->Apply(log_, cfg.VirtualDJ).merged;
      v->Reconfigure(running);
    } else if (auto m = std::dynamic_pointer_cast<adapters::mixxx::Adapter>(adapter)) {
      // A failure is only logged, so the remaining adapters still get their settings.
      if (auto st = m->Reconfigure(cfg.Mixxx); !st) {
        log_.debug("settings_reconfigure_failed", {{"adapter", adapter->Name()}, {"err", st.error()}});
      }
    } else if (auto midi = std::dynamic_pointer_cast<adapters::midi::Adapter>(adapter)) {
      if (auto st = midi->Reconfigure(cfg.MIDI); !st) {
        log_.debug("settings_reconfigure_failed", {{"adapter", adapter->Name()}, {"err", st.error()}});
      }
    }
  }
  auto active = mgr_->Active();
  if (!active || active->Name() != cfg.ActiveAdapter) {
    // An unknown name leaves the running adapter alone rather than disconnected.
    if (!mgr_->Has(cfg.ActiveAdapter)) {
      log_.warn("settings_adapter_not_found", {{"requested", cfg.ActiveAdapter}});
      return;
    }
    // The old adapter is disconnected before the selection moves on; its result is ignored so that
    // a failed disconnect cannot block the switch.
    if (active) (void)active->Disconnect(util::Context());
    mgr_->Select(cfg.ActiveAdapter);
    active = mgr_->Active();
    if (!active) return;
  }
  // Also reached when the active adapter stays the same, so Connect is called after each change of
  // settings.
  if (auto st = active->Connect(util::Context()); !st) {
    log_.warn("settings_connect_failed", {{"adapter", active->Name()}, {"err", st.error()}});
    return;
  }
  log_.info("settings_applied", {{"adapter", active->Name()}});
}

// Switching off needs no location and so works wherever the Bridge runs from. Switching on
// registers the current path, so places the program should be moved from and temporary builds are
// refused first; an entry for such a path could point to nothing at the next login.
util::Status Store::ApplyAutoStart(bool on) {
  if (!on) return opts_.disableLogin();
  auto loc = opts_.location();
  if (!loc) {
    return std::unexpected(util::Error::wrap("could not work out where the Bridge is running from", loc.error()));
  }
  if (auto advice = desktop::LocationAdvice(loc->kind); !advice.empty()) {
    return util::fail("move the Bridge to Applications first \xE2\x80\x94 " + advice);
  }
  if (opts_.ephemeral(loc->path)) {
    return util::fail("this is a temporary development build (" + loc->path +
                      "); start-at-login needs the installed app");
  }
  return opts_.enableLogin(loc->path);
}

// Falls back to the given name when the ports cannot be listed or none matches, so the caller gets
// a name either way.
std::string Store::ResolvedPortName(const std::string& name) {
  auto outs = opts_.outputs();
  if (!outs) return name;
  return resolveAmong(*outs, name);
}

}  // namespace bridge::settings
