// Test helpers for the djay library: djay-style databases written by the sqlite3
// program at test time, with blobs from the project's TSAF encoder.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "djaylib/djaylib.h"
#include "djaylib/tsaf_writer.h"
#include "util/bytes.h"

namespace bridge::djaylib::testing {

namespace fs = std::filesystem;

// A fresh folder for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("djaylib-test-" + util::randomHex(6) + "-" + std::to_string(counter.fetch_add(1)));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets a file's modification time, so that a rewrite always changes its signature.
inline void setModTime(const std::string& path, std::int64_t unixSec) {
  const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unixSec));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

// Runs the sqlite3 program on the database with the script on its standard input.
inline void runSqlite(const std::string& db, const std::string& script) {
  const std::string sql = db + ".script.sql";
  const std::string out = db + ".script.out";
  writeFile(sql, script);
  const std::string cmd =
      std::string("'") + SQLITE3_PROGRAM + "' -batch -bail '" + db + "' <'" + sql + "' >'" + out + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "sqlite3 failed: " << readFile(out) << "\n"
                                                     << script.substr(0, 2000);
  fs::remove(sql);
  fs::remove(out);
}

// The table as djay's database layer creates it.
inline const std::string kSchema =
    "CREATE TABLE \"database2\" (\"rowid\" INTEGER PRIMARY KEY, \"collection\" CHAR NOT NULL, "
    "\"key\" CHAR NOT NULL, \"data\" BLOB, \"metadata\" BLOB);\n"
    "CREATE UNIQUE INDEX \"true_primary_key\" ON \"database2\" ( \"collection\", \"key\" );\n";

inline std::string sqlBlob(std::string_view bytes) { return "X'" + util::toHex(bytes) + "'"; }

inline std::string sqlText(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// One row of database2 with a blob.
inline std::string insertRow(std::string_view collection, std::string_view key, std::string_view blob) {
  return "INSERT INTO database2 (collection, key, data) VALUES (" + sqlText(collection) + ", " + sqlText(key) + ", " +
         sqlBlob(blob) + ");\n";
}

// Writes the script in write-ahead-log mode and leaves its commits in the "-wal"
// file, as a running djay does (no checkpoint when the program ends).
inline void writeInWal(const std::string& db, const std::string& script) {
  runSqlite(db, ".dbconfig no_ckpt_on_close on\nPRAGMA journal_mode=WAL;\nPRAGMA wal_autocheckpoint=0;\n" + script);
}

// A rollback journal with a live header beside the database: a write in progress.
inline void startHotJournal(const std::string& db) {
  writeFile(db + "-journal",
            std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7\0\0\0\x01", 12) + std::string(500, '\x07'));
}

// ---- Blobs in djay's shapes ------------------------------------------------------------------

inline Value text(std::string s) { return Value::Text(std::move(s)); }
inline Value texts(std::vector<std::string> items) {
  std::vector<Value> out;
  for (auto& s : items) out.push_back(Value::Text(std::move(s)));
  return Value::List(std::move(out));
}
inline Value objects(std::vector<Object> items) {
  std::vector<Value> out;
  for (auto& o : items) out.push_back(Value::Of(std::move(o)));
  return Value::List(std::move(out));
}

struct TitleID {
  std::string uuid;
  std::string title;
  std::string artist;
  std::string isrc;
  std::optional<double> duration;
};

inline Object titleObject(const TitleID& t) {
  Object o("ADCMediaItemTitleID", {});
  if (!t.uuid.empty()) o.Set("uuid", text(t.uuid));
  if (!t.title.empty()) o.Set("title", text(t.title));
  if (!t.artist.empty()) o.Set("artist", text(t.artist));
  if (!t.isrc.empty()) o.Set("isrc", text(t.isrc));
  if (t.duration) o.Set("duration", Value::Real(*t.duration));
  return o;
}

// A media item location: its source URIs and title objects.
inline std::string locationBlob(const std::string& uuid, std::vector<std::string> uris, std::vector<TitleID> titles) {
  Object o("ADCMediaItemLocation", {});
  o.Set("uuid", text(uuid));
  o.Set("sourceURIs", texts(std::move(uris)));
  std::vector<Object> ts;
  for (const auto& t : titles) ts.push_back(titleObject(t));
  o.Set("titleIDs", objects(std::move(ts)));
  return encodeTSAF(o);
}

// A media item's analysis: tempo and the duration of its first title object.
inline std::string analysisBlob(const std::string& uuid, std::optional<double> bpm, std::optional<double> duration) {
  Object o("ADCMediaItemAnalyzedData", {});
  o.Set("uuid", text(uuid));
  if (bpm) o.Set("bpm", Value::Real(*bpm));
  if (duration) o.Set("titleIDs", objects({titleObject(TitleID{.duration = duration})}));
  return encodeTSAF(o);
}

// A playlist; without hasItems its "itemUUIDs" field is left out.
inline std::string playlistBlob(const std::string& uuid, const std::string& name, std::vector<std::string> items,
                                bool hasItems = true) {
  Object o("ADCMediaItemPlaylist", {});
  o.Set("uuid", text(uuid));
  o.Set("name", text(name));
  if (hasItems) o.Set("itemUUIDs", texts(std::move(items)));
  return encodeTSAF(o);
}

inline std::string playlistItemBlob(const std::string& uuid, const std::string& mediaItemUUID) {
  Object o("ADCMediaItemPlaylistItem", {});
  o.Set("uuid", text(uuid));
  if (!mediaItemUUID.empty()) o.Set("mediaItemUUID", text(mediaItemUUID));
  return encodeTSAF(o);
}

struct HistoryRow {
  std::string id;
  std::string trackUUID;
  std::string title;
  double duration = 200;
  std::optional<Value> deck = Value::Integer(1);
  std::optional<double> startTime;
  std::string source = "localFile";
};

inline std::string historyBlob(const HistoryRow& h) {
  Object o("ADCHistorySessionItem", {});
  o.Set("uuid", text(h.id));
  o.Set("titleID", Value::Of(titleObject(TitleID{h.trackUUID, h.title, "", "", h.duration})));
  if (h.deck) o.Set("deckNumber", *h.deck);
  if (h.startTime) o.Set("startTime", Value::Real(*h.startTime));
  if (!h.source.empty()) o.Set("originSourceID", text(h.source));
  return encodeTSAF(o);
}

inline std::string insertHistory(const HistoryRow& h) {
  return insertRow(kHistoryCollection, h.id, historyBlob(h));
}

// A local track: a location row with a file URI and a title object.
struct LocalTrack {
  std::string uuid;
  std::string title;
  std::string artist;
  std::string uri;
  double duration = 200;
};

inline std::string insertTrack(const LocalTrack& t) {
  return insertRow(kLocalLocationsCollection, t.uuid,
                   locationBlob(t.uuid, {t.uri}, {TitleID{"", t.title, t.artist, "", t.duration}}));
}

}  // namespace bridge::djaylib::testing
