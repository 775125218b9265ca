// The async runtime in one include: the vocabulary every service uses.
//
//   Loop           the event loop (loop.hpp): run_until_complete, start/stop,
//                  post and call from other threads, the blocking pool
//   Task<T>        spawned coroutines (task.hpp): cancel, join, result,
//                  wait_first_completed
//   with_cleanup,  awaiting clean-up after a cancellation, and steps out of
//   shielded       its reach, each bounded by a time limit (task.hpp)
//   Event, Mutex   coroutine synchronisation (sync.hpp)
//   sleep,wait_for time (timers.hpp)
//   run_blocking   blocking work on a thread pool (loop.hpp); its variant
//                  run_blocking_stoppable gives the work up when the caller
//                  is cancelled, raising the work's stop token
//   Cancelled, TimeoutError, is_cancellation (cancel.hpp)
//
// Coroutines are asio::awaitable<T> (alias rt::Awaitable<T>) and may co_await
// any Asio operation with asio::use_awaitable.
//
// Cancellation and clean-up (the contract orderly shutdown relies on):
//   1. Task::cancel() is delivered where the task is suspended, as Cancelled
//      (or an Asio operation_aborted error).
//   2. It is sticky: from then on every co_await in that task throws at once,
//      caught or not. A task cannot forget it was cancelled, and a catch-all
//      handler cannot keep a cancelled task looping.
//   3. Hence clean-up that awaits (a goodbye, a flush, a close) never follows
//      a caught cancellation. It is declared up front instead:
//        co_await rt::with_cleanup(serve(c), close_in_order(c), 5s);
//      The clean-up runs however the work ends, with a cancellation state of
//      its own, and within its time limit; then the work's outcome (Cancelled
//      included) goes on up.
//   4. rt::shielded(step, limit) runs one step out of reach of the task's
//      cancellation (a commit that must not be cut in half). It must be
//      entered before the cancellation; one that arrives during the step
//      lands at the task's first await after it. Shields nest; each is
//      bounded by its own limit: at the limit the step is cancelled, awaited
//      to its end, and TimeoutError is raised.
//   5. Clean-up that needs no await (closing a descriptor, starting a
//      connection's close) belongs in destructors and runs in any case.
//   6. A coroutine that turned asio::this_coro::throw_if_cancelled off gets
//      the outcome of run_blocking, wait_for and Task::join as if no
//      cancellation had come; it then checks the cancellation state itself.
//
// Compiler trap (GCC 12): a temporary of aggregate or closure type with a
// non-trivial destructor inside a co_await expression is destroyed twice.
// Name such objects before the co_await:
//   co_await rt::run_blocking([path] { return read(path); });   // WRONG
//   auto work = [path] { return read(path); };
//   co_await rt::run_blocking(std::move(work));                  // right
// The same holds for braced aggregates (Options{...}) and braced lists
// (wait_first_completed({a, b}) does not even compile): build a named
// variable first.
#pragma once

#include "runtime/cancel.hpp"
#include "runtime/loop.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/timers.hpp"
