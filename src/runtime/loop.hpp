// The event loop: one asio::io_context run by one thread, the thread pool for
// blocking work, and the ways other threads reach the loop.
//
// A process normally has one Loop. Its thread is either the caller of
// run_until_complete() (a program's main coroutine) or the thread that start()
// creates (for synchronous callers such as tests and the command line).
//
// Threads:
//   - any thread: post(), call() (not from the loop thread), in_loop_thread(),
//     executor(), stop() (not from the loop thread).
//   - the loop thread only: spawn(), run_blocking(), everything in task.hpp,
//     sync.hpp and timers.hpp.
//   - run_until_complete() and start(): the owning thread, one at a time.
// Destruction stops the loop thread, waits for running blocking work, then
// destroys coroutines still suspended (their destructors run; their catch
// blocks do not). Primitives (Event, Mutex) must be gone before that.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "runtime/cancel.hpp"
#include "runtime/task.hpp"

namespace zn::rt {

// Ignores SIGPIPE for the whole process, so a write to a closed socket or pipe
// fails with EPIPE instead of killing the process. Idempotent.
void ignore_sigpipe();
// Process-wide set-up of the runtime (today: ignore_sigpipe). Every Loop calls
// it; a program may call it earlier. Idempotent and thread-safe.
void init_runtime();

using ThreadPool = asio::thread_pool;

// Names the calling thread "<prefix>_<n>" (n counts per process; at most 15
// bytes, as the system allows) the first time it is called on that thread;
// later calls on the same thread do nothing. For the threads of a ThreadPool,
// whose first task names them.
void name_this_thread(const char* prefix);

class Loop {
 public:
  // blocking_threads: size of the pool for run_blocking (0 = a default from the
  // number of CPUs the process may use, usable_cpus() of pool.hpp). The pool's threads start on first use.
  explicit Loop(unsigned blocking_threads = 0);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  Executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }
  bool in_loop_thread() { return ctx_.get_executor().running_in_this_thread(); }
  // The loop whose thread is the calling thread, or nullptr.
  static Loop* current();

  template <class T>
  Task<T> spawn(Awaitable<T> body) {
    return rt::spawn(executor(), std::move(body));
  }

  // Runs the loop on the calling thread until `main` is done and returns its
  // outcome (value, failure, or Cancelled). Other tasks stay suspended and
  // resume when the loop runs again.
  template <class T>
  T run_until_complete(Awaitable<T> main) {
    Task<T> task = spawn(std::move(main));
    run_until_done(task);
    return task.result();
  }

  // Runs the loop on a thread of its own until stop().
  void start();
  // Stops the loop and joins its thread; pending work stays queued.
  void stop();

  // Queues `fn` to run on the loop thread. An exception escaping `fn` is
  // logged, never propagated into the loop.
  void post(std::function<void()> fn);

  // Runs `body` as a task on the loop and blocks the calling thread until it
  // is done: returns its value or rethrows. Throws std::logic_error from the
  // loop thread (it would wait for itself), std::future_error (broken promise)
  // when the loop is destroyed first. The loop must be running.
  template <class T>
  T call(Awaitable<T> body) {
    if (in_loop_thread()) throw std::logic_error("Loop::call from the loop thread would deadlock");
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    asio::post(ctx_, [this, promise, body = std::move(body)]() mutable { spawn(fulfil(std::move(body), promise)); });
    return future.get();
  }

  // The pool run_blocking uses by default.
  ThreadPool& blocking_pool();

 private:
  void run_until_done(const TaskHandle& task);

  template <class T>
  static Awaitable<void> fulfil(Awaitable<T> body, std::shared_ptr<std::promise<T>> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(body));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  // Fixed after construction.
  const unsigned blocking_threads_;
  // Declared before the pool: the pool is joined first, while the context its
  // completions are posted to still exists.
  asio::io_context ctx_;
  std::once_flag pool_once_;
  std::optional<ThreadPool> pool_;
  // Owned by the thread that calls start()/stop().
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

namespace detail {

template <class R>
struct BlockingOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
};

// Posts fn to the pool; the pool thread records the outcome and posts the
// awaiting coroutine's continuation back to its executor. A named function
// object rather than a lambda inside co_await: GCC 12 mishandles lambda
// captures in a co_await operand.
template <class R, class F>
struct BlockingInitiation {
  ThreadPool* pool;
  F fn;
  std::shared_ptr<BlockingOutcome<R>> outcome;

  template <class Handler>
  void operator()(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    asio::post(*pool, [fn = std::move(fn), outcome = outcome, shared, executor]() mutable {
      {
        // The callable is consumed here, so whatever it captured is released
        // before the awaiting coroutine resumes.
        F work = std::move(fn);
        try {
          if constexpr (std::is_void_v<R>) {
            work();
            outcome->value.emplace(true);
          } else {
            outcome->value.emplace(work());
          }
        } catch (...) {
          outcome->error = std::current_exception();
        }
      }
      asio::post(executor, [shared]() { (*shared)(); });
    });
  }
};

template <class R, class F>
Awaitable<void> start_blocking(ThreadPool& pool, F fn, std::shared_ptr<BlockingOutcome<R>> outcome) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      BlockingInitiation<R, F>{&pool, std::move(fn), std::move(outcome)}, asio::use_awaitable);
}

}  // namespace detail

// Runs fn() on `pool` and suspends until it returns: returns its value or
// rethrows its exception on the loop. The work is not interrupted by a
// cancellation (it may hold references into the awaiting coroutine); the
// awaiting task resumes when fn returns and then throws Cancelled, unless it
// runs with asio::this_coro::throw_if_cancelled(false): then the outcome of
// the work is delivered as if no cancellation had come.
template <class F, class R = std::invoke_result_t<F&>>
Awaitable<R> run_blocking(ThreadPool& pool, F fn) {
  auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
  co_await detail::start_blocking<R>(pool, std::move(fn), outcome);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  if (cancellation.cancelled() != asio::cancellation_type::none && throw_if_cancelled) throw Cancelled();
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

// The same on the current loop's pool (Loop::current() must be set).
template <class F, class R = std::invoke_result_t<F&>>
Awaitable<R> run_blocking(F fn) {
  Loop* loop = Loop::current();
  if (loop == nullptr) throw std::logic_error("run_blocking outside a running Loop");
  return run_blocking<F, R>(loop->blocking_pool(), std::move(fn));
}

}  // namespace zn::rt
