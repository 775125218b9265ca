// `start`, `stop`, `status` and `rebuild`: the commands that act on the
// worker of one repository. Each makes at most one request over one
// connection of its own and closes it on every way out.
#include <iostream>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "daemon/manager/manager.hpp"
#include "daemon/shim/shim.hpp"
#include "kit/log.hpp"
#include "logwire/logwire.hpp"

namespace zn::cli {

namespace fs = std::filesystem;
using kit::Json;

namespace {

bool has(const std::optional<Json>& reply, const char* member) {
  return reply && reply->is_object() && !reply->empty() && reply->contains(member);
}

std::string error_message(const Json& reply) {
  const Json& error = reply["error"];
  if (error.is_object() && error.contains("message") && error["message"].is_string())
    return error["message"].get<std::string>();
  return "Unknown error";
}

std::string text_member(const Json& object, const char* key, const std::string& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  return it->is_string() ? it->get<std::string>() : kit::json_dumps(*it);
}

// One request on a fresh connection to `socket_path`, the reply read by its
// id; the connection is closed however the exchange ends.
rt::Awaitable<std::optional<Json>> exchange(std::string socket_path, double connect_timeout, Json request,
                                            double reply_timeout) {
  transport::SocketTransport transport(socket_path);
  std::optional<Json> reply;
  auto body = [](transport::SocketTransport& t, double connect_limit, Json req, double reply_limit,
                 std::optional<Json>& out) -> rt::Awaitable<void> {
    auto [reader, writer] = co_await t.connect(connect_limit);
    const int64_t id = req["id"].get<int64_t>();
    co_await transport::write_message(writer, std::move(req));
    out = co_await _read_reply(reader, id, reply_limit, reply_limit);
  };
  auto close = [](transport::SocketTransport& t) -> rt::Awaitable<void> { co_await t.close(); };
  co_await rt::with_cleanup(body(transport, connect_timeout, std::move(request), reply_timeout, reply),
                            close(transport),
                            transport::detail::seconds_to_duration(transport::DEFAULT_CLOSE_TIMEOUT + 1.0));
  co_return reply;
}

template <class F>
int run_on_loop(F&& body) {
  rt::Loop loop;
  return loop.run_until_complete(body());
}

// The socket of the repository's running worker, after starting the daemon
// and the worker when needed; absent, with the failure on standard error,
// when either does not start.
rt::Awaitable<std::optional<std::string>> running_worker(fs::path root) {
  if (!co_await shim::ensure_daemon_running()) {
    std::cerr << shim::daemon_start_failure_text() << std::endl;
    co_return std::nullopt;
  }
  std::optional<std::string> socket_path = co_await shim::ensure_worker_running(root);
  if (!socket_path || socket_path->empty()) {
    std::cerr << "Failed to start worker" << std::endl;
    co_return std::nullopt;
  }
  co_return socket_path;
}

rt::Awaitable<int> start_async(fs::path root) {
  const std::optional<std::string> socket_path = co_await running_worker(root);
  if (!socket_path) co_return 1;
  std::cout << "Worker running at " << *socket_path << "\n"
            << "Indexing is running in background. Use 'zelto-norvak status' to check progress." << std::endl;
  co_return 0;
}

rt::Awaitable<int> stop_async(fs::path root) {
  const std::optional<std::string> socket_path = co_await _running_daemon_socket();
  if (!socket_path) co_return 0;
  std::optional<Json> reply;
  std::string failure;
  try {
    // Named before the co_await (see runtime/async.hpp on braced temporaries).
    Json params = Json::object();
    params["repo_path"] = _resolved_root(root);
    Json request = _request(1, "worker.stop", std::move(params));
    reply = co_await exchange(*socket_path, 5.0, std::move(request), transport::DEFAULT_READ_TIMEOUT);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().exception(fmt::format("JSON-RPC call failed: method={} repo_root={} socket_path={} error={}",
                                   "worker.stop", root.string(), *socket_path, e.what()));
    failure = e.what();
  }
  if (!failure.empty()) {
    std::cerr << "Error stopping worker: " << failure << std::endl;
    co_return 1;
  }
  if (has(reply, "result")) {
    const bool stopped = text_member((*reply)["result"], "status", "") == "stopped";
    std::cout << (stopped ? "Worker stopped for " : "Worker was not running for ") << root.string() << std::endl;
    co_return 0;
  }
  if (has(reply, "error")) {
    std::cerr << "Error: " << error_message(*reply) << std::endl;
    co_return 1;
  }
  std::cout << "No response from daemon" << std::endl;
  co_return 1;
}

// `status` where there is no repository: says so and why, with what it
// knows of the daemon; nothing is asked of a worker.
rt::Awaitable<int> no_repository_status(std::string refusal, bool json_output) {
  const fs::path log_dir = logwire::get_log_dir();
  const bool daemon_running = co_await daemon::is_daemon_running();
  if (json_output) {
    Json status = Json::object();
    status["status"] = "no_repository";
    status["repo_root"] = nullptr;
    status["data_dir"] = nullptr;
    status["log_dir"] = log_dir.string();
    status["daemon_running"] = daemon_running;
    status["worker_socket"] = nullptr;
    status["error"] = refusal;
    std::cout << kit::json_dumps_indented(status, 2) << std::endl;
    co_return 0;
  }
  std::error_code ec;
  const bool log_dir_exists = fs::is_directory(log_dir, ec);
  std::cout << "Zelto Repo Index Service\n" << std::string(40, '-') << "\n";
  std::cout << "Status:      no repository\n\n";
  std::cout << refusal << "\n";
  std::cout << "Run it inside a git working tree, or name one: zelto-norvak --repo-root DIR status\n\n";
  std::cout << "Repo root:   none\n";
  std::cout << "Log dir:     " << log_dir.string() << (log_dir_exists ? "" : " (not created yet)") << "\n";
  std::cout << "Daemon:      " << (daemon_running ? "running" : "stopped") << std::endl;
  co_return 0;
}

rt::Awaitable<int> status_async(fs::path root, bool json_output) {
  const fs::path data_dir = root / "memory" / "codebase-index";
  const fs::path log_dir = logwire::get_log_dir();
  const bool daemon_running = co_await daemon::is_daemon_running();
  const std::string socket_path = transport::get_socket_path(root);
  const bool worker_running = daemon_running && co_await transport::is_socket_available(socket_path);

  Json status = Json::object();
  status["status"] = worker_running ? "running" : "stopped";
  status["repo_root"] = root.string();
  status["data_dir"] = data_dir.string();
  status["log_dir"] = log_dir.string();
  status["daemon_running"] = daemon_running;
  status["worker_socket"] = worker_running ? Json(socket_path) : Json(nullptr);
  if (worker_running) {
    try {
      Json request = _request(1, "worker.status");
      std::optional<Json> reply =
          co_await exchange(socket_path, 5.0, std::move(request), transport::DEFAULT_READ_TIMEOUT);
      if (has(reply, "result") && (*reply)["result"].is_object()) {
        for (const auto& [key, value] : (*reply)["result"].items()) status[key] = value;
      }
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      logger().log(log::DEBUG,
                   fmt::format("JSON-RPC call failed: method={} repo_root={} socket_path={} error={}", "worker.status",
                               root.string(), socket_path, e.what()),
                   log::current_exception_text());
    }
  }

  if (json_output) {
    std::cout << kit::json_dumps_indented(status, 2) << std::endl;
    co_return 0;
  }
  auto shown = [&](const char* key, const std::string& fallback) {
    auto it = status.find(key);
    if (it == status.end() || it->is_null()) return fallback;
    return it->is_string() ? it->get<std::string>() : kit::json_dumps(*it);
  };
  std::cout << "Zelto Repo Index Service\n" << std::string(40, '-') << "\n";
  std::cout << "Status:      " << shown("status", "") << "\n";
  if (worker_running) {
    std::cout << "Socket:      " << shown("socket_path", "N/A") << "\n";
    std::cout << "Started:     " << shown("started_at", "N/A") << "\n";
    std::cout << "Last active: " << shown("last_activity", "N/A") << "\n";
    std::cout << "Clients:     " << shown("client_count", "0") << "\n";
  } else {
    std::cout << "\nWorker is not running.\nStart with: zelto-norvak start\n";
  }
  std::error_code ec;
  const bool log_dir_exists = fs::is_directory(log_dir, ec);
  std::cout << "\n";
  std::cout << "Repo root:   " << shown("repo_root", "") << "\n";
  std::cout << "Data dir:    " << shown("data_dir", "") << "\n";
  std::cout << "Log dir:     " << shown("log_dir", "") << (log_dir_exists ? "" : " (not created yet)") << "\n";
  std::cout << "Daemon:      " << (daemon_running ? "running" : "stopped") << std::endl;
  co_return 0;
}

rt::Awaitable<int> rebuild_async(fs::path root) {
  const std::optional<std::string> socket_path = co_await running_worker(root);
  if (!socket_path) co_return 1;
  std::optional<Json> reply;
  std::string failure;
  try {
    Json params = Json::object();
    params["action"] = "reindex";
    params["clear_existing"] = true;
    Json request = _request(1, "status", std::move(params));
    reply = co_await exchange(*socket_path, 10.0, std::move(request), 60.0);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().exception(fmt::format("JSON-RPC call failed: method={} repo_root={} socket_path={} error={}",
                                   "status(reindex)", root.string(), *socket_path, e.what()));
    failure = e.what();
  }
  if (!failure.empty()) {
    std::cerr << "Error during rebuild: " << failure << std::endl;
    co_return 1;
  }
  if (has(reply, "result")) {
    const Json& result = (*reply)["result"];
    const std::string status = text_member(result, "status", "unknown");
    const std::string message = text_member(result, "message", "");
    if (status == "accepted") {
      std::cout << "Rebuild started: " << message << std::endl;
      co_return 0;
    }
    if (status == "in_progress") {
      std::cout << "Rebuild already in progress: " << message << std::endl;
      co_return 0;
    }
    std::cerr << "Rebuild failed: " << text_member(result, "error", message) << std::endl;
    co_return 1;
  }
  if (has(reply, "error")) {
    std::cerr << "Rebuild failed: " << error_message(*reply) << std::endl;
    co_return 1;
  }
  std::cerr << "No response from worker" << std::endl;
  co_return 1;
}

}  // namespace

int cmd_start(const Args& args) {
  const fs::path root = _repo_root(args);
  return run_on_loop([&] { return start_async(root); });
}

int cmd_stop(const Args& args) {
  const fs::path root = _repo_root(args);
  return run_on_loop([&] { return stop_async(root); });
}

int cmd_status(const Args& args) {
  const fs::path root = _repo_root(args);
  if (std::optional<std::string> refusal = _repository_refusal(args, root))
    return run_on_loop([&] { return no_repository_status(std::move(*refusal), args.json_output); });
  return run_on_loop([&] { return status_async(root, args.json_output); });
}

int cmd_rebuild(const Args& args) {
  const fs::path root = _repo_root(args);
  return run_on_loop([&] { return rebuild_async(root); });
}

}  // namespace zn::cli
