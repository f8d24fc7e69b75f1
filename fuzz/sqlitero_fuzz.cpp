// libFuzzer target for the read-only SQLite reader: arbitrary bytes as the
// database file and as its write-ahead log, through Open, Table, ScanTable,
// ColumnsFromCreate and ColIndex.
//
// Input layout: a 4-byte little-endian length n, then n bytes of database
// file (fewer when the input is shorter), then the WAL (absent when empty).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "sqlitero/sqlitero.h"

namespace {

using bridge::sqlitero::Value;

std::string gDir;
std::string gDb;

void removeDir() {
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Touches every value so that the sanitizers see every byte the reader hands out.
std::uint64_t digest(std::span<Value> values) {
  std::uint64_t h = values.size();
  for (const Value& v : values) {
    h = h * 31 + static_cast<std::uint64_t>(v.kind());
    h = h * 31 + static_cast<std::uint64_t>(v.asInt());
    for (unsigned char c : v.bytes()) h = h * 31 + c;
  }
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(base) + "/sqlitero-fuzz-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  gDir = tmpl;
  gDb = gDir + "/fuzz.db";
  std::atexit(removeDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t n = std::uint32_t{data[0]} | (std::uint32_t{data[1]} << 8) | (std::uint32_t{data[2]} << 16) |
                          (std::uint32_t{data[3]} << 24);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  const std::string_view dbBytes = rest.substr(0, n);
  const std::string_view walBytes = rest.substr(dbBytes.size());

  writeFile(gDb, dbBytes);
  if (walBytes.empty()) {
    std::remove((gDb + "-wal").c_str());
  } else {
    writeFile(gDb + "-wal", walBytes);
  }

  auto db = bridge::sqlitero::Open(gDb);
  if (!db) return 0;

  // The schema, and every table it names (a few at most per input).
  volatile std::uint64_t sink = 0;
  std::set<std::int64_t> roots;
  auto st = db->ScanTable(1, [&](std::int64_t rowid, std::span<Value> v) -> bridge::util::Status {
    sink = sink + digest(v) + static_cast<std::uint64_t>(rowid);
    if (v.size() >= 5 && v[3].isInt() && roots.size() < 8) roots.insert(v[3].asInt());
    if (v.size() >= 5 && v[4].isText()) {
      const auto cols = bridge::sqlitero::ColumnsFromCreate(v[4].bytes());
      sink = sink + bridge::sqlitero::ColIndex(cols).size();
    }
    return bridge::util::ok();
  });
  (void)st;
  if (auto t = db->Table("t")) roots.insert(t->root);
  for (std::int64_t root : roots) {
    auto s = db->ScanTable(root, [&](std::int64_t rowid, std::span<Value> v) -> bridge::util::Status {
      sink = sink + digest(v) + static_cast<std::uint64_t>(rowid);
      return bridge::util::ok();
    });
    (void)s;
  }
  return 0;
}
