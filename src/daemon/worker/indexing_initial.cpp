// The initial index of a worker (full when the index holds no file, else
// delta) and the progress notifications of the worker's own indexer.
#include <fmt/format.h>

#include <chrono>

#include "daemon/worker/indexing.hpp"
#include "daemon/worker/indexing_detail.hpp"
#include "kit/datetime.hpp"
#include "kit/log.hpp"
#include "storage/repository/repository.hpp"
#include "workers/indexer/staging_index.hpp"

namespace zn {

using worker_indexing_detail::finish_counter;
using worker_indexing_detail::logger;

void WorkerIndexing::start_initial_index() {
  rt::Loop* loop = rt::Loop::current();
  if (loop == nullptr) throw std::runtime_error("no running event loop");
  parts_.indexer->set_progress_callback([this](IndexStats& stats) { return _on_indexing_progress(stats); });
  // A rebuild killed before its end left its staging database behind.
  StagingIndex::remove_leftovers(parts_.data_dir / "index.db");
  // A pass of an earlier process that did not end: its rows are not to be
  // trusted until a pass over every file has replaced them.
  if (_interrupted_pass_found()) failures_.rows_incomplete();
  // The index is ready once its rows and indexes are committed; the report
  // of a full pass follows the "ready" instead of delaying it.
  parts_.indexer->set_report_after_pass(true);
  indexer_task_ = loop->spawn(_run_initial_index());
}

rt::Awaitable<void> WorkerIndexing::_on_indexing_progress(IndexStats& stats) {
  kit::Json status = kit::Json::object();
  status["type"] = "index_progress";
  status["files_processed"] = stats.files_processed;
  status["total_files"] = stats.total_files;
  status["percent"] = stats.progress();
  status["files_added"] = stats.files_added;
  status["files_updated"] = stats.files_updated;
  status["symbols_added"] = stats.symbols_added;
  status["errors"] = stats.errors;
  co_await _broadcast(std::move(status));
}

rt::Awaitable<IndexStats> WorkerIndexing::_bring_index_up_to_date(bool rebuild, PassKind* ran) {
  Repository& repository = *parts_.repository;
  Indexer& indexer = *parts_.indexer;
  // The watcher runs before the pass starts: a file saved while the pass
  // runs (minutes on a large repository) is caught by its own event, not
  // left for the next timed delta check, and one saved before the watches
  // are placed is the pass's. Its changes reach the index once the pass
  // has ended (live_writes_). (Once: a retry finds it running.)
  co_await _start_dirwatch();
  if (failures_.failure()) {
    // A pass that failed may have left the index without the indexes it
    // dropped for its bulk writes (a full disk refuses to build them again),
    // and the open of the index only tried once: they come first.
    Database* db = &repository.db();
    co_await rt::run_blocking([db] { db->create_schema(); });
  }
  if (ran != nullptr) *ran = PassKind::initial;
  const int64_t file_count = repository.get_file_count();
  // An index another build's extraction made keeps that extraction's rows
  // for every file a delta pass finds unchanged.
  const std::optional<std::string> stamp = repository.db().extraction_stamp();
  const std::string current = std::to_string(INDEX_EXTRACTION_VERSION);
  if (file_count > 0 && stamp != current) {
    rebuild_reason_ = fmt::format(
        "The index was made by {} (this build's is version {}): it is rebuilt once, the old index answering "
        "meanwhile.",
        stamp ? "version " + *stamp + " of the extraction" : "a build that did not record its extraction", current);
  }
  if (file_count > 0 && (rebuild || rebuild_reason_ || failures_.index_incomplete() || _interrupted_pass_found())) {
    // Rows of a failed or killed pass may lack their edges while looking
    // unchanged: rebuild beside the live index and swap it in.
    if (rebuild_reason_ && !rebuild && !failures_.index_incomplete() && !_interrupted_pass_found()) {
      logger().warning(fmt::format("{} {}", parts_.repo_root.string(), *rebuild_reason_));
    } else {
      logger().warning(fmt::format("An indexing pass of {} {}; rebuilding the index", parts_.repo_root.string(),
                                   _interrupted_pass_found() && !failures_.failure() ? "was interrupted" : "failed"));
    }
    if (ran != nullptr) *ran = PassKind::rebuild;
    IndexStats stats = co_await _full_reindex_via_staging(std::nullopt);
    logger().info(fmt::format("Full index completed: {} files processed, {} symbols added", stats.files_processed,
                              stats.symbols_added));
    co_return stats;
  }
  auto writes = co_await live_writes_.scoped_lock();
  worker_indexing_detail::LivePass live(*this, indexer);
  if (file_count == 0) {
    logger().info(fmt::format("Empty index detected, running full index for {}", parts_.repo_root.string()));
    IndexStats& stats = co_await indexer.full_index();
    logger().info(fmt::format("Full index completed: {} files processed, {} symbols added", stats.files_processed,
                              stats.symbols_added));
    // Every file, into an index that held none: nothing of an earlier pass is left.
    live.succeeded(true);
    co_return stats;
  }
  logger().info(fmt::format("Existing index found ({} files), running delta index for {}", file_count,
                            parts_.repo_root.string()));
  const auto started = std::chrono::steady_clock::now();
  IndexStats& stats = co_await indexer.delta_index();
  logger().info(fmt::format("Delta index completed: {} added, {} updated, {} deleted", stats.files_added,
                            stats.files_updated, stats.files_deleted));
  // A start that found nothing to change still completed a pass: the
  // status shows it rather than no pass at all.
  if (!stats.get_last_index_info()) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    stats.record_completion("delta", took.count(), 0, stats.errors);
  }
  live.succeeded();
  co_return stats;
}

rt::Awaitable<void> WorkerIndexing::_run_initial_index(std::optional<PassKind> retrying) {
  Indexer& indexer = *parts_.indexer;
  std::optional<std::string> failure;
  // A retry of a failed pass runs this again; its notices say which attempt
  // of which pass it is.
  const bool retry = retrying.has_value() && failures_.failure();
  const int attempt = retry ? failures_.failure()->attempts + 1 : 1;
  const PassKind reported = retry ? *retrying : PassKind::initial;
  // Only the start's own pass (or its retry) reports as the initial index.
  const bool as_initial = reported == PassKind::initial;
  try {
    // Counted from the start: no status reads "ready" while the watches are
    // placed ahead of the pass.
    co_await _start_indexing();
    PassKind ran = PassKind::initial;
    IndexStats stats =
        co_await rt::with_cleanup(_bring_index_up_to_date(false, &ran), finish_counter(this), std::chrono::seconds(5));
    _note_pass_success(ran);
    if (retry && !as_initial) {
      logger().info(fmt::format("The retry of the {} of {} succeeded (attempt {})", pass_name(reported),
                                parts_.repo_root.string(), attempt));
    }
    if (as_initial) {
      kit::Json status = kit::Json::object();
      status["type"] = "initial_index_complete";
      status["files_processed"] = stats.files_processed;
      status["files_added"] = stats.files_added;
      status["files_updated"] = stats.files_updated;
      status["files_deleted"] = stats.files_deleted;
      status["symbols_added"] = stats.symbols_added;
      if (attempt > 1) status["attempt"] = attempt;
      co_await _broadcast(std::move(status));
    }
    _spawn_follow_up(indexer.write_owed_report(), "report refresh");
    _spawn_follow_up(_embed_new_symbols(), "symbol embedding");
    _spawn_follow_up(_resolve_ambiguous_edges_bg(), "edge resolution");
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().exception(fmt::format("{} failed: {}", retry ? "The retry of the " + std::string(pass_name(reported))
                                                          : std::string("Initial index"),
                                   e.what()));
    failure = e.what();
    _note_pass_failure(reported, std::nullopt, *failure, retry);
  }
  if (failure && as_initial) {
    kit::Json status = kit::Json::object();
    status["type"] = "initial_index_failed";
    status["error"] = *failure;
    if (attempt > 1) status["attempt"] = attempt;
    if (failures_.failure() && failures_.failure()->retry_at) {
      status["next_retry"] = kit::isoformat(*failures_.failure()->retry_at, false, false);
    }
    co_await _broadcast(std::move(status));
  }
  // Followed whatever the outcome: the watcher already runs, and a worker
  // that stopped following after one failure would stay stale until it is
  // restarted. While the failed state lasts, the delta loop leaves the index
  // to the pass's retries.
  if (stopping_) co_return;
  rt::Loop* loop = rt::Loop::current();
  if (!delta_check_task_.valid()) delta_check_task_ = loop->spawn(_delta_check_loop());
  if (hooks_.wiki_schedule_loop && !wiki_schedule_task_.valid()) {
    wiki_schedule_task_ = loop->spawn(hooks_.wiki_schedule_loop());
  }
}

}  // namespace zn
