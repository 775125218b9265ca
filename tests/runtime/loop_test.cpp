#include "runtime/loop.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "kit/log.hpp"
#include "runtime/timers.hpp"

namespace zn::rt {
namespace {

using namespace std::chrono_literals;

TEST(LoopTest, RunUntilCompleteAndCurrent) {
  EXPECT_EQ(Loop::current(), nullptr);
  Loop loop;
  Loop* seen = nullptr;
  loop.run_until_complete([](Loop*& seen) -> Awaitable<void> {
    seen = Loop::current();
    co_return;
  }(seen));
  EXPECT_EQ(seen, &loop);
  EXPECT_EQ(Loop::current(), nullptr);
  auto failing = []() -> Awaitable<int> {
    throw std::runtime_error("main failed");
    co_return 0;
  };
  EXPECT_THROW(loop.run_until_complete(failing()), std::runtime_error);
}

TEST(LoopTest, RunBlockingHandsOffAndBack) {
  Loop loop(2);
  loop.run_until_complete([]() -> Awaitable<void> {
    auto loop_thread = std::this_thread::get_id();
    std::thread::id worker;
    int v = co_await run_blocking([&worker] {
      worker = std::this_thread::get_id();
      return 6 * 7;
    });
    EXPECT_EQ(v, 42);
    EXPECT_NE(worker, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);  // resumed on the loop

    try {
      co_await run_blocking([]() -> std::string { throw std::invalid_argument("bad input"); });
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "bad input");
    }
    bool ran = false;
    co_await run_blocking([&ran] { ran = true; });
    EXPECT_TRUE(ran);

    // What the work captured is released before the caller resumes.
    auto token = std::make_shared<int>(1);
    auto holder = [token] { return *token; };
    EXPECT_EQ(co_await run_blocking(std::move(holder)), 1);
    EXPECT_EQ(token.use_count(), 1);
  }());
}

TEST(LoopTest, RunBlockingOnAnExplicitPool) {
  Loop loop;
  ThreadPool pool(1);
  EXPECT_EQ(loop.run_until_complete(run_blocking(pool, [] { return std::string("done"); })), "done");
  pool.join();
}

// A cancelled caller waits for the blocking work (it may hold references into
// the caller), then sees the cancellation.
TEST(LoopTest, RunBlockingCancelledCallerWaitsForTheWork) {
  Loop loop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool finished = false;
  auto caller = [](std::shared_future<void> released, bool& finished) -> Awaitable<void> {
    // Named first: GCC 12 destroys a lambda temporary with non-trivial
    // captures twice when it sits inside a co_await expression.
    auto work = [released, &finished] {
      released.wait();
      finished = true;
    };
    co_await run_blocking(std::move(work));
  };
  Task<void> t = loop.spawn(caller(released, finished));
  loop.run_until_complete([](Task<void> t, std::promise<void>& release, bool& finished) -> Awaitable<void> {
    co_await sleep(1ms);
    t.cancel();
    co_await sleep(1ms);
    EXPECT_FALSE(t.done());
    release.set_value();
    EXPECT_THROW(co_await t.join(), Cancelled);
    EXPECT_TRUE(finished);
  }(t, release, finished));
}

// Work that may be given up: a cancelled caller resumes at once, the work is
// asked to stop through its token and runs on to its own end, counted by the
// loop until then. Two kinds of work: one that heeds the token, one that
// only returns when the test lets it.
TEST(LoopTest, RunBlockingStoppableGivesUpTheWorkOnCancellation) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool open = false;
  };
  for (const bool heeds_stop : {true, false}) {
    SCOPED_TRACE(heeds_stop ? "heeds its stop token" : "ignores its stop token");
    Loop loop(2);
    auto gate = std::make_shared<Gate>();
    auto saw_stop = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> started;
    std::shared_future<void> running = started.get_future().share();
    auto caller = [](std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<bool>> saw_stop, bool heeds_stop,
                     std::promise<void>& started) -> Awaitable<void> {
      auto work = [gate, saw_stop, heeds_stop, &started](std::stop_token stop) {
        started.set_value();
        std::unique_lock lock(gate->mutex);
        if (heeds_stop) {
          gate->cv.wait(lock, stop, [&] { return gate->open; });
        } else {
          gate->cv.wait(lock, [&] { return gate->open; });
        }
        saw_stop->store(stop.stop_requested());
      };
      co_await run_blocking_stoppable(std::move(work));
      ADD_FAILURE() << "a cancelled caller never gets an outcome";
    };
    Task<void> t = loop.spawn(caller(gate, saw_stop, heeds_stop, started));
    loop.run_until_complete([](Task<void> t, std::shared_future<void> running) -> Awaitable<void> {
      // The work has started on the pool before the caller is cancelled.
      auto wait_started = [running] { running.wait(); };
      co_await run_blocking(std::move(wait_started));
      t.cancel();
      EXPECT_THROW(co_await t.join(), Cancelled);
    }(t, running));
    if (heeds_stop) {
      EXPECT_TRUE(loop.wait_blocking_idle(10s));
      EXPECT_TRUE(saw_stop->load());
    } else {
      // The caller is gone while the work still runs, and the loop knows it.
      EXPECT_EQ(loop.blocking_jobs(), 1u);
      EXPECT_FALSE(loop.wait_blocking_idle(1ms));
      {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
      }
      gate->cv.notify_all();
      EXPECT_TRUE(loop.wait_blocking_idle(10s));
      EXPECT_TRUE(saw_stop->load());  // asked to stop, though it did not listen
    }
    EXPECT_EQ(loop.blocking_jobs(), 0u);
  }
}

// Without a cancellation it is run_blocking: values, failures, and work that
// takes no token; the token is never raised.
TEST(LoopTest, RunBlockingStoppableDeliversOutcomes) {
  Loop loop(2);
  loop.run_until_complete([](Loop& loop) -> Awaitable<void> {
    auto value = [](std::stop_token stop) { return stop.stop_requested() ? -1 : 42; };
    EXPECT_EQ(co_await run_blocking_stoppable(std::move(value)), 42);
    auto plain = [] { return std::string("no token"); };
    EXPECT_EQ(co_await run_blocking_stoppable(std::move(plain)), "no token");
    auto failing = [](std::stop_token) -> int { throw std::invalid_argument("bad input"); };
    EXPECT_THROW(co_await run_blocking_stoppable(std::move(failing)), std::invalid_argument);
    // Counted like any job of the loop's pool, and released at its end.
    auto counted = [&loop] { return loop.blocking_jobs(); };
    EXPECT_EQ(co_await run_blocking(std::move(counted)), 1u);
    EXPECT_EQ(loop.blocking_jobs(), 0u);
  }(loop));
}

// A program's entry ends the process when work it gave up does not return
// in time, instead of waiting for it in the loop's destructor.
TEST(LoopDeathTest, ExitUnlessBlockingIdleEndsAProcessThatAJobWouldKeep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto stuck = [] {
    Loop loop(1);
    loop.run_until_complete([]() -> Awaitable<void> {
      auto forever = [](std::stop_token) {
        std::promise<void> never;
        never.get_future().wait();
      };
      auto executor = co_await asio::this_coro::executor;
      Task<void> t = spawn(executor, run_blocking_stoppable(std::move(forever)));
      co_await sleep(1ms);
      t.cancel();
      try {
        co_await t.join();
      } catch (const Cancelled&) {
      }
    }());
    exit_unless_blocking_idle(loop, 7, 50ms);
    std::exit(0);  // not reached: the job still runs
  };
  EXPECT_EXIT(stuck(), ::testing::ExitedWithCode(7), "");
  // With nothing running it returns.
  Loop idle;
  idle.run_until_complete([]() -> Awaitable<void> {
    auto quick = [] { return 1; };
    co_await run_blocking(std::move(quick));
  }());
  exit_unless_blocking_idle(idle, 7, 1s);
  SUCCEED();
}

TEST(LoopTest, PostAndCallFromAnotherThread) {
  Loop loop;
  loop.start();
  std::promise<std::thread::id> where;
  std::thread other([&] { loop.post([&] { where.set_value(std::this_thread::get_id()); }); });
  other.join();
  std::thread::id loop_thread = where.get_future().get();
  EXPECT_NE(loop_thread, std::this_thread::get_id());

  EXPECT_EQ(loop.call([]() -> Awaitable<int> {
    co_await sleep(0ms);
    co_return 11;
  }()),
            11);
  auto failing = []() -> Awaitable<void> {
    co_await sleep(0ms);
    throw std::runtime_error("from the loop");
  };
  EXPECT_THROW(loop.call(failing()), std::runtime_error);

  // From the loop thread itself call() would wait for itself.
  std::promise<bool> refused;
  loop.post([&] {
    try {
      loop.call([]() -> Awaitable<void> { co_return; }());
      refused.set_value(false);
    } catch (const std::logic_error&) {
      refused.set_value(true);
    }
  });
  EXPECT_TRUE(refused.get_future().get());
  loop.stop();
}

// A thread of its own (a file watcher, say) drives coroutines on a loop that
// the main thread runs.
TEST(LoopTest, CallIntoALoopRunByAnotherThread) {
  Loop loop;
  Event event;
  std::thread watcher([&] {
    auto signal = [](Event& event) -> Awaitable<int> {
      event.set();
      co_return 3;
    };
    EXPECT_EQ(loop.call(signal(event)), 3);
  });
  loop.run_until_complete(event.wait());
  watcher.join();
  EXPECT_TRUE(event.is_set());
}

TEST(LoopTest, ExceptionInPostedCallbackIsLoggedNotFatal) {
  zn::log::ScopedCapture capture;
  Loop loop;
  loop.start();
  loop.post([] { throw std::runtime_error("oops"); });
  std::promise<void> after;
  loop.post([&] { after.set_value(); });
  after.get_future().get();
  loop.stop();
  auto messages = capture.messages(zn::log::ERROR);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Exception in a callback posted to the loop");
}

TEST(LoopTest, SigpipeIgnored) {
  Loop loop;
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);  // the process survives
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

}  // namespace
}  // namespace zn::rt
