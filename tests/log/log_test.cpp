/*
 * Checks the exact JSON lines that a Logger hands to its writers, and how the process default and
 * standard error behave. Most tests log through a Fixture, which pairs two in-memory captures with
 * a clock that stands still, so whole lines can be compared as text or parsed back. The default
 * logger and the standard error descriptor belong to the whole process, so the tests that replace
 * them put them back before they end.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <mutex>

#include "log/capture.h"
#include "platform/env.h"
#include "util/clock.h"
#include "util/json.h"

namespace bridge::log {
namespace {

using logtest::Capture;

// 2023-11-14T22:13:20.25Z
util::Time fixedTime() { return util::Time::fromUnix(1'700'000'000, 250'000'000); }

// Every call to logger() builds a new Logger over the same captures and clock, so a temporary one
// is enough to log with. Lines add up in the captures, and a test that needs a fresh count makes
// another Fixture.
struct Fixture {
  std::shared_ptr<Capture> primary = std::make_shared<Capture>();
  std::shared_ptr<Capture> copy = std::make_shared<Capture>();
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>(fixedTime());
  Logger logger(Level threshold = Level::Info) const { return Logger(primary, copy, threshold, clock); }
};

TEST(Logger, LineStartsWithTimeLevelMessageThenAttributesInOrder) {
  Fixture f;
  f.logger().info("bridge_starting", {{"version", "0.5.25"},
                                      {"port", 17321},
                                      {"negative", -3},
                                      {"big", std::numeric_limits<std::uint64_t>::max()},
                                      {"ratio", 0.5},
                                      {"ok", true},
                                      {"err", util::Error("mixxx: port not found")},
                                      {"nothing", Value()},
                                      {"configDir", std::string("/home/dj/.config/Bellwick/Bridge")}});
  ASSERT_EQ(f.primary->lines().size(), 1u);
  // The text is compared byte for byte, which fixes member order and number format. The clock's
  // 250,000,000 ns appear as .25 without trailing zeros, the largest unsigned 64-bit value keeps
  // all its digits, and the newline is part of what the writer receives.
  EXPECT_EQ(f.primary->lines()[0],
            R"({"time":"2023-11-14T22:13:20.25Z","level":"INFO","msg":"bridge_starting","version":"0.5.25",)"
            R"("port":17321,"negative":-3,"big":18446744073709551615,"ratio":0.5,"ok":true,)"
            R"("err":"mixxx: port not found","nothing":null,"configDir":"/home/dj/.config/Bellwick/Bridge"})"
            "\n");
  // The copy receives the same finished line, not a second rendering with its own time or format.
  EXPECT_EQ(f.copy->lines(), f.primary->lines());
}

TEST(Logger, LevelsAndThreshold) {
  Fixture f;
  Logger info = f.logger(Level::Info);
  info.debug("hidden");
  info.info("a");
  info.warn("b");
  info.error("c");
  EXPECT_FALSE(info.enabled(Level::Debug));
  EXPECT_TRUE(info.enabled(Level::Info));
  ASSERT_EQ(f.primary->lines().size(), 3u);
  EXPECT_EQ(f.copy->lines().size(), 3u);  // debug went to neither
  const char* want[] = {"INFO", "WARN", "ERROR"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto j = util::parseJson(f.primary->lines()[i]);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["level"], want[i]);
  }

  // A second fixture starts with empty captures, so the single debug line can be counted without
  // the three above.
  Fixture d;
  d.logger(Level::Debug).debug("shown", {{"n", 1}});
  ASSERT_EQ(d.primary->lines().size(), 1u);
  EXPECT_NE(d.primary->lines()[0].find(R"("level":"DEBUG","msg":"shown","n":1)"), std::string::npos);
  EXPECT_EQ(levelName(Level::Warn), "WARN");
}

TEST(Logger, SecretsAreRedactedByWholeKeyInAnyCase) {
  // A key must match as a whole, whatever its case. Thus PIN is hidden but pinned is not, and
  // token is hidden but tokens and myToken are not. The empty key is an ordinary one and its value
  // stays readable.
  struct Case {
    const char* key;
    bool redacted;
  } cases[] = {
      {"token", true},        {"Token", true},     {"PIN", true},          {"tokenHash", true},
      {"access_token", true}, {"ticket", true},    {"Authorization", true}, {"bearer", true},
      {"authToken", true},    {"password", true},  {"SECRET", true},       {"tokens", false},
      {"pinned", false},      {"myToken", false},  {"token_id", false},    {"", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.logger().info("pair_confirmed", {{c.key, "s3cr3t-value"}, {"pairingId", "abc"}});
    ASSERT_EQ(f.primary->lines().size(), 1u);
    const std::string line = f.primary->lines()[0];
    auto j = util::parseJson(line);
    ASSERT_TRUE(j) << line;
    EXPECT_EQ((*j)[c.key] == "[redacted]", c.redacted) << c.key;
    // This works in both directions: a hidden value must be absent from the raw line, and an
    // ordinary one must still be there, so redacting too much fails as well.
    EXPECT_EQ(line.find("s3cr3t-value") == std::string::npos, c.redacted) << c.key;
    EXPECT_EQ((*j)["pairingId"], "abc");
    EXPECT_EQ(isRedactedKey(c.key), c.redacted) << c.key;
  }
}

TEST(Logger, SecretsAreRedactedAtAnyDepth) {
  Fixture f;
  // The values cover nested groups, a number under pin, and objects and arrays inside raw JSON. A
  // secret key hides everything below it: tok-2 sits under the harmless key a, but its parent is
  // secret.
  f.logger().info("nested", {
                                {"client", Group{{{"addr", "127.0.0.1"}, {"Bearer", "tok-1"},
                                                  {"inner", Group{{{"pin", 123456}}}}}}},
                                {"secret", Group{{{"a", "tok-2"}}}},
                                {"data", RawJson{R"({"pairing":{"tokenHash":"tok-3","ok":true},)"
                                                 R"("list":[{"ticket":"tok-4"},{"Password":["tok-5"]}],)"
                                                 R"("n":1})"}},
                                {"token", RawJson{R"({"value":"tok-6"})"}},
                            });
  ASSERT_EQ(f.primary->lines().size(), 1u);
  const std::string line = f.primary->lines()[0];
  // The raw line is searched first, so a value that leaked under some other member would be found
  // too.
  for (const char* secret : {"tok-1", "123456", "tok-2", "tok-3", "tok-4", "tok-5", "tok-6"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  }
  auto j = util::parseJson(line);
  ASSERT_TRUE(j) << line;
  EXPECT_EQ((*j)["client"]["addr"], "127.0.0.1");
  EXPECT_EQ((*j)["client"]["Bearer"], "[redacted]");
  EXPECT_EQ((*j)["client"]["inner"]["pin"], "[redacted]");
  EXPECT_EQ((*j)["secret"], "[redacted]");
  EXPECT_EQ((*j)["data"]["pairing"]["tokenHash"], "[redacted]");
  EXPECT_EQ((*j)["data"]["pairing"]["ok"], true);
  EXPECT_EQ((*j)["data"]["list"][0]["ticket"], "[redacted]");
  EXPECT_EQ((*j)["data"]["list"][1]["Password"], "[redacted]");
  EXPECT_EQ((*j)["data"]["n"], 1);
}

TEST(Logger, RawJsonKeepsOrderAndBadJsonBecomesText) {
  Fixture f;
  // z stands before a to show that members are not sorted. Text that does not parse is kept as a
  // JSON string, so the line as a whole stays valid, while the scalar 3.5 stays a number.
  std::vector<Attr> attrs{{"data", RawJson{R"({"z":1,"a":[true,null]})"}}, {"broken", RawJson{"{not json"}},
                          {"scalar", RawJson{"3.5"}}};
  f.logger().info("playback", attrs);
  ASSERT_EQ(f.primary->lines().size(), 1u);
  EXPECT_NE(f.primary->lines()[0].find(R"("data":{"z":1,"a":[true,null]},"broken":"{not json","scalar":3.5})"),
            std::string::npos)
      << f.primary->lines()[0];
}

TEST(Logger, AttributeNamedLikeAFixedMemberDoesNotReplaceIt) {
  Fixture f;
  f.logger().warn("real_message", {{"msg", "other"}, {"level", "x"}});
  ASSERT_EQ(f.primary->lines().size(), 1u);
  // The raw text is compared because the line repeats the names msg and level, and a parsed object
  // may keep just one of each. The fixed members come first and hold the real values.
  EXPECT_TRUE(f.primary->lines()[0].starts_with(
      R"({"time":"2023-11-14T22:13:20.25Z","level":"WARN","msg":"real_message","msg":"other","level":"x"})"));
}

TEST(Logger, TextIsEscapedSafely) {
  Fixture f;
  // The second value is not valid UTF-8, yet the line must still parse as JSON.
  f.logger().info("quote", {{"text", "a \"b\"\n<script>&\x01"}, {"bad", std::string("\xFF\xFE")}});
  ASSERT_EQ(f.primary->lines().size(), 1u);
  const std::string line = f.primary->lines()[0];
  // The first newline found must be the last byte, so the one inside the text was escaped.
  // Otherwise a message could pass for two records.
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line
  EXPECT_EQ(line.find('<'), std::string::npos);
  auto j = util::parseJson(line);
  ASSERT_TRUE(j) << line;
  // Escaping changes only the written form: parsing gives back the same text, including the angle
  // brackets and the control character.
  EXPECT_EQ((*j)["text"], "a \"b\"\n<script>&\x01");
}

TEST(Logger, DefaultConstructedLoggerFollowsTheProcessDefault) {
  Fixture f;
  // This logger is built before the switch and still reaches the fixture, so it looks up the
  // default when it logs instead of keeping the one from its construction.
  Logger plain;  // as a module holds it before start-up installs the file log
  setDefault(f.logger());
  plain.info("after_switch", {{"n", 1}});
  defaultLogger().info("through_default");
  setDefault(Logger());  // back to standard error only
  plain.info("after_restore");
  const auto lines = f.primary->lines();
  // Two lines, not three: after the reset the same object no longer writes to the fixture.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("after_switch"), std::string::npos);
  EXPECT_NE(lines[1].find("through_default"), std::string::npos);
  EXPECT_FALSE(plain.enabled(Level::Debug));
}

TEST(StandardError, ClosedPipeNeitherKillsNorFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps a second descriptor for the real standard error, so it can be restored at the end.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::close(fds[0]);  // nobody reads
  // Standard error is now a pipe without a reader. Writing to it raises SIGPIPE, which ends a
  // process by default, so reaching the end of the test is the proof.
  ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
  ::close(fds[1]);
  platform::writeStandardError("line to a closed pipe\n");
  // The writer used by loggers is tried as well as the direct platform call.
  stderrWriter()->write("and another\n");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  SUCCEED();  // still running: no SIGPIPE ended the process
}

}  // namespace
}  // namespace bridge::log
