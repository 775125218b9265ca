// Tasks: coroutines spawned to run on their own on the event loop, with a
// handle to cancel them and to await their outcome.
//
// Lifecycle of a task: spawned (starts on a later turn of the loop, never
// inside spawn()) -> running -> done, with exactly one outcome: a value, a
// failure (the exception that escaped), or cancelled. cancel() delivers the
// cancellation at the task's current or next suspension point; the exception
// unwinds the coroutine, so destructors and catch blocks (clean-up) run. A
// task that catches the cancellation and returns normally ends with its value.
//
// Threads: spawn() and every Task member are for the loop thread only (spawn
// may also be called before the loop runs, from the thread that will run it).
// Other threads use Loop::post / Loop::call.
// Lifetime: a handle is shared (copies refer to one task); dropping every
// handle does not stop the task. A failure that nobody retrieved (join /
// result) is logged when the last handle goes.
//
// Cancellation is sticky: once a task is cancelled, every later co_await in
// it throws at once. Awaiting clean-up therefore runs through `with_cleanup`
// (or a `shielded` step), never after a caught cancellation; see async.hpp.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "runtime/cancel.hpp"
#include "runtime/sync.hpp"
#include "runtime/timers.hpp"

namespace zn::rt {

using Executor = asio::any_io_executor;

namespace detail {

struct TaskCore {
  TaskCore() = default;
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;
  ~TaskCore();

  void request_cancel();
  void finish(std::exception_ptr error);
  // Rethrows the failure or Cancelled; marks the outcome as retrieved.
  void rethrow_if_failed();

  asio::cancellation_signal signal;
  bool done = false;
  bool cancel_requested = false;
  bool cancelled = false;
  bool retrieved = false;
  std::exception_ptr error;
  // Set when the task is done; each waiter adds its own and removes it again.
  std::vector<std::shared_ptr<Event>> watchers;
};

template <class T>
struct TaskState : TaskCore {
  std::optional<T> value;
};

template <>
struct TaskState<void> : TaskCore {};

// Suspends until the task is done. With propagate_cancel, a cancellation of
// the waiter is passed on to the task and the waiter still waits for the task
// to finish (its clean-up included) before it throws Cancelled.
Awaitable<void> await_done(std::shared_ptr<TaskCore> core, bool propagate_cancel);

template <class T>
Awaitable<void> task_body(std::shared_ptr<TaskState<T>> state, Awaitable<T> body) {
  // A new task starts on a later turn of the loop, as its spawner expects.
  co_await asio::post(asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
  } else {
    state->value.emplace(co_await std::move(body));
  }
}

}  // namespace detail

// The type-erased part of a task handle: enough to cancel it and to wait for
// it among others (wait_first_completed).
class TaskHandle {
 public:
  TaskHandle() = default;
  bool valid() const { return core_ != nullptr; }
  // Requests cancellation; no effect on a finished task. Idempotent.
  void cancel() const;
  bool done() const;
  // Done, and the outcome is a cancellation.
  bool cancelled() const;

 protected:
  explicit TaskHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::TaskCore> core_;
  friend Awaitable<size_t> wait_first_completed(std::vector<TaskHandle> tasks);
};

template <class T = void>
class Task : public TaskHandle {
 public:
  Task() = default;

  // Waits for the outcome: returns the value, rethrows the failure, or throws
  // Cancelled. If the awaiting coroutine is cancelled meanwhile, the task is
  // cancelled too and awaited to its end before Cancelled is thrown.
  Awaitable<T> join() const { return join_state(state()); }

  // The outcome of a finished task, without waiting; std::logic_error when the
  // task is not done.
  T result() const {
    auto st = state();
    if (!st->done) throw std::logic_error("result() of a task that is not done");
    st->rethrow_if_failed();
    if constexpr (!std::is_void_v<T>) return *st->value;
  }

 private:
  template <class U>
  friend Task<U> spawn(const Executor& executor, Awaitable<U> body);

  explicit Task(std::shared_ptr<detail::TaskState<T>> st) : TaskHandle(std::move(st)) {}

  std::shared_ptr<detail::TaskState<T>> state() const {
    if (!core_) throw std::logic_error("empty task handle");
    return std::static_pointer_cast<detail::TaskState<T>>(core_);
  }

  // A free coroutine over the shared state, so awaiting stays valid even when
  // this handle is gone.
  static Awaitable<T> join_state(std::shared_ptr<detail::TaskState<T>> st) {
    co_await detail::await_done(st, true);
    st->rethrow_if_failed();
    if constexpr (!std::is_void_v<T>) co_return *st->value;
  }
};

// Starts `body` as a task on `executor` (the loop's).
template <class T>
Task<T> spawn(const Executor& executor, Awaitable<T> body) {
  auto st = std::make_shared<detail::TaskState<T>>();
  asio::co_spawn(
      executor, detail::task_body<T>(st, std::move(body)),
      asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) { st->finish(std::move(e)); }));
  return Task<T>(st);
}

// Suspends until at least one of the tasks is done and returns the index of
// the first done one (lowest index). Does not cancel or consume any task; a
// cancellation of the waiter leaves the tasks running. Throws
// std::invalid_argument for an empty list.
Awaitable<size_t> wait_first_completed(std::vector<TaskHandle> tasks);

// ---- Shielded clean-up -------------------------------------------------------

namespace detail {

// What a shield shares with the body it runs and the timer that bounds it.
struct ShieldCore : std::enable_shared_from_this<ShieldCore> {
  explicit ShieldCore(const Executor& executor) : timer(executor) {}
  ShieldCore(const ShieldCore&) = delete;
  ShieldCore& operator=(const ShieldCore&) = delete;

  // Arms the time limit: when it passes, the body is cancelled.
  void start_deadline(Duration limit);
  // The body ended (error empty: it returned).
  void finish(std::exception_ptr e);

  // The body's own cancellation: the awaiting task's never reaches it.
  asio::cancellation_signal signal;
  asio::steady_timer timer;
  std::exception_ptr error;
  bool done = false;
  bool timed_out = false;
  WaitQueue waiters;
};

template <class T>
struct ShieldState : ShieldCore {
  using ShieldCore::ShieldCore;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
};

// The body's completion handler; it keeps the state alive until the body
// has ended, however long the awaiting frame lives.
struct ShieldDone {
  std::shared_ptr<ShieldCore> core;
  void operator()(std::exception_ptr e) const { core->finish(std::move(e)); }
};

// Waits, deaf to the awaiting task's cancellation, until the body has ended;
// then rethrows its failure (TimeoutError when the limit cut it short).
Awaitable<void> await_shield(std::shared_ptr<ShieldCore> core);

// Logs a clean-up failure that cannot be raised because the guarded work
// already failed.
void report_cleanup_failure(const std::exception_ptr& work_failure, const std::exception_ptr& cleanup_failure);

}  // namespace detail

// Runs `body` to its end, out of reach of the awaiting task's cancellation,
// and returns its value or rethrows its failure. The body runs with a
// cancellation state of its own: its awaits work even when the awaiting task
// has been cancelled meanwhile. `limit` bounds it: when it passes, the body is
// cancelled (its own clean-up runs) and awaited to its end, then TimeoutError
// is thrown unless the body still returned a value. Work that cannot be
// interrupted (run_blocking) holds the shield until it returns.
//
// A cancellation of the awaiting task that arrives during the shield is not
// lost: the task stays cancelled, and its first await after the shield
// throws Cancelled. Shields nest; an inner shield is bounded by its own limit,
// and an outer one waits for it.
//
// Like every await, awaiting a shield in a task that is already cancelled
// throws at once; clean-up after a cancellation goes through with_cleanup.
template <class T>
Awaitable<T> shielded(Awaitable<T> body, Duration limit) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::ShieldState<T>>(executor);
  asio::co_spawn(executor, detail::store_result(std::move(body), state->result),
                 asio::bind_cancellation_slot(state->signal.slot(), detail::ShieldDone{state}));
  state->start_deadline(limit);
  co_await detail::await_shield(state);
  if constexpr (!std::is_void_v<T>) co_return std::move(*state->result);
}

// Awaits `body`, then, however it ended (a value, a failure, or a
// cancellation of the awaiting task), runs `cleanup` shielded and bounded by
// `limit`, and gives the outcome of `body`. This is the one way for a task to
// await clean-up (a goodbye, a flush, a close) after it was cancelled:
//
//   co_await rt::with_cleanup(serve(connection), close_in_order(connection), 5s);
//
// The clean-up runs whenever with_cleanup itself got to run (a task
// cancelled before it started runs neither). When the body returned,
// a failure of the clean-up (TimeoutError when it overran `limit`) is raised;
// when the body failed or was cancelled, that outcome is raised and a failing
// clean-up is logged. A cancellation that arrives during the clean-up stays
// pending for the awaiting task (see shielded).
template <class T>
Awaitable<T> with_cleanup(Awaitable<T> body, Awaitable<void> cleanup, Duration limit) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      value.emplace(true);
    } else {
      value.emplace(co_await std::move(body));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // After a cancellation every await would throw at once; the shield below is
  // deaf to it, and the flag is restored as soon as it is over.
  const bool previous = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr cleanup_failure;
  try {
    co_await shielded(std::move(cleanup), limit);
  } catch (...) {
    cleanup_failure = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(previous);
  if (failure) {
    if (cleanup_failure) detail::report_cleanup_failure(failure, cleanup_failure);
    std::rethrow_exception(failure);
  }
  if (cleanup_failure) std::rethrow_exception(cleanup_failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace zn::rt
