// The stdio shim: the MCP server an agent launches (`zelto-norvak mcp`). It
// makes sure the per-user daemon and the repository's worker run, connects to
// the worker's socket, and relays newline-delimited JSON-RPC between its
// standard streams and the socket, with its own keepalive pings; it
// reconnects when the connection is lost.
//
// Module layout:
//   shim.cpp            entry (main, main_async), the repository root, the
//                       reconnection loop and one connection attempt
//   bootstrap.cpp       ensure_daemon_running, ensure_worker_running,
//                       _safe_close_transport
//   relay.cpp           ShimContext, the standard-stream line reader and
//                       writer, the two relays, keepalive and metrics
//
// What ends the shim (exit status): its standard input closing (0, after the
// replies to requests still in flight, within EOF_DRAIN_TIMEOUT); a relay that
// stops on an error of its own (0); a task failing with an error it does not
// handle (1); the attempt after five reconnection waits failing too (1).
// What makes it reconnect (waits 1, 2, 4, 8, 16 s, counted since the last
// connection that succeeded): a failure before the relay starts (daemon,
// worker, connect), and a lost connection: no pong for KEEPALIVE_TIMEOUT, a
// ping or a message of the agent that cannot be sent, or the worker's side
// ending without a goodbye (a reset, a killed daemon, a frame cut off). Requests of the agent that
// were in flight on a lost connection and change nothing are sent once more,
// first on the next connection; the others (a store, a config change: they
// may have run) are answered with a JSON-RPC error, and values sent that are
// no object with the invalid-request refusal, so no agent waits for a reply
// that cannot come.
// A goodbye from the worker means it stopped on purpose (worker.stop, an
// idle stop, an eviction to make room, the daemon's stop): the shim answers
// the requests in flight with an error, says nothing else to the agent and
// connects again only when the agent's next request arrives; that request
// starts the daemon and the worker if need be and goes first on the new
// connection. Nothing is started for notifications meanwhile, so a worker or
// daemon stopped on purpose stays stopped until the agent asks for it.
// A daemon whose process is stopped (SIGSTOP, a debugger) takes connections
// and answers nothing: a request waiting on it, or on the start of the
// daemon or the worker, is answered within about DAEMON_STOPPED_GRACE with
// the error that names its pid; the session goes on once it runs again.
//
// The shim answers some lines itself, connected or not: the MCP "ping" (an
// empty result), a line that is JSON null (-32600, id null: it cannot travel
// in a frame), and the lines below that are no JSON. A "notifications/cancelled"
// goes on to the worker, which answers nothing for the request it names; the
// shim then waits for no answer to it either.
//
// Standard output carries only MCP messages, one JSON text per line, ASCII
// only; log lines go to standard error and the file log. Standard input may be
// a pipe, a terminal or a regular file; lines up to the frame limit are
// relayed; a line that is not JSON, not UTF-8 or longer than the frame limit
// is answered on standard output with the JSON-RPC parse error (-32700, id
// null) and the relay goes on.
//
// Threads: one thread and one event loop for the whole shim; the five tasks
// of a connection share the ShimContext without locks.
#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/json.hpp"
#include "runtime/async.hpp"
#include "transport/protocol.hpp"
#include "transport/socket.hpp"

namespace zn::shim {

using kit::Json;

inline constexpr double KEEPALIVE_INTERVAL = 30.0;
inline constexpr double KEEPALIVE_TIMEOUT = 90.0;
inline constexpr double READ_TIMEOUT = KEEPALIVE_TIMEOUT;
inline constexpr int MAX_RECONNECT_ATTEMPTS = 5;
inline constexpr double RECONNECT_BASE_DELAY = 1.0;
inline constexpr double RECONNECT_BACKOFF_FACTOR = 2.0;
inline constexpr double RECONNECT_MAX_DELAY = 30.0;
inline constexpr double METRICS_LOG_INTERVAL = 300.0;
// After standard input ends, how long the replies to requests still in flight
// are waited for.
inline constexpr double EOF_DRAIN_TIMEOUT = 60.0;
// Requests remembered as in flight; beyond this the oldest are forgotten.
inline constexpr size_t MAX_TRACKED_REQUESTS = 10000;
// Bytes of requests kept to be sent once more after a lost connection.
inline constexpr size_t MAX_RESENDABLE_BYTES = size_t{16} << 20;

// The shim's timings; the defaults are the constants above. Tests shorten them.
struct ShimTimings {
  double keepalive_interval = KEEPALIVE_INTERVAL;
  double keepalive_timeout = KEEPALIVE_TIMEOUT;
  double read_timeout = READ_TIMEOUT;
  double reconnect_base_delay = RECONNECT_BASE_DELAY;
  double reconnect_backoff_factor = RECONNECT_BACKOFF_FACTOR;
  double reconnect_max_delay = RECONNECT_MAX_DELAY;
  double metrics_log_interval = METRICS_LOG_INTERVAL;
  double eof_drain_timeout = EOF_DRAIN_TIMEOUT;
};

// The streams the shim talks on: descriptors for the MCP messages, a stream
// for the few user-facing error lines.
struct ShimIo {
  int in_fd = 0;
  int out_fd = 1;
  std::ostream* err = nullptr;  // standard error when null
};

class StdinLines;
class StdoutLines;

// The state one shim process keeps across its connection attempts.
class ShimContext {
 public:
  explicit ShimContext(ShimTimings timings = {});
  ~ShimContext();
  ShimContext(const ShimContext&) = delete;
  ShimContext& operator=(const ShimContext&) = delete;

  // Logs "Shutdown requested: <reason>", clears should_reconnect for good and
  // sets the shutdown event.
  void request_shutdown(const std::string& reason = "shutdown");
  bool is_shutting_down() const { return shutdown_event.is_set(); }
  // Cancels the unfinished tasks of the latest connection and waits up to
  // 5 s for them.
  rt::Awaitable<void> cancel_all_tasks();
  void record_ping_sent(const std::string& ping_id);
  // True when the id belonged to a pending ping (its latency is booked).
  bool record_pong_received(const std::string& ping_id);
  double get_last_pong_time() const { return metrics.last_pong_time; }
  // base * factor^reconnect_attempts, at most the maximum.
  double get_reconnect_delay() const;
  void log_metrics(bool force_info = false) const;

  // Messages of the agent still waiting for their answer, tracked before
  // they are sent: a request (an object with a method that is not internal
  // and a non-null id) under its id, and a value that is no object under id
  // null (the worker refuses it as an invalid request with id null). The
  // worker's answer with that id settles it.
  void track_request(const Json& message);
  void settle_request(const Json& message);
  // The agent cancelled the request with this id: no answer will come.
  void forget_request(const Json& id);
  // The agent cancelled the request with this id while it was in flight:
  // it is no longer waited for, and an answer the worker had already on its
  // way when the cancellation reached it is dropped, not relayed.
  void cancel_request(const Json& id);
  // Whether the worker's message is such a late answer (it is then
  // forgotten: the id may be used again).
  bool drop_cancelled_answer(const Json& message);
  size_t requests_in_flight() const { return in_flight_.size(); }
  // Answers everything in flight on standard output and forgets it: a
  // request with a JSON-RPC error giving `reason`, a value that is no object
  // with the invalid-request refusal it would have got from the worker.
  rt::Awaitable<void> fail_requests_in_flight(const std::string& reason);
  // After a lost connection: each request in flight that changes nothing
  // (kept when it was tracked, up to MAX_RESENDABLE_BYTES in all) goes to
  // `send_again`, to be sent once more first on the next connection, and
  // stays in flight; the rest are answered as fail_requests_in_flight does.
  // A request sent again is not kept again: a second loss answers it.
  rt::Awaitable<void> send_again_or_fail_requests_in_flight(const std::string& reason);
  // After the goodbye of a restart: none of the requests in flight ran (see
  // transport::RESTART_GOODBYE_REASON), so each goes to `send_again`, those
  // that change something included; only one not kept (past
  // MAX_RESENDABLE_BYTES, or no request) is answered as
  // fail_requests_in_flight does.
  rt::Awaitable<void> send_again_requests_in_flight_after_restart(const std::string& reason);
  // Returns once no request is in flight.
  rt::Awaitable<void> wait_requests_settled();
  // Returns once a request is in flight.
  rt::Awaitable<void> wait_requests_pending();
  // The daemon's process is stopped: everything in flight (held and to be
  // sent again included) is answered now as fail_requests_in_flight does and
  // no longer waited for; an answer the worker still sends for it once the
  // daemon runs again is dropped, as a cancelled request's is.
  rt::Awaitable<void> give_up_requests_in_flight(const std::string& reason);

  rt::Event shutdown_event;
  transport::KeepaliveMetrics metrics;
  std::vector<rt::TaskHandle> tasks;
  std::map<std::string, double> pending_pings;
  int reconnect_attempts = 0;
  bool should_reconnect = true;
  // Standard input has ended: nothing more will come from the agent.
  bool stdin_closed = false;
  // The worker ended the current connection with a goodbye (a stop on
  // purpose): the next connection waits for the agent's next request, unless
  // requests are to be sent again.
  bool worker_goodbye = false;
  // That goodbye was a restart's (transport::RESTART_GOODBYE_REASON).
  bool worker_restarting = false;
  // The last attempt found the daemon's process stopped: the next waits for
  // the agent's next request.
  bool daemon_stopped = false;
  // That request, read while no connection was open: sent first (it is
  // tracked already).
  std::optional<Json> held_request;
  // Requests in flight on a lost connection or at a restart's goodbye, to be
  // sent once more before anything else on the next one (tracked already).
  std::deque<Json> send_again;

  const ShimTimings timings;
  ShimIo io;
  // Set by run_shim for the process's lifetime (absent in unit tests of the
  // context alone).
  StdinLines* stdin_lines = nullptr;
  StdoutLines* stdout_lines = nullptr;

 private:
  struct Resendable {
    Json id;
    Json message;
    size_t bytes = 0;  // of its JSON text, counted against MAX_RESENDABLE_BYTES
    bool changes = false;  // it may change something: never sent twice
  };
  void drop_resendable(const Json& id);
  // Moves the kept requests in flight to `send_again` (those that change
  // something only when `changes_too`) and answers the rest with `reason`.
  rt::Awaitable<void> send_again_or_fail(const std::string& reason, bool changes_too);
  // Answers each id on standard output with the error for `reason`.
  rt::Awaitable<void> answer_failed(std::vector<Json> ids, const std::string& reason);
  // Nothing is in flight any more.
  void mark_settled();

  std::vector<Json> in_flight_;
  std::vector<Json> cancelled_;  // at most MAX_TRACKED_REQUESTS, oldest first
  // The requests in flight as they were sent, each marked with whether it
  // changes something (see may_send_again), up to MAX_RESENDABLE_BYTES.
  std::vector<Resendable> resendable_;
  size_t resendable_bytes_ = 0;
  rt::Event settled_;
  rt::Event pending_;  // the opposite of settled_
};

// Reads standard input one line at a time through the event loop (a pipe,
// a terminal or a socket without blocking; a regular file as it stands). One
// reader for the whole process, so nothing buffered is lost between
// connections. The descriptor's flags are restored on destruction.
class StdinLines {
 public:
  enum class Kind { kLine, kTooLong, kEnd };
  struct Line {
    Kind kind = Kind::kEnd;
    std::string text;  // without its line end
  };

  StdinLines(const rt::Executor& executor, int fd, size_t max_line_bytes = transport::MAX_MESSAGE_SIZE);
  ~StdinLines();
  StdinLines(const StdinLines&) = delete;
  StdinLines& operator=(const StdinLines&) = delete;

  // The next line; kTooLong once for a line past the limit (its bytes are
  // skipped without being kept); kEnd at the end of input (a last line
  // without a line end comes first). A cancelled wait loses nothing.
  rt::Awaitable<Line> next();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Writes whole lines to standard output in order. One writer task sends
// them, so a caller that is cancelled never leaves half a line behind; the
// caller waits until its line has left (back-pressure from the agent).
class StdoutLines {
 public:
  StdoutLines(const rt::Executor& executor, int fd);
  ~StdoutLines();
  StdoutLines(const StdoutLines&) = delete;
  StdoutLines& operator=(const StdoutLines&) = delete;

  // Queues `line` (a line end is added) at once, in the call itself, and
  // returns the wait until it was written. So a line is never lost to a
  // cancellation of its caller: not while it waits, nor when the caller was
  // cancelled before it got here (where its co_await throws at once). The
  // wait throws the write's error (a closed pipe) for this and every later
  // line.
  rt::Awaitable<void> write_line(std::string line);
  // Waits until everything queued was written, at most `limit` seconds.
  rt::Awaitable<void> flush(double limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- bootstrap ------------------------------------------------------------------

// True when the daemon's control socket answers, after starting the daemon
// (this program's own executable, detached) when needed. Failures are logged
// once and reported by the result.
rt::Awaitable<bool> ensure_daemon_running();
// What a caller tells the user when ensure_daemon_running failed: "Failed to
// start daemon", with the reason when it is known: a socket directory that
// cannot be used, or a global config file that the daemon cannot start on.
std::string daemon_start_failure_text();
// The worker's socket path when it answers, after asking the daemon to start
// it when needed (worker.start); absent on failure (logged once), and then,
// when `failure` is given, why: the daemon's answer (a refused repository, a
// config file of the wrong shape) or what went wrong on the way.
rt::Awaitable<std::optional<std::string>> ensure_worker_running(std::filesystem::path repo_root,
                                                                std::string* failure = nullptr);
// Closes a client transport, waiting at most 2 s; swallows connection errors,
// the time-out and a cancellation.
rt::Awaitable<void> _safe_close_transport(transport::SocketTransport& transport);

// Whether an exchange with the daemon or a worker failed because its
// connection was lost (refused, reset, the socket gone, a frame cut off), as
// when the daemon was killed or restarts: one more try may get past it. A
// time-out is not: a daemon that does not answer is not gone.
bool is_lost_connection(const std::exception& e);

// The daemon does not answer because its process is stopped (SIGSTOP, a
// debugger): it still takes connections, and answers nothing. The text names
// its pid and how to resume or end it.
class DaemonStoppedError : public std::runtime_error {
 public:
  explicit DaemonStoppedError(int64_t pid);
  int64_t pid() const { return pid_; }

 private:
  int64_t pid_;
};

// How long the daemon's process must be seen stopped before a caller gives
// up on it, and how often it is looked at.
inline constexpr double DAEMON_STOPPED_GRACE = 1.0;
inline constexpr double DAEMON_STOPPED_POLL = 0.2;

// The pid the daemon's state file records when that process is stopped now;
// absent otherwise (no daemon recorded, no such process, not stopped).
std::optional<int64_t> stopped_daemon_pid();
// Looks at the daemon's process again and again: the pid once it has been
// seen stopped for `grace` seconds without a break, absent before.
class DaemonStopWatch {
 public:
  explicit DaemonStopWatch(double grace = DAEMON_STOPPED_GRACE) : grace_(grace) {}
  std::optional<int64_t> look();
  // Forgets what was seen: the next look starts the wait over.
  void reset() { since_.reset(); }

 private:
  double grace_;
  std::optional<std::chrono::steady_clock::time_point> since_;
};
// Returns the daemon's pid once its process has been seen stopped for
// `grace` seconds without a break; runs until then.
rt::Awaitable<int64_t> _watch_daemon_stopped(double grace = DAEMON_STOPPED_GRACE);

// Runs `work` to its outcome, unless the daemon's process is seen stopped
// for DAEMON_STOPPED_GRACE meanwhile: the work is then cancelled and awaited
// to its end, and DaemonStoppedError is raised. For callers that wait on the
// daemon or a worker (its sockets take connections while it is stopped).
template <class T>
rt::Awaitable<T> unless_daemon_stops(rt::Awaitable<T> work) {
  auto executor = co_await asio::this_coro::executor;
  rt::Task<T> task = rt::spawn(executor, std::move(work));
  rt::Task<int64_t> watch = rt::spawn(executor, _watch_daemon_stopped());
  std::vector<rt::TaskHandle> both{task, watch};
  std::exception_ptr cancelled;
  try {
    co_await rt::wait_first_completed(std::move(both));
  } catch (const std::exception& e) {
    if (!rt::is_cancellation(e)) throw;
    cancelled = std::current_exception();
  }
  if (cancelled) {
    // Waiting is over for this coroutine: neither task may run on unseen.
    task.cancel();
    watch.cancel();
    std::rethrow_exception(cancelled);
  }
  if (task.done()) {
    watch.cancel();
    try {
      co_await watch.join();
    } catch (const std::exception& e) {
      if (!rt::is_cancellation(e)) throw;
    }
    co_return co_await task.join();
  }
  const int64_t pid = watch.result();
  task.cancel();
  try {
    co_await task.join();
  } catch (const std::exception&) {
    // Whatever the cut-off work ended with, the stopped daemon is the cause.
  }
  throw DaemonStoppedError(pid);
}

// ---- the relay ----------------------------------------------------------------------

rt::Awaitable<void> _forward_stdin_to_socket(transport::StreamWriter writer, ShimContext& ctx);
rt::Awaitable<void> _forward_socket_to_stdout(transport::StreamReader reader, transport::StreamWriter writer,
                                              ShimContext& ctx);
rt::Awaitable<void> _keepalive_sender(transport::StreamWriter writer, ShimContext& ctx);
// While requests are in flight, watches the daemon's process: once it has
// been seen stopped for DAEMON_STOPPED_GRACE, they are given up on with the
// error that names it (give_up_requests_in_flight). The connection stays:
// the session goes on once the daemon runs again.
rt::Awaitable<void> _answer_while_daemon_stopped(ShimContext& ctx);
// The agent's next message that needs the worker, after answering on the way
// what the shim answers itself (see above); absent at the end of input.
rt::Awaitable<std::optional<Json>> _next_agent_message(ShimContext& ctx);
// While no connection is open after a goodbye: waits for the agent's next
// request and holds it for the next connection (true), dropping the
// notifications meanwhile; false when standard input ends first.
rt::Awaitable<bool> _await_next_request(ShimContext& ctx);
rt::Awaitable<void> _metrics_logger(ShimContext& ctx);
rt::Awaitable<void> _send_goodbye(transport::StreamWriter writer, ShimContext& ctx, std::string reason);
// Waits until every task is done or `limit` seconds have passed (no error).
rt::Awaitable<void> _wait_tasks(std::vector<rt::TaskHandle> tasks, double limit);

// ---- connection attempts and entry -------------------------------------------------------

// The relay over one live connection (the five tasks, the decision to end
// or reconnect, the answers still owed, the goodbye); its result is the
// attempt's exit code.
rt::Awaitable<int> _relay_connection(std::string socket_path, transport::StreamReader reader,
                                     transport::StreamWriter writer, ShimContext& ctx);
rt::Awaitable<int> _run_shim_connection(std::filesystem::path repo_root, ShimContext& ctx);
rt::Awaitable<int> run_shim(std::filesystem::path repo_root, ShimIo io = {}, ShimTimings timings = {});

// The root named by --repo-root/--repo/-r VALUE or --repo-root=/--repo=VALUE
// (the first match, as written); else find_repo_root of the working directory.
std::filesystem::path get_repo_root_from_args(const std::vector<std::string>& args);
// The nearest directory at or above `start` (links resolved) holding ".git";
// `start` resolved when none does. The file-system root is never tested.
std::filesystem::path find_repo_root(const std::filesystem::path& start);

rt::Awaitable<int> main_async(std::vector<std::string> args);
// Sets up logging (the file log when none runs yet, and standard error at
// INFO), runs main_async on an event loop of its own and returns the exit
// status.
int main(const std::vector<std::string>& args);

}  // namespace zn::shim
