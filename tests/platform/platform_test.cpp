// The platform layer as the rest of the program meets it, on whichever system the
// test is built for (Linux here, Windows under Wine).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"

namespace bridge::platform {
namespace {

namespace fs = std::filesystem;

// A UTF-8 name as a path the standard library hands to the system unchanged.
fs::path utf8Path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> seq{0};
    // A folder whose name is not ASCII: the system must get exactly this name.
    dir_ = fs::temp_directory_path() /
           utf8Path("bellwick platform caf\xC3\xA9 \xE2\x9C\x93 " +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                    std::to_string(seq++));
    ASSERT_FALSE(makeDirs(utf8(dir_), true));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string utf8(const fs::path& p) {
    const auto u = p.u8string();
    return std::string(u.begin(), u.end());
  }
  std::string file(const std::string& name) const { return utf8(dir_ / utf8Path(name)); }

  fs::path dir_;
};

TEST_F(PlatformTest, EnvironmentRoundTripsUtf8) {
  const std::string name = "BELLWICK_PLATFORM_TEST";
  const std::string value = "C:\\Users\\Jos\xC3\xA9\\M\xC3\xBAsica \xE2\x99\xAB";
  ASSERT_TRUE(setEnv(name, value));
  EXPECT_EQ(getEnv(name), value);
  ASSERT_TRUE(unsetEnv(name));
  EXPECT_EQ(getEnv(name), std::nullopt);
  EXPECT_TRUE(unsetEnv(name));  // already gone
  // Names the system cannot hold are refused, not cut short.
  EXPECT_FALSE(setEnv("A=B", "x"));
  EXPECT_FALSE(setEnv("", "x"));
  EXPECT_FALSE(setEnv(std::string("A\0B", 3), "x"));
  EXPECT_FALSE(setEnv(name, std::string("x\0y", 3)));
  EXPECT_EQ(getEnv(name), std::nullopt);
}

TEST_F(PlatformTest, ConfigurationRootFollowsTheUsersSetting) {
#if defined(_WIN32)
  const std::string var = "APPDATA";
#else
  const std::string var = "XDG_CONFIG_HOME";
#endif
  const auto saved = getEnv(var);
  ASSERT_TRUE(setEnv(var, utf8(dir_)));
  EXPECT_EQ(userConfigDir(), utf8(dir_));
  if (saved) {
    setEnv(var, *saved);
  } else {
    unsetEnv(var);
  }
#if defined(_WIN32)
  EXPECT_EQ(dotFolderHome(), "");  // per-user data lives under LOCALAPPDATA there
#else
  EXPECT_EQ(dotFolderHome(), homeDir());
#endif
  EXPECT_FALSE(homeDir().empty());
  EXPECT_GT(processId(), 0);
  EXPECT_EQ(processId(), processId());
}

TEST_F(PlatformTest, NewFilesAreWrittenExactlyAndNeverOverwritten) {
  const std::string path = file("config \xC3\xA9.json");
  const std::string data("line one\r\nline two\n\0binary\xFF", 27);
  ASSERT_FALSE(writeNewFile(path, data, true));
  EXPECT_EQ(readAll(utf8Path(path)), data);

  const auto again = writeNewFile(path, "other", true);
  EXPECT_EQ(again, std::errc::file_exists) << again.message();
  EXPECT_EQ(readAll(utf8Path(path)), data);

  const auto noFolder = writeNewFile(file("missing/x.json"), "x", false);
  EXPECT_EQ(noFolder, std::errc::no_such_file_or_directory) << noFolder.message();
}

TEST_F(PlatformTest, ReplaceTakesThePlaceOfTheOldFile) {
  const std::string from = file("pairings.json.tmp"), to = file("pairings.json");
  ASSERT_FALSE(writeNewFile(to, "old", true));
  ASSERT_FALSE(writeNewFile(from, "new", true));
  ASSERT_FALSE(replaceFile(from, to));
  EXPECT_EQ(readAll(utf8Path(to)), "new");
  EXPECT_FALSE(fs::exists(utf8Path(from)));
  const auto gone = replaceFile(from, to);
  EXPECT_EQ(gone, std::errc::no_such_file_or_directory) << gone.message();
  EXPECT_EQ(readAll(utf8Path(to)), "new");
}

TEST_F(PlatformTest, FoldersAreMadeWithTheirParentsAndMayExist) {
  const std::string deep = file("Bellwick/Bridge/logs");
  ASSERT_FALSE(makeDirs(deep, true));
  EXPECT_TRUE(fs::is_directory(utf8Path(deep)));
  EXPECT_FALSE(makeDirs(deep, true));
  EXPECT_FALSE(setOwnerOnly(deep, true));
  ASSERT_FALSE(writeNewFile(file("plain"), "x", false));
  EXPECT_TRUE(makeDirs(file("plain/below"), false));  // a file stands in the way
}

TEST_F(PlatformTest, AppendKeepsWhatIsThere) {
  const std::string path = file("bridge.log");
  for (const char* line : {"first\n", "second\n"}) {
    std::error_code ec;
    std::FILE* f = openAppend(path, true, ec);
    ASSERT_NE(f, nullptr) << ec.message();
    ASSERT_GE(std::fputs(line, f), 0);
    std::fclose(f);
  }
  EXPECT_EQ(readAll(utf8Path(path)), "first\nsecond\n");
}

TEST_F(PlatformTest, PathsWithAZeroByteAreRefused) {
  const std::string cut = file("short");
  const std::string bad = cut + std::string("\0.json", 6);
  EXPECT_EQ(writeNewFile(bad, "x", true), std::errc::invalid_argument);
  EXPECT_EQ(makeDirs(bad, true), std::errc::invalid_argument);
  EXPECT_EQ(replaceFile(bad, cut), std::errc::invalid_argument);
  std::error_code ec;
  EXPECT_EQ(openAppend(bad, true, ec), nullptr);
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_FALSE(fs::exists(utf8Path(cut)));  // nothing was made under the shorter name
}

TEST(Listener, AClaimedAddressCannotBeBoundTwice) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  const tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  tcp::acceptor first(io);
  first.open(any.protocol());
  ASSERT_FALSE(claimListenAddress(static_cast<std::uintptr_t>(first.native_handle())));
  first.bind(any);
  first.listen();
  const tcp::endpoint taken = first.local_endpoint();

  // Another listener that asks for the same address, claiming it or not, is refused.
  for (const bool claim : {true, false}) {
    tcp::acceptor second(io);
    second.open(taken.protocol());
    if (claim) {
      ASSERT_FALSE(claimListenAddress(static_cast<std::uintptr_t>(second.native_handle())));
    } else {
      second.set_option(asio::socket_base::reuse_address(true));
    }
    boost::system::error_code ec;
    second.bind(taken, ec);
    EXPECT_TRUE(ec) << "claim " << claim;
  }

  // Once the first has gone, the address can be claimed again at once.
  first.close();
  tcp::acceptor again(io);
  again.open(taken.protocol());
  ASSERT_FALSE(claimListenAddress(static_cast<std::uintptr_t>(again.native_handle())));
  boost::system::error_code ec;
  again.bind(taken, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace bridge::platform
