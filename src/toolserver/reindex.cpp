// The standalone server's status actions: the index status, the tool
// timings, and the forced re-index, in place or through a staging database
// beside the live one that replaces the live index tables in one transaction
// only once the whole rebuild has succeeded.
#include <fmt/format.h>

#include "config/config.hpp"
#include "engines/decision/decision.hpp"
#include "engines/embedding/embedding.hpp"
#include "engines/llm/llm.hpp"
#include "kit/log.hpp"
#include "models/status.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"
#include "toolserver/toolserver.hpp"
#include "utils/gitkit.hpp"
#include "utils/timing.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/indexer/reindex_paths.hpp"
#include "workers/indexer/staging_index.hpp"
#include "workers/reportwright/reportwright.hpp"

namespace zn {

using kit::Json;
namespace fs = std::filesystem;

namespace {

log::Logger& toolserver_reindex_log() { return log::get_logger("zelto_norvak.toolserver"); }

int64_t count_of(const Counts& counts, std::string_view name) {
  for (const auto& [key, value] : counts) {
    if (key == name) return value;
  }
  return 0;
}

constexpr std::string_view NOTHING_INDEXED_MESSAGE =
    "Nothing is indexed yet. Build the index with status(action=\"reindex\"): it runs in the background, and "
    "status(action=\"check\") shows how far it got.";

Json reply(const std::string& status, const std::string& message) {
  ForceReindexResponse response;
  response.status = status;
  response.message = message;
  return response.model_dump();
}

}  // namespace

Json MCPServer::_handle_index_status() {
  Counts stats;
  try {
    stats = repository->get_statistics();
  } catch (const DatabaseError& e) {
    // A damaged file's counts are unknown; the report says what is wrong.
    if (!is_corruption(e)) throw;
  }
  const std::optional<std::string> damage = repository->db().damage();
  // A file the file system will not let be written: no re-index can bring
  // it up to date, said with its cause until it can be written again.
  const std::optional<std::string> read_only = damage ? std::nullopt : repository->db().write_refusal();
  const IndexState state = _index_state();
  IndexStatusResponse response;
  response.status = damage || (read_only && state.status != "indexing") ? std::string("error") : state.status;
  response.files_indexed = count_of(stats, "file_count");
  response.symbols_indexed = count_of(stats, "symbol_count");
  response.errors_count = count_of(stats, "error_count");
  // Attempted files: those indexed and those that failed (see
  // handle_index_status).
  response.health = std::string(
      to_string(damage || read_only
                    ? HealthStatus::UNHEALTHY
                    : calculate_health_status(response.files_indexed + response.errors_count, response.errors_count)));
  // What is checked out now, not what was when the server started: a
  // branch switch or a detached HEAD shows as it is.
  response.branch = repo_root ? describe_checkout(*repo_root) : std::optional<std::string>(state.branch);
  response.progress = state.progress;
  if (state.stats) {
    if (std::optional<Json> info = state.stats->get_last_index_info()) {
      response.last_index = LastIndexInfo::from_summary(*info);
    }
    if (state.status == "indexing") {
      response.phase = state.stats->phase_description();
      response.phase_detail = state.stats->phase_progress_detail();
    }
  }
  // This server indexes only when asked: an index that holds nothing, not
  // even a failed file, and that no re-index of this server has touched,
  // was never built. It is not "ready" and says nothing of its health.
  const bool never_indexed = !damage && !read_only && state.status == "ready" && !state.stats &&
                             response.files_indexed == 0 && response.errors_count == 0;
  if (never_indexed) {
    response.status = "not_initialized";
    response.health = "unknown";
    response.progress = 0;
  }
  Json report = response.model_dump();
  if (never_indexed) report["message"] = std::string(NOTHING_INDEXED_MESSAGE);
  if (damage) {
    report["error"] = damaged_index_error(*damage);
  } else if (read_only) {
    report["error"] = *read_only;
  } else if (state.status == "error" && state.last_reindex_error) {
    report["error"] = *state.last_reindex_error;
  }
  if (moved_aside) report["moved_aside"] = *moved_aside;
  if (repo_root) {
    // By the settings the next re-index follows (read anew: this runs off
    // the loop, which owns the last re-index's).
    std::shared_ptr<const config::Config> settings;
    try {
      settings = std::make_shared<const config::Config>(config::load_effective_config(*repo_root, false));
    } catch (const std::exception& e) {
      toolserver_reindex_log().debug(fmt::format("Index settings at their defaults for the status: {}", e.what()));
    }
    if (std::optional<UnindexedFiles> unindexed =
            language_coverage(*repo_root, settings.get()).count_unindexed_tracked_files()) {
      report["unindexed_files"] = build_unindexed_files(*unindexed);
    }
  }
  // The index's other files (the report agents are sent to, the error
  // log): a failure to write one says which and why, beside the index's own
  // health.
  if (repo_root) {
    if (Json errors = index_write_errors(*repo_root); !errors.empty()) report["write_errors"] = std::move(errors);
  }
  std::shared_ptr<EmbeddingEngine> engine;
  std::shared_ptr<LLMClient> llm;
  std::shared_ptr<DecisionClient> decision;
  {
    std::lock_guard lock(components_lock_);
    engine = embedding_engine_;
    llm = llm_client_;
    decision = decision_client_;
  }
  // Built on the first semantic search or wiki call; before that there is
  // nothing to report.
  if (engine) report["embedding"] = engine->health();
  if (llm && llm->is_configured()) report["chat"] = llm->health();
  if (decision && decision->is_configured()) report["decision"] = decision->health();
  return report;
}

Json MCPServer::_handle_get_tool_performance_stats() {
  GetToolPerformanceStatsResponse response;
  for (const Json& stats : get_timing_collector().get_all_stats()) {
    response.tools.push_back(ToolPerformanceInfo::from_stats(stats));
  }
  return response.model_dump();
}

Json MCPServer::_handle_force_reindex(const Json& arguments) {
  const ForceReindexRequest request = ForceReindexRequest::from_arguments(arguments);
  if (!repo_root) return reply("failed", "Repository root not configured. Cannot perform reindex.");
  if (reindex_running()) return reply("in_progress", "A reindex is already running. Check status for progress.");
  // The indexers read the repository's own settings (exclusions, limits).
  auto index_config = std::make_shared<const config::Config>(config::load_effective_config(*repo_root, false));
  IndexerOptions options;
  options.config = index_config.get();
  auto indexer = std::make_shared<Indexer>(*repository, *repo_root, options);
  std::optional<std::vector<fs::path>> index_paths;
  if (request.paths && !request.paths->empty()) {
    // Nothing reaches the index before every path was checked: a refused
    // request changes nothing, and a request that names no indexable file
    // never empties the live index. The named files are the ones the
    // pass's own discovery finds.
    Json listed = Json::array();
    for (const std::string& path : *request.paths) listed.push_back(path);
    ReindexPaths resolved = resolve_reindex_paths(*repo_root, listed, *indexer);
    if (resolved.refusal) return reply("failed", *resolved.refusal);
    index_paths = std::move(resolved.files);
  }
  index_config_ = std::move(index_config);
  const std::string branch = _index_state().branch;
  set_status("indexing", branch, 0);
  _set_reindex_error(std::nullopt);
  _set_indexer(indexer);
  indexer_repository_ = repository;
  try {
    auto executor = rt::Loop::current()->executor();
    _indexing_task = rt::spawn(executor, _run_indexing(request.clear_existing, std::move(index_paths), indexer));
  } catch (const std::exception& e) {
    toolserver_reindex_log().exception("Reindex failed");
    set_status("error", branch, 0);
    return reply("failed", "Reindex operation failed");
  }
  return reply("accepted", "Reindexing started in background.");
}

rt::Awaitable<void> MCPServer::_run_indexing(bool clear_existing, std::optional<std::vector<fs::path>> index_paths,
                                             std::shared_ptr<Indexer> indexer) {
  // The task holds the server and the configuration its indexers point at.
  auto self = shared_from_this();
  auto config = index_config_;
  try {
    IndexStats stats;
    if (clear_existing) {
      stats = co_await _full_reindex_via_staging(std::move(index_paths));
    } else {
      IndexStats& live = co_await indexer->full_index(std::move(index_paths));
      stats = live;
      // A pass whose writes were refused (a full disk) did not store what
      // it read: it failed.
      if (auto refused = indexer->take_write_failure()) {
        throw std::runtime_error("The index could not be written: " + *refused);
      }
    }
    set_status("ready", _index_state().branch, 100);
    // A task of its own: once the status says ready, a new re-index must not
    // find this one still running.
    start_prewarm();
    toolserver_reindex_log().info(fmt::format("Reindex completed: {} files processed, {} symbols added", stats.files_processed,
                              stats.symbols_added));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    toolserver_reindex_log().exception("Background reindex failed");
    _set_reindex_error(std::string(e.what()));
    set_status("error", _index_state().branch, 0);
  }
}

std::vector<fs::path> MCPServer::_staging_files(const fs::path& live_db_path) {
  return StagingIndex::files_for(live_db_path);
}

rt::Awaitable<IndexStats> MCPServer::_full_reindex_via_staging(std::optional<std::vector<fs::path>> index_paths) {
  StagingIndex staging(repository->db().db_path());
  auto staging_repository = std::make_shared<Repository>(staging.db());
  indexer_repository_ = staging_repository;
  IndexerOptions options;
  options.config = index_config_.get();
  options.refresh_report = false;  // the report follows the swap, never the staging build
  auto staging_indexer = std::make_shared<Indexer>(*staging_repository, *repo_root, options);
  _set_indexer(staging_indexer);
  IndexStats& built = co_await staging_indexer->full_index(std::move(index_paths));
  IndexStats stats = built;
  // The staging files go once swapped: no connection of the build's may
  // still be open on them.
  staging_indexer->wait_for_background_checkpoints();
  // A build whose writes were refused is partial: it must not replace a
  // whole live index.
  if (auto refused = staging_indexer->take_write_failure()) {
    throw std::runtime_error("The rebuilt index could not be written: " + *refused);
  }
  // Off the loop, run to its end: the copy takes seconds on a large tree.
  auto swap = [&staging, live = repository] { return staging.swap_into(*live); };
  const std::string rows = co_await rt::run_blocking(std::move(swap));
  toolserver_reindex_log().info(fmt::format("Force-reindex swap committed (rows: {})", rows));
  repository->clear_query_cache();
  co_await _write_report_off_loop();
  co_return stats;
}

rt::Awaitable<void> MCPServer::_write_report_off_loop() {
  auto repo = repository;
  const fs::path root = *repo_root;
  // A named local: a lambda made inside the awaited expression of a
  // coroutine is destroyed twice by this compiler.
  auto job = [repo, root] {
    WriteReportOptions options;
    options.force = true;
    write_report(*repo, root, options);
  };
  co_await rt::run_blocking(std::move(job));
}

}  // namespace zn
