#include "adapters/virtualdj/protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "adapters/virtualdj/client.h"

namespace bridge::adapters::virtualdj {
namespace {

TEST(ReplyReaders, BoolOf) {
  struct Case {
    const char* reply;
    bool want;
  } cases[] = {
      {"1", true},      {" On ", true},   {"yes", true},  {"TRUE", true}, {"true\r\n", true},
      {"0", false},     {"2", false},     {"enabled", false}, {"", false}, {"off", false},
      {"no", false},    {"error: x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(boolOf(c.reply), c.want) << c.reply;
}

TEST(ReplyReaders, DecimalsAndSeconds) {
  struct Case {
    const char* reply;
    double num;
    std::int64_t sec;
  } cases[] = {
      {"12.7", 12.7, 12},  {" 215.4 ", 215.4, 215}, {"-3.9", -3.9, -3}, {"1e3", 1000, 1000},
      {"+5", 5, 5},        {"abc", 0, 0},           {"", 0, 0},         {"12abc", 0, 0},
      {"nan", 0, 0},       {"inf", 0, 0},           {"0.999", 0.999, 0}, {"+-1", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(atof(c.reply), c.num) << c.reply;
    EXPECT_EQ(atoiSec(c.reply), c.sec) << c.reply;
  }
  EXPECT_EQ(atoiSec("1e300"), static_cast<std::int64_t>(9.2e18));
}

TEST(ReplyReaders, SamePath) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"C:/Music/a.mp3", "c:\\music\\A.MP3", true},
      {"C:\\Music\\x\\..\\a.mp3", "C:\\Music\\a.mp3", true},
      {"C:\\Music\\.\\a.mp3", "C:\\Music\\\\a.mp3", true},
      {"C:\\Music\\a.mp3", "C:\\Music\\b.mp3", false},
      {"", "", false},
      {"C:\\a.mp3", "", false},
      {"netsearch://dz1", "netsearch://dz1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(samePath(c.a, c.b), c.want) << c.a << " | " << c.b;
}

TEST(ReplyReaders, FormatFloat) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {1, "1"},        {0.25, "0.25"}, {0.8, "0.8"},   {0.75, "0.75"}, {0.2, "0.2"},
      {-3.2, "-3.2"},  {0, "0"},       {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {0.1 + 0.2, "0.30000000000000004"}, {0.001, "0.001"}, {0.999, "0.999"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloat(c.x), c.want) << c.want;
}

TEST(ReplyReaders, RoundsHalfAwayFromZero) {
  struct Case {
    double x;
    double want;
  } cases[] = {
      {198.45, 198.5}, {1.25, 1.3},   {-1.25, -1.3}, {0.05, 0.1},  {0.04, 0},     {1.5, 1.5},
      {9.96, 10},      {200 - 198.45, 1.6},          {0.15, 0.2},  {2.449, 2.4}, {-0.04, -0.0},
      {12, 12},        {0.35, 0.4},   {199.95, 200},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round1(c.x), c.want) << c.x;
}

TEST(Protocol, QueryComponentAndTarget) {
  EXPECT_EQ(encodeQueryComponent("deck 1 load \"C:\\Music\\a b.mp3\""),
            "deck+1+load+%22C%3A%5CMusic%5Ca+b.mp3%22");
  EXPECT_EQ(encodeQueryComponent("deck 2 get_time 'elapsed'"), "deck+2+get_time+%27elapsed%27");
  EXPECT_EQ(encodeQueryComponent("a&b=c#d\n"), "a%26b%3Dc%23d%0A");
  EXPECT_EQ(encodeQueryComponent("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(requestTarget("query", "get_version"), "/query?script=get_version");
  EXPECT_EQ(buildBaseURL("127.0.0.1", 8082), "http://127.0.0.1:8082");
  EXPECT_EQ(buildBaseURL("::1", 8082), "http://[::1]:8082");
}

TEST(Protocol, StatusOfRawAnswer) {
  struct Case {
    const char* bytes;
    int want;
  } cases[] = {
      {"HTTP/1.1 401\r\n", 401},         {"HTTP/1.1 403 Forbidden\r\n\r\n", 403}, {"HTTP/1.0 200 OK", 200},
      {"  HTTP/1.1\t502 x", 502},        {"garbage", 0},                            {"", 0},
      {"HTTP/1.1", 0},                   {"HTTP/1.1 abc", 0},                       {"FOO 401", 0},
      {"HTTP/1.1 -4", 0},                {"HTTP/1.1 99999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(statusOfRawAnswer(c.bytes), c.want) << c.bytes;
}

TEST(Protocol, RemoteReferencesAndForeignPaths) {
  struct Case {
    const char* loc;
    bool remote;
  } cases[] = {
      {"netsearch://dz12345", true}, {"td://x", true},     {"http+x-1.y://z", true}, {"C:\\a.mp3", false},
      {"://x", false},               {"a b://x", false},   {"\xC3\xBC://x", false},   {"C:\\x://y", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRemoteRef(c.loc), c.remote) << c.loc;
  EXPECT_TRUE(isForeignPath("  /Users/dj/a.mp3"));
  EXPECT_FALSE(isForeignPath("C:\\a.mp3"));
}

TEST(Protocol, TimeoutClassification) {
  const util::Error timeout("t", std::string(kTimeoutCode));
  const util::Error deadline("d", std::string(util::kDeadlineExceeded));
  const util::Error refused("r", std::string(kRefusedCode));
  const util::Error other("o");
  const util::Error wrapped = util::Error::wrap("outer", timeout);
  EXPECT_TRUE(isTimeout(timeout));
  EXPECT_TRUE(isTimeout(deadline));
  EXPECT_TRUE(isTimeout(wrapped));
  EXPECT_FALSE(isTimeout(refused));
  EXPECT_FALSE(isTimeout(other));
  EXPECT_TRUE(isAcceptedButSilent(&timeout));
  EXPECT_TRUE(isAcceptedButSilent(&deadline));
  EXPECT_FALSE(isAcceptedButSilent(&refused));
  EXPECT_FALSE(isAcceptedButSilent(&other));
  EXPECT_FALSE(isAcceptedButSilent(nullptr));
}

TEST(Protocol, CompactDuration) {
  EXPECT_EQ(compactDuration(std::chrono::milliseconds(4000)), "4s");
  EXPECT_EQ(compactDuration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(compactDuration(std::chrono::milliseconds(312)), "312ms");
}

}  // namespace
}  // namespace bridge::adapters::virtualdj
