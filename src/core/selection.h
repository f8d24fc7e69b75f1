// Safe-deck selection: pure functions over a PlaybackState that find a deck
// already holding the wanted track, choose a deck that may be loaded without
// disturbing the DJ, or explain deck by deck why none may. None of them locks
// or calls out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/model.h"

namespace bridge::core {

// Same file: both non-empty and equal after lexical cleaning by Windows rules,
// ignoring case (Unicode simple case folding).
bool SamePath(std::string_view a, std::string_view b);

// The deck already holding the track for item (or, failing that, the file at path).
// When item is given, a deck loaded for a different item never matches by path.
// avoidDeck (the deck continuous play has just started) counts as on air and is
// never taken as holding the wanted track.
std::optional<std::string> FindLoadedDeck(std::string_view item, std::string_view path,
                                          const PlaybackState& state, std::string_view avoidDeck = {});

// A deck that may be loaded: the requested one when it is safe, else the first free
// deck, else the first deck holding a track that has not played. avoidDeck counts as on air.
std::optional<std::string> PickSafeDeck(std::string_view requested, const PlaybackState& state,
                                        std::string_view avoidDeck = {});

// Why no deck may be loaded, written for the DJ. avoidDeck counts as on air.
std::string explainNoSafeDeck(std::string_view requested, const PlaybackState& state,
                              std::string_view avoidDeck = {});

}  // namespace bridge::core
