// The command line as a user runs it: the command tree's exit statuses and
// help, the worker commands (start, stop, status, rebuild) against a daemon
// with the stand-in worker, and the report command over an index database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>

#include "kit/files.hpp"
#include "kit/json.hpp"
#include "kit/text.hpp"
#include "storage/repository/repository.hpp"
#include "support/daemon_sandbox.hpp"
#include "transport/socket.hpp"
#include "utils/git_fixture.hpp"
#include "workers/reportwright/reportwright.hpp"

namespace zn::cli {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using testing::DaemonSandbox;
using namespace std::chrono_literals;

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
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "repo_root", "data_dir", "log_dir", "daemon_running",
                                            "worker_socket", "repo_path", "socket_path", "started_at", "last_activity",
                                            "client_count", "index"}));
  EXPECT_EQ(status["status"], "running");
  // The index as the worker's status check answers it (the stand-in's echo).
  EXPECT_EQ(status["index"], (Json{{"tool", "status"}, {"params", {{"action", "check"}}}}));
  run = in_repo({"status"});
  EXPECT_NE(run.stdout_bytes.find("Socket:      " + socket + "\n"), std::string::npos);
  // The one client is the status check itself, and the line says so.
  EXPECT_NE(run.stdout_bytes.find("Clients:     1 (this status check included)\n"), std::string::npos)
      << run.stdout_bytes;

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

// `rebuild` of a stopped worker starts it, and the rebuild runs once the
// start's own pass has ended (queued behind it, and said so), instead of
// being answered "already in progress" and dropped.
TEST_F(Cli, RebuildOfAStoppedWorkerRunsAfterTheStartsPass) {
  testing::ScopedEnv real_worker("NORVAK_TEST_WORKER", std::nullopt);
  for (int i = 0; i < 200; ++i) {
    std::ofstream(repo_ / ("m" + std::to_string(i) + ".py")) << "def f" << i << "():\n    return " << i << "\n";
  }
  CapturedRun run = in_repo({"start"});
  ASSERT_EQ(run.returncode, 0) << run.stderr_bytes;
  run = in_repo({"stop"});
  ASSERT_EQ(run.returncode, 0) << run.stderr_bytes;
  run = in_repo({"rebuild"});
  EXPECT_EQ(run.returncode, 0) << run.stderr_bytes;
  EXPECT_TRUE(kit::starts_with(run.stdout_bytes, "Rebuild queued: ") ||
              kit::starts_with(run.stdout_bytes, "Rebuild started: "))
      << run.stdout_bytes;
  // The rebuild ran: the worker's last pass is the rebuild's full one.
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const Json status = kit::json_loads(in_repo({"status", "--json"}).stdout_bytes);
    const Json& index = status["index"];
    if (index.is_object() && index.value("status", std::string()) == "ready" && index["last_index"].is_object()) {
      last = index["last_index"].value("type", std::string());
      if (last == "full") break;
    }
  }
  EXPECT_EQ(last, "full");
}

// Outside a git working tree every command that needs a repository names the
// path it tried and why it is none, exits 1 and starts nothing; `status` says
// there is no repository.
TEST_F(Cli, OutsideAGitWorkingTree) {
  const fs::path plain = box_.dir() / "plain" / "below";
  fs::create_directories(plain);
  const std::string not_a_repo = "Path is not a git repository: " + plain.string() + " (nor is any folder above it)";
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
      {{"--repo-root", (box_.dir() / "plain").string(), "start"},
       box_.dir(),
       "Path is not a git repository: " + (box_.dir() / "plain").string()},
      {{"--repo-root", "missing", "query", "files"}, box_.dir(), "Path does not exist or is not accessible: missing"},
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

// `status` shows the index as the worker's status check reports it: the
// state, files, health, the reason and error of a failed pass and its next
// retry; `start` says a ready index is ready instead of "running in
// background", and an index in error says why.
TEST_F(Cli, StatusAndStartShowTheIndexTheWorkerReports) {
  struct Case {
    Json index;
    std::vector<std::string> lines;  // in the status report, in order
    std::string start_line;          // the second line of `start`
  };
  const std::vector<Case> cases = {
      {{{"status", "ready"},
        {"health", "healthy"},
        {"branch", "main"},
        {"files_indexed", 42},
        {"symbols_indexed", 310},
        {"errors_count", 0}},
       {"Index:       ready\n", "Branch:      main\n", "Files:       42, 310 symbols\n", "Health:      healthy\n"},
       "The index is ready (42 files). Use 'zelto-norvak status' to see it.\n"},
      {{{"status", "indexing"}, {"branch", "(HEAD detached at 57a71cd)"}, {"files_indexed", 0}},
       {"Index:       indexing (starting)\n", "Branch:      (HEAD detached at 57a71cd)\n", "Files:       0\n"},
       "Indexing is running in background. Use 'zelto-norvak status' to check progress.\n"},
      {{{"status", "error"},
        {"health", "unhealthy"},
        {"files_indexed", 15224},
        {"symbols_indexed", 0},
        {"errors_count", 2},
        {"error", "database or disk is full"},
        {"health_reason",
         "The initial index failed (1 of 5 attempts): database or disk is full. It is tried again at "
         "2026-01-01T00:05:00."},
        {"failed_pass", "initial index"},
        {"failed_attempts", 1},
        {"next_retry", "2026-01-01T00:05:00"},
        {"next_retry_in_s", 30},
        {"index_incomplete", true}},
       {"Index:       error\n", "Files:       15224, 0 symbols, 2 with errors\n", "Health:      unhealthy\n",
        "Reason:      The initial index failed (1 of 5 attempts): database or disk is full. It is tried again at "
        "2026-01-01T00:05:00.\n",
        "Error:       database or disk is full\n", "Next retry:  2026-01-01T00:05:00 (in 30 s)\n"},
       "The index reports an error: database or disk is full. Use 'zelto-norvak status' to see it.\n"},
      // Attempts spent: it is not tried again by itself.
      {{{"status", "error"},
        {"health", "unhealthy"},
        {"error", "disk I/O error"},
        {"health_reason", "The rebuild failed 5 times in a row: disk I/O error."},
        {"failed_pass", "rebuild"},
        {"next_retry", nullptr}},
       {"Index:       error\n", "Health:      unhealthy\n", "Reason:      The rebuild failed 5 times in a row",
        "Error:       disk I/O error\n", "Next retry:  none\n"},
       "The index reports an error: disk I/O error. Use 'zelto-norvak status' to see it.\n"},
      {{{"status", "indexing"}, {"phase", "indexing files"}, {"progress", 40}, {"files_indexed", 7}},
       {"Index:       indexing (indexing files, 40%)\n", "Files:       7\n"},
       "Indexing is running in background. Use 'zelto-norvak status' to check progress.\n"},
      // Queued, its files not counted yet.
      {{{"status", "indexing"}, {"phase", "idle"}, {"progress", 0}, {"files_indexed", 0}},
       {"Index:       indexing (starting)\n", "Files:       0\n"},
       "Indexing is running in background. Use 'zelto-norvak status' to check progress.\n"},
      // A healthy index beside a failing embedding service and a decision
      // budget that ran out: the health line says so, and each has its line.
      {{{"status", "ready"},
        {"health", "healthy"},
        {"files_indexed", 42},
        {"symbols_indexed", 310},
        {"edge_resolution",
         {{"groups", 9},
          {"not_asked", 4},
          {"warning", "the decision budget of the pass ran out: 4 of 9 edge groups were not asked"}}},
        {"embedding",
         {{"backend", "api:api"},
          {"state", "degraded"},
          {"service", "http://127.0.0.1:9/embed"},
          {"host", "127.0.0.1:9"},
          {"error", "API embedding failed: timed out"},
          {"next_check_in_s", 15},
          {"symbols", {{"embedded", 8000}, {"total", 10224}}}}}},
       {"Health:      healthy (the index); problems: the embedding service is failing; edge resolution ran out of its "
        "decision budget\n",
        "Embedding:   api:api at 127.0.0.1:9, degraded; 8000 of 10224 symbols embedded\n",
        "             API embedding failed: timed out (next check in 15 s)\n",
        "Warning:     the decision budget of the pass ran out: 4 of 9 edge groups were not asked\n"},
       "The index is ready (42 files). Use 'zelto-norvak status' to see it.\n"},
      {{{"status", "ready"},
        {"health", "healthy"},
        {"files_indexed", 3},
        {"embedding",
         {{"backend", "tfidf"},
          {"state", "fallback"},
          {"requested", "api"},
          {"fallback_reason", "API backend requested but no api_url configured (set daemon.embedding_api_url)"},
          {"symbols", {{"embedded", 12}, {"total", 12}}}}}},
       {"Health:      healthy (the index); problems: embeddings fall back to another back end\n",
        "Embedding:   tfidf, fallback; 12 of 12 symbols embedded\n",
        "             asked for api: API backend requested but no api_url configured (set "
        "daemon.embedding_api_url)\n"},
       "The index is ready (3 files). Use 'zelto-norvak status' to see it.\n"},
      // A chat service that hangs: the health line names it, and its own
      // line tells the failure and when it is checked next.
      {{{"status", "ready"},
        {"health", "healthy"},
        {"files_indexed", 3},
        {"chat",
         {{"service", "the chat model 'm-1' at http://127.0.0.1:9/v1"},
          {"host", "127.0.0.1:9"},
          {"state", "degraded"},
          {"error", "LLM call failed after 1 attempts: network error: timed out"},
          {"next_check_in_s", 15}}}},
       {"Health:      healthy (the index); problems: the chat service is failing\n",
        "Chat:        the chat model 'm-1' at http://127.0.0.1:9/v1, degraded\n",
        "             LLM call failed after 1 attempts: network error: timed out (next check in 15 s)\n"},
       "The index is ready (3 files). Use 'zelto-norvak status' to see it.\n"},
      // A decision service that hears nothing while a call waits on it.
      {{{"status", "ready"},
        {"health", "healthy"},
        {"files_indexed", 3},
        {"decision",
         {{"service", "the decision model 'd-1' at http://127.0.0.1:9/decide"},
          {"host", "127.0.0.1:9"},
          {"state", "degraded"},
          {"error", "no reply to a call for 12 s"},
          {"silent_s", 12}}}},
       {"Health:      healthy (the index); problems: the decision service is failing\n",
        "Decisions:   the decision model 'd-1' at http://127.0.0.1:9/decide, degraded\n",
        "             no reply to a call for 12 s\n"},
       "The index is ready (3 files). Use 'zelto-norvak status' to see it.\n"},
      {{{"status", "ready"},
        {"health", "healthy"},
        {"files_indexed", 3},
        {"chat", {{"service", "the chat model 'm-1' at http://127.0.0.1:9/v1"}, {"state", "ok"}}}},
       {"Health:      healthy\n", "Chat:        the chat model 'm-1' at http://127.0.0.1:9/v1, ok\n"},
       "The index is ready (3 files). Use 'zelto-norvak status' to see it.\n"},
      {{{"status", "ready"},
        {"health", "healthy"},
        {"files_indexed", 3},
        {"embedding", {{"backend", "tfidf"}, {"state", "ok"}, {"symbols", {{"embedded", 12}, {"total", 12}}}}}},
       {"Health:      healthy\n", "Embedding:   tfidf, ok; 12 of 12 symbols embedded\n"},
       "The index is ready (3 files). Use 'zelto-norvak status' to see it.\n"},
      // A watcher that watches nothing: on the health line and a line of its own.
      {{{"status", "ready"},
        {"health", "healthy"},
        {"files_indexed", 3},
        {"file_watcher",
         {{"state", "stopped"},
          {"reason", "the system's inotify watch limit was reached (no directory is watched)"},
          {"fallback", "saved files are indexed by the delta check, every 300 s"}}}},
       {"Health:      healthy (the index); problems: the file watcher stopped\n",
        "Watcher:     stopped: the system's inotify watch limit was reached (no directory is watched); saved files "
        "are indexed by the delta check, every 300 s\n"},
       "The index is ready (3 files). Use 'zelto-norvak status' to see it.\n"},
      // Tracked files no indexed language covers (a C++ repository), in the
      // words of the JSON form's counts.
      {{{"status", "ready"},
        {"health", "healthy"},
        {"files_indexed", 144},
        {"symbols_indexed", 900},
        {"unindexed_files", {{"files", 720}, {"by_suffix", {{".cpp", 400}, {".hpp", 300}, {"(no suffix)", 20}}}}}},
       {"Files:       144, 900 symbols\n",
        "Not indexed: 720 tracked files that no indexed language covers (.cpp 400, .hpp 300, (no suffix) 20)\n",
        "Health:      healthy\n"},
       "The index is ready (144 files). Use 'zelto-norvak status' to see it.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index.dump());
    box_.stop_daemon();
    testing::ScopedEnv fields("NORVAK_TEST_INDEX_STATUS", c.index.dump());
    CapturedRun run = in_repo({"start"});
    ASSERT_EQ(run.returncode, 0) << run.stderr_bytes;
    EXPECT_EQ(run.stdout_bytes.substr(run.stdout_bytes.find('\n') + 1), c.start_line);
    run = in_repo({"status"});
    EXPECT_NE(run.stdout_bytes.find("Status:      running\n"), std::string::npos) << run.stdout_bytes;
    size_t at = run.stdout_bytes.find("Clients:     ");
    for (const std::string& line : c.lines) {
      const size_t found = run.stdout_bytes.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << " in\n" << run.stdout_bytes;
      if (found != std::string::npos) at = found;
    }
    // A line the case does not have is not shown.
    if (!c.index.contains("next_retry") && !c.index.contains("failed_pass")) {
      EXPECT_EQ(run.stdout_bytes.find("Next retry:"), std::string::npos) << run.stdout_bytes;
    }
    if (!c.index.contains("unindexed_files")) {
      EXPECT_EQ(run.stdout_bytes.find("Not indexed:"), std::string::npos) << run.stdout_bytes;
    }
    if (!c.index.contains("branch")) {
      EXPECT_EQ(run.stdout_bytes.find("Branch:"), std::string::npos) << run.stdout_bytes;
    }
    const Json status = kit::json_loads(in_repo({"status", "--json"}).stdout_bytes);
    EXPECT_EQ(status["status"], "running");
    EXPECT_EQ(status["index"], c.index);
  }
}

// The text status names the branch the JSON form names, a detached HEAD
// with its commit included, from a real worker on a real repository.
TEST_F(Cli, StatusNamesTheBranchAsTheJsonFormDoes) {
  testing::ScopedEnv real_worker("NORVAK_TEST_WORKER", std::nullopt);
  zn::testing::GitRepo repo;
  repo.write("app.py", "def main():\n    return 1\n");
  const std::string commit = repo.commit("first");
  ASSERT_EQ(box_.program({"start"}, repo.root()).returncode, 0);
  auto branch = [&] {
    try {
      const Json status = kit::json_loads(box_.program({"status", "--json"}, repo.root()).stdout_bytes);
      if (status["index"].is_object() && status["index"]["branch"].is_string())
        return status["index"]["branch"].get<std::string>();
    } catch (const std::exception&) {
    }
    return std::string();
  };
  struct Step {
    std::vector<std::string> git;  // run first
    std::string says;              // what the branch reads
  };
  const std::vector<Step> steps = {
      {{}, "main"},
      {{"checkout", "-q", "--detach", "HEAD"}, "(HEAD detached at " + commit.substr(0, 7) + ")"},
      {{"checkout", "-q", "-b", "topic"}, "topic"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.says);
    if (!step.git.empty()) repo.git(step.git);
    std::string json_branch;
    EXPECT_TRUE(testing::wait_until([&] { return (json_branch = branch()) == step.says; }, 20s)) << json_branch;
    const CapturedRun text = box_.program({"status"}, repo.root());
    EXPECT_NE(text.stdout_bytes.find("\nBranch:      " + step.says + "\n"), std::string::npos) << text.stdout_bytes;
  }
}

// A repository whose index folder is planted as a link to another folder:
// every command that would use it refuses, naming the link, and nothing is
// written there; `status` says why.
TEST_F(Cli, ALinkedIndexFolderIsRefused) {
  const fs::path elsewhere = box_.dir() / "users-own-folder";
  fs::create_directories(elsewhere);
  {
    std::ofstream(elsewhere / "REPORT.md") << "mine\n";
    std::ofstream(elsewhere / "config.yaml") << "index:\n  debounce_ms: 777\n";
  }
  fs::create_directories(repo_ / "memory");
  fs::create_symlink(elsewhere, repo_ / "memory" / "codebase-index");
  const std::string reason = "The index folder " + (repo_ / "memory" / "codebase-index").string() +
                             " cannot be used: " + (repo_ / "memory" / "codebase-index").string() +
                             " is a symbolic link";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"start"}, {"rebuild"}, {"report"}, {"mcp"}}) {
    SCOPED_TRACE(args.front());
    const CapturedRun run = in_repo(args);
    EXPECT_EQ(run.returncode, 1);
    EXPECT_TRUE(kit::starts_with(run.stderr_bytes, "Error: " + reason)) << run.stderr_bytes;
  }
  const CapturedRun query = in_repo({"query", "files"});
  EXPECT_EQ(query.returncode, 1);
  EXPECT_TRUE(kit::starts_with(kit::json_loads(query.stdout_bytes)["error"].get<std::string>(), reason));
  const CapturedRun status = in_repo({"status"});
  EXPECT_EQ(status.returncode, 0);
  EXPECT_NE(status.stdout_bytes.find("\nError:       " + reason), std::string::npos) << status.stdout_bytes;
  EXPECT_TRUE(kit::starts_with(kit::json_loads(in_repo({"status", "--json"}).stdout_bytes)["error"].get<std::string>(),
                               reason));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(elsewhere)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"REPORT.md", "config.yaml"}));
  EXPECT_FALSE(fs::exists(box_.state_file()));  // no daemon was asked
}

// What stands at the index file's name keeps a worker from starting: a
// FIFO, a device, a link, a second name of someone's file. `start` says
// which file and what it is, and so do `status`, which has no worker to
// ask, and `report`, which opens the index itself; the file of the other
// name is as it was.
TEST_F(Cli, AnIndexFileThatIsNotTheIndexsOwnIsNamedByStartAndStatus) {
  testing::ScopedEnv real_worker("NORVAK_TEST_WORKER", std::nullopt);
  const fs::path folder = repo_ / "memory" / "codebase-index";
  const fs::path users = box_.dir() / "data.txt";
  struct Form {
    const char* what;
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* said;
  };
  const std::vector<Form> forms = {
      {"a FIFO at index.db", "index.db", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       "is a FIFO"},
      {"a link to /dev/zero at index.db", "index.db",
       [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, "is a symbolic link"},
      {"a link at index.db-shm", "index.db-shm",
       [&](const fs::path& at) { fs::create_symlink(box_.dir() / "nowhere", at); }, "is a symbolic link"},
      {"a second name of the user's file at index.db-shm", "index.db-shm",
       [&](const fs::path& at) { fs::create_hard_link(users, at); }, "has 2 names"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    in_repo({"stop"});
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(users, std::ios::trunc) << std::string(40000, 'u');
    const fs::path at = folder / form.name;
    form.plant(at);
    const std::string reason = "The index file " + at.string() + " cannot be used: it " + form.said;
    const CapturedRun start = in_repo({"start"});
    EXPECT_EQ(start.returncode, 1);
    EXPECT_TRUE(kit::starts_with(start.stderr_bytes, "Failed to start worker: " + reason)) << start.stderr_bytes;
    const CapturedRun status = in_repo({"status"});
    EXPECT_NE(status.stdout_bytes.find("Status:      stopped\n"), std::string::npos) << status.stdout_bytes;
    EXPECT_NE(status.stdout_bytes.find("\nError:       " + reason), std::string::npos) << status.stdout_bytes;
    EXPECT_TRUE(kit::starts_with(
        kit::json_loads(in_repo({"status", "--json"}).stdout_bytes)["error"].get<std::string>(), reason));
    const CapturedRun report = in_repo({"report"});
    EXPECT_EQ(report.returncode, 1);
    EXPECT_TRUE(kit::starts_with(report.stderr_bytes, "Error: " + reason)) << report.stderr_bytes;
    EXPECT_EQ(kit::read_file_if_exists(users), std::string(40000, 'u'));
  }
}

// Settings that are not in force, and a file that cannot be used, show in
// `status` with the file and what is wrong.
TEST_F(Cli, StatusShowsSettingsThatAreNotInForce) {
  const fs::path repo_file = repo_ / "memory" / "codebase-index" / "config.yaml";
  const fs::path global_file = box_.dir() / "config" / "zelto-norvak" / "config.yaml";
  fs::create_directories(repo_file.parent_path());
  fs::create_directories(global_file.parent_path());
  std::ofstream(repo_file) << "index:\n  debounce_ms: -5000\n";
  std::ofstream(global_file) << "daemon:\n  health_check_interval_s: 0\n";
  CapturedRun run = in_repo({"status"});
  EXPECT_NE(run.stdout_bytes.find("Config:      " + repo_file.string() +
                                  ": Invalid value for index.debounce_ms: -5000. Must be from 0 to 600000; the "
                                  "default 5000 is in force\n"),
            std::string::npos)
      << run.stdout_bytes;
  EXPECT_NE(run.stdout_bytes.find("Config:      " + global_file.string() +
                                  ": Invalid value for daemon.health_check_interval_s: 0.0. Must be from 1 to 86400; "
                                  "the default 30.0 is in force\n"),
            std::string::npos)
      << run.stdout_bytes;
  EXPECT_EQ(kit::json_loads(in_repo({"status", "--json"}).stdout_bytes)["config_notes"].size(), 2u);

  std::ofstream(repo_file) << "context: hello\n";
  run = in_repo({"status"});
  EXPECT_NE(run.stdout_bytes.find("Config:      The config file " + repo_file.string() +
                                  " cannot be used: config section 'context' must be a mapping, not a text. Fix it, "
                                  "or remove it to use the defaults.\n"),
            std::string::npos)
      << run.stdout_bytes;
}

// A config file of the wrong shape: the worker (the real one) does not start
// and every answer says which file and what to do; a global file of the
// wrong shape stops the daemon's start, said at once.
TEST_F(Cli, AConfigFileOfTheWrongShapeIsNamed) {
  testing::ScopedEnv real_worker("NORVAK_TEST_WORKER", std::nullopt);
  const fs::path repo_file = repo_ / "memory" / "codebase-index" / "config.yaml";
  fs::create_directories(repo_file.parent_path());
  struct Case {
    std::string text;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"context: hello\n", "config section 'context' must be a mapping, not a text"},
      {"- a\n- b\n", "a configuration must be a mapping of sections, not a list"},
      {"index:\n  debounce_ms: \xff\n", "it is not valid UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(repo_file, std::ios::binary | std::ios::trunc) << c.text;
    const std::string message = "The config file " + repo_file.string() + " cannot be used: " + c.what +
                                ". Fix it, or remove it to use the defaults.";
    CapturedRun run = in_repo({"start"});
    EXPECT_EQ(run.returncode, 1);
    EXPECT_EQ(run.stderr_bytes, "Failed to start worker: " + message + "\n");
    run = in_repo({"query", "files"});
    EXPECT_EQ(kit::json_loads(run.stdout_bytes)["error"], "Failed to start worker: " + message);
  }
  box_.stop_daemon();
  fs::remove(repo_file);

  const fs::path global_file = box_.dir() / "config" / "zelto-norvak" / "config.yaml";
  fs::create_directories(global_file.parent_path());
  std::ofstream(global_file) << "service: hello\n";
  const std::string failure = "Failed to start daemon: The config file " + global_file.string() +
                              " cannot be used: config section 'service' must be a mapping, not a text. Fix it, or "
                              "remove it to use the defaults.\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"daemon", "start", "--foreground"}, {"daemon", "start"}, {"start"}, {"rebuild"}}) {
    SCOPED_TRACE(args.back());
    const auto started = std::chrono::steady_clock::now();
    const CapturedRun run = in_repo(args);
    EXPECT_EQ(run.returncode, 1);
    EXPECT_EQ(run.stderr_bytes, failure);
    // Said before any wait for a daemon that cannot come.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  }
  EXPECT_TRUE(kit::starts_with(in_repo({"daemon", "status"}).stdout_bytes, "Daemon is not running\n"));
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

// Secrets in the names and values the status and the settings show: a
// branch named after a token, a tracked file whose suffix is one, a setting
// of the wrong type that holds one. No road shows them: the status as text
// and as JSON, the status and config tools, the daemon's and the worker's
// logs; each says what it says with the secret redacted.
TEST_F(Cli, StatusSettingsAndLogsShowNoSecretOfTheRepository) {
  testing::ScopedEnv real_worker("NORVAK_TEST_WORKER", std::nullopt);
  zn::testing::GitRepo repo;
  const std::string branch_token = std::string("ghp_") + "Zq8Wm2Rt6Yp1Lk5Nb9Vc3Xs7Qa4Ed0Fr2Tg6";
  const std::string setting_token = std::string("ghp_") + "Hb4Nc8Vd2Xe6Zf0Ag5Sh9Dj3Fk7Gl1Qm4Wn8";
  const std::string suffix_token = std::string("xoxb-") + "2048617305-4910294832-QkvJbNxLzRtYwsFmApEa";
  repo.write("app.py", "def main():\n    return 1\n");
  repo.write("backup." + suffix_token, "x\n");
  repo.commit("first");
  repo.git({"checkout", "-q", "-b", "feature/" + branch_token});
  repo.write("memory/codebase-index/config.yaml", "context:\n  default_token_budget: \"" + setting_token + "\"\n");
  ASSERT_EQ(box_.program({"start"}, repo.root()).returncode, 0);
  EXPECT_TRUE(testing::wait_until(
      [&] {
        try {
          const Json status = kit::json_loads(box_.program({"status", "--json"}, repo.root()).stdout_bytes);
          return status["index"].is_object() && status["index"].value("status", "") == "ready";
        } catch (const std::exception&) {
          return false;
        }
      },
      30s));
  // Each secret as written and lower-cased (the suffix is shown lower-cased).
  const std::vector<std::string> secrets = {branch_token.substr(4), setting_token.substr(4), suffix_token.substr(5),
                                            kit::to_lower(suffix_token.substr(5))};
  auto logs = [&] {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(box_.log_dir())) {
      if (entry.is_regular_file()) out += kit::read_file_if_exists(entry.path()).value_or("");
    }
    return out;
  };
  struct Road {
    std::string what;
    std::function<std::string()> text;
    std::vector<std::string> says;
  };
  const std::vector<Road> roads = {
      {"status",
       [&] { return box_.program({"status"}, repo.root()).stdout_bytes; },
       {"Branch:      feature/[REDACTED]\n", "(.[REDACTED] 1)", "default_token_budget: '[REDACTED]'"}},
      {"status --json",
       [&] {
         return box_.program({"status", "--json"}, repo.root()).stdout_bytes;
       },
       {"\"feature/[REDACTED]\"", "\".[REDACTED]\"", "default_token_budget: '[REDACTED]'"}},
      {"the status tool",
       [&] {
         return box_.program({"query", "status", "--action", "check"}, repo.root()).stdout_bytes;
       },
       {"feature/[REDACTED]", ".[REDACTED]"}},
      {"config get",
       [&] {
         return box_
             .program({"query", "config", "--action", "get", "--section", "context", "--key", "default_token_budget"},
                      repo.root())
             .stdout_bytes;
       },
       {"default_token_budget: '[REDACTED]'"}},
      {"logs", logs, {"[REDACTED]"}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    const std::string text = road.text();
    for (const std::string& said : road.says) EXPECT_NE(text.find(said), std::string::npos) << said << " in:\n" << text;
    for (const std::string& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
  }
}

}  // namespace
}  // namespace zn::cli
