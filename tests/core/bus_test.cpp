// The listener registry every adapter uses and the event bus.
#include <gtest/gtest.h>

// Records are built with designated initializers naming only the members that
// matter; GCC 12 warns about every member left to its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/adapter.h"
#include "core/bus.h"
#include "util/clock.h"

namespace bridge::core {
namespace {

const Time kStart = Time::fromUnix(1'700'000'000);
const Time kPreset = Time::fromUnix(1'600'000'000, 250'000'000);

Event numbered(std::int64_t n) {
  Event e;
  e.Type = std::string(event::kTrackLoaded);
  e.Data["n"] = n;
  return e;
}

std::int64_t numberOf(const Event& e) { return std::get<std::int64_t>(e.Data.at("n")); }

// ---- Listener registry ----------------------------------------------------------------------

class Listeners : public ::testing::Test {
 protected:
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>(kStart);
  ListenerRegistry reg{"mock", clock};
};

TEST_F(Listeners, EmitStampsAdapterVersionAndUnsetTime) {
  std::vector<Event> got;
  auto unsub = reg.Subscribe([&](const Event& e) { got.push_back(e); });

  Event fromElsewhere{.Type = "TRACK_LOADED", .Adapter = "virtualdj", .AdapterVersion = "9"};
  reg.Emit(fromElsewhere);
  reg.Emit(Event{.Type = "TRACK_STARTED", .TS = kPreset});

  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Adapter, "mock");
  EXPECT_EQ(got[0].AdapterVersion, "0.1.0");
  EXPECT_EQ(got[0].TS, kStart);
  EXPECT_EQ(got[1].TS, kPreset);
  EXPECT_EQ(got[1].Adapter, "mock");
}

TEST_F(Listeners, UnsubscribeRemovesExactlyThatListenerAndIsHarmlessTwice) {
  std::map<std::string, int> calls;
  auto a = reg.Subscribe([&](const Event&) { ++calls["a"]; });
  auto b = reg.Subscribe([&](const Event&) { ++calls["b"]; });
  auto c = reg.Subscribe([&](const Event&) { ++calls["c"]; });
  EXPECT_EQ(reg.size(), 3u);

  // Removed before any event was emitted: it never hears one.
  b();
  b();
  EXPECT_EQ(reg.size(), 2u);
  reg.Emit(numbered(1));
  EXPECT_EQ(calls, (std::map<std::string, int>{{"a", 1}, {"c", 1}}));

  // A new listener gets a fresh key; the stale function of b does not touch it.
  auto d = reg.Subscribe([&](const Event&) { ++calls["d"]; });
  b();
  reg.Emit(numbered(2));
  EXPECT_EQ(calls, (std::map<std::string, int>{{"a", 2}, {"c", 2}, {"d", 1}}));
  a();
  c();
  d();
  EXPECT_EQ(reg.size(), 0u);
}

TEST(ListenerRegistryLifetime, UnsubscribeAfterTheRegistryIsGone) {
  Unsubscribe unsub;
  auto token = std::make_shared<int>(0);
  {
    ListenerRegistry reg("mock", std::make_shared<util::ManualClock>(kStart));
    unsub = reg.Subscribe([token](const Event&) {});
    EXPECT_EQ(token.use_count(), 2);
  }
  // The listener went with the registry; the function is still safe to call.
  EXPECT_EQ(token.use_count(), 1);
  unsub();
  unsub();
}

TEST_F(Listeners, ListenersMayReenterFromInsideAnEvent) {
  std::vector<std::string> log;
  Unsubscribe self;
  Unsubscribe later;
  self = reg.Subscribe([&](const Event& e) {
    log.push_back("self " + e.Type);
    if (e.Type == "FIRST") {
      // Call back into the adapter: emit, subscribe and unsubscribe while being called.
      reg.Emit(Event{.Type = "NESTED"});
      later = reg.Subscribe([&](const Event& e2) { log.push_back("later " + e2.Type); });
      self();
    }
  });
  reg.Emit(Event{.Type = "FIRST"});
  reg.Emit(Event{.Type = "SECOND"});
  EXPECT_EQ(log, (std::vector<std::string>{"self FIRST", "self NESTED", "later SECOND"}));
}

TEST_F(Listeners, EmitFromManyThreadsWhileListenersComeAndGo) {
  std::atomic<int> heard{0};
  auto keep = reg.Subscribe([&](const Event&) { heard.fetch_add(1); });
  constexpr int kEmitters = 4;
  constexpr int kEach = 500;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kEmitters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) reg.Emit(numbered(i));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      auto u = reg.Subscribe([](const Event&) {});
      u();
    }
  });
  threads.clear();
  EXPECT_EQ(heard.load(), kEmitters * kEach);
  EXPECT_EQ(reg.size(), 1u);
}

// ---- Bus ------------------------------------------------------------------------------------

class BusTest : public ::testing::Test {
 protected:
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>(kStart);
  Bus bus{clock};
};

TEST_F(BusTest, SubscriberThatNeverReadsKeepsTheFirst128) {
  auto deaf = bus.Subscribe();
  auto reader = bus.Subscribe();
  std::vector<std::int64_t> heard;
  constexpr int kTotal = 300;
  for (int i = 0; i < kTotal; ++i) {
    bus.Publish(numbered(i));
    while (auto e = reader.queue->tryPop()) heard.push_back(numberOf(*e));
  }
  ASSERT_EQ(heard.size(), static_cast<std::size_t>(kTotal));
  for (int i = 0; i < kTotal; ++i) EXPECT_EQ(heard[i], i);

  EXPECT_EQ(deaf.queue->size(), EventQueue::kCapacity);
  EXPECT_EQ(deaf.queue->dropped(), kTotal - EventQueue::kCapacity);
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(EventQueue::kCapacity); ++i) {
    auto e = deaf.queue->tryPop();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(numberOf(*e), i);
  }
  EXPECT_FALSE(deaf.queue->tryPop().has_value());

  // Once read, the queue takes new events again, in order, across the ring's wrap.
  for (int i = 0; i < 200; ++i) {
    bus.Publish(numbered(1000 + i));
    if (i % 3 == 0) {
      auto e = deaf.queue->tryPop();
      ASSERT_TRUE(e.has_value());
    }
  }
  std::int64_t last = -1;
  while (auto e = deaf.queue->tryPop()) {
    EXPECT_GT(numberOf(*e), last);
    last = numberOf(*e);
  }
  EXPECT_EQ(last, 1199);
}

TEST_F(BusTest, SubscriberNumbersAreNeverReused) {
  auto s0 = bus.Subscribe();
  auto s1 = bus.Subscribe();
  EXPECT_EQ(s0.id, 0);
  EXPECT_EQ(s1.id, 1);
  bus.Unsubscribe(0);
  auto s2 = bus.Subscribe();
  EXPECT_EQ(s2.id, 2);
  EXPECT_EQ(bus.SubscriberCount(), 2u);
}

TEST_F(BusTest, UnsubscribeOfUnknownOrRemovedNumbersDoesNothing) {
  auto s0 = bus.Subscribe();
  auto s1 = bus.Subscribe();
  bus.Unsubscribe(7);   // never issued
  bus.Unsubscribe(-1);  // never issued
  bus.Unsubscribe(0);
  bus.Unsubscribe(0);   // already removed
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  EXPECT_TRUE(s0.queue->closed());
  EXPECT_FALSE(s1.queue->closed());
  bus.Publish(numbered(1));
  EXPECT_EQ(s1.queue->size(), 1u);
  EXPECT_EQ(s0.queue->size(), 0u);
}

TEST_F(BusTest, PublishStampsUnsetTimeAndKeepsAPresetOne) {
  auto s = bus.Subscribe();
  bus.Publish(Event{.Type = "A"});
  bus.Publish(Event{.Type = "B", .TS = kPreset});
  auto a = s.queue->tryPop();
  auto b = s.queue->tryPop();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->TS, kStart);
  EXPECT_EQ(b->TS, kPreset);
}

TEST_F(BusTest, UnsubscribeClosesTheQueueAfterWhichQueuedEventsStillDrain) {
  auto s = bus.Subscribe();
  bus.Publish(numbered(1));
  bus.Publish(numbered(2));
  bus.Unsubscribe(s.id);
  bus.Publish(numbered(3));
  EXPECT_FALSE(s.queue->offer(numbered(4)));
  auto a = s.queue->pop(util::Context::background());
  auto b = s.queue->pop(util::Context::background());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(numberOf(*a), 1);
  EXPECT_EQ(numberOf(*b), 2);
  EXPECT_FALSE(s.queue->pop(util::Context::background()).has_value());
}

TEST_F(BusTest, PopEndsWhenTheContextIsCancelled) {
  auto s = bus.Subscribe();
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(s.queue->pop(util::Context(stopped.get_token())).has_value());

  // A reader blocked in pop is woken by cancellation from another thread.
  std::stop_source src;
  std::optional<Event> got = numbered(0);
  std::jthread reader([&] { got = s.queue->pop(util::Context(src.get_token())); });
  src.request_stop();
  reader.join();
  EXPECT_FALSE(got.has_value());
}

TEST_F(BusTest, NotifierRunsAfterEachEventAndAtCloseWithoutTheQueueLock) {
  auto s = bus.Subscribe();
  bus.Publish(numbered(0));  // already waiting when the notifier is installed

  std::vector<std::int64_t> drained;
  int calls = 0;
  bool sawClosed = false;
  s.queue->setNotify([&] {
    ++calls;
    // Runs with no queue lock held, so it may drain the queue itself.
    while (auto e = s.queue->tryPop()) drained.push_back(numberOf(*e));
    if (s.queue->closed()) sawClosed = true;
  });
  EXPECT_EQ(calls, 1);
  bus.Publish(numbered(1));
  bus.Publish(numbered(2));
  EXPECT_EQ(calls, 3);
  bus.Unsubscribe(s.id);
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(sawClosed);
  EXPECT_EQ(drained, (std::vector<std::int64_t>{0, 1, 2}));

  // Removing the notifier stops the calls.
  auto t = bus.Subscribe();
  int tCalls = 0;
  t.queue->setNotify([&] { ++tCalls; });
  t.queue->setNotify(nullptr);
  bus.Publish(numbered(3));
  EXPECT_EQ(tCalls, 0);
}

TEST(BusLifetime, DestroyingTheBusClosesRemainingQueues) {
  std::shared_ptr<EventQueue> q;
  {
    Bus bus(std::make_shared<util::ManualClock>(kStart));
    q = bus.Subscribe().queue;
  }
  EXPECT_TRUE(q->closed());
  EXPECT_FALSE(q->pop(util::Context::background()).has_value());
}

// Several publishers and subscribers at once: one never reads, one waits in a thread
// with pop(ctx), one is woken by its notifier as an event-stream coroutine would be.
// Each subscriber sees every publisher's events in order, none twice, and every
// event is either delivered or counted as dropped; nothing deadlocks.
TEST(BusConcurrency, PublishersAndSubscribersAtOnce) {
  Bus bus(std::make_shared<util::ManualClock>(kStart));
  constexpr int kPublishers = 4;
  constexpr int kEach = 2000;

  // What one subscriber heard: the numbers of each publisher, and the churn events.
  struct Heard {
    std::map<std::int64_t, std::vector<std::int64_t>> byPublisher;
    std::uint64_t churn = 0;
    std::uint64_t total() const {
      std::uint64_t n = churn;
      for (const auto& [pub, ns] : byPublisher) n += ns.size();
      return n;
    }
    void add(const Event& e) {
      if (e.Type == "CHURN") {
        ++churn;
        return;
      }
      byPublisher[std::get<std::int64_t>(e.Data.at("pub"))].push_back(numberOf(e));
    }
  };

  auto deaf = bus.Subscribe();

  auto popper = bus.Subscribe();
  Heard popped;
  std::jthread popThread([&, q = popper.queue](std::stop_token st) {
    while (auto e = q->pop(util::Context(st))) popped.add(*e);
  });

  auto notified = bus.Subscribe();
  Heard woken;
  std::mutex wakeMu;
  std::condition_variable wakeCv;
  bool wake = false;
  notified.queue->setNotify([&] {
    {
      std::lock_guard lock(wakeMu);
      wake = true;
    }
    wakeCv.notify_one();
  });
  std::jthread notifyThread([&, q = notified.queue] {
    for (;;) {
      {
        std::unique_lock lock(wakeMu);
        wakeCv.wait(lock, [&] { return wake; });
        wake = false;
      }
      while (auto e = q->tryPop()) woken.add(*e);
      if (q->closed() && q->size() == 0) return;
    }
  });

  // Subscribers coming and going while the publishers run.
  std::atomic<bool> publishing{true};
  std::uint64_t churnPublished = 0;
  std::jthread churn([&] {
    while (publishing.load()) {
      auto s = bus.Subscribe();
      bus.Publish(Event{.Type = "CHURN"});
      ++churnPublished;
      bus.Unsubscribe(s.id);
      (void)bus.SubscriberCount();
    }
  });

  {
    std::vector<std::jthread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          Event e = numbered(i);
          e.Data["pub"] = std::int64_t{p};
          bus.Publish(std::move(e));
        }
      });
    }
  }
  publishing = false;
  churn.join();
  bus.Unsubscribe(popper.id);
  bus.Unsubscribe(notified.id);
  popThread.join();
  notifyThread.join();

  Heard stuck;
  while (auto e = deaf.queue->tryPop()) stuck.add(*e);

  const std::uint64_t offered = static_cast<std::uint64_t>(kPublishers) * kEach + churnPublished;
  struct Sub {
    const char* who;
    const Heard& heard;
    std::uint64_t dropped;
  } subs[] = {{"pop reader", popped, popper.queue->dropped()},
              {"notified reader", woken, notified.queue->dropped()},
              {"deaf", stuck, deaf.queue->dropped()}};
  for (const auto& s : subs) {
    for (const auto& [pub, ns] : s.heard.byPublisher) {
      for (std::size_t i = 1; i < ns.size(); ++i) ASSERT_LT(ns[i - 1], ns[i]) << s.who << " publisher " << pub;
    }
    EXPECT_EQ(s.heard.total() + s.dropped, offered) << s.who;
  }
  EXPECT_EQ(stuck.total(), EventQueue::kCapacity);
}

}  // namespace
}  // namespace bridge::core
