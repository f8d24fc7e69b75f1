#include "core/selection.h"

#include "util/path.h"
#include "util/unicode.h"

namespace bridge::core {
namespace {

// A deck that is on air for selection purposes: reported on air, or the deck to avoid.
bool onAir(const std::string& id, const DeckSnapshot& d, std::string_view avoidDeck) {
  return d.OnAir || (!avoidDeck.empty() && id == avoidDeck);
}

bool stateIn(const DeckSnapshot& d, std::initializer_list<std::string_view> states) {
  for (auto s : states) {
    if (d.State == s) return true;
  }
  return false;
}

// Holds a track the Bridge may treat as already loaded for a command.
bool qualifiesAsLoaded(const DeckSnapshot& d) {
  return !d.Manual && d.Track.has_value() && d.State != deck::kEmpty && d.State != deck::kUnloaded;
}

// Why one deck may not be loaded, for the DJ.
std::string deckReason(const std::string& id, const DeckSnapshot& d, std::string_view avoidDeck) {
  if (onAir(id, d, avoidDeck)) return "on air";
  if (d.Manual) return "holding a track you loaded yourself";
  if (stateIn(d, {deck::kCued, deck::kPreviewing})) return "cued up ready to play";
  if (stateIn(d, {deck::kPlaying, deck::kAudible})) return "playing";
  if (d.State == deck::kTransitioning) return "mid-transition";
  return "busy (" + util::toLower(d.State) + ")";
}

}  // namespace

// The paths come from Windows DJ software, so Windows rules apply even on Linux:
// both '/' and '\' separate and letter case is ignored. A path reported by a Linux
// DJ program ("/home/dj/Music/a.mp3") still compares correctly with itself, but two
// files whose names differ only in case, or in a '\' that Linux allows inside a
// file name, would be taken for the same file.
bool SamePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return util::foldCase(util::cleanWindowsPath(a)) == util::foldCase(util::cleanWindowsPath(b));
}

std::optional<std::string> FindLoadedDeck(std::string_view item, std::string_view path,
                                          const PlaybackState& state, std::string_view avoidDeck) {
  // Decks is an ordered map, so iteration is in ascending deck order.
  auto candidate = [&](const std::string& id, const DeckSnapshot& d) {
    return qualifiesAsLoaded(d) && !(!avoidDeck.empty() && id == avoidDeck);
  };
  if (!item.empty()) {
    for (const auto& [id, d] : state.Decks) {
      if (candidate(id, d) && d.VenuePlaylistItemID == item) return id;
    }
  }
  for (const auto& [id, d] : state.Decks) {
    if (!candidate(id, d)) continue;
    // A deck loaded for another upcoming-list item (a repeated song) is not this one.
    if (!item.empty() && !d.VenuePlaylistItemID.empty() && d.VenuePlaylistItemID != item) continue;
    if (SamePath(d.Track->FilePath, path)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> PickSafeDeck(std::string_view requested, const PlaybackState& state,
                                        std::string_view avoidDeck) {
  auto usable = [&](const std::string& id, const DeckSnapshot& d) { return !d.Manual && !onAir(id, d, avoidDeck); };
  if (!requested.empty()) {
    auto it = state.Decks.find(std::string(requested));
    if (it == state.Decks.end()) return std::nullopt;
    const DeckSnapshot& d = it->second;
    if (usable(it->first, d) &&
        stateIn(d, {deck::kEmpty, deck::kEnded, deck::kLoaded, deck::kStopped, deck::kUnloaded})) {
      return it->first;
    }
    return std::nullopt;
  }
  for (const auto& [id, d] : state.Decks) {
    if (usable(id, d) && stateIn(d, {deck::kEmpty, deck::kEnded, deck::kStopped, deck::kUnloaded})) return id;
  }
  for (const auto& [id, d] : state.Decks) {
    if (usable(id, d) && d.State == deck::kLoaded) return id;
  }
  return std::nullopt;
}

std::string explainNoSafeDeck(std::string_view requested, const PlaybackState& state,
                              std::string_view avoidDeck) {
  if (!requested.empty()) {
    auto it = state.Decks.find(std::string(requested));
    if (it == state.Decks.end()) {
      return "Deck " + std::string(requested) + " doesn't exist on this setup.";
    }
    return "Deck " + it->first + " is " + deckReason(it->first, it->second, avoidDeck) +
           ", so nothing was loaded onto it.";
  }
  if (state.Decks.empty()) return "Your DJ software isn't reporting any decks.";
  std::string joined;
  for (const auto& [id, d] : state.Decks) {
    if (!joined.empty()) joined += ", ";
    joined += "deck " + id + " is " + deckReason(id, d, avoidDeck);
  }
  return "Every deck is in use \u2014 " + joined +
         ". Free one up in your DJ software (unload it, or let the current track finish) and try again.";
}

}  // namespace bridge::core
