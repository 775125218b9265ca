// A private world for tests that run the daemon: HOME, the XDG configuration
// and state directories and the socket base (NORVAK_TEST_SOCKET_BASE) all in
// one temporary directory, and the stand-in worker selected
// (NORVAK_TEST_WORKER=echo), for this process and every child it starts.
//
// At the end it stops the daemon it caused ("daemon stop"), and if that
// daemon still runs, kills exactly the process id recorded in this sandbox's
// own "daemon.json". For tests only.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/files.hpp"
#include "kit/json.hpp"
#include "utils/process.hpp"
#include "utils/temp_dir.hpp"
#include "support/flavour.hpp"

namespace zn::testing {

namespace fs = std::filesystem;

// Polls `done` until it holds or `limit` passes; true when it held. For
// conditions no event reports (a file appearing in another process).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Waits (through a process descriptor) until `pid` is gone; true when it is.
inline bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return !process_alive(pid) || wait_until([pid] { return !process_alive(pid); }, limit);
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  // A zombie child of ours also reports readable: it is gone as a daemon.
  return r > 0 || !process_alive(pid);
}

class DaemonSandbox {
 public:
  DaemonSandbox()
      : home_("HOME", (dir_ / "home").string()),
        config_("XDG_CONFIG_HOME", (dir_ / "config").string()),
        state_("XDG_STATE_HOME", (dir_ / "state").string()),
        sockets_("NORVAK_TEST_SOCKET_BASE", (dir_ / "s").string()),
        worker_("NORVAK_TEST_WORKER", "echo") {
    fs::create_directories(dir_ / "home");
  }

  ~DaemonSandbox() { stop_daemon(); }
  DaemonSandbox(const DaemonSandbox&) = delete;
  DaemonSandbox& operator=(const DaemonSandbox&) = delete;

  const fs::path& dir() const { return dir_.path(); }
  fs::path state_file() const { return dir_ / "config" / "zelto-norvak" / "daemon.json"; }
  fs::path log_dir() const { return dir_ / "state" / "zelto-norvak" / "logs"; }

  // A directory that counts as a git working tree (a ".git" directory).
  fs::path make_repo(const std::string& name) const {
    const fs::path root = dir_ / "repos" / name;
    fs::create_directories(root / ".git");
    return root;
  }

  // Runs the program to its end with its output captured.
  CapturedRun program(const std::vector<std::string>& args, std::optional<fs::path> cwd = std::nullopt,
                      double timeout = 60.0) const {
    std::vector<std::string> argv{ZN_PROGRAM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_captured(argv, cwd ? *cwd : dir_.path(), timeout);
  }

  kit::Json state() const {
    auto text = kit::read_file_if_exists(state_file());
    return text ? kit::json_loads(*text) : kit::Json::object();
  }

  std::optional<pid_t> daemon_pid() const {
    try {
      const kit::Json s = state();
      if (s.contains("pid") && s["pid"].is_number_integer()) return static_cast<pid_t>(s["pid"].get<int64_t>());
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }

  // Stops the daemon this sandbox caused and waits until its process is gone.
  void stop_daemon() {
    const std::optional<pid_t> pid = daemon_pid();
    program({"daemon", "stop"}, std::nullopt, 30.0);
    if (pid && !wait_process_gone(*pid, std::chrono::seconds(10))) {
      ::kill(*pid, SIGKILL);
      wait_process_gone(*pid, std::chrono::seconds(5));
    }
  }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv config_;
  ScopedEnv state_;
  ScopedEnv sockets_;
  ScopedEnv worker_;
};

}  // namespace zn::testing
