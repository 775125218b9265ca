// The single report writer: rate limit and deferred refresh, coalescing into
// bounded runs, forced callers that wait for and report their own generation,
// failures, and the atomic publication of both files. Clocks are injected;
// generations are scripted to block until the test lets them finish.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "kit/log.hpp"
#include "runtime/async.hpp"
#include "support/damage.hpp"
#include "utils/git_fixture.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/reportwright/fixture.hpp"
#include "workers/reportwright/reportwright.hpp"

namespace fs = std::filesystem;

namespace zn::testing {
namespace {

const ::testing::Environment* const git_isolation = ::testing::AddGlobalTestEnvironment(new GitIsolation);

// Generations that count themselves, write a small report file, can be held
// at their start until released, and fail when told to.
class ScriptedGeneration {
 public:
  explicit ScriptedGeneration(bool blocking = false) : blocking_(blocking) {}

  ReportWriter::Generation function() {
    return [this](Repository&, const fs::path& root) {
      int n = 0;
      {
        std::unique_lock lock(mutex_);
        n = ++started_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !blocking_ || released_ >= n; });
      }
      if (failing_.count(n)) throw std::runtime_error("generation " + std::to_string(n) + " failed");
      _atomic_write(report_path(root), "# report " + std::to_string(n) + "\n");
      return report_path(root);
    };
  }
  void fail(int n) {
    std::lock_guard lock(mutex_);
    failing_.insert(n);
  }
  void wait_started(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= n; });
  }
  void release(int n) {
    std::lock_guard lock(mutex_);
    released_ = std::max(released_, n);
    changed_.notify_all();
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  const bool blocking_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int released_ = 0;
  std::set<int> failing_;
};

class ReportWriterTest : public ReportFixture {
 protected:
  std::atomic<double> now_{1000.0};
  ReportWriter::Clock clock() {
    return [this] { return now_.load(); };
  }
  ReportWriter::StateForTesting state(ReportWriter& writer) {
    auto s = writer.state_for_testing(root());
    EXPECT_TRUE(s.has_value());
    return s.value_or(ReportWriter::StateForTesting{});
  }
  // Spins (yielding, never sleeping) until the record shows a coalesced call.
  void until_dirty(ReportWriter& writer) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!state(writer).dirty) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no call coalesced";
      std::this_thread::yield();
    }
  }
  std::optional<fs::path> call(ReportWriter& writer, bool force, bool swallow = true) {
    return writer.write_report(repo(), root(), {.force = force, .swallow_errors = swallow});
  }
};

TEST_F(ReportWriterTest, UnforcedRefreshesRunOncePerMinuteAndTheRestIsRemembered) {
  ScriptedGeneration generation;
  ReportWriter writer({.clock = clock(), .generation = generation.function()});
  EXPECT_FALSE(writer.refresh_pending(root()));  // never written in this process

  EXPECT_EQ(call(writer, false), report_path(root()));
  EXPECT_EQ(generation.started(), 1);

  now_ = 1030.0;  // 30 s later: deferred, not lost
  EXPECT_EQ(call(writer, false), report_path(root()));
  EXPECT_EQ(generation.started(), 1);
  EXPECT_TRUE(writer.refresh_pending(root()));
  now_ = 1059.9;
  fs::remove(report_path(root()));
  EXPECT_EQ(call(writer, false), std::nullopt);  // nothing generated, no file
  EXPECT_EQ(generation.started(), 1);

  // A forced call is never rate-limited, and starting a run clears pending.
  EXPECT_EQ(call(writer, true), report_path(root()));
  EXPECT_EQ(generation.started(), 2);
  EXPECT_FALSE(writer.refresh_pending(root()));

  now_ = 1119.8;  // 59.9 s after the last write
  call(writer, false);
  EXPECT_EQ(generation.started(), 2);
  EXPECT_TRUE(writer.refresh_pending(root()));
  now_ = 1120.0;  // 60 s after it: an unforced call generates and flushes
  call(writer, false);
  EXPECT_EQ(generation.started(), 3);
  EXPECT_FALSE(writer.refresh_pending(root()));
}

TEST_F(ReportWriterTest, CallsDuringARunCoalesceIntoAtMostThreeGenerations) {
  ScriptedGeneration generation(/*blocking=*/true);
  ReportWriter writer({.clock = clock(), .generation = generation.function()});
  auto run = std::async(std::launch::async, [&] { return call(writer, true); });
  generation.wait_started(1);

  // Five calls during one generation: each returns at once (no file yet)
  // and together they ask for one more generation.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call(writer, false), std::nullopt);
  ReportWriter::StateForTesting s = state(writer);
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.dirty);
  EXPECT_FALSE(s.pending);
  generation.release(1);
  generation.wait_started(2);
  EXPECT_EQ(call(writer, false), report_path(root()));  // the first generation's file is there
  generation.release(2);
  generation.wait_started(3);
  call(writer, false);
  generation.release(3);
  EXPECT_EQ(run.get(), report_path(root()));

  // The third generation found a further call: handed to the next flush.
  s = state(writer);
  EXPECT_EQ(generation.started(), 3);
  EXPECT_EQ(s.completed, 3u);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.dirty);
  EXPECT_TRUE(s.pending);
  EXPECT_TRUE(writer.refresh_pending(root()));
}

// A forced caller that coalesced into a run is told the outcome of the
// generation that served it, not merely whether a report file exists.
TEST_F(ReportWriterTest, ForcedWaiterReportsTheOutcomeOfItsOwnGeneration) {
  struct Case {
    std::string name;
    bool second_fails;
    bool swallow;
    bool expect_path;
    bool expect_throw;
  };
  const std::vector<Case> cases = {
      {"served by a good generation", false, true, true, false},
      {"served by a failed one", true, true, false, false},
      {"served by a failed one, errors wanted", true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(report_path(root()));
    ScriptedGeneration generation(/*blocking=*/true);
    if (c.second_fails) generation.fail(2);
    ReportWriter writer({.clock = clock(), .generation = generation.function()});
    auto first = std::async(std::launch::async, [&] { return call(writer, false); });
    generation.wait_started(1);
    auto waiter = std::async(std::launch::async, [&] { return call(writer, true, c.swallow); });
    until_dirty(writer);
    generation.release(1);  // the first generation publishes a report file ...
    generation.wait_started(2);
    generation.release(2);  // ... the one asked for by the waiter may fail
    if (c.expect_throw) {
      EXPECT_THROW(waiter.get(), std::runtime_error);
    } else {
      EXPECT_EQ(waiter.get().has_value(), c.expect_path);
    }
    first.get();
    EXPECT_TRUE(fs::exists(report_path(root())));
    EXPECT_EQ(generation.started(), 2);  // the waiter generated nothing itself
    EXPECT_EQ(state(writer).pending, c.second_fails);
  }
}

TEST_F(ReportWriterTest, ForcedWaiterRunsTheGenerationAFullRunLeftOver) {
  ScriptedGeneration generation(/*blocking=*/true);
  ReportWriter writer({.clock = clock(), .generation = generation.function()});
  auto run = std::async(std::launch::async, [&] { return call(writer, false); });
  generation.wait_started(1);
  call(writer, false);
  generation.release(1);
  generation.wait_started(2);
  call(writer, false);
  generation.release(2);
  generation.wait_started(3);
  auto waiter = std::async(std::launch::async, [&] { return call(writer, true); });
  until_dirty(writer);
  generation.release(3);  // the run stops at three and defers the rest ...
  EXPECT_EQ(run.get(), report_path(root()));
  generation.wait_started(4);  // ... which the forced caller now performs
  generation.release(4);
  EXPECT_EQ(waiter.get(), report_path(root()));
  const ReportWriter::StateForTesting s = state(writer);
  EXPECT_EQ(s.completed, 4u);
  EXPECT_FALSE(s.pending);
  EXPECT_FALSE(s.running);
}

TEST_F(ReportWriterTest, ForcedWaiterGivesUpAfterFifteenSeconds) {
  ScriptedGeneration generation(/*blocking=*/true);
  ReportWriter writer({.clock = clock(), .generation = generation.function()});
  auto run = std::async(std::launch::async, [&] { return call(writer, true); });
  generation.wait_started(1);
  log::ScopedCapture capture;
  auto waiter = std::async(std::launch::async, [&] { return call(writer, true); });
  until_dirty(writer);
  now_ = now_.load() + 14.9;
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  now_ = now_.load() + 0.2;
  EXPECT_EQ(waiter.get(), std::nullopt);  // nothing of its own was generated in time
  EXPECT_EQ(capture.handler().messages(log::WARNING).size(), 1u);
  generation.release(2);  // the first generation and the one asked for
  EXPECT_EQ(run.get(), report_path(root()));
  EXPECT_EQ(generation.started(), 2);
}

TEST_F(ReportWriterTest, AFailedGenerationResetsTheRecordAndIsLoggedOrPassedOn) {
  for (bool swallow : {true, false}) {
    SCOPED_TRACE(swallow ? "swallowed" : "passed on");
    ScriptedGeneration generation;
    generation.fail(1);
    ReportWriter writer({.clock = clock(), .generation = generation.function()});
    log::ScopedCapture capture;
    if (swallow) {
      EXPECT_EQ(call(writer, true, true), std::nullopt);
      const auto records = capture.handler().records();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, log::WARNING);
      EXPECT_EQ(records[0].message, "Repo report generation failed");
      EXPECT_NE(records[0].exc_text.find("generation 1 failed"), std::string::npos);
    } else {
      EXPECT_THROW(call(writer, true, false), std::runtime_error);
      EXPECT_TRUE(capture.handler().messages(log::WARNING).empty());
    }
    const ReportWriter::StateForTesting s = state(writer);
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.dirty);
    EXPECT_TRUE(s.pending);
    // A failed generation set no write time: an unforced call retries at once.
    EXPECT_EQ(call(writer, false), report_path(root()));
    EXPECT_FALSE(writer.refresh_pending(root()));
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Names in a directory, leaving out the database's own "-wal" and "-shm".
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("-wal") || name.ends_with("-shm")) continue;
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ReportWriterTest, PublishesBothFilesAtomicallyWithOwnerOnlyMode) {
  const int64_t a = file("pkg/naïve.py");
  const int64_t b = file("pkg/b.py");
  edge(symbol(a, "f"), symbol(b, "g"), "import");
  ReportWriter writer({.clock = clock()});

  const kit::Json result = writer.report_result(repo(), root());
  EXPECT_EQ(result, (kit::Json{{"generated", true},
                               {"report_path", report_path(root()).string()},
                               {"graph_path", graph_path(root()).string()}}));
  const std::string graph = read(graph_path(root()));
  EXPECT_EQ(graph.find('\n'), std::string::npos);  // one line, no final line feed
  EXPECT_NE(graph.find("\"pkg/naïve.py\""), std::string::npos);
  EXPECT_EQ(kit::json_loads(graph)["edges"].size(), 1u);
  EXPECT_EQ(read(report_path(root())).rfind("# Repo Report \u2014 proj\n", 0), 0u);
  EXPECT_EQ(mode_of(report_path(root())), 0600u);
  EXPECT_EQ(mode_of(graph_path(root())), 0600u);
  const fs::path data = report_path(root()).parent_path();
  EXPECT_EQ(names_in(data), (std::vector<std::string>{"REPORT.md", "graph.json", "index.db"}));

  // The report fails after the graph was published (its statistics need a
  // table the graph does not): a new graph, the previous report.
  const std::string old_report = read(report_path(root()));
  repo().db().execute("DROP TABLE index_errors");
  edge(symbol(b, "h"), symbol(a, "k"), "local");
  log::ScopedCapture capture;
  EXPECT_EQ(writer.report_result(repo(), root()), (kit::Json{{"error", "report generation failed (see log)"}}));
  EXPECT_EQ(kit::json_loads(read(graph_path(root())))["edges"].size(), 2u);
  EXPECT_EQ(read(report_path(root())), old_report);
  EXPECT_EQ(capture.handler().messages(log::WARNING), std::vector<std::string>{"Repo report generation failed"});
  EXPECT_EQ(names_in(data), (std::vector<std::string>{"REPORT.md", "graph.json", "index.db"}));
}

TEST_F(ReportWriterTest, TheReportReadsBesideAScopeHeldOnTheSharedConnection) {
  edge(symbol(file("pkg/kept.py"), "f"), symbol(file("pkg/other.py"), "g"), "import");
  // Another thread holds a write scope on the shared connection, as a pass
  // or a wiki build does, and has written a file it has not committed.
  std::promise<void> holding, release;
  std::thread writer_thread([&] {
    Transaction tx = repo().db().transaction();
    tx.execute(
        "INSERT INTO files (path, language, content_hash, file_mtime) VALUES ('pkg/uncommitted.py', "
        "'python', 'x', 1.0)");
    holding.set_value();
    release.get_future().wait();
    // The scope ends without a commit: the row is rolled back.
  });
  holding.get_future().wait();
  auto written = std::async(std::launch::async, [&] { return _write_report_once(repo(), root()); });
  const bool finished = written.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  writer_thread.join();
  ASSERT_TRUE(finished) << "the report waited for the shared connection";
  EXPECT_EQ(written.get(), report_path(root()));
  // What was committed, and nothing of the open scope.
  const std::string graph = read(graph_path(root()));
  EXPECT_NE(graph.find("\"pkg/kept.py\""), std::string::npos);
  EXPECT_EQ(graph.find("uncommitted"), std::string::npos);
}

TEST_F(ReportWriterTest, AReportOverADamagedIndexLeavesTheDamageWhereTheStatusReadsIt) {
  edge(symbol(file("pkg/a.py"), "f"), symbol(file("pkg/b.py"), "g"), "import");
  damage_tables(repo().db(), {"files", "symbols", "edges"});
  ASSERT_FALSE(repo().db().damage());
  EXPECT_THROW(_write_report_once(repo(), root()), DatabaseError);
  // The worker's status reads the damage its own connection met.
  EXPECT_TRUE(repo().db().damage());
}

TEST_F(ReportWriterTest, AtomicWriteCreatesDirectoriesAndLeavesNothingBehindOnFailure) {
  const fs::path fresh = dir_.path() / "fresh" / "memory" / "codebase-index" / "REPORT.md";
  _atomic_write(fresh, "x\n");
  EXPECT_EQ(read(fresh), "x\n");
  EXPECT_EQ(mode_of(fresh), 0600u);

  // The target is a non-empty directory: the rename fails.
  const fs::path blocked = dir_.path() / "blocked";
  fs::create_directories(blocked / "graph.json" / "inside");
  EXPECT_THROW(_atomic_write(blocked / "graph.json", "{}"), std::system_error);
  EXPECT_EQ(names_in(blocked), std::vector<std::string>{"graph.json"});
  EXPECT_TRUE(fs::is_directory(blocked / "graph.json" / "inside"));
}

// The indexing passes through their collaborator: a full pass forces a
// generation; a delta pass with changes asks unforced (deferred within the
// minute); a later pass without changes flushes the deferred refresh.
TEST_F(ReportWriterTest, IndexPassesRefreshThroughTheWriter) {
  ScriptedGeneration generation;
  ReportWriter writer({.clock = clock(), .generation = generation.function()});
  const auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel, std::ios::binary | std::ios::trunc) << text;
  };
  write("pkg/a.py", "def a():\n    return 1\n");
  IndexerOptions options;
  options.error_log_path = dir_.path() / "errors.jsonl";
  options.report = make_report_refresher(writer);
  rt::Loop loop;
  Indexer indexer(repo(), root(), std::move(options));
  loop.run_until_complete(indexer.full_index());
  EXPECT_EQ(generation.started(), 1);

  now_ = 1010.0;
  write("pkg/b.py", "def b():\n    return 2\n");
  loop.run_until_complete(indexer.delta_index());
  EXPECT_EQ(generation.started(), 1);
  EXPECT_TRUE(writer.refresh_pending(root()));

  loop.run_until_complete(indexer.delta_index());  // nothing changed: the deferred refresh is flushed
  EXPECT_EQ(generation.started(), 2);
  EXPECT_FALSE(writer.refresh_pending(root()));
  loop.run_until_complete(indexer.delta_index());
  EXPECT_EQ(generation.started(), 2);
}

TEST_F(ReportWriterTest, LocationsAndTheProcessWriter) {
  EXPECT_EQ(report_path("/r"), fs::path("/r/memory/codebase-index/REPORT.md"));
  EXPECT_EQ(graph_path("/r"), fs::path("/r/memory/codebase-index/graph.json"));
  EXPECT_EQ(index_db_path("/r"), fs::path("/r/memory/codebase-index/index.db"));
  EXPECT_FALSE(refresh_pending(root()));
  EXPECT_EQ(write_report(repo(), root(), {.force = false}), report_path(root()));
  EXPECT_EQ(&default_report_writer(), &default_report_writer());
}

}  // namespace
}  // namespace zn::testing
