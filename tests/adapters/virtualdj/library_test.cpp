// The VirtualDJ library: the name and kind rules as tables, the database reader
// against small hand-written files (and damaged ones), scoring and ordering, and
// the cache's reload rules, including a reload that meets a half-written file.
#include "adapters/virtualdj/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "log/capture.h"
#include "log/log.h"
#include "util/clock.h"

namespace bridge::adapters::virtualdj {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// ---- Helpers -----------------------------------------------------------------------------------

std::string fixturePath(const std::string& name) { return std::string(VDJ_FIXTURES_DIR) + "/" + name; }

// A fresh folder for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("vdj-library-" + std::to_string(rd()) + "-" + std::to_string(counter.fetch_add(1)));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // The file's path relative to the working folder: database paths that begin with
  // "/" are from another kind of computer and are left out.
  std::string relative(const std::string& name) const { return fs::relative(path_ / name, fs::current_path()).string(); }

 private:
  fs::path path_;
};

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Sets a file's modification time to the given second of the Unix epoch.
void setModTime(const std::string& path, std::int64_t unixSec) {
  const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unixSec));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

struct SongSpec {
  std::string path;
  std::string title;
  std::string artist;
  std::string length;
  std::string flag;
};

std::string escapeXml(const std::string& s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string databaseXml(const std::vector<SongSpec>& songs) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualDJ_Database Version=\"8.5\">\n";
  for (const auto& s : songs) {
    x += " <Song FilePath=\"" + escapeXml(s.path) + "\"";
    if (!s.flag.empty()) x += " Flag=\"" + s.flag + "\"";
    x += ">\n  <Tags Author=\"" + escapeXml(s.artist) + "\" Title=\"" + escapeXml(s.title) + "\" />\n";
    if (!s.length.empty()) x += "  <Infos SongLength=\"" + s.length + "\" />\n";
    x += " </Song>\n";
  }
  x += "</VirtualDJ_Database>\n";
  return x;
}

std::vector<std::string> titlesOf(const std::vector<core::TrackSearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.Track.Title);
  return out;
}

core::TrackSearchQuery query(std::string title, std::string artist = {}, std::int64_t durationSec = 0,
                             std::int64_t limit = 0) {
  core::TrackSearchQuery q;
  q.Title = std::move(title);
  q.Artist = std::move(artist);
  q.DurationSec = durationSec;
  q.Limit = limit;
  return q;
}

core::Track track(std::string title, std::string artist, std::int64_t durationSec, std::string path) {
  core::Track t;
  t.Title = std::move(title);
  t.Artist = std::move(artist);
  t.DurationSec = durationSec;
  t.FilePath = std::move(path);
  return t;
}

// ---- Names and kinds ---------------------------------------------------------------------------

TEST(KindOfFile, Table) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"C:\\Music\\a.mp3", kKindAudio},          {"C:\\Music\\a.MP3", kKindAudio},
      {"C:\\Music\\a.vdjcache", kKindAudio},     {"C:\\Music\\a.opus", kKindAudio},
      {"C:\\Music\\a.aiff", kKindAudio},         {"C:\\K\\a.cdg", kKindKaraoke},
      {"C:\\K\\a.ZIP", kKindKaraoke},            {"C:\\K\\a.kfn", kKindKaraoke},
      {"C:\\V\\a.mp4", kKindVideo},              {"C:\\V\\a.webm", kKindVideo},
      {"C:\\V\\a.DivX", kKindVideo},             {"C:\\V\\a.mpeg", kKindVideo},
      {"C:\\Music\\a.txt", kKindOther},          {"C:\\Music\\README", kKindOther},
      {"C:\\Music.d\\README", kKindOther},       // the dot of a folder is no extension
      {"C:/Music.mp3/README", kKindOther},
      {"", kKindOther},                          {"C:\\Music\\a.", kKindOther},
      {"C:\\Music\\a.tar.mp3", kKindAudio},      {"netsearch://dz123", kKindOther},
      {"C:\\Music\\a.mkv", kKindVideo},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(kindOfFile(path), want) << path;
}

TEST(DeriveFromPath, Table) {
  struct Case {
    std::string path;
    DerivedNames want;
  };
  const std::vector<Case> cases = {
      {"C:\\Music\\Artist - Title.mp3", {"Title", "Artist"}},
      {"C:/Music/Artist - Title.mp3", {"Title", "Artist"}},
      {"C:\\Music\\  Artist  -  Title  .mp3", {"Title", "Artist"}},
      {"C:\\Music\\A - B - C.mp3", {"B - C", "A"}},          // split at the first separator
      {"C:\\Music\\JustAName.mp3", {"JustAName", ""}},
      {"C:\\Music\\ Spaced Name .mp3", {" Spaced Name ", ""}},  // without a separator, not stripped
      {"C:\\Music\\ - Leading - Title.mp3", {"Title", "- Leading"}},  // the first " - " is at the start
      {"C:\\Music\\Mr. Brightside.mp3", {"Mr. Brightside", ""}},
      {"C:\\Music\\Mr. Brightside", {"Mr", ""}},  // the last dot starts the extension
      {"C:\\Music\\No Extension", {"No Extension", ""}},
      {"C:\\Music\\Artist-Title.mp3", {"Artist-Title", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(deriveFromPath(c.path), c.want) << c.path;
}

TEST(DeriveKaraokeFromPath, Table) {
  struct Case {
    std::string path;
    DerivedNames want;
  };
  const std::vector<Case> cases = {
      {"C:\\K\\KX1204-07 - Some Artist - Some Title.cdg", {"Some Title", "Some Artist"}},
      {"C:\\K\\SC8456-03 - Fairweather, Lola - Mr. Blue Sky.cdg", {"Mr. Blue Sky", "Lola Fairweather"}},
      {"C:\\K\\KX1204-07 - Some Title.cdg", {"Some Title", "KX1204-07"}},  // two parts: nothing dropped
      {"C:\\K\\Some Artist - Some Title.zip", {"Some Title", "Some Artist"}},
      {"C:\\K\\Not A Disc Number - Artist - Title.zip", {"Artist - Title", "Not A Disc Number"}},
      {"C:\\K\\SF001-01 - Artist - Title - Live.kfn", {"Title - Live", "Artist"}},
      {"C:\\K\\Band, The Long Name Here - Song.zip", {"Song", "Band, The Long Name Here"}},
      {"C:\\K\\Lonely.cdg", {"Lonely", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(deriveKaraokeFromPath(c.path), c.want) << c.path;
}

TEST(DiscNumberPattern, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"KX1204-07", true},  {"SC8456", true},     {"sc8456", true},     {"SC 8456", true},
      {"SC_8456", true},    {"SC-8456", true},    {"SC-8456.1", true},  {"SC8456_123", true},
      {"A12", true},        {"ABCDEF123456", true}, {"ABCDEFG123", false},  // seven letters
      {"SC1", false},       {"SC1234567", false}, {"SC8456-1234", false}, {"SC8456-", false},
      {"SC--8456", false},  {"8456", false},      {"SC8456 ", false},   {"SC8456\n", false},
      {" SC8456", false},   {"SC8456-07-01", false}, {"SC8456:07", false}, {"", false},
      {"ÀB1234", false},    {"SC８４５６", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(matchesDiscNumber(text), want) << text;
}

TEST(StyleLabelPattern, Table) {
  // The matched length: the label and the white space after it.
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {"in the style of Lola", 16},
      {"In The Style Of Lola", 16},
      {"IN THE STYLE OF Lola", 16},
      {"  in  the\tstyle\nof   Lola", 21},
      {"karaoke in the style of Lola", 24},
      {"Karaoke - In The Style Of Lola", 26},
      {"KARAOKE: in the style of Lola", 25},
      {"karaoke-in the style of Lola", 24},
      {"karaokein the style of Lola", 23},
      {"karaoke - - in the style of Lola", std::nullopt},  // one "-" at most
      {"in the style of", std::nullopt},                     // white space must follow "of"
      {"in the style of ", 16},
      {"in the style ofLola", std::nullopt},
      {"inthe style of Lola", std::nullopt},
      {"in the stile of Lola", std::nullopt},
      {"Lola in the style of X", std::nullopt},             // only at the start
      {"in\vthe style of Lola", std::nullopt},              // a vertical tab is not white space here
      {"\xE2\x84\xAA" "araoke in the style of Lola", 26},   // the Kelvin sign folds to k
      {"in the \xC5\xBFtyle of Lola", 17},                  // the long s folds to s
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(matchStyleLabel(text), want) << text;
}

TEST(StripKaraokeStyleLabel, Table) {
  const std::vector<std::pair<std::string, StyleLabelResult>> cases = {
      {"In the style of Lola Fairweather", {"Lola Fairweather", true}},
      {"Karaoke - in the style of  Fairweather, Lola ", {"Fairweather, Lola", true}},
      {"in the style of ", {"in the style of ", false}},  // only the label: kept as it is
      {"in the style of", {"in the style of", false}},
      {"Lola Fairweather", {"Lola Fairweather", false}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(stripKaraokeStyleLabel(text), want) << text;
}

TEST(NormalizeArtistOrder, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Fairweather, Lola", "Lola Fairweather"},
      {"  Fairweather ,  Lola  ", "Lola Fairweather"},
      {"Holt, Brandt & Friends", "Holt, Brandt & Friends"},
      {"Salt, Pepper and Thyme", "Salt, Pepper and Thyme"},
      {"Band, The Long Name Here", "Band, The Long Name Here"},  // three or more words after the comma
      {"Smith, John Paul", "John Paul Smith"},                 // two words
      {"Jones, Tom With Band", "Jones, Tom With Band"},
      {"Doe, Jane WITH", "Doe, Jane WITH"},                     // spaces are added at each end first
      {"Simon + Garfunkel, X", "Simon + Garfunkel, X"},
      {"AC/DC, Live", "AC/DC, Live"},
      {"One, Two, Three", "One, Two, Three"},                  // more than one comma
      {"Trailing,", "Trailing,"},
      {", Leading", ", Leading"},
      {"No Comma", "No Comma"},
      {"Ångström, Åsa", "Åsa Ångström"},
      {"Lee, Anna\xC2\xA0Marie Rose", "Lee, Anna\xC2\xA0Marie Rose"},  // a no-break space separates words
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(normalizeArtistOrder(text), want) << text;
}

TEST(TempoFromBeatLength, Table) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"0.5", 120},      {" 0.5 ", 120},   {"0.2", 0},        {"1.5", 40},       {"1.6", 0},
      {"0.4615", 130},   {"0.48", 125},    {"0.3", 200},      {"0.23077", 260}, {"0.23", 0},
      {"0", 0},          {"-0.5", 0},      {"abc", 0},        {"", 0},           {"NaN", 0},
      {"1e-400", 0},     {"0.4666", 128.6}, {"+0.5", 120},    {"5e-1", 120},
  };
  for (const auto& [text, want] : cases) EXPECT_DOUBLE_EQ(tempoFromBeatLength(text), want) << text;
}

TEST(DurationFromLength, Table) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"215.93", 215}, {" 180 ", 180}, {"0.9", 0}, {"abc", 0}, {"", 0}, {"1e400", 0}, {"inf", 0}, {"59.999", 59},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(durationFromLength(text), want) << text;
}

TEST(Flags, Table) {
  struct Case {
    std::string flag;
    bool karaoke;
    bool video;
  };
  const std::vector<Case> cases = {
      {"32", true, false},   {"64", false, true},  {"96", true, true},     {" 33 ", true, false},
      {"+64", false, true},  {"-32", true, true},  {"0", false, false},    {"", false, false},
      {"abc", false, false}, {"3.2e1", false, false}, {"99999999999999999999", false, false},
      {"0x20", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasKaraokeFlag(c.flag), c.karaoke) << c.flag;
    EXPECT_EQ(hasVideoFlag(c.flag), c.video) << c.flag;
  }
}

TEST(HasSiblingCDG, NeedsTheFileBesideIt) {
  TempDir dir;
  writeFile(dir.file("with.mp3"), "x");
  writeFile(dir.file("with.cdg"), "x");
  writeFile(dir.file("upper.mp3"), "x");
  writeFile(dir.file("upper.CDG"), "x");
  writeFile(dir.file("alone.mp3"), "x");
  writeFile(dir.file("noext"), "x");
  writeFile(dir.file("noext.cdg"), "x");
  EXPECT_TRUE(hasSiblingCDG(dir.file("with.mp3")));
  EXPECT_TRUE(hasSiblingCDG(dir.file("upper.mp3")));
  EXPECT_FALSE(hasSiblingCDG(dir.file("alone.mp3")));
  EXPECT_FALSE(hasSiblingCDG(dir.file("noext")));  // needs an extension to replace
  EXPECT_FALSE(hasSiblingCDG(dir.file("missing.mp3")));
}

// ---- Extra fields --------------------------------------------------------------------------------

TEST(FieldLabel, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"user1", "User 1"}, {"user2", "User 2"}, {"comment", "Comment"}, {"genre", "Genre"},
      {"user3", "User3"},  {"élan", "Élan"},     {"remix", "Remix"},     {"", ""},
      {"1st", "1st"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(fieldLabel(key), want) << key;
}

TEST(DiscoverFields, MostFilledFirstTiesByKey) {
  std::vector<core::LibraryTrack> tracks(3);
  tracks[0].Fields = {{"genre", "Pop"}, {"year", "2001"}, {"user1", "a"}};
  tracks[1].Fields = {{"genre", "Rock"}, {"album", "X"}, {"year", "1999"}};
  tracks[2].Fields = {{"genre", "Jazz"}, {"comment", "  "}};
  const std::vector<core::LibraryField> want = {
      {"genre", "Genre", 3}, {"year", "Year", 2}, {"album", "Album", 1}, {"user1", "User 1", 1},
      {"comment", "Comment", 0},
  };
  EXPECT_EQ(discoverFields(tracks), want);
  EXPECT_TRUE(discoverFields({}).empty());
}

// ---- Reading database files ------------------------------------------------------------------

core::LibraryTrack libTrack(std::string path, std::string title, std::string artist, std::int64_t dur, double bpm,
                            std::string_view kind, std::map<std::string, std::string> fields = {},
                            bool streaming = false) {
  core::LibraryTrack t;
  t.FilePath = std::move(path);
  t.Title = std::move(title);
  t.Artist = std::move(artist);
  t.DurationSec = dur;
  t.BPM = bpm;
  t.Kind = std::string(kind);
  t.Fields = std::move(fields);
  t.Streaming = streaming;
  return t;
}

TEST(ParseDatabase, EveryRuleOfTheSongEntries) {
  auto parsed = parseDatabaseRich(fixturePath("kinds.xml"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const std::vector<core::LibraryTrack> want = {
      libTrack("C:\\Music\\Pop\\Artist One - Bright Lights.mp3", "Bright Lights", "Artist One", 215, 120, kKindAudio,
               {{"album", "First Album"},
                {"comment", "Crowd favourite"},
                {"genre", "Pop"},
                {"key", "Am"},
                {"user1", "requested"},
                {"year", "2019"}}),
      libTrack("C:\\Videos\\Clip.MP4", "Clip Title", "Video Artist", 0, 0, kKindVideo),
      libTrack("C:\\Karaoke\\SC8456-03 - Fairweather, Lola - Mr. Blue Sky.cdg", "Mr. Blue Sky", "Lola Fairweather",
               180, 0, kKindKaraoke),
      libTrack("C:\\Karaoke\\Sing Along.mp3", "Sing Along", "Holt, Brandt & Friends", 0, 0, kKindKaraoke),
      libTrack("C:\\Music\\Hit Song.mp3", "Hit Song", "Lola Fairweather", 0, 0, kKindKaraoke),
      libTrack("C:\\Music\\Lonely Label.mp3", "Lonely Label", "in the style of", 0, 0, kKindAudio),
      libTrack("C:\\Music\\Other Artist - Other Title.flac", "Other Title", "Other Artist", 0, 0, kKindAudio),
      libTrack("C:\\Music\\File Artist - File Title.m4a", "File Title", "Tagged Artist", 0, 0, kKindAudio),
      libTrack("C:\\Music\\JustAName.wav", "JustAName", "", 0, 0, kKindAudio),
      libTrack("C:\\Music\\README", "Readme", "", 0, 0, kKindOther),
      libTrack("netsearch://dz123456", "Stream Video", "Stream Artist", 0, 0, kKindVideo, {}, true),
      libTrack("td://98765", "", "", 0, 0, kKindAudio, {}, true),
      libTrack("C:\\Música\\Crème Brûlée - Café.mp3", "Café (Official Video)", "Crème Brûlée", 199, 130, kKindAudio),
      libTrack("C:\\Karaoke\\Band, The Long Name Here - Song.zip", "Song", "Band, The Long Name Here", 0, 0,
               kKindKaraoke),
  };
  ASSERT_EQ(parsed->tracks.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(parsed->tracks[i], want[i]) << "song " << i;
  EXPECT_EQ(parsed->skippedForeign, 1);

  // The cached form carries the same names, lengths and tempi.
  auto plain = parseDatabase(fixturePath("kinds.xml"));
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->tracks.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(plain->tracks[i].FilePath, want[i].FilePath);
    EXPECT_EQ(plain->tracks[i].Title, want[i].Title);
    EXPECT_EQ(plain->tracks[i].Artist, want[i].Artist);
    EXPECT_EQ(plain->tracks[i].DurationSec, want[i].DurationSec);
    EXPECT_EQ(plain->tracks[i].BPM, want[i].BPM);
    EXPECT_TRUE(plain->tracks[i].FileHash.empty());
  }
  EXPECT_EQ(plain->skippedForeign, 1);
}

TEST(ParseDatabase, UntaggedAudioWithACdgBesideItIsKaraoke) {
  TempDir dir;
  writeFile(dir.file("SC1001-02 - Fairweather, Lola - Rain.mp3"), "x");
  writeFile(dir.file("SC1001-02 - Fairweather, Lola - Rain.cdg"), "x");
  writeFile(dir.file("Plain Artist - Plain.mp3"), "x");
  writeFile(dir.file("Upper - Case.mp3"), "x");
  writeFile(dir.file("Upper - Case.CDG"), "x");
  writeFile(dir.file("Mixed - Case.mp3"), "x");
  writeFile(dir.file("Mixed - Case.Cdg"), "x");  // neither ".cdg" nor ".CDG"
  const std::string mp3 = dir.relative("SC1001-02 - Fairweather, Lola - Rain.mp3");
  const std::string plain = dir.relative("Plain Artist - Plain.mp3");
  const std::string upper = dir.relative("Upper - Case.mp3");
  const std::string mixed = dir.relative("Mixed - Case.mp3");
  const std::string elsewhere = dir.relative("absent folder/Some - Song.mp3");
  const std::string db = dir.file("database.xml");
  std::string x = "<VirtualDJ_Database>";
  for (const auto& p : {mp3, plain, upper, mixed, elsewhere}) x += "<Song FilePath=\"" + escapeXml(p) + "\"/>";
  writeFile(db, x + "</VirtualDJ_Database>");
  auto parsed = parseDatabaseRich(db);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  ASSERT_EQ(parsed->tracks.size(), 5u);
  EXPECT_EQ(parsed->tracks[0], libTrack(mp3, "Rain", "Lola Fairweather", 0, 0, kKindKaraoke));
  EXPECT_EQ(parsed->tracks[1], libTrack(plain, "Plain", "Plain Artist", 0, 0, kKindAudio));
  EXPECT_EQ(parsed->tracks[2].Kind, kKindKaraoke);
#if defined(_WIN32)
  // File names ignore case on Windows: "Mixed - Case.Cdg" answers to ".cdg".
  EXPECT_EQ(parsed->tracks[3].Kind, kKindKaraoke);
#else
  EXPECT_EQ(parsed->tracks[3].Kind, kKindAudio);
#endif
  EXPECT_EQ(parsed->tracks[4].Kind, kKindAudio);
  // The reader agrees with the one-file look-up.
  for (const auto& t : parsed->tracks) {
    EXPECT_EQ(t.Kind == kKindKaraoke, hasSiblingCDG(t.FilePath)) << t.FilePath;
  }
}

TEST(ParseDatabase, DocumentsThatAreReadWhole) {
  {
    auto p = parseDatabaseRich(fixturePath("other_root.xml"));  // the root may have any name
    ASSERT_TRUE(p.has_value()) << p.error().message();
    ASSERT_EQ(p->tracks.size(), 1u);
    EXPECT_EQ(p->tracks[0].Title, "Any Name");
  }
  {
    auto p = parseDatabaseRich(fixturePath("bom.xml"));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    ASSERT_EQ(p->tracks.size(), 1u);
    EXPECT_EQ(p->tracks[0].Artist, "Bom");
  }
  {
    auto p = parseDatabaseRich(fixturePath("namespaced.xml"));  // names are matched by their local part
    ASSERT_TRUE(p.has_value()) << p.error().message();
    ASSERT_EQ(p->tracks.size(), 1u);
    EXPECT_EQ(p->tracks[0], libTrack("C:\\Music\\Prefixed.mp3", "Prefixed Title", "Prefixed Artist", 61, 0,
                                     kKindKaraoke, {{"extra", "kept"}, {"genre", "Rock"}}));
  }
  {
    // Without a declared prefix a name with a colon is taken as written.
    auto p = parseDatabaseText("<a><v:Song FilePath=\"C:\\x.mp3\"/><Song v:FilePath=\"C:\\y.mp3\"/></a>");
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_TRUE(p->tracks.empty());
  }
  {
    // Entities are never expanded: the declared ones stay as written.
    auto p = parseDatabaseRich(fixturePath("entities.xml"));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    ASSERT_EQ(p->tracks.size(), 1u);
    EXPECT_LT(p->tracks[0].Title.size(), 16u);
    EXPECT_EQ(p->tracks[0].Artist.find("root:"), std::string::npos);
  }
}

TEST(ParseDatabase, AnEmptyLibraryIsNoError) {
  auto p = parseDatabaseText("<VirtualDJ_Database Version=\"8.5\"/>");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->tracks.empty());
}

TEST(ParseDatabase, DamagedFilesAreRefusedWithAReason) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string path;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"truncated", fixturePath("truncated.xml"), "at byte"},
      {"not XML", fixturePath("not_xml.xml"), "not an XML document"},
      {"no root element", fixturePath("no_root.xml"), "no root element"},
      {"missing", dir.file("absent.xml"), "no such file"},
      {"a folder", dir.path().string(), "not a regular file"},
  };
  writeFile(dir.file("empty.xml"), "");
  cases.push_back({"empty", dir.file("empty.xml"), "no root element"});
  writeFile(dir.file("blank.xml"), " \r\n\t ");
  cases.push_back({"blank", dir.file("blank.xml"), "no root element"});
  writeFile(dir.file("utf8.xml"), "<VirtualDJ_Database><Song FilePath=\"C:\\\xC3\x28.mp3\"/></VirtualDJ_Database>");
  cases.push_back({"invalid UTF-8", dir.file("utf8.xml"), "invalid UTF-8 at byte 39"});
  writeFile(dir.file("surrogate.xml"), "<a><Song FilePath=\"C:\\\xED\xA0\x80.mp3\"/></a>");
  cases.push_back({"encoded surrogate", dir.file("surrogate.xml"), "invalid UTF-8"});
  // (Not "nul.xml": NUL is a device name on Windows.)
  writeFile(dir.file("zero.xml"), std::string("<a><Song FilePath=\"C:\\x.mp3\"/>\0</a>", 35));
  cases.push_back({"NUL character", dir.file("zero.xml"), "NUL character at byte 30"});
  writeFile(dir.file("mismatch.xml"), "<VirtualDJ_Database><Song FilePath=\"a.mp3\"></Tags></VirtualDJ_Database>");
  cases.push_back({"mismatched tags", dir.file("mismatch.xml"), "at byte"});
  writeFile(dir.file("utf16.xml"), std::string("\xFF\xFE<\0a\0/\0>\0", 10));
  cases.push_back({"UTF-16", dir.file("utf16.xml"), "not an XML document"});

  for (const auto& c : cases) {
    auto p = parseDatabaseRich(c.path);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_THAT(p.error().message(), HasSubstr(c.reason)) << c.name;
    EXPECT_THAT(p.error().message(), ::testing::StartsWith("virtualdj library: ")) << c.name;
    EXPECT_FALSE(parseDatabase(c.path).has_value()) << c.name;
  }
}

TEST(ParseDatabase, HugeAndHostileDocumentsNeverCrash) {
  TempDir dir;
  {
    // A 500 MB file of nothing: refused from its first bytes, without reading it all.
    const std::string path = dir.file("sparse.xml");
    { std::ofstream(path, std::ios::binary) << "<"; }
    fs::resize_file(path, 500ull << 20);
    auto p = parseDatabaseRich(path);
    ASSERT_FALSE(p.has_value());
    EXPECT_THAT(p.error().message(), HasSubstr("NUL character at byte 1"));
    const std::string garbage = dir.file("garbage.bin");
    { std::ofstream(garbage, std::ios::binary) << "\x89PNG\r\n"; }
    fs::resize_file(garbage, 500ull << 20);
    auto g = parseDatabaseRich(garbage);
    ASSERT_FALSE(g.has_value());
    EXPECT_THAT(g.error().message(), HasSubstr("not an XML document"));
  }
  {
    // Deep nesting inside a song: read without recursion; the song itself still counts.
    std::string x = "<VirtualDJ_Database><Song FilePath=\"C:\\Deep - Nest.mp3\"><Deep>";
    constexpr int kDepth = 200'000;
    for (int i = 0; i < kDepth; ++i) x += "<n>";
    for (int i = 0; i < kDepth; ++i) x += "</n>";
    x += "</Deep></Song></VirtualDJ_Database>";
    auto p = parseDatabaseText(x);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    ASSERT_EQ(p->tracks.size(), 1u);
    EXPECT_EQ(p->tracks[0].Title, "Nest");
    // Unbalanced deep nesting is an ordinary parse error.
    std::string open = "<a>";
    for (int i = 0; i < kDepth; ++i) open += "<n>";
    EXPECT_FALSE(parseDatabaseText(open).has_value());
  }
  {
    // A 16 MB attribute is read as any other.
    const std::string big(16u << 20, 'x');
    auto p = parseDatabaseText("<a><Song FilePath=\"C:\\Big - " + big + ".mp3\"><Tags Genre=\"" + big +
                               "\"/></Song></a>");
    ASSERT_TRUE(p.has_value()) << p.error().message();
    ASSERT_EQ(p->tracks.size(), 1u);
    EXPECT_EQ(p->tracks[0].Title.size(), big.size());
    EXPECT_EQ(p->tracks[0].Fields.at("genre").size(), big.size());
  }
  {
    // Markup with almost nothing but tags would build a tree many times the file's size.
    std::string x = "<a>";
    for (int i = 0; i < 4'100'000; ++i) x += "<b/>";
    x += "</a>";
    const std::string path = dir.file("dense.xml");
    writeFile(path, x);
    auto p = parseDatabaseRich(path);
    ASSERT_FALSE(p.has_value());
    EXPECT_THAT(p.error().message(), HasSubstr("markup too dense"));
  }
}

// Large files are read song by song in pieces; whatever a piece cannot stand for on
// its own (a song boundary that is really inside a comment, a CDATA section or an
// attribute value, an unusual prolog, damage) must give exactly what reading the
// document whole gives.
TEST(ParseDatabase, LargeFilesReadInPiecesAgreeWithTheWholeDocument) {
  struct Case {
    std::string name;
    std::string head;  // up to and including the root's start tag
    std::string song;  // one song; "#" is replaced by its number
    std::string tail;  // the root's end tag and what follows
    std::string last;  // a last song written once, after all the others
  };
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string root = "<VirtualDJ_Database Version=\"8.6\">\n";
  const std::string song =
      " <Song FilePath=\"C:\\Music\\Artist # - Title #.mp3\" FileSize=\"100\" Flag=\"2\">\n"
      "  <Tags Author=\"Artist #\" Title=\"Title # (Live)\" Genre=\"Pop\" User1=\"u#\" />\n"
      "  <Infos SongLength=\"21#.5\" Bitrate=\"320\" />\n  <Comment>Note #</Comment>\n"
      "  <Scan Bpm=\"0.5#\" AltBpm=\"1\" />\n  <Poi Pos=\"1.0\" Type=\"cue\" />\n </Song>\n";
  const std::vector<Case> cases = {
      {"plain", decl + root, song, "</VirtualDJ_Database>\n", ""},
      {"no declaration, CR LF, self-closed songs", "<db>\r\n",
       " <Song FilePath=\"C:\\M\\A # - T #.mp3\" Flag=\"32\"/>\r\n <Song FilePath=\"/Users/x/#.mp3\"/>\r\n", "</db>\r\n", ""},
      {"a song boundary inside a comment", decl + root,
       song + " <Song FilePath=\"C:\\c#.mp3\"><!-- x>\n</Song>\n <Song FilePath=\"C:\\hidden#.mp3\"> --></Song>\n",
       "</VirtualDJ_Database>", ""},
      {"a song boundary inside CDATA", decl + root,
       song + " <Song FilePath=\"C:\\d#.mp3\"><Extra><![CDATA[x>\n</Song>\n <Song FilePath=\"C:\\cdata#.mp3\">]]></Extra></Song>\n",
       "</VirtualDJ_Database>", ""},
      {"a song boundary inside an attribute", decl + root,
       song + " <Song FilePath=\"C:\\e#.mp3\"><Tags Genre=\"a> <Song \" Title=\"x\"/></Song>\n", "</VirtualDJ_Database>", ""},
      {"escapes, white space in values, repeated attributes", decl + root,
       " <Song FilePath=\"C:\\Caf&#233; &amp; #.mp3\">\n  <Tags Author=\"A\tB\r\nC #\" Author=\"Second #\" Title=\"T&lt;#&gt;\"/>\n"
       "  <Tags Title=\"Later #\"/>\n  <Misc>  text <![CDATA[ and #]]> </Misc>\n </Song>\n  stray text\n <Other>#</Other>\n",
       "</VirtualDJ_Database>\n\n", ""},
      {"prefixed names", "<v:db xmlns:v=\"urn:vdj\">\n",
       " <v:Song v:FilePath=\"C:\\p#.mp3\"><v:Tags v:Title=\"P #\"/></v:Song>\n <Song FilePath=\"C:\\q#.mp3\"/>\n", "</v:db>", ""},
      {"a doctype and a comment after the root",
       "<!DOCTYPE db [<!ENTITY e \"x\">]>\n<!-- a comment -->\n" + root, song, "</VirtualDJ_Database>\n<!-- end -->\n", ""},
      {"damage in the last song", decl + root, song, "</VirtualDJ_Database>\n",
       " <Song FilePath=\"C:\\broken.mp3\"><Tags Title=\"x\"></Song>\n"},
      {"an unclosed comment at the end", decl + root, song, "</VirtualDJ_Database>\n", " <!-- <Song>\n"},
      {"a second root", decl + root, song, "</VirtualDJ_Database>\n",
       "</VirtualDJ_Database>\n<VirtualDJ_Database>\n <Song FilePath=\"C:\\second.mp3\"/>\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string doc = c.head;
    for (int i = 0; doc.size() < (300u << 10); ++i) {
      std::string s = c.song;
      for (std::size_t at = s.find('#'); at != std::string::npos; at = s.find('#', at)) s.replace(at, 1, std::to_string(i));
      doc += s;
    }
    doc += c.last + c.tail;
    const std::string path = dir.file("pieces.xml");
    writeFile(path, doc);
    const auto fromFile = parseDatabaseRich(path);
    const auto whole = parseDatabaseText(doc);
    const auto cached = parseDatabase(path);
    ASSERT_EQ(fromFile.has_value(), whole.has_value()) << c.name;
    ASSERT_EQ(cached.has_value(), whole.has_value()) << c.name;
    if (!whole) {
      // The same reason at the same place; only the name of the source differs.
      const std::string want = whole.error().message().substr(std::string("virtualdj library: document").size());
      EXPECT_EQ(fromFile.error().message(), "virtualdj library: " + path + want) << c.name;
      EXPECT_EQ(cached.error().message(), fromFile.error().message()) << c.name;
      continue;
    }
    EXPECT_GT(whole->tracks.size(), 100u) << c.name;
    EXPECT_EQ(fromFile->skippedForeign, whole->skippedForeign) << c.name;
    EXPECT_EQ(cached->skippedForeign, whole->skippedForeign) << c.name;
    ASSERT_EQ(fromFile->tracks.size(), whole->tracks.size()) << c.name;
    ASSERT_EQ(cached->tracks.size(), whole->tracks.size()) << c.name;
    for (std::size_t i = 0; i < whole->tracks.size(); ++i) {
      const auto& w = whole->tracks[i];
      ASSERT_EQ(fromFile->tracks[i], w) << c.name << ", song " << i;
      const auto& t = cached->tracks[i];
      ASSERT_EQ(std::tie(t.FilePath, t.Title, t.Artist, t.DurationSec, t.BPM),
                std::tie(w.FilePath, w.Title, w.Artist, w.DurationSec, w.BPM))
          << c.name << ", song " << i;
    }
  }
}

// ---- Scoring and searching -------------------------------------------------------------------

TEST(ScoreTrack, Table) {
  struct Case {
    std::string name;
    std::string qt, qa;
    std::int64_t qd;
    std::string nt, na;
    std::int64_t td;
    bool remote;
    double want;
  };
  const std::vector<Case> cases = {
      {"title and exact length, local", "song", "", 200, "song", "x", 200, false, 5.25},
      {"contained title, 20 s off", "song", "", 200, "song remix", "x", 220, false, 0.25},
      {"everything equal", "song", "band", 200, "song", "band", 201, false, 7.25},
      {"artist contained", "song", "band", 0, "song", "the band", 0, false, 4.25},
      {"artist only", "", "band", 0, "other", "band", 0, false, 2.25},
      {"artist elsewhere", "song", "band", 0, "song", "solo", 0, false, 3.25},
      {"streamed", "song", "", 0, "song", "", 0, true, 3},
      {"2 s", "song", "", 100, "song", "", 102, true, 5},
      {"3 s", "song", "", 100, "song", "", 97, true, 4},
      {"5 s", "song", "", 100, "song", "", 105, true, 4},
      {"6 s", "song", "", 100, "song", "", 106, true, 3},
      {"15 s", "song", "", 100, "song", "", 85, true, 3},
      {"16 s", "song", "", 100, "song", "", 116, true, 1.5},
      {"no track length", "song", "", 100, "song", "", 0, true, 3},
      {"no query length", "song", "", 0, "song", "", 100, true, 3},
      {"empty query", "", "", 0, "song", "band", 0, false, 0.25},
      {"extreme lengths", "song", "", INT64_MAX, "song", "", 1, true, 1.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(scoreTrack(c.qt, c.qa, c.qd, c.nt, c.na, c.td, c.remote), c.want) << c.name;
  }
}

TEST(MappingForTrack, IsAReadyMapping) {
  const util::Time now = util::Time::fromUnix(1'700'000'123);
  core::Track t = track("Title", "Artist", 215, "C:\\Music\\x.mp3");
  t.BPM = 120;
  const core::TrackMapping m = mappingForTrack(t, now);
  core::TrackMapping want;
  want.Adapter = "virtualdj";
  want.AdapterVersion = "0.1.0";
  want.FilePath = "C:\\Music\\x.mp3";
  want.Title = "Title";
  want.Artist = "Artist";
  want.DurationSec = 215;
  want.LastVerified = now;
  want.Status = "valid";
  EXPECT_EQ(m, want);
}

TEST(LibraryIndex, AnEmptyQueryListsLocalFilesFirstInLibraryOrder) {
  std::vector<core::Track> tracks;
  for (int i = 0; i < 40; ++i) {
    const bool streamed = i % 2 == 0;
    tracks.push_back(track("T" + std::to_string(i), "A", 0,
                           streamed ? "netsearch://" + std::to_string(i) : "C:\\M\\" + std::to_string(i) + ".mp3"));
  }
  const LibraryIndex index(tracks);
  const auto results = index.search(query(""), util::Time::fromUnix(1));
  ASSERT_EQ(results.size(), 25u);
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(results[k].Track.Title, "T" + std::to_string(2 * k + 1));
    EXPECT_EQ(results[k].Score, 0.25);
  }
  for (int k = 20; k < 25; ++k) {
    EXPECT_EQ(results[k].Track.Title, "T" + std::to_string(2 * (k - 20)));
    EXPECT_EQ(results[k].Score, 0);
  }
  EXPECT_EQ(index.search(query("", "", 0, 3)).size(), 3u);
  EXPECT_EQ(index.search(query("", "", 0, -1)).size(), 25u);
  EXPECT_EQ(index.search(query("", "", 0, 1000)).size(), 40u);
}

TEST(LibraryIndex, CandidatesScoresAndOrder) {
  const std::vector<core::Track> tracks = {
      track("Song Name (Live)", "Crème Brûlée", 200, "C:\\1.mp3"),       // 0
      track("Song Name", "Creme Brulee", 230, "C:\\2.mp3"),              // 1
      track("Other", "Crème Brûlée", 200, "C:\\3.mp3"),                  // 2
      track("Song Name", "Someone Else", 201, "netsearch://4"),          // 3
      track("Unrelated", "Nobody", 200, "C:\\5.mp3"),                    // 4
      track("SONG NAME [Official Video]", "Creme Brulee", 199, "C:\\6.mp3"),  // 5
      track("Song Name", "Creme Brulee", 230, "C:\\7.mp3"),              // 6: same score as 1
  };
  const LibraryIndex index(tracks);
  const auto results = index.search(query("Song Name (Official Music Video)", "CRÈME brûlée", 200));
  // 5: 3+2+2+0.25; 0: 1.5+2+2+0.25; 3 (streamed): 3+2; 2: 2+2+0.25; 1 and 6, equal, in library order: 3+2-1.5+0.25.
  ASSERT_EQ(results.size(), 6u);
  const std::vector<std::pair<std::string, double>> want = {
      {"C:\\6.mp3", 7.25}, {"C:\\1.mp3", 5.75}, {"netsearch://4", 5},
      {"C:\\3.mp3", 4.25}, {"C:\\2.mp3", 3.75}, {"C:\\7.mp3", 3.75},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(results[i].Track.FilePath, want[i].first) << i;
    EXPECT_EQ(results[i].Score, want[i].second) << i;
  }
  for (const auto& r : results) EXPECT_EQ(r.Mapping.Status, "valid");

  // A title that matches nothing, with an artist that does.
  EXPECT_EQ(titlesOf(index.search(query("zzz", "nobody"))), std::vector<std::string>{"Unrelated"});
  // Neither matches.
  EXPECT_TRUE(index.search(query("zzz", "yyy")).empty());
  // A query of only punctuation matches everything, like an empty one.
  EXPECT_EQ(index.search(query("!!!", "?")).size(), tracks.size());
}

TEST(LibraryIndex, ContainmentNeverSpansTwoTracks) {
  const LibraryIndex index({track("ab", "", 0, "C:\\1.mp3"), track("cd", "", 0, "C:\\2.mp3")});
  EXPECT_TRUE(index.search(query("b c")).empty());
  EXPECT_TRUE(index.search(query("bc")).empty());
  EXPECT_EQ(index.search(query("d")).size(), 1u);
}

TEST(MarkMissingResults, GoneFilesAreMarkedAndMovedLast) {
  TempDir dir;
  writeFile(dir.file("here1.mp3"), "x");
  writeFile(dir.file("here2.mp3"), "x");
  std::vector<core::TrackSearchResult> results;
  for (const std::string& p :
       {dir.file("gone1.mp3"), dir.file("here1.mp3"), std::string("netsearch://x"), dir.file("gone2.mp3"),
        std::string(), dir.file("here2.mp3")}) {
    const core::Track t = track(p, "", 0, p);
    results.push_back(core::TrackSearchResult{1, t, mappingForTrack(t, util::Time::fromUnix(1))});
  }
  markMissingResults(results);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : results) got.emplace_back(r.Track.FilePath, r.Mapping.Status);
  const std::vector<std::pair<std::string, std::string>> want = {
      {dir.file("here1.mp3"), "valid"}, {"netsearch://x", "valid"},     {"", "valid"},
      {dir.file("here2.mp3"), "valid"}, {dir.file("gone1.mp3"), "missing"}, {dir.file("gone2.mp3"), "missing"},
  };
  EXPECT_EQ(got, want);
}

// ---- The library and its cache -----------------------------------------------------------------

class LibraryTest : public ::testing::Test {
 protected:
  LibraryTest()
      : capture_(std::make_shared<log::logtest::Capture>()),
        logger_(capture_, nullptr, log::Level::Debug, std::make_shared<util::ManualClock>()) {}

  // A file in the test folder and its relative path as a database entry.
  std::string musicFile(const std::string& name) {
    writeFile(dir_.file(name), "audio");
    return dir_.relative(name);
  }

  std::vector<std::string> linesWith(const std::string& msg) const {
    std::vector<std::string> out;
    for (const auto& l : capture_->lines()) {
      if (l.find("\"msg\":\"" + msg + "\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  TempDir dir_;
  std::shared_ptr<log::logtest::Capture> capture_;
  log::Logger logger_;
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
};

TEST_F(LibraryTest, LoadCountsKeptAndSkippedTracks) {
  const std::string db = dir_.file("database.xml");
  writeFile(db, databaseXml({{"C:\\a.mp3", "A", "X", "", ""},
                             {"netsearch://1", "Streamed", "Y", "", "64"},
                             {"/Users/mac/b.mp3", "Mac", "Z", "", ""}}));
  Library with({db}, true, clock_, logger_);
  EXPECT_EQ(with.Stats().loaded, false);
  EXPECT_EQ(with.Load(), 2);
  EXPECT_EQ(with.Stats().tracks, 2);
  EXPECT_EQ(with.Stats().skipped, 1);
  EXPECT_EQ(with.Stats().loaded, true);

  Library without({db}, false, clock_, logger_);
  EXPECT_EQ(without.Load(), 1);
  EXPECT_EQ(without.Stats().skipped, 2);
  EXPECT_TRUE(without.Search(query("Streamed")).empty());
  EXPECT_EQ(titlesOf(with.Search(query("Streamed"))), std::vector<std::string>{"Streamed"});
  // The listing follows the same switch.
  EXPECT_EQ(without.Listing().tracks.size(), 1u);
  const auto listed = with.Listing();
  ASSERT_EQ(listed.tracks.size(), 2u);
  EXPECT_TRUE(listed.tracks[1].Streaming);
  EXPECT_EQ(listed.tracks[1].Kind, "video");
}

TEST_F(LibraryTest, PathsAreConcatenatedAndMissingFilesContributeNothing) {
  const std::string a = dir_.file("a.xml");
  const std::string b = dir_.file("b.xml");
  writeFile(a, databaseXml({{"C:\\1.mp3", "First", "", "", ""}}));
  writeFile(b, databaseXml({{"C:\\2.mp3", "Second", "", "", ""}}));
  Library lib({a, dir_.file("absent.xml"), b}, true, clock_, logger_);
  EXPECT_EQ(lib.Load(), 2);
  EXPECT_EQ(titlesOf(lib.Search(query(""))), (std::vector<std::string>{"First", "Second"}));
  EXPECT_TRUE(linesWith("virtualdj_library_read_failed").empty());
  EXPECT_EQ(lib.Listing().tracks.size(), 2u);
}

TEST_F(LibraryTest, SearchLoadsOnFirstUseAndMarksGoneFiles) {
  const std::string here = musicFile("Here.mp3");
  const std::string gone = dir_.relative("Gone.mp3");  // never written
  const std::string db = dir_.file("database.xml");
  writeFile(db, databaseXml({{gone, "Song", "Band", "200", ""}, {here, "Song", "Band", "200", ""}}));
  Library lib({db}, true, clock_, logger_);
  const auto results = lib.Search(query("song", "band", 200));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Track.FilePath, here);
  EXPECT_EQ(results[0].Mapping.Status, "valid");
  EXPECT_EQ(results[0].Mapping.LastVerified, clock_->now());
  EXPECT_EQ(results[1].Track.FilePath, gone);
  EXPECT_EQ(results[1].Mapping.Status, "missing");
  EXPECT_EQ(results[0].Score, results[1].Score);
  EXPECT_TRUE(lib.Stats().loaded);
}

TEST_F(LibraryTest, ReloadsWhenADatabaseFileIsNewer) {
  const std::string db = dir_.file("database.xml");
  writeFile(db, databaseXml({{"C:\\old.mp3", "Old Song", "", "", ""}}));
  setModTime(db, 1'700'000'000);
  Library lib({db}, true, clock_, logger_);
  lib.Load();
  EXPECT_EQ(lib.TEST_Loads(), 1);

  // Same modification time: the cache answers.
  writeFile(db, databaseXml({{"C:\\new.mp3", "New Song", "", "", ""}}));
  setModTime(db, 1'700'000'000);
  EXPECT_EQ(titlesOf(lib.Search(query(""))), std::vector<std::string>{"Old Song"});
  EXPECT_EQ(lib.TEST_Loads(), 1);

  // Newer: reloaded by the search.
  setModTime(db, 1'700'000'060);
  EXPECT_EQ(titlesOf(lib.Search(query(""))), std::vector<std::string>{"New Song"});
  EXPECT_EQ(lib.TEST_Loads(), 2);
  EXPECT_EQ(lib.Stats().modTime, util::Time::fromUnix(1'700'000'060));
  lib.Search(query(""));
  EXPECT_EQ(lib.TEST_Loads(), 2);
}

TEST_F(LibraryTest, AHalfWrittenFileKeepsThePreviousListUntilItReadsAgain) {
  const std::string db = dir_.file("database.xml");
  const std::string good = databaseXml({{"C:\\a.mp3", "Kept Song", "", "", ""}});
  writeFile(db, good);
  setModTime(db, 1'700'000'000);
  Library lib({db}, true, clock_, logger_);
  EXPECT_EQ(lib.Load(), 1);

  // VirtualDJ is rewriting the file: it is cut short and newer.
  const std::string next = databaseXml({{"C:\\a.mp3", "Kept Song", "", "", ""}, {"C:\\b.mp3", "Added Song", "", "", ""}});
  writeFile(db, next.substr(0, next.size() / 2));
  setModTime(db, 1'700'000'100);
  EXPECT_EQ(titlesOf(lib.Search(query(""))), std::vector<std::string>{"Kept Song"});
  EXPECT_EQ(lib.Stats().modTime, util::Time::fromUnix(1'700'000'000));
  EXPECT_EQ(lib.Stats().tracks, 1);
  const auto warned = linesWith("virtualdj_library_read_failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr("\"level\":\"WARN\""));
  EXPECT_THAT(warned[0], HasSubstr("\"keptPrevious\":true"));

  // Still broken: the next search tries again, without another warning.
  EXPECT_EQ(titlesOf(lib.Search(query(""))), std::vector<std::string>{"Kept Song"});
  EXPECT_EQ(lib.TEST_Loads(), 3);
  EXPECT_EQ(linesWith("virtualdj_library_read_failed").size(), 1u);

  // VirtualDJ finished within the same modification time: the next search reads it.
  writeFile(db, next);
  setModTime(db, 1'700'000'100);
  EXPECT_EQ(titlesOf(lib.Search(query(""))), (std::vector<std::string>{"Kept Song", "Added Song"}));
  EXPECT_EQ(lib.Stats().modTime, util::Time::fromUnix(1'700'000'100));
  const auto loads = lib.TEST_Loads();
  lib.Search(query(""));
  EXPECT_EQ(lib.TEST_Loads(), loads);
}

TEST_F(LibraryTest, AnUnreadableFileAtTheFirstLoadIsTriedAgain) {
  const std::string db = dir_.file("database.xml");
  writeFile(db, "<VirtualDJ_Database><Song FilePath=\"C:\\a.mp3\">");
  setModTime(db, 1'700'000'000);
  Library lib({db}, true, clock_, logger_);
  EXPECT_EQ(lib.Load(), 0);
  EXPECT_TRUE(lib.Stats().loaded);
  EXPECT_EQ(linesWith("virtualdj_library_read_failed").size(), 1u);
  writeFile(db, databaseXml({{"C:\\a.mp3", "Arrived", "", "", ""}}));
  setModTime(db, 1'700'000'000);
  EXPECT_EQ(titlesOf(lib.Search(query(""))), std::vector<std::string>{"Arrived"});
}

TEST_F(LibraryTest, ModificationTimesAreTakenBeforeReading) {
  const std::string db = dir_.file("database.xml");
  writeFile(db, databaseXml({{"C:\\a.mp3", "First", "", "", ""}}));
  setModTime(db, 1'700'000'000);
  Library lib({db}, true, clock_, logger_);
  // VirtualDJ saves between the look at the times and the read.
  lib.TEST_BeforeNextRead([&] {
    writeFile(db, databaseXml({{"C:\\a.mp3", "Second", "", "", ""}}));
    setModTime(db, 1'700'000'050);
  });
  lib.Load();
  EXPECT_EQ(lib.Stats().modTime, util::Time::fromUnix(1'700'000'000));
  // The file is newer than the stamp, so the next search reads it again.
  EXPECT_EQ(titlesOf(lib.Search(query(""))), std::vector<std::string>{"Second"});
  EXPECT_EQ(lib.TEST_Loads(), 2);
  EXPECT_EQ(lib.Stats().modTime, util::Time::fromUnix(1'700'000'050));
}

TEST_F(LibraryTest, ReconfigureReadsTheNewPathsAtTheNextSearch) {
  const std::string a = dir_.file("a.xml");
  const std::string b = dir_.file("b.xml");
  writeFile(a, databaseXml({{"C:\\1.mp3", "From A", "", "", ""}}));
  writeFile(b, databaseXml({{"C:\\2.mp3", "From B", "", "", ""}, {"netsearch://9", "Streamed B", "", "", ""}}));
  setModTime(a, 1'700'000'000);
  setModTime(b, 1'600'000'000);  // older than the first file
  Library lib({a}, true, clock_, logger_);
  lib.Load();
  lib.Reconfigure({b}, false);
  EXPECT_EQ(lib.Paths(), std::vector<std::string>{b});
  // Kept until read again.
  EXPECT_EQ(lib.Stats().tracks, 1);
  EXPECT_EQ(titlesOf(lib.Search(query(""))), std::vector<std::string>{"From B"});
  const auto loads = lib.TEST_Loads();
  lib.Reconfigure({b}, false);  // unchanged: no reload
  lib.Search(query(""));
  EXPECT_EQ(lib.TEST_Loads(), loads);
}

TEST_F(LibraryTest, VerifyStatuses) {
  const std::string here = dir_.file("here.mp3");
  writeFile(here, "x");
  const std::string db = dir_.file("database.xml");
  writeFile(db, databaseXml({{"netsearch://kept", "Kept", "", "", ""}, {"td://other", "Other", "", "", "64"}}));
  auto mapping = [](std::string path) {
    core::TrackMapping m;
    m.FilePath = std::move(path);
    return m;
  };
  Library lib({db}, true, clock_, logger_);
  // Before the first load a streamed mapping cannot be checked; local files can.
  EXPECT_EQ(lib.Verify(mapping("netsearch://kept")), "unverified");
  EXPECT_EQ(lib.Verify(mapping(here)), "valid");
  EXPECT_EQ(lib.Verify(mapping(dir_.file("gone.mp3"))), "missing");
  EXPECT_EQ(lib.Verify(mapping("")), "unverified");
  EXPECT_EQ(lib.Stats().loaded, false);  // verification never loads

  lib.Load();
  EXPECT_EQ(lib.Verify(mapping("netsearch://kept")), "valid");
  EXPECT_EQ(lib.Verify(mapping("td://other")), "valid");
  EXPECT_EQ(lib.Verify(mapping("netsearch://KEPT")), "missing");  // byte for byte
  EXPECT_EQ(lib.Verify(mapping("netsearch://unknown")), "missing");

  Library noStreaming({db}, false, clock_, logger_);
  noStreaming.Load();
  EXPECT_EQ(noStreaming.Verify(mapping("netsearch://kept")), "missing");
}

TEST_F(LibraryTest, ListingReadsAfreshAndLeavesTheCacheAlone) {
  const std::string db = dir_.file("database.xml");
  writeFile(db, "<VirtualDJ_Database>"
                "<Song FilePath=\"C:\\a.mp3\"><Tags Title=\"A\" Genre=\"Pop\" User1=\"x\"/></Song>"
                "<Song FilePath=\"C:\\b.mp3\"><Tags Title=\"B\" Genre=\"Rock\" Year=\"1999\"/><Comment>c</Comment></Song>"
                "<Song FilePath=\"C:\\c.mp3\"><Tags Title=\"C\" Year=\"2001\"/></Song>"
                "</VirtualDJ_Database>");
  setModTime(db, 1'700'000'000);
  Library lib({db}, true, clock_, logger_);
  lib.Load();
  const auto before = lib.Stats();
  writeFile(db, "<VirtualDJ_Database>"
                "<Song FilePath=\"C:\\a.mp3\"><Tags Title=\"A\" Genre=\"Pop\" User1=\"x\"/></Song>"
                "<Song FilePath=\"C:\\b.mp3\"><Tags Title=\"B\" Genre=\"Rock\" Year=\"1999\"/><Comment>c</Comment></Song>"
                "<Song FilePath=\"C:\\c.mp3\"><Tags Title=\"C\" Year=\"2001\"/></Song>"
                "<Song FilePath=\"C:\\d.mp3\"><Tags Title=\"D\"/></Song>"
                "</VirtualDJ_Database>");
  setModTime(db, 1'700'000'000);
  const auto listing = lib.Listing();
  EXPECT_EQ(listing.tracks.size(), 4u);
  const std::vector<core::LibraryField> want = {
      {"genre", "Genre", 2}, {"year", "Year", 2}, {"comment", "Comment", 1}, {"user1", "User 1", 1}};
  EXPECT_EQ(listing.fields, want);
  EXPECT_EQ(lib.Stats().tracks, before.tracks);
  EXPECT_EQ(lib.TEST_Loads(), 1);
}

TEST_F(LibraryTest, DamagedFilesGiveAnEmptyLibraryNotAnError) {
  Library lib({fixturePath("truncated.xml"), fixturePath("not_xml.xml"), fixturePath("no_root.xml")}, true, clock_,
              logger_);
  EXPECT_EQ(lib.Load(), 0);
  EXPECT_TRUE(lib.Search(query("anything")).empty());
  EXPECT_TRUE(lib.Listing().tracks.empty());
  EXPECT_EQ(linesWith("virtualdj_library_read_failed").size(), 3u);
}

TEST_F(LibraryTest, DefaultPathComesFromLocalAppData) {
  Library lib({}, true, clock_, logger_);
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr || *local == '\0') {
    EXPECT_TRUE(lib.Paths().empty());
    EXPECT_EQ(lib.Load(), 0);
  } else {
    ASSERT_EQ(lib.Paths().size(), 1u);
    EXPECT_THAT(lib.Paths()[0], HasSubstr("database.xml"));
  }
  const std::vector<std::string> configured = {"x.xml"};
  EXPECT_EQ(dbPaths(configured), configured);
}

TEST_F(LibraryTest, SearchesDuringReloadsSeeOneWholeList) {
  const std::string db = dir_.file("database.xml");
  auto version = [](int v) {
    std::vector<SongSpec> songs;
    for (int i = 0; i < 50; ++i) songs.push_back({"C:\\" + std::to_string(i) + ".mp3", "V" + std::to_string(v), "", "", ""});
    return databaseXml(songs);
  };
  writeFile(db, version(0));
  setModTime(db, 1'700'000'000);
  Library lib({db}, true, clock_, logger_);
  lib.Load();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> searchers;
  for (int t = 0; t < 3; ++t) {
    searchers.emplace_back([&] {
      while (!stop.load()) {
        const auto results = lib.Search(query("", "", 0, 100));
        if (results.size() != 50) {
          ++torn;
          continue;
        }
        for (const auto& r : results) {
          if (r.Track.Title != results[0].Track.Title) ++torn;
        }
      }
    });
  }
  for (int v = 1; v <= 20; ++v) {
    const std::string tmp = db + ".tmp";
    writeFile(tmp, version(v));
    setModTime(tmp, 1'700'000'000 + v);
    // On Windows a replace can meet the file open in a searcher's reload for a
    // moment: tried again, and never thrown past the searchers (they would never be
    // told to stop, and the test would hang joining them).
    std::error_code ec;
    for (int attempt = 0; attempt < 200; ++attempt) {
      fs::rename(tmp, db, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(ec) << ec.message();
    lib.Search(query("V"));
  }
  stop = true;
  searchers.clear();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(titlesOf(lib.Search(query("", "", 0, 1))), std::vector<std::string>{"V20"});
}

// ---- A generated library ----------------------------------------------------------------------

TEST_F(LibraryTest, AGeneratedLibraryReadsWholeAndFindsItsOwnSongs) {
  const std::string db = dir_.file("database.xml");
  const std::string cmd = std::string("python3 '") + VDJ_FIXTURES_DIR + "/../gen_vdj_library.py' --songs 3000 --seed 3 --out '" +
                          db + "'";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "python3 is not available to generate the library";
  auto parsed = parseDatabaseRich(db);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const auto& tracks = parsed->tracks;
  EXPECT_GT(parsed->skippedForeign, 0);
  EXPECT_EQ(static_cast<std::int64_t>(tracks.size()) + parsed->skippedForeign, 3000);
  std::map<std::string, int> kinds;
  int streamed = 0;
  for (const auto& t : tracks) {
    ++kinds[t.Kind];
    if (t.Streaming) {
      ++streamed;
      EXPECT_THAT(t.FilePath, HasSubstr("://"));
    }
    EXPECT_FALSE(matchStyleLabel(t.Artist).has_value()) << t.Artist;  // every label was taken off
    EXPECT_TRUE(t.BPM == 0 || (t.BPM >= 40 && t.BPM <= 260)) << t.BPM;
  }
  EXPECT_GT(kinds["audio"], 1500);
  EXPECT_GT(kinds["video"], 100);
  EXPECT_GT(kinds["karaoke"], 150);
  EXPECT_GT(streamed, 100);

  // Every tagged song is found by its own title and artist with the top score (its
  // Windows path is no file here, so it may be listed behind the streamed results).
  Library lib({db}, true, clock_, logger_);
  EXPECT_EQ(lib.Load(), static_cast<std::int64_t>(tracks.size()));
  int checked = 0;
  for (std::size_t i = 0; i < tracks.size(); i += 37) {
    const auto& t = tracks[i];
    if (t.Title.empty() || t.Artist.empty()) continue;
    const auto results = lib.Search(query(t.Title, t.Artist, t.DurationSec));
    ASSERT_FALSE(results.empty()) << t.Title;
    double best = results[0].Score;
    for (const auto& r : results) best = std::max(best, r.Score);
    const bool found = std::any_of(results.begin(), results.end(), [&](const core::TrackSearchResult& r) {
      return r.Track.FilePath == t.FilePath && r.Score == best;
    });
    EXPECT_TRUE(found) << t.Title << " / " << t.Artist;
    ++checked;
  }
  EXPECT_GT(checked, 40);
}

}  // namespace
}  // namespace bridge::adapters::virtualdj
