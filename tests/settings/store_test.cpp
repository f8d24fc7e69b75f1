// The settings store: every validation rule with its text, what an update keeps
// and clears, saving, reconnecting, start at login, the live look-ups of the
// record, mapping installs, and two writers at once.
#include "settings/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>
#include <thread>

#include "adapters/mock/mock.h"
#include "adapters/mixxx/protocol.h"
#include "config/config.h"
#include "core/bus.h"
#include "core/manager.h"
#include "desktop/autostart_xdg.h"
#include "djaymap/djaymap.h"
#include "platform/env.h"

namespace bridge::settings {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Members are initialised in declaration order, so name_ has to stay declared before old_, which
  // reads it. The old value is taken before the new one is set.
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)), old_(platform::getEnv(name_)) {
    platform::setEnv(name_, value);
  }
  ~ScopedEnv() {
    // A variable that was unset is removed again, not left behind as an empty one, since programs
    // can tell the two apart.
    if (old_) {
      platform::setEnv(name_, *old_);
    } else {
      platform::unsetEnv(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Returns the bytes unchanged, and an empty string when the file cannot be opened.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a private directory, a connected mock adapter and hooks in place of the real
// MIDI ports and program location. A test first adjusts cfg and opts, then calls make, and
// compares the store's memory (Snapshot) with its file (saved).
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs apart. The remove_all below clears
    // leftovers of an earlier run that had the same id.
    dir = fs::temp_directory_path() / ("bellwick-settings-" + std::to_string(platform::processId()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "config");
    // These variables steer the autostart entry and the mapping folders into the test's directory,
    // so a run leaves the user's own files alone.
    env.emplace_back("XDG_CONFIG_HOME", (dir / "xdg").string());
    env.emplace_back("LOCALAPPDATA", (dir / "local").string());
    env.emplace_back("HOME", (dir / "home").string());
    mgr->Register(mock);
    ASSERT_TRUE(mgr->Select("mock"));
    // The mock starts out connected, so a test that wants to see a reconnect has to disconnect it
    // first.
    ASSERT_TRUE(mock->Connect(util::Context()));
    cfg.SetDir((dir / "config").string());
    cfg.ActiveAdapter = "mock";
    cfg.VirtualDJ.AuthToken = "secret-token";
    cfg.MIDI.Software = "djay";
    cfg.MIDI.LibraryPath = "/music/djay";
    cfg.MIDI.PlaylistName = "Gig";
    // The hooks read the fixture's members when called, so a test can change outputs, outputsErr
    // or location after make and the same store sees it.
    opts.outputs = [this]() -> util::Result<std::vector<std::string>> {
      if (!outputsErr.empty()) return util::fail(outputsErr);
      return outputs;
    };
    // The inputs ignore outputsErr, so a simulated listing failure concerns the outputs alone.
    opts.inputs = [this]() -> util::Result<std::vector<std::string>> { return outputs; };
    opts.location = [this]() -> util::Result<desktop::Location> { return location; };
    // The member starts at -1, so a 0 proves that the store called the hook with false, not just
    // that nothing happened.
    opts.setPlaybackLogging = [this](bool on) { playbackSwitch = on ? 1 : 0; };
    opts.version = "1.2.3";
  }
  void TearDown() override {
    // The store goes first, so that it no longer exists when its directory is deleted.
    store.reset();
    fs::remove_all(dir);
  }

  // May be called again after a change to cfg or opts. The new store replaces the old one, so a
  // reference from an earlier call must not be used any more.
  Store& make() {
    store = std::make_unique<Store>(cfg, mgr, log::Logger(), opts);
    return *store;
  }
  // Loads the settings anew from disk, so a check on the result proves what was written and not
  // what the store remembers.
  config::Config saved() {
    auto loaded = config::Load((dir / "config").string(), config::LoadOptions{.attempts = 1});
    EXPECT_TRUE(loaded.ok());
    return loaded.config;
  }
  // A failed capabilities query counts as not connected.
  bool mockConnected() {
    auto caps = mock->Capabilities(util::Context());
    return caps && caps->Connected;
  }

  fs::path dir;
  // A list builds each ScopedEnv in place and does not move it when it grows. A vector could copy
  // elements, and the destructor of a copy would put the old value back too early.
  std::list<ScopedEnv> env;
  std::shared_ptr<core::Bus> bus = std::make_shared<core::Bus>();
  std::shared_ptr<core::Manager> mgr = std::make_shared<core::Manager>(bus, "1.2.3");
  std::shared_ptr<adapters::mock::Mock> mock = std::make_shared<adapters::mock::Mock>();
  config::Config cfg;
  StoreOptions opts;
  std::vector<std::string> outputs = {"Bellwick Loopback"};
  std::string outputsErr;
  desktop::Location location{"other", "/opt/bellwick/bellwick-bridge"};
  int playbackSwitch = -1;
  std::unique_ptr<Store> store;
};

// An update that DecodeUpdate refuses is recorded as a failure with its text, and an empty update
// is returned.
SettingsUpdate decode(const std::string& text) {
  auto j = util::parseJson(text);
  EXPECT_TRUE(j) << text;
  auto u = DecodeUpdate(*j);
  EXPECT_TRUE(u) << text;
  return u ? *u : SettingsUpdate{};
}

TEST_F(StoreTest, ValidationRulesAndTheirTexts) {
  // The escaped bytes are the UTF-8 form of a long dash. The texts are compared byte for byte, so
  // they must match the store's message exactly.
  const std::string pitch = "the pitch range must be between 1% and 100% \xE2\x80\x94 match what your DJ software is set to";
  struct Case {
    std::string update;
    std::string err;  // empty: accepted
  };
  // The cases run in order on one store, so accepted values build up. The last accepted value of
  // each setting is what the checks on the saved file below expect, such as a poll interval of
  // 5000 after 50.
  const std::vector<Case> cases = {
      {R"({"activeAdapter":"serato"})", R"(there is no "serato" adapter)"},
      {R"({"activeAdapter":" mock "})", ""},
      {R"({"virtualdjPort":65536})", "the VirtualDJ port must be between 1 and 65535"},
      {R"({"virtualdjPort":-1})", "the VirtualDJ port must be between 1 and 65535"},
      {R"({"virtualdjPort":65535})", ""},
      {R"({"virtualdjPollMs":49})", "the VirtualDJ poll interval must be between 50 and 5000 ms"},
      {R"({"virtualdjPollMs":5001})", "the VirtualDJ poll interval must be between 50 and 5000 ms"},
      {R"({"virtualdjPollMs":50})", ""},
      {R"({"virtualdjPollMs":5000})", ""},
      {R"({"mixxxDeckCount":1})", "Mixxx deck count must be 2, 3 or 4"},
      {R"({"mixxxDeckCount":5})", "Mixxx deck count must be 2, 3 or 4"},
      {R"({"midiDeckCount":5})", "MIDI deck count must be 2, 3 or 4"},
      {R"({"midiChannel":17})", "the MIDI channel must be between 1 and 16"},
      {R"({"midiChannel":16})", ""},
      {R"({"midiPitchRangePercent":0.5})", pitch},
      {R"({"midiPitchRangePercent":100.5})", pitch},
      {R"({"midiPitchRangePercent":100})", ""},
      {R"({"midiSoftware":"virtualdj"})", R"(unknown DJ software "virtualdj")"},
      {R"({"midiSoftware":" Serato"})", ""},
  };
  Store& s = make();
  for (const auto& c : cases) {
    // Taken anew for each case, because accepted updates before it have changed the settings.
    const config::Config before = s.Snapshot();
    auto st = s.Apply(decode(c.update));
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.update << ": " << (st ? "" : st.error().message());
    } else {
      ASSERT_FALSE(st) << c.update;
      EXPECT_EQ(st.error().message(), c.err) << c.update;
      EXPECT_EQ(s.Snapshot(), before) << c.update << " changed the stored settings";
    }
  }
  // A refused update in the middle of a valid one changes nothing anywhere.
  const auto file = readFile(dir / "config" / "config.json");
  // The host is valid and channel 0 means "keep", but deck count 9 is refused. The host must
  // therefore not be stored either, which shows that the whole update is checked before any of it
  // is applied.
  auto st = s.Apply(decode(R"({"virtualdjHost":"10.0.0.9","midiChannel":0,"mixxxDeckCount":9})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(s.Snapshot().VirtualDJ.Host, "127.0.0.1");
  EXPECT_EQ(readFile(dir / "config" / "config.json"), file);

  const config::Config got = saved();
  EXPECT_EQ(got.VirtualDJ.Port, 65535);
  EXPECT_EQ(got.VirtualDJ.PollMs, 5000);
  EXPECT_EQ(got.MIDI.Channel, 16);
  EXPECT_EQ(got.MIDI.PitchRangePercent, 100);
  // The update said " Serato": the name is stored without the space and in lower case.
  EXPECT_EQ(got.MIDI.Software, "serato");
}

TEST_F(StoreTest, ZeroAndEmptyKeepWhatIsStored) {
  Store& s = make();
  ASSERT_TRUE(s.Apply(decode(R"({"virtualdjPort":0,"virtualdjPollMs":0,"virtualdjToken":"  ","virtualdjHost":"",
                                 "midiPitchRangePercent":0,"midiChannel":0,"mixxxPortName":" "})")));
  const config::Config got = s.Snapshot();
  EXPECT_EQ(got.VirtualDJ, cfg.VirtualDJ);
  EXPECT_EQ(got.VirtualDJ.AuthToken, "secret-token");
  // SetUp sets neither this value nor the port name below, so both are the configuration's
  // defaults.
  EXPECT_EQ(got.MIDI.PitchRangePercent, 8);
  EXPECT_EQ(got.Mixxx.PortName, "Bellwick");
}

// For these three settings an empty string is an order to clear. That differs from the host and
// the token, where empty means "keep", so the update has to tell absent from empty.
TEST_F(StoreTest, SoftwareLibraryAndPlaylistAbsentKeepPresentReplaceEmptyClear) {
  Store& s = make();
  // Absent: the DJ's setup stays.
  ASSERT_TRUE(s.Apply(decode(R"({"midiChannel":3})")));
  EXPECT_EQ(s.Snapshot().MIDI.Software, "djay");
  EXPECT_EQ(s.Snapshot().MIDI.LibraryPath, "/music/djay");
  EXPECT_EQ(s.Snapshot().MIDI.PlaylistName, "Gig");
  EXPECT_EQ(saved().MIDI.Software, "djay");
  // Present: replaces (stripped).
  ASSERT_TRUE(s.Apply(decode(R"({"midiLibraryPath":"  /other/lib ","midiPlaylistName":" Friday "})")));
  EXPECT_EQ(s.Snapshot().MIDI.LibraryPath, "/other/lib");
  EXPECT_EQ(s.Snapshot().MIDI.PlaylistName, "Friday");
  // Present and empty: clears.
  ASSERT_TRUE(s.Apply(decode(R"({"midiSoftware":"","midiLibraryPath":"","midiPlaylistName":""})")));
  const config::Config got = saved();
  EXPECT_EQ(got.MIDI.Software, "");
  EXPECT_EQ(got.MIDI.LibraryPath, "");
  EXPECT_EQ(got.MIDI.PlaylistName, "");
}

TEST_F(StoreTest, LogPlaybackAloneSavesSwitchesAndReconnects) {
  Store& s = make();
  // With the mock disconnected first, a connection seen after Apply can only come from Apply
  // itself.
  ASSERT_TRUE(mock->Disconnect(util::Context()));
  ASSERT_FALSE(mockConnected());
  ASSERT_TRUE(s.Apply(decode(R"({"logPlayback":false})")));
  EXPECT_EQ(playbackSwitch, 0);
  EXPECT_FALSE(saved().PlaybackLogging());
  EXPECT_TRUE(mockConnected());
  EXPECT_FALSE(s.Read().LogPlayback);
}

TEST_F(StoreTest, FailedSaveKeepsValuesInMemoryAndSkipsReconnect) {
  opts.save = [](const config::Config&) -> util::Status { return util::fail("disk full"); };
  Store& s = make();
  ASSERT_TRUE(mock->Disconnect(util::Context()));
  auto st = s.Apply(decode(R"({"midiChannel":9})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "could not save the settings file: disk full");
  // The new value is in memory although the caller got an error. Saving thus comes after storing
  // and before reconnecting, and a failure stops Apply between the two.
  EXPECT_EQ(s.Snapshot().MIDI.Channel, 9);
  EXPECT_FALSE(mockConnected());
}

TEST_F(StoreTest, StartWithComputer) {
  // A working copy: the login entry is written in the user's autostart folder.
  const fs::path program = dir / "opt" / "bellwick bridge";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  location = {"other", program.string()};
  // The program lies under the temporary folder, so this hook has to declare it a lasting install
  // for the login entry to be accepted.
  opts.ephemeral = [](std::string_view) { return false; };
  Store& s = make();
  ASSERT_TRUE(s.Apply(decode(R"({"startWithComputer":true})")));
  // The xdg folder is the one SetUp put into XDG_CONFIG_HOME.
  const fs::path entry = dir / "xdg" / "autostart" / "bellwick-bridge.desktop";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_TRUE(saved().StartWithComputer);
  EXPECT_TRUE(s.Read().StartWithComputer);
  // Reads the entry back through the desktop code. The program's name contains a space, so this
  // also shows that the path survives being written and parsed.
  auto e = desktop::EnabledAtLogin();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, program.string());
  ASSERT_TRUE(s.Apply(decode(R"({"startWithComputer":false})")));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(s.Read().StartWithComputer);
}

TEST_F(StoreTest, StartWithComputerRefusals) {
  struct Case {
    desktop::Location loc;
    bool ephemeral;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"disk-image", "/Volumes/Bellwick/Bellwick Bridge.app/Contents/MacOS/bellwick-bridge"},
       false,
       "move the Bridge to Applications first \xE2\x80\x94 The Bridge is running from the disk image, not from your "
       "Mac. Drag Bellwick Bridge into Applications, eject the image, and start it from there \xE2\x80\x94 otherwise "
       "it disappears the moment the image is ejected."},
      {{"other", "/work/build/bellwick-bridge"},
       true,
       "this is a temporary development build (/work/build/bellwick-bridge); start-at-login needs the installed "
       "app"},
  };
  for (const auto& c : cases) {
    location = c.loc;
    // The flag is copied into the lambda, because opts keeps the hook beyond this turn of the
    // loop.
    opts.ephemeral = [e = c.ephemeral](std::string_view) { return e; };
    Store& s = make();
    // The channel rides along to show that a refused login entry holds back the other, valid
    // changes too. The 1 expected below is the default.
    auto st = s.Apply(decode(R"({"startWithComputer":true,"midiChannel":4})"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_EQ(s.Snapshot().MIDI.Channel, 1) << "a refused login entry stores nothing";
    EXPECT_FALSE(fs::exists(dir / "xdg" / "autostart" / "bellwick-bridge.desktop"));
  }
  // The ephemeral hook of the last case still answers true here, yet the error expected is the one
  // about the location.
  opts.location = []() -> util::Result<desktop::Location> { return util::fail("no /proc"); };
  auto st = make().Apply(decode(R"({"startWithComputer":true})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "could not work out where the Bridge is running from: no /proc");
}

TEST_F(StoreTest, ReadReportsWhatIsFoundLive) {
  // No adapter of this name is registered. Read reports the stored choice as it is, while Adapters
  // lists only what the manager knows.
  cfg.ActiveAdapter = "mixxx";
  Store& s = make();
  Settings got = s.Read();
  EXPECT_EQ(got.ActiveAdapter, "mixxx");
  EXPECT_EQ(got.Adapters, std::vector<std::string>{"mock"});
  EXPECT_TRUE(got.VirtualDJHasToken);
  EXPECT_EQ(got.MIDISoftware, "djay");
  ASSERT_TRUE(got.MIDIOutputs);
  EXPECT_EQ(got.AppLocation, "other");
  EXPECT_TRUE(got.AppAdvice.empty());
  EXPECT_FALSE(got.MixxxMappingInstalled);
  EXPECT_EQ(got.MixxxMappingDir, (dir / "local" / "Mixxx" / "controllers").string());
  ASSERT_EQ(got.Readiness.size(), 4u);
  // The mapping check comes last and fails, because nothing has been installed into the fresh
  // folder yet.
  EXPECT_EQ(got.Readiness.back().ID, "mapping");
  EXPECT_EQ(got.Readiness.back().State, "fail");
  const util::Json j = ToJson(got);
  EXPECT_FALSE(j.contains("virtualdjToken"));
  // Searching the whole encoded text catches the token under any key, not just the one checked
  // above. Callers learn only whether a token is stored.
  EXPECT_EQ(util::encodeJson(j).find("secret-token"), std::string::npos);

  // Listing fails: outputs null, the reason shown, one readiness check.
  outputsErr = "midi: the ALSA sequencer cannot be opened";
  // The store is not rebuilt here: Read asks the hooks again on each call, so the changed
  // outputsErr shows at once.
  got = s.Read();
  EXPECT_FALSE(got.MIDIOutputs);
  EXPECT_EQ(got.MIDIError, outputsErr);
  EXPECT_TRUE(ToJson(got)["midiOutputs"].is_null());
  ASSERT_EQ(got.Readiness.size(), 1u);
  EXPECT_EQ(got.Readiness[0].Detail, outputsErr);

  // A disk image: advice and the start-at-login refusal are shown.
  location = {"disk-image", "/Volumes/B/bellwick-bridge"};
  got = s.Read();
  EXPECT_NE(got.AppAdvice.find("disk image"), std::string::npos);
  EXPECT_EQ(got.AutoStartBlocked,
            "Move the Bridge to Applications first \xE2\x80\x94 a login item pointing at a disk image cannot start.");
}

TEST_F(StoreTest, InstallMappingFitsTheSoftware) {
  // Any adapter but MIDI driving djay: the Mixxx mapping.
  cfg.ActiveAdapter = "virtualdj";
  Store& s = make();
  auto done = s.InstallMapping();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->dir, (dir / "local" / "Mixxx" / "controllers").string());
  EXPECT_EQ(done->note, kMixxxNote);
  EXPECT_TRUE(adapters::mixxx::MappingInstalled());

  // The MIDI adapter driving djay: djay's mapping for the full port name, and the
  // port saved as the feedback port.
  cfg.ActiveAdapter = "midi";
  // The configured name is only a part of the port's name in another case. The mapping is
  // installed for the full "Bellwick Loopback", found among the outputs, while the feedback port
  // is saved as configured, "bellwick".
  cfg.MIDI.PortName = "bellwick";
  // Left empty so that the value found afterwards must have been filled in by InstallMapping.
  cfg.MIDI.FeedbackPortName = "";
  // This call destroys the first store, so s is not used from here on.
  Store& d = make();
  done = d.InstallMapping();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->note, kDjayNote);
  EXPECT_TRUE(djaymap::Installed("Bellwick Loopback").installed);
  EXPECT_EQ(fs::path(djaymap::Installed("Bellwick Loopback").path).parent_path().string(), done->dir);
  EXPECT_EQ(d.Snapshot().MIDI.FeedbackPortName, "bellwick");
  EXPECT_EQ(saved().MIDI.FeedbackPortName, "bellwick");
}

// Each writer changes a different setting. If two applies could start from the same old settings,
// the later one would undo the other's change, and one of the values below would be missing.
TEST_F(StoreTest, ConcurrentAppliesKeepEveryChange) {
  Store& s = make();
  constexpr int kWriters = 8;
  std::vector<std::jthread> writers;
  std::atomic<int> failures{0};
  const std::vector<std::string> updates = {
      R"({"midiChannel":5})",        R"({"midiDeckCount":4})",     R"({"mixxxDeckCount":3})",
      R"({"virtualdjPollMs":300})",  R"({"virtualdjPort":9000})",  R"({"logPlayback":false})",
      R"({"tlsEnabled":true})",      R"({"midiPitchRangePercent":16})"};
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value, because the loop goes on changing i while the threads run.
    writers.emplace_back([&, i] {
      if (!s.Apply(decode(updates[static_cast<std::size_t>(i)]))) ++failures;
    });
  }
  // Destroying a jthread joins it, so all applies are finished before the checks. It must also
  // happen before failures and updates go out of scope, which the threads use by reference.
  writers.clear();
  EXPECT_EQ(failures.load(), 0);
  // Memory and file are both checked, since a save made from older settings would show only in the
  // file.
  for (const config::Config& got : {s.Snapshot(), saved()}) {
    EXPECT_EQ(got.MIDI.Channel, 5);
    EXPECT_EQ(got.MIDI.DeckCount, 4);
    EXPECT_EQ(got.Mixxx.DeckCount, 3);
    EXPECT_EQ(got.VirtualDJ.PollMs, 300);
    EXPECT_EQ(got.VirtualDJ.Port, 9000);
    EXPECT_FALSE(got.PlaybackLogging());
    EXPECT_TRUE(got.TLS.Enabled);
    EXPECT_EQ(got.MIDI.PitchRangePercent, 16);
  }
}

TEST(SettingsUpdate, DecodingRefusesWrongKinds) {
  // These cover a body that is not an object, values of the wrong type and a fractional port,
  // which is refused and not rounded.
  for (const char* bad : {R"([])", R"({"midiChannel":"5"})", R"({"logPlayback":"yes"})", R"({"midiSoftware":3})",
                          R"({"virtualdjPort":80.5})"}) {
    auto j = util::parseJson(bad);
    ASSERT_TRUE(j);
    auto u = DecodeUpdate(*j);
    ASSERT_FALSE(u) << bad;
    EXPECT_TRUE(u.error().is(kUnreadable));
  }
  // A null counts as absent, so it keeps the stored value, and an unknown key is ignored.
  auto u = DecodeUpdate(*util::parseJson(R"({"midiSoftware":null,"logPlayback":null,"extra":1})"));
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->MIDISoftware);
  EXPECT_FALSE(u->LogPlayback);
}

}  // namespace
}  // namespace bridge::settings
