// The impact walk and the tests of a file on busy symbols of an index that the
// real indexer builds from a generated Python project: one hub function that
// over a thousand functions call (more than one statement may bind), second
// tier callers that reach the hub through several first tier ones, and more
// test files than one slice holds. Each result must match, member for member
// and in order, what the plain statements give: the whole level or covered
// slice asked at once with every column joined, every row turned into an
// entry, merged slices sorted on copies of their paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/analyses/fixture.hpp"
#include "storage/repository/analyses_testuses.hpp"
#include "utils/langsieve.hpp"
#include "utils/pathsieve.hpp"
#include "utils/temp_dir.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using testing_support::IndexedProject;

constexpr int MODULES = 40;
constexpr int FUNCTIONS = 30;  // 40 x 30 = 1200 first tier callers of the hub
constexpr int TEST_FILES = 950;
constexpr size_t SLICE = 900;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The generated project, written once for the suite.
fs::path make_project(const fs::path& root) {
  write(root / "pkg" / "__init__.py", "");
  write(root / "pkg" / "core.py", "def hub(x):\n    return x\n\n\ndef spoke(x):\n    return hub(x) + hub(x + 1)\n");
  for (int m = 0; m < MODULES; ++m) {
    std::string text = "from pkg.core import hub, spoke\n\n\n";
    for (int f = 0; f < FUNCTIONS; ++f) {
      text += "def f_" + std::to_string(m) + "_" + std::to_string(f) + "(x):\n    return hub(x)";
      if (f % 3 == 0) text += " + spoke(x)";
      text += "\n\n\n";
    }
    // Second tier: each reaches the hub through two first tier callers.
    for (int g = 0; g < FUNCTIONS / 2; ++g) {
      // Later functions call earlier targets, so the order of a level by
      // target differs from the order by caller.
      const std::string a = "f_" + std::to_string(m) + "_" + std::to_string(FUNCTIONS - 1 - g);
      const std::string b = "f_" + std::to_string(m) + "_" + std::to_string(FUNCTIONS - 2 - g);
      text +=
          "def g_" + std::to_string(m) + "_" + std::to_string(g) + "(x):\n    return " + a + "(x) + " + b + "(x)\n\n\n";
    }
    text += "def top_" + std::to_string(m) + "(x):\n    return g_" + std::to_string(m) + "_0(x) + g_" +
            std::to_string(m) + "_1(x)\n";
    write(root / "pkg" / ("mod_" + std::to_string(m) + ".py"), text);
  }
  for (int t = 0; t < TEST_FILES; ++t) {
    const int m = t % MODULES;
    const std::string f = "f_" + std::to_string(m) + "_" + std::to_string(t % FUNCTIONS);
    // Several uses on one referencing line, so entries with equal lines
    // must come in the same order (by the used symbol's qualified name).
    write(root / "tests" / ("test_case_" + std::to_string(1000 + t) + ".py"),
          "from pkg.core import hub, spoke\nfrom pkg.mod_" + std::to_string(m) + " import " + f +
              "\n\n\ndef test_it():\n    assert hub(1) == " + f +
              "(1) - spoke(1) + spoke(1)\n\n\ndef test_more():\n"
              "    assert spoke(2) == hub(2) + hub(3)\n\n\ndef test_last():\n    assert hub(spoke(4)) == 9\n");
  }
  write(root / "README.md", "# hub\n\nCall `hub(x)`.\n");
  return root;
}

class BusyCallers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new testing::TempDir();
    project_ = new IndexedProject(make_project(source_->path()));
  }
  static void TearDownTestSuite() {
    delete project_;
    delete source_;
  }
  static Repository& repo() { return project_->repo(); }
  static Database& db() { return repo().db(); }
  static testing::TempDir* source_;
  static IndexedProject* project_;
};
testing::TempDir* BusyCallers::source_ = nullptr;
IndexedProject* BusyCallers::project_ = nullptr;

std::string marks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

void add_languages(Params& params) {
  for (std::string_view language : SOURCE_LANGUAGES) params.emplace_back(std::string(language));
}

// The walk as plain statements: a level's slice asked at once, symbol and
// file columns joined, rows in the order the statement gives.
ImpactAnalysis plain_impact(Repository& repo, const std::string& fqn, int64_t depth, bool include_tests) {
  Database& db = repo.db();
  const int64_t clamped = std::max<int64_t>(1, std::min<int64_t>(depth, 5));
  ImpactAnalysis result{.fqn = fqn, .impact_score = 0.0, .depth = clamped};
  const auto symbol = db.fetchone("SELECT id FROM symbols WHERE fqn = ?", {fqn});
  if (!symbol) return result;
  std::set<int64_t> visited{as_int((*symbol)[0])};
  std::vector<int64_t> level{as_int((*symbol)[0])};
  std::set<std::string> files, tests;
  for (int64_t d = 1; d <= clamped && !level.empty(); ++d) {
    std::vector<int64_t> next;
    for (size_t first = 0; first < level.size(); first += SLICE) {
      const size_t last = std::min(level.size(), first + SLICE);
      Params params;
      add_languages(params);
      for (size_t i = first; i < last; ++i) params.emplace_back(level[i]);
      const auto rows = db.fetchall(
          "SELECT DISTINCT s.id, s.name, s.kind, s.fqn, s.start_line, f.path FROM edges e JOIN symbols s ON "
          "e.source_id = s.id JOIN files f ON s.file_id = f.id WHERE e.kind = 'call' AND f.language IN (" +
              marks(SOURCE_LANGUAGES.size()) + ") AND e.target_id IN (" + marks(last - first) + ")",
          params);
      for (const auto& r : rows) {
        const int64_t caller = as_int(r[0]);
        if (!visited.insert(caller).second) continue;
        next.push_back(caller);
        kit::Json entry = {{"id", caller},
                           {"name", as_text(r[1])},
                           {"kind", as_text(r[2])},
                           {"fqn", as_text(r[3])},
                           {"line", as_int(r[4])},
                           {"file", as_text(r[5])},
                           {"depth", d}};
        (d == 1 ? result.direct_callers : result.transitive_callers).push_back(std::move(entry));
        files.insert(as_text(r[5]));
        if (include_tests && is_test_path(as_text(r[5]))) tests.insert(as_text(r[5]));
      }
    }
    level = std::move(next);
  }
  result.affected_files.assign(files.begin(), files.end());
  result.affected_tests.assign(tests.begin(), tests.end());
  result.affected_components = repo._get_components_for_files(result.affected_files);
  std::sort(result.affected_components.begin(), result.affected_components.end());
  result.impact_score = repo._calculate_impact_score(static_cast<int64_t>(result.affected_files.size()),
                                                     static_cast<int64_t>(result.affected_components.size()));
  return result;
}

// The tests of a file as plain statements: every row an entry, merged slices
// sorted on copies of their paths, each list cut after it is complete.
kit::Json plain_tests_for(Repository& repo, const std::string& path, bool include_indirect) {
  Database& db = repo.db();
  const auto file = db.fetchone("SELECT id FROM files WHERE path = ?", {path});
  if (!file) return {{"tests", kit::Json::array()}, {"total_count", 0}};
  std::vector<int64_t> covered{as_int((*file)[0])};
  if (include_indirect) {
    const auto rows = db.fetchall(
        "WITH RECURSIVE importers(file_id) AS (SELECT DISTINCT s1.file_id FROM edges e JOIN symbols s1 ON e.source_id "
        "= s1.id JOIN symbols s2 ON e.target_id = s2.id WHERE s2.file_id = ? AND e.kind IN ('import', 'call') UNION "
        "SELECT DISTINCT s1.file_id FROM edges e JOIN symbols s1 ON e.source_id = s1.id JOIN symbols s2 ON "
        "e.target_id = s2.id JOIN importers i ON s2.file_id = i.file_id WHERE e.kind IN ('import', 'call')) SELECT "
        "file_id FROM importers",
        {covered[0]});
    std::set<int64_t> seen{covered[0]};
    for (const auto& r : rows) {
      if (seen.insert(as_int(r[0])).second) covered.push_back(as_int(r[0]));
    }
  }
  std::vector<ResultRow> rows;
  for (size_t first = 0; first < covered.size(); first += SLICE) {
    const size_t last = std::min(covered.size(), first + SLICE);
    Params params(covered.begin() + static_cast<ptrdiff_t>(first), covered.begin() + static_cast<ptrdiff_t>(last));
    add_languages(params);
    auto part = db.fetchall(
        "SELECT DISTINCT f.path as test_path, t.fqn as imported_fqn, t.name as imported_name, s.start_line as "
        "import_line FROM edges e JOIN symbols s ON e.source_id = s.id JOIN symbols t ON e.target_id = t.id JOIN files "
        "f ON s.file_id = f.id WHERE t.file_id IN (" +
            marks(last - first) + ") AND e.kind IN ('import', 'call') AND f.language IN (" +
            marks(SOURCE_LANGUAGES.size()) + ") AND " + std::string(SQL_TEST_PATH_FN) +
            "(f.path) ORDER BY f.path, s.start_line, t.fqn",
        params);
    rows.insert(rows.end(), part.begin(), part.end());
  }
  if (covered.size() > SLICE) {
    std::stable_sort(rows.begin(), rows.end(), [](const ResultRow& a, const ResultRow& b) {
      const std::string pa = as_text(a[0]), pb = as_text(b[0]);
      if (pa != pb) return pa < pb;
      if (as_int(a[3]) != as_int(b[3])) return as_int(a[3]) < as_int(b[3]);
      return as_text(a[1]) < as_text(b[1]);
    });
  }
  std::vector<std::pair<std::string, std::vector<kit::Json>>> uses;
  std::unordered_map<std::string, size_t> where;
  for (const auto& r : rows) {
    const std::string test_path = as_text(r[0]);
    if (!is_test_path(test_path)) continue;
    auto [it, added] = where.try_emplace(test_path, uses.size());
    if (added) uses.emplace_back(test_path, std::vector<kit::Json>{});
    uses[it->second].second.push_back(
        kit::Json{{"fqn", as_text(r[1])}, {"name", as_text(r[2])}, {"import_line", as_int(r[3])}});
  }
  kit::Json tests = kit::Json::array();
  for (auto& [test_path, list] : uses) {
    const size_t count = list.size();
    if (list.size() > 5) list.resize(5);
    tests.push_back(kit::Json{
        {"path", test_path}, {"imported_symbols", list}, {"symbols_count", count}, {"symbols_truncated", count > 5}});
  }
  const size_t total = tests.size();
  return kit::Json{{"tests", std::move(tests)}, {"total_count", total}};
}

// The id of the edge from one symbol to another, by their qualified names.
std::optional<int64_t> db_fetch_edge(Repository& repo, const std::string& source, const std::string& target) {
  const auto row = repo.db().fetchone(
      "SELECT e.id FROM edges e JOIN symbols s ON s.id = e.source_id JOIN symbols t ON t.id = e.target_id WHERE "
      "s.fqn = ? AND t.fqn = ?",
      {source, target});
  if (!row) return std::nullopt;
  return as_int((*row)[0]);
}

TEST_F(BusyCallers, ImpactMatchesThePlainWalk) {
  const ImpactAnalysis hub = repo().analyze_impact("pkg.core.hub", 1);
  // The project is what it should be: more first tier callers than a slice.
  ASSERT_GT(hub.direct_callers.size(), SLICE);
  for (const std::string fqn : {"pkg.core.hub", "pkg.core.spoke", "pkg.mod_7.f_7_3", "pkg.mod_0.g_0_0", "no.such"}) {
    for (int64_t depth : {0, 1, 2, 3, 5}) {
      for (bool include_tests : {false, true}) {
        SCOPED_TRACE(fqn + " depth " + std::to_string(depth) + (include_tests ? " with tests" : ""));
        EXPECT_EQ(repo().analyze_impact(fqn, depth, include_tests), plain_impact(repo(), fqn, depth, include_tests));
      }
    }
  }
  // The hub is reached at every level the project holds, tests included.
  const ImpactAnalysis deep = repo().analyze_impact("pkg.core.hub", 5, true);
  std::set<int64_t> depths;
  for (const auto& c : deep.transitive_callers) depths.insert(c["depth"].get<int64_t>());
  EXPECT_EQ(depths, (std::set<int64_t>{2, 3}));
  EXPECT_EQ(deep.affected_tests.size(), static_cast<size_t>(TEST_FILES));
}

TEST_F(BusyCallers, TestsOfABusyFileMatchThePlainStatements) {
  for (const std::string path : {"pkg/core.py", "pkg/mod_3.py", "tests/test_case_1004.py", "pkg/none.py"}) {
    for (bool indirect : {false, true}) {
      SCOPED_TRACE(path + (indirect ? " indirect" : ""));
      EXPECT_EQ(repo().get_tests_for(path, indirect), plain_tests_for(repo(), path, indirect));
    }
  }
  // Indirect coverage of the core crosses a slice, and every test is found.
  const kit::Json all = repo().get_tests_for("pkg/core.py", true);
  EXPECT_EQ(all["total_count"], TEST_FILES);
  EXPECT_EQ(all["tests"][0]["symbols_truncated"], true);
}

// Both ways of reading a covered set's test uses give the same rows: from the
// covered files outwards and from the test files inwards.
TEST_F(BusyCallers, TestUsesReadEitherWayAlike) {
  const auto file_id = [](const std::string& path) {
    return as_int((*db().fetchone("SELECT id FROM files WHERE path = ?", {path}))[0]);
  };
  std::vector<int64_t> all_files;
  for (const auto& r : db().fetchall("SELECT id FROM files ORDER BY path DESC")) all_files.push_back(as_int(r[0]));
  const struct {
    const char* name;
    std::vector<int64_t> covered;
    size_t at_least;
  } cases[] = {
      {"the hub's file", {file_id("pkg/core.py")}, 950 * 4},
      {"one module", {file_id("pkg/mod_3.py")}, 1},
      {"a test file", {file_id("tests/test_case_1004.py")}, 0},
      {"every file, more than a slice", all_files, 950 * 4},
      {"nothing indexed", {-1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Row> outwards = read_test_uses(db(), c.covered, false);
    EXPECT_GE(outwards.size(), c.at_least);
    EXPECT_EQ(read_test_uses(db(), c.covered, true), outwards);
    EXPECT_EQ(read_test_uses(db(), c.covered), outwards);
  }
}

// What the busy walks keep in memory between calls follows every write to the
// index: an edge moved to another target, a new import, a file deleted, and
// writes a caller's transaction rolls back. Each check starts with the kept
// state current as of before the write (the indirect walks of the previous
// check read it), so a missed write shows as a stale answer.
TEST(KeptReferences, FollowEveryWrite) {
  IndexedProject project(fs::path(ZN_TESTDATA_DIR) / "analyses" / "ledgerapp");
  Repository& r = project.repo();
  const auto id_of = [&](const std::string& fqn) { return *r.get_symbol_by_fqn(fqn)->id(); };
  const auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    for (const std::string fqn :
         {"services.invoice.format_total", "services.invoice.create_invoice", "models.accounts.record_line"}) {
      for (int64_t depth : {1, 3}) EXPECT_EQ(r.analyze_impact(fqn, depth, true), plain_impact(r, fqn, depth, true));
    }
    for (const std::string path : {"services/invoice.py", "models/accounts.py", "tests/test_invoice.py"}) {
      for (bool indirect : {false, true})
        EXPECT_EQ(r.get_tests_for(path, indirect), plain_tests_for(r, path, indirect));
    }
  };
  r.prewarm_analyses();
  check("as indexed");
  const kit::Json indexed = r.get_tests_for("models/accounts.py");
  ASSERT_EQ(indexed["total_count"], 0);

  // A test's call of create_invoice moved onto record_line: the test now
  // covers the accounts module directly.
  const auto moved = db_fetch_edge(r, "tests.test_invoice.test_total_text", "services.invoice.create_invoice");
  ASSERT_TRUE(moved.has_value());
  r.rebind_edge(*moved, id_of("models.accounts.record_line"), EdgeResolution::MODEL, std::nullopt);
  check("an edge moved to another target");
  EXPECT_EQ(r.get_tests_for("models/accounts.py")["total_count"], 1);

  // A new import from the test into the accounts module.
  r.insert_edge(Edge(std::nullopt, id_of("tests.test_invoice.test_create_invoice"), id_of("models.accounts.post_entry"),
                     "import"));
  check("a new import");
  EXPECT_EQ(r.get_tests_for("models/accounts.py")["tests"][0]["symbols_count"], 2);

  // Writes of a caller's transaction that rolls back: answers inside it see
  // them, answers after it do not.
  try {
    Transaction tx = r.db().transaction();
    r.delete_file_by_path("models/accounts.py");
    EXPECT_FALSE(r.get_symbol_by_fqn("models.accounts.record_line").has_value());
    EXPECT_EQ(r.get_tests_for("services/invoice.py", true), plain_tests_for(r, "services/invoice.py", true));
    EXPECT_EQ(r.analyze_impact("services.invoice.format_total", 3, true),
              plain_impact(r, "services.invoice.format_total", 3, true));
    throw std::runtime_error("roll back");
  } catch (const std::runtime_error&) {
  }
  check("a transaction rolled back");
  EXPECT_EQ(r.get_tests_for("models/accounts.py")["total_count"], 1);

  // The test file deleted.
  r.delete_file_by_path("tests/test_invoice.py");
  check("a file deleted");
  EXPECT_EQ(r.get_tests_for("services/invoice.py", true)["total_count"], 0);
}

}  // namespace
}  // namespace zn
