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
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "exceptions/exceptions.hpp"
#include "kit/files.hpp"

extern char** environ;

namespace zn {

namespace {

const SpawnOptions kSubprocessHiddenKwargs{};
const SpawnOptions kUnixDaemonKwargs{.start_new_session = true};

std::mutex g_override_mutex;
std::optional<std::string>* g_override = nullptr;  // guarded by g_override_mutex

// ---- Programs started by name.
//
// posix_spawnp searches PATH in the child, after the change to the working
// folder: a relative entry (`bin`, `node_modules/.bin`) then names a program
// of the repository the run works in. A name is looked up here instead, over
// the absolute entries only, and a candidate inside the working folder or a
// served repository is passed over.

std::mutex g_served_mutex;
std::multiset<std::string>* g_served = nullptr;  // canonical folders; guarded by g_served_mutex

struct ProgramCandidate {
  std::string path;       // as formed from the PATH entry
  std::string canonical;  // links resolved
};

std::mutex g_programs_mutex;
// (name, PATH value) -> its candidates; guarded by g_programs_mutex.
std::map<std::pair<std::string, std::string>, std::vector<ProgramCandidate>>* g_programs = nullptr;

std::string search_path_value() {
  if (const char* env = std::getenv("PATH"); env != nullptr) return env;
  const size_t n = ::confstr(_CS_PATH, nullptr, 0);
  std::string value(n > 0 ? n - 1 : 0, '\0');
  if (n > 0) ::confstr(_CS_PATH, value.data(), n);
  return value;
}

bool usable_program(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<ProgramCandidate> find_program_candidates(std::string_view name, std::string_view value) {
  std::vector<ProgramCandidate> out;
  size_t begin = 0;
  while (begin <= value.size()) {
    size_t end = value.find(':', begin);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view entry = value.substr(begin, end - begin);
    begin = end + 1;
    if (entry.empty() || entry.front() != '/') continue;  // relative to a working folder: never searched
    std::string candidate = std::string(entry) + (entry.back() == '/' ? "" : "/") + std::string(name);
    if (!usable_program(candidate)) continue;
    char resolved[PATH_MAX];
    if (::realpath(candidate.c_str(), resolved) == nullptr) continue;
    out.push_back({std::move(candidate), resolved});
  }
  return out;
}

bool lies_within(const std::string& path, const std::string& folder) {
  // The root folder holds every program: as a working folder or a served
  // repository it rules none out (the rule would leave nothing to start).
  if (folder.empty() || folder == "/") return false;
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::string canonical_or_empty(const std::filesystem::path& folder) {
  char resolved[PATH_MAX];
  if (folder.empty() || ::realpath(folder.c_str(), resolved) == nullptr) return {};
  return resolved;
}

// The program to start for `name`: itself when it holds a "/", else the first
// usable candidate of the absolute PATH entries that lies neither in `cwd`
// nor in a served repository. Raises OsError(ENOENT) naming it when there is
// none.
std::string program_to_start(const std::string& name, const std::filesystem::path* cwd) {
  if (name.find('/') != std::string::npos) return name;
  const std::string value = search_path_value();
  std::vector<ProgramCandidate> candidates;
  {
    std::lock_guard lock(g_programs_mutex);
    if (g_programs == nullptr)
      g_programs = new std::map<std::pair<std::string, std::string>, std::vector<ProgramCandidate>>();
    auto key = std::make_pair(name, value);
    auto it = g_programs->find(key);
    if (it == g_programs->end() || it->second.empty() ||
        !std::all_of(it->second.begin(), it->second.end(),
                     [](const ProgramCandidate& c) { return usable_program(c.path); })) {
      it = g_programs->insert_or_assign(std::move(key), find_program_candidates(name, value)).first;
    }
    candidates = it->second;
  }
  std::vector<std::string> folders;
  if (cwd != nullptr) folders.push_back(canonical_or_empty(*cwd));
  {
    std::lock_guard lock(g_served_mutex);
    if (g_served != nullptr) folders.insert(folders.end(), g_served->begin(), g_served->end());
  }
  for (const ProgramCandidate& c : candidates) {
    const bool inside = std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
      return lies_within(c.canonical, folder) || lies_within(c.path, folder);
    });
    if (!inside) return c.path;
  }
  throw OsError(ENOENT, name);
}

// A failed start, named as the OS error of what was missing: the working
// directory when it cannot be entered, else the program.
[[noreturn]] void throw_start_error(int err, const std::string& program, const std::filesystem::path* cwd) {
  struct stat st;
  if (cwd != nullptr && (::stat(cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(cwd->c_str(), X_OK) != 0))
    throw OsError(err, cwd->string());
  throw OsError(err, program);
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

// One pipe, both ends owned; O_CLOEXEC so that no other child inherits them.
struct Pipe {
  kit::Fd read;
  kit::Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OsError(errno);
  return Pipe{kit::Fd(fds[0]), kit::Fd(fds[1])};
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

}  // namespace

// ---- the child's owner -----------------------------------------------------------

namespace {

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::~ChildProcess() { kill_and_reap(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exited_(other.exited_), returncode_(other.returncode_) {}

bool ChildProcess::try_reap() noexcept {
  if (exited_ || pid_ < 0) return exited_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    exited_ = true;
    returncode_ = decode_status(status);
  } else if (r < 0) {
    exited_ = true;  // reaped elsewhere; nothing left to wait for or to signal
  }
  return exited_;
}

void ChildProcess::kill_and_reap() noexcept {
  // Never signal a pid that was already reaped: it may belong to another
  // process by now.
  if (exited_ || pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  exited_ = true;
  if (r == pid_) returncode_ = decode_status(status);
}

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

std::optional<std::string> find_on_search_path(std::string_view name, std::optional<std::string_view> search_path) {
  const std::string value = search_path ? std::string(*search_path) : search_path_value();
  if (value.empty()) return std::nullopt;
  size_t begin = 0;
  while (begin <= value.size()) {
    size_t end = value.find(':', begin);
    if (end == std::string::npos) end = value.size();
    const std::string_view entry(value.data() + begin, end - begin);
    std::string candidate(name);
    if (!entry.empty()) candidate = std::string(entry) + (entry.back() == '/' ? "" : "/") + std::string(name);
    if (usable_program(candidate)) return candidate;
    begin = end + 1;
  }
  return std::nullopt;
}

void set_console_script_path_for_testing(std::optional<std::string> path) {
  std::lock_guard lock(g_override_mutex);
  delete g_override;
  g_override = nullptr;
  if (path) g_override = new std::optional<std::string>(std::move(path));
}

void add_served_folder(const std::filesystem::path& folder) {
  std::string canonical = canonical_or_empty(folder);
  if (canonical.empty()) canonical = folder.lexically_normal().string();
  std::lock_guard lock(g_served_mutex);
  if (g_served == nullptr) g_served = new std::multiset<std::string>();
  g_served->insert(std::move(canonical));
}

void remove_served_folder(const std::filesystem::path& folder) {
  std::string canonical = canonical_or_empty(folder);
  if (canonical.empty()) canonical = folder.lexically_normal().string();
  std::lock_guard lock(g_served_mutex);
  if (g_served == nullptr) return;
  if (auto it = g_served->find(canonical); it != g_served->end()) g_served->erase(it);
}

std::string resolve_program(const std::string& name, const std::filesystem::path* cwd) {
  return program_to_start(name, cwd);
}

const SpawnOptions& get_daemon_spawn_kwargs() { return kUnixDaemonKwargs; }
const SpawnOptions& get_subprocess_hidden_kwargs() { return kSubprocessHiddenKwargs; }

CapturedRun run_captured(const std::vector<std::string>& argv, const std::filesystem::path& cwd, double timeout_seconds,
                         const SpawnOptions& options, std::optional<std::string_view> input) {
  if (argv.empty()) throw std::invalid_argument("run_captured: empty argument vector");
  const std::string program = program_to_start(argv[0], &cwd);
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  // The write end is non-blocking: the loop below writes only what the pipe
  // takes and goes back to draining the child's output.
  Pipe in;
  if (input) {
    in = make_pipe();
    if (::fcntl(in.write.get(), F_SETFL, O_NONBLOCK) != 0) throw OsError(errno);
  }

  pid_t pid = -1;
  int rc;
  {
    FileActions fa;
    if (in.read) posix_spawn_file_actions_adddup2(fa.get(), in.read.get(), 0);
    posix_spawn_file_actions_adddup2(fa.get(), out.write.get(), 1);
    posix_spawn_file_actions_adddup2(fa.get(), err.write.get(), 2);
    posix_spawn_file_actions_addchdir_np(fa.get(), cwd.c_str());
    // Descriptors other threads opened without O_CLOEXEC must not leak into
    // the child (a socket kept open by git would outlive its owner).
    posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
    SpawnAttr attr(options);
    auto cargv = make_argv(argv);
    rc = ::posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), cargv.data(), environ);
  }
  // The child's ends: only the child may hold them, or no end of file comes.
  out.write.reset();
  err.write.reset();
  in.read.reset();
  if (rc != 0) throw_start_error(rc, argv[0], &cwd);

  // From here on every way out (a time-out, an exception) kills and reaps the
  // child and closes every descriptor.
  ChildProcess child(pid);
  kit::Fd& out_r = out.read;
  kit::Fd& err_r = err.read;
  kit::Fd& in_w = in.write;
  std::string_view feed = input.value_or(std::string_view{});
  size_t fed = 0;
  if (in_w && feed.empty()) in_w.reset();
  std::optional<SigpipeBlock> sigpipe_block;
  if (in_w) sigpipe_block.emplace();

  // A pidfd lets poll() wake on the child's exit as well as on its output;
  // without one (old kernel, filtered syscall) the exit is checked in slices.
  kit::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  CapturedRun result;

  using clock = std::chrono::steady_clock;
  // Clamped so that the conversion cannot overflow; NaN counts as no time.
  const double limit = timeout_seconds > 0 ? std::min(timeout_seconds, 1e9) : 0.0;
  auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(limit));
  char buf[65536];
  for (;;) {
    if (!out_r && !err_r) {
      child.try_reap();
      if (child.exited()) break;  // a child that is gone reads no more input
    }

    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (remaining <= 0) {
      child.kill_and_reap();
      CapturedRun timed_out;  // whatever the child wrote is discarded
      timed_out.timed_out = true;
      timed_out.returncode = 1;
      return timed_out;
    }

    pollfd fds[4];
    int nfds = 0;
    int idx_out = -1, idx_err = -1, idx_pid = -1, idx_in = -1;
    if (out_r) {
      idx_out = nfds;
      fds[nfds++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r) {
      idx_err = nfds;
      fds[nfds++] = {err_r.get(), POLLIN, 0};
    }
    if (in_w) {
      idx_in = nfds;
      fds[nfds++] = {in_w.get(), POLLOUT, 0};
    }
    if (pidfd && !child.exited()) {
      idx_pid = nfds;
      fds[nfds++] = {pidfd.get(), POLLIN, 0};
    }
    int wait_ms = static_cast<int>(std::min<long long>(remaining, INT_MAX));
    if (!pidfd && !out_r && !err_r && !child.exited()) wait_ms = std::min(wait_ms, 10);
    int n = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    auto drain = [&](int idx, kit::Fd& fd, std::string& sink) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(idx_out, out_r, result.stdout_bytes);
    drain(idx_err, err_r, result.stderr_bytes);
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      size_t chunk = std::min<size_t>(feed.size() - fed, sizeof buf);
      ssize_t put = ::write(in_w.get(), feed.data() + fed, chunk);
      if (put > 0) {
        fed += static_cast<size_t>(put);
        if (fed == feed.size()) in_w.reset();
      } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
        // EPIPE: the child closed its input or exited; it has read all it wants.
        if (errno == EPIPE) sigpipe_block->note_epipe();
        in_w.reset();
      }
    }
    if (idx_pid >= 0 && fds[idx_pid].revents != 0) child.try_reap();
  }
  result.returncode = child.returncode();
  return result;
}

pid_t spawn_detached(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw std::invalid_argument("spawn_detached: empty argument vector");
  const std::string program = program_to_start(argv[0], nullptr);
  FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  SpawnAttr attr(options);
  auto cargv = make_argv(argv);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), cargv.data(), environ);
  if (rc != 0) throw_start_error(rc, argv[0], nullptr);
  return pid;
}

}  // namespace zn
