// The file watcher's road into the index: debounced events join a queue that
// one tracked task drains; the changed files of a batch are put to
// discovery together, and only those it finds enter the index (the others
// lose any rows they had); a changed file is parsed on its own first and,
// when the parse reports errors, indexed once after the syntax-retry delay
// instead of now; a burst of events goes through one delta pass, and a
// changed ignore file is followed by a delta pass over the whole tree.
#include <fmt/format.h>

#include "daemon/worker/indexing.hpp"
#include "daemon/worker/indexing_detail.hpp"
#include "engines/treesitter/treesitter.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/files.hpp"
#include "kit/log.hpp"
#include "kit/text.hpp"
#include "storage/repository/repository.hpp"
#include "workers/reportwright/reportwright.hpp"

namespace zn {

using worker_indexing_detail::finish_counter;
using worker_indexing_detail::logger;

void worker_indexing_detail::DirwatchSink::events(std::vector<FileEvent> events) {
  if (on_events_) {
    on_events_(std::move(events));
    return;
  }
  held_.emplace_back(std::move(events));
}

void worker_indexing_detail::DirwatchSink::gap(WatchGap gap, const std::string& detail) {
  if (on_gap_) {
    on_gap_(gap, detail);
    return;
  }
  held_.emplace_back(Gap{gap, detail});
}

void worker_indexing_detail::DirwatchSink::attach(FileEventCallback on_events, WatchGapCallback on_gap) {
  on_events_ = std::move(on_events);
  on_gap_ = std::move(on_gap);
  for (auto& item : std::exchange(held_, {})) {
    if (auto* events = std::get_if<std::vector<FileEvent>>(&item)) {
      on_events_(std::move(*events));
    } else {
      const Gap& gap = std::get<Gap>(item);
      on_gap_(gap.gap, gap.detail);
    }
  }
}

rt::Awaitable<std::shared_ptr<PlacedDirwatch>> WorkerIndexing::place_dirwatch(std::filesystem::path root,
                                                                              int64_t debounce_ms) {
  rt::Loop* loop = rt::Loop::current();
  auto placed = std::make_shared<PlacedDirwatch>();
  auto sink = std::make_shared<worker_indexing_detail::DirwatchSink>();
  placed->sink = sink;
  placed->watcher = std::make_unique<FileWatcher>(
      std::move(root), [sink](std::vector<FileEvent> events) { sink->events(std::move(events)); }, debounce_ms);
  placed->watcher->set_gap_callback([sink](WatchGap gap, const std::string& detail) { sink->gap(gap, detail); });
  std::optional<std::string> failure;
  // The walk is awaited to its end even when the caller is cancelled
  // meanwhile, so the watcher outlives it.
  auto place = [w = placed->watcher.get(), loop, &failure] {
    try {
      w->start(loop);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  };
  co_await rt::run_blocking(std::move(place));
  if (failure) {
    placed->watcher.reset();
    placed->failure = std::move(failure);
  }
  co_return placed;
}

void WorkerIndexing::adopt_dirwatch(rt::Task<std::shared_ptr<PlacedDirwatch>> placing) {
  placing_dirwatch_ = std::move(placing);
}

std::string WorkerIndexing::watch_limit_reason(const std::string& detail) {
  return fmt::format(
      "the system's inotify watch limit was reached ({}); raise fs.inotify.max_user_watches or "
      "fs.inotify.max_user_instances and restart the worker to watch again",
      detail);
}

std::optional<std::string> WorkerIndexing::watcher_stopped() const {
  if (watcher_stopped_) return watcher_stopped_;
  // The limit met while the watches were placed: the watcher runs without any.
  if (dirwatch_ && dirwatch_->degraded()) return watch_limit_reason("no directory is watched");
  return std::nullopt;
}

rt::Awaitable<void> WorkerIndexing::_start_dirwatch() {
  if (dirwatch_ || stopping_) co_return;
  std::shared_ptr<PlacedDirwatch> placed;
  if (placing_dirwatch_.valid()) {
    const rt::Task<std::shared_ptr<PlacedDirwatch>> placing = std::exchange(placing_dirwatch_, {});
    placed = co_await placing.join();
  } else {
    placed = co_await place_dirwatch(parts_.repo_root, timings_.debounce_ms);
  }
  if (placed->failure) {
    logger().error(fmt::format("Failed to start file watcher: {}", *placed->failure));
    watcher_stopped_ = *placed->failure;
    co_return;
  }
  // A stop that came during the walk found no watcher to end: this one ends
  // here (with `placed`).
  if (stopping_) co_return;
  placed->sink->attach([this](std::vector<FileEvent> events) { _on_file_events(std::move(events)); },
                       [this](WatchGap gap, const std::string& detail) { _on_watch_gap(gap, detail); });
  dirwatch_ = std::move(placed->watcher);
  logger().info(fmt::format("File watcher started for {}", parts_.repo_root.string()));
}

void WorkerIndexing::_on_file_events(std::vector<FileEvent> events) {
  if (stopping_) return;
  for (FileEvent& event : events) queued_events_.push_back(std::move(event));
  if (awaiting_quiet_ && _watcher_pending() == 0) watcher_quiet_.set();
  if (draining_events_) return;
  draining_events_ = true;
  try {
    _spawn_bg_task(_drain_file_events());
  } catch (const std::runtime_error&) {
    // No loop runs any more: the events are dropped with the worker.
    draining_events_ = false;
    queued_events_.clear();
  }
}

// The watcher hands over each path on its own once it has been quiet for the
// debounce window, so a checkout of hundreds of files arrives as hundreds of
// events over the time the checkout took. Taken one by one, each would cost
// a syntax check, a single-file pass and its own follow-up work; a delta pass
// does the same files on the streaming pipeline's threads in a fraction of
// that. So when the events taken and those the watcher still holds are more
// than the delta streaming threshold, the drain waits until the watcher holds
// none (every path of the burst quiet, so no file is read while it is being
// written), then indexes the lot through one delta pass.
rt::Awaitable<void> WorkerIndexing::_drain_file_events() {
  struct Done {
    bool* flag;
    ~Done() { *flag = false; }
  } done{&draining_events_};
  while (!stopping_ && !queued_events_.empty()) {
    // Events of the same moment (the watcher delivers every path that has
    // become quiet in one sweep) join the queue before it is taken.
    co_await rt::yield_to_loop();
    // A pass writing the live index takes its changes once it has ended:
    // they are taken then, together (see live_writes_).
    if (live_writes_.locked()) {
      auto wait = co_await live_writes_.scoped_lock();
      wait.unlock();
      if (stopping_) break;
    }
    const int64_t threshold = parts_.indexer->delta_streaming_threshold();
    // The burst's delta pass waits for any other pass over the live index
    // (live_writes_), so it may be chosen whatever else runs: after a first
    // pass that the changes waited for, beside a rebuild building its own
    // index, or a wiki build (which only reads, for minutes with a chat
    // model), a checkout does not go down the per-file road.
    bool burst = static_cast<int64_t>(queued_events_.size() + _watcher_pending()) > threshold;
    if (burst) co_await _await_quiet_watcher();
    std::vector<FileEvent> batch(std::make_move_iterator(queued_events_.begin()),
                                 std::make_move_iterator(queued_events_.end()));
    queued_events_.clear();
    if (batch.empty() || stopping_) continue;
    // What reaches the live index while a rebuild builds its own may be
    // missing from what the rebuild swaps in: it is judged again after.
    if (staging_builds_ > 0) {
      for (const FileEvent& event : batch) {
        changed_during_rebuild_.insert(event.path);
        if (event.old_path) changed_during_rebuild_.insert(*event.old_path);
      }
      if (changed_during_rebuild_.size() > 20000) whole_tree_changed_during_rebuild_ = true;
    }
    if (burst) {
      co_await _index_burst(std::move(batch));
    } else {
      co_await _process_file_events(std::move(batch));
    }
  }
}

size_t WorkerIndexing::_watcher_pending() const { return dirwatch_ ? dirwatch_->handler().pending_count() : 0; }

rt::Awaitable<void> WorkerIndexing::_await_quiet_watcher() {
  // Bounded: a path that never stays quiet must not hold the others back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * timings_.debounce_ms + 1000);
  while (!stopping_ && _watcher_pending() > 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= rt::Duration::zero()) break;
    watcher_quiet_.clear();
    awaiting_quiet_ = true;
    struct Done {
      bool* flag;
      ~Done() { *flag = false; }
    } done{&awaiting_quiet_};
    try {
      co_await rt::wait_for(watcher_quiet_.wait(), std::chrono::duration_cast<rt::Duration>(left));
    } catch (const rt::TimeoutError&) {
      break;
    }
  }
}

namespace {

// The paths a burst's pass needs to judge (each event's path and a move's
// source), or none when it must look at the whole tree: a changed ignore
// file can bring in or drop files no event names.
std::optional<std::vector<std::filesystem::path>> burst_scope(const std::vector<FileEvent>& events) {
  std::vector<std::filesystem::path> paths;
  size_t bytes = 0;
  auto add = [&](const std::filesystem::path& path) {
    if (path.filename() == ".gitignore") return false;
    bytes += path.native().size() + 16;
    paths.push_back(path);
    return bytes <= MOST_NAMED_PATH_BYTES;
  };
  for (const FileEvent& event : events) {
    if (!add(event.path)) return std::nullopt;
    if (event.old_path && !add(*event.old_path)) return std::nullopt;
  }
  return paths;
}

}  // namespace

rt::Awaitable<void> WorkerIndexing::_index_burst(std::vector<FileEvent> events) {
  logger().info(fmt::format("{} file changes at once: indexing them through a delta pass", events.size()));
  std::vector<std::string> changed_files;
  for (const FileEvent& event : events) {
    if (event.event_type != FileEventType::DELETED && Indexer::is_supported(event.path)) {
      changed_files.push_back(event.path.string());
    }
  }
  auto delta_guard = co_await delta_pass_lock_.scoped_lock();
  if (!failures_.may_run(PassKind::burst)) {
    // A pass has failed: its retry brings the whole index up to date, and a
    // delta pass now would fail again or take an incomplete pass's rows for
    // done. The changes take the per-file road meanwhile.
    delta_guard.unlock();
    co_await _process_file_events(std::move(events));
    co_return;
  }
  const std::optional<std::vector<std::filesystem::path>> scope = burst_scope(events);
  bool indexed = false;
  try {
    // Only the burst's paths: the watcher saw every change of the files it
    // names, and a gap it reports gets a pass over the whole tree of its own.
    IndexStats stats = co_await _run_live_delta_pass(scope);
    logger().info(fmt::format("Delta pass for the file changes: {} added, {} updated, {} deleted", stats.files_added,
                              stats.files_updated, stats.files_deleted));
    indexed = true;
    _note_pass_success(scope ? PassKind::burst : PassKind::delta, scope);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().error(fmt::format("Delta pass for the file changes failed: {}", e.what()));
    _note_pass_failure(PassKind::burst, scope, e.what());
  }
  delta_guard.unlock();
  if (!indexed) {
    // The events are not lost: the per-file road takes them.
    co_await _process_file_events(std::move(events));
    co_return;
  }
  if (changed_files.empty()) co_return;
  _spawn_follow_up(_embed_new_symbols(), "symbol embedding");
  _spawn_follow_up(_resolve_ambiguous_edges_bg(), "edge resolution");
  if (hooks_.maybe_trigger_wiki)
    _spawn_follow_up(hooks_.maybe_trigger_wiki(changed_files, std::nullopt), "wiki trigger");
  // The delta pass refreshed the report itself.
}

void WorkerIndexing::_on_watch_gap(WatchGap gap, const std::string& detail) {
  if (stopping_) return;
  if (gap == WatchGap::kWatchLimit) watcher_stopped_ = watch_limit_reason(detail);
  if (awaiting_quiet_ && _watcher_pending() == 0) watcher_quiet_.set();
  if (staging_builds_ > 0) whole_tree_changed_during_rebuild_ = true;
  logger().info(fmt::format("File watcher may have missed changes ({}); running a delta pass", detail));
  _spawn_follow_up(_run_delta_check(), "delta pass after a watcher gap");
}

rt::Awaitable<std::optional<std::set<std::filesystem::path>>> WorkerIndexing::_discoverable(
    std::vector<std::filesystem::path> paths) {
  if (paths.empty()) co_return std::set<std::filesystem::path>();
  Indexer* indexer = parts_.indexer;
  std::optional<std::string> failure;
  auto judge = [indexer, &paths, &failure]() -> std::set<std::filesystem::path> {
    try {
      std::vector<std::filesystem::path> found = indexer->discoverable(paths);
      return std::set<std::filesystem::path>(found.begin(), found.end());
    } catch (const std::exception& e) {
      failure = e.what();
      return {};
    }
  };
  std::set<std::filesystem::path> found = co_await rt::run_blocking(std::move(judge));
  if (failure) {
    logger().warning(
        fmt::format("Could not tell which of {} changed files the index takes ({}): they wait for the "
                    "next delta check",
                    paths.size(), *failure));
    co_return std::nullopt;
  }
  co_return found;
}

rt::Awaitable<void> WorkerIndexing::_leave_out(std::filesystem::path file_path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(file_path, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
      !std::filesystem::is_symlink(status)) {
    co_await _leave_out_irregular(std::move(file_path));
    co_return;
  }
  co_await _cancel_syntax_retry(file_path);
  try {
    if (co_await parts_.indexer->delete_file(file_path)) {
      logger().debug(fmt::format("Left out of the index, as discovery leaves it out: {}", file_path.string()));
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().warning(fmt::format("Error removing {} from the index: {}", file_path.string(), e.what()));
  }
}

rt::Awaitable<void> WorkerIndexing::_process_file_events(std::vector<FileEvent> events) {
  if (stopping_) co_return;
  Indexer& indexer = *parts_.indexer;
  // After any pass writing the live index (which waits for this batch in
  // turn).
  auto writes = co_await live_writes_.scoped_lock();
  if (stopping_) co_return;
  co_await _start_indexing();
  std::vector<std::string> changed_files;
  // A changed ignore file can bring in or drop files that no event names.
  bool rules_changed = false;
  auto batch = [&]() -> rt::Awaitable<void> {
    // What enters the index here is what a pass's discovery would find:
    // the batch's changed files are put to it together, once.
    std::vector<std::filesystem::path> changed;
    for (const FileEvent& event : events) {
      if (event.path.filename() == ".gitignore" || (event.old_path && event.old_path->filename() == ".gitignore")) {
        rules_changed = true;
      }
      if (event.event_type != FileEventType::DELETED && Indexer::is_supported(event.path)) {
        changed.push_back(event.path);
      }
    }
    const std::optional<std::set<std::filesystem::path>> discovered = co_await _discoverable(changed);
    for (const FileEvent& event : events) {
      const std::filesystem::path& file_path = event.path;
      if (!Indexer::is_supported(file_path)) {
        // An editor's save by rename: the temporary name has no language,
        // the destination does, and is judged below as a move.
        continue;
      }
      switch (event.event_type) {
        case FileEventType::DELETED:
          irregular_warned_.erase(file_path);
          try {
            co_await indexer.delete_file(file_path);
            logger().debug(fmt::format("File deleted from index: {}", file_path.string()));
          } catch (const std::exception& e) {
            if (rt::is_cancellation(e)) throw;
            // One file's failure does not cost the rest of the batch.
            logger().warning(fmt::format("Error removing {} from the index: {}", file_path.string(), e.what()));
          }
          break;
        case FileEventType::MOVED:
          if (event.old_path && Indexer::is_supported(*event.old_path)) {
            try {
              co_await indexer.delete_file(*event.old_path);
            } catch (const std::exception& e) {
              if (rt::is_cancellation(e)) throw;
              logger().warning(fmt::format("Error removing {} from the index: {}", event.old_path->string(), e.what()));
            }
          }
          [[fallthrough]];
        case FileEventType::CREATED:
        case FileEventType::MODIFIED:
          if (!discovered) break;  // judged by the next delta check
          if (discovered->count(file_path) == 0) {
            // Ignored, skipped, of a language not indexed, or no regular
            // file: a pass would not find it, so rows it had go.
            co_await _leave_out(file_path);
            break;
          }
          co_await _index_with_syntax_retry(file_path);
          changed_files.push_back(file_path.string());
          break;
      }
    }
  };
  co_await rt::with_cleanup(batch(), finish_counter(this), std::chrono::seconds(5));
  writes.unlock();
  if (rules_changed) {
    logger().info("An ignore file changed: a delta pass judges the whole tree again");
    _spawn_follow_up(_run_delta_check(), "delta pass after an ignore file changed");
  }
  if (changed_files.empty()) co_return;
  _spawn_follow_up(_embed_new_symbols(), "symbol embedding");
  _spawn_follow_up(_resolve_ambiguous_edges_bg(), "edge resolution");
  if (hooks_.maybe_trigger_wiki)
    _spawn_follow_up(hooks_.maybe_trigger_wiki(changed_files, std::nullopt), "wiki trigger");
  _spawn_follow_up(_refresh_report_bg(), "report refresh");
}

rt::Awaitable<void> WorkerIndexing::_index_with_syntax_retry(std::filesystem::path file_path) {
  Indexer& indexer = *parts_.indexer;
  TreeSitterEngine& engine = *parts_.treesitter_engine;
  bool index_now = false;
  bool irregular = false;
  try {
    // The check reads the file as the indexer will: not through a link, a
    // regular file only, within the size cap. What is no regular file is
    // left out here, as discovery leaves it out; a link or a file above the
    // cap is left to the indexer, whose refusal also removes stale rows.
    std::optional<std::string> content;
    try {
      content = kit::read_file_nofollow(file_path, indexer.max_file_bytes());
    } catch (const OsError& e) {
      const std::filesystem::file_status status = std::filesystem::symlink_status(file_path);
      if (!std::filesystem::exists(status)) co_return;  // gone again
      // A socket (or a device without its driver) cannot even be opened.
      if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_symlink(status)) {
        irregular = true;
      } else {
        throw;
      }
    } catch (const kit::NotRegularFileError&) {
      irregular = true;
    } catch (const std::system_error&) {
      index_now = true;  // a link: the indexer refuses it
    } catch (const kit::FileTooLargeError&) {
      index_now = true;
    }
    if (content) {
      irregular_warned_.erase(file_path);
      auto language = Indexer::get_language(file_path);
      if (!language) co_return;
      const std::string text = kit::decode_utf8_replace(*content);
      ParseResult parsed = engine.parse_content(text, *language, file_path.string());
      if (!parsed.errors.empty()) {
        co_await _queue_syntax_retry(file_path);
        logger().debug(fmt::format("Syntax errors in {}, queued for retry", file_path.string()));
        co_return;
      }
      index_now = true;
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().warning(fmt::format("Error indexing {}: {}", file_path.string(), e.what()));
    co_return;
  }
  if (irregular) {
    co_await _leave_out_irregular(file_path);
    co_return;
  }
  if (!index_now) co_return;
  const bool indexed = co_await indexer.index_file(file_path);
  if (indexed) logger().debug(fmt::format("File indexed: {}", file_path.string()));
  co_await _cancel_syntax_retry(file_path);
}

rt::Awaitable<void> WorkerIndexing::_leave_out_irregular(std::filesystem::path file_path) {
  // A folder's own events are the watcher's; a folder is no file to index.
  std::error_code ec;
  if (std::filesystem::symlink_status(file_path, ec).type() == std::filesystem::file_type::directory) co_return;
  co_await _cancel_syntax_retry(file_path);
  // As a pass's discovery leaves it out: rows of a file that stood at the
  // path before go, and nothing is read (a FIFO would wait for a writer).
  try {
    co_await parts_.indexer->delete_file(file_path);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().warning(fmt::format("Error removing {} from the index: {}", file_path.string(), e.what()));
  }
  // Every write into a FIFO is an event of its own: one warning a path.
  if (irregular_warned_.size() >= kMostIrregularWarned) irregular_warned_.clear();
  if (irregular_warned_.insert(file_path).second) {
    logger().warning(fmt::format("{} is not a regular file: it is left out of the index", file_path.string()));
  }
}

rt::Awaitable<void> WorkerIndexing::_queue_syntax_retry(std::filesystem::path file_path) {
  std::string path_str = file_path.string();
  auto guard = co_await syntax_retry_lock_.scoped_lock();
  auto it = syntax_retry_queue_.find(path_str);
  if (it != syntax_retry_queue_.end()) it->second.cancel();
  syntax_retry_queue_[path_str] = rt::Loop::current()->spawn(_retry_index(path_str, file_path));
}

rt::Awaitable<void> WorkerIndexing::_retry_index(std::string path_str, std::filesystem::path file_path) {
  // The result is named first: GCC 12 mishandles a co_await inside a condition.
  const bool shutting_down = co_await _sleep_or_shutdown(timings_.syntax_retry_delay_s);
  if (shutting_down) co_return;
  {
    auto guard = co_await syntax_retry_lock_.scoped_lock();
    auto it = syntax_retry_queue_.find(path_str);
    if (it == syntax_retry_queue_.end()) co_return;  // replaced or cancelled meanwhile
    // From here on the retry is not in the queue; stop() still finds it.
    auto self = std::make_shared<rt::Task<void>>(it->second);
    syntax_retry_queue_.erase(it);
    firing_retries_.insert(self);
    struct Unregister {
      std::set<std::shared_ptr<rt::Task<void>>>* set;
      std::shared_ptr<rt::Task<void>> task;
      ~Unregister() { set->erase(task); }
    };
    guard.unlock();
    Unregister unregister{&firing_retries_, self};
    auto writes = co_await live_writes_.scoped_lock();
    co_await _start_indexing();
    auto index = [&]() -> rt::Awaitable<void> {
      // The tree may have changed in the delay (a rule added, a rename):
      // the retry takes the file only if a pass would.
      std::vector<std::filesystem::path> named(1, file_path);
      const std::optional<std::set<std::filesystem::path>> discovered = co_await _discoverable(std::move(named));
      if (!discovered) co_return;
      if (discovered->count(file_path) == 0) {
        co_await _leave_out(file_path);
        co_return;
      }
      const bool indexed = co_await parts_.indexer->index_file(file_path);
      if (indexed) logger().debug(fmt::format("Syntax retry succeeded for: {}", path_str));
    };
    co_await rt::with_cleanup(index(), finish_counter(this), std::chrono::seconds(5));
  }
}

rt::Awaitable<void> WorkerIndexing::_cancel_syntax_retry(std::filesystem::path file_path) {
  const std::string path_str = file_path.string();
  auto guard = co_await syntax_retry_lock_.scoped_lock();
  auto it = syntax_retry_queue_.find(path_str);
  if (it == syntax_retry_queue_.end()) co_return;
  it->second.cancel();
  syntax_retry_queue_.erase(it);
}

rt::Awaitable<void> WorkerIndexing::_write_report(bool force) {
  Repository* repository = parts_.repository;
  std::filesystem::path root = parts_.repo_root;
  if (hooks_.write_report) {
    auto hook = hooks_.write_report;
    auto work = [hook, repository, root, force] { hook(*repository, root, force); };
    co_await rt::run_blocking(std::move(work));
    co_return;
  }
  auto work = [repository, root, force] {
    WriteReportOptions options;
    options.force = force;
    write_report(*repository, root, options);
  };
  co_await rt::run_blocking(std::move(work));
}

rt::Awaitable<void> WorkerIndexing::_refresh_report_bg() { co_await _write_report(false); }

}  // namespace zn
