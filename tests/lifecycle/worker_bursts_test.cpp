// What users wait for after the worker's own passes: the initial full index
// is reported complete before its report is written.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "kit/log.hpp"
#include "lifecycle/lifecycle_fixture.hpp"

namespace zn::testing {
namespace {

bool contains(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& line : lines) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// A report writer that holds each write until the test opens it.
struct ReportGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int written = 0;  // guarded by mutex

  std::shared_ptr<ReportRefresher> refresher() {
    auto out = std::make_shared<ReportRefresher>();
    out->refresh_pending = [](const fs::path&) { return false; };
    out->write_report = [this](Repository&, const fs::path&, bool) {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, kLimit, [this] { return open; });
      ++written;
      changed.notify_all();
    };
    return out;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  int writes() {
    std::lock_guard lock(mutex);
    return written;
  }
};

TEST_F(LifecycleTest, FullInitialIndexIsCompleteBeforeItsReportIsWritten) {
  write_py("pkg/a.py", {"alpha"});
  write_py("pkg/b.py", {"beta"});
  ReportGate gate;
  indexer_ = std::make_unique<Indexer>(*repository_, root(), IndexerOptions{.report = gate.refresher()});
  WorkerIndexing& w = make_worker();
  auto body = [&]() -> rt::Awaitable<void> {
    w.start_initial_index();
    {
      // The report is held back: a pass that waited for it would not end.
      std::function<bool()> until = [&] {
        return !statuses_.empty() && statuses_.back()["type"] == "initial_index_complete";
      };
      const bool reached = co_await eventually(until, 5s);
      EXPECT_TRUE(reached);
    }
    EXPECT_EQ(w.indexing_in_progress_now(), 0);
    EXPECT_EQ(symbols_named("beta"), 1);
    EXPECT_EQ(gate.writes(), 0);
    gate.release();
    {
      std::function<bool()> until = [&] { return gate.writes() == 1; };
      const bool reached = co_await eventually(until);
      EXPECT_TRUE(reached);
    }
    co_await w.indexer_task().join();
  };
  run(body());
}

}  // namespace
}  // namespace zn::testing
