// The one periodic task each loop-side watcher (the git HEAD watcher, the
// parent-process watcher) runs, and its stop. Loop thread only.
#pragma once

#include <stdexcept>
#include <string>

#include "runtime/async.hpp"

namespace zn::monitors_detail {

// Starts `body` as a task on the loop of the calling thread.
inline rt::Task<void> spawn_watch_task(rt::Awaitable<void> body, const char* owner) {
  rt::Loop* loop = rt::Loop::current();
  if (loop == nullptr) throw std::logic_error(std::string(owner) + ": start outside a running loop");
  return loop->spawn(std::move(body));
}

// Cancels `task` and waits for its end. A cancellation is the end that was
// asked for; any other failure the task ended with is raised, and the task
// is then left in place (a later stop raises it again); otherwise the handle
// is emptied.
inline rt::Awaitable<void> end_watch_task(rt::Task<void>& task) {
  if (!task.valid()) co_return;
  rt::Task<void> running = task;
  running.cancel();
  try {
    co_await running.join();
  } catch (const rt::Cancelled&) {
  }
  task = {};
}

}  // namespace zn::monitors_detail
