// Coroutine synchronisation on the event loop: an event with many waiters and
// a FIFO mutex that may be held across co_await.
//
// Threads: every member is for the loop thread only (the objects hold no
// lock). From another thread, reach them through Loop::post or Loop::call.
// Lifetime: an Event or Mutex must outlive every coroutine waiting on it, and
// must be destroyed before its loop.
// Waking never resumes a waiter inside the call that wakes it: resumption is
// posted to the waiter's executor, so set() and unlock() return first.
#pragma once

#include <asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <list>
#include <memory>

namespace zn::rt {

template <class T = void>
using Awaitable = asio::awaitable<T>;

namespace detail {

// The queue of coroutines suspended in wait(). A waiter that is cancelled
// while queued leaves the queue and its wait() throws Cancelled; a waiter
// queued with `cancellable` false is deaf to cancellation and leaves only when
// woken (the runtime's shields wait that way).
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  // Waiters still queued are dropped: their coroutines are destroyed, not resumed.
  ~WaitQueue();

  Awaitable<void> wait(bool cancellable = true);
  // Resumes the oldest waiter; false when there is none.
  bool wake_one();
  void wake_all();
  bool empty() const { return waiters_.empty(); }

  struct Waiter {
    std::function<void(std::exception_ptr)> resume;  // posts the continuation
    bool queued = true;
  };

 private:
  template <class Handler>
  void enqueue(Handler handler, bool cancellable);
  void cancel(const std::shared_ptr<Waiter>& waiter);

  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace detail

// A flag coroutines can wait for. set() wakes every waiter; a waiter woken by
// set() returns even if clear() follows before it runs.
class Event {
 public:
  void set();
  void clear() { set_ = false; }
  bool is_set() const { return set_; }
  // Returns at once when set; else suspends until set(). Throws Cancelled when
  // the waiting task is cancelled.
  Awaitable<void> wait();

 private:
  bool set_ = false;
  detail::WaitQueue waiters_;
};

// A mutual-exclusion lock for coroutines, handed over in strict arrival order
// (unlock passes ownership to the oldest waiter; nobody can barge in between).
// Not reentrant: a holder that locks again waits for itself forever.
class Mutex {
 public:
  class Guard;

  // Throws Cancelled when the task is cancelled while queued (the lock is
  // then not held).
  Awaitable<void> lock();
  bool try_lock();
  // Throws std::logic_error when not locked.
  void unlock();
  bool locked() const { return locked_; }

  // lock(), returning a guard that unlocks when it goes out of scope:
  //   auto guard = co_await mutex.scoped_lock();
  Awaitable<Guard> scoped_lock();

 private:
  bool locked_ = false;
  detail::WaitQueue waiters_;
};

class Mutex::Guard {
 public:
  Guard() = default;
  explicit Guard(Mutex* mutex) : mutex_(mutex) {}
  Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  ~Guard() { unlock(); }
  // Releases early; idempotent.
  void unlock() {
    if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
  }
  bool owns_lock() const { return mutex_ != nullptr; }

 private:
  Mutex* mutex_ = nullptr;
};

}  // namespace zn::rt
