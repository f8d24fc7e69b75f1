// Write-ahead logs: a live writer with commits not yet checkpointed, and
// frame-level faults made by editing a copy of the writer's real WAL.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "sqlitero/fixture.h"
#include "sqlitero/sqlitero.h"

namespace bridge::sqlitero {
namespace {

using testing::copyFile;
using testing::oracleRows;
using testing::readAll;
using testing::readerRows;
using testing::Row;
using testing::sameRows;
using testing::Sqlite;
using testing::TempDir;
using testing::WalFile;
using testing::writeAll;

// A writer in WAL mode with auto-checkpoint off that keeps the file open, and
// the library's answer after each of its commits.
class WalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("live.db");
    writer_ = std::make_unique<Sqlite>(path_);
    writer_->exec("PRAGMA page_size=1024; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                  "CREATE TABLE t(x INTEGER, y TEXT);");
    states_.push_back(oracleRows(path_, "t"));
    writer_->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 60) "
                  "INSERT INTO t SELECT i, printf('row %d %s', i, hex(zeroblob(40))) FROM n;");
    states_.push_back(oracleRows(path_, "t"));
    writer_->exec("UPDATE t SET y = 'second' WHERE x = 1;");
    states_.push_back(oracleRows(path_, "t"));
    writer_->exec("UPDATE t SET y = 'third' WHERE x = 1;");
    states_.push_back(oracleRows(path_, "t"));
  }

  // Copies the database and the given WAL bytes to a fresh name; returns its path.
  std::string copyWith(const std::string& wal) {
    const std::string p = dir_.file("copy" + std::to_string(++copies_) + ".db");
    copyFile(path_, p);
    writeAll(p + "-wal", wal);
    return p;
  }

  // Index of the first frame of the last commit.
  static std::size_t lastCommitStart(const WalFile& w) {
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < w.frames.size(); ++i) {
      if (w.frames[i].commit != 0) start = i + 1;
    }
    return start;
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<Sqlite> writer_;
  std::vector<std::vector<Row>> states_;
  int copies_ = 0;
};

TEST_F(WalTest, UncheckpointedCommitsAreRead) {
  auto db = Open(path_);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(db->walMode());
  EXPECT_GT(db->walPages(), 0u);
  EXPECT_FALSE(db->wal().empty());
  EXPECT_EQ(db->walData(), readAll(path_ + "-wal"));
  auto ours = readerRows(*db, "t");
  EXPECT_TRUE(sameRows(ours, oracleRows(path_, "t")));
  ASSERT_FALSE(ours.empty());
  EXPECT_EQ(ours[0].values[1], Value::Text("third"));

  // The main file alone does not even hold the table yet.
  auto mainOnly = DB::TEST_FromBytes(readAll(path_), "");
  ASSERT_TRUE(mainOnly);
  EXPECT_TRUE(mainOnly->Table("t").error().is(kErrTableNotFound));
}

TEST_F(WalTest, LaterCommitOfAPageWins) {
  const WalFile w = WalFile::parse(readAll(path_ + "-wal"));
  // Some page was written by two different commits.
  std::map<std::uint32_t, std::set<int>> commitsOfPage;
  int commit = 0;
  for (const auto& f : w.frames) {
    commitsOfPage[f.pgno].insert(commit);
    if (f.commit != 0) ++commit;
  }
  bool twice = false;
  for (const auto& [pgno, commits] : commitsOfPage) twice = twice || commits.size() >= 2;
  ASSERT_TRUE(twice);
  auto db = Open(path_);
  ASSERT_TRUE(db);
  EXPECT_TRUE(sameRows(readerRows(*db, "t"), states_.back()));
}

// A transaction too big for the page cache spills frames without a commit
// mark into the WAL; only committed frames count.
TEST_F(WalTest, TrailingUncommittedFramesAreIgnored) {
  writer_->exec("PRAGMA cache_size=10; BEGIN; INSERT INTO t SELECT x + 1000, y || hex(randomblob(200)) FROM t;"
                "INSERT INTO t SELECT x + 2000, y FROM t;");
  const WalFile w = WalFile::parse(readAll(path_ + "-wal"));
  ASSERT_FALSE(w.frames.empty());
  ASSERT_EQ(w.frames.back().commit, 0u) << "the open transaction should have spilled";
  auto db = Open(path_);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(sameRows(readerRows(*db, "t"), states_.back()));
  EXPECT_TRUE(sameRows(readerRows(*db, "t"), oracleRows(path_, "t")));
  writer_->exec("ROLLBACK");
}

TEST_F(WalTest, DamagedFramesEndTheLog) {
  const WalFile base = WalFile::parse(readAll(path_ + "-wal"));
  const std::size_t last = lastCommitStart(base);
  ASSERT_GT(last, 0u);
  struct Case {
    const char* name;
    std::function<void(WalFile&)> edit;
    std::size_t state;  // index into states_
  };
  const std::vector<Case> cases = {
      {"page byte changed in the last commit",
       [&](WalFile& w) {
         w.frames[last].page[100] ^= 1;
         w.frames[last].keepChecksum = true;
       },
       2},
      {"checksum of the last commit frame wrong",
       [&](WalFile& w) {
         w.frames.back().checksum[7] ^= 1;
         w.frames.back().keepChecksum = true;
       },
       2},
      {"salt of the last commit differs", [&](WalFile& w) { w.frames[last].salt[3] ^= 1; }, 2},
      {"commit mark removed from the last commit", [&](WalFile& w) { w.frames.back().commit = 0; }, 2},
      {"nothing damaged", [](WalFile&) {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalFile w = base;
    c.edit(w);
    auto db = Open(copyWith(w.encode()));
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_TRUE(sameRows(readerRows(*db, "t"), states_[c.state]));
  }
}

TEST_F(WalTest, BothChecksumByteOrders) {
  for (const bool be : {false, true}) {
    SCOPED_TRACE(be ? "big-endian" : "little-endian");
    WalFile w = WalFile::parse(readAll(path_ + "-wal"));
    w.setBigEndian(be);
    const std::string p = copyWith(w.encode());
    auto db = Open(p);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_TRUE(sameRows(readerRows(*db, "t"), states_.back()));
    // sqlite3 reads the rewritten log the same way.
    EXPECT_TRUE(sameRows(oracleRows(p, "t"), states_.back()));
  }
}

TEST_F(WalTest, OnlyUncommittedFramesMeansTheMainFileAlone) {
  WalFile w = WalFile::parse(readAll(path_ + "-wal"));
  for (auto& f : w.frames) f.commit = 0;
  auto db = Open(copyWith(w.encode()));
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(db->walMode());
  EXPECT_EQ(db->walPages(), 0u);
  EXPECT_TRUE(db->wal().empty());
  EXPECT_TRUE(db->walData().empty());
  EXPECT_TRUE(db->Table("t").error().is(kErrTableNotFound));
}

TEST_F(WalTest, ShortOrCutLogs) {
  const std::string wal = readAll(path_ + "-wal");
  {
    auto db = Open(copyWith(wal.substr(0, 31)));
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_TRUE(db->wal().empty());
  }
  {
    // Half a frame after the last commit is not a frame.
    auto db = Open(copyWith(wal + wal.substr(32, 500)));
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_TRUE(sameRows(readerRows(*db, "t"), states_.back()));
  }
}

TEST_F(WalTest, HeaderFaults) {
  const WalFile base = WalFile::parse(readAll(path_ + "-wal"));
  struct Case {
    const char* name;
    std::function<std::string()> wal;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown magic",
       [&] {
         WalFile w = base;
         testing::putBe32(w.header, 0, 0x377F0684);
         return w.encode();
       },
       "sqlite: malformed database page: unrecognised WAL magic 0x377f0684"},
      {"page size differs",
       [&] {
         WalFile w = base;
         w.setPageSize(512);
         return w.encode();
       },
       "sqlite: malformed database page: WAL page size 512 does not match the database's 1024"},
      {"header checksum wrong",
       [&] {
         WalFile w = base;
         w.header[31] ^= 1;
         return w.encode(/*fixHeaderChecksum=*/false);
       },
       "sqlite: malformed database page: WAL header checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Open(copyWith(c.wal()));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), c.message);
    EXPECT_TRUE(db.error().is(kErrMalformed));
  }
}

// The last commit's database size bounds the pages that can be read.
TEST_F(WalTest, LastCommitSizeBoundsThePages) {
  WalFile w = WalFile::parse(readAll(path_ + "-wal"));
  ASSERT_GT(w.frames.back().commit, 4u);
  w.frames.back().commit = 3;
  auto db = Open(copyWith(w.encode()));
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->walPages(), 3u);
  EXPECT_TRUE(db->page(3));
  auto p4 = db->page(4);
  ASSERT_FALSE(p4);
  EXPECT_EQ(p4.error().message(), "sqlite: malformed database page");
}

// After the last connection closes, SQLite checkpoints and deletes the WAL;
// the header still says WAL mode and the main file alone is read.
TEST_F(WalTest, WalModeWithoutAWalFile) {
  writer_->close();
  ASSERT_FALSE(std::filesystem::exists(path_ + "-wal"));
  auto db = Open(path_);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(db->walMode());
  EXPECT_EQ(db->walPages(), 0u);
  EXPECT_TRUE(sameRows(readerRows(*db, "t"), states_.back()));
}

}  // namespace
}  // namespace bridge::sqlitero
