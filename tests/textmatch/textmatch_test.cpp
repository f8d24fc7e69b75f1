/*
 * Feeds tables of literal inputs through the text-folding and title-stripping functions and
 * compares each result with a literal expectation. Normalisation turns text into lower-case ASCII
 * words and digits separated by single spaces, with FoldAccent supplying the base letter for
 * accented ones. Title normalisation adds a step in front: trailing bracketed media descriptors
 * are cut off while the brackets are still there to find. The forms that write into a caller's
 * buffer run on the same rows as the returning forms, so the two must agree. The tests share no
 * state and can run in any order.
 */
#include "textmatch/textmatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bridge::textmatch {
namespace {

// Rows are brace-initialised in field order, input first, and three of the tables below use this
// type.
struct Case {
  std::string in;
  std::string want;
};

TEST(Normalize, Table) {
  const std::vector<Case> cases = {
      {"", ""},
      {"!!!", ""},
      {"   ", ""},
      {"  Rock/Roll  ", "rock roll"},
      {"Crème Brûlée", "creme brulee"},
      {"Can't Wait", "can t wait"},
      {"Möbel", "mobel"},
      {"Straße", "strase"},
      {"Þing", "ting"},
      {"Łąka", "aka"},                       // ł is not folded; at the start it leaves nothing
      {"ÀÉÎÕÜ", "aeiou"},                    // upper-case accented letters are lower-cased first
      {"ÇĆČ ÑŃ ÝŸ ŠŚŞ ŽŹŻ Đ Ð", "ccc nn yy sss zzz d d"},
      {"Beyoncé & JAY-Z", "beyonce jay z"},
      {"AC/DC", "ac dc"},
      {"Sigur Rós — Hoppípolla", "sigur ros hoppipolla"},
      {"東京事変", ""},                       // other scripts only: empty
      {"Abc 東京 def", "abc def"},           // a run of other letters is one space
      {"Артист", ""},                        // Cyrillic is not folded to Latin
      {"\xE2\x84\xAA" "elvin", "kelvin"},    // the Kelvin sign lower-cases to k
      {"İstanbul", "istanbul"},              // dotted capital I lower-cases to a plain i
      {"bad\xFF\xFEtext", "bad text"},       // invalid bytes separate like punctuation
      {"\xC3", ""},                          // a truncated sequence
      {"99 Luftballons", "99 luftballons"},
      {"...and then", "and then"},
      {"end...", "end"},
      {"tab\tand\nnewline", "tab and newline"},
      {"ＦＵＬＬ width", "width"},            // full-width letters are not ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize(c.in), c.want) << c.in;
    // The buffer starts non-empty to prove that the call replaces its content. For "!!!" an
    // appending version would leave "previous content" where "" is wanted.
    std::string buf = "previous content";
    NormalizeInto(c.in, buf);
    EXPECT_EQ(buf, c.want) << c.in;
  }
}

// Normalised text must be a fixed point, so a stored result can be normalised again without
// changing: "Łąka" gives "aka", and "aka" gives "aka".
TEST(Normalize, IsIdempotent) {
  for (const char* s : {"Crème Brûlée", "  Rock/Roll  ", "Can't Wait", "Łąka", "a  b"}) {
    const std::string once = Normalize(s);
    EXPECT_EQ(Normalize(once), once) << s;
  }
}

TEST(FoldAccent, EveryLetterOfTheTable) {
  struct Row {
    std::u32string letters;
    char to;
  };
  const std::vector<Row> rows = {
      {U"àáâãäåāăą", 'a'}, {U"èéêëēĕėęě", 'e'}, {U"ìíîïĩīĭįı", 'i'}, {U"òóôõöøōŏő", 'o'},
      {U"ùúûüũūŭůűų", 'u'}, {U"çćĉċč", 'c'},     {U"ñńņň", 'n'},       {U"ýÿŷ", 'y'},
      {U"šśş", 's'},        {U"žźż", 'z'},       {U"đð", 'd'},         {U"þ", 't'},
      {U"ß", 's'},
  };
  // Counts the letters visited: 9 each for a, e, i and o, 10 for u, 5 for c, 4 for n, 3 each for
  // y, š-type s and z, 2 for d, and 1 each for þ and ß, which makes 68. A letter lost from a row
  // would otherwise go unnoticed.
  int total = 0;
  for (const auto& r : rows) {
    for (const char32_t l : r.letters) {
      const auto got = FoldAccent(l);
      // ASSERT rather than EXPECT, because the next line dereferences the result. The cast makes a
      // failure print the code point as a number.
      ASSERT_TRUE(got.has_value()) << static_cast<unsigned>(l);
      EXPECT_EQ(*got, r.to) << static_cast<unsigned>(l);
      ++total;
    }
  }
  EXPECT_EQ(total, 68);
}

// No value means "not in the table", not "drop this character": plain 'a' gives none either.
// Capital É gives none because the table holds lower-case letters, so callers must lower-case
// first.
TEST(FoldAccent, LettersOutsideTheTable) {
  for (const char32_t l : {U'a', U'É', U'ł', U'æ', U'œ', U'ĳ', U'Ş', U'ŀ', U'ſ', U'Ё', U'東', U'\0'}) {
    EXPECT_FALSE(FoldAccent(l).has_value()) << static_cast<unsigned>(l);
  }
}

// Stripping works from the end and repeats: "[HD Lyrics]" goes, then "(Official Music Video)",
// leaving "Song Name". It stops at the first bracket that is not a descriptor, so "(Remix)"
// survives.
TEST(StripMediaSuffix, Table) {
  const std::vector<Case> cases = {
      {"Title [Official Video] ", "Title"},
      {"Title (Official)", "Title (Official)"},
      {"Title )", "Title )"},
      {"Title (Video (HD))", "Title (Video (HD))"},  // the last "(" opens "HD)"
      {"(Official Video)", "(Official Video)"},      // a bracket at the start is never removed
      {"Song Name (Official Music Video) [HD Lyrics]", "Song Name"},
      {"Song (Remix) (Official Video)", "Song (Remix)"},
      {"Song Name (Live)", "Song Name (Live)"},
      {"Song\t(Lyric Video)\t", "Song"},
      {"Song ()", "Song ()"},                  // empty inside: not a descriptor
      {"Song (Official Audio) x", "Song (Official Audio) x"},
      {"Song [Visualiser]", "Song"},
      {"Song (4K Official Visualizer)", "Song"},
      {"Song (Full HD Video With Lyrics)", "Song"},
      {"Song (HQ)", "Song (HQ)"},              // media words but no media kind
      {"Song (feat. X) [Official Video]", "Song (feat. X)"},
      {"Song (Official Video]", "Song (Official Video]"},  // no "[" for the "]"
      {"Song ( official  VIDEO )", "Song"},
      {"A(Video)", "A"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(StripMediaSuffix(c.in)), c.want) << c.in;
}

// Stripping has to come before normalising, which would erase the brackets: "Song (Remix)
// (Official Video)" becomes "Song (Remix)", then "song remix".
TEST(NormalizeTitle, Table) {
  const std::vector<Case> cases = {
      {"Song Name (Official Music Video) [HD Lyrics]", "song name"},
      {"Song Name (Live)", "song name live"},
      {"(Official Video)", "official video"},
      {"Song (Remix) (Official Video)", "song remix"},
      {"Crème Brûlée (Lyrics)", "creme brulee"},
      {"Hey Jude - Remastered 2015", "hey jude remastered 2015"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeTitle(c.in), c.want) << c.in;
    std::string buf;
    NormalizeTitleInto(c.in, buf);
    EXPECT_EQ(buf, c.want) << c.in;
  }
}

// Whole words are matched, and one of them must name a kind of media: "hd" fails while "hd video"
// passes. A single foreign word rejects the text, as in "video remix", and plurals such as
// "videos" do not count.
TEST(IsMediaDescriptor, Table) {
  struct Row {
    std::string text;
    bool want;
  };
  const std::vector<Row> rows = {
      {"official music video", true}, {"lyrics", true},       {"hd video", true},
      {"official audio", true},       {"visualiser", true},   {"1080p video", true},
      {"high quality audio", true},   {"Official Video", true},  // normalised first
      {"official", false},            {"hd", false},          {"live", false},
      {"remix", false},               {"feat x", false},      {"radio edit", false},
      {"", false},                    {"video remix", false}, {"videos", false},
      {"visualizers", false},         {"official-video", true},
  };
  for (const auto& r : rows) EXPECT_EQ(isMediaDescriptor(r.text), r.want) << r.text;
}

}  // namespace
}  // namespace bridge::textmatch
