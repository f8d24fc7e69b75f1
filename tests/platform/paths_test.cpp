// Paths between the program's UTF-8 text and the standard library's path type, and
// the modules that keep files, in a folder named the way a DJ's profile may be
// (a user called Zoë, a music folder called Música): every name reaches the system
// exactly, and comes back exactly — the configuration, the log and the queue playlist
// file of continuous play over MIDI.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "adapters/midi/queue.h"
#include "log/sink.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "util/atomic_file.h"
#include "util/error.h"

namespace bridge::platform {
namespace {

namespace fs = std::filesystem;

// The names a user may meet, as UTF-8 text.
const std::vector<std::string> kNames = {
    "plain.json",
    "Zo\xC3\xAB",                            // Latin-1 range
    "M\xC3\xBAsica \xE2\x99\xAB",            // beyond Latin-1
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",  // CJK
    "\xF0\x9F\x8E\xA7 set list",             // outside the basic plane (a surrogate pair in UTF-16)
};

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> seq{0};
    root_ = utf8Path(fs::temp_directory_path()) + "/bellwick paths Zo\xC3\xAB " +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
            std::to_string(seq++);
    ASSERT_FALSE(makeDirs(root_, true));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fsPath(root_), ec);
  }

  // The names the system lists in folder, as UTF-8.
  static std::vector<std::string> listed(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fsPath(folder))) out.push_back(utf8Path(e.path().filename()));
    return out;
  }

  std::string root_;
};

TEST_F(PathsTest, NamesReachTheSystemAndComeBackExactly) {
  for (const auto& name : kNames) {
    const std::string folder = joinPath(root_, "f-" + name);
    ASSERT_FALSE(makeDirs(folder, false)) << name;
    const std::string file = joinPath(folder, name);
    EXPECT_EQ(utf8Path(fsPath(file)), file) << name;
    ASSERT_FALSE(writeNewFile(file, "x", false)) << name;
    // The standard library's own calls find the file under the converted path,
    // and the system lists it under exactly the name given.
    EXPECT_TRUE(fs::is_regular_file(fsPath(file))) << name;
    EXPECT_EQ(fs::file_size(fsPath(file)), 1u) << name;
    EXPECT_EQ(listed(folder), std::vector<std::string>{name});
  }
}

TEST_F(PathsTest, DamagedTextNeverThrows) {
  // Bytes that are not UTF-8 (a cut sequence, a lone continuation byte, an encoded
  // surrogate): the conversion answers something, and never throws.
  for (const std::string& bad : {std::string("a\xC3"), std::string("\x80z"), std::string("\xED\xA0\x80")}) {
    fs::path p;
    EXPECT_NO_THROW(p = fsPath(bad));
    EXPECT_FALSE(p.empty());
    EXPECT_NO_THROW((void)utf8Path(p));
  }
  EXPECT_TRUE(fsPath("").empty());
  EXPECT_EQ(utf8Path(fs::path()), "");
}

TEST_F(PathsTest, WholeFileWritesAndReadsInANonAsciiFolder) {
  const std::string cfg = joinPath(joinPath(root_, "Bellwick"), "Bridge");
  ASSERT_FALSE(makeDirs(cfg, true));
  const std::string path = joinPath(cfg, "config.json");
  for (const std::string body : {"{\"a\":1}", "{\"b\":\"M\xC3\xBAsica\"}"}) {
    auto st = util::writeFileAtomic(path, body);
    ASSERT_TRUE(st) << st.error().message();
    auto got = util::readFile(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, body);
  }
  EXPECT_EQ(listed(cfg), std::vector<std::string>{"config.json"});  // no temporary file left
  auto missing = util::readFile(joinPath(cfg, "pairings.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(util::kNotFound)) << missing.error().message();
  auto folder = util::readFile(cfg);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message().find("is a directory"), std::string::npos) << folder.error().message();
}

TEST_F(PathsTest, TheLogWritesAndRotatesInANonAsciiFolder) {
  auto opened = log::New(root_, false, {.clock = nullptr, .copy = nullptr, .maxBytes = 400});
  ASSERT_TRUE(opened.sink->SelfTest()) << opened.sink->Err();
  EXPECT_EQ(opened.sink->Path(), joinPath(root_, "bridge.log"));
  const std::string record(150, 'x');
  for (int i = 0; i < 8; ++i) opened.sink->Write(record + "\n");
  EXPECT_EQ(opened.sink->Err(), "");
  EXPECT_EQ(opened.sink->Dropped(), 0);
  ASSERT_TRUE(opened.sink->Close());
  for (const char* name : {"bridge.log", "bridge.log.1", "bridge.log.2"}) {
    EXPECT_TRUE(fs::is_regular_file(fsPath(joinPath(root_, name)))) << name;
  }
}

TEST_F(PathsTest, TheQueuePlaylistKeepsNonAsciiSongsAndFolders) {
  // The queue file in a folder named like a DJ's music folder, holding songs whose
  // names are not ASCII: every row is written (each path must name a file), read
  // back byte for byte, and the head removed in place.
  const std::string music = joinPath(root_, "M\xC3\xBAsica");
  ASSERT_FALSE(makeDirs(music, false));
  std::vector<adapters::midi::playlist::Track> rows;
  for (const auto& name : kNames) {
    const std::string song = joinPath(music, name + ".mp3");
    ASSERT_FALSE(writeNewFile(song, "ID3", false)) << name;
    rows.push_back({.Path = song, .Artist = "Beyonc\xC3\xA9", .Title = name, .DurationSec = 200});
  }
  adapters::midi::playlist::Queue queue(joinPath(music, "cola de reproducci\xC3\xB3n.m3u"));
  auto written = queue.Write(rows);
  ASSERT_TRUE(written) << written.error().message();
  auto back = queue.Read();
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ((*back)[i].Path, utf8Path(fsPath(rows[i].Path).lexically_normal())) << i;
  }

  // The row as continuous play loads it: read back from the file.
  auto removed = queue.RemoveHeadIf(back->front());
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  back = queue.Read();
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), rows.size() - 1);
  EXPECT_EQ(back->front().Title, rows[1].Title);
  // Only the songs and the queue file itself: no temporary file left behind.
  EXPECT_EQ(listed(music).size(), rows.size() + 1);
}

}  // namespace
}  // namespace bridge::platform
