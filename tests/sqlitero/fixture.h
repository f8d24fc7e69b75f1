// Test helpers for the SQLite reader: fixtures written by the real sqlite3
// library at test time, the library's own answer for the same file (the
// oracle), and a write-ahead-log editor for frame-level faults.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sqlitero/sqlitero.h"

namespace bridge::sqlitero::testing {

// A fresh folder, removed with everything in it at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A connection of the real sqlite3 library; every failure fails the test.
class Sqlite {
 public:
  explicit Sqlite(const std::string& path, bool readOnly = false);
  ~Sqlite();
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  void exec(const std::string& sql);
  // Runs one statement with the values bound to ?1, ?2, ...
  void run(const std::string& sql, const std::vector<Value>& binds);
  // The first column of the first row, as text.
  std::string scalar(const std::string& sql);
  sqlite3* handle() { return db_; }
  void close();

 private:
  sqlite3* db_ = nullptr;
};

struct Row {
  std::int64_t rowid = 0;
  std::vector<Value> values;
};

// The sqlite3 library's rows of table: SELECT rowid, * ... ORDER BY rowid, read-only.
std::vector<Row> oracleRows(const std::string& path, const std::string& table);

// Our reader's rows of table (Table + ScanTable); a failure fails the test.
std::vector<Row> readerRows(const DB& db, const std::string& table);

struct CompareOptions {
  int integerPrimaryKey = -1;     // this column is stored as NULL (the rowid stands for it)
  bool allowMissingTrailing = false;  // rows written before ALTER TABLE ADD COLUMN
};

// Our rows equal the library's, allowing for the documented storage
// differences: an INTEGER PRIMARY KEY column is NULL in the record, and a
// whole real in a REAL column is stored (and read by us) as an integer.
::testing::AssertionResult sameRows(const std::vector<Row>& ours, const std::vector<Row>& theirs,
                                    const CompareOptions& opt = {});

std::string readAll(const std::string& path);
void writeAll(const std::string& path, std::string_view data);
void copyFile(const std::string& from, const std::string& to);

// A write-ahead-log file taken apart into frames and put back together with
// fresh checksums in either byte order.
struct WalFrame {
  std::uint32_t pgno = 0;
  std::uint32_t commit = 0;
  std::string salt;          // 8 bytes
  std::string page;
  std::string checksum;      // 8 bytes as read
  bool keepChecksum = false;  // encode() writes checksum as is (a damaged frame)
};

struct WalFile {
  std::string header;  // 32 bytes
  std::vector<WalFrame> frames;

  static WalFile parse(const std::string& bytes);
  std::uint32_t pageSize() const;
  bool bigEndian() const;
  // Sets the magic for the byte order; encode() then computes matching checksums.
  void setBigEndian(bool be);
  // Sets the header's page size field.
  void setPageSize(std::uint32_t ps);
  // The file, with the header checksum and every frame checksum recomputed
  // (unless a frame keeps its own).
  std::string encode(bool fixHeaderChecksum = true) const;
};

std::uint32_t getBe32(std::string_view s, std::size_t at);
void putBe32(std::string& s, std::size_t at, std::uint32_t v);

// A value as readable text for failure messages.
std::string describe(const Value& v);

}  // namespace bridge::sqlitero::testing

namespace bridge::sqlitero {
// Found by GoogleTest's printer through argument-dependent lookup.
void PrintTo(const Value& v, std::ostream* os);
}  // namespace bridge::sqlitero
