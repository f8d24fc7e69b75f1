// The ticket store and the event frame, without a network.
#include "server/tickets.h"

#include <gtest/gtest.h>

#include "core/model.h"
#include "server/events.h"
#include "util/clock.h"

namespace bridge::server {
namespace {

using namespace std::chrono_literals;

class TicketTest : public ::testing::Test {
 protected:
  // The tests move this clock by hand instead of sleeping. It must be declared before tickets,
  // which is initialised from it.
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  TicketStore tickets{clock};
};

TEST_F(TicketTest, RedeemedOnceWithItsNormalisedOrigin) {
  const std::string t = tickets.issue("  HTTPS://App.Example.com/ ");
  ASSERT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(tickets.issue("x"), t);
  // Surrounding spaces and the trailing slash are gone and the letters are lower case. This first
  // redeem uses the ticket up, so the same call fails next.
  EXPECT_EQ(tickets.redeem(t), "https://app.example.com");
  EXPECT_EQ(tickets.redeem(t), std::nullopt);
  EXPECT_EQ(tickets.redeem(""), std::nullopt);
  EXPECT_EQ(tickets.redeem("not-a-ticket"), std::nullopt);
}

TEST_F(TicketTest, WithoutOriginTheOriginIsEmpty) {
  const std::string t = tickets.issue("");
  EXPECT_EQ(tickets.redeem(t), "");  // present, and empty
}

TEST_F(TicketTest, LivesThirtySeconds) {
  const std::string fresh = tickets.issue("https://a.example");
  // Redeeming uses a ticket up, so two are needed: one to try just before the limit and one to try
  // at it.
  const std::string late = tickets.issue("https://a.example");
  clock->advance(29s + 999ms);
  EXPECT_EQ(tickets.redeem(fresh), "https://a.example");
  clock->advance(1ms);  // exactly 30 s: expired
  EXPECT_EQ(tickets.redeem(late), std::nullopt);
  // The expired ticket was used up by the attempt, so it stays gone.
  EXPECT_EQ(tickets.TEST_size(), 0u);
}

TEST_F(TicketTest, AfterThirtyOneSecondsRefusedAndGone) {
  const std::string t = tickets.issue("https://a.example");
  clock->advance(31s);
  EXPECT_EQ(tickets.redeem(t), std::nullopt);
  clock->set(clock->now().add(-31s));  // even with the clock put back, it was removed
  EXPECT_EQ(tickets.redeem(t), std::nullopt);
}

TEST_F(TicketTest, ExpiredTicketsAreSwept) {
  for (int i = 0; i < 1000; ++i) tickets.issue("https://a.example");
  EXPECT_EQ(tickets.TEST_size(), 1000u);
  clock->advance(20s);
  const std::string young = tickets.issue("https://a.example");
  clock->advance(10s);  // the first thousand expire now; the young one lives 10 s more
  tickets.issue("https://b.example");
  // At 30 s, issuing has swept the thousand from 0 s. What remains is the young one, issued at 20
  // s, and the one just added.
  EXPECT_EQ(tickets.TEST_size(), 2u);
  clock->advance(20s);  // the young one has expired, the last one has not
  EXPECT_EQ(tickets.redeem("unknown"), std::nullopt);  // a redeem sweeps too
  // Now it is 50 s: the young ticket is exactly 30 s old and swept, while the last one is 20 s old
  // and stays.
  EXPECT_EQ(tickets.TEST_size(), 1u);
  EXPECT_EQ(tickets.redeem(young), std::nullopt);
}

TEST_F(TicketTest, ARedeemedTicketLeavesNothingBehindForTheSweep) {
  const std::string a = tickets.issue("https://a.example");
  EXPECT_TRUE(tickets.redeem(a));
  const std::string b = tickets.issue("https://a.example");
  clock->advance(31s);
  tickets.issue("https://a.example");
  // The third issue sweeps b, which is 31 s old, and a left the store when it was redeemed, so
  // only the newest is counted.
  EXPECT_EQ(tickets.TEST_size(), 1u);
  EXPECT_FALSE(tickets.redeem(b));
}

TEST(EventFrame, EventLineThenCompactJsonThenBlankLine) {
  core::Event e;
  e.Type = "TRACK_LOADED";
  // Half a second, given in nanoseconds, is printed as ".5" without trailing zeros.
  e.TS = util::Time::fromUnix(1'714'564'800, 500'000'000);
  e.Deck = "A";
  // The empty strings and the final zero must not show up in the JSON: the expected track has only
  // title, artist and duration.
  e.Track = core::Track{"Lantern <Creek>", "The Tin Pilots", 268, "", "", 0};
  e.State = "Loaded";
  // The keys are given as b, a and come out sorted. The line feed has to be escaped, since a raw
  // one would end the "data:" line early.
  e.Data = {{"b", std::int64_t{2}}, {"a", std::string("line\nfeed")}};
  EXPECT_EQ(frameEvent(e),
            "event: TRACK_LOADED\n"
            "data: {\"type\":\"TRACK_LOADED\",\"ts\":\"2024-05-01T12:00:00.5Z\",\"deck\":\"A\",\"track\":{\"title\":"
            "\"Lantern \\u003cCreek\\u003e\",\"artist\":\"The Tin Pilots\",\"durationSec\":268},\"state\":\"Loaded\","
            "\"data\":{\"a\":\"line\\nfeed\",\"b\":2}}\n\n");
}

TEST(EventFrame, ATypeThatWouldBreakTheFramingIsSkipped) {
  core::Event e;
  // Written as it stands, this type would add a "data:" line of its own to the frame. No frame at
  // all is expected, rather than a cleaned-up one.
  e.Type = "TRACK_LOADED\ndata: {}";
  EXPECT_EQ(frameEvent(e), std::nullopt);
  e.Type = "";
  EXPECT_EQ(frameEvent(e), std::nullopt);
}

}  // namespace
}  // namespace bridge::server
