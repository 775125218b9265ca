// Callers and references of busy targets (thousands of incoming edges),
// which are ordered in memory rather than by the joined statements: every
// page must be the page of the plain statement, ties included (callers on
// one line of one file, one caller with edges of several kinds), with the
// language filter, over cycles and at every depth.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "storage/navigation_fixture.hpp"
#include "toolbench/health.hpp"

namespace zn {
namespace {

using testing_support::NavigationTest;
using testing_support::hash_of;
using testing_support::names_of;

using Entries = std::vector<std::pair<std::string, int64_t>>;  // fqn, depth

class BusyTargetsTest : public NavigationTest {
 protected:
  // T is called from 1500 symbols in 40 files (a quarter of them Markdown,
  // which the language filter drops), on a few lines each so that many
  // share a path and a line; a third of them also use T as a type. Four
  // hundred more reach T through them, a hundred more through those, and T
  // calls some of its callers back (a cycle).
  void SetUp() override {
    NavigationTest::SetUp();
    std::mt19937 rng(11);
    std::vector<int64_t> files;
    for (int i = 0; i < 40; ++i) {
      // Path order differs from insertion order.
      files.push_back(file(fmt::format("m{:02}/f.{}", (i * 17) % 40, i % 4 == 3 ? "md" : "py"),
                           i % 4 == 3 ? "markdown" : "python"));
    }
    T = sym(file("t.py"), {"target", "function", "t.target"});
    auto pick = [&](const std::vector<int64_t>& from) {
      return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
    };
    auto line = [&] { return std::uniform_int_distribution<int64_t>(1, 30)(rng); };
    auto tx = repo->db().transaction();
    std::vector<int64_t> direct, second;
    for (int i = 0; i < 1500; ++i) {
      direct.push_back(sym(pick(files), {"d", "function", fmt::format("d.{}", i), line()}));
      edge(direct.back(), T);
      if (i % 3 == 0) edge(direct.back(), T, "type");
    }
    for (int i = 0; i < 400; ++i) {
      second.push_back(sym(pick(files), {"s", "function", fmt::format("s.{}", i), line()}));
      edge(second.back(), pick(direct));
      if (i % 2 == 0) edge(second.back(), pick(direct));
    }
    for (int i = 0; i < 100; ++i) {
      int64_t third = sym(pick(files), {"r", "function", fmt::format("r.{}", i), line()});
      edge(third, pick(second));
    }
    for (int i = 0; i < 5; ++i) edge(T, direct[static_cast<size_t>(i) * 7]);
    tx.commit();
  }

  // The statements' answers, written out: by distance, path, line, then id
  // (the order in which the statements read the edges).
  Entries expected_callers(int64_t depth, bool source_only) {
    const std::string sql = fmt::format(
        "WITH RECURSIVE chain(id, d) AS (SELECT source_id, 1 FROM edges WHERE target_id = ? AND kind = 'call' "
        "UNION SELECT e.source_id, c.d + 1 FROM edges e JOIN chain c ON e.target_id = c.id "
        "WHERE e.kind = 'call' AND c.d < ?) "
        "SELECT s.fqn, MIN(c.d) AS d FROM chain c JOIN symbols s ON s.id = c.id JOIN files f ON f.id = s.file_id "
        "{} GROUP BY c.id ORDER BY d, f.path, s.start_line, c.id",
        source_only ? "WHERE f.language = 'python'" : "");
    Entries out;
    for (const auto& row : repo->db().fetchall(sql, {T, depth})) out.emplace_back(as_text(row[0]), as_int(row[1]));
    return out;
  }
  static Entries entries_of(const CallerPage& page) {
    Entries out;
    for (const auto& e : page.callers) out.emplace_back(e["fqn"].get<std::string>(), e["depth"].get<int64_t>());
    return out;
  }

  int64_t T = 0;
};

TEST_F(BusyTargetsTest, CallerPagesAreThoseOfTheStatements) {
  struct Case {
    int64_t depth, limit, offset;
  };
  // First page, middle pages, the last partial page, past the end, a
  // negative offset; depth 1, the chain depths and one beyond the clamp
  // (reached through the uncached call only).
  const Case cases[] = {{1, 50, 0},    {1, 1, 0},    {1, 200, 700}, {1, 50, 1090},  {1, 50, 5000},
                        {1, 10, -4},   {2, 50, 0},   {3, 50, 0},    {3, 200, 1450}, {3, 7, 1990},
                        {3, 50, 9000}, {5, 20, 333}, {9, 30, 1500}};
  for (const bool source_only : {true, false}) {
    for (const auto& [depth, limit, offset] : cases) {
      const Entries all = expected_callers(depth, source_only);
      ASSERT_GE(all.size(), depth == 1 ? 1000u : 1200u);
      const size_t begin = std::min(all.size(), static_cast<size_t>(std::max<int64_t>(offset, 0)));
      const size_t end = std::min(all.size(), begin + static_cast<size_t>(limit));
      const CallerPage page = repo->_get_callers_uncached(
          {.symbol_id = T, .depth = depth, .limit = limit, .offset = offset, .source_only = source_only});
      const std::string label =
          fmt::format("depth {} limit {} offset {} source_only {}", depth, limit, offset, source_only);
      EXPECT_EQ(entries_of(page), Entries(all.begin() + static_cast<std::ptrdiff_t>(begin),
                                          all.begin() + static_cast<std::ptrdiff_t>(end)))
          << label;
      EXPECT_EQ(page.total_count, static_cast<int64_t>(all.size())) << label;
      EXPECT_EQ(page.truncated, all.size() - begin > static_cast<size_t>(limit)) << label;
    }
  }
  // The cached entry point clamps and gives the same pages.
  const Entries all = expected_callers(3, true);
  EXPECT_EQ(entries_of(repo->get_callers({.symbol_id = T, .depth = 3, .limit = 500})),
            Entries(all.begin(), all.begin() + 200));
}

TEST_F(BusyTargetsTest, ReferencePagesAreThoseOfThePlainStatement) {
  const auto all = repo->get_references("t.target").references;  // no limit: the plain statement
  ASSERT_EQ(all.size(), 2000u);
  // Somewhere a caller's call and type edges share a path and a line.
  bool kinds_tie = false;
  for (size_t i = 1; i < all.size(); ++i) {
    kinds_tie |= all[i].file_path == all[i - 1].file_path && all[i].line == all[i - 1].line &&
                 all[i].usage_type != all[i - 1].usage_type;
  }
  EXPECT_TRUE(kinds_tie);
  const std::pair<int64_t, int64_t> pages[] = {{50, 0}, {1, 0}, {20, 37}, {50, 1990}, {50, 2000}, {500, 100}, {7, -3}};
  for (const auto& [limit, offset] : pages) {
    auto page = repo->get_references("t.target", limit, offset);
    EXPECT_EQ(page.total_count, 2000);
    const size_t begin = std::min<size_t>(static_cast<size_t>(std::max<int64_t>(offset, 0)), all.size());
    const size_t end = std::min(all.size(), begin + static_cast<size_t>(limit));
    EXPECT_EQ(page.references, std::vector<Reference>(all.begin() + static_cast<std::ptrdiff_t>(begin),
                                                      all.begin() + static_cast<std::ptrdiff_t>(end)))
        << "limit " << limit << " offset " << offset;
  }
}

// The in-memory placement follows the index: a caller added or removed after
// a first answer is seen by the next one.
TEST_F(BusyTargetsTest, PlacementFollowsWrites) {
  auto first = repo->get_callers({.symbol_id = T, .limit = 1});
  ASSERT_EQ(first.callers.size(), 1u);
  int64_t early = sym(file("a0/first.py"), {"early", "function", "a0.early", 1});
  edge(early, T);
  auto second = repo->get_callers({.symbol_id = T, .limit = 1});
  EXPECT_EQ(second.callers[0]["fqn"], "a0.early");
  EXPECT_EQ(second.total_count, first.total_count + 1);
  repo->db().execute("DELETE FROM symbols WHERE id = ?", {early});
  EXPECT_EQ(repo->get_callers({.symbol_id = T, .limit = 1}), first);
}

// The kept order of a busy target's references follows every kind of edge
// write: an edge added, one deleted, and one moved in from another target
// while another is deleted (the count stays; only the id set changes).
TEST_F(BusyTargetsTest, KeptReferenceOrderFollowsEdgeWrites) {
  auto first_page = [&] { return repo->get_references("t.target", 1, 0); };
  auto before = first_page();
  ASSERT_EQ(before.total_count, 2000);
  const int64_t early = sym(file("a0/early.py"), {"early", "function", "a0.early", 1});
  edge(early, T);
  auto added = first_page();
  EXPECT_EQ(added.total_count, 2001);
  EXPECT_EQ(added.references.at(0).caller_symbol->at("fqn"), "a0.early");
  auto scalar = [&](const char* sql, const Params& params) { return as_int((*repo->db().fetchone(sql, params))[0]); };
  const int64_t early_edge = scalar("SELECT id FROM edges WHERE source_id = ? AND target_id = ?", {early, T});
  repo->delete_edge(early_edge);
  EXPECT_EQ(first_page(), before);

  // An edge of another target, whose source sorts first, moved onto T while
  // T's first edge goes: same count, other rows.
  const int64_t other = sym(file("o.py"), {"other", "function", "o.other"});
  const int64_t earliest = sym(file("a0/earliest.py"), {"earliest", "function", "a0.earliest", 1});
  edge(earliest, other);
  const int64_t moved = scalar("SELECT id FROM edges WHERE source_id = ?", {earliest});
  const auto all_before = repo->get_references("t.target").references;
  const int64_t first_source = id_of(all_before.at(0).caller_symbol->at("fqn").get<std::string>());
  const int64_t first_edge =
      scalar("SELECT id FROM edges WHERE source_id = ? AND target_id = ? ORDER BY kind LIMIT 1", {first_source, T});
  repo->delete_edge(first_edge);
  repo->rebind_edge(moved, T, "model", 0.9);
  const auto all_after = repo->get_references("t.target").references;  // the plain statement
  ASSERT_EQ(all_after.size(), 2000u);
  EXPECT_EQ(all_after.at(0).caller_symbol->at("fqn"), "a0.earliest");
  for (const auto& [limit, offset] : {std::pair<int64_t, int64_t>{1, 0}, {50, 0}, {20, 1980}}) {
    auto page = repo->get_references("t.target", limit, offset);
    EXPECT_EQ(page.references, std::vector<Reference>(all_after.begin() + offset, all_after.begin() + offset + limit))
        << "limit " << limit << " offset " << offset;
  }
}

// What the busy walks and pattern search keep between calls is checked
// without reading the edges again only while nothing was written: a write by
// another connection (another process on the same index) is seen at once,
// by the kept reference order, the placement and the symbol catalogue.
TEST_F(BusyTargetsTest, KeptStateFollowsWritesOfAnotherConnection) {
  auto first_page = [&] { return repo->get_references("t.target", 1, 0); };
  auto before = first_page();
  ASSERT_EQ(before.total_count, 2000);
  EXPECT_EQ(first_page(), before);
  EXPECT_TRUE(repo->search_symbols({.query = {"%early%"}}).symbols.empty());
  const int64_t reached_before = repo->_get_callers_uncached({.symbol_id = T, .depth = 3}).total_count;

  auto other = create_repository(repo->db().db_path());
  const int64_t early = other->insert_symbol(
      Symbol(std::nullopt, other->insert_file(File(std::nullopt, "a0/early.py", "python", hash_of('b'), 1.5)),
             "early", "function", "a0.early", 1, 1));
  other->insert_edge(Edge(std::nullopt, early, T, "call"));
  const int64_t late = other->insert_symbol(Symbol(std::nullopt, other->get_symbol_by_fqn("a0.early")->file_id(),
                                                   "late", "function", "a0.late", 5, 5));
  other->insert_edge(Edge(std::nullopt, late, early, "call"));

  auto added = first_page();
  EXPECT_EQ(added.total_count, 2001);
  EXPECT_EQ(added.references.at(0).caller_symbol->at("fqn"), "a0.early");
  EXPECT_EQ(repo->get_callers({.symbol_id = T, .limit = 1}).callers.at(0)["fqn"], "a0.early");
  // A caller of the new caller, two calls away, on the page where the
  // statements place it.
  const Entries reached = expected_callers(3, true);
  const auto at = std::find(reached.begin(), reached.end(), Entries::value_type{"a0.late", 2});
  ASSERT_NE(at, reached.end());
  const int64_t offset = std::max<int64_t>(0, (at - reached.begin()) - 5);
  const CallerPage walked = repo->_get_callers_uncached({.symbol_id = T, .depth = 3, .limit = 20, .offset = offset});
  EXPECT_EQ(walked.total_count, static_cast<int64_t>(reached.size()));
  EXPECT_EQ(walked.total_count, reached_before + 2);
  EXPECT_EQ(entries_of(walked), Entries(reached.begin() + offset, reached.begin() + offset + 20));
  EXPECT_EQ(names_of(repo->search_symbols({.query = {"%early%"}}).symbols), std::vector<std::string>{"early"});
  ASSERT_TRUE(repo->get_usage_reference("t.target"));
  EXPECT_EQ(repo->get_usage_reference("t.target")->caller_symbol->at("fqn"), "a0.early");

  other->delete_edge(as_int((*other->db().fetchone("SELECT id FROM edges WHERE source_id = ?", {early}))[0]));
  EXPECT_EQ(first_page(), before);

  // The tool health that every served call records does not count as a
  // write: the next page of a kept order reads no edges.
  ToolHealthTracker health(*repo);
  testing_support::StatementCounter statements(repo->db());
  health.is_disabled("get_references");
  health.record_success("get_references");
  EXPECT_EQ(first_page(), before);
  EXPECT_EQ(statements.count("FROM edges"), 0);
}

// The usage example's reference is the first call of the full list, else
// its first reference, on busy and quiet targets alike, and follows writes.
TEST_F(BusyTargetsTest, UsageReferenceIsTheFirstCallOfTheFullList) {
  auto expected = [&](const std::string& fqn) -> std::optional<Reference> {
    const auto all = repo->get_references(fqn).references;
    if (all.empty()) return std::nullopt;
    auto call = std::find_if(all.begin(), all.end(), [](const Reference& r) { return r.usage_type == "call"; });
    return call != all.end() ? *call : all.front();
  };
  // A quiet target referenced as a type only, and one not referenced at all.
  const int64_t q = file("q.py");
  const int64_t quiet = sym(q, {"quiet", "class", "q.quiet"});
  edge(sym(file("u.py"), {"user", "function", "u.user"}), quiet, "type");
  sym(q, {"alone", "function", "q.alone"});
  // T's first reference is a type annotation: the first call comes later.
  edge(sym(file("a0/aa.py"), {"typed", "function", "a0.typed", 1}), T, "type");
  ASSERT_EQ(repo->get_references("t.target", 1).references.at(0).usage_type, "type_annotation");
  for (const char* fqn : {"t.target", "d.0", "q.quiet", "q.alone", "no.such"}) {
    EXPECT_EQ(repo->get_usage_reference(fqn), expected(fqn)) << fqn;
  }
  EXPECT_EQ(repo->get_usage_reference("t.target")->usage_type, "call");
  // No call edge left on a target still busy: its first reference.
  repo->db().execute("DELETE FROM edges WHERE target_id = ? AND kind = 'call'", {T});
  auto tx = repo->db().transaction();
  const int64_t z = file("z.py");
  for (int i = 0; i < 600; ++i) edge(sym(z, {"z", "function", fmt::format("z.{}", i), i + 1}), T, "type");
  tx.commit();
  ASSERT_GE(repo->get_references("t.target", 1).total_count, 1000);
  const auto usage = repo->get_usage_reference("t.target");
  EXPECT_EQ(usage, expected("t.target"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->usage_type, "type_annotation");
}

}  // namespace
}  // namespace zn
