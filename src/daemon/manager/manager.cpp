// The daemon's life: construction, start, the supervised loops, the signal
// handlers, the wait for a shutdown request and the orderly stop; and the
// probes any process uses to learn whether the daemon answers.
#include "daemon/manager/manager.hpp"
#include "daemon/manager/detail.hpp"

#include <unistd.h>

#include <csignal>

#include <fmt/format.h>
#include <asio/use_awaitable.hpp>

#include "kit/digest.hpp"
#include "kit/log.hpp"

namespace zn::daemon {

using detail::logger;

namespace fs = std::filesystem;

namespace {

// Cancels a task and waits until it has ended; its ending by cancellation
// (or by a failure, which its supervisor has already logged) is no failure
// of the caller.
rt::Awaitable<void> cancel_and_wait(rt::Task<void> task) {
  if (!task.valid()) co_return;
  task.cancel();
  try {
    co_await task.join();
  } catch (const std::exception& e) {
    if (!rt::is_cancellation(e)) logger().debug(fmt::format("Task ended with: {}", e.what()));
  }
}

}  // namespace

const std::vector<fs::path> ALLOWED_REPO_BASES = {};

// ---- probes ----------------------------------------------------------------------------

rt::Awaitable<bool> is_daemon_running(double timeout) {
  std::string path;
  try {
    path = transport::get_daemon_socket_path();
  } catch (const std::exception& e) {
    logger().debug(fmt::format("No daemon socket path: {}", e.what()));
    co_return false;
  }
  co_return co_await transport::is_socket_available(path, timeout);
}

rt::Awaitable<bool> start_daemon_if_needed() {
  if (co_await is_daemon_running()) co_return true;
  logger().info("Daemon not running, please start with: zelto-norvak daemon start");
  co_return false;
}

// ---- construction ------------------------------------------------------------------------

DaemonManager::DaemonManager(std::optional<::zn::config::DaemonConfig> config_record, WorkerFactory factory)
    : config(config_record ? std::move(*config_record) : ::zn::config::DaemonConfig{}),
      socket_path(transport::get_daemon_socket_path()),
      state_dir(_get_state_dir()),
      state_file(state_dir / "daemon.json"),
      identity_(kit::uuid4()),
      factory_(std::move(factory)) {}

DaemonManager::~DaemonManager() {
  if (signals_) {
    std::error_code ignored;
    signals_->cancel(ignored);
  }
  for (auto& [id, task] : restart_tasks_) task.cancel();
  if (health_task_.valid()) health_task_.cancel();
  if (cleanup_task_.valid()) cleanup_task_.cancel();
  _release_singleton_lock();
}

// ---- start --------------------------------------------------------------------------------

rt::Awaitable<bool> DaemonManager::start() {
  if (file_logging_) _setup_file_logging();
  if (!_acquire_singleton_lock()) {
    logger().info("Daemon already running (singleton lock held)");
    throw DaemonAlreadyRunningError("Daemon singleton lock is held by a running daemon");
  }
  // From here on every failure, a cancellation included, gives the lock back.
  std::exception_ptr failure;
  auto executor = co_await asio::this_coro::executor;
  try {
    DaemonState state = load_state();
    if (state.status == "running" && state.pid && *state.pid != 0) {
      // The lock was free, so the recorded daemon is gone.
      logger().warning(fmt::format("Stale state from dead daemon (PID {}), cleaning up", *state.pid));
      transport::cleanup_stale_socket(socket_path);
    }
    shutdown_event_ = std::make_unique<rt::Event>();
    _setup_signal_handlers(executor);

    transport_ = std::make_unique<transport::SocketTransport>(socket_path);
    std::optional<std::string> held_by_other;
    std::exception_ptr held_cause;
    try {
      transport::SocketTransport::ClientHandler handler = [this](transport::StreamReader reader,
                                                                 transport::StreamWriter writer) {
        return _handle_client(std::move(reader), std::move(writer));
      };
      co_await transport_->start_server(std::move(handler), true);
    } catch (const transport::AlreadyServingError& e) {
      held_by_other = e.what();
      held_cause = std::current_exception();
    }
    if (held_by_other) {
      transport_.reset();
      logger().info(fmt::format("Daemon already running (control socket held): {}", *held_by_other));
      throw DaemonAlreadyRunningError(*held_by_other, held_cause);
    }

    // Nothing awaits between here and the return, so no control request is
    // handled before the record says "running" and both loops exist.
    state.status = "running";
    state.pid = static_cast<int64_t>(::getpid());
    state.identity = identity_;
    state.started_at = now_iso();
    save_state(state);

    std::function<rt::Awaitable<void>()> health = [this] { return _health_check_loop(); };
    std::function<rt::Awaitable<void>()> cleanup = [this] { return _cleanup_loop(); };
    health_task_ = rt::spawn(executor, _run_with_restart(std::move(health), "health_check"));
    cleanup_task_ = rt::spawn(executor, _run_with_restart(std::move(cleanup), "cleanup"));
    started_ = true;
    stopped_ = false;
    logger().info(fmt::format("Daemon started with PID {}", ::getpid()));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    _release_singleton_lock();
    std::rethrow_exception(failure);
  }
  co_return true;
}

void DaemonManager::_setup_signal_handlers(const rt::Executor& executor) {
  if (signals_) return;
  signals_ = std::make_unique<asio::signal_set>(executor, SIGTERM, SIGINT);
  // The handler runs as a callback on the loop, never in a signal context, so
  // it may log and set the event. It re-arms itself for the life of the loop.
  struct Rearm {
    DaemonManager* self;
    void operator()(const std::error_code& ec, int signal_number) const {
      if (ec) return;  // cancelled: the manager is going away
      logger().info(fmt::format("Received signal {}, initiating shutdown", signal_number));
      self->request_shutdown();
      self->signals_->async_wait(Rearm{self});
    }
  };
  signals_->async_wait(Rearm{this});
}

void DaemonManager::request_shutdown() {
  if (shutdown_event_) shutdown_event_->set();
}

rt::Awaitable<void> DaemonManager::wait_for_shutdown() {
  if (shutdown_event_) co_await shutdown_event_->wait();
}

// ---- supervision ----------------------------------------------------------------------------

rt::Awaitable<void> DaemonManager::_run_with_restart(std::function<rt::Awaitable<void>()> task_factory,
                                                     std::string task_name, int max_restarts,
                                                     std::optional<double> restart_delay) {
  const double delay = restart_delay.value_or(supervisor_delay_s_);
  int restarts = 0;
  for (;;) {
    std::string failure_text;
    std::string trace;
    try {
      co_await task_factory();
      co_return;
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) {
        logger().debug(fmt::format("Task {} cancelled", task_name));
        throw;
      }
      failure_text = e.what();
      trace = log::current_exception_text();
    }
    ++restarts;
    if (restarts > max_restarts) {
      logger().log(log::ERROR, fmt::format("Task {} failed after {} restarts, giving up", task_name, max_restarts),
                   trace);
      co_return;
    }
    logger().log(log::ERROR,
                 fmt::format("Task {} failed, restarting (attempt {}/{})", task_name, restarts, max_restarts), trace);
    co_await rt::sleep(transport::detail::seconds_to_duration(delay));
  }
}

// ---- stop -------------------------------------------------------------------------------------

rt::Awaitable<bool> DaemonManager::stop() {
  if (stopped_) {
    logger().info("Daemon already stopped");
    co_return true;
  }
  DaemonState state = load_state();
  // A manager that never started has nothing of its own to stop; one that
  // did stops its workers, socket and lock whatever the file says (a deleted
  // or edited "daemon.json" must not leave them running).
  if (!started_ && state.status == "stopped") {
    logger().info("Daemon already stopped");
    co_return true;
  }
  const int64_t own_pid = ::getpid();
  const bool owner = !state.pid || *state.pid == own_pid;
  if (owner) {
    state.status = "stopping";
    save_state(state);
  } else {
    logger().warning(fmt::format(
        "Not the recorded daemon (state PID {}, own PID {}); stopping local resources without touching shared state",
        *state.pid, own_pid));
  }
  request_shutdown();

  co_await cancel_and_wait(std::exchange(health_task_, {}));
  co_await cancel_and_wait(std::exchange(cleanup_task_, {}));
  auto restarts = std::exchange(restart_tasks_, {});
  for (auto& [id, task] : restarts) co_await cancel_and_wait(task);

  {
    auto guard = co_await workers_lock_.scoped_lock();
    for (const auto& handle : workers_.handles()) co_await _stop_worker(handle, owner);
    workers_.clear();
  }

  if (transport_) {
    co_await transport_->stop_server();
    transport_.reset();
  }

  if (owner) {
    DaemonState last = load_state();
    last.status = "stopped";
    last.pid.reset();
    last.identity.reset();
    last.workers = Json::object();
    save_state(last);
  }
  _release_singleton_lock();
  started_ = false;
  stopped_ = true;
  logger().info("Daemon stopped");
  co_return true;
}

}  // namespace zn::daemon
