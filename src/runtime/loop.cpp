/*
 * Drives one asio context either on the caller's thread until a given task is done or on a thread
 * of its own until stopped, and marks the running thread through a thread-local pointer. Blocking
 * work goes to a pool built on first use; a mutex-guarded count of its jobs lets a program's end
 * wait for them for a limited time.
 */
#include "runtime/loop.hpp"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "kit/log.hpp"
#include "runtime/pool.hpp"

namespace zn::rt {
namespace {

thread_local Loop* current_loop = nullptr;

// Marks the calling thread as the loop's thread for a scope.
class CurrentScope {
 public:
  explicit CurrentScope(Loop* loop) : previous_(std::exchange(current_loop, loop)) {}
  ~CurrentScope() { current_loop = previous_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  Loop* previous_;
};

}  // namespace

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

void name_this_thread(const char* prefix) {
  thread_local bool named = false;
  if (named) return;
  named = true;
  static std::atomic<int> serial{0};
  std::string name = fmt::format("{}_{}", prefix, serial.fetch_add(1));
  // Longer names are rejected by the system rather than shortened, so the end is cut here; with a
  // long prefix that drops digits of the serial.
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(pthread_self(), name.c_str());
}

void init_runtime() {
  static std::once_flag once;
  std::call_once(once, [] { ignore_sigpipe(); });
}

Loop::Loop(unsigned blocking_threads)
    : blocking_threads_(blocking_threads != 0 ? blocking_threads : std::max(4u, usable_cpus())), ctx_(1) {
  init_runtime();
}

Loop::~Loop() {
  stop();
  if (pool_) pool_->join();
}

Loop* Loop::current() { return current_loop; }

void Loop::run_until_done(const TaskHandle& task) {
  if (thread_.joinable()) throw std::logic_error("Loop already runs on its own thread");
  CurrentScope scope(this);
  // Keeps run_one() waiting while the loop is idle (work may still be posted
  // from other threads).
  auto work = asio::make_work_guard(ctx_);
  // A context stopped by an earlier run would make run_one() return 0 at once until it is
  // restarted.
  ctx_.restart();
  while (!task.done()) {
    if (ctx_.run_one() == 0) throw std::logic_error("Loop stopped before the coroutine finished");
  }
}

void Loop::start() {
  if (thread_.joinable()) return;
  ctx_.restart();
  work_.emplace(ctx_.get_executor());
  thread_ = std::thread([this] {
    CurrentScope scope(this);
    ctx_.run();
  });
}

void Loop::stop() {
  if (!thread_.joinable()) return;
  if (std::this_thread::get_id() == thread_.get_id()) {
    throw std::logic_error("Loop::stop from the loop thread");
  }
  // Without the guard run() could still work through its whole queue; stopping the context makes
  // it return after the handler in hand.
  work_.reset();
  ctx_.stop();
  thread_.join();
}

void Loop::post(std::function<void()> fn) {
  asio::post(ctx_, [fn = std::move(fn)]() {
    // An exception leaving the handler would come out of ctx_.run() and, on the thread made by
    // start(), end the process.
    try {
      fn();
    } catch (...) {
      zn::log::get_logger("zelto_norvak.runtime.loop").exception("Exception in a callback posted to the loop");
    }
  });
}

namespace detail {

void JobCount::enter() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void JobCount::leave() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

size_t JobCount::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool JobCount::wait_idle(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  // The condition is tested before any waiting, so an idle count gives true even with a zero
  // limit.
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace detail

void exit_unless_blocking_idle(Loop& loop, int exit_code, std::chrono::steady_clock::duration limit) {
  if (loop.wait_blocking_idle(limit)) return;
  zn::log::get_logger("zelto_norvak.runtime.loop")
      .warning(fmt::format("{} blocking job(s) still running {:.1f}s after the end; the process ends without them",
                           loop.blocking_jobs(), std::chrono::duration<double>(limit).count()));
  // std::_Exit flushes no buffers, so everything is written out first; each handler has its own
  // try, so one failing flush does not keep the others from theirs.
  for (const auto& handler : zn::log::root_logger().handlers()) {
    try {
      handler->flush();
    } catch (...) {
    }
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(exit_code);
}

ThreadPool& Loop::blocking_pool() {
  std::call_once(pool_once_, [this] { pool_.emplace(blocking_threads_); });
  return *pool_;
}

}  // namespace zn::rt
