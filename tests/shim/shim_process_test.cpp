// `zelto-norvak mcp` as an agent runs it: a real shim process that starts the
// daemon (with the stand-in worker) and relays line by line. The session,
// bad lines that get a parse error while the session goes on, long lines,
// a worker restart survived through reconnection, requests in flight when
// the worker goes away, a goodbye, standard input from a file, and the end
// of input ending the shim.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "kit/json.hpp"
#include "kit/text.hpp"
#include "support/child_process.hpp"
#include "support/daemon_sandbox.hpp"

namespace zn::shim {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::DaemonSandbox;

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

TEST_F(ShimProcess, WorkerRestartIsSurvivedThroughReconnection) {
  auto p = shim();
  EXPECT_EQ(ask(*p, request(1, "ping"))["result"]["pong"], true);
  const CapturedRun restart = box_.program({"--repo-root", repo_.string(), "stop"});
  ASSERT_EQ(restart.returncode, 0) << restart.stderr_bytes;
  EXPECT_EQ(restart.stdout_bytes, "Worker stopped for " + repo_.string() + "\n");

  // The worker's end closed without a goodbye: the shim reconnects (and the
  // worker is started again) instead of ending the agent's session.
  EXPECT_EQ(ask(*p, request(2, "ping"), 30s)["result"]["pong"], true);
  const std::string log = p->stderr_text();
  EXPECT_NE(log.find("Connection lost: Connection closed by the worker without a goodbye"), std::string::npos) << log;
  EXPECT_NE(log.find("Reconnecting in 1.0s (attempt 1/5)"), std::string::npos);
  p->close_stdin();
  EXPECT_EQ(p->wait(5s), 0);
}

TEST_F(ShimProcess, RequestsInFlightOnALostConnectionAreAnswered) {
  auto p = shim();
  EXPECT_EQ(ask(*p, request(1, "ping"))["id"], 1);
  auto activity = [&] {
    const CapturedRun status = box_.program({"--repo-root", repo_.string(), "status", "--json"});
    return kit::json_loads(status.stdout_bytes).value("last_activity", std::string());
  };
  const std::string before = activity();
  p->write_line(kit::json_dumps(request(7, "echo.sleep", {{"seconds", 30}})));
  // The worker has the request once its activity time moved.
  ASSERT_TRUE(testing::wait_until([&] { return activity() != before; }, 10s));
  const CapturedRun restart = box_.program({"--repo-root", repo_.string(), "stop"});
  ASSERT_EQ(restart.returncode, 0);
  const Json answer = next(*p, 30s);
  EXPECT_EQ(answer["id"], 7);
  EXPECT_EQ(answer["error"]["code"], -32603);
  EXPECT_EQ(ask(*p, request(8, "ping"), 30s)["id"], 8);  // and the session goes on
  p->close_stdin();
  EXPECT_EQ(p->wait(5s), 0);
}

TEST_F(ShimProcess, GoodbyeFromTheWorkerEndsTheShim) {
  auto p = shim();
  EXPECT_EQ(ask(*p, request(1, "ping"))["id"], 1);
  p->write_line(kit::json_dumps(request(2, "echo.goodbye")));
  EXPECT_EQ(p->wait(10s), 0) << p->stderr_text();
  EXPECT_NE(p->stderr_text().find("Received goodbye from peer: shutdown"), std::string::npos);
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
