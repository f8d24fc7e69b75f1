// Opening a database: the change-detecting read of the main file and its
// write-ahead log, the header checks and the application of committed frames.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "sqlitero/format.h"
#include "platform/path.h"
#include "sqlitero/sqlitero.h"

namespace bridge::sqlitero {

namespace {

// Builds a consistent in-memory snapshot of a database that another program may be writing. Each
// attempt looks for an active journal, notes the state of the write-ahead log, reads the files,
// lets DBBuilder check and assemble them, then reads the header again to see whether anything
// moved meanwhile. Only an active journal or a detected change leads to another attempt; success
// and other errors end the open at once. DBBuilder also works on plain bytes, checking the header
// first and then laying the log's committed pages over the main file. The length is explicit
// because the magic includes its final zero byte.
constexpr std::string_view kMagic{"SQLite format 3\0", 16};
constexpr std::size_t kHeaderSize = 100;
constexpr std::uint32_t kWalMagicLE = 0x377F0682;  // checksum words read little-endian
constexpr std::uint32_t kWalMagicBE = 0x377F0683;  // checksum words read big-endian
constexpr std::size_t kWalHeaderSize = 32;
constexpr std::size_t kWalFrameHeaderSize = 24;
// A rollback journal's header: magic, record count, checksum seed, original
// size, sector size and page size (SQLite zeroes exactly these bytes when it
// keeps a journal file around between transactions).
constexpr std::size_t kJournalHeaderSize = 28;
// Three attempts have two pauses between them, so waiting adds about 240 ms at most.
constexpr int kAttempts = 3;
constexpr auto kAttemptPause = std::chrono::milliseconds(120);

std::string errnoText(int err) {
  // Fixed wording, so that a missing file reads the same whatever text the platform's library has.
  if (err == ENOENT) return "no such file or directory";
  std::string s = std::error_code(err, std::generic_category()).message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Only a missing file gets the not-found code. attemptOpen relies on this to tell an absent log
// from one it cannot read.
util::Error openError(const std::string& path, int err) {
  return util::Error("open " + path + ": " + errnoText(err),
                     err == ENOENT ? std::string(util::kNotFound) : std::string());
}

// Reads at most limit bytes of a file (the whole file when limit is 0) into one
// buffer of the file's size, without reallocating as it goes.
util::Result<std::string> readBytes(const std::string& path, std::size_t limit = 0) {
  // Cleared so that a stale value from an earlier call is not reported as the reason the open
  // failed; if the stream leaves it at zero, EIO stands in.
  errno = 0;
  std::ifstream in(platform::fsPath(path), std::ios::binary);
  if (!in) return std::unexpected(openError(path, errno != 0 ? errno : EIO));
  std::string out;
  if (limit > 0) {
    out.resize(limit);
    in.read(out.data(), static_cast<std::streamsize>(limit));
    if (in.bad()) return util::fail("read " + path + ": input/output error");
    // Cuts the buffer to what was read, so a file shorter than limit gives a shorter result and
    // not an error. Callers check the size.
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.seekg(0, std::ios::beg);
  if (end > 0) out.resize(static_cast<std::size_t>(end));
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (in.bad()) return util::fail("read " + path + ": input/output error");
  out.resize(static_cast<std::size_t>(in.gcount()));
  // Only when the whole measured size was read can there be more. A short read means the file
  // shrank, and the result stays at what was there.
  if (out.size() == static_cast<std::size_t>(end > 0 ? end : 0)) {
    // The file may have grown since its size was taken: take the rest too.
    in.clear();
    char chunk[4096];
    // The last partial chunk sets the fail state but still has a gcount, so the second condition
    // keeps those bytes.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
      out.append(chunk, static_cast<std::size_t>(in.gcount()));
      if (in.eof()) break;
    }
    if (in.bad()) return util::fail("read " + path + ": input/output error");
  }
  return out;
}

// A journal beside the database is a write in progress when it holds a
// journal header that is not all zero bytes. SQLite's TRUNCATE and PERSIST
// journal modes leave an empty or zeroed journal behind for good; those are
// not writes. A journal that exists but cannot be read counts as a write.
bool hotJournal(const std::string& path) {
  const std::string journal = path + "-journal";
  std::error_code ec;
  (void)std::filesystem::status(platform::fsPath(journal), ec);
  if (ec) return false;
  // A missing journal has returned already, so a failure here counts as a write in progress.
  auto head = readBytes(journal, kJournalHeaderSize);
  if (!head) return true;
  if (head->size() < kJournalHeaderSize) return false;
  for (char c : *head) {
    if (c != 0) return true;
  }
  return false;
}

// "absent", or the WAL's size and modification time in nanoseconds, "%d@%d".
std::string walSignature(const std::string& path) {
  const std::string wal = path + "-wal";
  std::error_code ec;
  const auto size = std::filesystem::file_size(platform::fsPath(wal), ec);
  if (ec) return "absent";
  const auto mtime = std::filesystem::last_write_time(platform::fsPath(wal), ec);
  if (ec) return "absent";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                      .count();
  return std::to_string(size) + "@" + std::to_string(ns);
}

// The page size field at offset 16, where 1 means 65536.
std::uint32_t headerPageSize(std::string_view header) {
  // The field has 16 bits and cannot hold 65536, hence the special value. The header must have at
  // least 18 bytes; checkHeader tests the length before calling this.
  const std::uint32_t v = be16(reinterpret_cast<const unsigned char*>(header.data()) + 16);
  return v == 1 ? 65536 : v;
}

// Reads bytes 24 to 27, so callers must have at least 28 bytes. A rollback-mode writer changes
// this number when it commits, while in WAL mode it may stay put, which is why the log's signature
// is compared as well.
std::uint32_t changeCounter(std::string_view header) {
  return be32(reinterpret_cast<const unsigned char*>(header.data()) + 24);
}

// The outcome of one attempt: a snapshot, an error to retry on, or an error
// that ends Open at once.
struct Attempt {
  // When set, it is the answer, good or bad, and retry is ignored. When empty, retry holds the
  // error to report if no attempts are left.
  std::optional<util::Result<DB>> final;
  util::Error retry;
};

Attempt attemptOpen(const std::string& path, int attempt, const std::function<void(int)>& hook) {
  if (hotJournal(path)) return {std::nullopt, hotJournalError()};
  // Taken before the main file is read, so that a log change at any point during the reads shows
  // in the final comparison.
  const std::string walBefore = walSignature(path);

  auto data = readBytes(path);
  if (!data) return {util::Result<DB>(std::unexpected(data.error())), {}};
  if (auto st = DBBuilder::checkHeader(*data); !st) return {util::Result<DB>(std::unexpected(st.error())), {}};
  const std::uint32_t counter = changeCounter(*data);
  const auto* h = reinterpret_cast<const unsigned char*>(data->data());
  // Bytes 18 and 19 are the write and read format versions, and 2 means WAL. In other modes a log
  // file lying beside the database is not read.
  const bool walMode = h[18] == 2 || h[19] == 2;

  std::string walData;
  if (walMode) {
    auto wal = readBytes(path + "-wal");
    if (wal) {
      walData = std::move(*wal);
    } else if (!wal.error().is(util::kNotFound)) {
      return {util::Result<DB>(std::unexpected(wal.error())), {}};
    }
  }
  auto db = DBBuilder::build(std::move(*data), std::move(walData));
  if (!db) return {std::move(db), {}};

  // Runs between the reads and the recheck, so a caller can change the files at the moment that
  // change detection has to notice.
  if (hook) hook(attempt);

  auto fresh = readBytes(path, kHeaderSize);
  if (!fresh) return {util::Result<DB>(std::unexpected(fresh.error())), {}};
  // The size test comes first because changeCounter reads up to byte 27 and the file may have been
  // cut short since the first read.
  const bool same = fresh->size() > 27 && std::string_view(*fresh).substr(0, kMagic.size()) == kMagic &&
                    changeCounter(*fresh) == counter && walSignature(path) == walBefore;
  if (!same) return {std::nullopt, changedError()};
  return {std::move(db), {}};
}

// Keeps the error of the latest retryable attempt and returns it when attempts run out or the
// pause is cut short through ctx. The first attempt runs without a pause, so last is set before
// either can happen.
util::Result<DB> openWithHook(const std::string& path, const std::function<void(int)>& hook,
                              const util::Context& ctx) {
  util::Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1 && !ctx.sleepFor(kAttemptPause)) break;
    Attempt a = attemptOpen(path, attempt, hook);
    if (a.final) return std::move(*a.final);
    last = std::move(a.retry);
  }
  return std::unexpected(std::move(last));
}

// The SQLite WAL checksum over data (a multiple of 8 bytes), continuing s0, s1.
void walChecksum(const unsigned char* p, std::size_t n, bool bigEndian, std::uint32_t& s0, std::uint32_t& s1) {
  std::uint32_t a = s0, b = s1;
  if (bigEndian) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      a += be32(p + i) + b;
      b += be32(p + i + 4) + a;
    }
  } else {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      a += le32(p + i) + b;
      b += le32(p + i + 4) + a;
    }
  }
  s0 = a;
  s1 = b;
}

}  // namespace

std::string hex0x(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  // Runs at least once so that 0 becomes "0x0"; 10 becomes "0xa", without padding.
  do {
    digits.insert(digits.begin(), kDigits[v & 0xf]);
    v >>= 4;
  } while (v != 0);
  return "0x" + digits;
}

util::Error notADatabaseError() {
  return util::Error(std::string(kNotADatabaseText), std::string(kErrNotADatabase));
}
util::Error changedError() { return util::Error(std::string(kChangedText), std::string(kErrChanged)); }
util::Error malformedError(std::string_view detail) {
  std::string msg(kMalformedText);
  if (!detail.empty()) {
    msg += ": ";
    msg += detail;
  }
  return util::Error(std::move(msg), std::string(kErrMalformed));
}
util::Error tableNotFoundError(std::string_view name) {
  return util::Error(std::string(kTableNotFoundText) + ": " + std::string(name), std::string(kErrTableNotFound));
}
util::Error hotJournalError() { return util::Error(std::string(kHotJournalText), std::string(kErrHotJournal)); }
util::Error tooManyRowsError() {
  return util::Error("sqlite: refusing to scan more than " + std::to_string(kRowLimit) + " rows",
                     std::string(kErrTooManyRows));
}

util::Status DBBuilder::checkHeader(std::string_view data) {
  if (data.size() < kHeaderSize || data.substr(0, kMagic.size()) != kMagic) {
    return std::unexpected(notADatabaseError());
  }
  const std::uint32_t pageSize = headerPageSize(data);
  // A power of two shares no bits with the number below it: 4096 & 4095 is 0, while 1000 & 999 is
  // 992 and is refused.
  if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) return std::unexpected(notADatabaseError());
  return util::ok();
}

util::Result<DB> DBBuilder::build(std::string data, std::string walData) {
  if (auto st = checkHeader(data); !st) return std::unexpected(st.error());
  const auto* h = reinterpret_cast<const unsigned char*>(data.data());
  const std::uint32_t pageSize = headerPageSize(data);
  DB db;
  db.pageSize_ = static_cast<int>(pageSize);
  // Byte 20 is the space reserved at the end of each page, 0 to 255 bytes. Page offsets still use
  // pageSize_, while payload sizes in ScanTable use usableSize_.
  db.usableSize_ = static_cast<int>(pageSize) - h[20];
  db.walMode_ = h[18] == 2 || h[19] == 2;
  // Comes after the last use of h, which points into data.
  db.data_ = std::move(data);
  if (!walData.empty()) {
    if (auto st = applyWal(db, std::move(walData)); !st) return std::unexpected(st.error());
  }
  return db;
}

util::Status DBBuilder::applyWal(DB& db, std::string walData) {
  // Too short for a log header, an empty file included, so there is nothing to apply and the main
  // file stands alone.
  if (walData.size() < kWalHeaderSize) return util::ok();
  const auto* w = reinterpret_cast<const unsigned char*>(walData.data());
  const std::uint32_t magic = be32(w);
  if (magic != kWalMagicLE && magic != kWalMagicBE) {
    return std::unexpected(malformedError("unrecognised WAL magic " + hex0x(magic)));
  }
  const bool bigEndian = magic == kWalMagicBE;
  const std::uint32_t walPageSize = be32(w + 8);
  if (walPageSize != static_cast<std::uint32_t>(db.pageSize_)) {
    return std::unexpected(malformedError("WAL page size " + std::to_string(walPageSize) +
                                          " does not match the database's " + std::to_string(db.pageSize_)));
  }
  std::uint32_t s0 = 0, s1 = 0;
  // Covers the first 24 header bytes. The sums are not reset afterwards, because each frame's
  // checksum continues from the one before it.
  walChecksum(w, 24, bigEndian, s0, s1);
  if (s0 != be32(w + 24) || s1 != be32(w + 28)) {
    return std::unexpected(malformedError("WAL header checksum mismatch"));
  }

  const std::size_t pageSize = static_cast<std::size_t>(db.pageSize_);
  const std::size_t frameSize = kWalFrameHeaderSize + pageSize;
  std::unordered_map<std::uint32_t, std::size_t> committed;
  // Frames wait here until a commit frame arrives, so pages of an unfinished transaction never
  // reach the snapshot.
  std::unordered_map<std::uint32_t, std::size_t> pending;
  std::uint32_t walPages = 0;
  // The remaining length cannot wrap, since off advances only past a complete frame. With
  // 4096-byte pages a frame takes 4120 bytes: the first starts at 32 with its page at 56, the
  // second at 4152 with its page at 4176.
  for (std::size_t off = kWalHeaderSize; walData.size() - off >= frameSize; off += frameSize) {
    const unsigned char* f = w + off;
    // Frames must carry the salts of the log header. SQLite changes the salts when it starts the
    // log over, so a mismatch marks leftovers of an earlier round and the end of the current
    // frames.
    if (std::memcmp(f + 8, w + 16, 8) != 0) break;
    // The frame's page number and commit size are summed, then its page; the salts and the stored
    // checksum in between are left out. A mismatch ends the log without an error, keeping the
    // commits found so far.
    walChecksum(f, 8, bigEndian, s0, s1);
    walChecksum(f + kWalFrameHeaderSize, pageSize, bigEndian, s0, s1);
    if (s0 != be32(f + 16) || s1 != be32(f + 20)) break;
    // A page written more than once keeps its latest offset.
    pending[be32(f)] = off + kWalFrameHeaderSize;
    // Nonzero only in the last frame of a transaction, where it gives the database's size in pages
    // after that commit.
    if (const std::uint32_t commit = be32(f + 4); commit != 0) {
      for (const auto& [pgno, at] : pending) committed[pgno] = at;
      pending.clear();
      walPages = commit;
    }
  }
  // Without a complete commit the DB keeps no log data, and walPages_ stays unset so that DB::page
  // applies no page limit from the log. The map holds offsets, not pointers, so it stays valid
  // when the DB is moved.
  if (!committed.empty()) {
    db.walData_ = std::move(walData);
    db.wal_ = std::move(committed);
    db.walPages_ = walPages;
  }
  return util::ok();
}

// Skips the journal check, the retries and the change detection, which need files. A non-empty log
// is applied whatever mode the header states.
util::Result<DB> DB::TEST_FromBytes(std::string data, std::string walData) {
  return DBBuilder::build(std::move(data), std::move(walData));
}

util::Result<DB> Open(const std::string& path, const util::Context& ctx) { return openWithHook(path, nullptr, ctx); }

util::Result<DB> TEST_OpenWithHook(const std::string& path, const std::function<void(int attempt)>& hook,
                                   const util::Context& ctx) {
  return openWithHook(path, hook, ctx);
}

}  // namespace bridge::sqlitero
