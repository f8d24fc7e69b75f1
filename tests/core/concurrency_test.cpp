// Commands from several threads at once against the manager and the simulated DJ
// software, with continuous play running and events flowing to several bus
// subscribers, one of which never reads. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "adapters/mock/mock.h"
#include "core/engine.h"
#include "core/manager.h"
#include "core/scripted_adapter.h"

namespace bridge::core {
namespace {

using adapters::mock::Mock;

const std::vector<std::string> kPaths = {"C:\\Music\\lanterncreek.mp3", "C:\\Music\\sawdust.mp3",
                                         "C:\\Music\\harborstomp.mp3"};

QueueItem itemFor(int i) {
  QueueItem q;
  q.VenuePlaylistItemID = "item-" + std::to_string(i);
  TrackMapping m;
  m.Adapter = "mock";
  m.FilePath = kPaths[static_cast<std::size_t>(i) % kPaths.size()];
  q.Mapping = m;
  q.Playable = true;
  return q;
}

TEST(ManagerConcurrency, CommandsFromManyThreadsWhileEventsFlow) {
  auto bus = std::make_shared<Bus>();
  Manager m(bus, "0.5.25");
  auto mock = std::make_shared<Mock>();
  m.Register(mock);
  ASSERT_TRUE(m.Select("mock"));

  // Two subscribers that read as events come, one that never reads.
  auto idle = bus->Subscribe();
  std::vector<Bus::Subscription> subs = {bus->Subscribe(), bus->Subscribe()};
  std::vector<std::atomic<int>> received(subs.size());
  std::vector<std::jthread> readers;
  for (std::size_t r = 0; r < subs.size(); ++r) {
    readers.emplace_back([&, r](std::stop_token st) {
      const Context ctx(st);
      while (auto e = subs[r].queue->pop(ctx)) received[r].fetch_add(1, std::memory_order_relaxed);
    });
  }

  std::mutex resultsMu;
  std::map<std::string, std::vector<CommandResult>> byId;  // answers to the shared identifiers
  const auto remember = [&](const std::string& id, const CommandOutcome& out) {
    EXPECT_FALSE(out.failed());
    std::lock_guard lock(resultsMu);
    byId[id].push_back(out.result);
  };

  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::vector<std::jthread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const Context ctx;
      for (int i = 0; i < kRounds; ++i) {
        const std::string shared = "shared-" + std::to_string(i % 16);
        const std::string own = "w" + std::to_string(t) + "-" + std::to_string(i);
        const std::string deck = (i + t) % 2 == 0 ? "A" : "B";
        LoadTrackCommand load;
        load.Mapping = itemFor(i).Mapping.value();
        load.VenuePlaylistItemID = "item-" + std::to_string(i);
        switch ((i + t) % 10) {
          case 0:
            load.CommandID = shared;
            remember(shared, m.LoadTrack(ctx, load));
            break;
          case 1:
            remember(shared, m.PlayDeck(ctx, shared, deck));
            break;
          case 2:
            load.CommandID = own;
            m.PlayOne(ctx, load);
            break;
          case 3:
            m.PauseDeck(ctx, own, deck);
            m.UnloadDeck(ctx, own + "u", deck);
            break;
          case 4: {
            std::vector<QueueItem> window;
            for (int k = 0; k < 3; ++k) window.push_back(itemFor(i + k));
            m.StartContinuous(ctx, own, window);
            break;
          }
          case 5:
            mock->SimulateEnd(deck);
            break;
          case 6:
            m.SyncWindow(ctx, {itemFor(i), itemFor(i + 1)});
            m.StopAfterCurrent(ctx);
            break;
          case 7:
            EXPECT_TRUE(m.State(ctx).has_value());
            m.SetSpeed(ctx, own, deck, 2.5);
            break;
          case 8:
            if (i % 20 == 8) mock->OccupyBothDecks();
            m.StopContinuous(ctx);
            break;
          case 9:
            if (t == 0) {
              EXPECT_TRUE(m.Select("mock"));
            }
            mock->SimulateEnd(deck == "A" ? "B" : "A");
            break;
        }
      }
    });
  }
  for (auto& w : workers) w.join();

  // Every answer to a shared identifier is the one that was stored first.
  for (const auto& [id, results] : byId) {
    for (const auto& r : results) EXPECT_EQ(r, results.front()) << id;
  }
  EXPECT_EQ(m.StopContinuous(Context()).Status, "ok");
  EXPECT_EQ(m.TEST_engine().state().Mode, "off");

  // The subscriber that never read kept the first 128 events and lost the rest.
  EXPECT_EQ(idle.queue->size(), EventQueue::kCapacity);
  for (auto& s : subs) bus->Unsubscribe(s.id);
  for (auto& r : readers) r.join();
  for (const auto& n : received) EXPECT_GE(n.load(), static_cast<int>(EventQueue::kCapacity));
  bus->Unsubscribe(idle.id);
}

}  // namespace
}  // namespace bridge::core
