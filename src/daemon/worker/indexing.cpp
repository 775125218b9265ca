// The worker's indexing component: construction, the indexing counter, the
// tracked background tasks, the shutdown-aware pause and the stop sequence.
#include "daemon/worker/indexing.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "config/config.hpp"
#include "daemon/worker/indexing_detail.hpp"
#include "kit/datetime.hpp"
#include "kit/files.hpp"
#include "kit/indexfolder.hpp"
#include "kit/log.hpp"
#include "storage/repository/repository.hpp"

namespace zn {

namespace worker_indexing_detail {

std::string exception_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

rt::Awaitable<void> finish_counter(WorkerIndexing* self) { co_await self->_finish_indexing(); }

}  // namespace worker_indexing_detail

using worker_indexing_detail::logger;

WorkerTimings WorkerTimings::from_config(const config::Config& config) {
  WorkerTimings timings;
  // A negative value is a mistake in the file, not a wish for no wait.
  if (auto v = config.index.debounce_ms.value(); v >= 0) timings.debounce_ms = v;
  if (auto v = config.index.syntax_retry_delay_s.value(); v >= 0) timings.syntax_retry_delay_s = v;
  if (auto v = config.index.delta_check_interval_s.value(); v > 0) timings.delta_check_interval_s = v;
  if (auto v = config.daemon.background_optimization_idle_s.value(); v >= 0) timings.idle_timeout_s = v;
  return timings;
}

WorkerIndexing::WorkerIndexing(WorkerIndexingParts parts, WorkerTimings timings, WorkerIndexingHooks hooks)
    : parts_(std::move(parts)),
      timings_(timings),
      hooks_(std::move(hooks)),
      failures_(RetryPolicy{timings.pass_retry_first_s, timings.pass_retry_factor, timings.pass_attempts}) {
  indexing_idle_.set();
  if (parts_.repository == nullptr || parts_.indexer == nullptr || parts_.treesitter_engine == nullptr) {
    throw std::invalid_argument("WorkerIndexing needs a repository, an indexer and a syntax engine");
  }
  // A change that binds many dependent files commits in several
  // transactions (Indexer::index_file): meanwhile the live index is in a
  // pass as any other, under the marker, and a failure leaves it
  // incomplete, to be rebuilt by the retry.
  Indexer::SpanningWriteHooks spanning;
  spanning.begin = [this] { _begin_live_pass(); };
  spanning.end = [this](bool finished, const std::string& failure) {
    _end_live_pass(finished);
    if (!finished && !stopping_) {
      _note_pass_failure(PassKind::burst, std::nullopt,
                         failure.empty() ? std::string("the binding of dependent files stopped") : failure);
    }
  };
  parts_.indexer->set_spanning_write_hooks(std::move(spanning));
}

WorkerIndexing::~WorkerIndexing() {
  parts_.indexer->set_spanning_write_hooks({});
  // stop() is the orderly way out; this only makes sure no watcher thread
  // outlives the object.
  if (dirwatch_) dirwatch_->stop();
}

double WorkerIndexing::_now() const {
  if (hooks_.wall_clock) return hooks_.wall_clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

rt::Awaitable<int64_t> WorkerIndexing::indexing_in_progress() {
  auto guard = co_await indexing_lock_.scoped_lock();
  co_return indexing_in_progress_;
}

rt::Awaitable<int64_t> WorkerIndexing::index_passes_in_progress() {
  auto guard = co_await indexing_lock_.scoped_lock();
  co_return std::max<int64_t>(0, indexing_in_progress_ - wiki_builds_in_progress_);
}

rt::Awaitable<void> WorkerIndexing::_start_indexing(Job job) {
  auto guard = co_await indexing_lock_.scoped_lock();
  ++indexing_in_progress_;
  ++work_changes_;
  indexing_idle_.clear();
  if (job == Job::wiki_build && ++wiki_builds_in_progress_ == 1) {
    wiki_builds_over_.clear();
    yield_to_wiki_.store(true);
  }
}

rt::Awaitable<void> WorkerIndexing::_finish_indexing(Job job) {
  bool idle = false;
  {
    auto guard = co_await indexing_lock_.scoped_lock();
    indexing_in_progress_ = std::max<int64_t>(0, indexing_in_progress_ - 1);
    ++work_changes_;
    if (job == Job::wiki_build) {
      wiki_builds_in_progress_ = std::max<int64_t>(0, wiki_builds_in_progress_ - 1);
      if (wiki_builds_in_progress_ == 0) {
        // A pass that stopped for the build waits for this (see _embed_new_symbols).
        yield_to_wiki_.store(false);
        wiki_builds_over_.set();
      }
    }
    idle = indexing_in_progress_ == 0;
    if (idle) indexing_idle_.set();
  }
  // The index is ready again: what the busy walks order by and pattern search
  // ranks from is read now, off the loop, rather than by the first agent call
  // that needs it.
  if (idle && !stopping_ && parts_.repository != nullptr) {
    _spawn_follow_up(_prewarm_navigation(), "navigation prewarm");
  }
}

rt::Awaitable<void> WorkerIndexing::_prewarm_navigation() {
  Repository* repository = parts_.repository;
  try {
    auto work = [repository] { repository->prewarm_navigation(); };
    co_await rt::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().debug(fmt::format("navigation prewarm failed: {}", e.what()));
  }
}

namespace {

// Removes the task's entry however the task ends (a destructor, so that a
// cancellation removes it too).
struct BgTaskEntry {
  std::map<uint64_t, rt::Task<void>>* tasks;
  uint64_t id;
  ~BgTaskEntry() { tasks->erase(id); }
};

rt::Awaitable<void> tracked(std::map<uint64_t, rt::Task<void>>* tasks, uint64_t id, rt::Awaitable<void> coro) {
  BgTaskEntry entry{tasks, id};
  co_await std::move(coro);
}

}  // namespace

rt::TaskHandle WorkerIndexing::_spawn_bg_task(rt::Awaitable<void> coro, std::optional<std::string> /*name*/) {
  rt::Loop* loop = rt::Loop::current();
  if (loop == nullptr) throw std::runtime_error("no running event loop");
  const uint64_t id = next_bg_id_++;
  auto task = loop->spawn(tracked(&bg_tasks_, id, std::move(coro)));
  bg_tasks_.emplace(id, task);
  return task;
}

void WorkerIndexing::_spawn_follow_up(rt::Awaitable<void> coro, const char* what) {
  try {
    _spawn_bg_task(std::move(coro));
  } catch (const std::runtime_error& e) {
    logger().debug(fmt::format("Could not start {}: {}", what, e.what()));
  }
}

rt::Awaitable<bool> WorkerIndexing::_sleep_or_shutdown(double seconds) {
  if (hooks_.sleep_or_shutdown) co_return co_await hooks_.sleep_or_shutdown(seconds);
  if (shutdown_.is_set()) co_return true;
  try {
    co_await rt::wait_for(shutdown_.wait(), std::chrono::duration_cast<rt::Duration>(
                                                std::chrono::duration<double>(std::max(0.0, seconds))));
  } catch (const rt::TimeoutError&) {
  }
  co_return shutdown_.is_set();
}

rt::Awaitable<void> WorkerIndexing::_broadcast(kit::Json status) {
  if (hooks_.broadcast_status) co_await hooks_.broadcast_status(std::move(status));
}

std::filesystem::path WorkerIndexing::_pass_marker_path(const std::filesystem::path& data_dir) {
  return data_dir / "index.db.pass-incomplete";
}

bool WorkerIndexing::_interrupted_pass_found() const {
  return kit::index_file_kind(_pass_marker_path(parts_.data_dir)) != kit::EntryKind::kMissing;
}

void WorkerIndexing::_begin_live_pass() {
  ++work_changes_;
  if (live_passes_++ > 0) return;
  if (_interrupted_pass_found()) return;  // left by an earlier failure: keep it
  kit::BeneathWriteOptions options;
  options.atomic.fsync_dir = true;  // the marker must be on disk before the first row is
  // Beneath the root: a folder swapped for a link fails the pass here,
  // before it writes anything, with the folder's refusal as its reason.
  try {
    kit::write_index_file(_pass_marker_path(parts_.data_dir), "", options);
  } catch (...) {
    --live_passes_;
    throw;
  }
}

void WorkerIndexing::_end_live_pass(bool succeeded, bool whole) {
  ++work_changes_;
  // What the status says of an earlier failure is the failed state's to
  // say (a pass that does not cover the failed one leaves it held back).
  if (!succeeded) failures_.rows_incomplete();
  // A pass that wrote every file, alone, leaves no row of an earlier one:
  // what a failed or killed pass left is gone.
  if (succeeded && whole && live_passes_ == 1) failures_.rows_complete();
  if (--live_passes_ > 0 || failures_.index_incomplete()) return;
  kit::remove_index_file(_pass_marker_path(parts_.data_dir));
}

// ---- failed passes ------------------------------------------------------------------

void WorkerIndexing::_note_pass_failure(PassKind kind, const std::optional<std::vector<std::filesystem::path>>& paths,
                                        const std::string& reason, bool retry) {
  const PassFailureState::Noted noted = failures_.failed(kind, paths, reason, _now(), retry);
  if (!noted.counted) {
    // A smaller pass than the one that failed: it neither counts an attempt
    // nor moves the retry.
    logger().warning(fmt::format("The {} of {} failed while the {} is owed; not counted as its attempt: {}",
                                 pass_name(kind), parts_.repo_root.string(), failures_.failure()->pass, reason));
    return;
  }
  const PassFailure& failure = *failures_.failure();
  if (retry_task_.valid() && !retry_task_.done()) retry_task_.cancel();
  retry_task_ = {};
  if (noted.retry_delay_s && !stopping_) {
    if (rt::Loop* loop = rt::Loop::current()) retry_task_ = loop->spawn(_retry_failed_pass(*noted.retry_delay_s));
    logger().warning(fmt::format("The {} of {} failed (attempt {} of {}); trying again in {:.0f} s: {}", failure.pass,
                                 parts_.repo_root.string(), failure.attempts, timings_.pass_attempts,
                                 *noted.retry_delay_s, reason));
  } else {
    logger().error(fmt::format(
        "The {} of {} failed {} times in a row; not trying again until a rebuild or a restart of the worker: {}",
        failure.pass, parts_.repo_root.string(), failure.attempts, reason));
  }
}

void WorkerIndexing::_note_pass_success(PassKind kind, const std::optional<std::vector<std::filesystem::path>>& paths) {
  const std::optional<PassFailure> before = failures_.failure();
  // A pass that does not cover the failed one (or a delta pass over an index
  // that a failed pass left incomplete) leaves the failed state as it is.
  if (!failures_.succeeded(kind, paths)) return;
  logger().info(fmt::format("The index of {} is complete again after {} failed attempt(s) of the {}",
                            parts_.repo_root.string(), before->attempts, before->pass));
  last_reindex_error_.reset();
  // The retry task only waits and then starts the pass as the indexing task,
  // so this never runs on it.
  if (retry_task_.valid() && !retry_task_.done()) retry_task_.cancel();
}

rt::Awaitable<void> WorkerIndexing::_retry_failed_pass(double delay_s) {
  const bool shutting_down = co_await _sleep_or_shutdown(delay_s);
  if (shutting_down || stopping_) co_return;
  // One indexing task at a time: a rebuild or a pass a user started
  // meanwhile ends first (and, succeeding, may have ended the failed
  // state); the test is made again each time the lock is taken.
  auto indexer_guard = co_await indexer_lock_.scoped_lock();
  while (indexer_task_running()) {
    const rt::Task<void> running = indexer_task_;
    indexer_guard.unlock();
    try {
      co_await running.join();
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
    }
    indexer_guard = co_await indexer_lock_.scoped_lock();
  }
  if (!failures_.failure() || stopping_) co_return;
  const RetryPlan plan = failures_.retry_plan();
  logger().info(fmt::format("Retrying the {} of {} (attempt {}){}", pass_name(plan.retried), parts_.repo_root.string(),
                            failures_.failure()->attempts + 1,
                            plan.runs != plan.retried && plan.runs == PassKind::rebuild
                                ? " as a rebuild: the index is incomplete"
                                : ""));
  // Run as what it retries, so that it reports as that: the start's pass
  // rebuilds by itself when the index is incomplete.
  switch (plan.retried) {
    case PassKind::rebuild:
    case PassKind::rebuild_paths:
      _start_reindex(true, plan.paths, plan.retried);
      break;
    case PassKind::reindex:
      _start_reindex(plan.runs == PassKind::rebuild, std::nullopt, plan.retried);
      break;
    default:
      indexer_task_ = rt::Loop::current()->spawn(_run_initial_index(plan.retried));
      break;
  }
}

kit::Json WorkerIndexing::failure_report() const { return failures_.report(_now()); }

namespace {

// Cancels a task and waits for its end, absorbing only its cancellation.
rt::Awaitable<void> cancel_and_await(rt::Task<void>& task) {
  if (!task.valid()) co_return;
  task.cancel();
  try {
    co_await task.join();
  } catch (const std::exception& e) {
    if (!rt::is_cancellation(e)) throw;
  }
}

}  // namespace

rt::Awaitable<void> WorkerIndexing::stop() {
  stopping_ = true;
  stop_blocking_.store(true, std::memory_order_relaxed);
  // An embedding request in flight to a service that hangs would hold the
  // stop for its time-outs and retries (minutes): it ends now.
  if (parts_.embedding_engine != nullptr) parts_.embedding_engine->cancel_requests();
  shutdown_.set();
  std::exception_ptr first_failure;
  auto step = [&](const char* what, auto&& fn) -> rt::Awaitable<void> {
    try {
      co_await fn();
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      logger().error(fmt::format("Worker stop: {} failed: {}", what, e.what()));
      if (!first_failure) first_failure = std::current_exception();
    }
  };
  auto stop_watcher = [this]() -> rt::Awaitable<void> {
    if (dirwatch_) {
      auto watcher = std::move(dirwatch_);
      watcher->stop();
    }
    // One placed ahead that the initial index never attached to: its walk
    // is awaited to its end, then its watcher stopped.
    if (placing_dirwatch_.valid()) {
      const rt::Task<std::shared_ptr<PlacedDirwatch>> placing = std::exchange(placing_dirwatch_, {});
      std::shared_ptr<PlacedDirwatch> placed = co_await placing.join();
      if (placed->watcher) placed->watcher->stop();
    }
  };
  co_await step("file watcher", stop_watcher);
  auto stop_delta = [this]() -> rt::Awaitable<void> {
    co_await cancel_and_await(delta_check_task_);
    delta_check_task_ = {};
  };
  co_await step("delta check loop", stop_delta);
  auto stop_optimization = [this]() -> rt::Awaitable<void> {
    co_await cancel_and_await(optimization_task_);
    optimization_task_ = {};
  };
  co_await step("optimization loop", stop_optimization);
  auto stop_wiki = [this]() -> rt::Awaitable<void> {
    co_await cancel_and_await(wiki_schedule_task_);
    wiki_schedule_task_ = {};
  };
  co_await step("wiki schedule loop", stop_wiki);
  auto stop_retries = [this]() -> rt::Awaitable<void> {
    {
      auto guard = co_await syntax_retry_lock_.scoped_lock();
      for (auto& [path, task] : syntax_retry_queue_) task.cancel();
      syntax_retry_queue_.clear();
    }
    // A retry past its delay may be indexing right now: it must end before
    // the worker releases the indexer.
    auto firing = firing_retries_;
    for (const auto& task : firing) co_await cancel_and_await(*task);
  };
  co_await step("syntax retries", stop_retries);
  auto stop_retry = [this]() -> rt::Awaitable<void> {
    co_await cancel_and_await(retry_task_);
    retry_task_ = {};
    co_await cancel_and_await(queued_reindex_task_);
    queued_reindex_task_ = {};
  };
  co_await step("pass retry", stop_retry);
  auto stop_embedding_resume = [this]() -> rt::Awaitable<void> {
    co_await cancel_and_await(embedding_resume_task_);
    embedding_resume_task_ = {};
  };
  co_await step("embedding resume", stop_embedding_resume);
  auto stop_indexer = [this]() -> rt::Awaitable<void> { co_await cancel_and_await(indexer_task_); };
  co_await step("indexing task", stop_indexer);
  auto stop_bg = [this]() -> rt::Awaitable<void> {
    // Tasks spawned while these end (a follow-up of a batch being cancelled)
    // are taken in the next round.
    while (!bg_tasks_.empty()) {
      std::vector<rt::Task<void>> running;
      for (auto& [id, task] : bg_tasks_) {
        if (!task.done()) running.push_back(task);
      }
      for (auto& task : running) task.cancel();
      for (auto& task : running) co_await cancel_and_await(task);
      std::erase_if(bg_tasks_, [](const auto& entry) { return entry.second.done(); });
      if (running.empty()) break;
    }
    bg_tasks_.clear();
  };
  co_await step("background tasks", stop_bg);
  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace zn
