// Component dependencies over a real index, and churn hotspots over a real
// git history joined with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replyshape/replyshape.hpp"
#include "storage/repository_fixture.hpp"
#include "utils/git_fixture.hpp"

namespace zn::testing_support {
namespace {

// Runs repository reports against data built for each test and compares the exact results. The
// dependency fixture stores one fixed graph of symbols and edges, which a table of queries then
// reads under different filters. The hotspot tests commit files through `churn`, and the
// repository matches the paths git reports with indexed files. The last test needs neither index
// nor git and feeds hand-built JSON to the hint function. The environment below is registered
// during static initialisation, before any test runs; googletest owns it, so nothing here may
// delete it.
const ::testing::Environment* const git_isolation = ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

class ComponentDependencies : public RepositoryTest {
 protected:
  void SetUp() override {
    // Must come first: the base creates `repo`, which every insert below uses.
    RepositoryTest::SetUp();
    const int64_t core = repo->insert_component(Component(std::nullopt, "core", "domain", "core/**"));
    const int64_t api = repo->insert_component(Component(std::nullopt, "api", "interface", "api/**"));
    const int64_t tests = repo->insert_component(Component(std::nullopt, "tests", "test", "tests/**"));
    // Files join a component by the id passed here; `add_file` does not match the path against the
    // component's pattern.
    const int64_t a1 = add_file("core/a1.py", "python", core);
    const int64_t a2 = add_file("core/a2.py", "python", core);
    const int64_t b = add_file("api/b.py", "python", api);
    const int64_t bt = add_file("api/test_b.py", "python", api);  // a test beside its code
    const int64_t t = add_file("tests/check.py", "python", tests);
    const int64_t loose = add_file("scripts/run.py", "python");  // no component

    // Two symbols are named `f`, one in each core file. Their qualified names have to differ,
    // because the index rejects a duplicate.
    const int64_t f1 = add_symbol(a1, "f", "function", 1, "core.a1.f");
    const int64_t f2 = add_symbol(a2, "f", "function", 1, "core.a2.f");
    const int64_t g = add_symbol(a2, "g", "function", 5, "core.a2.g");
    const int64_t h = add_symbol(b, "h", "function", 1, "api.b.h");
    const int64_t k = add_symbol(b, "k", "function", 9, "api.b.k");
    const int64_t test_b = add_symbol(bt, "test_h", "function", 1, "api.test_b.test_h");
    const int64_t check = add_symbol(t, "check", "function", 1, "tests.check.check");
    const int64_t run = add_symbol(loose, "run", "function", 1, "scripts.run.run");

    edge(f1, g, "local");      // inside one component: never counted
    edge(h, f1, "ambiguous");  // one reference bound to three same-named targets ...
    edge(h, f2, "ambiguous");
    edge(h, g, "legacy");  // ... of every resolution
    edge(k, f1, "import");
    edge(test_b, h, "unique");   // api -> api: inside one component
    edge(test_b, f1, "unique");  // api (test file) -> core
    edge(check, f1, "import");   // tests -> core
    edge(check, g, "import");
    edge(run, f1, "import");  // no component: not seen
  }
  // The kind is fixed to "call" and edges are unique per source, target and kind, so each pair may
  // be used once. A repeat would be skipped silently and the expected counts would be off.
  void edge(int64_t source, int64_t target, const std::string& resolution) {
    repo->insert_edge(Edge(std::nullopt, source, target, "call", resolution));
  }
  // Keeps the order of the result, so the comparisons check the ranking as well as the counts.
  std::vector<std::string> pairs(const ComponentDependencyQuery& query) {
    std::vector<std::string> out;
    for (const auto& d : repo->get_component_dependencies(query)) {
      out.push_back(d.source + "->" + d.target + ":" + std::to_string(d.count));
    }
    return out;
  }
};

TEST_F(ComponentDependencies, CountsAcrossComponentsWithTheRequestedFilters) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    ComponentDependencyQuery query;
    V expected;
  };
  // Unfiltered, api->core is h to f1, f2 and g, k to f1, and test_h to f1: 5 edges from 3 distinct
  // sources. Leaving out test files drops test_h's edge, giving 4, and also removes tests->core,
  // since its one source file is a test by path. With every filter on, just h and k remain, giving
  // 2.
  const std::vector<Case> cases = {
      {"all", {}, V{"api->core:5", "tests->core:2"}},
      {"distinct sources", {.distinct_sources = true}, V{"api->core:3", "tests->core:1"}},
      {"test layer out", {.exclude_layers = {"test"}}, V{"api->core:5"}},
      {"test files out", {.exclude_test_files = true}, V{"api->core:4"}},
      {"production only",
       {.limit = 21, .exclude_layers = {"test"}, .exclude_test_files = true, .distinct_sources = true},
       V{"api->core:2"}},
      {"limit 1", {.limit = 1}, V{"api->core:5"}},
      {"limit 0", {.limit = 0}, V{}},
  };
  for (const Case& c : cases) EXPECT_EQ(pairs(c.query), c.expected) << c.name;
}

class Hotspots : public RepositoryTest {
 protected:
  // Lives apart from the index directory; history and index rows meet only through the relative
  // path.
  zn::testing::GitRepo git;

  // Runs on across `churn` calls, so each commit writes a first line not used before. Restarting
  // at 1 could rewrite a file with its old content and leave nothing to commit.
  int version_ = 0;

  // `count` commits that each change the first line of every one of `paths`
  // (a new file: two lines added; a changed one: one added, one deleted).
  void churn(const std::vector<std::string>& paths, int count) {
    for (int i = 0; i < count; ++i) {
      ++version_;
      for (const auto& p : paths) git.write(p, "v" + std::to_string(version_) + "\n" + p + "\n");
      git.commit("change " + std::to_string(version_));
    }
  }
  static std::vector<std::string> names(const kit::Json& result) {
    std::vector<std::string> out;
    for (const auto& h : result["hotspots"]) out.push_back(h["name"].get<std::string>() + ":" + h["commits"].dump());
    return out;
  }
};

TEST_F(Hotspots, FilesByCommitsWithComponentsAndRisk) {
  const int64_t core = repo->insert_component(Component(std::nullopt, "core", "domain", "core/**"));
  add_file("core/a.py", "python", core);
  add_file("core/b.py", "python", core);
  add_file("core/c.py", "python", core);
  add_file("README.md", "markdown");
  // Six commits in all: a.py is in 5 of them, b.py in 4, README.md and loose.py in 2 each, c.py in
  // 1.
  churn({"core/a.py"}, 2);
  churn({"core/a.py", "core/b.py", "README.md"}, 2);
  churn({"core/a.py", "core/b.py", "core/c.py", "loose.py"}, 1);  // loose.py is not indexed
  churn({"core/b.py", "loose.py"}, 1);

  const kit::Json files = repo->get_hotspots(git.root());
  EXPECT_EQ(files["since"], "30d");
  EXPECT_EQ(files["branch"], "main");
  EXPECT_EQ(files["group_by"], "file");
  // Equal counts keep git's order: the more recently changed file first.
  EXPECT_EQ(names(files), (std::vector<std::string>{"core/a.py:5", "core/b.py:4", "loose.py:2", "core/c.py:1"}));
  // The first commit adds two lines and the other four add one and delete one each: 2 + 4 = 6
  // additions, 4 deletions.
  EXPECT_EQ(files["hotspots"][0],
            kit::json_loads(R"({"name": "core/a.py", "type": "file", "commits": 5, "additions": 6, "deletions": 4,)"
                            R"( "component": "core", "risk_score": 0.25})"));
  // A file in the history but not in the index is still listed, with a null component.
  EXPECT_TRUE(files["hotspots"][2]["component"].is_null());
  EXPECT_EQ(files["total_count"], 4);
  EXPECT_EQ(files["has_more"], false);
  EXPECT_FALSE(files.contains("hint"));

  // A documentation file counts only when asked for everything.
  const kit::Json everything = repo->get_hotspots(git.root(), {.source_only = false});
  EXPECT_EQ(everything["total_count"], 5);

  const kit::Json components = repo->get_hotspots(git.root(), {.group_by = "component"});
  // A component sums its files, so a commit touching two of them counts twice: 5 + 4 + 1 = 10
  // commits although only six were made. Additions are 6 + 5 + 2 and deletions 4 + 3 + 0. Files
  // without a component are gathered under "unknown".
  EXPECT_EQ(components["hotspots"],
            kit::json_loads(R"([{"name": "core", "type": "component", "commits": 10, "additions": 13,)"
                            R"( "deletions": 7, "files": 3, "risk_score": 0.2},)"
                            R"( {"name": "unknown", "type": "component", "commits": 2, "additions": 3,)"
                            R"( "deletions": 1, "files": 1, "risk_score": 0.04}])"));
  EXPECT_EQ(components["total_count"], 2);
  // Any other grouping value is file mode, echoed as given.
  EXPECT_EQ(repo->get_hotspots(git.root(), {.group_by = "Component"})["hotspots"][0]["type"], "file");
}

TEST_F(Hotspots, PagesAndDegradesWithoutGit) {
  std::vector<std::string> paths;
  for (int i = 0; i < 45; ++i) paths.push_back("m" + std::to_string(100 + i) + ".py");
  churn(paths, 1);
  // Offset 20 skips rows 1 to 20, so the page holds 21 to 40 and five more follow.
  const kit::Json middle = repo->get_hotspots(git.root(), {.limit = 20, .offset = 20});
  EXPECT_EQ(middle["hotspots"].size(), 20u);
  EXPECT_EQ(middle["truncated"], true);
  EXPECT_EQ(middle["has_more"], true);
  EXPECT_EQ(middle["hint"], "Showing 21-40 of 45. Use offset/limit to paginate.");
  const kit::Json last = repo->get_hotspots(git.root(), {.limit = 20, .offset = 40});
  EXPECT_EQ(last["hotspots"].size(), 5u);
  EXPECT_FALSE(last.contains("hint"));

  // Not a repository: no churn, and an error that says why (an empty list
  // alone would read as a quiet month).
  TempDir plain;
  kit::Json none = repo->get_hotspots(plain.path());
  // Copied out before the key is erased below, so that the rest of the object can be compared
  // whole.
  const std::string error = none["error"];
  EXPECT_TRUE(error.starts_with("git log failed (exit status 128): fatal: not a git repository")) << error;
  none.erase("error");
  EXPECT_EQ(none, kit::json_loads(R"({"since": "30d", "branch": null, "group_by": "file", "hotspots": [],)"
                                  R"( "total_count": 0, "truncated": false, "has_more": false, "offset": 0})"));
}

TEST(PaginationHint, RangeAndTotal) {
  struct Case {
    kit::Json response;
    int64_t items;
    std::optional<std::string> hint;
  };
  // With offset 0 the hint gives just the item count; a later page gives a range from offset + 1
  // to offset + items, here 21-40. A missing total reads as 0, and without a true `has_more` no
  // hint is added.
  const std::vector<Case> cases = {
      {{{"total_count", 150}, {"has_more", true}, {"offset", 0}},
       20,
       "Showing 20 of 150. Use offset/limit to paginate."},
      {{{"total_count", 150}, {"has_more", true}, {"offset", 20}},
       20,
       "Showing 21-40 of 150. Use offset/limit to paginate."},
      {{{"has_more", true}}, 5, "Showing 5 of 0. Use offset/limit to paginate."},
      {{{"total_count", 150}, {"has_more", false}, {"offset", 140}}, 10, std::nullopt},
      {kit::Json::object(), 3, std::nullopt},
  };
  // Taken by value because the call writes the hint into the response.
  for (Case c : cases) {
    add_pagination_hint(c.response, c.items);
    if (c.hint) {
      EXPECT_EQ(c.response["hint"], *c.hint);
    } else {
      EXPECT_FALSE(c.response.contains("hint"));
    }
  }
}

}  // namespace
}  // namespace zn::testing_support
