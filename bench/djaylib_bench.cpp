// The djay library on a generated 50,000-track djay-style database (a location and an
// analysis row per track, playlists, and a load history), each figure against a
// baseline measured in the same run with the sqlite3 library (linked into this
// benchmark only; the program never links it):
//
// - loading the track cache (our SQLite reader, TSAF decoding, the track list and its
//   search index) against the sqlite3 library reading the same rows and decoding the
//   same blobs, and against the sqlite3 library merely reading them;
// - search latency per query (median and 99th percentile) against a LIKE query over a
//   plain table of the same titles and artists in sqlite3;
// - one load-history check: unchanged files (the signature: two file status queries),
//   against asking an open sqlite3 connection whether the file changed (PRAGMA
//   data_version); and a changed file (the whole history read) against sqlite3 reading
//   and decoding the history rows through its index.
//
//   build/bench_djaylib [--benchmark_repetitions=3]
//   DJAY_BENCH_TRACKS=20000 build/bench_djaylib
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "djaylib/djaylib.h"
#include "djaylib/tsaf_writer.h"
#include "util/bytes.h"

namespace {

namespace fs = std::filesystem;
namespace dj = bridge::djaylib;

// main sets both paths before any benchmark runs and deletes their directory at the end.
// makeDatabases fills the two files, and the benchmarks then open them by path.
std::string gPath;         // the djay-style database
std::string gPlainPath;    // the same titles and artists in a plain table (the search baseline)
// DJAY_BENCH_TRACKS overrides this. It has to be final before makeDatabases runs, because the
// generated rows, the playlist and history references and the item rates all derive from it. Two
// queries name tracks 31337 and 12345, so a smaller library changes what they find.
std::int64_t gTracks = 50000;
constexpr int kHistory = 5000;

// Accepts ROW and DONE as well as OK, so one helper serves open, prepare and step. Any other code
// ends the process, so no figures are printed for a broken setup.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
    std::exit(1);
  }
}

// sqlite3_exec runs the semicolon-separated statements in order and stops at the first that fails,
// so one call can hold a whole schema and its BEGIN.
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    std::exit(1);
  }
}

// ---- The database ----------------------------------------------------------------------------

const char* const kWords[] = {"Harbour", "Lights", "Midnight", "Love", "Tide", "Golden", "River", "Dance",
                              "Fire",    "Summer", "Night",    "Heart", "Blue", "City",   "Dream", "Rain"};

// The title depends on i alone, so a query can rebuild the title of a known track. Track 31337
// gives words 9 and 6, "Summer River 31337"; track 77 is divisible by both 7 and 11 and becomes
// "City Tide 77 (Extended Mix) (Official Video)". The number keeps titles distinct.
std::string titleOf(std::int64_t i) {
  std::string t = std::string(kWords[i % 16]) + " " + kWords[(i / 16) % 16] + " " + std::to_string(i);
  if (i % 7 == 0) t += " (Extended Mix)";
  if (i % 11 == 0) t += " (Official Video)";
  return t;
}

// Since 5 divides 3000, the number fixes the name, which leaves 3000 distinct artists. Track 31337
// gives "Crème Brûlée 1337". With 50,000 tracks each artist has 16 or 17 of them.
std::string artistOf(std::int64_t i) {
  static const char* const kNames[] = {"Lola Fairweather", "The Tides", "Crème Brûlée", "DJ Harbour", "Nightline"};
  return std::string(kNames[i % 5]) + " " + std::to_string(i % 3000);
}

// The first eight hex digits hold i itself, so identifiers are unique below 2^32. Track 1 gives
// 00000001-6D1B-4E8A-9C3F-000000001EEF, as 7919 is 1EEF in hex. The result has 36 characters and
// fits the buffer.
std::string uuidOf(std::int64_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08llX-6D1B-4E8A-9C3F-%012llX", static_cast<unsigned long long>(i) & 0xFFFFFFFFu,
                static_cast<unsigned long long>(i * 7919) & 0xFFFFFFFFFFFFull);
  return buf;
}

// The writer takes a value first and its key after it, so each Key names what was just completed.
// A list states its element count up front, and that count must match the elements written before
// its Key.
std::string locationBlob(std::int64_t i) {
  dj::TSAFWriter w;
  w.BeginObject("ADCMediaItemLocation");
  w.Text(uuidOf(i)).Key("uuid");
  w.BeginList(1).Text("file:///C:/Users/dj/Music/" + artistOf(i) + "/" + titleOf(i) + ".mp3").Key("sourceURIs");
  w.BeginList(1).BeginObject("ADCMediaItemTitleID");
  w.Text(titleOf(i)).Key("title");
  w.Text(artistOf(i)).Key("artist");
  // Lengths run from 180.25 to 419.25 seconds. The first query asks for 317 where track 31337
  // stores 317.25, so it is close but not equal.
  w.Real(180.0 + static_cast<double>(i % 240) + 0.25).Key("duration");
  w.EndObject().Key("titleIDs");
  w.Real(704000000.0 + static_cast<double>(i)).Key("dateAdded");
  w.EndObject();
  return w.take();
}

// Carries the same uuid as the location blob of track i, which ties the two rows together. The
// tempo cycles from 90.0 to 129.5 in steps of a half.
std::string analysisBlob(std::int64_t i) {
  dj::TSAFWriter w;
  w.BeginObject("ADCMediaItemAnalyzedData");
  w.Text(uuidOf(i)).Key("uuid");
  w.Real(90.0 + static_cast<double>(i % 80) * 0.5).Key("bpm");
  w.Nothing(std::string(64, '\x11')).Key("waveform");
  w.EndObject();
  return w.take();
}

// Load n refers to track n * 13 modulo the track count, so load 1 plays track 13 and no load
// points outside the library. Even loads go to deck 1 and odd ones to deck 2, and start times rise
// by 180 per load.
std::string historyBlob(std::int64_t n) {
  dj::TSAFWriter w;
  w.BeginObject("ADCHistorySessionItem");
  w.Text("H-" + std::to_string(n)).Key("uuid");
  // Opens a nested object; the Key that follows its EndObject on the next line names the whole
  // object titleID.
  w.BeginObject("ADCMediaItemTitleID").Text(uuidOf(n * 13 % gTracks)).Key("uuid");
  w.Text(titleOf(n * 13 % gTracks)).Key("title").Real(200.5).Key("duration").EndObject().Key("titleID");
  w.Int(1 + n % 2).Key("deckNumber").Real(750000000.0 + static_cast<double>(n) * 180).Key("startTime");
  w.Text("localFile").Key("originSourceID");
  w.EndObject();
  return w.take();
}

// Writes both files from the same generators, so track i has the same title, artist and length in
// each and the search figures compare like with like. Each file is filled inside one transaction,
// which spares a commit per row.
void makeDatabases(const std::string& path, const std::string& plainPath) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  // The unique index makes a repeated (collection, key) pair fail its insert and end the run.
  // BM_Sqlite3HistoryRead also relies on this index to find the history rows. The transaction
  // opened here ends with the COMMIT after the last insert.
  exec(db,
       "PRAGMA journal_mode=DELETE;"
       "CREATE TABLE \"database2\" (\"rowid\" INTEGER PRIMARY KEY, \"collection\" CHAR NOT NULL, "
       "\"key\" CHAR NOT NULL, \"data\" BLOB, \"metadata\" BLOB);"
       "CREATE UNIQUE INDEX \"true_primary_key\" ON \"database2\" ( \"collection\", \"key\" );"
       "BEGIN;");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO database2 (collection, key, data) VALUES (?1, ?2, ?3)", -1, &ins, nullptr),
        db, "prepare");
  auto put = [&](const char* collection, const std::string& key, const std::string& blob) {
    // The collection names are string literals, so sqlite may keep the pointer. Bindings outlive a
    // reset, so the key and blob, often temporaries of the caller, are copied.
    sqlite3_bind_text(ins, 1, collection, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(ins), db, "insert");
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(ins);
  };
  for (std::int64_t i = 0; i < gTracks; ++i) {
    // Both rows use the track's uuid as key; the unique index allows that because their
    // collections differ.
    put("localMediaItemLocations", uuidOf(i), locationBlob(i));
    put("mediaItemAnalyzedData", uuidOf(i), analysisBlob(i));
  }
  // Twenty playlists of 100 items give 2000 item rows and 20 playlist rows, the 20 * 101 in the
  // row count that main prints.
  for (int p = 0; p < 20; ++p) {
    dj::Object list("ADCMediaItemPlaylist", {});
    std::vector<dj::Value> items;
    for (int k = 0; k < 100; ++k) {
      const std::string item = "P" + std::to_string(p) + "-I" + std::to_string(k);
      dj::Object it("ADCMediaItemPlaylistItem", {});
      it.Set("uuid", dj::Value::Text(item));
      // Spreads the items over the library in steps of 17: playlist 1, item 2 is entry 102 and
      // refers to track 1734. The modulo keeps the reference within the generated tracks.
      it.Set("mediaItemUUID", dj::Value::Text(uuidOf((p * 100 + k) * 17 % gTracks)));
      put("mediaItemPlaylistItems", item, dj::encodeTSAF(it));
      items.push_back(dj::Value::Text(item));
    }
    list.Set("uuid", dj::Value::Text("P" + std::to_string(p)));
    list.Set("name", dj::Value::Text("Playlist " + std::to_string(p)));
    // The playlist holds item identifiers, not tracks; each leads to a mediaItemPlaylistItems row,
    // which names the track.
    list.Set("itemUUIDs", dj::Value::List(std::move(items)));
    put("mediaItemPlaylists", "P" + std::to_string(p), dj::encodeTSAF(list));
  }
  for (int n = 0; n < kHistory; ++n) put("historySessionItems", "H-" + std::to_string(n), historyBlob(n));
  // The statement must be finalized before the close, since sqlite3_close refuses a connection
  // that still has statements.
  sqlite3_finalize(ins);
  exec(db, "COMMIT;");
  sqlite3_close(db);

  check(sqlite3_open(plainPath.c_str(), &db), db, "open plain");
  exec(db, "CREATE TABLE tracks (uuid TEXT, title TEXT, artist TEXT, duration REAL); BEGIN;");
  check(sqlite3_prepare_v2(db, "INSERT INTO tracks VALUES (?1, ?2, ?3, ?4)", -1, &ins, nullptr), db, "prepare");
  for (std::int64_t i = 0; i < gTracks; ++i) {
    const std::string u = uuidOf(i), t = titleOf(i), a = artistOf(i);
    sqlite3_bind_text(ins, 1, u.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, t.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, a.c_str(), -1, SQLITE_TRANSIENT);
    // Must stay the same formula as the duration in locationBlob.
    sqlite3_bind_double(ins, 4, 180.25 + static_cast<double>(i % 240));
    check(sqlite3_step(ins), db, "insert plain");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  exec(db, "COMMIT;");
  sqlite3_close(db);
}

bridge::log::Logger quietLogger() { return bridge::log::Logger(nullptr, nullptr, bridge::log::Level::Error, nullptr); }

// Gives each caller a Library of its own: libraryLoad needs a new one per iteration to measure a
// full load, while BM_Search keeps one across calls.
std::unique_ptr<dj::Library> freshLibrary() {
  dj::LibraryOptions o;
  o.logger = quietLogger();
  o.defaultPath = [] { return std::string(); };
  return std::make_unique<dj::Library>(gPath, std::move(o));
}

// ---- Loading the track cache -----------------------------------------------------------------

// The whole track cache: our reader, decoding, the sorted list and its index.
std::int64_t libraryLoad() {
  // The Library is created and destroyed within this call, so the timed figure includes tearing
  // the cache down as well as building it.
  auto lib = freshLibrary();
  if (!lib->Ensure()) {
    std::fprintf(stderr, "load: %s\n", lib->Err()->message().c_str());
    std::exit(1);
  }
  return lib->Count();
}

// The sqlite3 library reading the same rows; with decode, each blob decoded as ours is.
std::int64_t sqliteRows(bool decode) {
  // Opens a new connection per call, as libraryLoad starts from a new Library, so neither side
  // carries its own cache into the next iteration.
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(gPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT collection, data FROM database2", -1, &st, nullptr), db, "prepare");
  std::int64_t n = 0;
  // Declared outside the loop so that the check afterwards can tell the normal end of the rows
  // from a read error.
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    // The text and blob pointers hold only until the next step, so the row is used in place and
    // never stored.
    const auto* coll = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const auto* data = static_cast<const char*>(sqlite3_column_blob(st, 1));
    const std::string_view blob(data, static_cast<std::size_t>(sqlite3_column_bytes(st, 1)));
    if (!decode) {
      benchmark::DoNotOptimize(coll);
      // Adding up the sizes makes the result depend on every row's blob.
      n += static_cast<std::int64_t>(blob.size());
      continue;
    }
    const std::string_view c(coll);
    // Only the two per-track collections are decoded; playlist and history rows are still read but
    // go no further.
    if (c != "localMediaItemLocations" && c != "mediaItemAnalyzedData") continue;
    auto obj = dj::decodeTSAF(blob);
    // A blob that fails to decode adds nothing. With 50,000 tracks and every blob decoded the sum
    // is 100,000 * 36 = 3,600,000.
    if (obj) n += static_cast<std::int64_t>(obj->Str("uuid").size());
  }
  check(rc, db, "step");
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// Passed to ComputeStatistics, which calls it with one value per repetition. Yields 0 for no
// values, which the ratio code treats as no figure.
double fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

void BM_LibraryLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(libraryLoad());
  // Counts tracks rather than rows, here and in the two sqlite3 baselines, so the three rates can
  // be compared directly.
  state.SetItemsProcessed(state.iterations() * gTracks);
}
// The statistic's name "min" is what RatioReporter looks for; renaming it here would drop the
// fastest-repetition ratio from the summary.
BENCHMARK(BM_LibraryLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(3)->ComputeStatistics("min", fastest);

void BM_Sqlite3ReadAndDecode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sqliteRows(true));
  state.SetItemsProcessed(state.iterations() * gTracks);
}
BENCHMARK(BM_Sqlite3ReadAndDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(3)->ComputeStatistics("min", fastest);

// Fetches every row and blob without decoding, so the gap to BM_Sqlite3ReadAndDecode shows what
// decoding costs.
void BM_Sqlite3ReadRows(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sqliteRows(false));
  state.SetItemsProcessed(state.iterations() * gTracks);
}
BENCHMARK(BM_Sqlite3ReadRows)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(3)->ComputeStatistics("min", fastest);

// ---- Search ----------------------------------------------------------------------------------

struct NamedQuery {
  std::string name;
  std::string title;
  std::string artist;
  // In seconds. The sqlite3 baseline has no use for it and matches on title and artist only.
  double duration = 0;
};

// Both search benchmarks and the summary in main address these by index. Adding a query means
// widening DenseRange(0, 6) on both benchmarks, or the new one is never run.
const std::vector<NamedQuery>& queries() {
  static const std::vector<NamedQuery> q = {
      {"title+artist+length", titleOf(31337) + " (Official Music Video)", artistOf(31337), 180 + 31337 % 240},
      {"title+artist", titleOf(12345), artistOf(12345), 0},
      {"common word", "Love", "", 0},
      {"artist only", "", artistOf(4242), 0},
      {"accented artist", "", "Creme Brulee 17", 0},
      {"not in library", "Zebra Quasar Nocturne", "Nobody Knows", 0},
      {"empty (everything)", "", "", 0},
  };
  return q;
}

// Sorts the samples in place and picks the one at index p * n, rounded down: with 1000 samples,
// indices 500 and 990. The clamp to n - 1 keeps the index in range. With no samples no counter is
// set.
void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double p) {
    return us[std::min(us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// Library::Search: the freshness check (two file status queries) and the search.
void BM_Search(benchmark::State& state) {
  // The framework calls this function several times, for each argument and while it settles the
  // iteration count. The static keeps the track cache loaded across those calls, outside the timed
  // loop.
  static std::unique_ptr<dj::Library> lib;
  if (!lib) {
    lib = freshLibrary();
    (void)lib->Ensure();
  }
  const auto& q = queries().at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(q.name);
  // The framework reports only an average time, so each search is also timed by hand to get
  // percentiles.
  std::vector<double> us;
  std::size_t results = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = lib->Search(q.title, q.artist, q.duration, 0);
    const auto t1 = std::chrono::steady_clock::now();
    results = r.size();
    // Stored after the second clock reading, so growth of the vector stays out of the percentiles,
    // though it does count in the framework's own time.
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  percentiles(state, us);
  state.counters["results"] = static_cast<double>(results);
}
BENCHMARK(BM_Search)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline: the same titles and artists in a plain sqlite3 table, searched with
// LIKE on an open connection (no scoring, no normalisation beyond ASCII case).
void BM_Sqlite3LikeSearch(benchmark::State& state) {
  // Kept open across calls, as BM_Search keeps its Library, so connecting is not part of the
  // search time.
  static sqlite3* db = nullptr;
  if (db == nullptr) check(sqlite3_open_v2(gPlainPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  const auto& q = queries().at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(q.name);
  sqlite3_stmt* st = nullptr;
  // Prepared once, outside the timing. An empty title or artist adds no condition, and only when
  // both are empty does every row match. For the first query the title's extra suffix matches
  // nothing, while "Crème Brûlée 1337" finds its 17 tracks. LIMIT 25 ends a common-word scan
  // early; a query without matches reads the whole table.
  check(sqlite3_prepare_v2(db,
                           "SELECT uuid, title, artist, duration FROM tracks WHERE (?1 = '' AND ?2 = '') OR "
                           "(?1 <> '' AND title LIKE '%' || ?1 || '%') OR (?2 <> '' AND artist LIKE '%' || ?2 || '%') "
                           "LIMIT 25",
                           -1, &st, nullptr),
        db, "prepare");
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The strings live in the static query list, so sqlite can use them without copying.
    sqlite3_bind_text(st, 1, q.title.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, q.artist.c_str(), -1, SQLITE_STATIC);
    int n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++n;
    // Without the reset, the binds of the next iteration would be refused.
    sqlite3_reset(st);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(n);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Only the statement is released; the static connection stays for the next call.
  sqlite3_finalize(st);
  percentiles(state, us);
}
BENCHMARK(BM_Sqlite3LikeSearch)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- One history check -----------------------------------------------------------------------

// Unchanged files: what each 120 ms turn of a load watch costs.
void BM_HistoryCheckUnchanged(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dj::signatureOf(gPath));
}
BENCHMARK(BM_HistoryCheckUnchanged)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline: asking an open sqlite3 connection whether the database changed.
void BM_Sqlite3DataVersion(benchmark::State& state) {
  // The connection is opened once, before the loop, because data_version values mean something
  // only when compared on the same connection.
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(gPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &st, nullptr), db, "prepare");
  for (auto _ : state) {
    check(sqlite3_step(st), db, "step");
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_Sqlite3DataVersion)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A changed file: the whole history read (the file opened, the table scanned, the
// history rows decoded and sorted).
void BM_HistoryRead(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    auto h = dj::LoadHistory(gPath);
    // Ends the run on a failed read, so a quick failure is never timed as a fast one.
    if (!h) std::exit(1);
    n = h->size();
  }
  state.counters["loads"] = static_cast<double>(n);
}
BENCHMARK(BM_HistoryRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(3)->ComputeStatistics("min", fastest);

// The baseline: a fresh sqlite3 connection reading the history rows through the
// table's (collection, key) index and decoding each blob.
void BM_Sqlite3HistoryRead(benchmark::State& state) {
  // Opening and closing belong inside the loop, because LoadHistory also opens the file on each
  // call.
  for (auto _ : state) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(gPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
    sqlite3_stmt* st = nullptr;
    // The collection is the first column of true_primary_key, so sqlite goes straight to the 5000
    // history rows and skips the track rows. The index does not hold the data column, so each
    // match still needs a lookup in the table.
    check(sqlite3_prepare_v2(db, "SELECT data FROM database2 WHERE collection = 'historySessionItems'", -1, &st,
                             nullptr),
          db, "prepare");
    std::size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(st, 0));
      auto obj = dj::decodeTSAF(std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(st, 0))));
      if (obj) ++n;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Sqlite3HistoryRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(3)->ComputeStatistics("min", fastest);

// ---- Ratios ----------------------------------------------------------------------------------

// Remembers each benchmark's time (the median when repeated), its fastest repetition,
// and the percentile counters of each search, for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Sorts results into the maps by kind of run, then lets the base class print them as usual. A
  // plain run fills times_ until a median for the same name replaces it.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // run_name leaves out the aggregate suffix, so a benchmark's repetitions, median and minimum
      // share one key.
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        // The time is in the benchmark's own unit, so two benchmarks compared in main must be
        // registered with the same Unit.
        times_[name] = r.GetAdjustedRealTime();
        medians_.insert(name);
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") {
        fastest_[name] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Iteration && !medians_.contains(name)) {
        // With repetitions each one overwrites the last, so the percentile counters come from the
        // final repetition rather than from the median.
        times_[name] = r.GetAdjustedRealTime();
        for (const char* c : {"p50_us", "p99_us"}) {
          if (const auto it = r.counters.find(c); it != r.counters.end()) counters_[name][c] = it->second;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns 0 when the benchmark did not run, for instance because a filter left it out; callers
  // test for that before dividing.
  double time(const std::string& name) const { return find(times_, name); }
  double fastest(const std::string& name) const { return find(fastest_, name); }
  // A counter of the benchmark with exactly this name (arguments included).
  double counter(const std::string& name, const char* c) const {
    for (const auto& [full, m] : counters_) {
      // Compares prefixes, since the stored name carries suffixes: "BM_Search/3" finds
      // "BM_Search/3/real_time". With indices 0 to 6 no argument is the start of another.
      if (full.rfind(name, 0) == 0) {
        if (const auto it = m.find(c); it != m.end()) return it->second;
      }
    }
    return 0;
  }

 private:
  // Compares only the part before the first slash, which drops suffixes such as /real_time. The
  // first match wins, so this suits benchmarks registered without arguments.
  static double find(const std::map<std::string, double>& m, const std::string& name) {
    for (const auto& [full, t] : m) {
      if (full.substr(0, full.find('/')) == name) return t;
    }
    return 0;
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> fastest_;
  // Names whose entry in times_ is already a median and must not be overwritten by a single run.
  std::set<std::string> medians_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

}  // namespace

int main(int argc, char** argv) {
  // Read before anything is generated. An unset or empty variable keeps the default.
  if (const char* n = std::getenv("DJAY_BENCH_TRACKS"); n != nullptr && *n != '\0') gTracks = std::atoll(n);
  // The random suffix keeps runs at the same time from sharing a directory.
  const fs::path dir = fs::temp_directory_path() / ("djaylib-bench-" + bridge::util::randomHex(6));
  fs::create_directories(dir);
  gPath = (dir / "MediaLibrary.db").string();
  gPlainPath = (dir / "plain.db").string();
  makeDatabases(gPath, gPlainPath);
  // Measured after makeDatabases has committed and closed the file, so the size is final.
  const double fileMiB = static_cast<double>(fs::file_size(gPath)) / (1024.0 * 1024.0);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // For 50,000 tracks the row count is 100,000 + 2,020 + 5,000 = 107,020.
  std::printf("\ndatabase: %.1f MiB, %lld tracks (%lld rows with analyses, playlists and %d history loads)\n", fileMiB,
              static_cast<long long>(gTracks), static_cast<long long>(2 * gTracks + 20 * 101 + kHistory), kHistory);
  // Divides our time by the baseline's, so 300 ms against 150 ms prints 2.00. The positive checks
  // skip benchmarks that did not run. The second figure needs a "min" statistic on both sides, so
  // the unchanged history check prints only the first.
  auto ratio = [&](const char* what, const char* ours, const char* base) {
    const double a = reporter.time(ours), b = reporter.time(base);
    const double af = reporter.fastest(ours), bf = reporter.fastest(base);
    if (a > 0 && b > 0) std::printf("ratio %s = %.2f", what, a / b);
    if (af > 0 && bf > 0) std::printf(" (fastest repetitions %.2f)", af / bf);
    std::printf("\n");
  };
  ratio("library load / sqlite3 read and decode of the same rows", "BM_LibraryLoad", "BM_Sqlite3ReadAndDecode");
  ratio("library load / sqlite3 read of the same rows", "BM_LibraryLoad", "BM_Sqlite3ReadRows");
  ratio("history check, unchanged / sqlite3 data_version", "BM_HistoryCheckUnchanged", "BM_Sqlite3DataVersion");
  ratio("history check, changed / sqlite3 indexed read and decode", "BM_HistoryRead", "BM_Sqlite3HistoryRead");
  for (std::size_t i = 0; i < queries().size(); ++i) {
    // Forms the same "/index" that DenseRange puts in the benchmark names.
    const std::string arg = "/" + std::to_string(i);
    const double p50 = reporter.counter("BM_Search" + arg, "p50_us");
    const double p99 = reporter.counter("BM_Search" + arg, "p99_us");
    const double b50 = reporter.counter("BM_Sqlite3LikeSearch" + arg, "p50_us");
    const double b99 = reporter.counter("BM_Sqlite3LikeSearch" + arg, "p99_us");
    // Skips a query unless both sides have a median. A ratio below 1 means the library answered
    // faster than LIKE.
    if (p50 > 0 && b50 > 0) {
      std::printf("search %-22s p50 %8.1f us  p99 %8.1f us   sqlite3 LIKE p50 %8.1f us  p99 %8.1f us   ratio p50 %.2f\n",
                  queries()[i].name.c_str(), p50, p99, b50, b99, p50 / b50);
    }
  }

  // With an error code, a failed removal does not throw, so leftover files cannot spoil a finished
  // run.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
