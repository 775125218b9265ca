// The shared CPU pool's loop: every index once, small loops on the caller, and
// nesting (a loop started inside another's body) without deadlock.
#include "runtime/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zn::rt {
namespace {

TEST(ParallelForTest, RunsEveryIndexOnce) {
  struct Case {
    size_t n;
    size_t serial_below;
  };
  for (const Case& c : {Case{0, 32}, Case{1, 32}, Case{31, 32}, Case{32, 32}, Case{5000, 32}, Case{64, 1}}) {
    std::vector<std::atomic<int>> seen(c.n);
    std::mutex threads_mutex;
    std::set<std::thread::id> threads;
    parallel_for(
        c.n,
        [&](size_t i) {
          seen[i].fetch_add(1);
          std::lock_guard lock(threads_mutex);
          threads.insert(std::this_thread::get_id());
        },
        c.serial_below);
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << "n=" << c.n << " i=" << i;
    if (c.n > 0 && c.n < c.serial_below) {
      EXPECT_EQ(threads, std::set{std::this_thread::get_id()}) << "n=" << c.n;
    }
  }
}

TEST(ParallelForTest, NestedLoopsFromPoolThreadsFinish) {
  // Every helper of the outer loop starts an inner loop of its own: with the
  // pool's threads all busy in outer bodies, the inner loops must still end
  // (their callers do the work themselves).
  std::atomic<int64_t> sum{0};
  parallel_for(
      64,
      [&](size_t) {
        parallel_for(
            200, [&](size_t j) { sum.fetch_add(static_cast<int64_t>(j)); }, 1);
      },
      1);
  EXPECT_EQ(sum.load(), 64 * (199 * 200 / 2));
  EXPECT_GE(cpu_pool_helpers(), 1u);
  EXPECT_LE(cpu_pool_helpers(), 7u);
}

}  // namespace
}  // namespace zn::rt
