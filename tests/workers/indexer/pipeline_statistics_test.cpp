// The passes leave planner statistics behind: a full pass always, a delta
// pass when the index has none or when it changed a large share of the
// files, so that the queries after a pass are planned from the index the
// pass wrote.
#include <gtest/gtest.h>

#include <string>

#include "kit/sqlvalue.hpp"
#include "storage/database/plannerstats.hpp"
#include "workers/indexer/pipeline_fixture.hpp"

namespace zn {
namespace {

using zn::testing::IndexerFixture;
using zn::testing::ScopedEnv;

// The sampled row count of the edges' resolution index, or -1 when the
// index has no statistics for it.
int64_t resolution_rows(IndexerFixture& fx) {
  if (!has_planner_statistics(fx.db())) return -1;
  auto row = fx.db().fetchone("SELECT stat FROM sqlite_stat1 WHERE idx = 'idx_edges_resolution'");
  if (!row) return -1;
  return std::stoll(as_text((*row)[0]));
}

// Statistics that no ANALYZE writes, to tell whether a pass replaced them.
void plant_marker(IndexerFixture& fx) {
  fx.db().execute("UPDATE sqlite_stat1 SET stat = '7 1' WHERE idx = 'idx_edges_resolution'");
}

TEST(PipelineStatistics, FullPassLeavesStatisticsOfWhatItWrote) {
  IndexerFixture fx;
  zn::testing::write_chain(fx, 30);
  ASSERT_FALSE(has_planner_statistics(fx.db()));
  fx.run(fx.indexer().full_index());
  ASSERT_TRUE(has_planner_statistics(fx.db()));
  EXPECT_EQ(resolution_rows(fx), 29);  // the 29 call edges of the chain
  EXPECT_EQ(as_int((*fx.db().fetchone("PRAGMA analysis_limit"))[0]), 0);
}

TEST(PipelineStatistics, DeltaPassRefreshesWhenMissingOrAfterManyChanges) {
  ScopedEnv threshold("NORVAK_DELTA_STREAMING_THRESHOLD", "3");
  IndexerFixture fx;
  zn::testing::write_chain(fx, 30);
  fx.run(fx.indexer().full_index());

  // Nothing changed and the statistics are there: left alone.
  plant_marker(fx);
  fx.run(fx.indexer().delta_index());
  EXPECT_EQ(resolution_rows(fx), 7);

  // Two files changed (not above the threshold): left alone.
  for (int i : {3, 4})
    fx.write("pkg/mod_" + std::to_string(i) + ".py", "def func_" + std::to_string(i) + "():\n    return 1\n");
  fx.run(fx.indexer().delta_index());
  EXPECT_EQ(resolution_rows(fx), 7);

  // Ten of thirty files changed: refreshed.
  for (int i = 10; i < 20; ++i) {
    fx.write("pkg/mod_" + std::to_string(i) + ".py", "def func_" + std::to_string(i) + "():\n    return 2\n");
  }
  fx.run(fx.indexer().delta_index());
  EXPECT_GT(resolution_rows(fx), 7);

  // An index without statistics gets them from a pass that changes nothing.
  fx.db().execute("DROP TABLE sqlite_stat1");
  fx.run(fx.indexer().delta_index());
  EXPECT_TRUE(has_planner_statistics(fx.db()));
}

}  // namespace
}  // namespace zn
