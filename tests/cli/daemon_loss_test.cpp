// The command line against a daemon that goes away or stops answering, with
// real daemon processes (the stand-in worker): a daemon that dies after it
// took the request and before it answered is asked once more (a new one is
// started), the first call after a SIGKILL is answered, and a daemon whose
// process is stopped (SIGSTOP) is given up on after a short wait, by its pid.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/files.hpp"
#include "kit/json.hpp"
#include "kit/text.hpp"
#include "support/daemon_sandbox.hpp"
#include "transport/socket.hpp"

namespace zn::cli {
namespace {

namespace fs = std::filesystem;
using kit::Json;
using namespace std::chrono_literals;
using testing::DaemonSandbox;

class DaemonLoss : public ::testing::Test {
 protected:
  DaemonLoss() : repo_(box_.make_repo("project")) {}
  CapturedRun in_repo(const std::vector<std::string>& args, double timeout = 60.0) const {
    return box_.program(args, repo_, timeout);
  }
  pid_t daemon_pid() const {
    const std::optional<pid_t> pid = box_.daemon_pid();
    return pid ? *pid : 0;
  }

  DaemonSandbox box_;
  fs::path repo_;
};

// A stand-in for a daemon that dies while it is asked: it listens on the
// daemon's socket, lets probes connect, and at the first connection that
// sends a request closes it unanswered, stops listening and removes its
// socket, as a killed daemon leaves things. Runs on a thread of its own.
class DyingDaemon {
 public:
  DyingDaemon() : path_(transport::get_daemon_socket_path()) {
    fs::create_directories(fs::path(path_).parent_path());
    fs::permissions(fs::path(path_).parent_path(), fs::perms::owner_all);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    thread_ = std::thread([this] { serve(); });
  }
  ~DyingDaemon() {
    if (thread_.joinable()) {
      ::shutdown(listener_, SHUT_RDWR);
      thread_.join();
    }
    ::close(listener_);
  }
  bool asked() const { return asked_; }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char byte;
      const ssize_t n = ::recv(client, &byte, 1, 0);
      ::close(client);
      if (n > 0) {
        asked_ = true;
        ::unlink(path_.c_str());
        ::shutdown(listener_, SHUT_RDWR);
        return;
      }
    }
  }

  std::string path_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> asked_{false};
};

TEST_F(DaemonLoss, ADaemonThatDiesBeforeItAnswersIsAskedOnceMore) {
  struct Case {
    std::vector<std::string> args;
    const char* said;  // on standard output
  };
  const std::vector<Case> cases = {
      {{"query", "files"}, "\"tool\": \"files\""},
      {{"start"}, "Worker running at "},
      {{"rebuild"}, "Rebuild started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kit::join(c.args, " "));
    box_.stop_daemon();
    DyingDaemon dying;
    const auto started = std::chrono::steady_clock::now();
    const CapturedRun run = in_repo(c.args);
    EXPECT_TRUE(dying.asked());
    EXPECT_EQ(run.returncode, 0) << run.stdout_bytes << run.stderr_bytes;
    EXPECT_NE(run.stdout_bytes.find(c.said), std::string::npos) << run.stdout_bytes << run.stderr_bytes;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_GT(daemon_pid(), 0);  // a real daemon took over
  }
}

// The commands that only ask the daemon: a daemon that dies while asked,
// with none in its place, is a daemon that is not running (no error).
TEST_F(DaemonLoss, ADaemonThatDiesWhileAskedIsNotRunning) {
  const std::vector<std::vector<std::string>> commands = {{"daemon", "status"}, {"daemon", "stop"}, {"stop"}};
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(kit::join(args, " "));
    box_.stop_daemon();
    DyingDaemon dying;
    const CapturedRun run = in_repo(args);
    EXPECT_TRUE(dying.asked());
    EXPECT_EQ(run.returncode, 0) << run.stdout_bytes << run.stderr_bytes;
    EXPECT_NE(run.stdout_bytes.find("Daemon is not running"), std::string::npos) << run.stdout_bytes;
    EXPECT_EQ(run.stderr_bytes.find("Error"), std::string::npos) << run.stderr_bytes;
  }
}

// The same after a real SIGKILL right before the command: whether the
// daemon is still dying or gone, no error.
TEST_F(DaemonLoss, AfterAKillTheCommandsThatAskTheDaemonSucceed) {
  const std::vector<std::vector<std::string>> commands = {{"daemon", "status"}, {"daemon", "stop"}, {"stop"}};
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(kit::join(args, " "));
    ASSERT_EQ(in_repo({"start"}).returncode, 0);
    const pid_t pid = daemon_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const CapturedRun run = in_repo(args);
    EXPECT_EQ(run.returncode, 0) << run.stdout_bytes << run.stderr_bytes;
    EXPECT_EQ((run.stdout_bytes + run.stderr_bytes).find("Error"), std::string::npos)
        << run.stdout_bytes << run.stderr_bytes;
    ASSERT_TRUE(testing::wait_process_gone(pid, 5s));
  }
}

// A SIGKILL right before the call: the call is answered, each time.
TEST_F(DaemonLoss, AfterAKillTheFirstCallIsAnswered) {
  ASSERT_EQ(in_repo({"start"}).returncode, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"query", "files"}, std::vector<std::string>{"start"}}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(kit::join(args, " ") + ", round " + std::to_string(round));
      const pid_t pid = daemon_pid();
      ASSERT_GT(pid, 0);
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      const CapturedRun run = in_repo(args);
      EXPECT_EQ(run.returncode, 0) << run.stdout_bytes << run.stderr_bytes;
      EXPECT_EQ(run.stdout_bytes.find("\"error\""), std::string::npos) << run.stdout_bytes;
      ASSERT_TRUE(testing::wait_process_gone(pid, 5s));
      ASSERT_TRUE(testing::wait_until([&] { return daemon_pid() != pid && daemon_pid() > 0; }, 10s));
    }
  }
}

// The daemon's process stopped: each command that waits on it gives up after
// a short wait and names it; resumed, it answers again.
TEST_F(DaemonLoss, AStoppedDaemonIsNamedAfterABoundedWait) {
  ASSERT_EQ(in_repo({"start"}).returncode, 0);
  const pid_t pid = daemon_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const std::string said = "The daemon (pid " + std::to_string(pid) + ") is stopped";
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"status"}, 0}, {{"query", "files"}, 1}, {{"daemon", "status"}, 1}, {{"start"}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(kit::join(c.args, " "));
    const auto started = std::chrono::steady_clock::now();
    const CapturedRun run = in_repo(c.args, 30.0);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(run.timed_out);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(run.returncode, c.status) << run.stdout_bytes << run.stderr_bytes;
    EXPECT_NE((run.stdout_bytes + run.stderr_bytes).find(said), std::string::npos)
        << run.stdout_bytes << run.stderr_bytes;
    // Nothing claims a running worker.
    EXPECT_EQ(run.stdout_bytes.find("Worker running at"), std::string::npos) << run.stdout_bytes;
  }
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  const CapturedRun status = in_repo({"status"});
  EXPECT_EQ(status.returncode, 0);
  EXPECT_NE(status.stdout_bytes.find("Status:      running"), std::string::npos) << status.stdout_bytes;
  EXPECT_EQ(status.stdout_bytes.find(said), std::string::npos) << status.stdout_bytes;
}

// What the command line gave up on while the daemon's process was stopped,
// and said so, is not carried out once it resumes: the worker it was asked
// to stop keeps serving, the index it was asked to rebuild is the same file
// with the same last pass, the worker it was asked to start is not started,
// the daemon it was asked to stop runs on, and each request is logged as
// dropped.
TEST_F(DaemonLoss, ARequestGivenUpOnWhileTheDaemonIsStoppedIsNotCarriedOutLater) {
  testing::ScopedEnv real_worker("NORVAK_TEST_WORKER", std::nullopt);
  for (int i = 0; i < 20; ++i)
    std::ofstream(repo_ / ("m" + std::to_string(i) + ".py")) << "def f" << i << "():\n    return " << i << "\n";
  ASSERT_EQ(in_repo({"start"}).returncode, 0);
  auto index_status = [&] {
    const CapturedRun run = in_repo({"status", "--json"});
    try {
      return kit::json_loads(run.stdout_bytes);
    } catch (const std::exception&) {
      return Json::object();
    }
  };
  auto ready = [](const Json& status) {
    return status.value("status", std::string()) == "running" && status["index"].is_object() &&
           status["index"].value("status", std::string()) == "ready" && status["index"]["last_index"].is_object();
  };
  Json before;
  ASSERT_TRUE(testing::wait_until([&] { return ready(before = index_status()); }, 30s)) << before.dump();
  const fs::path index_file = repo_ / "memory" / "codebase-index" / "index.db";
  auto inode = [&] {
    struct stat st {};
    return ::stat(index_file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t inode_before = inode();
  ASSERT_NE(inode_before, ino_t{0});
  const pid_t pid = daemon_pid();
  ASSERT_GT(pid, 0);

  // A repository whose worker is not running yet: a start given up on does
  // not start it later.
  const fs::path other = box_.make_repo("other");

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const std::string said = "The daemon (pid " + std::to_string(pid) + ") is stopped";
  struct Case {
    std::vector<std::string> args;
    fs::path where;
  };
  const std::vector<Case> cases = {
      {{"rebuild"}, repo_}, {{"stop"}, repo_}, {{"start"}, other}, {{"daemon", "stop"}, repo_}};
  for (const Case& c : cases) {
    SCOPED_TRACE(kit::join(c.args, " "));
    const CapturedRun run = box_.program(c.args, c.where, 30.0);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.returncode, 1) << run.stdout_bytes << run.stderr_bytes;
    const std::string text = run.stdout_bytes + run.stderr_bytes;
    EXPECT_NE(text.find(said), std::string::npos) << text;
    EXPECT_NE(text.find("run the command again"), std::string::npos) << text;
  }
  ASSERT_EQ(::kill(pid, SIGCONT), 0);

  // Each request reached the daemon once it ran again, and each was dropped.
  auto dropped = [&] {
    size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(box_.log_dir(), ec)) {
      if (!entry.is_regular_file()) continue;
      const std::optional<std::string> log = kit::read_file_if_exists(entry.path());
      for (size_t at = log ? log->find("dropped unanswered") : std::string::npos; at != std::string::npos;
           at = log->find("dropped unanswered", at + 1))
        ++count;
    }
    return count;
  };
  EXPECT_TRUE(testing::wait_until([&] { return dropped() >= cases.size(); }, 20s)) << dropped();
  const Json after = index_status();
  EXPECT_TRUE(ready(after)) << after.dump();
  EXPECT_EQ(after["index"]["last_index"], before["index"]["last_index"]);
  EXPECT_EQ(inode(), inode_before);
  EXPECT_EQ(daemon_pid(), pid);
  EXPECT_TRUE(testing::process_alive(pid));
  const CapturedRun other_status = box_.program({"status"}, other);
  EXPECT_NE(other_status.stdout_bytes.find("Worker is not running."), std::string::npos) << other_status.stdout_bytes;
}

}  // namespace
}  // namespace zn::cli
