// The status tool's report of the index: readiness, health, progress, counts,
// the last pass and one line of guidance; and the tool timing statistics.
#include <algorithm>
#include <array>
#include <string_view>

#include "engines/embedding/embedding.hpp"
#include "kit/indexfolder.hpp"
#include "models/status.hpp"
#include "replyshape/replyshape.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"
#include "utils/timing.hpp"
#include "workers/reportwright/reportwright.hpp"

namespace zn {

using kit::Json;

namespace {

// Phases of a pass that end within seconds.
constexpr std::array<std::string_view, 3> _FAST_INDEXING_PHASES = {"finalizing", "creating edges",
                                                                   "resolving references"};

int64_t count_of(const Counts& counts, std::string_view name) {
  for (const auto& [key, value] : counts) {
    if (key == name) return value;
  }
  return 0;
}

std::string wait_hint(const std::optional<std::string>& phase, int64_t progress) {
  if (phase) {
    for (std::string_view fast : _FAST_INDEXING_PHASES) {
      if (*phase == fast) return "a few seconds";
    }
    if (*phase == "idle") return "2-3 minutes";
  }
  if (progress >= 90) return "a few seconds";
  if (progress >= 70) return "10-15 seconds";
  if (progress >= 50) return "30 seconds";
  if (progress >= 25) return "1-2 minutes";
  return "2-3 minutes";
}

// Whether the index holds wiki pages to ask; a damaged file holds none that
// can be trusted.
bool has_wiki(Repository& repository) {
  try {
    return repository.has_wiki_pages();
  } catch (const DatabaseError& e) {
    if (!is_corruption(e)) throw;
    return false;
  }
}

}  // namespace

Json handle_index_status(Repository& repository, const IndexState& state) {
  Counts stats;
  try {
    stats = repository.get_statistics();
  } catch (const DatabaseError& e) {
    // The counts of a damaged file are unknown: the report says so instead
    // of failing, since the agent asks for the status to learn what is wrong.
    if (!is_corruption(e)) throw;
  }
  const std::optional<std::string> damage = repository.db().damage();
  // An index the file system will not let be written answers from what it
  // holds, and no pass can bring it up to date: said as an error with its
  // cause until it can be written again.
  const std::optional<std::string> read_only = damage ? std::nullopt : repository.db().write_refusal();
  const int64_t files_indexed = count_of(stats, "file_count");
  const int64_t symbols_indexed = count_of(stats, "symbol_count");
  // The index's own error records and the indexer's last pass: whichever
  // knows of more failures decides, so failed files always show.
  const int64_t errors_count = std::max(count_of(stats, "error_count"), state.indexing_errors);
  const std::string status = damage || (read_only && state.status != "indexing") ? std::string("error") : state.status;
  const bool indexing = status == "indexing";
  const bool estimated = !state.progress.has_value();
  const int64_t progress = state.progress ? *state.progress : (files_indexed > 0 ? (indexing ? 50 : 100) : 0);

  IndexStatusFields fields;
  fields.status = status;
  // The files attempted are those indexed and those that failed (a failed
  // file has no row), so that an index whose every file failed is no
  // healthy empty one. A file SQLite reads as damaged answers some queries
  // and fails others: nothing of it can be trusted, whatever the counts say.
  // So is an index that a failed or killed pass left incomplete, or whose
  // last pass failed: its counts describe rows it cannot vouch for.
  const bool failed = state.failure.is_object() && !state.failure.empty();
  fields.health = damage || failed || read_only
                      ? std::string(to_string(HealthStatus::UNHEALTHY))
                      : std::string(to_string(calculate_health_status(files_indexed + errors_count, errors_count)));
  fields.branch = state.branch;
  fields.progress = progress;
  fields.files_indexed = files_indexed;
  fields.symbols_indexed = symbols_indexed;
  fields.last_updated = state.last_updated;
  fields.errors_count = errors_count;
  fields.phase = state.phase;
  fields.phase_detail = state.phase_detail;
  Json report = build_index_status_response(fields);
  report["last_index"] = state.last_index ? *state.last_index : Json(nullptr);
  if (state.unindexed_files) report["unindexed_files"] = build_unindexed_files(*state.unindexed_files);
  if (failed) {
    for (const auto& [key, value] : state.failure.items()) {
      // The status's own error (a damaged or unwritable file) stays first.
      if (key == "error" && (damage || read_only)) continue;
      report[key] = value;
    }
  }
  if (state.edge_resolution) report["edge_resolution"] = *state.edge_resolution;
  if (indexing) {
    const std::string shown = (estimated ? "~" : "") + std::to_string(progress) + "%";
    report["session_hint"] = "Full index in progress (" + shown + "). Check status(action=\"check\") again after " +
                             wait_hint(state.phase, progress) + " for completion.";
  } else if (read_only) {
    report["session_hint"] = *read_only + ". Until then answers come from the index as it stood.";
  } else if (failed && state.failure.contains("health_reason")) {
    report["session_hint"] = "The index is not complete: " + state.failure["health_reason"].get<std::string>() +
                             " Answers may miss files, symbols or edges until then.";
  } else if (has_wiki(repository)) {
    report["session_hint"] =
        "For orientation read memory/codebase-index/REPORT.md; for subsystem questions use wiki(action=\"ask\", "
        "query=...).";
  } else {
    // Without pages the wiki answers nothing (it is off by default): the
    // hint sends the agent where an answer is.
    report["session_hint"] =
        "For orientation read memory/codebase-index/REPORT.md; for subsystem questions use explore(query=...).";
  }
  if (damage) report["error"] = damaged_index_error(*damage);
  if (read_only) report["error"] = *read_only;
  return report;
}

Json index_write_errors(const std::filesystem::path& repo_root) {
  Json out = Json::array();
  if (std::optional<std::string> report = report_failure(repo_root)) out.push_back(*report);
  for (std::string& refusal : kit::index_file_refusals(repo_root)) out.push_back(std::move(refusal));
  return out;
}

Json embedding_status(Repository& repository, const EmbeddingEngine& engine) {
  Json health = engine.health();
  const Json backend = health.value("backend", Json());
  if (!backend.is_string()) return health;
  try {
    const EmbeddingCoverage coverage = repository.symbol_embedding_coverage(backend.get<std::string>());
    health["symbols"] = Json{{"embedded", coverage.embedded}, {"total", coverage.total}};
  } catch (const DatabaseError& e) {
    // A damaged file shows as such in the report; its counts are unknown.
    if (!is_corruption(e)) throw;
  }
  return health;
}

Json status_check_action(ToolContext& context, const ToolArgs&) {
  Json report = handle_index_status(context.repository, context.index_state);
  if (context.embedding_engine) report["embedding"] = embedding_status(context.repository, *context.embedding_engine);
  return report;
}

Json status_perf_stats_action(ToolContext&, const ToolArgs&) {
  return Json{{"tools", get_timing_collector().get_all_stats()}};
}

}  // namespace zn
