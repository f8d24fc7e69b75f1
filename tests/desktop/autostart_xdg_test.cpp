// The Linux login entry in a temporary XDG_CONFIG_HOME, and where the program runs from.
#include "desktop/autostart_xdg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/install.h"
#include "platform/env.h"

namespace bridge::desktop {
namespace {

namespace fs = std::filesystem;

class XdgEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bellwick-xdg-" + std::to_string(platform::processId()));
    fs::remove_all(dir);
    fs::create_directories(dir / "prog dir");
    old = platform::getEnv("XDG_CONFIG_HOME");
    platform::setEnv("XDG_CONFIG_HOME", (dir / "cfg").string());
  }
  void TearDown() override {
    if (old) {
      platform::setEnv("XDG_CONFIG_HOME", *old);
    } else {
      platform::unsetEnv("XDG_CONFIG_HOME");
    }
    fs::remove_all(dir);
  }
  std::string program(const std::string& name) {
    const fs::path p = dir / "prog dir" / name;
    std::ofstream(p) << "x";
    return p.string();
  }
  fs::path dir;
  std::optional<std::string> old;
};

TEST_F(XdgEntryTest, WrittenReadAndRemoved) {
  const std::string entry = XdgEntryPath();
  EXPECT_EQ(entry, (dir / "cfg" / "autostart" / "bellwick-bridge.desktop").string());
  // Paths with spaces, quotes, dollars, backslashes and percent signs come back exactly.
  for (const std::string name : {"bellwick bridge", "odd \"$HOME\" `x` 100% \\ name"}) {
    const std::string path = program(name);
    ASSERT_TRUE(EnableXdg(path, entry));
    auto e = EnabledXdg(entry);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->enabled);
    EXPECT_EQ(e->path, path);
  }
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::others_all, fs::perms::none);
  ASSERT_TRUE(DisableXdg(entry));
  ASSERT_TRUE(DisableXdg(entry)) << "removing a missing entry is no error";
  auto e = EnabledXdg(entry);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->enabled);
}

TEST_F(XdgEntryTest, Refusals) {
  const std::string entry = XdgEntryPath();
  auto st = EnableXdg("relative/bellwick-bridge", entry);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "autostart: need an absolute path, got \"relative/bellwick-bridge\"");
  st = EnableXdg((dir / "missing").string(), entry);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("is not there"), std::string::npos);
  st = EnableXdg("/tmp/a\nExec=/bin/evil", entry);
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(XdgEntryTest, EntriesWrittenByHand) {
  const std::string entry = XdgEntryPath();
  fs::create_directories(fs::path(entry).parent_path());
  struct Case {
    std::string text;
    bool enabled;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"[Desktop Entry]\nExec=\"/opt/b b/bridge\" -headless\n", true, "/opt/b b/bridge"},
      {"[Desktop Entry]\nExec=/opt/bridge -headless\n", true, "/opt/bridge"},
      {"[Desktop Entry]\nExec=/opt/bridge\nHidden=true\n", false, ""},
      {"[Other]\nExec=/opt/bridge\n", false, ""},
  };
  for (const auto& c : cases) {
    std::ofstream(entry, std::ios::trunc) << c.text;
    auto e = EnabledXdg(entry);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->enabled, c.enabled) << c.text;
    EXPECT_EQ(e->path, c.path) << c.text;
  }
}

TEST(InstallLocation, Detect) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/private/var/folders/x/AppTranslocation/1/d/Bellwick Bridge.app/Contents/MacOS/b", "translocated"},
      {"/Volumes/Bellwick/Bellwick Bridge.app/Contents/MacOS/b", "disk-image"},
      {"/Applications/Bellwick Bridge.app/Contents/MacOS/b", "installed"},
      {"/Users/dj/Applications/Bellwick Bridge.app/Contents/MacOS/b", "installed"},
      {"/Users/dj/../../Volumes/X/b", "disk-image"},
      {"C:\\Program Files\\Bellwick\\bellwick-bridge.exe", "other"},
      {"/usr/local/bin/bellwick-bridge", "other"},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(Detect(path), kind) << path;
}

TEST(InstallLocation, Ephemeral) {
  EXPECT_TRUE(ephemeralIn("/tmp/x/bellwick-bridge", "/tmp"));
  EXPECT_TRUE(ephemeralIn("/tmp/x/bellwick-bridge", "/tmp/"));
  EXPECT_TRUE(ephemeralIn("/private/tmp/x/bellwick-bridge", "/tmp"));
  EXPECT_FALSE(ephemeralIn("/tmpfoo/bellwick-bridge", "/tmp")) << "a folder that merely begins like it";
  EXPECT_FALSE(ephemeralIn("/opt/bellwick/bellwick-bridge", "/"));
  EXPECT_FALSE(ephemeralIn("/opt/bellwick/bellwick-bridge", ""));
  // A program in a CMake build tree.
  const fs::path tree = fs::temp_directory_path() / ("bellwick-tree-" + std::to_string(platform::processId()));
  fs::create_directories(tree);
  std::ofstream(tree / "CMakeCache.txt") << "x";
  EXPECT_TRUE(ephemeralIn((tree / "bellwick-bridge").string(), "/nowhere"));
  fs::remove_all(tree);
  // The running test program sits in its build folder.
  auto here = Current();
  ASSERT_TRUE(here);
  EXPECT_EQ(here->kind, "other");
  EXPECT_TRUE(Ephemeral(here->path));
}

}  // namespace
}  // namespace bridge::desktop
