// The playback and library endpoints on a real loopback server, against the
// simulated DJ software and a fake adapter that offers every provider
// interface: method checks, bodies, answers, errors, the events resolve and
// verify publish, and a request whose client leaves while it waits on the DJ
// software.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/engine.h"
#include "server/api_fixture.h"

namespace bridge::server {
namespace {

using namespace std::chrono_literals;
using testing::ApiTest;
using testing::Conn;
using testing::envelope;
using testing::parsed;
using testing::Reply;

// The tests compare answers as whole text, so any change to an error's code or wording, even to a
// single character, fails the tests that use these bodies.
const std::string kPostRequired = envelope("method_not_allowed", "POST required");
const std::string kGetRequired = envelope("method_not_allowed", "GET required");
const std::string kBadBody = envelope("bad_request", "invalid JSON body");
const std::string kNoAdapter = envelope("no_adapter", "no adapter connected");
const std::string kPrepareUnsupported = envelope(
    "unsupported", "this DJ software does not need a queue file \xE2\x80\x94 Bellwick loads its tracks directly");

// Takes only what is queued at this moment: the loop ends at the first empty tryPop and does not
// wait. The tests call it after the HTTP answer has come back, so they rely on events being
// published before the answer is sent. It also empties the queue, so the next drain of the same
// subscription shows later events only.
std::vector<core::Event> drain(const core::Bus::Subscription& sub) {
  std::vector<core::Event> out;
  while (auto e = sub.queue->tryPop()) out.push_back(std::move(*e));
  return out;
}

// The mapping names the adapter "mock" even in tests where the fake is active; only the path and
// the deck vary.
std::string loadBody(const std::string& commandId, const std::string& path, const std::string& deck = {}) {
  util::Json j = {{"commandId", commandId}, {"mapping", {{"adapter", "mock"}, {"filePath", path}}}};
  // An empty deck leaves the member out altogether, so the request reads as one that names no deck
  // and the choice falls to the bridge.
  if (!deck.empty()) j["deck"] = deck;
  return util::encodeJson(j);
}

// The title goes into both the track and the mapping, so the results of one list can be told apart
// in either part of the encoded answer.
core::TrackSearchResult scored(double score, const std::string& title) {
  core::TrackSearchResult r;
  r.Score = score;
  r.Track.Title = title;
  r.Mapping.Title = title;
  return r;
}

class PlaybackTest : public ApiTest {
 protected:
  // Makes the fake the active adapter and connects it, which leaves one "Connect" in its call log.
  // Tests that look at the last call, or check that nothing but "Connect" was recorded, count on
  // this. A failing ASSERT leaves only this helper, so the calling test would run on.
  void useFake() {
    ASSERT_TRUE(mgr->Select("vdj"));
    ASSERT_TRUE(fake->Connect(util::Context()));
  }
};

// ---- Method checks and bodies --------------------------------------------------------------------

TEST_F(PlaybackTest, EveryRouteChecksItsMethodFirst) {
  // /v1/automix is in neither list because it takes both GET and POST; the Automix test covers its
  // methods.
  const char* getRoutes[] = {"/v1/adapters", "/v1/capabilities", "/v1/state", "/v1/library/tracks",
                             "/v1/sideview/list"};
  const char* postRoutes[] = {"/v1/adapter/select",
                              "/v1/tracks/search",
                              "/v1/karaoke/rotation",
                              "/v1/queue/replace",
                              "/v1/tracks/resolve",
                              "/v1/tracks/verify-mapping",
                              "/v1/decks/load",
                              "/v1/decks/play",
                              "/v1/decks/pause",
                              "/v1/decks/unload",
                              "/v1/decks/rewind",
                              "/v1/decks/speed",
                              "/v1/playback/play-one",
                              "/v1/playback/auto-load/enable",
                              "/v1/playback/auto-load/disable",
                              "/v1/playback/continuous/start",
                              "/v1/playback/continuous/stop-after-current",
                              "/v1/playback/continuous/stop",
                              "/v1/playback/continuous/prepare",
                              "/v1/queue/sync"};
  for (const char* path : getRoutes) {
    // The lower-case "get" belongs here because HTTP method names are case-sensitive: it must be
    // refused just like POST.
    for (const char* method : {"POST", "PUT", "get"}) {
      auto r = call(method, path, "{}");
      EXPECT_EQ(r.status, 405) << method << " " << path;
      EXPECT_EQ(r.body, kGetRequired) << method << " " << path;
    }
  }
  for (const char* path : postRoutes) {
    for (const char* method : {"GET", "DELETE", "post"}) {
      // No body is sent, and the mock is active, which has no karaoke list or play queue. The 405
      // therefore has to win over both the body error and the "unsupported" answer that these
      // routes would otherwise give.
      auto r = call(method, path);
      EXPECT_EQ(r.status, 405) << method << " " << path;
      EXPECT_EQ(r.body, kPostRequired) << method << " " << path;
    }
  }
  // The loop above also called auto-load/enable with wrong methods. The switch must still be off,
  // or a refused request has had an effect.
  EXPECT_FALSE(mgr->AutoLoad());
  // Every route sits behind the token.
  for (const char* path : postRoutes) {
    // Goes through fetch with an empty header list, so no token is sent; the method is right this
    // time, which leaves the missing token as the reason for the refusal.
    EXPECT_EQ(testing::fetch(port, "POST", path, {}, "{}").status, 401) << path;
  }
}

TEST_F(PlaybackTest, BodiesThatDoNotDecodeAnswer400) {
  // The fake offers every provider interface, so no route can answer "unsupported" here in place
  // of the body error.
  useFake();
  // The auto-load switches and the two continuous stop routes are left out on purpose: they work
  // without a body, as the tests further down show.
  const char* routes[] = {"/v1/adapter/select",
                          "/v1/tracks/search",
                          "/v1/karaoke/rotation",
                          "/v1/queue/replace",
                          "/v1/automix",
                          "/v1/tracks/resolve",
                          "/v1/tracks/verify-mapping",
                          "/v1/decks/load",
                          "/v1/decks/play",
                          "/v1/decks/pause",
                          "/v1/decks/unload",
                          "/v1/decks/rewind",
                          "/v1/decks/speed",
                          "/v1/playback/play-one",
                          "/v1/playback/continuous/start",
                          "/v1/playback/continuous/prepare",
                          "/v1/queue/sync"};
  // Per route, a member of the wrong kind.
  const std::map<std::string, std::string> wrongKind = {
      {"/v1/adapter/select", "{\"name\":7}"},
      {"/v1/tracks/search", "{\"title\":[\"x\"]}"},
      {"/v1/karaoke/rotation", "{\"rows\":{\"filePath\":\"x\"}}"},
      {"/v1/queue/replace", "{\"paths\":[\"a\",3]}"},
      {"/v1/automix", "{\"on\":\"yes\"}"},
      {"/v1/tracks/resolve", "{\"mapping\":\"C:\\\\x.mp3\"}"},
      {"/v1/tracks/verify-mapping", "{\"mapping\":{\"durationSec\":1.5}}"},
      {"/v1/decks/load", "{\"commandId\":1}"},
      {"/v1/decks/play", "{\"deck\":true}"},
      {"/v1/decks/pause", "{\"deck\":{}}"},
      {"/v1/decks/unload", "[\"A\"]"},
      {"/v1/decks/rewind", "\"A\""},
      {"/v1/decks/speed", "{\"deck\":\"A\",\"percent\":\"fast\"}"},
      {"/v1/playback/play-one", "{\"mapping\":[]}"},
      {"/v1/playback/continuous/start", "{\"window\":{}}"},
      {"/v1/playback/continuous/prepare", "{\"window\":[1]}"},
      {"/v1/queue/sync", "{\"commandId\":false}"},
  };
  for (const char* path : routes) {
    // Four ways to fail for each route: no body, JSON cut off in the middle, text that is not
    // JSON, and well-formed JSON with a member or a top-level value of the wrong kind. The lookup
    // with at() throws for a route that has no entry in the map, so a route added to the list
    // needs one there too.
    for (const std::string& body : {std::string(), std::string("{\"deck\":"), std::string("nonsense"),
                                    std::string(wrongKind.at(path))}) {
      auto r = call("POST", path, body);
      EXPECT_EQ(r.status, 400) << path << " " << body;
      EXPECT_EQ(r.body, kBadBody) << path << " " << body;
    }
  }
  // A body over 1 MiB is not read at all.
  auto big = post("/v1/decks/play", "{\"deck\":\"" + std::string(1 << 20, 'A') + "\"}");
  // The 1,048,576 letters plus 11 bytes of JSON around them make 1,048,587 bytes, just past the
  // limit. The text itself is well-formed and "deck" is a string, so neither syntax nor kind can
  // be the cause of this answer.
  EXPECT_EQ(big.body, kBadBody);
  // Unknown members and whatever follows the first value are ignored.
  auto lenient = post("/v1/decks/play", "{\"commandId\":\"p\",\"deck\":\"A\",\"extra\":1} trailing");
  // This reason comes from the deck check, which lies behind the decoder, so it proves that the
  // body was accepted in spite of the extra member and the trailing text.
  EXPECT_EQ(parsed(lenient).value("reason", ""), "NOTHING_LOADED");
  // Nothing reached the adapter's providers.
  for (const auto& c : fake->calls()) EXPECT_EQ(c, "Connect");
}

// ---- Adapters, capabilities, state -------------------------------------------------------------

TEST_F(PlaybackTest, AdaptersAndSelect) {
  // Both adapters are registered and the mock is the active one when a test starts. The body is
  // compared as text, so the order of the members and the closing newline count as well.
  EXPECT_EQ(get("/v1/adapters").body, "{\"adapters\":[\"mock\",\"vdj\"],\"active\":\"mock\"}\n");

  auto unknown = post("/v1/adapter/select", "{\"name\":\"serato\"}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, envelope("unknown_adapter", "no such adapter: serato"));
  // An unknown name must leave the earlier choice in place.
  EXPECT_EQ(mgr->ActiveName(), "mock");

  // The connection is made to fail while the selection itself succeeds. The answer is still 200
  // and the new adapter becomes active; the failure shows only in "connected" and in the log.
  fake->script([](auto& s) { s.connectErr = util::Error("vdj: connection refused"); });
  auto chosen = post("/v1/adapter/select", "{\"name\":\"vdj\"}");
  EXPECT_EQ(chosen.status, 200);
  const auto j = parsed(chosen);
  EXPECT_EQ(j.value("active", ""), "vdj");
  EXPECT_EQ(j["capabilities"].value("adapter", ""), "vdj");
  // The default is the opposite of the expected value, so a missing member fails the test instead
  // of passing unnoticed. The other value() calls on booleans follow the same pattern.
  EXPECT_FALSE(j["capabilities"].value("connected", true));
  EXPECT_EQ(mgr->ActiveName(), "vdj");
  const std::string log = logged->all();
  EXPECT_NE(log.find("\"msg\":\"adapter_connect_failed\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"adapter\":\"vdj\",\"err\":\"vdj: connection refused\""), std::string::npos) << log;
  // The adapter active before stays connected.
  EXPECT_TRUE(mock->Capabilities(util::Context())->Connected);

  // Selecting the active adapter again subscribes anew and connects again; its
  // events still reach the bus once each.
  fake->script([](auto& s) { s.connectErr.reset(); });
  auto again = post("/v1/adapter/select", "{\"name\":\"vdj\"}");
  EXPECT_TRUE(parsed(again)["capabilities"].value("connected", false));
  const auto calls = fake->calls();
  // The count includes the first, failed attempt, since the fake records a Connect even when it
  // answers with an error: one for each of the two selections.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Connect"), 2);
  // Subscribing only now keeps the events of the two selections out of the count. If the
  // subscription made by the first selection were still forwarding, the load below would arrive as
  // two events instead of one.
  auto sub = bus->Subscribe();
  EXPECT_EQ(post("/v1/decks/load", loadBody("L", "C:\\Music\\sawdust.mp3")).status, 200);
  const auto events = drain(sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "TRACK_LOADED");
}

TEST_F(PlaybackTest, CapabilitiesAndState) {
  auto caps = get("/v1/capabilities");
  EXPECT_EQ(caps.status, 200);
  // The expected text is built from the adapter's own answer, so the test pins the encoding and
  // the closing newline without repeating the fields.
  EXPECT_EQ(caps.body, core::encode(*mock->Capabilities(util::Context())) + "\n");
  auto st = get("/v1/state");
  EXPECT_EQ(st.status, 200);
  // The state is read a second time here, directly from the manager. The comparison holds only as
  // long as nothing in it changes between the request and this read.
  EXPECT_EQ(st.body, core::encode(*mgr->State(util::Context())) + "\n");

  useFake();
  fake->script([](auto& s) {
    s.capsErr = util::Error("vdj: no answer");
    s.stateErr = util::Error("vdj: connection reset");
  });
  // A capabilities call that fails answers exactly like a missing adapter, and the adapter's own
  // error text is not shown. The state request below treats its failure differently: 502 with that
  // text.
  EXPECT_EQ(get("/v1/capabilities").body, kNoAdapter);
  auto failed = get("/v1/state");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, envelope("adapter_error", "vdj: connection reset"));
}

// ---- Library -----------------------------------------------------------------------------------

TEST_F(PlaybackTest, SearchAnswersResultsAndAmbiguity) {
  // The mock finds several candidates for this title by itself, so the flag is seen once with
  // simulated data before the fake supplies exact scores.
  auto mockSearch = post("/v1/tracks/search", "{\"title\":\"Ambiguous Song\"}");
  EXPECT_EQ(mockSearch.status, 200);
  EXPECT_TRUE(parsed(mockSearch).value("ambiguous", false));

  useFake();
  struct Case {
    std::vector<double> scores;
    bool ambiguous;
  };
  // The flag is true in the cases where the first two scores are equal. So 0.5, 0.5, 0.4 is
  // ambiguous although a third result scores lower, 0.9, 0.8 is not, and with one result or none
  // there is nothing to tie with.
  const Case cases[] = {{{0.9, 0.9}, true}, {{0.9, 0.8}, false}, {{0.9}, false}, {{}, false}, {{0.5, 0.5, 0.4}, true}};
  for (const auto& c : cases) {
    std::vector<core::TrackSearchResult> results;
    // Each title carries its index, so the text comparison below also fails if the results come
    // back in another order.
    for (std::size_t i = 0; i < c.scores.size(); ++i) results.push_back(scored(c.scores[i], "t" + std::to_string(i)));
    fake->script([&](auto& s) { s.search = results; });
    auto r = post("/v1/tracks/search", "{\"title\":\"x\"}");
    EXPECT_EQ(r.body, "{\"results\":" + core::encode(results) + ",\"ambiguous\":" + (c.ambiguous ? "true" : "false") +
                          "}\n");
  }
  fake->script([](auto& s) { s.exchangeErr = util::Error("vdj: library unreadable"); });
  EXPECT_EQ(post("/v1/tracks/search", "{\"title\":\"x\"}").body, envelope("adapter_error", "vdj: library unreadable"));
}

TEST_F(PlaybackTest, LibraryTracks) {
  const std::string noLibrary = envelope("unsupported", "this DJ software can't list its library");
  EXPECT_EQ(get("/v1/library/tracks").body, noLibrary);  // the simulator has no library listing

  useFake();
  core::LibraryListing listing;
  // The second track has an empty path, yet it is listed and counted like the first: the total
  // below is 2.
  listing.tracks = {core::LibraryTrack{"C:\\a.mp3", "A", "X", 200, 0, "audio", {{"genre", "pop"}}, false},
                    core::LibraryTrack{"", "Stream", "Y", 0, 0, "audio", {}, true}};
  listing.fields = {core::LibraryField{"genre", "Genre", 1}};
  fake->script([&](auto& s) { s.library = listing; });
  EXPECT_EQ(get("/v1/library/tracks").body, "{\"adapter\":\"vdj\",\"total\":2,\"fields\":" +
                                                core::encode(listing.fields) + ",\"tracks\":" +
                                                core::encode(listing.tracks) + "}\n");
  // An empty library, and one with a hostile text, read the same as their JSON tree.
  listing.tracks = {};
  fake->script([&](auto& s) { s.library = listing; });
  // With no tracks the member must be an empty array, not null and not left out, and the fields
  // are still sent.
  EXPECT_EQ(get("/v1/library/tracks").body, "{\"adapter\":\"vdj\",\"total\":0,\"fields\":" +
                                                core::encode(listing.fields) + ",\"tracks\":[]}\n");
  // The path holds a closing script tag, the title is the line separator U+2028, and the artist is
  // the single byte 0xFF, which is not valid UTF-8. The request must still be answered with a
  // complete body.
  listing.tracks = {core::LibraryTrack{"C:\\</script>&.mp3", "\xe2\x80\xa8", "\xff", 0, 0, "other", {}, false}};
  fake->script([&](auto& s) { s.library = listing; });
  const auto hostile = get("/v1/library/tracks").body;
  EXPECT_EQ(hostile, "{\"adapter\":\"vdj\",\"total\":1,\"fields\":" + core::encode(listing.fields) +
                         ",\"tracks\":" + core::encode(listing.tracks) + "}\n");
  // The comparison above uses the same encoder on both sides and would pass even if the tag went
  // out as it is. This check is the one that shows the "<" being escaped.
  EXPECT_EQ(hostile.find("</script>"), std::string::npos);

  // The library is still scripted, but with track search switched off the fake counts as an
  // adapter that cannot list one, so the answer is the same as the mock's.
  fake->script([](auto& s) { s.trackSearch = false; });
  EXPECT_EQ(get("/v1/library/tracks").body, noLibrary);
  fake->script([](auto& s) {
    // Track search has to be on again, or the "unsupported" answer would hide the read error this
    // step is about.
    s.trackSearch = true;
    s.library = std::unexpected(util::Error("vdj: database.xml unreadable"));
  });
  auto failed = get("/v1/library/tracks");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, envelope("adapter_error", "vdj: database.xml unreadable"));
}

TEST_F(PlaybackTest, SideviewLists) {
  const std::string unknownList = envelope("bad_request", "unknown sideview list");
  // The list name is checked before the adapter is asked.
  EXPECT_EQ(get("/v1/sideview/list?name=history").body, unknownList);
  // Without a name the request passes the name check and gets as far as the adapter, and the mock
  // has no such lists.
  EXPECT_EQ(get("/v1/sideview/list").body, envelope("unsupported", "this DJ software has no sideview lists"));

  useFake();
  core::SideviewList list;
  list.Name = "automix";
  list.ModifiedAt = util::Time::fromUnix(1'714'564'800);
  list.Entries = {core::SideviewEntry{0, "C:\\a.mp3", "A", "", 201.5, 0, ""}};
  fake->script([&](auto& s) { s.sideview = list; });
  // Leaving the name out reads the automix list, as the first entry of the call log below shows.
  EXPECT_EQ(get("/v1/sideview/list").body, "{\"adapter\":\"vdj\",\"list\":" + core::encode(list) + "}\n");
  get("/v1/sideview/list?name=karaoke");
  get("/v1/sideview/list?name=sidelist");
  // Names are matched with their case, so "Automix" is as unknown as "history".
  EXPECT_EQ(get("/v1/sideview/list?name=Automix").body, unknownList);
  const auto calls = fake->calls();
  // "Automix" was requested last but is not at the end of the log, so a refused name never reaches
  // the adapter.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"SideviewList:automix", "SideviewList:karaoke", "SideviewList:sidelist"}));
  fake->script([](auto& s) { s.sideview = std::unexpected(util::Error("vdj: automix.vdjfolder: bad XML")); });
  auto failed = get("/v1/sideview/list?name=automix");
  // A list that cannot be read answers 500 with "read_failed", whereas a failing library listing
  // answers 502 with "adapter_error". Clients can see both values, so the two should not be merged
  // by accident.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, envelope("read_failed", "vdj: automix.vdjfolder: bad XML"));
}

TEST_F(PlaybackTest, KaraokeRotation) {
  const std::string body =
      "{\"rows\":[{\"filePath\":\"C:\\\\k1.mp3\",\"singerName\":\"Ann\"},{\"filePath\":\"C:\\\\k2.mp3\","
      "\"singerName\":\"Bo\"}]}";
  EXPECT_EQ(post("/v1/karaoke/rotation", body).body,
            envelope("unsupported", "this DJ software has no karaoke list to fill"));
  useFake();
  // The adapter took both rows but attached only one singer. Such a partial success is passed on
  // as a normal result with its message, not turned into an error envelope.
  fake->script([](auto& s) { s.karaoke = core::KaraokeRotationResult{2, 1, true, "Bo could not be attached."}; });
  EXPECT_EQ(post("/v1/karaoke/rotation", body).body,
            "{\"rows\":2,\"singers\":1,\"partial\":true,\"message\":\"Bo could not be attached.\"}\n");
  // The log entry joins the singers in the order of the rows, which shows that the order of the
  // request is kept on its way to the adapter.
  EXPECT_EQ(fake->calls().back(), "SetKaraokeRotation:Ann:Bo");
  fake->script([](auto& s) { s.karaoke = std::unexpected(util::Error("vdj: karaoke list refused")); });
  auto failed = post("/v1/karaoke/rotation", body);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, envelope("karaoke_failed", "vdj: karaoke list refused"));
}

TEST_F(PlaybackTest, QueueReplace) {
  // Builds a request with n paths numbered from 0, so the last of 500 is 499.mp3.
  auto paths = [](int n) {
    util::Json a = util::Json::array();
    for (int i = 0; i < n; ++i) a.push_back("C:\\q\\" + std::to_string(i) + ".mp3");
    return util::encodeJson(util::Json{{"paths", a}});
  };
  EXPECT_EQ(post("/v1/queue/replace", paths(2)).body,
            envelope("unsupported", "this DJ software has no native play queue"));
  useFake();
  // One more than the limit. The request with exactly 500 further down is accepted, so the two
  // together fix the boundary.
  auto tooMany = post("/v1/queue/replace", paths(501));
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(tooMany.body, envelope("bad_request", "too many tracks (500 max)"));
  EXPECT_EQ(fake->calls().back(), "Connect");  // the adapter was not asked

  core::SideviewList automix;
  automix.ModifiedAt = util::Time::fromUnix(1'714'564'800, 250'000'000);
  fake->script([&](auto& s) { s.sideview = automix; });
  auto full = parsed(post("/v1/queue/replace", paths(500)));
  EXPECT_EQ(full.value("adapter", ""), "vdj");
  EXPECT_EQ(full.value("queued", 0), 500);
  EXPECT_EQ(full["paths"].size(), 500u);
  EXPECT_EQ(full["paths"][499], "C:\\q\\499.mp3");
  // The 250,000,000 nanoseconds set above are written as .25, without trailing zeros.
  EXPECT_EQ(full.value("modifiedAt", ""), "2024-05-01T12:00:00.25Z");
  const auto calls = fake->calls();
  // The order matters: the queue is written first and the automix list is read back afterwards,
  // because the read supplies modifiedAt.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"ReplaceAutomixQueue:500", "SideviewList:automix"}));

  // A list that cannot be read back leaves the zero time.
  fake->script([](auto& s) { s.sideview = std::unexpected(util::Error("vdj: gone")); });
  EXPECT_EQ(post("/v1/queue/replace", paths(1)).body,
            "{\"adapter\":\"vdj\",\"queued\":1,\"paths\":[\"C:\\\\q\\\\0.mp3\"],\"modifiedAt\":\"0001-01-01T00:00:00Z\"}\n");
  // The read-back is still scripted to fail as well. The write comes first, so its error is the
  // one that decides the answer.
  fake->script([](auto& s) { s.queueErr = util::Error("vdj: automix.vdjfolder: permission denied"); });
  auto failed = post("/v1/queue/replace", paths(1));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, envelope("queue_write_failed", "vdj: automix.vdjfolder: permission denied"));
}

TEST_F(PlaybackTest, Automix) {
  const std::string noAutomix = envelope("unsupported", "this DJ software has no automix mode");
  // The adapter is checked before the method.
  EXPECT_EQ(call("PUT", "/v1/automix").body, noAutomix);
  // The mock has no automix mode, so even a plain read gets the "unsupported" answer.
  EXPECT_EQ(get("/v1/automix").body, noAutomix);
  useFake();
  EXPECT_EQ(get("/v1/automix").body, "{\"adapter\":\"vdj\",\"automix\":false}\n");
  EXPECT_EQ(post("/v1/automix", "{\"on\":true}").body, "{\"adapter\":\"vdj\",\"automix\":true}\n");
  // Reading again after the change shows that the new value was kept and not merely echoed by the
  // POST.
  EXPECT_EQ(get("/v1/automix").body, "{\"adapter\":\"vdj\",\"automix\":true}\n");
  // All three bodies decode, but none holds a value for "on", and a bare null reads like an empty
  // object. They get a message of their own, unlike "on" set to a string, which is refused as an
  // invalid body. A missing value must not be taken as false, since that would switch automix off.
  for (const char* body : {"{}", "{\"on\":null}", "null"}) {
    auto r = post("/v1/automix", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, envelope("bad_request", "\"on\" is required (true or false)")) << body;
  }
  // With an adapter that supports automix the method check is reached, so the same PUT that was
  // "unsupported" above now answers 405.
  auto put = call("PUT", "/v1/automix", "{\"on\":true}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, envelope("method_not_allowed", "GET or POST"));
  fake->script([](auto& s) { s.automixErr = util::Error("vdj: automix refused"); });
  auto failed = post("/v1/automix", "{\"on\":false}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, envelope("automix_failed", "vdj: automix refused"));
}

// ---- Mappings ----------------------------------------------------------------------------------

TEST_F(PlaybackTest, ResolveStampsTheMappingAndPublishes) {
  // The subscription has to exist before the request, or the event would be gone by the time the
  // test looks for it.
  auto sub = bus->Subscribe();
  auto r = post("/v1/tracks/resolve",
                "{\"mapping\":{\"venueSongId\":\"song-1\",\"adapter\":\"mock\",\"filePath\":\"C:\\\\Music\\\\sawdust.mp3\","
                "\"title\":\"Sawdust Shuffle\",\"status\":\"missing\"}}");
  EXPECT_EQ(r.status, 200);
  const auto m = parsed(r)["mapping"];
  // The request claimed "missing". The fresh check replaces that status, while members such as the
  // title come back as they were sent.
  EXPECT_EQ(m.value("status", ""), "valid");
  // The time comes from the fixture's clock, not the system's, so an exact comparison is possible
  // as long as the test does not advance that clock.
  EXPECT_EQ(m.value("lastVerified", ""), util::formatRFC3339(clock->now()));
  EXPECT_EQ(m.value("title", ""), "Sawdust Shuffle");
  auto events = drain(sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "TRACK_RESOLVED");
  EXPECT_EQ(events[0].Adapter, "mock");
  EXPECT_EQ(events[0].BridgeVersion, "9.8.7");
  EXPECT_EQ(events[0].VenueSongID, "song-1");
  EXPECT_EQ(events[0].Message, "valid");

  // An adapter that fails internally still answers with the status it gave.
  useFake();
  drain(sub);  // its connection event
  // The outcome carries a status and an error together. The caller gets the status with a 200, and
  // the event is published as for a success.
  fake->script([](auto& s) { s.verify = core::VerifyOutcome{"unverified", util::Error("vdj: no library")}; });
  auto failed = post("/v1/tracks/resolve", "{\"mapping\":{\"venueSongId\":\"song-2\"}}");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(parsed(failed)["mapping"].value("status", ""), "unverified");
  events = drain(sub);
  ASSERT_EQ(events.size(), 1u);
  // This mapping names no adapter, so the name in the event can only come from the active one.
  EXPECT_EQ(events[0].Adapter, "vdj");
  EXPECT_EQ(events[0].Message, "unverified");
}

TEST_F(PlaybackTest, VerifyPublishesOnlyWhatIsNotValid) {
  auto sub = bus->Subscribe();
  EXPECT_EQ(post("/v1/tracks/verify-mapping", "{\"mapping\":{\"filePath\":\"C:\\\\Music\\\\sawdust.mp3\"}}").body,
            "{\"status\":\"valid\"}\n");
  EXPECT_TRUE(drain(sub).empty());
  // The first path is not in the simulated library, so it is missing. The second is the path that
  // was valid a moment ago, now sent with a hash that does not match, so the file counts as
  // changed and the mapping as stale.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"mapping\":{\"venueSongId\":\"s1\",\"filePath\":\"C:\\\\nowhere.mp3\"}}", "missing"},
      {"{\"mapping\":{\"venueSongId\":\"s2\",\"filePath\":\"C:\\\\Music\\\\sawdust.mp3\",\"fileHash\":\"zz\"}}",
       "stale"},
  };
  for (const auto& [body, status] : cases) {
    EXPECT_EQ(post("/v1/tracks/verify-mapping", body).body, "{\"status\":\"" + status + "\"}\n");
    auto events = drain(sub);
    ASSERT_EQ(events.size(), 1u) << status;
    EXPECT_EQ(events[0].Type, "TRACK_MAPPING_INVALID");
    // Here the status travels in Reason, while TRACK_RESOLVED carries it in Message; a reader of
    // the bus has to look in the right one.
    EXPECT_EQ(events[0].Reason, status);
    EXPECT_EQ(events[0].Adapter, "mock");
    EXPECT_EQ(events[0].BridgeVersion, "9.8.7");
  }
}

// ---- Deck commands -----------------------------------------------------------------------------

TEST_F(PlaybackTest, DeckCommandsAnswerTheManagersResult) {
  // The steps build on each other and cannot be reordered freely: playing an empty deck, for one,
  // is refused with NOTHING_LOADED. The load names no deck and is given A, which the later
  // commands then name.
  const std::pair<std::string, std::string> steps[] = {
      {"/v1/decks/load", loadBody("c1", "C:\\Music\\lanterncreek.mp3")},
      {"/v1/decks/play", "{\"commandId\":\"c2\",\"deck\":\"A\"}"},
      {"/v1/decks/speed", "{\"commandId\":\"c3\",\"deck\":\"A\",\"percent\":-2.5}"},
      {"/v1/decks/pause", "{\"commandId\":\"c4\",\"deck\":\"A\"}"},
      {"/v1/decks/rewind", "{\"commandId\":\"c5\",\"deck\":\"A\"}"},
      {"/v1/decks/unload", "{\"commandId\":\"c6\",\"deck\":\"A\"}"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    auto r = post(steps[i].first, steps[i].second);
    EXPECT_EQ(r.status, 200) << steps[i].first;
    // The ids are numbered like the steps, so step 0 answers c1 and step 5 answers c6. A new step
    // needs the next number.
    EXPECT_EQ(r.body, "{\"commandId\":\"c" + std::to_string(i + 1) + "\",\"status\":\"ok\",\"deck\":\"A\"}\n")
        << steps[i].first;
  }
  // Refusals are results with status 200.
  auto badDeck = parsed(post("/v1/decks/play", "{\"commandId\":\"c7\",\"deck\":\"Z\"}"));
  // The HTTP status does not tell a refusal from a success, so callers have to read "status" and
  // "reason" in the body.
  EXPECT_EQ(badDeck.value("status", ""), "error");
  EXPECT_EQ(badDeck.value("reason", ""), "BAD_DECK");
  // A repeated commandId answers the stored result and sends nothing.
  EXPECT_EQ(post("/v1/decks/pause", "{\"commandId\":\"c2\",\"deck\":\"B\"}").body,
            "{\"commandId\":\"c2\",\"status\":\"ok\",\"deck\":\"A\"}\n");

  // Deck A is free again because the steps above end with an unload, so play-one, which names no
  // deck either, gets A.
  auto one = post("/v1/playback/play-one", loadBody("p1", "C:\\Music\\harborstomp.mp3"));
  EXPECT_EQ(one.body, "{\"commandId\":\"p1\",\"status\":\"ok\",\"deck\":\"A\"}\n");
  EXPECT_EQ(mgr->State(util::Context())->Decks.at("A").State, "Audible");
  // With both decks taken, a load that names no deck has nowhere to go and is blocked rather than
  // replacing a track.
  mock->OccupyBothDecks();
  auto blocked = parsed(post("/v1/decks/load", loadBody("c8", "C:\\Music\\ambiguous1.mp3")));
  EXPECT_EQ(blocked.value("status", ""), "blocked");
  EXPECT_EQ(blocked.value("reason", ""), "NO_SAFE_DECK");
}

TEST_F(PlaybackTest, FailedExchangesAnswer502) {
  useFake();
  fake->script([](auto& s) { s.exchangeErr = util::Error("vdj: connection reset"); });
  const std::string adapterError = envelope("adapter_error", "vdj: connection reset");
  // The same failure gets two different codes: speed answers "command_failed", the other three
  // "adapter_error". The status is 502 for all of them.
  const std::pair<std::string, std::string> cases[] = {
      {"/v1/decks/play", adapterError},
      {"/v1/decks/load", adapterError},
      {"/v1/playback/play-one", adapterError},
      {"/v1/decks/speed", envelope("command_failed", "vdj: connection reset")},
  };
  for (const auto& [path, answer] : cases) {
    // One body serves all the routes, since members a route does not know are ignored. The path in
    // the commandId makes each id unique, so a result stored under one route could not answer for
    // another.
    auto r = post(path, loadBody("x-" + path, "C:\\Music\\sawdust.mp3", "A"));
    EXPECT_EQ(r.status, 502) << path;
    EXPECT_EQ(r.body, answer) << path;
  }
}

TEST_F(PlaybackTest, AutoLoadSwitch) {
  EXPECT_EQ(post("/v1/playback/auto-load/enable").body, "{\"autoLoad\":true}\n");
  // The switch is also part of the state, so a client can read it without a route of its own.
  EXPECT_TRUE(parsed(get("/v1/state")).value("autoLoad", false));
  EXPECT_EQ(post("/v1/playback/auto-load/disable").body, "{\"autoLoad\":false}\n");
  EXPECT_FALSE(mgr->AutoLoad());
}

// ---- Continuous play ---------------------------------------------------------------------------

TEST_F(PlaybackTest, ContinuousPlayThroughTheCoreEngine) {
  // Two playable items. The start takes the first one and puts it on deck A, which is the deck in
  // the answer below.
  const std::string window =
      "[{\"venuePlaylistItemId\":\"i1\",\"playable\":true,\"mapping\":{\"filePath\":\"C:\\\\Music\\\\sawdust.mp3\"}},"
      "{\"venuePlaylistItemId\":\"i2\",\"playable\":true,\"mapping\":{\"filePath\":\"C:\\\\Music\\\\harborstomp.mp3\"}}]";
  EXPECT_EQ(post("/v1/playback/continuous/start", "{\"commandId\":\"go\",\"window\":" + window + "}").body,
            "{\"commandId\":\"go\",\"status\":\"ok\",\"deck\":\"A\"}\n");
  EXPECT_EQ(mgr->TEST_engine().state().Mode, "running");
  // A new window reaches the engine while it runs.
  EXPECT_EQ(post("/v1/queue/sync", "{\"commandId\":\"w1\",\"window\":[]}").body,
            "{\"commandId\":\"w1\",\"status\":\"ok\"}\n");
  // The sync replaces the window as a whole: an empty list removes both items and does not merge
  // with what was there.
  EXPECT_TRUE(mgr->TEST_engine().state().Window.empty());
  EXPECT_EQ(post("/v1/playback/continuous/stop-after-current").body, "{\"status\":\"ok\"}\n");
  // The engine only notes the request and stays in this mode; it is the stop below that turns it
  // off.
  EXPECT_EQ(mgr->TEST_engine().state().Mode, "stopAfterCurrent");
  EXPECT_EQ(post("/v1/playback/continuous/stop").body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(mgr->TEST_engine().state().Mode, "off");
  // Stopping when nothing runs is ok too; so is a sync then.
  EXPECT_EQ(post("/v1/playback/continuous/stop").body, "{\"status\":\"ok\"}\n");
  // With no commandId in the request the member is still sent, as an empty string, and a missing
  // window is accepted.
  EXPECT_EQ(post("/v1/queue/sync", "{}").body, "{\"commandId\":\"\",\"status\":\"ok\"}\n");

  // A start the engine refuses still answers 200, carrying the request's commandId.
  auto refused = post("/v1/playback/continuous/start", "{\"commandId\":\"go2\",\"window\":[]}");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(parsed(refused).value("commandId", ""), "go2");
}

TEST_F(PlaybackTest, ContinuousPrepare) {
  // The items have ids but no mapping. That is enough here because the fake answers with whatever
  // is scripted.
  const std::string body = "{\"commandId\":\"p\",\"window\":[{\"venuePlaylistItemId\":\"a\"},"
                           "{\"venuePlaylistItemId\":\"b\"},{\"venuePlaylistItemId\":\"c\"}]}";
  EXPECT_EQ(post("/v1/playback/continuous/prepare", body).body, kPrepareUnsupported);
  useFake();
  fake->script([](auto& s) { s.prepared = core::PreparedQueue{"C:\\Bellwick\\queue.m3u", 3}; });
  EXPECT_EQ(post("/v1/playback/continuous/prepare", body).body,
            "{\"queueFile\":\"C:\\\\Bellwick\\\\queue.m3u\",\"tracks\":3}\n");
  // The number in the log is the length of the window the adapter received, so all three items
  // were passed on, with or without a mapping.
  EXPECT_EQ(fake->calls().back(), "PrepareContinuous:3");
  fake->script([](auto& s) { s.prepared = std::unexpected(util::Error("playlist: no mapped tracks in the window")); });
  auto failed = post("/v1/playback/continuous/prepare", body);
  // A window from which no queue can be made is answered as a conflict, 409 with "not_ready", and
  // not as a failure of the DJ software.
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(failed.body, envelope("not_ready", "playlist: no mapped tracks in the window"));
}

// ---- Cancellation ------------------------------------------------------------------------------

TEST_F(PlaybackTest, AClientLeavingCancelsTheWaitOnTheDjSoftware) {
  useFake();
  // Play now blocks inside the fake until the test releases it or the request is cancelled, which
  // gives the client time to leave in the middle of the command.
  fake->script([](auto& s) { s.holdPlay = true; });
  {
    Conn c(port);
    clock->advance(2s);
    ASSERT_TRUE(c.send(testing::requestText(port, "POST", "/v1/decks/play",
                                            {{"Authorization", "Bearer " + token}}, "{\"commandId\":\"slow\",\"deck\":\"A\"}")));
    // Without this wait the connection could close before the command reaches the adapter, and
    // there would be no wait to cancel.
    ASSERT_TRUE(fake->waitHeld());
  }  // the client hangs up while the adapter waits
  EXPECT_TRUE(fake->waitCancelled());
  // The cancelled command was not stored: a retry runs afresh (and is let through).
  fake->release();
  // The hold has to be lifted before this request, or a play that reaches the adapter could block
  // there with nobody left to release it. The commandId is the same as before, so a stored result
  // would have been repeated here.
  auto retry = parsed(post("/v1/decks/play", "{\"commandId\":\"slow\",\"deck\":\"A\"}"));
  EXPECT_EQ(retry.value("reason", ""), "NOTHING_LOADED");
}

// ---- No adapter --------------------------------------------------------------------------------

class NoAdapterTest : public PlaybackTest {
 protected:
  // The flag is set in the constructor because GoogleTest runs it before SetUp, where the fixture
  // prepares its adapters.
  NoAdapterTest() { selectMock = false; }
};

TEST_F(NoAdapterTest, AnswersWithoutAnActiveAdapter) {
  // Both adapters are still registered, so they are listed; only the active name is empty.
  EXPECT_EQ(get("/v1/adapters").body, "{\"adapters\":[\"mock\",\"vdj\"],\"active\":\"\"}\n");
  EXPECT_EQ(get("/v1/capabilities").body, kNoAdapter);
  EXPECT_EQ(post("/v1/tracks/search", "{\"title\":\"x\"}").body, kNoAdapter);
  EXPECT_EQ(post("/v1/tracks/resolve", "{\"mapping\":{}}").body, kNoAdapter);
  EXPECT_EQ(post("/v1/tracks/verify-mapping", "{\"mapping\":{}}").body, kNoAdapter);
  // The routes that need an optional provider answer "unsupported" when no adapter is active, the
  // same as for an adapter without that provider. Search, resolve and verify say "no_adapter"
  // instead.
  EXPECT_EQ(get("/v1/library/tracks").body, envelope("unsupported", "this DJ software can't list its library"));
  EXPECT_EQ(post("/v1/playback/continuous/prepare", "{}").body, kPrepareUnsupported);
  auto st = get("/v1/state");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.body, core::encode(*mgr->State(util::Context())) + "\n");
  // The shared tail of three answers. Deck commands without an adapter give a blocked result that
  // still carries the commandId, not an error envelope, and no deck is named in it.
  const std::string notConnected =
      "\"status\":\"blocked\",\"reason\":\"NOT_CONNECTED\",\"message\":\"No DJ software adapter is connected.\"}\n";
  EXPECT_EQ(post("/v1/decks/play", "{\"commandId\":\"n1\",\"deck\":\"A\"}").body,
            "{\"commandId\":\"n1\"," + notConnected);
  EXPECT_EQ(post("/v1/decks/load", loadBody("n2", "C:\\Music\\sawdust.mp3")).body,
            "{\"commandId\":\"n2\"," + notConnected);
  EXPECT_EQ(post("/v1/playback/play-one", loadBody("n3", "C:\\Music\\sawdust.mp3")).body,
            "{\"commandId\":\"n3\"," + notConnected);
}

}  // namespace
}  // namespace bridge::server
