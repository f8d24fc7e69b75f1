#include "midi_standin/djay_db.h"

#include <sqlite3.h>

#include <memory>

#include "djaylib/djaylib.h"
#include "djaylib/tsaf_writer.h"
#include "util/bytes.h"
#include "util/clock.h"

namespace bridge::midistandin {
namespace {

using djaylib::Object;
using djaylib::Value;

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS \"database2\" (\"rowid\" INTEGER PRIMARY KEY, \"collection\" CHAR NOT NULL, "
    "\"key\" CHAR NOT NULL, \"data\" BLOB, \"metadata\" BLOB);"
    "CREATE UNIQUE INDEX IF NOT EXISTS \"true_primary_key\" ON \"database2\" (\"collection\", \"key\");";

struct CloseDB {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using DB = std::unique_ptr<sqlite3, CloseDB>;

util::Error sqlError(sqlite3* db, const std::string& what) {
  return util::Error("djay library: " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

util::Result<DB> openDB(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  DB db(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlError(raw, "cannot open " + path));
  sqlite3_busy_timeout(raw, 5000);
  char* err = nullptr;
  if (sqlite3_exec(raw, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    return util::fail("djay library: cannot set up " + path + ": " + msg);
  }
  return db;
}

util::Status exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    return util::fail("djay library: " + msg);
  }
  return util::ok();
}

// Inserts (or replaces) one object row of a collection.
util::Status putRow(sqlite3* db, const std::string& collection, const std::string& key, const Object& o) {
  const std::string blob = djaylib::encodeTSAF(o);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO database2 (collection, key, data) VALUES (?, ?, ?)", -1, &raw,
                         nullptr) != SQLITE_OK) {
    return std::unexpected(sqlError(db, "cannot prepare"));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  sqlite3_bind_text(raw, 1, collection.c_str(), static_cast<int>(collection.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(raw, 2, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(raw, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(raw) != SQLITE_DONE) return std::unexpected(sqlError(db, "cannot write a " + collection + " row"));
  return util::ok();
}

Value text(std::string s) { return Value::Text(std::move(s)); }

Value texts(const std::vector<std::string>& items) {
  std::vector<Value> out;
  for (const auto& s : items) out.push_back(Value::Text(s));
  return Value::List(std::move(out));
}

Object titleID(const std::string& uuid, const std::string& title, const std::string& artist, double duration) {
  Object o("ADCMediaItemTitleID", {});
  if (!uuid.empty()) o.Set("uuid", text(uuid));
  if (!title.empty()) o.Set("title", text(title));
  if (!artist.empty()) o.Set("artist", text(artist));
  if (duration > 0) o.Set("duration", Value::Real(duration));
  return o;
}

std::string newID() { return util::randomHex(16); }

}  // namespace

std::string fileURI(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty() || p.front() != '/') p = "/" + p;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const unsigned char c : p) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

util::Status CreateDjayLibrary(const std::string& path, const std::vector<DjayTrack>& tracks,
                               const std::vector<DjayPlaylist>& playlists) {
  auto db = openDB(path);
  if (!db) return std::unexpected(db.error());
  sqlite3* h = db->get();
  if (auto st = exec(h, "BEGIN"); !st) return st;
  for (const auto& t : tracks) {
    Object loc("ADCMediaItemLocation", {});
    loc.Set("uuid", text(t.uuid));
    loc.Set("sourceURIs", texts({t.path.empty() ? t.streamURI : fileURI(t.path)}));
    loc.Set("titleIDs", Value::List({Value::Of(titleID("", t.title, t.artist, t.durationSec))}));
    if (auto st = putRow(h, std::string(djaylib::kLocalLocationsCollection), t.uuid, loc); !st) return st;
    Object analysis("ADCMediaItemAnalyzedData", {});
    analysis.Set("uuid", text(t.uuid));
    if (t.bpm > 0) analysis.Set("bpm", Value::Real(t.bpm));
    if (auto st = putRow(h, std::string(djaylib::kAnalyzedCollection), t.uuid, analysis); !st) return st;
  }
  for (const auto& p : playlists) {
    std::vector<std::string> items;
    for (const auto& trackUUID : p.trackUUIDs) {
      const std::string item = newID();
      Object o("ADCMediaItemPlaylistItem", {});
      o.Set("uuid", text(item));
      o.Set("mediaItemUUID", text(trackUUID));
      if (auto st = putRow(h, std::string(djaylib::kPlaylistItemsCollection), item, o); !st) return st;
      items.push_back(item);
    }
    Object o("ADCMediaItemPlaylist", {});
    o.Set("uuid", text(p.uuid));
    o.Set("name", text(p.name));
    o.Set("itemUUIDs", texts(items));
    if (auto st = putRow(h, std::string(djaylib::kPlaylistsCollection), p.uuid, o); !st) return st;
  }
  return exec(h, "COMMIT");
}

util::Result<std::string> AppendDjayLoad(const std::string& path, DjayLoad load) {
  if (load.id.empty()) load.id = newID();
  if (load.at.isZero()) load.at = util::systemClock()->now();
  auto db = openDB(path);
  if (!db) return std::unexpected(db.error());
  Object o("ADCHistorySessionItem", {});
  o.Set("uuid", text(load.id));
  o.Set("titleID", Value::Of(titleID(load.trackUUID, load.title, "", load.durationSec)));
  o.Set("deckNumber", Value::Integer(load.deck));
  const double since2001 = static_cast<double>(load.at.unixSec() - djaylib::kHistoryEpochUnixSec) +
                           static_cast<double>(load.at.nanos()) / 1e9;
  o.Set("startTime", Value::Real(since2001));
  o.Set("originSourceID", text(load.source));
  if (auto st = putRow(db->get(), std::string(djaylib::kHistoryCollection), load.id, o); !st) {
    return std::unexpected(st.error());
  }
  return load.id;
}

}  // namespace bridge::midistandin
