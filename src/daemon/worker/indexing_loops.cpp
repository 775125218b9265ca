// The two periodic loops of a worker: the fallback delta check, which
// catches what the watcher missed, and the idle database optimisation.
#include <fmt/format.h>

#include "daemon/worker/indexing.hpp"
#include "daemon/worker/indexing_detail.hpp"
#include "kit/log.hpp"
#include "storage/repository/repository.hpp"

namespace zn {

using worker_indexing_detail::finish_counter;
using worker_indexing_detail::logger;

rt::Awaitable<void> WorkerIndexing::_delta_check_loop() {
  while (!shutdown_.is_set()) {
    // Named first: GCC 12 mishandles a co_await inside a condition.
    const bool shutting_down = co_await _sleep_or_shutdown(timings_.delta_check_interval_s);
    if (shutting_down) co_return;
    co_await _run_delta_check();
  }
}

rt::Awaitable<IndexStats> WorkerIndexing::_run_live_delta_pass(
    std::optional<std::vector<std::filesystem::path>> among) {
  Indexer& indexer = *parts_.indexer;
  co_await _start_indexing();
  auto pass = [&]() -> rt::Awaitable<IndexStats> {
    auto writes = co_await live_writes_.scoped_lock();
    worker_indexing_detail::LivePass live(*this, indexer);
    IndexStats& stats = co_await indexer.delta_index(std::move(among));
    live.succeeded();
    co_return stats;
  };
  co_return co_await rt::with_cleanup(pass(), finish_counter(this), std::chrono::seconds(5));
}

rt::Awaitable<void> WorkerIndexing::_run_delta_check() {
  // After a delta pass for a burst of file changes, if one runs: two passes
  // of one indexer never run side by side.
  auto delta_guard = co_await delta_pass_lock_.scoped_lock();
  if (!failures_.may_run(PassKind::delta)) {
    // The failed pass's retries bring the index up to date, or the user
    // does once they have stopped: a delta pass meanwhile would only fail
    // again, or take an incomplete pass's rows for done.
    logger().debug(
        fmt::format("Delta check of {} skipped: the {} failed", parts_.repo_root.string(), failures_.failure()->pass));
    co_return;
  }
  try {
    logger().debug(fmt::format("Running fallback delta check for {}", parts_.repo_root.string()));
    IndexStats stats = co_await _run_live_delta_pass();
    _note_pass_success(PassKind::delta);
    if (stats.files_added != 0 || stats.files_updated != 0 || stats.files_deleted != 0) {
      logger().info(fmt::format("Delta check found changes: {} added, {} updated, {} deleted", stats.files_added,
                                stats.files_updated, stats.files_deleted));
      _spawn_follow_up(_embed_new_symbols(), "symbol embedding");
      if (hooks_.maybe_trigger_wiki) {
        _spawn_follow_up(hooks_.maybe_trigger_wiki(std::nullopt, stats.files_added + stats.files_updated),
                         "wiki trigger");
      }
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().error(fmt::format("Delta check failed: {}", e.what()));
    _note_pass_failure(PassKind::delta, std::nullopt, e.what());
  }
}

void WorkerIndexing::start_optimization_loop() {
  rt::Loop* loop = rt::Loop::current();
  if (loop == nullptr) throw std::runtime_error("no running event loop");
  if (!optimization_task_.valid()) optimization_task_ = loop->spawn(_background_optimization_loop());
}

rt::Awaitable<void> WorkerIndexing::_background_optimization_loop() {
  while (!shutdown_.is_set()) {
    const bool shutting_down = co_await _sleep_or_shutdown(timings_.optimization_tick_s);
    if (shutting_down) co_return;
    co_await _optimization_tick();
  }
}

rt::Awaitable<void> WorkerIndexing::_optimization_tick() {
  const double last_activity = hooks_.last_activity_time ? hooks_.last_activity_time() : 0.0;
  if (_now() - last_activity < timings_.idle_timeout_s) co_return;
  if (_now() - last_optimization_time_ < timings_.min_optimization_interval_s) co_return;
  int64_t active = 0;
  if (hooks_.active_requests) active = co_await hooks_.active_requests();
  if (active > 0) {
    logger().debug(fmt::format("Deferring optimization: {} active requests", active));
    co_return;
  }
  {
    auto guard = co_await indexing_lock_.scoped_lock();
    if (indexing_in_progress_ > 0) {
      logger().debug(fmt::format("Deferring optimization: indexing in progress ({})", indexing_in_progress_));
      co_return;
    }
  }
  // No suspension between the last test and the optimisation: no request or
  // pass of this worker can begin in between.
  try {
    logger().debug(fmt::format("Running background optimization for {}", parts_.repo_root.string()));
    OptimizationTimings timings = parts_.repository->run_optimization();
    last_optimization_time_ = _now();
    logger().info(fmt::format("Background optimization completed in {:.2f}ms (ANALYZE={:.2f}ms)", timings.total_ms,
                              timings.analyze_ms));
  } catch (const std::exception& e) {
    logger().error(fmt::format("Background optimization failed: {}", e.what()));
  }
}

}  // namespace zn
