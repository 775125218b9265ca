// The worker's indexing component over real files, a real index, real
// inotify: initial index, file changes and the syntax retry, the loops, the
// embedding pass and the stop sequence.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "kit/log.hpp"
#include "lifecycle/lifecycle_fixture.hpp"

namespace zn::testing {
namespace {

// Matches a fragment anywhere in a line, so callers pass the fixed part of a message and leave out
// paths or durations that vary. With no lines at all the answer is false, so a negative check also
// passes when nothing was logged.
bool any_line_has(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& line : lines) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// ---- initial index -----------------------------------------------------------

TEST_F(LifecycleTest, EmptyIndexRunsAFullPassThenFollowsTheRepository) {
  write_py("pkg/a.py", {"alpha"});
  write_py("pkg/b.py", {"beta", "gamma"});
  log::ScopedCapture capture;
  WorkerIndexing& w = make_worker();
  initial_index();

  EXPECT_TRUE(any_line_has(capture.messages(log::INFO), "Empty index detected, running full index for"));
  // Progress of the finalising phases, then the outcome.
  ASSERT_EQ(status_types().back(), "initial_index_complete");
  // Two files hold one and two functions, so the pass must report 2 files and 1 + 2 = 3 symbols.
  EXPECT_EQ(statuses_.back()["files_added"], 2);
  EXPECT_EQ(statuses_.back()["symbols_added"], 3);
  EXPECT_EQ(symbols_named("gamma"), 1);
  EXPECT_TRUE(w.watching());
  EXPECT_EQ(w.indexing_in_progress_now(), 0);
}

TEST_F(LifecycleTest, TheLoopRunsOnWhileTheWatchesArePlaced) {
  // Enough directories that placing a watch on each takes a while.
  for (int i = 0; i < 3000; ++i) fs::create_directories(root() / "tree" / ("d" + std::to_string(i)));
  write_py("pkg/a.py", {"alpha"});
  WorkerIndexing& w = make_worker();
  int ticks_before_watching = 0;
  int ticks_counted_idle = 0;
  auto body = [&]() -> rt::Awaitable<void> {
    w.start_initial_index();
    // Gives the loop a turn between the start and the first look at the counter, so that
    // ticks_counted_idle judges a pass that has had its chance to begin.
    co_await rt::sleep(std::chrono::milliseconds(0));
    // The second condition ends the loop for a pass that finishes without ever watching. Without
    // it such a pass would keep the test spinning, instead of failing at the watching() check
    // below.
    while (!w.watching() && !w.indexer_task().done()) {
      ++ticks_before_watching;
      // The pass is already counted: nobody is told the empty index is ready.
      if (w.indexing_in_progress_now() == 0) ++ticks_counted_idle;
      co_await rt::sleep(std::chrono::milliseconds(0));
    }
    // Watching may begin before the pass is over, so the task is joined before the symbols are
    // counted.
    co_await w.indexer_task().join();
  };
  run(body());
  // The walk ran off the loop: the loop took its turns meanwhile.
  EXPECT_GT(ticks_before_watching, 1);
  EXPECT_EQ(ticks_counted_idle, 0);
  EXPECT_TRUE(w.watching());
  EXPECT_EQ(symbols_named("alpha"), 1);
}

TEST_F(LifecycleTest, IndexedRepositoryRunsADeltaPass) {
  write_py("pkg/a.py", {"alpha"});
  make_worker();
  initial_index();
  // The first worker has to end before the new file is written. A watcher still running could
  // index pkg/c.py itself, and the second worker's delta pass would then find 0 added instead of
  // 1.
  run(worker_->stop());
  write_py("pkg/c.py", {"delta"});
  // The first worker's outcome is in this list already. Left there, it would break the exact
  // comparison below, which allows a single entry.
  statuses_.clear();

  log::ScopedCapture capture;
  make_worker();
  initial_index();
  // The one file counted is pkg/a.py from the first worker. pkg/c.py is on disk by now but not yet
  // in the index when the count is taken.
  EXPECT_TRUE(any_line_has(capture.messages(log::INFO), "Existing index found (1 files), running delta index for"));
  EXPECT_TRUE(any_line_has(capture.messages(log::INFO), "Delta index completed: 1 added, 0 updated, 0 deleted"));
  ASSERT_EQ(status_types(), std::vector<std::string>{"initial_index_complete"});
  EXPECT_EQ(symbols_named("delta"), 1);
}

TEST_F(LifecycleTest, FailedInitialIndexStillWatchesAndRunsTheDeltaLoop) {
  write_py("pkg/a.py", {"alpha"});
  db().execute("DROP TABLE files");  // the file count cannot be read
  log::ScopedCapture capture;
  WorkerIndexing& w = make_worker();
  initial_index();
  // An ASSERT, because the next line reads element 0 and must not run on an empty list.
  ASSERT_EQ(status_types(), std::vector<std::string>{"initial_index_failed"});
  EXPECT_FALSE(statuses_[0]["error"].get<std::string>().empty());
  EXPECT_TRUE(any_line_has(capture.messages(log::ERROR), "Initial index failed: "));
  EXPECT_EQ(w.indexing_in_progress_now(), 0);
  // Deaf no more: the next delta pass gets its chance to repair the index.
  EXPECT_TRUE(w.watching());
}

TEST_F(LifecycleTest, ProgressNotificationsCarryAPercentage) {
  for (int i = 0; i < 30; ++i) write_py("pkg/m" + std::to_string(i) + ".py", {"f" + std::to_string(i)});
  // Set before the worker is made, so the value is in place whether it is read at construction or
  // during the pass.
  ScopedEnv interval("NORVAK_PROGRESS_INTERVAL", "10");
  make_worker();
  initial_index();
  int progress = 0;
  for (const auto& s : statuses_) {
    if (s["type"] != "index_progress") continue;
    ++progress;
    EXPECT_GE(s["percent"].get<int>(), 0);
    EXPECT_LE(s["percent"].get<int>(), 100);
    EXPECT_FALSE(s.contains("files_deleted"));
  }
  // With 30 files and an interval of 10, the files alone account for 30 / 10 = 3 notifications.
  // The bound is a minimum because the finalising phases report progress as well.
  EXPECT_GE(progress, 3);
  EXPECT_EQ(status_types().back(), "initial_index_complete");
}

TEST_F(LifecycleTest, StopDuringTheInitialIndexCancelsItAndRestoresTheCounter) {
  // Enough files that the pass is still at work when stop arrives a few loop turns after the
  // start.
  for (int i = 0; i < 200; ++i) write_py("pkg/m" + std::to_string(i) + ".py", {"f" + std::to_string(i)});
  WorkerIndexing& w = make_worker();
  log::ScopedCapture capture;
  auto body = [&]() -> rt::Awaitable<void> {
    w.start_initial_index();
    {
      // A counter above zero shows that the pass has begun, so stop has something to cancel and a
      // count to give back.
      std::function<bool()> until = [&] { return w.indexing_in_progress_now() > 0; };
      const bool reached = co_await eventually(until);
      (void)reached;
    }
    co_await w.stop();
  };
  run(body());
  EXPECT_TRUE(w.indexer_task().done());
  EXPECT_EQ(w.indexing_in_progress_now(), 0);
  EXPECT_FALSE(w.watching());
  // Being cancelled does not count as failing: no failure is logged, and the empty status list
  // below shows that neither initial_index_failed nor initial_index_complete was sent.
  EXPECT_FALSE(any_line_has(capture.messages(), "Initial index failed"));
  EXPECT_TRUE(statuses_.empty());
  // A second stop finds nothing to end.
  run(w.stop());
}

// ---- file changes --------------------------------------------------------------

TEST_F(LifecycleTest, SavedFilesReachTheIndexAfterTheDebounce) {
  write_py("pkg/a.py", {"alpha"});
  std::vector<std::vector<std::string>> wiki_calls;
  WorkerIndexingHooks hooks;
  hooks.maybe_trigger_wiki = [&](std::optional<std::vector<std::string>> files,
                                 std::optional<int64_t>) -> rt::Awaitable<void> {
    // A call without a file list is stored as an empty list, so it still counts as a call but
    // could not pass for the one that names pkg/a.py.
    wiki_calls.push_back(files.value_or(std::vector<std::string>{}));
    co_return;
  };
  make_worker(fast_timings(), hooks);
  initial_index();
  // Capturing starts after the initial index, so a "File indexed" line for pkg/a.py can come from
  // the save alone and not from the first pass.
  log::ScopedCapture capture;
  auto body = [&]() -> rt::Awaitable<void> {
    // Each change is awaited in the index before the next is made. Made in one go, the debounce
    // could gather them into a single batch; pkg/a.py would then be gone before it was read, and
    // its "File indexed" line would be missing.
    write_py("pkg/a.py", {"alpha", "beta"});
    {
      std::function<bool()> until = [&] { return symbols_named("beta") == 1; };
      const bool reached = co_await eventually(until);
      EXPECT_TRUE(reached);
    }
    write_py("pkg/new.py", {"fresh"});
    {
      std::function<bool()> until = [&] { return symbols_named("fresh") == 1; };
      const bool reached = co_await eventually(until);
      EXPECT_TRUE(reached);
    }
    fs::remove(root() / "pkg/a.py");
    {
      std::function<bool()> until = [&] { return symbols_named("alpha") == 0; };
      const bool reached = co_await eventually(until);
      EXPECT_TRUE(reached);
    }
    {
      // The report and the wiki hook may run later than the rows appear, so they get a wait of
      // their own. Two of each are enough, one for each saved file; the removal is not required to
      // add another. The wait also has to come before wiki_calls[0] is read below.
      std::function<bool()> until = [&] { return reports_ >= 2 && wiki_calls.size() >= 2; };
      const bool reached = co_await eventually(until);
      EXPECT_TRUE(reached);
    }
  };
  run(body());
  EXPECT_TRUE(any_line_has(capture.messages(log::DEBUG), "File indexed: " + (root() / "pkg/a.py").string()));
  EXPECT_TRUE(any_line_has(capture.messages(log::DEBUG), "File deleted from index: " + (root() / "pkg/a.py").string()));
  EXPECT_EQ(wiki_calls[0], std::vector<std::string>{(root() / "pkg/a.py").string()});
  // The watcher's changes send no notification.
  EXPECT_EQ(status_types(), std::vector<std::string>{"initial_index_complete"});
}

TEST_F(LifecycleTest, AtomicSaveFromAnIgnoredTemporaryIndexesTheDestination) {
  write_py("pkg/a.py", {"alpha"});
  make_worker();
  initial_index();
  auto body = [&]() -> rt::Awaitable<void> {
    // The rename joins an ignored source to a destination that is indexed. A watcher that dropped
    // the event because of its source name would never see "saved".
    write_py("pkg/a.py.swp", {"alpha", "saved"});
    fs::rename(root() / "pkg/a.py.swp", root() / "pkg/a.py");
    {
      std::function<bool()> until = [&] { return symbols_named("saved") == 1; };
      const bool reached = co_await eventually(until);
      EXPECT_TRUE(reached);
    }
  };
  run(body());
  // One row in all: pkg/a.py was updated in place and the temporary name left no row of its own.
  EXPECT_EQ(count("files"), 1);
}

TEST_F(LifecycleTest, ParseErrorsDeferIndexingOnceBySyntaxRetryDelay) {
  // No grammar for ".env" files: the check reports an error, the indexer
  // still stores the file.
  write("config/app.env", "A=1\n");
  write_py("pkg/a.py", {"alpha"});
  WorkerIndexing& w = make_worker();
  initial_index();
  // Gives an empty string when the file has no row, which is why the value taken before the change
  // is asserted not to be empty. That assertion also shows that the initial index stored the file
  // despite the failing check.
  auto hash = [&] {
    auto row = db().fetchone("SELECT content_hash FROM files WHERE path = 'config/app.env'");
    return row ? as_text((*row)[0]) : std::string();
  };
  const std::string before = hash();
  ASSERT_FALSE(before.empty());
  log::ScopedCapture capture;
  auto body = [&]() -> rt::Awaitable<void> {
    write("config/app.env", "A=2\n");
    {
      // The wait ends while the retry is still queued. This is the window in which the next check
      // can show that the change was noticed but not yet indexed.
      std::function<bool()> until = [&] { return w.pending_syntax_retries() == 1; };
      const bool reached = co_await eventually(until);
      EXPECT_TRUE(reached);
    }
    EXPECT_EQ(hash(), before);  // the old rows stay until the retry
    {
      std::function<bool()> until = [&] { return hash() != before; };
      const bool reached = co_await eventually(until);
      EXPECT_TRUE(reached);
    }
    // Read without a further wait: the entry must be gone by the time the loop can see the new
    // hash.
    EXPECT_EQ(w.pending_syntax_retries(), 0u);
  };
  run(body());
  EXPECT_TRUE(any_line_has(capture.messages(log::DEBUG), "queued for retry"));
  EXPECT_TRUE(any_line_has(capture.messages(log::DEBUG), "Syntax retry succeeded for: "));
}

TEST_F(LifecycleTest, CleanCheckCancelsAPendingRetry) {
  write_py("pkg/a.py", {"alpha"});
  WorkerTimings timings = fast_timings();
  // A minute is far longer than the test runs, so the queued retry cannot come due by itself. If
  // the count falls to 0, the clean check has cancelled it.
  timings.syntax_retry_delay_s = 60;
  WorkerIndexing& w = make_worker(timings);
  initial_index();
  const fs::path file = root() / "pkg/a.py";
  auto body = [&]() -> rt::Awaitable<void> {
    // Queued by hand, so the test needs no broken file and no wait for the watcher to find one.
    co_await w._queue_syntax_retry(file);
    EXPECT_EQ(w.pending_syntax_retries(), 1u);
    write_py("pkg/a.py", {"alpha", "clean"});
    co_await w._index_with_syntax_retry(file);
    EXPECT_EQ(w.pending_syntax_retries(), 0u);
    // The new symbol is there as soon as the call returns, so a clean file is indexed at once and
    // does not wait out the delay.
    EXPECT_EQ(symbols_named("clean"), 1);
  };
  run(body());
}

TEST_F(LifecycleTest, SyntaxCheckNeverReadsThroughALinkOrAFifo) {
  write_py("pkg/a.py", {"alpha"});
  write_py("outside.txt", {"secret"});
  WorkerIndexing& w = make_worker();
  initial_index();
  // The link is made before its target exists, which symlink allows; the next line fills the
  // target. Its function "leaked" turns up as a symbol if anything reads through the link.
  fs::create_symlink(tmp_.path() / "elsewhere.py", root() / "pkg/link.py");
  { std::ofstream(tmp_.path() / "elsewhere.py") << "def leaked():\n    return 1\n"; }
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would wait for ever and
  // the test would hang instead of failing.
  ASSERT_EQ(::mkfifo((root() / "pkg/pipe.py").c_str(), 0600), 0);
  log::ScopedCapture capture;
  auto body = [&]() -> rt::Awaitable<void> {
    // Neither call may block on the FIFO nor store what the link points at.
    co_await w._index_with_syntax_retry(root() / "pkg/pipe.py");
    co_await w._index_with_syntax_retry(root() / "pkg/link.py");
  };
  run(body());
  EXPECT_EQ(symbols_named("leaked"), 0);
  EXPECT_FALSE(any_line_has(capture.messages(log::DEBUG), "File indexed: " + (root() / "pkg/link.py").string()));
  EXPECT_FALSE(any_line_has(capture.messages(log::DEBUG), "File indexed: " + (root() / "pkg/pipe.py").string()));
}

// A changed path that is no regular file takes the per-file road as a pass's
// discovery takes it: left out (a file that stood there before loses its
// rows), one warning naming it however often it changes, no index error.
TEST_F(LifecycleTest, APathThatIsNoRegularFileIsLeftOutWithOneWarning) {
  write_py("pkg/a.py", {"alpha"});
  WorkerIndexing& w = make_worker();
  initial_index();
  ASSERT_EQ(symbols_named("alpha"), 1);
  fs::create_directories(root() / "later");
  const fs::path ignore_fifo = root() / "later/.gitignore";
  const fs::path replaced = root() / "pkg/a.py";
  ASSERT_EQ(::mkfifo(ignore_fifo.c_str(), 0600), 0);
  // This path had rows from the initial index, unlike the others here, so it is the one that shows
  // that old rows are removed when a file turns into something else.
  fs::remove(replaced);
  ASSERT_EQ(::mkfifo(replaced.c_str(), 0600), 0);
  fs::create_directories(root() / "pkg/dir.py");  // a folder with a file's name: no word
  const fs::path socket_path = root() / "pkg/sock.py";  // cannot even be opened
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is an array of fixed size and strcpy checks no bounds. The path must be strictly
  // shorter than the array to leave room for the closing zero byte.
  ASSERT_LT(socket_path.native().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socket_path.c_str());
  // Binding is what creates the socket's entry in the file system. The descriptor stays open until
  // the warnings have been checked.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The total is compared before and after, so errors counted earlier do not matter.
  const int64_t errors_before = indexer_->stats.errors;

  log::ScopedCapture capture;
  using T = FileEventType;
  // The first batch names each path once, the second repeats both FIFOs, and the third brings one
  // of them in as the destination of a move. So pkg/a.py comes up three times and must still be
  // warned of once.
  const std::vector<std::vector<FileEvent>> batches = {
      {{.event_type = T::CREATED, .path = ignore_fifo},
       {.event_type = T::CREATED, .path = replaced},
       {.event_type = T::CREATED, .path = root() / "pkg/dir.py"},
       {.event_type = T::CREATED, .path = socket_path}},
      {{.event_type = T::MODIFIED, .path = ignore_fifo}, {.event_type = T::MODIFIED, .path = replaced}},
      {{.event_type = T::MOVED, .path = replaced, .old_path = root() / "pkg/gone.py"}},
  };
  // The batches go straight to the method, one after the other, so their content and order do not
  // depend on how inotify would group the events.
  for (const auto& batch : batches) run(w._process_file_events(batch));

  EXPECT_EQ(symbols_named("alpha"), 0);
  EXPECT_FALSE(repository().get_file_by_listed_path("pkg/a.py").has_value());
  EXPECT_FALSE(repository().get_file_by_listed_path("later/.gitignore").has_value());
  EXPECT_EQ(indexer_->stats.errors, errors_before);
  EXPECT_TRUE(capture.messages(log::ERROR).empty());
  EXPECT_FALSE(any_line_has(capture.messages(), "Error indexing"));
  // The warnings of left-out paths; the fixture is no git repository, so a
  // background task's warning about that may come at any moment besides.
  auto left_out = [&capture] {
    std::vector<std::string> found = capture.messages(log::WARNING);
    std::erase_if(found, [](const std::string& m) {
      return !m.ends_with(" is not a regular file: it is left out of the index");
    });
    return found;
  };
  const std::vector<std::string> warnings = left_out();
  for (const fs::path& path : {ignore_fifo, replaced, socket_path}) {
    const std::string warning = path.string() + " is not a regular file: it is left out of the index";
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), 1) << path;
  }
  // One warning each for the two FIFOs and the socket makes 3. A fourth would mean that the folder
  // pkg/dir.py was warned of too.
  EXPECT_EQ(warnings.size(), 3u) << ::testing::PrintToString(warnings);
  ::close(listener);

  // A regular file again: indexed; a FIFO once more: warned of once more.
  fs::remove(replaced);
  write_py("pkg/a.py", {"alpha"});
  // Indexing the path as a regular file also ends the silence about it, so the FIFO put there next
  // is news again.
  run(w._process_file_events({{.event_type = T::MODIFIED, .path = replaced}}));
  EXPECT_EQ(symbols_named("alpha"), 1);
  fs::remove(replaced);
  ASSERT_EQ(::mkfifo(replaced.c_str(), 0600), 0);
  run(w._process_file_events({{.event_type = T::CREATED, .path = replaced}}));
  EXPECT_EQ(symbols_named("alpha"), 0);
  // The same capture is still running, so the 3 earlier warnings are counted again and the new one
  // makes 4.
  EXPECT_EQ(left_out().size(), 4u) << ::testing::PrintToString(left_out());
}

TEST_F(LifecycleTest, AFailedRemovalDoesNotAbortTheBatch) {
  write_py("pkg/a.py", {"alpha"});
  WorkerIndexing& w = make_worker();
  initial_index();
  write_py("pkg/b.py", {"beta"});
  // The failing event stands first, so pkg/b.py comes after the error in the batch. An exception
  // that left the loop would skip it.
  std::vector<FileEvent> events{
      {.event_type = FileEventType::DELETED, .path = tmp_.path() / "elsewhere/x.py"},  // outside: raises
      {.event_type = FileEventType::CREATED, .path = root() / "pkg/b.py"},
  };
  log::ScopedCapture capture;
  run(w._process_file_events(events));
  EXPECT_EQ(symbols_named("beta"), 1);
  EXPECT_TRUE(any_line_has(capture.messages(log::WARNING), "Error removing"));
  // The failed event must not leave the pass counted as running: a counter stuck above zero would
  // go on deferring the background optimisation.
  EXPECT_EQ(w.indexing_in_progress_now(), 0);
}

// ---- loops -------------------------------------------------------------------------

TEST_F(LifecycleTest, DeltaCheckCatchesWhatTheWatcherMissed) {
  write_py("pkg/a.py", {"alpha"});
  std::vector<int64_t> counts;
  WorkerIndexingHooks hooks;
  hooks.maybe_trigger_wiki = [&](std::optional<std::vector<std::string>> files,
                                 std::optional<int64_t> n) -> rt::Awaitable<void> {
    // The delta check hands the hook a number of files and no list, unlike the watcher, which
    // names the files it saw.
    EXPECT_FALSE(files.has_value());
    // A call without a number would be stored as -1 and fail the comparison with 2 below.
    counts.push_back(n.value_or(-1));
    co_return;
  };
  WorkerIndexing& w = make_worker(fast_timings(), hooks);
  initial_index();
  run(w.stop());  // no watcher: only the delta check sees the change
  write_py("pkg/b.py", {"beta"});
  write_py("pkg/c.py", {"gamma"});
  fs::remove(root() / "pkg/a.py");
  log::ScopedCapture capture;
  auto body = [&]() -> rt::Awaitable<void> {
    co_await w._run_delta_check();
    {
      // The hook may run after the check has returned, so its call is awaited before the counts
      // are compared.
      std::function<bool()> until = [&] { return !counts.empty(); };
      const bool reached = co_await eventually(until);
      (void)reached;
    }
  };
  run(body());
  EXPECT_TRUE(any_line_has(capture.messages(log::INFO), "Delta check found changes: 2 added, 0 updated, 1 deleted"));
  EXPECT_EQ(counts, std::vector<int64_t>{2});  // deletions do not count for the wiki
  EXPECT_EQ(symbols_named("beta"), 1);
  EXPECT_EQ(symbols_named("alpha"), 0);

  // The line about changes from the first check would otherwise still be found. The second check
  // meets an unchanged tree and must not log it.
  capture.handler().clear();
  run(w._run_delta_check());
  EXPECT_FALSE(any_line_has(capture.messages(log::INFO), "Delta check found changes"));
}

TEST_F(LifecycleTest, LoopsEndAtOnceOnStop) {
  WorkerTimings timings = fast_timings();
  // With an hour for each interval, a loop that slept to the end of its wait before noticing the
  // stop would far overrun the 5 second bound.
  timings.delta_check_interval_s = 3600;
  timings.optimization_tick_s = 3600;
  WorkerIndexing& w = make_worker(timings);
  initial_index();
  const auto start = std::chrono::steady_clock::now();
  auto body = [&]() -> rt::Awaitable<void> {
    w.start_optimization_loop();
    // Lets the loops start and settle into their long waits, so that stop has to wake them rather
    // than prevent their start.
    co_await rt::sleep(10ms);
    co_await w.stop();
  };
  run(body());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// One row of the table below. `runs` says whether the tick must change last_optimization_time(). A
// null `log_line` means that the tick must log nothing at INFO.
struct OptimizationCase {
  const char* name;
  double idle_s;            // seconds since the last activity
  double since_last_s;      // seconds since the last optimisation (<0: never)
  int64_t active_requests;  // tool calls in flight
  int64_t indexing;         // indexing passes running
  bool runs;
  const char* log_line;
};

TEST_F(LifecycleTest, OptimizationRunsOnlyWhenIdleQuietAndDue) {
  // The rows change one condition at a time around an idle, due worker. The idle limit is
  // inclusive: 300 s runs and 299 s does not. The row with 299 s since the last optimisation is
  // idle for 400 s, so the spacing between two runs is all that holds it back.
  const OptimizationCase cases[] = {
      {"idle and due", 400, -1, 0, 0, true, "Background optimization completed in"},
      {"exactly the idle time", 300, -1, 0, 0, true, "Background optimization completed in"},
      {"recently active", 299, -1, 0, 0, false, nullptr},
      {"optimised 299 s ago", 400, 299, 0, 0, false, nullptr},
      {"a request in flight", 400, -1, 1, 0, false, "Deferring optimization: 1 active requests"},
      {"a pass running", 400, -1, 0, 2, false, "Deferring optimization: indexing in progress (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double now = 1'000'000.0;
    int64_t active = c.active_requests;
    WorkerIndexingHooks hooks;
    // The hooks hold references to variables of this one loop round, and the code below moves
    // `now` and `activity` through them. The worker must therefore be gone before the round ends,
    // which the reset at the bottom sees to.
    hooks.wall_clock = [&] { return now; };
    double activity = now - c.idle_s;
    hooks.last_activity_time = [&] { return activity; };
    hooks.active_requests = [&]() -> rt::Awaitable<int64_t> { co_return active; };
    WorkerIndexing& w = make_worker(fast_timings(), hooks);
    auto body = [&]() -> rt::Awaitable<void> {
      if (c.since_last_s >= 0) {
        // A first optimisation, c.since_last_s seconds before now.
        const double saved = activity;
        // For the 299 s row the clock goes back from 1,000,000 to 999,701. Activity at 0 makes the
        // worker look long idle, so this tick runs. Clock and activity are then put back, which
        // leaves an optimisation 299 s old and an idle time of 400 s.
        now -= c.since_last_s;
        activity = 0;
        co_await w._optimization_tick();
        now += c.since_last_s;
        activity = saved;
        EXPECT_GT(w.last_optimization_time(), 0.0);
      }
      // Uses the real counter, so the last row has two passes running and its message must show
      // "(2)". Each start is matched by a finish before the worker is stopped.
      for (int64_t i = 0; i < c.indexing; ++i) co_await w._start_indexing();
      const double before = w.last_optimization_time();
      // Opened after the preparing tick, whose own completion line would otherwise break the check
      // for silence in the 299 s row.
      log::ScopedCapture capture;
      co_await w._optimization_tick();
      EXPECT_EQ(w.last_optimization_time() != before, c.runs);
      if (c.log_line) {
        EXPECT_TRUE(any_line_has(capture.messages(), c.log_line));
      } else {
        EXPECT_TRUE(capture.messages(log::INFO).empty());
      }
      for (int64_t i = 0; i < c.indexing; ++i) co_await w._finish_indexing();
      co_await w.stop();
    };
    run(body());
    worker_.reset();
  }
}

TEST_F(LifecycleTest, UnmatchedFinishLeavesTheCounterAtZero) {
  WorkerIndexing& w = make_worker();
  auto body = [&]() -> rt::Awaitable<void> {
    // A finish with no start before it must stop at 0. Were it to go to -1, the two starts and one
    // finish below would end at 0 and not at the expected 1, so the second check would catch a
    // hidden debt as well.
    co_await w._finish_indexing();
    const int64_t after_unmatched = co_await w.indexing_in_progress();
    EXPECT_EQ(after_unmatched, 0);
    co_await w._start_indexing();
    co_await w._start_indexing();
    co_await w._finish_indexing();
    const int64_t after_one = co_await w.indexing_in_progress();
    EXPECT_EQ(after_one, 1);
    co_await w._finish_indexing();
  };
  run(body());
}

// ---- embedding ---------------------------------------------------------------------

TEST(WorkerEmbeddingText, JoinsTheNonEmptyPartsByLineFeeds) {
  // Absent and empty parts are treated alike. In the first row the empty docstring adds no blank
  // line between signature and digest, and with every part absent the name stands alone without a
  // trailing line feed.
  struct Case {
    std::optional<std::string> signature, docstring, digest;
    std::string expected;
  } cases[] = {
      {"def f(x)", "", "abc", "f\ndef f(x)\nabc"},
      {std::nullopt, std::nullopt, std::nullopt, "f"},
      {"", "Does it.", std::nullopt, "f\nDoes it."},
  };
  for (const auto& c : cases) {
    Symbol s(1, 1, "f", "function", "m.f", 1, 2, c.signature, false, c.docstring, c.digest);
    EXPECT_EQ(WorkerIndexing::_embedding_text(s), c.expected);
  }
}

TEST_F(LifecycleTest, EmbeddingPassStoresVectorsOfTheRetrievableKindsOffTheLoop) {
  write("pkg/a.py", "X = 1\n\nclass Shape:\n    def area(self):\n        return 0\n\ndef helper():\n    return 2\n");
  WorkerIndexing& w = make_worker(fast_timings(), {}, true);
  initial_index();
  // The pass spawned by the initial index; wait for it, then for a second
  // one that finds nothing left.
  auto body = [&]() -> rt::Awaitable<void> {
    {
      // No background task left means that the spawned pass has ended, so its vectors can be
      // counted without a race.
      std::function<bool()> until = [&] { return w.background_tasks() == 0; };
      const bool reached = co_await eventually(until);
      EXPECT_TRUE(reached);
    }
  };
  run(body());
  EXPECT_EQ(count("symbol_embeddings"), 3);  // Shape, area, helper; not X
  // The return value counts what was embedded now. It is 0 because each symbol that qualifies
  // already has its vector.
  EXPECT_EQ(w._embed_indexed_symbols(), 0);
  // Vectors of another back end are purged and made again.
  db().execute("UPDATE symbol_embeddings SET model_name = 'old-model'");
  log::ScopedCapture capture;
  run(w._embedding_migration_check());
  // Read together with the total below: 3 rows of the current model and 3 rows in all mean that
  // the old vectors were replaced and not kept beside the new ones.
  EXPECT_EQ(as_int((*db().fetchone("SELECT COUNT(*) FROM symbol_embeddings WHERE model_name = 'tfidf'"))[0]), 3);
  EXPECT_EQ(count("symbol_embeddings"), 3);
}

TEST_F(LifecycleTest, AStoppedWorkersEmbeddingPassEndsAtOnce) {
  write("pkg/a.py", "def one():\n    return 1\n\ndef two():\n    return 2\n");
  WorkerIndexing& w = make_worker(fast_timings(), {}, true);
  initial_index();
  auto body = [&]() -> rt::Awaitable<void> {
    std::function<bool()> until = [&] { return w.background_tasks() == 0; };
    const bool reached = co_await eventually(until);
    EXPECT_TRUE(reached);
  };
  run(body());
  // Leaves two functions without vectors, so there is work to do. Otherwise the 0 returned below
  // would prove nothing, since a running worker with nothing left to embed returns 0 too.
  db().execute("DELETE FROM symbol_embeddings");
  run(w.stop());
  // A pass still on the pool when stop came embeds nothing more.
  EXPECT_EQ(w._embed_indexed_symbols(), 0);
  EXPECT_EQ(count("symbol_embeddings"), 0);
}

TEST_F(LifecycleTest, EdgeResolutionRunsThroughItsHookAndRefreshesTheReport) {
  write_py("pkg/a.py", {"alpha"});
  int calls = 0;
  WorkerIndexingHooks hooks;
  hooks.edge_resolution_enabled = [] { return true; };
  // The hook does its work in two steps: the call itself looks at the repository, and the function
  // it returns gives the counts once it is called. The test counts the first step.
  hooks.resolve_ambiguous_edges = [&](Repository&, const fs::path& r) {
    EXPECT_EQ(r, root());
    ++calls;
    return WorkerIndexingHooks::EdgeResolveApply([] { return EdgeResolveCounts{.rebound = 1, .external = 0}; });
  };
  WorkerIndexing& w = make_worker(fast_timings(), hooks);
  initial_index();
  auto body = [&]() -> rt::Awaitable<void> {
    {
      // Both conditions are needed: the tasks must have ended, and the report must have been
      // refreshed exactly once. With one condition alone the wait could end before the other had
      // come about.
      std::function<bool()> until = [&] { return w.background_tasks() == 0 && reports_ == 1; };
      const bool reached = co_await eventually(until);
      EXPECT_TRUE(reached);
    }
  };
  run(body());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zn::testing
