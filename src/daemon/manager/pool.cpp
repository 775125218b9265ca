// The worker pool: starting and stopping one worker with "daemon.json" kept
// in step; the worker.* control methods with path validation, admission and
// least-recently-active eviction; deferred restarts; the health check that
// restarts workers whose sockets stop answering; and the idle clean-up.
//
// Every read-then-change of the pool holds `workers_lock_` (a loop mutex,
// held across the awaited start and stop of workers, not re-entrant).
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "config/config.hpp"
#include "daemon/manager/detail.hpp"
#include "daemon/manager/manager.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/files.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "models/record.hpp"

namespace zn::daemon {

using detail::logger;

namespace fs = std::filesystem;

namespace {

rt::Duration seconds(double s) { return transport::detail::seconds_to_duration(s); }

// The "repo_path" member: required (absent or empty in the protocol's sense
// is an invalid value), and text (anything else is no path: an internal
// error, as a request no client of this system sends).
std::string required_repo_path(const Json& params) {
  if (!params.is_object()) throw std::runtime_error("params is not an object");
  auto it = params.find("repo_path");
  if (it == params.end() || transport::_is_empty(*it)) throw InvalidValueError("repo_path is required");
  if (!it->is_string()) throw std::runtime_error(fmt::format("repo_path is not text: {}", kit::repr(*it)));
  return it->get<std::string>();
}

fs::path absolute_from_cwd(const std::string& text) {
  fs::path p(text);
  if (!p.is_absolute()) p = fs::current_path() / p;
  return p;
}

// "YYYY-MM-DD HH:MM:SS", with ".ffffff" only when there are microseconds.
std::string spaced_time(const DateTime& t) {
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
  if (t.microsecond != 0) out += fmt::format(".{:06}", t.microsecond);
  return out;
}

std::optional<DateTime> parse_time(const std::string& text) {
  try {
    return DateTime::parse_iso(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json handle_entry(const WorkerHandle& h, bool with_key) {
  Json out = Json::object();
  if (with_key) out["repo_path"] = h.repo_path;
  out["socket_path"] = h.socket_path;
  out["started_at"] = h.started_at;
  out["last_activity"] = h.last_activity;
  return out;
}

rt::Awaitable<void> start_and_mark(std::shared_ptr<ManagedWorker> worker, std::shared_ptr<bool> started,
                                   std::string repo_path) {
  const bool ok = co_await rt::wait_for(worker->start(), seconds(DaemonManager::WORKER_START_TIMEOUT_S));
  if (!ok) throw std::runtime_error(fmt::format("Worker for {} reported a failed start", repo_path));
  *started = true;
}

// What a start that failed half-way may have opened (a socket, files) is
// closed again, so nothing of it outlives the failure.
rt::Awaitable<void> stop_unless_started(std::shared_ptr<ManagedWorker> worker, std::shared_ptr<bool> started,
                                        std::string repo_path) {
  if (*started) co_return;
  try {
    co_await worker->stop();
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().warning(fmt::format("Error stopping worker {} after its failed start: {}", repo_path, e.what()));
  }
}

}  // namespace

std::string DaemonManager::_activity_text(const WorkerHandle& handle) const {
  if (handle.worker) {
    if (std::optional<std::string> own = handle.worker->last_activity()) return *own;
  }
  return handle.last_activity;
}

// ---- one worker -----------------------------------------------------------------------------

rt::Awaitable<std::shared_ptr<WorkerHandle>> DaemonManager::_start_worker_locked(std::string repo_path,
                                                                                 int restart_count) {
  const std::string socket = transport::get_socket_path(repo_path);
  std::shared_ptr<ManagedWorker> worker = factory_ ? factory_(fs::path(repo_path)) : nullptr;
  if (!worker) throw std::runtime_error(fmt::format("No worker can be made for {}", repo_path));
  auto started = std::make_shared<bool>(false);
  co_await rt::with_cleanup(start_and_mark(worker, started, repo_path), stop_unless_started(worker, started, repo_path),
                            seconds(WORKER_STOP_TIMEOUT_S));

  auto handle = std::make_shared<WorkerHandle>();
  handle->repo_path = repo_path;
  handle->socket_path = socket;
  handle->worker = std::move(worker);
  handle->started_at = now_iso();
  handle->last_activity = now_iso();
  handle->restart_count = restart_count;
  workers_.put(handle);

  DaemonState state = load_state();
  Json entry = Json::object();
  entry["socket_path"] = socket;
  entry["started_at"] = handle->started_at;
  state.workers[repo_path] = std::move(entry);
  save_state(state);
  logger().info(fmt::format("Started worker for {} at {}", repo_path, socket));
  co_return handle;
}

rt::Awaitable<void> DaemonManager::_stop_worker(std::shared_ptr<WorkerHandle> handle, bool update_state) {
  std::string failure;
  try {
    if (handle->worker) co_await rt::wait_for(handle->worker->stop(), seconds(WORKER_STOP_TIMEOUT_S));
  } catch (const rt::TimeoutError&) {
    failure = fmt::format("no stop within {}s", WORKER_STOP_TIMEOUT_S);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (!failure.empty()) logger().error(fmt::format("Error stopping worker {}: {}", handle->repo_path, failure));
  if (update_state) {
    DaemonState state = load_state();
    if (state.workers.contains(handle->repo_path)) {
      state.workers.erase(handle->repo_path);
      save_state(state);
    }
  }
  logger().info(fmt::format("Stopped worker for {}", handle->repo_path));
}

// ---- paths ----------------------------------------------------------------------------------------

std::string DaemonManager::_validate_repo_path(const std::string& path) {
  // The link test comes before anything that follows a link.
  const fs::path absolute = absolute_from_cwd(path);
  try {
    kit::verify_no_symlinks_in_path(absolute);
  } catch (const SymlinkError& e) {
    throw InvalidValueError(e.what());
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(absolute, ec);
  if (ec) throw InvalidValueError("Path does not exist or is not accessible");
  try {
    kit::verify_no_symlinks_in_path(canonical);
  } catch (const SymlinkError& e) {
    throw InvalidValueError(e.what());
  }
  if (!fs::is_directory(canonical, ec)) throw InvalidValueError("Path is not a directory: " + canonical.string());
  // Existence alone, links followed: a ".git" file (linked worktree,
  // submodule) counts as well as a directory.
  struct stat st {};
  if (::stat((canonical / ".git").c_str(), &st) != 0) {
    throw InvalidValueError("Path is not a git repository: " + canonical.string());
  }
  if (!ALLOWED_REPO_BASES.empty()) {
    bool allowed = false;
    for (const fs::path& base : ALLOWED_REPO_BASES) {
      auto [b, c] = std::mismatch(base.begin(), base.end(), canonical.begin(), canonical.end());
      if (b == base.end()) {
        allowed = true;
        break;
      }
    }
    if (!allowed) throw InvalidValueError("Path not in allowed directories: " + canonical.string());
  }
  return canonical.string();
}

std::string DaemonManager::_normalize_request_path(const Json& params) {
  const std::string text = required_repo_path(params);
  try {
    const fs::path absolute = absolute_from_cwd(text);
    kit::verify_no_symlinks_in_path(absolute);
    fs::path key = fs::weakly_canonical(absolute).lexically_normal();
    if (key.has_relative_path() && key.filename().empty()) key = key.parent_path();
    return key.string();
  } catch (const InvalidValueError&) {
    throw InvalidValueError("Invalid repository path");
  } catch (const std::system_error&) {
    // SymlinkError and every operating-system or file-system error; their
    // own text is not passed on.
    throw InvalidValueError("Invalid repository path");
  }
}

// ---- the worker.* methods ----------------------------------------------------------------------------

rt::Awaitable<Json> DaemonManager::_handle_worker_start(Json params) {
  const std::string repo_path = _validate_repo_path(required_repo_path(params));
  // A worker would put its index, report and config through a planted link
  // of the repository's index folder: refused, with the reason, before any
  // worker is made.
  if (const std::optional<std::string> refusal = config::data_dir_refusal(repo_path)) throw InvalidValueError(*refusal);
  // A daemon on its way out starts no worker: the worker would die with it
  // under the client that was just sent to it. The client asks the next
  // daemon instead (the stop may have begun while this waited for the lock).
  const Json stopping{{"status", transport::DAEMON_STOPPING_STATUS}};
  if (shutdown_requested()) co_return stopping;
  auto guard = co_await workers_lock_.scoped_lock();
  if (shutdown_requested()) co_return stopping;
  if (std::shared_ptr<WorkerHandle> existing = workers_.find(repo_path)) {
    // A pooled worker whose socket no longer answers is restarted here:
    // answering "already_running" would send the client to a dead socket
    // until the next health check.
    if (co_await transport::is_socket_available(existing->socket_path)) {
      co_return Json{{"status", "already_running"}, {"socket_path", existing->socket_path}};
    }
    logger().warning(
        fmt::format("Worker {} does not answer on {}; starting it again", repo_path, existing->socket_path));
    co_await _stop_worker(existing);
    workers_.erase(repo_path);
  }
  const auto max_workers = static_cast<size_t>(std::max<int64_t>(0, config.max_workers.value()));
  if (workers_.size() >= max_workers) {
    co_await _cleanup_idle_workers_locked();
    if (workers_.size() >= max_workers) co_await _evict_lru_worker_locked();
  }
  std::shared_ptr<WorkerHandle> handle;
  std::string failure;
  try {
    handle = co_await _start_worker_locked(repo_path, 0);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (!handle) {
    logger().error(fmt::format("Failed to start worker for {}: {}", repo_path, failure));
    throw WorkerStartError(failure);
  }
  co_return Json{{"status", "started"}, {"socket_path", handle->socket_path}};
}

rt::Awaitable<Json> DaemonManager::_handle_worker_stop(Json params) {
  const std::string key = _normalize_request_path(params);
  auto guard = co_await workers_lock_.scoped_lock();
  std::shared_ptr<WorkerHandle> handle = workers_.find(key);
  if (!handle) co_return Json{{"status", "not_running"}};
  co_await _stop_worker(handle);
  workers_.erase(key);
  co_return Json{{"status", "stopped"}};
}

rt::Awaitable<Json> DaemonManager::_handle_worker_restart(Json params) {
  const std::string key = _normalize_request_path(params);
  {
    auto guard = co_await workers_lock_.scoped_lock();
    if (!workers_.contains(key)) co_return Json{{"status", "not_running"}};
  }
  double delay = DEFAULT_RESTART_DELAY_S;
  if (auto it = params.find("delay_s"); it != params.end()) {
    const Json& value = *it;
    if (value.is_boolean()) {
      delay = value.get<bool>() ? 1.0 : 0.0;
    } else if (value.is_number()) {
      delay = value.get<double>();
    } else if (value.is_string()) {
      const std::optional<double> parsed = kit::parse_float(value.get<std::string>());
      if (!parsed) throw InvalidValueError("Invalid delay_s: " + kit::repr(value));
      delay = *parsed;
    } else {
      throw std::runtime_error(fmt::format("delay_s is not a number: {}", kit::repr(value)));
    }
  }
  // A delay that is not finite, or absurdly long, would park the restart for
  // ever (and with it a task the daemon's stop has to cancel).
  if (!std::isfinite(delay) || delay > MAX_RESTART_DELAY_S) {
    throw InvalidValueError(fmt::format("delay_s must be a finite number of seconds up to {:g}", MAX_RESTART_DELAY_S));
  }

  const uint64_t id = next_restart_id_++;
  auto executor = co_await asio::this_coro::executor;
  std::weak_ptr<bool> alive = alive_;
  auto run = [](DaemonManager* self, std::weak_ptr<bool> token, uint64_t task_id, std::string repo,
                double seconds_to_wait) -> rt::Awaitable<void> {
    // The task leaves the set however it ends.
    struct Leave {
      DaemonManager* self;
      std::weak_ptr<bool> token;
      uint64_t id;
      ~Leave() {
        if (token.lock()) self->restart_tasks_.erase(id);
      }
    } leave{self, std::move(token), task_id};
    co_await self->_deferred_worker_restart(std::move(repo), seconds_to_wait);
  };
  restart_tasks_.emplace(id, rt::spawn(executor, run(this, alive, id, key, delay)));
  co_return Json{{"status", "restart_scheduled"}, {"repo_path", key}};
}

rt::Awaitable<void> DaemonManager::_deferred_worker_restart(std::string repo_path, double delay) {
  try {
    co_await rt::sleep(seconds(delay));
    // An index pass under way is not cut short: stopped in the middle, it
    // would leave the index marked incomplete and the new worker would
    // rebuild it whole. The restart waits for the worker's own work to end
    // (checked under the pool's lock, so nothing starts between the check
    // and the stop), up to a bound past which it goes ahead.
    const auto deadline = std::chrono::steady_clock::now() + seconds(RESTART_WORK_WAIT_S);
    bool told = false;
    for (;;) {
      {
        auto guard = co_await workers_lock_.scoped_lock();
        std::shared_ptr<WorkerHandle> handle = workers_.find(repo_path);
        if (!handle) co_return;  // stopped, idle-stopped or evicted meanwhile
        const bool busy = handle->worker && handle->worker->index_pass_under_way();
        const bool overdue = std::chrono::steady_clock::now() >= deadline;
        if (!busy || overdue) {
          if (busy) {
            logger().warning(fmt::format("Worker {} still has an index pass under way after {:g} s; restarting it "
                                         "to apply the config change anyway",
                                         repo_path, RESTART_WORK_WAIT_S));
          }
          co_await _restart_pooled_worker(handle);
          co_return;
        }
      }
      if (!told) {
        logger().info(fmt::format("Restart of worker {} waits for its index pass to end", repo_path));
        told = true;
      }
      co_await rt::sleep(RESTART_WORK_POLL);
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().exception(fmt::format("Deferred worker restart failed for {}", repo_path));
  }
}

rt::Awaitable<void> DaemonManager::_restart_pooled_worker(std::shared_ptr<WorkerHandle> handle) {
  const std::string repo_path = handle->repo_path;
  // Marked for the stop and the start; the frame may unwind after the
  // manager is gone (a cancelled restart), hence the token.
  restarting_.insert(repo_path);
  struct Unmark {
    DaemonManager* self;
    std::weak_ptr<bool> token;
    std::string repo;
    ~Unmark() {
      if (token.lock()) self->restarting_.erase(repo);
    }
  } unmark{this, alive_, repo_path};
  {
    const int count = handle->restart_count;
    logger().info(fmt::format("Restarting worker {} to apply config change", repo_path));
    co_await _stop_worker(handle);
    try {
      co_await _start_worker_locked(repo_path, count);
    } catch (const std::exception& e) {
      // The stopped worker must not stay pooled: worker.start would answer
      // "already_running" for a socket that nobody serves.
      if (!rt::is_cancellation(e)) workers_.erase(repo_path);
      throw;
    }
  }
}

rt::Awaitable<Json> DaemonManager::_handle_worker_status(Json params) {
  const std::string key = _normalize_request_path(params);
  // Its socket is gone for the moment and the pool's lock is held until the
  // new worker serves: said at once.
  if (restarting_.contains(key)) {
    co_return Json{{"status", "restarting"}, {"repo_path", key}, {"reason", WORKER_RESTART_REASON}};
  }
  auto guard = co_await workers_lock_.scoped_lock();
  std::shared_ptr<WorkerHandle> handle = workers_.find(key);
  if (!handle) co_return Json{{"status", "not_running"}};
  Json out = Json::object();
  out["status"] = "running";
  out.update(handle_entry(*handle, false));
  co_return out;
}

rt::Awaitable<Json> DaemonManager::_handle_worker_list(Json) {
  auto guard = co_await workers_lock_.scoped_lock();
  Json workers = Json::array();
  for (const auto& handle : workers_.handles()) workers.push_back(handle_entry(*handle, true));
  co_return Json{{"workers", std::move(workers)}};
}

// ---- eviction -------------------------------------------------------------------------------------------

rt::Awaitable<void> DaemonManager::_evict_lru_worker_locked() {
  if (workers_.empty()) co_return;
  std::shared_ptr<WorkerHandle> chosen;
  DateTime chosen_time;
  for (const auto& handle : workers_.handles()) {
    // Stopping a worker while it answers a call would fail that call: such
    // a worker is not the one that makes room. When every pooled worker
    // answers, none is stopped and the new one is admitted beyond the limit
    // (admission never waits for room); a later start or the idle clean-up
    // brings the pool back within it.
    if (handle->worker && handle->worker->answering()) continue;
    // An activity that cannot be read counts as the earliest time: that
    // worker goes first.
    DateTime t = parse_time(_activity_text(*handle)).value_or(DateTime{1, 1, 1, 0, 0, 0, 0, std::nullopt});
    t.utc_offset_us.reset();
    if (!chosen || seconds_between(t, chosen_time) > 0) {
      chosen = handle;
      chosen_time = t;
    }
  }
  if (!chosen) {
    logger().info(fmt::format("LRU eviction: every one of the {} workers is answering a call; none is stopped",
                              workers_.size()));
    co_return;
  }
  logger().info(
      fmt::format("LRU eviction: stopping worker {} (last activity: {})", chosen->repo_path, spaced_time(chosen_time)));
  co_await _stop_worker(chosen);
  workers_.erase(chosen->repo_path);
}

// ---- health checks ------------------------------------------------------------------------------------

rt::Awaitable<void> DaemonManager::_health_check_loop() {
  for (;;) {
    // Read again before every wait; a zero or negative setting must not spin.
    const double interval = std::max(0.01, config.health_check_interval_s.value());
    co_await rt::sleep(seconds(interval));
    co_await _health_check_cycle();
  }
}

rt::Awaitable<void> DaemonManager::_health_check_cycle() {
  co_await _ensure_control_server();

  std::vector<std::pair<std::string, std::string>> snapshot;
  {
    auto guard = co_await workers_lock_.scoped_lock();
    for (const auto& handle : workers_.handles()) snapshot.emplace_back(handle->repo_path, handle->socket_path);
  }
  // The probes run without the lock, one at a time, each bounded by 1 s.
  std::vector<std::pair<std::string, bool>> results;
  for (const auto& [repo, socket] : snapshot) {
    const bool answered = co_await transport::is_socket_available(socket);
    results.emplace_back(repo, answered);
  }

  auto guard = co_await workers_lock_.scoped_lock();
  for (const auto& [repo, answered] : results) {
    // The handle found now may be newer than the one probed; the outcome
    // applies to it.
    std::shared_ptr<WorkerHandle> handle = workers_.find(repo);
    if (!handle) continue;
    if (answered) {
      handle->reset_restart_count();
      continue;
    }
    logger().warning(fmt::format("Worker {} unhealthy", repo));
    if (!handle->record_restart()) {
      logger().error(fmt::format("Worker {} exceeded restart limit ({}), removing", repo, handle->max_restarts));
      co_await _stop_worker(handle);
      workers_.erase(repo);
      continue;
    }
    const int attempt = handle->restart_count;
    logger().info(fmt::format("Restarting worker {} (attempt {}/{})", repo, attempt, handle->max_restarts));
    co_await _stop_worker(handle);
    std::string failure;
    try {
      co_await _start_worker_locked(repo, attempt);
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      failure = e.what();
    }
    if (!failure.empty()) {
      logger().error(fmt::format("Failed to restart worker {}: {}", repo, failure));
      // The stopped worker leaves the pool: a later worker.start starts a
      // fresh one instead of pointing its client at a dead socket.
      workers_.erase(repo);
    }
  }
}

// ---- idle clean-up ----------------------------------------------------------------------------------------

rt::Awaitable<void> DaemonManager::_cleanup_loop() {
  for (;;) {
    co_await rt::sleep(seconds(_cleanup_period_s()));
    co_await _cleanup_idle_workers();
    if (_idle_daemon_expired()) {
      request_shutdown();
      co_return;
    }
  }
}

double DaemonManager::_cleanup_period_s() const {
  if (cleanup_period_for_testing_) return *cleanup_period_for_testing_;
  const double configured = config.cleanup_interval_s.value();
  // A zero, negative or non-finite period in a hand-edited file must not spin.
  return std::isfinite(configured) ? std::max(MIN_CLEANUP_PERIOD_S, configured) : MIN_CLEANUP_PERIOD_S;
}

double DaemonManager::_idle_worker_timeout_s(const WorkerHandle& handle) const {
  const auto daemon_value = static_cast<double>(config.idle_worker_timeout_s.value());
  // The config tool stores this key in the repository's file. It is read at
  // every pass, so a change needs no restart of anything.
  const fs::path file = ::zn::config::get_default_config_path(handle.repo_path);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return daemon_value;
  try {
    return static_cast<double>(::zn::config::load_config(file).daemon.idle_worker_timeout_s.value());
  } catch (const std::exception& e) {
    logger().warning(fmt::format("Using the daemon's idle timeout for {}: {}", handle.repo_path, e.what()));
    return daemon_value;
  }
}

bool DaemonManager::_idle_daemon_expired() {
  if (!workers_.empty()) {
    pool_empty_since_.reset();
    return false;
  }
  const DateTime now = now_local_();
  if (!pool_empty_since_) pool_empty_since_ = now;
  const double idle = seconds_between(*pool_empty_since_, now);
  if (idle < static_cast<double>(config.idle_daemon_timeout_s.value())) return false;
  logger().info(fmt::format("Daemon idle with no workers for {}s, shutting down", static_cast<int64_t>(idle)));
  return true;
}

rt::Awaitable<void> DaemonManager::_cleanup_idle_workers() {
  auto guard = co_await workers_lock_.scoped_lock();
  co_await _cleanup_idle_workers_locked();
}

rt::Awaitable<void> DaemonManager::_cleanup_idle_workers_locked() {
  const DateTime now = now_local_();
  for (const auto& handle : workers_.handles()) {
    const double timeout = _idle_worker_timeout_s(*handle);
    std::optional<DateTime> activity = parse_time(_activity_text(*handle));
    if (!activity) {
      activity = parse_time(handle->started_at);
      if (activity)
        logger().warning(fmt::format("Invalid last_activity for worker {}, using started_at", handle->repo_path));
    }
    if (!activity) {
      logger().warning(fmt::format("Invalid timestamps for worker {}, forcing cleanup", handle->repo_path));
      co_await _stop_worker(handle);
      workers_.erase(handle->repo_path);
      continue;
    }
    activity->utc_offset_us.reset();
    const double idle = seconds_between(*activity, now);
    if (idle > timeout && handle->worker && handle->worker->busy()) {
      // A rebuild that has run longer than the timeout since the last call
      // is no reason to drop it: the worker counts as idle once it ends.
      logger().debug(fmt::format("Idle worker {} keeps running: its index work is under way", handle->repo_path));
      continue;
    }
    if (idle > timeout && handle->worker && handle->worker->answering()) {
      // Nor is a call that has run longer than the timeout: stopping the
      // worker would fail it.
      logger().debug(fmt::format("Idle worker {} keeps running: it is answering a call", handle->repo_path));
      continue;
    }
    if (idle > timeout) {
      logger().info(fmt::format("Stopping idle worker: {} (idle {}s)", handle->repo_path, static_cast<int64_t>(idle)));
      co_await _stop_worker(handle);
      workers_.erase(handle->repo_path);
    }
  }
}

}  // namespace zn::daemon
