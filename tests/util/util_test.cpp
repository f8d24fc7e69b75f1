#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "util/atomic_file.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/json.h"
#include "util/path.h"
#include "util/time.h"
#include "util/unicode.h"

namespace bridge::util {
namespace {

TEST(Time, ZeroTimeIsYearOne) {
  EXPECT_TRUE(Time().isZero());
  EXPECT_EQ(formatRFC3339(Time()), "0001-01-01T00:00:00Z");
}

TEST(Time, FormatDropsTrailingFractionZeros) {
  struct Case {
    std::int64_t sec;
    std::int32_t nsec;
    const char* want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1714564800, 500'000'000, "2024-05-01T12:00:00.5Z"},
      {1714564800, 120'000, "2024-05-01T12:00:00.00012Z"},
      {1714564800, 1, "2024-05-01T12:00:00.000000001Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-1, 999'999'999, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(Time::fromUnix(c.sec, c.nsec)), c.want);
    auto back = parseRFC3339(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, Time::fromUnix(c.sec, c.nsec)) << c.want;
  }
}

TEST(Time, ParseOffsetsAndRefusals) {
  auto t = parseRFC3339("2024-05-01T14:00:00+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRFC3339(*t), "2024-05-01T12:00:00Z");
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
  for (const char* bad : {"", "2024-05-01", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2024-05-01T12:00:00", "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00Zjunk",
                          "2024-05-01T12:00:00.1234567891Z"}) {
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
  }
}

TEST(Clock, ManualClockMoves) {
  ManualClock c(Time::fromUnix(100));
  c.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(c.now(), Time::fromUnix(101, 500'000'000));
}

TEST(Bytes, HexAndSha256) {
  EXPECT_EQ(toHex(std::string_view("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(randomHex(16).size(), 32u);
  EXPECT_NE(randomHex(16), randomHex(16));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
}

TEST(Json, EncodingPolicy) {
  Json j = Json::object();
  j["z"] = "<a href=\"x\">&</a>";
  j["a"] = 1;
  j["sep"] = "\xE2\x80\xA8";
  j["bad"] = std::string("\xff", 1);
  EXPECT_EQ(encodeJson(j),
            R"({"z":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":1,"sep":"\u2028","bad":"�"})");
}

TEST(Json, ParseRefusesDamage) {
  EXPECT_TRUE(parseJson(R"({"a":[1,2]})").has_value());
  for (const char* bad : {"", "{", "{\"a\":}", "[1,2", "nul"}) {
    auto r = parseJson(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().message().find("invalid JSON"), std::string::npos);
  }
}

TEST(Unicode, FoldingAndTrim) {
  EXPECT_TRUE(equalFold("C:\\MUSIC\\Ärger.mp3", "c:\\music\\ärger.mp3"));
  EXPECT_TRUE(equalFold("ΣΊΣΥΦΟΣ", "σίσυφος"));  // final sigma folds like sigma
  EXPECT_FALSE(equalFold("a", "b"));
  EXPECT_EQ(trimSpace("  \t hello world \xC2\xA0\n"), "hello world");
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(Unicode, QuotedShowsAValueUnambiguously) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"C:\\a \"b\".mp3", "\"C:\\\\a \\\"b\\\".mp3\""},
      {"line\nbreak\r\ttab", "\"line\\nbreak\\r\\ttab\""},
      {"bell\x07 del\x7f", "\"bell\\x07 del\\x7f\""},
      {"Bj\xc3\xb6rk \xe2\x80\x94", "\"Bj\xc3\xb6rk \xe2\x80\x94\""},  // printable UTF-8 kept
      {"bad \xff\xc3", "\"bad \\xff\\xc3\""},                          // not UTF-8: escaped bytes
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(util::quoted(in), want) << in;
}

TEST(Path, WindowsCleaning) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\Music\\a.mp3", "C:\\Music\\a.mp3"},
      {"C:/Music//sub/../a.mp3", "C:\\Music\\a.mp3"},
      {"C:\\Music\\.\\a.mp3\\", "C:\\Music\\a.mp3"},
      {"C:\\..\\a.mp3", "C:\\a.mp3"},
      {"\\\\server\\share\\x\\..\\y.mp3", "\\\\server\\share\\y.mp3"},
      {"a/../../b", "..\\b"},
      {"C:\\", "C:\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanWindowsPath(c.in), c.want) << c.in;
  EXPECT_EQ(cleanPosixPath("/a//b/./c/../d/"), "/a/b/d");
}

TEST(Context, DeadlineAndCancel) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  auto expired = bg.withTimeout(std::chrono::milliseconds(-1));
  EXPECT_TRUE(expired.done());
  EXPECT_TRUE(expired.err()->is(kDeadlineExceeded));

  std::stop_source src;
  Context c(src.get_token());
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    src.request_stop();
  });
  EXPECT_FALSE(c.sleepFor(std::chrono::seconds(30)));  // woken by the stop, not the time
  t.join();
  EXPECT_TRUE(c.err()->is(kCanceled));
}

TEST(AtomicFile, ConcurrentWritersNeverTear) {
  auto dir = std::filesystem::temp_directory_path() / ("bridge-util-" + randomHex(4));
  ASSERT_FALSE(platform::makeDirs(dir.string(), true));
  const std::string path = (dir / "config.json").string();
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      const std::string body(10000, static_cast<char>('a' + w));
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(writeFileAtomic(path, body).has_value());
    });
  }
  writers.clear();
  auto got = readFile(path);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 10000u);
  EXPECT_EQ(got->find_first_not_of((*got)[0]), std::string::npos);
#if !defined(_WIN32)
  // Owner-only modes (on Windows the user's own profile folder keeps others out,
  // and files carry no mode bits).
  EXPECT_EQ(platform::fileMode(path), 0600u);
  EXPECT_EQ(platform::fileMode(dir.string()), 0700u);
#endif
  // No temporary file is left behind.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  EXPECT_TRUE(readFile((dir / "missing").string()).error().is(kNotFound));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bridge::util
