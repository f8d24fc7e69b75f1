// Title and artist normalisation: turns song titles and artist names into a
// plain comparable form (lower-case ASCII letters and digits separated by single
// spaces), so that "Song Name (Official Music Video)" by "Crème Brûlée" finds the
// library entry "song name" by "creme brulee" through equality and containment.
//
// Pure text processing with no state; every function is safe to call from any
// thread. The library readers normalise every track once per load, so the
// functions avoid allocations beyond their result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bridge::textmatch {

// The general comparable form, used for artists: full Unicode lower-casing, accents
// folded through FoldAccent, every run of other characters (punctuation, symbols,
// other scripts, invalid bytes) one space, no space at either end.
std::string Normalize(std::string_view text);

// Normalize writing into out (replacing its content), so that a caller normalising
// many texts can reuse one buffer.
void NormalizeInto(std::string_view text, std::string& out);

// The comparable form of a title: Normalize(StripMediaSuffix(text)).
std::string NormalizeTitle(std::string_view text);
void NormalizeTitleInto(std::string_view text, std::string& out);

// The title without trailing bracketed media descriptions such as "(Official
// Video)" or "[HD Lyrics]"; a prefix of text, keeping its own case and spacing.
std::string_view StripMediaSuffix(std::string_view text);

// The ASCII letter an accented lower-case letter folds to ('e' for é, 's' for ß),
// or nothing when the letter is not in the folding table.
std::optional<char> FoldAccent(char32_t letter);

// True when every word of the text's normalised form is a media word ("official",
// "music", "hd", ...) and at least one is a media kind ("video", "audio",
// "lyrics", ...): "official music video" is one, "official" and "radio edit" are not.
bool isMediaDescriptor(std::string_view text);

}  // namespace bridge::textmatch
