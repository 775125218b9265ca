// The report's read queries: directory keys and groups, entry points, the
// two rankings and the tests overview, over a real index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workers/reportwright/detail.hpp"
#include "workers/reportwright/fixture.hpp"

namespace zn::testing {
namespace {

using namespace reportwright_detail;

std::vector<std::string> names(const std::vector<SymbolRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name + "@" + r.path + ":" + std::to_string(r.count));
  return out;
}

using ReportQueries = ReportFixture;

TEST_F(ReportQueries, DirectoryKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"src/pkg/workers/report.py", "pkg/workers"},
      {"src/pkg/cli.py", "pkg"},
      {"src/main.py", "(root)"},
      {"lib/util/strings/trim.go", "lib/util"},
      {"app/models.rb", "app"},
      {"setup.py", "(root)"},
      {"Src/app/view.ts", "Src/app"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(_directory_key(path), key) << path;
}

TEST_F(ReportQueries, DirectoryMapGroupsProductionFiles) {
  symbol(file("b/one.py"), "x");
  symbol(file("a/two.py"), "y");
  const int64_t big = file("c/d/e.py");
  symbol(big, "p");
  symbol(big, "q");
  file("c/d/f.py");        // no symbols: counts as a file
  file("a/test_skip.py");  // test code
  file("docs/readme.md", "markdown");
  EXPECT_EQ(_directory_map(repo(), 20),
            (std::vector<DirectoryRow>{{"c/d", 2, 2}, {"a", 1, 1}, {"b", 1, 1}}));  // a before b: met first
  EXPECT_EQ(_directory_map(repo(), 1), (std::vector<DirectoryRow>{{"c/d", 2, 2}}));
  EXPECT_TRUE(_directory_map(repo(), 0).empty());
  EXPECT_EQ(_production_file_count(repo()), 4);
}

TEST_F(ReportQueries, EntryPoints) {
  const int64_t lib = file("pkg/lib.py");
  const int64_t app = file("pkg/app.py");
  const int64_t tests = file("tests/test_lib.py");
  // Nested symbols are never entry points, even with no incoming edge.
  symbol(lib, "Service", "class", 1, true, "pkg.lib.Service");
  symbol(lib, "run", "method", 2, true, "pkg.lib.Service.run");
  symbol(lib, "outer", "function", 10, true, "pkg.lib.outer");
  symbol(lib, "inner", "function", 11, true, "pkg.lib.outer.inner");
  // Only a legacy edge in: still an entry point.
  const int64_t legacy_only = symbol(lib, "legacy_only", "function", 20, true, "pkg.lib.legacy_only");
  // An ambiguous edge in, or one from a test: referred to.
  const int64_t guessed = symbol(lib, "guessed", "function", 30, true, "pkg.lib.guessed");
  const int64_t tested = symbol(lib, "tested", "function", 40, true, "pkg.lib.tested");
  symbol(lib, "hidden", "function", 50, false, "pkg.lib.hidden");     // not exported
  symbol(lib, "CONSTANT", "variable", 60, true, "pkg.lib.CONSTANT");  // not a callable kind
  const int64_t main = symbol(app, "main", "function", 1, true, "pkg.app.main");
  const int64_t test_fn = symbol(tests, "test_it", "function", 1, true, "tests.test_lib.test_it");
  edge(main, legacy_only, "legacy");
  edge(main, guessed, "ambiguous");
  edge(main, tested, "legacy");
  edge(test_fn, tested, "unique");
  edge(main, tested, "model", "type_reference");  // a judgement: not evidence, no fan-out
  const int64_t helper = symbol(app, "helper", "function", 9, false, "pkg.app.helper");
  edge(main, helper, "local");
  edge(main, helper, "import", "import");

  // main: two evidence edges out, one a call; the rest none, ordered by name.
  EXPECT_EQ(names(_entry_points(repo(), 15)),
            (std::vector<std::string>{"main@pkg/app.py:1", "Service@pkg/lib.py:0", "legacy_only@pkg/lib.py:0",
                                      "outer@pkg/lib.py:0"}));
  EXPECT_TRUE(_entry_points(repo(), 0).empty());
}

TEST_F(ReportQueries, RankingsCountEvidenceFromProductionCode) {
  const int64_t a = file("pkg/a.py");
  const int64_t b = file("pkg/b.py");
  const int64_t t = file("tests/test_a.py");
  const int64_t close_a = symbol(a, "close", "function", 1, true, "pkg.a.close");
  const int64_t close_b = symbol(b, "close", "function", 1, true, "pkg.b.close");
  const int64_t only_tested = symbol(a, "only_tested", "function", 5, true, "pkg.a.only_tested");
  const int64_t caller = symbol(b, "caller", "function", 9, true, "pkg.b.caller");
  const int64_t other = symbol(b, "other", "method", 20, true, "pkg.b.other");
  const int64_t var = symbol(b, "VALUE", "variable", 30, true, "pkg.b.VALUE");
  const int64_t test_fn = symbol(t, "test_close", "function", 1, true, "tests.test_a.test_close");
  edge(caller, close_a, "unique");
  edge(caller, close_b, "local");
  edge(other, close_b, "import");
  edge(caller, var, "local");           // a variable is never ranked, but the edge counts for its source
  edge(caller, only_tested, "legacy");  // no evidence
  edge(other, close_a, "ambiguous");    // no evidence
  for (int i = 0; i < 40; ++i) {
    edge(symbol(t, "t" + std::to_string(i), "function", 100 + i, true, "tests.t" + std::to_string(i)), only_tested,
         "unique");
  }
  edge(test_fn, close_a, "unique");  // from a test: not counted

  EXPECT_EQ(names(_top_symbols(repo(), "in", 15)), (std::vector<std::string>{"close@pkg/b.py:2", "close@pkg/a.py:1"}));
  EXPECT_EQ(names(_top_symbols(repo(), "out", 15)),
            (std::vector<std::string>{"caller@pkg/b.py:3", "other@pkg/b.py:1"}));
  EXPECT_EQ(_top_symbols(repo(), "in", 15)[0].count_key, "fan_in");
  EXPECT_EQ(_top_symbols(repo(), "sideways", 1)[0].count_key, "fan_out");
  EXPECT_TRUE(_top_symbols(repo(), "in", 0).empty());
}

// A coordinator calls: imports and type uses out of a symbol are no fan-out.
TEST_F(ReportQueries, FanOutCountsCalls) {
  const int64_t a = file("pkg/a.py");
  const int64_t deferred = symbol(a, "Deferred", "class", 1, true, "pkg.a.Deferred");
  const int64_t caller = symbol(a, "caller", "function", 9, true, "pkg.a.caller");
  for (int i = 0; i < 5; ++i) {
    const int64_t target = symbol(a, "t" + std::to_string(i), "function", 20 + i, true, "pkg.a.t" + std::to_string(i));
    edge(deferred, target, "import", "import");
    edge(deferred, target, "local", "type");
  }
  const int64_t called = symbol(a, "called", "function", 40, true, "pkg.a.called");
  edge(caller, called, "local");
  EXPECT_EQ(names(_top_symbols(repo(), "out", 15)), (std::vector<std::string>{"caller@pkg/a.py:1"}));
  // Deferred calls nothing: it heads no list of entry points for its imports.
  const std::vector<SymbolRow> entry = _entry_points(repo(), 15);
  ASSERT_FALSE(entry.empty());
  EXPECT_EQ(names(entry).front(), "caller@pkg/a.py:1");
}

TEST_F(ReportQueries, TestsOverview) {
  file("pkg/a.py");
  EXPECT_EQ(_tests_overview(repo()), std::nullopt);
  const int64_t t = file("tests/test_a.py");
  symbol(t, "TestA", "class", 1, true, "tests.test_a.TestA");
  symbol(t, "test_method", "method", 2, true, "tests.test_a.TestA.test_method");
  symbol(t, "test_top", "function", 10, true, "tests.test_a.test_top");
  symbol(file("conftest.py"), "TEST_fixture", "function", 1, true, "conftest.TEST_fixture");
  const std::optional<TestsOverview> overview = _tests_overview(repo());
  ASSERT_TRUE(overview.has_value());
  EXPECT_EQ(overview->files, 2);
  EXPECT_EQ(overview->test_functions, 2);  // test_top and TEST_fixture; the method is not counted
  EXPECT_EQ(overview->dirs,
            (std::vector<std::pair<std::string, DirectoryCounts>>{{"(root)", {1, 1}}, {"tests", {1, 3}}}));
  EXPECT_EQ(overview->largest,
            (std::vector<std::pair<std::string, int64_t>>{{"tests/test_a.py", 3}, {"conftest.py", 1}}));
}

}  // namespace
}  // namespace zn::testing
