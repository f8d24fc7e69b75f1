// Full scan of a 100,000-row table shaped like a DJ library: our read-only
// reader against the sqlite3 library's SELECT * on the same file, in the same
// run (the library is the baseline). Also the peak memory of each, in a child
// process, against the file size.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "sqlitero/sqlitero.h"
#include "util/bytes.h"

namespace {

namespace fs = std::filesystem;
using bridge::sqlitero::Value;

// Builds a temporary database with the sqlite3 library, reads it back through bridge::sqlitero and
// through sqlite3, and prints time ratios and memory growth. main sets gPath before anything reads
// the file, because the scans take their path from it. Each scan folds what it reads into a sum
// that ends in DoNotOptimize, so the compiler cannot drop the decoding. Memory is measured first,
// in forked children; then the benchmarks run, and RatioReporter keeps their times for the ratios
// printed last.
std::string gPath;

// Done and row are normal results of sqlite3_step, so they pass along with OK; any other code
// prints the connection's message and ends the process.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
    std::exit(1);
  }
}

// A library table like the DJ programs keep: a dozen text, integer and real
// columns, with long file paths.
void makeLibrary(const std::string& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  // Values derive from the row number i, so every run builds the same rows. Row 7 gets 'Artist
  // Name 7', genre 'Disco' (7 % 5 = 2), duration 187.125, bpm 93.75, year '1987' and key '8A'. The
  // limit of 100000 must match the count in the SetItemsProcessed calls and in main's output.
  const char* sql =
      "CREATE TABLE library(id INTEGER PRIMARY KEY, artist TEXT, title TEXT, album TEXT, genre TEXT,"
      " location TEXT, duration REAL, bpm REAL, bitrate INTEGER, samplerate INTEGER, year TEXT,"
      " rating INTEGER, timesplayed INTEGER, key TEXT, datetime_added TEXT, comment TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 100000) "
      "INSERT INTO library(artist,title,album,genre,location,duration,bpm,bitrate,samplerate,year,rating,"
      "timesplayed,key,datetime_added,comment) SELECT "
      " printf('Artist Name %d', i % 5000), printf('Title of track number %d (Extended Mix)', i),"
      " printf('Album %d', i % 9000), CASE i % 5 WHEN 0 THEN 'House' WHEN 1 THEN 'Techno' WHEN 2 THEN 'Disco'"
      " WHEN 3 THEN 'Pop' ELSE 'Drum & Bass' END,"
      " printf('C:\\Users\\dj\\Music\\Library\\Artist Name %d\\Album %d\\%06d - Title of track number %d (Extended Mix).mp3',"
      "   i % 5000, i % 9000, i, i),"
      " 180.125 + (i % 240), 90.25 + (i % 80) * 0.5, 320, 44100, printf('%d', 1980 + i % 44), i % 6, i % 50,"
      " printf('%dA', 1 + i % 12), printf('2023-%02d-%02dT12:00:00Z', 1 + i % 12, 1 + i % 28),"
      " CASE WHEN i % 3 = 0 THEN NULL ELSE 'played at the venue' END FROM n;";
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "fixture: %s\n", err ? err : "?");
    std::exit(1);
  }
  sqlite3_close(db);
}

// Our reader: open the file, find the table, decode every row.
std::uint64_t readerScan(const bridge::sqlitero::DB& db, std::int64_t root) {
  std::uint64_t sum = 0;
  auto st = db.ScanTable(root, [&](std::int64_t rowid, std::span<Value> v) -> bridge::util::Status {
    sum += static_cast<std::uint64_t>(rowid);
    // Adding both the byte length and the integer form touches each value whatever its type. The
    // sum is unsigned, so a negative integer or an overflow wraps in a defined way.
    for (const Value& x : v) sum += x.bytes().size() + static_cast<std::uint64_t>(x.asInt());
    return bridge::util::ok();
  });
  // The callback returns ok() for every row, so an error here comes from the scan itself.
  if (!st) {
    std::fprintf(stderr, "scan: %s\n", st.error().message().c_str());
    std::exit(1);
  }
  return sum;
}

// Opening and the table look-up are repeated on each call, so their cost is part of the figure, as
// opening a connection is in sqliteOpenAndSelectAll.
std::uint64_t readerOpenAndScan() {
  auto db = bridge::sqlitero::Open(gPath);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    std::exit(1);
  }
  auto t = db->Table("library");
  if (!t) std::exit(1);
  return readerScan(*db, t->root);
}

// The library: a fresh read-only connection, SELECT *, every column read.
std::uint64_t sqliteSelectAll(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT rowid, * FROM library", -1, &st, nullptr), db, "prepare");
  std::uint64_t sum = 0;
  int rc;
  // The loop ends on SQLITE_DONE and on an error alike; the check after it tells the two apart, so
  // a scan cut short cannot pass for a fast one.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const int n = sqlite3_column_count(st);
    sum += static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
    // Column 0 is the rowid added above, so the table's own columns start at 1.
    for (int i = 1; i < n; ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: sum += static_cast<std::uint64_t>(sqlite3_column_int64(st, i)); break;
        case SQLITE_FLOAT: sum += static_cast<std::uint64_t>(sqlite3_column_double(st, i)); break;
        case SQLITE_TEXT:
          // The text is fetched before its length, so that sqlite3_column_bytes reports the size
          // of the form just requested.
          benchmark::DoNotOptimize(sqlite3_column_text(st, i));
          sum += static_cast<std::uint64_t>(sqlite3_column_bytes(st, i));
          break;
        case SQLITE_BLOB:
          benchmark::DoNotOptimize(sqlite3_column_blob(st, i));
          sum += static_cast<std::uint64_t>(sqlite3_column_bytes(st, i));
          break;
        // NULL adds nothing; every third row has a NULL comment.
        default: break;
      }
    }
  }
  check(rc, db, "step");
  sqlite3_finalize(st);
  return sum;
}

std::uint64_t sqliteOpenAndSelectAll() {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(gPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  const std::uint64_t sum = sqliteSelectAll(db);
  sqlite3_close(db);
  return sum;
}

void BM_ReaderOpenAndScan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readerOpenAndScan());
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ReaderOpenAndScan)->Unit(benchmark::kMillisecond);

void BM_SqliteOpenAndSelectAll(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sqliteOpenAndSelectAll());
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_SqliteOpenAndSelectAll)->Unit(benchmark::kMillisecond);

// Scans of an already open database: the loaded snapshot, and a connection kept open.
void BM_ReaderScanLoaded(benchmark::State& state) {
  // Opening and finding the root page happen before the loop, so only the row scan is timed.
  auto db = bridge::sqlitero::Open(gPath);
  const std::int64_t root = db->Table("library")->root;
  for (auto _ : state) benchmark::DoNotOptimize(readerScan(*db, root));
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ReaderScanLoaded)->Unit(benchmark::kMillisecond);

void BM_SqliteSelectAllOpenConnection(benchmark::State& state) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(gPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  // The connection outlives the iterations, but the statement is prepared and finalized inside
  // each one and so is timed.
  for (auto _ : state) benchmark::DoNotOptimize(sqliteSelectAll(db));
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_SqliteSelectAllOpenConnection)->Unit(benchmark::kMillisecond);

// Remembers each benchmark's time (the median when repeated) so that the
// ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string name = r.run_name.str();
      // Repeated iteration runs overwrite one another until a median arrives. From then on the
      // name is in medians_, and a later single run cannot replace the median.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = r.GetAdjustedRealTime();
        medians_.insert(name);
      } else if (r.run_type == Run::RT_Iteration && !medians_.contains(name)) {
        times_[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Gives 0 for a benchmark that did not run, for example one left out by a filter, which makes
  // main skip that ratio.
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon makes the whole field name match. For a line such as "VmRSS:   5120 kB", strtol
  // skips the blanks after the key, stops at the unit and gives 5120.
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

// Peak resident memory added by fn, measured in a child process (KiB).
long peakGrowthKiB(std::uint64_t (*fn)()) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  // The child inherits gPath, so fn needs no arguments. With 8000 KiB resident before and a
  // high-water mark of 20000 KiB, it reports 12000.
  if (pid == 0) {
    close(fds[0]);
    const long before = statusKiB("VmRSS");
    benchmark::DoNotOptimize(fn());
    long growth = statusKiB("VmHWM") - before;
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    if (write(fds[1], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) _exit(1);
    _exit(0);
  }
  // The parent must drop its write end, or read would wait forever if the child ended without
  // writing. With it closed, read returns short and growth becomes -1.
  close(fds[1]);
  long growth = -1;
  if (read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) growth = -1;
  close(fds[0]);
  int status = 0;
  // Reaps the child, so the second measurement starts after the first has ended.
  waitpid(pid, &status, 0);
  return growth;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::temp_directory_path() / ("sqlitero-bench-" + bridge::util::randomHex(6));
  fs::create_directories(dir);
  gPath = (dir / "library.db").string();
  makeLibrary(gPath);
  const double fileMiB = static_cast<double>(fs::file_size(gPath)) / (1024.0 * 1024.0);

  // Memory first, before the benchmarks grow this process.
  const long ourKiB = peakGrowthKiB(readerOpenAndScan);
  const long theirKiB = peakGrowthKiB(sqliteOpenAndSelectAll);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Below 1 means our reader is faster: 40 ms against 80 ms prints 0.50. Both sides report in
  // milliseconds, so the units cancel.
  auto ratio = [&](const char* ours, const char* theirs) {
    const double a = reporter.time(ours), b = reporter.time(theirs);
    if (a > 0 && b > 0) std::printf("ratio %s / %s = %.2f\n", ours, theirs, a / b);
  };
  std::printf("\nfile: %.1f MiB, 100000 rows\n", fileMiB);
  ratio("BM_ReaderOpenAndScan", "BM_SqliteOpenAndSelectAll");
  ratio("BM_ReaderScanLoaded", "BM_SqliteSelectAllOpenConnection");
  std::printf("peak memory added by Open + scan: ours %.1f MiB (%.2f x file size), sqlite3 %.1f MiB\n",
              static_cast<double>(ourKiB) / 1024.0, static_cast<double>(ourKiB) / 1024.0 / fileMiB,
              static_cast<double>(theirKiB) / 1024.0);

  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing after the results are printed.
  fs::remove_all(dir, ec);
  return 0;
}
