// A worker stopped while its first pass binds references: one bundle-like
// JavaScript file holds thousands of them, so its edges are one long step on
// the writer's thread. The stop must reach that step and end it within a
// bounded number of references (not after the file's last one), leave the
// index as a stopped pass leaves it, and the next start must end with the
// rows of a clean pass.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "lifecycle/lifecycle_fixture.hpp"
#include "support/index_rows.hpp"
#include "workers/indexer/test_access.hpp"

namespace zn::testing {
namespace {

// Functions, calls, member calls, classes that extend others, object
// literals, a line break every 40 statements: the shape of a bundler's output.
std::string bundle(int statements) {
  uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((state >> 33) % 100000);
  };
  // The name of an earlier statement of the same kind (or the first one).
  auto earlier = [&next](int i, int kind) { return std::to_string(4 * (next() % (i / 4 + 1)) + kind); };
  std::string out;
  for (int i = 0; i < statements; ++i) {
    const std::string a = std::to_string(next()), b = std::to_string(next()), c = std::to_string(next());
    const std::string n = std::to_string(i);
    switch (i % 4) {
      // Calls of earlier functions and classes that extend earlier ones bind.
      case 0: out += "function f" + n + "(a,b){return f" + earlier(i, 0) + "(a)+h" + b + ".m" + c + "(b)}"; break;
      case 1: out += "var v" + n + "=function(x){return x.p" + a + "(q" + b + "(x)," + c + ")};"; break;
      case 2: out += "class C" + n + " extends C" + earlier(i, 2) + "{m" + b + "(t){return this.n" + c + "(t)}}"; break;
      default: out += "const o" + n + "={k" + a + ":function(){return z" + b + "()},w" + c + ":1};"; break;
    }
    if (i % 40 == 39) out += "\n";
  }
  return out + "\n";
}

// Holds the first entry's binding until the stop reaches the edge step (or
// kLimit passes: the step never hears of it).
struct EdgeLatch {
  std::atomic<bool> running{false};
  std::atomic<bool> stop_seen{false};
  std::mutex mutex;
  std::condition_variable changed;

  void hold(const std::function<bool()>& stop_requested) {
    if (running.exchange(true)) return;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::unique_lock lock(mutex);
    while (!stop_requested() && std::chrono::steady_clock::now() < deadline) {
      changed.wait_for(lock, std::chrono::milliseconds(2));
    }
    stop_seen = stop_requested();
  }
};

class StopDuringEdgesTest : public LifecycleTest {
 protected:
  StopDuringEdgesTest() { write("web/bundle.js", bundle(4000)); }

  std::vector<std::string> clean_rows() {
    auto clean = create_repository(tmp_.path() / "clean.db");
    Indexer indexer(*clean, root());
    run([&]() -> rt::Awaitable<void> { co_await indexer.full_index(); }());
    auto rows = index_rows(clean->db());
    clean->close();
    return rows;
  }

  fs::path marker() const { return data() / "index.db.pass-incomplete"; }
};

TEST_F(StopDuringEdgesTest, AStopEndsTheEdgeStepOfALargeFileAndTheNextStartEndsClean) {
  EdgeLatch latch;
  IndexerTestAccess::set_edge_entry_hook(*indexer_, [&latch](const std::function<bool()>& asked) { latch.hold(asked); });
  WorkerIndexing& worker = make_worker();
  const auto started = std::chrono::steady_clock::now();
  run([&]() -> rt::Awaitable<void> {
    worker.start_initial_index();
    const std::function<bool()> running = [&latch] { return latch.running.load(); };
    EXPECT_TRUE(co_await eventually(running)) << "the edge phase never began";
    co_await worker.stop();
  }());
  const auto took = std::chrono::steady_clock::now() - started;
  IndexerTestAccess::set_edge_entry_hook(*indexer_, nullptr);
  EXPECT_TRUE(latch.stop_seen) << "the stop never reached the edge step";
  EXPECT_LT(took, kLimit) << "the stop waited for the edge step to run out";
  // The file's references were not all bound: its edge step was cut short
  // and its open write rolled back.
  EXPECT_EQ(count("edges"), 0);
  // As a killed pass leaves it: marked incomplete.
  EXPECT_TRUE(fs::exists(marker()));
  worker_.reset();

  WorkerIndexing& again = make_worker();
  initial_index();
  EXPECT_FALSE(again.index_incomplete());
  EXPECT_FALSE(fs::exists(marker()));
  const auto rows = index_rows(db());
  const auto expected = clean_rows();
  EXPECT_GT(count("edges"), 0);
  EXPECT_EQ(rows, expected) << index_rows_difference(rows, expected);
}

}  // namespace
}  // namespace zn::testing
