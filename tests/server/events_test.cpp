// The event stream on a real loopback server: tickets through the API, the
// checks before a stream opens and their order, the exact framing, the events a
// load and play cause, heartbeats, a slow reader, continuous play when decks
// end, and the end of a stream when its client leaves or the server stops.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "server/api_fixture.h"
#include "server/sse_client.h"
#include "server/tickets.h"

namespace bridge::server {
namespace {

using namespace std::chrono_literals;
using testing::ApiTest;
using testing::envelope;
using testing::Headers;
using testing::kApp;
using testing::parsed;
using testing::SseFrame;
using testing::SseStream;

// Polls until pred holds or 15 s pass.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

util::Json dataOf(const SseFrame& f) {
  auto j = util::parseJson(f.data);
  return j ? *j : util::Json();
}

std::string loadBody(const std::string& commandId, const std::string& path, const std::string& item) {
  return "{\"commandId\":\"" + commandId + "\",\"venuePlaylistItemId\":\"" + item +
         "\",\"mapping\":{\"adapter\":\"mock\",\"filePath\":" + util::encodeJson(path) + ",\"title\":\"t\"}}";
}

class EventsTest : public ApiTest {
 protected:
  void beforeStart() override {
    if (heartbeat) registerEventRoutes(*server, EventStreamOptions{*heartbeat});
  }

  // A ticket from /v1/events/ticket, asked with the given headers (an Origin, say).
  std::string ticket(Headers more = {}) {
    auto r = call("POST", "/v1/events/ticket", {}, std::move(more));
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r).value("ticket", std::string());
  }

  std::unique_ptr<SseStream> open(const std::string& t, Headers headers = {}, int recvBuffer = 0) {
    return std::make_unique<SseStream>(port, "/v1/events?ticket=" + t, headers, 15, recvBuffer);
  }

  // Opens a stream from the web app's origin and reads its first frame.
  std::unique_ptr<SseStream> connected(int recvBuffer = 0) {
    auto s = open(ticket({{"Origin", kApp}}), {{"Origin", kApp}}, recvBuffer);
    EXPECT_EQ(s->status(), 200);
    auto hello = s->next();
    EXPECT_TRUE(hello && hello->event == "HEARTBEAT");
    return s;
  }

  // Reads frames until one of the type arrives; every frame read is returned.
  std::vector<SseFrame> until(SseStream& s, const std::string& type) {
    std::vector<SseFrame> seen;
    while (auto f = s.next()) {
      seen.push_back(*f);
      if (f->event == type) break;
    }
    return seen;
  }

  std::optional<std::chrono::steady_clock::duration> heartbeat;
};

TEST_F(EventsTest, TicketEndpoint) {
  auto r = call("POST", "/v1/events/ticket", {}, {{"Origin", kApp}});
  EXPECT_EQ(r.status, 200);
  const auto j = parsed(r);
  const std::string t = j.value("ticket", std::string());
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(j.value("expiresIn", 0), 30);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kApp);
  EXPECT_EQ(call("GET", "/v1/events/ticket").body, envelope("method_not_allowed", "POST required"));
  auto anonymous = testing::fetch(port, "POST", "/v1/events/ticket", {{"Origin", kApp}});
  EXPECT_EQ(anonymous.body, envelope("unauthorized", "pairing token missing or revoked"));
}

TEST_F(EventsTest, ChecksBeforeTheStreamInOrder) {
  const std::string notAllowed = envelope("forbidden_origin", "origin not allowed");
  const std::string noTicket = envelope("unauthorized", "missing or expired event ticket");
  const std::string otherOrigin = envelope("forbidden_origin", "ticket was issued to a different origin");

  // A foreign origin is refused before the ticket is looked at: it stays usable.
  const std::string kept = ticket({{"Origin", kApp}});
  auto foreign = open(kept, {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign->status(), 403);
  EXPECT_EQ(foreign->body(), notAllowed);
  EXPECT_FALSE(foreign->header("Access-Control-Allow-Origin"));
  EXPECT_EQ(open(kept, {{"Origin", kApp}})->status(), 200);

  // Reused, missing and expired tickets.
  auto reused = open(kept, {{"Origin", kApp}});
  EXPECT_EQ(reused->status(), 401);
  EXPECT_EQ(reused->body(), noTicket);
  EXPECT_EQ(reused->header("Access-Control-Allow-Origin"), kApp);  // the browser may read why
  EXPECT_EQ(SseStream(port, "/v1/events", {{"Origin", kApp}}).body(), noTicket);
  const std::string old = ticket({{"Origin", kApp}});
  clock->advance(31s);
  EXPECT_EQ(open(old, {{"Origin", kApp}})->body(), noTicket);

  // Origin binding: a mismatch uses the ticket up.
  const std::string bound = ticket({{"Origin", kApp}});
  EXPECT_EQ(open(bound)->body(), otherOrigin);
  EXPECT_EQ(open(bound, {{"Origin", kApp}})->body(), noTicket);
  EXPECT_EQ(open(ticket(), {{"Origin", kApp}})->body(), otherOrigin);
  EXPECT_EQ(open(ticket())->status(), 200);  // a local program without Origin, both times
  // Normalisation: a trailing slash when asked, capitals when streaming.
  EXPECT_EQ(open(ticket({{"Origin", kApp + "/"}}), {{"Origin", "HTTPS://APP.EXAMPLE.COM"}})->status(), 200);

  // A preflight ends at CORS.
  auto pre = testing::fetch(port, "OPTIONS", "/v1/events?ticket=x",
                            {{"Origin", kApp}, {"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("Access-Control-Allow-Private-Network"), "true");
}

TEST_F(EventsTest, FirstFrameIsTheConnectedHeartbeat) {
  auto s = open(ticket({{"Origin", kApp}}), {{"Origin", kApp}});
  ASSERT_EQ(s->status(), 200);
  EXPECT_EQ(s->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(s->header("Cache-Control"), "no-cache");
  EXPECT_EQ(s->header("Access-Control-Allow-Origin"), kApp);
  auto hello = s->next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->raw, "event: HEARTBEAT\ndata: {\"type\":\"HEARTBEAT\",\"ts\":\"" + util::formatRFC3339(clock->now()) +
                            "\",\"bridgeVersion\":\"9.8.7\",\"message\":\"connected\"}\n\n");
}

TEST_F(EventsTest, LoadAndPlayEventsInOrder) {
  auto s = connected();
  auto loaded = post("/v1/decks/load", loadBody("c1", "C:\\Music\\lanterncreek.mp3", "item-1"));
  EXPECT_EQ(loaded.body, "{\"commandId\":\"c1\",\"status\":\"ok\",\"deck\":\"A\"}\n");
  EXPECT_EQ(post("/v1/decks/play", "{\"commandId\":\"c2\",\"deck\":\"A\"}").status, 200);

  std::vector<std::string> seen;
  for (const auto& f : until(*s, "ACTIVE_DECK_CHANGED")) {
    // Exactly an event line, a data line and a blank line; the data is the event's compact JSON.
    EXPECT_EQ(f.raw, "event: " + f.event + "\ndata: " + f.data + "\n\n");
    const auto d = dataOf(f);
    EXPECT_EQ(d.value("type", ""), f.event);
    EXPECT_EQ(util::encodeJson(d), f.data);
    EXPECT_EQ(d.value("bridgeVersion", ""), "9.8.7");
    seen.push_back(f.event + "|" + d.value("deck", "") + "|" + d.value("correlationId", ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"TRACK_LOADED|A|c1", "TRACK_STARTED|A|c2", "TRACK_AUDIBLE|A|c2",
                                            "ACTIVE_DECK_CHANGED|A|"}));
}

TEST_F(EventsTest, ResolveAndVerifyEventsReachTheStream) {
  auto s = connected();
  const std::string missing = "{\"mapping\":{\"venueSongId\":\"song-9\",\"filePath\":\"C:\\\\gone.mp3\"}}";
  EXPECT_EQ(post("/v1/tracks/resolve", missing).status, 200);
  EXPECT_EQ(post("/v1/tracks/verify-mapping", missing).body, "{\"status\":\"missing\"}\n");
  auto resolved = s->next();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->event, "TRACK_RESOLVED");
  EXPECT_EQ(dataOf(*resolved).value("message", ""), "missing");
  auto invalid = s->next();
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->event, "TRACK_MAPPING_INVALID");
  EXPECT_EQ(dataOf(*invalid).value("reason", ""), "missing");
  EXPECT_EQ(dataOf(*invalid).value("venueSongId", ""), "song-9");
}

TEST_F(EventsTest, EveryStreamGetsEachEventsOwnFrame) {
  // Streams share the encoding of equal events; events that differ in any member keep their own frames.
  auto first = connected();
  auto second = connected();
  core::Event e;
  e.Type = "TRACK_STOPPED";
  e.TS = util::Time::fromUnix(1'714'564'800);
  e.Deck = "A";
  std::vector<core::Event> sent = {e, e};
  sent.push_back(e);
  sent.back().Deck = "B";
  sent.push_back(e);
  sent.back().TS = e.TS.add(1ns);
  sent.push_back(e);
  sent.back().Data["n"] = std::int64_t{1};
  for (const auto& ev : sent) bus->Publish(ev);
  for (auto* s : {first.get(), second.get()}) {
    for (const auto& ev : sent) {
      auto f = s->next();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->raw, *frameEvent(ev));
    }
  }
}

class HeartbeatTest : public EventsTest {
 protected:
  HeartbeatTest() { heartbeat = 20ms; }
};

TEST_F(HeartbeatTest, FollowWithoutTraffic) {
  auto s = connected();
  for (int i = 0; i < 3; ++i) {
    auto beat = s->next();
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->event, "HEARTBEAT");
    const auto d = dataOf(*beat);
    EXPECT_EQ(d.value("bridgeVersion", ""), "9.8.7");
    EXPECT_FALSE(d.contains("message"));
  }
  // Heartbeats go to this stream only: they are never published on the bus.
  EXPECT_EQ(bus->SubscriberCount(), 1u);
}

// The next frame that is not a heartbeat (a slow machine may take long enough for one).
std::optional<SseFrame> nextEvent(SseStream& s) {
  for (;;) {
    auto f = s.next();
    if (!f || f->event != core::event::kHeartbeat) return f;
  }
}

TEST_F(EventsTest, ASlowReaderLosesEventsWithoutHoldingUpTheOthers) {
  // Enough data to fill the silent client's socket buffers many times over, and its queue.
  std::size_t wmemMax = 4 << 20;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> wmemMax >> wmemMax >> wmemMax;
  const std::string payload(8 * 1024, 'x');
  const int batch = 64;  // half a queue: a reading stream never overflows
  const int total = static_cast<int>((2 * wmemMax + (4u << 20)) / payload.size() / batch + 1) * batch;

  auto reader = connected();
  auto silent = connected(/*recvBuffer=*/4096);
  for (int seq = 0; seq < total;) {
    for (int i = 0; i < batch; ++i, ++seq) {
      core::Event e;
      e.Type = "TRACK_SEARCH_RESULTS";
      e.Data = {{"seq", std::int64_t{seq}}, {"pad", payload}};
      bus->Publish(std::move(e));  // never waits on either stream
    }
    for (int i = 0; i < batch; ++i) {
      auto f = nextEvent(*reader);
      ASSERT_TRUE(f) << "reader stopped at batch end " << seq;
      ASSERT_EQ(dataOf(*f)["data"].value("seq", -1), seq - batch + i);
    }
  }

  // Now the silent client reads: what reached it is in order, with a gap.
  std::atomic<bool> done{false};
  std::jthread marker([&](std::stop_token st) {
    while (!st.stop_requested() && !done) {
      core::Event e;
      e.Type = "TRACK_UNMATCHED";
      bus->Publish(std::move(e));
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::int64_t> got;
  while (auto f = nextEvent(*silent)) {
    if (f->event == "TRACK_UNMATCHED") break;
    got.push_back(dataOf(*f)["data"].value("seq", std::int64_t{-1}));
  }
  done = true;
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), static_cast<std::size_t>(total));
  EXPECT_EQ(got.front(), 0);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
}

TEST_F(EventsTest, StreamEndsWhenTheClientLeaves) {
  auto s = connected();
  auto other = connected();
  EXPECT_EQ(bus->SubscriberCount(), 2u);
  s->close();
  EXPECT_TRUE(eventually([&] { return bus->SubscriberCount() == 1; }));
  EXPECT_EQ(server->TEST_openConnections(), 1u);
}

TEST_F(EventsTest, StreamsEndWhenTheServerStops) {
  std::vector<std::unique_ptr<SseStream>> open;
  for (int i = 0; i < 5; ++i) open.push_back(connected());
  EXPECT_EQ(bus->SubscriberCount(), 5u);
  server->Stop();  // does not wait out the grace for streams
  for (auto& s : open) EXPECT_TRUE(s->waitEnded());
  EXPECT_EQ(bus->SubscriberCount(), 0u);
}

TEST_F(EventsTest, ContinuousPlayEventsAsDecksEnd) {
  auto s = connected();
  auto published = bus->Subscribe();  // what the bus carries, to compare the stream with
  std::string window;
  const std::pair<const char*, const char*> items[] = {{"i1", "C:\\Music\\lanterncreek.mp3"},
                                                       {"i2", "C:\\Music\\sawdust.mp3"},
                                                       {"i3", "C:\\Music\\harborstomp.mp3"}};
  for (const auto& [id, path] : items) {
    if (!window.empty()) window += ",";
    window += std::string("{\"venuePlaylistItemId\":\"") + id + "\",\"playable\":true,\"mapping\":{\"adapter\":\"mock\"," +
              "\"filePath\":" + util::encodeJson(std::string(path)) + "}}";
  }
  auto started = post("/v1/playback/continuous/start", "{\"commandId\":\"go\",\"window\":[" + window + "]}");
  EXPECT_EQ(started.body, "{\"commandId\":\"go\",\"status\":\"ok\",\"deck\":\"A\"}\n");
  EXPECT_EQ(parsed(get("/v1/state"))["continuous"].value("mode", ""), "running");

  // Each end is published before the engine reacts to it, so a played item's end always
  // comes before what follows on the decks.
  ASSERT_EQ(mock->SimulateEnd("A").Status, "ok");
  ASSERT_EQ(mock->SimulateEnd("B").Status, "ok");
  ASSERT_EQ(mock->SimulateEnd("A").Status, "ok");
  EXPECT_EQ(parsed(get("/v1/state"))["continuous"].value("mode", ""), "off");

  std::vector<std::string> frames;
  while (auto e = published.queue->tryPop()) frames.push_back(*frameEvent(*e));
  ASSERT_FALSE(frames.empty());
  std::vector<std::string> flow;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto f = s->next();
    ASSERT_TRUE(f) << "frame " << i;
    EXPECT_EQ(f->raw, frames[i]);  // the stream carries exactly what the bus published, in order
    const auto d = dataOf(*f);
    if (f->event == "TRACK_STARTED" || f->event == "TRACK_ENDED") {
      flow.push_back(f->event + "|" + d.value("deck", "") + "|" + d.value("venuePlaylistItemId", ""));
    } else if (f->event == "CONTINUOUS_PLAY_STARTED") {
      flow.push_back(f->event + "|" + std::to_string(d["data"].value("windowSize", 0)));
    } else if (f->event == "STOPPING_POINT_REACHED" || f->event == "CONTINUOUS_PLAY_STOPPED") {
      flow.push_back(f->event + "|" + d.value("reason", ""));
    }
  }
  EXPECT_EQ(flow, (std::vector<std::string>{
                      "CONTINUOUS_PLAY_STARTED|3", "TRACK_STARTED|A|i1", "TRACK_ENDED|A|i1", "TRACK_STARTED|B|i2",
                      "TRACK_ENDED|B|i2", "TRACK_STARTED|A|i3", "TRACK_ENDED|A|i3",
                      "STOPPING_POINT_REACHED|END_OF_PLAYLIST", "CONTINUOUS_PLAY_STOPPED|"}));
}

}  // namespace
}  // namespace bridge::server
