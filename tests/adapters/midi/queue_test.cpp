// The queue playlist file on real files in a temporary folder: its exact bytes,
// rows written and read back (hostile names, line breaks, non-ASCII text), files
// other programs wrote, refusals that leave the file as it was, the head removed
// only while it is still the row just loaded, and readers never seeing a torn file.
#include "adapters/midi/queue.h"
#include "platform/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "adapters/midi/text.h"
#include "util/atomic_file.h"

namespace bridge::adapters::midi::playlist {
namespace {

namespace fs = std::filesystem;

class QueueFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "bridge-queue-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir); }

  // An audio file that exists; its absolute path.
  std::string song(const std::string& name) {
    const std::string p = dir + "/music/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "audio";
    return p;
  }
  std::string slurp(const std::string& p) {
    auto s = util::readFile(p);
    return s ? *s : "<" + s.error().message() + ">";
  }

  std::string dir;
};

TEST_F(QueueFile, EmptyListIsTheHeaderAlone) {
  auto bytes = Render({});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string("#EXTM3U\r\n"));
  EXPECT_EQ(bytes->size(), 9u);
}

TEST_F(QueueFile, ExactLinesOfRows) {
  const std::string a = song("lanterncreek.mp3");
  const std::string b = song("Track 01.mp3");
  auto bytes = Render({{a, "The Tin Pilots", "Lantern Creek", "Singer A", 215}, {b, "", "", "", 0}});
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, "#EXTM3U\r\n#EXTBWSINGER:Singer A\r\n#EXTINF:215,Singer A | The Tin Pilots - Lantern Creek\r\n" +
                        a + "\r\n#EXTINF:-1,Track 01\r\n" + b + "\r\n");
}

TEST_F(QueueFile, RowsComeBackAsWritten) {
  struct Case {
    const char* name;
    Track row;     // Path is a file name under music/
    Track wanted;  // what reads back (Path filled in)
  };
  const std::vector<Case> cases = {
      {"plain", {"a.mp3", "Artist", "Title", "", 200}, {"", "Artist", "Title", "", 200}},
      {"unknown length", {"b.mp3", "Artist", "Title", "", 0}, {"", "Artist", "Title", "", 0}},
      {"negative length", {"c.mp3", "Artist", "Title", "", -5}, {"", "Artist", "Title", "", 0}},
      {"file name only", {"Track 01.mp3", "", "", "", 0}, {"", "", "Track 01", "", 0}},
      {"artist only", {"d.mp3", "Solo", "", "", 10}, {"", "", "Solo", "", 10}},
      {"singer with bars", {"e.mp3", "A", "T", "Ann | Bo | Cy", 5}, {"", "A", "T", "Ann Bo Cy", 5}},
      {"singer with bars side by side", {"e2.mp3", "A", "T", "Ann | | Bo", 5}, {"", "A", "T", "Ann Bo", 5}},
      {"breaks in names", {"f.mp3", "Line\r\nBreak", "Two\nLines", "Sing\rer", 7},
       {"", "Line  Break", "Two Lines", "Sing er", 7}},
      {"non-ASCII", {"g \u00e9t\u00e9.mp3", "Bj\u00f6rk", "\u65e5\u672c\u8a9e", "Zo\u00eb", 61},
       {"", "Bj\u00f6rk", "\u65e5\u672c\u8a9e", "Zo\u00eb", 61}},
      {"commas and quotes", {"h.mp3", "Crosby, Stills", "\"Quoted\", too", "", 99},
       {"", "Crosby, Stills", "\"Quoted\", too", "", 99}},
      {"dash in title", {"i.mp3", "Artist", "Title - Live", "", 1}, {"", "Artist", "Title - Live", "", 1}},
      {"hash first", {"#j.mp3", "#Artist", "Title", "", 3}, {"", "#Artist", "Title", "", 3}},
  };
  Queue q(dir + "/out/queue.m3u");
  std::vector<Track> rows, wanted;
  for (const Case& c : cases) {
    Track r = c.row;
    r.Path = song(r.Path);
    Track w = c.wanted;
    w.Path = r.Path;
    rows.push_back(r);
    wanted.push_back(w);
  }
  ASSERT_TRUE(q.Write(rows));
  auto back = q.Read();
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ((*back)[i], wanted[i]) << cases[i].name;
  // Every line ends in CR LF and nothing else breaks a line.
  const std::string text = slurp(q.Path());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      EXPECT_EQ(text[i - 1], '\r') << i;
    }
    if (text[i] == '\r') {
      EXPECT_EQ(text[i + 1], '\n') << i;
    }
  }
  EXPECT_EQ(fs::status(q.Path()).permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(QueueFile, PathsAreWrittenAbsoluteAndClean) {
  song("x.mp3");
  const std::string cwd = fs::current_path().string();
  fs::current_path(dir);
  auto bytes = Render({{" music/./sub/../x.mp3 ", "A", "T", "", 1}});
  fs::current_path(cwd);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_NE(bytes->find("\r\n" + fs::path(dir + "/music/x.mp3").lexically_normal().string() + "\r\n"),
            std::string::npos)
      << *bytes;
}

TEST_F(QueueFile, RefusedRowsLeaveTheFileAsItWas) {
  Queue q(dir + "/queue.m3u");
  ASSERT_TRUE(q.Write({{song("keep.mp3"), "Keep", "Me", "", 100}}));
  const std::string before = slurp(q.Path());
  fs::create_directories(dir + "/folder");
  struct Case {
    Track row;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{dir + "/gone.mp3", "A", "T", "", 1}, "playlist: " + dir + "/gone.mp3: no such file or directory"},
      {{dir + "/folder", "A", "T", "", 1}, "playlist: " + dir + "/folder is a directory"},
      {{"   ", "The Band", "Song", "Sam", 1}, "playlist: \"Sam | The Band - Song\" has no file path"},
  };
  for (const Case& c : cases) {
    auto st = q.Write({{song("ok.mp3"), "", "Fine", "", 1}, c.row});
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(slurp(q.Path()), before);
  }
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(e.path().filename().string().starts_with(".bellwick"));
}

TEST_F(QueueFile, UnwritableFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  fs::create_directories(dir + "/locked");
  fs::permissions(dir + "/locked", fs::perms(0555));
  Queue q(dir + "/locked/queue.m3u");
  auto st = q.Write({{song("a.mp3"), "", "A", "", 1}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("playlist: cannot write to " + dir + "/locked: "))
      << st.error().message();
}

TEST_F(QueueFile, FilesOtherProgramsWrote) {
  const std::string text =
      "\xEF\xBB\xBF#EXTM3U\n"
      "C:\\Music\\bare.mp3\r\n"
      "#EXTINF:abc,Title\r\r\n"
      "C:\\Music\\abc.mp3\n"
      "  #EXTINF: 42 ,Artist - Title - Live  \n"
      "\n"
      "#EXTVLCOPT:something\n"
      "/music/live.mp3\n"
      "#EXTBWSINGER:Kim | Lee\n"
      "#EXTINF:5,Kim Lee | Band - Song\n"
      "  spaced path.mp3  \n"
      "#EXTINF:7,No comma here\n"
      "#EXTINF:8\n"
      "last.mp3";
  auto rows = Parse(text);
  ASSERT_TRUE(rows) << rows.error().message();
  const std::vector<Track> wanted = {
      {"C:\\Music\\bare.mp3", "", "", "", 0},
      {"C:\\Music\\abc.mp3", "", "Title", "", 0},
      {"/music/live.mp3", "Artist", "Title - Live", "", 42},
      {"  spaced path.mp3  ", "Band", "Song", "Kim Lee", 5},
      {"last.mp3", "", "8", "", 0},
  };
  EXPECT_EQ(*rows, wanted);
}

TEST_F(QueueFile, OverlongLineIsRefused) {
  std::string text = "#EXTM3U\r\n#EXTINF:1," + std::string((1 << 20) + 1, 'x') + "\r\nlast.mp3\r\n";
  auto rows = Parse(text);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "playlist: a line is longer than 1 MiB");
  EXPECT_TRUE(Parse("#EXTINF:1," + std::string((1 << 20) - 10, 'x') + "\nok.mp3"));
}

TEST_F(QueueFile, MissingFileIsAnEmptyList) {
  Queue q(dir + "/nothing/here.m3u");
  auto rows = q.Read();
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_TRUE(rows->empty());
}

TEST_F(QueueFile, DefaultPathAndBlankPaths) {
  const char* old = std::getenv("ProgramData");
  const std::string saved = old ? old : "";
  ::setenv("ProgramData", "/pd", 1);
  EXPECT_EQ(DefaultPath(), "/pd/Bellwick/app_queue.m3u");
  EXPECT_EQ(Queue("  ").Path(), "/pd/Bellwick/app_queue.m3u");
  EXPECT_EQ(Queue("rel/q.m3u").Path(), "rel/q.m3u");
  ::setenv("ProgramData", "", 1);
#ifdef _WIN32
  EXPECT_EQ(DefaultPath(), (fs::path("C:\\ProgramData") / "Bellwick" / "app_queue.m3u").string());
#else
  // Never a folder relative to where the Bridge happened to start.
  EXPECT_EQ(DefaultPath(), (fs::path(platform::userConfigDir()) / "Bellwick" / "app_queue.m3u").string());
  EXPECT_TRUE(fs::path(DefaultPath()).is_absolute());
#endif
  if (old) {
    ::setenv("ProgramData", saved.c_str(), 1);
  } else {
    ::unsetenv("ProgramData");
  }
}

TEST_F(QueueFile, HeadIsRemovedOnlyWhileItIsTheRowJustLoaded) {
  Queue q(dir + "/queue.m3u");
  const Track a{song("A.mp3"), "", "A", "", 1}, b{song("B.mp3"), "", "B", "", 1}, c{song("C.mp3"), "", "C", "", 1};
  ASSERT_TRUE(q.Write({a, b, c}));
  // The same file written another way still counts as the same row.
  Track spelled = a;
  spelled.Path = "  " + a.Path.substr(0, a.Path.size() - 5) + "a.MP3 ";
  auto removed = q.RemoveHeadIf(spelled);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(*q.Read(), (std::vector<Track>{b, c}));
  // A newer list was written meanwhile: it stays whole.
  ASSERT_TRUE(q.Write({c, a}));
  removed = q.RemoveHeadIf(b);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(*q.Read(), (std::vector<Track>{c, a}));
}

TEST_F(QueueFile, ReadersNeverSeeATornFile) {
  Queue q(dir + "/queue.m3u");
  std::vector<std::vector<Track>> lists;
  for (int n = 1; n <= 4; ++n) {
    std::vector<Track> rows;
    for (int i = 0; i < n * 20; ++i) rows.push_back({song(std::to_string(i) + ".mp3"), "Artist", "T" + std::to_string(i), "", i + 1});
    lists.push_back(rows);
  }
  ASSERT_TRUE(q.Write(lists[0]));
  std::atomic<bool> bad{false};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 30; ++i) {
        if (!q.Write(lists[static_cast<std::size_t>((w + i) % 4)])) bad = true;
      }
    });
  }
  // A second Queue on the same file reads as the DJ software would, unserialised.
  Queue other(q.Path());
  for (int i = 0; i < 200; ++i) {
    auto rows = (i % 2 ? q : other).Read();
    if (!rows || std::find(lists.begin(), lists.end(), *rows) == lists.end()) bad = true;
  }
  writers.clear();
  EXPECT_FALSE(bad);
}

TEST(MidiText, CompactDurations) {
  using namespace std::chrono;
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {0s, "0s"},           {5s, "5s"},           {312500us, "312.5ms"}, {150s, "2m30s"},
      {200s, "3m20s"},      {65s, "1m5s"},        {120s, "2m0s"},        {3605s, "1h0m5s"},
      {1500ms, "1.5s"},     {-4s, "-4s"},         {15us, "15\u00b5s"},   {7ns, "7ns"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(compactDuration(d), text) << d.count();
}

}  // namespace
}  // namespace bridge::adapters::midi::playlist
