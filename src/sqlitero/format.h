// Pieces of the SQLite file format shared by the reader's sources: byte order
// helpers, varints and the reader's errors. Internal to the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sqlitero/sqlitero.h"
#include "util/error.h"

namespace bridge::sqlitero {

using Bytes = std::span<const unsigned char>;

inline Bytes asBytes(std::string_view s) {
  return Bytes(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

inline std::uint32_t be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }

inline std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline std::uint32_t le32(const unsigned char* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// Reads a SQLite varint from the first avail bytes at p into out; returns the
// number of bytes used, or 0 when it runs past avail.
inline int readVarint(const unsigned char* p, std::size_t avail, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    if (static_cast<std::size_t>(i) >= avail) return 0;
    const unsigned char b = p[i];
    v = (v << 7) | (b & 0x7f);
    if ((b & 0x80) == 0) {
      out = v;
      return i + 1;
    }
  }
  if (avail < 9) return 0;
  out = (v << 8) | p[8];
  return 9;
}

// "0x" and the number in lower-case hexadecimal.
std::string hex0x(std::uint64_t v);

util::Error notADatabaseError();
util::Error changedError();
// The malformed-page error, with ": detail" after the base text when given.
util::Error malformedError(std::string_view detail = {});
util::Error tableNotFoundError(std::string_view name);
util::Error hotJournalError();
util::Error tooManyRowsError();

// Fills a DB from the main file's bytes and the WAL's bytes (empty when absent).
struct DBBuilder {
  // The not-a-database error unless data starts with a usable database header.
  static util::Status checkHeader(std::string_view data);
  // Checks the header (not-a-database error) and applies a non-empty WAL.
  static util::Result<DB> build(std::string data, std::string walData);
  // Applies the committed frames of walData to db.
  static util::Status applyWal(DB& db, std::string walData);
};

// Decodes the record in payload into the first values of row (grown when it is
// too short, never shrunk, so its buffers are reused); returns how many.
util::Result<std::size_t> decodeRecord(Bytes payload, std::vector<Value>& row);

}  // namespace bridge::sqlitero
