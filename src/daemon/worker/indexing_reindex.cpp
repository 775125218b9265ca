// The forced re-index: the status tool's "reindex" action. Without
// clear_existing a fresh indexer re-indexes the named files (or everything)
// in place; with it a whole new index is built in a staging database beside
// the live one and swapped in with one transaction, so the live index is
// never empty or partial and a failed build leaves it exactly as it was.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "daemon/worker/indexing.hpp"
#include "daemon/worker/indexing_detail.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/beneath.hpp"
#include "kit/indexfolder.hpp"
#include "kit/log.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/repository.hpp"
#include "utils/pathsieve.hpp"
#include "workers/indexer/reindex_paths.hpp"
#include "workers/indexer/staging_index.hpp"

namespace zn {

using worker_indexing_detail::finish_counter;
using worker_indexing_detail::logger;
namespace fs = std::filesystem;

namespace {

kit::Json failed_reply(const std::string& message) {
  kit::Json reply = kit::Json::object();
  reply["message"] = message;
  reply["status"] = "failed";
  return reply;
}


}  // namespace

// The outcome of checking the request's paths: the files to index, or the
// reply that refuses the request.
struct WorkerIndexing::ResolvedPaths {
  std::vector<fs::path> files;
  std::optional<kit::Json> refusal;
};

WorkerIndexing::ResolvedPaths WorkerIndexing::_resolve_reindex_paths(const kit::Json& paths) {
  // The live indexer judges the files as its own passes would.
  ReindexPaths shared = resolve_reindex_paths(parts_.repo_root, paths, *parts_.indexer);
  ResolvedPaths out;
  out.files = std::move(shared.files);
  if (shared.refusal) out.refusal = failed_reply(*shared.refusal);
  return out;
}

rt::Awaitable<kit::Json> WorkerIndexing::_handle_force_reindex(kit::Json params) {
  auto indexer_guard = co_await indexer_lock_.scoped_lock();
  const kit::Json empty = kit::Json::array();
  const kit::Json& paths =
      params.is_object() && params.contains("paths") && !params["paths"].is_null() ? params["paths"] : empty;
  kit::Json clear_member =
      params.is_object() && params.contains("clear_existing") ? params["clear_existing"] : kit::Json(false);
  const bool clear_existing = clear_member.is_boolean() ? clear_member.get<bool>() : false;
  if (!paths.is_array()) co_return failed_reply("paths must be a list of strings");

  std::optional<std::vector<fs::path>> index_paths;
  if (!paths.empty()) {
    auto resolve = [this, &paths] { return _resolve_reindex_paths(paths); };
    ResolvedPaths resolved = co_await rt::run_blocking(std::move(resolve));
    if (resolved.refusal) co_return *resolved.refusal;
    if (resolved.files.empty()) {
      // An empty list would make the pass index nothing; with
      // clear_existing it would even replace the live index with an empty
      // one. Refuse instead, and say why.
      co_return failed_reply("No indexable files found in the given paths");
    }
    index_paths = std::move(resolved.files);
  }
  const bool task_running = indexer_task_running();
  const int64_t counted = co_await indexing_in_progress();
  if (task_running || counted > 0 || queued_reindex_) {
    // Another pass runs (a worker just started runs its own first): this
    // one follows it rather than being dropped. One waits at a time.
    kit::Json reply = kit::Json::object();
    if (queued_reindex_) {
      reply["status"] = "in_progress";
      reply["message"] = "A re-index is already queued behind the indexing in progress";
      co_return reply;
    }
    queued_reindex_ = QueuedReindex{clear_existing, std::move(index_paths)};
    if (!queued_reindex_task_.valid() || queued_reindex_task_.done()) {
      queued_reindex_task_ = rt::Loop::current()->spawn(_run_queued_reindex());
    }
    reply["status"] = "queued";
    reply["message"] = "Indexing is in progress; the re-index starts once it ends";
    reply["clear_existing"] = clear_member;
    co_return reply;
  }
  last_reindex_error_.reset();
  _start_reindex(clear_existing, std::move(index_paths));
  kit::Json reply = kit::Json::object();
  reply["status"] = "accepted";
  reply["message"] = "Reindexing started in background";
  reply["clear_existing"] = clear_member;
  co_return reply;
}

void WorkerIndexing::_start_reindex(bool clear_existing, std::optional<std::vector<fs::path>> index_paths,
                                    std::optional<PassKind> retrying) {
  IndexerOptions options;
  options.config = parts_.config;
  auto indexer = std::make_shared<Indexer>(*parts_.repository, parts_.repo_root, options);
  indexer_task_ =
      rt::Loop::current()->spawn(_run_indexing(clear_existing, std::move(index_paths), std::move(indexer), retrying));
}

rt::Awaitable<void> WorkerIndexing::_run_queued_reindex() {
  while (queued_reindex_ && !stopping_) {
    // Every counted job ends first (the pass in progress, a wiki build),
    // then the indexing task.
    co_await indexing_idle_.wait();
    auto indexer_guard = co_await indexer_lock_.scoped_lock();
    if (!queued_reindex_ || stopping_) co_return;
    if (indexer_task_running()) {
      const rt::Task<void> running = indexer_task_;
      indexer_guard.unlock();
      try {
        co_await running.join();
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
      }
      continue;
    }
    if (indexing_in_progress_ > 0) continue;
    QueuedReindex queued = std::move(*queued_reindex_);
    queued_reindex_.reset();
    logger().info(fmt::format("Starting the {} of {} asked for while indexing ran",
                              queued.clear_existing ? "rebuild" : "re-index", parts_.repo_root.string()));
    last_reindex_error_.reset();
    _start_reindex(queued.clear_existing, std::move(queued.paths));
  }
}

rt::Awaitable<void> WorkerIndexing::_run_indexing(bool clear_existing, std::optional<std::vector<fs::path>> index_paths,
                                                  std::shared_ptr<Indexer> indexer, std::optional<PassKind> retrying) {
  co_await _start_indexing();
  std::optional<std::string> failure;
  const PassKind kind = clear_existing ? (index_paths ? PassKind::rebuild_paths : PassKind::rebuild)
                                       : (index_paths ? PassKind::reindex_paths : PassKind::reindex);
  const bool retry = retrying.has_value() && failures_.failure();
  const int attempt = retry ? failures_.failure()->attempts + 1 : 1;
  auto run = [&]() -> rt::Awaitable<void> {
    try {
      IndexStats stats;
      if (clear_existing) {
        stats = co_await _full_reindex_via_staging(index_paths);
      } else {
        auto writes = co_await live_writes_.scoped_lock();
        worker_indexing_detail::LivePass live_pass(*this, *indexer);
        IndexStats& live = co_await indexer->full_index(index_paths);
        live_pass.succeeded();
        stats = live;
      }
      logger().info(fmt::format("Reindex completed: {} files processed, {} symbols added", stats.files_processed,
                                stats.symbols_added));
      if (auto info = stats.get_last_index_info()) {
        parts_.indexer->stats.record_completion(
            (*info)["type"].get<std::string>(), (*info)["duration_seconds"].get<double>(),
            (*info)["files_processed"].get<int64_t>(), (*info)["errors"].get<int64_t>());
      }
      kit::Json status = kit::Json::object();
      status["type"] = "reindex_complete";
      status["files_processed"] = stats.files_processed;
      status["symbols_added"] = stats.symbols_added;
      status["errors"] = stats.errors;
      if (attempt > 1) status["attempt"] = attempt;
      _note_pass_success(kind, index_paths);
      co_await _broadcast(std::move(status));
      _spawn_follow_up(_embed_new_symbols(), "symbol embedding");
      // The pass recreated its edges as the indexer binds them: the model's
      // earlier answers re-bind them again, from the decision cache.
      _spawn_follow_up(_resolve_ambiguous_edges_bg(), "edge resolution");
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      logger().exception(fmt::format("Reindex failed: {}", e.what()));
      failure = e.what();
    }
    if (failure) {
      last_reindex_error_ = *failure;
      // Retried as it was asked for: a rebuild as a rebuild, over the paths
      // it was asked for. A re-index of some files only is the user's to
      // ask again (its failure leaves the index incomplete, which shows).
      if (retry) {
        _note_pass_failure(*retrying, index_paths, *failure, true);
      } else if (kind != PassKind::reindex_paths) {
        _note_pass_failure(kind, index_paths, *failure);
      }
      kit::Json status = kit::Json::object();
      status["type"] = "reindex_failed";
      status["error"] = *failure;
      if (attempt > 1) status["attempt"] = attempt;
      co_await _broadcast(std::move(status));
    }
  };
  co_await rt::with_cleanup(run(), finish_counter(this), std::chrono::seconds(5));
}

std::pair<fs::path, std::vector<fs::path>> WorkerIndexing::_staging_db_paths(const fs::path& db_path) {
  std::vector<fs::path> files = StagingIndex::files_for(db_path);
  return {files.front(), files};
}

namespace {

// Counts a staging build for as long as it runs, however it ends.
struct StagingBuild {
  int* builds;
  explicit StagingBuild(int* b) : builds(b) { ++*builds; }
  ~StagingBuild() { --*builds; }
  StagingBuild(const StagingBuild&) = delete;
  StagingBuild& operator=(const StagingBuild&) = delete;
};

}  // namespace

rt::Awaitable<IndexStats> WorkerIndexing::_full_reindex_via_staging(std::optional<std::vector<fs::path>> index_paths) {
  // From before the build reads the tree: a change taken from here on may
  // have reached the live index only, which the swap replaces.
  if (staging_builds_ == 0) {
    changed_during_rebuild_.clear();
    whole_tree_changed_during_rebuild_ = false;
  }
  std::optional<StagingBuild> building(std::in_place, &staging_builds_);
  StagingIndex staging(parts_.data_dir / "index.db");
  Repository staging_repository(staging.db());
  IndexerOptions options;
  options.config = parts_.config;
  options.refresh_report = false;  // the report follows the swap, never the staging build
  Indexer staging_indexer(staging_repository, parts_.repo_root, options);
  // Its progress reaches the clients as the live passes' does.
  staging_indexer.set_progress_callback([this](IndexStats& progress) { return _on_indexing_progress(progress); });
  IndexStats& built = co_await staging_indexer.full_index(index_paths);
  IndexStats stats = built;
  // The staging files go once swapped: no connection of the build's may
  // still be open on them.
  staging_indexer.wait_for_background_checkpoints();
  // A build whose writes were refused is partial: it must not replace a
  // whole live index.
  if (auto refused = staging_indexer.take_write_failure()) {
    throw std::runtime_error("The rebuilt index could not be written: " + *refused);
  }
  std::optional<std::vector<fs::path>> changed;
  {
    // No batch of changes or live pass is half done at the swap.
    auto writes = co_await live_writes_.scoped_lock();
    // Off the loop: the copy takes seconds on a large tree, and every
    // repository's calls and the status are answered meanwhile. Never given
    // up half way (run_blocking runs it to its end).
    auto swap = [&staging, live = parts_.repository] { return staging.swap_into(*live); };
    const std::string rows = co_await rt::run_blocking(std::move(swap));
    logger().info(fmt::format("Force-reindex swap committed (rows: {})", rows));
    // The live index is a complete one now, whatever an earlier pass left,
    // made by this build's extraction.
    if (!index_paths) rebuild_reason_.reset();
    if (live_passes_ == 0) {
      failures_.rows_complete();
      kit::remove_index_file(_pass_marker_path(parts_.data_dir));
    }
    parts_.repository->clear_query_cache();
    building.reset();
    if (staging_builds_ == 0 && (whole_tree_changed_during_rebuild_ || !changed_during_rebuild_.empty())) {
      if (!whole_tree_changed_during_rebuild_) {
        changed.emplace(changed_during_rebuild_.begin(), changed_during_rebuild_.end());
      }
      logger().info(fmt::format("{} changes came during the rebuild of {}: judging them again",
                                changed ? std::to_string(changed->size()) : std::string("Unnamed"),
                                parts_.repo_root.string()));
    }
  }
  if (changed || whole_tree_changed_during_rebuild_) {
    changed_during_rebuild_.clear();
    whole_tree_changed_during_rebuild_ = false;
    // A rebuild of some paths holds only those: the rest stays out.
    if (index_paths) {
      const std::set<fs::path> rebuilt(index_paths->begin(), index_paths->end());
      std::vector<fs::path> among;
      for (const fs::path& path : changed ? *changed : *index_paths) {
        if (rebuilt.count(path) != 0) among.push_back(path);
      }
      changed = std::move(among);
    }
    if (!changed || !changed->empty()) {
      auto delta_guard = co_await delta_pass_lock_.scoped_lock();
      co_await _run_live_delta_pass(std::move(changed));
    }
  }
  co_await _write_report(true);
  co_return stats;
}

}  // namespace zn
