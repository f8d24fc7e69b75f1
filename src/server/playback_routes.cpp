#include "server/playback_routes.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/bus.h"
#include "core/json.h"
#include "core/manager.h"
#include "platform/process.h"
#include "server/json_body.h"
#include "server/server.h"
#include "util/time.h"

namespace bridge::server {
namespace {

using core::Manager;
using util::Context;
using util::Json;

constexpr std::size_t kMaxQueuePaths = 500;
constexpr std::array<std::string_view, 3> kSideviewLists = {"automix", "karaoke", "sidelist"};

// ---- Bodies ------------------------------------------------------------------------------------

void badBody(Response& w) { writeErr(w, 400, "bad_request", "invalid JSON body"); }

// The body's first JSON value; on failure answers 400 "invalid JSON body".
std::optional<Json> bodyValue(const Request& r, Response& w) {
  auto j = parseFirstValue(r);
  if (!j) badBody(w);
  return j;
}

// Reads the whole body as one playback record; on failure answers 400 "invalid JSON body".
template <class T>
bool decodeRecord(const Request& r, Response& w, T& out) {
  auto j = parseFirstValue(r);
  if (j && core::fromJson(*j, out)) return true;
  badBody(w);
  return false;
}

// Reads members of a body object. An absent or null member leaves its target as
// it was; a body that is not an object (or null), or a member of another kind,
// fails the whole body.
class BodyReader {
 public:
  explicit BodyReader(const Json& j) : j_(j), ok_(j.is_null() || j.is_object()) {}

  // A playback record, or a list of them.
  template <class T>
  BodyReader& record(const char* key, T& out) {
    if (const Json* m = member(key)) ok_ = static_cast<bool>(core::fromJson(*m, out));
    return *this;
  }
  BodyReader& text(const char* key, std::string& out) {
    if (const Json* m = member(key)) {
      ok_ = m->is_string();
      if (ok_) out = m->get<std::string>();
    }
    return *this;
  }
  BodyReader& texts(const char* key, std::vector<std::string>& out) {
    if (const Json* m = member(key)) {
      ok_ = m->is_array();
      for (std::size_t i = 0; ok_ && i < m->size(); ++i) {
        const Json& e = (*m)[i];
        ok_ = e.is_string() || e.is_null();
        if (ok_) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
      }
    }
    return *this;
  }
  BodyReader& flag(const char* key, std::optional<bool>& out) {
    if (const Json* m = member(key)) {
      ok_ = m->is_boolean();
      if (ok_) out = m->get<bool>();
    }
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  const Json* member(const char* key) const {
    if (!ok_ || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  const Json& j_;
  bool ok_;
};

// ---- Answers -----------------------------------------------------------------------------------

void noAdapter(Response& w) { writeErr(w, 409, "no_adapter", "no adapter connected"); }

void unsupported(Response& w, std::string_view message) { writeErr(w, 409, "unsupported", message); }

// A deck command's answer: its result with 200, or 502 when the exchange with the DJ software failed.
void answerOutcome(Response& w, const core::CommandOutcome& out, std::string_view failCode = "adapter_error") {
  if (out.failed()) {
    writeErr(w, 502, failCode, out.err->message());
    return;
  }
  writeJSON(w, 200, core::toJson(out.result));
}

// The active adapter's provider P (nullptr when there is no adapter or it lacks P);
// `active` keeps the adapter alive while it is used.
template <class P>
P* activeProvider(Server& s, std::shared_ptr<core::Adapter>& active) {
  active = s.mgr()->Active();
  return active ? core::providerOf<P>(active.get()) : nullptr;
}

void publish(Server& s, core::Event e) {
  if (s.bus()) s.bus()->Publish(std::move(e));
}

// ---- Adapters, capabilities, state -------------------------------------------------------------

void adapters(Server& s, const Request& r, Response& w, const Context&) {
  if (!requireGet(r, w)) return;
  Json j = Json::object();
  j["adapters"] = s.mgr()->AdapterNames();
  j["active"] = s.mgr()->ActiveName();
  writeJSON(w, 200, j);
}

// Makes the named adapter active and connects it (again); the choice is not saved.
void selectAdapter(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (!requirePost(r, w)) return;
  auto body = bodyValue(r, w);
  if (!body) return;
  std::string name;
  if (!BodyReader(*body).text("name", name).ok()) return badBody(w);
  if (!s.mgr()->Select(name)) {
    writeErr(w, 404, "unknown_adapter", "no such adapter: " + name);
    return;
  }
  core::Capabilities caps;
  if (auto active = s.mgr()->Active()) {
    if (auto st = active->Connect(ctx); !st) {
      s.log().warn("adapter_connect_failed", {{"adapter", name}, {"err", st.error()}});
    }
    if (auto c = active->Capabilities(ctx)) caps = *c;
  }
  Json j = Json::object();
  j["active"] = name;
  j["capabilities"] = core::toJson(caps);
  writeJSON(w, 200, j);
}

void capabilities(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (!requireGet(r, w)) return;
  auto active = s.mgr()->Active();
  if (!active) return noAdapter(w);
  auto caps = active->Capabilities(ctx);
  if (!caps) return noAdapter(w);
  writeJSON(w, 200, core::toJson(*caps));
}

void state(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (!requireGet(r, w)) return;
  auto st = s.mgr()->State(ctx);
  if (!st) {
    writeErr(w, 502, "adapter_error", st.error().message());
    return;
  }
  writeJSON(w, 200, core::toJson(*st));
}

// ---- Library -----------------------------------------------------------------------------------

void searchTracks(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (!requirePost(r, w)) return;
  core::TrackSearchQuery q;
  if (!decodeRecord(r, w, q)) return;
  auto active = s.mgr()->Active();
  if (!active) return noAdapter(w);
  auto results = active->SearchTracks(ctx, q);
  if (!results) {
    writeErr(w, 502, "adapter_error", results.error().message());
    return;
  }
  const bool ambiguous = results->size() >= 2 && (*results)[0].Score == (*results)[1].Score;
  Json j = Json::object();
  j["results"] = core::toJson(*results);
  j["ambiguous"] = ambiguous;
  writeJSON(w, 200, j);
}

void libraryTracks(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (!requireGet(r, w)) return;
  constexpr std::string_view kNoLibrary = "this DJ software can't list its library";
  std::shared_ptr<core::Adapter> active;
  auto* lib = activeProvider<core::libraryProvider>(s, active);
  if (!lib) return unsupported(w, kNoLibrary);
  if (auto caps = active->Capabilities(ctx); caps && !caps->TrackSearch) return unsupported(w, kNoLibrary);
  // An adapter that keeps the encoded listing of an unchanged library answers from it.
  auto kept = lib->EncodedLibraryTracks(ctx);
  if (!kept) {
    writeErr(w, 502, "adapter_error", kept.error().message());
    return;
  }
  if (*kept) {
    w.status = 200;
    w.setHeader("Content-Type", "application/json");
    w.sharedBody = std::move(*kept);
    return;
  }
  auto listing = lib->LibraryTracks(ctx);
  if (!listing) {
    // Reading the library failed: an error answer, never an empty library.
    writeErr(w, 502, "adapter_error", listing.error().message());
    return;
  }
  std::string body = core::encodeLibraryListing(active->Name(), listing->tracks, listing->fields);
  listing->tracks = {};
  w.status = 200;
  w.setHeader("Content-Type", "application/json");
  w.body = std::move(body);
  platform::releaseFreeMemory();
}

void sideviewList(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (!requireGet(r, w)) return;
  std::string name = r.query("name");
  if (name.empty()) name = "automix";
  if (std::find(kSideviewLists.begin(), kSideviewLists.end(), name) == kSideviewLists.end()) {
    writeErr(w, 400, "bad_request", "unknown sideview list");
    return;
  }
  std::shared_ptr<core::Adapter> active;
  auto* sv = activeProvider<core::sideviewProvider>(s, active);
  if (!sv) return unsupported(w, "this DJ software has no sideview lists");
  auto list = sv->SideviewList(ctx, name);
  if (!list) {
    writeErr(w, 500, "read_failed", list.error().message());
    return;
  }
  Json j = Json::object();
  j["adapter"] = active->Name();
  j["list"] = core::toJson(*list);
  writeJSON(w, 200, j);
}

void karaokeRotation(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (!requirePost(r, w)) return;
  std::shared_ptr<core::Adapter> active;
  auto* kr = activeProvider<core::karaokeRotationProvider>(s, active);
  if (!kr) return unsupported(w, "this DJ software has no karaoke list to fill");
  auto body = bodyValue(r, w);
  if (!body) return;
  std::vector<core::KaraokeRow> rows;
  if (!BodyReader(*body).record("rows", rows).ok()) return badBody(w);
  auto res = kr->SetKaraokeRotation(ctx, rows);
  if (!res) {
    writeErr(w, 502, "karaoke_failed", res.error().message());
    return;
  }
  writeJSON(w, 200, core::toJson(*res));
}

void queueReplace(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (r.method != "POST") {
    writeErr(w, 405, "method_not_allowed", "POST required");
    return;
  }
  std::shared_ptr<core::Adapter> active;
  auto* qp = activeProvider<core::queueProvider>(s, active);
  if (!qp) return unsupported(w, "this DJ software has no native play queue");
  auto body = bodyValue(r, w);
  if (!body) return;
  std::vector<std::string> paths;
  if (!BodyReader(*body).texts("paths", paths).ok()) return badBody(w);
  if (paths.size() > kMaxQueuePaths) {
    writeErr(w, 400, "bad_request", "too many tracks (500 max)");
    return;
  }
  auto queued = qp->ReplaceAutomixQueue(ctx, paths);
  if (!queued) {
    writeErr(w, 500, "queue_write_failed", queued.error().message());
    return;
  }
  util::Time modifiedAt;
  if (auto list = qp->SideviewList(ctx, "automix")) modifiedAt = list->ModifiedAt;
  Json j = Json::object();
  j["adapter"] = active->Name();
  j["queued"] = static_cast<std::int64_t>(queued->size());
  j["paths"] = *queued;
  j["modifiedAt"] = util::formatRFC3339(modifiedAt);
  writeJSON(w, 200, j);
}

// GET reads the DJ software's automix switch, POST sets it; the provider is checked before the method.
void automix(Server& s, const Request& r, Response& w, const Context& ctx) {
  std::shared_ptr<core::Adapter> active;
  auto* am = activeProvider<core::automixControl>(s, active);
  if (!am) return unsupported(w, "this DJ software has no automix mode");
  if (r.method == "POST") {
    auto body = bodyValue(r, w);
    if (!body) return;
    std::optional<bool> on;
    if (!BodyReader(*body).flag("on", on).ok()) return badBody(w);
    if (!on) {
      writeErr(w, 400, "bad_request", "\"on\" is required (true or false)");
      return;
    }
    if (auto st = am->SetAutomix(ctx, *on); !st) {
      writeErr(w, 500, "automix_failed", st.error().message());
      return;
    }
  } else if (r.method != "GET") {
    writeErr(w, 405, "method_not_allowed", "GET or POST");
    return;
  }
  Json j = Json::object();
  j["adapter"] = active->Name();
  j["automix"] = am->AutomixOn(ctx);
  writeJSON(w, 200, j);
}

// ---- Mappings ----------------------------------------------------------------------------------

// The body {"mapping": TrackMapping} of resolve and verify; false after answering 400.
bool mappingBody(const Request& r, Response& w, core::TrackMapping& mapping) {
  auto body = bodyValue(r, w);
  if (!body) return false;
  if (!BodyReader(*body).record("mapping", mapping).ok()) {
    badBody(w);
    return false;
  }
  return true;
}

// Checks a mapping against the library, stamps it and reports it as TRACK_RESOLVED.
void resolve(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (!requirePost(r, w)) return;
  core::TrackMapping mapping;
  if (!mappingBody(r, w, mapping)) return;
  auto active = s.mgr()->Active();
  if (!active) return noAdapter(w);
  // The adapter always answers a status; an error beside it does not change it.
  const core::VerifyOutcome v = active->VerifyMapping(ctx, mapping);
  mapping.Status = v.status;
  mapping.LastVerified = s.clock()->now();
  core::Event e;
  e.Type = std::string(core::event::kTrackResolved);
  e.Adapter = active->Name();
  e.BridgeVersion = s.version();
  e.VenueSongID = mapping.VenueSongID;
  e.Message = v.status;
  publish(s, std::move(e));
  Json j = Json::object();
  j["mapping"] = core::toJson(mapping);
  writeJSON(w, 200, j);
}

// Checks a mapping; anything but valid is reported as TRACK_MAPPING_INVALID.
void verifyMapping(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (!requirePost(r, w)) return;
  core::TrackMapping mapping;
  if (!mappingBody(r, w, mapping)) return;
  auto active = s.mgr()->Active();
  if (!active) return noAdapter(w);
  const core::VerifyOutcome v = active->VerifyMapping(ctx, mapping);
  if (v.status != core::mapping::kValid) {
    core::Event e;
    e.Type = std::string(core::event::kTrackMappingInvalid);
    e.Adapter = active->Name();
    e.BridgeVersion = s.version();
    e.VenueSongID = mapping.VenueSongID;
    e.Reason = v.status;
    publish(s, std::move(e));
  }
  Json j = Json::object();
  j["status"] = v.status;
  writeJSON(w, 200, j);
}

// ---- Deck commands -----------------------------------------------------------------------------

using DeckOp = core::CommandOutcome (Manager::*)(const Context&, const std::string&, const std::string&);

void deckCommand(Server& s, const Request& r, Response& w, const Context& ctx, DeckOp op) {
  if (!requirePost(r, w)) return;
  core::DeckCommand cmd;
  if (!decodeRecord(r, w, cmd)) return;
  answerOutcome(w, (s.mgr().get()->*op)(ctx, cmd.CommandID, cmd.Deck));
}

void speed(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (!requirePost(r, w)) return;
  core::SpeedCommand cmd;
  if (!decodeRecord(r, w, cmd)) return;
  answerOutcome(w, s.mgr()->SetSpeed(ctx, cmd.CommandID, cmd.Deck, cmd.Percent), "command_failed");
}

void load(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (!requirePost(r, w)) return;
  core::LoadTrackCommand cmd;
  if (!decodeRecord(r, w, cmd)) return;
  answerOutcome(w, s.mgr()->LoadTrack(ctx, cmd));
}

void playOne(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (!requirePost(r, w)) return;
  core::LoadTrackCommand cmd;
  if (!decodeRecord(r, w, cmd)) return;
  answerOutcome(w, s.mgr()->PlayOne(ctx, cmd));
}

void autoLoad(Server& s, const Request& r, Response& w, bool on) {
  if (!requirePost(r, w)) return;
  s.mgr()->SetAutoLoad(on);
  Json j = Json::object();
  j["autoLoad"] = on;
  writeJSON(w, 200, j);
}

// ---- Continuous play ---------------------------------------------------------------------------

void continuousStart(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (!requirePost(r, w)) return;
  core::ContinuousCommand cmd;
  if (!decodeRecord(r, w, cmd)) return;
  core::CommandResult res = s.mgr()->StartContinuous(ctx, cmd.CommandID, cmd.Window);
  if (res.CommandID.empty()) res.CommandID = cmd.CommandID;
  writeJSON(w, 200, core::toJson(res));
}

void continuousStopAfterCurrent(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (!requirePost(r, w)) return;
  writeJSON(w, 200, core::toJson(s.mgr()->StopAfterCurrent(ctx)));
}

void continuousStop(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (!requirePost(r, w)) return;
  writeJSON(w, 200, core::toJson(s.mgr()->StopContinuous(ctx)));
}

void continuousPrepare(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (!requirePost(r, w)) return;
  std::shared_ptr<core::Adapter> active;
  auto* prep = activeProvider<core::preparer>(s, active);
  if (!prep) {
    return unsupported(w,
                       "this DJ software does not need a queue file \xE2\x80\x94 Bellwick loads its tracks directly");
  }
  core::ContinuousCommand cmd;
  if (!decodeRecord(r, w, cmd)) return;
  auto prepared = prep->PrepareContinuous(ctx, cmd.Window);
  if (!prepared) {
    writeErr(w, 409, "not_ready", prepared.error().message());
    return;
  }
  Json j = Json::object();
  j["queueFile"] = prepared->path;
  j["tracks"] = prepared->tracks;
  writeJSON(w, 200, j);
}

void queueSync(Server& s, const Request& r, Response& w, const Context& ctx) {
  if (!requirePost(r, w)) return;
  auto body = bodyValue(r, w);
  if (!body) return;
  std::vector<core::QueueItem> window;
  std::string commandId;
  if (!BodyReader(*body).record("window", window).text("commandId", commandId).ok()) return badBody(w);
  s.mgr()->SyncWindow(ctx, window);
  Json j = Json::object();
  j["commandId"] = commandId;
  j["status"] = "ok";
  writeJSON(w, 200, j);
}

using RouteFn = void (*)(Server&, const Request&, Response&, const Context&);

struct PlaybackRoute {
  const char* path;
  RouteFn fn;
};

constexpr PlaybackRoute kRoutes[] = {
    {"/v1/adapters", adapters},
    {"/v1/adapter/select", selectAdapter},
    {"/v1/capabilities", capabilities},
    {"/v1/state", state},
    {"/v1/tracks/search", searchTracks},
    {"/v1/library/tracks", libraryTracks},
    {"/v1/sideview/list", sideviewList},
    {"/v1/karaoke/rotation", karaokeRotation},
    {"/v1/queue/replace", queueReplace},
    {"/v1/automix", automix},
    {"/v1/tracks/resolve", resolve},
    {"/v1/tracks/verify-mapping", verifyMapping},
    {"/v1/decks/load", load},
    {"/v1/decks/play",
     [](Server& s, const Request& r, Response& w, const Context& c) { deckCommand(s, r, w, c, &Manager::PlayDeck); }},
    {"/v1/decks/pause",
     [](Server& s, const Request& r, Response& w, const Context& c) { deckCommand(s, r, w, c, &Manager::PauseDeck); }},
    {"/v1/decks/unload",
     [](Server& s, const Request& r, Response& w, const Context& c) { deckCommand(s, r, w, c, &Manager::UnloadDeck); }},
    {"/v1/decks/rewind",
     [](Server& s, const Request& r, Response& w, const Context& c) { deckCommand(s, r, w, c, &Manager::Rewind); }},
    {"/v1/decks/speed", speed},
    {"/v1/playback/play-one", playOne},
    {"/v1/playback/auto-load/enable",
     [](Server& s, const Request& r, Response& w, const Context&) { autoLoad(s, r, w, true); }},
    {"/v1/playback/auto-load/disable",
     [](Server& s, const Request& r, Response& w, const Context&) { autoLoad(s, r, w, false); }},
    {"/v1/playback/continuous/start", continuousStart},
    {"/v1/playback/continuous/stop-after-current", continuousStopAfterCurrent},
    {"/v1/playback/continuous/stop", continuousStop},
    {"/v1/playback/continuous/prepare", continuousPrepare},
    {"/v1/queue/sync", queueSync},
};

}  // namespace

void registerPlaybackRoutes(Server& server) {
  if (!server.mgr()) return;
  for (const PlaybackRoute& route : kRoutes) {
    server.Handle(
        route.path, Guard::Authed,
        [&server, fn = route.fn](const Request& r, Response& w, const Context& ctx) { fn(server, r, w, ctx); });
  }
}

}  // namespace bridge::server
