// A child process with a pipe on its standard input and output, for tests that
// talk to the real program line by line (the stdio shim). Standard error goes
// to a file, so a chatty child never blocks on a full pipe.
//
//   ChildProcess shim({ZN_PROGRAM_PATH, "mcp"}, repo_dir, dir / "stderr.log");
//   shim.write_line(R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})");
//   std::optional<std::string> line = shim.read_line(5s);
//   shim.close_stdin();
//   std::optional<int> status = shim.wait(2s);   // exit code, -signal, or absent
//
// The environment is the test process's own (set it with ScopedEnv first).
// Waiting never sleeps: reads poll the pipe and the exit is watched through a
// process descriptor, each with a time limit. The destructor kills (SIGKILL)
// and reaps a child that is still running; only this pid is ever signalled.
// For tests only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zn::testing {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // `stdin_file`: read standard input from this file instead of a pipe.
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
               const std::filesystem::path& stderr_file, std::optional<std::filesystem::path> stdin_file = std::nullopt)
      : stderr_file_(stderr_file) {
    int in[2] = {-1, -1};
    int out[2];
    if (!stdin_file && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_file) {
      posix_spawn_file_actions_addopen(&fa, 0, stdin_file->c_str(), O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (!stdin_file) ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      if (!stdin_file) ::close(in[1]);
      ::close(out[0]);
      throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
    }
    in_ = stdin_file ? -1 : in[1];
    out_ = out[0];
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }

  ~ChildProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  void write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("write to the child failed");
      }
      done += static_cast<size_t>(n);
    }
  }
  void write_line(const std::string& line) { write(line + "\n"); }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of standard output (without its "\n"), or absent when
  // none came within `limit` or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const size_t pos = buffer_.find('\n');
      if (pos != std::string::npos) {
        std::string line = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Everything standard output still gives until it ends (or the limit).
  std::string read_rest(std::chrono::milliseconds limit) {
    std::string all;
    while (auto line = read_line(limit)) all += *line + "\n";
    all += buffer_;
    buffer_.clear();
    return all;
  }

  // The exit status (code, or -signal) once the child ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return status_;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
      } else {
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, static_cast<int>(std::min<int64_t>(left, 10)));
      }
    }
  }

  void signal(int sig) {
    if (!status_) ::kill(pid_, sig);
  }

  std::string stderr_text() const {
    std::ifstream in(stderr_file_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int pidfd_ = -1;
  std::filesystem::path stderr_file_;
  std::string buffer_;
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace zn::testing
