// /internal/settings and /internal/mixxx/mapping on the real server over
// loopback, with the settings store behind them: reading, the answers to bad
// requests, and an update that reconnects the active adapter.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env.h"
#include "server/api_fixture.h"
#include "server/status.h"
#include "settings/store.h"

namespace bridge::server::testing {
namespace {

namespace fs = std::filesystem;

// Puts a real settings store, saving to a temporary directory, behind the server's settings
// endpoints. SetUp replaces the base version instead of extending it, so it has to register the
// adapters and start the server itself.
class SettingsApiTest : public ApiTest {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    // The folder is removed first in case an earlier run with the same id left files behind.
    dir = fs::temp_directory_path() / ("bellwick-settings-api-" + std::to_string(platform::processId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    selectMock = false;
    mgr->Register(mock);
    mgr->Register(fake);
    // Has to match the ActiveAdapter in the configuration below, so that the store and the manager
    // agree from the start.
    ASSERT_TRUE(mgr->Select("vdj"));
    start();
  }
  void TearDown() override {
    // The base teardown comes first, while the store and its directory still exist, so that
    // nothing the server does on its way down finds them gone.
    ApiTest::TearDown();
    settingsStore.reset();
    fs::remove_all(dir);
  }
  void beforeStart() override {
    config::Config cfg;
    cfg.SetDir(dir.string());
    cfg.ActiveAdapter = "vdj";
    settings::StoreOptions opts;
    // Fixed answers for the MIDI ports, the program's location and the login entry keep the
    // results independent of the machine the tests run on.
    opts.outputs = []() -> util::Result<std::vector<std::string>> { return std::vector<std::string>{"Bellwick"}; };
    opts.inputs = opts.outputs;
    opts.location = []() -> util::Result<desktop::Location> { return desktop::Location{"other", "/opt/b"}; };
    opts.loginEntry = []() -> util::Result<desktop::LoginEntry> { return desktop::LoginEntry{}; };
    settingsStore = std::make_shared<settings::Store>(cfg, mgr, log::Logger(), opts);
    SettingsOps ops;
    // The lambdas capture this copy by value, so each shares ownership of the store and does not
    // reach through the fixture.
    auto s = settingsStore;
    ops.read = [s] { return settings::ToJson(s->Read()); };
    ops.apply = [s](const util::Json& body) -> util::Status {
      auto u = settings::DecodeUpdate(body);
      // The marker separates a body that cannot be decoded from a value that Apply rejects:
      // channel "3" as a string answers "bad_request", channel 17 answers "invalid".
      if (!u) return util::fail(u.error().message(), std::string(kUnreadableSettings));
      return s->Apply(*u);
    };
    SetSettingsOps(*server, std::move(ops));
  }
  // An internal request as the status page sends it (no bearer token).
  Reply internal(std::string_view method, std::string_view target, std::string_view body = {},
                 std::string_view type = "application/json") {
    Headers h;
    // An empty type sends no Content-Type header at all, which the GET requests use.
    if (!type.empty()) h.emplace_back("Content-Type", std::string(type));
    return fetch(port, method, target, h, body);
  }
  int connects() {
    int n = 0;
    for (const auto& c : fake->calls()) n += c == "Connect";
    return n;
  }

  fs::path dir;
  std::shared_ptr<settings::Store> settingsStore;
};

TEST_F(SettingsApiTest, ReadAndUpdateOverHttp) {
  Reply r = internal("GET", "/internal/settings", {}, {});
  ASSERT_EQ(r.status, 200) << r.body;
  util::Json j = parsed(r);
  EXPECT_EQ(j["activeAdapter"], "vdj");
  EXPECT_EQ(j["adapters"], util::Json::parse(R"(["mock","vdj"])"));
  EXPECT_EQ(j["midiOutputs"], util::Json::parse(R"(["Bellwick"])"));

  // Only the difference is checked, so the connections made before this point do not matter.
  const int before = connects();
  r = internal("POST", "/internal/settings", R"({"logPlayback":false,"midiChannel":7})");
  ASSERT_EQ(r.status, 200) << r.body;
  j = parsed(r);
  EXPECT_EQ(j["logPlayback"], false);
  EXPECT_EQ(j["midiChannel"], 7);
  EXPECT_EQ(connects(), before + 1) << "the active adapter is reconnected";
  // Loads the configuration from disk again, which shows that the update was saved and not just
  // held in memory.
  auto saved = config::Load(dir.string(), config::LoadOptions{.attempts = 1});
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.config.MIDI.Channel, 7);

  // Switching the adapter selects and connects the new one.
  r = internal("POST", "/internal/settings", R"({"activeAdapter":"mock"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(mgr->ActiveName(), "mock");
  auto caps = mock->Capabilities(util::Context());
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->Connected);
}

TEST_F(SettingsApiTest, RefusalsOverHttp) {
  struct Case {
    std::string method;
    std::string body;
    std::string type;
    int status;
    std::string envelope;
  };
  // Well-formed JSON of 9,023 bytes, so a syntax error is not what gets it refused.
  const std::string huge = R"({"midiPlaylistName":")" + std::string(9000, 'x') + R"("})";
  const std::vector<Case> cases = {
      {"POST", R"({"midiChannel":3})", "text/plain", 415, envelope("bad_content_type", "send application/json")},
      {"POST", "{not json", "application/json", 400, envelope("bad_request", "could not read those settings")},
      {"POST", huge, "application/json", 400, envelope("bad_request", "could not read those settings")},
      {"POST", R"({"midiChannel":"3"})", "application/json", 400,
       envelope("bad_request", "could not read those settings")},
      {"POST", R"({"midiChannel":17})", "application/json", 400,
       envelope("invalid", "the MIDI channel must be between 1 and 16")},
      {"PUT", R"({})", "application/json", 405, envelope("method_not_allowed", "GET or POST")},
      {"DELETE", "", "", 405, envelope("method_not_allowed", "GET or POST")},
  };
  for (const auto& c : cases) {
    Reply r = internal(c.method, "/internal/settings", c.body, c.type);
    // Cutting the body to 40 characters keeps the huge one from flooding the failure message.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.substr(0, 40);
    EXPECT_EQ(r.body, c.envelope) << c.method << " " << c.body.substr(0, 40);
  }
  // Several refused requests carried a channel, 3 or 17 among them. The value is still 1, so none
  // of them was applied, even in part.
  EXPECT_EQ(settingsStore->Snapshot().MIDI.Channel, 1);
  // From the web app's origin the endpoint is closed.
  Reply r = fetch(port, "GET", "/internal/settings", {{"Origin", kApp}});
  EXPECT_EQ(r.status, 403);
  // The mapping install is not wired in this fixture.
  r = internal("POST", "/internal/mixxx/mapping");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, envelope("unavailable", "not wired up"));
  r = internal("GET", "/internal/mixxx/mapping", {}, {});
  // The wrong method answers 405, not 501, so the method is checked before the question whether
  // the install is available.
  EXPECT_EQ(r.status, 405);
}

}  // namespace
}  // namespace bridge::server::testing
