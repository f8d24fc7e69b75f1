// Column names from CREATE TABLE statements, and the name index.
#include <gtest/gtest.h>

#include "sqlitero/sqlitero.h"

namespace bridge::sqlitero {
namespace {

TEST(ColumnsFromCreate, Statements) {
  struct Case {
    const char* sql;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, [name] TEXT, PRIMARY KEY(id), CONSTRAINT c CHECK(length(name) > 0))",
       {"id", "name"}},
      {"CREATE TABLE t", {}},
      {"CREATE TABLE t)(", {}},
      {"CREATE TABLE \"Library\" (\n\t`Location`\tTEXT,\r\n  \"Bpm\" REAL DEFAULT (0.0),\n  'Key' TEXT,\n"
       "  UNIQUE (Location), FOREIGN KEY (Key) REFERENCES k(id), check (Bpm >= 0)\n)",
       {"Location", "Bpm", "Key"}},
      {"CREATE TABLE t(a DECIMAL(10, 2), b VARCHAR(20), , c)", {"a", "b", "c"}},
      {"CREATE TABLE t(constraintless, primaryKey, uniqueness)", {"constraintless", "primaryKey", "uniqueness"}},
      {"CREATE TABLE t(Mixed, mixed)", {"Mixed", "mixed"}},
      // A constraint keyword written against its parenthesis is still a constraint.
      {"CREATE TABLE t(a, b, UNIQUE(a, b), CHECK(a<>b), PRIMARY KEY(a))", {"a", "b"}},
      {"CREATE TABLE t(\"odd(name)\" TEXT, [x(1)])", {"odd(name)", "x(1)"}},
      // Quotes are not recognised: a comma inside a quoted default splits.
      {"CREATE TABLE t(a TEXT DEFAULT 'x,y', b)", {"a", "y", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(ColumnsFromCreate(c.sql), c.want);
  }
}

TEST(ColIndex, LowerCasedAndLaterDuplicatesWin) {
  const std::vector<std::string> cols = {"Id", "TITLE", "artist", "Title"};
  const auto idx = ColIndex(cols);
  EXPECT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx.at("id"), 0);
  EXPECT_EQ(idx.at("title"), 3);
  EXPECT_EQ(idx.at("artist"), 2);
}

}  // namespace
}  // namespace bridge::sqlitero
