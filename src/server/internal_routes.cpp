// The internal endpoints behind the own-origin guard: /internal/status (with the
// open pairing requests' PINs), /internal/settings, /internal/mixxx/mapping and
// /internal/tls/trust. The last three answer "not wired up" until start-up
// provides the operations behind them (SetSettingsOps).
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/bus.h"
#include "core/manager.h"
#include "log/sink.h"
#include "platform/path.h"
#include "server/json_body.h"
#include "server/pairing.h"
#include "server/server.h"
#include "server/status.h"

namespace bridge::server {
namespace {

constexpr std::string_view kTrackSeparator = " \xE2\x80\x94 ";  // " — "

// The page's view of one deck.
util::Json deckJson(const core::DeckSnapshot& d) {
  util::Json j = util::Json::object();
  j["state"] = d.State;
  j["onAir"] = d.OnAir;
  j["manual"] = d.Manual;
  std::string track;
  if (d.Track) track = d.Track->Title + std::string(kTrackSeparator) + d.Track->Artist;
  j["track"] = std::move(track);
  return j;
}

util::Json pendingJson(const PendingView& p) {
  util::Json j = util::Json::object();
  j["pairId"] = p.pairId;
  j["pin"] = p.pin;
  j["name"] = p.name;
  j["origin"] = p.origin;
  j["expiresIn"] = p.expiresIn;
  return j;
}

// The largest settings body read; anything after it is cut off.
constexpr std::size_t kSettingsBodyLimit = 8192;

void settingsRoute(const std::shared_ptr<const SettingsOps>& ops, const Request& r, Response& w) {
  if (r.method == "GET") {
    if (!ops || !ops->read) {
      writeErr(w, 501, "unavailable", "settings are not wired up");
      return;
    }
    writeJSON(w, 200, ops->read());
    return;
  }
  if (r.method != "POST") {
    writeErr(w, 405, "method_not_allowed", "GET or POST");
    return;
  }
  if (!ops || !ops->apply) {
    writeErr(w, 501, "unavailable", "settings are not wired up");
    return;
  }
  if (!requireJSON(r, w)) return;
  const std::string_view body = std::string_view(r.body).substr(0, kSettingsBodyLimit);
  auto parsed = r.bodyTooLarge ? util::Result<util::Json>(util::fail("too large")) : util::parseJson(body);
  if (!parsed || !parsed->is_object()) {
    writeErr(w, 400, "bad_request", "could not read those settings");
    return;
  }
  if (auto st = ops->apply(*parsed); !st) {
    if (st.error().is(kUnreadableSettings)) {
      writeErr(w, 400, "bad_request", "could not read those settings");
    } else {
      writeErr(w, 400, "invalid", st.error().message());
    }
    return;
  }
  writeJSON(w, 200, ops->read ? ops->read() : util::Json::object());
}

void mappingRoute(const std::shared_ptr<const SettingsOps>& ops, const Request& r, Response& w) {
  if (!requirePost(r, w)) return;
  if (!ops || !ops->installMapping) {
    writeErr(w, 501, "unavailable", "not wired up");
    return;
  }
  auto done = ops->installMapping();
  if (!done) {
    writeErr(w, 500, "install_failed", done.error().message());
    return;
  }
  util::Json j = util::Json::object();
  j["ok"] = true;
  j["dir"] = done->dir;
  j["note"] = done->note;
  writeJSON(w, 200, j);
}

// Only a macOS build trusts its certificate authority for Safari.
void trustRoute(const Request& r, Response& w, const util::Context&) {
  if (!requirePost(r, w)) return;
  writeErr(w, 501, "unavailable", "this build cannot trust the CA \xE2\x80\x94 only Safari on macOS needs it");
}

}  // namespace

util::Json statusObject(const Server& server, const util::Context& ctx) {
  core::PlaybackState state;
  if (server.mgr()) {
    if (auto got = server.mgr()->State(ctx)) state = std::move(*got);
  }
  const Server::ConfigStatus cs = server.configStatus();
  const auto& health = server.logHealth();

  util::Json j = util::Json::object();
  j["bridgeVersion"] = server.version();
  j["bridgeApiVersion"] = "1";
  const std::string& dir = server.cfg().DirOf();
  j["configDir"] = dir;
  j["configLoaded"] = cs.loaded;
  j["configError"] = cs.err;
  j["configPath"] = platform::joinPath(dir, config::kFileName);
  j["logFile"] = health ? health->Path() : std::string();
  j["logError"] = health ? health->Err() : std::string();
  j["logDropped"] = health ? health->Dropped() : std::int64_t{0};
  j["adapter"] = state.Adapter;
  j["connected"] = state.Connected;
  j["activeDeck"] = state.ActiveDeck;
  j["autoLoad"] = state.AutoLoad;
  j["continuous"] = state.Continuous.Mode;
  util::Json decks = util::Json::object();
  for (const auto& [id, d] : state.Decks) decks[id] = deckJson(d);
  j["decks"] = std::move(decks);
  util::Json pending = util::Json::array();
  int active = 0;
  if (server.pairings()) {
    active = server.pairings()->ActiveCount();
    for (const auto& p : server.pairings()->PendingList()) pending.push_back(pendingJson(p));
  }
  j["activePairings"] = active;
  j["pending"] = std::move(pending);
  j["port"] = server.Port();
  j["subscribers"] = server.bus() ? server.bus()->SubscriberCount() : std::size_t{0};
  return j;
}

void addInternalRoutes(Server& server) {
  server.Handle("/internal/status", Guard::InternalOnly,
                [&server](const Request&, Response& w, const util::Context& ctx) {
                  writeJSON(w, 200, statusObject(server, ctx));
                });
  SetSettingsOps(server, SettingsOps{});
  server.Handle("/internal/tls/trust", Guard::InternalOnly, trustRoute, Exec::Inline);
}

void SetSettingsOps(Server& server, SettingsOps ops) {
  auto shared = std::make_shared<const SettingsOps>(std::move(ops));
  // Reading and applying settings list ports, save files and reconnect the adapter:
  // they run on the worker pool.
  server.Handle("/internal/settings", Guard::InternalOnly,
                [shared](const Request& r, Response& w, const util::Context&) { settingsRoute(shared, r, w); });
  server.Handle("/internal/mixxx/mapping", Guard::InternalOnly,
                [shared](const Request& r, Response& w, const util::Context&) { mappingRoute(shared, r, w); });
}

}  // namespace bridge::server
