// Bringing up the daemon and a repository's worker before anything talks to
// the worker: probe, start when nobody answers, wait (bounded) until the
// socket answers. Used by the shim's connection attempts and by the `start`,
// `rebuild` and `query` commands.
#include <sys/wait.h>

#include <chrono>
#include <csignal>

#include <fmt/format.h>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "config/config.hpp"
#include "daemon/shim/detail.hpp"
#include "daemon/shim/shim.hpp"
#include "kit/files.hpp"
#include "kit/json.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "utils/process.hpp"

namespace zn::shim {

using detail::logger;
using detail::seconds;

namespace fs = std::filesystem;

namespace {

constexpr double FIRST_DAEMON_PROBE_TIMEOUT = 5.0;
constexpr int START_PROBES = 50;
constexpr double START_PROBE_PAUSE = 0.1;
constexpr double CONTROL_CONNECT_TIMEOUT = 5.0;
constexpr double WORKER_START_REPLY_TIMEOUT = 30.0;
constexpr double SAFE_CLOSE_LIMIT = 2.0;
// Longest wait for a daemon that is stopping (a restart for a setting) to
// hand over to the next one: it stops its workers in order first, each within
// its own bound, and answers worker.start meanwhile that it is stopping.
constexpr double DAEMON_HANDOVER_LIMIT = 60.0;

// The daemon runs in a session of its own but stays this process's child:
// when it ends first (a `daemon stop` while an agent session is open), its
// exit status is collected here so no zombie waits for this process to end.
rt::Awaitable<void> reap_when_done(pid_t pid) {
  asio::signal_set child_ended(co_await asio::this_coro::executor, SIGCHLD);
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) co_return;
    co_await child_ended.async_wait(asio::use_awaitable);
  }
}

// The error message of a JSON-RPC error reply; empty when it has none.
std::string error_text(const Json& reply) {
  auto error = reply.find("error");
  if (error == reply.end() || !error->is_object()) return {};
  auto message = error->find("message");
  return message != error->end() && message->is_string() ? message->get<std::string>() : std::string();
}

// The result of a start request, once its socket answers; absent otherwise,
// with why in `failure`, and `lost` set when the daemon's connection was lost
// before it answered (refused, reset, closed without an answer: a daemon
// killed or restarting), and `stopping` when the daemon answered that it is
// stopping.
rt::Awaitable<std::optional<std::string>> request_worker_start(transport::SocketTransport& control,
                                                               std::string repo_path, std::string& failure,
                                                               bool& lost, bool& stopping) {
  lost = false;
  stopping = false;
  try {
    auto [reader, writer] = co_await control.connect(CONTROL_CONNECT_TIMEOUT);
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    request["id"] = 1;
    request["method"] = "worker.start";
    request["params"] = Json{{"repo_path", repo_path}};
    co_await transport::write_message(writer, std::move(request));
    std::optional<Json> reply = co_await transport::read_message(reader, WORKER_START_REPLY_TIMEOUT);
    if (reply && reply->is_object() && !reply->empty() && reply->contains("result")) {
      const Json& result = (*reply)["result"];
      if (!result.is_object()) throw std::runtime_error("the worker.start result is not an object");
      if (result.value("status", Json()) == transport::DAEMON_STOPPING_STATUS) {
        failure = "the daemon is stopping";
        stopping = true;
        co_return std::nullopt;
      }
      auto it = result.find("socket_path");
      const std::string socket = it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
      if (!socket.empty()) {
        // The daemon answers once the worker serves: the first probe comes
        // at once, the pauses only between probes that found no server.
        for (int i = 0; i < START_PROBES; ++i) {
          if (i > 0) co_await rt::sleep(seconds(START_PROBE_PAUSE));
          if (co_await transport::is_socket_available(socket)) co_return socket;
        }
        failure = fmt::format("its socket {} does not answer", socket);
      } else {
        failure = "the daemon gave no socket path";
      }
    } else if (!reply) {
      failure = "the daemon closed the connection without an answer";
      lost = true;
    } else if (std::string text = reply->is_object() ? error_text(*reply) : std::string(); !text.empty()) {
      failure = std::move(text);
    } else {
      failure = "the daemon's answer was " + kit::repr(*reply);
    }
    logger().error(fmt::format("Failed to start worker: {}", reply ? kit::repr(*reply) : std::string("None")));
    co_return std::nullopt;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().error(fmt::format("Failed to request worker start: {}", e.what()));
    failure = e.what();
    lost = is_lost_connection(e);
    co_return std::nullopt;
  }
}

// The daemon's state file, beside the user's config file, where the daemon
// keeps it.
fs::path daemon_state_file() { return config::get_global_config_path().parent_path() / "daemon.json"; }

// The state letter of a process (/proc/<pid>/stat, after its name); absent
// when there is no such process.
std::optional<char> process_state(int64_t pid) {
  std::optional<std::string> stat;
  try {
    stat = kit::read_untrusted_text("/proc/" + std::to_string(pid) + "/stat", 4096);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!stat) return std::nullopt;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

}  // namespace

bool is_lost_connection(const std::exception& e) {
  if (const auto* error = dynamic_cast<const transport::ConnectionError*>(&e))
    return error->code() != std::errc::timed_out;
  if (const auto* error = dynamic_cast<const transport::ProtocolError*>(&e)) {
    const std::string text = error->what();
    return kit::starts_with(text, "Connection closed mid-message") || kit::starts_with(text, "Incomplete header");
  }
  return false;
}

DaemonStoppedError::DaemonStoppedError(int64_t pid)
    : std::runtime_error(
          fmt::format("The daemon (pid {0}) is stopped and answers nothing (a SIGSTOP, a debugger): resume it with "
                      "`kill -CONT {0}`, or end it with `kill -KILL {0}` and run the command again",
                      pid)),
      pid_(pid) {}

std::optional<int64_t> stopped_daemon_pid() {
  std::optional<std::string> text;
  try {
    text = kit::read_untrusted_text(daemon_state_file(), 1 << 20);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  int64_t pid = 0;
  try {
    const Json state = kit::json_loads(*text);
    if (!state.is_object() || !state.contains("pid") || !state["pid"].is_number_integer()) return std::nullopt;
    pid = state["pid"].get<int64_t>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (pid <= 0) return std::nullopt;
  const std::optional<char> state = process_state(pid);
  // "T": stopped by a signal; "t": stopped by a tracer.
  if (state && (*state == 'T' || *state == 't')) return pid;
  return std::nullopt;
}

std::optional<int64_t> DaemonStopWatch::look() {
  const std::optional<int64_t> pid = stopped_daemon_pid();
  const auto now = std::chrono::steady_clock::now();
  if (!pid) {
    since_.reset();
  } else if (!since_) {
    since_ = now;
  } else if (now - *since_ >= seconds(grace_)) {
    return pid;
  }
  return std::nullopt;
}

rt::Awaitable<int64_t> _watch_daemon_stopped(double grace) {
  DaemonStopWatch watch(grace);
  for (;;) {
    if (const std::optional<int64_t> pid = watch.look()) co_return *pid;
    co_await rt::sleep(seconds(DAEMON_STOPPED_POLL));
  }
}

rt::Awaitable<bool> ensure_daemon_running() {
  const std::string socket = transport::get_daemon_socket_path();
  if (co_await transport::is_socket_available(socket, FIRST_DAEMON_PROBE_TIMEOUT)) co_return true;
  logger().info("Daemon not running, attempting to start...");

  // A socket directory this user may not use fails every daemon start, out
  // of sight in the detached daemon: say which directory and why instead.
  if (const std::optional<std::string> refusal = transport::socket_dir_refusal()) {
    logger().error(fmt::format("Failed to start daemon: {}", *refusal));
    co_return false;
  }
  // So does a global config file the daemon cannot start on: it is named now,
  // not after the daemon has gone unseen.
  if (const std::optional<std::string> refusal = config::global_config_refusal()) {
    logger().error(fmt::format("Failed to start daemon: {}", *refusal));
    co_return false;
  }
  // Always this very program (/proc/self/exe), never a search of PATH.
  const std::optional<std::string> program = get_console_script_path();
  if (!program || program->empty()) {
    logger().error(
        "The zelto-norvak executable could not be found (its own path is unreadable); reinstall the program");
    co_return false;
  }
  try {
    const pid_t pid = spawn_detached({*program, "daemon", "start", "--foreground"}, get_daemon_spawn_kwargs());
    rt::spawn(co_await asio::this_coro::executor, reap_when_done(pid));
  } catch (const std::exception& e) {
    logger().error(fmt::format("Failed to start daemon: {}", e.what()));
    co_return false;
  }
  for (int i = 0; i < START_PROBES; ++i) {
    co_await rt::sleep(seconds(START_PROBE_PAUSE));
    if (co_await transport::is_socket_available(socket)) {
      logger().info("Daemon started successfully");
      co_return true;
    }
  }
  logger().error("Daemon failed to start within timeout");
  co_return false;
}

std::string daemon_start_failure_text() {
  std::optional<std::string> refusal = transport::socket_dir_refusal();
  if (!refusal) refusal = config::global_config_refusal();
  if (!refusal) return "Failed to start daemon";
  std::string text = "Failed to start daemon: " + *refusal;
  if (const std::optional<std::string> remedy = transport::socket_dir_remedy()) text += "\nWhat to do: " + *remedy;
  return text;
}

rt::Awaitable<std::optional<std::string>> ensure_worker_running(fs::path repo_root, std::string* failure) {
  const std::string socket = transport::get_socket_path(repo_root);
  if (co_await transport::is_socket_available(socket)) co_return socket;
  // The daemon gets the root absolute and free of links.
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(repo_root), ec);
  if (ec) resolved = fs::absolute(repo_root).lexically_normal();
  std::optional<std::string> result;
  std::string why;
  // A daemon killed right after it answered the caller's probe loses this
  // connection, and one that is stopping (a restart for a setting) answers
  // that it stops: the request goes again once a daemon answers, the next
  // one started when the stopping one has gone, within one bound.
  const auto deadline = std::chrono::steady_clock::now() + seconds(DAEMON_HANDOVER_LIMIT);
  bool stopping_told = false;
  int failed_daemon_starts = 0;
  for (;;) {
    bool lost = false;
    bool stopping = false;
    {
      transport::SocketTransport control(transport::get_daemon_socket_path());
      auto body = [](transport::SocketTransport& t, std::string path, std::optional<std::string>& out,
                     std::string& reason, bool& lost_connection, bool& daemon_stopping) -> rt::Awaitable<void> {
        out = co_await request_worker_start(t, std::move(path), reason, lost_connection, daemon_stopping);
      };
      co_await rt::with_cleanup(body(control, resolved.string(), result, why, lost, stopping),
                                _safe_close_transport(control), seconds(SAFE_CLOSE_LIMIT + 1.0));
    }
    if (result || (!lost && !stopping)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      logger().error(fmt::format("No daemon took over within {:g} s ({})", DAEMON_HANDOVER_LIMIT, why));
      break;
    }
    if (stopping) {
      if (!stopping_told) logger().info("The daemon is stopping; asking the next one once it has gone");
      stopping_told = true;
      co_await rt::sleep(seconds(START_PROBE_PAUSE));
      continue;
    }
    logger().info(fmt::format("The daemon's connection was lost ({}); asking again", why));
    // A daemon that could not start (the stopping one may still have held
    // its lock for a moment) is tried once more.
    if (!co_await ensure_daemon_running() && ++failed_daemon_starts == 2) break;
  }
  if (!result && failure != nullptr) *failure = std::move(why);
  co_return result;
}

rt::Awaitable<void> _safe_close_transport(transport::SocketTransport& transport) {
  try {
    co_await rt::wait_for(transport.close(), seconds(SAFE_CLOSE_LIMIT));
  } catch (const std::exception& e) {
    // A close that fails or hangs is given up; the caller goes on.
    logger().debug(fmt::format("Closing {} gave up: {}", transport.socket_path(), e.what()));
  }
}

}  // namespace zn::shim
