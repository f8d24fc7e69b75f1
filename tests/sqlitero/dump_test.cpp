// The sqlite-dump tool, run as a program on a file written by sqlite3.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "sqlitero/fixture.h"

namespace bridge::sqlitero {
namespace {

using testing::readAll;
using testing::Sqlite;
using testing::TempDir;
using testing::writeAll;

std::string toolPath() {
  // A variable that is set but empty counts as unset. The tool is then expected in the same
  // directory as the running test program, found through /proc.
  const char* dir = std::getenv("BRIDGE_BUILD_DIR");
  if (dir != nullptr && *dir != '\0') return std::string(dir) + "/sqlite-dump";
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "sqlite-dump").string();
}

struct ToolRun {
  int exit = -1;
  std::string out, err;
};

ToolRun runTool(const TempDir& dir, const std::string& args) {
  // The single quotes keep paths with spaces whole for the shell, so no path may contain one
  // itself. Callers quote the paths inside args.
  const std::string cmd = "'" + toolPath() + "' " + args + " >'" + dir.file("out") + "' 2>'" + dir.file("err") + "'";
  const int rc = std::system(cmd.c_str());
  ToolRun r;
  // The exit status is defined only for a normal exit. A tool killed by a signal gives -1, which
  // no test expects.
  r.exit = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = readAll(dir.file("out"));
  r.err = readAll(dir.file("err"));
  return r;
}

TEST(SqliteDump, PrintsEveryKindOfValue) {
  TempDir dir;
  const std::string path = dir.file("dump.db");
  {
    Sqlite w(path);
    // An INTEGER PRIMARY KEY is stored as null, since the rowid carries its value. Rows 1 to 4
    // predate column c, so their records print three values and not four. 1e999 overflows to
    // infinity, and the cast in row 4 makes text that is not valid UTF-8.
    w.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a, b);"
           "INSERT INTO t VALUES(1, 'h\xc3\xa9llo \"q\" <x>', x'00ff');"
           "INSERT INTO t VALUES(2, 0.1, 1e999);"
           "INSERT INTO t VALUES(3, -1e999, 1.5);"
           "INSERT INTO t VALUES(4, CAST(x'61ff62' AS TEXT), NULL);"
           "ALTER TABLE t ADD COLUMN c;"
           "INSERT INTO t VALUES(5, 7, -9223372036854775808, x'');"
           "INSERT INTO t VALUES(6, 100.0, 1e-7, 123456789.125);");
  }
  // sqlite3 never stores a NaN; put one in place of the 1.5.
  std::string bytes = readAll(path);
  // SQLite stores reals as eight big-endian bytes. The length is given because the zero bytes
  // would otherwise end the string.
  const std::string onePointFive("\x3f\xf8\0\0\0\0\0\0", 8);
  const auto at = bytes.find(onePointFive);
  ASSERT_NE(at, std::string::npos);
  // A second match would make it unclear whether row 3 is the one being changed.
  ASSERT_EQ(bytes.find(onePointFive, at + 1), std::string::npos);
  // All exponent bits set and a fraction that is not zero make a NaN. The length stays the same,
  // so nothing else in the file moves.
  bytes.replace(at, 8, std::string("\x7f\xf8\0\0\0\0\0\x01", 8));
  writeAll(path, bytes);

  // The table was created as t, so this also shows that the lookup ignores case.
  const ToolRun r = runTool(dir, "'" + path + "' T");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\"root\": 2, \"columns\": [\"id\", \"a\", \"b\", \"c\"]}\n"
            "{\"rowid\": 1, \"values\": [null, \"h\xc3\xa9llo \\\"q\\\" \\u003cx\\u003e\", {\"blob\": \"00ff\"}]}\n"
            "{\"rowid\": 2, \"values\": [null, 0.1, \"inf\"]}\n"
            "{\"rowid\": 3, \"values\": [null, \"-inf\", \"nan\"]}\n"
            "{\"rowid\": 4, \"values\": [null, \"a\xef\xbf\xbd" "b\", null]}\n"
            "{\"rowid\": 5, \"values\": [null, 7, -9223372036854775808, {\"blob\": \"\"}]}\n"
            "{\"rowid\": 6, \"values\": [null, 100, 1e-07, 123456789.125]}\n");
}

TEST(SqliteDump, ErrorsGoToStandardError) {
  TempDir dir;
  const std::string path = dir.file("e.db");
  {
    Sqlite w(path);
    w.exec("CREATE TABLE t(x);");
  }
  // At 200 bytes this is longer than SQLite's 100-byte header, so it is refused for its content
  // and not for its length.
  writeAll(dir.file("junk.db"), std::string(200, 'j'));
  struct Case {
    std::string args;
    int exit;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"'" + path + "' nope", 1, "sqlite: table not found: nope\n"},
      {"'" + dir.file("junk.db") + "' t", 1, "sqlite: not a SQLite database\n"},
      {"'" + dir.file("absent.db") + "' t", 1, "open " + dir.file("absent.db") + ": no such file or directory\n"},
      {"'" + path + "'", 2, "usage: sqlite-dump DB TABLE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun r = runTool(dir, c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace bridge::sqlitero
