// JSON encoding with the HTML-safe policy against nlohmann's bare dump (baseline).
#include <benchmark/benchmark.h>

#include "util/json.h"

namespace {

// Times both encoders on one small track message, built before each loop so that only encoding is
// measured. Its artist holds & and angle brackets for the HTML-safe policy, and its path has
// backslashes that JSON itself must escape.
bridge::util::Json sample() {
  bridge::util::Json j = bridge::util::Json::object();
  j["type"] = "TRACK_LOADED";
  j["ts"] = "2024-05-01T12:00:00.5Z";
  j["track"] = {{"title", "Lantern Creek"}, {"artist", "The Tin Pilots & Co <live>"}, {"filePath", "C:\\Music\\a.mp3"}};
  return j;
}

void BM_DumpBaseline(benchmark::State& st) {
  auto j = sample();
  for (auto _ : st) benchmark::DoNotOptimize(j.dump());
}
BENCHMARK(BM_DumpBaseline);

void BM_EncodeJsonPolicy(benchmark::State& st) {
  auto j = sample();
  for (auto _ : st) benchmark::DoNotOptimize(bridge::util::encodeJson(j));
}
BENCHMARK(BM_EncodeJsonPolicy);

}  // namespace

BENCHMARK_MAIN();
