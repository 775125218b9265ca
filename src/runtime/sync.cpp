#include "runtime/sync.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <stdexcept>

#include "runtime/cancel.hpp"

namespace zn::rt::detail {

WaitQueue::~WaitQueue() {
  // Dropping a continuation destroys its coroutine (Asio posts the frame's
  // destruction to its executor). Mark first, so a late cancellation signal
  // finds nothing to do and never touches this queue.
  for (auto& w : waiters_) {
    w->queued = false;
    w->resume = nullptr;
  }
}

template <class Handler>
void WaitQueue::enqueue(Handler handler, bool cancellable) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto executor = asio::get_associated_executor(handler);
  auto shared = std::make_shared<Handler>(std::move(handler));
  auto waiter = std::make_shared<Waiter>();
  waiter->resume = [shared, executor](std::exception_ptr error) {
    asio::post(executor, [shared, error]() { (*shared)(error); });
  };
  waiters_.push_back(waiter);
  if (cancellable && slot.is_connected()) {
    // Runs inside the canceller's emit(). The continuation's completion clears
    // the slot, which destroys this handler; until then a second signal finds
    // the waiter no longer queued.
    slot.assign([this, waiter](asio::cancellation_type) { cancel(waiter); });
  }
}

void WaitQueue::cancel(const std::shared_ptr<Waiter>& waiter) {
  if (!waiter->queued) return;
  waiter->queued = false;
  waiters_.remove(waiter);
  auto resume = std::move(waiter->resume);
  resume(std::make_exception_ptr(Cancelled()));
}

Awaitable<void> WaitQueue::wait(bool cancellable) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      [this, cancellable](auto handler) { enqueue(std::move(handler), cancellable); }, asio::use_awaitable);
}

bool WaitQueue::wake_one() {
  if (waiters_.empty()) return false;
  std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->queued = false;
  auto resume = std::move(waiter->resume);
  resume(nullptr);
  return true;
}

void WaitQueue::wake_all() {
  while (wake_one()) {
  }
}

}  // namespace zn::rt::detail

namespace zn::rt {

void Event::set() {
  set_ = true;
  waiters_.wake_all();
}

Awaitable<void> Event::wait() {
  if (set_) co_return;
  co_await waiters_.wait();
}

Awaitable<void> Mutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  // Ownership is handed over by unlock(): locked_ stays true throughout.
  co_await waiters_.wait();
}

bool Mutex::try_lock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void Mutex::unlock() {
  if (!locked_) throw std::logic_error("unlock of a Mutex that is not locked");
  if (!waiters_.wake_one()) locked_ = false;
}

Awaitable<Mutex::Guard> Mutex::scoped_lock() {
  co_await lock();
  co_return Guard(this);
}

}  // namespace zn::rt
