#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/playback_log.h"
#include "util/clock.h"

namespace bridge::app {
namespace {

class Capture : public log::Writer {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

struct Fixture : ::testing::Test {
  void SetUp() override { setPlaybackLogging(true); }
  void TearDown() override { setPlaybackLogging(true); }
  std::shared_ptr<Capture> out = std::make_shared<Capture>();
  std::shared_ptr<util::ManualClock> clock =
      std::make_shared<util::ManualClock>(util::Time::fromUnix(1714564800));
  log::Logger logger{out, nullptr, log::Level::Info, clock};
  std::shared_ptr<core::Bus> bus = std::make_shared<core::Bus>(clock);
};

core::Event ended() {
  core::Event e;
  e.Type = "TRACK_ENDED";
  e.Deck = "1";
  e.Track = core::Track{.Title = "Harbor Stomp", .Artist = "Velvet Switchyard"};
  e.Reason = "near_end";
  e.Data = {{"positionSec", 190.5}, {"durationSec", 194.0}, {"remainingSec", 3.5},
            {"thresholdSec", std::int64_t{10}}, {"automix", false}, {"other", std::string("x")}};
  e.VenuePlaylistItemID = "item-7";
  e.VenueSongID = "song-3";
  e.Confidence = core::Confidence{.Level = "high", .Evidence = {"loaded=yes"}};
  return e;
}

TEST_F(Fixture, EndedEventGivesEveryKeyInOrder) {
  auto stop = logPlayback(bus, logger);
  bus->Publish(ended());
  stop();
  auto lines = out->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"time":"2024-05-01T12:00:00Z","level":"INFO","msg":"playback","event":"TRACK_ENDED","deck":"1",)"
            R"("title":"Harbor Stomp","artist":"Velvet Switchyard","reason":"near_end","positionSec":190.5,)"
            R"("durationSec":194,"remainingSec":3.5,"thresholdSec":10,"automix":false,"playlistItemId":"item-7",)"
            R"("songId":"song-3","confidence":"high"})"
            "\n");
}

TEST_F(Fixture, WhichEventsAreLogged) {
  struct Case {
    const char* type;
    bool logged;
  } cases[] = {{"TRACK_LOADED", true},         {"TRACK_STARTED", true},        {"TRACK_AUDIBLE", true},
               {"TRACK_STOPPED", true},        {"MANUAL_TRACK_DETECTED", true}, {"TRACK_UNMATCHED", true},
               {"ADAPTER_CONNECTED", false},   {"ACTIVE_DECK_CHANGED", false}, {"TRACK_UNLOADED", false},
               {"HEARTBEAT", false},           {"ERROR", false}};
  for (const auto& c : cases) {
    core::Event e;
    e.Type = c.type;
    EXPECT_EQ(playbackLine(e).second, c.logged) << c.type;
  }
}

TEST_F(Fixture, EmptyTitleKeptEmptyArtistLeftOut) {
  core::Event e;
  e.Type = "TRACK_LOADED";
  e.Track = core::Track{};
  auto [attrs, ok] = playbackLine(e);
  ASSERT_TRUE(ok);
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].key, "event");
  EXPECT_EQ(attrs[1].key, "title");
}

TEST_F(Fixture, SwitchAppliesFromTheNextEvent) {
  auto stop = logPlayback(bus, logger);
  setPlaybackLogging(false);
  bus->Publish(ended());
  stop();
  EXPECT_TRUE(out->take().empty());

  EXPECT_FALSE(playbackLine(ended()).second);
  setPlaybackLogging(true);
  EXPECT_TRUE(playbackLine(ended()).second);
}

TEST_F(Fixture, StopReturnsAfterTheLastQueuedEvent) {
  auto stop = logPlayback(bus, logger);
  for (int i = 0; i < 100; ++i) bus->Publish(ended());
  stop();
  EXPECT_EQ(out->take().size(), 100u);
  EXPECT_EQ(bus->SubscriberCount(), 0u);
}

}  // namespace
}  // namespace bridge::app
