// The forced re-index: request checks, the path rules, the in-place pass and
// the rebuild through the staging database.
#include <gtest/gtest.h>

#include <algorithm>

#include "kit/log.hpp"
#include "lifecycle/lifecycle_fixture.hpp"

namespace zn::testing {
namespace {

// Drives forced re-indexes through a real worker over a three-file repository that is already
// indexed. request() returns the worker's immediate reply, while reindex() also joins the
// background task, so that rows and notices can be checked once it returns. A refusal shows in the
// reply, but a run that fails after being accepted shows in the broadcast statuses and in
// last_reindex_error(). The tests therefore read three things together: the reply, the recorded
// statuses and the row counts of the live index.
class ForceReindexTest : public LifecycleTest {
 protected:
  ForceReindexTest() {
    write_py("pkg/a.py", {"alpha"});
    write_py("pkg/b.py", {"beta"});
    write_py("docs/c.py", {"gamma"});
    // The watcher stays out of these tests: only the re-index writes.
    WorkerTimings timings = fast_timings();
    timings.debounce_ms = 600'000;
    make_worker(timings);
    initial_index();
    // The initial index broadcasts notices of its own. With those dropped, statuses_[0] in a test
    // belongs to the re-index it asked for.
    statuses_.clear();
  }

  kit::Json request(kit::Json params) { return run(worker_->_handle_force_reindex(std::move(params))); }

  // Requests, then waits for the run's outcome.
  kit::Json reindex(kit::Json params) {
    kit::Json reply = request(std::move(params));
    // A refused request starts no task, so there is nothing to join and the reply goes straight
    // back.
    if (reply["status"] == "accepted") {
      auto body = [this]() -> rt::Awaitable<void> { co_await worker_->indexer_task().join(); };
      run(body());
    }
    return reply;
  }

  // True if even one of the three names is left, so a forgotten -wal or -shm file counts as much
  // as the database itself.
  bool staging_files_left() const {
    for (const char* name :
         {"index.db.reindex-staging", "index.db.reindex-staging-wal", "index.db.reindex-staging-shm"}) {
      if (fs::exists(data() / name)) return true;
    }
    return false;
  }
};

TEST_F(ForceReindexTest, RefusesBadPathsAndLeavesTheIndexAlone) {
  fs::create_symlink(root() / "pkg", root() / "linked");
  fs::create_directories(tmp_.path() / "other");
  struct Case {
    const char* name;
    kit::Json paths;
    std::string message;
  } cases[] = {
      {"outside by ..", kit::Json::array({"../other"}), "Path outside repository"},
      {"outside, absolute", kit::Json::array({(tmp_.path() / "other").string()}), "Path outside repository"},
      {"a link", kit::Json::array({"linked"}), "Symlinks are not allowed in paths"},
      {"through a link", kit::Json::array({"linked/a.py"}), "Symlinks are not allowed in paths"},
      {"a bad entry after good ones", kit::Json::array({"pkg/a.py", "../other"}), "Path outside repository"},
      {"nothing resolves", kit::Json::array({"missing.py", "nowhere/"}), "No indexable files found in the given paths"},
      {"only skipped places", kit::Json::array({"node_modules/x.py"}), "No indexable files found in the given paths"},
      {"not strings", kit::Json::array({1}), "paths must be a list of strings"},
  };
  // The file really exists, so its case is refused for where it lies and not because the path is
  // missing.
  write_py("node_modules/x.py", {"vendored"});
  const int64_t files = count("files");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both modes must refuse alike. With clear_existing a check made too late would already have
    // cost the index its rows, which the file count after the loop would show.
    for (bool clear : {false, true}) {
      kit::Json reply = request({{"paths", c.paths}, {"clear_existing", clear}});
      EXPECT_EQ(reply["status"], "failed");
      EXPECT_EQ(reply["message"], c.message);
      EXPECT_FALSE(worker_->indexer_task_running());
    }
  }
  EXPECT_EQ(count("files"), files);
  EXPECT_TRUE(statuses_.empty());
}

// A request while another pass runs (a worker just started runs its own
// first) is queued behind it and then runs, rather than being answered "in
// progress" and dropped; one waits at a time.
TEST_F(ForceReindexTest, ARequestWhileIndexingRunsIsQueuedAndRunsAfter) {
  // The removal gives the queued rebuild something visible to do: three files become two and
  // `gamma` disappears, which could not happen if the request were dropped.
  fs::remove(root() / "docs/c.py");
  const kit::Json request{{"clear_existing", true}};
  auto body = [this, &request]() -> rt::Awaitable<kit::Json> {
    // Takes the indexing slot as a running pass does, but without any work, so both requests are
    // certain to find it busy until _finish_indexing gives it back.
    co_await worker_->_start_indexing();
    kit::Json first = co_await worker_->_handle_force_reindex(request);
    kit::Json second = co_await worker_->_handle_force_reindex(request);
    EXPECT_TRUE(worker_->reindex_queued());
    EXPECT_TRUE(statuses_.empty());
    co_await worker_->_finish_indexing();
    // An empty queue alone does not mean the run has ended, so the wait also asks for no running
    // task and for a broadcast notice.
    std::function<bool()> done = [this] {
      return !worker_->reindex_queued() && !worker_->indexer_task_running() && !statuses_.empty();
    };
    const bool ran = co_await eventually(done);
    EXPECT_TRUE(ran);
    // The coroutine hands back one value, so both replies travel in an array and are compared
    // outside.
    kit::Json replies = kit::Json::array();
    replies.push_back(std::move(first));
    replies.push_back(std::move(second));
    co_return replies;
  };
  const auto replies = run(body());
  const kit::Json& first = replies[0];
  const kit::Json& second = replies[1];
  EXPECT_EQ(first, (kit::Json{{"status", "queued"},
                              {"message", "Indexing is in progress; the re-index starts once it ends"},
                              {"clear_existing", true}}));
  EXPECT_EQ(second["status"], "in_progress") << second.dump();
  // Exactly one outcome for two requests: the second was turned away and did not cause a run of
  // its own.
  ASSERT_EQ(outcome_types(), std::vector<std::string>{"reindex_complete"});
  EXPECT_EQ(symbols_named("gamma"), 0);
  EXPECT_EQ(count("files"), 2);
}

TEST_F(ForceReindexTest, InPlacePassOverNamedPathsDeduplicated) {
  write_py("pkg/a.py", {"alpha", "alpha2"});
  write_py("docs/c.py", {"gamma", "gamma2"});
  // Names a.py three ways: through its directory, by relative path and by absolute path. The
  // directory also brings in b.py, so four mentions come down to two files.
  kit::Json reply = reindex({{"paths", {"pkg", "pkg/a.py", (root() / "pkg/a.py").string()}}});
  EXPECT_EQ(
      reply,
      (kit::Json{{"status", "accepted"}, {"message", "Reindexing started in background"}, {"clear_existing", false}}));
  ASSERT_EQ(outcome_types(), std::vector<std::string>{"reindex_complete"});
  EXPECT_EQ(statuses_[0]["files_processed"], 2);  // a.py once, b.py
  EXPECT_EQ(symbols_named("alpha2"), 1);
  EXPECT_EQ(symbols_named("gamma2"), 0);  // not named
  EXPECT_EQ(symbols_named("gamma"), 1);   // and not dropped
  EXPECT_FALSE(worker_->last_reindex_error().has_value());
  ASSERT_TRUE(indexer_->stats.get_last_index_info().has_value());
}

TEST_F(ForceReindexTest, ClearExistingRebuildsThroughStagingAndSwaps) {
  fs::remove(root() / "docs/c.py");
  write_py("pkg/d.py", {"delta"});
  // Leftovers of an interrupted run go first.
  std::ofstream(data() / "index.db.reindex-staging-wal") << "junk";
  // The capture has to be in place before the request, because the swap is logged while the
  // background task runs.
  log::ScopedCapture capture;
  kit::Json reply = reindex({{"clear_existing", true}});
  EXPECT_EQ(reply["clear_existing"], true);
  ASSERT_EQ(outcome_types(), std::vector<std::string>{"reindex_complete"});
  EXPECT_EQ(symbols_named("gamma"), 0);
  EXPECT_EQ(symbols_named("delta"), 1);
  // Three files before, less c.py, plus d.py, is three again. The count alone would not show a
  // rebuild, hence the symbol checks above it.
  EXPECT_EQ(count("files"), 3);
  EXPECT_FALSE(staging_files_left());
  EXPECT_EQ(forced_reports_, 1);
  bool swapped = false;
  for (const auto& m : capture.messages(log::INFO))
    swapped |= m.starts_with("Force-reindex swap committed (rows: {'components'");
  EXPECT_TRUE(swapped);
}

TEST_F(ForceReindexTest, ClearExistingWithPathsKeepsOnlyThem) {
  // Unlike the in-place pass, which keeps files it was not given, the new index holds the named
  // file and nothing else: a.py and c.py lose their rows although they are still on disk.
  reindex({{"paths", {"pkg/b.py"}}, {"clear_existing", true}});
  EXPECT_EQ(count("files"), 1);
  EXPECT_EQ(symbols_named("beta"), 1);
}

// The `blocker` entry makes the staging path a directory that is not empty, so a plain remove
// cannot clear it out of the way either.
TEST_F(ForceReindexTest, FailedStagingBuildLeavesTheLiveIndexAsItWas) {
  // A directory where the staging database must go: the build cannot start.
  fs::create_directories(data() / "index.db.reindex-staging" / "blocker");
  const int64_t files = count("files");
  const int64_t symbols = count("symbols");
  reindex({{"clear_existing", true}});
  // The request itself is accepted, since the build fails later in the background. The failure can
  // therefore be seen in the broadcast and not in the reply.
  ASSERT_EQ(outcome_types(), std::vector<std::string>{"reindex_failed"});
  ASSERT_TRUE(worker_->last_reindex_error().has_value());
  EXPECT_EQ(statuses_[0]["error"], *worker_->last_reindex_error());
  EXPECT_EQ(count("files"), files);
  EXPECT_EQ(count("symbols"), symbols);
  // A failed run must give its indexing slot back, or later requests would find the worker busy.
  EXPECT_EQ(worker_->indexing_in_progress_now(), 0);
  // The next accepted request clears the error.
  fs::remove_all(data() / "index.db.reindex-staging");
  // With neither paths nor clear_existing this is an in-place pass, enough to show that the
  // earlier error does not linger.
  reindex(kit::Json::object());
  EXPECT_FALSE(worker_->last_reindex_error().has_value());
}

// The suffixes are added to the whole file name, so `index.db` becomes `index.db.reindex-staging`.
// The list of files repeats the database and adds its -wal and -shm companions.
TEST_F(ForceReindexTest, StagingPathsSitBesideTheLiveIndex) {
  auto [staging, files] = WorkerIndexing::_staging_db_paths("/d/index.db");
  EXPECT_EQ(staging, fs::path("/d/index.db.reindex-staging"));
  EXPECT_EQ(files, (std::vector<fs::path>{"/d/index.db.reindex-staging", "/d/index.db.reindex-staging-wal",
                                          "/d/index.db.reindex-staging-shm"}));
}

TEST_F(ForceReindexTest, InterruptedPassMarkerMakesTheNextStartRebuild) {
  // The old worker has to end before its index is altered by hand, or it could still be writing to
  // it.
  run(worker_->stop());
  // What a killed pass leaves: the marker, and rows that look unchanged.
  std::ofstream(data() / "index.db.pass-incomplete") << "";
  db().execute("DELETE FROM edges");
  log::ScopedCapture capture;
  statuses_.clear();
  make_worker();
  initial_index();
  const auto warnings = capture.messages(log::WARNING);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& m) {
    return m.find("was interrupted; rebuilding") != std::string::npos;
  }));
  // The completed pass takes the marker away. If it stayed, the next start would rebuild again.
  EXPECT_FALSE(fs::exists(data() / "index.db.pass-incomplete"));
  EXPECT_EQ(status_types().back(), "initial_index_complete");
  EXPECT_EQ(count("files"), 3);
}

}  // namespace
}  // namespace zn::testing
