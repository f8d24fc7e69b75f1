#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "util/json.h"

namespace bridge::config {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope (nullopt: removes it), then puts it back.
class EnvGuard {
 public:
  EnvGuard(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), saved_(platform::getEnv(name_)) {
    set(value);
  }
  ~EnvGuard() { set(saved_); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      platform::setEnv(name_, *v);
    } else {
      platform::unsetEnv(name_);
    }
  }
  std::string name_;
  std::optional<std::string> saved_;
};

// The variable naming the per-user configuration root.
#if defined(_WIN32)
constexpr const char* kConfigRootVar = "APPDATA";
#else
constexpr const char* kConfigRootVar = "XDG_CONFIG_HOME";
#endif
using namespace std::chrono_literals;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("config-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir() const { return dir_.string(); }
  std::string file() const { return (dir_ / "config.json").string(); }

  void writeConfig(std::string_view text) const {
    std::ofstream out(file(), std::ios::binary);
    out << text;
  }
  std::string readConfig() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Options whose waits return at once and are counted.
  LoadOptions countingOptions(std::vector<std::chrono::milliseconds>* waits) const {
    LoadOptions o;
    o.sleep = [waits](std::chrono::milliseconds d) {
      waits->push_back(d);
      return true;
    };
    return o;
  }

  LoadResult load(std::string_view text) {
    writeConfig(text);
    std::vector<std::chrono::milliseconds> waits;
    return Load(dir(), countingOptions(&waits));
  }

  fs::path dir_;
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAfterTenAttempts) {
  std::vector<std::chrono::milliseconds> waits;
  LoadResult r = Load(dir(), countingOptions(&waits));

  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(9, 500ms));  // none after the tenth
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->is(kNoConfig));
  const std::string readErr = "open " + file() + ": no such file or directory";
  EXPECT_EQ(r.error->message(), "no config file found; using defaults (" + readErr + ")");
  EXPECT_EQ(r.config.LoadError, readErr);
  EXPECT_FALSE(r.config.LoadedFromFile);
  EXPECT_EQ(r.config.DirOf(), dir());

  Config want;
  want.SetDir(dir());
  want.LoadError = readErr;
  EXPECT_EQ(r.config, want);
  EXPECT_TRUE(r.config.PlaybackLogging());
  EXPECT_EQ(r.config.AllowedOrigins,
            (std::vector<std::string>{"https://app.bellwick.com", "http://localhost:5060", "http://127.0.0.1:5060",
                                      "http://localhost:5050", "http://127.0.0.1:5050"}));
  EXPECT_TRUE(ErrNoConfig().is(kNoConfig));
  EXPECT_EQ(ErrNoConfig().message(), "no config file found; using defaults");
}

TEST_F(ConfigTest, FileThatAppearsDuringTheAttemptsIsRead) {
  int waits = 0;
  LoadOptions o;
  o.sleep = [&](std::chrono::milliseconds) {
    if (++waits == 3) writeConfig(R"({"activeAdapter":"midi"})");
    return true;
  };
  LoadResult r = Load(dir(), o);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(r.config.ActiveAdapter, "midi");
  EXPECT_TRUE(r.config.LoadedFromFile);
}

TEST_F(ConfigTest, CancelledWaitEndsTheAttempts) {
  std::stop_source stop;
  stop.request_stop();
  LoadOptions o;
  o.context = util::Context(stop.get_token());
  LoadResult r = Load(dir(), o);  // returns at once instead of after 4.5 s
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->is(kNoConfig));
}

TEST_F(ConfigTest, OtherReadErrorsEndAtOnceWithTheDefaults) {
#if defined(_WIN32)
  // A folder named config.json cannot be read, and is not missing (symbolic links
  // need extra rights on Windows).
  fs::create_directory(file());
#else
  // config.json that is a symbolic link to itself cannot be opened, and is not missing.
  fs::create_symlink("config.json", file());
#endif
  std::vector<std::chrono::milliseconds> waits;
  LoadResult r = Load(dir(), countingOptions(&waits));
  EXPECT_TRUE(waits.empty());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error->is(kNoConfig));
  EXPECT_NE(r.error->message().find(file()), std::string::npos);
  EXPECT_TRUE(r.config.LoadError.empty());
  EXPECT_FALSE(r.config.LoadedFromFile);
  Config want;
  want.SetDir(dir());
  EXPECT_EQ(r.config, want);
}

TEST_F(ConfigTest, PartialFileKeepsEveryOtherDefault) {
  LoadResult r = load(R"({"activeAdapter":"mixxx"})");
  ASSERT_TRUE(r.ok());
  Config want;
  want.SetDir(dir());
  want.ActiveAdapter = "mixxx";
  want.LoadedFromFile = true;
  want.VirtualDJ.IncludeStreaming = true;  // healed from absent
  EXPECT_EQ(r.config, want);
}

TEST_F(ConfigTest, ByteOrderMarkIsIgnored) {
  const std::string body = R"({"port":18000,"midi":{"channel":5}})";
  LoadResult plain = load(body);
  LoadResult marked = load("\xEF\xBB\xBF" + body);
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(marked.ok()) << marked.error->message();
  EXPECT_EQ(marked.config, plain.config);
  EXPECT_EQ(marked.config.Port, 18000);
  EXPECT_EQ(marked.config.MIDI.Channel, 5);
}

TEST_F(ConfigTest, ValuesThatWouldBreakTheProgramAreHealed) {
  LoadResult r = load(R"({
    "port": 0, "allowedOrigins": [], "activeAdapter": "", "queueWindow": 0,
    "virtualdj": {"port": 0, "pollMs": 0},
    "mixxx": {"portName": "", "deckCount": 0, "helloTimeoutMs": 0},
    "midi": {"portName": "", "deckCount": 0, "channel": 0, "continuousDeck": -3, "pitchRangePercent": 0}
  })");
  ASSERT_TRUE(r.ok()) << r.error->message();
  const Config& c = r.config;
  EXPECT_EQ(c.Port, 17321);
  EXPECT_EQ(c.AllowedOrigins, DefaultAllowedOrigins());
  EXPECT_EQ(c.QueueWindow, 4);
  EXPECT_EQ(c.VirtualDJ.IncludeStreaming, true);
  EXPECT_EQ(c.Mixxx.PortName, "Bellwick");
  EXPECT_EQ(c.Mixxx.DeckCount, 2);
  EXPECT_EQ(c.MIDI.PortName, "Bellwick");
  EXPECT_EQ(c.MIDI.DeckCount, 2);
  EXPECT_EQ(c.MIDI.Channel, 1);
  EXPECT_EQ(c.MIDI.ContinuousDeck, 1);
  EXPECT_EQ(c.MIDI.PitchRangePercent, 8);
  // Passed on as they are.
  EXPECT_EQ(c.ActiveAdapter, "");
  EXPECT_EQ(c.VirtualDJ.Port, 0);
  EXPECT_EQ(c.VirtualDJ.PollMs, 0);
  EXPECT_EQ(c.Mixxx.HelloTimeoutMs, 0);
}

TEST_F(ConfigTest, NullsAndUnknownMembersLeaveTheDefaults) {
  LoadResult r = load(R"({"port": null, "future": {"x": 1}, "virtualdj": null,
                          "logPlayback": null, "midi": {"software": null, "extra": [1, 2]}})");
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.config.Port, 17321);
  EXPECT_EQ(r.config.VirtualDJ.Host, "127.0.0.1");
  EXPECT_FALSE(r.config.LogPlayback.has_value());
  EXPECT_TRUE(r.config.PlaybackLogging());
  EXPECT_EQ(r.config.MIDI.Software, "");
}

TEST_F(ConfigTest, DamagedFilesAreRefused) {
  const char* cases[] = {
      "",
      "\xEF\xBB\xBF",
      "not json",
      R"({"port": 17321,)",
      "[1, 2]",
      "\"text\"",
      R"({"port": "17321"})",
      R"({"port": 1.5})",
      R"({"port": 99999999999})",
      R"({"port": -99999999999})",
      R"({"allowedOrigins": "http://x"})",
      R"({"allowedOrigins": [1]})",
      R"({"startWithComputer": "yes"})",
      R"({"logPlayback": 1})",
      R"({"virtualdj": []})",
      R"({"virtualdj": {"includeStreaming": "no"}})",
      R"({"mixxx": {"deckCount": {}}})",
      R"({"midi": {"pitchRangePercent": "8"}})",
      R"({"tls": {"enabled": 1}})",
  };
  for (const char* text : cases) {
    LoadResult r = load(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error->is(kInvalidConfig)) << text << " -> " << r.error->message();
    EXPECT_FALSE(r.error->is(kNoConfig)) << text;
    EXPECT_TRUE(r.error->message().starts_with("parse " + file() + ": ")) << r.error->message();
  }
  EXPECT_EQ(load(R"({"midi": {"channel": true}})").error->message(),
            "parse " + file() + ": \"midi.channel\" must be a whole number");
}

TEST_F(ConfigTest, SavedFileListsMembersInOrder) {
  LoadResult r = load("{}");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.config.Save());
  EXPECT_EQ(readConfig(), R"({
  "port": 17321,
  "allowedOrigins": [
    "https://app.bellwick.com",
    "http://localhost:5060",
    "http://127.0.0.1:5060",
    "http://localhost:5050",
    "http://127.0.0.1:5050"
  ],
  "activeAdapter": "virtualdj",
  "startWithComputer": false,
  "logPlayback": true,
  "queueWindow": 4,
  "virtualdj": {
    "host": "127.0.0.1",
    "port": 8082,
    "authToken": "",
    "pollMs": 200,
    "includeStreaming": true
  },
  "mixxx": {
    "portName": "Bellwick",
    "deckCount": 2,
    "helloTimeoutMs": 3000
  },
  "midi": {
    "portName": "Bellwick",
    "deckCount": 2,
    "channel": 1,
    "pitchRangePercent": 8.0,
    "continuousDeck": 1
  },
  "tls": {
    "enabled": false
  }
}
)");
#if !defined(_WIN32)  // no mode bits there: the user's profile folder keeps others out
  EXPECT_EQ(platform::fileMode(file()), 0600u);
#endif
  // Only config.json is left in the folder: no temporary file remains.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, PlaybackLoggingSwitchSurvivesSaving) {
  struct Case {
    const char* file;
    const char* savedMember;  // nullptr: left out
    bool logging;
  } cases[] = {
      {R"({"logPlayback": false})", R"("logPlayback": false)", false},
      {R"({"logPlayback": true})", R"("logPlayback": true)", true},
      {R"({})", R"("logPlayback": true)", true},
      {R"({"logPlayback": null})", nullptr, true},
  };
  for (const auto& c : cases) {
    LoadResult r = load(c.file);
    ASSERT_TRUE(r.ok()) << c.file;
    EXPECT_EQ(r.config.PlaybackLogging(), c.logging) << c.file;
    ASSERT_TRUE(r.config.Save());
    const std::string saved = readConfig();
    if (c.savedMember != nullptr) {
      EXPECT_NE(saved.find(c.savedMember), std::string::npos) << c.file;
    } else {
      EXPECT_EQ(saved.find("logPlayback"), std::string::npos) << c.file;
    }
    EXPECT_EQ(Load(dir()).config.PlaybackLogging(), c.logging) << c.file;
  }
}

TEST_F(ConfigTest, EverySettingRoundTrips) {
  Config c;
  c.SetDir(dir());
  c.Port = 18001;
  c.AllowedOrigins = {"https://venue.example"};
  c.ActiveAdapter = "midi";
  c.StartWithComputer = true;
  c.LogPlayback = false;
  c.QueueWindow = 7;
  c.VirtualDJ = {"10.0.0.2", 8090, "tok", 150, {"C:\\db.xml", "/a/b \"q\".xml"}, false};
  c.Mixxx = {"Loop A", "Loop B", 4, 2500, "/m/mixxxdb.sqlite"};
  c.MIDI = {"Port X", 4, 16, 6.5, "djay", "Feedback", 2, "/q.m3u", "/lib", " Venue list "};
  c.TLS.Enabled = true;
  ASSERT_TRUE(c.Save());

  const std::string saved = readConfig();
  EXPECT_EQ(saved.find("LoadError"), std::string::npos);
  EXPECT_EQ(saved.find("LoadedFromFile"), std::string::npos);
  EXPECT_EQ(saved.find("{\n  \"port\": 18001,"), 0u);
  EXPECT_NE(saved.find("\"tls\": {\n    \"enabled\": true\n  }\n}\n"), std::string::npos);

  LoadResult back = Load(dir());
  ASSERT_TRUE(back.ok());
  Config want = c;
  want.LoadedFromFile = true;
  EXPECT_EQ(back.config, want);
  EXPECT_EQ(back.config.MIDI.Playlist(), "Venue list");
}

TEST_F(ConfigTest, SaveWithoutFolderUsesTheConfigurationFolder) {
  Config c;
  c.Port = 18002;
  util::Status status = util::ok();
  {
    EnvGuard root(kConfigRootVar, dir());
    status = c.Save();
  }
  ASSERT_TRUE(status) << status.error().message();
  const fs::path folder = dir_ / "Bellwick" / "Bridge";
#if !defined(_WIN32)
  EXPECT_EQ(platform::fileMode(folder.string()), 0700u);
  EXPECT_EQ(platform::fileMode((dir_ / "Bellwick").string()), 0700u);
#endif
  LoadResult back = Load(folder.string());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.config.Port, 18002);
}

#if defined(_WIN32)
TEST_F(ConfigTest, DirIsUnderTheRoamingApplicationData) {
  EnvGuard root("APPDATA", dir());
  auto d = Dir();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, (dir_ / "Bellwick" / "Bridge").string());
  EXPECT_TRUE(fs::is_directory(*d));
}
#else
TEST_F(ConfigTest, DirFollowsXdgThenHome) {
  const char* oldX = std::getenv("XDG_CONFIG_HOME");
  const char* oldH = std::getenv("HOME");
  const std::string savedX = oldX != nullptr ? oldX : "", savedH = oldH != nullptr ? oldH : "";
  ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  auto viaXdg = Dir();
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  auto viaHome = Dir();
  if (oldX != nullptr) ::setenv("XDG_CONFIG_HOME", savedX.c_str(), 1);
  if (oldH != nullptr) {
    ::setenv("HOME", savedH.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(viaXdg);
  ASSERT_TRUE(viaHome);
  EXPECT_EQ(*viaXdg, (dir_ / "xdg" / "Bellwick" / "Bridge").string());
  EXPECT_EQ(*viaHome, (dir_ / "home" / ".config" / "Bellwick" / "Bridge").string());
  EXPECT_EQ(platform::fileMode(*viaXdg), 0700u);
  EXPECT_EQ(platform::fileMode(*viaHome), 0700u);
}
#endif

TEST_F(ConfigTest, ConcurrentSavesNeverTearTheFile) {
  constexpr int kThreads = 8;
  constexpr int kSaves = 25;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        Config c;
        c.SetDir(dir());
        c.ActiveAdapter = "adapter-" + std::to_string(t);
        // Records of different lengths make a torn or mixed file show.
        c.AllowedOrigins.assign(static_cast<std::size_t>(t + 1), "https://origin-" + std::to_string(t) + ".example");
        for (int i = 0; i < kSaves; ++i) {
          c.QueueWindow = i + 1;
          EXPECT_TRUE(c.Save());
        }
      });
    }
  }
  LoadResult r = Load(dir());
  ASSERT_TRUE(r.ok()) << r.error->message();
  const std::string& name = r.config.ActiveAdapter;
  ASSERT_TRUE(name.starts_with("adapter-"));
  const int t = std::stoi(name.substr(8));
  EXPECT_EQ(r.config.AllowedOrigins.size(), static_cast<std::size_t>(t + 1));
  EXPECT_EQ(r.config.QueueWindow, kSaves);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(MIDIConfigTest, PlaylistFallsBackToBellwick) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"", "Bellwick"}, {"  \t", "Bellwick"}, {" Friday set\n", "Friday set"}, {"A", "A"}};
  for (const auto& c : cases) {
    MIDIConfig m;
    m.PlaylistName = c.name;
    EXPECT_EQ(m.Playlist(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace bridge::config
