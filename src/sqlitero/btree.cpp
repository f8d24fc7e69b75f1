// Page access, the table b-tree walk, payloads with overflow chains, record
// decoding and finding a table in the schema.
#include <algorithm>
#include <bit>
#include <optional>
#include <unordered_set>

#include "sqlitero/format.h"
#include "sqlitero/sqlitero.h"
#include "util/unicode.h"

namespace bridge::sqlitero {

namespace {

// Reads table rows straight out of a database snapshot held in memory. DB::Table scans the schema,
// rooted at page 1, to find a table's root page and column names; ScanTable walks the tree below
// such a root. The walk gets its pages from DB::page, which prefers a committed write-ahead log
// copy over the main file, and passes each leaf record through decodeRecord to the row callback.
// Pages are views into the snapshot's bytes, whereas row values are copies in a buffer reused from
// one record to the next.
constexpr unsigned char kInteriorTable = 5;
constexpr unsigned char kLeafTable = 13;
// No real database nests table pages this deep (SQLite itself stops at 20).
constexpr std::size_t kMaxDepth = 64;

// Internal code of the error Table uses to stop the schema scan early.
constexpr std::string_view kStopScan = "sqlite_internal_stop";

// One page on the walk's explicit stack.
struct Level {
  // A view into the DB's own bytes, not a copy, so it stays valid when the stack reallocates or
  // this level is popped.
  Bytes page;
  std::size_t cellPointers = 0;  // offset of the cell pointer array
  std::size_t header = 0;        // offset of the page header
  std::uint32_t cells = 0;
  std::uint32_t next = 0;  // next cell to visit
  // The root is entered at depth 1 and each child one deeper; enter refuses anything past
  // kMaxDepth.
  std::size_t depth = 0;
  bool interior = false;
};

// The value of serial type st (1 to 6) from n big-endian bytes, sign-extended.
std::int64_t readInt(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  // Moves the value's top bit into bit 63 so that the arithmetic right shift copies the sign down.
  // The bytes FF 38 give v = 0xFF38 and shift = 48, and the result is -200. n must be 1 to 8,
  // because n = 0 would shift by 64, which is undefined.
  const int shift = 64 - 8 * n;
  return static_cast<std::int64_t>(v << shift) >> shift;
}

// Body bytes for serial types 1 to 6, indexed by the type itself; type 5 takes 6 bytes and type 6
// takes 8. Entry 0 only keeps the index aligned.
constexpr int kIntSizes[] = {0, 1, 2, 3, 4, 6, 8};

}  // namespace

Value Value::Integer(std::int64_t v) {
  Value x;
  x.setInt(v);
  return x;
}
Value Value::Real(double v) {
  Value x;
  x.setReal(v);
  return x;
}
Value Value::Blob(std::string_view bytes) {
  Value x;
  x.setBlob(bytes);
  return x;
}
Value Value::Text(std::string_view text) {
  Value x;
  x.setText(text);
  return x;
}

// Like the other setters, this resets every member and not just the kind, because decodeRecord
// overwrites values left from an earlier row.
void Value::setNull() {
  kind_ = Kind::Null;
  int_ = 0;
  real_ = 0;
  bytes_.clear();
}
void Value::setInt(std::int64_t v) {
  kind_ = Kind::Integer;
  int_ = v;
  real_ = 0;
  bytes_.clear();
}
void Value::setReal(double v) {
  kind_ = Kind::Real;
  int_ = 0;
  real_ = v;
  bytes_.clear();
}
// Copies the bytes, so the value does not depend on the page or payload buffer it was read from.
void Value::setBlob(std::string_view b) {
  kind_ = Kind::Blob;
  int_ = 0;
  real_ = 0;
  bytes_.assign(b.data(), b.size());
}
void Value::setText(std::string_view t) {
  kind_ = Kind::Text;
  int_ = 0;
  real_ = 0;
  bytes_.assign(t.data(), t.size());
}

// Values of different kinds are never equal: Integer 1 differs from Real 1.0, and a Blob differs
// from a Text with the same bytes. Real follows floating-point comparison, so NaN is not equal to
// itself.
bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Integer: return int_ == o.int_;
    case Kind::Real: return real_ == o.real_;
    case Kind::Blob:
    case Kind::Text: return bytes_ == o.bytes_;
  }
  return false;
}

// Walks two cursors in step: hp over the serial types in the header and bp over the values in the
// body. The bytes 03 01 0F 05 41 have a 3-byte header; type 1 reads 05 as the integer 5, and type
// 15 reads (15 - 12) / 2 = 1 byte of text, "A", so the count is 2.
util::Result<std::size_t> decodeRecord(Bytes rec, std::vector<Value>& row) {
  const std::size_t size = rec.size();
  std::uint64_t headerSize = 0;
  const int n = readVarint(rec.data(), size, headerSize);
  // The header size includes its own varint, so a size below n is impossible in a valid record.
  if (n == 0 || headerSize > size || headerSize < static_cast<std::uint64_t>(n)) {
    return std::unexpected(malformedError());
  }
  const std::size_t hend = static_cast<std::size_t>(headerSize);
  std::size_t hp = static_cast<std::size_t>(n);
  std::size_t bp = hend;
  std::size_t count = 0;
  while (hp < hend) {
    std::uint64_t st = 0;
    const int used = readVarint(rec.data() + hp, hend - hp, st);
    if (used == 0) return std::unexpected(malformedError());
    hp += static_cast<std::size_t>(used);
    // Existing values are overwritten in place and the row grows only for a wider record. Values
    // beyond count may therefore be left from an earlier row, and callers must use the returned
    // count, not row.size().
    if (count == row.size()) row.emplace_back();
    Value& v = row[count++];
    const unsigned char* p = rec.data() + bp;
    // Cannot wrap: bp starts at hend, which is at most size, and each branch checks left before
    // advancing it.
    const std::size_t left = size - bp;
    if (st >= 1 && st <= 6) {
      const int len = kIntSizes[st];
      if (left < static_cast<std::size_t>(len)) return std::unexpected(malformedError());
      v.setInt(readInt(p, len));
      bp += static_cast<std::size_t>(len);
    } else if (st == 7) {
      if (left < 8) return std::unexpected(malformedError());
      // readInt is used here only to assemble the eight bytes; with n = 8 its shift is 0, so the
      // bit pattern passes through unchanged.
      v.setReal(std::bit_cast<double>(static_cast<std::uint64_t>(readInt(p, 8))));
      bp += 8;
    } else if (st == 8 || st == 9) {
      // The value is in the type itself, so bp does not move.
      v.setInt(st == 9 ? 1 : 0);
    } else if (st >= 12) {
      const std::uint64_t len = (st - 12) / 2;
      // Compared as 64-bit numbers before the narrowing cast, so an oversized length is refused
      // rather than truncated.
      if (len > left) return std::unexpected(malformedError());
      const std::string_view bytes(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
      if (st % 2 == 0) {
        v.setBlob(bytes);
      } else {
        v.setText(bytes);
      }
      bp += static_cast<std::size_t>(len);
    } else {
      v.setNull();  // 0, and the reserved types 10 and 11
    }
  }
  return count;
}

util::Result<std::vector<Value>> TEST_DecodeRecord(std::string_view record) {
  std::vector<Value> row;
  auto count = decodeRecord(asBytes(record), row);
  if (!count) return std::unexpected(count.error());
  row.resize(*count);
  return row;
}

// Page numbers start at 1: with 4096-byte pages, page 3 starts at byte 8192. The returned span
// points into data_ or walData_ and must not outlive those buffers.
util::Result<std::span<const unsigned char>> DB::page(std::int64_t n) const {
  if (n < 1 || n > 0xFFFFFFFFLL || pageSize_ == 0) return std::unexpected(malformedError());
  const auto pgno = static_cast<std::uint32_t>(n);
  // With a log applied, its last commit gives the database's size in pages, and pages beyond that
  // are not part of the snapshot even if the main file still holds them.
  if (walPages_ > 0 && pgno > walPages_) return std::unexpected(malformedError());
  const std::size_t ps = static_cast<std::size_t>(pageSize_);
  if (!wal_.empty()) {
    if (auto it = wal_.find(pgno); it != wal_.end()) return asBytes(walData_).subspan(it->second, ps);
  }
  const std::size_t start = static_cast<std::size_t>(pgno - 1) * ps;
  // The first test keeps the subtraction in the second from wrapping when the page starts past the
  // end of the data.
  if (start > data_.size() || data_.size() - start < ps) return std::unexpected(malformedError());
  return asBytes(data_).subspan(start, ps);
}

util::Status DB::ScanTable(std::int64_t root, const RowFunc& fn) const {
  if (pageSize_ == 0) return std::unexpected(malformedError());  // an empty snapshot
  const std::size_t usable = static_cast<std::size_t>(usableSize_);
  // No payload is longer than all the bytes there are.
  const std::uint64_t readableBytes = static_cast<std::uint64_t>(data_.size()) + walData_.size();

  std::vector<Level> stack;
  std::unordered_set<std::uint32_t> visited;
  std::vector<Value> row;
  std::string payload;  // an overflowing payload, put together
  int rows = 0;

  // Pushes page pgno onto the walk, refusing a page seen before (a loop).
  auto enter = [&](std::int64_t pgno, std::size_t depth) -> util::Status {
    if (depth > kMaxDepth) return std::unexpected(malformedError());
    auto pg = page(pgno);
    if (!pg) return std::unexpected(pg.error());
    if (!visited.insert(static_cast<std::uint32_t>(pgno)).second) return std::unexpected(malformedError());
    Level l;
    l.page = *pg;
    // Page 1 begins with the 100-byte database header, so its b-tree header comes after that. Cell
    // offsets still count from the start of the page.
    l.header = pgno == 1 ? 100 : 0;
    l.depth = depth;
    // Twelve bytes is the longer, interior header; checking for it here lets the right-most child
    // at offset 8 be read later without another check.
    if (l.page.size() < l.header + 12) return std::unexpected(malformedError());
    const unsigned char type = l.page[l.header];
    if (type == kInteriorTable) {
      l.interior = true;
      l.cellPointers = l.header + 12;
    } else if (type == kLeafTable) {
      l.cellPointers = l.header + 8;
    } else {
      return std::unexpected(malformedError("unexpected page type " + hex0x(type)));
    }
    l.cells = be16(l.page.data() + l.header + 3);
    if (l.cellPointers + 2 * static_cast<std::size_t>(l.cells) > l.page.size()) {
      return std::unexpected(malformedError());
    }
    stack.push_back(l);
    return util::ok();
  };

  if (auto st = enter(root, 1); !st) return st;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.cells) {
      // All cells done: an interior page continues with its right-most child.
      const bool interior = top.interior;
      // Copied out before pop_back, which destroys the level that top refers to.
      const std::size_t depth = top.depth;
      const std::uint32_t right = interior ? be32(top.page.data() + top.header + 8) : 0;
      stack.pop_back();
      if (right != 0) {
        if (auto st = enter(right, depth + 1); !st) return st;
      }
      continue;
    }
    const Bytes pg = top.page;
    const std::size_t cell = be16(pg.data() + top.cellPointers + 2 * static_cast<std::size_t>(top.next));
    // Must happen before enter, which pushes onto the stack and may leave top dangling.
    ++top.next;
    if (cell >= pg.size()) return std::unexpected(malformedError());
    if (top.interior) {
      if (pg.size() - cell < 4) return std::unexpected(malformedError());
      const std::size_t depth = top.depth;
      if (auto st = enter(be32(pg.data() + cell), depth + 1); !st) return st;
      continue;
    }

    // Leaf cell: payload size, rowid, payload.
    std::size_t at = cell;
    std::uint64_t payloadSize = 0, rowid = 0;
    int n = readVarint(pg.data() + at, pg.size() - at, payloadSize);
    if (n == 0) return std::unexpected(malformedError());
    at += static_cast<std::size_t>(n);
    n = readVarint(pg.data() + at, pg.size() - at, rowid);
    if (n == 0) return std::unexpected(malformedError());
    at += static_cast<std::size_t>(n);
    const std::size_t room = pg.size() - at;

    Bytes record;
    // The largest payload a table leaf keeps entirely in the page. DBBuilder::build leaves usable
    // at 257 or more (512 minus at most 255), so the subtraction cannot wrap.
    if (payloadSize <= usable - 35) {
      if (payloadSize > room) return std::unexpected(malformedError());
      record = pg.subspan(at, static_cast<std::size_t>(payloadSize));
    } else {
      // Checked before the reserve below, so a corrupt size cannot ask for a huge allocation.
      if (payloadSize > readableBytes) return std::unexpected(malformedError());
      // Splits the payload as SQLite does, so that overflow pages are filled where possible. With
      // usable = 4096, m is 489 and the limit 4061. A payload of 5000 gives k = 489 + 4511 % 4092
      // = 908, which fits, leaving exactly one full overflow page of 4092. A payload of 4500 gives
      // k = 4500, which is too big, so 489 bytes stay local and 4011 overflow.
      const std::uint64_t m = ((usable - 12) * 32 / 255) - 23;
      const std::uint64_t k = m + ((payloadSize - m) % (usable - 4));
      const std::size_t local = static_cast<std::size_t>(k <= usable - 35 ? k : m);
      if (room < local + 4) return std::unexpected(malformedError());
      payload.clear();
      payload.reserve(static_cast<std::size_t>(payloadSize));
      payload.append(reinterpret_cast<const char*>(pg.data() + at), local);
      std::uint64_t remaining = payloadSize - local;
      std::uint32_t next = be32(pg.data() + at + local);
      while (remaining > 0) {
        if (next == 0) return std::unexpected(malformedError());
        auto ov = page(next);
        if (!ov) return std::unexpected(ov.error());
        // Every page belongs to one place only: a chain that comes back on
        // itself or into the tree is damaged.
        if (!visited.insert(next).second) return std::unexpected(malformedError());
        // An overflow page is a 4-byte number of the next page followed by up to usable - 4 bytes
        // of payload.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, usable - 4));
        if (ov->size() < 4 + take) return std::unexpected(malformedError());
        payload.append(reinterpret_cast<const char*>(ov->data() + 4), take);
        remaining -= take;
        next = be32(ov->data());
      }
      // A view of the shared payload buffer, good only until the next overflowing record;
      // decodeRecord copies what it needs before then.
      record = asBytes(payload);
    }
    auto count = decodeRecord(record, row);
    if (!count) return std::unexpected(count.error());
    if (++rows > kRowLimit) return std::unexpected(tooManyRowsError());
    // The span stops at count to hide leftovers of wider rows. Its values are overwritten by the
    // next record, so a callback must copy or move out what it keeps. An error from the callback
    // ends the scan and is returned as it is.
    if (auto st = fn(static_cast<std::int64_t>(rowid), std::span<Value>(row.data(), *count)); !st) return st;
  }
  return util::ok();
}

util::Result<TableInfo> DB::Table(std::string_view name) const {
  std::optional<TableInfo> found;
  auto st = ScanTable(1, [&](std::int64_t, std::span<Value> v) -> util::Status {
    // Schema columns are type, name, table name, root page and SQL text. Rows that are not a table
    // of this name, compared without regard to case, are skipped, not treated as errors.
    if (v.size() < 5 || !v[0].isText() || v[0].bytes() != "table" || !v[1].isText() ||
        !util::equalFold(v[1].bytes(), name) || !v[3].isInt()) {
      return util::ok();
    }
    found = TableInfo{v[3].asInt(), ColumnsFromCreate(v[4].isText() ? std::string_view(v[4].bytes()) : "")};
    // Failing is the only way a callback can end a scan early. This error does not reach the
    // caller, because found is tested before st.
    return util::fail("stop", std::string(kStopScan));
  });
  if (found) return std::move(*found);
  if (!st) return std::unexpected(st.error());
  return std::unexpected(tableNotFoundError(name));
}

}  // namespace bridge::sqlitero
