// The shim's entry, its repository root, the reconnection loop and one
// connection attempt (bootstrap, connect, the five tasks, the decision to end
// or reconnect, the goodbye).
#include "daemon/shim/shim.hpp"
#include "daemon/shim/detail.hpp"

#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "kit/log.hpp"
#include "kit/text.hpp"
#include "logwire/logwire.hpp"

namespace zn::shim {

using detail::logger;
using detail::seconds;

namespace fs = std::filesystem;

namespace {

constexpr double CONNECT_TIMEOUT = 5.0;
constexpr double PENDING_TASKS_LIMIT = 2.0;
constexpr double FINAL_FLUSH_LIMIT = 5.0;

std::ostream& err(const ShimContext& ctx) { return ctx.io.err != nullptr ? *ctx.io.err : std::cerr; }

}  // namespace

rt::Awaitable<int> _relay_connection(std::string socket_path, transport::StreamReader reader,
                                     transport::StreamWriter writer, ShimContext& ctx) {
  logger().info(fmt::format("Connected to worker at {}", socket_path));
  ctx.reconnect_attempts = 0;
  ctx.metrics = transport::KeepaliveMetrics();
  ctx.pending_pings.clear();

  auto executor = co_await asio::this_coro::executor;
  const rt::Task<void> stdin_task = rt::spawn(executor, _forward_stdin_to_socket(writer, ctx));
  const rt::Task<void> socket_task = rt::spawn(executor, _forward_socket_to_stdout(reader, writer, ctx));
  const rt::Task<void> keepalive_task = rt::spawn(executor, _keepalive_sender(writer, ctx));
  const rt::Task<void> metrics_task = rt::spawn(executor, _metrics_logger(ctx));
  const rt::Task<void> stopped_task = rt::spawn(executor, _answer_while_daemon_stopped(ctx));
  const std::vector<rt::Task<void>> named = {stdin_task, socket_task, keepalive_task, metrics_task, stopped_task};
  ctx.tasks = {stdin_task, socket_task, keepalive_task, metrics_task, stopped_task};

  std::vector<rt::TaskHandle> all = ctx.tasks;
  co_await rt::wait_first_completed(std::move(all));

  int exit_code = 0;
  bool lost = false;
  std::vector<rt::TaskHandle> pending;
  for (const auto& task : named) {
    if (!task.done()) {
      pending.push_back(task);
      continue;
    }
    try {
      task.result();
    } catch (const transport::ConnectionLostError& e) {
      logger().warning(fmt::format("Connection lost: {}", e.what()));
      lost = true;
      exit_code = 1;
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) continue;
      logger().error(fmt::format("Task failed: {}", e.what()));
      exit_code = 1;
    }
  }
  // Go on over a new connection after a lost one, and after a goodbye (a
  // stop on purpose, which waits for the agent's next request), unless the
  // end of the agent's input said otherwise.
  const bool orderly = ctx.worker_goodbye;
  if (!ctx.is_shutting_down() && !((lost || orderly) && ctx.should_reconnect && !ctx.stdin_closed)) {
    ctx.request_shutdown("task_completed");
  }
  for (const auto& task : pending) task.cancel();
  co_await _wait_tasks(pending, PENDING_TASKS_LIMIT);
  if (ctx.should_reconnect && orderly && ctx.worker_restarting) {
    // Nothing in flight ran on the worker that restarts: it all goes to the
    // next one, which the agent was told its next call reaches.
    co_await ctx.send_again_requests_in_flight_after_restart(
        "The worker restarted before it answered, and the request could not be kept to be sent again; the request "
        "was not completed");
  } else if (ctx.should_reconnect && orderly) {
    co_await ctx.fail_requests_in_flight(
        "The worker stopped before it answered (it was stopped, or made room for another repository); the request "
        "was not completed");
  } else if (ctx.should_reconnect) {
    // Lost (a daemon killed, a reset): what changes nothing is sent once
    // more on the next connection.
    co_await ctx.send_again_or_fail_requests_in_flight(
        "Connection to the worker was lost before it answered; the request was not completed");
  }
  if (orderly) exit_code = 0;
  co_await _send_goodbye(writer, ctx, "shutdown");
  ctx.log_metrics(true);
  co_return exit_code;
}

namespace {

rt::Awaitable<int> connected_phase(std::string socket_path, transport::SocketTransport& transport, ShimContext& ctx) {
  std::optional<std::pair<transport::StreamReader, transport::StreamWriter>> streams;
  std::string connect_failure;
  try {
    streams = co_await transport.connect(CONNECT_TIMEOUT);
  } catch (const transport::ConnectionError& e) {
    connect_failure = e.what();
  }
  if (!streams) {
    err(ctx) << "Error: Failed to connect to worker: " << connect_failure << std::endl;
    co_return 1;
  }
  std::string failure;
  try {
    co_return co_await _relay_connection(socket_path, streams->first, streams->second, ctx);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  logger().error(fmt::format("Shim error: {}", failure));
  co_return 1;
}

rt::Awaitable<void> final_cleanup(transport::SocketTransport& transport, ShimContext& ctx) {
  co_await ctx.cancel_all_tasks();
  co_await _safe_close_transport(transport);
}

// The daemon and the repository's worker made sure of: the worker's socket;
// absent, with the failure on standard error, when either does not start.
rt::Awaitable<std::optional<std::string>> running_worker(fs::path repo_root, ShimContext& ctx) {
  if (!co_await ensure_daemon_running()) {
    err(ctx) << "Error: " << daemon_start_failure_text() << std::endl;
    co_return std::nullopt;
  }
  std::optional<std::string> socket_path = co_await ensure_worker_running(repo_root);
  if (!socket_path || socket_path->empty()) {
    err(ctx) << "Error: Failed to start worker" << std::endl;
    co_return std::nullopt;
  }
  co_return socket_path;
}

}  // namespace

rt::Awaitable<int> _run_shim_connection(fs::path repo_root, ShimContext& ctx) {
  // A stopped daemon's sockets take connections and answer nothing: what the
  // agent waits for is answered, naming it, and its next request tries again.
  std::optional<std::string> socket_path;
  std::string stopped;
  try {
    rt::Awaitable<std::optional<std::string>> started = running_worker(repo_root, ctx);
    socket_path = co_await unless_daemon_stops(std::move(started));
  } catch (const DaemonStoppedError& e) {
    stopped = e.what();
  }
  if (!stopped.empty()) {
    logger().warning(stopped);
    ctx.daemon_stopped = true;
    co_await ctx.give_up_requests_in_flight(stopped);
    co_return 1;
  }
  if (!socket_path) co_return 1;
  transport::SocketTransport transport(*socket_path);
  // The tasks are cancelled and the connection closed however the attempt
  // ends, a cancellation of the shim included.
  co_return co_await rt::with_cleanup(connected_phase(*socket_path, transport, ctx), final_cleanup(transport, ctx),
                                      seconds(10.0));
}

rt::Awaitable<int> run_shim(fs::path repo_root, ShimIo io, ShimTimings timings) {
  logger().info(fmt::format("Starting shim for {}", repo_root.string()));
  ShimContext ctx(timings);
  ctx.io = io;
  auto executor = co_await asio::this_coro::executor;
  StdinLines in(executor, io.in_fd);
  StdoutLines out(executor, io.out_fd);
  ctx.stdin_lines = &in;
  ctx.stdout_lines = &out;

  int result = 0;
  while (ctx.should_reconnect) {
    const int code = co_await _run_shim_connection(repo_root, ctx);
    if (!ctx.should_reconnect) {
      result = code;
      break;
    }
    if (std::exchange(ctx.daemon_stopped, false)) {
      logger().info("The daemon is stopped; trying again at the next request");
      if (!co_await _await_next_request(ctx)) break;
      ctx.shutdown_event.clear();
      continue;
    }
    const bool restarting = std::exchange(ctx.worker_restarting, false);
    if (std::exchange(ctx.worker_goodbye, false)) {
      if (restarting && !ctx.send_again.empty()) {
        // A restart left requests that never ran: they go to the new worker
        // now, as the agent's next request would.
        logger().info(fmt::format("Worker restarts; sending {} request(s) again on the next connection",
                                  ctx.send_again.size()));
        ctx.shutdown_event.clear();
        continue;
      }
      // Stopped on purpose: starting it again now would undo that stop (and,
      // with more repositories than worker slots, evict another agent's
      // worker). The agent's next request starts it again.
      logger().info("Worker ended the connection in order; connecting again at the next request");
      if (!co_await _await_next_request(ctx)) break;
      ctx.shutdown_event.clear();
      continue;
    }
    if (ctx.reconnect_attempts >= MAX_RECONNECT_ATTEMPTS) {
      logger().error(fmt::format("Max reconnection attempts ({}) reached, giving up", MAX_RECONNECT_ATTEMPTS));
      result = 1;
      break;
    }
    const double delay = ctx.get_reconnect_delay();
    logger().info(fmt::format("Reconnecting in {:.1f}s (attempt {}/{})", delay, ctx.reconnect_attempts + 1,
                              MAX_RECONNECT_ATTEMPTS));
    co_await rt::sleep(seconds(delay));
    ++ctx.reconnect_attempts;
    ctx.shutdown_event.clear();
  }
  // Nothing the agent still waits for stays unanswered.
  co_await ctx.fail_requests_in_flight("The worker did not answer before the shim ended");
  co_await out.flush(FINAL_FLUSH_LIMIT);
  co_return result;
}

fs::path get_repo_root_from_args(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--repo-root" || a == "--repo" || a == "-r") && i + 1 < args.size()) return fs::path(args[i + 1]);
    if (kit::starts_with(a, "--repo-root=")) return fs::path(a.substr(a.find('=') + 1));
    if (kit::starts_with(a, "--repo=")) return fs::path(a.substr(a.find('=') + 1));
  }
  return find_repo_root(fs::current_path());
}

fs::path find_repo_root(const fs::path& start) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(start), ec);
  if (ec) resolved = fs::absolute(start).lexically_normal();
  for (fs::path current = resolved; current != current.parent_path(); current = current.parent_path()) {
    std::error_code probe;
    if (fs::exists(fs::symlink_status(current / ".git", probe))) return current;
  }
  return resolved;
}

rt::Awaitable<int> main_async(std::vector<std::string> args) {
  const fs::path root = get_repo_root_from_args(args);
  co_return co_await run_shim(root);
}

int main(const std::vector<std::string>& args) {
  // Under the command line "service.log" is already the file log and this
  // starts nothing; started alone, the shim logs to "mcp.log".
  logwire::init_logging("mcp.log");
  auto to_stderr = std::make_shared<logwire::StderrHandler>(
      [](const log::LogRecord& record) { return log::format_record(record, true); });
  to_stderr->set_level(log::INFO);
  log::root_logger().add_handler(to_stderr);
  rt::Loop loop;
  return loop.run_until_complete(main_async(args));
}

}  // namespace zn::shim
