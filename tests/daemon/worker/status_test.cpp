// What the status check of a running worker says when things go wrong: a
// file that fails to index, a pass that fails (a full disk), a wiki build
// (no indexing), an index file SQLite cannot read (at start: moved aside and
// rebuilt; later: unhealthy), an index file that cannot be written, a global
// config file that cannot be read, the staging files of a killed rebuild,
// the index folder kept out of git, and a save whose dependents are bound
// after its own write, asked about again and again. The worker is real, on
// a real repository; the status comes over its socket through the status
// tool.
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "daemon/worker/fixture.hpp"
#include "daemon/worker/indexing.hpp"
#include "kit/files.hpp"
#include "kit/text.hpp"
#include "monitors/dirwatch/inotify.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/repository.hpp"
#include "support/damage.hpp"
#include "support/mode_bits.hpp"
#include "support/unwritable.hpp"
#include "utils/process.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/indexer/staging_index.hpp"

namespace zn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WorkerStatusTest : public WorkerTest {
 public:
  fs::path data_dir() const { return root() / "memory" / "codebase-index"; }
  fs::path db_path() const { return data_dir() / "index.db"; }

  // The status check as an agent asks for it.
  Json check() {
    return run([&]() -> rt::Awaitable<Json> {
      auto client = co_await connect();
      Json args{{"action", "check"}};
      co_return envelope_json(co_await client->tool("status", std::move(args)));
    }());
  }

  Json tool(const std::string& name, Json args) {
    return run([&]() -> rt::Awaitable<Json> {
      auto client = co_await connect();
      co_return envelope_json(co_await client->tool(name, std::move(args)));
    }());
  }

  // Stops the worker and drops it; the next worker() is a new one.
  void stop() {
    run(worker().stop());
    started_ = false;
    worker_.reset();
  }

  void git(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    const CapturedRun r = run_captured(argv, root(), 30.0);
    ASSERT_EQ(r.returncode, 0) << r.stderr_bytes;
  }

  WorkerIndexing& indexing() { return RepoWorkerTestAccess::indexing(worker()); }
  Database& db() { return RepoWorkerTestAccess::repository(worker()).db(); }
};

// One file above the indexer's size limit: it is not indexed, and the
// status counts it until it can be.
TEST_F(WorkerStatusTest, AFileThatFailsToIndexCountsUntilItIndexes) {
  write("app/huge.py", std::string(MAX_INDEXED_FILE_BYTES + 1, '#'));
  start();
  Json failing = check();
  EXPECT_EQ(failing["status"], "ready") << failing.dump();
  EXPECT_EQ(failing["files_indexed"], 2) << failing.dump();
  EXPECT_EQ(failing["errors_count"], 1) << failing.dump();
  EXPECT_EQ(failing["last_index"]["errors"], 1) << failing.dump();
  // One failure among three files attempted is above the unhealthy share.
  EXPECT_EQ(failing["health"], "unhealthy") << failing.dump();
  EXPECT_TRUE(failing["last_updated"].is_string()) << failing.dump();

  write("app/huge.py", "def small():\n    return 1\n");
  run(indexing()._run_delta_check());
  Json mended = check();
  EXPECT_EQ(mended["files_indexed"], 3) << mended.dump();
  EXPECT_EQ(mended["errors_count"], 0) << mended.dump();
  EXPECT_EQ(mended["health"], "healthy") << mended.dump();
}

// The system's watch limit reached: the watcher watches nothing, and the
// status says so (with the reason and what takes the saves) instead of a
// bare "ready"; the delta checks index the saves.
TEST_F(WorkerStatusTest, AWatcherStoppedAtTheWatchLimitIsShownAndDeltaChecksIndexSaves) {
  write("app/a.py", "def a():\n    return 1\n");
  write("lib/b.py", "def b():\n    return 2\n");
  InotifyObserver::set_watch_limit_for_testing(1);
  start();
  Json status = check();
  // The limit is met by the watcher's own thread: each check lets its report in.
  for (int i = 0; i < 500 && !status.contains("file_watcher"); ++i) status = check();
  InotifyObserver::set_watch_limit_for_testing(std::nullopt);
  ASSERT_TRUE(status.contains("file_watcher")) << status.dump();
  EXPECT_EQ(status["file_watcher"]["state"], "stopped");
  EXPECT_NE(status["file_watcher"]["reason"].get<std::string>().find("inotify watch limit"), std::string::npos)
      << status.dump();
  EXPECT_EQ(status["file_watcher"]["fallback"], "saved files are indexed by the delta check, every 300 s");
  write("app/c.py", "def saved_later():\n    return 3\n");
  run(indexing()._run_delta_check());
  const Json found = tool("search", {{"action", "symbols"}, {"query", "saved_later"}});
  EXPECT_EQ(found["symbols"].size(), 1u) << found.dump();
  EXPECT_TRUE(check().contains("file_watcher"));
}

// A restart that finds nothing to change still shows its pass and when the
// index was last brought up to date.
TEST_F(WorkerStatusTest, AReadyIndexShowsItsLastPass) {
  start();
  stop();
  start();
  Json ready = check();
  EXPECT_EQ(ready["status"], "ready") << ready.dump();
  EXPECT_TRUE(ready["last_index"].is_object()) << ready.dump();
  EXPECT_EQ(ready["last_index"]["type"], "delta") << ready.dump();
  EXPECT_TRUE(ready["last_updated"].is_string()) << ready.dump();
}

// The index's file may not grow (as on a full disk): the pass fails, and the
// status says so with the reason, unhealthy, with its retry, until a pass
// has rebuilt the index; a delta pass meanwhile does not make it ready.
TEST_F(WorkerStatusTest, AFailedPassIsAnErrorWithItsReasonUntilAPassSucceeds) {
  // More rows than the emptied tables' pages hold.
  for (int i = 0; i < 60; ++i) {
    std::string body;
    for (int f = 0; f < 20; ++f) body += "def f" + std::to_string(i) + "_" + std::to_string(f) + "():\n    pass\n\n";
    write("gen/m" + std::to_string(i) + ".py", body);
  }
  start();
  db().clear_all();
  db().execute("VACUUM");
  const int64_t pages = as_int(db().fetchone("PRAGMA page_count")->values()[0]);
  db().execute("PRAGMA max_page_count = " + std::to_string(pages));
  run(indexing()._run_initial_index());
  Json full = check();
  EXPECT_EQ(full["status"], "error") << full.dump();
  EXPECT_NE(full.value("error", std::string()).find("full"), std::string::npos) << full.dump();
  EXPECT_EQ(full["health"], "unhealthy") << full.dump();
  EXPECT_NE(full.value("health_reason", std::string()).find("tried again"), std::string::npos) << full.dump();
  EXPECT_TRUE(full["next_retry"].is_string()) << full.dump();
  EXPECT_EQ(full["failed_attempts"], 1) << full.dump();
  EXPECT_NE(full.value("session_hint", std::string()).find("not complete"), std::string::npos) << full.dump();

  // Space again. A delta pass would take the files the failed pass stored
  // for done: it leaves them to the retry, which rebuilds the index.
  db().execute("PRAGMA max_page_count = 1073741823");
  run(indexing()._run_delta_check());
  EXPECT_EQ(check()["status"], "error");
  run([&]() -> rt::Awaitable<void> {
    co_await indexing()._retry_failed_pass(0.0);
    co_await indexing().indexer_task().join();
  }());
  Json repaired = check();
  EXPECT_EQ(repaired["status"], "ready") << repaired.dump();
  EXPECT_FALSE(repaired.contains("error")) << repaired.dump();
  EXPECT_EQ(repaired["health"], "healthy") << repaired.dump();
  EXPECT_FALSE(repaired.contains("health_reason")) << repaired.dump();
  EXPECT_EQ(repaired["files_indexed"], 62) << repaired.dump();
}

// A wiki build holds the indexing counter (no re-index or optimisation runs
// beneath it) but builds no index: the status stays ready.
TEST_F(WorkerStatusTest, AWikiBuildIsNoIndexing) {
  start();
  run([&]() -> rt::Awaitable<void> {
    auto held = co_await RepoWorkerTestAccess::wiki_lock(worker()).scoped_lock();
    rt::Task<void> build = rt::Loop::current()->spawn(RepoWorkerTestAccess::run_wiki_build(worker(), "main"));
    // The build counts itself, then waits for the lock.
    for (int turn = 0; turn < 100 && indexing().indexing_in_progress_now() == 0; ++turn) co_await rt::sleep(0ms);
    CO_ASSERT(indexing().indexing_in_progress_now() == 1);
    auto client = co_await connect();
    Json args{{"action", "check"}};
    Json during = envelope_json(co_await client->tool("status", std::move(args)));
    EXPECT_EQ(during["status"], "ready") << during.dump();
    EXPECT_EQ(during["progress"], 100) << during.dump();
    held.unlock();
    try {
      co_await build.join();
    } catch (const std::exception&) {
    }
  }());
  EXPECT_EQ(indexing().indexing_in_progress_now(), 0);
}

// The staging files a rebuild killed before its end left are gone after the
// next start, unless a rebuild elsewhere holds them.
TEST_F(WorkerStatusTest, StartRemovesTheStagingFilesOfAKilledRebuild) {
  const std::vector<fs::path> staging = StagingIndex::files_for(db_path());
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held by a running rebuild" : "left by a killed rebuild");
    fs::create_directories(data_dir());
    for (const fs::path& file : staging) std::ofstream(file) << "left";
    kit::Fd lock;
    if (held) {
      lock = kit::Fd(::open(staging.front().c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    }
    start();
    for (const fs::path& file : staging) EXPECT_EQ(fs::exists(file), held) << file;
    stop();
  }
}

// A new user's first command leaves `git status` as it was.
TEST_F(WorkerStatusTest, TheIndexFolderStaysOutOfGitStatus) {
  git({"init", "-q", "-b", "main"});
  git({"add", "-A"});
  git({"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "fixture"});
  start();
  ASSERT_TRUE(fs::exists(db_path()));
  const CapturedRun status = run_captured({"git", "status", "--porcelain", "--untracked-files=all"}, root(), 30.0);
  EXPECT_EQ(status.stdout_bytes, "");
  EXPECT_EQ(kit::read_file_nofollow(data_dir() / ".gitignore"), "*\n");
  // A file of the user's in its place is left as it is.
  stop();
  kit::atomic_write(data_dir() / ".gitignore", "*.db\n");
  start();
  EXPECT_EQ(kit::read_file_nofollow(data_dir() / ".gitignore"), "*.db\n");
}

// The status names what is checked out now: the branch, one switched to
// since the worker started, or git's words for a detached HEAD.
TEST_F(WorkerStatusTest, TheBranchIsWhatIsCheckedOut) {
  git({"init", "-q", "-b", "main"});
  git({"add", "-A"});
  git({"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "fixture"});
  start();
  EXPECT_EQ(check()["branch"], "main");
  git({"checkout", "-q", "-b", "feature/x"});
  EXPECT_EQ(check()["branch"], "feature/x");
  git({"checkout", "-q", "--detach"});
  const CapturedRun head = run_captured({"git", "rev-parse", "--short", "HEAD"}, root(), 30.0);
  EXPECT_EQ(check()["branch"], "(HEAD detached at " + kit::strip(head.stdout_bytes) + ")");
}

// An index file that SQLite cannot read as an index: the worker starts all
// the same, with the file moved aside and a new index built from the
// working tree; a note stored in the old one comes along when its page can
// still be read.
TEST_F(WorkerStatusTest, ADamagedIndexIsMovedAsideAndRebuiltAtStart) {
  struct Case {
    const char* name;
    // Damages the closed index file; `notes_page` is the page number of the
    // notes table's root.
    std::function<void(const fs::path& file, int64_t page_size, int64_t notes_page)> damage;
    bool moved;
    bool notes_lost;  // the notes' page cannot be read any more
  };
  const std::vector<Case> cases = {
      // SQLite reads no page of a file shorter than its header says.
      {"truncated",
       [](const fs::path& file, int64_t page_size, int64_t) {
         fs::resize_file(file, static_cast<int64_t>(fs::file_size(file)) / page_size / 2 * page_size);
       },
       true, true},
      {"garbage header", [](const fs::path& file, int64_t, int64_t) { overwrite(file, 0, 100); }, true, true},
      {"garbage inside",
       [](const fs::path& file, int64_t page_size, int64_t notes_page) {
         // 64 KiB over the pages after the notes' page (pages count from 1).
         overwrite(file, notes_page * page_size, 65536);
       },
       true, false},
      {"zero length", [](const fs::path& file, int64_t, int64_t) { fs::resize_file(file, 0); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    Json stored = tool("remember", {{"action", "store"}, {"key", "kept"}, {"value", "a note of the agent"}});
    ASSERT_FALSE(stored.contains("error")) << stored.dump();
    // Enough symbols that the index spans pages past the notes' page.
    for (int i = 0; i < 40; ++i)
      write("gen/m" + std::to_string(i) + ".py", "def f" + std::to_string(i) + "():\n    pass\n");
    run(indexing()._run_delta_check());
    const int64_t page_size = as_int(db().fetchone("PRAGMA page_size")->values()[0]);
    const int64_t notes_page =
        as_int(db().fetchone("SELECT rootpage FROM sqlite_master WHERE name = 'memories'")->values()[0]);
    stop();
    ASSERT_FALSE(fs::exists(fs::path(db_path()) += "-wal"));
    c.damage(db_path(), page_size, notes_page);

    start();
    Json status = check();
    EXPECT_EQ(status["status"], "ready") << status.dump();
    EXPECT_EQ(status["health"], "healthy") << status.dump();
    EXPECT_EQ(status["files_indexed"], 42) << status.dump();
    ASSERT_EQ(status.contains("moved_aside"), c.moved) << status.dump();
    if (c.moved) {
      const fs::path aside = status["moved_aside"]["path"].get<std::string>();
      EXPECT_TRUE(fs::exists(aside)) << aside;
      EXPECT_EQ(aside.parent_path(), data_dir());
      EXPECT_FALSE(status["moved_aside"]["reason"].get<std::string>().empty());
      EXPECT_EQ(status["moved_aside"]["notes_carried"], c.notes_lost ? 0 : 1) << status.dump();
      fs::remove(aside);
    }
    Json search = tool("search", {{"action", "symbols"}, {"query", "greet"}});
    EXPECT_NE(search.dump().find("\"greet\""), std::string::npos) << search.dump();
    Json recalled = tool("remember", {{"action", "recall"}, {"key", "kept"}});
    EXPECT_EQ(recalled.contains("error") || recalled.dump().find("a note of the agent") == std::string::npos,
              c.notes_lost)
        << recalled.dump();
    stop();
    fs::remove_all(root() / "gen");
  }
}

// A file that goes bad while the worker runs answers some queries with
// failures: the status says the index is damaged instead of healthy.
TEST_F(WorkerStatusTest, AnIndexDamagedWhileServingIsUnhealthy) {
  start();
  damage_tables(db(), {"files", "symbols"});
  Json status = check();
  EXPECT_EQ(status["status"], "error") << status.dump();
  EXPECT_EQ(status["health"], "unhealthy") << status.dump();
  EXPECT_NE(status.value("error", std::string()).find("damaged"), std::string::npos) << status.dump();
}

// The file system will not let the index be written (its file immutable,
// or without write permission): the status and every call that writes say
// so, naming the file and what to do, while the index still answers; once
// the file can be written again the next pass succeeds, and the worker
// writes on without a restart.
TEST_F(WorkerStatusTest, AnIndexThatCannotBeWrittenSaysWhyAndIndexesOnceItCan) {
  start();
  stop();
  Unwritable refusing(db_path());
  if (!refusing.ok()) GTEST_SKIP() << Unwritable::skip_reason();
  start();
  const std::string named = "cannot be written: " + db_path().string() + " is ";
  Json status = check();
  EXPECT_EQ(status["status"], "error") << status.dump();
  EXPECT_EQ(status["health"], "unhealthy") << status.dump();
  EXPECT_NE(status.value("error", std::string()).find(named), std::string::npos) << status.dump();
  EXPECT_EQ(status["files_indexed"], 2) << status.dump();
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await connect();
    // Reads answer from what the index holds.
    Json search_args{{"action", "symbols"}, {"query", "greet"}};
    Json found = co_await client->tool("search", std::move(search_args));
    EXPECT_FALSE(found.contains("isError")) << found.dump();
    // A write fails with the cause, as a tool call and as a direct method.
    Json store_args{{"action", "store"}, {"key", "k"}, {"value", "v"}};
    Json stored = co_await client->tool("remember", store_args);
    EXPECT_EQ(stored.value("isError", false), true) << stored.dump();
    EXPECT_NE(stored["content"][0]["text"].get<std::string>().find(named), std::string::npos) << stored.dump();
    Json direct = co_await client->call("remember", store_args);
    EXPECT_EQ(direct["error"]["code"], -32603) << direct.dump();
    EXPECT_NE(direct["error"]["message"].get<std::string>().find(named), std::string::npos) << direct.dump();
  }());

  refusing.restore();
  Json reindex_args{{"action", "reindex"}};
  EXPECT_EQ(tool("status", std::move(reindex_args))["status"], "accepted");
  run(RepoWorkerTestAccess::wait_indexed(worker()));
  Json ready = check();
  EXPECT_EQ(ready["status"], "ready") << ready.dump();
  EXPECT_FALSE(ready.contains("error")) << ready.dump();
  Json store_args{{"action", "store"}, {"key", "k"}, {"value", "v"}};
  EXPECT_EQ(tool("remember", std::move(store_args))["stored"], true);
}

// `chmod 0444` on the index file while the worker is stopped: SQLite makes
// its -wal and -shm files read-only too. The status names the index file;
// once the user gives it its write bits back (and nothing else), the next
// pass succeeds without a restart, and a restart over the read-only side
// files left behind is ready and writes.
TEST_F(WorkerStatusTest, AnIndexFileMadeReadOnlyRecoversOnceItsModeIsBack) {
  if (ModeBits::overridden()) return ModeBits::rerun_current_test_where_they_bind();
  const auto chmod_index = [&](mode_t mode) { ASSERT_EQ(::chmod(db_path().c_str(), mode), 0); };
  const auto stores = [&](const std::string& key) {
    Json store_args{{"action", "store"}, {"key", key}, {"value", "v"}};
    Json stored = tool("remember", std::move(store_args));
    EXPECT_EQ(stored["stored"], true) << stored.dump();
  };
  start();
  stop();
  chmod_index(0444);
  start();
  Json status = check();
  EXPECT_EQ(status["health"], "unhealthy") << status.dump();
  EXPECT_NE(status.value("error", std::string()).find("cannot be written: " + db_path().string() + " is not writable"),
            std::string::npos)
      << status.dump();

  chmod_index(0644);
  Json reindex_args{{"action", "reindex"}};
  EXPECT_EQ(tool("status", std::move(reindex_args))["status"], "accepted");
  run(RepoWorkerTestAccess::wait_indexed(worker()));
  status = check();
  EXPECT_EQ(status["status"], "ready") << status.dump();
  EXPECT_EQ(status["health"], "healthy") << status.dump();
  stores("in place");

  stop();
  chmod_index(0444);
  start();
  stop();
  chmod_index(0644);
  start();
  status = check();
  EXPECT_EQ(status["status"], "ready") << status.dump();
  EXPECT_EQ(status["health"], "healthy") << status.dump();
  stores("after a restart");
}

// A global config file that cannot be read (over the size cap, a FIFO, a
// folder) gives the defaults, as a repository's own file does, and says why
// in the configuration's answers; the worker starts and indexes.
TEST_F(WorkerStatusTest, AGlobalConfigFileThatCannotBeReadLeavesTheWorkerOnTheDefaults) {
  const fs::path global = dir_.path() / "cfg" / "zelto-norvak" / "config.yaml";
  struct Form {
    const char* what;
    std::function<void()> plant;
  };
  const Form forms[] = {
      {"50 MB",
       [&] {
         std::ofstream(global) << "wiki:\n  enabled: true\n";
         fs::resize_file(global, 50 << 20);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(global.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directories(global); }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    fs::remove_all(global);
    fs::remove_all(data_dir());
    fs::create_directories(global.parent_path());
    form.plant();
    start();
    Json status = check();
    EXPECT_EQ(status["status"], "ready") << status.dump();
    EXPECT_EQ(status["files_indexed"], 2) << status.dump();
    Json get_args{{"action", "get"}, {"section", "wiki"}, {"key", "enabled"}};
    Json got = tool("config", std::move(get_args));
    EXPECT_EQ(got["value"], false) << got.dump();
    EXPECT_NE(got.value("note", std::string()).find("The config file " + global.string() + " cannot be used"),
              std::string::npos)
        << got.dump();
    // Nothing was made from it: the repository's file is seeded once the
    // global one can be read.
    EXPECT_FALSE(fs::exists(data_dir() / "config.yaml"));
    stop();
  }
}

// `chattr +i` on the -shm file of an index the worker has open: the next
// write into its mapping would make the kernel end the process (the whole
// daemon, every repository in it) with SIGBUS. That index's writes fail
// instead, naming the file, and so does its status; reads answer on;
// another index of the same process writes on; once the flag is gone the
// next pass writes again.
TEST_F(WorkerStatusTest, ASharedMemoryFileMadeImmutableWhileServingFailsThatIndexAlone) {
  start();
  const fs::path shm = fs::path(db_path()) += "-shm";
  auto store = [&](const std::string& key) {
    return run([&]() -> rt::Awaitable<Json> {
      auto client = co_await connect();
      Json args{{"action", "store"}, {"key", key}, {"value", "v"}};
      co_return co_await client->tool("remember", std::move(args));
    }());
  };
  EXPECT_FALSE(store("before").contains("isError"));
  const fs::path other_path = dir_.path() / "other" / "memory" / "codebase-index" / "index.db";
  Database other(other_path);
  other.connect();
  other.create_schema();
  // Written back: the next write into those pages faults.
  {
    kit::Fd fd(::open(shm.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ::fsync(fd.get());
  }
  Unwritable immutable(shm);
  if (!immutable.ok() || ::geteuid() != 0) GTEST_SKIP() << Unwritable::skip_reason();
  const std::string named = shm.string() + " is immutable";
  const Json refused = store("during");
  EXPECT_EQ(refused.value("isError", false), true) << refused.dump();
  EXPECT_NE(refused.dump().find(named), std::string::npos) << refused.dump();
  Json status = check();
  EXPECT_EQ(status["status"], "error") << status.dump();
  EXPECT_NE(status.value("error", std::string()).find(named), std::string::npos) << status.dump();
  Json search_args{{"action", "symbols"}, {"query", "greet"}};
  EXPECT_FALSE(tool("search", std::move(search_args)).contains("error"));
  other.execute("INSERT INTO memories (key, value) VALUES ('theirs', 'v')");
  EXPECT_EQ(other._count("SELECT COUNT(*) FROM memories"), 1);
  other.close();

  immutable.restore();
  Json reindex_args{{"action", "reindex"}};
  EXPECT_EQ(tool("status", std::move(reindex_args))["status"], "accepted");
  run(RepoWorkerTestAccess::wait_indexed(worker()));
  EXPECT_EQ(check()["status"], "ready");
  EXPECT_FALSE(store("after").contains("isError"));
}

// REPORT.md, which agents are sent to, is a link: the report is not
// written through it, and the status and the report action say so with
// the file and the cause.
TEST_F(WorkerStatusTest, AReportThatCannotBeWrittenIsNamed) {
  const fs::path report = data_dir() / "REPORT.md";
  const fs::path target = dir_.path() / "elsewhere.md";
  fs::create_directories(data_dir());
  fs::create_symlink(target, report);
  start();
  Json report_args{{"action", "report"}};
  const Json reported = tool("status", std::move(report_args));
  EXPECT_EQ(reported.value("error", std::string()), "report generation failed: Path is a symlink: " + report.string())
      << reported.dump();
  const Json status = check();
  ASSERT_TRUE(status.contains("write_errors")) << status.dump();
  EXPECT_EQ(status["write_errors"],
            Json::array({"The report " + report.string() + " could not be written: Path is a symlink: " +
                         report.string()}));
  EXPECT_FALSE(fs::exists(target));
}

// A rebuild's swap copies the whole index into the live one: it runs off
// the loop, so while it waits for the index (another thread holds it here,
// as a long statement would) the worker answers its calls, the status
// among them, and the swap goes on once the index is free.
TEST_F(WorkerStatusTest, TheWorkerAnswersWhileARebuildsSwapWaitsForTheIndex) {
  start();
  Database& live = RepoWorkerTestAccess::repository(worker()).db();
  const fs::path staging = data_dir() / "index.db.reindex-staging";
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool held_to_the_end = false;
  std::thread holder([&] {
    Transaction tx = live.transaction();
    holding.set_value();
    // Let go after a while whatever happens: a worker that cannot answer
    // fails the test instead of hanging it.
    held_to_the_end = released.wait_for(std::chrono::seconds(60)) == std::future_status::timeout;
  });
  holding.get_future().wait();
  const Json answers = run([&]() -> rt::Awaitable<Json> {
    auto client = co_await connect();
    Json reindex_args{{"action", "reindex"}, {"clear_existing", true}};
    Json accepted = envelope_json(co_await client->tool("status", std::move(reindex_args)));
    // The staging build is done and the swap waits for the index.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(live.others_waiting() && fs::exists(staging)) && std::chrono::steady_clock::now() < deadline)
      co_await rt::sleep(std::chrono::milliseconds(2));
    Json pong = co_await client->call("ping");
    Json check_args{{"action", "check"}};
    Json status = envelope_json(co_await client->tool("status", std::move(check_args)));
    const bool swap_waited = live.others_waiting();
    release.set_value();
    co_return Json{{"accepted", accepted}, {"pong", pong}, {"status", status}, {"swap_waited", swap_waited}};
  }());
  holder.join();
  EXPECT_FALSE(held_to_the_end) << "the worker did not answer while the swap waited";
  EXPECT_EQ(answers["accepted"]["status"], "accepted") << answers.dump();
  EXPECT_EQ(answers["pong"]["result"]["pong"], true) << answers.dump();
  EXPECT_EQ(answers["status"]["status"], "indexing") << answers.dump();
  EXPECT_TRUE(answers["swap_waited"].get<bool>());
  run(RepoWorkerTestAccess::wait_indexed(worker()));
  const Json ready = check();
  EXPECT_EQ(ready["status"], "ready") << ready.dump();
  EXPECT_GT(ready["files_indexed"].get<int64_t>(), 0) << ready.dump();
}

// While a rebuild's swap is under way (paused here inside its transaction,
// the old rows deleted, the new ones not yet copied), the tools that read
// the index answer from what the last commit holds, as another process
// would see it, without waiting for the swap; the swap then completes.
TEST_F(WorkerStatusTest, ToolCallsAreAnsweredWhileARebuildsSwapHoldsTheIndex) {
  start();
  Database& live = RepoWorkerTestAccess::repository(worker()).db();
  std::atomic<bool> paused{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool held_to_the_end = false;
  live.set_swap_pause_for_testing([&] {
    if (paused.exchange(true)) return;
    // Let go after a while whatever happens: a call that waits for the swap
    // fails the test instead of hanging it.
    held_to_the_end = released.wait_for(std::chrono::seconds(60)) == std::future_status::timeout;
  });
  const Json answers = run([&]() -> rt::Awaitable<Json> {
    auto client = co_await connect();
    Json reindex_args{{"action", "reindex"}, {"clear_existing", true}};
    Json accepted = envelope_json(co_await client->tool("status", std::move(reindex_args)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!paused.load() && std::chrono::steady_clock::now() < deadline) co_await rt::sleep(std::chrono::milliseconds(2));
    const bool swapping = paused.load() && live.swapping();
    Json symbols_args{{"action", "symbols"}, {"query", "greet"}};
    Json symbols = envelope_json(co_await client->tool("search", std::move(symbols_args)));
    Json code_args{{"action", "code"}, {"query", "def greet"}};
    Json code = envelope_json(co_await client->tool("search", std::move(code_args)));
    Json check_args{{"action", "check"}};
    Json status = envelope_json(co_await client->tool("status", std::move(check_args)));
    const bool still_swapping = live.swapping();
    release.set_value();
    co_return Json{{"accepted", accepted}, {"swapping", swapping},       {"symbols", symbols},
                   {"code", code},         {"status", status},           {"still_swapping", still_swapping}};
  }());
  EXPECT_FALSE(held_to_the_end) << "a tool call waited for the swap";
  EXPECT_EQ(answers["accepted"]["status"], "accepted") << answers.dump();
  EXPECT_TRUE(answers["swapping"].get<bool>()) << answers.dump();
  EXPECT_TRUE(answers["still_swapping"].get<bool>()) << answers.dump();
  EXPECT_NE(answers["symbols"].dump().find("app/main.py"), std::string::npos) << answers.dump();
  EXPECT_FALSE(answers["code"]["matches"].empty()) << answers.dump();
  EXPECT_EQ(answers["status"]["status"], "indexing") << answers.dump();
  run(RepoWorkerTestAccess::wait_indexed(worker()));
  live.set_swap_pause_for_testing(nullptr);
  EXPECT_FALSE(live.swapping());
  EXPECT_EQ(live.index_generation(), 1);
  const Json ready = check();
  EXPECT_EQ(ready["status"], "ready") << ready.dump();
  Json after_args{{"action", "symbols"}, {"query", "greet"}};
  EXPECT_NE(tool("search", std::move(after_args)).dump().find("app/main.py"), std::string::npos);
}

// A save that gives a class used by more files than its own transaction
// binds: its rows commit, then the dependents are bound on the pool, held
// here on the index's lock. One client asks the status before, during and
// after, each time less than the duplicate-call window after the last: the
// status while they are bound reads "indexing" in the binding's phase with
// the save's counts, and "ready" with them once they are bound, never the
// answer of before the save or of the binding.
TEST_F(WorkerStatusTest, ASaveReadsIndexingWhileItsDependentsAreBoundAndReadyWithItsCountsAfter) {
  const size_t dependents = Indexer::kRebindInTransaction + 6;
  auto base = [](int methods) {
    std::string text = "class Base:\n";
    for (int m = 0; m < methods; ++m) text += fmt::format("    def m{}(self):\n        return {}\n\n", m, m);
    return text;
  };
  write("core/base.py", base(1));
  for (size_t i = 0; i < dependents; ++i) {
    write(fmt::format("app/d{:03}.py", i),
          fmt::format("from core.base import Base\n\n\ndef use_{}(b):\n    b.m0()\n    b.m1()\n", i));
  }
  start();
  Database& live = db();
  WorkerIndexing& owner = indexing();
  // The worker's own marking of the binding, and the index's lock taken
  // from another thread once the binding begins: its steps on the pool wait.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder;
  bool held_to_the_end = false;
  Indexer::SpanningWriteHooks hooks;
  hooks.begin = [&] {
    owner._begin_live_pass();
    std::promise<void> holding;
    holder = std::thread([&] {
      Transaction tx = live.transaction();
      holding.set_value();
      held_to_the_end = released.wait_for(std::chrono::seconds(60)) == std::future_status::timeout;
    });
    holding.get_future().wait();
  };
  hooks.end = [&](bool finished, const std::string&) { owner._end_live_pass(finished); };
  RepoWorkerTestAccess::indexer(worker()).set_spanning_write_hooks(std::move(hooks));

  const Json answers = run([&]() -> rt::Awaitable<Json> {
    auto client = co_await connect();
    auto status = [&]() -> rt::Awaitable<Json> {
      Json args{{"action", "check"}};
      co_return envelope_json(co_await client->tool("status", std::move(args)));
    };
    Json before = co_await status();
    write("core/base.py", base(2));
    std::vector<FileEvent> events{FileEvent{FileEventType::MODIFIED, root() / "core/base.py"}};
    rt::Task<void> save = rt::Loop::current()->spawn(owner._process_file_events(std::move(events)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(holder.joinable() && live.others_waiting()) && std::chrono::steady_clock::now() < deadline)
      co_await rt::sleep(std::chrono::milliseconds(2));
    Json during = co_await status();
    release.set_value();
    while (!save.done()) {
      std::vector<rt::TaskHandle> one{save};
      co_await rt::wait_first_completed(std::move(one));
    }
    Json after = co_await status();
    co_return Json{{"before", before}, {"during", during}, {"after", after}};
  }());
  if (holder.joinable()) holder.join();
  EXPECT_FALSE(held_to_the_end) << "the binding never waited for the index";
  const Json& before = answers["before"];
  const Json& during = answers["during"];
  const Json& after = answers["after"];
  ASSERT_EQ(before["status"], "ready") << before.dump();
  const int64_t symbols = before["symbols_indexed"].get<int64_t>();
  EXPECT_EQ(during["status"], "indexing") << during.dump();
  EXPECT_EQ(during["phase"], "creating edges") << during.dump();
  EXPECT_EQ(during["symbols_indexed"], symbols + 1) << during.dump();
  EXPECT_NE(during["last_updated"], before["last_updated"]) << during.dump();
  EXPECT_EQ(after["status"], "ready") << after.dump();
  EXPECT_EQ(after["symbols_indexed"], symbols + 1) << after.dump();
  EXPECT_EQ(after["last_updated"], during["last_updated"]) << after.dump();
}

// The report's graph (written first) is a link: the status names graph.json,
// not REPORT.md.
TEST_F(WorkerStatusTest, AGraphThatCannotBeWrittenIsNamedAsTheGraph) {
  const fs::path graph = data_dir() / "graph.json";
  const fs::path target = dir_.path() / "elsewhere.json";
  fs::create_directories(data_dir());
  fs::create_symlink(target, graph);
  start();
  Json report_args{{"action", "report"}};
  tool("status", std::move(report_args));
  const Json status = check();
  ASSERT_TRUE(status.contains("write_errors")) << status.dump();
  EXPECT_EQ(status["write_errors"], Json::array({"The report's graph " + graph.string() +
                                                 " could not be written: Path is a symlink: " + graph.string()}));
  EXPECT_FALSE(fs::exists(target));
}

// The error log, appended to while a pass runs, is a link: nothing is
// written through it, and the status lists it among the files that cannot
// be written, as it lists a second name, a FIFO or a device there.
TEST_F(WorkerStatusTest, ALinkedErrorLogIsListedAmongTheWriteErrors) {
  const fs::path log_file = data_dir() / "errors.jsonl";
  const fs::path target = dir_.path() / "elsewhere.jsonl";
  fs::create_directories(data_dir());
  fs::create_symlink(target, log_file);
  start();
  // A file that fails to parse, saved: its entry would go to the log.
  write("docs/deep.md", std::string(300, '>') + " x\n");
  run(indexing()._run_delta_check());
  const Json status = check();
  ASSERT_TRUE(status.contains("write_errors")) << status.dump();
  EXPECT_EQ(status["write_errors"], Json::array({"The index file " + log_file.string() +
                                                 " cannot be used: it is a symbolic link. Remove "
                                                 "the link " +
                                                 log_file.string() + "; the index makes a new one"}))
      << status.dump();
  EXPECT_FALSE(fs::exists(target));
  // Once the link is gone the list is empty again.
  fs::remove(log_file);
  EXPECT_FALSE(check().contains("write_errors"));
}

}  // namespace
}  // namespace zn::testing
