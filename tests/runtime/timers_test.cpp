#include "runtime/timers.hpp"

#include <gtest/gtest.h>

#include "runtime/loop.hpp"
#include "runtime/probes.hpp"
#include "runtime/task.hpp"

namespace zn::rt {
namespace {

using namespace std::chrono_literals;
using testing::hang;

Awaitable<int> value_after(Event& gate, int v) {
  co_await gate.wait();
  co_return v;
}

TEST(WaitForTest, ValueBeforeTheLimit) {
  Loop loop;
  Event gate;
  gate.set();
  EXPECT_EQ(loop.run_until_complete(wait_for(value_after(gate, 5), 10s)), 5);
  loop.run_until_complete(wait_for(sleep(0ms), 10s));
}

TEST(WaitForTest, TimeoutCancelsTheBodyFirst) {
  Loop loop;
  Event never;
  bool unwound = false;
  loop.run_until_complete([](Event& never, bool& unwound) -> Awaitable<void> {
    try {
      co_await wait_for(hang(never, unwound), 10ms);
      ADD_FAILURE();
    } catch (const TimeoutError& e) {
      EXPECT_TRUE(unwound);  // clean-up was over before the error
      EXPECT_STREQ(e.what(), "timed out");
    }
  }(never, unwound));
}

TEST(WaitForTest, FailureIsRethrown) {
  Loop loop;
  auto failing = []() -> Awaitable<int> {
    co_await sleep(0ms);
    throw std::out_of_range("nope");
  };
  EXPECT_THROW(loop.run_until_complete(wait_for(failing(), 10s)), std::out_of_range);
}

TEST(WaitForTest, BodyThatSurvivesItsCancellationKeepsItsValue) {
  Loop loop;
  auto stubborn = []() -> Awaitable<int> {
    try {
      co_await sleep(1h);
    } catch (const Cancelled&) {
    }
    co_return 9;
  };
  EXPECT_EQ(loop.run_until_complete(wait_for(stubborn(), 10ms)), 9);
}

TEST(WaitForTest, CancellingTheWaiterCancelsTheBody) {
  Loop loop;
  Event never;
  bool unwound = false;
  auto waiter = [](Event& never, bool& unwound) -> Awaitable<void> { co_await wait_for(hang(never, unwound), 1h); };
  Task<void> t = loop.spawn(waiter(never, unwound));
  loop.run_until_complete([](Task<void> t) -> Awaitable<void> {
    co_await sleep(0ms);
    t.cancel();
    EXPECT_THROW(co_await t.join(), Cancelled);
  }(t));
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(t.cancelled());
}

TEST(SleepTest, SleepsAndIsCancellable) {
  Loop loop;
  auto start = std::chrono::steady_clock::now();
  loop.run_until_complete(sleep(5ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);

  Task<void> t = loop.spawn(sleep(1h));
  loop.run_until_complete([](Task<void> t) -> Awaitable<void> {
    co_await sleep(0ms);
    t.cancel();
    EXPECT_THROW(co_await t.join(), Cancelled);
  }(t));
}

}  // namespace
}  // namespace zn::rt
