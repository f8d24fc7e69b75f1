// Column names from a table's CREATE TABLE statement, and the name index.
#include <array>

#include "sqlitero/sqlitero.h"
#include "util/unicode.h"

namespace bridge::sqlitero {

namespace {

bool isWordSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNameQuote(char c) { return c == '`' || c == '"' || c == '[' || c == ']' || c == '\''; }

// The first word of a column or constraint definition, without its quotes.
std::string_view firstWord(std::string_view piece) {
  std::size_t start = 0;
  while (start < piece.size() && isWordSeparator(piece[start])) ++start;
  std::size_t end = start;
  while (end < piece.size() && !isWordSeparator(piece[end])) ++end;
  std::string_view word = piece.substr(start, end - start);
  while (!word.empty() && isNameQuote(word.front())) word.remove_prefix(1);
  while (!word.empty() && isNameQuote(word.back())) word.remove_suffix(1);
  return word;
}

// A table constraint starts with one of five keywords. The keyword may be
// written right against its parenthesis ("UNIQUE(a, b)", "CHECK(x > 0)"), so
// only the part before a "(" is compared.
bool isTableConstraint(std::string_view word) {
  word = word.substr(0, word.find('('));
  static constexpr std::array<std::string_view, 5> kKeywords = {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK",
                                                                "FOREIGN"};
  for (std::string_view k : kKeywords) {
    if (util::equalFold(word, k)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> ColumnsFromCreate(std::string_view sql) {
  std::vector<std::string> cols;
  const std::size_t open = sql.find('(');
  const std::size_t close = sql.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return cols;
  const std::string_view body = sql.substr(open + 1, close - open - 1);

  auto addPiece = [&](std::string_view piece) {
    piece = util::trimSpace(piece);
    if (piece.empty()) return;
    const std::string_view word = firstWord(piece);
    if (isTableConstraint(word)) return;
    cols.emplace_back(word);
  };
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      addPiece(body.substr(start, i - start));
      start = i + 1;
    }
  }
  addPiece(body.substr(start));
  return cols;
}

std::unordered_map<std::string, int> ColIndex(std::span<const std::string> columns) {
  std::unordered_map<std::string, int> index;
  for (std::size_t i = 0; i < columns.size(); ++i) index[util::toLower(columns[i])] = static_cast<int>(i);
  return index;
}

}  // namespace bridge::sqlitero
