/*
 * Checks Symbol through its public surface: construction with line validation, token counting,
 * docstring inspection, building from a database row, equality and hashing. Small helpers supply
 * valid input, and each test changes only the argument or cell it is about. Most tests walk a
 * table of cases and print the failing case, so a new rule usually means a new table entry. The
 * last test runs the same names through the C++ parent function and through its SQL expression in
 * an in-memory SQLite database, so the two must change together.
 */
#include "models/symbol.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unordered_set>

namespace zn {
namespace {

Symbol make(int64_t start, int64_t end) {
  return Symbol(std::nullopt, 1, "f", SymbolKind::FUNCTION, "m.f", start, end);
}

// Turns the outcome into text, with "" for a successful construction. An exception of another type
// is not caught here and fails the calling test.
std::string construction_error(int64_t start, int64_t end) {
  try {
    make(start, end);
  } catch (const InvalidValueError& e) {
    return e.what();
  }
  return "";
}

TEST(SymbolTest, LineValidationOrderAndMessages) {
  struct Case {
    int64_t start, end;
    const char* message;  // "" = valid
  };
  // The pair 0, -1 breaks both rules at once, so its message shows which check runs first.
  // Swapping the checks would change that text alone.
  const Case cases[] = {
      {1, 1, ""},
      {3, 9, ""},
      {5, 3, "start_line (5) must be <= end_line (3)"},
      {0, 0, "start_line must be >= 1, got 0"},
      {0, -1, "start_line (0) must be <= end_line (-1)"},  // order test first
      {-3, 2, "start_line must be >= 1, got -3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(construction_error(c.start, c.end), c.message) << c.start << ".." << c.end;
  }
}

// EXPECT_THROW also accepts derived types, so this holds the promise that callers can catch the
// standard exception.
TEST(SymbolTest, ErrorIsInvalidArgument) { EXPECT_THROW(make(5, 3), std::invalid_argument); }

TEST(SymbolTest, DefaultsOfTrailingFields) {
  Symbol s = make(1, 2);
  EXPECT_FALSE(s.id());
  EXPECT_FALSE(s.signature());
  EXPECT_FALSE(s.is_export());
  EXPECT_FALSE(s.docstring());
  EXPECT_FALSE(s.body_digest());
}

TEST(SymbolTest, TokenCount) {
  struct Case {
    std::string fqn, kind;
    std::optional<std::string> signature;
    int64_t tokens;
  };
  // The text counted is kind, fqn and any signature joined by blanks, in code points, divided by
  // four and rounded down, but at least 1. So 33 gives 8 and 21 gives 5. In the last case 15 code
  // points give 3, where counting its 16 bytes would give 4.
  const Case cases[] = {
      {"a", "class", std::nullopt, 1},                 // 7 code points
      {"abcdefghijkl", "function", "def f(a, b)", 8},  // 12+1+8+1+11 = 33
      {"abcdefghijkl", "function", "", 5},             // 21: no trailing blank
      {"", "", std::nullopt, 1},                       // one blank, minimum 1
      {"caf\xc3\xa9xy", "function", std::nullopt, 3},  // 15 code points, 16 bytes
  };
  for (const auto& c : cases) {
    Symbol s(1, 1, "n", c.kind, c.fqn, 1, 1, c.signature);
    EXPECT_EQ(s.token_count(), c.tokens) << c.fqn;
  }
}

TEST(SymbolTest, TokenCountIgnoresNameDocstringAndDigest) {
  Symbol bare(1, 1, "n", "class", "pkg.Klass", 1, 1);
  // Each 400-character field would add about 100 tokens if it were counted, so a leak of any of
  // them into the sum cannot hide in the rounding.
  Symbol rich(1, 1, std::string(400, 'n'), "class", "pkg.Klass", 1, 1, std::nullopt, true, std::string(400, 'd'),
              std::string(400, 'b'));
  EXPECT_EQ(bare.token_count(), rich.token_count());
}

TEST(SymbolTest, DocstringTruncated) {
  struct Case {
    std::optional<std::string> docstring;
    bool truncated;
  };
  // Truncated means that the text ends in exactly three ASCII dots. A blank after them, or the
  // one-character ellipsis, does not count.
  const Case cases[] = {
      {std::nullopt, false},  {"", false},
      {"Does it... ", false}, {"Does it\xe2\x80\xa6", false},  // the single ellipsis character
      {"...", true},          {"Does it...", true},
      {"..", false},
  };
  for (const auto& c : cases) {
    Symbol s(1, 1, "n", "function", "f", 1, 1, std::nullopt, false, c.docstring);
    EXPECT_EQ(s.docstring_truncated(), c.truncated) << c.docstring.value_or("<absent>");
  }
}

// Cells follow the order of the constructor's arguments, with monostate as SQL null. This is the
// ten-cell form, without a body_digest; tests overwrite cells by index, so the order matters to
// them.
Row row10() {
  return Row{int64_t{7},         int64_t{3},      std::string("f"), std::string("function"),
             std::string("m.f"), int64_t{10},     int64_t{12},      std::string("def f()"),
             int64_t{1},         std::monostate{}};
}

TEST(SymbolTest, FromRowWidth) {
  for (size_t n : {0u, 9u, 12u}) {
    // Every cell is an integer, even where text belongs, so the expected message also shows that
    // the width is checked before the cell types.
    Row row(n, SqlValue{int64_t{1}});
    try {
      Symbol::from_row(row);
      // Reached only if from_row did not throw; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << n;
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Symbol.from_row requires 10 or 11 elements, got " + std::to_string(n));
    }
  }
}

TEST(SymbolTest, FromRowFields) {
  Symbol s = Symbol::from_row(row10());
  EXPECT_EQ(s, Symbol(7, 3, "f", "function", "m.f", 10, 12, "def f()", true, std::nullopt, std::nullopt));

  Row eleven = row10();
  eleven.resize(11);  // a null body_digest
  EXPECT_FALSE(Symbol::from_row(eleven).body_digest());
  eleven.back() = std::string("call g");
  EXPECT_EQ(Symbol::from_row(eleven).body_digest(), "call g");

  Row null_id = row10();
  null_id[0] = std::monostate{};
  EXPECT_FALSE(Symbol::from_row(null_id).id());
}

TEST(SymbolTest, FromRowExportTruthValue) {
  // Null counts as false and a nonzero integer as true, not just 1.
  const std::pair<SqlValue, bool> cases[] = {
      {int64_t{0}, false}, {std::monostate{}, false}, {int64_t{1}, true}, {int64_t{2}, true}};
  for (const auto& [cell, expected] : cases) {
    Row row = row10();
    row[8] = cell;
    EXPECT_EQ(Symbol::from_row(row).is_export(), expected);
  }
}

TEST(SymbolTest, FromRowRunsValidation) {
  Row row = row10();
  // Both ends are zero, so the order test passes (0 <= 0) and the minimum test is the one that
  // reports.
  row[5] = int64_t{0};
  row[6] = int64_t{0};
  try {
    Symbol::from_row(row);
    ADD_FAILURE();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "start_line must be >= 1, got 0");
  }
}

TEST(SymbolTest, FromRowRefusesWrongCellType) {
  Row row = row10();
  // Text that looks like a number is refused, not converted, and the message names the column and
  // the type found.
  row[5] = std::string("10");
  try {
    Symbol::from_row(row);
    ADD_FAILURE();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Symbol.from_row: start_line must be an integer, got text");
  }
}

TEST(SymbolTest, UnknownKindKept) {
  Symbol s(1, 1, "n", "macro", "n", 1, 1);
  EXPECT_EQ(s.kind(), "macro");
}

TEST(SymbolTest, EqualityAndHash) {
  Symbol a = Symbol::from_row(row10());
  Symbol b = Symbol::from_row(row10());
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Symbol>{}(a), std::hash<Symbol>{}(b));
  // Differs from a only in its body_digest, so that field must take part in equality. The set
  // below then keeps two of the three.
  Symbol c(7, 3, "f", "function", "m.f", 10, 12, "def f()", true, std::nullopt, "x");
  EXPECT_NE(a, c);
  std::unordered_set<Symbol> set{a, b, c};
  EXPECT_EQ(set.size(), 2u);
}

TEST(SymbolTest, KindSet) {
  ASSERT_EQ(SymbolKind::ALL.size(), 11u);
  EXPECT_EQ(SymbolKind::ALL.front(), "class");
  EXPECT_EQ(SymbolKind::ALL.back(), "import");
}

// What declares a symbol, read from its qualified name and its own name,
// alike in C++ and in SQL, plain names and ordinal ones.
TEST(SymbolTest, ParentOfQualifiedNames) {
  struct Case {
    const char* fqn;
    const char* name;
    const char* parent;
  };
  // The name is needed because splitting at the last dot is not enough: "a.b" contains one itself.
  // Only a "#n" after the full name is an ordinal, so with the name "t#2" just the second "#2" of
  // "m.t#2#2" is dropped.
  const Case cases[] = {
      {"pkg.mod.C.run", "run", "pkg.mod.C"},
      {"pkg.mod.C.run#2", "run", "pkg.mod.C"},
      {"pkg.mod.C.run#12", "run", "pkg.mod.C"},
      {"p.Base#2.two", "two", "p.Base#2"},
      {"p.Base#2.two#3", "two", "p.Base#2"},
      {"m.f2", "f2", "m"},
      {"m.f2#2", "f2", "m"},
      {"m.\"t#2\"", "\"t#2\"", "m"},
      {"m.t#2#2", "t#2", "m"},
      {"tool.poetry.a.b", "a.b", "tool.poetry"},
      {"m.", "", "m"},
      {"m.\u00e9t\u00e9#2", "\u00e9t\u00e9", "m"},
  };
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // The subquery yields one row under the alias that parent_sql was given, so no table is needed.
  const std::string sql = "SELECT " + symbol_fqn::parent_sql("s") + " FROM (SELECT ?1 AS fqn, ?2 AS name) AS s";
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  for (const Case& c : cases) {
    EXPECT_EQ(symbol_fqn::parent(c.fqn, c.name), c.parent) << c.fqn;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
    // come before the binds. On the first round it changes nothing.
    sqlite3_reset(stmt);
    sqlite3_bind_text(stmt, 1, c.fqn, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, c.name, -1, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))), c.parent) << "SQL: " << c.fqn;
  }
  // The statement must go first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_EQ(symbol_fqn::with_ordinal("m.f", 2), "m.f#2");
}

}  // namespace
}  // namespace zn
