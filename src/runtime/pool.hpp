// The process-wide pool of CPU threads for data-parallel loops, and the loop
// that spreads over it (`parallel_for`).
//
// Contract:
//  1. One pool per process, shared by every caller: `cpu_pool_helpers()`
//     threads (one fewer than the cores, the caller being the last one; at
//     least one, at most seven). Its threads start on first use and idle
//     otherwise; they live until the process ends.
//  2. `parallel_for` runs on the calling thread and borrows pool threads as
//     helpers. The caller takes part in the work and waits only for helpers
//     that have actually started, so a busy pool delays a loop but never
//     stalls it, and a loop may be started from a pool thread, or from inside
//     another loop's body, without deadlock.
//  3. Indices are handed out in increasing order from a shared counter; each
//     index runs exactly once. When `parallel_for` returns, every call of the
//     body has returned.
//  4. The body must not throw (catch inside it and record the failure), and
//     must be safe to call from several threads at once.
//  5. Work here is CPU-bound and synchronous. It is not the event loop's
//     blocking pool (loop.hpp), which carries blocking calls awaited by
//     coroutines; an event-loop thread that calls `parallel_for` is busy
//     until it returns.
#pragma once

#include <cstddef>
#include <functional>

#include "runtime/loop.hpp"

namespace zn::rt {

// Helper threads of the shared pool.
unsigned cpu_pool_helpers();
// The shared pool itself (started on first use).
ThreadPool& cpu_pool();

// Calls body(i) for every i below n (see the contract). Below `serial_below`
// items the loop stays on the calling thread: handing out a handful of small
// items costs more than it gains.
void parallel_for(size_t n, const std::function<void(size_t)>& body, size_t serial_below = 32);

}  // namespace zn::rt
