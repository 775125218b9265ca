// The async runtime in one include: the vocabulary every service uses.
//
//   Loop           the event loop (loop.hpp): run_until_complete, start/stop,
//                  post and call from other threads, the blocking pool
//   Task<T>        spawned coroutines (task.hpp): cancel, join, result,
//                  wait_first_completed
//   Event, Mutex   coroutine synchronisation (sync.hpp)
//   sleep,wait_for time (timers.hpp)
//   run_blocking   blocking work on a thread pool (loop.hpp)
//   Cancelled, TimeoutError, is_cancellation (cancel.hpp)
//
// Coroutines are asio::awaitable<T> (alias rt::Awaitable<T>) and may co_await
// any Asio operation with asio::use_awaitable.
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
