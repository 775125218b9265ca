// Planner statistics and the plans of the queries that filter edges by
// evidence, on a real index: the sampled ANALYZE, the test that says when a
// pass should run it, and the file dependency query, which must reach a
// file's edges through the file's own symbols whether or not the index has
// statistics.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "kit/sqlvalue.hpp"
#include "storage/database/plannerstats.hpp"
#include "storage/repository_fixture.hpp"

namespace zn {
namespace {

using testing_support::RepositoryTest;

// The text of every statement the connection starts while it lives.
class StatementLog {
 public:
  explicit StatementLog(sqlite3* db) : db_(db) { sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::on, this); }
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  std::string first_containing(const std::string& needle) const {
    for (const std::string& sql : statements_) {
      if (sql.find(needle) != std::string::npos) return sql;
    }
    return {};
  }

 private:
  static int on(unsigned, void* self, void* stmt, void*) {
    static_cast<StatementLog*>(self)->statements_.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  }
  sqlite3* db_;
  std::vector<std::string> statements_;
};

class PlannerStatistics : public RepositoryTest {
 protected:
  // The plan's detail lines of one statement with its one parameter.
  std::vector<std::string> plan_of(const std::string& sql, const std::string& parameter) {
    std::vector<std::string> details;
    for (const auto& row : repo->db().fetchall("EXPLAIN QUERY PLAN " + sql, {parameter})) {
      details.push_back(as_text(row[3]));
    }
    return details;
  }

  // A busy file and a quiet one: "lib/core.py" has many callers, each of
  // which calls into a neighbour too, so most edges carry evidence; the
  // quiet "app/leaf.py" has one caller.
  void build_graph() {
    const int64_t core = add_file("lib/core.py");
    const int64_t target = add_symbol(core, "target");
    int64_t previous = target;
    for (int i = 0; i < 40; ++i) {
      const int64_t file = add_file("lib/user_" + std::to_string(i) + ".py");
      const int64_t caller = add_symbol(file, "caller_" + std::to_string(i));
      repo->insert_edge(Edge(std::nullopt, caller, target, "call", "import"));
      repo->insert_edge(Edge(std::nullopt, caller, previous, "call", "local"));
      previous = caller;
    }
    const int64_t leaf = add_file("app/leaf.py");
    leaf_symbol_ = add_symbol(leaf, "leaf");
    const int64_t user = add_file("app/main.py");
    repo->insert_edge(Edge(std::nullopt, add_symbol(user, "main"), leaf_symbol_, "call", "unique"));
  }

  int64_t leaf_symbol_ = 0;
};

TEST_F(PlannerStatistics, FileDependenciesGoThroughTheFilesSymbolsWithAndWithoutStatistics) {
  build_graph();
  for (const bool analysed : {false, true}) {
    SCOPED_TRACE(analysed ? "with statistics" : "without statistics");
    if (analysed) refresh_planner_statistics(repo->db());
    EXPECT_EQ(has_planner_statistics(repo->db()), analysed);
    std::string sql;
    {
      StatementLog log(repo->db().connection());
      const std::vector<kit::Json> deps = repo->get_file_dependencies("app/leaf.py");
      ASSERT_EQ(deps.size(), 1u);
      EXPECT_EQ(deps[0]["file"], "app/main.py");
      EXPECT_EQ(deps[0]["symbol"], "leaf");
      EXPECT_EQ(deps[0]["count"], 1);
      sql = log.first_containing("dependent_file");
    }
    ASSERT_FALSE(sql.empty());
    const std::vector<std::string> plan = plan_of(sql, "app/leaf.py");
    std::string shown;
    for (const std::string& line : plan) shown += line + "\n";
    for (const std::string& line : plan) {
      EXPECT_EQ(line.find("idx_edges_resolution"), std::string::npos) << shown;
      EXPECT_EQ(line.find("SCAN e"), std::string::npos) << shown;
    }
  }
}

// The plan's detail lines of a statement, its parameters left unbound.
std::vector<std::string> raw_plan(sqlite3* db, const std::string& sql) {
  std::vector<std::string> details;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK) return details;
  while (sqlite3_step(stmt) == SQLITE_ROW)
    details.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
  sqlite3_finalize(stmt);
  return details;
}

TEST_F(PlannerStatistics, ExportedSymbolsPageWalksTheNameIndexUnderSampledStatistics) {
  // A sampled ANALYZE reads the first rows of each index only, so the
  // partial index of exported symbols, half of a large index's symbols,
  // looks as if it picked a few of them.
  for (int i = 0; i < 20; ++i) add_file("pkg/m" + std::to_string(i) + ".go", "go");
  repo->db().execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 79999) "
      "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line, is_export) "
      "SELECT (SELECT MIN(id) FROM files) + i % 20, 'name' || i, 'function', 'pkg.name' || i, i, i + 1, i % 2 FROM n");
  refresh_planner_statistics(repo->db());
  std::string sql;
  {
    StatementLog log(repo->db().connection());
    const SymbolPage page = repo->get_exported_symbols(std::nullopt, 5, 0);
    EXPECT_EQ(page.symbols.size(), 5u);
    sql = log.first_containing("ORDER BY s.name ASC LIMIT");
  }
  ASSERT_FALSE(sql.empty());
  std::string shown;
  for (const std::string& line : raw_plan(repo->db().connection(), sql)) shown += line + "\n";
  EXPECT_EQ(shown.find("idx_symbols_export"), std::string::npos) << shown;
}

TEST_F(PlannerStatistics, SampledAnalyseCoversEveryIndexAndRestoresTheLimit) {
  build_graph();
  refresh_planner_statistics(repo->db());
  auto row = repo->db().fetchone("SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl = 'edges'");
  ASSERT_TRUE(row);
  auto indexes = repo->db().fetchone("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'edges'");
  EXPECT_EQ(as_int((*row)[0]), as_int((*indexes)[0]));
  EXPECT_EQ(as_int((*repo->db().fetchone("PRAGMA analysis_limit"))[0]), 0);
}

TEST_F(PlannerStatistics, DueWhenMissingOrAfterATenthOfTheFilesChanged) {
  // No files: nothing to plan for.
  EXPECT_FALSE(planner_statistics_due(repo->db(), 0, 10));
  for (int i = 0; i < 300; ++i) add_file("f/" + std::to_string(i) + ".py");
  struct Case {
    bool analysed;
    int64_t changed;
    bool due;
  };
  const Case cases[] = {
      {false, 0, true},   // an index without statistics, even when nothing changed
      {true, 0, false},   // statistics, nothing changed
      {true, 10, false},  // not above the threshold of changed files
      {true, 29, false},  // under a tenth of the 300 files
      {true, 30, true},   // a tenth
      {true, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "analysed " << c.analysed << ", changed " << c.changed);
    if (c.analysed) {
      refresh_planner_statistics(repo->db());
    } else {
      repo->db().execute("DROP TABLE IF EXISTS sqlite_stat1");
    }
    EXPECT_EQ(planner_statistics_due(repo->db(), c.changed, 10), c.due);
  }
}

}  // namespace
}  // namespace zn
