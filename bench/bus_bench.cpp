// Bus publication cost with 1, 16 and 128 subscribers, one of which never reads
// (its queue stays full, so every publication drops for it), against a baseline
// measured in the same run: copying the same event into a deque once per
// subscriber. Reported per subscriber, with the ratio publication / baseline.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/bus.h"

namespace {

using bridge::core::Bus;
using bridge::core::Event;

// A typical deck event: a track with texts too long for the short-string buffer.
Event sampleEvent() {
  Event e;
  e.Type = "TRACK_LOADED";
  e.Adapter = "virtualdj";
  e.AdapterVersion = "0.1.0";
  e.BridgeVersion = "0.5.25";
  e.Deck = "1";
  e.Track = bridge::core::Track{"Lantern Creek (Extended Mix)", "The Tin Pilots & Friends", 312,
                                "C:\\Users\\dj\\Music\\Tin Pilots\\Lantern Creek (Extended Mix).mp3", "", 124};
  e.VenuePlaylistItemID = "7f3c2a9e-item-000042";
  e.VenueSongID = "song-000000000017";
  e.CorrelationID = "cmd-4b1d9e0c7a2f11ee";
  e.State = "Loaded";
  e.Confidence = bridge::core::Confidence{"high", {"loaded=yes"}};
  e.Data = {{"positionSec", 0.0}, {"durationSec", 312.0}};
  e.TS = bridge::util::Time::fromUnix(1'714'564'800, 500'000'000);  // preset: no clock read
  return e;
}

// Queues are drained (outside the timed region) before they can fill.
constexpr int kDrainEvery = 32;

void BM_Baseline(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  const Event e = sampleEvent();
  std::vector<std::deque<Event>> queues(n);
  int since = 0;
  for (auto _ : st) {
    for (auto& q : queues) q.push_back(e);
    if (++since == kDrainEvery) {
      st.PauseTiming();
      for (auto& q : queues) q.clear();
      since = 0;
      st.ResumeTiming();
    }
  }
  st.counters["subscribers"] = static_cast<double>(n);
}

void BM_Publish(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  const Event e = sampleEvent();
  Bus bus;
  // Subscriber 0 never reads: fill it so every publication is dropped for it.
  auto deaf = bus.Subscribe();
  for (std::size_t i = 0; i < bridge::core::EventQueue::kCapacity; ++i) bus.Publish(e);
  std::vector<Bus::Subscription> readers;
  for (std::size_t i = 1; i < n; ++i) readers.push_back(bus.Subscribe());
  int since = 0;
  for (auto _ : st) {
    bus.Publish(e);
    if (++since == kDrainEvery) {
      st.PauseTiming();
      for (auto& r : readers) {
        while (r.queue->tryPop()) {
        }
      }
      since = 0;
      st.ResumeTiming();
    }
  }
  if (deaf.queue->size() != bridge::core::EventQueue::kCapacity) st.SkipWithError("the deaf queue is not full");
  st.counters["subscribers"] = static_cast<double>(n);
}

BENCHMARK(BM_Baseline)->Arg(1)->Arg(16)->Arg(128);
BENCHMARK(BM_Publish)->Arg(1)->Arg(16)->Arg(128);

// Console output as usual, plus a closing table of per-subscriber costs and ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      // With repetitions, the median stands for the run.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      // CPU time: the machine is shared, and a publication never waits.
      const double ns = r.GetAdjustedCPUTime() * unitToNs(r.time_unit);
      const auto it = r.counters.find("subscribers");
      if (it == r.counters.end()) continue;
      const int n = static_cast<int>(it->second.value);
      const std::string name = r.benchmark_name();
      (name.rfind("BM_Baseline", 0) == 0 ? baseline_ : publish_)[n] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nCPU time per publication\nsubscribers  publish ns  per-subscriber ns  baseline ns  per-subscriber ns  ratio\n");
    for (const auto& [n, pub] : publish_) {
      const auto b = baseline_.find(n);
      if (b == baseline_.end()) continue;
      std::printf("%11d  %10.1f  %17.2f  %11.1f  %17.2f  %5.2f\n", n, pub, pub / n, b->second,
                  b->second / n, pub / b->second);
    }
  }

 private:
  static double unitToNs(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
  std::map<int, double> baseline_;
  std::map<int, double> publish_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
