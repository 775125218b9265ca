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
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "runtime/cancel.hpp"
#include "runtime/sync.hpp"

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

}  // namespace zn::rt
