/*
 * Suspends the calling coroutine on a steady timer in its own frame, and reports an aborted wait
 * as Cancelled, other errors as std::system_error.
 */
#include "runtime/timers.hpp"

#include <asio/redirect_error.hpp>

namespace zn::rt {

Awaitable<void> yield_to_loop() { co_await sleep(Duration::zero()); }

Awaitable<void> sleep(Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw Cancelled();
  if (ec) throw std::system_error(ec);
}

}  // namespace zn::rt
