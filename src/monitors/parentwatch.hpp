// The parent-process watcher: lets a process end itself once the process that
// launched it (an editor, an agent) has gone. One task on the owner's event
// loop watches a process id and, when that process no longer exists, logs
// "Parent process %d has exited" and calls a callback, once per start.
//
// How the process is watched: where the kernel offers a process descriptor
// (pidfd_open), the task sleeps until the kernel reports the exit, with no
// polling at all, and a process id taken over by a new process after the
// parent exited cannot be mistaken for the parent. Elsewhere, and for ids
// that name no single process (0, negative ids address process groups), the
// task probes with the null signal every check_interval seconds: a process
// that exists but belongs to another user (EPERM) counts as alive, and an id
// reused by a new process counts as alive too.
//
// Lifecycle (the flag `running` and the task):
//   Idle     (not running, no task)     --start()-->  Watching
//   Watching (running, live task)       --exit seen--> Ended (running, task done)
//   Watching                            --stop()-->   Idle
//   Ended                               --stop()-->   Idle; start() does nothing while Ended
//   A callback that throws ends the task with that failure; the next stop()
//   raises it (the watcher is then not running and keeps the failed task, so
//   every further stop() raises it again, and start() begins anew).
// Every stop() that completes logs "Stopped watching parent process".
//
// Threads: every member runs on the event loop's thread, the callback too
// (synchronously, inside the task). The task holds what it uses, so
// destroying a watcher (on the loop thread) only cancels it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

#include "runtime/async.hpp"

namespace zn {

class ParentProcessWatcher {
 public:
  explicit ParentProcessWatcher(pid_t parent_pid, std::function<void()> on_exit = {}, double check_interval = 1.0);
  ~ParentProcessWatcher();
  ParentProcessWatcher(const ParentProcessWatcher&) = delete;
  ParentProcessWatcher& operator=(const ParentProcessWatcher&) = delete;

  // Whether the watched process exists, asked afresh.
  bool is_parent_alive() const;
  // The null-signal probe: true when kill(pid, 0) succeeds or fails with a
  // permission error, false otherwise. Never raises.
  static bool _check_process_unix(pid_t pid);

  // Starts the watch task (completes without suspending); does nothing while
  // running or ended.
  rt::Awaitable<void> start();
  // Ends the task and waits for it; raises the callback's failure if it ended
  // with one (see above).
  rt::Awaitable<void> stop();
  // Returns once the process is found gone, or at once when the watcher is
  // not running, or after the pause in which stop() was called. Calls
  // nothing and logs nothing; a cancellation of the waiting task is passed on.
  rt::Awaitable<void> wait_for_parent_exit();

  pid_t parent_pid() const;
  double check_interval() const;
  bool is_running() const;
  // Whether the running watch waits on a process descriptor (else it polls).
  bool uses_process_descriptor() const;

  // Test-only: switches the process-descriptor wait off (or on again) for
  // watchers started afterwards, to exercise the polling path.
  static void set_process_descriptor_enabled_for_testing(bool enabled);

 private:
  struct State;
  static rt::Awaitable<void> _watch_loop(std::shared_ptr<State> state);

  const std::shared_ptr<State> state_;
};

// Constructs a watcher and starts it.
rt::Awaitable<std::unique_ptr<ParentProcessWatcher>> watch_parent_process(pid_t parent_pid,
                                                                          std::function<void()> on_exit,
                                                                          double check_interval = 1.0);

}  // namespace zn
