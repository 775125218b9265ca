// The delta pass on real repositories: added, changed, removed and moved
// files, completion rules, the choice between the sequential and the
// streaming variant, references between files of one delta, failures that
// do not end the pass, and the report refresh through its collaborator.
#include <sys/stat.h>
#include <utime.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "kit/log.hpp"
#include "storage/database/database.hpp"
#include "utils/git_fixture.hpp"
#include "utils/process.hpp"
#include "workers/indexer/pipeline_fixture.hpp"

namespace zn {
namespace {

using zn::testing::any_contains;
using zn::testing::IndexerFixture;
using zn::testing::ScopedEnv;

const ::testing::Environment* const pipeline_delta_isolation =
    ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

// Sets a file's modification time to `seconds` after the epoch.
void set_mtime(const std::filesystem::path& path, time_t seconds) {
  struct utimbuf times {
    seconds, seconds
  };
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(PipelineDeltaPass, AddModifyDeleteAndMove) {
  IndexerFixture fx;
  fx.write("a.py", "def a():\n    return b()\n");
  fx.write("b.py", "def b():\n    return 1\n");
  fx.write("c.py", "def c():\n    return 1\n");
  fx.write("d.py", "def d():\n    return 1\n");
  // A real working tree: the files are committed, so the removed ones are
  // still listed by git and must be told apart by their absence on disk.
  zn::testing::git_in(fx.root(), {"init", "-q"});
  zn::testing::git_in(fx.root(), {"add", "a.py", "b.py", "c.py", "d.py"});
  zn::testing::git_in(fx.root(), {"commit", "-q", "-m", "start"});
  fx.run(fx.indexer().full_index());
  ASSERT_EQ(zn::testing::stored_paths(fx), (std::vector<std::string>{"a.py", "b.py", "c.py", "d.py"}));
  ASSERT_EQ(fx.edges(), std::vector<std::string>{"call:a.a->b.b:unique"});

  fx.write("e.py", "def e():\n    return a()\n");
  fx.write("c.py", "def c():\n    return c2()\n\ndef c2():\n    return 2\n");
  std::filesystem::remove(fx.path("d.py"));
  std::filesystem::create_directories(fx.path("sub"));
  std::filesystem::rename(fx.path("b.py"), fx.path("sub/b2.py"));

  log::ScopedCapture capture(log::DEBUG);
  IndexStats& stats = fx.run(fx.indexer().delta_index());
  EXPECT_EQ(&stats, &fx.indexer().stats);
  EXPECT_EQ(stats.total_files, 3);
  EXPECT_EQ(stats.files_added, 2);
  EXPECT_EQ(stats.files_updated, 1);
  EXPECT_EQ(stats.files_deleted, 2);
  EXPECT_EQ(stats.errors, 0);
  EXPECT_EQ(stats.last_index_type, "delta");
  EXPECT_EQ(stats.last_index_files_processed, 3);
  EXPECT_TRUE(stats.completed);
  EXPECT_FALSE(stats.finalizing);
  EXPECT_EQ(zn::testing::stored_paths(fx), (std::vector<std::string>{"a.py", "c.py", "e.py", "sub/b2.py"}));
  // The moved file's callers are bound to it again in the same pass.
  EXPECT_EQ(fx.edges(),
            (std::vector<std::string>{"call:a.a->sub.b2.b:unique", "call:c.c->c.c2:local", "call:e.e->a.a:unique"}));
  EXPECT_TRUE(fx.pending().empty());
  auto lines = capture.messages();
  EXPECT_TRUE(any_contains(lines, "Removing deleted file from index: b.py"));
  EXPECT_TRUE(any_contains(lines, "Removing deleted file from index: d.py"));
  EXPECT_TRUE(any_contains(lines, "Delta index complete: 2 added, 1 updated, 2 deleted, "));
  EXPECT_FALSE(any_contains(lines, "Starting streaming delta index"));
}

// A pass limited to named paths judges those by the whole pass's rules
// (changed, new untracked, vanished, moved, newly ignored) and leaves every
// other file as it is, changed or not; the whole pass after it catches up.
TEST(PipelineDeltaPass, NamedPathsOnly) {
  for (bool git : {true, false}) {
    SCOPED_TRACE(git ? "git's listing" : "the walk");
    IndexerFixture fx;
    for (const char* name : {"a", "b", "c", "d", "e", "h"}) {
      fx.write(std::string(name) + ".py", fmt::format("def {}():\n    return 1\n", name));
    }
    fx.write("sub/m.py", "def m():\n    return 1\n");
    if (git) {
      zn::testing::git_in(fx.root(), {"init", "-q"});
      zn::testing::git_in(fx.root(), {"add", "-A"});
      zn::testing::git_in(fx.root(), {"commit", "-q", "-m", "start"});
    }
    fx.run(fx.indexer().full_index());
    ASSERT_EQ(zn::testing::stored_paths(fx),
              (std::vector<std::string>{"a.py", "b.py", "c.py", "d.py", "e.py", "h.py", "sub/m.py"}));

    fx.write("a.py", "def a2():\n    return 2\n");  // named
    fx.write("c.py", "def c2():\n    return 2\n");  // not named
    std::filesystem::remove(fx.path("d.py"));        // named
    std::filesystem::remove(fx.path("e.py"));        // not named
    fx.write("f.py", "def f():\n    return 1\n");    // new, named
    fx.write("g.py", "def g():\n    return 1\n");    // new, not named
    std::filesystem::rename(fx.path("sub/m.py"), fx.path("sub/m2.py"));
    fx.write(".gitignore", "h.py\n");
    const std::filesystem::path root = fx.root();
    std::vector<std::filesystem::path> named{root / "a.py",    root / "d.py",     root / "f.py",
                                             root / "sub/m.py", root / "sub/m2.py", root / "h.py",
                                             root / "gone.py"};
    IndexStats& stats = fx.run(fx.indexer().delta_index(named));
    EXPECT_EQ(stats.files_added, 2);  // f.py and sub/m2.py
    EXPECT_EQ(stats.files_updated, 1);
    EXPECT_EQ(stats.files_deleted, 3);  // d.py, sub/m.py and the ignored h.py
    EXPECT_EQ(zn::testing::stored_paths(fx),
              (std::vector<std::string>{"a.py", "b.py", "c.py", "e.py", "f.py", "sub/m2.py"}));
    auto stored = [&fx](const std::string& name) {
      return fx.db().fetchone("SELECT 1 FROM symbols WHERE name = ?", {name}).has_value();
    };
    EXPECT_TRUE(stored("a2"));
    EXPECT_TRUE(stored("c"));  // c.py's old content stays until a pass names it
    EXPECT_FALSE(stored("c2"));

    // Nothing named: nothing judged.
    IndexStats& none = fx.run(fx.indexer().delta_index(std::vector<std::filesystem::path>{}));
    EXPECT_EQ(none.total_files + none.files_deleted, 0);
    EXPECT_EQ(zn::testing::stored_paths(fx).size(), 6u);

    // A path the root does not hold: the whole tree is judged.
    IndexStats& whole = fx.run(fx.indexer().delta_index(std::vector<std::filesystem::path>{"/elsewhere/x.py"}));
    EXPECT_EQ(whole.files_added, 2);  // g.py and the .gitignore no event named
    EXPECT_EQ(whole.files_updated, 1);
    EXPECT_EQ(whole.files_deleted, 1);  // e.py
    EXPECT_EQ(zn::testing::stored_paths(fx),
              (std::vector<std::string>{".gitignore", "a.py", "b.py", "c.py", "f.py", "g.py", "sub/m2.py"}));
  }
}

TEST(PipelineDeltaPass, CompletionIsRecordedOnlyForWork) {
  IndexerFixture fx;
  zn::testing::write_chain(fx, 4);
  fx.run(fx.indexer().full_index());
  IndexStats& stats = fx.indexer().stats;
  const auto full_completed_at = stats.last_index_completed_at;

  // Nothing changed: no completion, yet the pass is stamped.
  stats.last_updated.reset();
  fx.run(fx.indexer().delta_index());
  EXPECT_EQ(stats.total_files, 0);
  EXPECT_FALSE(stats.completed);
  EXPECT_EQ(stats.last_index_type, "full");
  EXPECT_EQ(stats.last_index_completed_at, full_completed_at);
  EXPECT_TRUE(stats.last_updated.has_value());

  // Only a removal: counted, still no completion.
  std::filesystem::remove(fx.path("pkg/mod_3.py"));
  fx.run(fx.indexer().delta_index());
  EXPECT_EQ(stats.files_deleted, 1);
  EXPECT_FALSE(stats.completed);
  EXPECT_EQ(stats.last_index_type, "full");

  // Only the modification time changed: processed, neither added nor
  // updated, no completion; the new time is kept, so the next pass does not
  // look at the file again.
  set_mtime(fx.path("pkg/mod_1.py"), 1000000000);
  fx.run(fx.indexer().delta_index());
  EXPECT_EQ(stats.total_files, 1);
  EXPECT_EQ(stats.files_processed, 1);
  EXPECT_EQ(stats.files_added + stats.files_updated, 0);
  EXPECT_FALSE(stats.completed);
  fx.run(fx.indexer().delta_index());
  EXPECT_EQ(stats.total_files, 0);

  // A time moved backwards with new content is a change like any other.
  fx.write("pkg/mod_2.py", "def func_2():\n    return 22\n");
  set_mtime(fx.path("pkg/mod_2.py"), 900000000);
  fx.run(fx.indexer().delta_index());
  EXPECT_EQ(stats.files_updated, 1);
  EXPECT_TRUE(stats.completed);
  EXPECT_EQ(stats.last_index_type, "delta");
}

TEST(PipelineDeltaPass, StreamsAboveTheThresholdOnly) {
  ScopedEnv threshold("NORVAK_DELTA_STREAMING_THRESHOLD", "3");
  for (int changed : {3, 4}) {
    IndexerFixture fx;
    zn::testing::write_chain(fx, 6);
    fx.run(fx.indexer().full_index());
    for (int i = 0; i < changed; ++i) {
      fx.write("pkg/mod_" + std::to_string(i) + ".py",
               "def func_" + std::to_string(i) + "():\n    return " + std::to_string(100 + i) + "\n");
    }
    log::ScopedCapture capture(log::INFO);
    IndexStats& stats = fx.run(fx.indexer().delta_index());
    EXPECT_EQ(stats.files_updated, changed);
    const bool streamed = any_contains(capture.messages(log::INFO),
                                       "Starting streaming delta index: " + std::to_string(changed) + " files, ");
    EXPECT_EQ(streamed, changed == 4) << changed << " changed files";
    EXPECT_EQ(any_contains(capture.messages(log::INFO), "Streaming delta phases: parse/insert "), changed == 4);
    EXPECT_TRUE(stats.completed);
  }
}

TEST(PipelineDeltaPass, ReferencesBetweenFilesOfOneDeltaBindAtOnce) {
  // Both variants: two new files that call each other, and a caller whose
  // target only appears in this delta (its reference was pending).
  for (const char* threshold : {"10", "1"}) {
    ScopedEnv env("NORVAK_DELTA_STREAMING_THRESHOLD", threshold);
    IndexerFixture fx;
    fx.write("caller.py", "def caller():\n    return helper()\n");
    fx.run(fx.indexer().full_index());
    ASSERT_EQ(fx.pending(), std::vector<std::string>{"call ():caller.caller->helper"});

    fx.write("x.py", "def x():\n    return y()\n");
    fx.write("y.py", "def y():\n    return x()\n");
    fx.write("helpers.py", "def helper():\n    return 0\n");
    IndexStats& stats = fx.run(fx.indexer().delta_index());
    EXPECT_EQ(stats.files_added, 3) << threshold;
    EXPECT_EQ(fx.edges(), (std::vector<std::string>{"call:caller.caller->helpers.helper:unique", "call:x.x->y.y:unique",
                                                    "call:y.y->x.x:unique"}))
        << threshold;
    EXPECT_TRUE(fx.pending().empty()) << threshold;
    EXPECT_EQ(stats.edges_added, 3) << threshold;
  }
}

TEST(PipelineDeltaPass, RemovedTargetBecomesPendingAndBindsAgain) {
  IndexerFixture fx;
  fx.write("lib.py", "def shared():\n    return 1\n");
  fx.write("user.py", "def use():\n    return shared()\n");
  fx.run(fx.indexer().full_index());
  ASSERT_EQ(fx.edges(), std::vector<std::string>{"call:user.use->lib.shared:unique"});

  const std::string saved = "def shared():\n    return 1\n";
  std::filesystem::remove(fx.path("lib.py"));
  fx.run(fx.indexer().delta_index());
  EXPECT_TRUE(fx.edges().empty());
  // A bare call stays one, as a clean pass writes it.
  EXPECT_EQ(fx.pending(), std::vector<std::string>{"call ():user.use->shared"});

  fx.write("lib.py", saved);
  fx.run(fx.indexer().delta_index());
  EXPECT_EQ(fx.edges(), std::vector<std::string>{"call:user.use->lib.shared:unique"});
  EXPECT_TRUE(fx.pending().empty());
}

TEST(PipelineDeltaPass, RefusedFileDoesNotEndTheSequentialPass) {
  IndexerFixture fx;
  zn::testing::write_chain(fx, 3);
  fx.run(fx.indexer().full_index());
  auto big = fx.write("big.py", std::string(MAX_INDEXED_FILE_BYTES + 1, '#'));
  fx.write("pkg/mod_3.py", "def func_3():\n    return func_2()\n");

  log::ScopedCapture capture(log::ERROR);
  IndexStats& stats = fx.run(fx.indexer().delta_index());
  EXPECT_EQ(stats.total_files, 2);
  EXPECT_EQ(stats.files_added, 1);
  EXPECT_EQ(stats.errors, 1);
  EXPECT_TRUE(stats.completed);
  EXPECT_EQ(stats.last_index_errors, 1);
  EXPECT_EQ(capture.messages(log::ERROR),
            std::vector<std::string>{"Error indexing " + big.string() +
                                     ": File too large (10485761 bytes): " + big.string()});
  EXPECT_TRUE(any_contains(fx.error_lines(), "\"type\": \"index_error\""));
  EXPECT_EQ(fx.edges().size(), 3u);

  // Unchanged, the refused file is not read again.
  fx.run(fx.indexer().delta_index());
  EXPECT_EQ(stats.total_files, 0);
  EXPECT_EQ(stats.errors, 0);
}

TEST(PipelineDeltaPass, StreamingVariantCountsFailuresAndKeepsGoing) {
  ScopedEnv threshold("NORVAK_DELTA_STREAMING_THRESHOLD", "1");
  IndexerFixture fx;
  zn::testing::write_chain(fx, 2);
  fx.run(fx.indexer().full_index());
  fx.write("pkg/mod_2.py", "def func_2():\n    return func_1()\n");
  fx.write("big.py", std::string(MAX_INDEXED_FILE_BYTES + 1, '#'));
  fx.write("bad.py", "def bad():\n    return 1\n");
  fx.db().execute(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON files WHEN NEW.path = 'bad.py' "
      "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  IndexStats& stats = fx.run(fx.indexer().delta_index());
  EXPECT_EQ(stats.total_files, 3);
  EXPECT_EQ(stats.files_added, 1);
  EXPECT_EQ(stats.files_processed, 2);  // the refused big file is not counted as processed
  EXPECT_EQ(stats.errors, 2);
  EXPECT_EQ(fx.edges().size(), 2u);
  EXPECT_TRUE(stats.completed);
}

// A report collaborator that records the refreshes asked of it.
struct RecordingReport {
  std::mutex mutex;
  std::vector<bool> forced;
  bool pending = false;

  std::shared_ptr<ReportRefresher> refresher() {
    auto report = std::make_shared<ReportRefresher>();
    report->refresh_pending = [this](const std::filesystem::path&) { return pending; };
    report->write_report = [this](Repository&, const std::filesystem::path&, bool force) {
      std::lock_guard lock(mutex);
      forced.push_back(force);
    };
    return report;
  }
  std::vector<bool> take() {
    std::lock_guard lock(mutex);
    return std::exchange(forced, {});
  }
};

TEST(PipelineReportRefresh, WhenPassesAskForIt) {
  RecordingReport report;
  IndexerOptions options;
  options.report = report.refresher();
  IndexerFixture fx(options);
  zn::testing::write_chain(fx, 2);
  fx.run(fx.indexer().full_index());
  EXPECT_EQ(report.take(), std::vector<bool>{true});

  // No change and no report file yet: forced.
  fx.run(fx.indexer().delta_index());
  EXPECT_EQ(report.take(), std::vector<bool>{true});
  // No change, the report exists, nothing deferred: none.
  fx.write("memory/codebase-index/REPORT.md", "# report\n");
  fx.run(fx.indexer().delta_index());
  EXPECT_TRUE(report.take().empty());
  // A deferred refresh is flushed by the next quiet pass.
  report.pending = true;
  fx.run(fx.indexer().delta_index());
  EXPECT_EQ(report.take(), std::vector<bool>{true});
  report.pending = false;
  // A change, or only a removal: unforced.
  fx.write("pkg/mod_0.py", "def func_0():\n    return 5\n");
  fx.run(fx.indexer().delta_index());
  EXPECT_EQ(report.take(), std::vector<bool>{false});
  std::filesystem::remove(fx.path("pkg/mod_1.py"));
  fx.run(fx.indexer().delta_index());
  EXPECT_EQ(report.take(), std::vector<bool>{false});
}

TEST(PipelineReportRefresh, SwitchedOffOrAbsent) {
  RecordingReport report;
  IndexerOptions off;
  off.report = report.refresher();
  off.refresh_report = false;
  IndexerFixture staging(off);
  zn::testing::write_chain(staging, 2);
  staging.run(staging.indexer().full_index());
  staging.run(staging.indexer().delta_index());
  EXPECT_TRUE(report.take().empty());

  IndexerFixture absent;  // no report writer in this process: the passes still complete
  zn::testing::write_chain(absent, 2);
  EXPECT_TRUE(absent.run(absent.indexer().full_index()).get().completed);
  absent.run(absent.indexer().delta_index());
}

}  // namespace
}  // namespace zn
