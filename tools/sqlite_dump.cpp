// sqlite-dump DB TABLE: prints a table of a SQLite database file as JSON lines,
// read with the Bridge's own read-only reader. First line:
//   {"root": R, "columns": [...]}
// then one line per row in scan order:
//   {"rowid": N, "values": [...]}
// On any error the reader's message goes to standard error and the exit code is 1.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "sqlitero/sqlitero.h"
#include "util/json.h"

namespace {

using bridge::sqlitero::Value;

void appendString(std::string& out, const std::string& s) {
  // The project's JSON policy: escapes, and invalid UTF-8 replaced by U+FFFD.
  out += bridge::util::encodeJson(bridge::util::Json(s));
}

void appendReal(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "\"nan\"";
  } else if (std::isinf(d)) {
    out += d < 0 ? "\"-inf\"" : "\"inf\"";
  } else {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);  // shortest text that reads back the same
    out.append(buf, r.ptr);
  }
}

void appendValue(std::string& out, const Value& v) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Integer: out += std::to_string(v.asInt()); break;
    case Value::Kind::Real: appendReal(out, v.asReal()); break;
    case Value::Kind::Blob:
      out += "{\"blob\": \"";
      for (unsigned char c : v.bytes()) {
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      }
      out += "\"}";
      break;
    case Value::Kind::Text: appendString(out, v.bytes()); break;
  }
}

bool writeOut(const std::string& s) { return std::fwrite(s.data(), 1, s.size(), stdout) == s.size(); }

int failWith(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sqlite-dump DB TABLE\n");
    return 2;
  }
  auto db = bridge::sqlitero::Open(argv[1]);
  if (!db) return failWith(db.error().message());
  auto table = db->Table(argv[2]);
  if (!table) return failWith(table.error().message());

  std::string line = "{\"root\": " + std::to_string(table->root) + ", \"columns\": [";
  for (std::size_t i = 0; i < table->columns.size(); ++i) {
    if (i > 0) line += ", ";
    appendString(line, table->columns[i]);
  }
  line += "]}\n";
  if (!writeOut(line)) return failWith("sqlite-dump: cannot write output");

  auto st = db->ScanTable(table->root, [&](std::int64_t rowid, std::span<Value> values) -> bridge::util::Status {
    line = "{\"rowid\": " + std::to_string(rowid) + ", \"values\": [";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) line += ", ";
      appendValue(line, values[i]);
    }
    line += "]}\n";
    if (!writeOut(line)) return bridge::util::fail("sqlite-dump: cannot write output");
    return bridge::util::ok();
  });
  if (!st) return failWith(st.error().message());
  if (std::fflush(stdout) != 0) return failWith("sqlite-dump: cannot write output");
  return 0;
}
