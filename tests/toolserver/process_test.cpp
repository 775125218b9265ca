// The standalone server as agents run it: the program in a child process
// with ZELTO_NORVAK_TOOLSERVER naming the fixture repository, driven line by
// line over its standard input and output; its exit when standard input
// closes, on SIGTERM and when its parent dies; and its refusals to start
// (what is no git working tree among them).
#include <signal.h>

#include <optional>
#include <set>

#include "support/child_process.hpp"
#include "support/daemon_sandbox.hpp"
#include "support/tool_call_refusals.hpp"
#include "toolserver_fixture.hpp"
#include "support/flavour.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using namespace std::chrono_literals;

class ToolServerProcessTest : public ::testing::Test {
 protected:
  ToolServerProcessTest() : home_(dir_.path() / "home") {
    root_ = dir_.path() / "repo";
    fs::create_directories(root_);
    testing::make_fixture_repo(root_);
  }

  // Starts `argv` with the server's variable set for it alone (naming
  // `root`, by default the fixture repository).
  std::unique_ptr<testing::ChildProcess> start(const std::vector<std::string>& argv,
                                               std::optional<fs::path> root = std::nullopt) {
    ::setenv(TOOLSERVER_ENV, (root ? *root : root_).c_str(), 1);
    auto child = std::make_unique<testing::ChildProcess>(argv, dir_.path(), dir_.path() / "stderr.log");
    ::unsetenv(TOOLSERVER_ENV);
    return child;
  }
  std::unique_ptr<testing::ChildProcess> start_server() { return start({ZN_PROGRAM_PATH}); }

  static Json request(testing::ChildProcess& child, const std::string& line) {
    child.write_line(line);
    std::optional<std::string> reply = child.read_line(30s);
    if (!reply) throw std::runtime_error("no reply to " + line);
    return kit::json_loads(*reply);
  }
  static Json tool(testing::ChildProcess& child, int id, const std::string& name, const Json& arguments) {
    Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}};
    message["params"] = Json{{"name", name}, {"arguments", arguments}};
    const Json reply = request(child, kit::json_dumps(message));
    return kit::json_loads(reply["result"]["content"][0]["text"].get<std::string>());
  }
  Json service_state() const {
    return kit::json_loads(*kit::read_file_if_exists(root_ / "memory" / "codebase-index" / "service.json"));
  }

  testing::TempDir dir_;
  testing::ScopedHome home_;
  fs::path root_;
};

TEST_F(ToolServerProcessTest, ServesASessionAndEndsCleanlyWithItsInput) {
  auto server = start_server();
  const Json init = request(*server, R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": )"
                                     R"({"protocolVersion": "2024-11-05", "capabilities": {}, )"
                                     R"("clientInfo": {"name": "t", "version": "1"}}})");
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "norvak");
  server->write_line(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})");

  // Requests the facility refuses, each with its JSON-RPC code and id.
  const struct {
    const char* line;
    int code;
    Json id;
  } refused[] = {
      {"this is no json", -32700, nullptr},
      {"[1, 2]", -32600, nullptr},
      {R"({"jsonrpc": "1.0", "id": 5, "method": "ping"})", -32600, 5},
      {R"({"jsonrpc": "2.0", "id": 6, "method": 7})", -32600, 6},
      {R"({"jsonrpc": "2.0", "id": 7, "method": "resources/list"})", -32601, 7},
      {R"({"jsonrpc": "2.0", "id": 8, "method": "tools/call", "params": {"arguments": {}}})", -32602, 8},
      {R"({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {"name": "status", "arguments": [1]}})", -32602,
       9},
      {R"({"jsonrpc": "2.0", "id": "s", "method": "tools/list", "params": [1]})", -32602, "s"},
  };
  for (const auto& item : refused) {
    const Json reply = request(*server, item.line);
    EXPECT_EQ(reply["error"]["code"], item.code) << item.line << " -> " << reply;
    EXPECT_EQ(reply["id"], item.id) << item.line;
  }
  // Tool calls outside the catalogue: the worker's error, word for word.
  int64_t id = 100;
  for (const testing::RefusedToolCall& row : testing::refused_tool_calls()) {
    const Json message{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"}, {"params", row.params}};
    const Json reply = request(*server, kit::json_dumps(message));
    EXPECT_EQ(reply["error"], (Json{{"code", -32602}, {"message", row.message}})) << row.what;
    EXPECT_EQ(reply["id"], id) << row.what;
  }
  EXPECT_EQ(request(*server, R"({"jsonrpc": "2.0", "id": 10, "method": "ping"})")["result"], Json::object());
  const Json list = request(*server, R"({"jsonrpc": "2.0", "id": 11, "method": "tools/list"})");
  EXPECT_EQ(list["result"]["tools"].size(), 14u);

  EXPECT_EQ(tool(*server, 12, "status", {{"action", "reindex"}, {"paths", {"../x.py"}}})["message"],
            "Path outside repository");
  EXPECT_EQ(tool(*server, 13, "status", {{"action", "reindex"}, {"paths", {"pkg"}}})["status"], "accepted");
  // The pass runs in the background; the status reports its end.
  Json status;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        status = tool(*server, 14, "status", {{"action", "check"}});
        return status["status"] != "indexing";
      },
      60s));
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["files_indexed"], 2);
  EXPECT_EQ(service_state()["status"], "running");
  EXPECT_EQ(service_state()["pid"], server->pid());

  server->close_stdin();
  EXPECT_EQ(server->wait(20s), std::optional<int>(0)) << server->stderr_text();
  EXPECT_EQ(service_state()["status"], "stopped");
  EXPECT_TRUE(service_state()["pid"].is_null());
}

TEST_F(ToolServerProcessTest, EndsOnSigterm) {
  auto server = start_server();
  EXPECT_EQ(request(*server, R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})")["id"], 1);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(20s), std::optional<int>(0)) << server->stderr_text();
  EXPECT_NE(server->stderr_text().find("Received signal 15, initiating shutdown"), std::string::npos)
      << server->stderr_text();
  EXPECT_EQ(service_state()["status"], "stopped");
}

TEST_F(ToolServerProcessTest, EndsWhenItsParentDies) {
  // A shell stands in for the editor: it starts the server on its own
  // standard input, prints the server's pid and waits; then it is killed.
  // (An asynchronous list reads /dev/null unless given a descriptor
  // duplicated before it.)
  auto shell = start({"/bin/sh", "-c", "exec 3<&0; \"$0\" <&3 3<&- & echo $!; exec sleep 300 3<&-", ZN_PROGRAM_PATH});
  const std::optional<std::string> pid_line = shell->read_line(10s);
  ASSERT_TRUE(pid_line);
  const pid_t server_pid = static_cast<pid_t>(std::stol(*pid_line));
  const Json pong = request(*shell, R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})");
  EXPECT_EQ(pong["id"], 1);
  EXPECT_EQ(service_state()["parent_pid"], shell->pid());
  shell->signal(SIGKILL);
  EXPECT_TRUE(shell->wait(10s).has_value());
  EXPECT_TRUE(testing::wait_process_gone(server_pid, 20s));
  ASSERT_TRUE(testing::wait_until([&] { return service_state()["status"] == "stopped"; }, 10s));
  EXPECT_NE(shell->stderr_text().find("initiating shutdown"), std::string::npos);
}

TEST_F(ToolServerProcessTest, RefusesToStartOverALiveServiceOrAnUnusableDataDirectory) {
  const fs::path data_dir = root_ / "memory" / "codebase-index";
  // Another live process (this test) is recorded as the running service.
  testing::write_file(data_dir / "service.json", R"({"status": "running", "pid": )" + std::to_string(::getpid()) + "}");
  {
    auto server = start_server();
    EXPECT_EQ(server->wait(20s), std::optional<int>(1));
    EXPECT_NE(server->stderr_text().find("did not start"), std::string::npos) << server->stderr_text();
  }
  EXPECT_EQ(service_state()["pid"], ::getpid());  // untouched

  // Standard input that cannot be read (a directory): the session fails,
  // which is reported, not taken for a normal end.
  fs::remove(data_dir / "service.json");
  {
    ::setenv(TOOLSERVER_ENV, root_.c_str(), 1);
    testing::ChildProcess server({ZN_PROGRAM_PATH}, dir_.path(), dir_.path() / "stderr-dir.log", dir_.path());
    ::unsetenv(TOOLSERVER_ENV);
    EXPECT_EQ(server.wait(20s), std::optional<int>(1)) << server.stderr_text();
    EXPECT_NE(server.stderr_text().find("failed"), std::string::npos) << server.stderr_text();
  }
  EXPECT_EQ(service_state()["crash_count"], 1);

  // The index cannot be opened: reported, non-zero, counted as a crash.
  for (const char* name : {"index.db", "index.db-wal", "index.db-shm"}) fs::remove(data_dir / name);
  fs::create_directories(data_dir / "index.db");
  auto server = start_server();
  EXPECT_EQ(server->wait(20s), std::optional<int>(1));
  EXPECT_NE(server->stderr_text().find("failed"), std::string::npos) << server->stderr_text();
  EXPECT_EQ(service_state()["status"], "stopped");
  EXPECT_EQ(service_state()["crash_count"], 2);
}

// Only a git working tree is served, as by the daemon and every command: a
// bare clone, a plain folder and the inside of a git directory are refused
// with the daemon's message, a folder inside a working tree (at any depth)
// as the subfolder it is, naming the root; nothing is written into any of
// them. A linked worktree is served.
TEST_F(ToolServerProcessTest, ServesOnlyWhatTheDaemonServes) {
  auto git = [](const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    const CapturedRun r = run_captured(argv, cwd, 60.0);
    ASSERT_EQ(r.returncode, 0) << r.stderr_bytes;
  };
  const fs::path bare = dir_.path() / "bare.git";
  git({"clone", "-q", "--bare", root_.string(), bare.string()}, dir_.path());
  const fs::path plain = dir_.path() / "plain";
  fs::create_directories(plain);
  testing::write_file(plain / "a.py", "x = 1\n");
  const fs::path inside = root_ / "pkg";
  const fs::path deeper = root_ / "pkg" / "deeper" / "still";
  fs::create_directories(deeper);
  const fs::path in_git_dir = root_ / ".git" / "refs";
  const std::string not_a_repository = "Path is not a git repository: ";
  // A folder inside a working tree is refused too, but named as the
  // subfolder it is, with the root to serve.
  const auto subfolder = [&](const fs::path& folder) {
    return "Path is a subfolder of the git repository at " + fs::canonical(root_).string() +
           ", not its root: " + fs::canonical(folder).string() + ". Start the server at the repository's root.";
  };
  const std::vector<std::pair<fs::path, std::string>> refusals = {
      {bare, not_a_repository + fs::canonical(bare).string()},
      {plain, not_a_repository + fs::canonical(plain).string()},
      {inside, subfolder(inside)},
      {deeper, subfolder(deeper)},
      {in_git_dir, not_a_repository + fs::canonical(in_git_dir).string()},
  };
  for (const auto& [refused, said] : refusals) {
    SCOPED_TRACE(refused.string());
    const std::set<std::string> before = [&] {
      std::set<std::string> names;
      for (const auto& entry : fs::directory_iterator(refused)) names.insert(entry.path().filename().string());
      return names;
    }();
    auto server = start({ZN_PROGRAM_PATH}, refused);
    EXPECT_EQ(server->wait(20s), std::optional<int>(1));
    EXPECT_NE(server->stderr_text().find(said), std::string::npos) << server->stderr_text();
    std::set<std::string> after;
    for (const auto& entry : fs::directory_iterator(refused)) after.insert(entry.path().filename().string());
    EXPECT_EQ(after, before);
  }
  EXPECT_FALSE(fs::exists(root_ / "memory")) << "the folder inside the tree wrote into the tree";

  const fs::path worktree = dir_.path() / "worktree";
  git({"worktree", "add", "-q", worktree.string()}, root_);
  auto server = start({ZN_PROGRAM_PATH}, worktree);
  EXPECT_EQ(request(*server, R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})")["id"], 1);
  server->close_stdin();
  EXPECT_EQ(server->wait(20s), std::optional<int>(0)) << server->stderr_text();
}

}  // namespace
}  // namespace zn
