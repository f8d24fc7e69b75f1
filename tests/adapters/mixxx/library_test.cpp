// The Mixxx library against databases written by the sqlite3 program with Mixxx's
// own table layout: what a load keeps and leaves out, rollback and write-ahead-log
// files, damaged, missing and changing files under the refresh rules, and the
// queries (identification, search, verification) as tables of cases.
#include "adapters/mixxx/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/capture.h"
#include "log/log.h"
#include "sqlitero/sqlitero.h"
#include "util/clock.h"

namespace bridge::adapters::mixxx {

// Readable failure messages for the records compared below.
void PrintTo(const LibTrack& t, std::ostream* os) {
  *os << "{" << t.ID << ", \"" << t.Title << "\", \"" << t.Artist << "\", \"" << t.Path << "\", " << t.DurationSec
      << ", " << t.BPM << "}";
}

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// ---- Helpers -----------------------------------------------------------------------------------

// A fresh folder for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("mixxx-library-" + std::to_string(rd()) + "-" + std::to_string(counter.fetch_add(1)));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void setModTime(const std::string& path, std::int64_t unixSec) {
  const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unixSec));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

std::int64_t modTime(const std::string& path) {
  const auto sys = std::chrono::file_clock::to_sys(fs::last_write_time(path));
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// Runs the sqlite3 program on the database with the script on its standard input.
void runSqlite(const std::string& db, const std::string& script) {
  const std::string sql = db + ".script.sql";
  const std::string out = db + ".script.out";
  writeFile(sql, script);
  const std::string cmd = std::string("'") + SQLITE3_PROGRAM + "' -batch -bail '" + db + "' <'" + sql + "' >'" + out +
                          "' 2>&1";
  const int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "sqlite3 failed: " << readFile(out) << "\n" << script;
  fs::remove(sql);
  fs::remove(out);
}

// The two tables as Mixxx creates them (schema 27, as its own schema file shows them).
const std::string kMixxxTables = R"(
CREATE TABLE settings (
        name TEXT UNIQUE NOT NULL,
        value TEXT,
        locked INTEGER DEFAULT 0,
        hidden INTEGER DEFAULT 0);
INSERT INTO settings (name, value) VALUES ('mixxx.schema.version', 27);
CREATE TABLE track_locations (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        location varchar(512) UNIQUE,
        filename varchar(512),
        directory varchar(512),
        filesize INTEGER,
        fs_deleted INTEGER,
        needs_verification INTEGER);
CREATE TABLE library (
        id INTEGER primary key AUTOINCREMENT,
        artist varchar(64),
        title varchar(64),
        album varchar(64),
        year varchar(16),
        genre varchar(64),
        tracknumber varchar(3),
        location integer REFERENCES track_locations(location),
        comment varchar(256),
        url varchar(256),
        duration float,
        bitrate integer,
        samplerate integer,
        cuepoint integer,
        bpm float,
        wavesummaryhex blob,
        channels integer,
        datetime_added DEFAULT CURRENT_TIMESTAMP,
        mixxx_deleted integer,
        played integer,
        header_parsed integer DEFAULT 0, filetype varchar(8) DEFAULT "?", replaygain float DEFAULT 0, timesplayed integer DEFAULT 0, rating integer DEFAULT 0, key varchar(8) DEFAULT "", beats BLOB, beats_version TEXT, composer varchar(64) DEFAULT "", bpm_lock INTEGER DEFAULT 0, beats_sub_version TEXT DEFAULT '', keys BLOB, keys_version TEXT, keys_sub_version TEXT, key_id INTEGER DEFAULT 0, grouping TEXT DEFAULT "", album_artist TEXT DEFAULT "", coverart_source INTEGER DEFAULT 0, coverart_type INTEGER DEFAULT 0, coverart_location TEXT DEFAULT "", coverart_hash INTEGER DEFAULT 0, replaygain_peak REAL DEFAULT -1.0, tracktotal TEXT DEFAULT '//');
CREATE TABLE crates (
        id integer PRIMARY KEY AUTOINCREMENT,
        name varchar(48) UNIQUE NOT NULL,
        count integer DEFAULT 0,
        show integer DEFAULT 1, locked integer DEFAULT 0, autodj_source integer DEFAULT 0);
)";

// The columns later versions of Mixxx add to the library table; rows written before
// them are shorter than the table.
const std::string kLaterColumns = R"(
ALTER TABLE library ADD COLUMN color INTEGER;
ALTER TABLE library ADD COLUMN coverart_color INTEGER;
ALTER TABLE library ADD COLUMN coverart_digest BLOB;
ALTER TABLE library ADD COLUMN last_played_at DATETIME DEFAULT NULL;
ALTER TABLE library ADD COLUMN source_synchronized_ms INTEGER DEFAULT NULL;
UPDATE settings SET value = 37 WHERE name = 'mixxx.schema.version';
)";

std::string sqlText(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// One track as Mixxx stores it: a track_locations row (its id 1000 above the track's
// unless given) and a library row pointing at it. Numbers are SQL literals.
struct Row {
  std::int64_t id = 0;
  std::string artist;
  std::string title;
  std::string path;
  std::string duration = "180.0";
  std::string bpm = "120.0";
  std::string deleted = "0";
  std::string fsDeleted = "0";
  std::string locationRef;  // the library row's "location" (default: the location's id)
};

std::string insertSql(const Row& r) {
  const std::int64_t loc = r.id + 1000;
  const std::string file = fs::path(r.path).filename().string();
  const std::string dirName = fs::path(r.path).parent_path().string();
  return "INSERT INTO track_locations (id, location, filename, directory, filesize, fs_deleted, needs_verification) "
         "VALUES (" + std::to_string(loc) + ", " + sqlText(r.path) + ", " + sqlText(file) + ", " + sqlText(dirName) +
         ", 4194304, " + r.fsDeleted + ", 0);\n"
         "INSERT INTO library (id, artist, title, album, location, duration, bitrate, samplerate, bpm, channels, "
         "mixxx_deleted, played, header_parsed, filetype, beats) VALUES (" +
         std::to_string(r.id) + ", " + sqlText(r.artist) + ", " + sqlText(r.title) + ", 'Album', " +
         (r.locationRef.empty() ? std::to_string(loc) : r.locationRef) + ", " + r.duration + ", 320, 44100, " + r.bpm +
         ", 2, " + r.deleted + ", 0, 1, 'mp3', zeroblob(600));\n";
}

std::string insertAll(const std::vector<Row>& rows) {
  std::string sql = "BEGIN;\n";
  for (const auto& r : rows) sql += insertSql(r);
  return sql + "COMMIT;\n";
}

// A Mixxx database in rollback-journal mode with the rows.
void writeMixxxDb(const std::string& path, const std::vector<Row>& rows) {
  runSqlite(path, kMixxxTables + kLaterColumns + insertAll(rows));
}

// Writes the script in write-ahead-log mode and leaves its commits in the "-wal" file,
// as a running Mixxx does (no checkpoint when the program ends).
void writeInWal(const std::string& path, const std::string& script) {
  runSqlite(path, ".dbconfig no_ckpt_on_close on\nPRAGMA journal_mode=WAL;\nPRAGMA wal_autocheckpoint=0;\n" + script);
}

LibTrack lib(std::int64_t id, std::string title, std::string artist, std::string path, double duration, double bpm) {
  return LibTrack{id, std::move(title), std::move(artist), std::move(path), duration, bpm};
}

core::TrackSearchQuery query(std::string title, std::string artist = {}, std::int64_t durationSec = 0,
                             std::int64_t limit = 0) {
  core::TrackSearchQuery q;
  q.Title = std::move(title);
  q.Artist = std::move(artist);
  q.DurationSec = durationSec;
  q.Limit = limit;
  return q;
}

std::vector<std::int64_t> idsOf(const std::vector<core::TrackSearchResult>& results) {
  std::vector<std::int64_t> ids;
  for (const auto& r : results) ids.push_back(std::stoll(r.Mapping.SoftwareTrackID));
  return ids;
}

// Restores an environment variable at the end of a test.
class EnvGuard {
 public:
  explicit EnvGuard(std::string name) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// ---- Default path ------------------------------------------------------------------------------

TEST(MixxxLibraryPath, FromLocalAppDataElseMixxxsDotFolder) {
  struct Case {
    std::optional<std::string> localAppData;
    std::string dotFolderHome;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"C:/Users/dj/AppData/Local", "", "C:/Users/dj/AppData/Local/Mixxx/mixxxdb.sqlite"},
           {"C:/Users/dj/AppData/Local", "/home/dj", "C:/Users/dj/AppData/Local/Mixxx/mixxxdb.sqlite"},
           {std::nullopt, "/home/dj", "/home/dj/.mixxx/mixxxdb.sqlite"},
           {"", "/home/dj", "/home/dj/.mixxx/mixxxdb.sqlite"},
           {std::nullopt, "", ""},  // Windows without LOCALAPPDATA: no path
           {"", "", ""},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(defaultLibraryPathFrom(c.localAppData, c.dotFolderHome), c.want);
  }

  // The environment of this machine.
  EnvGuard local("LOCALAPPDATA");
  EnvGuard home("HOME");
  ::setenv("HOME", "/home/dj", 1);

  ::setenv("LOCALAPPDATA", "/c/Users/dj/AppData/Local", 1);
  EXPECT_EQ(defaultLibraryPath(), "/c/Users/dj/AppData/Local/Mixxx/mixxxdb.sqlite");
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(defaultLibraryPath(), "/home/dj/.mixxx/mixxxdb.sqlite");
  ::setenv("LOCALAPPDATA", "", 1);
  EXPECT_EQ(defaultLibraryPath(), "/home/dj/.mixxx/mixxxdb.sqlite");

  // The library takes the default for an empty path, at construction and on SetPath.
  ::setenv("LOCALAPPDATA", "/la", 1);
  Library l;
  EXPECT_EQ(l.Path(), "/la/Mixxx/mixxxdb.sqlite");
  l.SetPath("/elsewhere/mixxxdb.sqlite");
  EXPECT_EQ(l.Path(), "/elsewhere/mixxxdb.sqlite");
  l.SetPath("");
  EXPECT_EQ(l.Path(), "/la/Mixxx/mixxxdb.sqlite");
}

// ---- Reading the database ----------------------------------------------------------------------

TEST(MixxxLibraryLoad, KeepsUsableRowsInRowOrderWithTheirLocations) {
  TempDir dir;
  const std::string db = dir.file("mixxxdb.sqlite");
  // Rows written before Mixxx added its later columns are short; the ids are not in
  // insertion order.
  std::string script = kMixxxTables;
  script += insertAll({
      {.id = 7, .artist = "Lola Fairweather", .title = "Harbour Lights", .path = "C:/Music/Harbour Lights.mp3",
       .duration = "241.06", .bpm = "124.5"},
      {.id = 3, .artist = "Crème Brûlée", .title = "Straße Ω", .path = "/music/Ünïcödé/Straße.flac", .duration = "200",
       .bpm = "NULL"},
  });
  script += kLaterColumns;
  script += insertAll({
      {.id = 9, .artist = "Gone", .title = "Deleted by the DJ", .path = "/m/d.mp3", .deleted = "1"},
      {.id = 10, .artist = "Nobody", .title = "No length", .path = "/m/z.mp3", .duration = "0"},
      {.id = 11, .artist = "Nobody", .title = "Negative length", .path = "/m/n.mp3", .duration = "-3.5"},
      {.id = 12, .artist = "Nobody", .title = "Unknown length", .path = "/m/u.mp3", .duration = "NULL"},
      {.id = 13, .artist = "Nobody", .title = "Text length", .path = "/m/t.mp3",
       .duration = "'about three minutes'"},
      {.id = 14, .artist = "Lost", .title = "File missing", .path = "/m/missing.mp3", .fsDeleted = "1"},
      {.id = 15, .artist = "Kept", .title = "Not deleted (NULL)", .path = "/m/k.mp3", .deleted = "NULL"},
      {.id = 16, .artist = "Kept", .title = "Unknown location", .path = "/m/x.mp3", .locationRef = "99999"},
      {.id = 17, .artist = "Kept", .title = "No location", .path = "/m/y.mp3", .locationRef = "NULL"},
      {.id = 18, .artist = "Kept", .title = "Real location", .path = "/m/r.mp3", .locationRef = "1018.7"},
  });
  // A title stored as a byte string still reads; an artist of nothing reads as empty.
  script += "UPDATE library SET title = CAST('Blob Title' AS BLOB) WHERE id = 15;\n";
  script += "UPDATE library SET artist = NULL WHERE id = 16;\n";
  runSqlite(db, script);

  const auto got = loadLibrary(db);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::vector<LibTrack> want = {
      lib(3, "Straße Ω", "Crème Brûlée", "/music/Ünïcödé/Straße.flac", 200, 0),
      lib(7, "Harbour Lights", "Lola Fairweather", "C:/Music/Harbour Lights.mp3", 241.06, 124.5),
      lib(15, "Blob Title", "Kept", "/m/k.mp3", 180, 120),
      lib(16, "Unknown location", "", "", 180, 120),
      lib(17, "No location", "Kept", "", 180, 120),
      lib(18, "Real location", "Kept", "/m/r.mp3", 180, 120),
  };
  EXPECT_EQ(*got, want);
}

TEST(MixxxLibraryLoad, ReadsCommitsStillInTheWriteAheadLog) {
  TempDir dir;
  const std::string db = dir.file("mixxxdb.sqlite");
  writeMixxxDb(db, {{.id = 1, .artist = "A", .title = "Checkpointed", .path = "/m/1.mp3"}});
  writeInWal(db, insertAll({{.id = 2, .artist = "B", .title = "Only in the log", .path = "/m/2.mp3"}}) +
                     "UPDATE library SET mixxx_deleted = 1 WHERE id = 1;\n");
  ASSERT_GT(fs::file_size(db + "-wal"), 0u);
  // The main file alone still holds the first state.
  const auto main = sqlitero::DB::TEST_FromBytes(readFile(db), "");
  ASSERT_TRUE(main.has_value());
  const auto table = main->Table("library");
  ASSERT_TRUE(table.has_value());
  std::vector<std::string> mainTitles;
  const auto scanned = main->ScanTable(table->root, [&](std::int64_t, std::span<sqlitero::Value> row) -> util::Status {
    mainTitles.push_back(row[2].bytes());
    return util::ok();
  });
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(mainTitles, std::vector<std::string>{"Checkpointed"});

  const auto got = loadLibrary(db);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().Title, "Only in the log");
  EXPECT_EQ(got->front().Path, "/m/2.mp3");
}

TEST(MixxxLibraryLoad, RefusesFilesThatAreNotAUsableMixxxLibrary) {
  struct Case {
    std::string name;
    std::string script;  // run by sqlite3; empty: the raw bytes below are the file
    std::string bytes;
    std::string message;
    std::string code;
  };
  const std::string locations =
      "CREATE TABLE track_locations (id INTEGER PRIMARY KEY AUTOINCREMENT, location varchar(512) UNIQUE);\n";
  const std::vector<Case> cases = {
      {"no tables", "CREATE TABLE settings (name TEXT);", "", "sqlite: table not found: track_locations",
       std::string(sqlitero::kErrTableNotFound)},
      {"locations without location", "CREATE TABLE track_locations (id INTEGER PRIMARY KEY, filename TEXT);", "",
       "mixxx: track_locations is missing id/location", std::string(kErrLibrarySchema)},
      {"no library table", locations, "", "sqlite: table not found: library", std::string(sqlitero::kErrTableNotFound)},
      {"library without bpm", locations + "CREATE TABLE library (id INTEGER PRIMARY KEY, title, artist, duration, location);",
       "", "mixxx: library is missing the \"bpm\" column", std::string(kErrLibrarySchema)},
      {"first missing column named", locations + "CREATE TABLE library (id INTEGER PRIMARY KEY, artist, location);", "",
       "mixxx: library is missing the \"title\" column", std::string(kErrLibrarySchema)},
      {"not a database", "", "this is a text file, not a library\n" + std::string(200, 'x'),
       "sqlite: not a SQLite database", std::string(sqlitero::kErrNotADatabase)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir.file("mixxxdb.sqlite");
    if (c.script.empty()) {
      writeFile(db, c.bytes);
    } else {
      runSqlite(db, c.script);
    }
    const auto got = loadLibrary(db);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_TRUE(got.error().is(c.code)) << got.error().code();
  }
}

TEST(MixxxLibraryLoad, ShortRowsOfOlderLayoutsCountAsAbsent) {
  TempDir dir;
  const std::string db = dir.file("mixxxdb.sqlite");
  // A library whose tempo column came later: older rows end before it.
  runSqlite(db,
            "CREATE TABLE track_locations (id INTEGER PRIMARY KEY AUTOINCREMENT, location varchar(512) UNIQUE);\n"
            "INSERT INTO track_locations VALUES (5, '/m/old.mp3');\n"
            "CREATE TABLE library (id INTEGER PRIMARY KEY AUTOINCREMENT, artist, title, location integer, duration float);\n"
            "INSERT INTO library VALUES (1, 'Old', 'Before tempo', 5, 99.5);\n"
            "ALTER TABLE library ADD COLUMN bpm float;\n"
            "INSERT INTO library VALUES (2, 'New', 'With tempo', 5, 100.5, 128);\n");
  const auto got = loadLibrary(db);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::vector<LibTrack> want = {lib(1, "Before tempo", "Old", "/m/old.mp3", 99.5, 0),
                                      lib(2, "With tempo", "New", "/m/old.mp3", 100.5, 128)};
  EXPECT_EQ(*got, want);
}

// ---- Identification ----------------------------------------------------------------------------

TEST(MixxxIdentify, ByDurationThenTempo) {
  const std::vector<LibTrack> tracks = {
      lib(1, "First", "", "/1", 200.2, 128), lib(2, "Second", "", "/2", 200.6, 100),
      lib(3, "Lone", "", "/3", 300.0, 0),    lib(4, "Twin A", "", "/4", 400.0, 125),
      lib(5, "Twin B", "", "/5", 400.3, 125.4), lib(6, "No tempo", "", "/6", 400.1, 0),
  };
  struct Case {
    std::string name;
    double duration;
    double bpm;
    std::int64_t wantID;  // 0: none named
    std::int64_t wantCount;
  };
  const std::vector<Case> cases = {
      {"duration and tempo pick one of two", 200.4, 128.3, 1, 1},
      {"tempo 0 names neither", 200.4, 0, 0, 2},
      {"tempo near neither", 200.4, 140, 0, 2},
      {"other tempo picks the other", 200.4, 100.3, 2, 1},
      {"one candidate needs no tempo", 300.4, 90, 3, 1},
      {"duration difference 0.5 is inclusive", 300.5, 0, 3, 1},
      {"beyond 0.5 nothing", 300.51, 0, 0, 0},
      {"nothing near", 10, 120, 0, 0},
      {"two within tempo name none", 400.1, 125.2, 0, 2},
      {"tempo difference 0.6 is inclusive", 200.4, 127.4, 1, 1},
      {"zero duration never matches", 0, 128, 0, 0},
      {"negative duration never matches", -200.4, 128, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Identification got = identifyIn(tracks, c.duration, c.bpm);
    EXPECT_EQ(got.count, c.wantCount);
    if (c.wantID == 0) {
      EXPECT_FALSE(got.track.has_value());
    } else {
      ASSERT_TRUE(got.track.has_value());
      EXPECT_EQ(got.track->ID, c.wantID);
    }
  }
}

// ---- Search ------------------------------------------------------------------------------------

TEST(MixxxSearch, ScoresKeepsAndOrders) {
  const std::vector<LibTrack> tracks = {
      lib(1, "Harbour Lights", "Lola Fairweather", "/m/1.mp3", 199.4, 124.56),
      lib(2, "Harbour Lights (Extended Mix)", "Lola Fairweather", "/m/2.mp3", 420, 124),
      lib(3, "Harbour Lights", "Someone Else", "/m/3.mp3", 240, 0),
      lib(4, "Midnight", "Lola Fairweather & The Tides", "/m/4.mp3", 203.5, 0),
      lib(5, "Unrelated", "Nobody", "/m/5.mp3", 200, 0),
  };
  const util::Time now = util::Time::fromUnix(1'700'000'123);
  struct Case {
    std::string name;
    core::TrackSearchQuery q;
    std::vector<std::int64_t> wantIDs;
    std::vector<double> wantScores;
  };
  const std::vector<Case> cases = {
      // Title equal (3), artist equal (2), duration 1 s off (1).
      {"exact title, artist and near duration", query("Harbour Lights (Official Video)", "LOLA FAIRWEATHER", 200),
       {1, 2, 3, 4},
       {6, 3.5, 3, 1.5}},
      {"title only, ties in library order", query("harbour lights"), {1, 3, 2}, {3, 3, 1.5}},
      {"artist only", query("", "Fairweather"), {1, 2, 4}, {1, 1, 1}},
      {"duration 2 to 5 s off earns half", query("Midnight", "", 200), {4}, {3.5}},
      {"nothing matches", query("Sunrise", "Nobody Else"), {}, {}},
      {"empty query keeps all, durations rank", query("", "", 200), {1, 5, 4, 2, 3}, {1, 1, 0.5, 0, 0}},
      {"limit", query("", "", 0, 2), {1, 2}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto results = searchIn(tracks, c.q, now);
    EXPECT_EQ(idsOf(results), c.wantIDs);
    std::vector<double> scores;
    for (const auto& r : results) scores.push_back(r.Score);
    EXPECT_EQ(scores, c.wantScores);
  }

  // A result's records.
  const auto results = searchIn(tracks, query("Harbour Lights", "Lola Fairweather", 200), now);
  ASSERT_FALSE(results.empty());
  core::Track wantTrack;
  wantTrack.Title = "Harbour Lights";
  wantTrack.Artist = "Lola Fairweather";
  wantTrack.FilePath = "/m/1.mp3";
  wantTrack.DurationSec = 199;
  wantTrack.BPM = 124.6;
  EXPECT_EQ(results[0].Track, wantTrack);
  core::TrackMapping wantMapping;
  wantMapping.Adapter = "mixxx";
  wantMapping.AdapterVersion = "0.1.0";
  wantMapping.SoftwareTrackID = "1";
  wantMapping.FilePath = "/m/1.mp3";
  wantMapping.Title = "Harbour Lights";
  wantMapping.Artist = "Lola Fairweather";
  wantMapping.DurationSec = 199;
  wantMapping.LastVerified = now;
  wantMapping.Status = "valid";
  EXPECT_EQ(results[0].Mapping, wantMapping);
}

TEST(MixxxSearch, DefaultLimitIs25) {
  std::vector<LibTrack> tracks;
  for (int i = 1; i <= 30; ++i) tracks.push_back(lib(i, "Song " + std::to_string(i), "Band", "/m", 200, 0));
  EXPECT_EQ(searchIn(tracks, query("song"), {}).size(), 25u);
  EXPECT_EQ(searchIn(tracks, query("song", "", 0, -1), {}).size(), 25u);
  EXPECT_EQ(searchIn(tracks, query("song", "", 0, 30), {}).size(), 30u);
}

TEST(MixxxSearch, Rounding) {
  struct Case {
    double duration;
    double bpm;
    std::int64_t wantDuration;
    double wantBPM;
  };
  for (const auto& c : std::vector<Case>{{200.5, 127.96, 201, 128.0},
                                         {200.49, 99.94, 200, 99.9},
                                         {0.5, 0, 1, 0},
                                         {199.5, 128.25, 200, 128.3}}) {
    SCOPED_TRACE(c.duration);
    const core::Track t = trackOf(lib(1, "t", "a", "/p", c.duration, c.bpm));
    EXPECT_EQ(t.DurationSec, c.wantDuration);
    EXPECT_DOUBLE_EQ(t.BPM, c.wantBPM);
  }
  EXPECT_EQ(roundDurationSec(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(roundDurationSec(1e300), INT64_MAX);
  EXPECT_EQ(roundBPM(std::numeric_limits<double>::infinity()), 0);
}

// ---- Verification ------------------------------------------------------------------------------

TEST(MixxxVerify, ByTrackIDOrComparablePath) {
  const std::vector<LibTrack> tracks = {
      lib(12, "a", "b", "C:/Users/DJ/Música/Ça Va.mp3", 200, 0),
      lib(40, "c", "d", "/music/x.mp3", 200, 0),
  };
  struct Case {
    std::string name;
    std::string id;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"path differing in case, accents' case and slashes", "", "  c:\\users\\dj\\MÚSICA\\ça va.MP3 ", "valid"},
      {"id", "40", "", "valid"},
      {"id with white space", " 40\t", "/somewhere/else.mp3", "valid"},
      {"neither id nor path known", "41", "/music/y.mp3", "missing"},
      {"id with leading zero is another id", "040", "", "missing"},
      {"nothing to go by", "", "", "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::TrackMapping m;
    m.SoftwareTrackID = c.id;
    m.FilePath = c.path;
    EXPECT_EQ(verifyIn(tracks, m), c.want);
  }
  core::TrackMapping any;
  any.SoftwareTrackID = "12";
  EXPECT_EQ(verifyIn({}, any), "unverified");
}

// ---- The library and its refresh rules ---------------------------------------------------------

class MixxxLibraryTest : public ::testing::Test {
 protected:
  MixxxLibraryTest()
      : capture_(std::make_shared<log::logtest::Capture>()),
        logger_(capture_, nullptr, log::Level::Debug, std::make_shared<util::ManualClock>()) {}

  std::unique_ptr<Library> make(const std::string& path) {
    return std::make_unique<Library>(path, clock_, logger_, [] { return std::string(); });
  }

  std::vector<std::string> linesWith(const std::string& msg) const {
    std::vector<std::string> out;
    for (const auto& l : capture_->lines()) {
      if (l.find("\"msg\":\"" + msg + "\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // The title identification finds for the duration, or "" when it names none.
  static std::string titleAt(Library& l, double duration) {
    const auto id = l.Identify(duration, 0);
    return id.track ? id.track->Title : std::string();
  }

  void later(std::chrono::seconds d) { clock_->advance(d); }

  TempDir dir_;
  std::string db_ = dir_.file("mixxxdb.sqlite");
  std::shared_ptr<log::logtest::Capture> capture_;
  log::Logger logger_;
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
};

TEST_F(MixxxLibraryTest, LoadsOnFirstUseAndServesAllQueries) {
  writeMixxxDb(db_, {
                        {.id = 1, .artist = "Lola Fairweather", .title = "Harbour Lights", .path = "C:/M/h.mp3",
                         .duration = "200.2", .bpm = "128"},
                        {.id = 2, .artist = "Lola Fairweather", .title = "Tidewater", .path = "C:/M/t.mp3",
                         .duration = "200.6", .bpm = "100"},
                        {.id = 3, .artist = "Gone", .title = "Deleted", .path = "C:/M/d.mp3", .duration = "200.4",
                         .bpm = "128.3", .deleted = "1"},
                    });
  auto l = make(db_);
  EXPECT_FALSE(l->Available());  // nothing read yet
  EXPECT_EQ(l->TEST_Loads(), 0);

  const auto id = l->Identify(200.4, 128.3);
  ASSERT_TRUE(id.track.has_value());
  EXPECT_EQ(id.track->Title, "Harbour Lights");
  EXPECT_EQ(l->Identify(200.4, 0).count, 2);
  EXPECT_TRUE(l->Available());

  const auto results = l->Search(query("Harbour Lights", "Lola Fairweather", 201));
  ASSERT_EQ(idsOf(results), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(results[0].Score, 6);
  EXPECT_EQ(results[0].Mapping.LastVerified, clock_->now());
  EXPECT_TRUE(l->Search(query("Deleted")).empty());

  core::TrackMapping m;
  m.FilePath = "c:\\m\\T.MP3";
  EXPECT_EQ(l->Verify(m), "valid");
  m.FilePath = "C:/M/d.mp3";  // deleted in Mixxx
  EXPECT_EQ(l->Verify(m), "missing");

  // One read served all of it; the first load is logged.
  EXPECT_EQ(l->TEST_Loads(), 1);
  ASSERT_EQ(linesWith("mixxx_library_loaded").size(), 1u);
  EXPECT_THAT(linesWith("mixxx_library_loaded")[0], HasSubstr("\"level\":\"INFO\""));
  EXPECT_THAT(linesWith("mixxx_library_loaded")[0], HasSubstr("\"tracks\":2"));
}

TEST_F(MixxxLibraryTest, RereadsWhenTheFileTimeChangesOrTheCopyIs30sOld) {
  writeMixxxDb(db_, {{.id = 1, .title = "Version one", .path = "/m/1.mp3", .duration = "100"}});
  setModTime(db_, 1'700'000'000);
  auto l = make(db_);
  EXPECT_EQ(titleAt(*l, 100), "Version one");

  // Rewritten, with the same modification time: the copy stands until it is 30 s old.
  runSqlite(db_, "UPDATE library SET title = 'Version two';");
  setModTime(db_, 1'700'000'000);
  later(std::chrono::seconds(29));
  EXPECT_EQ(titleAt(*l, 100), "Version one");
  EXPECT_EQ(l->TEST_Loads(), 1);
  later(std::chrono::seconds(1));
  EXPECT_EQ(titleAt(*l, 100), "Version two");
  EXPECT_EQ(l->TEST_Loads(), 2);

  // Rewritten with a new modification time: read at the next use.
  runSqlite(db_, "UPDATE library SET title = 'Version three';");
  setModTime(db_, 1'700'000'100);
  EXPECT_EQ(titleAt(*l, 100), "Version three");
  EXPECT_EQ(l->TEST_Loads(), 3);
  EXPECT_EQ(titleAt(*l, 100), "Version three");
  EXPECT_EQ(l->TEST_Loads(), 3);

  // A clock set back does not keep an old copy for ever.
  clock_->set(util::Time::fromUnix(1'600'000'000));
  EXPECT_EQ(titleAt(*l, 100), "Version three");
  EXPECT_EQ(l->TEST_Loads(), 4);
}

TEST_F(MixxxLibraryTest, ChangesInTheWriteAheadLogArePickedUpWithin30s) {
  writeMixxxDb(db_, {{.id = 1, .title = "Before", .path = "/m/1.mp3", .duration = "100"}});
  writeInWal(db_, "SELECT 1;");  // the file now works in write-ahead-log mode
  setModTime(db_, 1'700'000'000);
  auto l = make(db_);
  EXPECT_EQ(titleAt(*l, 100), "Before");

  // Mixxx writes into the log; the main file and its time stay as they were.
  writeInWal(db_, "UPDATE library SET title = 'After';\n" +
                      insertAll({{.id = 2, .title = "Added", .path = "/m/2.mp3", .duration = "150"}}));
  ASSERT_EQ(modTime(db_), 1'700'000'000);
  later(std::chrono::seconds(10));
  EXPECT_EQ(titleAt(*l, 100), "Before");
  EXPECT_EQ(titleAt(*l, 150), "");
  later(std::chrono::seconds(20));
  EXPECT_EQ(titleAt(*l, 100), "After");
  EXPECT_EQ(titleAt(*l, 150), "Added");
}

TEST_F(MixxxLibraryTest, AFailedReadKeepsThePreviousCopy) {
  struct Case {
    std::string name;
    std::function<void(const std::string& db)> spoil;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"damaged", [](const std::string& db) { writeFile(db, std::string(4096, '\x5a')); },
       "sqlite: not a SQLite database"},
      {"cut short",
       [](const std::string& db) {
         const std::string bytes = readFile(db);
         writeFile(db, bytes.substr(0, bytes.size() / 2));
       },
       "sqlite: malformed database page"},
      // A rollback journal with a live header beside the file: a write in progress.
      {"a write in progress",
       [](const std::string& db) {
         writeFile(db + "-journal", std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7\0\0\0\x01", 12) + std::string(500, '\x07'));
       },
       "sqlite: a write is in progress (hot journal present)"},
      {"tables gone", [](const std::string& db) { runSqlite(db, "DROP TABLE library;"); },
       "sqlite: table not found: library"},
      {"file gone", [](const std::string& db) { fs::remove(db); }, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir.file("mixxxdb.sqlite");
    // Enough rows for the table to span several pages.
    std::vector<Row> rows;
    for (int i = 1; i <= 40; ++i) {
      rows.push_back({.id = i, .title = "Song " + std::to_string(i), .path = "/m/" + std::to_string(i) + ".mp3",
                      .duration = std::to_string(100 + i)});
    }
    writeMixxxDb(db, rows);
    auto l = make(db);
    ASSERT_TRUE(l->Ensure().has_value());

    c.spoil(db);
    if (fs::exists(db)) setModTime(db, 1'800'000'000);
    const auto st = l->Ensure();
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr(c.wantError));
    // The previous copy answers every query.
    EXPECT_TRUE(l->Available());
    EXPECT_EQ(titleAt(*l, 101), "Song 1");
    EXPECT_EQ(l->Search(query("song 40")).size(), 1u);
    core::TrackMapping m;
    m.SoftwareTrackID = "7";
    EXPECT_EQ(l->Verify(m), "valid");

    // Repaired: read again at the next use.
    fs::remove(db + "-journal");
    fs::remove(db);
    writeMixxxDb(db, {{.id = 1, .title = "Repaired", .path = "/m/r.mp3", .duration = "101"}});
    setModTime(db, 1'800'000'100);
    EXPECT_EQ(titleAt(*l, 101), "Repaired");
  }
  // Each failure was logged once, however often the file was tried.
  EXPECT_EQ(linesWith("mixxx_library_read_failed").size(), cases.size());
}

TEST_F(MixxxLibraryTest, WithoutAnyCopyQueriesGiveTheirEmptyAnswers) {
  // A file that does not exist, and no path at all.
  auto missing = make(dir_.file("nowhere/mixxxdb.sqlite"));
  auto none = make("");
  EXPECT_EQ(none->Path(), "");
  const auto st = none->Ensure();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "mixxx: no library database path");
  EXPECT_TRUE(st.error().is(kErrNoLibraryPath));
  const auto gone = missing->Ensure();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is(util::kNotFound)) << gone.error().message();

  for (Library* l : {missing.get(), none.get()}) {
    EXPECT_TRUE(l->Search(query("")).empty());
    core::TrackMapping m;
    m.SoftwareTrackID = "1";
    EXPECT_EQ(l->Verify(m), "unverified");
    EXPECT_EQ(l->Identify(200, 120), Identification{});
    EXPECT_FALSE(l->Available());
  }
  // Reported once each, not on every use.
  EXPECT_EQ(linesWith("mixxx_library_read_failed").size(), 2u);

  // An empty library is read but verifies nothing.
  writeMixxxDb(db_, {});
  auto empty = make(db_);
  EXPECT_TRUE(empty->Ensure().has_value());
  EXPECT_FALSE(empty->Available());
  core::TrackMapping m;
  m.FilePath = "/m/1.mp3";
  EXPECT_EQ(empty->Verify(m), "unverified");
}

TEST_F(MixxxLibraryTest, SetPathToAnotherFileDropsTheCopy) {
  const std::string other = dir_.file("other.sqlite");
  writeMixxxDb(db_, {{.id = 1, .title = "From the first", .path = "/m/1.mp3", .duration = "100"}});
  writeMixxxDb(other, {{.id = 1, .title = "From the second", .path = "/m/2.mp3", .duration = "100"}});
  auto l = make(db_);
  EXPECT_EQ(titleAt(*l, 100), "From the first");

  l->SetPath(db_);  // the same path keeps the copy
  EXPECT_TRUE(l->Available());
  EXPECT_EQ(l->TEST_Loads(), 1);

  l->SetPath(other);
  EXPECT_FALSE(l->Available());
  EXPECT_EQ(titleAt(*l, 100), "From the second");

  // A path that cannot be read leaves nothing of the old file in use.
  l->SetPath(dir_.file("absent.sqlite"));
  EXPECT_EQ(titleAt(*l, 100), "");
  EXPECT_TRUE(l->Search(query("")).empty());
}

// The deck-frame path: the same track is recognised from the snapshot's unrounded
// duration, without asking the library again.
TEST_F(MixxxLibraryTest, IdentifyForKeepsTheSameTrackWithoutAskingAgain) {
  writeMixxxDb(db_, {
                        {.id = 1, .artist = "A", .title = "Long", .path = "/m/1.mp3", .duration = "240.4", .bpm = "126"},
                        {.id = 2, .artist = "B", .title = "Longer", .path = "/m/2.mp3", .duration = "241.2", .bpm = "90"},
                    });
  auto l = make(db_);
  core::DeckSnapshot prev;
  prev.ID = "1";
  prev.State = "Empty";

  // A fresh load asks the library.
  core::Track t = l->IdentifyFor(prev, 240.4, 126.04);
  EXPECT_EQ(t.Title, "Long");
  EXPECT_EQ(t.Artist, "A");
  EXPECT_EQ(t.FilePath, "/m/1.mp3");
  EXPECT_EQ(t.DurationSec, 240);
  EXPECT_DOUBLE_EQ(t.BPM, 126.0);
  EXPECT_EQ(l->TEST_Loads(), 1);

  // The next frames: the snapshot holds 240.4 s (its track says 240). The rounded
  // figure is 0.4 s away, the unrounded one is not: no new identification, though
  // the library has changed since and would now name another track.
  prev.State = "Loaded";
  prev.DurationSec = 240.4;
  prev.Track = t;
  runSqlite(db_, "UPDATE library SET title = 'Renamed' WHERE id = 1;");
  setModTime(db_, 1'800'000'000);
  later(std::chrono::seconds(60));
  for (int i = 0; i < 5; ++i) {
    const core::Track again = l->IdentifyFor(prev, 240.45, 126.1);
    EXPECT_EQ(again.Title, "Long");
    EXPECT_EQ(again.FilePath, "/m/1.mp3");
    EXPECT_DOUBLE_EQ(again.BPM, 126.1);
  }
  EXPECT_EQ(l->TEST_Loads(), 1);
  EXPECT_TRUE(sameTrack(prev, 240.54));
  EXPECT_FALSE(sameTrack(prev, 240.55));
  core::DeckSnapshot noTrack = prev;
  noTrack.Track.reset();
  EXPECT_FALSE(sameTrack(noTrack, 240.4));

  // 241.06 s after 240.95 s is the same track; 241.2 s asks the library again.
  prev.DurationSec = 240.95;
  EXPECT_EQ(l->IdentifyFor(prev, 241.06, 126).Title, "Long");
  const core::Track other = l->IdentifyFor(prev, 241.2, 90);
  EXPECT_EQ(other.Title, "Longer");
  EXPECT_EQ(other.DurationSec, 241);
  EXPECT_EQ(l->TEST_Loads(), 2);

  // Several candidates and no tempo: the deck's track stays nameless.
  const core::Track unnamed = l->IdentifyFor(noTrack, 240.8, 0);
  EXPECT_EQ(unnamed.Title, "");
  EXPECT_EQ(unnamed.FilePath, "");
  EXPECT_EQ(unnamed.DurationSec, 241);
}

// Identification on one thread, searches and verification on others, while the
// file is rewritten and the path switched: every answer comes from one whole file.
TEST_F(MixxxLibraryTest, ConcurrentUseWhileTheFileChanges) {
  const std::string other = dir_.file("other.sqlite");
  auto rowsFor = [](const std::string& tag) {
    std::vector<Row> rows;
    for (int i = 1; i <= 20; ++i) {
      rows.push_back({.id = i, .artist = tag, .title = tag + " " + std::to_string(i),
                      .path = "/" + tag + "/" + std::to_string(i) + ".mp3", .duration = std::to_string(100 + 10 * i)});
    }
    return rows;
  };
  writeMixxxDb(db_, rowsFor("first"));
  writeMixxxDb(other, rowsFor("second"));
  // Two states of the first file, written in place while the others read (no
  // program is started once the threads run).
  const std::string before = readFile(db_);
  runSqlite(db_, "UPDATE library SET played = played + 1;");
  const std::string after = readFile(db_);
  ASSERT_NE(before, after);
  auto l = make(db_);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::jthread> workers;
  workers.emplace_back([&] {
    while (!stop) {
      const auto id = l->Identify(150, 0);
      if (id.track && id.track->Artist != "first" && id.track->Artist != "second") ++wrong;
      if (id.track && id.track->Title != id.track->Artist + " 5") ++wrong;
    }
  });
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&] {
      while (!stop) {
        const auto results = l->Search(query("", "", 0, 100));
        if (!results.empty() && results.size() != 20u) ++wrong;
        for (const auto& r : results) {
          if (r.Track.Artist != results.front().Track.Artist) ++wrong;
        }
        core::TrackMapping m;
        m.SoftwareTrackID = "20";
        const auto status = l->Verify(m);
        if (status == "missing") ++wrong;
        (void)l->Available();
      }
    });
  }
  for (int round = 0; round < 12; ++round) {
    writeFile(db_, round % 2 == 0 ? before : after);
    setModTime(db_, 1'700'000'000 + round);
    later(std::chrono::seconds(31));
    l->SetPath(round % 3 == 0 ? other : db_);
  }
  stop = true;
  workers.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace bridge::adapters::mixxx
