#include "service/service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <asio/signal_set.hpp>

#include <cerrno>
#include <chrono>
#include <thread>

#include "config/config.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/datetime.hpp"
#include "kit/files.hpp"
#include "kit/indexfolder.hpp"
#include "kit/log.hpp"
#include "kit/statefile.hpp"
#include "kit/text.hpp"
#include "monitors/parentwatch.hpp"
#include "utils/gitkit.hpp"

namespace zn {

using kit::Json;
namespace fs = std::filesystem;

namespace {

log::Logger& service_log() { return log::get_logger("zelto_norvak.service"); }

// How long a reader waits for a shared lock that someone holds exclusively;
// nothing in the system takes one, so only a stranger can make it wait.
constexpr auto LOCK_WAIT_LIMIT = std::chrono::seconds(5);

std::optional<std::string> text_member(const Json& data, const char* name, std::optional<std::string> missing) {
  auto it = data.find(name);
  if (it == data.end()) return missing;
  return it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
}

std::optional<int64_t> int_member(const Json& data, const char* name) {
  auto it = data.find(name);
  if (it == data.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

Json opt(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json opt(const std::optional<int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

std::string now_text() { return kit::isoformat(kit::unix_now(), false, false); }

}  // namespace

// ---- the record ----------------------------------------------------------------------------

Json ServiceState::to_dict() const {
  Json out = Json::object();
  out["status"] = opt(status);
  out["pid"] = opt(pid);
  out["parent_pid"] = opt(parent_pid);
  out["branch"] = opt(branch);
  out["started_at"] = opt(started_at);
  out["crash_count"] = crash_count;
  out["last_crash_at"] = opt(last_crash_at);
  out["socket_path"] = opt(socket_path);
  return out;
}

ServiceState ServiceState::from_dict(const Json& data) {
  ServiceState state;
  state.status = text_member(data, "status", std::string("stopped"));
  state.pid = int_member(data, "pid");
  state.parent_pid = int_member(data, "parent_pid");
  state.branch = text_member(data, "branch", std::nullopt);
  state.started_at = text_member(data, "started_at", std::nullopt);
  state.crash_count = int_member(data, "crash_count").value_or(0);
  state.last_crash_at = text_member(data, "last_crash_at", std::nullopt);
  state.socket_path = text_member(data, "socket_path", std::nullopt);
  return state;
}

std::string render_service_state(const ServiceState& state) { return kit::json_dumps_indented(state.to_dict(), 2); }

bool is_process_alive(int64_t pid) {
  // kill(0) and negative ids address process groups: never a single process.
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

// ---- the manager ---------------------------------------------------------------------------

// The signal handlers: live for the loop's life, re-armed after each signal;
// they set whichever event the latest start published.
struct ServiceManager::Signals {
  explicit Signals(const rt::Executor& executor) : set(executor, SIGTERM, SIGINT) {}
  asio::signal_set set;
  std::shared_ptr<rt::Event> event;
};

ServiceManager::ServiceManager(std::optional<fs::path> root)
    : repo_root(root ? *root : _find_repo_root()),
      data_dir(repo_root / "memory" / "codebase-index"),
      state_file(data_dir / "service.json") {
  context.repo_root = repo_root;
  context.data_dir = data_dir;
}

ServiceManager::~ServiceManager() {
  if (signals_) {
    std::error_code ignored;
    signals_->set.cancel(ignored);
  }
}

fs::path ServiceManager::_find_repo_root() { return find_repo_root(); }

ServiceState ServiceManager::load_state() const {
  try {
    const std::optional<Json> data = kit::read_state_object(state_file, MAX_STATE_FILE_BYTES, LOCK_WAIT_LIMIT);
    return data ? ServiceState::from_dict(*data) : ServiceState{};
  } catch (const std::exception& e) {
    service_log().warning(fmt::format("Failed to load service state: {}", e.what()));
    return {};
  }
}

void ServiceManager::save_state(const ServiceState& state) const {
  // The folder first, made beneath the root: a file or a link in its place
  // reaches the caller.
  kit::open_dir_beneath(repo_root, kit::index_folder_rel(), true);
  try {
    kit::BeneathWriteOptions options;
    options.atomic.mode = 0600;
    options.atomic.temp_prefix = ".service.json.";
    options.atomic.temp_suffix = ".tmp";
    // Beneath the root: a folder swapped for a link since is refused, not
    // written through.
    kit::write_index_file(state_file, render_service_state(state), options);
  } catch (const std::system_error& e) {
    service_log().error(fmt::format("Failed to save service state: {}", e.what()));
  }
}

rt::Awaitable<bool> ServiceManager::start(std::optional<int64_t> parent_pid, std::optional<std::string> branch) {
  // The state file, the index and the report live in the index folder: one
  // planted as a link would put them in some other folder of the user's.
  if (const std::optional<std::string> refusal = config::data_dir_refusal(repo_root)) {
    service_log().error(*refusal);
    co_return false;
  }
  ServiceState state = load_state();
  const int64_t own_pid = ::getpid();
  if (state.status == "running" && state.pid && *state.pid != 0) {
    if (*state.pid == own_pid) {
      service_log().info(fmt::format("Service already running with PID {}", *state.pid));
      co_return true;
    }
    if (is_process_alive(*state.pid)) {
      // Another process serves this repository: starting a second one
      // would leave one of them running without anyone to stop it.
      service_log().error(fmt::format("Service already running with PID {}", *state.pid));
      co_return false;
    }
    service_log().warning(fmt::format("Stale service state for dead PID {}; resetting to stopped", *state.pid));
    state.status = "stopped";
  }
  if (state.crash_count >= MAX_CRASH_RESTARTS) {
    service_log().error(fmt::format("Service has crashed {} times. Manual restart required.", state.crash_count));
    co_return false;
  }
  service_log().debug(fmt::format("Service transitioning to starting (branch={})", branch.value_or("None")));
  state.status = "starting";
  state.pid = own_pid;
  state.parent_pid = parent_pid && *parent_pid != 0 ? *parent_pid : static_cast<int64_t>(::getppid());
  state.branch = branch;
  state.started_at = now_text();
  save_state(state);

  shutdown_event_ = std::make_shared<rt::Event>();
  context.shutdown_event = shutdown_event_;
  _setup_signal_handlers();
  if (state.parent_pid && *state.parent_pid != 0) co_await _watch_parent_process(*state.parent_pid);

  state.status = "running";
  save_state(state);
  context.state = state;
  service_log().info(fmt::format("Service started with PID {}", own_pid));
  co_return true;
}

void ServiceManager::_setup_signal_handlers() {
  if (!signals_) {
    rt::Loop* loop = rt::Loop::current();
    if (loop == nullptr) throw std::logic_error("ServiceManager::start outside a running loop");
    signals_ = std::make_shared<Signals>(loop->executor());
    // The handler runs as a callback on the loop, never in a signal
    // context, so it may log and set the event.
    // It holds the handlers weakly: the manager owns them, and its
    // destructor cancels the wait that is pending.
    struct Rearm {
      std::weak_ptr<Signals> weak;
      void operator()(const std::error_code& ec, int signal_number) const {
        auto signals = weak.lock();
        if (ec || !signals) return;  // cancelled: the manager is going away
        service_log().info(fmt::format("Received signal {}, initiating shutdown", signal_number));
        if (signals->event) signals->event->set();
        signals->set.async_wait(Rearm{weak});
      }
    };
    signals_->set.async_wait(Rearm{signals_});
  }
  signals_->event = shutdown_event_;
}

rt::Awaitable<void> ServiceManager::_watch_parent_process(int64_t parent_pid) {
  if (parentwatch_) co_await parentwatch_->stop();
  const double interval = context.config.service.parent_check_interval_s.value();
  service_log().info(fmt::format("Watching parent process {}", parent_pid));
  auto on_exit = [event = shutdown_event_, parent_pid] {
    service_log().info(fmt::format("Parent process {} exited, initiating shutdown", parent_pid));
    if (event) event->set();
  };
  parentwatch_ =
      std::make_unique<ParentProcessWatcher>(static_cast<pid_t>(parent_pid), on_exit, interval > 0 ? interval : 1.0);
  co_await parentwatch_->start();
}

rt::Awaitable<bool> ServiceManager::stop(std::optional<double> timeout) {
  const double limit = timeout && *timeout != 0 ? *timeout : static_cast<double>(SHUTDOWN_TIMEOUT_S);
  ServiceState state = load_state();
  if (state.status == "stopped") {
    service_log().info("Service already stopped");
    co_return true;
  }
  service_log().debug("Service transitioning to stopping");
  state.status = "stopping";
  save_state(state);
  if (shutdown_event_) shutdown_event_->set();
  if (parentwatch_) {
    // The watch ends at once on the shutdown; the limit only guards
    // against a watcher that cannot be stopped.
    try {
      co_await rt::wait_for(parentwatch_->stop(),
                            std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(limit)));
    } catch (const rt::TimeoutError&) {
      service_log().warning(fmt::format("Parent watcher did not stop within {:.1f}s; cancelling", limit));
    }
    parentwatch_.reset();
  }
  state.status = "stopped";
  state.pid.reset();
  save_state(state);
  context.state = state;
  service_log().info("Service stopped");
  co_return true;
}

rt::Awaitable<void> ServiceManager::wait_for_shutdown() {
  if (shutdown_event_) co_await shutdown_event_->wait();
}

void ServiceManager::record_crash() {
  ServiceState state = load_state();
  state.crash_count += 1;
  state.last_crash_at = now_text();
  state.status = "stopped";
  state.pid.reset();
  save_state(state);
  service_log().error(fmt::format("Service crashed (count: {}/{})", state.crash_count, MAX_CRASH_RESTARTS));
}

void ServiceManager::reset_crash_count() {
  ServiceState state = load_state();
  if (state.crash_count <= 0) return;
  service_log().info(fmt::format("Resetting crash count from {} to 0", state.crash_count));
  state.crash_count = 0;
  state.last_crash_at.reset();
  save_state(state);
}

bool ServiceManager::can_restart() const { return load_state().crash_count < MAX_CRASH_RESTARTS; }

Json ServiceManager::get_status() {
  ServiceState state = load_state();
  if (state.status == "running" && state.pid && *state.pid != 0 && !is_process_alive(*state.pid)) {
    service_log().debug(fmt::format("Detected dead PID {} in status; marking stopped", *state.pid));
    state.status = "stopped";
    state.pid.reset();
    save_state(state);
  }
  Json out = Json::object();
  out["status"] = opt(state.status);
  out["pid"] = opt(state.pid);
  out["parent_pid"] = opt(state.parent_pid);
  out["branch"] = opt(state.branch);
  out["started_at"] = opt(state.started_at);
  out["crash_count"] = state.crash_count;
  out["socket_path"] = opt(state.socket_path);
  out["repo_root"] = repo_root.string();
  out["data_dir"] = data_dir.string();
  return out;
}

bool ServiceManager::is_running() const {
  const ServiceState state = load_state();
  if (state.status != "running" || !state.pid) return false;
  return is_process_alive(*state.pid);
}

std::unique_ptr<ServiceManager> get_service_manager(std::optional<fs::path> repo_root) {
  return std::make_unique<ServiceManager>(std::move(repo_root));
}

}  // namespace zn
