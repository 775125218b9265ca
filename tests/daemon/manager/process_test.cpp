// The daemon as the real program runs it: `daemon start --foreground` in a
// process of its own, stopped by SIGTERM, refused beside a running daemon,
// taking over after a killed one, and its log file; the background start;
// and a stop that ends the process while a tool call still runs.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "config/config.hpp"
#include "daemon/manager/echoworker.hpp"
#include "kit/json.hpp"
#include "kit/text.hpp"
#include "support/child_process.hpp"
#include "support/daemon_sandbox.hpp"
#include "support/flavour.hpp"

namespace zn::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::DaemonSandbox;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DaemonProcess : public ::testing::Test {
 protected:
  // Starts `daemon start --foreground` and waits for its started line.
  std::unique_ptr<ChildProcess> foreground() {
    auto child =
        std::make_unique<ChildProcess>(std::vector<std::string>{ZN_PROGRAM_PATH, "daemon", "start", "--foreground"},
                                       box_.dir(), box_.dir() / "daemon.stderr");
    return child;
  }

  DaemonSandbox box_;
};

TEST_F(DaemonProcess, ForegroundDaemonRunsUntilSigterm) {
  auto daemon = foreground();
  const std::optional<std::string> line = daemon->read_line(20s);
  ASSERT_TRUE(line) << daemon->stderr_text();
  EXPECT_EQ(*line, "Daemon started (PID: " + std::to_string(daemon->pid()) + ")");
  EXPECT_EQ(box_.daemon_pid(), daemon->pid());
  EXPECT_EQ(box_.state()["status"], "running");

  // A second one in the same world says so and ends with 0, touching nothing.
  const CapturedRun second = box_.program({"daemon", "start", "--foreground"});
  EXPECT_EQ(second.returncode, 0);
  EXPECT_EQ(second.stdout_bytes, "Daemon already running\n");
  EXPECT_EQ(box_.daemon_pid(), daemon->pid());

  // A worker, then SIGTERM: an orderly stop.
  const fs::path repo = box_.make_repo("r");
  ASSERT_EQ(box_.program({"--repo-root", repo.string(), "start"}).returncode, 0);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(20s), 0);
  const kit::Json state = box_.state();
  EXPECT_EQ(state["status"], "stopped");
  EXPECT_TRUE(state["pid"].is_null());
  EXPECT_TRUE(state["workers"].empty());
  for (const auto& entry : fs::recursive_directory_iterator(box_.dir() / "s"))
    EXPECT_FALSE(entry.is_socket()) << entry.path();

  const std::string log = read_text(box_.log_dir() / "daemon.log");
  EXPECT_NE(log.find("Daemon logging initialized to " + (box_.log_dir() / "daemon.log").string() +
                     " (level=INFO, retention=7 days)"),
            std::string::npos);
  EXPECT_NE(log.find("Daemon started with PID " + std::to_string(daemon->pid())), std::string::npos);
  EXPECT_NE(log.find("Received signal 15, initiating shutdown"), std::string::npos);
  EXPECT_NE(log.find("Stopped worker for " + fs::canonical(repo).string()), std::string::npos);
  EXPECT_NE(log.find("Daemon already running (singleton lock held)"), std::string::npos);  // the second one's
  EXPECT_NE(log.find("Daemon stopped"), std::string::npos);
}

TEST_F(DaemonProcess, KilledDaemonIsReplacedAndItsStateTakenOver) {
  auto first = foreground();
  ASSERT_TRUE(first->read_line(20s)) << first->stderr_text();
  const fs::path repo = box_.make_repo("r");
  ASSERT_EQ(box_.program({"--repo-root", repo.string(), "start"}).returncode, 0);
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(20s), -SIGKILL);
  EXPECT_EQ(box_.state()["status"], "running");  // a dead daemon leaves its record

  auto second = foreground();
  ASSERT_TRUE(second->read_line(20s)) << second->stderr_text();
  EXPECT_EQ(box_.daemon_pid(), second->pid());
  EXPECT_TRUE(box_.state()["workers"].contains(fs::canonical(repo).string()));
  EXPECT_NE(read_text(box_.log_dir() / "daemon.log")
                .find("Stale state from dead daemon (PID " + std::to_string(first->pid()) + "), cleaning up"),
            std::string::npos);
  second->signal(SIGINT);
  EXPECT_EQ(second->wait(20s), 0);
}

TEST_F(DaemonProcess, BackgroundStartStatusAndStop) {
  CapturedRun run = box_.program({"daemon", "status", "--json"});
  EXPECT_EQ(run.returncode, 0);
  EXPECT_EQ(run.stdout_bytes, "{\"status\": \"stopped\", \"log_dir\": \"" + box_.log_dir().string() + "\"}\n");
  EXPECT_FALSE(fs::exists(box_.log_dir() / "daemon.log"));

  run = box_.program({"daemon", "start"});
  EXPECT_EQ(run.returncode, 0) << run.stderr_bytes;
  // The start waits a fixed second; a slow machine (sanitizers, a busy CI)
  // may take longer to open the socket, which the command reports as such.
  const bool answered_in_time = run.stdout_bytes == "Daemon starting in background...\nDaemon started successfully\n";
  if (!answered_in_time) {
    EXPECT_EQ(run.stdout_bytes,
              "Daemon starting in background...\n"
              "Daemon may still be starting. Check status with: zelto-norvak daemon status\n");
  }
  ASSERT_TRUE(zn::testing::wait_until(
      [&] {
        return box_.program({"daemon", "status", "--json"}).stdout_bytes.find("\"running\"") != std::string::npos;
      },
      std::chrono::seconds(30)));
  const std::optional<pid_t> pid = box_.daemon_pid();
  ASSERT_TRUE(pid);

  // A second background start finds the first: its child ends with 0.
  run = box_.program({"daemon", "start"});
  EXPECT_EQ(run.returncode, 0);
  EXPECT_EQ(run.stdout_bytes, "Daemon starting in background...\nDaemon started successfully\n");
  EXPECT_EQ(box_.daemon_pid(), pid);

  const fs::path repo = box_.make_repo("r");
  ASSERT_EQ(box_.program({"--repo-root", repo.string(), "start"}).returncode, 0);
  run = box_.program({"daemon", "status"});
  EXPECT_EQ(run.returncode, 0);
  const std::vector<std::string> lines = kit::splitlines(run.stdout_bytes);
  ASSERT_GE(lines.size(), 12u) << run.stdout_bytes;
  EXPECT_EQ(lines[0], "Zelto Repo Index Daemon");
  EXPECT_EQ(lines[1], std::string(40, '-'));
  EXPECT_EQ(lines[2], "Status:        running");
  EXPECT_EQ(lines[3], "PID:           " + std::to_string(*pid));
  EXPECT_EQ(lines[5], "Workers:       1/10");
  EXPECT_EQ(lines[6], "Log dir:       " + box_.log_dir().string());
  EXPECT_EQ(lines[8], "Active Workers:");
  EXPECT_EQ(lines[9], "  - " + fs::canonical(repo).string());

  run = box_.program({"daemon", "status", "--json"});
  const kit::Json status = kit::json_loads(run.stdout_bytes);
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "pid", "started_at", "worker_count", "max_workers", "workers",
                                            "log_dir"}));
  EXPECT_EQ(status["workers"][0]["repo_path"], fs::canonical(repo).string());

  // Stop returns once the daemon has let go of everything.
  run = box_.program({"daemon", "stop"});
  EXPECT_EQ(run.returncode, 0);
  EXPECT_EQ(run.stdout_bytes, "Daemon stopping...\n");
  EXPECT_TRUE(testing::wait_process_gone(*pid, 5s));
  EXPECT_EQ(box_.program({"daemon", "stop"}).stdout_bytes, "Daemon is not running\n");
  run = box_.program({"daemon", "status"});
  EXPECT_EQ(run.stdout_bytes,
            "Daemon is not running\nLog dir: " + box_.log_dir().string() + "\nStart with: zelto-norvak daemon start\n");
}

// A stop while a tool call runs (a search whose pattern backtracks on every
// line, ten seconds to its own time limit) ends the process within the
// stop's own bound: the call is told to stop, and nothing left on the pool
// keeps the process alive.
TEST_F(DaemonProcess, AStopEndsTheProcessWhileAToolCallRuns) {
  ::unsetenv(WORKER_ENV_FOR_TESTING);  // the repository worker, not the stand-in
  testing::ScopedEnv backend("ZELTO_EMBEDDING_BACKEND", "tfidf");
  const fs::path repo = box_.make_repo("r");
  {
    std::ofstream big(repo / "big.py");
    for (int i = 0; i < 4000; ++i) big << "x = '" << std::string(90, 'a') << "'\n";
  }
  auto daemon = foreground();
  ASSERT_TRUE(daemon->read_line(20s)) << daemon->stderr_text();
  auto query = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"--repo-root", repo.string(), "query"};
    argv.insert(argv.end(), args.begin(), args.end());
    return box_.program(argv);
  };
  // The search needs the file in the index.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const CapturedRun check = query({"status", "--action", "check"});
        try {
          const kit::Json report = kit::json_loads(check.stdout_bytes);
          return report.value("status", "") == "ready" && report.value("files_indexed", 0) >= 1;
        } catch (const std::exception&) {
          return false;
        }
      },
      60s));
  ChildProcess slow({ZN_PROGRAM_PATH, "--repo-root", repo.string(), "query", "search", "--action", "code", "--query",
                     ".*.*.*.*[QZ]", "--is-regex"},
                    box_.dir(), box_.dir() / "query.stderr");
  ASSERT_TRUE(testing::wait_until(
      [&] { return read_text(box_.log_dir() / "daemon.log").find("Request: search (id=1)") != std::string::npos; },
      30s));
  const auto asked = std::chrono::steady_clock::now();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
  EXPECT_NE(read_text(box_.log_dir() / "daemon.log").find("Daemon stopped"), std::string::npos);
  // The query hears that its connection ended instead of waiting.
  EXPECT_TRUE(slow.wait(20s));
}

TEST_F(DaemonProcess, SettingsOfTheGlobalConfigurationReachTheDaemon) {
  fs::create_directories(box_.dir() / "config" / "zelto-norvak");
  std::ofstream(box_.dir() / "config" / "zelto-norvak" / "config.yaml") << "daemon:\n  max_workers: 3\n";
  ASSERT_EQ(box_.program({"daemon", "start"}).returncode, 0);
  const kit::Json status = kit::json_loads(box_.program({"daemon", "status", "--json"}).stdout_bytes);
  EXPECT_EQ(status["max_workers"], 3);
}

// The settings of the daemon's own log, set through the key operations as
// the config tool sets them (into the global file), act on the log of the
// daemon that starts next: one row per key, each observed in the log folder.
TEST_F(DaemonProcess, EachLogSettingActsOnTheNextDaemonsLog) {
  const fs::path any_repo = box_.make_repo("any");
  const fs::path log = box_.log_dir() / "daemon.log";
  auto set = [&](const char* key, kit::Json value) {
    const kit::Json change = config::set_config_value(any_repo, "service", key, std::move(value));
    ASSERT_EQ(change["scope"], "global");
    ASSERT_EQ(change["restart_target"], "daemon");
  };
  auto status = [&] { return box_.program({"daemon", "status", "--json"}); };
  auto first_line = [](const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
  };
  // Calls on the control socket until `done` holds (each writes a few debug
  // lines); false when 400 calls did not make it hold.
  auto traffic_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) status();
    return done();
  };
  struct Row {
    const char* key;
    std::function<void()> effect;
  };
  const std::vector<Row> rows = {
      {"log_level",
       [&] {
         set("log_level", "DEBUG");
         ASSERT_EQ(box_.program({"daemon", "start"}).returncode, 0);
         status();
         EXPECT_NE(read_text(log).find("Client connected"), std::string::npos) << read_text(log);
       }},
      {"log_retention_days",
       [&] {
         // A log file three days old outlives the default week, not one day.
         fs::create_directories(box_.log_dir());
         std::ofstream(box_.log_dir() / "old.log") << "old\n";
         const auto three_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(72);
         fs::last_write_time(box_.log_dir() / "old.log", three_days_ago);
         set("log_retention_days", 1);
         ASSERT_EQ(box_.program({"daemon", "start"}).returncode, 0);
         EXPECT_FALSE(fs::exists(box_.log_dir() / "old.log"));
       }},
      {"log_max_size_mb",
       [&] {
         // About ten kilobytes: a few dozen debug calls rotate the log.
         set("log_level", "DEBUG");
         set("log_max_size_mb", 0.01);
         ASSERT_EQ(box_.program({"daemon", "start"}).returncode, 0);
         EXPECT_TRUE(traffic_until([&] { return fs::exists(box_.log_dir() / "daemon.log.1"); }));
         EXPECT_LE(fs::file_size(log), 10486u + 4096u);
       }},
      {"log_backup_count",
       [&] {
         // With one backup, rotation after rotation keeps just daemon.log.1.
         set("log_level", "DEBUG");
         set("log_max_size_mb", 0.01);
         set("log_backup_count", 1);
         ASSERT_EQ(box_.program({"daemon", "start"}).returncode, 0);
         const fs::path backup = box_.log_dir() / "daemon.log.1";
         ASSERT_TRUE(traffic_until([&] { return fs::exists(backup); }));
         const std::string first = first_line(backup);
         EXPECT_TRUE(traffic_until([&] { return first_line(backup) != first; }));  // rotated again
         EXPECT_FALSE(fs::exists(box_.log_dir() / "daemon.log.2"));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("service.") + row.key);
    box_.stop_daemon();
    fs::remove(box_.dir() / "config" / "zelto-norvak" / "config.yaml");
    fs::remove_all(box_.log_dir());
    row.effect();
  }
  box_.stop_daemon();
}

}  // namespace
}  // namespace zn::daemon
