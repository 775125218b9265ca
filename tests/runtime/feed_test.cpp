// The feed: every published item once, lanes taken in order of preference,
// closing drops what was not claimed, and publishing never waits for a
// thread that is busy.
#include "runtime/feed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace zn::rt {
namespace {

using namespace std::chrono_literals;

TEST(FeedTest, RunsEveryPublishedItemOnceOnTheFeedsThreads) {
  constexpr size_t kItems = 20000;
  std::vector<std::atomic<int>> seen[2] = {std::vector<std::atomic<int>>(kItems),
                                           std::vector<std::atomic<int>>(kItems)};
  std::mutex threads_mutex;
  std::set<std::thread::id> threads;
  {
    Feed feed(8, 2, [&](size_t lane, size_t item) {
      seen[lane][item].fetch_add(1);
      {
        std::lock_guard lock(threads_mutex);
        threads.insert(std::this_thread::get_id());
      }
      // The first item holds its thread until another thread has run one:
      // on a loaded machine one thread could otherwise claim every item
      // before the others are scheduled. Bounded, so a feed that never
      // wakes a second thread fails the check below instead of hanging.
      if (lane == 1 && item == 0) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
          {
            std::lock_guard lock(threads_mutex);
            if (threads.size() > 1) break;
          }
          std::this_thread::sleep_for(100us);
        }
      }
    });
    // Published in uneven steps, some while the threads are working.
    for (size_t count = 1; count <= kItems; count += count % 7 + 1) {
      feed.publish(1, count);
      if (count % 3 == 0) feed.publish(0, count);
    }
    feed.publish(0, kItems);
    feed.publish(1, kItems);
    feed.publish(1, 5);  // a smaller count takes nothing back
    // Every item is claimed before the close.
    while (true) {
      size_t done = 0;
      for (auto& lane : seen)
        for (auto& item : lane) done += item.load() > 0 ? 1 : 0;
      if (done == 2 * kItems) break;
      std::this_thread::sleep_for(1ms);
    }
  }
  for (size_t lane = 0; lane < 2; ++lane) {
    for (size_t i = 0; i < kItems; ++i) ASSERT_EQ(seen[lane][i].load(), 1) << "lane " << lane << " item " << i;
  }
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
  EXPECT_GT(threads.size(), 1u);
}

TEST(FeedTest, AFreeThreadTakesTheFirstLaneFirstAndItemsInOrder) {
  std::latch first_started(1);
  std::latch release(1);
  std::mutex order_mutex;
  std::vector<std::pair<size_t, size_t>> order;
  Feed feed(1, 2, [&](size_t lane, size_t item) {
    if (lane == 1 && item == 0) {
      first_started.count_down();
      release.wait();
    }
    std::lock_guard lock(order_mutex);
    order.emplace_back(lane, item);
  });
  feed.publish(1, 1);
  first_started.wait();
  // While the only thread is busy: more of lane 1, then some of lane 0.
  feed.publish(1, 4);
  feed.publish(0, 3);
  release.count_down();
  for (;;) {
    {
      std::lock_guard lock(order_mutex);
      if (order.size() == 7) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  feed.close();
  feed.join();
  const std::vector<std::pair<size_t, size_t>> expected = {{1, 0}, {0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {1, 3}};
  EXPECT_EQ(order, expected);
}

TEST(FeedTest, CloseDropsUnclaimedItemsAndWaitsForThoseInHand) {
  std::latch both_started(2);
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  Feed feed(2, 1, [&](size_t, size_t) {
    started.fetch_add(1);
    both_started.count_down();
    while (!release.load()) std::this_thread::sleep_for(1ms);
    finished.fetch_add(1);
  });
  feed.publish(0, 100);
  both_started.wait();
  // Publishing while every thread is busy returns at once.
  const auto before = std::chrono::steady_clock::now();
  feed.publish(0, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
  feed.close();
  release.store(true);
  feed.join();
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(finished.load(), 2);
  feed.publish(0, 300);  // after the close: nothing runs, nothing hangs
  feed.join();
  EXPECT_EQ(started.load(), 2);
}

TEST(FeedTest, AFeedWithNothingPublishedClosesAtOnce) {
  std::atomic<int> runs{0};
  {
    Feed feed(4, 3, [&](size_t, size_t) { runs.fetch_add(1); });
  }
  EXPECT_EQ(runs.load(), 0);
}

// With an admission semaphore no more threads work at once than it has
// units, a thread that keeps finding work keeps its unit, and a work
// function that gives the unit back while it waits lets another thread on.
TEST(FeedTest, AdmittedThreadsWorkAtMostAsManyAtOnceAndKeepTheirTurn) {
  {
    std::counting_semaphore<> admission(2);
    std::atomic<int> working{0};
    std::atomic<int> most{0};
    std::atomic<int> runs{0};
    {
      Feed feed(
          6, 1,
          [&](size_t, size_t) {
            const int now = working.fetch_add(1) + 1;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(50us);
            working.fetch_sub(1);
            runs.fetch_add(1);
          },
          &admission);
      for (size_t count = 1; count <= 300; count += 3) feed.publish(0, count);
      feed.publish(0, 300);
      while (runs.load() < 300) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(runs.load(), 300);
    EXPECT_LE(most.load(), 2);
    // Every unit came back: the threads gave theirs up as they ended.
    EXPECT_TRUE(admission.try_acquire());
    EXPECT_TRUE(admission.try_acquire());
  }
  {
    // One unit, everything published at once: the thread that has it never
    // runs out of work, so it runs every item.
    std::counting_semaphore<> admission(1);
    std::mutex threads_mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> runs{0};
    Feed feed(
        4, 1,
        [&](size_t, size_t) {
          std::lock_guard lock(threads_mutex);
          threads.insert(std::this_thread::get_id());
          runs.fetch_add(1);
        },
        &admission);
    feed.publish(0, 500);
    while (runs.load() < 500) std::this_thread::sleep_for(1ms);
    feed.close();
    feed.join();
    EXPECT_EQ(threads.size(), 1u);
  }
  {
    // Item 0 waits for item 1 with its unit given back; bounded, so a feed
    // that let no other thread on fails instead of hanging.
    std::counting_semaphore<> admission(1);
    std::atomic<bool> second_ran{false};
    std::atomic<bool> first_saw_it{false};
    std::atomic<bool> first_done{false};
    Feed feed(
        2, 1,
        [&](size_t, size_t item) {
          if (item == 1) {
            second_ran.store(true);
            return;
          }
          admission.release();
          const auto deadline = std::chrono::steady_clock::now() + 10s;
          while (!second_ran.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100us);
          }
          first_saw_it.store(second_ran.load());
          admission.acquire();
          first_done.store(true);
        },
        &admission);
    feed.publish(0, 2);
    while (!first_done.load()) std::this_thread::sleep_for(1ms);
    feed.close();
    feed.join();
    EXPECT_TRUE(first_saw_it.load());
  }
}

}  // namespace
}  // namespace zn::rt
