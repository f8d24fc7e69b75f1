// Safe-deck selection: which deck already holds a track, which deck may be
// loaded, and the explanation the DJ reads when none may.
#include "core/selection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bridge::core {
namespace {

const std::string kEmDash = "\xE2\x80\x94";

// One deck of a test state; a track is loaded when path is non-empty.
struct D {
  D(std::string id, std::string state, bool onAir = false, bool manual = false, std::string item = {},
    std::string path = {})
      : id(std::move(id)), state(std::move(state)), onAir(onAir), manual(manual), item(std::move(item)),
        path(std::move(path)) {}
  std::string id;
  std::string state;
  bool onAir;
  bool manual;
  std::string item;
  std::string path;
};

PlaybackState stateOf(const std::vector<D>& decks) {
  PlaybackState st;
  for (const auto& d : decks) {
    DeckSnapshot& s = st.Decks[d.id];
    s.ID = d.id;
    s.State = d.state;
    s.OnAir = d.onAir;
    s.Manual = d.manual;
    s.VenuePlaylistItemID = d.item;
    if (!d.path.empty()) s.Track = Track{"t", "", 0, d.path, "", 0};
  }
  return st;
}

TEST(SamePath, ComparesByWindowsRulesIgnoringCase) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"", "", false},
      {"C:\\Music\\a.mp3", "", false},
      {"", "C:\\Music\\a.mp3", false},
      {"C:\\Music\\a.mp3", "C:\\Music\\a.mp3", true},
      {"C:\\Music\\a.mp3", "c:/music/A.MP3", true},
      {"C:\\Music\\\\sub\\..\\.\\a.mp3", "C:\\Music\\a.mp3", true},
      {"C:\\Music\\", "C:\\Music", true},
      {"C:\\M\xC3\xBAsica\\\xC3\x84.mp3", "c:\\M\xC3\x9AsICA\\\xC3\xA4.mp3", true},  // Música\Ä vs MÚsICA\ä
      {"C:\\\xCF\x82.mp3", "C:\\\xCE\xA3.mp3", true},  // final sigma folds like capital sigma
      {"\\\\server\\share\\a.mp3", "//SERVER/share/a.mp3", true},
      {"C:\\Music\\a.mp3", "C:\\Music\\b.mp3", false},
      {"C:\\Music\\a.mp3", "D:\\Music\\a.mp3", false},
      // A Linux path is read by the same rules: it still matches itself in either slash or case.
      {"/home/dj/Music/a.mp3", "\\home\\dj\\music\\A.mp3", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SamePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(FindLoadedDeck, Cases) {
  struct Case {
    std::string name;
    std::vector<D> decks;
    std::string item, path, avoid;
    std::optional<std::string> want;
  };
  const std::string p = "C:\\Music\\song.mp3";
  const std::vector<Case> cases = {
      {"item match wins over an earlier path match",
       {{"A", "Loaded", false, false, "", p}, {"B", "Loaded", false, false, "item-1", "C:\\x.mp3"}},
       "item-1", p, "", "B"},
      {"path match ignoring case and slashes",
       {{"A", "Empty"}, {"B", "Loaded", false, false, "", p}},
       "", "c:/MUSIC/./Song.mp3", "", "B"},
      {"no item given: path decides",
       {{"A", "Loaded", false, false, "item-9", p}},
       "", p, "", "A"},
      {"a deck loaded by hand is ignored",
       {{"A", "Loaded", false, true, "", p}},
       "", p, "", std::nullopt},
      {"empty and unloaded decks are ignored",
       {{"A", "Empty", false, false, "item-1", p}, {"B", "Unloaded", false, false, "item-1", p}},
       "item-1", p, "", std::nullopt},
      {"a deck without a track is ignored",
       {{"A", "Loaded", false, false, "item-1", ""}},
       "item-1", p, "", std::nullopt},
      {"a deck loaded for another item is not this item's (repeated song)",
       {{"A", "Loaded", false, false, "item-2", p}},
       "item-1", p, "", std::nullopt},
      {"a deck with no item identifier still matches by path",
       {{"A", "Loaded", false, false, "item-2", p}, {"B", "Loaded", false, false, "", p}},
       "item-1", p, "", "B"},
      {"a playing deck matches (already on air)",
       {{"A", "Audible", true, false, "item-1", p}},
       "item-1", p, "", "A"},
      {"the deck to avoid never matches",
       {{"A", "Loaded", false, false, "item-1", p}, {"B", "Loaded", false, false, "", p}},
       "item-1", p, "A", "B"},
      {"nothing to match",
       {{"A", "Loaded", false, false, "", p}},
       "", "", "", std::nullopt},
      {"first in deck order wins",
       {{"B", "Loaded", false, false, "", p}, {"A", "Stopped", false, false, "", p}},
       "", p, "", "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindLoadedDeck(c.item, c.path, stateOf(c.decks), c.avoid), c.want) << c.name;
  }
}

TEST(PickSafeDeck, ChoosesOrExplains) {
  struct Case {
    std::string name;
    std::vector<D> decks;
    std::string requested, avoid;
    std::optional<std::string> want;
    std::string explanation;  // checked when want is empty
  };
  const std::string tail = ". Free one up in your DJ software (unload it, or let the current track finish) and try again.";
  const std::vector<Case> cases = {
      {"free deck beside the one on air", {{"A", "Audible", true}, {"B", "Empty"}}, "", "", "B", ""},
      {"a stopped deck before a loaded one",
       {{"A", "Audible", true}, {"B", "Loaded"}, {"C", "Stopped"}}, "", "", "C", ""},
      {"a loaded deck when nothing is free",
       {{"A", "Audible", true}, {"B", "Loaded"}, {"C", "Playing"}}, "", "", "B", ""},
      {"ended and unloaded decks are free", {{"A", "Ended"}, {"B", "Unloaded"}}, "", "", "A", ""},
      {"unloaded deck", {{"A", "Loaded"}, {"B", "Unloaded"}}, "", "", "B", ""},
      {"requested loaded deck is accepted", {{"A", "Audible", true}, {"B", "Loaded"}}, "B", "", "B", ""},
      {"requested empty deck is accepted", {{"A", "Empty"}, {"B", "Empty"}}, "B", "", "B", ""},
      {"requested manual deck is refused", {{"A", "Empty"}, {"B", "Loaded", false, true}}, "B", "", std::nullopt,
       "Deck B is holding a track you loaded yourself, so nothing was loaded onto it."},
      {"requested deck that does not exist", {{"A", "Empty"}, {"B", "Empty"}}, "C", "", std::nullopt,
       "Deck C doesn't exist on this setup."},
      {"requested cued deck", {{"A", "Cued"}}, "A", "", std::nullopt,
       "Deck A is cued up ready to play, so nothing was loaded onto it."},
      {"on air and cued", {{"A", "Audible", true}, {"B", "Cued"}}, "", "", std::nullopt,
       "Every deck is in use " + kEmDash + " deck A is on air, deck B is cued up ready to play" + tail},
      {"every reason in its order",
       {{"A", "Loaded", true, true}, {"B", "Stopped", false, true}, {"C", "Previewing"}, {"D", "Audible"},
        {"E", "Playing"}, {"F", "Transitioning"}, {"G", "Unmatched"}},
       "", "", std::nullopt,
       "Every deck is in use " + kEmDash +
           " deck A is on air, deck B is holding a track you loaded yourself, deck C is cued up ready to play, "
           "deck D is playing, deck E is playing, deck F is mid-transition, deck G is busy (unmatched)" + tail},
      {"no decks at all", {}, "", "", std::nullopt, "Your DJ software isn't reporting any decks."},
      // The deck continuous play has just started may still read as Loaded: it counts as on air.
      {"deck to avoid is passed over", {{"A", "Loaded"}, {"B", "Loaded"}}, "", "A", "B", ""},
      {"deck to avoid, nothing else", {{"A", "Loaded"}, {"B", "Playing"}}, "", "A", std::nullopt,
       "Every deck is in use " + kEmDash + " deck A is on air, deck B is playing" + tail},
      {"requested deck to avoid", {{"A", "Loaded"}}, "A", "A", std::nullopt,
       "Deck A is on air, so nothing was loaded onto it."},
  };
  for (const auto& c : cases) {
    const PlaybackState st = stateOf(c.decks);
    EXPECT_EQ(PickSafeDeck(c.requested, st, c.avoid), c.want) << c.name;
    if (!c.want) {
      EXPECT_EQ(explainNoSafeDeck(c.requested, st, c.avoid), c.explanation) << c.name;
    }
  }
}

}  // namespace
}  // namespace bridge::core
