// The four pairing endpoints: /v1/pair, /v1/pair/confirm, /v1/unpair, /v1/pairings.
#include "server/guards.h"
#include "server/json_body.h"
#include "server/pairing.h"
#include "server/server.h"

namespace bridge::server {
namespace {

// The body of /v1/pair/confirm; members of another kind fail the decoding.
struct ConfirmRequest {
  std::string pairId;
  std::string pin;
};

void from_json(const util::Json& j, ConfirmRequest& out) {
  if (j.is_null()) return;
  if (!j.is_object()) throw std::invalid_argument("not an object");
  for (auto [key, dst] : {std::pair{"pairId", &out.pairId}, std::pair{"pin", &out.pin}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) throw std::invalid_argument("not text");
    *dst = it->get<std::string>();
  }
}

util::Json viewJson(const PairingView& v) {
  util::Json j = util::Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["origin"] = v.origin;
  j["createdAt"] = formatLocalRFC3339(v.createdAt);
  j["lastSeenAt"] = formatLocalRFC3339(v.lastSeenAt);
  j["status"] = v.status;
  return j;
}

int confirmStatus(const util::Error& e) {
  if (e.is(kPairNotFound)) return 404;
  if (e.is(kTooManyAttempts)) return 429;
  return 403;
}

}  // namespace

void addPairingRoutes(Server& server) {
  server.Handle("/v1/pair", Guard::PublicOrigin, [&server](const Request& r, Response& w, const util::Context&) {
    if (!requirePost(r, w)) return;
    const std::string name = stringMember(readLenient(r), "name");
    const std::string origin(r.header("Origin"));
    const BeginResult begun = server.pairings()->BeginPair(name, origin);
    server.log().info("pair_begin", {{"pairId", begun.pairId}, {"origin", origin}, {"name", name}});
    util::Json j = util::Json::object();
    j["pairId"] = begun.pairId;
    j["expiresIn"] = begun.expiresIn;
    writeJSON(w, 200, j);
  });

  server.Handle("/v1/pair/confirm", Guard::PublicOrigin,
                [&server](const Request& r, Response& w, const util::Context&) {
                  if (!requirePost(r, w)) return;
                  ConfirmRequest req;
                  if (!decodeBody(r, w, req)) return;
                  auto done = server.pairings()->Confirm(req.pairId, req.pin);
                  if (!done) {
                    writeErr(w, confirmStatus(done.error()), "pair_failed", done.error().message());
                    return;
                  }
                  server.log().info("pair_confirmed",
                                    {{"pairingId", done->pairing.ID}, {"origin", done->pairing.Origin}});
                  util::Json j = util::Json::object();
                  j["token"] = done->token;
                  j["pairing"] = viewJson(viewOf(done->pairing));
                  writeJSON(w, 200, j);
                });

  server.Handle("/v1/unpair", Guard::Authed, [&server](const Request& r, Response& w, const util::Context&) {
    if (!requirePost(r, w)) return;
    const std::string id = stringMember(readLenient(r), "pairingId");
    const bool revoked = id.empty() ? server.pairings()->RevokeByToken(bearerToken(r)) : server.pairings()->Revoke(id);
    util::Json j = util::Json::object();
    j["revoked"] = revoked;
    writeJSON(w, 200, j);
  });

  server.Handle("/v1/pairings", Guard::Authed, [&server](const Request& r, Response& w, const util::Context&) {
    if (!requireGet(r, w)) return;
    util::Json list = util::Json::array();
    for (const auto& v : server.pairings()->List()) list.push_back(viewJson(v));
    util::Json j = util::Json::object();
    j["pairings"] = std::move(list);
    writeJSON(w, 200, j);
  });
}

}  // namespace bridge::server
