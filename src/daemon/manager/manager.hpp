// The daemon: the one long-lived background process per user that holds the
// repository workers. It takes the per-user singleton lock ("daemon.lock"),
// records itself in "daemon.json", serves the control socket with the eight
// control methods, and keeps its pool of workers within bounds by idle stop,
// least-recently-active eviction and health checks with restarts.
//
// Module layout:
//   manager.cpp          construction, start, stop, supervision, signals
//   state.cpp            "daemon.json", its record and advisory locks, the
//                        singleton lock, the daemon's log file, time text
//   control.cpp          the control socket: connections, dispatch, the
//                        daemon.* and ping handlers, rebinding a dead listener
//   pool.cpp             the pool: worker start/stop, the worker.* methods,
//                        admission and eviction, health checks, idle stop
//
// The worker object: the pool needs only `ManagedWorker` of a worker (start,
// stop, its own last-activity time); the daemon is given a `WorkerFactory`
// that makes one for a repository root. The repository worker implements it;
// `default_worker_factory` says which one the program uses.
//
// A started manager must be stopped (stop() awaited) before it is destroyed:
// its tasks and workers live on the loop and are only ended by stop().
//
// Lifecycle of a DaemonManager (the transitions and who makes them):
//   constructed  (nothing held; the state directory exists)
//     --start()-->  started: log file set up, singleton lock held, shutdown
//                   event made, SIGTERM/SIGINT handled, control socket served,
//                   "daemon.json" says "running", both supervised loops run
//     --signal, daemon.stop, third failed rebind, no worker for
//       idle_daemon_timeout_s--> shutdown requested
//     --stop()-->   stopped: loops and pending restarts cancelled, workers
//                   stopped, control socket closed, "daemon.json" "stopped",
//                   lock released. A second stop() only logs.
//   start() that fails leaves nothing held (DaemonAlreadyRunningError when
//   another daemon holds the lock or answers on the control socket).
//
// Threads: everything runs on the one event loop of the daemon process
// (rt::Loop); no member may be used from another thread. The pool lock
// `workers_lock_` is a loop mutex held across awaits and not re-entrant;
// operations whose names end in `_locked` expect the caller to hold it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/signal_set.hpp>

#include "config/config.hpp"
#include "kit/json.hpp"
#include "models/datetime.hpp"
#include "runtime/async.hpp"
#include "transport/protocol.hpp"
#include "transport/socket.hpp"

namespace zn::daemon {

using kit::Json;

// Another daemon already runs: it holds the singleton lock, or answers on the
// control socket. A caller that catches it ends without any tear-down: the
// state file, the socket and the lock belong to the running daemon.
class DaemonAlreadyRunningError : public std::runtime_error {
 public:
  explicit DaemonAlreadyRunningError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// A worker that `worker.start` made failed to start. Its message is the
// cause (a config file of the wrong shape, an index that cannot be opened),
// which the control socket passes on to the client instead of "Internal
// server error": the user must learn what to mend.
class WorkerStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- the state file -----------------------------------------------------------

// The record of "daemon.json". Key order of the file: status, pid, identity,
// started_at, workers; a worker entry holds "socket_path" then "started_at".
struct DaemonState {
  std::string status = "stopped";         // "running", "stopping" or "stopped"
  std::optional<int64_t> pid;             // the recorded daemon's process id
  std::optional<std::string> identity;    // its random UUID
  std::optional<std::string> started_at;  // local ISO time of its start
  Json workers = Json::object();          // repository path -> entry, in file order

  // The five members in field order; a deep copy.
  Json to_dict() const;
  // Missing members take their defaults; members of other keys are dropped.
  // A member of the wrong kind (only in a hand-edited file) counts as missing.
  static DaemonState from_dict(const Json& data);
};

// The exact text of "daemon.json": two-space indentation, ASCII only, no
// final newline.
std::string render_state_file(const DaemonState& state);

// The local wall-clock time as the daemon writes it: "YYYY-MM-DDTHH:MM:SS"
// and ".ffffff" only when the microseconds are not zero.
std::string now_iso();
// Seconds from `earlier` to `later`, both local times without an offset.
double seconds_between(const DateTime& earlier, const DateTime& later);

// ---- the worker object ----------------------------------------------------------

// What the pool needs of one repository's worker. The pool calls start() once
// and stop() at most once, both on the loop; last_activity() is read on the
// loop without a lock.
class ManagedWorker {
 public:
  virtual ~ManagedWorker() = default;
  // Builds the worker and serves its socket; returns when the socket serves.
  // A failure propagates (the pool then stops what was started).
  virtual rt::Awaitable<bool> start() = 0;
  // Orderly stop: every client connection is ended, the socket removed.
  virtual rt::Awaitable<void> stop() = 0;
  // Local ISO time of the latest client message or tool call; absent before
  // start().
  virtual std::optional<std::string> last_activity() const = 0;
  // Whether the worker has work of its own under way that stopping it would
  // lose: an index pass running or a re-index it said is queued. No client
  // needs to be talking to it meanwhile, so the idle clean-up waits for it.
  virtual bool busy() const { return false; }
  // Whether an index pass of the worker's (or a re-index it queued) is under
  // way: a restart for a config change waits for it, since a pass cut short
  // leaves the index to be rebuilt whole. A wiki build does not count: it is
  // the restart's to end. By default, the same as busy().
  virtual bool index_pass_under_way() const { return busy(); }
  // Whether a client's call is queued or being answered now: stopping the
  // worker would fail it, so eviction passes over such a worker.
  virtual bool answering() const { return false; }
};

// Makes the worker object of a repository (the canonical root). Construction
// opens, binds and starts nothing.
using WorkerFactory = std::function<std::unique_ptr<ManagedWorker>(const std::filesystem::path& repo_root)>;

// The factory the program's daemon uses (see worker_factory.cpp).
WorkerFactory default_worker_factory();

// The daemon's record of one pooled worker.
struct WorkerHandle {
  std::string repo_path;    // the pool key: the validated canonical path
  std::string socket_path;  // get_socket_path of it
  std::shared_ptr<ManagedWorker> worker;
  std::string started_at;     // when the handle was made
  std::string last_activity;  // when the handle was made; nothing refreshes it
  int restart_count = 0;
  int max_restarts = 3;

  void update_activity();
  // Counts one restart attempt; true while the count is at most max_restarts.
  bool record_restart();
  void reset_restart_count() { restart_count = 0; }
};

// The pool: canonical repository path -> handle, iterated in insertion order
// (a handle stored under a present key keeps that key's place).
class WorkerPool {
 public:
  std::shared_ptr<WorkerHandle> find(const std::string& repo_path) const;
  bool contains(const std::string& repo_path) const { return find(repo_path) != nullptr; }
  void put(std::shared_ptr<WorkerHandle> handle);
  void erase(const std::string& repo_path);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  // A copy of the entries in pool order.
  std::vector<std::shared_ptr<WorkerHandle>> handles() const { return entries_; }

 private:
  std::vector<std::shared_ptr<WorkerHandle>> entries_;
};

// What worker.status says of a worker being replaced after a settings
// change, between the old one's stop and the new one's first answer.
inline constexpr const char* WORKER_RESTART_REASON = "restarting after a settings change";

// ---- probes -----------------------------------------------------------------------

// True when the daemon's control socket accepted a connection within
// `timeout` seconds (nothing is sent). Never fails; cancellation passes.
rt::Awaitable<bool> is_daemon_running(double timeout = 5.0);
// is_daemon_running; logs how to start the daemon when it does not answer.
rt::Awaitable<bool> start_daemon_if_needed();

// Directories accepted by worker.start; empty: every repository.
extern const std::vector<std::filesystem::path> ALLOWED_REPO_BASES;

// ---- the daemon ---------------------------------------------------------------------

class DaemonManager {
 public:
  static constexpr int MAX_CONTROL_REBIND_FAILURES = 3;
  // The shortest wait between two idle passes, whatever cleanup_interval_s says.
  static constexpr double MIN_CLEANUP_PERIOD_S = 1.0;
  static constexpr double RESTART_SUPERVISOR_DELAY_S = 5.0;  // before a failed loop runs again
  static constexpr double DEFAULT_RESTART_DELAY_S = 0.5;     // worker.restart without "delay_s"
  static constexpr double MAX_RESTART_DELAY_S = 3600.0;      // longer (or non-finite) delays are refused
  // Longest wait of a restart for the worker's index pass under way, and how
  // often it looks whether the pass has ended.
  static constexpr double RESTART_WORK_WAIT_S = 600.0;
  static constexpr std::chrono::milliseconds RESTART_WORK_POLL{50};
  // Bounds of one worker's start and stop; the pool lock is held meanwhile,
  // so a worker that hangs must not hold every other control request for ever.
  static constexpr double WORKER_START_TIMEOUT_S = 120.0;
  static constexpr double WORKER_STOP_TIMEOUT_S = 60.0;

  // `config`: the daemon settings (built-in defaults when absent). `factory`:
  // makes the worker objects. Creates the state directory; nothing else.
  explicit DaemonManager(std::optional<::zn::config::DaemonConfig> config = std::nullopt,
                         WorkerFactory factory = default_worker_factory());
  ~DaemonManager();
  DaemonManager(const DaemonManager&) = delete;
  DaemonManager& operator=(const DaemonManager&) = delete;

  // Brings the daemon up (see the lifecycle above); true, or a failure.
  rt::Awaitable<bool> start();
  // Returns once shutdown was requested (at once when start() made no event).
  rt::Awaitable<void> wait_for_shutdown();
  // Brings the daemon down; always true.
  rt::Awaitable<bool> stop();
  // Sets the shutdown event, as a signal or daemon.stop does.
  void request_shutdown();
  bool shutdown_requested() const { return shutdown_event_ && shutdown_event_->is_set(); }

  // "daemon.json": read under a shared advisory lock; never fails (a missing,
  // empty, unreadable, oversized, non-UTF-8, non-JSON or non-object file
  // gives the defaults, with a warning for the broken ones).
  DaemonState load_state() const;
  // Atomic write with mode 0600; an operating-system error is logged.
  void save_state(const DaemonState& state) const;

  // ---- fixed after construction ----
  const ::zn::config::DaemonConfig config;
  const std::string socket_path;
  const std::filesystem::path state_dir;
  const std::filesystem::path state_file;
  const std::string& identity() const { return identity_; }

  // ---- read-only views, for status reports and tests ----
  size_t worker_count() const { return workers_.size(); }
  std::vector<std::shared_ptr<WorkerHandle>> worker_handles() const { return workers_.handles(); }
  int control_rebind_failures() const { return control_rebind_failures_; }
  bool holds_singleton_lock() const { return singleton_lock_fd_ >= 0; }

  // ---- test-only knobs (set before start) ----
  // In-process tests keep their own log handlers.
  void set_file_logging_for_testing(bool enabled) { file_logging_ = enabled; }
  // Replaces cleanup_interval_s (and its lower bound) as the idle loop's period.
  void set_cleanup_period_for_testing(double seconds) { cleanup_period_for_testing_ = seconds; }
  void set_supervisor_delay_for_testing(double seconds) { supervisor_delay_s_ = seconds; }
  // The wall clock that idle times are measured against.
  void set_clock_for_testing(std::function<DateTime()> now) { now_local_ = std::move(now); }
  // Closes the control listener under the held server, as if it had died.
  void kill_control_listener_for_testing() {
    if (transport_) transport_->close_listener_for_testing();
  }

  // ---- operations (public so tests drive them one by one) ----
  static std::filesystem::path _get_state_dir();
  static void _lock_file(int fd, bool exclusive = true);
  static void _unlock_file(int fd);
  bool _acquire_singleton_lock();
  void _release_singleton_lock();
  void _setup_file_logging();
  // SIGTERM and SIGINT on the loop of `executor`: log and request shutdown.
  void _setup_signal_handlers(const rt::Executor& executor);
  rt::Awaitable<void> _run_with_restart(std::function<rt::Awaitable<void>()> task_factory, std::string task_name,
                                        int max_restarts = 3, std::optional<double> restart_delay = std::nullopt);

  // Control socket (control.cpp).
  using Handler = std::function<rt::Awaitable<Json>(Json params)>;
  rt::Awaitable<void> _handle_client(transport::StreamReader reader, transport::StreamWriter writer);
  rt::Awaitable<void> _handle_message(transport::FramedProtocol& protocol, Json message);
  std::optional<Handler> _get_handler(const Json& method);
  rt::Awaitable<Json> _handle_ping(Json params);
  rt::Awaitable<Json> _handle_status(Json params);
  rt::Awaitable<Json> _handle_stop(Json params);
  rt::Awaitable<void> _ensure_control_server();

  // Pool (pool.cpp).
  rt::Awaitable<std::shared_ptr<WorkerHandle>> _start_worker_locked(std::string repo_path, int restart_count = 0);
  rt::Awaitable<void> _stop_worker(std::shared_ptr<WorkerHandle> handle, bool update_state = true);
  rt::Awaitable<Json> _handle_worker_start(Json params);
  rt::Awaitable<Json> _handle_worker_stop(Json params);
  rt::Awaitable<Json> _handle_worker_restart(Json params);
  rt::Awaitable<Json> _handle_worker_status(Json params);
  rt::Awaitable<Json> _handle_worker_list(Json params);
  // Waits `delay`, then for the worker's own work under way to end (at most
  // RESTART_WORK_WAIT_S), then restarts it in the pool.
  rt::Awaitable<void> _deferred_worker_restart(std::string repo_path, double delay);
  // Stops the pooled worker and starts a fresh one in its place; the caller
  // holds the pool's lock.
  rt::Awaitable<void> _restart_pooled_worker(std::shared_ptr<WorkerHandle> handle);
  static std::string _validate_repo_path(const std::string& path);
  static std::string _normalize_request_path(const Json& params);
  rt::Awaitable<void> _evict_lru_worker_locked();
  rt::Awaitable<void> _health_check_loop();
  rt::Awaitable<void> _health_check_cycle();
  rt::Awaitable<void> _cleanup_loop();
  rt::Awaitable<void> _cleanup_idle_workers();
  rt::Awaitable<void> _cleanup_idle_workers_locked();
  // Called after every idle pass: true once passes have found the pool empty
  // for idle_daemon_timeout_s seconds on end (the daemon then stops itself).
  bool _idle_daemon_expired();
  size_t _pending_restart_count() const { return restart_tasks_.size(); }

 private:
  // The activity time of a pooled worker: its own, else the handle's.
  std::string _activity_text(const WorkerHandle& handle) const;
  // The wait before the next idle pass: cleanup_interval_s, at least
  // MIN_CLEANUP_PERIOD_S.
  double _cleanup_period_s() const;
  // How long a pooled worker may be idle: its repository's own
  // daemon.idle_worker_timeout_s when that repository has a configuration
  // file, else the daemon's.
  double _idle_worker_timeout_s(const WorkerHandle& handle) const;

  // Fixed after construction.
  const std::string identity_;
  const WorkerFactory factory_;

  // Owned by the loop.
  std::unique_ptr<transport::SocketTransport> transport_;
  std::unique_ptr<rt::Event> shutdown_event_;
  WorkerPool workers_;
  rt::Mutex workers_lock_;
  rt::Task<void> health_task_;
  rt::Task<void> cleanup_task_;
  std::map<uint64_t, rt::Task<void>> restart_tasks_;
  uint64_t next_restart_id_ = 0;
  // The repositories whose worker a settings change is replacing, from its
  // stop until the new one serves (or fails to start): worker.status says
  // so, without waiting for the pool's lock the restart holds.
  std::set<std::string> restarting_;
  // Expires with the manager; a restart task's frame, unwound later by the
  // loop, checks it before touching the manager.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int singleton_lock_fd_ = -1;
  int control_rebind_failures_ = 0;
  std::unique_ptr<asio::signal_set> signals_;
  bool started_ = false;  // start() completed and stop() has not run
  bool stopped_ = false;  // stop() ran to its end

  bool file_logging_ = true;
  std::optional<double> cleanup_period_for_testing_;
  std::optional<DateTime> pool_empty_since_;  // the first idle pass of the current empty spell
  double supervisor_delay_s_ = RESTART_SUPERVISOR_DELAY_S;
  std::function<DateTime()> now_local_ = &DateTime::now_local;
};

}  // namespace zn::daemon
