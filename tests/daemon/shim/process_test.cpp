// `zelto-norvak mcp` as an agent runs it: a real shim process that starts the
// daemon (with the stand-in worker) and relays line by line. The session,
// bad lines that get an error while the session goes on, the ping the shim
// answers, long lines, a worker stopped and started again at the next
// request, requests in flight when the worker goes away, a goodbye, a daemon
// stopped on purpose, two agents sharing one worker slot, standard input
// from a file, and the end of input ending the shim.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "kit/files.hpp"
#include "kit/json.hpp"
#include "kit/text.hpp"
#include "support/child_process.hpp"
#include "support/daemon_sandbox.hpp"
#include "support/flavour.hpp"
#include "transport/socket.hpp"

namespace zn::shim {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::DaemonSandbox;

// What the shim logs when the worker ended the connection in order.
constexpr const char* WAITING = "Worker ended the connection in order; connecting again at the next request";

class ShimProcess : public ::testing::Test {
 protected:
  ShimProcess() : repo_(box_.make_repo("project")) {}

  std::unique_ptr<ChildProcess> shim(std::optional<fs::path> stdin_file = std::nullopt) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{ZN_PROGRAM_PATH, "--repo-root", repo_.string(), "mcp"}, box_.dir(),
        box_.dir() / "shim.stderr", stdin_file);
  }

  // Sends one request and returns the next line, parsed.
  static Json ask(ChildProcess& p, const Json& request, std::chrono::milliseconds limit = 20s) {
    p.write_line(kit::json_dumps(request));
    return next(p, limit);
  }
  static Json next(ChildProcess& p, std::chrono::milliseconds limit = 20s) {
    std::optional<std::string> line = p.read_line(limit);
    EXPECT_TRUE(line) << p.stderr_text();
    if (!line) return Json();
    EXPECT_TRUE(kit::is_valid_utf8(*line));
    for (unsigned char c : *line) EXPECT_LT(c, 0x80) << "standard output must be ASCII";
    return kit::json_loads(*line);
  }
  static Json request(int id, const std::string& method, Json params = Json::object()) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  }
  // "running" or "stopped": the repository's worker as `status` sees it.
  std::string worker_status() const {
    const CapturedRun status = box_.program({"--repo-root", repo_.string(), "status", "--json"});
    return kit::json_loads(status.stdout_bytes).value("status", std::string());
  }

  DaemonSandbox box_;
  fs::path repo_;
};

TEST_F(ShimProcess, SessionBadLinesAndTheEndOfInput) {
  auto p = shim();
  const Json init = ask(*p, request(1, "initialize", {{"protocolVersion", "2024-11-05"}}));
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");

  // A line that is not JSON, and one that is not UTF-8: a parse error each,
  // and the session goes on. A blank line is no message and gets nothing.
  p->write_line("this is not json");
  EXPECT_EQ(next(*p), (Json{{"jsonrpc", "2.0"},
                            {"id", nullptr},
                            {"error", {{"code", -32700}, {"message", "Parse error: invalid JSON"}}}}));
  p->write_line("");
  p->write_line("{\"jsonrpc\": \"2.0\", \"id\": 2, \"method\": \"x\xff\"}");
  EXPECT_EQ(next(*p)["error"]["code"], -32700);
  EXPECT_EQ(ask(*p, request(3, "no/such/method"))["error"]["code"], -32601);
  // JSON null is refused by the shim itself (no frame can carry it), and the
  // session goes on.
  p->write_line("null");
  EXPECT_EQ(next(*p),
            (Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32600}, {"message", "Invalid Request"}}}}));
  // MCP's ping gets the empty result it calls for.
  EXPECT_EQ(ask(*p, request(9, "ping")), (Json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", Json::object()}}));

  // A line far past 64 KiB travels whole; non-ASCII comes back escaped.
  const std::string big(300 * 1024, 'q');
  const Json call = ask(
      *p, request(4, "tools/call", {{"name", "echo"}, {"arguments", {{"big", big}, {"word", "\xc3\xa9t\xc3\xa9"}}}}));
  const Json echoed = kit::json_loads(call["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(echoed["big"].get<std::string>().size(), big.size());
  EXPECT_EQ(echoed["word"], "\xc3\xa9t\xc3\xa9");

  // A notification before a reply reaches the agent as it came.
  const Json direct = ask(*p, request(5, "search", {{"query", "x"}}));
  EXPECT_EQ(direct["method"], "status.update");
  EXPECT_EQ(next(*p)["id"], 5);

  const auto closed_at = std::chrono::steady_clock::now();
  p->close_stdin();
  EXPECT_EQ(p->wait(5s), 0) << p->stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 2s);
  EXPECT_EQ(p->read_rest(1s), "");
  // The shim's log lines went to standard error, never standard output.
  EXPECT_NE(p->stderr_text().find("Connected to worker at "), std::string::npos);
}

// A worker stopped on purpose says goodbye: the shim starts nothing until
// the agent's next request, which then starts the worker again and is
// answered. Nothing is lost, nothing reconnects behind the agent's back.
TEST_F(ShimProcess, AStoppedWorkerStartsAgainAtTheNextRequest) {
  auto p = shim();
  EXPECT_TRUE(ask(*p, request(1, "tools/list"))["result"].is_object());
  const CapturedRun stop = box_.program({"--repo-root", repo_.string(), "stop"});
  ASSERT_EQ(stop.returncode, 0) << stop.stderr_bytes;
  EXPECT_EQ(stop.stdout_bytes, "Worker stopped for " + repo_.string() + "\n");
  ASSERT_TRUE(testing::wait_until([&] { return p->stderr_text().find(WAITING) != std::string::npos; }, 10s))
      << p->stderr_text();
  // Stopped, and it stays so while the agent asks nothing.
  EXPECT_EQ(worker_status(), "stopped");

  EXPECT_TRUE(ask(*p, request(2, "tools/list"), 30s)["result"].is_object());
  const std::string log = p->stderr_text();
  EXPECT_NE(log.find("Received goodbye from peer: shutdown"), std::string::npos) << log;
  EXPECT_EQ(log.find("Reconnecting in "), std::string::npos) << log;
  EXPECT_EQ(worker_status(), "running");
  p->close_stdin();
  EXPECT_EQ(p->wait(5s), 0);
}

// A request in flight when the worker's side ends, in order or not, is
// answered with an error, and the session goes on.
TEST_F(ShimProcess, RequestsInFlightWhenTheWorkerGoesAreAnswered) {
  struct Case {
    const char* name;
    bool stopped_in_order;  // else the connection ends without a goodbye
  };
  for (const Case& c : {Case{"stopped in order", true}, Case{"lost", false}}) {
    SCOPED_TRACE(c.name);
    auto p = shim();
    EXPECT_EQ(ask(*p, request(1, "tools/list"))["id"], 1);
    if (c.stopped_in_order) {
      auto activity = [&] {
        const CapturedRun status = box_.program({"--repo-root", repo_.string(), "status", "--json"});
        return kit::json_loads(status.stdout_bytes).value("last_activity", std::string());
      };
      const std::string before = activity();
      p->write_line(kit::json_dumps(request(7, "echo.sleep", {{"seconds", 30}})));
      // The worker has the request once its activity time moved.
      ASSERT_TRUE(testing::wait_until([&] { return activity() != before; }, 10s));
      const CapturedRun stop = box_.program({"--repo-root", repo_.string(), "stop"});
      ASSERT_EQ(stop.returncode, 0);
    } else {
      // The stand-in closes the connection without an answer or a goodbye.
      p->write_line(kit::json_dumps(request(7, "echo.close")));
    }
    const Json answer = next(*p, 30s);
    EXPECT_EQ(answer["id"], 7);
    EXPECT_EQ(answer["error"]["code"], -32603);
    EXPECT_EQ(ask(*p, request(8, "tools/list"), 30s)["id"], 8);  // and the session goes on
    p->close_stdin();
    EXPECT_EQ(p->wait(5s), 0);
  }
}

TEST_F(ShimProcess, GoodbyeFromTheWorkerWaitsForTheNextRequest) {
  auto p = shim();
  EXPECT_EQ(ask(*p, request(1, "tools/list"))["id"], 1);
  p->write_line(kit::json_dumps(request(2, "echo.goodbye")));
  EXPECT_EQ(next(*p)["id"], 2);  // the request the goodbye cut short is answered
  ASSERT_TRUE(testing::wait_until([&] { return p->stderr_text().find(WAITING) != std::string::npos; }, 10s))
      << p->stderr_text();
  EXPECT_FALSE(p->wait(100ms));  // the shim lives on
  EXPECT_EQ(ask(*p, request(3, "tools/list"))["id"], 3);
  p->close_stdin();
  EXPECT_EQ(p->wait(5s), 0) << p->stderr_text();
  EXPECT_NE(p->stderr_text().find("Received goodbye from peer: shutdown"), std::string::npos);
}

// A worker that restarts answers its last request with a restart's goodbye
// right behind: the requests the agent sent after it never ran there, and
// they reach the next connection at once, a change among them, each
// answered once. (A plain goodbye still fails what it cut short: the relay's
// own tests.)
TEST_F(ShimProcess, WhatARestartLeftGoesToTheNextConnection) {
  auto p = shim();
  EXPECT_EQ(ask(*p, request(1, "tools/list"))["id"], 1);
  p->write_line(kit::json_dumps(request(2, "echo.restart", {{"read", 2}})));
  p->write_line(kit::json_dumps(request(3, "tools/list")));
  p->write_line(kit::json_dumps(request(4, "config", {{"action", "set"}, {"section", "wiki"}})));
  EXPECT_EQ(next(*p), (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"restarted", true}}}}));
  const Json listed = next(*p, 30s);
  EXPECT_EQ(listed["id"], 3);
  EXPECT_TRUE(listed["result"].is_object()) << listed;
  EXPECT_EQ(next(*p)["method"], "status.update");  // the stand-in's note before a tool's answer
  const Json changed = next(*p);
  EXPECT_EQ(changed["id"], 4);
  EXPECT_EQ(changed["result"]["tool"], "config") << changed;
  const std::string log = p->stderr_text();
  EXPECT_NE(log.find("Received goodbye from peer: restart"), std::string::npos) << log;
  EXPECT_NE(log.find("Worker restarts; sending 2 request(s) again on the next connection"), std::string::npos) << log;
  EXPECT_EQ(log.find(WAITING), std::string::npos) << log;
  EXPECT_EQ(ask(*p, request(5, "tools/list"))["id"], 5);  // and nothing comes twice
  p->close_stdin();
  EXPECT_EQ(p->wait(5s), 0) << p->stderr_text();
}

// `daemon stop` while an agent is connected sticks: the daemon starts again
// only for the agent's next request.
TEST_F(ShimProcess, AStoppedDaemonStaysStoppedUntilTheNextRequest) {
  auto p = shim();
  EXPECT_EQ(ask(*p, request(1, "tools/list"))["id"], 1);
  const CapturedRun stop = box_.program({"daemon", "stop"});
  ASSERT_EQ(stop.returncode, 0) << stop.stderr_bytes;
  ASSERT_TRUE(testing::wait_until([&] { return p->stderr_text().find(WAITING) != std::string::npos; }, 10s))
      << p->stderr_text();
  EXPECT_EQ(kit::json_loads(box_.program({"daemon", "status", "--json"}).stdout_bytes)["status"], "stopped");
  EXPECT_EQ(box_.state().value("status", ""), "stopped");

  EXPECT_EQ(ask(*p, request(2, "tools/list"), 30s)["id"], 2);
  EXPECT_EQ(box_.state().value("status", ""), "running");
  p->close_stdin();
  EXPECT_EQ(p->wait(5s), 0);
}

// A Unix stream socket connected to `path`, blocking; -1 when it cannot be.
int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The resident memory of a process, in bytes (0 when unknown).
size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Eight clients each announce a frame of 16 MiB, send half of it and stall,
// on the worker's socket and on the daemon's: together they fill the
// daemon's cap on bytes held for unfinished frames. An open agent session, a
// `query` and a `daemon status` are answered meanwhile, and the daemon's
// memory stays bounded.
TEST_F(ShimProcess, StalledSendersFillingTheCapLockNobodyOut) {
  auto p = shim();
  EXPECT_EQ(ask(*p, request(1, "tools/list"))["id"], 1);
  const std::optional<pid_t> daemon = box_.daemon_pid();
  ASSERT_TRUE(daemon);
  const size_t resident_before = resident_bytes(*daemon);
  const std::string worker_socket = transport::get_socket_path(repo_);
  const std::string daemon_socket = transport::get_daemon_socket_path();
  std::vector<int> stalled;
  const std::string header("\x01\x00\x00\x00", 4);  // 16 MiB
  const std::string half(8 << 20, 'x');
  for (int i = 0; i < 8; ++i) {
    const int fd = connect_unix(i % 2 == 0 ? worker_socket : daemon_socket);
    ASSERT_GE(fd, 0);
    const std::string bytes = header + half;
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // dropped: the daemon had to make room
      sent += static_cast<size_t>(n);
    }
    stalled.push_back(fd);
  }
  // The agent's session goes on, with a call as large as the stalled ones.
  const std::string big(1 << 20, 'b');
  const Json echoed = ask(*p, request(2, "tools/call", {{"name", "echo"}, {"arguments", {{"big", big}}}}), 10s);
  EXPECT_EQ(echoed["id"], 2);
  EXPECT_TRUE(echoed.contains("result")) << echoed.dump().substr(0, 300);
  // New connections to the worker and to the daemon are served.
  const CapturedRun query = box_.program({"--repo-root", repo_.string(), "query", "files"}, std::nullopt, 20.0);
  EXPECT_EQ(query.returncode, 0) << query.stdout_bytes << query.stderr_bytes;
  EXPECT_EQ(query.stdout_bytes.find("\"error\""), std::string::npos) << query.stdout_bytes;
  const CapturedRun status = box_.program({"daemon", "status", "--json"}, std::nullopt, 20.0);
  EXPECT_EQ(status.returncode, 0) << status.stderr_bytes;
  EXPECT_EQ(kit::json_loads(status.stdout_bytes).value("status", ""), "running") << status.stdout_bytes;
  EXPECT_EQ(ask(*p, request(3, "tools/list"))["id"], 3);
  // What the daemon holds stays near the cap (64 MiB) above what it held.
  if (!zn::testing::sanitized()) {
    EXPECT_LT(resident_bytes(*daemon), resident_before + (96u << 20));
  }
  for (int fd : stalled) ::close(fd);
  p->close_stdin();
  EXPECT_EQ(p->wait(5s), 0);
}

// The daemon SIGKILLed right before the agent's call, the shim not knowing
// yet: the call is answered over the new daemon's worker, each time.
TEST_F(ShimProcess, AfterADaemonKillTheNextCallIsAnswered) {
  auto p = shim();
  EXPECT_EQ(ask(*p, request(1, "tools/list"))["id"], 1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::optional<pid_t> pid = box_.daemon_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    const Json answer =
        ask(*p, request(10 + round, "tools/call", {{"name", "echo"}, {"arguments", {{"n", round}}}}), 30s);
    EXPECT_EQ(answer["id"], 10 + round);
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    ASSERT_TRUE(testing::wait_process_gone(*pid, 5s));
  }
  p->close_stdin();
  EXPECT_EQ(p->wait(5s), 0);
}

// A daemon restart for a setting: the agent's next call arrives while the
// old daemon is still stopping (its worker's stop takes a while). The call is
// carried to the next daemon and answered there, each time; the old one
// starts no worker on its way out.
TEST_F(ShimProcess, TheCallAfterADaemonRestartReachesTheNextDaemon) {
  testing::ScopedEnv slow_stop("NORVAK_TEST_WORKER_STOP_DELAY_MS", "1500");
  auto p = shim();
  EXPECT_EQ(ask(*p, request(1, "tools/list"))["id"], 1);
  auto waits = [&] {
    const std::string text = p->stderr_text();
    size_t count = 0;
    for (size_t at = text.find(WAITING); at != std::string::npos; at = text.find(WAITING, at + 1)) ++count;
    return count;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::optional<pid_t> old = box_.daemon_pid();
    ASSERT_TRUE(old);
    const size_t before = waits();
    ChildProcess stop({ZN_PROGRAM_PATH, "daemon", "stop"}, box_.dir(), box_.dir() / "stop.stderr");
    ASSERT_TRUE(testing::wait_until([&] { return waits() > before; }, 10s)) << p->stderr_text();
    EXPECT_TRUE(testing::process_alive(*old));  // still stopping
    const Json answer =
        ask(*p, request(10 + round, "tools/call", {{"name", "echo"}, {"arguments", {{"n", round}}}}), 40s);
    EXPECT_EQ(answer["id"], 10 + round);
    EXPECT_TRUE(answer.contains("result")) << answer.dump() << "\n" << p->stderr_text();
    EXPECT_TRUE(testing::wait_process_gone(*old, 10s));
    EXPECT_NE(box_.daemon_pid(), old);
  }
  p->close_stdin();
  EXPECT_EQ(p->wait(5s), 0);
}

// The daemon's process stopped (SIGSTOP) while the agent waits, at each
// moment: the request is answered within a short bound with the error that
// names the pid, and once the daemon runs again the session goes on (the
// late answer to the request given up on is not relayed).
TEST_F(ShimProcess, AStoppedDaemonIsNamedInTheAnswer) {
  enum class When { kAfterInitialize, kBeforeTheShimWithAWorker, kBeforeTheShimWithoutAWorker };
  struct Case {
    const char* name;
    When when;
  };
  const Case cases[] = {{"after initialize", When::kAfterInitialize},
                        {"before the shim starts, its worker running", When::kBeforeTheShimWithAWorker},
                        {"before the shim starts, no worker", When::kBeforeTheShimWithoutAWorker}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(box_.program({"--repo-root", repo_.string(), "start"}).returncode, 0);
    if (c.when == When::kBeforeTheShimWithoutAWorker) {
      ASSERT_EQ(box_.program({"--repo-root", repo_.string(), "stop"}).returncode, 0);
    }
    const std::optional<pid_t> pid = box_.daemon_pid();
    ASSERT_TRUE(pid);
    std::unique_ptr<ChildProcess> p;
    Json waiting = request(2, "tools/call", {{"name", "echo"}, {"arguments", {{"n", 1}}}});
    if (c.when == When::kAfterInitialize) {
      p = shim();
      EXPECT_EQ(ask(*p, request(1, "initialize", {{"protocolVersion", "2024-11-05"}}))["id"], 1);
    } else {
      waiting = request(2, "initialize", {{"protocolVersion", "2024-11-05"}});
    }
    ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
    struct Resume {
      pid_t pid;
      ~Resume() { ::kill(pid, SIGCONT); }
    } resume{*pid};
    if (!p) p = shim();
    const auto asked = std::chrono::steady_clock::now();
    const Json answer = ask(*p, waiting, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_EQ(answer["id"], 2);
    EXPECT_EQ(answer["error"]["code"], -32603) << answer.dump();
    EXPECT_NE(answer["error"].value("message", "").find("The daemon (pid " + std::to_string(*pid) + ") is stopped"),
              std::string::npos)
        << answer.dump();
    EXPECT_NE(answer["error"].value("message", "").find("kill -CONT " + std::to_string(*pid)), std::string::npos);

    ASSERT_EQ(::kill(*pid, SIGCONT), 0);
    const Json again = ask(*p, request(3, "tools/list"), 20s);
    EXPECT_EQ(again["id"], 3) << again.dump();
    EXPECT_TRUE(again.contains("result")) << again.dump();
    p->close_stdin();
    EXPECT_EQ(p->wait(5s), 0) << p->stderr_text();
    EXPECT_EQ(p->read_rest(1s), "");  // nothing more, the late answer included
  }
}

// More repositories than worker slots: each agent's call is answered, and a
// worker is started only for a call that needs it (no eviction loop).
TEST_F(ShimProcess, TwoAgentsShareOneWorkerSlot) {
  fs::create_directories(box_.dir() / "config" / "zelto-norvak");
  std::ofstream(box_.dir() / "config" / "zelto-norvak" / "config.yaml") << "daemon:\n  max_workers: 1\n";
  const fs::path other_repo = box_.make_repo("other");
  auto a = shim();
  EXPECT_EQ(ask(*a, request(1, "tools/list"), 30s)["id"], 1);
  auto b = std::make_unique<ChildProcess>(
      std::vector<std::string>{ZN_PROGRAM_PATH, "--repo-root", other_repo.string(), "mcp"}, box_.dir(),
      box_.dir() / "shim-b.stderr");
  int calls = 0;
  for (int round = 0; round < 3; ++round) {
    for (ChildProcess* agent : {b.get(), a.get()}) {
      const int id = 10 + calls++;
      const Json echoed = ask(*agent, request(id, "tools/call", {{"name", "echo"}, {"arguments", {{"n", id}}}}), 30s);
      EXPECT_EQ(echoed["id"], id);
      EXPECT_FALSE(echoed["result"].value("isError", false)) << echoed.dump();
    }
  }
  const std::string daemon_log = kit::read_file_if_exists(box_.log_dir() / "daemon.log").value_or("");
  size_t starts = 0;
  for (size_t at = daemon_log.find("Started worker for "); at != std::string::npos;
       at = daemon_log.find("Started worker for ", at + 1))
    ++starts;
  // One start for each shim's first connection, then at most one per call.
  EXPECT_LE(starts, static_cast<size_t>(2 + calls)) << daemon_log;
  EXPECT_GE(starts, static_cast<size_t>(calls)) << daemon_log;  // each call found the other's worker there
  for (ChildProcess* agent : {a.get(), b.get()}) {
    EXPECT_EQ(agent->stderr_text().find("Reconnecting in "), std::string::npos) << agent->stderr_text();
    agent->close_stdin();
    EXPECT_EQ(agent->wait(5s), 0);
  }
}

TEST_F(ShimProcess, StandardInputFromAFile) {
  const fs::path input = box_.dir() / "requests.jsonl";
  std::ofstream(input) << kit::json_dumps(request(1, "initialize")) << "\n"
                       << "garbage\n"
                       << kit::json_dumps(request(2, "echo.sleep", {{"seconds", 0.3}})) << "\n"
                       << kit::json_dumps(request(3, "tools/list"));  // no final line end
  auto p = shim(input);
  EXPECT_EQ(p->wait(30s), 0) << p->stderr_text();
  std::vector<Json> replies;
  for (const std::string& line : kit::splitlines(p->read_rest(1s))) replies.push_back(kit::json_loads(line));
  // Every request is answered before the shim ends, even the slow one.
  std::multiset<std::string> seen;
  for (const Json& r : replies) seen.insert(r["id"].dump());
  EXPECT_EQ(seen, (std::multiset<std::string>{"1", "2", "3", "null"}));
}

}  // namespace
}  // namespace zn::shim
