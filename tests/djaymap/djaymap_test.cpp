// The djay mapping file: a whole file compared byte for byte, the control list of
// each configuration read back through an XML parser, text escaping, file names, and
// installs into temporary folders (replacement, failures that keep the older file).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "djaymap/djaymap.h"
#include "util/bytes.h"

namespace bridge::djaymap {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives a test its own folder for the lifetime of the object. Declare it before anything that must
// be gone before the folder is removed, because locals are destroyed in reverse order.
class TempDir {
 public:
  TempDir() {
    // The counter is shared by every instance in the process, so two folders differ in name even
    // if the random part repeats; the random part separates parallel test processes.
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() / ("djaymap-test-" + util::randomHex(6) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing a filesystem error, which must not
    // escape a destructor; a folder that cannot be removed does not fail the test.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Only builds the path. Nothing is created, so tests can name places that do not exist yet.
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

// Binary mode keeps the bytes as they are on disk for exact comparison. A file that cannot be
// opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Restores an environment variable at the end of a test.
class EnvGuard {
 public:
  explicit EnvGuard(std::string name) : name_(std::move(name)) {
    // getenv returns null for an unset variable, and then saved_ stays empty. That keeps "unset"
    // apart from "set to an empty string", so the destructor either unsets the variable or writes
    // the old value back. Create the guard before calling setenv, or it saves the test's value.
    if (const char* v = std::getenv(name_.c_str())) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// One control as read back from the file.
struct Read {
  // note() and cc() fill these fields by position, so the order of the first six is part of their
  // contract. A number left at -1 means the key was absent from the file; the three out fields
  // stay at -1 together when a control has no output block.
  std::string keyPath;
  int channel = -1;
  int data = -1;
  int type = -1;
  std::string controlType;
  bool flipped = false;
  int outChannel = -1;
  int outData = -1;
  int outType = -1;
  bool operator==(const Read&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Read.
// Without it a failed comparison would not show the fields by name.
void PrintTo(const Read& r, std::ostream* os) {
  *os << "{" << r.keyPath << " ch " << r.channel << " data " << r.data << " type " << r.type << " '" << r.controlType
      << "' flipped " << r.flipped << " out " << r.outChannel << "/" << r.outData << "/" << r.outType << "}";
}

// The value element after each key of a plist dict.
std::vector<std::pair<std::string, pugi::xml_node>> entries(pugi::xml_node dict) {
  std::vector<std::pair<std::string, pugi::xml_node>> out;
  // A plist dict is a flat run of key, value, key, value. By default pugixml drops whitespace-only
  // text and comments, so the sibling right after a key is its value element despite the
  // indentation.
  for (pugi::xml_node k = dict.child("key"); k; k = k.next_sibling("key")) {
    out.emplace_back(k.text().as_string(), k.next_sibling());
  }
  return out;
}

struct Parsed {
  std::vector<Read> controls;
  std::string editor;
  std::string endpoint;
  // Starting at -1 keeps a missing key apart from the 0 that the file really holds for version.
  int schemeVersion = -1;
  int version = -1;
  // Holds every top-level key in file order, including ones parse() does not otherwise read, so an
  // extra or moved key shows up in a comparison.
  std::vector<std::string> topKeys;
};

// Reads the file back with an XML parser, as djay would.
Parsed parse(const std::string& content) {
  Parsed p;
  pugi::xml_document doc;
  const auto res = doc.load_buffer(content.data(), content.size());
  // An ASSERT macro cannot be used in a function that returns a value, so a bad document is
  // recorded as a failure and reading goes on.
  EXPECT_TRUE(res) << res.description();
  // Looking up a child of a missing node gives another null node, so a wrong document structure
  // ends in empty loops and default values, not a crash.
  const pugi::xml_node dict = doc.child("plist").child("dict");
  for (const auto& [key, value] : entries(dict)) {
    p.topKeys.push_back(key);
    if (key == "controls") {
      for (pugi::xml_node c = value.child("dict"); c; c = c.next_sibling("dict")) {
        Read r;
        // Keys are matched by name, so their order inside a control does not matter here; only the
        // byte-for-byte test pins it.
        for (const auto& [k, v] : entries(c)) {
          if (k == "keyPath") r.keyPath = v.text().as_string();
          if (k == "midiChannel") r.channel = v.text().as_int();
          if (k == "midiData") r.data = v.text().as_int();
          if (k == "midiMessageType") r.type = v.text().as_int();
          if (k == "controlType") r.controlType = v.text().as_string();
          // A plist boolean is the element itself, <true/> or <false/>, with no text, so the
          // element name is the value. A missing key also reads as false.
          if (k == "flipped") r.flipped = std::string(v.name()) == "true";
          if (k == "output") {
            // The output dict repeats the key names of the control around it. entries() lists
            // direct children only, so these values go to the out fields and never overwrite the
            // control's own.
            for (const auto& [ok, ov] : entries(v)) {
              if (ok == "midiChannel") r.outChannel = ov.text().as_int();
              if (ok == "midiData") r.outData = ov.text().as_int();
              if (ok == "midiMessageType") r.outType = ov.text().as_int();
            }
          }
        }
        p.controls.push_back(r);
      }
    }
    if (key == "editor") p.editor = value.text().as_string();
    if (key == "endpointName") p.endpoint = value.text().as_string();
    if (key == "schemeVersion") p.schemeVersion = value.text().as_int();
    if (key == "version") p.version = value.text().as_int();
  }
  return p;
}

// Expected note control, message type 1. The channel is the zero-based number from the file, not
// the one in Config. A non-negative outData adds an output block with the same channel and type:
// note(k, 0, 16, 100) expects output 0/100/1, while leaving it out expects -1/-1/-1.
Read note(std::string keyPath, int ch, int data, int outData = -1) {
  Read r{std::move(keyPath), ch, data, 1};
  if (outData >= 0) {
    r.outChannel = ch;
    r.outData = outData;
    r.outType = 1;
  }
  return r;
}

// Expected controller entry, message type 3. It never expects an output block, so the out fields
// keep -1.
Read cc(std::string keyPath, int ch, int data, std::string controlType = {}, bool flipped = false) {
  return Read{std::move(keyPath), ch, data, 3, std::move(controlType), flipped};
}

Parsed generated(const Config& cfg) {
  auto content = Generate(cfg);
  EXPECT_TRUE(content.has_value());
  // If generating failed, the empty text makes parse() record a second failure and return
  // defaults, so the calling test still runs on.
  return parse(content.value_or(""));
}

// ---- The file ----------------------------------------------------------------------------------

TEST(DjayMapGenerate, OneDeckByteForByte) {
  // Channel 3 appears as 2 throughout the expected text, since Config counts channels from 1 and
  // the file from 0.
  const Config cfg{.EndpointName = "loopMIDI Port", .DeckCount = 1, .Channel = 3, .Version = "0.5.25",
                   .LibraryControls = true, .FeedbackOutputs = true};
  // The mix of tabs and spaces is part of the comparison: four spaces at the top level, a tab for
  // a control, a tab and four spaces for its keys, two tabs inside an output block. Any change to
  // the layout, the key order or the control order must be made here too.
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>controls</key>\n"
      "    <array>\n"
      "\t<dict>\n"
      "\t    <key>keyPath</key>\n"
      "\t    <string>turntable1.playPause</string>\n"
      "\t    <key>midiChannel</key>\n"
      "\t    <integer>2</integer>\n"
      "\t    <key>midiData</key>\n"
      "\t    <integer>16</integer>\n"
      "\t    <key>midiMessageType</key>\n"
      "\t    <integer>1</integer>\n"
      "\t    <key>output</key>\n"
      "\t    <dict>\n"
      "\t\t<key>midiChannel</key>\n"
      "\t\t<integer>2</integer>\n"
      "\t\t<key>midiData</key>\n"
      "\t\t<integer>100</integer>\n"
      "\t\t<key>midiMessageType</key>\n"
      "\t\t<integer>1</integer>\n"
      "\t    </dict>\n"
      "\t</dict>\n"
      "\t<dict>\n"
      "\t    <key>keyPath</key>\n"
      "\t    <string>turntable1.gotoBeginningAndPause</string>\n"
      "\t    <key>midiChannel</key>\n"
      "\t    <integer>2</integer>\n"
      "\t    <key>midiData</key>\n"
      "\t    <integer>18</integer>\n"
      "\t    <key>midiMessageType</key>\n"
      "\t    <integer>1</integer>\n"
      "\t</dict>\n"
      "\t<dict>\n"
      "\t    <key>keyPath</key>\n"
      "\t    <string>turntable1.speed</string>\n"
      "\t    <key>midiChannel</key>\n"
      "\t    <integer>2</integer>\n"
      "\t    <key>midiData</key>\n"
      "\t    <integer>20</integer>\n"
      "\t    <key>midiMessageType</key>\n"
      "\t    <integer>3</integer>\n"
      "\t</dict>\n"
      "\t<dict>\n"
      "\t    <key>keyPath</key>\n"
      "\t    <string>musicLibrary.libraryRotary</string>\n"
      "\t    <key>midiChannel</key>\n"
      "\t    <integer>2</integer>\n"
      "\t    <key>midiData</key>\n"
      "\t    <integer>24</integer>\n"
      "\t    <key>midiMessageType</key>\n"
      "\t    <integer>3</integer>\n"
      "\t    <key>controlType</key>\n"
      "\t    <string>rotary</string>\n"
      "\t    <key>flipped</key>\n"
      "\t    <true/>\n"
      "\t</dict>\n"
      "\t<dict>\n"
      "\t    <key>keyPath</key>\n"
      "\t    <string>musicLibrary.libraryDown</string>\n"
      "\t    <key>midiChannel</key>\n"
      "\t    <integer>2</integer>\n"
      "\t    <key>midiData</key>\n"
      "\t    <integer>80</integer>\n"
      "\t    <key>midiMessageType</key>\n"
      "\t    <integer>1</integer>\n"
      "\t</dict>\n"
      "\t<dict>\n"
      "\t    <key>keyPath</key>\n"
      "\t    <string>musicLibrary.libraryUp</string>\n"
      "\t    <key>midiChannel</key>\n"
      "\t    <integer>2</integer>\n"
      "\t    <key>midiData</key>\n"
      "\t    <integer>81</integer>\n"
      "\t    <key>midiMessageType</key>\n"
      "\t    <integer>1</integer>\n"
      "\t</dict>\n"
      "\t<dict>\n"
      "\t    <key>keyPath</key>\n"
      "\t    <string>musicLibrary.load1</string>\n"
      "\t    <key>midiChannel</key>\n"
      "\t    <integer>2</integer>\n"
      "\t    <key>midiData</key>\n"
      "\t    <integer>82</integer>\n"
      "\t    <key>midiMessageType</key>\n"
      "\t    <integer>1</integer>\n"
      "\t</dict>\n"
      "\t<dict>\n"
      "\t    <key>keyPath</key>\n"
      "\t    <string>turntable1.song.loadingSuccess</string>\n"
      "\t    <key>midiChannel</key>\n"
      "\t    <integer>2</integer>\n"
      "\t    <key>midiData</key>\n"
      "\t    <integer>120</integer>\n"
      "\t    <key>midiMessageType</key>\n"
      "\t    <integer>1</integer>\n"
      "\t    <key>output</key>\n"
      "\t    <dict>\n"
      "\t\t<key>midiChannel</key>\n"
      "\t\t<integer>2</integer>\n"
      "\t\t<key>midiData</key>\n"
      "\t\t<integer>110</integer>\n"
      "\t\t<key>midiMessageType</key>\n"
      "\t\t<integer>1</integer>\n"
      "\t    </dict>\n"
      "\t</dict>\n"
      "    </array>\n"
      "    <key>editor</key>\n"
      "    <string>Bellwick Bridge-0.5.25</string>\n"
      "    <key>endpointName</key>\n"
      "    <string>loopMIDI Port</string>\n"
      "    <key>schemeVersion</key>\n"
      "    <integer>1</integer>\n"
      "    <key>version</key>\n"
      "    <integer>0</integer>\n"
      "</dict>\n"
      "</plist>\n";
  const auto got = Generate(cfg);
  // Stops the test here, because the next line dereferences the result.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);
}

TEST(DjayMapGenerate, ControlsOfEachConfiguration) {
  // Two decks, channel 1, both switches on: 13 controls, every channel 0.
  const Parsed full = generated(Config{.EndpointName = "Bridge Out", .DeckCount = 2, .Channel = 1, .Version = "1.2.3"});
  // The list is compared in order: three controls for each deck, three shared library controls,
  // then a load and a loading-success control for each deck, so 6 + 3 + 4 = 13. From deck 1 to
  // deck 2 the turntable notes move by 16 (16 to 32, 18 to 34), while speed, load and the output
  // numbers move by 1.
  const std::vector<Read> want = {
      note("turntable1.playPause", 0, 16, 100),
      note("turntable1.gotoBeginningAndPause", 0, 18),
      cc("turntable1.speed", 0, 20),
      note("turntable2.playPause", 0, 32, 101),
      note("turntable2.gotoBeginningAndPause", 0, 34),
      cc("turntable2.speed", 0, 21),
      cc("musicLibrary.libraryRotary", 0, 24, "rotary", true),
      note("musicLibrary.libraryDown", 0, 80),
      note("musicLibrary.libraryUp", 0, 81),
      note("musicLibrary.load1", 0, 82),
      note("turntable1.song.loadingSuccess", 0, 120, 110),
      note("musicLibrary.load2", 0, 83),
      note("turntable2.song.loadingSuccess", 0, 121, 111),
  };
  EXPECT_EQ(full.controls, want);
  EXPECT_EQ(full.topKeys, (std::vector<std::string>{"controls", "editor", "endpointName", "schemeVersion", "version"}));
  EXPECT_EQ(full.editor, "Bellwick Bridge-1.2.3");
  EXPECT_EQ(full.endpoint, "Bridge Out");
  EXPECT_EQ(full.schemeVersion, 1);
  EXPECT_EQ(full.version, 0);

  // Without feedback outputs: no output blocks, no loading-success controls.
  const Parsed quiet = generated(Config{.DeckCount = 2, .Channel = 1, .FeedbackOutputs = false});
  // Eleven controls: the thirteen above less the two loading-success ones. The two playPause
  // controls remain but have lost their outputs.
  const std::vector<Read> wantQuiet = {
      note("turntable1.playPause", 0, 16),
      note("turntable1.gotoBeginningAndPause", 0, 18),
      cc("turntable1.speed", 0, 20),
      note("turntable2.playPause", 0, 32),
      note("turntable2.gotoBeginningAndPause", 0, 34),
      cc("turntable2.speed", 0, 21),
      cc("musicLibrary.libraryRotary", 0, 24, "rotary", true),
      note("musicLibrary.libraryDown", 0, 80),
      note("musicLibrary.libraryUp", 0, 81),
      note("musicLibrary.load1", 0, 82),
      note("musicLibrary.load2", 0, 83),
  };
  EXPECT_EQ(quiet.controls, wantQuiet);

  // Without library controls only the turntable controls (with their play indicators).
  const Parsed decksOnly = generated(Config{.DeckCount = 2, .Channel = 1, .LibraryControls = false});
  // Three controls for each of two decks. The check must stop the test on a mismatch because the
  // next line indexes the list; index 3 is the first control of deck 2.
  ASSERT_EQ(decksOnly.controls.size(), 6u);
  EXPECT_EQ(decksOnly.controls[3], note("turntable2.playPause", 0, 32, 101));
  // Empty endpoint and version.
  EXPECT_EQ(decksOnly.endpoint, "Bellwick");
  // An empty version is written as "dev", just as an empty endpoint is written as "Bellwick".
  EXPECT_EQ(decksOnly.editor, "Bellwick Bridge-dev");
}

TEST(DjayMapGenerate, ChannelsAndDeckCounts) {
  struct Case {
    int channel;
    int written;
  };
  // Channels 1 to 16 are written one lower, so 10 becomes 9. The values outside that range (0, 17,
  // -4) all fall back to channel 1, written as 0, and are not clamped to the nearest end: 17 does
  // not become 15.
  for (const auto& c : std::vector<Case>{{1, 0}, {10, 9}, {16, 15}, {0, 0}, {17, 0}, {-4, 0}}) {
    SCOPED_TRACE(c.channel);
    const Parsed p = generated(Config{.DeckCount = 1, .Channel = c.channel});
    for (const Read& r : p.controls) {
      EXPECT_EQ(r.channel, c.written) << r.keyPath;
      // A control without an output block has -1 here and is skipped; where there is an output it
      // must use the same channel as the control.
      if (r.outChannel >= 0) {
        EXPECT_EQ(r.outChannel, c.written) << r.keyPath;
      }
    }
  }
  struct Decks {
    int given;
    int decks;
  };
  // Counts above 4 are cut to 4, but zero and negative counts become 2, not 1.
  for (const auto& d : std::vector<Decks>{{6, 4}, {4, 4}, {3, 3}, {1, 1}, {0, 2}, {-1, 2}}) {
    SCOPED_TRACE(d.given);
    EXPECT_EQ(deckCountOf(d.given), d.decks);
    const Parsed p = generated(Config{.DeckCount = d.given, .Channel = 1});
    // Three turntable controls per deck, three shared library controls, then load and
    // loading-success per deck. Six decks are cut to four: 12 + 3 + 8 = 23. A count of 0 becomes
    // two decks: 6 + 3 + 4 = 13.
    EXPECT_EQ(p.controls.size(), static_cast<std::size_t>(3 * d.decks + 3 + 2 * d.decks));
    // Index of the last deck's first control: with 3 decks it is 6, after the three controls each
    // of decks 1 and 2.
    EXPECT_EQ(p.controls[static_cast<std::size_t>(3 * d.decks - 3)].keyPath,
              "turntable" + std::to_string(d.decks) + ".playPause");
    EXPECT_EQ(p.controls.back().keyPath, "turntable" + std::to_string(d.decks) + ".song.loadingSuccess");
    // Loading-success outputs start at 110 for deck 1, so deck 4 answers on 113.
    EXPECT_EQ(p.controls.back().outData, 109 + d.decks);
  }
}

TEST(DjayMapGenerate, TextsAreEscaped) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Quotes, tabs and line breaks become numeric references; a bare carriage return would otherwise
  // be read back as a line feed by an XML parser. Characters XML does not allow become U+FFFD.
  // Broken UTF-8 gives one U+FFFD per bad byte: three for the encoded surrogate, two for the
  // overlong form. The explicit length 9 keeps the text after the embedded NUL, and the literal is
  // split before "bell" because "be" would be read as more hex digits.
  const std::vector<Case> cases = {
      {"Port & Co", "Port &amp; Co"},
      {"<a>", "&lt;a&gt;"},
      {"say \"hi\" 'there'", "say &#34;hi&#34; &#39;there&#39;"},
      {"tab\tline\ncr\r", "tab&#x9;line&#xA;cr&#xD;"},
      {"Crème ♫ 🎵", "Crème ♫ 🎵"},
      {std::string("nul\0bell\x07", 9), "nul\xEF\xBF\xBD" "bell\xEF\xBF\xBD"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xC3", "cut \xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},  // U+FFFE is not allowed in XML
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeText(c.in), c.want);
  }
  // In the file, the escaped endpoint reads back as the original.
  const Parsed p = generated(Config{.EndpointName = "A&B <Port> \"1\"", .Version = "2.0 'beta'"});
  EXPECT_EQ(p.endpoint, "A&B <Port> \"1\"");
  EXPECT_EQ(p.editor, "Bellwick Bridge-2.0 'beta'");
  const auto raw = Generate(Config{.EndpointName = "A&B"});
  // Checks the raw text, since the parser decodes the reference and so cannot show how the
  // ampersand was written.
  EXPECT_THAT(*raw, HasSubstr("    <string>A&amp;B</string>\n"));
}

// ---- File names and folders --------------------------------------------------------------------

TEST(DjayMapFiles, FileNames) {
  struct Case {
    std::string name;
    std::string want;
  };
  // Blanks at either end are trimmed first, and a name with nothing left becomes "Bellwick".
  // Inside the name, control characters and each of the nine characters in the raw string turn
  // into one underscore apiece. Dots are kept, but with the slashes replaced "../../etc/passwd" is
  // a single file name and cannot lead out of the folder. Non-ASCII letters stay.
  const std::vector<Case> cases = {
      {"loopMIDI Port", "loopMIDI Port.djayMidiMapping"},
      {"  Bridge Out\t", "Bridge Out.djayMidiMapping"},
      {"", "Bellwick.djayMidiMapping"},
      {"    ", "Bellwick.djayMidiMapping"},
      {"a/b:c", "a_b_c.djayMidiMapping"},
      {R"(\/:*?"<>|)", "_________.djayMidiMapping"},
      {"../../etc/passwd", ".._.._etc_passwd.djayMidiMapping"},
      {std::string("tab\there\x01", 9), "tab_here_.djayMidiMapping"},
      {"Crème Port", "Crème Port.djayMidiMapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileName(c.name), c.want);
  }
}

TEST(DjayMapFiles, UserMappingFolder) {
  const auto dir = UserMappingDirIn("/home/dj");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, "/home/dj/Music/djay/MIDI Mappings");
  const auto none = UserMappingDirIn("");
  ASSERT_FALSE(none.has_value());
  // Only the start of the message is fixed here; callers can tell this case by its code,
  // kErrNoHome, without reading the text.
  EXPECT_THAT(none.error().message(), StartsWith("djaymap: cannot locate the home directory: "));
  EXPECT_TRUE(none.error().is(kErrNoHome));

  // Must come before setenv so that the real HOME is what gets restored.
  EnvGuard home("HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(UserMappingDir().value_or(""), "/home/someone/Music/djay/MIDI Mappings");
}

// ---- Installing --------------------------------------------------------------------------------

TEST(DjayMapInstall, WritesTheNormalisedFileAndReplacesAnOlderOne) {
  TempDir tmp;
  // None of these nested folders exist yet, so InstallIn has to create the whole chain.
  const std::string dir = tmp.file("home/Music/djay/MIDI Mappings");
  // A mapping that is not there still reports the path where it would be, with installed set to
  // false.
  EXPECT_EQ(InstalledIn(dir, "Bridge Out"), (MappingFile{false, dir + "/Bridge Out.djayMidiMapping"}));

  // Every field but the endpoint needs correcting, so the file can match only if the settings are
  // normalised before they are written.
  const Config cfg{.EndpointName = "Bridge Out", .DeckCount = 9, .Channel = 0, .Version = ""};
  const auto path = InstallIn(dir, cfg);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, dir + "/Bridge Out.djayMidiMapping");
  const Config normal = normalizedForInstall(cfg);
  // 9 decks become 4, channel 0 becomes 1 and the empty version becomes "dev", the same rules
  // Generate applies.
  EXPECT_EQ(normal, (Config{.EndpointName = "Bridge Out", .DeckCount = 4, .Channel = 1, .Version = "dev"}));
  EXPECT_EQ(readFile(*path), Generate(normal).value());
  // The blanks are trimmed as for the file name, so the lookup finds the same file.
  EXPECT_EQ(InstalledIn(dir, " Bridge Out "), (MappingFile{true, *path}));

  // Installed again with other settings: replaced whole; no temporary file left.
  const auto again = InstallIn(dir, Config{.EndpointName = "Bridge Out", .DeckCount = 1, .Channel = 2, .Version = "9"});
  ASSERT_TRUE(again.has_value());
  const Parsed p = parse(readFile(*again));
  // One deck gives 3 + 3 + 2 = 8 controls, against 23 in the first install, so leftovers of the
  // longer file would show.
  EXPECT_EQ(p.controls.size(), 8u);
  EXPECT_EQ(p.controls.front().channel, 1);
  std::vector<std::string> names;
  // The iterator lists in no fixed order, which does not matter while exactly one entry is
  // expected. Keep this before the next install, which puts a second file in the folder.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Bridge Out.djayMidiMapping"});

  // An empty endpoint installs Bellwick.djayMidiMapping.
  const auto unnamed = InstallIn(dir, Config{});
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(*unnamed, dir + "/Bellwick.djayMidiMapping");
  EXPECT_TRUE(InstalledIn(dir, "").installed);
  // An empty folder gives a default MappingFile: nothing installed, and no path made up from the
  // name.
  EXPECT_EQ(InstalledIn("", "x"), MappingFile{});
}

TEST(DjayMapInstall, FailuresKeepTheOlderFile) {
  TempDir tmp;
  // A file where the folder belongs.
  const std::string blocked = tmp.file("blocked");
  { std::ofstream(blocked) << "not a folder"; }
  // A folder cannot be created below a regular file, so this fails before anything is written.
  const auto notDir = InstallIn(blocked + "/MIDI Mappings", Config{});
  ASSERT_FALSE(notDir.has_value());
  EXPECT_THAT(notDir.error().message(), StartsWith("djaymap: cannot create " + blocked + "/MIDI Mappings: "));

  // The mapping's place taken by a folder: the rename fails, the temporary file goes.
  const std::string dir = tmp.file("mappings");
  // A file cannot be renamed over a folder, so writing the temporary file works and only the last
  // step fails.
  fs::create_directories(dir + "/Port.djayMidiMapping/inside");
  const auto replaced = InstallIn(dir, Config{.EndpointName = "Port"});
  ASSERT_FALSE(replaced.has_value());
  EXPECT_THAT(replaced.error().message(), StartsWith("djaymap: cannot replace " + dir + "/Port.djayMidiMapping: "));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Only the blocking folder is left, which shows that the temporary file was removed after the
  // failed rename.
  EXPECT_EQ(names, std::vector<std::string>{"Port.djayMidiMapping"});

  // A folder that takes no new files: the older mapping stays as it was.
  const std::string ok = tmp.file("ok");
  ASSERT_TRUE(InstallIn(ok, Config{.EndpointName = "Port", .DeckCount = 1}).has_value());
  const std::string before = readFile(ok + "/Port.djayMidiMapping");
  // On Linux this folder exists but refuses new files even to root, so the folder step passes and
  // the failure comes from writing. A folder with its write permission removed would not stop a
  // test run as root.
  const auto unwritable = InstallIn("/proc/self", Config{.EndpointName = "Port"});
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_THAT(unwritable.error().message(), StartsWith("djaymap: cannot write to /proc/self: "));
  EXPECT_EQ(readFile(ok + "/Port.djayMidiMapping"), before);
}

TEST(DjayMapInstall, IntoTheHomeFolder) {
  TempDir tmp;
  // Declared after the temporary folder, so HOME is put back before that folder is deleted.
  EnvGuard home("HOME");
  ::setenv("HOME", tmp.path().c_str(), 1);
  // Asked before Install, when the mapping folder itself does not exist; that counts as not
  // installed.
  EXPECT_FALSE(Installed("loopMIDI Port").installed);
  const auto path = Install(Config{.EndpointName = "loopMIDI Port", .DeckCount = 2, .Channel = 1, .Version = "0.5.25"});
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, tmp.path() + "/Music/djay/MIDI Mappings/loopMIDI Port.djayMidiMapping");
  // Both calls find the folder through HOME, so the lookup has to return the very path that
  // Install reported.
  EXPECT_EQ(Installed("loopMIDI Port"), (MappingFile{true, *path}));
  EXPECT_EQ(parse(readFile(*path)).controls.size(), 13u);
}

}  // namespace
}  // namespace bridge::djaymap
