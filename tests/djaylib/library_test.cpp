// The library on databases written by the sqlite3 program: the track cache and its
// refresh rules (signature, 5 s after a failed read, path changes), search,
// verification and the listing as tables of cases, playlists, and the load-history
// watch with its explicit baseline, paced by hand instead of by the clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "djaylib/fixture.h"
#include "log/capture.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace bridge::djaylib {
namespace {

using namespace testing;  // NOLINT: the fixture helpers
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// ---- Helpers -----------------------------------------------------------------------------------

std::string rows(const std::vector<LocalTrack>& tracks, const std::vector<HistoryRow>& history = {}) {
  std::string sql;
  for (const auto& t : tracks) sql += insertTrack(t);
  for (const auto& h : history) sql += insertHistory(h);
  return sql;
}

// A library database with the tracks and history rows.
void writeLibrary(const std::string& db, const std::vector<LocalTrack>& tracks,
                  const std::vector<HistoryRow>& history = {}) {
  runSqlite(db, kSchema + "BEGIN;\n" + rows(tracks, history) + "COMMIT;\n");
}

// Adds rows in one transaction and gives the file a new modification time, so that its
// signature changes even within one clock tick.
void addRows(const std::string& db, const std::string& sql) {
  static std::int64_t stamp = 1'700'000'000;
  runSqlite(db, "BEGIN;\n" + sql + "COMMIT;\n");
  setModTime(db, ++stamp);
}

HistoryRow load(std::string id, std::string track, double startTime) {
  std::string title = "Title of " + track;
  return HistoryRow{.id = std::move(id), .trackUUID = std::move(track), .title = std::move(title),
                    .startTime = startTime};
}

std::vector<std::string> idsOf(const std::vector<LoadEvent>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.ID);
  return ids;
}

std::vector<std::string> uuidsOf(const std::vector<core::TrackSearchResult>& results) {
  std::vector<std::string> ids;
  for (const auto& r : results) ids.push_back(r.Mapping.SoftwareTrackID);
  return ids;
}

std::vector<double> scoresOf(const std::vector<core::TrackSearchResult>& results) {
  std::vector<double> s;
  for (const auto& r : results) s.push_back(r.Score);
  return s;
}

// Paces the history checks by hand on the calling thread: each wait runs the next step
// (a change to the database, a new path) and returns; with no steps left the wait
// ends as an ended token would.
class Steps {
 public:
  PollWait wait() {
    return [this](const util::Context&, std::chrono::milliseconds d) {
      EXPECT_EQ(d, 120ms);
      ++waits_;
      if (next_ >= steps_.size()) return false;
      steps_[next_++]();
      return true;
    };
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  int waits() const { return waits_; }

 private:
  std::vector<std::function<void()>> steps_;
  std::size_t next_ = 0;
  int waits_ = 0;
};

// Paces a watch on another thread: each wait blocks until the test lets it go (or the
// token ends), and the test can wait until the watch is waiting again.
class Ticker {
 public:
  PollWait wait() {
    return [this](const util::Context& ctx, std::chrono::milliseconds) {
      util::MutexLock lock(mu_);
      const int mine = ++waits_;
      cv_.notifyAll();
      return cv_.wait(lock, ctx.stopToken(), [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return released_ >= mine; });
    };
  }
  // Blocks until n waits have begun (false after 20 s: the watch is stuck).
  bool awaitWaits(int n) {
    util::MutexLock lock(mu_);
    return cv_.waitFor(lock, 20s, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return waits_ >= n; });
  }
  // Lets every wait begun so far return.
  void release() {
    util::MutexLock lock(mu_);
    released_ = waits_;
    cv_.notifyAll();
  }

 private:
  util::Mutex mu_;
  util::CondVar cv_;
  int waits_ GUARDED_BY(mu_) = 0;
  int released_ GUARDED_BY(mu_) = 0;
};

class DjayLibraryTest : public ::testing::Test {
 protected:
  DjayLibraryTest()
      : capture_(std::make_shared<log::logtest::Capture>()),
        logger_(capture_, nullptr, log::Level::Debug, std::make_shared<util::ManualClock>()) {}

  std::unique_ptr<Library> make(const std::string& path, PollWait wait = {}) {
    LibraryOptions o;
    o.clock = clock_;
    o.logger = logger_;
    o.defaultPath = [] { return std::string(); };
    o.pollWait = std::move(wait);
    return std::make_unique<Library>(path, std::move(o));
  }

  std::vector<std::string> linesWith(const std::string& msg) const {
    std::vector<std::string> out;
    for (const auto& l : capture_->lines()) {
      if (l.find("\"msg\":\"" + msg + "\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  TempDir dir_;
  std::string db_ = dir_.file("MediaLibrary.db");
  std::shared_ptr<log::logtest::Capture> capture_;
  log::Logger logger_;
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
};

const std::vector<LocalTrack> kThree = {
    {"u-1", "Harbour Lights", "Lola Fairweather", "file:///C:/Music/Harbour%20Lights.mp3", 241},
    {"u-2", "Tidewater", "Lola Fairweather", "file:///C:/Music/Tidewater.mp3", 199.5},
    {"u-3", "Midnight", "The Tides", "file:///C:/Music/Midnight.mp3", 203},
};

// ---- Queries on a list of tracks ---------------------------------------------------------------

Track T(std::string uuid, std::string title, std::string artist, double duration, std::string path = {},
        double bpm = 0) {
  Track t;
  t.UUID = std::move(uuid);
  t.Title = std::move(title);
  t.Artist = std::move(artist);
  t.DurationSec = duration;
  t.Path = path.empty() ? "C:\\Music\\" + t.UUID + ".mp3" : std::move(path);
  t.BPM = bpm;
  return t;
}

TEST(DjayTrackIndex, SearchMatchesTitlesAndArtistsAndScores) {
  const TrackIndex index({
      T("u-1", "Harbour Lights", "Lola Fairweather", 199.4),
      T("u-2", "Harbour Lights (Extended Mix)", "Lola Fairweather", 420),
      T("u-3", "Harbour Lights", "Someone Else", 240),
      T("u-4", "Midnight", "Lola Fairweather & The Tides", 203.5),
      T("u-5", "Lola", "Nobody", 200),
      T("u-6", "Unrelated", "Nobody", 200),
  });
  struct Case {
    std::string name;
    std::string title;
    std::string artist;
    double duration;
    std::int64_t limit;
    std::vector<std::string> want;
    std::vector<double> scores;
  };
  const std::vector<Case> cases = {
      // Title equal 3, artist equal 2, duration 1 s off 1.
      {"title, artist and near duration", "Harbour Lights (Official Video)", "LOLA FAIRWEATHER", 200, 0,
       {"u-1", "u-2", "u-3", "u-4"}, {6, 3.5, 3, 1.5}},
      // Two songs of one title: the artist tells them apart.
      {"same title, the artist decides", "Harbour Lights", "Someone Else", 0, 0, {"u-3", "u-1", "u-2"}, {5, 3, 1.5}},
      // An artist-only query finds the artist's tracks, not titles naming the artist.
      {"artist only", "", "Lola Fairweather", 0, 0, {"u-1", "u-2", "u-4"}, {2, 2, 1}},
      {"artist contained", "", "tides", 0, 0, {"u-4"}, {1}},
      {"title naming an artist finds the title", "Lola", "", 0, 0, {"u-5"}, {3}},
      {"duration 2 to 5 s off earns half", "Midnight", "", 200, 0, {"u-4"}, {3.5}},
      {"nothing matches", "Sunrise", "Nobody Else", 0, 0, {}, {}},
      {"empty query keeps all, durations rank", "", "", 200, 0, {"u-1", "u-5", "u-6", "u-4", "u-2", "u-3"},
       {1, 1, 1, 0.5, 0, 0}},
      {"limit", "", "", 0, 2, {"u-1", "u-2"}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto results = index.Search(c.title, c.artist, c.duration, c.limit, util::Time());
    EXPECT_EQ(uuidsOf(results), c.want);
    EXPECT_EQ(scoresOf(results), c.scores);
  }
}

TEST(DjayTrackIndex, DurationBandsLimitAndResultRecords) {
  std::vector<Track> many;
  for (int i = 0; i < 30; ++i) many.push_back(T("m-" + std::to_string(i), "Song " + std::to_string(i), "", 0));
  const TrackIndex big(std::move(many));
  const auto all = big.Search("", "", 0, 0, util::Time());
  EXPECT_EQ(all.size(), 25u);
  for (const auto& r : all) EXPECT_EQ(r.Score, 0);
  EXPECT_EQ(big.Search("", "", 0, -3, util::Time()).size(), 25u);
  EXPECT_EQ(big.Search("song", "", 0, 30, util::Time()).size(), 30u);

  const TrackIndex bands({T("a", "X", "", 202), T("b", "X", "", 205), T("c", "X", "", 205.01), T("d", "X", "", 0)});
  const auto r = bands.Search("x", "", 200, 0, util::Time());
  EXPECT_EQ(uuidsOf(r), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(scoresOf(r), (std::vector<double>{4, 3.5, 3, 3}));

  const util::Time now = util::Time::fromUnix(1'700'000'123);
  const TrackIndex one({T("u-9", "Harbour Lights", "Lola", 199.5, R"(C:\Music\h.mp3)", 124.56)});
  const auto res = one.Search("harbour", "", 0, 0, now);
  ASSERT_EQ(res.size(), 1u);
  core::Track wantTrack;
  wantTrack.Title = "Harbour Lights";
  wantTrack.Artist = "Lola";
  wantTrack.DurationSec = 200;
  wantTrack.FilePath = R"(C:\Music\h.mp3)";
  wantTrack.BPM = 124.6;
  EXPECT_EQ(res[0].Track, wantTrack);
  core::TrackMapping wantMapping;
  wantMapping.Adapter = "midi";
  wantMapping.AdapterVersion = "0.1.0";
  wantMapping.SoftwareTrackID = "u-9";
  wantMapping.FilePath = R"(C:\Music\h.mp3)";
  wantMapping.Title = "Harbour Lights";
  wantMapping.Artist = "Lola";
  wantMapping.DurationSec = 200;
  wantMapping.LastVerified = now;
  wantMapping.Status = "valid";
  EXPECT_EQ(res[0].Mapping, wantMapping);
  EXPECT_EQ(roundDurationSec(-0.5), -1);
  EXPECT_EQ(roundDurationSec(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(roundBPM(std::numeric_limits<double>::infinity()), 0);
}

TEST(DjayTrackIndex, VerifyByUUIDOrPath) {
  const TrackIndex index({T("ABC", "a", "", 1, R"(C:\Music\A.mp3)"), T("DEF", "b", "", 1, R"(C:\Music\B.mp3)"),
                          T("GHI", "streamed", "", 1, "")});
  struct Case {
    std::string name;
    std::string id;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"id with spaces around it", "  ABC ", "", "valid"},
      {"path in another case and slash direction", "", "c:/music/a.mp3", "valid"},
      {"unknown id, known path", "ZZZ", R"(C:\Music\B.mp3)", "valid"},
      {"unknown id and path", "ZZZ", R"(C:\Music\Z.mp3)", "missing"},
      {"id in another case", "abc", "", "missing"},
      {"nothing to go by", "", "", "missing"},
      {"blank path matches no streaming track", "", "   ", "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::TrackMapping m;
    m.SoftwareTrackID = c.id;
    m.FilePath = c.path;
    EXPECT_EQ(index.Verify(m), c.want);
  }
  core::TrackMapping any;
  any.SoftwareTrackID = "ABC";
  EXPECT_EQ(TrackIndex({}).Verify(any), "unverified");
  EXPECT_EQ(index.Find("DEF")->Title, "b");
  EXPECT_EQ(index.Find("nope"), nullptr);
}

TEST(DjayTrackIndex, Listing) {
  Track stream = T("s", "Streamed", "", 180.6, "", 0);
  stream.Path.clear();
  stream.StreamURI = "spotify:track:x";
  const TrackIndex index({T("a", "Audio", "Artist", 199.5, R"(C:\Music\a.mp3)", 127.96),
                          T("v", "Clip", "", 60, R"(C:\Video\clip.MP4)"), T("o", "", "", 1, R"(C:\Music\noext)"),
                          stream});
  const core::LibraryListing l = index.Listing();
  ASSERT_EQ(l.tracks.size(), 4u);
  EXPECT_EQ(l.tracks[0].DurationSec, 200);
  EXPECT_DOUBLE_EQ(l.tracks[0].BPM, 128.0);
  EXPECT_EQ(l.tracks[0].Kind, "audio");
  EXPECT_EQ(l.tracks[1].Kind, "video");
  EXPECT_EQ(l.tracks[2].Kind, "other");
  EXPECT_EQ(l.tracks[3].Kind, "audio");
  EXPECT_TRUE(l.tracks[3].Streaming);
  EXPECT_FALSE(l.tracks[0].Streaming);
  EXPECT_EQ(l.fields, (std::vector<core::LibraryField>{{"title", "Title", 3}, {"artist", "Artist", 1}}));
  // Without any artist only the title field is listed.
  EXPECT_EQ(TrackIndex({T("x", "X", "", 1)}).Listing().fields,
            (std::vector<core::LibraryField>{{"title", "Title", 1}}));
}

// ---- The track cache ---------------------------------------------------------------------------

TEST_F(DjayLibraryTest, LoadsOnFirstUseAndServesEveryQuery) {
  writeLibrary(db_, kThree);
  auto lib = make(db_);
  EXPECT_EQ(lib->Path(), db_);
  EXPECT_FALSE(lib->Available());  // nothing read yet
  EXPECT_EQ(lib->Count(), 0);
  EXPECT_EQ(lib->TEST_Loads(), 0);

  const auto results = lib->Search("Harbour Lights", "Lola Fairweather", 241, 0);
  ASSERT_EQ(uuidsOf(results), (std::vector<std::string>{"u-1", "u-2"}));
  EXPECT_EQ(results[0].Score, 6);
  EXPECT_EQ(results[0].Mapping.LastVerified, clock_->now());
  EXPECT_TRUE(lib->Available());
  EXPECT_EQ(lib->Count(), 3);
  EXPECT_FALSE(lib->Err().has_value());

  core::TrackSearchQuery q;
  q.Artist = "the tides";
  EXPECT_EQ(uuidsOf(lib->Search(q)), (std::vector<std::string>{"u-3"}));
  core::TrackMapping m;
  m.FilePath = "c:\\music\\TIDEWATER.mp3";
  EXPECT_EQ(lib->Verify(m), "valid");
  EXPECT_EQ(lib->LibraryTracks().tracks.size(), 3u);
  EXPECT_EQ(lib->PathFor("u-3"), R"(C:\Music\Midnight.mp3)");
  EXPECT_EQ(lib->PathFor("u-404"), "");

  // One read served all of it; the first load is logged.
  EXPECT_EQ(lib->TEST_Loads(), 1);
  ASSERT_EQ(linesWith("djay_library_loaded").size(), 1u);
  EXPECT_THAT(linesWith("djay_library_loaded")[0], HasSubstr("\"level\":\"INFO\""));
  EXPECT_THAT(linesWith("djay_library_loaded")[0], HasSubstr("\"tracks\":3"));
}

TEST_F(DjayLibraryTest, ReadAgainOnlyWhenTheFileOrItsLogChanges) {
  writeLibrary(db_, kThree);
  auto lib = make(db_);
  ASSERT_TRUE(lib->Ensure().has_value());
  // Unchanged: no read, however much time passes.
  clock_->advance(std::chrono::hours(2));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lib->Ensure().has_value());
  EXPECT_EQ(lib->TEST_Loads(), 1);

  // The main file changes.
  addRows(db_, insertTrack({"u-4", "Added", "New", "file:///C:/Music/added.mp3", 100}));
  EXPECT_EQ(uuidsOf(lib->Search("Added", "", 0, 0)), (std::vector<std::string>{"u-4"}));
  EXPECT_EQ(lib->TEST_Loads(), 2);

  // djay writes through its write-ahead log: once the file is in that mode, the main
  // file stays as it was.
  writeInWal(db_, "SELECT 1;");
  ASSERT_TRUE(lib->Ensure().has_value());
  EXPECT_EQ(lib->TEST_Loads(), 3);
  const std::string mainSig = freshness(db_);
  writeInWal(db_, insertTrack({"u-5", "From the log", "New", "file:///C:/Music/log.mp3", 100}));
  ASSERT_EQ(freshness(db_), mainSig);
  EXPECT_EQ(uuidsOf(lib->Search("From the log", "", 0, 0)), (std::vector<std::string>{"u-5"}));
  EXPECT_EQ(lib->TEST_Loads(), 4);
  EXPECT_EQ(lib->Count(), 5);
  // Re-reads of a library in use are logged at the debug level.
  EXPECT_THAT(linesWith("djay_library_loaded").back(), HasSubstr("\"level\":\"DEBUG\""));
}

TEST_F(DjayLibraryTest, AFailedReadKeepsThePreviousTracksAndIsRetriedAfterFiveSeconds) {
  struct Case {
    std::string name;
    std::function<void(const std::string& db)> spoil;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"damaged", [](const std::string& db) { writeFile(db, std::string(4096, '\x5a')); },
       "sqlite: not a SQLite database"},
      {"cut short",
       [](const std::string& db) {
         const std::string bytes = readFile(db);
         writeFile(db, bytes.substr(0, bytes.size() / 2));
       },
       "sqlite: malformed database page"},
      {"a write in progress", [](const std::string& db) { startHotJournal(db); },
       "sqlite: a write is in progress (hot journal present)"},
      {"table gone", [](const std::string& db) { runSqlite(db, "DROP TABLE database2;"); },
       "sqlite: table not found: database2"},
      {"file gone", [](const std::string& db) { fs::remove(db); }, "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir.file("MediaLibrary.db");
    std::vector<LocalTrack> tracks;
    for (int i = 1; i <= 60; ++i) {
      tracks.push_back({"u-" + std::to_string(i), "Song " + std::to_string(i), "Band",
                        "file:///C:/Music/" + std::to_string(i) + ".mp3", 100.0 + i});
    }
    writeLibrary(db, tracks);
    auto lib = make(db);
    ASSERT_TRUE(lib->Ensure().has_value());

    c.spoil(db);
    if (fs::exists(db)) setModTime(db, 1'800'000'000);
    const auto st = lib->Ensure();
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr(c.wantError));
    ASSERT_TRUE(lib->Err().has_value());
    EXPECT_EQ(lib->Err()->message(), st.error().message());
    const std::int64_t loads = lib->TEST_Loads();
    // The previous tracks answer every query.
    EXPECT_TRUE(lib->Available());
    EXPECT_EQ(lib->Search("song 60", "", 0, 0).size(), 1u);
    core::TrackMapping m;
    m.SoftwareTrackID = "u-7";
    EXPECT_EQ(lib->Verify(m), "valid");
    EXPECT_EQ(lib->PathFor("u-7"), R"(C:\Music\7.mp3)");

    // Repaired at once: still the old error until 5 s have passed, and no read.
    fs::remove(db + "-journal");
    fs::remove(db);
    writeLibrary(db, {{"u-r", "Repaired", "", "file:///C:/r.mp3", 1}});
    setModTime(db, 1'800'000'100);
    clock_->advance(4900ms);
    EXPECT_FALSE(lib->Ensure().has_value());
    EXPECT_EQ(lib->TEST_Loads(), loads);
    clock_->advance(100ms);
    EXPECT_TRUE(lib->Ensure().has_value());
    EXPECT_EQ(lib->TEST_Loads(), loads + 1);
    EXPECT_FALSE(lib->Err().has_value());
    EXPECT_EQ(lib->Count(), 1);
  }
  // Each failure was logged once, however often the file was tried.
  EXPECT_EQ(linesWith("djay_library_read_failed").size(), cases.size());
}

TEST_F(DjayLibraryTest, WithoutAPathOrAFileQueriesGiveTheirEmptyAnswers) {
  auto none = make("");
  EXPECT_EQ(none->Path(), "");
  const auto st = none->Ensure();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            R"(djay: no library database path (looked for "~\\Music\\djay\\djay Media Library.djayMediaLibrary"))");
  EXPECT_TRUE(st.error().is(kErrNoLibraryPath));
  EXPECT_EQ(none->Err()->message(), st.error().message());
  auto missing = make(dir_.file("nowhere/MediaLibrary.db"));
  EXPECT_FALSE(missing->Ensure().has_value());

  for (Library* l : {none.get(), missing.get()}) {
    EXPECT_TRUE(l->Search("", "", 0, 0).empty());
    core::TrackMapping m;
    m.SoftwareTrackID = "u-1";
    EXPECT_EQ(l->Verify(m), "unverified");
    EXPECT_TRUE(l->LibraryTracks().tracks.empty());
    EXPECT_TRUE(l->LibraryTracks().fields.empty());
    EXPECT_EQ(l->PathFor("u-1"), "");
    EXPECT_FALSE(l->Playlists().has_value());
    EXPECT_FALSE(l->PlaylistNamed("x").has_value());
    EXPECT_FALSE(l->Available());
    EXPECT_FALSE(l->KnownLoads().Read);
  }

  // An empty library is read but verifies nothing.
  runSqlite(db_, kSchema);
  auto empty = make(db_);
  EXPECT_TRUE(empty->Ensure().has_value());
  EXPECT_FALSE(empty->Available());
  core::TrackMapping m;
  m.FilePath = R"(C:\Music\a.mp3)";
  EXPECT_EQ(empty->Verify(m), "unverified");
  EXPECT_EQ(empty->LibraryTracks().fields, (std::vector<core::LibraryField>{{"title", "Title", 0}}));
}

TEST_F(DjayLibraryTest, ADefaultPathAndSetPath) {
  const std::string other = dir_.file("Other.db");
  writeLibrary(db_, {{"u-1", "From the first", "", "file:///C:/1.mp3", 1}});
  runSqlite(db_, insertRow(kPlaylistsCollection, "p", playlistBlob("p", "First list", {})));
  writeLibrary(other, {{"u-2", "From the second", "", "file:///C:/2.mp3", 1}});
  runSqlite(other, insertRow(kPlaylistsCollection, "q", playlistBlob("q", "Second list", {})));

  LibraryOptions o;
  o.clock = clock_;
  o.logger = logger_;
  o.defaultPath = [&] { return db_; };
  Library lib("", std::move(o));
  EXPECT_EQ(lib.Path(), db_);
  EXPECT_EQ(lib.Search("", "", 0, 0).at(0).Track.Title, "From the first");
  EXPECT_EQ(lib.Playlists()->at(0).Name, "First list");

  lib.SetPath(db_);  // the same path keeps both caches
  EXPECT_TRUE(lib.Available());
  EXPECT_EQ(lib.TEST_Loads(), 1);

  lib.SetPath(other);
  EXPECT_FALSE(lib.Available());
  EXPECT_EQ(lib.Count(), 0);
  EXPECT_EQ(lib.Search("", "", 0, 0).at(0).Track.Title, "From the second");
  EXPECT_EQ(lib.Playlists()->at(0).Name, "Second list");

  // A path that cannot be read leaves nothing of the old file in use.
  lib.SetPath(dir_.file("absent.db"));
  EXPECT_TRUE(lib.Search("", "", 0, 0).empty());
  EXPECT_FALSE(lib.PlaylistNamed("Second list").has_value());
  ASSERT_TRUE(lib.Err().has_value());

  // Back to the default.
  lib.SetPath("");
  EXPECT_EQ(lib.Path(), db_);
  EXPECT_FALSE(lib.Err().has_value());
  EXPECT_EQ(lib.Search("", "", 0, 0).at(0).Track.Title, "From the first");
}

// ---- Playlists ---------------------------------------------------------------------------------

TEST_F(DjayLibraryTest, PlaylistsAreReadAgainWhenTheDatabaseChanges) {
  runSqlite(db_, kSchema + insertRow(kPlaylistItemsCollection, "i1", playlistItemBlob("i1", "u-1")) +
                     insertRow(kPlaylistsCollection, "p1", playlistBlob("p1", "  Bellwick Queue ", {"i1"})) +
                     insertRow(kPlaylistsCollection, "p2", playlistBlob("p2", "bellwick queue", {})));
  auto lib = make(db_);
  auto lists = lib->Playlists();
  ASSERT_TRUE(lists.has_value()) << lists.error().message();
  EXPECT_EQ(lists->size(), 2u);
  EXPECT_EQ(lib->Playlists()->size(), 2u);
  EXPECT_EQ(lib->TEST_PlaylistLoads(), 1);

  // Found by trimmed, lower-case name: the first of two that match.
  const auto named = lib->PlaylistNamed("BELLWICK QUEUE\t");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->UUID, "p1");
  EXPECT_EQ(named->TrackUUIDs, (std::vector<std::string>{"u-1"}));
  EXPECT_FALSE(lib->PlaylistNamed("Other").has_value());

  addRows(db_, insertRow(kPlaylistsCollection, "p3", playlistBlob("p3", "Late", {})));
  EXPECT_EQ(lib->Playlists()->size(), 3u);
  EXPECT_EQ(lib->TEST_PlaylistLoads(), 2);  // the name look-ups used the list already read

  // A read error is returned; the name look-up falls back on the older list.
  startHotJournal(db_);
  setModTime(db_, 1'900'000'000);
  const auto failed = lib->Playlists();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "sqlite: a write is in progress (hot journal present)");
  EXPECT_TRUE(lib->PlaylistNamed("late").has_value());
}

// ---- The load history --------------------------------------------------------------------------

TEST_F(DjayLibraryTest, AwaitLoadReturnsTheNewestLoadNotKnown) {
  writeLibrary(db_, kThree, {load("h-1", "u-1", 10), load("h-2", "u-2", 20)});
  Steps steps;
  auto lib = make(db_, steps.wait());
  LoadBaseline known = lib->KnownLoads();
  EXPECT_TRUE(known.Read);
  EXPECT_EQ(known.Path, db_);
  EXPECT_EQ(known.IDs, (std::unordered_set<std::string>{"h-1", "h-2"}));

  // Nothing new on the first check; then djay records two loads at once.
  steps.add([&] { addRows(db_, insertHistory(load("h-4", "u-1", 40)) + insertHistory(load("h-3", "u-3", 30))); });
  const auto got = lib->AwaitLoad(util::Context(), known);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "h-4");
  EXPECT_EQ(got->TrackUUID, "u-1");
  EXPECT_EQ(got->Title, "Title of u-1");
  EXPECT_EQ(got->At, util::Time::fromUnix(978307200 + 40));
  EXPECT_EQ(steps.waits(), 1);
  // The returned load is not added to the known set: asked again, it is found again.
  EXPECT_EQ(known.IDs.size(), 2u);
  EXPECT_EQ(lib->AwaitLoad(util::Context(), known)->ID, "h-4");
  known.IDs.insert("h-4");
  EXPECT_EQ(lib->AwaitLoad(util::Context(), known)->ID, "h-3");
  EXPECT_EQ(lib->PathFor(got->TrackUUID), R"(C:\Music\Harbour Lights.mp3)");
}

TEST_F(DjayLibraryTest, AHistoryThatCouldNotBeReadIsNeverReplayedAsNew) {
  writeLibrary(db_, kThree, {load("h-1", "u-1", 10), load("h-2", "u-2", 20)});
  startHotJournal(db_);  // djay is mid-write when the watch begins
  Steps steps;
  auto lib = make(db_, steps.wait());
  LoadBaseline known = lib->KnownLoads();
  EXPECT_FALSE(known.Read);
  EXPECT_TRUE(known.IDs.empty());

  // The write finishes (the file changes): the first successful read becomes the
  // baseline and reports nothing, though h-1 and h-2 were never known.
  steps.add([&] {
    fs::remove(db_ + "-journal");
    addRows(db_, insertTrack({"u-9", "Imported", "", "file:///C:/9.mp3", 1}));
  });
  // A load djay records later is reported.
  steps.add([&] { addRows(db_, insertHistory(load("h-3", "u-3", 30))); });
  const auto got = lib->AwaitLoad(util::Context(), known);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "h-3");
  EXPECT_EQ(steps.waits(), 2);
  EXPECT_TRUE(known.Read);
  EXPECT_EQ(known.IDs, (std::unordered_set<std::string>{"h-1", "h-2"}));
}

TEST_F(DjayLibraryTest, ALibraryThatAppearsLaterTakesItsBaselineFirst) {
  // No database yet: djay has not been started on this computer.
  Steps steps;
  auto lib = make(db_, steps.wait());
  LoadBaseline known = lib->KnownLoads();
  EXPECT_FALSE(known.Read);
  steps.add([&] { writeLibrary(db_, kThree, {load("h-old", "u-1", 10)}); });
  steps.add([&] { addRows(db_, insertHistory(load("h-new", "u-2", 20))); });
  const auto got = lib->AwaitLoad(util::Context(), known);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "h-new");
}

TEST_F(DjayLibraryTest, AnotherLibraryPathTakesANewBaseline) {
  const std::string other = dir_.file("Other.db");
  writeLibrary(db_, kThree, {load("h-1", "u-1", 10)});
  writeLibrary(other, kThree, {load("o-1", "u-1", 5), load("o-2", "u-2", 6)});
  Steps steps;
  auto lib = make(db_, steps.wait());
  LoadBaseline known = lib->KnownLoads();
  ASSERT_TRUE(known.Read);
  // The DJ points the Bridge at another library: its history is old, not new.
  steps.add([&] { lib->SetPath(other); });
  steps.add([&] { addRows(other, insertHistory(load("o-3", "u-3", 7))); });
  const auto got = lib->AwaitLoad(util::Context(), known);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "o-3");
  EXPECT_EQ(known.Path, other);
  EXPECT_EQ(known.IDs, (std::unordered_set<std::string>{"o-1", "o-2"}));

  // A baseline taken for another path is replaced the same way.
  LoadBaseline stale{db_, {"h-1"}, true};
  Steps more;
  auto lib2 = make(other, more.wait());
  more.add([&] { addRows(other, insertHistory(load("o-4", "u-3", 8))); });
  EXPECT_EQ(lib2->AwaitLoad(util::Context(), stale)->ID, "o-4");
}

TEST_F(DjayLibraryTest, AFailedHistoryReadWaitsForTheFileToChange) {
  writeFile(db_, std::string(2048, 'x'));  // not a database
  Steps steps;
  auto lib = make(db_, steps.wait());
  LoadBaseline known = lib->KnownLoads();
  EXPECT_FALSE(known.Read);
  EXPECT_EQ(lib->TEST_HistoryReads(), 1);
  steps.add([] {});  // nothing changed: no read
  steps.add([] {});
  steps.add([&] {
    fs::remove(db_);
    writeLibrary(db_, kThree, {load("h-1", "u-1", 10)});
  });
  steps.add([] {});
  EXPECT_FALSE(lib->AwaitLoad(util::Context(), known).has_value());  // the steps ran out
  // KnownLoads, the first check, and the check after the file changed.
  EXPECT_EQ(lib->TEST_HistoryReads(), 3);
  EXPECT_TRUE(known.Read);
  EXPECT_EQ(known.IDs, (std::unordered_set<std::string>{"h-1"}));
  // The failure was noted once, at the debug level.
  ASSERT_EQ(linesWith("djay_history_read_failed").size(), 1u);
  EXPECT_THAT(linesWith("djay_history_read_failed")[0], HasSubstr("\"level\":\"DEBUG\""));
}

TEST_F(DjayLibraryTest, AHistoryReadIsReusedWhileTheFileIsUnchanged) {
  writeLibrary(db_, kThree, {load("h-1", "u-1", 10)});
  Steps steps;
  auto lib = make(db_, steps.wait());
  EXPECT_TRUE(lib->KnownLoads().Read);
  LoadBaseline known = lib->KnownLoads();
  EXPECT_EQ(lib->TEST_HistoryReads(), 1);
  // The await's first check finds the file as it was: no second read.
  steps.add([&] { addRows(db_, insertHistory(load("h-2", "u-2", 20))); });
  EXPECT_EQ(lib->AwaitLoad(util::Context(), known)->ID, "h-2");
  EXPECT_EQ(lib->TEST_HistoryReads(), 2);
  EXPECT_EQ(lib->KnownLoads().IDs.size(), 2u);
  EXPECT_EQ(lib->TEST_HistoryReads(), 2);
}

TEST_F(DjayLibraryTest, LoadsWrittenThroughTheWriteAheadLogAreSeen) {
  writeLibrary(db_, kThree, {load("h-1", "u-1", 10)});
  writeInWal(db_, "SELECT 1;");
  Steps steps;
  auto lib = make(db_, steps.wait());
  LoadBaseline known = lib->KnownLoads();
  ASSERT_TRUE(known.Read);
  const std::string mainSig = freshness(db_);
  steps.add([&] { writeInWal(db_, insertHistory(load("h-2", "u-2", 20))); });
  const auto got = lib->AwaitLoad(util::Context(), known);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "h-2");
  EXPECT_EQ(freshness(db_), mainSig);  // only the log changed
}

TEST_F(DjayLibraryTest, NoPathOrAnEndedTokenEndsTheWaitAtOnce) {
  Steps steps;
  auto none = make("", steps.wait());
  LoadBaseline known = none->KnownLoads();
  EXPECT_FALSE(none->AwaitLoad(util::Context(), known).has_value());
  EXPECT_EQ(steps.waits(), 0);

  writeLibrary(db_, kThree, {load("h-1", "u-1", 10)});
  auto lib = make(db_, steps.wait());
  std::stop_source stop;
  stop.request_stop();
  LoadBaseline empty;
  EXPECT_FALSE(lib->AwaitLoad(util::Context(stop.get_token()), empty).has_value());
  EXPECT_EQ(steps.waits(), 0);
  int calls = 0;
  lib->WatchLoads(util::Context(stop.get_token()), [&](const LoadEvent&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST_F(DjayLibraryTest, WatchLoadsReportsEachNewLoadOnceOldestFirst) {
  writeLibrary(db_, kThree, {load("h-1", "u-1", 10), load("h-2", "u-2", 20)});
  Ticker ticker;
  auto lib = make(db_, ticker.wait());
  util::Mutex mu;
  std::vector<LoadEvent> seen;
  std::jthread watch([&](std::stop_token st) {
    lib->WatchLoads(util::Context(st), [&](const LoadEvent& e) {
      util::MutexLock lock(mu);
      seen.push_back(e);
    });
  });
  auto seenIDs = [&] {
    util::MutexLock lock(mu);
    return idsOf(seen);
  };
  ASSERT_TRUE(ticker.awaitWaits(1));  // the history was read; nothing new
  EXPECT_TRUE(seenIDs().empty());

  addRows(db_, insertHistory(load("h-4", "u-3", 40)) + insertHistory(load("h-3", "u-1", 30)));
  ticker.release();
  ASSERT_TRUE(ticker.awaitWaits(2));
  EXPECT_THAT(seenIDs(), ElementsAre("h-3", "h-4"));

  addRows(db_, insertHistory(load("h-5", "u-2", 50)));
  ticker.release();
  ASSERT_TRUE(ticker.awaitWaits(3));
  EXPECT_THAT(seenIDs(), ElementsAre("h-3", "h-4", "h-5"));

  // Nothing new: nothing reported again.
  ticker.release();
  ASSERT_TRUE(ticker.awaitWaits(4));
  EXPECT_THAT(seenIDs(), ElementsAre("h-3", "h-4", "h-5"));

  watch.request_stop();
  watch.join();
}

// Two awaits at once (the watch and a load confirmation) on the real 120 ms pace,
// each reading the history itself.
TEST_F(DjayLibraryTest, TwoAwaitsAtOnceBothSeeTheLoad) {
  writeLibrary(db_, kThree, {load("h-1", "u-1", 10)});
  auto lib = make(db_);
  std::atomic<int> started{0};
  std::vector<std::optional<LoadEvent>> got(2);
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&, i](std::stop_token st) {
      LoadBaseline known = lib->KnownLoads();
      ++started;
      got[static_cast<std::size_t>(i)] = lib->AwaitLoad(util::Context(st), known);
    });
  }
  while (started.load() < 2) std::this_thread::yield();
  addRows(db_, insertHistory(load("h-2", "u-2", 20)));
  for (auto& w : waiters) w.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->ID, "h-2");
  }
}

// Searches, verification and the cheap state reads on several threads while the file
// is rewritten and the path moved: every answer comes from one whole file, and the
// state reads never wait for a read in progress.
TEST_F(DjayLibraryTest, ConcurrentUseWhileTheFileChanges) {
  const std::string other = dir_.file("Other.db");
  auto tracksFor = [](const std::string& tag) {
    std::vector<LocalTrack> t;
    for (int i = 1; i <= 20; ++i) {
      t.push_back({tag + "-" + std::to_string(i), tag + " " + std::to_string(i), tag,
                   "file:///C:/" + tag + "/" + std::to_string(i) + ".mp3", 100.0 + i});
    }
    return t;
  };
  writeLibrary(db_, tracksFor("first"));
  writeLibrary(other, tracksFor("second"));
  const std::string before = readFile(db_);
  runSqlite(db_, "UPDATE database2 SET metadata = X'01';");
  const std::string after = readFile(db_);
  ASSERT_NE(before, after);
  auto lib = make(db_);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&] {
      while (!stop) {
        const auto results = lib->Search("", "", 0, 100);
        if (!results.empty() && results.size() != 20u) ++wrong;
        for (const auto& r : results) {
          if (r.Track.Artist != results.front().Track.Artist) ++wrong;
        }
        core::TrackMapping m;
        m.FilePath = R"(C:\first\20.mp3)";
        const auto status = lib->Verify(m);
        if (status != "valid" && status != "missing" && status != "unverified") ++wrong;
        (void)lib->PlaylistNamed("x");
      }
    });
  }
  workers.emplace_back([&] {
    while (!stop) {
      const auto n = lib->Count();
      if (n != 0 && n != 20) ++wrong;
      (void)lib->Available();
      (void)lib->Err();
    }
  });
  for (int round = 0; round < 12; ++round) {
    writeFile(db_, round % 2 == 0 ? before : after);
    setModTime(db_, 1'700'000'000 + round);
    lib->SetPath(round % 3 == 0 ? other : db_);
    std::this_thread::yield();
  }
  stop = true;
  workers.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace bridge::djaylib
