// How a task's cancellation and a time limit show up as exceptions.
//
// Cancellation is delivered inside a task at the point where it is suspended.
// The runtime's own primitives (Event, Mutex, sleep, run_blocking, Task::join)
// throw Cancelled; an Asio I/O operation throws asio::system_error with
// asio::error::operation_aborted. Cancelled derives from that same error, so
// is_cancellation() recognises both, and a handler that catches broad
// exception types inside a task must let a cancellation through:
//
//   catch (const std::exception& e) {
//     if (rt::is_cancellation(e)) throw;
//     log...
//   }
//
// Outside a task, awaiting it (Task::join) tells the two apart: a task that was
// cancelled raises Cancelled, one that failed raises its own exception.
#pragma once

#include <exception>
#include <stdexcept>
#include <system_error>

namespace zn::rt {

class Cancelled : public std::system_error {
 public:
  Cancelled();
};

// Raised by wait_for when the time limit passes first.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("timed out") {}
};

// True for Cancelled and for any std::system_error carrying operation_aborted.
bool is_cancellation(const std::exception& e);
bool is_cancellation(const std::exception_ptr& e);

}  // namespace zn::rt
