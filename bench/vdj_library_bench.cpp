// The VirtualDJ library on a generated 100,000-song database.xml
// (tests/adapters/virtualdj/gen_vdj_library.py): loading the search cache
// against a bare pugixml parse of the same file (the baseline, in the same run),
// search latency per query (median and 99th percentile), the whole-library
// listing with the size of its JSON answer, and resident memory.
//
//   build/bench_vdj_library [--benchmark_repetitions=5]
//   VDJ_BENCH_DB=/path/database.xml build/bench_vdj_library   (an existing file)
//   VDJ_BENCH_SONGS=20000 build/bench_vdj_library             (another size)
//   VDJ_BENCH_RETAIN_HEAP=1 build/bench_vdj_library           (freed memory kept for reuse)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <vector>

#include "adapters/virtualdj/library.h"
#include "core/json.h"
#include "log/log.h"
#include "util/bytes.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using bridge::adapters::virtualdj::Library;
using bridge::adapters::virtualdj::LibraryIndex;
using bridge::core::TrackSearchQuery;

std::string gPath;
std::int64_t gSongs = 100000;

// A logger that writes nothing (the loads would otherwise log to standard error).
bridge::log::Logger quietLogger() {
  return bridge::log::Logger(nullptr, nullptr, bridge::log::Level::Error, nullptr);
}

std::unique_ptr<Library> loadedLibrary() {
  auto lib = std::make_unique<Library>(std::vector<std::string>{gPath}, true, bridge::util::systemClock(),
                                       quietLogger());
  if (lib->Load() == 0) {
    std::fprintf(stderr, "the library at %s is empty\n", gPath.c_str());
    std::exit(1);
  }
  return lib;
}

// ---- Load: ours against a bare parse -------------------------------------------------------

std::uint64_t bareParse() {
  pugi::xml_document doc;
  const auto res = doc.load_file(gPath.c_str());
  if (!res) {
    std::fprintf(stderr, "pugixml: %s\n", res.description());
    std::exit(1);
  }
  std::uint64_t n = 0;
  for (auto s = doc.document_element().first_child(); s; s = s.next_sibling()) ++n;
  return n;
}

std::uint64_t cacheLoad() {
  Library lib({gPath}, true, bridge::util::systemClock(), quietLogger());
  return static_cast<std::uint64_t>(lib.Load());
}

std::uint64_t listing() {
  Library lib({gPath}, true, bridge::util::systemClock(), quietLogger());
  return lib.Listing().tracks.size();
}

// The fastest repetition, which a busy machine disturbs least.
double fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

void BM_BarePugixmlParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bareParse());
  state.SetItemsProcessed(state.iterations() * gSongs);
}
BENCHMARK(BM_BarePugixmlParse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(3)->ComputeStatistics("min", fastest);

void BM_CacheLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cacheLoad());
  state.SetItemsProcessed(state.iterations() * gSongs);
}
BENCHMARK(BM_CacheLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(3)->ComputeStatistics("min", fastest);

// The whole-library listing (read afresh on every call) and its JSON answer.
void BM_Listing(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(listing());
  state.SetItemsProcessed(state.iterations() * gSongs);
}
BENCHMARK(BM_Listing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(3)->ComputeStatistics("min", fastest);

void BM_ListingWithJsonAnswer(benchmark::State& state) {
  Library lib({gPath}, true, bridge::util::systemClock(), quietLogger());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto l = lib.Listing();
    bridge::util::Json j = bridge::util::Json::object();
    j["adapter"] = "virtualdj";
    j["total"] = static_cast<std::int64_t>(l.tracks.size());
    j["fields"] = bridge::core::toJson(l.fields);
    j["tracks"] = bridge::core::toJson(l.tracks);
    bytes = bridge::util::encodeJson(j).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["answer_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ListingWithJsonAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Search latency ------------------------------------------------------------------------

struct NamedQuery {
  std::string name;
  TrackSearchQuery query;
};

std::vector<NamedQuery> gQueries;

// Realistic requests: songs that are in the library (taken from it, as the web app
// would send them), partial and accented ones, and ones that find nothing.
void buildQueries(const Library& lib) {
  const auto listing = lib.Listing();
  const auto& tracks = listing.tracks;
  auto pick = [&](std::size_t from, auto pred) -> const bridge::core::LibraryTrack& {
    for (std::size_t i = from; i < tracks.size(); ++i) {
      if (pred(tracks[i])) return tracks[i];
    }
    return tracks.front();
  };
  const auto& typical = pick(tracks.size() / 3, [](const auto& t) {
    return t.Kind == "audio" && !t.Streaming && !t.Artist.empty() && t.Title.size() > 8;
  });
  const auto& karaoke = pick(tracks.size() / 2, [](const auto& t) { return t.Kind == "karaoke" && !t.Artist.empty(); });
  auto q = [](std::string title, std::string artist, std::int64_t dur = 0) {
    TrackSearchQuery x;
    x.Title = std::move(title);
    x.Artist = std::move(artist);
    x.DurationSec = dur;
    return x;
  };
  gQueries = {
      {"title+artist", q(typical.Title, typical.Artist)},
      {"title+artist+length", q(typical.Title + " (Official Music Video)", typical.Artist, typical.DurationSec)},
      {"karaoke title+artist", q(karaoke.Title, karaoke.Artist)},
      {"accented", q("Café Lights (Official Video)", "Crème Brûlée")},
      {"common word", q("Love", "")},
      {"artist only", q("", typical.Artist)},
      {"not in library", q("Zebra Quasar Nocturne", "Nobody Knows")},
      {"empty (everything)", q("", "")},
  };
}

void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double p) { return us[std::min(us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us.size())))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// Library::Search: the cache check (one modification-time look-up), the search and
// the look-up of each result's file.
void BM_Search(benchmark::State& state) {
  static std::unique_ptr<Library> lib;
  if (!lib) {
    lib = loadedLibrary();
    buildQueries(*lib);
  }
  const auto& nq = gQueries.at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(nq.name);
  std::vector<double> us;
  std::size_t results = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = lib->Search(nq.query);
    const auto t1 = std::chrono::steady_clock::now();
    results = r.size();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  percentiles(state, us);
  state.counters["results"] = static_cast<double>(results);
}
BENCHMARK(BM_Search)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same searches over the normalised index alone (no file look-ups).
void BM_IndexSearch(benchmark::State& state) {
  static std::shared_ptr<LibraryIndex> index;
  if (!index) {
    Library lib({gPath}, true, bridge::util::systemClock(), quietLogger());
    lib.Load();
    if (gQueries.empty()) buildQueries(lib);
    std::vector<bridge::core::Track> tracks;
    for (const auto& t : lib.Listing().tracks) {
      bridge::core::Track x;
      x.Title = t.Title;
      x.Artist = t.Artist;
      x.DurationSec = t.DurationSec;
      x.FilePath = t.FilePath;
      x.BPM = t.BPM;
      tracks.push_back(std::move(x));
    }
    index = std::make_shared<LibraryIndex>(std::move(tracks));
  }
  const auto& nq = gQueries.at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(nq.name);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(index->search(nq.query));
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  percentiles(state, us);
}
BENCHMARK(BM_IndexSearch)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- Ratios and memory ---------------------------------------------------------------------

// Remembers each benchmark's time (the median when repeated) and, when repeated,
// its fastest repetition, for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = r.GetAdjustedRealTime();
        medians_.insert(name);
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") {
        fastest_[name] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Iteration && !medians_.contains(name)) {
        times_[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The time of the benchmark whose name (before its arguments) is name.
  double time(const std::string& name) const { return find(times_, name); }
  // Its fastest repetition (0 when it was not repeated).
  double fastest(const std::string& name) const { return find(fastest_, name); }

 private:
  static double find(const std::map<std::string, double>& m, const std::string& name) {
    for (const auto& [full, t] : m) {
      if (full.substr(0, full.find('/')) == name) return t;
    }
    return 0;
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> fastest_;
  std::set<std::string> medians_;
};

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

struct MemoryFigures {
  long peakKiB = -1;      // peak resident growth while loading
  long retainedKiB = -1;  // resident growth kept afterwards (freed memory returned)
};

// Resident memory that fn's result keeps and the peak while making it, measured in a
// child process so that nothing else of this process is counted.
template <class Fn>
MemoryFigures measure(Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0);
    const long before = statusKiB("VmRSS");
    auto kept = fn();
    malloc_trim(0);
    MemoryFigures m{statusKiB("VmHWM") - before, statusKiB("VmRSS") - before};
    benchmark::DoNotOptimize(kept);
    if (write(fds[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  MemoryFigures m;
  if (read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = {};
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  // VDJ_BENCH_RETAIN_HEAP=1 keeps freed memory in the process, so that repeated loads
  // measure the work done rather than the cost of fresh pages.
  if (const char* r = std::getenv("VDJ_BENCH_RETAIN_HEAP"); r != nullptr && *r == '1') {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  fs::path dir;
  if (const char* given = std::getenv("VDJ_BENCH_DB"); given != nullptr && *given != '\0') {
    gPath = given;
  } else {
    if (const char* n = std::getenv("VDJ_BENCH_SONGS"); n != nullptr && *n != '\0') gSongs = std::atoll(n);
    dir = fs::temp_directory_path() / ("vdj-library-bench-" + bridge::util::randomHex(6));
    fs::create_directories(dir);
    gPath = (dir / "database.xml").string();
    const std::string cmd = std::string("python3 '") + VDJ_GENERATOR + "' --songs " + std::to_string(gSongs) +
                            " --seed 7 --out '" + gPath + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "generating the library failed: %s\n", cmd.c_str());
      return 1;
    }
  }
  const double fileMiB = static_cast<double>(fs::file_size(gPath)) / (1024.0 * 1024.0);

  // Memory first, before the benchmarks grow this process.
  const MemoryFigures cache = measure([] { return loadedLibrary(); });
  const MemoryFigures dom = measure([] {
    auto doc = std::make_unique<pugi::xml_document>();
    doc->load_file(gPath.c_str());
    return doc;
  });

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nfile: %.1f MiB, %lld songs\n", fileMiB, static_cast<long long>(gSongs));
  const double ours = reporter.time("BM_CacheLoad");
  const double bare = reporter.time("BM_BarePugixmlParse");
  if (ours > 0 && bare > 0) std::printf("ratio cache load / bare pugixml parse = %.2f\n", ours / bare);
  const double list = reporter.time("BM_Listing");
  if (list > 0 && bare > 0) std::printf("ratio listing / bare pugixml parse = %.2f\n", list / bare);
  // The same from the fastest repetitions, steadier when other work shares the machine.
  const double oursFast = reporter.fastest("BM_CacheLoad");
  const double bareFast = reporter.fastest("BM_BarePugixmlParse");
  const double listFast = reporter.fastest("BM_Listing");
  if (oursFast > 0 && bareFast > 0) {
    std::printf("ratio cache load / bare pugixml parse, fastest repetitions = %.2f\n", oursFast / bareFast);
  }
  if (listFast > 0 && bareFast > 0) {
    std::printf("ratio listing / bare pugixml parse, fastest repetitions = %.2f\n", listFast / bareFast);
  }
  std::printf("resident memory of the loaded cache: %.1f MiB (peak while loading %.1f MiB); "
              "a bare pugixml tree of the file: %.1f MiB\n",
              static_cast<double>(cache.retainedKiB) / 1024.0, static_cast<double>(cache.peakKiB) / 1024.0,
              static_cast<double>(dom.retainedKiB) / 1024.0);

  if (!dir.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
