// The command line as a user runs it: the command tree's exit statuses and
// help, the worker commands (start, stop, status, rebuild) against a daemon
// with the stand-in worker, and the report command over an index database.
#include <gtest/gtest.h>

#include <fstream>

#include "kit/json.hpp"
#include "kit/text.hpp"
#include "storage/repository/repository.hpp"
#include "support/daemon_sandbox.hpp"
#include "transport/socket.hpp"
#include "workers/reportwright/reportwright.hpp"

namespace zn::cli {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using testing::DaemonSandbox;

class Cli : public ::testing::Test {
 protected:
  Cli() : repo_(box_.make_repo("project")) {}
  CapturedRun in_repo(const std::vector<std::string>& args) const { return box_.program(args, repo_); }

  DaemonSandbox box_;
  fs::path repo_;
};

TEST_F(Cli, CommandTreeStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stdout_text;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {{}, 0, ""},
      {{"--repo-root", repo_.string()}, 0, ""},
      {{"daemon"}, 1, "Usage: zelto-norvak daemon {start|stop|status}\n"},
      {{"start", "--repo-root", repo_.string()}, 2, ""},
      {{"mcp", "--repo-root", repo_.string()}, 2, ""},
      {{"start", "--parent-pid", "abc"}, 2, ""},
      {{"daemon", "status", "--bogus"}, 2, ""},
      {{"daemon", "bogus"}, 2, ""},
      {{"frobnicate"}, 2, ""},
      {{"--repo-root", repo_.string(), "hooks"}, 2, ""},
      {{"stop"}, 0, "Daemon is not running\n"},
      {{"daemon", "stop"}, 0, "Daemon is not running\n"},
      {{"--version"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kit::join(c.args, " "));
    const CapturedRun run = in_repo(c.args);
    EXPECT_EQ(run.returncode, c.status) << run.stderr_bytes;
    if (!c.stdout_text.empty()) {
      EXPECT_EQ(run.stdout_bytes, c.stdout_text);
    }
  }
  const CapturedRun version = in_repo({"--version"});
  EXPECT_EQ(version.stdout_bytes.rfind("zelto-norvak ", 0), 0u);
  EXPECT_EQ(kit::splitlines(version.stdout_bytes).size(), 1u);

  const CapturedRun help = in_repo({});
  for (const char* text :
       {"Codebase index service for AI coding agents", "Available commands", "daemon", "Daemon management",
        "Run MCP server (stdio shim for IDE integration)", "Start worker for current repo",
        "Stop worker for current repo", "Show worker status", "Force full index rebuild",
        "Regenerate the static repo report (memory/codebase-index/REPORT.md)",
        "Repository root path (auto-detected if not provided)"})
    EXPECT_NE(help.stdout_bytes.find(text), std::string::npos) << text;
  const CapturedRun daemon_help = in_repo({"daemon", "start", "--help"});
  EXPECT_NE(daemon_help.stdout_bytes.find("Run in foreground (don't daemonize)"), std::string::npos);
  EXPECT_NE(daemon_help.stdout_bytes.find("-f"), std::string::npos);
  // Every invocation but the hooks call keeps the file log.
  EXPECT_TRUE(fs::exists(box_.log_dir() / "service.log"));
}

// A bad endpoint setting is named, and nothing is contacted.
TEST_F(Cli, CopilotRefusesABadEndpointSetting) {
  ::setenv("ZELTO_GITHUB_URL", "http://github.example.com", 1);
  const CapturedRun run = in_repo({"copilot", "status"});
  ::unsetenv("ZELTO_GITHUB_URL");
  EXPECT_EQ(run.returncode, 1);
  EXPECT_NE(run.stderr_bytes.find("Error: ZELTO_GITHUB_URL must be an https:// URL"), std::string::npos)
      << run.stderr_bytes;
}

TEST_F(Cli, WorkerCommands) {
  // Status with nothing running: the daemon is not asked for a worker.
  CapturedRun run = in_repo({"status"});
  EXPECT_EQ(run.returncode, 0);
  EXPECT_EQ(run.stdout_bytes, "Zelto Repo Index Service\n" + std::string(40, '-') +
                                  "\nStatus:      stopped\n\nWorker is not running.\nStart with: zelto-norvak start\n\n"
                                  "Repo root:   " +
                                  repo_.string() + "\nData dir:    " + (repo_ / "memory" / "codebase-index").string() +
                                  "\nLog dir:     " + box_.log_dir().string() + "\nDaemon:      stopped\n");
  Json status = kit::json_loads(in_repo({"status", "--json"}).stdout_bytes);
  EXPECT_EQ(status["daemon_running"], false);
  EXPECT_TRUE(status["worker_socket"].is_null());

  run = in_repo({"start", "--parent-pid", "42"});
  EXPECT_EQ(run.returncode, 0) << run.stderr_bytes;
  const std::string socket = transport::get_socket_path(repo_);
  EXPECT_EQ(run.stdout_bytes,
            "Worker running at " + socket +
                "\nIndexing is running in background. Use 'zelto-norvak status' to check progress.\n");

  status = kit::json_loads(in_repo({"status", "--json"}).stdout_bytes);
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"status", "repo_root", "data_dir", "log_dir", "daemon_running", "worker_socket",
                                      "repo_path", "socket_path", "started_at", "last_activity", "client_count"}));
  EXPECT_EQ(status["status"], "running");
  run = in_repo({"status"});
  EXPECT_NE(run.stdout_bytes.find("Socket:      " + socket + "\n"), std::string::npos);
  EXPECT_NE(run.stdout_bytes.find("Clients:     1\n"), std::string::npos);

  // The worker sends a "status.update" before its answer: the reply is the
  // message with the request's id, not the first frame.
  run = in_repo({"rebuild"});
  EXPECT_EQ(run.returncode, 0) << run.stderr_bytes;
  EXPECT_EQ(run.stdout_bytes, "Rebuild started: Reindexing started in background\n");

  // A relative root reaches the daemon absolute; the line shows it as given.
  run = box_.program({"--repo-root", ".", "stop"}, repo_);
  EXPECT_EQ(run.returncode, 0);
  EXPECT_EQ(run.stdout_bytes, "Worker stopped for .\n");
  run = in_repo({"stop"});
  EXPECT_EQ(run.stdout_bytes, "Worker was not running for " + repo_.string() + "\n");

  // A directory that is no repository is refused with its reason.
  const fs::path plain = box_.dir() / "plain";
  fs::create_directories(plain);
  run = box_.program({"--repo-root", plain.string(), "start"});
  EXPECT_EQ(run.returncode, 1);
  EXPECT_EQ(run.stderr_bytes, "Error: Path is not a git repository: " + plain.string() +
                                  "\nRun it inside a git working tree, or name one before the command: zelto-norvak "
                                  "--repo-root DIR start\n");
  run = box_.program({"--repo-root", plain.string(), "rebuild"});
  EXPECT_EQ(run.returncode, 1);
  EXPECT_NE(run.stderr_bytes.find("Error: Path is not a git repository: " + plain.string()), std::string::npos);
}

// Outside a git working tree every command that needs a repository names the
// path it tried and why it is none, exits 1 and starts nothing; `status` says
// there is no repository.
TEST_F(Cli, OutsideAGitWorkingTree) {
  const fs::path plain = box_.dir() / "plain" / "below";
  fs::create_directories(plain);
  const std::string not_a_repo =
      "Path is not a git repository: " + plain.string() + " (nor is any folder above it)";
  struct Case {
    std::vector<std::string> args;
    fs::path cwd;
    std::string reason;  // on standard error, or in the JSON error of query
  };
  const std::vector<Case> cases = {
      {{"start"}, plain, not_a_repo},
      {{"rebuild"}, plain, not_a_repo},
      {{"report"}, plain, not_a_repo},
      {{"mcp"}, plain, not_a_repo},
      {{"query", "search", "--action", "symbols", "--query", "x"}, plain, not_a_repo},
      {{"--repo-root", (box_.dir() / "plain").string(), "start"}, box_.dir(),
       "Path is not a git repository: " + (box_.dir() / "plain").string()},
      {{"--repo-root", "missing", "query", "files"}, box_.dir(),
       "Path does not exist or is not accessible: missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kit::join(c.args, " "));
    const CapturedRun run = box_.program(c.args, c.cwd);
    EXPECT_EQ(run.returncode, 1);
    if (c.args.back() == "x" || c.args.back() == "files") {
      const Json reply = kit::json_loads(run.stdout_bytes);
      EXPECT_TRUE(kit::starts_with(reply["error"].get<std::string>(), c.reason + ". Run it inside a git working tree"))
          << run.stdout_bytes;
    } else {
      EXPECT_TRUE(kit::starts_with(run.stderr_bytes, "Error: " + c.reason + "\n")) << run.stderr_bytes;
    }
  }
  EXPECT_FALSE(fs::exists(box_.state_file()));  // no daemon was started
  EXPECT_FALSE(fs::exists(plain / "memory"));

  CapturedRun run = box_.program({"status"}, plain);
  EXPECT_EQ(run.returncode, 0);
  EXPECT_EQ(run.stdout_bytes, "Zelto Repo Index Service\n" + std::string(40, '-') + "\nStatus:      no repository\n\n" +
                                  not_a_repo +
                                  "\nRun it inside a git working tree, or name one: zelto-norvak --repo-root DIR "
                                  "status\n\nRepo root:   none\nLog dir:     " +
                                  box_.log_dir().string() + "\nDaemon:      stopped\n");
  run = box_.program({"status", "--json"}, plain);
  const Json status = kit::json_loads(run.stdout_bytes);
  EXPECT_EQ(status["status"], "no_repository");
  EXPECT_TRUE(status["repo_root"].is_null());
  EXPECT_EQ(status["error"], not_a_repo);
  EXPECT_EQ(status["daemon_running"], false);
}

TEST_F(Cli, ReportCommand) {
  CapturedRun run = in_repo({"report"});
  EXPECT_EQ(run.returncode, 1);
  const fs::path db = repo_ / "memory" / "codebase-index" / "index.db";
  EXPECT_EQ(run.stderr_bytes, "Error: no index found at " + db.string() + " \u2014 run `zelto-norvak rebuild` first\n");
  EXPECT_FALSE(fs::exists(db));

  // An (empty) index: the report is written and printed.
  fs::create_directories(db.parent_path());
  create_repository(db)->close();
  run = box_.program({"--repo-root", repo_.string(), "report", "--print"});
  ASSERT_EQ(run.returncode, 0) << run.stderr_bytes;
  const fs::path report = repo_ / "memory" / "codebase-index" / "REPORT.md";
  std::ifstream in(report);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_FALSE(content.empty());
  EXPECT_EQ(run.stdout_bytes, "Report written to " + report.string() + "\n\n" + content + "\n");
  EXPECT_TRUE(fs::exists(repo_ / "memory" / "codebase-index" / "graph.json"));
}

}  // namespace
}  // namespace zn::cli
