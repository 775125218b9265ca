// Tool timing statistics, the process-wide collector and the timed wrappers
// (ordinary and coroutine operations, failures, cancellation).
#include "utils/timing.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "runtime/loop.hpp"
#include "runtime/timers.hpp"

#include <future>
#include <thread>

namespace zn {
namespace {

kit::Json stats(std::string name, int64_t count, double avg, double p95, double min, double max, int64_t errors) {
  kit::Json j = kit::Json::object();
  j["name"] = name;
  j["count"] = count;
  j["avg_ms"] = avg;
  j["p95_ms"] = p95;
  j["min_ms"] = min;
  j["max_ms"] = max;
  j["errors"] = errors;
  return j;
}

TEST(ToolStatsTest, SummariesOfDurations) {
  struct Case {
    std::vector<double> times;
    double avg, p95, min, max;
  } cases[] = {
      {{}, 0.0, 0.0, 0.0, 0.0},
      {{5.0}, 5.0, 5.0, 5.0, 5.0},
      {{1.0, 2.0, 4.0}, 7.0 / 3.0, 4.0, 1.0, 4.0},
  };
  for (const auto& c : cases) {
    ToolStats s{c.times, 0};
    EXPECT_DOUBLE_EQ(s.avg_ms(), c.avg);
    EXPECT_EQ(s.p95_ms(), c.p95);
    EXPECT_EQ(s.min_ms(), c.min);
    EXPECT_EQ(s.max_ms(), c.max);
  }
  // The element at floor(n * 0.95), capped at the last.
  auto p95_of_1_to = [](int n) {
    ToolStats s;
    for (int i = n; i >= 1; --i) s.add_time(i);  // unsorted on purpose
    return s.p95_ms();
  };
  EXPECT_EQ(p95_of_1_to(20), 20.0);
  EXPECT_EQ(p95_of_1_to(21), 20.0);
  EXPECT_EQ(p95_of_1_to(100), 96.0);
  EXPECT_EQ(p95_of_1_to(1000), 951.0);
}

TEST(TimingCollectorTest, RecordsErrorsAndRoundedRecords) {
  TimingCollector c;
  EXPECT_EQ(c.get_all_stats(), kit::Json::array());
  EXPECT_EQ(c.get_stats("nothing"), stats("nothing", 0, 0.0, 0.0, 0.0, 0.0, 0));
  EXPECT_EQ(c.get_all_stats(), kit::Json::array());  // reading creates no entry

  c.record("search", 5.0);
  EXPECT_EQ(c.get_stats("search"), stats("search", 1, 5.0, 5.0, 5.0, 5.0, 0));
  c.record("three", 1.0);
  c.record("three", 2.0);
  c.record("three", 4.0);
  EXPECT_EQ(c.get_stats("three"), stats("three", 3, 2.33, 4.0, 1.0, 4.0, 0));
  c.record("tie", 0.125);
  EXPECT_EQ(c.get_stats("tie"), stats("tie", 1, 0.12, 0.12, 0.12, 0.12, 0));
  c.record("up", 0.375);
  EXPECT_EQ(c.get_stats("up")["avg_ms"], 0.38);
  c.record_error("wiki");
  EXPECT_EQ(c.get_stats("wiki"), stats("wiki", 0, 0.0, 0.0, 0.0, 0.0, 1));
  // Members in order, durations as floats.
  EXPECT_EQ(kit::json_dumps_compact(c.get_stats("search")),
            R"({"name":"search","count":1,"avg_ms":5.0,"p95_ms":5.0,"min_ms":5.0,"max_ms":5.0,"errors":0})");
}

TEST(TimingCollectorTest, AllStatsAscendingByCodePointAndResets) {
  TimingCollector c;
  for (const char* name : {"search", "Status", "explore"}) c.record(name, 1.0);
  kit::Json all = c.get_all_stats();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["name"], "Status");
  EXPECT_EQ(all[1]["name"], "explore");
  EXPECT_EQ(all[2]["name"], "search");

  c.record_error("search");
  c.reset_tool("absent");
  EXPECT_EQ(c.get_all_stats().size(), 3u);
  c.reset_tool("search");
  c.record("search", 1.0);
  EXPECT_EQ(c.get_stats("search"), stats("search", 1, 1.0, 1.0, 1.0, 1.0, 0));
  c.reset();
  EXPECT_EQ(c.get_all_stats(), kit::Json::array());
}

TEST(TimingCollectorTest, KeepsTheNewestMaxSamples) {
  TimingCollector c;
  for (int i = 1; i <= 1001; ++i) c.record("t", i);
  kit::Json s = c.get_stats("t");
  EXPECT_EQ(s["count"], 1000);
  EXPECT_EQ(s["min_ms"], 2.0);
  EXPECT_EQ(s["max_ms"], 1001.0);
  c.record_error("t");
  c.record_error("t");
  EXPECT_EQ(c.get_stats("t")["errors"], 2);

  c.max_samples = 10;
  c.record("t", 5000.0);
  s = c.get_stats("t");
  EXPECT_EQ(s["count"], 10);
  EXPECT_EQ(s["min_ms"], 993.0);
  EXPECT_EQ(s["max_ms"], 5000.0);
}

TEST(TimingCollectorTest, ConcurrentRecordsAllArrive) {
  TimingCollector c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        c.record("x", 1.0);
        c.record_error("y");
        (void)c.get_all_stats();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.get_stats("x")["count"], 800);
  EXPECT_EQ(c.get_stats("y")["errors"], 800);
}

TEST(GlobalCollectorTest, CreatedOnceAndResetInPlace) {
  // In a fresh process the reset creates nothing; in a shared test process
  // another test may already have created it, which the rest tolerates.
  reset_timing_collector();
  TimingCollector* seen[2] = {nullptr, nullptr};
  std::thread a([&] { seen[0] = &get_timing_collector(); });
  std::thread b([&] { seen[1] = &get_timing_collector(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  TimingCollector& c = get_timing_collector();
  EXPECT_EQ(&c, seen[0]);
  c.record("x", 1.0);
  reset_timing_collector();
  EXPECT_EQ(&get_timing_collector(), &c);
  EXPECT_EQ(c.get_all_stats(), kit::Json::array());
  auto timed = track_timing("global")([] { return 1; });
  EXPECT_EQ(timed(), 1);
  EXPECT_EQ(c.get_stats("global")["count"], 1);
  reset_timing_collector();
}

TEST(TimedOperationTest, OrdinaryOperations) {
  TimingCollector c;
  auto add = c.track("add")([](int a, int b) { return a + b; });
  EXPECT_EQ(add(2, 3), 5);
  auto sleeper = c.track("sleep")([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
  sleeper();
  double ms = c.get_stats("sleep")["max_ms"];
  EXPECT_GE(ms, 5.0);  // milliseconds, not seconds
  EXPECT_LT(ms, 1000.0);

  struct Oops : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  auto failing = c.track("add")([](int) -> int { throw Oops("boom"); });
  try {
    failing(1);
    FAIL() << "no exception";
  } catch (const Oops& e) {
    EXPECT_STREQ(e.what(), "boom");  // the same error, unchanged
  }
  EXPECT_EQ(c.get_stats("add")["count"], 1);  // two operations, one entry
  EXPECT_EQ(c.get_stats("add")["errors"], 1);

  // References pass through as references.
  int value = 1;
  auto ref = c.track("ref")([&value]() -> int& { return value; });
  ref() = 7;
  EXPECT_EQ(value, 7);
  EXPECT_EQ(c.get_stats("ref")["count"], 1);

  // A cancellation is not counted.
  auto aborted = c.track("aborted")([] { throw std::system_error(asio::error::operation_aborted); });
  EXPECT_THROW(aborted(), std::system_error);
  EXPECT_EQ(c.get_stats("aborted"), stats("aborted", 0, 0.0, 0.0, 0.0, 0.0, 0));
}

asio::awaitable<int> wait_then(int ms, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

TEST(TimedOperationTest, CoroutinesAreTimedUntilTheirResult) {
  TimingCollector c;
  asio::io_context io;
  auto timed = c.track("async")(wait_then);
  auto fail = c.track("async")([](int) -> asio::awaitable<void> {
    co_await wait_then(1, 0);
    throw std::runtime_error("late failure");
  });
  int result = 0;
  std::exception_ptr failure;
  asio::co_spawn(io, timed(5, 42), [&](std::exception_ptr, int v) { result = v; });
  asio::co_spawn(io, fail(0), [&](std::exception_ptr e) { failure = e; });
  io.run();
  EXPECT_EQ(result, 42);
  ASSERT_TRUE(failure);
  kit::Json s = c.get_stats("async");
  EXPECT_EQ(s["count"], 1);
  EXPECT_GE(s["max_ms"].get<double>(), 5.0);  // suspension included
  EXPECT_EQ(s["errors"], 1);
}

TEST(TimedOperationTest, CancelledCoroutineChangesNothing) {
  TimingCollector c;
  asio::io_context io;
  asio::steady_timer long_wait(io, std::chrono::hours(1));
  auto timed =
      c.track("cancel")([&]() -> asio::awaitable<void> { co_await long_wait.async_wait(asio::use_awaitable); });
  std::exception_ptr outcome;
  bool done = false;
  asio::co_spawn(io, timed(), [&](std::exception_ptr e) {
    outcome = e;
    done = true;
  });
  // Cancel once the coroutine is suspended on the timer.
  asio::post(io, [&] { long_wait.cancel(); });
  io.run();
  ASSERT_TRUE(done);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(_is_cancellation(outcome));
  EXPECT_EQ(c.get_stats("cancel"), stats("cancel", 0, 0.0, 0.0, 0.0, 0.0, 0));
}

TEST(TimedOperationTest, CancelledRuntimeTaskChangesNothing) {
  TimingCollector c;
  rt::Loop loop(1);
  auto timed = c.track("task")([]() -> rt::Awaitable<int> {
    co_await rt::sleep(std::chrono::hours(1));
    co_return 1;
  });
  auto outcome = loop.run_until_complete([&]() -> rt::Awaitable<bool> {
    auto task = rt::spawn(co_await asio::this_coro::executor, timed());
    co_await rt::sleep(std::chrono::milliseconds(1));
    task.cancel();
    try {
      co_await task.join();
    } catch (const rt::Cancelled&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(outcome);
  EXPECT_EQ(c.get_stats("task"), stats("task", 0, 0.0, 0.0, 0.0, 0.0, 0));
  EXPECT_TRUE(_is_cancellation(std::make_exception_ptr(rt::Cancelled())));
  EXPECT_FALSE(_is_cancellation(std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_FALSE(_is_cancellation(nullptr));
}

TEST(TimedOperationTest, AFutureReturningOperationIsTimedAsOrdinary) {
  TimingCollector c;
  auto deferred = c.track("deferred")(
      [] { return std::async(std::launch::deferred, []() -> int { throw std::runtime_error("later"); }); });
  auto fut = deferred();
  EXPECT_THROW(fut.get(), std::runtime_error);
  EXPECT_EQ(c.get_stats("deferred")["count"], 1);  // only the creation was timed
  EXPECT_EQ(c.get_stats("deferred")["errors"], 0);
}

}  // namespace
}  // namespace zn
