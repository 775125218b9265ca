/*
 * Refreshes the planner's statistics with a sampled ANALYZE and judges, from stored and changed
 * file counts, when that is due.
 */
#include "storage/database/plannerstats.hpp"

#include <fmt/format.h>

#include "kit/sqlvalue.hpp"

namespace zn {

void refresh_planner_statistics(Database& db) {
  db.execute(fmt::format("PRAGMA analysis_limit = {}", kPlannerStatisticsSampleRows));
  try {
    db.execute("ANALYZE");
  } catch (...) {
    db.execute("PRAGMA analysis_limit = 0");
    throw;
  }
  db.execute("PRAGMA analysis_limit = 0");
}

bool has_planner_statistics(Database& db) {
  // Until an ANALYZE has run, sqlite_stat1 may not exist, and selecting from it would raise an
  // error.
  if (!db.fetchone("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_stat1'")) return false;
  return db.fetchone("SELECT 1 FROM sqlite_stat1 LIMIT 1").has_value();
}

bool planner_statistics_due(Database& db, int64_t changed_files, int64_t min_changed_files) {
  const auto row = db.fetchone("SELECT COUNT(*) FROM files");
  const int64_t stored = row ? as_int((*row)[0]) : 0;
  if (stored == 0) return false;
  if (!has_planner_statistics(db)) return true;
  // With 200 files stored, 20 changed files reach the tenth (20 * 10 >= 200), but must also exceed
  // min_changed_files.
  return changed_files > min_changed_files && changed_files * 10 >= stored;
}

}  // namespace zn
