/*
 * Spawns coroutines as tasks on a Loop and checks how they end, with a value, a failure or a
 * cancellation, and what join(), result(), done() and cancelled() then report. In the cancel tests
 * cancel() only asks for the end; join() returns once the clean-up has run. Events and flags are
 * passed by reference to show where a coroutine stopped, so they are declared ahead of the tasks
 * that use them. Waiting on several tasks, and the log entry for a failure nobody fetched, come
 * last.
 */
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include "kit/log.hpp"
#include "runtime/loop.hpp"
#include "runtime/probes.hpp"
#include "runtime/timers.hpp"

namespace zn::rt {
namespace {

using namespace std::chrono_literals;
using testing::Sentinel;

Awaitable<int> answer() { co_return 42; }

// Suspends once before throwing, so the failure arises on a later turn and not on the task's first
// step.
Awaitable<int> fail(const char* message) {
  co_await sleep(0ms);
  throw std::runtime_error(message);
}

Awaitable<void> wait_on(Event& event, bool& unwound, bool& caught) {
  Sentinel s{&unwound};
  try {
    co_await event.wait();
  } catch (const Cancelled&) {
    caught = true;
    // Rethrowing is what lets the task end as cancelled; a body that swallows the exception ends
    // with a value instead.
    throw;
  }
}

TEST(TaskTest, JoinReturnsValueAndRethrowsFailure) {
  Loop loop;
  int value = loop.run_until_complete([]() -> Awaitable<int> {
    Task<int> ok = spawn(co_await asio::this_coro::executor, answer());
    co_return co_await ok.join();
  }());
  EXPECT_EQ(value, 42);

  Task<int> bad = loop.spawn(fail("boom"));
  try {
    loop.run_until_complete(bad.join());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_TRUE(bad.done());
  EXPECT_FALSE(bad.cancelled());
  // The outcome stays with the task: result() throws even after join() has delivered the failure.
  EXPECT_THROW(bad.result(), std::runtime_error);
}

TEST(TaskTest, StartsOnALaterTurnNotInsideSpawn) {
  Loop loop;
  loop.run_until_complete([]() -> Awaitable<void> {
    bool ran = false;
    auto body = [](bool& flag) -> Awaitable<void> {
      flag = true;
      co_return;
    };
    Task<void> t = spawn(co_await asio::this_coro::executor, body(ran));
    // This coroutine has not suspended since spawn(), so the loop's thread had no chance to run
    // the body; a true flag would mean spawn() ran it directly.
    EXPECT_FALSE(ran);
    co_await t.join();
    EXPECT_TRUE(ran);
  }());
}

TEST(TaskTest, CancelRunsCleanUpAndJoinRaisesCancelled) {
  Loop loop;
  Event never;
  bool unwound = false, caught = false;
  Task<void> t = loop.spawn(wait_on(never, unwound, caught));
  loop.run_until_complete([](Task<void> t) -> Awaitable<void> {
    co_await sleep(0ms);  // let it reach its wait
    t.cancel();
    // The task needs the loop's thread to unwind, and this coroutine still holds it, so done()
    // turns true only during the join.
    EXPECT_FALSE(t.done());
    EXPECT_THROW(co_await t.join(), Cancelled);
  }(t));
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(caught);
  EXPECT_TRUE(t.cancelled());
  EXPECT_THROW(t.result(), Cancelled);
  t.cancel();  // no effect once done
  EXPECT_TRUE(t.cancelled());
}

TEST(TaskTest, CancelBeforeStartNeverRunsTheBody) {
  Loop loop;
  bool ran = false;
  auto body = [](bool& flag) -> Awaitable<void> {
    flag = true;
    co_return;
  };
  Task<void> t = loop.spawn(body(ran));
  // The loop has not run since the spawn, so the task is cancelled before its first turn. Its join
  // still completes, with Cancelled.
  t.cancel();
  EXPECT_THROW(loop.run_until_complete(t.join()), Cancelled);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(t.cancelled());
}

TEST(TaskTest, TaskMaySuppressItsCancellation) {
  Loop loop;
  auto body = []() -> Awaitable<int> {
    try {
      // Long enough that only the cancellation can end it within the test.
      co_await sleep(1h);
    } catch (const Cancelled&) {
      co_return 7;
    }
    co_return 0;
  };
  Task<int> t = loop.spawn(body());
  int value = loop.run_until_complete([](Task<int> t) -> Awaitable<int> {
    co_await sleep(0ms);
    t.cancel();
    co_return co_await t.join();
  }(t));
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(t.cancelled());
}

// An I/O operation aborted by someone else (its timer or socket closed) is a
// failure of the task, not a cancellation.
TEST(TaskTest, AbortedOperationWithoutCancelIsAFailure) {
  Loop loop;
  asio::steady_timer timer(loop.executor(), 1h);
  auto body = [](asio::steady_timer& timer) -> Awaitable<void> { co_await timer.async_wait(asio::use_awaitable); };
  Task<void> t = loop.spawn(body(timer));
  loop.run_until_complete([](asio::steady_timer& timer, Task<void> t) -> Awaitable<void> {
    co_await sleep(0ms);
    // Aborts the wait without t.cancel(), so the task fails with the timer's own
    // std::system_error.
    timer.cancel();
    try {
      co_await t.join();
      ADD_FAILURE();
    } catch (const Cancelled&) {
      ADD_FAILURE() << "reported as cancelled";
    } catch (const std::system_error& e) {
      // The error by itself does look like a cancellation; what sets this case apart is that
      // nobody asked the task to cancel.
      EXPECT_TRUE(is_cancellation(e));
    }
  }(timer, t));
  EXPECT_FALSE(t.cancelled());
}

// Cancelling a task that awaits another cancels that one too, and the outer
// sees Cancelled only after the inner's clean-up is over.
TEST(TaskTest, CancellingTheJoinerCancelsTheJoined) {
  Loop loop;
  Event never;
  bool inner_unwound = false, inner_caught = false;
  bool inner_unwound_when_outer_resumed = false;
  Task<void> inner = loop.spawn(wait_on(never, inner_unwound, inner_caught));
  auto outer_body = [](Task<void> inner, bool& inner_unwound, bool& seen) -> Awaitable<void> {
    try {
      co_await inner.join();
    } catch (const Cancelled&) {
      // Copied at the moment the outer resumes. Looking at the inner's flag only at the end of the
      // test would also pass if the inner had unwound later.
      seen = inner_unwound;
      throw;
    }
  };
  Task<void> outer = loop.spawn(outer_body(inner, inner_unwound, inner_unwound_when_outer_resumed));
  loop.run_until_complete([](Task<void> outer) -> Awaitable<void> {
    co_await sleep(0ms);
    outer.cancel();
    EXPECT_THROW(co_await outer.join(), Cancelled);
  }(outer));
  EXPECT_TRUE(inner.cancelled());
  EXPECT_TRUE(outer.cancelled());
  EXPECT_TRUE(inner_unwound_when_outer_resumed);
}

TEST(TaskTest, WaitFirstCompleted) {
  Loop loop;
  Event a, b;
  auto waiter = [](Event& e, int v) -> Awaitable<int> {
    co_await e.wait();
    co_return v;
  };
  Task<int> ta = loop.spawn(waiter(a, 1));
  Task<int> tb = loop.spawn(waiter(b, 2));
  size_t first = loop.run_until_complete([](Event& b, Task<int> ta, Task<int> tb) -> Awaitable<size_t> {
    co_await sleep(0ms);
    b.set();
    // A named vector: GCC 12 miscompiles a braced list inside co_await.
    std::vector<TaskHandle> both{ta, tb};
    co_return co_await wait_first_completed(both);
  }(b, ta, tb));
  // The index of `tb` in the vector, not the value 2 that it returns.
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(tb.result(), 2);
  // The wait does not cancel the tasks that lost; `ta` is still waiting for its event.
  EXPECT_FALSE(ta.done());
  // Already done: returns at once with the lowest done index.
  a.set();
  EXPECT_EQ(loop.run_until_complete(ta.join()), 1);
  EXPECT_EQ(loop.run_until_complete(wait_first_completed({ta, tb})), 0u);
  // With no task that could ever complete, an empty list is refused instead of waited on.
  EXPECT_THROW(loop.run_until_complete(wait_first_completed({})), std::invalid_argument);
}

TEST(TaskTest, CancelledWaitFirstLeavesTasksRunning) {
  Loop loop;
  Event never;
  bool unwound = false, caught = false;
  Task<void> t = loop.spawn(wait_on(never, unwound, caught));
  Task<size_t> w = loop.spawn(wait_first_completed({t}));
  loop.run_until_complete([](Task<size_t> w) -> Awaitable<void> {
    co_await sleep(0ms);
    w.cancel();
    EXPECT_THROW(co_await w.join(), Cancelled);
  }(w));
  // Unlike a cancelled join(), a cancelled wait does not pass the cancellation on to the tasks it
  // watches.
  EXPECT_FALSE(t.done());
  // `never` is destroyed before the loop, so the task must be finished here and not left waiting
  // on it.
  t.cancel();
  EXPECT_THROW(loop.run_until_complete(t.join()), Cancelled);
}

TEST(TaskTest, UnretrievedFailureIsLogged) {
  zn::log::ScopedCapture capture;
  {
    // The scope drops the task handle and the loop before the log is read; until then the failure
    // could still be fetched.
    Loop loop;
    Task<int> t = loop.spawn(fail("lost"));
    // Waits for the end without taking the outcome: a join() here would rethrow the failure and so
    // retrieve it.
    loop.run_until_complete(wait_first_completed({t}));
  }
  auto messages = capture.messages(zn::log::ERROR);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Task exception was never retrieved: lost");
}

}  // namespace
}  // namespace zn::rt
