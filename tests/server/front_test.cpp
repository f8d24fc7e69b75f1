// The checks in front of the routes, without a network: origins, CORS, bearer
// tokens, the own-origin and Host tests, the rate limiter and the body helpers.
#include <gtest/gtest.h>

#include "server/guards.h"
#include "server/json_body.h"
#include "util/clock.h"

namespace bridge::server {
namespace {

Request req(std::string method, HeaderList headers = {}, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.remoteAddr = "127.0.0.1:50000";
  return r;
}

TEST(Origin, NormalisedForComparison) {
  const std::vector<std::string> allowed = {" https://App.Example.com/ ", "http://localhost:5050"};
  EXPECT_TRUE(originAllowed("https://app.example.com", allowed));
  EXPECT_TRUE(originAllowed("HTTP://LOCALHOST:5050/", allowed));
  EXPECT_FALSE(originAllowed("", allowed));
  EXPECT_FALSE(originAllowed("https://app.example.com.evil", allowed));
  EXPECT_FALSE(originAllowed("http://localhost:5050//", allowed));  // only one trailing slash goes
}

TEST(CORS, AllowedOriginEchoedAsSent) {
  Response w;
  EXPECT_FALSE(applyCORS(req("GET", {{"Origin", "HTTPS://APP.example.com"}}), w, {"https://app.example.com/"}));
  EXPECT_EQ(w.header("Access-Control-Allow-Origin"), "HTTPS://APP.example.com");
  EXPECT_EQ(w.header("Vary"), "Origin");
  EXPECT_EQ(w.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(w.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(w.header("Access-Control-Max-Age"), "600");
}

TEST(CORS, Preflights) {
  const std::vector<std::string> allowed = {"https://app.example.com"};
  struct Case {
    HeaderList headers;
    int status;
    bool allowOrigin;
    bool privateNetwork;
  };
  const Case cases[] = {
      {{{"Origin", "https://app.example.com"}, {"Access-Control-Request-Private-Network", "true"}}, 204, true, true},
      {{{"Origin", "https://app.example.com"}, {"Access-Control-Request-Private-Network", "TRUE"}}, 204, true, false},
      {{{"Origin", "https://app.example.com"}}, 204, true, false},
      {{{"Origin", "https://evil.example"}, {"Access-Control-Request-Private-Network", "true"}}, 403, false, false},
      {{}, 204, false, false},
      {{{"Access-Control-Request-Private-Network", "true"}}, 204, false, false},
  };
  for (const auto& c : cases) {
    Response w;
    EXPECT_TRUE(applyCORS(req("OPTIONS", c.headers), w, allowed));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(!w.header("Access-Control-Allow-Origin").empty(), c.allowOrigin);
    EXPECT_EQ(w.header("Access-Control-Allow-Private-Network") == "true", c.privateNetwork);
  }
}

TEST(Bearer, SchemeWordInAnyCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"Bearer abc", "abc"},   {"bearer abc", "abc"}, {"BEARER  abc  ", "abc"}, {"Bearer ", ""},
      {"Bearer    ", ""},      {"Basic abc", ""},     {"Bearerabc", ""},        {"", ""},
  };
  for (const auto& [header, token] : cases) {
    EXPECT_EQ(bearerToken(req("GET", {{"Authorization", header}})), token) << header;
  }
  EXPECT_EQ(rlKey(req("GET", {{"Authorization", "Bearer abc"}})), "t:abc");
  EXPECT_EQ(rlKey(req("GET")), "a:127.0.0.1:50000");
}

TEST(OwnOrigin, LoopbackNamesWithTheConfiguredPort) {
  const std::pair<std::string, bool> cases[] = {
      {"http://localhost:17321", true},    {"https://127.0.0.1:17321", true}, {"http://[::1]:17321", true},
      {"http://localhost:17322", false},   {"http://LOCALHOST:17321", false}, {"http://localhost", false},
      {"http://evil.example:17321", false}, {"null", false},                 {"", false},
  };
  for (const auto& [origin, own] : cases) EXPECT_EQ(isOwnOrigin(origin, 17321), own) << origin;
}

TEST(HostCheck, OnlyTheLoopbackNamesWithThePort) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:17321", true},  {"localhost:17321", true},       {"LocalHost:17321", true},
      {"[::1]:17321", true},      {"127.0.0.1", false},            {"localhost:80", false},
      {"evil.example:17321", false}, {"localhost.evil:17321", false}, {"127.0.0.1:173210", false},
      {"", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(hostAllowed(host, 17321), ok) << host;
}

TEST(RateLimiter, BurstThenRefill) {
  auto clock = std::make_shared<util::ManualClock>();
  RateLimiter rl(clock);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(rl.allow("t:x")) << i;
  EXPECT_FALSE(rl.allow("t:x"));
  EXPECT_TRUE(rl.allow("t:other"));
  clock->advance(std::chrono::milliseconds(50));
  EXPECT_TRUE(rl.allow("t:x"));
  EXPECT_FALSE(rl.allow("t:x"));
}

TEST(RateLimiter, FullBucketsSweptAtMostOnceAMinute) {
  auto clock = std::make_shared<util::ManualClock>();
  RateLimiter rl(clock);
  for (int i = 0; i < 100; ++i) rl.allow("a:127.0.0.1:" + std::to_string(40000 + i));
  EXPECT_EQ(rl.TEST_bucketCount(), 100u);
  clock->advance(std::chrono::seconds(59));
  for (int i = 0; i < 40; ++i) rl.allow("t:busy");  // drained just before the sweep
  clock->advance(std::chrono::milliseconds(500));
  EXPECT_EQ(rl.TEST_bucketCount(), 101u);  // no sweep yet: under a minute since the last
  clock->advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(rl.allow("t:new"));
  // The refilled buckets are gone; the one still refilling stays and keeps its count.
  EXPECT_EQ(rl.TEST_bucketCount(), 2u);
  int passed = 0;
  while (rl.allow("t:busy")) ++passed;
  EXPECT_EQ(passed, 20);  // 1 s at 20 per second
}

TEST(Helpers, MethodAndContentType) {
  Response w;
  EXPECT_FALSE(requirePost(req("GET"), w));
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "{\"error\":\"method_not_allowed\",\"message\":\"POST required\"}\n");
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  Response g;
  EXPECT_FALSE(requireGet(req("post"), g));  // exactly GET
  EXPECT_EQ(g.body, "{\"error\":\"method_not_allowed\",\"message\":\"GET required\"}\n");

  const std::pair<std::string, bool> types[] = {
      {"application/json", true}, {"Application/JSON; charset=utf-8", true}, {"text/plain", false}, {"", false}};
  for (const auto& [type, ok] : types) {
    Response t;
    EXPECT_EQ(requireJSON(req("POST", {{"Content-Type", type}}), t), ok) << type;
    if (!ok) {
      EXPECT_EQ(t.body, "{\"error\":\"bad_content_type\",\"message\":\"send application/json\"}\n");
    }
  }
}

struct Body {
  std::string name;
};
void from_json(const util::Json& j, Body& b) { b.name = j.at("name").get<std::string>(); }

TEST(Helpers, DecodeBody) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"name":"a","extra":1})", true},
      {R"({"name":"a"} trailing text)", true},
      {R"({"name":"a"}{"name":"b"})", true},
      {R"({"name":1})", false},
      {"not json", false},
      {"", false},
      {R"({"name":"a")", false},
  };
  for (const auto& [body, ok] : cases) {
    Response w;
    Body b;
    EXPECT_EQ(decodeBody(req("POST", {}, body), w, b), ok) << body;
    if (ok) {
      EXPECT_EQ(b.name, "a");
    } else {
      EXPECT_EQ(w.body, "{\"error\":\"bad_request\",\"message\":\"invalid JSON body\"}\n");
    }
  }
  Request tooLarge = req("POST", {}, "");
  tooLarge.bodyTooLarge = true;
  Response w;
  Body b;
  EXPECT_FALSE(decodeBody(tooLarge, w, b));
  EXPECT_EQ(w.status, 400);
}

TEST(Helpers, JsonAnswersAreHtmlSafe) {
  Response w;
  writeErr(w, 400, "bad_request", "<script>&</script>");
  EXPECT_EQ(w.body, "{\"error\":\"bad_request\",\"message\":\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\"}\n");
}

TEST(Helpers, QueryValues) {
  Request r;
  r.rawQuery = "a=1&ticket=ab%2Fc+d&ticket=second&empty";
  EXPECT_EQ(r.query("ticket"), "ab/c d");
  EXPECT_EQ(r.query("a"), "1");
  EXPECT_EQ(r.query("empty"), "");
  EXPECT_EQ(r.query("missing"), "");
}

}  // namespace
}  // namespace bridge::server
