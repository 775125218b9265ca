// The indexing side of a repository worker: the initial index, the file
// watcher's changes with the syntax-error retry, the fallback delta loop and
// the idle optimisation, background symbol embedding and edge resolution, and
// the forced re-index through a staging database. The worker (RepoWorker)
// owns one WorkerIndexing and plugs it in with callbacks for what it keeps
// itself (client notifications, activity, requests in flight, wiki).
//
// Sources: indexing.cpp (object, counter, tracked tasks, shutdown,
// stop), indexing_initial.cpp (initial index, progress),
// indexing_changes.cpp (watcher, file changes, syntax retry),
// indexing_loops.cpp (delta loop, idle optimisation),
// indexing_embed.cpp (embedding, back-end migration, edge
// resolution), indexing_reindex.cpp (forced re-index, staging swap).
//
// Lifecycle (each transition by the named call, on the loop thread):
//   constructed --start_initial_index()--> indexing (the watcher already
//   runs) --(pass ends)--> following (the delta loop runs too)
//   --stop()--> stopped.
//   A whole pass that fails (the initial index, a delta pass, a rebuild)
//   puts the component in a failed state beside these (PassFailureState,
//   pass_failure.hpp, says what follows): the pass is tried again after a
//   pause that grows with each failure (_note_pass_failure), until a pass
//   covering it succeeds (_note_pass_success) or it has failed
//   WorkerTimings::pass_attempts times in a row, when the component stops
//   trying and the status says what to do. Meanwhile the delta loop and the
//   bursts' delta passes wait.
//   start_optimization_loop() may be called in any state before stop().
//
// One writer of the live index at a time: a pass over it (the initial full
// or delta pass, a delta check, a burst's delta pass, an in-place re-index,
// a rebuild's swap) or a batch of file changes holds live_writes_ while it
// writes, so a change is never bound against the half-written index of a
// pass, nor a pass against rows a change replaced under it. Changes that
// come during a pass wait for its end; those that come during a rebuild
// (which writes its own staging database) reach the live index meanwhile,
// and their paths are judged again once the rebuild is swapped in.
//
// The edge resolver writes the live index too: it asks the model without the
// lock (that takes seconds) and writes its answers holding it, changing only
// rows still as they were asked about.
//
// Threads: every member is for the event-loop thread. Blocking work (the
// embedding pass, edge resolution, report writes) goes to the loop's blocking
// pool; it reads the components and writes no member.
// Ownership: the repository, indexer, syntax engine and embedding engine are
// the worker's and must outlive this object and every task it started
// (stop() cancels and awaits them all).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/worker/pass_failure.hpp"
#include "kit/json.hpp"
#include "monitors/dirwatch/dirwatch.hpp"
#include "monitors/dirwatch/file_event.hpp"
#include "runtime/async.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn {

class Repository;
class EmbeddingEngine;
class TreeSitterEngine;
namespace config {
struct Config;
}

namespace worker_indexing_detail {
class DirwatchSink;
}

// A file watcher whose watches were placed before the indexing side took it:
// the worker places them while its index opens (the walk needs nothing of
// the index, and a first open mostly waits for the disk). What the watcher
// reports before it is taken waits in its sink, in order, and is handed on
// when WorkerIndexing attaches to it.
struct PlacedDirwatch {
  std::unique_ptr<FileWatcher> watcher;  // absent when the watches could not be placed
  std::optional<std::string> failure;    // why not
  std::shared_ptr<worker_indexing_detail::DirwatchSink> sink;
};

// The worker's timing settings. Defaults are the service's; the
// configuration's index section and daemon.background_optimization_idle_s
// override them (from_config).
struct WorkerTimings {
  int64_t debounce_ms = 5000;
  double syntax_retry_delay_s = 5.0;
  double delta_check_interval_s = 300.0;
  double idle_timeout_s = 300.0;
  double optimization_tick_s = 60.0;
  // Fixed gap between two optimisations; not a setting.
  double min_optimization_interval_s = 300.0;
  // The pause before the first automatic retry of a failed pass, the factor
  // of each later pause, and the failed attempts in a row after which no
  // retry follows; not settings. A full disk, a file system gone read-only
  // or a broken index does not mend itself within seconds, and each attempt
  // of a large repository's rebuild reads the whole tree: 30 s, 2, 8 and 32
  // minutes.
  double pass_retry_first_s = 30.0;
  double pass_retry_factor = 4.0;
  int pass_attempts = 5;
  // Longest wait of the symbol-embedding pass for a wiki build to end; not a
  // setting. A structural build takes seconds; beside a build with a chat
  // model (minutes, mostly waiting on the network) the pass goes on after it.
  double embedding_wiki_wait_s = 30.0;
  // Most symbols one embedding pass embeds; not a setting. The passes follow
  // each other until every symbol has its vector.
  int64_t embedding_pass_symbols = 8000;
  // Shortest pause before a pass that paused for a failing embedding service
  // goes on (it waits at least until the engine checks the service again);
  // not a setting.
  double embedding_resume_first_s = 15.0;

  static WorkerTimings from_config(const config::Config& config);
};

// What the edge resolver reports back: the counts that decide a report
// refresh, and the pass as the status report shows it.
struct EdgeResolveCounts {
  int64_t rebound = 0;
  int64_t external = 0;
  kit::Json status = nullptr;
};

// What the worker lends. Every callback may be left empty: the default is
// given beside it.
struct WorkerIndexingHooks {
  // Sends a status.update to every client (default: nobody to tell).
  std::function<rt::Awaitable<void>(kit::Json status)> broadcast_status;
  // Wall-clock seconds since the epoch (default: the system clock).
  std::function<double()> wall_clock;
  // The pause of every periodic loop and of the syntax retry; true when the
  // component is shutting down (default: a shutdown-aware sleep on the loop).
  std::function<rt::Awaitable<bool>(double seconds)> sleep_or_shutdown;
  // Wall-clock seconds of the last client activity (default: never active).
  std::function<double()> last_activity_time;
  // Tool calls in flight (default: none).
  std::function<rt::Awaitable<int64_t>()> active_requests;
  // The wiki trigger: changed paths, or none with a change count.
  std::function<rt::Awaitable<void>(std::optional<std::vector<std::string>> changed_files,
                                    std::optional<int64_t> change_count)>
      maybe_trigger_wiki;
  // The wiki schedule loop, started beside the delta loop.
  std::function<rt::Awaitable<void>()> wiki_schedule_loop;
  // Ambiguous-edge resolution: the gate (decision client configured, feature
  // "resolve_edges" on, send_source on) and the pass, in two blocking steps:
  // the first asks the model (it only reads the index) and returns the
  // second, which writes the answers; the second runs while the component
  // keeps every other writer of the live index out (live_writes_). Both
  // must be set for the pass to run; the edge resolver plugs in here.
  using EdgeResolveApply = std::function<EdgeResolveCounts()>;
  std::function<bool()> edge_resolution_enabled;
  std::function<EdgeResolveApply(Repository& repository, const std::filesystem::path& repo_root)>
      resolve_ambiguous_edges;
  // Blocking report write (default: the process's report writer).
  std::function<void(Repository& repository, const std::filesystem::path& repo_root, bool force)> write_report;
};

// The parts of the worker the component works with.
struct WorkerIndexingParts {
  std::filesystem::path repo_root;  // absolute, resolved
  std::filesystem::path data_dir;   // holds "index.db"
  Repository* repository = nullptr;
  Indexer* indexer = nullptr;
  TreeSitterEngine* treesitter_engine = nullptr;
  EmbeddingEngine* embedding_engine = nullptr;  // optional
  const config::Config* config = nullptr;       // optional; handed to the indexers made here
};

class WorkerIndexing {
 public:
  WorkerIndexing(WorkerIndexingParts parts, WorkerTimings timings = {}, WorkerIndexingHooks hooks = {});
  ~WorkerIndexing();
  WorkerIndexing(const WorkerIndexing&) = delete;
  WorkerIndexing& operator=(const WorkerIndexing&) = delete;

  // ---- lifecycle (called by the worker) ----

  // Starts the file watcher, then the initial index as the worker's indexing
  // task (the delta and wiki schedule loops follow the pass).
  void start_initial_index();
  // Starts the idle optimisation loop ("background_optimization").
  void start_optimization_loop();
  // Places the watches of `root` on the loop's blocking pool and returns the
  // running watcher, or why it could not start (loop thread).
  static rt::Awaitable<std::shared_ptr<PlacedDirwatch>> place_dirwatch(std::filesystem::path root, int64_t debounce_ms);
  // Takes the placement of a watcher started ahead (a task running
  // place_dirwatch), before start_initial_index(): the initial index awaits
  // it and attaches to its watcher instead of placing its own.
  void adopt_dirwatch(rt::Task<std::shared_ptr<PlacedDirwatch>> placing);
  // Schedules the one-time check for vectors of another embedding back end.
  void _schedule_embedding_migration_check();
  // Ends everything this component runs, in this order: the watcher; the
  // delta, optimisation and wiki schedule loops; the syntax retries; the
  // indexing task; the tracked background tasks. Every step runs even when
  // one fails (each failure is logged); then the first failure is raised.
  // Idempotent.
  rt::Awaitable<void> stop();
  bool stopping() const { return stopping_; }

  // ---- state the worker's status reads ----

  // Every counted job: passes and wiki builds (the idle test and the
  // re-index gate wait for all of them).
  rt::Awaitable<int64_t> indexing_in_progress();
  int64_t indexing_in_progress_now() const { return indexing_in_progress_; }
  // Counts every start and end of a counted job and of a live pass (the
  // binding after a save among them): an answer computed before the last
  // change may say more than is true now.
  uint64_t work_changes() const { return work_changes_; }
  // The same without the wiki builds: index passes only.
  int64_t index_passes_in_progress_now() const {
    return std::max<int64_t>(0, indexing_in_progress_ - wiki_builds_in_progress_);
  }
  // The counted jobs that work on the index itself: what the status calls
  // indexing (a wiki build only reads the index).
  rt::Awaitable<int64_t> index_passes_in_progress();
  const std::optional<std::string>& last_reindex_error() const { return last_reindex_error_; }
  // Why the index is being rebuilt without anybody asking (it was made by
  // another extraction), while that rebuild is owed or runs.
  const std::optional<std::string>& rebuild_reason() const { return rebuild_reason_; }
  // Why the file watcher watches nothing (a system watch limit reached, a
  // start that failed): saves are then indexed by the delta checks alone.
  std::optional<std::string> watcher_stopped() const;
  static std::string watch_limit_reason(const std::string& detail);
  double delta_check_interval_s() const { return timings_.delta_check_interval_s; }
  // A re-index asked for while a pass ran, waiting for its end.
  bool reindex_queued() const { return queued_reindex_.has_value(); }
  // Why the failed pass held back failed (PassFailureState::status_error):
  // cleared only by a pass that covers it, as the failed state is.
  std::optional<std::string> last_pass_error() const { return failures_.status_error(); }
  // The last edge-resolution pass as the resolver reported it (null before
  // the first). Loop thread.
  const kit::Json& last_edge_resolution() const { return last_edge_resolution_; }
  // The failed state: the last failure and its retry, while no pass has
  // succeeded since.
  const std::optional<PassFailure>& pass_failure() const { return failures_.failure(); }
  // Whether rows of a pass that failed or was killed may still lack their
  // edges and references: true from a failed live pass (or a marker found at
  // the start) until a pass over every file has rebuilt the index.
  bool index_incomplete() const { return failures_.index_incomplete(); }
  bool watching() const { return dirwatch_ != nullptr; }
  const FileWatcher* dirwatch() const { return dirwatch_.get(); }
  size_t pending_syntax_retries() const { return syntax_retry_queue_.size(); }
  // The same with the retries whose delay has passed and that still index.
  size_t syntax_retries_in_flight() const { return syntax_retry_queue_.size() + firing_retries_.size(); }
  size_t background_tasks() const { return bg_tasks_.size(); }
  bool indexer_task_running() const { return indexer_task_.valid() && !indexer_task_.done(); }
  const rt::Task<void>& indexer_task() const { return indexer_task_; }
  double last_optimization_time() const { return last_optimization_time_; }
  const WorkerTimings& timings() const { return timings_; }

  // ---- the indexing counter and tracked tasks (shared with the worker's wiki builds) ----

  enum class Job { index_pass, wiki_build };
  rt::Awaitable<void> _start_indexing(Job job = Job::index_pass);
  rt::Awaitable<void> _finish_indexing(Job job = Job::index_pass);
  // Runs `coro` as a task held until it ends; stop() cancels and awaits it.
  rt::TaskHandle _spawn_bg_task(rt::Awaitable<void> coro, std::optional<std::string> name = std::nullopt);
  // Pauses `seconds`; true when shutdown was requested.
  rt::Awaitable<bool> _sleep_or_shutdown(double seconds);

  // ---- initial index ----

  // The start's pass, or (`retrying`) the retry of a failed pass that a
  // pass over the whole tree brings up to date, reported as that pass.
  rt::Awaitable<void> _run_initial_index(std::optional<PassKind> retrying = std::nullopt);
  // The pass a start runs: a rebuild through the staging database when the
  // index holds rows of an incomplete pass, was made by another extraction
  // (or `rebuild`), a full pass when it holds no file, else a delta pass.
  // Raises what the pass raised; `ran` says which it was (rebuild, or
  // initial).
  rt::Awaitable<IndexStats> _bring_index_up_to_date(bool rebuild, PassKind* ran = nullptr);
  rt::Awaitable<void> _on_indexing_progress(IndexStats& stats);

  // ---- file changes ----

  // Starts the watcher once (or attaches to the one placed ahead); a failure
  // to start is logged and leaves none. Placing the watches walks the whole
  // tree (tens of milliseconds on a large repository): that walk runs on the
  // pool, so the loop answers the first clients of a new worker meanwhile.
  rt::Awaitable<void> _start_dirwatch();
  // The watcher's callback (loop thread): the events join the queue that one
  // tracked task drains.
  void _on_file_events(std::vector<FileEvent> events);
  // Takes the queued events as they come: a burst of more than the delta
  // streaming threshold (a checkout, a pull) goes through one delta pass
  // once the watcher holds none of it back, fewer through the per-file road.
  rt::Awaitable<void> _drain_file_events();
  rt::Awaitable<void> _index_burst(std::vector<FileEvent> events);
  // Paths the watcher holds in their debounce window; waiting until none.
  size_t _watcher_pending() const;
  rt::Awaitable<void> _await_quiet_watcher();
  // The watcher may have missed changes: one delta pass catches up.
  void _on_watch_gap(WatchGap gap, const std::string& detail);
  rt::Awaitable<void> _process_file_events(std::vector<FileEvent> events);
  rt::Awaitable<void> _index_with_syntax_retry(std::filesystem::path file_path);
  // A changed path that is no regular file (a FIFO, a socket, a device):
  // left out as discovery leaves it out, its old rows removed, with one
  // warning naming it until it is a file again or gone.
  rt::Awaitable<void> _leave_out_irregular(std::filesystem::path file_path);
  // Which of the changed `paths` a pass's discovery finds now, asked once
  // for all of them on the pool; none (with a warning) when it could not
  // be told.
  rt::Awaitable<std::optional<std::set<std::filesystem::path>>> _discoverable(std::vector<std::filesystem::path> paths);
  // A changed path that discovery leaves out: its pending retry cancelled
  // and the rows it had removed (an irregular file as _leave_out_irregular).
  rt::Awaitable<void> _leave_out(std::filesystem::path file_path);
  rt::Awaitable<void> _queue_syntax_retry(std::filesystem::path file_path);
  rt::Awaitable<void> _cancel_syntax_retry(std::filesystem::path file_path);
  rt::Awaitable<void> _refresh_report_bg();

  // ---- loops ----

  rt::Awaitable<void> _delta_check_loop();
  // One delta pass with its follow-up work; failures are logged.
  rt::Awaitable<void> _run_delta_check();
  // One delta pass, counted as indexing and as a live pass (a write the
  // database refused fails it), holding live_writes_; the count is given
  // back when it ends, cancelled or not. The caller holds delta_pass_lock_.
  // With `among`, the pass judges only those paths (Indexer::delta_index).
  rt::Awaitable<IndexStats> _run_live_delta_pass(
      std::optional<std::vector<std::filesystem::path>> among = std::nullopt);
  rt::Awaitable<void> _background_optimization_loop();
  // One optimisation attempt of the loop (after its pause).
  rt::Awaitable<void> _optimization_tick();

  // ---- background passes ----

  // Blocking: embeds up to `max_symbols` symbols without a vector of the
  // current back end; returns how many were stored.
  int64_t _embed_indexed_symbols(int64_t max_symbols = 8000);
  // The background form: passes of timings_.embedding_pass_symbols each,
  // one after another while a pass used its whole cap and stored vectors;
  // one at a time (a pass asked for meanwhile makes the running one go
  // round again).
  rt::Awaitable<void> _embed_new_symbols();
  // Waits for the embedding service's next check, then embeds again.
  rt::Awaitable<void> _resume_embedding_later();
  rt::Awaitable<void> _embedding_migration_check();
  rt::Awaitable<void> _resolve_ambiguous_edges_bg();
  // Reads what the busy walks and pattern search work from (blocking pool).
  rt::Awaitable<void> _prewarm_navigation();

  // ---- forced re-index ----

  // The status tool's "reindex" action: `paths`, `clear_existing`.
  rt::Awaitable<kit::Json> _handle_force_reindex(kit::Json params);
  // (staging path, the three files to remove on clean-up).
  static std::pair<std::filesystem::path, std::vector<std::filesystem::path>> _staging_db_paths(
      const std::filesystem::path& db_path);
  // A new index built beside the live one and swapped in; the paths of the
  // changes that reached the live index meanwhile are judged again after.
  rt::Awaitable<IndexStats> _full_reindex_via_staging(std::optional<std::vector<std::filesystem::path>> index_paths);
  // Starts the re-index queued while a pass ran, once no pass runs.
  rt::Awaitable<void> _run_queued_reindex();

  // The text a symbol is embedded from.
  static std::string _embedding_text(const Symbol& symbol);

  // ---- interrupted passes ----
  //
  // A streaming pass commits file rows before it creates their edges and
  // binds pending references, so a process killed in between leaves files
  // that a delta pass takes for unchanged and never completes. Every pass
  // that writes the live index in several transactions therefore runs
  // under a marker file beside the index ("index.db.pass-incomplete"),
  // written durably before the pass and removed when the last running pass
  // has succeeded. A start that finds the marker rebuilds the index through
  // the staging database (one swap transaction), never trusting the rows.

  static std::filesystem::path _pass_marker_path(const std::filesystem::path& data_dir);
  bool _interrupted_pass_found() const;
  void _begin_live_pass();
  // `whole`: the pass indexed every file of an index that held none, so that
  // nothing an earlier pass left incomplete remains.
  void _end_live_pass(bool succeeded, bool whole = false);

  // ---- failed passes ----

  // Records a failed whole pass of `kind` (`retry`: the retry of the failed
  // pass) and, when it became the failed pass, schedules its retry (or,
  // when the attempts are used up, none).
  void _note_pass_failure(PassKind kind, const std::optional<std::vector<std::filesystem::path>>& paths,
                          const std::string& reason, bool retry = false);
  // A pass of `kind` succeeded: when it covers the failed one and the index
  // is complete, the failed state ends and a scheduled retry is dropped.
  void _note_pass_success(PassKind kind, const std::optional<std::vector<std::filesystem::path>>& paths = std::nullopt);
  // The retry: waits `delay_s`, then, once no indexing task runs, runs what
  // the failed state's retry plan says as the indexing task.
  rt::Awaitable<void> _retry_failed_pass(double delay_s);
  // The user-facing texts of the failed state (status tool, CLI).
  kit::Json failure_report() const;

 private:
  friend struct RepoWorkerTestAccess;
  struct ResolvedPaths;
  // Blocking: lists the named directories and asks git (the pool's).
  ResolvedPaths _resolve_reindex_paths(const kit::Json& paths);
  rt::Awaitable<void> _run_indexing(bool clear_existing, std::optional<std::vector<std::filesystem::path>> index_paths,
                                    std::shared_ptr<Indexer> indexer, std::optional<PassKind> retrying = std::nullopt);
  // Starts the re-index a request asks for as the indexing task (the
  // caller holds indexer_lock_ and no indexing task runs).
  void _start_reindex(bool clear_existing, std::optional<std::vector<std::filesystem::path>> index_paths,
                      std::optional<PassKind> retrying = std::nullopt);
  rt::Awaitable<void> _retry_index(std::string path_str, std::filesystem::path file_path);
  rt::Awaitable<void> _broadcast(kit::Json status);
  rt::Awaitable<void> _write_report(bool force);
  void _spawn_follow_up(rt::Awaitable<void> coro, const char* what);
  double _now() const;

  // Fixed after construction.
  const WorkerIndexingParts parts_;
  const WorkerTimings timings_;
  const WorkerIndexingHooks hooks_;

  // Set by stop(); read by the embedding pass on the blocking pool.
  std::atomic<bool> stop_blocking_{false};
  // Set while a wiki build runs (from its start to its end, or until the
  // embedding pass has waited timings_.embedding_wiki_wait_s for it); read by
  // the embedding pass on the blocking pool, which then stops at the next
  // symbol and goes on after the build: its look-up and its commits would
  // otherwise share the one connection with the build a user waits for.
  std::atomic<bool> yield_to_wiki_{false};
  // Set by the embedding pass that stopped for a wiki build.
  std::atomic<bool> embedding_deferred_{false};
  // Set by an embedding pass that used its whole cap, so symbols may be left.
  std::atomic<bool> embedding_capped_{false};
  // Set by an embedding pass that paused because the service failed.
  std::atomic<bool> embedding_paused_{false};
  // The pause after which a paused embedding pass goes on; stop() ends it.
  rt::Task<void> embedding_resume_task_;
  // Set when the last running wiki build ends (loop thread).
  rt::Event wiki_builds_over_;
  // Loop thread only.
  bool stopping_ = false;
  rt::Event shutdown_;
  int64_t indexing_in_progress_ = 0;
  int64_t wiki_builds_in_progress_ = 0;  // among indexing_in_progress_
  uint64_t work_changes_ = 0;            // see work_changes()
  rt::Mutex indexing_lock_;
  rt::Mutex indexer_lock_;
  rt::Mutex syntax_retry_lock_;
  std::optional<std::string> last_reindex_error_;
  std::optional<std::string> rebuild_reason_;
  std::optional<std::string> watcher_stopped_;
  kit::Json last_edge_resolution_ = nullptr;
  PassFailureState failures_;
  rt::Task<void> retry_task_;
  // A re-index asked for while the indexing task ran (clear_existing,
  // paths), and the task that starts it after.
  struct QueuedReindex {
    bool clear_existing = false;
    std::optional<std::vector<std::filesystem::path>> paths;
  };
  std::optional<QueuedReindex> queued_reindex_;
  rt::Task<void> queued_reindex_task_;
  // Set while no indexing job is counted (see _finish_indexing).
  rt::Event indexing_idle_;
  // The one writer of the live index (see the header's comment).
  rt::Mutex live_writes_;
  // Rebuilds through the staging database in progress, and the paths of the
  // changes taken meanwhile (all of them: a gap, or too many to name).
  int staging_builds_ = 0;
  std::set<std::filesystem::path> changed_during_rebuild_;
  bool whole_tree_changed_during_rebuild_ = false;
  std::unique_ptr<FileWatcher> dirwatch_;
  // The placement of a watcher started ahead, not yet attached to (see
  // adopt_dirwatch).
  rt::Task<std::shared_ptr<PlacedDirwatch>> placing_dirwatch_;
  rt::Task<void> indexer_task_;
  rt::Task<void> delta_check_task_;
  rt::Task<void> optimization_task_;
  rt::Task<void> wiki_schedule_task_;
  std::map<std::string, rt::Task<void>> syntax_retry_queue_;
  // The paths warned of as no regular file (see _leave_out_irregular);
  // bounded, forgotten all at once when full.
  static constexpr size_t kMostIrregularWarned = 4096;
  std::set<std::filesystem::path> irregular_warned_;
  // Watcher events not yet taken and the drain task's state.
  std::deque<FileEvent> queued_events_;
  bool draining_events_ = false;
  bool awaiting_quiet_ = false;
  rt::Event watcher_quiet_;
  // Held by a delta pass of the delta check or of a burst of file changes.
  rt::Mutex delta_pass_lock_;
  // Retries past their delay, still indexing: awaited by stop() so that none
  // outlives the components.
  std::set<std::shared_ptr<rt::Task<void>>> firing_retries_;
  std::map<uint64_t, rt::Task<void>> bg_tasks_;
  uint64_t next_bg_id_ = 0;
  double last_optimization_time_ = 0.0;
  // Passes writing the live index now; a failure among them keeps the
  // marker, and leaves failures_ incomplete (as a marker found at the
  // start does): only a pass that rebuilds every file makes it complete
  // (never a delta pass, which takes rows it did not write for done).
  int live_passes_ = 0;
  // The blocking embedding pass runs one at a time; a request meanwhile makes
  // the running one go round again.
  bool embedding_running_ = false;
  bool embedding_again_ = false;
};

}  // namespace zn
