// Planner statistics of an index database: a quick, sampled ANALYZE that a
// pass runs once it has written many rows, so that the queries of the first
// minutes after an index (the wiki, the report, the analyses) are planned
// from the table sizes the pass left instead of SQLite's guesses for an
// index without statistics (which take every indexed key for a handful of
// rows, and so pick the index of a column with three values). The worker's
// idle optimisation later replaces the sampled figures with a full ANALYZE.
//
// Thread rules: any thread; every statement takes the database's lock like
// any other, and the ANALYZE holds it for its few milliseconds.
#pragma once

#include <cstdint>

#include "storage/database/database.hpp"

namespace zn {

// Rows read per index by the sampled ANALYZE: enough to tell a key that
// picks a few rows from one that picks many, and a few milliseconds on an
// index of hundreds of thousands of edges.
inline constexpr int64_t kPlannerStatisticsSampleRows = 1000;

// Runs ANALYZE with the sample limit above, then puts the connection's
// limit back to a full analysis. An SQLite error propagates.
void refresh_planner_statistics(Database& db);

// Whether the database holds planner statistics.
bool has_planner_statistics(Database& db);

// Whether a pass other than a full one that wrote `changed_files` files
// should refresh the statistics: the index has none yet (an index of an
// earlier release, or one whose first pass failed), or the pass changed more
// than `min_changed_files` files and at least a tenth of those stored.
bool planner_statistics_due(Database& db, int64_t changed_files, int64_t min_changed_files);

}  // namespace zn
