// The pure parts of the plain-MIDI wire format: pitch values, deck identifiers,
// the DJ software labels and the settings the adapter keeps.
#include "adapters/midi/protocol.h"

#include <gtest/gtest.h>

namespace bridge::adapters::midi {
namespace {

TEST(Pitch, ValuesAcrossTheRange) {
  struct Case {
    double percent, range;
    int want;
  };
  const Case cases[] = {
      {-8, 8, 0},    {0, 8, 64},      {8, 8, 127},   {4, 8, 96},  // 95.5 rounds up
      {-4, 8, 32},   {2, 8, 80},      {-2, 8, 48},   {8.0005, 8, 127},
      {-10, 8, 0},   {12, 8, 127},    {5, 10, 96},   {-0.1, 8, 63},
      {3, 0, 88},    {3, -1, 88},  // a range of 0 or less counts as 8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pitchValue(c.percent, c.range), c.want) << c.percent << "% of " << c.range;
  }
}

TEST(Deck, IdentifiersAreDecimalNumbersWithinTheDeckCount) {
  EXPECT_EQ(deckNum("1", 2), 1);
  EXPECT_EQ(deckNum("4", 4), 4);
  EXPECT_EQ(deckNum("02", 2), 2);
  for (const char* bad : {"0", "5", "A", "", "-1", "1.0", " 1", "99999999999999999999"}) {
    EXPECT_FALSE(deckNum(bad, 4).has_value()) << bad;
  }
  EXPECT_FALSE(deckNum("3", 2).has_value());
}

TEST(Software, Labels) {
  struct Case {
    const char* software;
    const char* display;
    const char* label;
    bool ships;
    PlayStateStyle style;
  };
  const Case cases[] = {
      {"djay", "djay Pro", "djay Pro", true, StyleLED},
      {"serato", "Serato", "Serato", false, StyleState},
      {"traktor", "Traktor", "Traktor", false, StyleState},
      {"rekordbox", "rekordbox", "rekordbox", false, StyleState},
      {"", "Generic MIDI", "", false, StyleState},
      {"Djay", "Generic MIDI", "", false, StyleState},  // exact lower-case text only
      {"virtualdj", "Generic MIDI", "", false, StyleState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.software);
    EXPECT_EQ(softwareDisplayName(c.software), c.display);
    EXPECT_EQ(LabelFor(c.software), c.label);
    EXPECT_EQ(ShipsMappingFor(c.software), c.ships);
    EXPECT_EQ(FeedbackStyleFor(c.software), c.style);
  }
}

TEST(Settings, NormalisedValues) {
  struct Case {
    int decks, channel;
    double range;
    int continuousDeck;
    int wantDecks, wantChannel;
    double wantRange;
    int wantContinuousDeck;
  };
  const Case cases[] = {
      {1, 0, -3, 3, 2, 1, 8, 1},   // continuous deck 3 with 2 decks
      {7, 17, 0, 4, 4, 1, 8, 4},
      {3, 16, 6.5, 0, 3, 16, 6.5, 1},
      {2, 10, 8, -2, 2, 10, 8, 1},
  };
  for (const auto& c : cases) {
    config::MIDIConfig cfg;
    cfg.DeckCount = c.decks;
    cfg.Channel = c.channel;
    cfg.PitchRangePercent = c.range;
    cfg.ContinuousDeck = c.continuousDeck;
    const auto n = normalizeConfig(cfg);
    EXPECT_EQ(n.DeckCount, c.wantDecks);
    EXPECT_EQ(n.Channel, c.wantChannel);
    EXPECT_EQ(n.PitchRangePercent, c.wantRange);
    EXPECT_EQ(n.ContinuousDeck, c.wantContinuousDeck);
  }
}

}  // namespace
}  // namespace bridge::adapters::midi
