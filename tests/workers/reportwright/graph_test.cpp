// The file dependency graph: the weighted edge query with its scopes, and the
// graph document with its serialisation, over real indexes and a real git
// repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/regex.hpp"
#include "kit/text.hpp"
#include "utils/git_fixture.hpp"
#include "utils/gitkit.hpp"
#include "workers/reportwright/fixture.hpp"
#include "workers/reportwright/reportwright.hpp"

namespace zn::testing {
namespace {

// Each test starts from this small index. It mixes edges that belong in the graph with ones that
// must be left out, so a changed seed shifts the expected rows, node counts and provenance totals
// below.
class ReportGraph : public ReportFixture {
 protected:
  // File ids, filled in by SetUp.
  int64_t a_ = 0, b_ = 0, c_ = 0, t_ = 0;
  void SetUp() override {
    // The base set-up has to run first, because it creates the repository that the builders below
    // insert into.
    ReportFixture::SetUp();
    const int64_t core = component("core");
    a_ = file("a.py", "python", core);
    b_ = file("b.py", "python", core);
    c_ = file("c.py");
    t_ = file("test_a.py");
    // Neither file gets a symbol: empty.go must still appear as a node with a count of 0, while
    // the markdown file must not appear.
    file("empty.go", "go");
    file("notes.md", "markdown");
    const int64_t a1 = symbol(a_, "a1"), a2 = symbol(a_, "a2"), a3 = symbol(a_, "a3");
    const int64_t b1 = symbol(b_, "b1"), b2 = symbol(b_, "b2"), b3 = symbol(b_, "b3");
    const int64_t c1 = symbol(c_, "c1");
    const int64_t t1 = symbol(t_, "test_x");
    const int64_t md = symbol(file("docs.md", "markdown"), "Heading", "section");
    // a -> b: three local, two legacy.
    edge(a1, b1, "local");
    // Weight counts edges, not distinct targets: a1, a2 and a3 all point at b1, which gives 3.
    edge(a2, b1, "local");
    edge(a3, b1, "local");
    // The same file pair under another resolution forms a row of its own, here with weight 2.
    edge(a1, b2, "legacy");
    edge(a2, b2, "legacy");
    edge(b1, c1, "ambiguous");  // b -> c
    edge(c1, a1, "model");      // c -> a
    edge(a1, a2, "local");      // inside one file: no dependency
    edge(t1, a1, "unique");     // from a test
    edge(md, b3, "import");     // from a file of another language
  }
  // Flattens edges to text such as "a.py>b.py:3:local", keeping their order, so comparisons check
  // the order as well.
  static std::vector<std::string> rows(const std::vector<FileEdge>& edges) {
    std::vector<std::string> out;
    for (const auto& e : edges)
      out.push_back(e.source + ">" + e.target + ":" + std::to_string(e.weight) + ":" + e.resolution);
    return out;
  }
};

TEST_F(ReportGraph, EdgesByFilePairAndResolution) {
  using V = std::vector<std::string>;
  // Queries are built one by one: GCC 12 warns (falsely) about an optional
  // vector inside an aggregate table.
  const auto query = [](std::optional<std::vector<std::string>> paths, std::optional<int64_t> limit, bool tests) {
    FileEdgeQuery q;
    q.paths = std::move(paths);
    q.limit = limit;
    q.include_tests = tests;
    return q;
  };
  // Heavier rows come first; the two rows of weight 1 follow with b.py ahead of c.py.
  const V whole = {"a.py>b.py:3:local", "a.py>b.py:2:legacy", "b.py>c.py:1:ambiguous", "c.py>a.py:1:model"};
  EXPECT_EQ(rows(file_dependency_edges(repo())), whole);
  EXPECT_EQ(rows(file_dependency_edges(repo(), query(std::nullopt, std::nullopt, true))),
            (V{"a.py>b.py:3:local", "a.py>b.py:2:legacy", "b.py>c.py:1:ambiguous", "c.py>a.py:1:model",
               "test_a.py>a.py:1:unique"}));
  // Either end among the paths.
  EXPECT_EQ(rows(file_dependency_edges(repo(), query(V{"a.py"}, std::nullopt, false))),
            (V{"a.py>b.py:3:local", "a.py>b.py:2:legacy", "c.py>a.py:1:model"}));
  // An empty path list is a scope that matches nothing, unlike nullopt, which means the whole
  // graph.
  EXPECT_EQ(rows(file_dependency_edges(repo(), query(V{}, std::nullopt, false))), V{});
  // The limit keeps the head of the ordered rows, so the two heaviest remain.
  EXPECT_EQ(rows(file_dependency_edges(repo(), query(std::nullopt, 2, false))),
            (V{"a.py>b.py:3:local", "a.py>b.py:2:legacy"}));
  // Zero means no rows, not an absent limit.
  EXPECT_EQ(rows(file_dependency_edges(repo(), query(std::nullopt, 0, false))), V{});
}

// Checks the scoped query against a plain filter over the unscoped result, with and without tests.
// The scopes include an unknown path, a test file and a markdown file.
TEST_F(ReportGraph, ScopedEdgesAreTheWholeGraphsRowsTouchingTheScope) {
  using V = std::vector<std::string>;
  for (const bool tests : {false, true}) {
    FileEdgeQuery all;
    all.include_tests = tests;
    const std::vector<FileEdge> whole = file_dependency_edges(repo(), all);
    for (const V& scope : {V{"a.py"}, V{"b.py"}, V{"c.py", "missing.py"}, V{"a.py", "b.py"}, V{"a.py", "b.py", "c.py"},
                           V{"test_a.py"}, V{"docs.md", "b.py"}}) {
      std::vector<FileEdge> expected;
      for (const FileEdge& e : whole) {
        // An edge with both ends in scope is kept once: for a.py and b.py, the local row of weight
        // 3 must not appear twice.
        if (std::count(scope.begin(), scope.end(), e.source) || std::count(scope.begin(), scope.end(), e.target))
          expected.push_back(e);
      }
      FileEdgeQuery q;
      q.paths = scope;
      q.include_tests = tests;
      EXPECT_EQ(rows(file_dependency_edges(repo(), q)), rows(expected)) << kit::join(scope, ",") << " " << tests;
    }
  }
}

TEST_F(ReportGraph, DocumentNodesEdgesAndProvenance) {
  const kit::Json graph = generate_graph(repo(), root());
  std::vector<std::string> keys;
  // The expected key order is not alphabetical, so this also checks that the document keeps the
  // order in which its keys are written.
  for (auto it = graph.begin(); it != graph.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"repo", "generated_at", "commit", "scope", "schema", "provenance", "nodes",
                                            "edges"}));
  EXPECT_EQ(graph["repo"], "proj");
  EXPECT_EQ(graph["commit"], "unknown");  // not a git repository
  EXPECT_EQ(graph["scope"], "production source files; test files are excluded");
  EXPECT_TRUE(kit::Regex::compile(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})")
                  .fullmatch(graph["generated_at"].get<std::string>())
                  .has_value());
  EXPECT_EQ(graph["schema"]["nodes"], "path, language, symbols, component");
  EXPECT_EQ(graph["schema"]["resolution"].size(), 6u);
  // Every edge of the index, whatever the graph leaves out.
  EXPECT_EQ(graph["provenance"],
            kit::json_loads(R"({"ambiguous": 1, "import": 1, "legacy": 2, "local": 4, "model": 1, "unique": 1})"));
  EXPECT_EQ(graph["nodes"], kit::json_loads(R"([
      {"path": "a.py", "language": "python", "symbols": 3, "component": "core"},
      {"path": "b.py", "language": "python", "symbols": 3, "component": "core"},
      {"path": "c.py", "language": "python", "symbols": 1, "component": null},
      {"path": "empty.go", "language": "go", "symbols": 0, "component": null}])"));
  EXPECT_EQ(graph["edges"][0],
            kit::json_loads(R"({"source": "a.py", "target": "b.py", "weight": 3, "resolution": "local"})"));
  // Only the four rows between production source files remain of the ten seeded edges.
  EXPECT_EQ(graph["edges"].size(), 4u);

  // One line, ", " and ": ", non-ASCII as itself, no final line feed.
  kit::Json small = kit::Json::object();
  small["path"] = "pkg/naïve.py";
  small["n"] = kit::Json::array({1, nullptr});
  EXPECT_EQ(serialize_graph(small), "{\"path\": \"pkg/naïve.py\", \"n\": [1, null]}");
}

TEST_F(ReportGraph, EmptyIndexAndCommitOfARepository) {
  // Edges refer to symbols and symbols to files, so deleting in this order never leaves a row
  // pointing at a deleted one.
  repo().db().execute("DELETE FROM edges");
  repo().db().execute("DELETE FROM symbols");
  repo().db().execute("DELETE FROM files");
  GitRepo git;
  // The index and the root are separate arguments: the commit comes from this git root, although
  // the index lives under the fixture's own.
  const kit::Json none = generate_graph(repo(), git.root());
  EXPECT_EQ(none["commit"], "unknown");  // a repository without commits
  // With no edges, provenance is an empty object rather than null or a missing key.
  EXPECT_EQ(none["provenance"], kit::Json::object());
  EXPECT_EQ(none["nodes"], kit::Json::array());
  EXPECT_EQ(none["edges"], kit::Json::array());
  git.write("x.py", "x = 1\n");
  const std::string head = git.commit("first");
  EXPECT_EQ(generate_graph(repo(), git.root())["commit"], get_head_commit(git.root()).value());
  // Searching backwards from position 0 tests for a prefix, so the graph's commit may be a
  // shortened form of the full hash.
  EXPECT_EQ(head.rfind(generate_graph(repo(), git.root())["commit"].get<std::string>(), 0), 0u);
}

}  // namespace
}  // namespace zn::testing
