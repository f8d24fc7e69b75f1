#include "desktop/autostart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "util/error.h"

namespace bridge::desktop {
namespace {

namespace fs = std::filesystem;

const std::string kKey(kRunKey);
const std::string kValue(kRunValue);

std::error_code notFound() { return std::make_error_code(std::errc::no_such_file_or_directory); }
std::error_code denied() { return std::make_error_code(std::errc::permission_denied); }

// A registry in memory that behaves as the system's does for one user: keys exist
// once created, reading a missing key or value fails with "not found", and any
// operation can be made to fail.
class FakeRegistry final : public Registry {
 public:
  struct Faults {
    std::error_code open, set, get, del;
  };

  std::map<std::string, std::map<std::string, std::string>> keys;
  Faults faults;
  int opens = 0;

  std::error_code Open(const std::string& path, Access access, std::unique_ptr<Key>& key) override {
    ++opens;
    if (faults.open) return faults.open;
    if (!keys.contains(path)) {
      if (access != Access::Create) return notFound();
      keys[path];
    }
    key = std::make_unique<OpenKey>(*this, path);
    return {};
  }

 private:
  class OpenKey final : public Key {
   public:
    OpenKey(FakeRegistry& r, std::string path) : r_(r), path_(std::move(path)) {}
    std::error_code SetString(const std::string& name, const std::string& value) override {
      if (r_.faults.set) return r_.faults.set;
      r_.keys[path_][name] = value;
      return {};
    }
    std::error_code GetString(const std::string& name, std::string& value) override {
      if (r_.faults.get) return r_.faults.get;
      auto& values = r_.keys[path_];
      auto it = values.find(name);
      if (it == values.end()) return notFound();
      value = it->second;
      return {};
    }
    std::error_code DeleteValue(const std::string& name) override {
      if (r_.faults.del) return r_.faults.del;
      return r_.keys[path_].erase(name) == 1 ? std::error_code() : notFound();
    }

   private:
    FakeRegistry& r_;
    std::string path_;
  };
};

// A program file in a fresh folder whose name holds spaces.
class ProgramFile {
 public:
  ProgramFile() {
    static std::atomic<int> seq{0};
    dir_ = fs::temp_directory_path() /
           ("autostart test " + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
            std::to_string(seq++));
    fs::create_directories(dir_ / "Bellwick Bridge");
    path_ = (dir_ / "Bellwick Bridge" / "bellwick-bridge.exe").string();
    std::ofstream(path_) << "MZ";
  }
  ~ProgramFile() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }
  std::string missing() const { return (dir_ / "gone.exe").string(); }

 private:
  fs::path dir_;
  std::string path_;
};

TEST(UnquoteCommand, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"("C:\Program Files\Bellwick\bellwick-bridge.exe")", R"(C:\Program Files\Bellwick\bellwick-bridge.exe)"},
      {" \t\"C:\\a b\\x.exe\" -headless -port 17400\r\n", R"(C:\a b\x.exe)"},  // arguments dropped
      {R"(C:\x.exe -headless)", R"(C:\x.exe -headless)"},                        // unquoted: as it stands
      {"  C:\\x.exe  ", R"(C:\x.exe)"},
      {R"("C:\no closing quote.exe)", R"(C:\no closing quote.exe)"},
      {R"("")", ""},
      {"\"", ""},
      {"", ""},
      {" \t ", ""},
      {"\xC2\xA0\"/opt/b b/bridge\"\xC2\xA0", "/opt/b b/bridge"},  // Unicode white space trimmed too
  };
  for (const auto& c : cases) EXPECT_EQ(unquoteCommand(c.in), c.want) << c.in;
}

TEST(Autostart, EnableRefusesRelativePathWithoutTouchingTheRegistry) {
  struct Case {
    std::string path, shown;
  };
  const Case cases[] = {
      {"bellwick-bridge.exe", R"("bellwick-bridge.exe")"},
      {"", R"("")"},
      {R"(Bellwick Bridge\bellwick-bridge.exe)", R"("Bellwick Bridge\\bellwick-bridge.exe")"},
  };
  FakeRegistry reg;
  for (const auto& c : cases) {
    auto st = Enable(c.path, reg);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), "autostart: need an absolute path, got " + c.shown);
  }
  EXPECT_EQ(reg.opens, 0);
  EXPECT_TRUE(reg.keys.empty());
}

TEST(Autostart, EnableRefusesMissingFile) {
  FakeRegistry reg;
  ProgramFile prog;
  auto st = Enable(prog.missing(), reg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("autostart: " + prog.missing() + " is not there: ", 0), 0u)
      << st.error().message();
  EXPECT_TRUE(st.error().is(util::kNotFound));
  EXPECT_EQ(reg.opens, 0);
}

TEST(Autostart, EnableWritesTheQuotedPathAndEnabledReadsItBack) {
  FakeRegistry reg;
  ProgramFile prog;
  auto before = Enabled(reg);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_FALSE(before->enabled);  // no key yet

  ASSERT_TRUE(Enable(prog.path(), reg));
  EXPECT_EQ(reg.keys[kKey][kValue], "\"" + prog.path() + "\"");
  auto after = Enabled(reg);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(after->enabled);
  EXPECT_EQ(after->path, prog.path());
}

TEST(Autostart, DisableRemovesOnlyOurValueAndMayRepeat) {
  FakeRegistry reg;
  ProgramFile prog;
  ASSERT_TRUE(Disable(reg));  // no key at all: nothing to do, nothing created
  EXPECT_TRUE(reg.keys.empty());

  reg.keys[kKey]["Other Program"] = "\"C:\\other.exe\"";
  ASSERT_TRUE(Enable(prog.path(), reg));
  ASSERT_TRUE(Disable(reg));
  ASSERT_TRUE(Disable(reg));  // the value is gone already
  auto e = Enabled(reg);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->enabled);
  EXPECT_EQ(e->path, "");
  EXPECT_EQ(reg.keys[kKey].size(), 1u);
  EXPECT_EQ(reg.keys[kKey]["Other Program"], "\"C:\\other.exe\"");
}

TEST(Autostart, HandWrittenValuesReadBackAsThePath) {
  FakeRegistry reg;
  reg.keys[kKey][kValue] = R"("C:\Program Files\Bellwick\bellwick-bridge.exe" -headless)";
  auto quoted = Enabled(reg);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->path, R"(C:\Program Files\Bellwick\bellwick-bridge.exe)");

  reg.keys[kKey][kValue] = R"(C:\Bellwick\bellwick-bridge.exe -headless)";
  auto plain = Enabled(reg);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->enabled);
  EXPECT_EQ(plain->path, R"(C:\Bellwick\bellwick-bridge.exe -headless)");
}

TEST(Autostart, RegistryFailuresAreWrappedWithWhatFailed) {
  ProgramFile prog;
  const std::string denial = denied().message();
  {
    FakeRegistry reg;
    reg.faults.open = denied();
    auto en = Enable(prog.path(), reg);
    ASSERT_FALSE(en);
    EXPECT_EQ(en.error().message(), "autostart: cannot open HKCU\\" + kKey + ": " + denial);
    auto dis = Disable(reg);
    ASSERT_FALSE(dis);
    EXPECT_EQ(dis.error().message(), "autostart: cannot open HKCU\\" + kKey + ": " + denial);
    auto rd = Enabled(reg);
    ASSERT_FALSE(rd);
    EXPECT_EQ(rd.error().message(), "autostart: cannot read HKCU\\" + kKey + ": " + denial);
    EXPECT_FALSE(rd.error().is(util::kNotFound));
  }
  {
    FakeRegistry reg;
    reg.faults.set = denied();
    auto en = Enable(prog.path(), reg);
    ASSERT_FALSE(en);
    EXPECT_EQ(en.error().message(), "autostart: cannot write Bellwick Bridge: " + denial);
  }
  {
    FakeRegistry reg;
    reg.keys[kKey][kValue] = "\"C:\\x.exe\"";
    reg.faults.get = denied();
    reg.faults.del = denied();
    auto rd = Enabled(reg);
    ASSERT_FALSE(rd);
    EXPECT_EQ(rd.error().message(), "autostart: cannot read Bellwick Bridge: " + denial);
    auto dis = Disable(reg);
    ASSERT_FALSE(dis);
    EXPECT_EQ(dis.error().message(), "autostart: cannot remove Bellwick Bridge: " + denial);
  }
}

#if defined(_WIN32)
// The same round trip through the system's registry (under Wine in CI).
TEST(Autostart, SystemRegistryRoundTrip) {
  ProgramFile prog;
  ASSERT_TRUE(Disable());
  ASSERT_TRUE(Disable());
  auto none = Enabled();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->enabled);
  auto st = Enable(prog.path());
  ASSERT_TRUE(st) << st.error().message();
  auto e = Enabled();
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(e->enabled);
  EXPECT_EQ(e->path, prog.path());
  ASSERT_TRUE(Disable());
  auto gone = Enabled();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->enabled);
}
#else
// Without a registry the login entry cannot be written, and says why.
TEST(Autostart, NoRegistryHereIsAnError) {
  ProgramFile prog;
  auto st = Enable(prog.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "autostart: cannot open HKCU\\" + kKey + ": " +
                                      std::make_error_code(std::errc::not_supported).message());
  EXPECT_FALSE(Enabled());
}
#endif

}  // namespace
}  // namespace bridge::desktop
