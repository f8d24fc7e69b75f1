// The reader against database files written by the real sqlite3 library, with
// the library's own answer for the same file as the oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "sqlitero/fixture.h"
#include "sqlitero/sqlitero.h"

namespace bridge::sqlitero {
namespace {

using testing::CompareOptions;
using testing::oracleRows;
using testing::readerRows;
using testing::sameRows;
using testing::Sqlite;
using testing::TempDir;

// Deterministic text of n bytes, multi-byte UTF-8 included.
std::string textOf(std::size_t n, int seed) {
  static const std::string kAlphabet = "abcdefghij KLMNOP/\\:.-_0123456789é";
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; s.size() < n; ++i) s += kAlphabet[(i * 7 + static_cast<std::size_t>(seed)) % kAlphabet.size()];
  s.resize(n);  // may cut a multi-byte character: text is the bytes stored
  return s;
}

std::string blobOf(std::size_t n, int seed) {
  std::string s(n, '\0');
  // A generator in unsigned 32-bit arithmetic, where overflow wraps by definition. The same size
  // and seed therefore give the same bytes on every run.
  std::uint32_t x = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very few
    // steps.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

DB mustOpen(const std::string& path) {
  auto db = Open(path);
  if (!db) {
    ADD_FAILURE() << "Open(" << path << "): " << db.error().message();
    // ASSERT macros need a function that returns void, so the failure is recorded and the test
    // goes on with an empty DB.
    return DB();
  }
  return std::move(*db);
}

// Tables of every page size: short rows, rows just under and over one page,
// and payloads several pages long, so that overflow chains are walked.
class PageSizeTest : public ::testing::TestWithParam<int> {};

TEST_P(PageSizeTest, ScanMatchesSqlite) {
  const int ps = GetParam();
  TempDir dir;
  const std::string path = dir.file("lib.db");
  {
    // The scope closes the writer before the reader opens the file. The other tests here use the
    // same pattern.
    Sqlite w(path);
    w.exec("PRAGMA page_size=" + std::to_string(ps) + "; CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b BLOB, c REAL, d);");
    // One transaction for all the inserts, so that SQLite does not commit to disk once per row.
    w.exec("BEGIN");
    for (int i = 0; i < 200; ++i) {
      // Text lengths jump about below 3000: row 1 gets 1919 bytes and row 2 gets 838. Every fourth
      // real is whole, such as 1.0 for i = 4, and SQLite stores it as an integer, which sameRows
      // has to accept.
      w.run("INSERT INTO t(a,b,c,d) VALUES(?1,?2,?3,?4)",
            {Value::Text(textOf(static_cast<std::size_t>(i * 7919) % 3000, i)), Value::Blob(blobOf(static_cast<std::size_t>(i % 50), i)),
             Value::Real(i * 0.25), i % 3 == 0 ? Value::Null() : Value::Integer(i * 1000003LL)});
    }
    // With 512-byte pages the texts are 472, 482, 522, 1031 and 1536 bytes long. The blob adds
    // half as much again, so each of these records outgrows its page. The short text in the last
    // column comes out right only if the overflow chain was followed to its end.
    for (std::size_t n : {std::size_t(ps) - 40, std::size_t(ps) - 30, std::size_t(ps) + 10, 2 * std::size_t(ps) + 7,
                          3 * std::size_t(ps)}) {
      w.run("INSERT INTO t(a,b,c,d) VALUES(?1,?2,NULL,?3)",
            {Value::Text(textOf(n, static_cast<int>(n))), Value::Blob(blobOf(n / 2, 3)), Value::Text("tail")});
    }
    w.exec("COMMIT");
  }
  DB db = mustOpen(path);
  EXPECT_EQ(db.pageSize(), ps);
  EXPECT_EQ(db.usableSize(), ps);
  EXPECT_FALSE(db.walMode());
  // Column 0 is the INTEGER PRIMARY KEY, which the record holds as NULL.
  EXPECT_TRUE(sameRows(readerRows(db, "t"), oracleRows(path, "t"), CompareOptions{.integerPrimaryKey = 0}));
}

// 65536 is the size that the header cannot hold as a plain number.
INSTANTIATE_TEST_SUITE_P(AllSizes, PageSizeTest, ::testing::Values(512, 1024, 2048, 4096, 8192, 16384, 32768, 65536));

// Payload sizes on both sides of each place where the cell's local part
// changes: whole in the cell up to usable-35, then spilled with a local part of
// K or M bytes. Pages with reserved bytes move the boundaries.
struct SpillCase {
  int pageSize;
  // Bytes at the end of every page that SQLite leaves unused; the usable size is the page size
  // less these.
  int reserved;
};

class SpillBoundaryTest : public ::testing::TestWithParam<SpillCase> {};

TEST_P(SpillBoundaryTest, PayloadsAroundTheBoundariesMatchSqlite) {
  const auto [ps, reserved] = GetParam();
  const int usable = ps - reserved;
  TempDir dir;
  const std::string path = dir.file("spill.db");
  std::vector<int> payloads;
  // The first edge is the largest payload that stays whole in its cell. Each further one adds
  // usable - 4, the payload that one overflow page carries after its four-byte link. For 512
  // usable bytes the edges are 477, 985 and 1493. At the later edges the local part is at its
  // largest, and one byte more drops it to the minimum.
  for (int edge : {usable - 35, 2 * usable - 39, 3 * usable - 43}) {
    for (int d = -3; d <= 3; ++d) payloads.push_back(edge + d);
  }
  {
    Sqlite w(path);
    if (reserved > 0) {
      int n = reserved;
      // Asked for while the file is still empty, so that the first pages are laid out with it. The
      // call needs a pointer to a changeable int, and reserved is const, hence the copy.
      ASSERT_EQ(sqlite3_file_control(w.handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &n), SQLITE_OK);
    }
    w.exec("PRAGMA page_size=" + std::to_string(ps) + "; CREATE TABLE t(b);");
    for (int p : payloads) {
      // A record of one blob: header size byte, serial type varint, the bytes.
      int len = p - 3;
      // A blob's serial type is 2 * len + 12, and its varint grows from two to three bytes at
      // 16384. For p = 477 the blob has 474 bytes and type 960, so 1 + 2 + 474 = 477. For p =
      // 12245 the type needs three bytes, so the blob has 12241 and 1 + 3 + 12241 = 12245.
      if (2 * len + 12 >= 16384) len = p - 4;
      w.run("INSERT INTO t VALUES(?1)", {Value::Blob(blobOf(static_cast<std::size_t>(len), p))});
    }
  }
  DB db = mustOpen(path);
  // Without this check the test could pass on pages that have no reserved bytes at all.
  ASSERT_EQ(db.usableSize(), usable);
  EXPECT_TRUE(sameRows(readerRows(db, "t"), oracleRows(path, "t")));
}

INSTANTIATE_TEST_SUITE_P(Boundaries, SpillBoundaryTest,
                         ::testing::Values(SpillCase{512, 0}, SpillCase{1024, 0}, SpillCase{1024, 32},
                                           SpillCase{4096, 0}, SpillCase{4096, 200}));

// Small pages and nine-byte rowids make a tree several interior levels deep.
TEST(Reader, DeepTreeMatchesSqlite) {
  TempDir dir;
  const std::string path = dir.file("deep.db");
  {
    Sqlite w(path);
    w.exec("PRAGMA page_size=512; CREATE TABLE t(x);");
    // Makes 60000 rows. Large rowids lengthen the interior cells too, so fewer children fit on a
    // page and the tree grows higher.
    w.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < 59999) "
           "INSERT INTO t(rowid, x) SELECT 1000000000000000 + i * 1000003, i FROM n;");
  }
  DB db = mustOpen(path);
  auto t = db.Table("t");
  ASSERT_TRUE(t) << t.error().message();
  int depth = 1;
  // Follows the left edge of the tree from the root to a leaf. depth starts at 1, so the leaf
  // level is counted as well.
  for (std::int64_t p = t->root;;) {
    auto pg = db.page(p);
    ASSERT_TRUE(pg);
    const unsigned char* b = pg->data();
    // 5 marks an interior table page; on anything else the descent ends.
    if (b[0] != 5) break;
    ++depth;
    // An interior page has a 12-byte header, so the first cell pointer is in bytes 12 and 13, high
    // byte first: 01 F0 means offset 496. The cell begins with the four-byte number of its left
    // child.
    const std::size_t cell = static_cast<std::size_t>((b[12] << 8) | b[13]);  // first cell: its left child
    p = testing::getBe32(std::string_view(reinterpret_cast<const char*>(b), pg->size()), cell);
  }
  EXPECT_GE(depth, 4);
  EXPECT_TRUE(sameRows(readerRows(db, "t"), oracleRows(path, "t")));
}

// Every serial type SQLite writes, stored as given (a column without affinity).
TEST(Reader, EverySerialTypeMatchesSqlite) {
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The integers sit on both sides of each change in stored width: 127 and 128, 32767 and 32768,
  // and so on up to 140737488355327, the largest that fits in six bytes, and the next one, which
  // takes eight.
  const std::vector<Value> values = {
      Value::Null(), Value::Integer(0), Value::Integer(1), Value::Integer(2), Value::Integer(-1),
      Value::Integer(127), Value::Integer(-128), Value::Integer(128), Value::Integer(32767), Value::Integer(-32768),
      Value::Integer(32768), Value::Integer(8388607), Value::Integer(-8388608), Value::Integer(8388608),
      Value::Integer(2147483647), Value::Integer(-2147483648LL), Value::Integer(2147483648LL),
      Value::Integer(140737488355327LL), Value::Integer(-140737488355328LL), Value::Integer(140737488355328LL),
      Value::Integer(kMax), Value::Integer(kMin), Value::Real(1.5), Value::Real(-0.0), Value::Real(1e308),
      Value::Real(-std::numeric_limits<double>::infinity()), Value::Real(5e-324), Value::Blob(""), Value::Text(""),
      Value::Text("plain"), Value::Blob(std::string("\0\1\2\xff", 4)), Value::Text("bad \xff\xfe utf-8")};
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy file format" : "current file format");
    TempDir dir;
    const std::string path = dir.file("types.db");
    {
      Sqlite w(path);
      if (legacy) w.exec("PRAGMA legacy_file_format=ON;");
      w.exec("CREATE TABLE t(v, w);");
      // Each value goes in twice. If the reader took a wrong length for the first column, the
      // second would be read from the wrong place.
      for (const Value& v : values) w.run("INSERT INTO t VALUES(?1, ?1)", {v});
    }
    DB db = mustOpen(path);
    auto ours = readerRows(db, "t");
    EXPECT_TRUE(sameRows(ours, oracleRows(path, "t")));
    ASSERT_EQ(ours.size(), values.size());
    // Also compares with what was inserted, so the check does not rest on the library's answer
    // alone. Rowids ascend in insertion order, so row i holds values[i].
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(ours[i].values[0], values[i]) << i;
  }
}

// Hand-built records for the decoder's corner cases.
TEST(Reader, DecodeRecordCases) {
  struct Case {
    const char* name;
    std::string record;
    std::vector<Value> want;  // empty with malformed = true
    bool malformed = false;
  };
  using V = Value;
  // A record starts with its header size, which counts itself, then one serial type per value,
  // then the bodies. In 80 03 11 61 62 the size is a two-byte varint of 3, and type 0x11 is 17, a
  // text of (17 - 13) / 2 = 2 bytes, "ab". In 80 01 the size says 1 although its varint alone
  // takes 2. The explicit lengths are needed because a string built from a plain literal would
  // stop at the first zero byte.
  const std::vector<Case> cases = {
      {"six-byte -2", std::string("\x02\x05\xff\xff\xff\xff\xff\xfe", 8), {V::Integer(-2)}},
      {"three-byte negative", std::string("\x02\x03\x80\x00\x00", 5), {V::Integer(-8388608)}},
      {"empty blob and text", std::string("\x03\x0c\x0d", 3), {V::Blob(""), V::Text("")}},
      {"reserved 10 and 11 are nothing", std::string("\x03\x0a\x0b", 3), {V::Null(), V::Null()}},
      {"constants 8 and 9", std::string("\x03\x08\x09", 3), {V::Integer(0), V::Integer(1)}},
      {"real", std::string("\x02\x07\x3f\xf8\x00\x00\x00\x00\x00\x00", 10), {V::Real(1.5)}},
      {"no values", std::string("\x01", 1), {}},
      {"two-byte header size", std::string("\x80\x03\x11\x61\x62", 5), {V::Text("ab")}},
      {"header size inside its own varint", std::string("\x80\x01", 2), {}, true},
      {"text past the end", std::string("\x02\x11\x61", 3), {}, true},
      {"integer past the end", std::string("\x02\x04\x00\x00", 4), {}, true},
      {"header size past the end", std::string("\x05\x01", 2), {}, true},
      {"serial type varint past the header", std::string("\x02\x81", 2), {}, true},
      {"huge serial type", std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff", 10), {}, true},
      {"empty record", std::string(), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TEST_DecodeRecord(c.record);
    if (c.malformed) {
      // A record that is cut short is refused as a whole; the values before the fault are not
      // handed out.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "sqlite: malformed database page");
      EXPECT_TRUE(got.error().is(kErrMalformed));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Rows written before ALTER TABLE ADD COLUMN keep their shorter records; the
// reader lists only the values a record has.
TEST(Reader, RowsOlderThanAddedColumnsAreShort) {
  TempDir dir;
  const std::string path = dir.file("alter.db");
  {
    Sqlite w(path);
    w.exec("CREATE TABLE t(a, b); INSERT INTO t VALUES(1, 'one'), (2, 'two');"
           "ALTER TABLE t ADD COLUMN c DEFAULT 7; ALTER TABLE t ADD COLUMN d TEXT;"
           "INSERT INTO t VALUES(3, 'three', 33, 'x');");
  }
  DB db = mustOpen(path);
  auto t = db.Table("t");
  ASSERT_TRUE(t);
  // The columns come from the table's current definition, so there can be more names than values
  // in an old row.
  EXPECT_EQ(t->columns, (std::vector<std::string>{"a", "b", "c", "d"}));
  auto ours = readerRows(db, "t");
  ASSERT_EQ(ours.size(), 3u);
  EXPECT_EQ(ours[0].values, (std::vector<Value>{Value::Integer(1), Value::Text("one")}));
  EXPECT_EQ(ours[2].values.size(), 4u);
  // sqlite3 fills the missing columns with their defaults; we do not.
  auto theirs = oracleRows(path, "t");
  EXPECT_EQ(theirs[0].values[2], Value::Integer(7));
  // For the two old rows only a and b are compared; the third row has all four values and is
  // compared in full.
  EXPECT_TRUE(sameRows(ours, theirs, CompareOptions{.allowMissingTrailing = true}));
}

// A schema too big for page 1 is itself a tree; every table is found by a
// name in another letter case, with its columns.
TEST(Reader, SchemaSpanningSeveralPages) {
  TempDir dir;
  const std::string path = dir.file("schema.db");
  {
    Sqlite w(path);
    w.exec("PRAGMA page_size=512;");
    std::string sql = "BEGIN;";
    for (int i = 0; i < 120; ++i) {
      const std::string n = std::to_string(i);
      // The definition mixes three ways of quoting names with constraints that hold commas and
      // parentheses, so splitting it at every comma would give wrong columns.
      sql += "CREATE TABLE library_table_number_" + n + "(id INTEGER PRIMARY KEY, [title_" + n +
             "] TEXT NOT NULL DEFAULT '', \"artist\" TEXT, `bpm` REAL CHECK(bpm >= 0), UNIQUE(title_" + n +
             ", artist));INSERT INTO library_table_number_" + n + "(title_" + n + ") VALUES('row of " + n + "');";
    }
    w.exec(sql + "COMMIT;");
  }
  DB db = mustOpen(path);
  auto schema = db.page(1);
  ASSERT_TRUE(schema);
  // On page 1 the tree's own header comes after the 100-byte file header, so the page type is at
  // offset 100 and not 0.
  EXPECT_EQ((*schema)[100], 5) << "page 1 should be an interior page";
  // Steps of 7 end exactly at 119, so both the first and the last table are looked up.
  for (int i = 0; i < 120; i += 7) {
    const std::string n = std::to_string(i);
    auto t = db.Table("LIBRARY_TABLE_NUMBER_" + n);
    ASSERT_TRUE(t) << t.error().message();
    // UNIQUE(...) is a constraint of the table and must not be listed as a column.
    EXPECT_EQ(t->columns, (std::vector<std::string>{"id", "title_" + n, "artist", "bpm"}));
    EXPECT_TRUE(sameRows(readerRows(db, "library_table_number_" + n), oracleRows(path, "library_table_number_" + n),
                         CompareOptions{.integerPrimaryKey = 0}));
  }
}

// Deleted rows, with and without auto-vacuum (pointer-map pages, pages moved
// at commit).
TEST(Reader, DeletedRowsAndAutoVacuum) {
  for (const char* mode : {"NONE", "FULL", "INCREMENTAL"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = dir.file("vac.db");
    {
      Sqlite w(path);
      // auto_vacuum is set before the first table is made, since a file that already has tables
      // cannot simply be switched to it.
      w.exec(std::string("PRAGMA page_size=1024; PRAGMA auto_vacuum=") + mode +
             "; CREATE TABLE keep(x, y); CREATE TABLE t(x, y);");
      // Every tenth row gets 2500 bytes, more than two 1024-byte pages, so overflow pages are
      // among those freed. keep is copied before the deletes and has 1000 rows; t ends with the
      // 667 multiples of 3 outside 1000 to 2000. The blobs are random, so only the library can say
      // what is right.
      w.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 3000) "
             "INSERT INTO t SELECT i, CASE WHEN i % 10 = 0 THEN randomblob(2500) ELSE hex(randomblob(i % 40)) END FROM n;"
             "INSERT INTO keep SELECT x, y FROM t WHERE x % 3 = 0;"
             "DELETE FROM t WHERE x % 3 <> 0; DELETE FROM t WHERE x BETWEEN 1000 AND 2000;");
      // In this mode a commit leaves free pages in the file, and this statement releases up to 20
      // of them.
      if (std::string(mode) == "INCREMENTAL") w.exec("PRAGMA incremental_vacuum(20);");
    }
    DB db = mustOpen(path);
    EXPECT_TRUE(sameRows(readerRows(db, "t"), oracleRows(path, "t")));
    EXPECT_TRUE(sameRows(readerRows(db, "keep"), oracleRows(path, "keep")));
  }
}

TEST(Reader, TableLookupRules) {
  TempDir dir;
  const std::string path = dir.file("lookup.db");
  {
    Sqlite w(path);
    w.exec("CREATE TABLE tracks(id INTEGER PRIMARY KEY, location TEXT);"
           "CREATE INDEX tracks_loc ON tracks(location);"
           "CREATE VIEW recent AS SELECT * FROM tracks;"
           "CREATE TABLE \"Mixed Case\"(a);");
  }
  DB db = mustOpen(path);
  EXPECT_TRUE(db.Table("TRACKS"));
  EXPECT_TRUE(db.Table("mixed case"));
  // An index, a view, a name that does not exist, and the schema table, which has no entry for
  // itself. The message repeats the name as the caller wrote it.
  for (const char* name : {"tracks_loc", "recent", "nothing", "sqlite_schema"}) {
    auto t = db.Table(name);
    ASSERT_FALSE(t) << name;
    EXPECT_EQ(t.error().message(), std::string("sqlite: table not found: ") + name);
    EXPECT_TRUE(t.error().is(kErrTableNotFound));
  }
}

// Where SQLite and the reader disagree, the reader refuses with an error and
// never returns wrong rows.
TEST(Reader, DifferencesFromSqliteAreRefusals) {
  TempDir dir;
  {
    // WITHOUT ROWID tables are index b-trees.
    const std::string path = dir.file("norowid.db");
    {
      Sqlite w(path);
      w.exec("CREATE TABLE kv(k TEXT PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO kv VALUES('a', 1);");
    }
    DB db = mustOpen(path);
    // The schema lists it as a table, so the lookup succeeds. The refusal comes from ScanTable,
    // when it meets an index page at the root.
    auto t = db.Table("kv");
    ASSERT_TRUE(t);
    auto st = db.ScanTable(t->root, [](std::int64_t, std::span<Value>) { return util::ok(); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "sqlite: malformed database page: unexpected page type 0xa");
    EXPECT_TRUE(st.error().is(kErrMalformed));
  }
  {
    // The text encoding field is not examined: in a UTF-16 database the
    // schema's texts are UTF-16, so no table is found.
    const std::string path = dir.file("utf16.db");
    {
      Sqlite w(path);
      w.exec("PRAGMA encoding='UTF-16le'; CREATE TABLE t(a); INSERT INTO t VALUES('x');");
    }
    DB db = mustOpen(path);
    auto t = db.Table("t");
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is(kErrTableNotFound));
  }
}

TEST(Reader, CallbackErrorStopsTheScanUnchanged) {
  TempDir dir;
  const std::string path = dir.file("stop.db");
  {
    Sqlite w(path);
    w.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1),(2),(3),(4);");
  }
  DB db = mustOpen(path);
  auto t = db.Table("t");
  ASSERT_TRUE(t);
  int calls = 0;
  auto st = db.ScanTable(t->root, [&](std::int64_t rowid, std::span<Value>) -> util::Status {
    ++calls;
    if (rowid == 2) return util::fail("caller: enough", "enough");
    return util::ok();
  });
  ASSERT_FALSE(st);
  // The caller's message and code come back without any prefix, so a caller can recognise its own
  // error.
  EXPECT_EQ(st.error().message(), "caller: enough");
  EXPECT_TRUE(st.error().is("enough"));
  // Rows 3 and 4 are never delivered.
  EXPECT_EQ(calls, 2);
}

TEST(Reader, PageAccessBounds) {
  TempDir dir;
  const std::string path = dir.file("pages.db");
  {
    Sqlite w(path);
    w.exec("PRAGMA page_size=1024; CREATE TABLE t(x); INSERT INTO t VALUES(randomblob(3000));");
  }
  DB db = mustOpen(path);
  const auto pages = static_cast<std::int64_t>(db.data().size() / 1024);
  EXPECT_TRUE(db.page(1));
  EXPECT_TRUE(db.page(pages));
  // Page numbers start at 1, so 0 and -1 are out of range, as is the one after the last. 1 << 33
  // does not fit in 32 bits and must not be cut down to a smaller number.
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, pages + 1, std::int64_t{1} << 33}) {
    auto p = db.page(n);
    ASSERT_FALSE(p) << n;
    EXPECT_EQ(p.error().message(), "sqlite: malformed database page");
  }
  auto st = db.ScanTable(pages + 1, [](std::int64_t, std::span<Value>) { return util::ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrMalformed));
}

// Faults a damaged file can hold: the walk refuses them and never loops.
TEST(Reader, DamagedTreesAreRefused) {
  TempDir dir;
  const std::string path = dir.file("damage.db");
  {
    Sqlite w(path);
    // About 400 short rows do not fit on one 512-byte page, which gives t an interior root. The
    // single row of big needs a chain of overflow pages.
    w.exec("PRAGMA page_size=512; CREATE TABLE t(x);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 400) "
           "INSERT INTO t SELECT printf('%030d', i) FROM n;"
           "CREATE TABLE big(x); INSERT INTO big VALUES(randomblob(5000));");
  }
  const std::string clean = testing::readAll(path);
  DB db0 = mustOpen(path);
  const std::int64_t root = db0.Table("t")->root;
  const std::int64_t bigRoot = db0.Table("big")->root;
  // Pages are numbered from 1, so page n starts at (n - 1) * 512.
  const std::size_t rootOff = static_cast<std::size_t>(root - 1) * 512;
  ASSERT_EQ(static_cast<unsigned char>(clean[rootOff]), 5) << "root should be interior";
  const std::size_t firstCell = (static_cast<unsigned char>(clean[rootOff + 12]) << 8) |
                                static_cast<unsigned char>(clean[rootOff + 13]);

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::int64_t scanRoot;
  };
  // The offsets are those of an interior page: cell count at 3, right-most child at 8, cell
  // pointers from 12. Putting 0x7f in the high byte of a pointer or of the count makes it at least
  // 32512, far more than a 512-byte page allows.
  const std::vector<Case> cases = {
      {"child points back at its parent",
       [&](std::string& f) { testing::putBe32(f, rootOff + firstCell, static_cast<std::uint32_t>(root)); }, root},
      {"right-most child points at itself",
       [&](std::string& f) { testing::putBe32(f, rootOff + 8, static_cast<std::uint32_t>(root)); }, root},
      {"two cells share a child",
       [&](std::string& f) {
         const std::size_t second = (static_cast<unsigned char>(f[rootOff + 14]) << 8) |
                                    static_cast<unsigned char>(f[rootOff + 15]);
         // This forms no loop, yet the child would be walked twice and its rows delivered twice.
         // Checking a page only against its ancestors would not notice it.
         f.replace(rootOff + second, 4, f.substr(rootOff + firstCell, 4));
       },
       root},
      {"cell pointer outside the page", [&](std::string& f) { f[rootOff + 12] = '\x7f'; }, root},
      {"cell count past the page", [&](std::string& f) { f[rootOff + 3] = '\x7f'; }, root},
      {"child beyond the file", [&](std::string& f) { testing::putBe32(f, rootOff + 8, 99999); }, root},
      {"overflow chain that loops",
       [&](std::string& f) {
         // The big row's first overflow page points to itself. Its cell: payload
         // size (2-byte varint), rowid (1 byte), the local part (431 bytes for a
         // 5003-byte payload on 512-byte pages), then the first overflow page.
         const std::size_t off = static_cast<std::size_t>(bigRoot - 1) * 512;
         // A leaf has no right-most child, so its header is 8 bytes and the cell pointers start
         // there.
         const std::size_t cell = (static_cast<unsigned char>(f[off + 8]) << 8) | static_cast<unsigned char>(f[off + 9]);
         // The 431 follows from the spill rule: the minimum local part is 39 for this page size,
         // an overflow page carries 508 bytes, (5003 - 39) % 508 = 392, and 39 + 392 = 431.
         const std::uint32_t first = testing::getBe32(f, off + cell + 3 + 431);
         // Page 1 holds the schema, so a smaller number would mean that the offset missed the page
         // link.
         ASSERT_GT(first, 1u);
         // An overflow page begins with the number of the next one, so this makes the page its own
         // successor.
         testing::putBe32(f, static_cast<std::size_t>(first - 1) * 512, first);
       },
       bigRoot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy, so the faults do not add up.
    std::string bytes = clean;
    c.damage(bytes);
    auto db = DB::TEST_FromBytes(bytes, "");
    // The file header is intact, so the snapshot opens; the damage is found only by the scan.
    ASSERT_TRUE(db);
    int rows = 0;
    auto st = db->ScanTable(c.scanRoot, [&](std::int64_t, std::span<Value>) -> util::Status {
      ++rows;
      return util::ok();
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "sqlite: malformed database page");
  }
}

// A snapshot never changes, so several threads may scan it at once.
TEST(Reader, ConcurrentScansOfOneSnapshot) {
  TempDir dir;
  const std::string path = dir.file("shared.db");
  {
    Sqlite w(path);
    // Every fiftieth row holds 3000 characters, so the threads follow overflow chains as well as
    // tree pages.
    w.exec("PRAGMA page_size=1024; CREATE TABLE t(x, y);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 2000) "
           "INSERT INTO t SELECT i, CASE WHEN i % 50 = 0 THEN hex(zeroblob(1500)) ELSE 'r' || i END FROM n;");
  }
  const DB db = mustOpen(path);
  const auto want = readerRows(db, "t");
  // Sized before the threads start: each one holds a reference to its own element, and growing the
  // vector would break those references.
  std::vector<std::vector<testing::Row>> got(4);
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all four before
    // their results are read.
    std::vector<std::jthread> threads;
    for (auto& g : got) threads.emplace_back([&db, &g] { g = readerRows(db, "t"); });
  }
  for (const auto& g : got) EXPECT_TRUE(sameRows(g, want));
}

// 500000 rows scan fully; one more is refused after 500000 callbacks. The two
// files are made once for the whole run.
class RowLimitTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so the shared folder has to be static.
  // Both tables live in one file: t has 500000 rows and u has one more.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    Sqlite w(dir_->file("limit.db"));
    w.exec("CREATE TABLE t(x); CREATE TABLE u(x);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 500000) "
           "INSERT INTO t SELECT i FROM n; INSERT INTO u SELECT x FROM t; INSERT INTO u VALUES(500001);");
  }
  static void TearDownTestSuite() {
    // Deleting the TempDir removes the folder, so this must wait until the last test of the suite
    // is done.
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
};
TempDir* RowLimitTest::dir_ = nullptr;

TEST_F(RowLimitTest, ExactlyTheLimitScans) {
  DB db = mustOpen(dir_->file("limit.db"));
  auto t = db.Table("t");
  ASSERT_TRUE(t);
  std::int64_t calls = 0, last = 0;
  auto st = db.ScanTable(t->root, [&](std::int64_t rowid, std::span<Value> v) -> util::Status {
    ++calls;
    last = v[0].asInt();
    // SQLite numbers the rows from 1, so comparing with the call count shows that none is skipped,
    // repeated or out of order.
    EXPECT_EQ(rowid, calls);
    return util::ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(calls, 500000);
  EXPECT_EQ(last, 500000);
}

TEST_F(RowLimitTest, OneMoreIsRefused) {
  DB db = mustOpen(dir_->file("limit.db"));
  auto t = db.Table("u");
  ASSERT_TRUE(t);
  std::int64_t calls = 0;
  auto st = db.ScanTable(t->root, [&](std::int64_t, std::span<Value>) -> util::Status {
    ++calls;
    return util::ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sqlite: refusing to scan more than 500000 rows");
  EXPECT_TRUE(st.error().is(kErrTooManyRows));
  // The rows up to the limit have been delivered by the time the scan fails, so a caller must
  // check the status before it treats what it collected as the whole table.
  EXPECT_EQ(calls, 500000);
}

}  // namespace
}  // namespace bridge::sqlitero
