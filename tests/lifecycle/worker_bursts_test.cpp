// What users wait for after the worker's own passes: the initial full index
// is reported complete before its report is written, and a burst of file
// changes (a checkout) reaches the index through one delta pass.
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

TEST_F(LifecycleTest, ABurstOfChangesGoesThroughOneDeltaPass) {
  for (int i = 0; i < 20; ++i) write_py("pkg/m" + std::to_string(i) + ".py", {"old" + std::to_string(i)});
  std::vector<std::vector<std::string>> wiki_calls;
  WorkerIndexingHooks hooks;
  hooks.maybe_trigger_wiki = [&](std::optional<std::vector<std::string>> files,
                                 std::optional<int64_t>) -> rt::Awaitable<void> {
    wiki_calls.push_back(files.value_or(std::vector<std::string>{}));
    co_return;
  };
  WorkerIndexing& w = make_worker(fast_timings(), hooks);
  initial_index();
  log::ScopedCapture capture(log::DEBUG);
  auto body = [&]() -> rt::Awaitable<void> {
    // As a checkout leaves the tree: changed, removed and new files at once.
    for (int i = 0; i < 12; ++i) write_py("pkg/m" + std::to_string(i) + ".py", {"new" + std::to_string(i)});
    for (int i = 12; i < 16; ++i) fs::remove(root() / ("pkg/m" + std::to_string(i) + ".py"));
    for (int i = 0; i < 10; ++i) write_py("lib/n" + std::to_string(i) + ".py", {"added" + std::to_string(i)});
    std::function<bool()> until = [&] {
      return w.background_tasks() == 0 && symbols_named("new11") == 1 && symbols_named("added9") == 1 &&
             symbols_named("old15") == 0;
    };
    const bool reached = co_await eventually(until);
    EXPECT_TRUE(reached);
  };
  run(body());
  EXPECT_TRUE(contains(capture.messages(log::INFO), "file changes at once: indexing them through a delta pass"));
  EXPECT_TRUE(
      contains(capture.messages(log::INFO), "Delta pass for the file changes: 10 added, 12 updated, 4 deleted"));
  // Every file as it now is, none indexed on its own as well.
  EXPECT_EQ(count("files"), 26);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(symbols_named("old" + std::to_string(i)), 0) << i;
  for (int i = 16; i < 20; ++i) EXPECT_EQ(symbols_named("old" + std::to_string(i)), 1) << i;
  EXPECT_FALSE(contains(capture.messages(log::DEBUG), "File indexed: "));
  ASSERT_FALSE(wiki_calls.empty());
  EXPECT_EQ(wiki_calls[0].size(), 22u);
}

// The burst's pass judges the paths the watcher named, not the whole tree,
// unless an ignore file is among them: that can bring in or drop files no
// event names. A stored row made stale behind the watcher's back shows which
// pass ran: only a pass over the whole tree looks at it again.
TEST_F(LifecycleTest, ABurstsPassLooksAtItsOwnPathsUnlessAnIgnoreFileChanged) {
  for (int i = 0; i < 20; ++i) write_py("pkg/m" + std::to_string(i) + ".py", {"v0_" + std::to_string(i)});
  write_py("other/quiet.py", {"quiet"});
  WorkerIndexing& w = make_worker(fast_timings());
  initial_index();
  auto stale_mtime = [&] {
    return as_double((*db().fetchone("SELECT file_mtime FROM files WHERE path = 'other/quiet.py'"))[0]);
  };
  auto body = [&]() -> rt::Awaitable<void> {
    for (int round = 1; round <= 2; ++round) {
      db().execute("UPDATE files SET file_mtime = 1.0 WHERE path = 'other/quiet.py'");
      const std::string tag = "v" + std::to_string(round) + "_";
      for (int i = 0; i < 20; ++i) write_py("pkg/m" + std::to_string(i) + ".py", {tag + std::to_string(i)});
      if (round == 2) write(".gitignore", "*.log\n");
      std::function<bool()> until = [&] {
        return w.background_tasks() == 0 && symbols_named(tag + "19") == 1 && symbols_named(tag + "0") == 1;
      };
      const bool reached = co_await eventually(until);
      EXPECT_TRUE(reached) << round;
      if (round == 1) {
        EXPECT_EQ(stale_mtime(), 1.0);
      } else {
        EXPECT_NE(stale_mtime(), 1.0);
      }
    }
  };
  run(body());
  EXPECT_EQ(symbols_named("quiet"), 1);
}

// A wiki build reads the index while it runs (minutes with a chat model): a
// checkout meanwhile still goes through one delta pass.
TEST_F(LifecycleTest, ABurstDuringAWikiBuildStillGoesThroughOneDeltaPass) {
  for (int i = 0; i < 20; ++i) write_py("pkg/m" + std::to_string(i) + ".py", {"old" + std::to_string(i)});
  WorkerIndexing& w = make_worker();
  initial_index();
  log::ScopedCapture capture(log::INFO);
  auto body = [&]() -> rt::Awaitable<void> {
    co_await w._start_indexing(WorkerIndexing::Job::wiki_build);
    for (int i = 0; i < 20; ++i) write_py("pkg/m" + std::to_string(i) + ".py", {"new" + std::to_string(i)});
    std::function<bool()> until = [&] {
      return w.background_tasks() == 0 && symbols_named("new19") == 1 && symbols_named("old0") == 0;
    };
    const bool reached = co_await eventually(until);
    EXPECT_TRUE(reached);
    co_await w._finish_indexing(WorkerIndexing::Job::wiki_build);
  };
  run(body());
  EXPECT_TRUE(contains(capture.messages(log::INFO), "Delta pass for the file changes: 0 added, 20 updated, 0 deleted"));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(symbols_named("new" + std::to_string(i)), 1) << i;
}

}  // namespace
}  // namespace zn::testing
