// Open: header checks, rollback journals, and files that change while read.
#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>

#include "sqlitero/fixture.h"
#include "sqlitero/sqlitero.h"

namespace bridge::sqlitero {
namespace {

using testing::readAll;
using testing::Sqlite;
using testing::TempDir;
using testing::writeAll;

std::string makeDb(const TempDir& dir, const std::string& name, int pageSize = 4096) {
  const std::string path = dir.file(name);
  Sqlite w(path);
  // The page size must be set before the first table is made, because it is fixed once the file
  // has content. The connection closes on return, so callers find a finished file.
  w.exec("PRAGMA page_size=" + std::to_string(pageSize) + "; CREATE TABLE t(x); INSERT INTO t VALUES('a'),('b');");
  return path;
}

TEST(Open, ReadsARealDatabase) {
  TempDir dir;
  const std::string path = makeDb(dir, "ok.db");
  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->pageSize(), 4096);
  EXPECT_EQ(db->data(), readAll(path));
  EXPECT_FALSE(db->walMode());
  EXPECT_EQ(db->walPages(), 0u);
  EXPECT_TRUE(db->walData().empty());
}

TEST(Open, HeaderFaults) {
  TempDir dir;
  const std::string good = readAll(makeDb(dir, "src.db", 1024));
  const std::string big = readAll(makeDb(dir, "big.db", 65536));
  struct Case {
    const char* name;
    std::string bytes;
    int pageSize;  // 0: not a database
  };
  // Bytes 16 and 17 hold the page size, high byte first: 512 is 02 00. The rest of the file stays
  // as written for 1024-byte pages.
  auto withPageField = [&](std::uint16_t v) {
    std::string b = good;
    b[16] = static_cast<char>(v >> 8);
    b[17] = static_cast<char>(v);
    return b;
  };
  std::string badMagic = good;
  // Byte 15 is the zero that ends the magic string, so a comparison that stops at the visible text
  // would miss this change.
  badMagic[15] = 'x';
  // Two accepted cases show that Open judges the header alone: 100 bytes of a file with 1024-byte
  // pages, and a size field of 512 in a file written with 1024.
  const std::vector<Case> cases = {
      {"99 bytes", good.substr(0, 99), 0},
      {"100 bytes", good.substr(0, 100), 1024},
      {"empty", "", 0},
      {"magic differs", badMagic, 0},
      {"page size 1000", withPageField(1000), 0},
      {"page size 256", withPageField(256), 0},
      {"page size 0", withPageField(0), 0},
      {"page size 1 is 65536", big, 65536},
      {"page size 512", withPageField(512), 512},
  };
  // 65536 does not fit in the two-byte field. These lines make sure SQLite really stored it as 1,
  // or the case would prove nothing.
  ASSERT_EQ(static_cast<unsigned char>(big[16]), 0);
  ASSERT_EQ(static_cast<unsigned char>(big[17]), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("case.db");
    writeAll(path, c.bytes);
    auto db = Open(path);
    if (c.pageSize == 0) {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().message(), "sqlite: not a SQLite database");
      EXPECT_TRUE(db.error().is(kErrNotADatabase));
    } else {
      ASSERT_TRUE(db) << db.error().message();
      EXPECT_EQ(db->pageSize(), c.pageSize);
    }
  }
}

TEST(Open, MissingFileIsAReadError) {
  TempDir dir;
  auto db = Open(dir.file("absent.db"));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "open " + dir.file("absent.db") + ": no such file or directory");
  // A missing file has its own error code, so a caller can tell it from a file that is not a
  // database.
  EXPECT_TRUE(db.error().is(util::kNotFound));
}

// A transaction in progress leaves a journal with a live header: refused after
// three attempts.
TEST(Open, HotJournalOfAWriteInProgressIsRefused) {
  TempDir dir;
  const std::string path = makeDb(dir, "hot.db");
  // Declared after dir and so destroyed before it: the connection closes while its folder still
  // exists.
  Sqlite writer(path);
  writer.exec("PRAGMA journal_mode=DELETE; BEGIN IMMEDIATE; INSERT INTO t VALUES(randomblob(10000));"
              "UPDATE t SET x = 'changed';");
  ASSERT_TRUE(std::filesystem::exists(path + "-journal"));
  int attempts = 0;
  // The hook runs after the file has been read, so an attempt refused at the journal check never
  // reaches it.
  auto db = TEST_OpenWithHook(path, [&](int) { ++attempts; });
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "sqlite: a write is in progress (hot journal present)");
  EXPECT_TRUE(db.error().is(kErrHotJournal));
  EXPECT_EQ(attempts, 0) << "no attempt got past the journal check";
  writer.exec("ROLLBACK");
}

// SQLite's TRUNCATE and PERSIST journal modes leave an empty or zeroed journal
// behind after every transaction; such a database must stay readable.
TEST(Open, LeftoverJournalsAreNotWrites) {
  for (const char* mode : {"TRUNCATE", "PERSIST"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = makeDb(dir, "left.db");
    {
      // The inner scope closes the connection, so what the reader meets is the journal left after
      // a finished write.
      Sqlite w(path);
      w.exec(std::string("PRAGMA journal_mode=") + mode + "; INSERT INTO t VALUES(randomblob(5000)); UPDATE t SET x = 'y';");
    }
    ASSERT_TRUE(std::filesystem::exists(path + "-journal"));
    const std::string journal = readAll(path + "-journal");
    if (std::string(mode) == "PERSIST") {
      // More than 28 bytes means that records follow the header, so this mode tests a zeroed
      // header and not just an empty file.
      ASSERT_GT(journal.size(), 28u);
    }
    auto db = Open(path);
    ASSERT_TRUE(db) << db.error().message();
    auto t = db->Table("t");
    ASSERT_TRUE(t);
  }
}

TEST(Open, JournalHeaderRule) {
  TempDir dir;
  const std::string path = makeDb(dir, "rule.db");
  struct Case {
    const char* name;
    std::string journal;
    bool hot;
  };
  // Together the cases pin the rule: a journal is hot when it has at least 28 bytes and one of the
  // first 28 is not zero. Ten bytes of 'x' are too short, while 27 zeros and a 1 are enough.
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"zeroed header, old records after it", std::string(28, '\0') + std::string(600, 'r'), false},
      {"shorter than a header", std::string(10, 'x'), false},
      {"live header", std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) + std::string(20, '\1'), true},
      {"header zero but for its last byte", std::string(27, '\0') + "\x01", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(path + "-journal", c.journal);
    auto db = Open(path);
    if (c.hot) {
      ASSERT_FALSE(db);
      EXPECT_TRUE(db.error().is(kErrHotJournal));
    } else {
      EXPECT_TRUE(db) << db.error().message();
    }
  }
}

// The header's change counter moves between the read and the check.
TEST(Open, ChangeDuringTheReadIsRetried) {
  TempDir dir;
  const std::string path = makeDb(dir, "change.db");
  auto bumpCounter = [&] {
    std::string b = readAll(path);
    // Byte 27 is the low byte of the four-byte change counter, so adding one always alters the
    // counter.
    b[27] = static_cast<char>(b[27] + 1);
    writeAll(path, b);
  };
  {
    int calls = 0;
    auto db = TEST_OpenWithHook(path, [&](int attempt) {
      ++calls;
      // Attempts 1 and 2 see the counter move and are thrown away; attempt 3 is left alone and
      // succeeds.
      if (attempt < 3) bumpCounter();
    });
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(calls, 3);
  }
  {
    int calls = 0;
    auto db = TEST_OpenWithHook(path, [&](int) {
      ++calls;
      // The file changes in every attempt, so Open gives up after the third.
      bumpCounter();
    });
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "sqlite: database changed while being read");
    EXPECT_TRUE(db.error().is(kErrChanged));
    EXPECT_EQ(calls, 3);
  }
  {
    // The file replaced by a short one between the read and the check: the
    // attempt fails, and the next one finds no database.
    const std::string keep = readAll(path);
    int calls = 0;
    auto db = TEST_OpenWithHook(path, [&](int) {
      ++calls;
      writeAll(path, keep.substr(0, 20));
    });
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().is(kErrNotADatabase));
    // The second attempt fails on the 20-byte file before its hook is due, so the hook has run
    // only once.
    EXPECT_EQ(calls, 1);
    writeAll(path, keep);
  }
}

TEST(Open, WalAppearingOrGrowingDuringTheReadIsAChange) {
  TempDir dir;
  const std::string path = makeDb(dir, "walsig.db");
  {
    auto db = TEST_OpenWithHook(path, [&](int) {
      std::string w = std::filesystem::exists(path + "-wal") ? readAll(path + "-wal") : "";
      // Creates the log on the first attempt and adds a byte on each later one, so no attempt
      // finds it unchanged.
      writeAll(path + "-wal", w + "x");
    });
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().is(kErrChanged));
  }
  // Removes the log so that the next block again starts without one.
  std::filesystem::remove(path + "-wal");
  {
    int calls = 0;
    auto db = TEST_OpenWithHook(path, [&](int attempt) {
      ++calls;
      if (attempt == 1) writeAll(path + "-wal", "new");
    });
    ASSERT_TRUE(db) << db.error().message();
    // The second attempt finds the three-byte log already there and unchanged. The database still
    // opens although those bytes are no usable log.
    EXPECT_EQ(calls, 2);
  }
}

TEST(Open, StoppedContextEndsTheRetriesEarly) {
  TempDir dir;
  const std::string path = makeDb(dir, "stop.db");
  // 28 bytes that are not zero count as a live header, so every attempt would be refused.
  writeAll(path + "-journal", std::string(28, '\x11'));
  std::stop_source stop;
  stop.request_stop();
  auto db = Open(path, util::Context(stop.get_token()));
  ASSERT_FALSE(db);
  // The caller gets the reason the attempt failed, not an error about the stop.
  EXPECT_TRUE(db.error().is(kErrHotJournal));
}

}  // namespace
}  // namespace bridge::sqlitero
