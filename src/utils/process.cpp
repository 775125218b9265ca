#include "utils/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <system_error>

extern char** environ;

namespace zn {

namespace {

const SpawnOptions kSubprocessHiddenKwargs{};
const SpawnOptions kUnixDaemonKwargs{.start_new_session = true};

std::mutex g_override_mutex;
std::optional<std::string>* g_override = nullptr;  // guarded by g_override_mutex

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  explicit SpawnAttr(const SpawnOptions& options) {
    posix_spawnattr_init(&attr_);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.start_new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr_, flags);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr_, &empty);
    // The service ignores SIGPIPE for its sockets; an ignored disposition
    // survives exec, and children must not inherit it.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

std::vector<char*> make_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Blocks SIGPIPE in the calling thread for its scope, so a write to a pipe
// whose reader is gone fails with EPIPE instead of ending the process (the
// disposition is process-wide and not ours to change). A SIGPIPE raised
// meanwhile is taken off the thread before the mask is restored, unless one
// was already pending when the scope began.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) == 0) was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_);
  }
  ~SigpipeBlock() {
    if (got_epipe_ && !was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      timespec zero{0, 0};
      while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  void note_epipe() { got_epipe_ = true; }

 private:
  sigset_t old_mask_;
  bool was_pending_ = false;
  bool got_epipe_ = false;
};

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Blocking reap, retried on EINTR. -1 when the child was already reaped
// elsewhere.
int reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace

std::optional<std::string> get_console_script_path() {
  {
    std::lock_guard lock(g_override_mutex);
    if (g_override != nullptr) return *g_override;
  }
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::nullopt;
  std::string path(buf, static_cast<size_t>(n));
  // After an upgrade replaced the file the link reads "<path> (deleted)"; the
  // path then names the new program, which is the one to start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

void set_console_script_path_for_testing(std::optional<std::string> path) {
  std::lock_guard lock(g_override_mutex);
  delete g_override;
  g_override = nullptr;
  if (path) g_override = new std::optional<std::string>(std::move(path));
}

const SpawnOptions& get_daemon_spawn_kwargs() { return kUnixDaemonKwargs; }
const SpawnOptions& get_subprocess_hidden_kwargs() { return kSubprocessHiddenKwargs; }

CapturedRun run_captured(const std::vector<std::string>& argv, const std::filesystem::path& cwd, double timeout_seconds,
                         const SpawnOptions& options, std::optional<std::string_view> input) {
  if (argv.empty()) throw std::invalid_argument("run_captured: empty argument vector");
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw_errno(e, "pipe");
  }
  // The write end is non-blocking: the loop below writes only what the pipe
  // takes and goes back to draining the child's output.
  int in_pipe[2] = {-1, -1};
  if (input && (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK) != 0)) {
    int e = errno;
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    throw_errno(e, "pipe");
  }
  int out_r = out_pipe[0], out_w = out_pipe[1], err_r = err_pipe[0], err_w = err_pipe[1];
  int in_r = in_pipe[0], in_w = in_pipe[1];

  pid_t pid = -1;
  int rc;
  {
    FileActions fa;
    if (in_r >= 0) posix_spawn_file_actions_adddup2(fa.get(), in_r, 0);
    posix_spawn_file_actions_adddup2(fa.get(), out_w, 1);
    posix_spawn_file_actions_adddup2(fa.get(), err_w, 2);
    posix_spawn_file_actions_addchdir_np(fa.get(), cwd.c_str());
    // Descriptors other threads opened without O_CLOEXEC must not leak into
    // the child (a socket kept open by git would outlive its owner).
    posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
    SpawnAttr attr(options);
    auto cargv = make_argv(argv);
    rc = ::posix_spawnp(&pid, argv[0].c_str(), fa.get(), attr.get(), cargv.data(), environ);
  }
  close_fd(out_w);
  close_fd(err_w);
  close_fd(in_r);
  if (rc != 0) {
    close_fd(out_r);
    close_fd(err_r);
    close_fd(in_w);
    throw_errno(rc, "cannot start " + argv[0] + " in " + cwd.string());
  }
  std::string_view feed = input.value_or(std::string_view{});
  size_t fed = 0;
  if (in_w >= 0 && feed.empty()) close_fd(in_w);
  std::optional<SigpipeBlock> sigpipe_block;
  if (in_w >= 0) sigpipe_block.emplace();

  // A pidfd lets poll() wake on the child's exit as well as on its output;
  // without one (old kernel, filtered syscall) the exit is checked in slices.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool exited = false;
  int returncode = -1;
  CapturedRun result;

  using clock = std::chrono::steady_clock;
  // Clamped so that the conversion cannot overflow; NaN counts as no time.
  const double limit = timeout_seconds > 0 ? std::min(timeout_seconds, 1e9) : 0.0;
  auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(limit));
  // Whatever goes wrong below (an allocation failing), the child is not left
  // running or unreaped and no descriptor leaks.
  try {
    char buf[65536];
    for (;;) {
      if (out_r < 0 && err_r < 0 && !exited) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
          exited = true;
          returncode = decode_status(status);
        } else if (r < 0 && errno != EINTR) {
          exited = true;  // reaped by someone else; nothing left to wait for
        }
      }
      if (out_r < 0 && err_r < 0 && exited) {
        close_fd(in_w);  // a child that is gone reads no more
        break;
      }

      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (remaining <= 0) {
        // Never signal a pid that was already reaped: it may belong to another
        // process by now.
        if (!exited) {
          ::kill(pid, SIGKILL);
          reap(pid);
        }
        close_fd(out_r);
        close_fd(err_r);
        close_fd(in_w);
        close_fd(pidfd);
        CapturedRun timed_out;  // whatever the child wrote is discarded
        timed_out.timed_out = true;
        timed_out.returncode = 1;
        return timed_out;
      }

      pollfd fds[4];
      int nfds = 0;
      int idx_out = -1, idx_err = -1, idx_pid = -1, idx_in = -1;
      if (out_r >= 0) {
        idx_out = nfds;
        fds[nfds++] = {out_r, POLLIN, 0};
      }
      if (err_r >= 0) {
        idx_err = nfds;
        fds[nfds++] = {err_r, POLLIN, 0};
      }
      if (in_w >= 0) {
        idx_in = nfds;
        fds[nfds++] = {in_w, POLLOUT, 0};
      }
      if (pidfd >= 0 && !exited) {
        idx_pid = nfds;
        fds[nfds++] = {pidfd, POLLIN, 0};
      }
      int wait_ms = static_cast<int>(std::min<long long>(remaining, INT_MAX));
      if (pidfd < 0 && out_r < 0 && err_r < 0 && !exited) wait_ms = std::min(wait_ms, 10);
      int n = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno(errno, "poll");
      }
      auto drain = [&](int idx, int& fd, std::string& sink) {
        if (idx < 0 || fds[idx].revents == 0) return;
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          sink.append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          close_fd(fd);
        }
      };
      drain(idx_out, out_r, result.stdout_bytes);
      drain(idx_err, err_r, result.stderr_bytes);
      if (idx_in >= 0 && fds[idx_in].revents != 0) {
        size_t chunk = std::min<size_t>(feed.size() - fed, sizeof buf);
        ssize_t put = ::write(in_w, feed.data() + fed, chunk);
        if (put > 0) {
          fed += static_cast<size_t>(put);
          if (fed == feed.size()) close_fd(in_w);
        } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
          // EPIPE: the child closed its input or exited; it has read all it wants.
          if (errno == EPIPE) sigpipe_block->note_epipe();
          close_fd(in_w);
        }
      }
      if (idx_pid >= 0 && fds[idx_pid].revents != 0) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
          exited = true;
          returncode = decode_status(status);
        } else if (r < 0 && errno != EINTR) {
          exited = true;
        }
      }
    }
  } catch (...) {
    if (!exited) {
      ::kill(pid, SIGKILL);
      reap(pid);
    }
    close_fd(out_r);
    close_fd(err_r);
    close_fd(in_w);
    close_fd(pidfd);
    throw;
  }
  close_fd(pidfd);
  close_fd(in_w);
  result.returncode = returncode;
  return result;
}

pid_t spawn_detached(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw std::invalid_argument("spawn_detached: empty argument vector");
  FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  SpawnAttr attr(options);
  auto cargv = make_argv(argv);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), fa.get(), attr.get(), cargv.data(), environ);
  if (rc != 0) throw_errno(rc, "cannot start " + argv[0]);
  return pid;
}

}  // namespace zn
