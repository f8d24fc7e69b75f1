#include "adapters/virtualdj/plugin_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.h"
#include "util/clock.h"

namespace bridge::adapters::virtualdj {
namespace {

namespace fs = std::filesystem;

// UTF-16LE bytes of ASCII or two-byte UTF-8 text (enough for the fixtures).
std::string utf16(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    unsigned unit = c;
    if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      unit = ((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
      ++i;
    }
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  }
  return out;
}

const std::string kLines = "[Network Control]\r\nhttpport=921F0000\r\nauthtoken=s3cr\xC3\xA9t\r\n";

TEST(PluginFile, FourEncodingsGiveTheSameValues) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-16LE with byte-order mark", "\xFF\xFE" + utf16(kLines)},
      {"UTF-16LE without byte-order mark", utf16(kLines)},
      {"UTF-8 with byte-order mark", "\xEF\xBB\xBF" + kLines},
      {"UTF-8", kLines},
  };
  for (const auto& c : cases) {
    const PluginINI ini = parsePluginINI(decodeINI(c.bytes));
    EXPECT_EQ(ini.port, 8082) << c.name;
    EXPECT_EQ(ini.token, "s3cr\xC3\xA9t") << c.name;
  }
}

TEST(PluginFile, UTF16Units) {
  // A zero unit is skipped, a lone surrogate becomes U+FFFD, an odd last byte is dropped.
  EXPECT_EQ(utf16LEToString(std::string("a\0\0\0b\0", 6)), "ab");
  EXPECT_EQ(utf16LEToString(std::string("\x3D\xD8x\0", 4)), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf16LEToString(std::string("\x3D\xD8\x00\xDE", 4)), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf16LEToString(std::string("a\0b", 3)), "a");
  EXPECT_EQ(utf16LEToString(std::string("\xAC\x20", 2)), "\xE2\x82\xAC");
  EXPECT_EQ(decodeINI(""), "");
  EXPECT_EQ(decodeINI(std::string("\0a", 2)), std::string("\0a", 2));
}

TEST(PluginFile, Port) {
  struct Case {
    const char* value;
    std::optional<int> want;
  } cases[] = {
      {"921F0000", 8082},  {"8080", 8080},     {"00001F92", std::nullopt}, {"0", std::nullopt},
      {"65535", 65535},    {"65536", std::nullopt}, {"FFFF0000", 65535},  {"12345678", std::nullopt},
      {"abc", std::nullopt}, {"-1", std::nullopt},  {"+8090", 8090},      {"80 80", std::nullopt},
      {"", std::nullopt},  {"921f0000", 8082},  {"0100000G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePluginPort(c.value), c.want) << c.value;
}

TEST(PluginFile, KeyRules) {
  struct Case {
    const char* name;
    std::string text;
    PluginINI want;
  } cases[] = {
      {"comments, sections and lines without =", "; httpport=1\n# auth=x\n[auth=y]\nhttpport\nauthtoken = t\n",
       {0, "t"}},
      {"keys with spaces and capitals", "HTTP Port = 8090\nAuth Token = \"tok\"\n", {8090, "tok"}},
      {"empty values are ignored", "httpport=\nauthtoken=\"\"\nauthtoken=real\n", {0, "real"}},
      {"a port key that gives no port leaves room for a later one", "httpport=99999\nhttpport2=8091\n",
       {8091, ""}},
      {"the first port wins", "httpport=8091\nhttpport=8092\n", {8091, ""}},
      {"the first token wins", "authtoken=one\nauth=two\n", {0, "one"}},
      {"a port key is never a token", "authhttpport=8093\n", {8093, ""}},
      {"the token is kept as written", "authtoken= a b=c \n", {0, "a b=c"}},
      {"CR LF lines", "httpport=921F0000\r\nauthtoken=t\r\n", {8082, "t"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePluginINI(c.text), c.want) << c.name;
}

config::VirtualDJConfig section(int port, std::string token) {
  config::VirtualDJConfig c;
  c.Port = port;
  c.AuthToken = std::move(token);
  return c;
}

TEST(Merge, Table) {
  struct Case {
    const char* name;
    int cfgPort;
    const char* cfgToken;
    int pluginPort;
    const char* pluginToken;
    int wantPort;
    const char* portSource;
    const char* wantToken;
    const char* tokenSource;
  } cases[] = {
      {"a chosen port wins", 9100, "", 8090, "", 9100, "config", "", "missing"},
      {"the default port counts as not chosen", 8082, "", 8090, "", 8090, "plugin", "", "missing"},
      {"no port anywhere", 0, "", 0, "", 8082, "default", "", "missing"},
      {"the default and no plugin port", 8082, "", 0, "", 8082, "default", "", "missing"},
      {"port 0 takes the plugin's", 0, "", 8095, "", 8095, "plugin", "", "missing"},
      {"a configured token wins", 8082, "mine", 0, "theirs", 8082, "default", "mine", "config"},
      {"the plugin's token", 9100, "", 0, "theirs", 9100, "config", "theirs", "plugin"},
      {"a blank token is no token", 9100, "  ", 0, "theirs", 9100, "config", "theirs", "plugin"},
  };
  for (const auto& c : cases) {
    PluginValues plugin;
    plugin.path = "/p/native_Network Control.ini";
    plugin.port = c.pluginPort;
    plugin.token = c.pluginToken;
    config::VirtualDJConfig cfg = section(c.cfgPort, c.cfgToken);
    cfg.Host = "10.0.0.2";
    cfg.PollMs = 150;
    cfg.DatabasePaths = {"D:\\database.xml"};
    cfg.IncludeStreaming = false;
    const Detected d = resolveVirtualDJ(plugin, cfg);
    EXPECT_EQ(d.merged.Port, c.wantPort) << c.name;
    EXPECT_EQ(d.detection.PortSource, c.portSource) << c.name;
    EXPECT_EQ(d.merged.AuthToken, c.wantToken) << c.name;
    EXPECT_EQ(d.detection.TokenSource, c.tokenSource) << c.name;
    EXPECT_EQ(d.detection.PluginFound, c.pluginPort > 0 || *c.pluginToken != 0) << c.name;
    EXPECT_EQ(d.detection.PluginPath, plugin.path) << c.name;
    EXPECT_EQ(d.merged.Host, "10.0.0.2") << c.name;
    EXPECT_EQ(d.merged.PollMs, 150) << c.name;
    EXPECT_EQ(d.merged.DatabasePaths, cfg.DatabasePaths) << c.name;
    EXPECT_EQ(d.merged.IncludeStreaming, std::optional<bool>(false)) << c.name;
  }
  PluginValues missing;
  missing.error = util::Error(std::string(kPluginNotFound));
  const Detected d = resolveVirtualDJ(missing, section(8082, ""));
  EXPECT_EQ(d.detection.PluginError, kPluginNotFound);
  EXPECT_FALSE(d.detection.PluginFound);
}

// A log writer that keeps every line.
class Capture final : public log::Writer {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A scratch LOCALAPPDATA folder, restored afterwards.
class PluginDir : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = platform::getEnv("LOCALAPPDATA");
    dir_ = fs::temp_directory_path() / ("vdj-plugin-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    platform::setEnv("LOCALAPPDATA", dir_.string());
    logger_ = log::Logger(capture_, nullptr, log::Level::Debug, util::systemClock());
  }
  void TearDown() override {
    if (saved_) {
      platform::setEnv("LOCALAPPDATA", *saved_);
    } else {
      platform::unsetEnv("LOCALAPPDATA");
    }
    fs::remove_all(dir_);
  }
  fs::path pluginFile() const { return dir_ / "VirtualDJ" / "Plugins64" / "native_Network Control.ini"; }
  void writePlugin(const std::string& bytes) {
    fs::create_directories(pluginFile().parent_path());
    std::ofstream(pluginFile(), std::ios::binary) << bytes;
  }
  std::string lastLine() const {
    const auto lines = capture_->lines();
    return lines.empty() ? std::string() : lines.back();
  }

  fs::path dir_;
  std::optional<std::string> saved_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  log::Logger logger_;
};

TEST_F(PluginDir, PathFromLocalAppData) {
  EXPECT_EQ(PluginConfigPath(), pluginFile().string());
  platform::setEnv("LOCALAPPDATA", "");
  EXPECT_EQ(PluginConfigPath(), "");
  const PluginValues none = DetectPlugin();
  EXPECT_EQ(none.path, "");
  ASSERT_TRUE(none.error.has_value());
  EXPECT_EQ(none.error->message(), kPluginNotFound);
}

TEST_F(PluginDir, ReadingTheFile) {
  const PluginValues missing = DetectPlugin();
  EXPECT_EQ(missing.path, pluginFile().string());
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.error->message(), kPluginNotFound);

  fs::create_directories(pluginFile());  // a folder where the file should be
  const PluginValues unreadable = DetectPlugin();
  ASSERT_TRUE(unreadable.error.has_value());
  EXPECT_NE(unreadable.error->message(), kPluginNotFound);
  fs::remove_all(pluginFile());

  writePlugin("\xFF\xFE" + utf16("httpport=9A1F0000\r\nauthtoken=tok\r\n"));
  const PluginValues found = DetectPlugin();
  EXPECT_FALSE(found.error.has_value());
  EXPECT_EQ(found.port, 8090);
  EXPECT_EQ(found.token, "tok");
}

TEST_F(PluginDir, LogLines) {
  // No token anywhere: the warning names the plugin error.
  DetectVirtualDJ(logger_, section(8082, ""));
  EXPECT_NE(lastLine().find("\"level\":\"WARN\",\"msg\":\"virtualdj_no_auth_token\""), std::string::npos);
  EXPECT_NE(lastLine().find("\"pluginErr\":\"VirtualDJ Network Control settings file not found\""),
            std::string::npos);
  EXPECT_NE(lastLine().find("\"impact\":\"VirtualDJ will reject every request until a token is set or its "
                            "Network Control plugin is configured\""),
            std::string::npos);

  DetectVirtualDJ(logger_, section(9100, "mine"));
  EXPECT_NE(lastLine().find("\"level\":\"DEBUG\",\"msg\":\"virtualdj_settings_from_config\",\"pluginFound\":false"),
            std::string::npos);

  writePlugin("httpport=8090\nauthtoken=theirs\n");
  DetectVirtualDJ(logger_, section(8082, ""));
  EXPECT_NE(lastLine().find("\"msg\":\"virtualdj_settings_from_plugin\""), std::string::npos);
  EXPECT_NE(lastLine().find("\"portSource\":\"plugin\",\"tokenSource\":\"plugin\",\"port\":8090"),
            std::string::npos);
  EXPECT_EQ(lastLine().find("theirs"), std::string::npos);  // the token itself is never logged
}

TEST_F(PluginDir, PluginValuesAreNeverSavedAsTheDJsOwn) {
  writePlugin("httpport=8090\nauthtoken=theirs\n");
  RunningSection vdj;
  const Detected d = vdj.Apply(logger_, section(8082, ""));
  EXPECT_EQ(d.merged.AuthToken, "theirs");
  EXPECT_EQ(vdj.Running().AuthToken, "theirs");
  EXPECT_EQ(vdj.Running().Port, 8090);
  // What goes back into config.json is what the DJ configured.
  EXPECT_EQ(vdj.Configured().AuthToken, "");
  EXPECT_EQ(vdj.Configured().Port, 8082);
  EXPECT_EQ(vdj.LastDetection().TokenSource, "plugin");

  // A later start-up with the plugin's new token takes it: nothing stale was saved.
  writePlugin("httpport=8090\nauthtoken=rotated\n");
  RunningSection next;
  EXPECT_EQ(next.Apply(logger_, vdj.Configured()).merged.AuthToken, "rotated");
}

TEST_F(PluginDir, RefreshLeavesAConfiguredTokenAlone) {
  RunningSection vdj;
  vdj.Apply(logger_, section(8082, "mine"));
  const Detection before = vdj.LastDetection();
  writePlugin("httpport=8090\nauthtoken=theirs\n");
  int applied = 0;
  EXPECT_FALSE(vdj.Refresh(logger_, [&](const config::VirtualDJConfig&) { ++applied; }));
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(vdj.LastDetection(), before);  // the file was not read
  EXPECT_EQ(vdj.Running().AuthToken, "mine");
}

TEST_F(PluginDir, RefreshFindsThePluginOnceItIsSwitchedOn) {
  RunningSection vdj;
  vdj.Apply(logger_, section(8082, ""));
  std::vector<config::VirtualDJConfig> applied;
  auto apply = [&](const config::VirtualDJConfig& c) { applied.push_back(c); };

  // Still nothing: only the detection record is renewed.
  EXPECT_FALSE(vdj.Refresh(logger_, apply));
  EXPECT_TRUE(applied.empty());

  writePlugin("httpport=8090\nauthtoken=theirs\n");
  EXPECT_TRUE(vdj.Refresh(logger_, apply));
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].AuthToken, "theirs");
  EXPECT_EQ(applied[0].Port, 8090);
  EXPECT_EQ(vdj.Running().AuthToken, "theirs");
  EXPECT_EQ(vdj.LastDetection().TokenSource, "plugin");

  // Nothing changed since: no second reconnect.
  EXPECT_FALSE(vdj.Refresh(logger_, apply));
  EXPECT_EQ(applied.size(), 1u);

  // The plugin's token changed: picked up, because the DJ configured none.
  writePlugin("httpport=8090\nauthtoken=rotated\n");
  EXPECT_TRUE(vdj.Refresh(logger_, apply));
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[1].AuthToken, "rotated");
  EXPECT_EQ(vdj.Configured().AuthToken, "");
}

}  // namespace
}  // namespace bridge::adapters::virtualdj
