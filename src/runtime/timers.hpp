// Time on the event loop: sleeping, and bounding an awaitable by a time limit.
//
// Threads: call only from coroutines running on the loop.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>

#include "runtime/cancel.hpp"
#include "runtime/sync.hpp"

namespace zn::rt {

using Duration = std::chrono::steady_clock::duration;

// Suspends for `delay` (0 still yields to the loop once). Throws Cancelled
// when the task is cancelled meanwhile.
Awaitable<void> sleep(Duration delay);
// Lets the loop run what else is ready once, then goes on: between the
// steps of long work on the loop thread.
Awaitable<void> yield_to_loop();

namespace detail {

template <class T>
Awaitable<void> store_result(Awaitable<T> body, std::optional<T>& out) {
  out.emplace(co_await std::move(body));
}

inline Awaitable<void> store_result(Awaitable<void> body, std::optional<bool>& out) {
  co_await std::move(body);
  out.emplace(true);
}

}  // namespace detail

// Awaits `body` for at most `timeout`. When the time passes first, `body` is
// cancelled and awaited to its end (its clean-up runs), then TimeoutError is
// thrown; if `body` ends normally despite the cancellation, its value is
// returned. A failure of `body` is rethrown as is. A cancellation of the
// awaiting task cancels `body` too and throws Cancelled; with
// asio::this_coro::throw_if_cancelled(false) the outcome of `body` is
// delivered instead (its value if it returned one, else Cancelled).
template <class T>
Awaitable<T> wait_for(Awaitable<T> body, Duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout);
  // Filled by the body's coroutine; outlives it because the group below waits
  // for both operations to end.
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  // The group is built outside the co_await expression (see async.hpp on
  // temporaries in co_await with GCC 12).
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, detail::store_result(std::move(body), result), asio::experimental::deferred),
      timer.async_wait(asio::experimental::deferred));
  auto [order, body_error, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The group ends either way when the awaiting task is cancelled; tell it here.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  const bool cancelled = cancellation.cancelled() != asio::cancellation_type::none;
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  if (cancelled && throw_if_cancelled) throw Cancelled();
  if (body_error) {
    // The timer ran out (rather than being aborted by the awaiting task's
    // cancellation) and cut the body short.
    if (order[0] == 1 && !timer_error && is_cancellation(body_error)) throw TimeoutError();
    if (cancelled && is_cancellation(body_error)) throw Cancelled();
    std::rethrow_exception(body_error);
  }
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace zn::rt
