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

using worker_indexing_detail::logger;
namespace fs = std::filesystem;

namespace {

kit::Json failed_reply(const std::string& message) {
  kit::Json reply = kit::Json::object();
  reply["message"] = message;
  reply["status"] = "failed";
  return reply;
}

rt::Awaitable<void> finish_counter(WorkerIndexing* self) { co_await self->_finish_indexing(); }

}  // namespace

// The outcome of checking the request's paths: the files to index, or the
// reply that refuses the request.
struct WorkerIndexing::ResolvedPaths {
  std::vector<fs::path> files;
  std::optional<kit::Json> refusal;
};

WorkerIndexing::ResolvedPaths WorkerIndexing::_resolve_reindex_paths(const kit::Json& paths) const {
  ReindexPaths shared = resolve_reindex_paths(parts_.repo_root, paths);
  ResolvedPaths out;
  out.files = std::move(shared.files);
  if (shared.refusal) out.refusal = failed_reply(*shared.refusal);
  return out;
}

rt::Awaitable<kit::Json> WorkerIndexing::_handle_force_reindex(kit::Json params) {
  auto indexer_guard = co_await indexer_lock_.scoped_lock();
  const bool task_running = indexer_task_running();
  const int64_t counted = co_await indexing_in_progress();
  if (task_running || counted > 0) {
    kit::Json reply = kit::Json::object();
    reply["status"] = "in_progress";
    reply["message"] = "Indexing already in progress";
    co_return reply;
  }
  const kit::Json empty = kit::Json::array();
  const kit::Json& paths =
      params.is_object() && params.contains("paths") && !params["paths"].is_null() ? params["paths"] : empty;
  kit::Json clear_member =
      params.is_object() && params.contains("clear_existing") ? params["clear_existing"] : kit::Json(false);
  const bool clear_existing = clear_member.is_boolean() ? clear_member.get<bool>() : false;
  last_reindex_error_.reset();
  if (!paths.is_array()) co_return failed_reply("paths must be a list of strings");

  std::optional<std::vector<fs::path>> index_paths;
  if (!paths.empty()) {
    ResolvedPaths resolved = _resolve_reindex_paths(paths);
    if (resolved.refusal) co_return *resolved.refusal;
    if (resolved.files.empty()) {
      // An empty list would make the pass index nothing; with
      // clear_existing it would even replace the live index with an empty
      // one. Refuse instead, and say why.
      co_return failed_reply("No indexable files found in the given paths");
    }
    index_paths = std::move(resolved.files);
  }
  IndexerOptions options;
  options.config = parts_.config;
  auto indexer = std::make_shared<Indexer>(*parts_.repository, parts_.repo_root, options);
  indexer_task_ = rt::Loop::current()->spawn(_run_indexing(clear_existing, std::move(index_paths), indexer));
  kit::Json reply = kit::Json::object();
  reply["status"] = "accepted";
  reply["message"] = "Reindexing started in background";
  reply["clear_existing"] = clear_member;
  co_return reply;
}

rt::Awaitable<void> WorkerIndexing::_run_indexing(bool clear_existing, std::optional<std::vector<fs::path>> index_paths,
                                                  std::shared_ptr<Indexer> indexer) {
  co_await _start_indexing();
  std::optional<std::string> failure;
  auto run = [&]() -> rt::Awaitable<void> {
    try {
      IndexStats stats;
      if (clear_existing) {
        stats = co_await _full_reindex_via_staging(index_paths);
      } else {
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
      _note_pass_success();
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
      // Retried as it was asked for: a rebuild as a rebuild. A re-index of
      // some files only is the user's to ask again.
      if (clear_existing || !index_paths) _note_pass_failure("rebuild", *failure, clear_existing);
      kit::Json status = kit::Json::object();
      status["type"] = "reindex_failed";
      status["error"] = *failure;
      co_await _broadcast(std::move(status));
    }
  };
  co_await rt::with_cleanup(run(), finish_counter(this), std::chrono::seconds(5));
}

std::pair<fs::path, std::vector<fs::path>> WorkerIndexing::_staging_db_paths(const fs::path& db_path) {
  std::vector<fs::path> files = StagingIndex::files_for(db_path);
  return {files.front(), files};
}

rt::Awaitable<IndexStats> WorkerIndexing::_full_reindex_via_staging(std::optional<std::vector<fs::path>> index_paths) {
  StagingIndex staging(parts_.data_dir / "index.db");
  Repository staging_repository(staging.db());
  IndexerOptions options;
  options.config = parts_.config;
  options.refresh_report = false;  // the report follows the swap, never the staging build
  Indexer staging_indexer(staging_repository, parts_.repo_root, options);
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
  const std::string rows = staging.swap_into(*parts_.repository);
  logger().info(fmt::format("Force-reindex swap committed (rows: {})", rows));
  // The live index is a complete one now, whatever an earlier pass left.
  last_pass_error_.reset();
  if (live_passes_ == 0) {
    live_pass_failed_ = false;
    kit::remove_index_file(_pass_marker_path(parts_.data_dir));
  }
  parts_.repository->clear_query_cache();
  co_await _write_report(true);
  co_return stats;
}

}  // namespace zn
