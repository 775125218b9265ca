// The graph analyses on hand-made rows, where each rule needs a row the
// indexer would not produce on purpose: dead-code filters and paging, cycles
// and the iterative search, the impact walk and score, tests of a file and
// code of a test, file dependencies.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "storage/repository_fixture.hpp"

namespace zn::testing_support {
namespace {

using Strings = std::vector<std::string>;

// Builds small indexes row by row and checks what the repository's analyses return for them. Each
// test inserts files first, then symbols, then edges, because every step needs the ids returned by
// the one before. All rows go through the one `repo` that the analyses then read, so an extra row
// changes later counts, orders and scores in the same test.
class GraphRules : public RepositoryTest {
 protected:
  // The defaults make a plain, unexported function, which is what the dead-code search looks for.
  // Callers that must stay out of its result are therefore inserted with exported set to true. The
  // end line is the start line plus one.
  int64_t sym(int64_t file, const std::string& name, const std::string& fqn, const std::string& kind = "function",
              bool exported = false, int64_t line = 1) {
    return repo->insert_symbol(Symbol(std::nullopt, file, name, kind, fqn, line, line + 1, std::nullopt, exported));
  }
  // The resolution matters to some analyses and not to others: an "ambiguous" edge keeps a symbol
  // out of the dead code but gives no file dependency.
  void edge(int64_t source, int64_t target, const std::string& kind = "call", const std::string& resolution = "local") {
    repo->insert_edge(Edge(std::nullopt, source, target, kind, resolution));
  }
  // Keeps the order in which the repository returns the symbols, so comparing with a plain list
  // checks the sorting as well.
  Strings dead(const DeadCodeQuery& query = {}) {
    Strings out;
    for (const auto& d : repo->get_dead_code(query).symbols) out.push_back(d.fqn);
    return out;
  }
};

TEST_F(GraphRules, DeadCodeFilters) {
  const int64_t core = repo->insert_component(Component(std::nullopt, "core", "domain", "core/**"));
  const int64_t a = add_file("core/a.py", "python", core);
  const int64_t t = add_file("tests/test_a.py");
  const int64_t doc = add_file("core/notes.json", "json", core);
  const int64_t other = add_file("lib/b.py");
  // Nothing calls this symbol; only the exported flag keeps it out of the result.
  const int64_t user = sym(a, "user", "a.user", "function", true, 90);
  const int64_t by_test = sym(a, "only_tests_use_me", "a.only_tests_use_me", "function", false, 2);
  const int64_t by_guess = sym(a, "guessed", "a.guessed", "function", false, 3);
  sym(a, "main", "a.main", "function", false, 4);
  sym(a, "__main__", "a.__main__", "function", false, 5);
  sym(a, "Main", "a.Main", "function", false, 6);  // only the exact names are entry points
  sym(a, "main_loop", "a.main_loop", "function", false, 7);
  sym(a, "__init__", "a.__init__", "method", false, 8);
  sym(a, "__private", "a.__private", "function", false, 9);  // leading underscores only: a candidate
  sym(a, "LIMIT", "a.LIMIT", "constant", false, 10);
  sym(a, "state", "a.state", "variable", false, 11);
  sym(a, "Shape", "a.Shape", "class", false, 12);
  sym(a, "exported", "a.exported", "function", true, 13);
  // Unexported and uncalled like the candidates, but it lives under tests/, and so it is not
  // reported.
  const int64_t test_fn = sym(t, "test_it", "t.test_it", "function", false, 1);
  sym(doc, "key", "doc.key", "function", false, 1);
  sym(other, "loose", "b.loose", "function", false, 1);
  // One edge from a test is enough to count as a use, and so is the ambiguous edge on the next
  // line. Both targets are missing from the expected list.
  edge(test_fn, by_test);
  edge(user, by_guess, "call", "ambiguous");

  // Inside core/a.py the order is by line (6, 7, 9, 12), not by name, and lib/b.py follows.
  const Strings all = {"a.Main", "a.main_loop", "a.__private", "a.Shape", "b.loose"};
  EXPECT_EQ(dead(), all);
  // The total counts all matches before paging: 5, although only two symbols come back.
  const DeadCodePage first = repo->get_dead_code({.limit = 2});
  EXPECT_EQ(first.total_count, 5);
  EXPECT_TRUE(first.truncated);
  EXPECT_EQ(first.symbols[0], (DeadSymbol{"a.Main", "Main", "function", "core/a.py", 6}));
  // The boundary of truncation: with 5 matches, a limit of 5 leaves nothing over, while a limit of
  // 4 leaves one.
  EXPECT_FALSE(repo->get_dead_code({.limit = 5}).truncated);
  EXPECT_TRUE(repo->get_dead_code({.limit = 4}).truncated);
  // A limit of 0 is taken literally and does not mean "no limit". The page ends at 4 + 0 = 4,
  // below the total of 5, so more rows remain.
  const DeadCodePage none = repo->get_dead_code({.limit = 0, .offset = 4});
  EXPECT_TRUE(none.symbols.empty());
  EXPECT_TRUE(none.truncated);
  // An offset equal to the total is past the last row: the page is empty and not truncated, yet
  // the total is still reported.
  const DeadCodePage past = repo->get_dead_code({.offset = 5});
  EXPECT_TRUE(past.symbols.empty());
  EXPECT_FALSE(past.truncated);
  EXPECT_EQ(past.total_count, 5);
  EXPECT_EQ(dead({.component = "core"}), (Strings{"a.Main", "a.main_loop", "a.__private", "a.Shape"}));
  // An empty component name means no filter, whereas an unknown name matches nothing and yields a
  // page equal to a default one.
  EXPECT_EQ(dead({.component = ""}), all);
  EXPECT_EQ(repo->get_dead_code({.component = "nowhere"}), DeadCodePage{});
}

// A symbol counts as used when its name is referenced from the same language family, even if the
// reference is bound to a namesake or to nothing yet. Python is one family here, JavaScript and
// TypeScript together another. Each row of the table isolates one such case.
TEST_F(GraphRules, DeadCodeNeedsNoReferenceByItsNameInItsFamily) {
  const int64_t a = add_file("core/a.py");
  const int64_t b = add_file("lib/b.py");
  const int64_t w = add_file("web/w.js", "javascript");
  const int64_t t = add_file("web/t.ts", "typescript");
  const int64_t g = add_file("go/g.go", "go");
  // Both callers are exported, so they never show up among the claimed symbols themselves.
  const int64_t py_caller = sym(b, "caller", "b.caller", "function", true, 1);
  const int64_t js_caller = sym(w, "caller", "w.caller", "function", true, 1);
  struct Case {
    int64_t file;
    const char* name;
    const char* fqn;
    const char* kind;
    // Whether the dead-code search is expected to report the symbol.
    bool claimed;
  } cases[] = {
      {a, "_twin", "a._twin", "function", false},          // a namesake holds a Python edge
      {b, "_twin", "b._twin", "function", false},          // ...this one
      {a, "_pending", "a._pending", "function", false},    // a Python reference still waits for a target
      {a, "_js_waits", "a._js_waits", "function", true},   // only JavaScript waits for the name
      {a, "_js_bound", "a._js_bound", "function", true},   // only a JavaScript namesake is called
      {w, "_js_bound", "w._js_bound", "function", false},  // ...this one
      {t, "_ts_waits", "t._ts_waits", "function", false},  // JavaScript waits for it: one family
      {a, "_quiet", "a._quiet", "function", true},         // nothing at all
      {g, "unusedHelper", "g.unusedHelper", "function", true},
      {g, "close", "g.box.close", "method", false},  // a selector call records no name
  };
  std::map<std::string, int64_t> ids;
  int64_t line = 10;
  for (const Case& c : cases) ids[c.fqn] = sym(c.file, c.name, c.fqn, c.kind, false, line++);
  // Only b._twin gets the edge. a._twin is spared purely because it shares the name within Python.
  edge(py_caller, ids["b._twin"]);
  edge(js_caller, ids["w._js_bound"]);
  // These references carry a name but no target. The first comes from a Python file and spares
  // a._pending. The other two come from web/w.js, so they spare t._ts_waits but leave the Python
  // a._js_waits claimed.
  repo->insert_pending_references_batch({{b, py_caller, "_pending", 1, "call"},
                                         {w, js_caller, "_js_waits", 1, "call"},
                                         {w, js_caller, "_ts_waits", 1, "call"}});
  Strings expected;
  for (const Case& c : cases) {
    if (c.claimed) expected.push_back(c.fqn);
  }
  // The table is not in result order, so both lists are sorted. Four names remain: a._js_bound,
  // a._js_waits, a._quiet and g.unusedHelper.
  Strings claimed = dead();
  std::sort(claimed.begin(), claimed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(claimed, expected);
  // The Go method is counted as left out instead of being dropped silently. The symbols spared
  // because of a matching name add no entry, hence exactly one.
  const DeadCodePage page = repo->get_dead_code({});
  ASSERT_EQ(page.left_out.size(), 1u);
  EXPECT_EQ(page.left_out[0].language, "go");
  EXPECT_EQ(page.left_out[0].kinds, Strings{"method"});
  EXPECT_EQ(page.left_out[0].symbols, 1);
}

TEST_F(GraphRules, FileDependenciesTakeEvidenceOnly) {
  const int64_t a = add_file("pkg/a.py");
  const int64_t b = add_file("pkg/b.py");
  const int64_t c = add_file("pkg/c.py");
  // Two symbols with the same name but different fqns, so that grouping by name can be told apart
  // from grouping by symbol.
  const int64_t run1 = sym(a, "run", "a.run1", "function", true, 1);
  const int64_t run2 = sym(a, "run", "a.run2", "function", true, 5);
  const int64_t inner = sym(a, "inner", "a.inner");
  const int64_t user = sym(b, "user", "b.user");
  const int64_t guess = sym(c, "guess", "c.guess");
  edge(user, run1, "call", "import");
  edge(user, run2, "call", "unique");  // same name: merged into one row
  edge(user, inner, "import", "local");
  // The only link from c.py is a guess, so c.py must appear in neither result below.
  edge(guess, run1, "call", "ambiguous");
  edge(inner, run1, "call", "local");  // inside one file
  // The backslash path must find the file stored with forward slashes. The row with count 2 comes
  // before the one with count 1.
  EXPECT_EQ(repo->get_file_dependencies("pkg\\a.py"),
            (std::vector<kit::Json>{
                kit::json_loads(R"({"file": "pkg/b.py", "symbol": "run", "kind": "call", "count": 2})"),
                kit::json_loads(R"({"file": "pkg/b.py", "symbol": "inner", "kind": "import", "count": 1})")}));
  // Each pair is the dependent file, then the file it depends on. The three edges from b.py to
  // a.py collapse into one pair.
  EXPECT_EQ(repo->get_file_dependency_edges(),
            (std::vector<std::pair<std::string, std::string>>{{"pkg/b.py", "pkg/a.py"}}));
  EXPECT_TRUE(repo->get_file_dependencies("pkg/none.py").empty());
}

TEST_F(GraphRules, CyclesAtBothLevels) {
  EXPECT_TRUE(repo->find_circular_dependencies().empty());
  EXPECT_TRUE(repo->find_circular_dependencies("file").empty());
  const int64_t ca = repo->insert_component(Component(std::nullopt, "alpha", "domain", "alpha/**"));
  const int64_t cb = repo->insert_component(Component(std::nullopt, "beta", "domain", "beta/**"));
  const int64_t fa = add_file("alpha/a.py", "python", ca);
  const int64_t fb = add_file("beta/b.py", "python", cb);
  const int64_t fc = add_file("beta/c.py", "python", cb);
  // This file has no component and nothing depends on it. It points into the cycle without being
  // part of it, so the file-level result must leave it out.
  const int64_t fd = add_file("d.py");
  const int64_t a = sym(fa, "a", "a");
  const int64_t a2 = sym(fa, "a2", "a2");
  const int64_t b = sym(fb, "b", "b");
  const int64_t c = sym(fc, "c", "c");
  const int64_t d = sym(fd, "d", "d");
  edge(a, b);
  edge(a2, b);  // alpha -> beta is the stronger pair, so the search starts at alpha
  edge(b, c);
  edge(c, a, "call", "legacy");  // closes both cycles, whatever its resolution
  edge(d, a);
  const auto components = repo->find_circular_dependencies("component");
  ASSERT_EQ(components.size(), 1u);
  EXPECT_EQ(components[0].type, "component");
  EXPECT_EQ(components[0].nodes, (Strings{"beta", "alpha"}));  // entered through alpha: listed last
  // Only the exact lower-case "component" selects components; other spellings and the empty string
  // fall back to files.
  for (const std::string level : {"file", "Files", "COMPONENT", ""}) {
    const auto files = repo->find_circular_dependencies(level);
    ASSERT_EQ(files.size(), 1u) << level;
    EXPECT_EQ(files[0].type, "file");
    Strings nodes = files[0].nodes;
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, (Strings{"alpha/a.py", "beta/b.py", "beta/c.py"}));
  }
}

// Checks the order of the strongly connected components, which the cycle analysis relies on for
// its node lists, and that a very long cycle can be searched.
TEST(TarjanSearch, DeepChainsAndCycleOrder) {
  // A cycle that depends on a second cycle comes after it.
  DependencyGraph g;
  g.add_edge("a", "b");
  g.add_edge("b", "a");
  g.add_edge("b", "c");
  g.add_edge("c", "d");
  g.add_edge("d", "c");
  g.add_edge("e", "e2");
  const auto sccs = Repository::_tarjan_scc(g);
  std::vector<Strings> cycles;
  for (const auto& s : sccs) {
    if (s.size() > 1) cycles.push_back(s);
  }
  // A component is finished only after those it depends on, so c and d come before a and b. Within
  // one, nodes leave the stack last visited first: the search enters c before d and lists d, c.
  EXPECT_EQ(cycles, (std::vector<Strings>{{"d", "c"}, {"b", "a"}}));
  EXPECT_EQ(sccs.size(), 4u);  // and the single nodes e and e2

  // One cycle through 200000 nodes: no recursion, so no stack to run out of.
  DependencyGraph chain;
  const int n = 200000;
  // The modulo closes the ring: for i = 199999 the target is 200000 % 200000 = 0, so the last node
  // points back to n0.
  for (int i = 0; i < n; ++i) chain.add_edge("n" + std::to_string(i), "n" + std::to_string((i + 1) % n));
  const auto big = Repository::_tarjan_scc(chain);
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].size(), static_cast<size_t>(n));
  // The search starts at n0, which therefore lies deepest on the stack and is taken off last.
  EXPECT_EQ(big[0].back(), "n0");
}

TEST_F(GraphRules, ImpactWalksCallersLevelByLevel) {
  const int64_t core = repo->insert_component(Component(std::nullopt, "core", "domain", "core/**"));
  const int64_t fa = add_file("core/a.py", "python", core);
  // The file name contains "test_config.py" as a substring, so looking for "test_" anywhere in the
  // path would mistake it for a test.
  const int64_t fb = add_file("src/config/latest_config.py");
  const int64_t ft = add_file("tests/test_a.py");
  const int64_t fm = add_file("docs/a.md", "markdown");
  const int64_t target = sym(fa, "target", "a.target");
  const int64_t direct = sym(fb, "direct", "b.direct");
  const int64_t both = sym(fb, "both", "b.both");
  const int64_t deep = sym(ft, "test_deep", "t.test_deep");
  const int64_t doc = sym(fm, "doc", "m.doc");
  const int64_t imp = sym(fb, "importer", "b.importer");
  edge(direct, target);
  edge(both, target);
  edge(both, direct);  // also a caller of a caller: listed once, at depth 1
  edge(deep, direct);
  edge(doc, target);            // from a Markdown file: never found
  edge(imp, target, "import");  // not a call
  edge(target, deep);           // a loop back through the test

  // At depth 1 only the callers of the target itself count; test_deep is two steps away, so its
  // file is not affected yet.
  const ImpactAnalysis one = repo->analyze_impact("a.target", 1, true);
  EXPECT_EQ(one.depth, 1);
  Strings direct_names;
  for (const auto& c : one.direct_callers) direct_names.push_back(c["fqn"].get<std::string>());
  std::sort(direct_names.begin(), direct_names.end());
  EXPECT_EQ(direct_names, (Strings{"b.both", "b.direct"}));
  EXPECT_TRUE(one.transitive_callers.empty());
  EXPECT_EQ(one.affected_files, (Strings{"src/config/latest_config.py"}));
  EXPECT_TRUE(one.affected_tests.empty());  // latest_config.py is no test

  // A requested depth of 9 is cut to 5. The walk finds direct and both at depth 1 and test_deep at
  // depth 2, then comes back to the target, which must not be listed as its own caller.
  const ImpactAnalysis all = repo->analyze_impact("a.target", 9, true);
  EXPECT_EQ(all.depth, 5);
  ASSERT_EQ(all.transitive_callers.size(), 1u);
  EXPECT_EQ(all.transitive_callers[0],
            kit::json_loads(R"({"id": )" + std::to_string(deep) +
                            R"(, "name": "test_deep", "kind": "function", "fqn": "t.test_deep", "line": 1,)"
                            R"( "file": "tests/test_a.py", "depth": 2})"));
  EXPECT_EQ(all.affected_files, (Strings{"src/config/latest_config.py", "tests/test_a.py"}));
  EXPECT_EQ(all.affected_tests, (Strings{"tests/test_a.py"}));
  // Only the target's own file belongs to core. Components are collected from the callers' files,
  // and those have none.
  EXPECT_TRUE(all.affected_components.empty());
  EXPECT_EQ(repo->analyze_impact("a.target", 9, false).affected_tests, Strings{});
  // The callers' file holds a component: the caller in core counts it.
  const ImpactAnalysis from_deep = repo->analyze_impact("t.test_deep", 1);
  EXPECT_EQ(from_deep.affected_components, (Strings{"core"}));

  // A depth of 0 is raised to 1, and an unknown fqn gives an empty result with score 0 rather than
  // an error.
  const ImpactAnalysis unknown = repo->analyze_impact("no.such", 0);
  EXPECT_EQ(unknown, (ImpactAnalysis{.fqn = "no.such", .impact_score = 0.0, .depth = 1}));
}

TEST_F(GraphRules, ImpactScore) {
  // The score reads the current number of indexed files, so the same test adds files in steps to
  // 5, 10 and 100 and asks again after each.
  EXPECT_EQ(repo->_calculate_impact_score(0, 3), 0.0);
  EXPECT_DOUBLE_EQ(repo->_calculate_impact_score(1, 0), 0.72);  // an empty index counts one file
  for (int i = 0; i < 5; ++i) add_file("f" + std::to_string(i) + ".py");
  // Five over five files scores the same as one over one: the first argument is weighed against
  // the size of the index.
  EXPECT_DOUBLE_EQ(repo->_calculate_impact_score(5, 0), 0.72);
  for (int i = 5; i < 10; ++i) add_file("f" + std::to_string(i) + ".py");
  EXPECT_DOUBLE_EQ(repo->_calculate_impact_score(1, 1), 0.222);
  for (int i = 10; i < 100; ++i) add_file("f" + std::to_string(i) + ".py");
  EXPECT_DOUBLE_EQ(repo->_calculate_impact_score(3, 2), 0.204);
}

TEST_F(GraphRules, LongListsGoInSlices) {
  // More callers, covered files and affected files than one statement may bind.
  cap_host_parameters();
  // Groups some 4000 inserts into one transaction, which is committed before the analyses run.
  auto batch = repo->db().transaction();
  const int64_t fa = add_file("a.py");
  const int64_t target = sym(fa, "target", "a.target");
  std::vector<int64_t> callers;
  for (int i = 0; i < 1000; ++i) {
    // Starting at 1000 gives every name four digits, so sorting paths as text matches the numeric
    // order that the checks of entries 0 and 999 rely on.
    const int64_t f = add_file("tests/test_" + std::to_string(1000 + i) + ".py");
    callers.push_back(sym(f, "test_" + std::to_string(i), "t" + std::to_string(i)));
    edge(callers.back(), target);
  }
  // Each test file is also reached by a helper file, for indirect coverage.
  const int64_t helper_file = add_file("helper.py");
  const int64_t helper = sym(helper_file, "helper", "h.helper");
  edge(helper, target);
  for (int64_t c : callers) edge(c, helper);
  batch.commit();
  // The 1000 tests and the helper make 1001 direct callers. The tests also call the helper, but
  // depth 2 must not list them again. a.py itself is not an affected file.
  const ImpactAnalysis impact = repo->analyze_impact("a.target", 2);
  EXPECT_EQ(impact.direct_callers.size(), 1001u);
  EXPECT_EQ(impact.affected_files.size(), 1001u);
  const kit::Json tests = repo->get_tests_for("a.py", true);
  EXPECT_EQ(tests["total_count"], 1000);
  EXPECT_EQ(tests["tests"][0]["path"], "tests/test_1000.py");
  EXPECT_EQ(tests["tests"][999]["path"], "tests/test_1999.py");
  EXPECT_EQ(tests["tests"][0]["symbols_count"], 2);  // target and helper, one line each
}

TEST_F(GraphRules, TestsForAFileAndCodeForATest) {
  const int64_t s = add_file("src/s.py");
  const int64_t m = add_file("src/m.py");
  const int64_t t = add_file("tests/test_s.py");
  const int64_t b = add_file("tests/test_b.py");
  const int64_t y = add_file("tests/cases.yaml", "yaml");
  const int64_t fixtures = add_file("tests/conftest.py");
  std::vector<int64_t> used;
  for (int i = 0; i < 7; ++i)
    used.push_back(sym(s, "f" + std::to_string(i), "s.f" + std::to_string(i), "function", true, 1 + 3 * i));
  const int64_t t1 = sym(t, "test_one", "t.test_one", "function", false, 1);
  const int64_t t2 = sym(t, "test_two", "t.test_two", "function", false, 9);
  for (int i = 0; i < 6; ++i) edge(t1, used[static_cast<size_t>(i)]);
  edge(t2, used[0]);  // one symbol from two test symbols: listed twice
  // A YAML file under tests/ refers to the source too, yet it does not count as a test: the total
  // below stays 1.
  edge(sym(y, "case", "y.case"), used[0]);
  const int64_t mid = sym(m, "mid", "m.mid");
  // test_b.py reaches s.py only through mid, so it appears only when indirect tests are requested.
  edge(mid, used[1], "import");
  const int64_t tb = sym(b, "test_b", "b.test_b");
  edge(tb, mid);
  const int64_t fixture = sym(fixtures, "fixture", "c.fixture");
  edge(t1, fixture);

  const kit::Json direct = repo->get_tests_for("src/s.py");
  ASSERT_EQ(direct["total_count"], 1);
  EXPECT_EQ(direct["tests"][0]["path"], "tests/test_s.py");
  // Counts edges, not distinct symbols: six from test_one plus one from test_two. The list itself
  // stops at five entries, which sets the truncated flag.
  EXPECT_EQ(direct["tests"][0]["symbols_count"], 7);
  EXPECT_EQ(direct["tests"][0]["symbols_truncated"], true);
  EXPECT_EQ(direct["tests"][0]["imported_symbols"].size(), 5u);
  EXPECT_EQ(direct["tests"][0]["imported_symbols"][0]["import_line"], 1);
  EXPECT_EQ(direct["tests"][0]["imported_symbols"][0].size(), 3u);

  // The leading "./" is ignored in the lookup. test_b.py now comes first because the tests are
  // ordered by path.
  const kit::Json indirect = repo->get_tests_for("./src/s.py", true);
  EXPECT_EQ(indirect["total_count"], 2);
  EXPECT_EQ(indirect["tests"][0]["path"], "tests/test_b.py");
  EXPECT_EQ(indirect["tests"][0]["symbols_truncated"], false);
  EXPECT_EQ(repo->get_tests_for("src/none.py"), kit::json_loads(R"({"tests": [], "total_count": 0})"));

  const kit::Json code = repo->get_code_for_test("tests/test_s.py");
  EXPECT_EQ(code["total_count"], 1);
  EXPECT_EQ(code["source_files"][0]["path"], "src/s.py");  // conftest.py is a test file: left out
  // Unlike the list of tests for a file, this list is not cut at five: all seven entries are
  // present.
  EXPECT_EQ(code["source_files"][0]["imported_symbols"].size(), 7u);
  EXPECT_EQ(
      repo->get_code_for_test("src/s.py"),
      kit::json_loads(R"({"source_files": [], "total_count": 0, "error": "File does not appear to be a test file"})"));
  // The path alone decides what is a test file, so a test that is not in the index gives an empty
  // result without the error text.
  EXPECT_EQ(repo->get_code_for_test("tests/test_missing.py"),
            kit::json_loads(R"({"source_files": [], "total_count": 0})"));
}

}  // namespace
}  // namespace zn::testing_support
