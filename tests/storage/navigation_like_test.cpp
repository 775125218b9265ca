// The in-memory LIKE against SQLite's own, and the name list that pattern
// search keeps in step with the index.
#include <gtest/gtest.h>

#include <random>

#include "kit/text.hpp"
#include "storage/navigation_fixture.hpp"
#include "storage/repository/sqllike.hpp"

namespace zn {
namespace {

using testing_support::names_of;
using testing_support::NavigationTest;
using Names = std::vector<std::string>;

// Both strings are bound as parameters, so quotes, stray bytes and NUL need no escaping in the
// SQL. A SELECT without a table yields exactly one row, which is why the result is dereferenced
// directly.
bool sqlite_like(Database& db, const std::string& text, const std::string& pattern) {
  return as_int((*db.fetchone("SELECT ? LIKE ?", {text, pattern}))[0]) != 0;
}

// SQLite itself supplies the expected answer, so the table lists inputs without saying which of
// them match.
TEST(SqlLike, AgreesWithSQLiteOnChosenCases) {
  Database db(":memory:");
  db.connect();
  // An underscore takes one character, not one byte, so it covers a two-byte character. Case folds
  // for ASCII letters alone. A backslash is no escape without an ESCAPE clause, so the pattern of
  // backslash and underscore needs two characters and "_" fails it; square brackets are plain
  // text. Some literals are split because a hex escape would otherwise swallow a following b or c
  // as another digit.
  const std::pair<const char*, const char*> cases[] = {
      {"UserService", "%user%"},
      {"getUser", "get_%"},
      {"get", "get_%"},
      {"abc", "a%c"},
      {"ac", "a_c"},
      {"a\xc3\xa9"
       "c",
       "a_c"},
      {"\xc3\x89", "\xc3\xa9"},
      {"", ""},
      {"", "%"},
      {"x", ""},
      {"a%b", "a%b"},
      {"aXb", "a%%b"},
      {"ab", "a%_b"},
      {"axb", "a%_b"},
      {"K", "k"},
      {"\xe2\x84\xaa", "k"},
      {"a\xff"
       "b",
       "a_b"},
      {"a\xff"
       "b",
       "a%b"},
      {"a\xc3", "a_"},
      {"a\xc0\x80", "a_"},
      {"ABCDEF", "%c%e%"},
      {"abcabc", "%abc"},
      {"abab", "ab%ab"},
      {"aba", "ab%ab"},
      {"_", "\\_"},
      {"[a]", "[a]"},
      {"tEsT_thing", "%TEST%"},
  };
  for (const auto& [text, pattern] : cases) {
    // Built from C strings, these end at the first NUL, so texts with a NUL inside are tested
    // separately after the loop.
    std::string t(text), p(pattern);
    EXPECT_EQ(sql_like(t, p), sqlite_like(db, t, p)) << "'" << t << "' LIKE '" << p << "'";
    // The compiled form takes the text, its ASCII-folded copy and a flag saying whether the text
    // is valid UTF-8 without NUL. The caller works out the flag, and the answer must be the same
    // whichever value it has.
    LikePattern compiled(p);
    bool well_formed = t.find('\0') == std::string::npos && kit::is_valid_utf8(t);
    EXPECT_EQ(compiled.matches(t, fold_ascii(t), well_formed), sqlite_like(db, t, p)) << t << " / " << p;
  }
  // Both texts end at a NUL byte, as SQLite reads them.
  const std::string with_nul("ab\0c", 4);
  // The explicit length of 4 keeps the NUL and the byte after it in the string; a plain literal
  // would stop at "ab".
  EXPECT_EQ(sql_like(with_nul, "ab"), sqlite_like(db, with_nul, "ab"));
  EXPECT_EQ(sql_like("ab", std::string("ab\0x", 4)), sqlite_like(db, "ab", std::string("ab\0x", 4)));
  // Agreement alone would also hold if both sides said no, so this pins the answer itself.
  EXPECT_TRUE(sql_like(with_nul, "ab"));
}

TEST(SqlLike, AgreesWithSQLiteOnRandomTexts) {
  Database db(":memory:");
  db.connect();
  // A fixed seed lets a failing pair come up again on the next run.
  std::mt19937 rng(7);
  // Letters of both cases, wildcards, a two-byte and a three-byte character,
  // a stray continuation byte and a lone lead byte.
  const std::vector<std::string> atoms = {
      "a", "A", "b", "B", "k", "_", "%", "%", ".", "\xc3\xa9", "\xc3\x89", "\xe2\x84\xaa", "\x80", "\xc3"};
  // Joins up to max_len atoms, possibly none. Without wild, drawn wildcards are dropped and the
  // text gets shorter. The percent sign is listed twice, so it has 2 of 14 chances per draw. A
  // lone lead byte followed by the stray continuation byte can also join into a valid character.
  auto make = [&](size_t max_len, bool wild) {
    std::string out;
    size_t n = std::uniform_int_distribution<size_t>(0, max_len)(rng);
    for (size_t i = 0; i < n; ++i) {
      const std::string& a = atoms[std::uniform_int_distribution<size_t>(0, atoms.size() - 1)(rng)];
      if (!wild && (a == "%" || a == "_")) continue;
      out += a;
    }
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    // Every third text may hold percent signs and underscores, which are ordinary characters on
    // the text side.
    std::string text = make(10, i % 3 == 0);
    std::string pattern = make(6, true);
    bool want = sqlite_like(db, text, pattern);
    ASSERT_EQ(sql_like(text, pattern), want) << "'" << text << "' LIKE '" << pattern << "'";
    // No atom contains a NUL, so UTF-8 validity alone decides the flag here.
    bool well_formed = kit::is_valid_utf8(text);
    ASSERT_EQ(LikePattern(pattern).matches(text, fold_ascii(text), well_formed), want)
        << "'" << text << "' LIKE '" << pattern << "'";
  }
}

class NameListTest : public NavigationTest {};

// Each step changes the index and searches at once, with no refresh call between: the list has to
// notice the change by itself.
TEST_F(NameListTest, PatternSearchSeesEveryChangeOfSymbolsAndFiles) {
  int64_t f = file("m.py");
  sym(f, {"alpha"});
  EXPECT_EQ(names_of(repo->search_symbols({.query = {"%pha%"}}).symbols), (Names{"alpha"}));
  int64_t later = sym(f, {"graphAlpha"});
  EXPECT_EQ(names_of(repo->search_symbols({.query = {"%pha%"}}).symbols), (Names{"alpha", "graphAlpha"}));
  // Plain SQL goes past the repository's own methods, and the deleted name must still vanish from
  // the next search.
  repo->db().execute("DELETE FROM symbols WHERE id = ?", {later});
  EXPECT_EQ(names_of(repo->search_symbols({.query = {"%pha%"}}).symbols), (Names{"alpha"}));

  // A file whose language stops being a source language.
  File stored = *repo->get_file_by_id(f);
  // Only the language changes; the symbol row stays as it was. The list therefore has to follow
  // the files table as well as the symbols table.
  repo->update_file(File(stored.id(), stored.path(), "markdown", stored.content_hash(), stored.file_mtime()));
  EXPECT_TRUE(repo->search_symbols({.query = {"%pha%"}}).symbols.empty());
  EXPECT_EQ(repo->search_symbols({.query = {"%pha%"}, .source_only = false}).total_count, 1);

  // A file deleted with its symbols.
  int64_t g = file("n.py");
  sym(g, {"alphabet"});
  // alpha is absent because its file is still Markdown and the source filter is on by default.
  EXPECT_EQ(names_of(repo->search_symbols({.query = {"%pha%"}}).symbols), (Names{"alphabet"}));
  repo->delete_file(g);
  EXPECT_TRUE(repo->search_symbols({.query = {"%pha%"}}).symbols.empty());

  // A write by another connection to the same file.
  Database other(repo->db().db_path());
  other.connect();
  // The id of the new file row is kept because the symbol inserted next refers to it.
  int64_t h = other
                  .execute("INSERT INTO files (path, language, content_hash) VALUES ('o.py', 'python', ?)",
                           {std::string(64, 'b')})
                  .lastrowid;
  other.execute(
      "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) VALUES (?, 'alphaOther', "
      "'function', 'o.alphaOther', 1, 1)",
      {h});
  // The repository's own connection wrote nothing here, so watching its own writes would not be
  // enough to find this name.
  EXPECT_EQ(names_of(repo->search_symbols({.query = {"%pha%"}}).symbols), (Names{"alphaOther"}));
  other.close();

  // A swap raises the index generation: rows with the same counts and
  // sequences are still read afresh.
  repo->db().execute("UPDATE symbols SET name = 'omega' WHERE fqn = 'o.alphaOther'");
  repo->db()._bump_index_generation();
  // The fqn still says alphaOther, so a hit for this pattern shows that the new name was read.
  EXPECT_EQ(names_of(repo->search_symbols({.query = {"%meg%"}}).symbols), (Names{"omega"}));
}

TEST_F(NameListTest, WritesToOtherTablesKeepTheCatalogue) {
  int64_t f = file("m.py");
  sym(f, {"alpha"});
  // Created after the first symbol is stored and before the first search, so the count includes
  // the initial build of the list.
  testing_support::StatementCounter statements(repo->db());
  repo->search_symbols({.query = {"%pha%"}});
  // This fragment of SQL identifies the statement that builds the list. If that statement is
  // reworded, the fragment must change with it.
  const std::string build = "fqn NOT LIKE";
  EXPECT_EQ(statements.count(build), 1);
  repo->db().execute("INSERT INTO tool_health (tool_name, call_count) VALUES ('search', 1)");
  repo->upsert_wiki_state("main");
  repo->search_symbols({.query = {"%pha%"}});
  EXPECT_EQ(statements.count(build), 1);
  // A new symbol does make the list stale, and the next search builds it a second time.
  sym(f, {"beta"});
  repo->search_symbols({.query = {"%pha%"}});
  EXPECT_EQ(statements.count(build), 2);
}

TEST_F(NameListTest, IllFormedNamesAndLongPatternsMatchAsInSQLite) {
  int64_t f = file("m.py");
  // Inserted by SQL to store a name with a byte that is not valid UTF-8.
  repo->db().execute(
      "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line) VALUES (?, ?, 'function', "
      "'m.bad', 1, 1)",
      {f, std::string("bad\xff"
                      "name")});
  sym(f, {"badge"});
  auto page = repo->search_symbols({.query = {"bad%"}});
  // The total and the returned rows are checked separately, so the ill-formed name must be both
  // counted and delivered.
  EXPECT_EQ(page.total_count, 2);
  EXPECT_EQ(page.symbols.size(), 2u);
  // 50000 percent signs still match everything. One more must throw, as the SQL statement would,
  // even though an in-memory match could cope with it.
  EXPECT_EQ(repo->search_symbols({.query = {std::string(50000, '%')}}).total_count, 2);
  EXPECT_THROW(repo->search_symbols({.query = {std::string(50001, '%')}}), DatabaseError);  // SQLite's own limit
}

// The in-memory ranking against the count and page statements themselves,
// over a random index: the same totals, flags and names in the same order
// (rows equal in score and name may come in another order).
TEST_F(NameListTest, CatalogueRankingEqualsTheStatements) {
  std::mt19937 rng(11);
  // The list must not be empty: size() - 1 would wrap round to a huge upper bound.
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  const std::vector<std::string> languages = {"python", "go", "markdown", "json", "tsx", "cpp"};
  const std::vector<std::string> kinds = {"function", "class", "method", "variable"};
  const std::vector<std::string> syllables = {"user", "User", "USER", "get",  "Get", "set",      "err",
                                              "Err",  "_",    "test", "Test", "x",   "\xc3\xa9", "\xc3\x89"};
  std::vector<int64_t> files;
  for (int i = 0; i < 12; ++i) files.push_back(file("f" + std::to_string(i) + ".x", pick(languages)));
  // The 600 inserts share one transaction, which spares a commit for each row.
  auto tx = repo->db().transaction();
  for (int i = 0; i < 600; ++i) {
    std::string name;
    int parts = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int k = 0; k < parts; ++k) name += pick(syllables);
    // The number at the end keeps each fqn unique though names repeat. Multiples of 5 go under
    // tests and the remaining multiples of 7 under Testing: 35 gets the former, 7 the latter.
    std::string fqn =
        (i % 5 == 0 ? "pkg.tests." : (i % 7 == 0 ? "pkg.Testing." : "pkg.")) + name + "#" + std::to_string(i);
    tx.execute(
        "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line, is_export) "
        "VALUES (?, ?, ?, ?, 1, 1, ?)",
        {files[i % files.size()], name, pick(kinds), fqn, int64_t{i % 3 == 0 ? 1 : 0}});
  }
  tx.commit();

  const std::vector<std::string> patterns = {"%user%", "user",  "get_%", "%%",         "%err", "_et%", "%e_r%",
                                             "GET%",   "%s%t%", "",      "%\xc3\xa9%", "x",    "%_",   "%test%"};
  // The remainders mix the options: round 12 has two patterns, a kind and the source filter. In
  // round 33 the picked kind is replaced by an empty string, which is still a set value and not
  // the same as no kind.
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> query = {pick(patterns)};
    if (round % 4 == 0) query.push_back(pick(patterns));
    std::optional<std::string> kind;
    if (round % 3 == 0) kind = pick(kinds);
    if (round % 11 == 0) kind = "";
    const bool source_only = round % 2 == 0;
    // A limit of 0 and an offset beyond the last match are both possible, so empty pages are
    // compared too.
    const int64_t limit = std::uniform_int_distribution<int64_t>(0, 30)(rng);
    const int64_t offset = std::uniform_int_distribution<int64_t>(0, 40)(rng);
    auto mine = repo->search_symbols(
        {.query = query, .kind = kind, .limit = limit, .offset = offset, .source_only = source_only});
    // Runs the same request through the SQL statements, which serve as the reference.
    auto theirs = repo->_search_symbols_statement(
        {.query = query, .kind = kind, .limit = limit, .offset = offset, .source_only = source_only});
    std::string what = query[0] + (query.size() > 1 ? " | " + query[1] : "") + " kind=" + kind.value_or("-") +
                       " limit=" + std::to_string(limit) + " offset=" + std::to_string(offset);
    ASSERT_EQ(mine.total_count, theirs.total_count) << what;
    ASSERT_EQ(mine.truncated, theirs.truncated) << what;
    // Names are compared, not ids, because rows with equal score and name may swap places.
    ASSERT_EQ(names_of(mine.symbols), names_of(theirs.symbols)) << what;
    // Whole result: the same rows.
    auto all_mine = repo->search_symbols({.query = query, .kind = kind, .limit = 1000, .source_only = source_only});
    // 1000 exceeds the 600 symbols, so no page border can separate tied rows. The ids are then
    // sorted and compared as sets, and the names once more in ranked order.
    auto all_theirs =
        repo->_search_symbols_statement({.query = query, .kind = kind, .limit = 1000, .source_only = source_only});
    std::vector<int64_t> a, b;
    for (const auto& sym : all_mine.symbols) a.push_back(*sym.id());
    for (const auto& sym : all_theirs.symbols) b.push_back(*sym.id());
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_EQ(a, b) << what;
    ASSERT_EQ(names_of(all_mine.symbols), names_of(all_theirs.symbols)) << what;
  }
}

}  // namespace
}  // namespace zn
