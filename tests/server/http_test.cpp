// The real server on a free loopback port, driven over raw sockets: every guard
// and its answer, the Host check, CORS, rate limiting, pairing, hostile and
// broken requests, the connection cap, idle close, streams and shutdown.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "server/http_client.h"
#include "server/json_body.h"
#include "server/pairing.h"
#include "server/server.h"
#include "server/stream.h"
#include "util/clock.h"

namespace bridge::server {
namespace {

using testing::Conn;
using testing::fetch;
using testing::Reply;
using testing::requestText;
using namespace std::chrono_literals;

constexpr auto kLong = 15s;  // how long a test waits for something that must happen
const std::string kApp = "https://app.example.com";

// Polls until pred holds or kLong passes.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kLong;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

util::Json body(const Reply& r) {
  auto j = util::parseJson(r.body);
  return j ? *j : util::Json();
}

std::string envelope(std::string_view code, std::string_view message) {
  return "{\"error\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\"}\n";
}

// A handler that waits until the test opens the gate or its context is cancelled.
struct Gate {
  util::Mutex mu;
  util::CondVar cv;
  int entered = 0;
  int cancelled = 0;
  bool open = false;

  void handle(Response& w, const util::Context& ctx) {
    util::MutexLock lock(mu);
    ++entered;
    cv.notifyAll();
    const bool released = ctx.wait(lock, cv, [&] { return open; });
    if (!released) ++cancelled;
    cv.notifyAll();
    writeText(w, 200, released ? "released" : "cancelled");
  }
  template <class Pred>
  bool waitFor(Pred pred) {
    util::MutexLock lock(mu);
    return cv.waitFor(lock, kLong, pred);
  }
  void release() {
    util::MutexLock lock(mu);
    open = true;
    cv.notifyAll();
  }
};

// What the test stream route sends, and what it has seen.
struct StreamState {
  util::Mutex mu;
  util::CondVar cv;
  std::deque<std::string> outbox;
  std::function<void()> waker;
  int started = 0;
  int ended = 0;

  void push(std::string frame) {
    std::function<void()> wake;
    {
      util::MutexLock lock(mu);
      outbox.push_back(std::move(frame));
      wake = waker;
    }
    if (wake) wake();
  }
  std::optional<std::string> pop() {
    util::MutexLock lock(mu);
    if (outbox.empty()) return std::nullopt;
    auto f = std::move(outbox.front());
    outbox.pop_front();
    return f;
  }
  template <class Pred>
  bool waitFor(Pred pred) {
    util::MutexLock lock(mu);
    return cv.waitFor(lock, kLong, pred);
  }
};

// The log lines the server writes.
struct LogLines : log::Writer {
  util::Mutex mu;
  std::vector<std::string> lines;
  void write(std::string_view line) override {
    util::MutexLock lock(mu);
    lines.emplace_back(line);
  }
  std::string all() {
    util::MutexLock lock(mu);
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  }
};

struct Body {
  std::string name;
};
void from_json(const util::Json& j, Body& b) { b.name = j.at("name").get<std::string>(); }

ServeOptions fastOptions() {
  ServeOptions o;
  o.idleTimeout = 500ms;
  o.shutdownGrace = 3s;
  return o;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(fastOptions()); }
  void TearDown() override { server.reset(); }

  void start(ServeOptions opts) {
    server.reset();
    const log::Logger logger(logged, nullptr, log::Level::Debug, clock);
    store = std::make_shared<PairingStore>("", clock, logger);
    config::Config cfg;
    cfg.Port = 0;
    cfg.AllowedOrigins = {"HTTPS://App.Example.com/", "http://localhost:5050"};
    server = std::make_unique<Server>(mgr, bus, store, logger, "9.8.7", cfg, opts, clock);
    server->Handle("/test/json", Guard::None, [](const Request& r, Response& w, const util::Context&) {
      if (!requirePost(r, w) || !requireJSON(r, w)) return;
      Body b;
      if (!decodeBody(r, w, b)) return;
      writeJSON(w, 200, util::Json{{"name", b.name.size()}});
    });
    server->Handle(
        "/test/internal", Guard::InternalOnly,
        [](const Request&, Response& w, const util::Context&) { writeText(w, 200, "internal"); }, Exec::Inline);
    server->Handle("/test/block", Guard::None,
                   [this](const Request&, Response& w, const util::Context& ctx) { gate.handle(w, ctx); });
    auto route = std::make_shared<StreamRoute>();
    route->run = [this](const Request& r, Stream& s) -> boost::asio::awaitable<void> { co_await streamBody(r, s); };
    server->HandleStream("/test/stream", route);
    auto started = server->Start();
    ASSERT_TRUE(started) << started.error().message();
    port = server->Port();
    ASSERT_GT(port, 0);
  }

  boost::asio::awaitable<void> streamBody(const Request& r, Stream& s) {
    if (r.query("refuse") == "1") {
      Response w;
      writeErr(w, 401, "unauthorized", "missing or expired event ticket");
      co_await s.respond(std::move(w));
      co_return;
    }
    Response head;
    head.setHeader("Content-Type", "text/event-stream");
    head.setHeader("Cache-Control", "no-cache");
    {
      util::MutexLock lock(streams.mu);
      streams.waker = s.waker();
    }
    const bool begun = co_await s.begin(std::move(head));
    if (begun) {
      const std::string hello = "event: HEARTBEAT\ndata: {\"message\":\"connected\"}\n\n";
      co_await s.write(hello);
      {
        util::MutexLock lock(streams.mu);
        ++streams.started;
      }
      streams.cv.notifyAll();
      while (!s.cancelled()) {
        while (auto f = streams.pop()) co_await s.write(*f);
        co_await s.waitFor(std::chrono::hours(1));
      }
    }
    {
      util::MutexLock lock(streams.mu);
      streams.waker = nullptr;
      ++streams.ended;
    }
    streams.cv.notifyAll();
  }

  std::string pairToken(const std::string& name = "Venue") {
    auto b = store->BeginPair(name, kApp);
    auto p = store->Confirm(b.pairId, b.pin);
    return p ? p->token : std::string();
  }

  Reply get(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return fetch(port, "GET", target, headers);
  }
  Reply post(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {},
             std::string_view text = {}) {
    return fetch(port, "POST", target, headers, text);
  }

  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  std::shared_ptr<LogLines> logged = std::make_shared<LogLines>();
  std::shared_ptr<core::Bus> bus;        // the front needs neither
  std::shared_ptr<core::Manager> mgr;
  std::shared_ptr<PairingStore> store;
  std::unique_ptr<Server> server;
  int port = 0;
  Gate gate;
  StreamState streams;
};

TEST_F(ServerTest, HealthVersionAndNotFound) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto r = fetch(port, method, "/v1/health");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "{\"ok\":true,\"bridgeVersion\":\"9.8.7\"}\n");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  auto v = get("/v1/version");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "{\"bridgeVersion\":\"9.8.7\",\"bridgeApiVersion\":\"1\",\"minClient\":\"1\"}\n");
  for (const char* path : {"/v1/health/", "/v1", "/nope?x=1", "/V1/HEALTH", "/index.html"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(ServerTest, HostCheckComesBeforeEveryGuard) {
  const std::string p = std::to_string(port);
  for (const std::string& host : {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p, "LOCALHOST:" + p}) {
    EXPECT_EQ(get("/v1/health", {{"Host", host}}).status, 200) << host;
  }
  const std::string refused[] = {"evil.example:" + p, "127.0.0.1", "localhost:1", "rebind.example", ""};
  for (const auto& host : refused) {
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/v1/health"}, {"OPTIONS", "/v1/pair"}, {"POST", "/v1/pair"}, {"GET", "/"}, {"GET", "/test/stream"}}) {
      auto r = fetch(port, method, target, {{"Host", host}, {"Origin", kApp}});
      EXPECT_EQ(r.status, 403) << host << " " << target;
      EXPECT_EQ(r.body, envelope("forbidden_host", "host not allowed")) << host << " " << target;
      EXPECT_FALSE(r.header("Access-Control-Allow-Origin")) << host;
    }
  }
  EXPECT_TRUE(store->PendingList().empty());
}

TEST_F(ServerTest, PrivateNetworkPreflight) {
  auto r = fetch(port, "OPTIONS", "/v1/pairings",
                 {{"Origin", "https://APP.example.com"}, {"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://APP.example.com");
  EXPECT_EQ(r.header("Access-Control-Allow-Private-Network"), "true");
  auto pairings = fetch(port, "OPTIONS", "/v1/pairings", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(pairings.status, 403);
  EXPECT_EQ(pairings.body, "");
}

TEST_F(ServerTest, GuardAnswers) {
  const std::string token = pairToken();
  const std::string p = std::to_string(port);
  const std::string auth = "Bearer " + token;
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // empty: not compared
  };
  const Case cases[] = {
      {"POST", "/v1/pair", {}, 403, envelope("forbidden_origin", "origin not allowed")},
      {"POST", "/v1/pair", {{"Origin", "https://evil.example"}}, 403, envelope("forbidden_origin", "origin not allowed")},
      {"GET", "/v1/pair", {{"Origin", kApp}}, 405, envelope("method_not_allowed", "POST required")},
      {"GET", "/v1/pairings", {}, 401, envelope("unauthorized", "pairing token missing or revoked")},
      {"GET", "/v1/pairings", {{"Authorization", "Bearer "}}, 401, envelope("unauthorized", "pairing token missing or revoked")},
      {"GET", "/v1/pairings", {{"Authorization", "Bearer 00" + token.substr(2)}}, 401, ""},
      {"GET", "/v1/pairings", {{"Authorization", auth}, {"Origin", "https://evil.example"}}, 403,
       envelope("forbidden_origin", "origin not allowed")},
      {"GET", "/v1/pairings", {{"Authorization", auth}}, 200, ""},
      {"GET", "/v1/pairings", {{"Authorization", "bearer " + token}, {"Origin", kApp}}, 200, ""},
      {"POST", "/v1/pairings", {{"Authorization", auth}}, 405, envelope("method_not_allowed", "GET required")},
      {"GET", "/test/internal", {}, 200, "internal"},
      {"GET", "/test/internal", {{"Origin", "http://localhost:" + p}}, 200, "internal"},
      {"GET", "/test/internal", {{"Origin", "https://127.0.0.1:" + p}}, 200, "internal"},
      {"GET", "/test/internal", {{"Origin", "http://[::1]:" + p}}, 200, "internal"},
      {"GET", "/test/internal", {{"Origin", "http://localhost:5050"}}, 403, envelope("forbidden", "internal endpoint")},
      {"GET", "/test/internal", {{"Origin", "https://evil.example"}}, 403, envelope("forbidden", "internal endpoint")},
  };
  for (const auto& c : cases) {
    auto r = fetch(port, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << ::testing::PrintToString(c.headers);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  auto cors = get("/v1/pairings", {{"Authorization", auth}, {"Origin", "https://app.EXAMPLE.com"}});
  EXPECT_EQ(cors.header("Access-Control-Allow-Origin"), "https://app.EXAMPLE.com");
  EXPECT_EQ(cors.header("Vary"), "Origin");
  EXPECT_FALSE(get("/test/internal", {{"Origin", kApp}}).header("Access-Control-Allow-Origin"));
}

TEST_F(ServerTest, RateLimitPerToken) {
  const std::string token = pairToken();
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token}};
  for (int i = 0; i < 40; ++i) ASSERT_EQ(get("/v1/pairings", auth).status, 200) << i;
  auto limited = get("/v1/pairings", auth);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, envelope("rate_limited", "slow down"));
  // A token nobody holds is limited on its own bucket, before authentication.
  EXPECT_EQ(get("/v1/pairings", {{"Authorization", "Bearer other"}}).status, 401);
  clock->advance(50ms);
  EXPECT_EQ(get("/v1/pairings", auth).status, 200);
  EXPECT_EQ(get("/v1/pairings", auth).status, 429);
}

TEST_F(ServerTest, PairingFlow) {
  const std::vector<std::pair<std::string, std::string>> origin = {{"Origin", kApp}};
  auto begin = [&](std::string_view text) {
    auto r = post("/v1/pair", origin, text);
    EXPECT_EQ(r.status, 200);
    const auto j = body(r);
    EXPECT_EQ(j.size(), 2u);
    EXPECT_EQ(j.value("expiresIn", 0), 120);
    return j.value("pairId", "");
  };
  auto confirm = [&](const std::string& id, const std::string& pin) {
    return post("/v1/pair/confirm", origin, util::encodeJson(util::Json{{"pairId", id}, {"pin", pin}}));
  };

  // Five wrong PINs, then even the right one is too late.
  const std::string first = begin(R"({"name":"Bar"})");
  ASSERT_EQ(first.size(), 32u);
  auto pending = store->NewestPending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->name, "Bar");
  EXPECT_EQ(pending->origin, kApp);
  const std::string pin = pending->pin;
  const std::string wrong = pin == "111111" ? "222222" : "111111";
  for (int i = 1; i <= 4; ++i) {
    auto r = confirm(first, wrong);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, envelope("pair_failed", "incorrect PIN"));
  }
  auto fifth = confirm(first, wrong);
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.body, envelope("pair_failed", "too many PIN attempts"));
  auto late = confirm(first, pin);
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.body, envelope("pair_failed", "pair request not found or expired"));

  // Expiry.
  const std::string second = begin("not json at all");
  const std::string pin2 = store->NewestPending()->pin;
  clock->advance(121s);
  EXPECT_EQ(confirm(second, pin2).status, 404);

  // Bodies that are not the confirm record.
  EXPECT_EQ(post("/v1/pair/confirm", origin, "{").body, envelope("bad_request", "invalid JSON body"));
  EXPECT_EQ(post("/v1/pair/confirm", origin, R"({"pairId":1,"pin":"1"})").status, 400);

  // Success.
  const std::string third = begin("");
  const std::string pin3 = store->NewestPending()->pin;
  auto ok = confirm(third, pin3);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.find(pin3), std::string::npos);
  const auto j = body(ok);
  const std::string token = j.value("token", "");
  EXPECT_EQ(token.size(), 64u);
  const auto& view = j["pairing"];
  EXPECT_EQ(view["origin"], kApp);
  EXPECT_EQ(view["name"], "");
  EXPECT_EQ(view["status"], "ACTIVE");
  EXPECT_FALSE(view.contains("tokenHash"));
  EXPECT_EQ(std::vector<std::string>({"id", "name", "origin", "createdAt", "lastSeenAt", "status"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& [k, v] : view.items()) keys.push_back(k);
              return keys;
            }());

  // The token works, lists, and unpairing itself with an empty body revokes it.
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token}};
  auto list = get("/v1/pairings", auth);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(body(list)["pairings"].size(), 1u);
  EXPECT_EQ(body(list)["pairings"][0]["id"], view["id"]);
  auto unpair = post("/v1/unpair", auth, "");
  EXPECT_EQ(unpair.status, 200);
  EXPECT_EQ(unpair.body, "{\"revoked\":true}\n");
  auto after = get("/v1/pairings", auth);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, envelope("unauthorized", "pairing token missing or revoked"));

  // Another pairing sees the revoked one, and can revoke by identifier.
  const std::string other = pairToken("other");
  const std::vector<std::pair<std::string, std::string>> auth2 = {{"Authorization", "Bearer " + other}};
  auto both = body(get("/v1/pairings", auth2))["pairings"];
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["status"], "REVOKED");
  EXPECT_EQ(post("/v1/unpair", auth2, R"({"pairingId":"nope"})").body, "{\"revoked\":false}\n");
  EXPECT_EQ(post("/v1/unpair", auth2, util::encodeJson(util::Json{{"pairingId", both[1]["id"]}})).body,
            "{\"revoked\":true}\n");
  EXPECT_EQ(get("/v1/pairings", auth2).status, 401);

  // The log tells the story without a PIN or a token in it.
  const std::string lines = logged->all();
  EXPECT_NE(lines.find(R"("msg":"pair_begin","pairId":")" + first + R"(","origin":")" + kApp + R"(","name":"Bar")"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(R"("msg":"pair_confirmed","pairingId":)"), std::string::npos);
  for (const std::string& secret : {pin, pin2, pin3, token, other}) EXPECT_EQ(lines.find(secret), std::string::npos);
}

TEST_F(ServerTest, BodyChecksAndLimits) {
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  EXPECT_EQ(get("/test/json").body, envelope("method_not_allowed", "POST required"));
  EXPECT_EQ(post("/test/json", {{"Content-Type", "text/plain"}}, R"({"name":"x"})").body,
            envelope("bad_content_type", "send application/json"));
  EXPECT_EQ(post("/test/json", json, "<html>").body, envelope("bad_request", "invalid JSON body"));
  EXPECT_EQ(post("/test/json", json, R"({"name":"abc"} and more)").body, "{\"name\":3}\n");

  // Exactly 1 MiB is read; one byte more is not, and the connection is closed after the answer.
  const std::string prefix = R"({"name":")";
  const std::string full = prefix + std::string(kMaxBodyBytes - prefix.size() - 2, 'a') + "\"}";
  ASSERT_EQ(full.size(), kMaxBodyBytes);
  EXPECT_EQ(post("/test/json", json, full).body, "{\"name\":" + std::to_string(full.size() - prefix.size() - 2) + "}\n");
  const std::string over = prefix + std::string(kMaxBodyBytes - prefix.size() - 1, 'a') + "\"}";
  Conn c(port);
  ASSERT_TRUE(c.send(requestText(port, "POST", "/test/json", json, over, false)));
  auto r = c.read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, envelope("bad_request", "invalid JSON body"));
  EXPECT_EQ(r.header("Connection"), "close");

  // A chunked body over the limit.
  Conn chunked(port);
  std::string text = "POST /test/json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(64 * 1024, ' ');
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  for (int i = 0; i < 17; ++i) text += size + piece + "\r\n";
  text += "0\r\n\r\n";
  chunked.send(text);
  EXPECT_EQ(chunked.read().status, 400);

  // Expect: 100-continue gets its interim answer first.
  auto cont = post("/test/json", {{"Content-Type", "application/json"}, {"Expect", "100-continue"}}, R"({"name":"ab"})");
  EXPECT_EQ(cont.status, 200);
  EXPECT_EQ(cont.body, "{\"name\":2}\n");
}

TEST_F(ServerTest, BrokenRequestsAnswerAndClose) {
  Conn big(port);
  big.send("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Big: " +
           std::string(70 * 1024, 'x') + "\r\n\r\n");
  auto r = big.read();
  EXPECT_EQ(r.status, 431);
  Conn garbage(port);
  garbage.send("HELLO THERE\r\n\r\n");
  EXPECT_EQ(garbage.read().status, 400);
  Conn badLength(port);
  badLength.send("POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nContent-Length: nope\r\n\r\n");
  EXPECT_EQ(badLength.read().status, 400);
  EXPECT_EQ(get("/v1/health").status, 200);
}

TEST_F(ServerTest, HeadersSentByteByByteAreCut) {
  ServeOptions o = fastOptions();
  o.headerTimeout = 300ms;
  start(o);
  Conn c(port);
  const std::string text = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: " +
                           std::string(4000, 'a') + "\r\n\r\n";
  bool closed = false;
  std::string received;
  for (char ch : text) {
    if (!c.send(std::string_view(&ch, 1))) {
      closed = true;
      break;
    }
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      char buf[256];
      const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n > 0) received.append(buf, static_cast<std::size_t>(n));
      if (n <= 0) {
        closed = true;
        break;
      }
    }
  }
  EXPECT_TRUE(closed) << "the server waited for the whole slow header";
  EXPECT_EQ(received, "");
  EXPECT_EQ(get("/v1/health").status, 200);
}

TEST_F(ServerTest, IdleKeepAliveClosedButRequestsInProgressAreNot) {
  Conn c(port);
  ASSERT_TRUE(c.send(requestText(port, "GET", "/v1/health", {}, {}, false)));
  EXPECT_EQ(c.read().status, 200);
  ASSERT_TRUE(c.send(requestText(port, "GET", "/v1/version", {}, {}, false)));
  EXPECT_EQ(c.read().status, 200);
  EXPECT_TRUE(c.waitClosed());

  Conn slow(port);
  ASSERT_TRUE(slow.send(requestText(port, "GET", "/test/block", {}, {}, false)));
  ASSERT_TRUE(gate.waitFor([&] { return gate.entered == 1; }));
  std::this_thread::sleep_for(1500ms);  // well past the idle limit
  gate.release();
  auto r = slow.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "released");
}

TEST_F(ServerTest, PipelinedRequestWaitsForTheOneBeforeIt) {
  Conn c(port);
  ASSERT_TRUE(c.send(requestText(port, "GET", "/test/block", {}, {}, false) +
                     requestText(port, "GET", "/v1/version", {}, {}, false)));
  ASSERT_TRUE(gate.waitFor([&] { return gate.entered == 1; }));
  gate.release();
  auto first = c.read();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "released");
  auto second = c.read();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "{\"bridgeVersion\":\"9.8.7\",\"bridgeApiVersion\":\"1\",\"minClient\":\"1\"}\n");
}

TEST_F(ServerTest, ManyConnectionsOpenedAndDropped) {
  for (int i = 0; i < 1000; ++i) {
    Conn c(port);
    ASSERT_TRUE(c.connected()) << i;
    switch (i % 4) {
      case 0: c.send("GET /v1/hea"); break;
      case 1: c.send(requestText(port, "GET", "/v1/health", {}, {}, false)); break;
      case 2: c.send(requestText(port, "POST", "/v1/pair", {{"Origin", kApp}}, std::string(500, '{'), false)); break;
      default: break;
    }
    if (i % 8 == 7) {
      // Reset instead of closing.
      linger l{1, 0};
      ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
  }
  EXPECT_EQ(get("/v1/health").status, 200);
  EXPECT_TRUE(eventually([&] { return server->TEST_openConnections() == 0; }))
      << server->TEST_openConnections() << " still open";
}

TEST_F(ServerTest, ConnectionCapAnswers503) {
  ServeOptions o = fastOptions();
  o.maxConnections = 4;
  o.headerTimeout = 30s;
  start(o);
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<Conn>(port));
  ASSERT_TRUE(eventually([&] { return server->TEST_openConnections() == 4; }));
  auto refused = get("/v1/health");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, envelope("too_many_connections", "too many connections"));
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return server->TEST_openConnections() == 3; }));
  EXPECT_EQ(get("/v1/health").status, 200);
}

TEST_F(ServerTest, ClientLeavingCancelsTheRequestContext) {
  {
    Conn c(port);
    ASSERT_TRUE(c.send(requestText(port, "GET", "/test/block", {}, {}, false)));
    ASSERT_TRUE(gate.waitFor([&] { return gate.entered == 1; }));
  }
  EXPECT_TRUE(gate.waitFor([&] { return gate.cancelled == 1; }));
  EXPECT_TRUE(eventually([&] { return server->TEST_openConnections() == 0; }));
}

TEST_F(ServerTest, ShutdownFinishesRequestsInFlightAndClosesIdleOnes) {
  ServeOptions o = fastOptions();
  o.idleTimeout = 60s;
  o.shutdownGrace = 10s;
  start(o);
  Conn idle(port);
  ASSERT_TRUE(idle.send(requestText(port, "GET", "/v1/health", {}, {}, false)));
  ASSERT_EQ(idle.read().status, 200);
  Conn busy(port);
  ASSERT_TRUE(busy.send(requestText(port, "GET", "/test/block", {}, {}, false)));
  ASSERT_TRUE(gate.waitFor([&] { return gate.entered == 1; }));

  std::thread stopper([&] { server->Stop(); });
  EXPECT_TRUE(idle.waitClosed());  // closed at once, while the busy request still runs
  EXPECT_EQ(gate.cancelled, 0);
  gate.release();
  auto r = busy.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "released");
  EXPECT_EQ(r.header("Connection"), "close");
  stopper.join();
  EXPECT_EQ(gate.cancelled, 0);
  EXPECT_FALSE(Conn(port, 2).connected());
}

TEST_F(ServerTest, ShutdownCancelsRequestsThatOutstayTheGrace) {
  ServeOptions o = fastOptions();
  o.shutdownGrace = 200ms;
  start(o);
  Conn busy(port);
  ASSERT_TRUE(busy.send(requestText(port, "GET", "/test/block", {}, {}, false)));
  ASSERT_TRUE(gate.waitFor([&] { return gate.entered == 1; }));
  server->Stop();
  EXPECT_EQ(gate.cancelled, 1);
  EXPECT_EQ(busy.read().status, 0);  // cut without an answer
}

TEST_F(ServerTest, StreamRoutes) {
  auto refused = get("/test/stream?refuse=1");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, envelope("unauthorized", "missing or expired event ticket"));

  {
    Conn c(port);
    ASSERT_TRUE(c.send(requestText(port, "GET", "/test/stream", {}, {}, false)));
    auto head = c.read();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
    std::string seen = c.readSome(1);
    while (seen.find("connected") == std::string::npos) seen += c.readSome(1);
    streams.push("event: TRACK_LOADED\ndata: {}\n\n");
    while (seen.find("TRACK_LOADED") == std::string::npos) {
      const std::string more = c.readSome(1);
      ASSERT_FALSE(more.empty());
      seen += more;
    }
  }
  // The client left: the stream ends although it was waiting for an hour.
  EXPECT_TRUE(streams.waitFor([&] { return streams.ended == 1; }));

  Conn open(port);
  ASSERT_TRUE(open.send(requestText(port, "GET", "/test/stream", {}, {}, false)));
  ASSERT_TRUE(streams.waitFor([&] { return streams.started == 2; }));
  server->Stop();  // ends the stream without waiting out the grace
  EXPECT_EQ(streams.ended, 2);
  EXPECT_TRUE(open.waitClosed());
}

}  // namespace
}  // namespace bridge::server
