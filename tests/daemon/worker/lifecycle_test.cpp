// The worker's life with its indexing side joined: a real worker on a git
// repository, a client on its socket, the file watcher with a debounce
// lowered through the settings, the syntax retry, the atomic save, a failed
// start and a stop in the middle of the initial index.
#include <fstream>
#include <functional>

#include "daemon/worker/fixture.hpp"
#include "daemon/worker/indexing.hpp"
#include "daemon/worker/indexing_detail.hpp"
#include "kit/log.hpp"
#include "storage/repository/repository.hpp"
#include "utils/process.hpp"

namespace zn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Suspends until `pred` holds, checked every few milliseconds; false when
// `limit` passes first. Pass a named std::function (GCC 12, see async.hpp).
rt::Awaitable<bool> eventually(const std::function<rt::Awaitable<bool>()>& pred,
                               std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const bool held = co_await pred();
    if (held) co_return true;
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await rt::sleep(10ms);
  }
}

bool contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

class WorkerLifecycleTest : public WorkerTest {
 public:
  WorkerLifecycleTest() {
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"git", "init", "-q", "-b", "main"},
          {"git", "add", "-A"},
          {"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "fixture"}}) {
      const CapturedRun r = run_captured(step, root(), 30.0);
      EXPECT_EQ(r.returncode, 0) << r.stderr_bytes;
    }
  }

  // Whether the search tool finds a symbol of that name.
  static rt::Awaitable<bool> finds(WorkerClient& client, std::string name) {
    Json args{{"action", "symbols"}, {"query", name}};
    Json result = co_await client.tool("search", std::move(args));
    co_return result["content"][0]["text"].get<std::string>().find("\"" + name + "\"") != std::string::npos;
  }

  ScopedEnv debounce_{"ZELTO_DEBOUNCE_MS", std::string("50")};
  ScopedEnv retry_{"ZELTO_SYNTAX_RETRY_DELAY_S", std::string("0.2")};
};

TEST_F(WorkerLifecycleTest, SavedAndDeletedFilesReachSymbolSearchAfterTheDebounce) {
  log::ScopedCapture capture;
  start();
  EXPECT_EQ(worker().debounce_ms, 50);
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await connect();
    CO_ASSERT(co_await finds(*client, "helper"));
    // The watches are placed before the initial pass, which has indexed by now.
    const FileWatcher* watcher = RepoWorkerTestAccess::indexing(worker()).dirwatch();
    CO_ASSERT(watcher != nullptr);
    EXPECT_EQ(watcher->debounce_ms(), 50);
    write("app/fresh.py", "def freshly_added():\n    return 2\n");
    std::function<rt::Awaitable<bool>()> saved = [&] { return finds(*client, "freshly_added"); };
    EXPECT_TRUE(co_await eventually(saved));
    fs::remove(root() / "app/util.py");
    std::function<rt::Awaitable<bool>()> gone = [&]() -> rt::Awaitable<bool> {
      co_return !co_await finds(*client, "helper");
    };
    EXPECT_TRUE(co_await eventually(gone));
    // The watcher's changes send no notification.
    for (const Json& message : client->others) EXPECT_NE(message.value("method", ""), "status.update") << message;
  }());
  EXPECT_TRUE(contains(capture.messages(log::DEBUG), "File indexed: " + (root() / "app/fresh.py").string()));
  EXPECT_TRUE(contains(capture.messages(log::DEBUG), "File deleted from index: " + (root() / "app/util.py").string()));
}

TEST_F(WorkerLifecycleTest, AtomicSaveThroughAnIgnoredTemporaryIndexesTheDestination) {
  start();
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await connect();
    write("app/main.py.swp", "def greet(name):\n    return name\n\n\ndef saved_by_rename():\n    return 3\n");
    fs::rename(root() / "app/main.py.swp", root() / "app/main.py");
    std::function<rt::Awaitable<bool>()> saved = [&] { return finds(*client, "saved_by_rename"); };
    EXPECT_TRUE(co_await eventually(saved));
  }());
}

TEST_F(WorkerLifecycleTest, AFileWhoseCheckReportsErrorsIsIndexedOnceAfterTheRetryDelay) {
  // No grammar for ".env" files: the check reports an error; the indexer
  // still stores the file when the retry comes.
  write("config/app.env", "A=1\n");
  log::ScopedCapture capture;
  start();
  WorkerIndexing& indexing = RepoWorkerTestAccess::indexing(worker());
  EXPECT_DOUBLE_EQ(indexing.timings().syntax_retry_delay_s, 0.2);
  run([&]() -> rt::Awaitable<void> {
    write("config/app.env", "A=2\nB=3\n");
    std::function<rt::Awaitable<bool>()> queued = [&]() -> rt::Awaitable<bool> {
      co_return contains(capture.messages(log::DEBUG), "Syntax errors in " + (root() / "config/app.env").string());
    };
    EXPECT_TRUE(co_await eventually(queued));
    std::function<rt::Awaitable<bool>()> retried = [&]() -> rt::Awaitable<bool> {
      co_return contains(capture.messages(log::DEBUG), "Syntax retry succeeded for: ");
    };
    EXPECT_TRUE(co_await eventually(retried));
    EXPECT_EQ(indexing.pending_syntax_retries(), 0u);
  }());
}

TEST_F(WorkerLifecycleTest, TimingsComeFromTheRepositoryConfigurationFile) {
  write("memory/codebase-index/config.yaml",
        "index:\n  debounce_ms: 700\n  syntax_retry_delay_s: 1.5\n  delta_check_interval_s: 42\n");
  start();
  const WorkerTimings& timings = RepoWorkerTestAccess::indexing(worker()).timings();
  EXPECT_DOUBLE_EQ(timings.delta_check_interval_s, 42.0);
  EXPECT_DOUBLE_EQ(worker().delta_check_interval_s, 42.0);
  // The environment's overrides win over the file.
  EXPECT_EQ(timings.debounce_ms, 50);
  EXPECT_DOUBLE_EQ(timings.syntax_retry_delay_s, 0.2);
}

TEST_F(WorkerLifecycleTest, IdleTimeoutFromTheEnvironmentElseTheGlobalConfiguration) {
  struct Case {
    std::optional<std::string> env;
    std::optional<double> expected;  // none: construction fails
  };
  const std::vector<Case> cases = {
      {std::nullopt, 300.0}, {"120", 120.0}, {"0", 0.0}, {"", std::nullopt}, {"soon", std::nullopt}};
  for (const Case& c : cases) {
    ScopedEnv env("NORVAK_IDLE_TIMEOUT", c.env);
    if (c.expected) {
      RepoWorker made(root());
      EXPECT_DOUBLE_EQ(made.idle_timeout_s, *c.expected) << c.env.value_or("(unset)");
    } else {
      EXPECT_THROW(RepoWorker made(root()), InvalidValueError) << *c.env;
    }
  }
  fs::create_directories(dir_.path() / "cfg" / "zelto-norvak");
  std::ofstream(dir_.path() / "cfg" / "zelto-norvak" / "config.yaml")
      << "daemon:\n  background_optimization_idle_s: 7\n";
  ScopedEnv unset("NORVAK_IDLE_TIMEOUT", std::nullopt);
  EXPECT_DOUBLE_EQ(RepoWorker(root()).idle_timeout_s, 7.0);
}

TEST_F(WorkerLifecycleTest, AWatcherPlacedAheadHandsOnWhatItSawBeforeItWasTaken) {
  // The worker places its watches while the index opens; a file saved before
  // the indexing side attaches must still reach it.
  run([&]() -> rt::Awaitable<void> {
    std::shared_ptr<PlacedDirwatch> placed = co_await WorkerIndexing::place_dirwatch(root(), 200);
    CO_ASSERT(placed->watcher != nullptr);
    EXPECT_FALSE(placed->failure.has_value());
    write("app/early.py", "def early():\n    return 1\n");
    // In its debounce window, then handed to the sink, which holds it.
    const DebouncedEventHandler& handler = placed->watcher->handler();
    std::function<rt::Awaitable<bool>()> seen = [&]() -> rt::Awaitable<bool> { co_return handler.pending_count() > 0; };
    CO_ASSERT(co_await eventually(seen, 5s));
    std::function<rt::Awaitable<bool>()> handed = [&]() -> rt::Awaitable<bool> {
      co_return handler.pending_count() == 0;
    };
    CO_ASSERT(co_await eventually(handed, 5s));
    std::vector<FileEvent> got;
    std::vector<WatchGap> gaps;
    placed->sink->attach([&](std::vector<FileEvent> events) { got.insert(got.end(), events.begin(), events.end()); },
                         [&](WatchGap gap, const std::string&) { gaps.push_back(gap); });
    CO_ASSERT(!got.empty());
    EXPECT_EQ(got.front().path, root() / "app/early.py");
    EXPECT_TRUE(gaps.empty());
    // From now on straight through.
    placed->sink->events({FileEvent{FileEventType::MODIFIED, root() / "app/later.py"}});
    EXPECT_EQ(got.back().path, root() / "app/later.py");
    placed->watcher->stop();
  }());
  // A root that cannot be watched: no watcher, and why.
  run([&]() -> rt::Awaitable<void> {
    std::shared_ptr<PlacedDirwatch> placed = co_await WorkerIndexing::place_dirwatch(root() / "missing", 200);
    EXPECT_EQ(placed->watcher, nullptr);
    EXPECT_TRUE(placed->failure.has_value());
  }());
}

TEST_F(WorkerLifecycleTest, AFailedStartLeavesNothingRunning) {
  // The socket's directory cannot be made: the start fails after the index
  // was opened and the initial index launched.
  const fs::path socket_dir = fs::path(worker().socket_path).parent_path();
  fs::create_directories(socket_dir.parent_path());
  std::ofstream(socket_dir) << "not a directory";
  log::ScopedCapture capture;
  EXPECT_ANY_THROW(run(worker().start()));
  EXPECT_FALSE(RepoWorkerTestAccess::has_components(worker()));
  EXPECT_TRUE(fs::is_regular_file(socket_dir));  // the planted file is not touched
  EXPECT_TRUE(contains(capture.messages(log::ERROR), "Worker start failed for "));
  EXPECT_FALSE(contains(capture.messages(log::INFO), "Worker started for "));
  EXPECT_TRUE(contains(capture.messages(log::INFO), "Worker stopped for "));
  // The index is closed: the database file can be replaced under it.
  fs::remove_all(root() / "memory");
  // A later stop (the daemon's clean-up) is harmless.
  EXPECT_TRUE(run(worker().stop()));
}

TEST_F(WorkerLifecycleTest, StopDuringTheInitialIndexEndsEverythingWithAGoodbye) {
  for (int i = 0; i < 300; ++i) {
    write("bulk/m" + std::to_string(i) + ".py",
          "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
  }
  log::ScopedCapture capture;
  run([&]() -> rt::Awaitable<void> {
    co_await worker().start();
    auto client = co_await connect();
    co_await client->call("ping");
    EXPECT_TRUE(co_await worker().stop());
    int goodbyes = 0;
    while (true) {
      auto message = co_await client->next_message();
      if (!message) break;
      // Progress may have gone out; no failure notice. The last word is the
      // goodbye of a stop on purpose.
      EXPECT_EQ(goodbyes, 0) << "after the goodbye: " << *message;
      if (message->value("method", "") == "internal.goodbye") ++goodbyes;
      if (message->contains("params") && (*message)["params"].is_object()) {
        EXPECT_NE((*message)["params"].value("type", ""), "initial_index_failed");
      }
    }
    EXPECT_EQ(goodbyes, 1);
    EXPECT_FALSE(fs::exists(worker().socket_path));
  }());
  EXPECT_FALSE(RepoWorkerTestAccess::has_components(worker()));
  EXPECT_FALSE(contains(capture.messages(log::ERROR), "Initial index failed"));
}

}  // namespace
}  // namespace zn::testing
