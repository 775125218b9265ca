// Skip rules, the test-path rule, its SQL function on a real SQLite
// connection, the SQL condition and the production surface.
#include "utils/pathsieve.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "kit/paths.hpp"

namespace zn {
namespace {

TEST(PathComponentsTest, SplitAtSlashOnly) {
  using V = std::vector<std::string_view>;
  // Empty and "." segments vanish, so "a//b/./c/" gives three parts. A leading slash stays as a
  // part of its own and ".." is kept, not resolved; a backslash is an ordinary character of a
  // name.
  EXPECT_EQ(_path_components("a//b/./c/"), (V{"a", "b", "c"}));
  EXPECT_EQ(_path_components("/x/../y"), (V{"/", "x", "..", "y"}));
  EXPECT_EQ(_path_components("a\\b"), (V{"a\\b"}));
  EXPECT_EQ(_path_components(""), V{});
  EXPECT_EQ(_path_components("."), V{});
  EXPECT_EQ(_path_components("/"), V{"/"});
}

TEST(SkipDirectoryTest, Table) {
  struct Case {
    std::string_view dirname;
    // Both nullopt and an empty string stand for the repository root, as the memory rows show.
    // Otherwise the parent may be a longer path, and /repo/.github or .github/ still counts as
    // .github.
    std::optional<std::string_view> parent;
    bool skip;
  } cases[] = {
      {"node_modules", std::nullopt, true},
      {".git", std::nullopt, true},
      {"build", "src", true},
      {"Node_Modules", std::nullopt, false},
      {"Build", std::nullopt, false},
      {".github", std::nullopt, false},
      {".github", "x/.github", false},
      {"workflows", ".github", false},
      {"actions", "/repo/.github", false},
      {"ISSUE_TEMPLATE", ".github/", false},
      {"scripts", ".github", true},
      {"issue_template", ".github", true},
      {"scripts", std::nullopt, false},
      {"node_modules", ".github", true},
      {".vscode", std::nullopt, false},
      {".idea", std::nullopt, false},
      {".gitlab", std::nullopt, false},
      {".circleci", std::nullopt, false},
      {".env", std::nullopt, true},
      {".GitHub", std::nullopt, true},
      {".", std::nullopt, true},
      {"..", std::nullopt, true},
      {"__tests__", std::nullopt, true},
      {"__init__", std::nullopt, true},
      {"lib__", std::nullopt, true},
      {"__", std::nullopt, true},
      {"_private", std::nullopt, false},
      {"lib_", std::nullopt, false},
      {"mypkg.egg-info", std::nullopt, true},
      {"mypkg.EGG-INFO", std::nullopt, false},
      {"", std::nullopt, false},
      // The system's data folder only directly in the repository root.
      {"memory", std::nullopt, true},
      {"memory", "", true},
      {"memory", ".", true},
      {"memory", "src", false},
      {"memory", "src/lib", false},
  };
  // Names are case-sensitive: node_modules is skipped, Node_Modules is not. Below .github the rule
  // turns round, so a name has to be a permitted one: workflows passes, while scripts, which is
  // fine at the root, is skipped.
  for (const auto& c : cases)
    EXPECT_EQ(should_skip_directory(c.dirname, c.parent), c.skip)
        << c.dirname << " in " << (c.parent ? *c.parent : "<root>");
}

TEST(SkipPathTest, DirectoriesOfRepositoryRelativePaths) {
  struct Case {
    std::string_view path;
    bool skip;
  } cases[] = {
      {"src/main.py", false},
      {".mypy_cache/data.json", true},
      {"__pycache__/module.pyc", true},
      {".github/workflows/ci.yml", false},
      {".github/scripts/x.sh", true},
      // The entry's own name is not judged as a directory.
      {".github/CODEOWNERS", false},
      {".github/dependabot.yml", false},
      {"pkg/__init__.py", false},
      {"src/.env", false},
      {"src/build", false},
      {"src/build/gen.py", true},
      {"docs/out/index.html", true},
      {"memory/codebase-index/index.db", true},
      {"src/memory/pool.c", false},
      {"./src/a.py", false},
      {"../src/a.py", true},
      {"src\\build\\x.py", false},
      {"", false},
      {"/", false},
      {"app/__tests__/button.test.js", true},
      {"a/b/node_modules/c/d.js", true},
  };
  for (const auto& c : cases) {
    // Each directory on the way is judged, but not the last component. That is why src/build
    // passes while src/build/gen.py is skipped, and why ../src/a.py is skipped through its ".."
    // part.
    EXPECT_EQ(should_skip_path(c.path), c.skip) << c.path;
    // The two functions must stay exact opposites, so a change to one rule shows up in both
    // checks.
    EXPECT_EQ(is_indexable_path(c.path), !c.skip) << c.path;
  }
}

TEST(SkipPathTest, AbsolutePathsJudgedRelativeToTheRepository) {
  // A repository under a hidden or build-named folder is still in scope.
  const std::filesystem::path root = "/home/u/.cache/build/repo";
  struct Case {
    std::string_view path;
    bool skip;
  } cases[] = {
      {"/home/u/.cache/build/repo/src/a.py", false},
      {"/home/u/.cache/build/repo/node_modules/x/y.js", true},
      {"/home/u/.cache/build/repo/memory/zevo-dezu/main/README.md", true},
      {"/home/u/.cache/build/repo/src/memory/pool.c", false},
      {"/home/u/.cache/build/repo", false},
      {"/home/u/.cache/build/repo/", false},
      {"/home/u/.cache/build/repository/a.py", true},  // outside the repository
      {"/elsewhere/a.py", true},
      {"src/build/gen.py", true},  // relative: already repository-relative
  };
  for (const auto& c : cases) {
    // The root is taken off before judging, so its own .cache and build parts do not count. The
    // prefix has to end at a component boundary: /home/u/.cache/build/repository shares the
    // characters of the root but lies outside it, and outside paths are skipped.
    EXPECT_EQ(should_skip_path(c.path, root), c.skip) << c.path;
    EXPECT_EQ(is_indexable_path(c.path, root), !c.skip) << c.path;
  }
  // Without a root an absolute path is judged from "/".
  EXPECT_TRUE(should_skip_path("/home/u/.cache/repo/src/a.py"));
  // Here memory lies below "/" instead of starting a repository-relative path, so the rule for the
  // data folder does not apply.
  EXPECT_FALSE(should_skip_path("/memory/a.py"));
}

TEST(MinifiedTest, NamesAndTexts) {
  // The marker needs something in front of it, so app.min.js matches but min.js and .min.js do
  // not. It is case-sensitive and tied to script extensions, which leaves out x.min.json.
  for (const char* yes : {"app.min.js", "x.min.mjs", "x.min.cjs", "lib-min.js", "cdn.min.js", "a.b.min.jsx"}) {
    EXPECT_TRUE(is_minified_name(yes)) << yes;
  }
  for (const char* no : {"min.js", ".min.js", "admin.js", "x.min.json", "x.minify.js", "app.MIN.js", "mini.js"}) {
    EXPECT_FALSE(is_minified_name(no)) << no;
  }
  // Exactly the minimum size, which must already count; the case one byte shorter checks the other
  // side of the limit.
  const std::string line(MINIFIED_MIN_BYTES, 'x');
  std::string source;
  for (int i = 0; i < 200; ++i)
    source += "const value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
  // The literal makes up about 20,000 of some 26,800 bytes, so one line holding three quarters of
  // a text is not enough while many ordinary lines surround it.
  std::string literal_in_source = source.substr(0, 600) + "const blob = '" + std::string(20000, 'a') + "';\n" + source;
  std::string header_and_bundle = "/*! lib v1 | MIT */\n/* more */\n" + std::string(50000, 'y') + "\n";
  std::string many_long;
  // Every line is long at 600 characters, 39,065 bytes in all with the breaks, so it is the number
  // of lines that has to rule this text out.
  for (int i = 0; i < 65; ++i) many_long += std::string(600, 'z') + "\n";
  const struct {
    const char* name;
    std::string text;
    bool minified;
  } cases[] = {
      {"one long line", line, true},
      {"one long line, final break", line + "\n", true},
      {"license header above one long line", header_and_bundle, true},
      {"short of the size", std::string(MINIFIED_MIN_BYTES - 1, 'x'), false},
      {"ordinary source", source, false},
      {"a long literal in a source", literal_in_source, false},
      {"more lines than a bundle has", many_long, false},
  };
  // The case name is printed because the texts run to tens of thousands of characters.
  for (const auto& c : cases) EXPECT_EQ(looks_minified(c.text), c.minified) << c.name;
}

TEST(TestPathTest, Table) {
  struct Case {
    std::string_view path;
    bool test;
  } cases[] = {
      {"tests/test_api.py", true},
      {"src/app.test.ts", true},
      {"pkg/handler_test.go", true},
      {"Tests/Foo.cs", true},
      {"TESTING/util.c", true},
      {"src/UserServiceTest.java", true},
      {"src/Latest.java", false},
      {"src/Test.java", true},
      {"web/button.TEST.ts", false},
      {"docs/CONFTEST.PY", false},
      {"conftest.py", true},
      {"test_utils/fixtures.py", false},
      {"test_utils/test_fixtures.py", true},
      {"a/b/spec/c/d.rb", true},
      {"tests", false},
      {"tests/", false},
      {"app/__tests__/button.js", true},
      {"src\\tests\\a.py", false},
      {"", false},
      {"/srv/test/repo/src/a.py", true},
      {"lib/user_spec.rb", true},
      {"src/FooTests.cs", true},
      {"src/CartTest.php", true},
      {"src/lib_test.rs", true},
      {"src/test_.py", true},
      {"src/test.py", false},
      {"Spec\u00cc/a.rb", false},  // a lower-cased non-ASCII name is not a test directory
  };
  // Directory names match in any ASCII letter case, file names exactly: Tests/Foo.cs is a test,
  // web/button.TEST.ts is not. The last component is never taken as a directory, so "tests" and
  // "tests/" fail. A whole name is needed, hence test_utils/fixtures.py fails but
  // test_utils/test_fixtures.py passes by its file name.
  for (const auto& c : cases) EXPECT_EQ(is_test_path(c.path), c.test) << c.path;
}

TEST(TestPathTest, SplitPatternsAgreeWithShellMatching) {
  // Matches stand next to near misses such as conftest.pyc and Test.javax. Names like _test.go and
  // test_.py check that a star may match nothing.
  const char* names[] = {"conftest.py",  "test_x.py",  "x_test.py",     "_test.go",   "a.test.tsx", "Test.java",
                         "ATests.java",  "a.spec.jsx", "ATest.cs",      "x_spec.rb",  "ATest.php",  "test_.py",
                         "conftest.pyc", "xtest_a.py", "a.test.ts.bak", "Test.javax", "",           "*"};
  for (const char* name : names) {
    bool by_glob = false;
    // Trying the globs one by one gives the reference answer that is_test_path has to reproduce.
    // The "dir/" prefix is no test directory, so the file name alone decides.
    for (auto pattern : TEST_FILE_GLOBS) by_glob |= kit::fnmatchcase(name, pattern);
    EXPECT_EQ(is_test_path(std::string("dir/") + name), by_glob) << name;
  }
}

TEST(TestPathTest, SqlPredicate) {
  // A missing path yields false instead of an unknown value. In SQL that makes NOT of the result
  // true, so rows without a path survive the exclusion of tests.
  EXPECT_FALSE(_sql_is_test_path(std::nullopt));
  EXPECT_FALSE(_sql_is_test_path(""));
  EXPECT_TRUE(_sql_is_test_path("tests/a.py"));
  EXPECT_FALSE(_sql_is_test_path("src/a.py"));
}

// Each test gets its own empty in-memory database. SQL functions belong to one connection, so they
// are registered right after opening, before any statement uses them.
class SqlFunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here leaves SetUp at once, so nothing is registered on a connection that did
    // not open, and the test body does not run.
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    register_path_functions(db_);
  }
  // SQLite refuses to close a connection that still has unfinalized statements, so column() must
  // finalize what it prepares.
  void TearDown() override { sqlite3_close(db_); }

  // Returns the first column of every row as text, in the order the statement yields them. If
  // preparing fails, the statement stays null, stepping it gives no row, and the result is empty
  // beside the recorded failure.
  std::vector<std::string> column(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    std::vector<std::string> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(stmt, 0);
      // The text pointer lasts only until the next step or finalize, so it is copied into a string
      // now. SQL NULL comes back as a null pointer and is written as the word NULL.
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(stmt);
    return out;
  }
  // ASSERT needs a function returning void. A failure leaves this helper but not the calling test,
  // which goes on.
  void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK); }

  sqlite3* db_ = nullptr;
};

TEST_F(SqlFunctionTest, ValuesInARealConnection) {
  EXPECT_EQ(column("SELECT zelto_is_test_path('tests/a.py')"), std::vector<std::string>{"1"});
  EXPECT_EQ(column("SELECT zelto_is_test_path('src/a.py')"), std::vector<std::string>{"0"});
  EXPECT_EQ(column("SELECT zelto_is_test_path(NULL)"), std::vector<std::string>{"0"});
  EXPECT_EQ(column("SELECT zelto_is_test_path('')"), std::vector<std::string>{"0"});
  EXPECT_EQ(column("SELECT typeof(zelto_is_test_path('x'))"), std::vector<std::string>{"integer"});
  // Deterministic: usable where SQLite demands it, such as an index on an expression.
  exec("CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT)");
  exec("CREATE INDEX files_test ON files (zelto_is_test_path(path))");
}

// The glob function agrees with the matcher over every row of a statement
// (the glob compiled once), a NULL path or glob matches nothing, and a path
// the regex engine cannot take (ill-formed UTF-8) is decided by the matcher.
TEST_F(SqlFunctionTest, PathGlobMatchesWhatTheMatcherMatches) {
  exec("CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT)");
  // The rows mix nested paths, a backslash, upper case and NULL. The cast in the last row puts a
  // byte into a TEXT value that is not valid UTF-8.
  exec(
      "INSERT INTO files (path) VALUES ('a/b_c.go'), ('a/bc.go'), ('x_y.go'), ('deep/er/q_r.go'), ('a\\b_c.go'), "
      "('enc/json/a.go'), ('enc/json/z.go'), ('A/B_C.GO'), (NULL), (CAST(X'612FFF5F612E676F' AS TEXT))");
  struct Case {
    const char* glob;
    std::vector<std::string> expected;
  };
  // The same bytes as the last inserted row; 0xFF occurs in no well-formed UTF-8 text.
  const std::string bad = std::string("a/") + static_cast<char>(0xFF) + "_a.go";
  // In the first glob the star crosses slashes, so deep/er/q_r.go matches, and a backslash in the
  // path satisfies the slash. x_y.go has no separator and a/bc.go no underscore. A/B_C.GO fails on
  // case, yet passes [!a]* for the same reason.
  for (const Case& c :
       {Case{"*/?_*.go", {"a/b_c.go", "deep/er/q_r.go", "a\\b_c.go", bad}}, Case{"enc/*/[a-m]*.go", {"enc/json/a.go"}},
        Case{"*.go",
             {"a/b_c.go", "a/bc.go", "x_y.go", "deep/er/q_r.go", "a\\b_c.go", "enc/json/a.go", "enc/json/z.go", bad}},
        Case{"[!a]*", {"x_y.go", "deep/er/q_r.go", "enc/json/a.go", "enc/json/z.go", "A/B_C.GO"}}}) {
    SCOPED_TRACE(c.glob);
    // The glob is pasted between single quotes, so a glob in this table must not contain one.
    // Ordering by id keeps the rows in insertion order, as the expected lists are written.
    EXPECT_EQ(
        column(std::string("SELECT path FROM files WHERE zelto_path_matches(path, '") + c.glob + "') ORDER BY id"),
        c.expected);
    for (const std::string& path : c.expected) EXPECT_TRUE(PathGlob(c.glob).matches(path)) << path;
  }
  EXPECT_EQ(column("SELECT zelto_path_matches('a', NULL)"), std::vector<std::string>{"0"});
  EXPECT_EQ(column("SELECT zelto_path_matches(NULL, '*')"), std::vector<std::string>{"0"});
}

TEST_F(SqlFunctionTest, ConditionsSelectTheSameRowsInBothForms) {
  exec("CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT)");
  exec(
      "INSERT INTO files (path) VALUES ('src/a.py'), ('tests/test_a.py'), ('Tests/Foo.cs'), ('src/Latest.java'), "
      "('web/x.spec.ts'), (NULL)");
  for (bool exclude : {false, true}) {
    // Without the third argument the condition calls the function on the row's path; with "id" it
    // goes through a subquery on files. Both must pick the same rows.
    auto [by_path, p1] = sql_test_pathsieve("f", exclude);
    auto [by_id, p2] = sql_test_pathsieve("f", exclude, "id");
    // No parameters to bind, which lets the condition be pasted straight into the query text
    // below.
    EXPECT_TRUE(p1.empty());
    EXPECT_TRUE(p2.empty());
    auto rows_path = column("SELECT f.path FROM files f WHERE " + by_path + " ORDER BY f.id");
    auto rows_id = column("SELECT f.path FROM files f WHERE " + by_id + " ORDER BY f.id");
    EXPECT_EQ(rows_path, rows_id);
    // The row with a NULL path belongs to the excluding side in both forms: the function gives 0
    // for it, so its id is missing from the subquery and NOT IN holds.
    if (exclude)
      EXPECT_EQ(rows_path, (std::vector<std::string>{"src/a.py", "src/Latest.java", "NULL"}));
    else
      EXPECT_EQ(rows_path, (std::vector<std::string>{"tests/test_a.py", "Tests/Foo.cs", "web/x.spec.ts"}));
  }
}

TEST(SqlConditionTest, Texts) {
  struct Case {
    std::string_view alias;
    bool exclude;
    std::string_view via;
    std::string condition;
  } cases[] = {
      {"f", false, "id", "f.id IN (SELECT id FROM files WHERE zelto_is_test_path(path))"},
      {"f", true, "id", "f.id NOT IN (SELECT id FROM files WHERE zelto_is_test_path(path))"},
      {"f", false, "path", "zelto_is_test_path(f.path)"},
      {"f", true, "path", "NOT zelto_is_test_path(f.path)"},
      {"sf", true, "id", "sf.id NOT IN (SELECT id FROM files WHERE zelto_is_test_path(path))"},
      {"sf", false, "ID", "zelto_is_test_path(sf.path)"},
      {"sf", true, "paths", "NOT zelto_is_test_path(sf.path)"},
  };
  // Exactly "id" selects the subquery form; "ID" and "paths" fall back to the path form. The alias
  // goes into the outer reference, while the subquery always reads files.
  for (const auto& c : cases) EXPECT_EQ(sql_test_pathsieve(c.alias, c.exclude, c.via).first, c.condition);
  EXPECT_EQ(sql_test_pathsieve("f", false).first, "zelto_is_test_path(f.path)");
}

TEST(ProductionPathsTest, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V paths;
    bool include_tests;
    V result;
  } cases[] = {
      {{"src/a.py", "tests/test_a.py", "src/b.py"}, false, {"src/a.py", "src/b.py"}},
      {{"tests/test_a.py", "tests/conftest.py"}, false, {"tests/test_a.py", "tests/conftest.py"}},
      {{"src/a.py", "src/a.py"}, false, {"src/a.py", "src/a.py"}},
      {{}, false, {}},
      {{"tests/test_a.py", "src/a.py"}, true, {"tests/test_a.py", "src/a.py"}},
  };
  // Test paths are dropped unless that would leave nothing: a list made up of tests comes back
  // whole. Order and duplicates are kept, and include_tests returns the list unchanged.
  for (const auto& c : cases) EXPECT_EQ(production_paths(c.paths, c.include_tests), c.result);
}

}  // namespace
}  // namespace zn
