// The process-wide pool of CPU threads for data-parallel loops, the loop
// that spreads over it (`parallel_for`), and the count of CPUs this process
// may use, from which every pool of the program is sized.
//
// Contract:
//  0. `usable_cpus()` is the number of CPUs the process may run on: its
//     affinity mask (which `taskset` or a container's cpuset narrows),
//     lowered to the CPU bandwidth quota of its cgroup where one is set
//     (rounded up), never the machine's count alone. Read once, on the
//     first call; thread-safe.
//  1. One pool per process, shared by every caller: `cpu_pool_helpers()`
//     threads (one fewer than the usable CPUs, the caller being the last
//     one; at least one, at most seven). Its threads start on first use and idle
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
#include <optional>
#include <string_view>

#include "runtime/loop.hpp"

namespace zn::rt {

// CPUs the process may use (see the contract), at least 1.
unsigned usable_cpus();
// The same, read afresh: the affinity mask of the calling thread and the
// cgroup files as they are now.
unsigned read_usable_cpus();
// The whole CPUs a cgroup bandwidth limit allows, rounded up: `quota` and
// `period` as cgroup v2's "cpu.max" writes them ("max 100000", "150000
// 100000") or cgroup v1's cfs files hold them ("-1" for no quota). Nothing
// when there is no limit or the text is not one.
std::optional<unsigned> cpu_quota_cores(std::string_view cpu_max);

// Helper threads of the shared pool.
unsigned cpu_pool_helpers();
// The shared pool itself (started on first use).
ThreadPool& cpu_pool();

// Calls body(i) for every i below n (see the contract). Below `serial_below`
// items the loop stays on the calling thread: handing out a handful of small
// items costs more than it gains.
void parallel_for(size_t n, const std::function<void(size_t)>& body, size_t serial_below = 32);

}  // namespace zn::rt
