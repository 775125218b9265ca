/*
 * Drives Event and Mutex from coroutines on a Loop and checks who wakes, in what order, and what a
 * cancelled waiter leaves behind. The scenarios with spawned tasks let them reach their wait with
 * a zero sleep and only then set, cancel or unlock. Counters and order vectors live in the test
 * body and are passed by reference, so the tasks are joined before the final checks read them.
 */
#include "runtime/sync.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/loop.hpp"
#include "runtime/task.hpp"
#include "runtime/timers.hpp"

namespace zn::rt {
namespace {

using namespace std::chrono_literals;

// The count rises only once the wait returns; a waiter cancelled inside it unwinds without
// counting.
Awaitable<void> wait_and_count(Event& event, int& woken) {
  co_await event.wait();
  ++woken;
}

TEST(EventTest, SetWakesEveryWaiter) {
  Loop loop;
  Event event;
  int woken = 0;
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(loop.spawn(wait_and_count(event, woken)));
  loop.run_until_complete([](Event& event, int& woken, std::vector<Task<void>> tasks) -> Awaitable<void> {
    // Gives the tasks their turns to park in wait(). One that arrived only after set() and clear()
    // would find the event unset, and its join would hang.
    co_await sleep(0ms);
    EXPECT_EQ(woken, 0);
    event.set();
    event.clear();  // waiters woken by set() still return
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(woken, 5);
  }(event, woken, tasks));
}

TEST(EventTest, SetClearAndCancelledWaiter) {
  Loop loop;
  Event event;
  event.set();
  EXPECT_TRUE(event.is_set());
  int woken = 0;
  loop.run_until_complete(wait_and_count(event, woken));  // returns at once when set
  EXPECT_EQ(woken, 1);
  event.clear();
  EXPECT_FALSE(event.is_set());

  Task<void> leaving = loop.spawn(wait_and_count(event, woken));
  Task<void> staying = loop.spawn(wait_and_count(event, woken));
  loop.run_until_complete([](Event& event, Task<void> leaving, Task<void> staying) -> Awaitable<void> {
    co_await sleep(0ms);
    leaving.cancel();
    // Joined before set(), so that the cancelled wait is over and only `staying` is left to wake.
    EXPECT_THROW(co_await leaving.join(), Cancelled);
    event.set();
    co_await staying.join();
  }(event, leaving, staying));
  // One from the wait on the set event, one from `staying`; the cancelled task added nothing.
  EXPECT_EQ(woken, 2);
}

// Records its id on entry and again before release. A second holder slipping in during the sleep
// would split a pair, giving 0, 1, 0, 1 instead of 0, 0, 1, 1.
Awaitable<void> take_in_turn(Mutex& mutex, std::vector<int>& order, int id) {
  auto guard = co_await mutex.scoped_lock();
  order.push_back(id);
  co_await sleep(0ms);  // held across a suspension
  order.push_back(id);
}

TEST(MutexTest, FifoAndHeldAcrossAwaits) {
  Loop loop;
  Mutex mutex;
  std::vector<int> order;
  loop.run_until_complete([](Mutex& mutex, std::vector<int>& order) -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Held up front so that all five tasks have to queue.
    co_await mutex.lock();
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 5; ++i) tasks.push_back(spawn(executor, take_in_turn(mutex, order, i)));
    co_await sleep(0ms);  // all five queue up in spawn order
    EXPECT_TRUE(order.empty());
    mutex.unlock();
    // Ownership went to the oldest waiter: nobody can barge in.
    EXPECT_TRUE(mutex.locked());
    EXPECT_FALSE(mutex.try_lock());
    for (auto& t : tasks) co_await t.join();
  }(mutex, order));
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
  EXPECT_FALSE(mutex.locked());
}

TEST(MutexTest, NotReentrant) {
  Loop loop;
  Mutex mutex;
  loop.run_until_complete([](Mutex& mutex) -> Awaitable<void> {
    auto guard = co_await mutex.scoped_lock();
    // The holder locking again waits for itself.
    EXPECT_THROW(co_await wait_for(mutex.lock(), 20ms), TimeoutError);
    EXPECT_TRUE(mutex.locked());
  }(mutex));
  // The timed-out attempt left the queue: the guard's unlock freed the mutex.
  EXPECT_FALSE(mutex.locked());
}

TEST(MutexTest, CancelledWaiterNeverGetsTheLock) {
  Loop loop;
  Mutex mutex;
  std::vector<int> order;
  loop.run_until_complete([](Mutex& mutex, std::vector<int>& order) -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    co_await mutex.lock();
    Task<void> a = spawn(executor, take_in_turn(mutex, order, 1));
    Task<void> b = spawn(executor, take_in_turn(mutex, order, 2));
    co_await sleep(0ms);
    a.cancel();
    EXPECT_THROW(co_await a.join(), Cancelled);
    // The cancelled task has left the queue, so the mutex passes to `b`; handed to `a`, it would
    // never come free and the next join would hang.
    mutex.unlock();
    co_await b.join();
  }(mutex, order));
  EXPECT_EQ(order, (std::vector<int>{2, 2}));
  EXPECT_FALSE(mutex.locked());
}

TEST(MutexTest, CancelWhileHoldingReleasesThroughTheGuard) {
  Loop loop;
  Mutex mutex;
  Event never;
  auto holder = [](Mutex& mutex, Event& never) -> Awaitable<void> {
    auto guard = co_await mutex.scoped_lock();
    co_await never.wait();
  };
  Task<void> t = loop.spawn(holder(mutex, never));
  loop.run_until_complete([](Mutex& mutex, Task<void> t) -> Awaitable<void> {
    co_await sleep(0ms);
    EXPECT_TRUE(mutex.locked());
    t.cancel();
    EXPECT_THROW(co_await t.join(), Cancelled);
    // The join returns after the holder's frame has unwound, and with it the guard that unlocks.
    EXPECT_FALSE(mutex.locked());
  }(mutex, t));
}

TEST(MutexTest, UnlockWhenUnlockedIsAnError) {
  Mutex mutex;
  EXPECT_THROW(mutex.unlock(), std::logic_error);
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
  EXPECT_FALSE(mutex.locked());
}

}  // namespace
}  // namespace zn::rt
