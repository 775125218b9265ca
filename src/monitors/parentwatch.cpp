// The parent-process watcher (see parentwatch.hpp).
#include "monitors/parentwatch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "kit/files.hpp"
#include "kit/log.hpp"
#include "monitors/watch_task.hpp"

namespace zn {
namespace {

log::Logger& monitors_parentwatch_log() { return log::get_logger("zelto_norvak.monitors.parentwatch"); }

std::atomic<bool> process_descriptor_enabled{true};

// A descriptor that becomes readable when the process ends; invalid where
// the kernel has none to give (old kernel, a filter on the call, no such
// process, an id that is not a single process).
kit::Fd open_process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  if (pid > 0 && process_descriptor_enabled.load()) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
      return kit::Fd(static_cast<int>(fd));
    }
  }
#endif
  return kit::Fd();
}

bool has_ended(int process_fd) {
  pollfd pfd{process_fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&pfd, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR));
}

// Suspends until the process behind `process_fd` has ended.
rt::Awaitable<void> wait_for_end(int process_fd) {
  const int fd = ::fcntl(process_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup process descriptor");
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor descriptor(executor, fd);
  co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

rt::Duration seconds(double s) { return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(s)); }

}  // namespace

struct ParentProcessWatcher::State {
  pid_t parent_pid = 0;
  std::function<void()> on_exit;
  double check_interval = 1.0;
  bool running = false;
  rt::Task<void> task;       // valid from start() until a stop() that ended it cleanly
  kit::Fd process_fd;  // valid while started, where the kernel gives one

  bool alive() const {
    if (static_cast<bool>(process_fd)) return !has_ended(process_fd.get());
    return _check_process_unix(parent_pid);
  }
};

ParentProcessWatcher::ParentProcessWatcher(pid_t parent_pid, std::function<void()> on_exit, double check_interval)
    : state_(std::make_shared<State>()) {
  state_->parent_pid = parent_pid;
  state_->on_exit = std::move(on_exit);
  state_->check_interval = check_interval;
}

ParentProcessWatcher::~ParentProcessWatcher() {
  state_->running = false;
  if (state_->task.valid()) state_->task.cancel();
}

bool ParentProcessWatcher::_check_process_unix(pid_t pid) {
  if (::kill(pid, 0) == 0) return true;
  // The process exists but belongs to someone else.
  return errno == EPERM || errno == EACCES;
}

bool ParentProcessWatcher::is_parent_alive() const { return state_->alive(); }

rt::Awaitable<void> ParentProcessWatcher::start() {
  State& state = *state_;
  if (state.running) co_return;
  state.process_fd = open_process_descriptor(state.parent_pid);
  state.task = monitors_detail::spawn_watch_task(_watch_loop(state_), "ParentProcessWatcher");
  state.running = true;
  monitors_parentwatch_log().info(fmt::format("Started watching parent process {}", state.parent_pid));
}

rt::Awaitable<void> ParentProcessWatcher::stop() {
  State& state = *state_;
  state.running = false;
  // A failure of the callback is raised here; the failed task stays, so a
  // later stop() raises it again.
  co_await monitors_detail::end_watch_task(state.task);
  state.process_fd.reset();
  monitors_parentwatch_log().info("Stopped watching parent process");
}

rt::Awaitable<void> ParentProcessWatcher::_watch_loop(std::shared_ptr<State> state) {
  while (state->running) {
    if (!state->alive()) {
      monitors_parentwatch_log().info(fmt::format("Parent process {} has exited", state->parent_pid));
      if (state->on_exit) state->on_exit();
      co_return;
    }
    bool stopped = false;
    try {
      if (static_cast<bool>(state->process_fd))
        co_await wait_for_end(state->process_fd.get());
      else
        co_await rt::sleep(seconds(state->check_interval));
    } catch (const std::exception& e) {
      if (!rt::is_cancellation(e)) throw;
      stopped = true;  // a stop: the task ends normally
    }
    if (stopped) co_return;
  }
}

rt::Awaitable<void> ParentProcessWatcher::wait_for_parent_exit() {
  std::shared_ptr<State> state = state_;
  while (state->running) {
    if (!state->alive()) co_return;
    if (static_cast<bool>(state->process_fd)) {
      // Woken by the exit at once; the time limit lets a stop() end the wait.
      try {
        co_await rt::wait_for(wait_for_end(state->process_fd.get()), seconds(state->check_interval));
      } catch (const rt::TimeoutError&) {
      }
    } else {
      co_await rt::sleep(seconds(state->check_interval));
    }
  }
}

pid_t ParentProcessWatcher::parent_pid() const { return state_->parent_pid; }
double ParentProcessWatcher::check_interval() const { return state_->check_interval; }
bool ParentProcessWatcher::is_running() const { return state_->running; }
bool ParentProcessWatcher::uses_process_descriptor() const { return static_cast<bool>(state_->process_fd); }

void ParentProcessWatcher::set_process_descriptor_enabled_for_testing(bool enabled) {
  process_descriptor_enabled.store(enabled);
}

rt::Awaitable<std::unique_ptr<ParentProcessWatcher>> watch_parent_process(pid_t parent_pid,
                                                                          std::function<void()> on_exit,
                                                                          double check_interval) {
  auto watcher = std::make_unique<ParentProcessWatcher>(parent_pid, std::move(on_exit), check_interval);
  co_await watcher->start();
  co_return watcher;
}

}  // namespace zn
