// The command line of zelto-norvak: the program entry, the command tree (on
// CLI11) with its help lines, and the handlers of the commands that start,
// stop, inspect and rebuild the daemon and a repository's worker, run the
// stdio shim and write the repository report.
//
// Module layout:
//   cli.cpp          main, the hooks interception, the tree, dispatch, and the
//                    JSON-RPC exchange the commands share
//   daemon.cpp       daemon start|stop|status
//   worker.cpp       start, stop, status, rebuild
//   report.cpp       mcp, report
//   setup.cpp        init, skill and the legacy hooks entry (their own header)
//   querycli.cpp     query (its own header: the tree comes from the tool catalogue)
//
// Exit status of every process: 0 success, 1 a handled failure, 2 a command
// line the parser rejects; the legacy `hooks` call always 0. Results go to
// standard output, most failures to standard error (each handler names its
// streams); under `mcp` standard output carries only MCP messages.
//
// Threads: the main thread; commands that talk to a socket run their body on
// an event loop made for the call (the daemon runs on its loop for its life).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/copilot.hpp"
#include "cli/setup.hpp"
#include "daemon/shim/shim.hpp"
#include "kit/json.hpp"
#include "querycli/querycli.hpp"
#include "runtime/async.hpp"
#include "transport/stream.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace zn::daemon {
class DaemonManager;
}  // namespace zn::daemon

namespace zn::log {
class Logger;
}  // namespace zn::log

namespace zn::cli {

// Every field the tree can set; a handler reads those of its own path.
struct Args {
  std::optional<std::filesystem::path> repo_root;  // --repo-root, before the command word
  std::string command;                             // empty without a command
  std::string daemon_command;                      // start|stop|status, empty without one
  bool foreground = false;                         // daemon start --foreground/-f
  bool json_output = false;                        // daemon status --json, status --json
  std::optional<int64_t> parent_pid;               // start --parent-pid (accepted, unused)
  bool print_report = false;                       // report --print
  InitArgs init;
  SkillArgs skill;
  querycli::QueryArgs query;
  CopilotArgs copilot;
};

// The program entry: the legacy `hooks` call first (no parsing, no log),
// then _main_inner.
int main(int argc, char** argv);
int _main_inner(int argc, char** argv);
// The whole command tree, filling `args` when parsed. Without
// `with_query_tools`, `query` is there but holds none of its tool commands:
// a command line that never names `query` cannot reach them, and building
// one for every tool is most of what the tree costs at each program start.
std::unique_ptr<CLI::App> create_parser(Args& args, bool with_query_tools = true);

int cmd_daemon(const Args& args);
int cmd_daemon_start(const Args& args);
rt::Awaitable<int> _run_daemon_foreground(daemon::DaemonManager& manager);
int _spawn_daemon_background();
int cmd_daemon_stop(const Args& args);
rt::Awaitable<int> _cmd_daemon_stop_async();
int cmd_daemon_status(const Args& args);
rt::Awaitable<int> _cmd_daemon_status_async(const Args& args);

int cmd_start(const Args& args);
int cmd_stop(const Args& args);
int cmd_status(const Args& args);
int cmd_rebuild(const Args& args);
int cmd_mcp(const Args& args);
int cmd_report(const Args& args);

// ---- shared by the commands ----------------------------------------------------

// "zelto_norvak.cli", the commands' logger.
log::Logger& logger();

// The repository root: --repo-root as written, else the working tree found
// upwards from the working directory.
std::filesystem::path _repo_root(const Args& args);
// The root absolute with links resolved, as the daemon keys its workers.
std::string _resolved_root(const std::filesystem::path& root);

// The repository root of a command that works on a repository's worker or
// index (start, rebuild, report, mcp, a tool call of query) or writes into
// its working tree (init but --list, skill install --scope project); absent
// for the others.
std::optional<std::filesystem::path> _root_it_needs(const Args& args);
// Why `root` is no repository the daemon would serve, naming the path it
// tried; absent when it is one.
std::optional<std::string> _repository_refusal(const Args& args, const std::filesystem::path& root);

// The daemon's control socket while the daemon runs; otherwise says
// "Daemon is not running" on standard output (nothing to stop) and is absent.
rt::Awaitable<std::optional<std::string>> _running_daemon_socket();

// A request {"jsonrpc": "2.0", "id": id, "method": method, "params": params}.
kit::Json _request(int64_t id, const std::string& method, kit::Json params = kit::Json::object());

// Reads until the reply whose id is `id` arrives and returns it; messages
// without that id (notifications such as "status.update", keepalive pings,
// a goodbye) are passed over. Absent when the peer ends the stream first.
// Each read waits at most `read_timeout` (ProtocolError with the read's
// time-out text), the whole wait at most `deadline` seconds (rt::TimeoutError).
rt::Awaitable<std::optional<kit::Json>> _read_reply(transport::StreamReader reader, int64_t id, double read_timeout,
                                                    double deadline);

// ---- one more try after a lost connection ----------------------------------------

// Where a request goes once more after its connection was lost: the socket
// to use then, or absent (nothing to try).
using Reconnect = std::function<rt::Awaitable<std::optional<std::string>>()>;

// The same socket once more, when something answers there. Otherwise
// absent, with `gone` (when given) set: the daemon was killed and nothing
// has taken its place.
Reconnect _same_socket(std::string socket_path, std::shared_ptr<bool> gone = nullptr);
// Logs that the connection to `socket_path` was lost and the request goes
// once more.
void _log_trying_once_more(const std::string& socket_path);

// `attempt` on `socket_path`; when its connection is lost before the reply
// (refused, reset, closed without one: a daemon killed or restarting), once
// more on the socket `reconnect` gives. An absent result is a connection
// closed before the reply. With nothing to try again, the first try's
// outcome stands. Every command that talks to the daemon or a worker sends
// through this.
template <class T>
rt::Awaitable<std::optional<T>> _once_more_when_lost(std::function<rt::Awaitable<std::optional<T>>(std::string)> attempt,
                                                     std::string socket_path, Reconnect reconnect) {
  std::optional<T> reply;
  std::exception_ptr failure;
  try {
    reply = co_await attempt(socket_path);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e) || !shim::is_lost_connection(e)) throw;
    failure = std::current_exception();
  }
  if (reply) co_return reply;
  const std::optional<std::string> again = reconnect ? co_await reconnect() : std::nullopt;
  if (!again) {
    if (failure) std::rethrow_exception(failure);
    co_return reply;
  }
  _log_trying_once_more(socket_path);
  // The next socket's path is moved into a variable of the frame and the
  // reply held in another before it is returned: a `co_await` on a copy of
  // `*again` inside the `co_return` let GCC destroy `again` while the copy
  // was still being made.
  std::string next = std::move(*again);
  std::optional<T> retried = co_await attempt(std::move(next));
  co_return retried;
}

}  // namespace zn::cli
