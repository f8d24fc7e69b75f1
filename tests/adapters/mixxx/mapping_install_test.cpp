// The mapping files carried inside the program and their install into Mixxx's
// user controller folder, in real temporary folders.
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "adapters/mixxx/protocol.h"
#include "platform/fs.h"
#include "util/atomic_file.h"

namespace bridge::adapters::mixxx {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  auto r = util::readFile(p.string());
  return r ? *r : std::string("<unreadable: ") + r.error().message() + ">";
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A temporary folder standing for LOCALAPPDATA; the variable and the file mode
// mask are restored afterwards.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "bridge-mixxx-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    if (const char* v = ::getenv("LOCALAPPDATA")) saved_ = std::string(v);
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    if (saved_) {
      ::setenv("LOCALAPPDATA", saved_->c_str(), 1);
    } else {
      ::unsetenv("LOCALAPPDATA");
    }
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::recursive_directory_iterator(root_, ec)) {
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }

  fs::path dir() const { return root_ / "Mixxx" / "controllers"; }
  fs::path script() const { return dir() / std::string(kMappingScriptName); }
  fs::path xml() const { return dir() / std::string(kMappingXmlName); }

  // True when the folder refuses new files for this process (not so for root).
  static bool refusesWrites(const fs::path& folder) {
    const fs::path probe = folder / "probe";
    std::ofstream f(probe);
    if (!f) return true;
    f.close();
    std::error_code ec;
    fs::remove(probe, ec);
    return false;
  }

  fs::path root_;
  std::optional<std::string> saved_;
  mode_t oldMask_ = 0;
};

TEST(MappingFolder, FromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> localAppData;
    std::string home;
    const char* want;  // the folder, or the error text
    bool ok;
  } cases[] = {
      {"LOCALAPPDATA set", "/x/AppData/Local", "/home/dj", "/x/AppData/Local/Mixxx/controllers", true},
      {"LOCALAPPDATA set, no dot-folder home", "/x/Local", "", "/x/Local/Mixxx/controllers", true},
      {"unset: Mixxx's own folder in the home", std::nullopt, "/home/dj", "/home/dj/.mixxx/controllers", true},
      {"empty counts as unset", "", "/home/dj", "/home/dj/.mixxx/controllers", true},
      {"neither", std::nullopt, "", "mixxx: LOCALAPPDATA is not set", false},
      {"empty and no home", "", "", "mixxx: LOCALAPPDATA is not set", false},
  };
  for (const auto& c : cases) {
    auto d = userMappingDirFrom(c.localAppData, c.home);
    ASSERT_EQ(d.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *d : d.error().message(), c.want) << c.name;
  }
  auto s = settingsDirFrom(std::nullopt, "/home/dj");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "/home/dj/.mixxx");
}

// The files carried inside the program are the ones in the source tree, byte for byte.
TEST(MappingFiles, EmbeddedByteForByte) {
  const fs::path src = MIXXX_MAPPING_DIR;
  EXPECT_EQ(mappingXml(), readAll(src / std::string(kMappingXmlName)));
  EXPECT_EQ(mappingScript(), readAll(src / std::string(kMappingScriptName)));
  EXPECT_GT(mappingScript().size(), 1000u);
}

// The description Mixxx loads: the script it names and the one SysEx binding that
// lets commands reach the script.
TEST(MappingFiles, DescriptionNamesTheScriptAndBindsSysex) {
  pugi::xml_document doc;
  const std::string text(mappingXml());
  ASSERT_TRUE(doc.load_string(text.c_str()));
  const auto root = doc.child("MixxxControllerPreset");
  ASSERT_TRUE(root);
  EXPECT_STREQ(root.attribute("schemaVersion").value(), "1");
  EXPECT_STREQ(root.attribute("mixxxVersion").value(), "2.4.0+");
  EXPECT_STREQ(root.child("info").child_value("name"), "Bellwick Bridge");
  const auto controller = root.child("controller");
  EXPECT_STREQ(controller.attribute("id").value(), "Bellwick Bridge");
  const auto file = controller.child("scriptfiles").child("file");
  EXPECT_EQ(std::string(file.attribute("filename").value()), kMappingScriptName);
  EXPECT_STREQ(file.attribute("functionprefix").value(), "BellwickBridge");
  int controls = 0;
  for (const auto c : controller.child("controls").children("control")) {
    ++controls;
    EXPECT_STREQ(c.child_value("group"), "[Master]");
    EXPECT_STREQ(c.child_value("key"), "BellwickBridge.incomingData");
    EXPECT_STREQ(c.child_value("description"), "Bellwick Bridge command frames (SysEx).");
    EXPECT_STREQ(c.child_value("status"), "0xF0");
    EXPECT_TRUE(c.child("options").child("Script-Binding"));
  }
  EXPECT_EQ(controls, 1);
  ASSERT_TRUE(controller.child("outputs"));
  EXPECT_FALSE(controller.child("outputs").first_child());
}

TEST_F(InstallTest, WritesBothFilesByteForByte) {
  auto where = UserMappingDir();
  ASSERT_TRUE(where);
  EXPECT_EQ(*where, dir().string());
  EXPECT_FALSE(MappingInstalled());

  auto got = InstallMapping();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dir().string());
  EXPECT_TRUE(MappingInstalled());
  EXPECT_EQ(readAll(script()), mappingScript());
  EXPECT_EQ(readAll(xml()), mappingXml());
  EXPECT_EQ(platform::fileMode(script().string()), 0644u);
  EXPECT_EQ(platform::fileMode(xml().string()), 0644u);
  EXPECT_EQ(platform::fileMode(dir().string()), 0755u);
  // Nothing else is left in the folder (no temporary files).
  EXPECT_EQ(namesIn(dir()), (std::set<std::string>{std::string(kMappingXmlName), std::string(kMappingScriptName)}));
}

TEST_F(InstallTest, ReplacesAnOlderInstall) {
  fs::create_directories(dir());
  { std::ofstream(script()) << "// an older script"; }
  { std::ofstream(xml()) << "<older/>"; }
  { std::ofstream(dir() / "Other-Controller.midi.xml") << "<other/>"; }
  ASSERT_TRUE(MappingInstalled());
  auto got = InstallMapping();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(readAll(script()), mappingScript());
  EXPECT_EQ(readAll(xml()), mappingXml());
  EXPECT_EQ(readAll(dir() / "Other-Controller.midi.xml"), "<other/>");
  EXPECT_EQ(namesIn(dir()).size(), 3u);
}

// The script is written before the description: when the script cannot be
// written, no description naming it appears; when the description cannot be
// written, the script is already complete.
TEST_F(InstallTest, ScriptFirstThenDescription) {
  fs::create_directories(script());  // a folder where the script should go
  auto got = InstallMapping();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("mixxx: cannot write " + script().string() + ": ", 0), 0u)
      << got.error().message();
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_FALSE(fs::exists(xml()));
  EXPECT_FALSE(MappingInstalled());
  EXPECT_EQ(namesIn(dir()), (std::set<std::string>{std::string(kMappingScriptName)}));

  fs::remove(script());
  fs::create_directories(xml());  // now the description is blocked instead
  got = InstallMapping();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("mixxx: cannot write " + xml().string() + ": ", 0), 0u)
      << got.error().message();
  EXPECT_EQ(readAll(script()), mappingScript());
  EXPECT_FALSE(MappingInstalled());
  EXPECT_EQ(namesIn(dir()), (std::set<std::string>{std::string(kMappingXmlName), std::string(kMappingScriptName)}));
}

TEST_F(InstallTest, FolderThatCannotBeCreated) {
  // LOCALAPPDATA names a file, so no folder can be made under it (for root too).
  const fs::path file = root_ / "not-a-folder";
  { std::ofstream(file) << "x"; }
  ::setenv("LOCALAPPDATA", file.c_str(), 1);
  auto got = InstallMapping();
  ASSERT_FALSE(got);
  const std::string folder = (file / "Mixxx" / "controllers").string();
  EXPECT_EQ(got.error().message(), "mixxx: cannot create " + folder + ": not a directory");
  EXPECT_FALSE(MappingInstalled());
  EXPECT_EQ(readAll(file), "x");

  // A file where the controller folder itself should be.
  ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  fs::create_directories(root_ / "Mixxx");
  { std::ofstream(dir()) << "x"; }
  got = InstallMapping();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "mixxx: cannot create " + dir().string() + ": not a directory");
}

TEST_F(InstallTest, ReadOnlyFolders) {
  // A controller folder that refuses new files: the first write fails and nothing
  // is written.
  fs::create_directories(dir());
  fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  if (!refusesWrites(dir())) GTEST_SKIP() << "this user can write into read-only folders (root)";
  auto got = InstallMapping();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("mixxx: cannot write " + script().string() + ": ", 0), 0u)
      << got.error().message();
  EXPECT_NE(got.error().message().find("permission denied"), std::string::npos) << got.error().message();
  EXPECT_TRUE(namesIn(dir()).empty());

  // A LOCALAPPDATA that refuses new folders.
  fs::permissions(dir(), fs::perms::owner_all, fs::perm_options::replace);
  fs::remove_all(root_ / "Mixxx");
  fs::permissions(root_, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  got = InstallMapping();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "mixxx: cannot create " + dir().string() + ": permission denied");
}

TEST_F(InstallTest, InstalledOnlyWithBothFiles) {
  fs::create_directories(dir());
  { std::ofstream(script()) << "x"; }
  EXPECT_FALSE(MappingInstalled());
  fs::remove(script());
  { std::ofstream(xml()) << "x"; }
  EXPECT_FALSE(MappingInstalled());
  fs::create_directories(script());  // a folder is not the script
  EXPECT_FALSE(MappingInstalled());
}

}  // namespace
}  // namespace bridge::adapters::mixxx
