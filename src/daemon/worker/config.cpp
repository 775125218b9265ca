// The worker's config tool: the stateless configuration actions off the loop,
// then the restart a saved change needs. A worker restart is asked of the
// daemon ("worker.restart": its pool stops this worker and starts a fresh
// one); a daemon restart is asked of the daemon too ("daemon.stop": it stops
// itself in order and the next client starts a new one). No process id is
// ever read from a file and signalled: a recycled id could name anything.
#include <chrono>

#include <fmt/format.h>

#include "daemon/worker/detail.hpp"
#include "daemon/worker/worker.hpp"
#include "kit/repr.hpp"
#include "runtime/timers.hpp"
#include "toolbench/toolbench.hpp"
#include "transport/protocol.hpp"
#include "transport/socket.hpp"

namespace zn {

using kit::Json;
using worker_detail::logger;

namespace {

constexpr double kConnectTimeoutS = 5.0;
constexpr double kReplyTimeoutS = 10.0;
constexpr auto kCloseTimeout = std::chrono::seconds(2);
// Longest wait of a config change for the restart it asked for to begin:
// the daemon starts it at once, after what its pool is doing.
constexpr auto kRestartBeginLimit = std::chrono::seconds(30);

std::string quoted_status(const std::optional<std::string>& status) {
  return status ? kit::repr_str(*status) : std::string("None");
}

}  // namespace

rt::Awaitable<std::optional<std::string>> RepoWorker::_daemon_control(std::string method, Json params) {
  transport::SocketTransport client(transport::get_daemon_socket_path());
  std::optional<std::string> status;
  std::exception_ptr failure;
  try {
    auto [reader, writer] = co_await client.connect(kConnectTimeoutS);
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    request["id"] = 1;
    request["method"] = method;
    request["params"] = std::move(params);
    co_await transport::write_message(writer, std::move(request));
    const std::optional<Json> reply = co_await transport::read_message(reader, kReplyTimeoutS);
    if (reply && reply->is_object()) {
      const Json result = reply->value("result", Json());
      if (result.is_object() && result.contains("status")) status = kit::text_form(result["status"]);
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = std::current_exception();
  }
  try {
    co_await rt::wait_for(client.close(), kCloseTimeout);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
  }
  if (failure) std::rethrow_exception(failure);
  co_return status;
}

rt::Awaitable<std::pair<bool, std::string>> RepoWorker::_request_worker_restart() {
  Json params = Json::object();
  params["repo_path"] = repo_root.string();
  // No delay: the answer waits for the stop itself (_await_restart), which
  // writes it before it closes the connection.
  params["delay_s"] = 0;
  try {
    const std::optional<std::string> status = co_await _daemon_control("worker.restart", std::move(params));
    if (status == "restart_scheduled") {
      restart_scheduled_ = true;
      co_return co_await _await_restart();
    }
    co_return std::pair{false, "Worker restart not applied (daemon responded: " + quoted_status(status) +
                                   "); config is saved and will apply on the next worker start."};
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().warning(fmt::format("Worker restart request failed: {}", e.what()));
    co_return std::pair{false, std::string("Config saved but worker restart could not be requested (") + e.what() +
                                   "); restart the worker (or daemon) to apply it."};
  }
}

rt::Awaitable<std::pair<bool, std::string>> RepoWorker::_await_restart() {
  // Answered before the stop had begun, the change would reach a client
  // that the old worker, with the old settings, then serves again.
  try {
    co_await rt::wait_for(restart_begun_->wait(), kRestartBeginLimit);
  } catch (const rt::TimeoutError&) {
    co_return std::pair{false, fmt::format("Worker restart scheduled, but it had not begun after {} s; config is "
                                           "saved and applies once the worker restarts.",
                                           kRestartBeginLimit.count())};
  }
  co_return std::pair{true, std::string("Worker restarted to reload config: this connection ends with this answer, "
                                        "and the next call reaches the new worker, which reads the new value (the "
                                        "connection auto-reconnects).")};
}

rt::Awaitable<std::pair<bool, std::string>> RepoWorker::_request_daemon_respawn() {
  try {
    const std::optional<std::string> status = co_await _daemon_control("daemon.stop", Json::object());
    if (status == "stopping") {
      // As for a worker restart, the answer waits for this worker's stop to
      // begin: it is then the session's last, with a restart's goodbye right
      // behind it, so that nothing the agent sent after the change runs on a
      // worker that is about to go (and fails with it); the client sends it
      // to the next daemon's worker instead.
      restart_scheduled_ = true;
      try {
        co_await rt::wait_for(restart_begun_->wait(), kRestartBeginLimit);
      } catch (const rt::TimeoutError&) {
        logger().warning(fmt::format("The daemon had not begun to stop this worker after {} s",
                                     kRestartBeginLimit.count()));
      }
      co_return std::pair{true, std::string("Daemon stopping to reload config; it auto-restarts on the next tool call "
                                            "with the new config. RISKY: in-flight operations on other repos are "
                                            "interrupted.")};
    }
    co_return std::pair{false, "Daemon restart not applied (daemon responded: " + quoted_status(status) +
                                   "); config is saved. Restart the daemon manually to apply this change."};
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().warning(fmt::format("Daemon restart request failed: {}", e.what()));
    co_return std::pair{false, std::string("Config saved but the daemon could not be asked to stop (") + e.what() +
                                   "); restart the daemon manually to apply this change."};
  }
}

rt::Awaitable<Json> RepoWorker::_handle_config(Json params) {
  if (!params.is_object()) params = Json::object();
  // The configuration tool needs no index: only the repository's root.
  auto job = [root = repo_root, params] { return dispatch_config(root, params); };
  Json result = co_await _run_blocking(std::move(job));
  const Json action = params.value("action", Json("list"));
  const bool changes = action.is_string() && (action == "set" || action == "reset");
  if (!changes || !result.is_object() || result.contains("error") || !result.contains("restart_target")) {
    co_return result;
  }
  const std::string target = kit::text_form(result["restart_target"]);
  bool restarted = false;
  std::string note;
  if (std::optional<std::string> overridden = config_override_note(result)) {
    // The environment decides the value: a restart would change nothing.
    note = std::move(*overridden);
  } else if (target == "none") {
    note = "Saved; takes effect on the next operation (no restart needed).";
  } else if (target == "worker") {
    std::tie(restarted, note) = co_await _request_worker_restart();
  } else if (target == "daemon") {
    std::tie(restarted, note) = co_await _request_daemon_respawn();
  }
  result["restarted"] = restarted;
  result["note"] = note;
  co_return result;
}

}  // namespace zn
