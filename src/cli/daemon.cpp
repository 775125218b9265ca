// `daemon start|stop|status`: run the daemon in this process (--foreground),
// spawn it detached, ask it to stop, show its state and workers.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "config/config.hpp"
#include "daemon/manager/manager.hpp"
#include "daemon/shim/shim.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "logwire/logwire.hpp"
#include "utils/process.hpp"

namespace zn::cli {

namespace fs = std::filesystem;
using kit::Json;

namespace {

constexpr int BACKGROUND_POLLS = 10;
constexpr auto BACKGROUND_POLL_INTERVAL = std::chrono::milliseconds(100);
constexpr double CONNECT_TIMEOUT = 5.0;
// How long `daemon stop` waits for the daemon to let go of its lock.
constexpr auto STOP_WAIT_LIMIT = std::chrono::seconds(15);
constexpr auto STOP_WAIT_POLL = std::chrono::milliseconds(50);

// The daemon settings of the global configuration (the configuration tool
// classes them as taking effect at the daemon's next start). A global file
// of the wrong shape, or not UTF-8, is no daemon's: the start is refused
// with the file's name and what to do (the daemon itself could not set up
// its log from that file either).
std::optional<config::DaemonConfig> daemon_settings(std::string& refusal) {
  try {
    return config::load_global_config().daemon;
  } catch (const std::exception& e) {
    refusal = e.what();
    logger().error(fmt::format("Failed to start daemon: {}", refusal));
    return std::nullopt;
  }
}

// A reply in the form "Error: " shows it: None for no reply.
std::string render_reply(const std::optional<Json>& reply) { return reply ? kit::repr(*reply) : std::string("None"); }

bool has_result(const std::optional<Json>& reply) {
  return reply && reply->is_object() && !reply->empty() && reply->contains("result");
}

// A value in the status report: text as it stands, null as None.
std::string plain(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return kit::json_dumps(value);
}

std::string member_or(const Json& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  return it == object.end() ? fallback : plain(*it);
}

// A member that must be there: its absence is reported by its quoted name.
const Json& required(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw std::out_of_range(kit::repr_str(key));
  return *it;
}

// Whether the singleton lock of the daemon is free: only then has the daemon
// process let go of everything it holds.
bool daemon_lock_free() {
  fs::path lock_path;
  try {
    lock_path = daemon::DaemonManager::_get_state_dir() / "daemon.lock";
  } catch (const std::exception&) {
    return true;
  }
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

using Replies = std::vector<std::optional<Json>>;

// One exchange on a fresh connection to the daemon at `socket_path`: every
// request in turn, each reply read before the next request goes out. The
// connection is closed on every way out.
rt::Awaitable<Replies> control_exchange_once(std::string socket_path, std::vector<Json> requests) {
  transport::SocketTransport control(socket_path);
  Replies replies;
  auto body = [](transport::SocketTransport& t, std::vector<Json> reqs, Replies& out) -> rt::Awaitable<void> {
    auto [reader, writer] = co_await t.connect(CONNECT_TIMEOUT);
    for (Json& request : reqs) {
      const int64_t id = request["id"].get<int64_t>();
      co_await transport::write_message(writer, std::move(request));
      out.push_back(co_await _read_reply(reader, id, transport::DEFAULT_READ_TIMEOUT, transport::DEFAULT_READ_TIMEOUT));
    }
  };
  auto close = [](transport::SocketTransport& t) -> rt::Awaitable<void> { co_await t.close(); };
  co_await rt::with_cleanup(body(control, std::move(requests), replies), close(control),
                            transport::detail::seconds_to_duration(transport::DEFAULT_CLOSE_TIMEOUT + 1.0));
  co_return replies;
}

// control_exchange_once, tried once more when the connection is lost before
// the first reply (a daemon killed or restarting), and given up
// (DaemonStoppedError, naming the daemon's pid) when the daemon's process is
// stopped: it takes the connection and answers nothing. Absent when the
// daemon went away and none answers in its place.
rt::Awaitable<std::optional<Replies>> control_exchange(std::vector<Json> requests) {
  const std::string socket_path = transport::get_daemon_socket_path();
  const size_t count = requests.size();
  std::function<rt::Awaitable<std::optional<Replies>>(std::string)> attempt =
      [requests = std::move(requests)](std::string path) -> rt::Awaitable<std::optional<Replies>> {
    std::vector<Json> sent = requests;  // copied before the first suspension
    Replies replies = co_await control_exchange_once(std::move(path), std::move(sent));
    if (replies.empty() || !replies.front()) co_return std::nullopt;
    co_return replies;
  };
  const auto gone = std::make_shared<bool>(false);
  std::optional<Replies> replies;
  try {
    rt::Awaitable<std::optional<Replies>> tries =
        _once_more_when_lost(std::move(attempt), socket_path, _same_socket(socket_path, gone));
    replies = co_await shim::unless_daemon_stops(std::move(tries));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e) || !*gone) throw;
  }
  if (*gone && !replies) co_return std::nullopt;
  // Closed before any reply, twice: none came.
  if (!replies) replies = Replies(count);
  co_return replies;
}

// What `daemon status` says when no daemon runs.
void show_not_running(const Args& args, const fs::path& log_dir) {
  if (args.json_output) {
    Json out = Json::object();
    out["status"] = "stopped";
    out["log_dir"] = log_dir.string();
    std::cout << kit::json_dumps(out) << std::endl;
  } else {
    std::cout << "Daemon is not running\nLog dir: " << log_dir.string() << "\nStart with: zelto-norvak daemon start"
              << std::endl;
  }
}

}  // namespace

int cmd_daemon(const Args& args) {
  if (args.daemon_command == "start") return cmd_daemon_start(args);
  if (args.daemon_command == "stop") return cmd_daemon_stop(args);
  if (args.daemon_command == "status") return cmd_daemon_status(args);
  std::cout << "Usage: zelto-norvak daemon {start|stop|status}" << std::endl;
  return 1;
}

int cmd_daemon_start(const Args& args) {
  if (!args.foreground) return _spawn_daemon_background();
  std::string refusal;
  std::optional<config::DaemonConfig> settings = daemon_settings(refusal);
  if (!settings) {
    std::cerr << "Failed to start daemon: " << refusal << std::endl;
    return 1;
  }
  // This loop is the daemon's one event loop for its whole life. It is made
  // first so that it outlives the manager: the manager's destructor cancels
  // its signal set and tasks, whose services belong to the loop.
  rt::Loop loop;
  daemon::DaemonManager manager(std::move(*settings));
  const int status = loop.run_until_complete(_run_daemon_foreground(manager));
  // Work that the stop gave up (a tool call that does not heed its stop)
  // may still run on the pool: it must not keep the stopped daemon alive.
  rt::exit_unless_blocking_idle(loop, status, std::chrono::seconds(5));
  return status;
}

rt::Awaitable<int> _run_daemon_foreground(daemon::DaemonManager& manager) {
  bool already_running = false;
  bool started = false;
  try {
    started = co_await manager.start();
  } catch (const daemon::DaemonAlreadyRunningError&) {
    already_running = true;
  }
  if (already_running) {
    std::cout << "Daemon already running" << std::endl;
    co_return 0;
  }
  if (!started) {
    std::cerr << "Failed to start daemon" << std::endl;
    co_return 1;
  }
  std::cout << "Daemon started (PID: " << ::getpid() << ")" << std::endl;
  // Whatever ends the wait, the stop runs.
  auto stop = [](daemon::DaemonManager& m) -> rt::Awaitable<void> { co_await m.stop(); };
  co_await rt::with_cleanup(manager.wait_for_shutdown(), stop(manager), std::chrono::hours(1));
  co_return 0;
}

int _spawn_daemon_background() {
  const std::optional<std::string> program = get_console_script_path();
  if (!program) {
    std::cerr << "Error: the zelto-norvak executable could not be found (its own path is unreadable); reinstall "
                 "zelto-norvak and run it again."
              << std::endl;
    return 1;
  }
  // The detached daemon would fail unseen on a socket directory this user
  // may not use, or on a global config file it cannot start on.
  std::optional<std::string> refusal = transport::socket_dir_refusal();
  if (!refusal) refusal = config::global_config_refusal();
  if (refusal) {
    logger().error(fmt::format("Failed to start daemon: {}", *refusal));
    std::cerr << "Failed to start daemon: " << *refusal << std::endl;
    if (const std::optional<std::string> remedy = transport::socket_dir_remedy())
      std::cerr << "What to do: " << *remedy << std::endl;
    return 1;
  }
  const std::vector<std::string> argv = {*program, "daemon", "start", "--foreground"};
  std::vector<std::string> quoted;
  for (const auto& a : argv) quoted.push_back(kit::repr_str(a));
  logger().info(fmt::format("Spawning daemon background process: cmd=[{}]", kit::join(quoted, ", ")));
  const pid_t pid = spawn_detached(argv, get_daemon_spawn_kwargs());
  logger().info(fmt::format("Daemon background process spawned: pid={}", pid));
  std::cout << "Daemon starting in background..." << std::endl;

  // A child that already ended with a status other than 0 failed; 0 is what
  // a second daemon reports when one already runs.
  auto ended_badly = [pid]() -> std::optional<int> {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : 0;
    if (code == 0) return std::nullopt;
    return code;
  };
  auto report_failure = [pid](int code) {
    logger().error(fmt::format("Daemon background process exited early: pid={} returncode={}", pid, code));
    std::cerr << "Daemon failed to start (process exited with code " << code << ")" << std::endl;
    return 1;
  };
  for (int i = 0; i < BACKGROUND_POLLS; ++i) {
    if (std::optional<int> code = ended_badly()) return report_failure(*code);
    rt::Loop probe_loop;
    if (probe_loop.run_until_complete(daemon::is_daemon_running())) {
      std::cout << "Daemon started successfully" << std::endl;
      return 0;
    }
    std::this_thread::sleep_for(BACKGROUND_POLL_INTERVAL);
  }
  if (std::optional<int> code = ended_badly()) return report_failure(*code);
  std::cout << "Daemon may still be starting. Check status with: zelto-norvak daemon status" << std::endl;
  return 0;
}

int cmd_daemon_stop(const Args&) {
  int code = 0;
  {
    rt::Loop loop;
    code = loop.run_until_complete(_cmd_daemon_stop_async());
  }
  return code;
}

rt::Awaitable<int> _cmd_daemon_stop_async() {
  const std::optional<std::string> socket_path = co_await _running_daemon_socket();
  if (!socket_path) co_return 0;
  std::optional<Json> reply;
  std::string failure;
  try {
    std::vector<Json> requests{_request(1, "daemon.stop")};
    std::optional<Replies> replies = co_await control_exchange(std::move(requests));
    if (!replies) {
      // Killed while asked: nothing is left to stop.
      std::cout << "Daemon is not running" << std::endl;
      co_return 0;
    }
    reply = replies->at(0);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().exception(
        fmt::format("JSON-RPC call failed: method={} socket_path={} error={}", "daemon.stop", *socket_path, e.what()));
    failure = e.what();
  }
  if (!failure.empty()) {
    std::cerr << "Error stopping daemon: " << failure << std::endl;
    co_return 1;
  }
  if (!has_result(reply)) {
    std::cout << "Error: " << render_reply(reply) << std::endl;
    co_return 1;
  }
  std::cout << "Daemon stopping..." << std::endl;
  // The daemon answers before it stops; returning only once it has let go of
  // its lock makes `daemon stop` followed by a start (or a check that nothing
  // is left) reliable.
  const auto deadline = std::chrono::steady_clock::now() + STOP_WAIT_LIMIT;
  while (!daemon_lock_free()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cerr << "Warning: the daemon has not finished stopping yet" << std::endl;
      break;
    }
    std::this_thread::sleep_for(STOP_WAIT_POLL);
  }
  co_return 0;
}

int cmd_daemon_status(const Args& args) {
  rt::Loop loop;
  return loop.run_until_complete(_cmd_daemon_status_async(args));
}

rt::Awaitable<int> _cmd_daemon_status_async(const Args& args) {
  const fs::path log_dir = logwire::get_log_dir();
  if (!co_await daemon::is_daemon_running()) {
    show_not_running(args, log_dir);
    co_return 0;
  }
  const std::string socket_path = transport::get_daemon_socket_path();
  std::string failure;
  int code = 0;
  try {
    std::vector<Json> requests{_request(1, "daemon.status"), _request(2, "worker.list")};
    const std::optional<Replies> replies = co_await control_exchange(std::move(requests));
    if (!replies) {
      // Killed while asked, and none runs in its place.
      show_not_running(args, log_dir);
      co_return 0;
    }
    const std::optional<Json>& status_reply = replies->at(0);
    const std::optional<Json>& list_reply = replies->at(1);
    if (!has_result(status_reply)) {
      std::cout << "Error: " << render_reply(status_reply) << std::endl;
      co_return 1;
    }
    Json status = (*status_reply)["result"];
    if (!status.is_object()) throw std::invalid_argument("the daemon.status result is not an object");
    Json workers = Json::array();
    if (has_result(list_reply) && (*list_reply)["result"].is_object() && (*list_reply)["result"].contains("workers")) {
      workers = (*list_reply)["result"]["workers"];
    }
    if (args.json_output) {
      status["workers"] = workers;
      status["log_dir"] = log_dir.string();
      std::cout << kit::json_dumps_indented(status, 2) << std::endl;
      co_return 0;
    }
    std::cout << "Zelto Repo Index Daemon\n" << std::string(40, '-') << "\n";
    std::cout << "Status:        " << member_or(status, "status", "unknown") << "\n";
    std::cout << "PID:           " << member_or(status, "pid", "unknown") << "\n";
    std::cout << "Started:       " << member_or(status, "started_at", "unknown") << "\n";
    std::cout << "Workers:       " << (workers.is_array() ? workers.size() : 0) << "/"
              << member_or(status, "max_workers", "10") << "\n";
    std::cout << "Log dir:       " << log_dir.string() << "\n\n";
    if (workers.is_array() && !workers.empty()) {
      std::cout << "Active Workers:\n";
      for (const Json& w : workers) {
        std::cout << "  - " << plain(required(w, "repo_path")) << "\n";
        std::cout << "    Socket: " << plain(required(w, "socket_path")) << "\n";
        std::cout << "    Started: " << plain(required(w, "started_at")) << "\n\n";
      }
    }
    std::cout << std::flush;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().exception(
        fmt::format("JSON-RPC call failed: method={} socket_path={} error={}", "daemon.status", socket_path, e.what()));
    failure = e.what();
    code = 1;
  }
  if (!failure.empty()) {
    std::cout << std::flush;
    std::cerr << "Error getting daemon status: " << failure << std::endl;
  }
  co_return code;
}

}  // namespace zn::cli
