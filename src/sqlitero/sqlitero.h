// Read-only SQLite file reader: an immutable snapshot of a database file (and
// its committed write-ahead-log frames), table b-tree scans and record
// decoding. It reads other programs' live databases, never writes or locks
// them, and refuses rather than guesses when a file is damaged or changing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace bridge::sqlitero {

// Error codes, so that callers test for the condition instead of the text.
inline constexpr std::string_view kErrNotADatabase = "sqlite_not_a_database";
inline constexpr std::string_view kErrChanged = "sqlite_changed";
inline constexpr std::string_view kErrMalformed = "sqlite_malformed";
inline constexpr std::string_view kErrTableNotFound = "sqlite_table_not_found";
inline constexpr std::string_view kErrHotJournal = "sqlite_hot_journal";
inline constexpr std::string_view kErrTooManyRows = "sqlite_too_many_rows";

// The base messages.
inline constexpr std::string_view kNotADatabaseText = "sqlite: not a SQLite database";
inline constexpr std::string_view kChangedText = "sqlite: database changed while being read";
inline constexpr std::string_view kMalformedText = "sqlite: malformed database page";
inline constexpr std::string_view kTableNotFoundText = "sqlite: table not found";
inline constexpr std::string_view kHotJournalText = "sqlite: a write is in progress (hot journal present)";

// One scan delivers at most this many rows.
inline constexpr int kRowLimit = 500000;

// One column value of a row: nothing (SQL NULL), a 64-bit signed integer, a
// 64-bit IEEE real, a byte string (BLOB) or a text (the UTF-8 bytes stored).
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Integer, Real, Blob, Text };

  Value() = default;
  static Value Null() { return Value(); }
  static Value Integer(std::int64_t v);
  static Value Real(double v);
  static Value Blob(std::string_view bytes);
  static Value Text(std::string_view text);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isInt() const { return kind_ == Kind::Integer; }
  bool isReal() const { return kind_ == Kind::Real; }
  bool isBlob() const { return kind_ == Kind::Blob; }
  bool isText() const { return kind_ == Kind::Text; }

  // The integer (0 unless isInt()).
  std::int64_t asInt() const { return int_; }
  // The real (0 unless isReal()).
  double asReal() const { return real_; }
  // The bytes of a blob or text (empty otherwise).
  const std::string& bytes() const { return bytes_; }
  std::string& bytes() { return bytes_; }

  // In-place setters; they reuse the byte buffer's capacity.
  void setNull();
  void setInt(std::int64_t v);
  void setReal(double v);
  void setBlob(std::string_view b);
  void setText(std::string_view t);

  // Same kind and same value (reals compared as numbers).
  bool operator==(const Value& o) const;

 private:
  Kind kind_ = Kind::Null;
  std::int64_t int_ = 0;
  double real_ = 0;
  std::string bytes_;
};

// Called once per row with its rowid and its decoded values. The values live in
// a buffer that is refilled for the next row: copy or move out what you keep.
// An error stops the scan and is returned unchanged.
using RowFunc = std::function<util::Status(std::int64_t rowid, std::span<Value> values)>;

// Where a table lives and what its columns are called.
struct TableInfo {
  std::int64_t root = 0;
  std::vector<std::string> columns;
};

// An immutable snapshot of one database, built by Open. Safe to scan from
// several threads at once.
class DB {
 public:
  // The whole main database file, as read.
  const std::string& data() const { return data_; }
  // Page size in bytes from the header.
  int pageSize() const { return pageSize_; }
  // Page size less the reserved bytes per page.
  int usableSize() const { return usableSize_; }
  // The header says write-ahead-log mode.
  bool walMode() const { return walMode_; }
  // The whole "-wal" file, kept only when it holds at least one committed frame.
  const std::string& walData() const { return walData_; }
  // Page number -> offset in walData() of that page's newest committed image.
  const std::unordered_map<std::uint32_t, std::size_t>& wal() const { return wal_; }
  // Database size in pages given by the last commit frame (0 when no WAL is used).
  std::uint32_t walPages() const { return walPages_; }

  // Finds a table in the schema by name, ignoring case.
  util::Result<TableInfo> Table(std::string_view name) const;

  // Walks the table b-tree rooted at page root and calls fn once per row in
  // ascending rowid order.
  util::Status ScanTable(std::int64_t root, const RowFunc& fn) const;

  // A bounds-checked view of page n (numbered from 1), from the WAL's newest
  // committed image when it has one.
  util::Result<std::span<const unsigned char>> page(std::int64_t n) const;

  // Builds a snapshot from bytes already in memory (the checks of Open without
  // the files): for tests and the fuzz target.
  static util::Result<DB> TEST_FromBytes(std::string data, std::string walData);

 private:
  friend struct DBBuilder;

  std::string data_;
  int pageSize_ = 0;
  int usableSize_ = 0;
  bool walMode_ = false;
  std::string walData_;
  std::unordered_map<std::uint32_t, std::size_t> wal_;
  std::uint32_t walPages_ = 0;
};

// Reads path (and its "-wal") into a snapshot. Up to three attempts, 120 ms
// apart, while a write is in progress or the files change during the read;
// ctx cuts the pauses short.
util::Result<DB> Open(const std::string& path, const util::Context& ctx = util::Context());

// Open with a hook called in each attempt between reading the files and
// checking that they did not change (attempt counts from 1): for tests.
util::Result<DB> TEST_OpenWithHook(const std::string& path, const std::function<void(int attempt)>& hook,
                                   const util::Context& ctx = util::Context());

// The column names of a CREATE TABLE statement, in order.
std::vector<std::string> ColumnsFromCreate(std::string_view sql);

// Lower-cased column name -> position; for duplicate names the later one wins.
std::unordered_map<std::string, int> ColIndex(std::span<const std::string> columns);

// Decodes one record (the payload of a table row): for tests.
util::Result<std::vector<Value>> TEST_DecodeRecord(std::string_view record);

}  // namespace bridge::sqlitero
