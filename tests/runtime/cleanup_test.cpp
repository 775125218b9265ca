// Awaiting clean-up after a cancellation: shielded steps, with_cleanup, and
// the primitives that keep their results when a task turned
// throw_if_cancelled off.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "kit/log.hpp"
#include "runtime/async.hpp"
#include "runtime/probes.hpp"

namespace zn::rt {
namespace {

using namespace std::chrono_literals;
using testing::hang;

// Returns 9 even when cancelled.
Awaitable<int> stubborn(Event& never) {
  try {
    co_await never.wait();
  } catch (const Cancelled&) {
  }
  // No await stands between the catch and this return: cancellation is sticky, so another await
  // here could throw and lose the 9.
  co_return 9;
}

// Suspends in two different ways, on an event and then on blocking work, so a shield around it has
// to hold across both. The returned value shows the caller that the second step was reached.
Awaitable<int> after_gate_then_blocking(Event& gate, int value) {
  co_await gate.wait();
  // Named before the co_await, not written inside it (see runtime/async.hpp on GCC 12).
  auto work = [value] { return value; };
  co_return co_await run_blocking(std::move(work));
}

TEST(CleanupTest, CancellationIsStickySoCleanUpGoesThroughWithCleanup) {
  Loop loop;
  Event never;

  // Catching the cancellation does not end it: the next await throws too.
  bool caught = false, thrown_again = false;
  // The state comes in as parameters, not captures: a coroutine frame keeps its parameters, while
  // captures stay in the closure object, which would then have to outlive the task.
  auto naive = [](Event& never, bool& caught, bool& thrown_again) -> Awaitable<void> {
    try {
      co_await never.wait();
    } catch (const Cancelled&) {
      caught = true;
    }
    // This second try follows the handler because C++ allows no co_await inside a catch block.
    try {
      co_await sleep(0ms);
    } catch (const std::exception& e) {
      thrown_again = is_cancellation(e);
      // Rethrown so that the task ends as cancelled; if it were swallowed here, the join of this
      // task below would return normally.
      throw;
    }
  };
  Task<void> a = loop.spawn(naive(never, caught, thrown_again));

  // with_cleanup runs awaiting clean-up (a timer, blocking work) all the same.
  bool unwound = false;
  std::vector<std::string> steps;
  auto cleanup = [](std::vector<std::string>& steps) -> Awaitable<void> {
    co_await sleep(0ms);
    steps.push_back("slept");
    auto work = [] { return 42; };
    const int v = co_await run_blocking(std::move(work));
    steps.push_back("blocking " + std::to_string(v));
  };
  // The limit bounds the clean-up. An hour keeps it out of play, so only the cancellation ends
  // anything here.
  Task<void> b = loop.spawn(with_cleanup(hang(never, unwound), cleanup(steps), 1h));

  loop.run_until_complete([](Task<void> a, Task<void> b) -> Awaitable<void> {
    // Lets both tasks reach their wait on `never`. Cancelled earlier, they might not have entered
    // their bodies, and `caught` and `unwound` could stay false.
    co_await sleep(0ms);
    a.cancel();
    b.cancel();
    EXPECT_THROW(co_await a.join(), Cancelled);
    EXPECT_THROW(co_await b.join(), Cancelled);
  }(a, b));
  EXPECT_TRUE(caught);
  EXPECT_TRUE(thrown_again);
  EXPECT_TRUE(unwound);
  EXPECT_EQ(steps, (std::vector<std::string>{"slept", "blocking 42"}));
  // A clean-up that succeeds does not turn the cancelled task into a finished one.
  EXPECT_TRUE(b.cancelled());
}

enum class Work { kReturns, kFails, kCancelled };
enum class CleanUp { kRuns, kFails, kOverruns };

Awaitable<int> work_of(Work kind, Event& never) {
  co_await sleep(0ms);
  if (kind == Work::kFails) throw std::runtime_error("work");
  // `never` is not set by any case, so only the cancel gets the work out of this wait and the 5
  // below is not reached.
  if (kind == Work::kCancelled) co_await never.wait();
  co_return 5;
}

Awaitable<void> cleanup_of(CleanUp kind, Event& never, bool& started) {
  // Set before the first await, so it also records a clean-up that fails or is cut short later.
  started = true;
  co_await sleep(0ms);
  if (kind == CleanUp::kFails) throw std::logic_error("cleanup");
  if (kind == CleanUp::kOverruns) co_await never.wait();
}

// Turns each way a task can end into text, so that one table column can hold them all. The
// std::exception handler has to stay last: handlers are tried in order, and it would take every
// type derived from it.
Awaitable<std::string> outcome_of(Task<int> t) {
  try {
    const int v = co_await t.join();
    co_return "value " + std::to_string(v);
  } catch (const Cancelled&) {
    co_return "cancelled";
  } catch (const TimeoutError&) {
    co_return "timed out";
  } catch (const std::exception& e) {
    co_return std::string("failed: ") + e.what();
  }
}

// The table's rule: a clean-up's own failure becomes the outcome only if the work returned
// normally. If the work failed or was cancelled, that outcome stands and the clean-up's failure
// goes to the error log. So kReturns with kFails gives "failed: cleanup" and no log line, while
// kFails with kFails gives "failed: work" and one line.
TEST(CleanupTest, WithCleanupOutcomes) {
  struct Case {
    Work work;
    CleanUp cleanup;
    std::string outcome;
    std::string logged;  // error line, if any
  };
  const Case cases[] = {
      {Work::kReturns, CleanUp::kRuns, "value 5", ""},
      {Work::kFails, CleanUp::kRuns, "failed: work", ""},
      {Work::kCancelled, CleanUp::kRuns, "cancelled", ""},
      {Work::kReturns, CleanUp::kFails, "failed: cleanup", ""},
      {Work::kReturns, CleanUp::kOverruns, "timed out", ""},
      {Work::kFails, CleanUp::kFails, "failed: work", "Clean-up after a failure (work) failed: cleanup"},
      {Work::kCancelled, CleanUp::kOverruns, "cancelled", "Clean-up after a cancellation failed: timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome + " / " + c.logged);
    zn::log::ScopedCapture capture;
    Loop loop;
    Event never;
    bool started = false;
    // The 20ms cut off the kOverruns clean-up; the other kinds need only a zero sleep and end well
    // before.
    Task<int> t = loop.spawn(with_cleanup(work_of(c.work, never), cleanup_of(c.cleanup, never, started), 20ms));
    const std::string outcome = loop.run_until_complete([](Task<int> t, bool cancel) -> Awaitable<std::string> {
      co_await sleep(0ms);
      // The cancel may find the work in its zero sleep or already waiting on `never`. Both awaits
      // throw, so the outcome is the same.
      if (cancel) t.cancel();
      co_return co_await outcome_of(t);
    }(t, c.work == Work::kCancelled));
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_TRUE(started);
    const auto errors = capture.messages(zn::log::ERROR);
    if (c.logged.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{c.logged});
    }
  }
}

// A shielded step outlives a cancellation that arrives while it runs, and
// the cancellation is delivered at the task's first await after it.
TEST(CleanupTest, ShieldedStepFinishesThenTheCancellationLands) {
  Loop loop;
  Event gate;
  int got = 0;
  bool thrown_after = false;
  auto body = [](Event& gate, int& got, bool& thrown_after) -> Awaitable<void> {
    got = co_await shielded(after_gate_then_blocking(gate, 7), 1h);
    try {
      co_await sleep(0ms);
    } catch (const std::exception& e) {
      thrown_after = is_cancellation(e);
      throw;
    }
  };
  Task<void> t = loop.spawn(body(gate, got, thrown_after));
  loop.run_until_complete([](Task<void> t, Event& gate) -> Awaitable<void> {
    co_await sleep(0ms);
    t.cancel();
    // Gives the cancellation a turn to get through. Without it, the check below would hold even if
    // the shield did nothing.
    co_await sleep(0ms);
    EXPECT_FALSE(t.done());  // the shield holds
    // From here the step runs on: the gate wait ends, the blocking work returns 7, `got` becomes
    // 7, and the sleep after the shield throws.
    gate.set();
    EXPECT_THROW(co_await t.join(), Cancelled);
  }(t, gate));
  EXPECT_EQ(got, 7);
  EXPECT_TRUE(thrown_after);
  EXPECT_TRUE(t.cancelled());
}

// Inside a shield, awaits work however often the task is cancelled; an
// inner shield is bounded by its own limit.
TEST(CleanupTest, NestedShields) {
  Loop loop;
  Event gate, never;
  bool inner_unwound = false, inner_timed_out = false;
  int got = 0;
  // Traced: the first shield gives v = 1, the second is cut at 10ms and its TimeoutError is caught
  // here, so the result is 2.
  auto outer = [](Event& gate, Event& never, bool& inner_unwound, bool& inner_timed_out) -> Awaitable<int> {
    const int v = co_await shielded(after_gate_then_blocking(gate, 1), 1h);
    // Outside the inner shields but inside the caller's, so it completes although the task has
    // been cancelled twice.
    co_await sleep(0ms);
    try {
      co_await shielded(hang(never, inner_unwound), 10ms);
    } catch (const TimeoutError&) {
      inner_timed_out = true;
    }
    co_return v + 1;
  };
  auto body = [](Awaitable<int> outer, int& got) -> Awaitable<void> {
    got = co_await shielded(std::move(outer), 1h);
    // The first await outside every shield, where the held-back cancellation lands. Without it the
    // body could end normally and the join would not throw.
    co_await sleep(0ms);
  };
  Task<void> t = loop.spawn(body(outer(gate, never, inner_unwound, inner_timed_out), got));
  loop.run_until_complete([](Task<void> t, Event& gate) -> Awaitable<void> {
    co_await sleep(0ms);
    t.cancel();
    t.cancel();  // twice: still nothing reaches the shields
    gate.set();
    EXPECT_THROW(co_await t.join(), Cancelled);
  }(t, gate));
  EXPECT_EQ(got, 2);
  EXPECT_TRUE(inner_timed_out);
  EXPECT_TRUE(inner_unwound);
}

TEST(CleanupTest, ShieldLimit) {
  Loop loop;
  Event never;
  bool unwound = false;
  loop.run_until_complete([](Event& never, bool& unwound) -> Awaitable<void> {
    try {
      co_await shielded(hang(never, unwound), 10ms);
      // Reached only if the shield returned instead of timing out.
      ADD_FAILURE();
    } catch (const TimeoutError&) {
      EXPECT_TRUE(unwound);  // the body's clean-up was over first
    }
    // A body that survives being cut short keeps its value.
    EXPECT_EQ(co_await shielded(stubborn(never), 10ms), 9);
    // A failure passes through.
    auto failing = []() -> Awaitable<void> {
      co_await sleep(0ms);
      throw std::out_of_range("nope");
    };
    EXPECT_THROW(co_await shielded(failing(), 1h), std::out_of_range);
  }(never, unwound));
}

// A task that turned throw_if_cancelled off gets the outcome of what it
// awaited, not a bare Cancelled.
TEST(CleanupTest, ThrowIfCancelledOffKeepsResults) {
  struct Case {
    const char* name;
    // A plain function pointer, so each entry must be a captureless lambda with this full
    // signature, including the parameters it leaves unused.
    Awaitable<int> (*await_it)(Loop& loop, Event& started, Event& never, std::shared_future<void> release);
  };
  const Case cases[] = {
      {"run_blocking",
       [](Loop& loop, Event& started, Event&, std::shared_future<void> release) -> Awaitable<int> {
         auto work = [&loop, &started, release] {
           // The work runs off the loop's thread, so it posts the set() to the loop instead of
           // touching the event itself.
           loop.post([&started] { started.set(); });
           // Holds the work until after the cancel, so the cancellation arrives while it is still
           // running.
           release.wait();
           return 9;
         };
         co_return co_await run_blocking(std::move(work));
       }},
      {"wait_for",
       [](Loop&, Event& started, Event& never, std::shared_future<void>) -> Awaitable<int> {
         started.set();
         co_return co_await wait_for(stubborn(never), 1h);
       }},
      {"join",
       [](Loop&, Event& started, Event& never, std::shared_future<void>) -> Awaitable<int> {
         // `never` stays unset, so the 9 can only come back if cancelling the outer task also
         // reaches this inner one.
         Task<int> inner = spawn(co_await asio::this_coro::executor, stubborn(never));
         started.set();
         co_return co_await inner.join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    Event started, never;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto body = [](const Case& c, Loop& loop, Event& started, Event& never,
                   std::shared_future<void> released) -> Awaitable<int> {
      // The setting belongs to the whole coroutine thread, so it also holds inside the case's
      // function awaited below.
      co_await asio::this_coro::throw_if_cancelled(false);
      co_return co_await c.await_it(loop, started, never, released);
    };
    Task<int> t = loop.spawn(body(c, loop, started, never, released));
    const int value =
        loop.run_until_complete([](Task<int> t, Event& started, std::promise<void>& release) -> Awaitable<int> {
          co_await started.wait();
          co_await sleep(0ms);
          // Must come before the release: in the other order the blocking work could finish first,
          // and its result would show nothing about cancellation.
          t.cancel();
          release.set_value();
          co_return co_await t.join();
        }(t, started, release));
    EXPECT_EQ(value, 9);
  }
}

}  // namespace
}  // namespace zn::rt
