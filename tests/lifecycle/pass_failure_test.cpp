// What a worker does when a whole pass fails or was killed: the pass is tried
// again after a pause that grows with each failure, until it succeeds or has
// used up its attempts; no later pass takes the rows a failed or killed pass
// left for done; and each recovery ends with exactly the rows of a clean
// index. The index's file may not grow (SQLite's page limit, as on a full
// disk), or the staging file cannot be made, to make a pass fail.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <fstream>

#include "kit/log.hpp"

#include "lifecycle/lifecycle_fixture.hpp"
#include "support/index_rows.hpp"

namespace zn::testing {
namespace {

// The pauses of the retries wait for the test; the other loops sleep for
// good (the delta loop's interval is a day here).
struct PausedRetries {
  double now = 1'800'000'000.0;
  std::vector<double> pauses;
  rt::Event release;
};

class PassFailureTest : public LifecycleTest {
 protected:
  PassFailureTest() {
    // More rows than an empty index's pages hold.
    for (int i = 0; i < 40; ++i) {
      std::vector<std::string> names;
      for (int f = 0; f < 20; ++f) names.push_back("f" + std::to_string(i) + "_" + std::to_string(f));
      std::string body;
      for (const auto& name : names) body += "def " + name + "():\n    return helper()\n\n";
      write("gen/m" + std::to_string(i) + ".py", body);
    }
    write_py("gen/util.py", {"helper"});
  }

  WorkerIndexing& make_paused_worker(int attempts = 3) {
    WorkerTimings timings = fast_timings();
    timings.delta_check_interval_s = 86400.0;
    timings.pass_retry_first_s = 30.0;
    timings.pass_retry_factor = 4.0;
    timings.pass_attempts = attempts;
    WorkerIndexingHooks hooks;
    hooks.wall_clock = [this] { return paused_.now; };
    hooks.sleep_or_shutdown = [this](double seconds) -> rt::Awaitable<bool> {
      if (seconds >= 86400.0) {
        co_await rt::sleep(std::chrono::hours(24));
        co_return true;
      }
      if (seconds < 1.0) {  // the syntax retries
        co_await rt::sleep(std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(seconds)));
        co_return false;
      }
      paused_.pauses.push_back(seconds);
      co_await paused_.release.wait();
      paused_.release.clear();
      paused_.now += seconds;
      co_return false;
    };
    return make_worker(timings, std::move(hooks));
  }

  // Lets the waiting retry go and waits until its pass has ended.
  void release_retry() {
    const size_t pauses = paused_.pauses.size();
    ASSERT_GE(pauses, 1u) << "no retry is waiting";
    paused_.release.set();
    std::function<bool()> ended = [this, pauses] {
      return !paused_.release.is_set() && !worker_->indexer_task_running() &&
             (paused_.pauses.size() > pauses || !worker_->pass_failure() || !worker_->pass_failure()->retry_at ||
              worker_->pass_failure()->attempts > static_cast<int>(pauses));
    };
    ASSERT_TRUE(run(eventually(ended)));
  }

  // The rows a clean full pass gives of the same tree.
  std::vector<std::string> clean_rows() {
    auto clean = create_repository(tmp_.path() / "clean.db");
    Indexer indexer(*clean, root());
    run([&]() -> rt::Awaitable<void> { co_await indexer.full_index(); }());
    auto rows = index_rows(clean->db());
    clean->close();
    return rows;
  }

  void fill_the_disk() {
    const int64_t pages = as_int(db().fetchone("PRAGMA page_count")->values()[0]);
    db().execute("PRAGMA max_page_count = " + std::to_string(pages));
  }
  void free_the_disk() { db().execute("PRAGMA max_page_count = 1073741823"); }

  fs::path marker() const { return data() / "index.db.pass-incomplete"; }

  PausedRetries paused_;
};

TEST_F(PassFailureTest, AFailingFirstPassIsRetriedWithGrowingPausesThenReportedAndARebuildEndsIt) {
  WorkerIndexing& worker = make_paused_worker(3);
  fill_the_disk();
  initial_index();

  ASSERT_TRUE(worker.pass_failure().has_value());
  EXPECT_EQ(worker.pass_failure()->attempts, 1);
  EXPECT_TRUE(worker.index_incomplete());
  kit::Json report = worker.failure_report();
  EXPECT_EQ(report["failed_pass"], "initial index") << report.dump();
  EXPECT_NE(report["error"].get<std::string>().find("full"), std::string::npos) << report.dump();
  EXPECT_EQ(report["next_retry_in_s"], 30) << report.dump();
  EXPECT_NE(report["health_reason"].get<std::string>().find("tried again"), std::string::npos) << report.dump();
  ASSERT_FALSE(statuses_.empty());
  EXPECT_EQ(statuses_.back()["type"], "initial_index_failed");
  EXPECT_TRUE(statuses_.back()["next_retry"].is_string()) << statuses_.back().dump();

  // The periodic delta check leaves the index to the retries.
  run(worker._run_delta_check());
  EXPECT_EQ(worker.pass_failure()->attempts, 1);

  release_retry();
  EXPECT_EQ(worker.pass_failure()->attempts, 2);
  EXPECT_EQ(statuses_.back()["attempt"], 2) << statuses_.back().dump();
  release_retry();
  EXPECT_EQ(worker.pass_failure()->attempts, 3);
  // 30 s, then four times as long; the third failure uses up the attempts.
  EXPECT_EQ(paused_.pauses, (std::vector<double>{30.0, 120.0}));
  EXPECT_FALSE(worker.pass_failure()->retry_at.has_value());
  report = worker.failure_report();
  EXPECT_TRUE(report["next_retry"].is_null()) << report.dump();
  EXPECT_NE(report["health_reason"].get<std::string>().find("not tried again"), std::string::npos) << report.dump();
  EXPECT_NE(report["health_reason"].get<std::string>().find("rebuild"), std::string::npos) << report.dump();

  // Room again, and the user's rebuild: a clean index, no failed state.
  free_the_disk();
  const kit::Json request{{"clear_existing", true}};
  run([&]() -> rt::Awaitable<void> {
    kit::Json reply = co_await worker._handle_force_reindex(request);
    EXPECT_EQ(reply.value("status", std::string()), std::string("accepted")) << reply.dump();
    co_await worker.indexer_task().join();
  }());
  EXPECT_FALSE(worker.pass_failure().has_value());
  EXPECT_FALSE(worker.index_incomplete());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(worker.failure_report().empty());
  const auto rows = index_rows(db());
  const auto expected = clean_rows();
  EXPECT_EQ(rows, expected) << index_rows_difference(rows, expected);
}

TEST_F(PassFailureTest, ARetryAfterSpaceIsFreedCompletesTheIndex) {
  WorkerIndexing& worker = make_paused_worker(5);
  fill_the_disk();
  initial_index();
  ASSERT_TRUE(worker.pass_failure().has_value());
  free_the_disk();
  release_retry();
  EXPECT_FALSE(worker.pass_failure().has_value()) << worker.failure_report().dump();
  EXPECT_FALSE(worker.index_incomplete());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(statuses_.back()["type"], "initial_index_complete") << statuses_.back().dump();
  const auto rows = index_rows(db());
  const auto expected = clean_rows();
  EXPECT_EQ(rows, expected) << index_rows_difference(rows, expected);
}

// A pass killed after it stored some files and before their edges: the next
// start finds its marker. A rebuild that fails then must not let a later
// delta pass take those files for done.
TEST_F(PassFailureTest, RowsOfAKilledPassAreOnlyTakenForDoneOnceARebuildHasReplacedThem) {
  make_paused_worker();
  initial_index();
  const auto expected = index_rows(db());
  run(worker_->stop());
  worker_.reset();

  // What the kill left: the files' rows without their edges and references,
  // and the marker written before the pass's first row.
  db().execute(
      "DELETE FROM edges WHERE source_id IN (SELECT s.id FROM symbols s JOIN files f ON f.id = s.file_id "
      "WHERE f.path LIKE 'gen/m1%')");
  db().execute(
      "DELETE FROM pending_references WHERE source_symbol_id IN (SELECT s.id FROM symbols s JOIN files f ON f.id = "
      "s.file_id WHERE f.path LIKE 'gen/m1%')");
  std::ofstream(marker()) << "";
  // And a staging file that cannot be made (a folder in its place, not empty).
  const fs::path staging = data() / "index.db.reindex-staging";
  fs::create_directories(staging);
  std::ofstream(staging / "kept") << "x";

  WorkerIndexing& worker = make_paused_worker();
  initial_index();
  ASSERT_TRUE(worker.pass_failure().has_value());
  EXPECT_TRUE(worker.index_incomplete());
  EXPECT_TRUE(worker.pass_failure()->rebuild);
  EXPECT_TRUE(worker.failure_report()["index_incomplete"].get<bool>());

  // Nothing on disk changed: a delta pass would find every file unchanged.
  run(worker._run_delta_check());
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_TRUE(worker.index_incomplete());
  EXPECT_NE(index_rows(db()), expected);

  fs::remove_all(staging);
  release_retry();
  EXPECT_FALSE(worker.pass_failure().has_value()) << worker.failure_report().dump();
  EXPECT_FALSE(worker.index_incomplete());
  EXPECT_FALSE(fs::exists(marker()));
  const auto rows = index_rows(db());
  EXPECT_EQ(rows, expected) << index_rows_difference(rows, expected);
}

// Killed before any file was stored: the full pass over the empty index
// writes every file, which is all a rebuild would do.
TEST_F(PassFailureTest, AFullPassIntoAnEmptyIndexEndsAMarkerFoundAtTheStart) {
  std::ofstream(marker()) << "";
  WorkerIndexing& worker = make_paused_worker();
  initial_index();
  EXPECT_FALSE(worker.pass_failure().has_value());
  EXPECT_FALSE(worker.index_incomplete());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(worker.failure_report().empty());
}

// The status says a pass failed for as long as the failed pass is held back:
// a pass that does not cover it (an in-place re-index of one path) may
// succeed meanwhile, and the status still gives the failure and its retry.
TEST_F(PassFailureTest, AFailedStartStaysInTheStatusAfterAReindexOfOnePathSucceeds) {
  make_paused_worker();
  initial_index();
  run(worker_->stop());
  worker_.reset();
  // The start's pass is a rebuild (an index of another extraction), which
  // cannot make its staging file.
  db().stamp_extraction("0");
  const fs::path staging = data() / "index.db.reindex-staging";
  fs::create_directories(staging / "blocker");
  // Changed before the worker starts: a save while it runs would start a
  // change batch of its own, which the re-index below would queue behind.
  const fs::path one = write_py("gen/util.py", {"helper", "helper_two"});
  WorkerIndexing& worker = make_paused_worker();
  initial_index();
  ASSERT_TRUE(worker.pass_failure().has_value());
  ASSERT_FALSE(worker.index_incomplete());
  const std::optional<std::string> reason = worker.last_pass_error();
  ASSERT_TRUE(reason.has_value());

  const kit::Json reply =
      run(worker._handle_force_reindex({{"paths", kit::Json::array({one.string()})}, {"clear_existing", false}}));
  ASSERT_EQ(reply["status"], "accepted") << reply.dump();
  auto join = [this]() -> rt::Awaitable<void> { co_await worker_->indexer_task().join(); };
  run(join());
  ASSERT_EQ(statuses_.back()["type"], "reindex_complete") << statuses_.back().dump();

  EXPECT_EQ(worker.last_pass_error(), reason);
  ASSERT_TRUE(worker.pass_failure().has_value());
  const kit::Json report = worker.failure_report();
  EXPECT_EQ(report.value("error", std::string()), *reason) << report.dump();
  EXPECT_TRUE(report["next_retry"].is_string()) << report.dump();

  // The retry that covers it ends both.
  fs::remove_all(staging);
  release_retry();
  EXPECT_FALSE(worker.pass_failure().has_value()) << worker.failure_report().dump();
  EXPECT_FALSE(worker.last_pass_error().has_value());
}

// An index another build's extraction made (stamped with another version, or
// not at all, as every index before the stamp) keeps that extraction's rows
// for every file a delta pass finds unchanged: a start rebuilds it once
// through the staging database, the status saying why until it has (here
// the first rebuild cannot make its staging file, and its retry can); an
// index of this build's extraction is brought up to date by a delta pass.
TEST_F(PassFailureTest, AnIndexOfAnotherExtractionIsRebuiltOnceAndSaysWhy) {
  const std::string current = std::to_string(INDEX_EXTRACTION_VERSION);
  for (const std::optional<std::string>& stamp : {std::optional<std::string>("0"), std::optional<std::string>()}) {
    SCOPED_TRACE(stamp.value_or("no stamp"));
    if (worker_) run(worker_->stop());
    worker_.reset();
    db().clear_all();
    make_paused_worker();
    initial_index();
    ASSERT_EQ(db().extraction_stamp(), current);
    const auto expected = index_rows(db());
    run(worker_->stop());
    worker_.reset();

    // What the older extraction stored: no edges out of half of the files.
    db().execute(
        "DELETE FROM edges WHERE source_id IN (SELECT s.id FROM symbols s JOIN files f ON f.id = s.file_id "
        "WHERE f.path LIKE 'gen/m1%')");
    if (stamp) {
      db().stamp_extraction(*stamp);
    } else {
      db().execute("DELETE FROM schema_info WHERE key = 'extraction'");
    }
    const fs::path staging = data() / "index.db.reindex-staging";
    fs::create_directories(staging / "blocker");

    WorkerIndexing& worker = make_paused_worker();
    initial_index();
    ASSERT_TRUE(worker.rebuild_reason().has_value());
    EXPECT_NE(worker.rebuild_reason()->find("rebuilt once"), std::string::npos) << *worker.rebuild_reason();
    EXPECT_NE(worker.rebuild_reason()->find(stamp ? "version 0" : "did not record"), std::string::npos)
        << *worker.rebuild_reason();
    // The old rows answer meanwhile.
    EXPECT_NE(index_rows(db()), expected);
    EXPECT_EQ(db().extraction_stamp(), stamp);

    fs::remove_all(staging);
    release_retry();
    EXPECT_FALSE(worker.rebuild_reason().has_value());
    EXPECT_FALSE(worker.pass_failure().has_value()) << worker.failure_report().dump();
    EXPECT_EQ(db().extraction_stamp(), current);
    const auto rows = index_rows(db());
    EXPECT_EQ(rows, expected) << index_rows_difference(rows, expected);

    // Now of this build's extraction: the next start is a delta pass.
    run(worker_->stop());
    worker_.reset();
    log::ScopedCapture capture;
    WorkerIndexing& again = make_paused_worker();
    initial_index();
    EXPECT_FALSE(again.rebuild_reason().has_value());
    const auto warnings = capture.messages(log::WARNING);
    EXPECT_TRUE(std::none_of(warnings.begin(), warnings.end(),
                             [](const std::string& m) { return m.find("rebuilt once") != std::string::npos; }));
    const auto infos = capture.messages(log::INFO);
    EXPECT_TRUE(std::any_of(infos.begin(), infos.end(),
                            [](const std::string& m) { return m.find("running delta index") != std::string::npos; }));
  }
}

}  // namespace
}  // namespace zn::testing
