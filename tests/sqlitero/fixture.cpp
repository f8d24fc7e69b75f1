/*
 * Builds SQLite files with the real library, reads a table back through both that library and the
 * reader, and compares the two lists row by row; the rest takes write-ahead logs apart and puts
 * them together again. oracleRows and readerRows fill the same Row type, and sameRows pairs rows
 * by position, so both lists must come in rowid order. Failures in the database helpers are
 * recorded with ADD_FAILURE, so a test runs on with whatever was read. WalFile::encode carries one
 * running checksum from the header through the frames, so frame order matters and an edit changes
 * the sums after it.
 */
#include "sqlitero/fixture.h"

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/bytes.h"

namespace bridge::sqlitero {

void PrintTo(const Value& v, std::ostream* os) { *os << testing::describe(v); }

}  // namespace bridge::sqlitero

namespace bridge::sqlitero::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  path_ = (fs::temp_directory_path() / ("sqlitero-test-" + util::randomHex(8))).string();
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload does not throw on a file system error; an exception leaving a
  // destructor would end the test program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Sqlite::Sqlite(const std::string& path, bool readOnly) {
  const int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // SQLite normally hands back a handle even when opening fails, so the message can be read from
  // it and close() must still release it.
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "sqlite3_open_v2 " << path << ": " << sqlite3_errmsg(db_);
  }
}

Sqlite::~Sqlite() { close(); }

void Sqlite::close() {
  if (db_ != nullptr) {
    // sqlite3_close refuses while a statement is not finalized, so a leaked statement shows up
    // here as a test failure.
    if (sqlite3_close(db_) != SQLITE_OK) ADD_FAILURE() << "sqlite3_close: " << sqlite3_errmsg(db_);
    db_ = nullptr;
  }
}

void Sqlite::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    ADD_FAILURE() << "sqlite3_exec: " << (err ? err : "?") << "\n  in: " << sql.substr(0, 300);
  }
  // Does nothing on null, so the success path needs no branch.
  sqlite3_free(err);
}

void Sqlite::run(const std::string& sql, const std::vector<Value>& binds) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "prepare: " << sqlite3_errmsg(db_) << " in: " << sql;
    return;
  }
  for (std::size_t i = 0; i < binds.size(); ++i) {
    // SQLite numbers parameters from 1, so binds[0] goes to ?1.
    const int n = static_cast<int>(i) + 1;
    const Value& v = binds[i];
    switch (v.kind()) {
      case Value::Kind::Null: sqlite3_bind_null(st, n); break;
      case Value::Kind::Integer: sqlite3_bind_int64(st, n, v.asInt()); break;
      case Value::Kind::Real: sqlite3_bind_double(st, n, v.asReal()); break;
      case Value::Kind::Blob:
        // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes during the call.
        sqlite3_bind_blob64(st, n, v.bytes().data(), v.bytes().size(), SQLITE_TRANSIENT);
        break;
      case Value::Kind::Text:
        sqlite3_bind_text64(st, n, v.bytes().data(), v.bytes().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    }
  }
  int rc;
  // Result rows are thrown away; the statement has finished only when step returns something other
  // than SQLITE_ROW.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << "step: " << sqlite3_errmsg(db_) << " in: " << sql;
  sqlite3_finalize(st);
}

std::string Sqlite::scalar(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "prepare: " << sqlite3_errmsg(db_) << " in: " << sql;
    return out;
  }
  if (sqlite3_step(st) == SQLITE_ROW) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // SQL NULL gives a null pointer and leaves the result empty, as does a query without rows. The
    // length is asked for after the conversion to text, so zero bytes inside it survive.
    if (t) out.assign(t, static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
  }
  sqlite3_finalize(st);
  return out;
}

std::vector<Row> oracleRows(const std::string& path, const std::string& table) {
  std::vector<Row> rows;
  Sqlite db(path, /*readOnly=*/true);
  sqlite3_stmt* st = nullptr;
  // The rowid comes first in the result, so the table's own columns start at index 1 in the loop
  // below.
  const std::string sql = "SELECT rowid, * FROM \"" + table + "\" ORDER BY rowid";
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "oracle prepare: " << sqlite3_errmsg(db.handle());
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Row r;
    r.rowid = sqlite3_column_int64(st, 0);
    const int n = sqlite3_column_count(st);
    for (int i = 1; i < n; ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: r.values.push_back(Value::Integer(sqlite3_column_int64(st, i))); break;
        case SQLITE_FLOAT: r.values.push_back(Value::Real(sqlite3_column_double(st, i))); break;
        case SQLITE_TEXT: {
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
          r.values.push_back(Value::Text(std::string_view(t, static_cast<std::size_t>(sqlite3_column_bytes(st, i)))));
          break;
        }
        case SQLITE_BLOB: {
          const auto* b = static_cast<const char*>(sqlite3_column_blob(st, i));
          const auto len = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
          // sqlite3_column_blob returns null for a zero-length blob, which must still become an
          // empty blob and not NULL.
          r.values.push_back(Value::Blob(b ? std::string_view(b, len) : std::string_view()));
          break;
        }
        default: r.values.push_back(Value::Null()); break;
      }
    }
    rows.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << "oracle step: " << sqlite3_errmsg(db.handle());
  sqlite3_finalize(st);
  return rows;
}

std::vector<Row> readerRows(const DB& db, const std::string& table) {
  std::vector<Row> rows;
  auto t = db.Table(table);
  if (!t) {
    ADD_FAILURE() << "Table(" << table << "): " << t.error().message();
    return rows;
  }
  auto st = db.ScanTable(t->root, [&](std::int64_t rowid, std::span<Value> values) -> util::Status {
    // A span owns nothing, so the values are copied into a vector that belongs to the row.
    rows.push_back(Row{rowid, std::vector<Value>(values.begin(), values.end())});
    return util::ok();
  });
  if (!st) ADD_FAILURE() << "ScanTable(" << table << "): " << st.error().message();
  return rows;
}

std::string describe(const Value& v) {
  std::ostringstream os;
  switch (v.kind()) {
    case Value::Kind::Null: os << "NULL"; break;
    case Value::Kind::Integer: os << "int " << v.asInt(); break;
    // A stream prints six significant digits by default, so two reals that differ only in their
    // low bits look the same here.
    case Value::Kind::Real: os << "real " << v.asReal(); break;
    case Value::Kind::Blob: os << "blob[" << v.bytes().size() << "] " << util::toHex(v.bytes().substr(0, 16)); break;
    case Value::Kind::Text: os << "text[" << v.bytes().size() << "] \"" << v.bytes().substr(0, 40) << "\""; break;
  }
  return os.str();
}

::testing::AssertionResult sameRows(const std::vector<Row>& ours, const std::vector<Row>& theirs,
                                    const CompareOptions& opt) {
  if (ours.size() != theirs.size()) {
    return ::testing::AssertionFailure() << "row count " << ours.size() << ", sqlite3 says " << theirs.size();
  }
  for (std::size_t r = 0; r < ours.size(); ++r) {
    const Row& a = ours[r];
    const Row& b = theirs[r];
    if (a.rowid != b.rowid) {
      return ::testing::AssertionFailure() << "row " << r << ": rowid " << a.rowid << ", sqlite3 says " << b.rowid;
    }
    // More values than the library has is an error in either mode. With allowMissingTrailing, 2
    // values against 4 pass and only the first 2 are compared.
    if (a.values.size() > b.values.size() || (!opt.allowMissingTrailing && a.values.size() != b.values.size())) {
      return ::testing::AssertionFailure() << "rowid " << a.rowid << ": " << a.values.size()
                                           << " values, sqlite3 says " << b.values.size();
    }
    for (std::size_t c = 0; c < a.values.size(); ++c) {
      const Value& x = a.values[c];
      const Value& y = b.values[c];
      if (static_cast<int>(c) == opt.integerPrimaryKey) {
        // Ours must be NULL and the library's value must be the rowid. The default of -1 matches
        // no column index.
        if (!x.isNull() || !(y == Value::Integer(b.rowid))) {
          return ::testing::AssertionFailure() << "rowid " << a.rowid << " primary key column: " << describe(x);
        }
        continue;
      }
      // Accepted in one direction only: our integer 1 matches the library's 1.0, but our 1.0 does
      // not match its integer 1.
      const bool wholeRealAsInt = x.isInt() && y.isReal() && static_cast<double>(x.asInt()) == y.asReal();
      const bool sameBits = x.isReal() && y.isReal() &&
                            std::bit_cast<std::uint64_t>(x.asReal()) == std::bit_cast<std::uint64_t>(y.asReal());
      if (!(x == y) && !wholeRealAsInt && !sameBits) {
        return ::testing::AssertionFailure() << "rowid " << a.rowid << " column " << c << ": " << describe(x)
                                             << ", sqlite3 says " << describe(y);
      }
      // Catches reals that compare equal but are stored differently, such as 0.0 and -0.0.
      if (x.isReal() && !sameBits) {
        return ::testing::AssertionFailure() << "rowid " << a.rowid << " column " << c << ": real bits differ";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// A file that cannot be opened gives an empty string and records no failure.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

void writeAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

void copyFile(const std::string& from, const std::string& to) { writeAll(to, readAll(from)); }

// Reads through unsigned char so that bytes from 0x80 up are not sign-extended: 00 00 10 00 gives
// 4096. The caller makes sure that four bytes exist at the offset.
std::uint32_t getBe32(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Overwrites four bytes in place and never grows the string, so they must already be there.
void putBe32(std::string& s, std::size_t at, std::uint32_t v) {
  s[at] = static_cast<char>(v >> 24);
  s[at + 1] = static_cast<char>(v >> 16);
  s[at + 2] = static_cast<char>(v >> 8);
  s[at + 3] = static_cast<char>(v);
}

namespace {

std::uint32_t word(std::string_view s, std::size_t at, bool be) {
  if (be) return getBe32(s, at);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// Independent of the reader's code: the checksum as SQLite's documentation gives it.
void checksum(std::string_view s, bool be, std::uint32_t& s0, std::uint32_t& s1) {
  for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
    // Each sum feeds the other, so the order of the two lines counts. From 0 and 0, the words 1
    // and 2 give s0 = 1 and s1 = 3; then 3 and 4 give s0 = 7 and s1 = 14.
    s0 += word(s, i, be) + s1;
    s1 += word(s, i + 4, be) + s0;
  }
}

}  // namespace

WalFile WalFile::parse(const std::string& bytes) {
  WalFile w;
  // The result then has an empty header, while pageSize() and the other accessors need all 32
  // bytes.
  if (bytes.size() < 32) return w;
  w.header = bytes.substr(0, 32);
  const std::size_t ps = w.pageSize();
  // With 4096-byte pages a frame takes 4120 bytes, so frames start at 32, 4152 and so on. An
  // incomplete frame at the end is dropped.
  for (std::size_t off = 32; off + 24 + ps <= bytes.size(); off += 24 + ps) {
    WalFrame f;
    f.pgno = getBe32(bytes, off);
    f.commit = getBe32(bytes, off + 4);
    f.salt = bytes.substr(off + 8, 8);
    f.checksum = bytes.substr(off + 16, 8);
    f.page = bytes.substr(off + 24, ps);
    w.frames.push_back(std::move(f));
  }
  return w;
}

std::uint32_t WalFile::pageSize() const { return getBe32(header, 8); }
bool WalFile::bigEndian() const { return getBe32(header, 0) == 0x377F0683; }
void WalFile::setBigEndian(bool be) { putBe32(header, 0, be ? 0x377F0683 : 0x377F0682); }
// Frames keep their page bytes, so the header can be made to disagree with them.
void WalFile::setPageSize(std::uint32_t ps) { putBe32(header, 8, ps); }

std::string WalFile::encode(bool fixHeaderChecksum) const {
  const bool be = bigEndian();
  std::string out = header;
  std::uint32_t s0 = 0, s1 = 0;
  // Computed even when it is not written, because the first frame's checksum continues from these
  // sums.
  checksum(std::string_view(out).substr(0, 24), be, s0, s1);
  if (fixHeaderChecksum) {
    putBe32(out, 24, s0);
    putBe32(out, 28, s1);
  }
  for (const WalFrame& f : frames) {
    std::string fh(24, '\0');
    putBe32(fh, 0, f.pgno);
    putBe32(fh, 4, f.commit);
    fh.replace(8, 8, f.salt);
    // The salt is left out of the sum: only the page number, the commit field and the page count.
    checksum(std::string_view(fh).substr(0, 8), be, s0, s1);
    checksum(f.page, be, s0, s1);
    // The running sums have already taken in this frame, so the frames after it get the same
    // checksums whether or not this one keeps its own.
    if (f.keepChecksum) {
      fh.replace(16, 8, f.checksum);
    } else {
      putBe32(fh, 16, s0);
      putBe32(fh, 20, s1);
    }
    out += fh;
    out += f.page;
  }
  return out;
}

}  // namespace bridge::sqlitero::testing
