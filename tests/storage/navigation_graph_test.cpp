// Callers, type hierarchies, references and usages, file imports.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include <fmt/format.h>

#include "storage/navigation_fixture.hpp"

namespace zn {
namespace {

using testing_support::json_strings;
using testing_support::names_of;
using testing_support::NavigationTest;
using testing_support::StatementCounter;
using Names = std::vector<std::string>;
using kit::Json;

// ---- callers ----

// T is called by A, B and C; C also calls A; D calls C; E calls D; the
// Markdown block M calls T; the Python function P reaches T only through M.
class CallersTest : public NavigationTest {
 protected:
  void SetUp() override {
    NavigationTest::SetUp();
    int64_t t = file("t.py");
    int64_t a = file("a.py");
    int64_t b = file("b.py");
    int64_t c = file("c.py");
    int64_t md = file("docs.md", "markdown");
    T = sym(t, {"target", "function", "t.target", 1, 5});
    A = sym(a, {"alpha", "function", "a.alpha", 5, 9});
    B = sym(b, {"beta", "function", "b.beta", 1, 3});
    C = sym(c, {"gamma", "function", "c.gamma", 10, 20});
    D = sym(c, {"delta", "function", "c.delta", 2, 4});
    E = sym(a, {"eps", "function", "a.eps", 30, 31});
    M = sym(md, {"snippet", "module", "docs.snippet", 1, 2});
    P = sym(b, {"pi", "function", "b.pi", 40, 41});
    // The first argument is the caller and the second the callee, so finding callers means
    // following edges from target back to source.
    edge(A, T);
    edge(B, T);
    edge(C, T);
    edge(C, A);
    edge(D, C);
    edge(E, D);
    edge(M, T);
    edge(P, M);
    edge(B, T, "import");  // only call edges count
  }
  // Pairs in page order, so one comparison covers the selection, the distances and the sorting.
  static std::vector<std::pair<std::string, int64_t>> fqns_and_depths(const CallerPage& page) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& e : page.callers) out.emplace_back(e["fqn"].get<std::string>(), e["depth"].get<int64_t>());
    return out;
  }
  int64_t T = 0, A = 0, B = 0, C = 0, D = 0, E = 0, M = 0, P = 0;
};

TEST_F(CallersTest, DirectCallersByPathAndLine) {
  auto page = repo->get_callers({.symbol_id = T});
  ASSERT_EQ(page.callers.size(), 3u);
  // Keys are added in the order the answer has them, because the comparison is on dumped text.
  Json first = Json::object();
  first["id"] = A;
  first["file_id"] = *repo->get_file_by_path("a.py")->id();
  first["name"] = "alpha";
  first["kind"] = "function";
  first["fqn"] = "a.alpha";
  first["line"] = 5;
  first["file"] = "a.py";
  first["depth"] = 1;
  EXPECT_EQ(kit::json_dumps(page.callers[0]), kit::json_dumps(first));
  // docs.snippet also calls the target but is absent, since source_only is on unless switched off.
  EXPECT_EQ(json_strings(page.callers, "fqn"), (Names{"a.alpha", "b.beta", "c.gamma"}));
  EXPECT_EQ(page.total_count, 3);
  EXPECT_FALSE(page.truncated);

  auto everywhere = repo->get_callers({.symbol_id = T, .depth = 1, .source_only = false});
  EXPECT_EQ(json_strings(everywhere.callers, "fqn"), (Names{"a.alpha", "b.beta", "c.gamma", "docs.snippet"}));
  EXPECT_EQ(everywhere.total_count, 4);
}

TEST_F(CallersTest, TransitiveCallersKeepTheShortestDistance) {
  auto page = repo->get_callers({.symbol_id = T, .depth = 3});
  // gamma reaches T directly and through alpha: listed once, at depth 1.
  // pi reaches T only through the Markdown block: still listed, at depth 2.
  const std::vector<std::pair<std::string, int64_t>> want = {{"a.alpha", 1}, {"b.beta", 1},  {"c.gamma", 1},
                                                             {"b.pi", 2},    {"c.delta", 2}, {"a.eps", 3}};
  // Sorted by depth first, then path, then line: a.eps comes last in spite of its path because it
  // is three calls away.
  EXPECT_EQ(fqns_and_depths(page), want);
  EXPECT_EQ(page.total_count, 6);
  // Three callers at depth 1 and two at depth 2.
  EXPECT_EQ(repo->get_callers({.symbol_id = T, .depth = 2}).total_count, 5);
  // The seventh is the Markdown block itself. The language switch filters what is listed, not what
  // the walk passes through, which is why pi was found above without it.
  EXPECT_EQ(repo->get_callers({.symbol_id = T, .depth = 3, .source_only = false}).total_count, 7);
}

TEST_F(CallersTest, CycleListsTheTargetAtItsCycleLength) {
  int64_t f = file("cycle.py");
  int64_t x = sym(f, {"x", "function", "cycle.x", 1, 2});
  int64_t y = sym(f, {"y", "function", "cycle.y", 3, 4});
  edge(x, y);
  edge(y, x);
  auto page = repo->get_callers({.symbol_id = x, .depth = 2});
  // y calls x, and x calls y, so x is its own caller at distance 2.
  EXPECT_EQ(fqns_and_depths(page), (std::vector<std::pair<std::string, int64_t>>{{"cycle.y", 1}, {"cycle.x", 2}}));
  // Each symbol is listed once, at its shortest distance, so more depth adds nothing to a cycle of
  // two.
  EXPECT_EQ(repo->get_callers({.symbol_id = x, .depth = 5}).total_count, 2);
  // Beyond the clamp (only reachable directly) the walk is the same.
  EXPECT_EQ(repo->_get_callers_uncached({.symbol_id = x, .depth = 9}),
            repo->_get_callers_uncached({.symbol_id = x, .depth = 2}));
  // The furthest caller of T is at depth 3, so 8 and 5 must give the same list.
  EXPECT_EQ(fqns_and_depths(repo->_get_callers_uncached({.symbol_id = T, .depth = 8})),
            fqns_and_depths(repo->get_callers({.symbol_id = T, .depth = 5})));
  // A depth of 0 still yields the direct callers when the cached entry point is bypassed.
  EXPECT_EQ(fqns_and_depths(repo->_get_callers_uncached({.symbol_id = T, .depth = 0})),
            (std::vector<std::pair<std::string, int64_t>>{{"a.alpha", 1}, {"b.beta", 1}, {"c.gamma", 1}}));
}

TEST_F(CallersTest, PagingAndClamps) {
  struct Case {
    int64_t depth, limit, offset;
    Names fqns;
    int64_t total;
    bool truncated;
  };
  // The full list at depth 3 is alpha, beta, gamma, pi, delta, eps. truncated means that offset
  // plus listed rows is below the total: 0 + 2 < 6 is true, 4 + 2 < 6 is false. The total stays
  // the same on a page past the end.
  const Case cases[] = {
      {3, 2, 0, {"a.alpha", "b.beta"}, 6, true},
      {3, 2, 4, {"c.delta", "a.eps"}, 6, false},  // exactly `limit` left
      {3, 2, 6, {}, 6, false},
      {3, 0, 0, {"a.alpha"}, 6, true},                         // limit 0 becomes 1
      {0, 50, 0, {"a.alpha", "b.beta", "c.gamma"}, 3, false},  // depth 0 becomes 1
      {-4, 50, 1, {"b.beta", "c.gamma"}, 3, false},
      {9, 50, 5, {"a.eps"}, 6, false},             // depth 9 becomes 5
      {1, 2, -3, {"a.alpha", "b.beta"}, 3, true},  // a negative offset counts as 0
  };
  for (const auto& c : cases) {
    auto page = repo->get_callers({.symbol_id = T, .depth = c.depth, .limit = c.limit, .offset = c.offset});
    EXPECT_EQ(json_strings(page.callers, "fqn"), c.fqns) << c.depth << "/" << c.limit << "/" << c.offset;
    EXPECT_EQ(page.total_count, c.total) << c.depth << "/" << c.limit << "/" << c.offset;
    EXPECT_EQ(page.truncated, c.truncated) << c.depth << "/" << c.limit << "/" << c.offset;
  }
}

TEST_F(CallersTest, LimitIsClampedTo200) {
  int64_t f = file("many.py");
  std::vector<Symbol> callers;
  for (int i = 0; i < 205; ++i) {
    // The names may repeat; the fqn is what tells the 205 symbols apart.
    callers.emplace_back(std::nullopt, f, "c", "function", "many.c" + std::to_string(i), i + 1, i + 1);
  }
  repo->insert_symbols_batch(callers);
  std::vector<Edge> edges;
  // The ids are read back from the table, since every edge needs the id of its source.
  for (const auto& row : repo->db().fetchall("SELECT id FROM symbols WHERE file_id = ?", {f})) {
    edges.emplace_back(std::nullopt, as_int(row[0]), T, "call");
  }
  repo->insert_edges_batch(edges);
  auto page = repo->get_callers({.symbol_id = T, .depth = 1, .limit = 1000});
  EXPECT_EQ(page.callers.size(), 200u);
  // The 205 new callers plus alpha, beta and gamma. The clamp shortens the page, not the count.
  EXPECT_EQ(page.total_count, 208);
  EXPECT_TRUE(page.truncated);
}

TEST_F(CallersTest, TransitiveAnswersAreCachedDirectOnesNot) {
  StatementCounter statements(repo->db());
  // The transitive query carries this name in its text, so the number of matching statements is
  // the number of times the walk really ran.
  auto chain_runs = [&] { return statements.count("caller_chain"); };
  auto first = repo->get_callers({.symbol_id = T, .depth = 3});
  EXPECT_EQ(chain_runs(), 1);
  auto second = repo->get_callers({.symbol_id = T, .depth = 3});
  EXPECT_EQ(chain_runs(), 1);  // asked twice, the query ran once
  EXPECT_EQ(first, second);

  // Depth 9 is depth 5: one entry serves both.
  repo->get_callers({.symbol_id = T, .depth = 9});
  EXPECT_EQ(chain_runs(), 2);
  repo->get_callers({.symbol_id = T, .depth = 5});
  EXPECT_EQ(chain_runs(), 2);
  // The offset, the limit and the language switch are part of the key.
  repo->get_callers({.symbol_id = T, .depth = 3, .offset = 1});
  repo->get_callers({.symbol_id = T, .depth = 3, .source_only = false});
  // Two more runs, one for each new key: the answer stored for depth 3 serves neither the shifted
  // offset nor the wider language choice.
  EXPECT_EQ(chain_runs(), 4);

  repo->get_callers({.symbol_id = T, .depth = 1});
  repo->get_callers({.symbol_id = T, .depth = 1});
  // This text belongs to the direct query. Two equal calls ran it twice, so nothing was stored for
  // depth 1.
  EXPECT_EQ(statements.count("COUNT(DISTINCT e.source_id)"), 2);

  // A stored answer outlives index changes until the cache is cleared.
  int64_t late = sym(*repo->get_file_by_path("b.py")->id(), {"late", "function", "b.late", 50, 51});
  edge(late, T);
  // Still the six callers from before the insert, out of the entry made by the first call. Code
  // that changes edges has to clear the cache to see its own changes.
  EXPECT_EQ(repo->get_callers({.symbol_id = T, .depth = 3}).total_count, 6);
  repo->clear_query_cache();
  EXPECT_EQ(repo->get_callers({.symbol_id = T, .depth = 3}).total_count, 7);
  // The hits are the repeated depth 3, the depth 5 after depth 9, and the outdated answer.
  // Clearing the cache keeps the counter, and the depth 1 calls add nothing to it.
  EXPECT_EQ(repo->get_query_cache_stats()["hits"], 3);
}

TEST_F(CallersTest, UnknownSymbolHasNoCallers) {
  // Depth 1 and depth 3 run different queries, so both are tried.
  for (int64_t depth : {1, 3}) {
    auto page = repo->get_callers({.symbol_id = 424242, .depth = depth});
    EXPECT_TRUE(page.callers.empty());
    EXPECT_EQ(page.total_count, 0);
    EXPECT_FALSE(page.truncated);
  }
}

// ---- type hierarchy ----

// C extends B1 and implements B2, B1 extends A, A extends Z, Z extends Y.
class HierarchyTest : public NavigationTest {
 protected:
  void SetUp() override {
    NavigationTest::SetUp();
    f = file("shapes.py");
    g = file("base.py");
    C = sym(f, {"C", "class", "shapes.C", 10, 20});
    B1 = sym(g, {"B1", "class", "base.B1", 1, 5});
    B2 = sym(g, {"B2", "interface", "base.B2", 6, 8});
    A = sym(g, {"A", "class", "base.A", 9, 12});
    Z = sym(g, {"Z", "class", "base.Z", 13, 14});
    Y = sym(g, {"Y", "class", "base.Y", 15, 16});
    // The source is the type that inherits and the target its base: ancestors follow an edge
    // forwards, descendants backwards.
    edge(C, B1, "extends");
    edge(C, B2, "implements");
    edge(B1, A, "extends");
    edge(A, Z, "extends");
    edge(Z, Y, "extends");
    // only inheritance counts: a call, a type use, any other reference does not
    edge(C, Z, "call");
    edge(C, Y, "type");
    edge(B2, Y, "type_reference");
  }
  // Builds the fields shared by all nodes, in output order. The caller appends the nested list
  // and, for an expanded node, its count and has_more keys.
  Json node(int64_t id, const std::string& name, const std::string& kind, const std::string& fqn,
            const std::string& path, int64_t depth) {
    Json n = Json::object();
    n["id"] = id;
    n["name"] = name;
    n["kind"] = kind;
    n["fqn"] = fqn;
    n["file"] = path;
    n["depth"] = depth;
    return n;
  }
  int64_t f = 0, g = 0, C = 0, B1 = 0, B2 = 0, A = 0, Z = 0, Y = 0;
};

TEST_F(HierarchyTest, DefaultWalkOfAncestors) {
  Json z = node(Z, "Z", "class", "base.Z", "base.py", 3);
  // Z extends Y, but Z sits at the default depth of 3 and is not expanded. Such a node has an
  // empty list and no count keys.
  z["ancestors"] = Json::array();
  Json a = node(A, "A", "class", "base.A", "base.py", 2);
  a["ancestors"] = Json::array({z});
  a["ancestors_total_count"] = 1;
  a["ancestors_has_more"] = false;
  Json b1 = node(B1, "B1", "class", "base.B1", "base.py", 1);
  b1["ancestors"] = Json::array({a});
  b1["ancestors_total_count"] = 1;
  b1["ancestors_has_more"] = false;
  Json b2 = node(B2, "B2", "interface", "base.B2", "base.py", 1);
  b2["ancestors"] = Json::array();
  // B2 was expanded and has no base, so it does carry a count of 0. The presence of the key tells
  // "none found" from "not looked".
  b2["ancestors_total_count"] = 0;
  b2["ancestors_has_more"] = false;

  Json want = Json::object();
  want["fqn"] = "shapes.C";
  want["name"] = "C";
  want["kind"] = "class";
  want["ancestors"] = Json::array({b1, b2});
  want["descendants"] = Json::array();
  want["offset"] = 0;
  want["ancestors_total_count"] = 2;
  want["ancestors_has_more"] = false;
  want["ancestors_offset"] = 0;
  // Both directions are walked by default, so the empty descendants side has its count keys too.
  want["descendants_total_count"] = 0;
  want["descendants_has_more"] = false;
  want["descendants_offset"] = 0;
  EXPECT_EQ(kit::json_dumps(repo->get_type_hierarchy({.fqn = "shapes.C"})), kit::json_dumps(want));
}

TEST_F(HierarchyTest, DescendantsAreTypesThatInherit) {
  // The symbols below point at B1 with different kinds of symbol and edge. A descendant needs
  // both: a type as source, and an inheriting edge.
  int64_t fn = sym(f, {"make", "function", "shapes.make", 30, 31});
  int64_t d = sym(f, {"D", "interface", "shapes.D", 40, 41});
  int64_t e = sym(f, {"E", "enum", "shapes.E", 42, 43});
  int64_t t = sym(f, {"T", "type", "shapes.T", 44, 45});
  int64_t user = sym(f, {"User", "class", "shapes.User", 46, 47});
  edge(fn, B1, "type");
  edge(fn, B1, "extends");  // no function declares a base: not listed
  edge(d, B1, "extends");
  edge(e, B1, "implements");
  edge(t, B1, "extends");
  edge(user, B1, "type");  // a class that uses B1 is no child of it
  edge(user, B1, "call");
  auto result = repo->get_type_hierarchy({.fqn = "base.A", .direction = "descendants", .depth = 2});
  // For a direction not asked for, the empty array stays but its count and offset keys are
  // missing.
  EXPECT_FALSE(result.contains("ancestors_total_count"));
  EXPECT_FALSE(result.contains("ancestors_offset"));
  EXPECT_EQ(result["ancestors"], Json::array());
  ASSERT_EQ(result["descendants"].size(), 1u);
  const Json& b1 = result["descendants"][0];
  EXPECT_EQ(b1["fqn"], "base.B1");
  // C from the fixture plus D, E and T. The function make and the class User are left out of the
  // count as well as the list.
  EXPECT_EQ(b1["descendants_total_count"], 4);
  std::vector<std::string> below;
  for (const auto& n : b1["descendants"]) below.push_back(n["name"]);
  EXPECT_EQ(below, (Names{"C", "D", "E", "T"}));
  EXPECT_EQ(b1["descendants"][0]["descendants"], Json::array());
  // C is at the requested depth of 2, so it is not expanded and has no count.
  EXPECT_FALSE(b1["descendants"][0].contains("descendants_total_count"));

  // Type uses make no ancestors either.
  auto of_function = repo->get_type_hierarchy({.fqn = "shapes.User", .direction = "ancestors", .depth = 1});
  EXPECT_EQ(of_function["ancestors"], Json::array());
  EXPECT_EQ(of_function["ancestors_total_count"], 0);
}

TEST_F(HierarchyTest, ATypeThatBothExtendsAndImplementsAnotherIsListedOnce) {
  int64_t w = sym(f, {"W", "class", "shapes.W", 50, 51});
  edge(w, B2, "extends");
  edge(w, B2, "implements");
  edge(w, A, "implements");
  auto up = repo->get_type_hierarchy({.fqn = "shapes.W", .direction = "ancestors", .depth = 1});
  std::vector<std::string> names;
  for (const auto& n : up["ancestors"]) names.push_back(n["name"]);
  // Three edges but two types: the entries and the total go by type, not by edge.
  EXPECT_EQ(names, (Names{"A", "B2"}));
  EXPECT_EQ(up["ancestors_total_count"], 2);
  EXPECT_EQ(up["ancestors_has_more"], false);
  auto down = repo->get_type_hierarchy({.fqn = "base.B2", .direction = "descendants", .depth = 1, .limit = 1});
  names.clear();
  for (const auto& n : down["descendants"]) names.push_back(n["name"]);
  EXPECT_EQ(names, (Names{"C"}));
  // C and W inherit from B2. W's two edges count once, so the total is 2 and the limit of 1 leaves
  // one behind.
  EXPECT_EQ(down["descendants_total_count"], 2);
  EXPECT_EQ(down["descendants_has_more"], true);
}

TEST_F(HierarchyTest, DepthOneZeroAndUnknownDirection) {
  // At depth 1 the bases are listed without being expanded, even B1, which extends A.
  auto one = repo->get_type_hierarchy({.fqn = "shapes.C", .direction = "ancestors", .depth = 1});
  for (const auto& n : one["ancestors"]) {
    EXPECT_EQ(n["ancestors"], Json::array());
    EXPECT_FALSE(n.contains("ancestors_total_count"));
  }
  // Depth 0 is taken as given here, not raised to 1 as it is for callers. The totals are 0
  // although C has two bases, because no level was read.
  auto zero = repo->get_type_hierarchy({.fqn = "shapes.C", .depth = 0});
  EXPECT_EQ(zero["ancestors"], Json::array());
  EXPECT_EQ(zero["ancestors_total_count"], 0);
  EXPECT_EQ(zero["descendants_total_count"], 0);
  EXPECT_EQ(zero["ancestors_has_more"], false);
  // An unknown direction is no error: neither side is walked, so only the symbol's own fields, two
  // empty lists and the offset remain.
  auto sideways = repo->get_type_hierarchy({.fqn = "shapes.C", .direction = "sideways"});
  EXPECT_EQ(kit::json_dumps(sideways),
            R"({"fqn": "shapes.C", "name": "C", "kind": "class", "ancestors": [], "descendants": [], "offset": 0})");
}

TEST_F(HierarchyTest, FirstLevelPagesDeeperLevelsStartAtTheirFirstNode) {
  int64_t top = sym(f, {"Top", "class", "shapes.Top", 50, 51});
  std::vector<int64_t> bases;
  // Inserted out of order, so that a sorted page cannot come from insertion order. bases keeps
  // this order, which makes bases[1] P3.
  for (const char* name : {"P5", "P3", "P1", "P4", "P2"}) {
    int64_t p = sym(g, {name, "class", std::string("base.") + name, 60, 61});
    edge(top, p, "implements");
    bases.push_back(p);
  }
  for (const char* name : {"Q1", "Q2", "Q3"}) {
    // The three Q types hang under P3, the first node of the page requested below.
    edge(bases[1], sym(g, {name, "class", std::string("q.") + name}), "extends");
  }
  auto result =
      repo->get_type_hierarchy({.fqn = "shapes.Top", .direction = "ancestors", .depth = 2, .limit = 2, .offset = 2});
  std::vector<std::string> listed;
  for (const auto& n : result["ancestors"]) listed.push_back(n["name"]);
  // Sorted, the bases are P1 to P5. Offset 2 and limit 2 pick P3 and P4, and P5 is still to come.
  EXPECT_EQ(listed, (Names{"P3", "P4"}));
  EXPECT_EQ(result["ancestors_total_count"], 5);
  EXPECT_EQ(result["ancestors_has_more"], true);
  EXPECT_EQ(result["ancestors_offset"], 2);
  const Json& p3 = result["ancestors"][0];
  std::vector<std::string> below;
  for (const auto& n : p3["ancestors"]) below.push_back(n["name"]);
  // The limit holds on this level too, but the offset does not: with it only Q3 would be left.
  EXPECT_EQ(below, (Names{"Q1", "Q2"}));
  EXPECT_EQ(p3["ancestors_total_count"], 3);
  EXPECT_EQ(p3["ancestors_has_more"], true);
}

TEST_F(HierarchyTest, CyclesRepeatUntilTheDepthBound) {
  int64_t a = sym(f, {"CA", "class", "cyc.A"});
  int64_t b = sym(f, {"CB", "class", "cyc.B"});
  edge(a, b, "extends");
  edge(b, a, "extends");
  // No depth is given, so the default of 3 ends the walk.
  auto result = repo->get_type_hierarchy({.fqn = "cyc.A", .direction = "ancestors"});
  const Json& l1 = result["ancestors"][0];
  const Json& l2 = l1["ancestors"][0];
  const Json& l3 = l2["ancestors"][0];
  EXPECT_EQ(l1["fqn"], "cyc.B");
  // The starting type shows up again as its own ancestor. Unlike the caller walk, this one does
  // not drop nodes it has seen, so the depth bound is what ends a cycle.
  EXPECT_EQ(l2["fqn"], "cyc.A");
  EXPECT_EQ(l2["depth"], 2);
  EXPECT_EQ(l3["fqn"], "cyc.B");
  EXPECT_EQ(l3["depth"], 3);
  EXPECT_EQ(l3["ancestors"], Json::array());
}

// Four types that extend one another: every node has three
// ancestors, so the walk to depth 10 would list 3 + 9 + ... + 3^10 nodes.
TEST_F(HierarchyTest, ACyclicCliqueStopsAtTheNodeBudgetBreadthFirst) {
  std::vector<int64_t> clique;
  for (const char* name : {"K1", "K2", "K3", "K4"}) clique.push_back(sym(f, {name, "class", std::string("k.") + name}));
  for (int64_t from : clique) {
    for (int64_t to : clique) {
      // Every ordered pair of different types gets an edge, twelve in all.
      if (from != to) edge(from, to, "extends");
    }
  }
  StatementCounter statements(repo->db());
  // The limit of 200 is far above the three ancestors of any node, so has_more can only come from
  // the node budget.
  auto result = repo->get_type_hierarchy({.fqn = "k.K1", .direction = "ancestors", .depth = 10, .limit = 200});

  // Listed nodes per depth, and the levels cut short.
  std::map<int64_t, int64_t> per_depth;
  int64_t cut_levels = 0;
  // The lambda calls itself by name, which a std::function declared beforehand allows.
  std::function<void(const Json&)> visit = [&](const Json& items) {
    for (const auto& n : items) {
      ++per_depth[n["depth"].get<int64_t>()];
      // value() supplies false for nodes that have no such key.
      if (n.value("ancestors_has_more", false)) ++cut_levels;
      visit(n["ancestors"]);
    }
  };
  visit(result["ancestors"]);
  int64_t listed = 0;
  for (const auto& [depth, n] : per_depth) listed += n;
  EXPECT_EQ(listed, TYPE_HIERARCHY_MAX_NODES);
  // Breadth first: the shallow levels are whole, the cut falls on the deepest.
  const std::map<int64_t, int64_t> want = {{1, 3}, {2, 9}, {3, 27}, {4, 81}, {5, 243}, {6, 637}};
  EXPECT_EQ(per_depth, want);
  EXPECT_EQ(result["ancestors_total_count"], 3);
  EXPECT_EQ(result["ancestors_has_more"], false);
  // Every node of depth 6 was expanded to a count alone, and the depth-5
  // nodes whose next level was not whole say so.
  EXPECT_EQ(cut_levels, 637 + (243 - 212));
  // At most two statements for each listed node and for the root, plus one more. This keeps the
  // cost bound to the budget, not to the size of the full tree.
  EXPECT_LE(statements.count(), 2 * (TYPE_HIERARCHY_MAX_NODES + 1) + 1);
}

TEST_F(HierarchyTest, EveryResultIsCachedTheNotFoundOneToo) {
  StatementCounter statements(repo->db());
  auto missing = repo->get_type_hierarchy({.fqn = "pkg.Shape"});
  EXPECT_EQ(kit::json_dumps(missing),
            R"({"error": "Symbol not found: pkg.Shape", "ancestors": [], "descendants": []})");
  // Taken before the insert below adds statements of its own; the miss is expected to cost a
  // single one.
  int before = statements.count();
  sym(f, {"Shape", "class", "pkg.Shape"});
  statements.reset();
  // The symbol exists by now, yet the stored "not found" is returned without touching the
  // database.
  EXPECT_EQ(repo->get_type_hierarchy({.fqn = "pkg.Shape"}), missing);
  EXPECT_EQ(statements.count(), 0);
  EXPECT_EQ(before, 1);

  auto both = repo->get_type_hierarchy({.fqn = "shapes.C"});
  // Since the reset only the shapes.C walk has run statements, so this is its cost. The same count
  // after the second call proves the cache answered.
  int cost = statements.count();
  EXPECT_GT(cost, 0);
  EXPECT_EQ(repo->get_type_hierarchy({.fqn = "shapes.C"}), both);
  EXPECT_EQ(statements.count(), cost);
  repo->get_type_hierarchy({.fqn = "shapes.C", .direction = "ancestors"});  // a key of its own
  EXPECT_GT(statements.count(), cost);

  repo->clear_query_cache();
  EXPECT_EQ(repo->get_type_hierarchy({.fqn = "pkg.Shape"})["name"], "Shape");
}

// ---- references and usages ----

class ReferencesTest : public NavigationTest {};

TEST_F(ReferencesTest, PagesInPathAndLineOrderWithTotal) {
  int64_t t = file("t.py");
  int64_t target = sym(t, {"target", "function", "t.target"});
  // Ten callers over three files, inserted out of order.
  const std::pair<const char*, int64_t> callers[] = {{"c.py", 3}, {"a.py", 9}, {"b.py", 1}, {"a.py", 2}, {"c.py", 1},
                                                     {"b.py", 7}, {"a.py", 5}, {"c.py", 8}, {"b.py", 4}, {"a.py", 12}};
  for (const auto& [path, line] : callers) {
    // Several callers share a file, so an existing row is reused and only a new path is inserted.
    auto existing = repo->get_file_by_path(path);
    int64_t fid = existing ? *existing->id() : file(path);
    edge(sym(fid, {"caller", "function", std::string(path) + ":" + std::to_string(line), line}), target);
  }
  auto page = repo->get_references("t.target", 3, 2);
  EXPECT_EQ(page.total_count, 10);
  std::vector<std::string> where;
  for (const auto& r : page.references) where.push_back(r.file_path + ":" + std::to_string(r.line));
  // In order the list begins a.py:2, a.py:5, a.py:9, a.py:12, b.py:1; limit 3 after offset 2 gives
  // the last three. Lines compare as numbers, since as text 12 would come before 9.
  EXPECT_EQ(where, (Names{"a.py:9", "a.py:12", "b.py:1"}));

  // A limit of 0 is honoured here and returns the total alone, whereas get_callers raises it to 1.
  auto none = repo->get_references("t.target", 0);
  EXPECT_TRUE(none.references.empty());
  EXPECT_EQ(none.total_count, 10);
  auto all = repo->get_references("t.target", std::nullopt, 4);  // no limit: the offset is not applied
  EXPECT_EQ(all.references.size(), 10u);
  EXPECT_EQ(all.references[0].line, 2);
}

// A busy target's page is looked for by walking files in path order, with
// the plain statement as the fallback: both must give the statement's page,
// wherever the references lie.
TEST_F(ReferencesTest, BusyTargetsPageAsThePlainStatementWhereverTheReferencesLie) {
  // A fixed seed repeats the same layout on every run of a build.
  std::mt19937 rng(5);
  std::vector<int64_t> files;
  // The padded numbers and the two directories make path order equal to index order, so files 300
  // to 399 are the last by path.
  for (int i = 0; i < 400; ++i) files.push_back(file(fmt::format("{}/m{:03}.py", i < 300 ? "a" : "z", i)));
  int64_t t = file("t.py");
  struct Spread {
    const char* name;
    size_t first_file, last_file;  // files the referencing symbols lie in
    int refs;
  };
  // Everywhere; only in the last files by path; in a few early files;
  // too few to walk.
  const Spread spreads[] = {
      {"everywhere", 0, 400, 2600}, {"late", 300, 400, 2400}, {"early", 0, 5, 2100}, {"few", 0, 400, 300}};
  // Grows over all spreads, so no two symbols share a line. Without ties the order by path and
  // line is unique and pages can be compared row by row.
  int64_t line = 1;
  for (const Spread& spread : spreads) {
    const std::string fqn = std::string("t.") + spread.name;
    int64_t target = sym(t, {spread.name, "function", fqn});
    auto tx = repo->db().transaction();
    for (int i = 0; i < spread.refs; ++i) {
      // last_file is exclusive while the distribution includes its upper end, hence the - 1.
      size_t at = std::uniform_int_distribution<size_t>(spread.first_file, spread.last_file - 1)(rng);
      int64_t source = sym(files[at], {"caller", "function", fmt::format("c.{}.{}", spread.name, i), ++line});
      edge(source, target, i % 3 == 0 ? "type" : "call");
      // Neighbours without an edge to the target.
      if (i % 4 == 0) sym(files[at], {"other", "function", fmt::format("o.{}.{}", spread.name, i), ++line});
    }
    tx.commit();

    const auto all = repo->get_references(fqn).references;  // the plain statement, every row
    ASSERT_EQ(static_cast<int>(all.size()), spread.refs) << spread.name;
    // Covers the first page, a single row, an odd offset, the last ten rows, a page just past the
    // end, a large page and a negative offset.
    const std::pair<int64_t, int64_t> pages[] = {{50, 0},           {1, 0},     {20, 37}, {50, spread.refs - 10},
                                                 {50, spread.refs}, {500, 100}, {7, -3}};
    for (const auto& [limit, offset] : pages) {
      auto page = repo->get_references(fqn, limit, offset);
      EXPECT_EQ(page.total_count, spread.refs) << spread.name;
      // Builds the expected slice from the full list. Offset -3 becomes 0, and an offset equal to
      // the size gives an empty range; the min on the end handles "few", where 100 + 500 exceeds
      // its 300 rows.
      const size_t begin = std::min<size_t>(static_cast<size_t>(std::max<int64_t>(offset, 0)), all.size());
      const size_t end = std::min(all.size(), begin + static_cast<size_t>(limit));
      EXPECT_EQ(page.references, std::vector<Reference>(all.begin() + begin, all.begin() + end))
          << spread.name << " limit " << limit << " offset " << offset;
    }
  }
}

TEST_F(ReferencesTest, ReferenceFieldsAndOneReferencePerEdge) {
  int64_t t = file("t.py");
  int64_t src = file("src/parser.py");
  int64_t target = sym(t, {"target", "function", "t.target"});
  int64_t parse = sym(src, {"parse", "function", "parser.parse", 12, 30});
  edge(parse, target, "call");
  // A second edge between the same two symbols gives a second reference; the callers query counts
  // distinct sources instead.
  edge(parse, target, "import");
  auto page = repo->get_references("t.target");
  ASSERT_EQ(page.references.size(), 2u);
  Json caller = Json::object();
  caller["name"] = "parse";
  caller["kind"] = "function";
  caller["fqn"] = "parser.parse";
  std::vector<std::string> usages;
  for (const auto& r : page.references) {
    EXPECT_EQ(r.file_path, "src/parser.py");
    // The line is where the calling symbol starts, not the place of the call inside it.
    EXPECT_EQ(r.line, 12);
    EXPECT_EQ(r.context, "parse");
    EXPECT_EQ(kit::json_dumps(*r.caller_symbol), kit::json_dumps(caller));
    usages.push_back(*r.usage_type);
  }
  // Both references have the same path and line, so the test does not rely on which comes first.
  std::sort(usages.begin(), usages.end());
  EXPECT_EQ(usages, (Names{"call", "import"}));

  // A name that is not indexed and a symbol nobody refers to give the same empty answer, not an
  // error.
  EXPECT_TRUE(repo->get_references("nobody.knows").references.empty());
  EXPECT_EQ(repo->get_references("nobody.knows").total_count, 0);
  EXPECT_EQ(repo->get_references("parser.parse").total_count, 0);
  EXPECT_TRUE(repo->get_reference_usage_counts("parser.parse").empty());
  EXPECT_TRUE(repo->get_reference_usage_counts("nobody.knows").empty());
}

TEST_F(ReferencesTest, UsageTypesAndCountsAddSharedTypes) {
  // The match is exact and case-sensitive: "CALL", the empty kind and a missing kind all end up as
  // the general "reference".
  const std::pair<std::optional<std::string>, const char*> table[] = {
      {"call", "call"},
      {"calls", "call"},
      {"import", "import"},
      {"imports", "import"},
      {"uses", "call"},
      {"type", "type_annotation"},
      {"type_of", "type_annotation"},
      {"extends", "inheritance"},
      {"implements", "inheritance"},
      {"type_reference", "reference"},
      {"", "reference"},
      {std::nullopt, "reference"},
      {"CALL", "reference"},
  };
  for (const auto& [kind, usage] : table)
    EXPECT_EQ(Repository::_edge_kind_to_usage_type(kind), usage) << kind.value_or("<none>");

  int64_t f = file("m.py");
  int64_t target = sym(f, {"target", "class", "m.target"});
  // Each source gets its own fqn and line, so every edge comes from a different symbol.
  auto source = [&](int i) { return sym(f, {"s", "function", "m.s" + std::to_string(i), i + 2}); };
  for (int i = 0; i < 3; ++i) edge(source(i), target, "call");
  for (int i = 3; i < 5; ++i) edge(source(i), target, "type");
  EXPECT_EQ(repo->get_reference_usage_counts("m.target"), (Counts{{"call", 3}, {"type_annotation", 2}}));
  // "calls" and "uses" share the usage type of "call": the counts are added.
  edge(source(5), target, "calls");
  edge(source(6), target, "uses");
  edge(source(7), target, "uses");
  // Three "call", one "calls" and two "uses" make 6. The two "type" edges bring the number of
  // references to 8.
  EXPECT_EQ(repo->get_reference_usage_counts("m.target"), (Counts{{"call", 6}, {"type_annotation", 2}}));
  EXPECT_EQ(repo->get_references("m.target").total_count, 8);
}

TEST_F(ReferencesTest, ApiEndpointsAreExportedFunctionsAndMethods) {
  int64_t server = file("app/server.py");
  int64_t lib = file("app/lib.py");
  sym(server, {"Server", "class", "server.Server", 1, 20, true});
  sym(server, {"run", "method", "server.Server.run", 7, 9, true});
  sym(server, {"helper", "function", "server.helper", 22, 23, false});
  sym(lib, {"VERSION", "variable", "lib.VERSION", 1, 1, true});
  sym(lib, {"load", "function", "lib.load", 3, 4, true});
  auto endpoints = repo->get_api_endpoints();
  // Server and VERSION are exported but are not callable kinds, and helper is a function but not
  // exported.
  ASSERT_EQ(endpoints.size(), 2u);
  // Ordered by path, so lib.py precedes server.py although its symbols were inserted later.
  EXPECT_EQ(endpoints[0], (ApiEndpoint{"GET", "load", "load", "app/lib.py", 3}));
  EXPECT_EQ(endpoints[1], (ApiEndpoint{"GET", "run", "run", "app/server.py", 7}));
}

TEST_F(ReferencesTest, SymbolsByPath) {
  int64_t f = file("pkg/mod.py");
  // Built directly because SymbolSpec has no field for the body digest.
  repo->insert_symbol(Symbol(std::nullopt, f, "a_b", "function", "mod.a_b", 9, 10, std::nullopt, true, std::nullopt,
                             std::string("digest")));
  sym(f, {"_x", "function", "mod._x", 5, 6, true});
  sym(f, {"Klass", "class", "mod.Klass", 1, 20, false});
  sym(f, {"meth", "method", "mod.Klass.meth", 2, 3, true});
  sym(f, {"xab", "variable", "mod.xab", 30, 30, true});
  // Ordered by start line, not by insertion.
  EXPECT_EQ(names_of(repo->get_symbols_by_path("pkg/mod.py")), (Names{"Klass", "meth", "_x", "a_b", "xab"}));
  // With false, two things drop a symbol: Klass is not exported, and _x is exported but begins
  // with an underscore. The underscore inside a_b does not matter. The backslash path finds the
  // same file.
  EXPECT_EQ(names_of(repo->get_symbols_by_path("pkg\\mod.py", false)), (Names{"meth", "a_b", "xab"}));
  EXPECT_EQ(names_of(repo->get_symbols_by_path("pkg/mod.py", true, Names{"class", "method"})),
            (Names{"Klass", "meth"}));
  // An empty list of kinds means no restriction, not "nothing".
  EXPECT_EQ(repo->get_symbols_by_path("pkg/mod.py", true, Names{}).size(), 5u);
  // By start line, a_b is the fourth of five.
  EXPECT_EQ(repo->get_symbols_by_path("pkg/mod.py")[3].body_digest(), "digest");
  EXPECT_TRUE(repo->get_symbols_by_path("pkg/none.py").empty());
}

// ---- file imports ----

class ImportsTest : public NavigationTest {};

TEST_F(ImportsTest, ImportedSymbolsByImportingLineOnceEach) {
  int64_t main = file("app/main.py");
  int64_t util = file("lib/util.py");
  int64_t models = file("lib/models.py");
  int64_t docs = file("docs/api.md", "markdown");
  int64_t mod = sym(main, {"main", "module", "app.main", 1, 100});
  int64_t fn = sym(main, {"handler", "function", "app.main.handler", 40, 60});
  int64_t early = sym(main, {"setup", "function", "app.main.setup", 20, 25});
  int64_t helper = sym(util, {"helper", "function", "lib.util.helper"});
  int64_t model = sym(models, {"Model", "class", "lib.models.Model"});
  int64_t format = sym(util, {"format", "function", "lib.util.format"});
  int64_t section = sym(docs, {"Section", "module", "docs.api.Section"});
  edge(fn, helper, "import");
  edge(mod, helper, "import");
  edge(early, model, "import");
  edge(fn, format, "import");
  edge(mod, section, "import");  // documentation: left out
  edge(mod, format, "imports");  // not the import kind
  edge(early, format, "call");

  auto result = repo->get_file_imports("app\\main.py");
  // Each line is the start of the importing symbol, and the entries are sorted by it. The
  // backslash path was normalised, or nothing would have been found.
  EXPECT_EQ(kit::json_dumps(result),
            R"({"imports": [{"name": "helper", "fqn": "lib.util.helper", "line": 1, "resolved_path": "lib/util.py"}, )"
            R"({"name": "Model", "fqn": "lib.models.Model", "line": 20, "resolved_path": "lib/models.py"}, )"
            R"({"name": "format", "fqn": "lib.util.format", "line": 40, "resolved_path": "lib/util.py"}], )"
            R"("external_dependencies": []})");
  // With false the key is left out altogether, not set to null; the entries themselves stay.
  auto unresolved = repo->get_file_imports("app/main.py", false);
  for (const auto& item : unresolved["imports"]) EXPECT_FALSE(item.contains("resolved_path"));
  EXPECT_EQ(unresolved["imports"].size(), 3u);

  // A file without imports and a path that is not indexed give the same empty result.
  EXPECT_EQ(kit::json_dumps(repo->get_file_imports("lib/util.py")), R"({"imports": [], "external_dependencies": []})");
  EXPECT_EQ(kit::json_dumps(repo->get_file_imports("no/such.py")), R"({"imports": [], "external_dependencies": []})");
}

}  // namespace
}  // namespace zn
