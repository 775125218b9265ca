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
// blocks do not). Primitives (Event, Mutex) must be gone before that. Work
// that was given up (run_blocking_stoppable) may still run then: a program's
// entry ends with exit_unless_blocking_idle so that such work cannot keep the
// process alive.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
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

namespace detail {

// The blocking jobs handed to a loop's pool that have not returned yet.
// Thread-safe: jobs leave on pool threads.
class JobCount {
 public:
  void enter();
  void leave();
  size_t running() const;
  // Waits until no job runs, at most `limit`; true when none does.
  bool wait_idle(std::chrono::steady_clock::duration limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

// One job's place in the count, from its hand-off until the job's callable is
// gone. Move-only.
class JobLease {
 public:
  JobLease() = default;
  explicit JobLease(std::shared_ptr<JobCount> count) : count_(std::move(count)) {
    if (count_) count_->enter();
  }
  JobLease(JobLease&& other) noexcept : count_(std::move(other.count_)) {}
  JobLease& operator=(JobLease&& other) noexcept {
    if (this != &other) {
      release();
      count_ = std::move(other.count_);
    }
    return *this;
  }
  JobLease(const JobLease&) = delete;
  JobLease& operator=(const JobLease&) = delete;
  ~JobLease() { release(); }

 private:
  void release() {
    if (count_) std::exchange(count_, nullptr)->leave();
  }
  std::shared_ptr<JobCount> count_;
};

}  // namespace detail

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

  // Jobs run_blocking and run_blocking_stoppable handed to blocking_pool()
  // that have not returned yet (given-up ones included). Any thread.
  size_t blocking_jobs() const { return jobs_->running(); }
  // Waits, blocking the calling thread, until no such job runs or `limit`
  // passed; true when none runs. Not from the loop thread while the loop
  // runs (it would hold up the loop).
  bool wait_blocking_idle(std::chrono::steady_clock::duration limit) { return jobs_->wait_idle(limit); }
  // A job's place in blocking_jobs() (for the run_blocking variants).
  detail::JobLease job_lease() { return detail::JobLease(jobs_); }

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
  // Shared with the jobs, which leave it on pool threads.
  const std::shared_ptr<detail::JobCount> jobs_ = std::make_shared<detail::JobCount>();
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

namespace detail {

// A job of the loop's own pool, holding its place in the loop's count until
// the callable is gone.
template <class F>
struct CountedJob {
  F fn;
  JobLease lease;
  auto operator()() { return fn(); }
};

template <class F>
using StoppableResult = std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                           std::invoke_result<F&, std::stop_token>, std::invoke_result<F&>>;

template <class R>
struct StoppableState {
  std::stop_source stop;
  BlockingOutcome<R> outcome;  // written by the pool thread before it posts the end
  bool finished = false;       // loop thread: the work's end resumed the caller
};

// Like BlockingInitiation, but the awaiting coroutine's cancellation also
// completes the operation (at once, on the loop) after requesting stop; the
// work's own end then finds the operation completed and only releases what it
// holds. Both completions run on the loop's executor, one after the other.
template <class R, class F>
struct StoppableInitiation {
  ThreadPool* pool;
  F fn;
  JobLease lease;
  std::shared_ptr<StoppableState<R>> state;

  template <class Handler>
  void operator()(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto once = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto complete = [once, slot]() mutable {
      if (!once->has_value()) return;
      if (slot.is_connected()) slot.clear();
      Handler h = std::move(**once);
      once->reset();
      std::move(h)();
    };
    if (slot.is_connected()) {
      slot.assign([st = state, executor, complete](asio::cancellation_type) mutable {
        st->stop.request_stop();
        asio::post(executor, complete);
      });
    }
    asio::post(*pool, [fn = std::move(fn), lease = std::move(lease), st = state, executor, complete]() mutable {
      {
        F work = std::move(fn);
        JobLease held = std::move(lease);
        try {
          if constexpr (std::is_invocable_v<F&, std::stop_token>) {
            if constexpr (std::is_void_v<R>) {
              work(st->stop.get_token());
              st->outcome.value.emplace(true);
            } else {
              st->outcome.value.emplace(work(st->stop.get_token()));
            }
          } else if constexpr (std::is_void_v<R>) {
            work();
            st->outcome.value.emplace(true);
          } else {
            st->outcome.value.emplace(work());
          }
        } catch (...) {
          st->outcome.error = std::current_exception();
        }
      }
      asio::post(executor, [st, complete]() mutable {
        st->finished = true;
        complete();
      });
    });
  }
};

template <class R, class F>
Awaitable<void> start_stoppable(ThreadPool& pool, F fn, JobLease lease, std::shared_ptr<StoppableState<R>> state) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      StoppableInitiation<R, F>{&pool, std::move(fn), std::move(lease), std::move(state)}, asio::use_awaitable);
}

}  // namespace detail

// The same on the current loop's pool (Loop::current() must be set); the job
// counts in the loop's blocking_jobs() until it returns.
template <class F, class R = std::invoke_result_t<F&>>
Awaitable<R> run_blocking(F fn) {
  Loop* loop = Loop::current();
  if (loop == nullptr) throw std::logic_error("run_blocking outside a running Loop");
  return run_blocking<detail::CountedJob<F>, R>(loop->blocking_pool(),
                                                detail::CountedJob<F>{std::move(fn), loop->job_lease()});
}

// Runs fn on the current loop's blocking pool for work that may be given up:
// fn may take a std::stop_token. A cancellation of the awaiting task requests
// stop on that token and resumes the task at once with Cancelled (whatever
// throw_if_cancelled says: there is no outcome to deliver). The work runs on
// to its own end, so it must own, not borrow, everything it uses; its outcome
// is then dropped, and until then it counts in the loop's blocking_jobs().
// Work that returns first is delivered as by run_blocking.
template <class F, class R = typename detail::StoppableResult<F>::type>
Awaitable<R> run_blocking_stoppable(F fn) {
  Loop* loop = Loop::current();
  if (loop == nullptr) throw std::logic_error("run_blocking_stoppable outside a running Loop");
  auto state = std::make_shared<detail::StoppableState<R>>();
  // Named: a temporary with a destructor inside co_await is destroyed twice
  // by GCC 12 (see async.hpp).
  detail::JobLease lease = loop->job_lease();
  co_await detail::start_stoppable<R>(loop->blocking_pool(), std::move(fn), std::move(lease), state);
  if (!state->finished) throw Cancelled();
  auto cancellation = co_await asio::this_coro::cancellation_state;
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  if (cancellation.cancelled() != asio::cancellation_type::none && throw_if_cancelled) throw Cancelled();
  if (state->outcome.error) std::rethrow_exception(state->outcome.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->outcome.value);
}

namespace detail {

template <class R>
struct StopAskingState {
  std::stop_source stop;
  BlockingOutcome<R> outcome;  // written by the pool thread before it posts the end
};

// Like BlockingInitiation, but the awaiting coroutine's cancellation requests
// stop on the work's token; the operation still completes only when the work
// has returned.
template <class R, class F>
struct StopAskingInitiation {
  ThreadPool* pool;
  F fn;
  std::shared_ptr<StopAskingState<R>> state;

  template <class Handler>
  void operator()(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([st = state](asio::cancellation_type) { st->stop.request_stop(); });
    auto shared = std::make_shared<Handler>(std::move(handler));
    asio::post(*pool, [fn = std::move(fn), st = state, shared, executor, slot]() mutable {
      {
        F work = std::move(fn);
        try {
          if constexpr (std::is_void_v<R>) {
            work(st->stop.get_token());
            st->outcome.value.emplace(true);
          } else {
            st->outcome.value.emplace(work(st->stop.get_token()));
          }
        } catch (...) {
          st->outcome.error = std::current_exception();
        }
      }
      asio::post(executor, [shared, slot]() mutable {
        if (slot.is_connected()) slot.clear();
        (*shared)();
      });
    });
  }
};

template <class R, class F>
Awaitable<void> start_stop_asking(ThreadPool& pool, F fn, std::shared_ptr<StopAskingState<R>> state) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      StopAskingInitiation<R, F>{&pool, std::move(fn), std::move(state)}, asio::use_awaitable);
}

}  // namespace detail

// Runs fn(std::stop_token) on `pool`, for long work that borrows from the
// awaiting frame and checks its token now and then: a cancellation of the
// awaiting task requests stop on the token, and the task resumes when fn has
// returned (early, if it honours the token), then throws Cancelled as
// run_blocking does.
template <class F, class R = std::invoke_result_t<F&, std::stop_token>>
Awaitable<R> run_blocking_asking_stop(ThreadPool& pool, F fn) {
  auto state = std::make_shared<detail::StopAskingState<R>>();
  co_await detail::start_stop_asking<R>(pool, std::move(fn), state);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  if (cancellation.cancelled() != asio::cancellation_type::none && throw_if_cancelled) throw Cancelled();
  if (state->outcome.error) std::rethrow_exception(state->outcome.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->outcome.value);
}

namespace detail {

template <class F>
struct CountedStopJob {
  F fn;
  JobLease lease;
  auto operator()(std::stop_token stop) { return fn(std::move(stop)); }
};

}  // namespace detail

// The same on the current loop's pool (Loop::current() must be set); the job
// counts in the loop's blocking_jobs() until it returns.
template <class F, class R = std::invoke_result_t<F&, std::stop_token>>
Awaitable<R> run_blocking_asking_stop(F fn) {
  Loop* loop = Loop::current();
  if (loop == nullptr) throw std::logic_error("run_blocking_asking_stop outside a running Loop");
  return run_blocking_asking_stop<detail::CountedStopJob<F>, R>(
      loop->blocking_pool(), detail::CountedStopJob<F>{std::move(fn), loop->job_lease()});
}

// For a program's entry, once its main coroutine is done: returns at once
// when no job of the loop's pool runs, else waits up to `limit` for the jobs
// still running (work its callers gave up). Jobs still running then would
// keep the process alive, since destroying the loop joins its pool: the log
// handlers and standard streams are flushed and the process ends at once
// with `exit_code`, no destructor run. From the thread that owned the loop.
void exit_unless_blocking_idle(Loop& loop, int exit_code, std::chrono::steady_clock::duration limit);

}  // namespace zn::rt
