#include "runtime/loop.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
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
