// The worker pool over the control socket, in process with scripted stand-in
// workers on real sockets: worker.start validation and admission (idle stop
// first, then the least recently active), concurrent starts, stop, status,
// list, deferred restarts, health checks with restarts and removal, the idle
// clean-up on an injected clock, and the faults mended: a failed restart
// drops its dead handle, and a pooled worker whose socket died is started
// again by worker.start.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "daemon/manager/fixture.hpp"
#include "support/flavour.hpp"
#include "utils/process.hpp"

namespace zn::daemon {
namespace {

Json pool_error_of(const Json& reply) { return reply.contains("error") ? reply["error"] : Json(); }

TEST_F(DaemonTest, WorkerStartValidatesThePath) {
  make_manager();
  const fs::path repo = make_repo("good");
  fs::create_directories(dir_ / "plain");
  std::ofstream(dir_ / "file.txt") << "x";
  fs::create_directory_symlink(repo, dir_ / "link");
  const fs::path worktree = dir_ / "repos" / "worktree";
  fs::create_directories(worktree);
  std::ofstream(worktree / ".git") << "gitdir: /elsewhere\n";

  struct Case {
    const char* name;
    Json repo_path;
    int code;  // 0: started
    std::string message;
  };
  const std::string plain = fs::canonical(dir_ / "plain").string();
  const std::vector<Case> cases = {
      {"empty", "", -32602, "repo_path is required"},
      {"null", nullptr, -32602, "repo_path is required"},
      {"zero", 0, -32602, "repo_path is required"},
      {"number", 5, -32603, "Internal server error"},
      {"missing", (dir_ / "nope").string(), -32602, "Path does not exist or is not accessible"},
      {"a file", (dir_ / "file.txt").string(), -32602,
       "Path is not a directory: " + fs::canonical(dir_ / "file.txt").string()},
      {"no .git", plain, -32602, "Path is not a git repository: " + plain},
      {"through a link", (dir_ / "link").string(), -32602,
       "Path contains a symbolic link: " + (dir_ / "link").string()},
      {"below a link", (dir_ / "link" / ".").string(), -32602,
       "Path contains a symbolic link: " + (dir_ / "link").string()},
      {".git file", worktree.string(), 0, ""},
      {"with dots", (repo / ".." / "good" / ".").string(), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json reply = call("worker.start", {{"repo_path", c.repo_path}});
    if (c.code == 0) {
      ASSERT_TRUE(reply.contains("result")) << reply.dump();
      EXPECT_TRUE(socket_answers(reply["result"]["socket_path"]));
    } else {
      EXPECT_EQ(pool_error_of(reply), (Json{{"code", c.code}, {"message", c.message}}));
    }
  }
  // A relative path is the daemon's working directory's.
  testing::ScopedCwd cwd(dir_ / "repos");
  const Json relative = result("worker.start", {{"repo_path", "good"}});
  EXPECT_EQ(relative["status"], "already_running");
  EXPECT_EQ(relative["socket_path"], transport::get_socket_path(repo));
}

TEST_F(DaemonTest, ConcurrentStartsMakeOneWorker) {
  DaemonManager& manager = make_manager();
  const fs::path repo = make_repo("a");
  auto both = [](std::string socket, std::string path) -> rt::Awaitable<std::vector<Json>> {
    Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "worker.start"}, {"params", {{"repo_path", path}}}};
    auto executor = co_await asio::this_coro::executor;
    auto first = rt::spawn(executor, exchange(socket, {request}));
    auto second = rt::spawn(executor, exchange(socket, {request}));
    std::vector<Json> out;
    out.push_back(*(co_await first.join()).at(0));
    out.push_back(*(co_await second.join()).at(0));
    co_return out;
  };
  const std::vector<Json> replies = run(both(manager.socket_path, repo.string()));
  std::multiset<std::string> statuses;
  for (const Json& r : replies) statuses.insert(r["result"]["status"].get<std::string>());
  EXPECT_EQ(statuses, (std::multiset<std::string>{"already_running", "started"}));
  EXPECT_EQ(replies[0]["result"]["socket_path"], replies[1]["result"]["socket_path"]);
  EXPECT_EQ(script_->starts, 1);

  // The state file lists it: socket_path, then started_at, the handle's.
  const Json entry = manager.load_state().workers[repo.string()];
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"socket_path", "started_at"}));
  EXPECT_EQ(entry["started_at"], manager.worker_handles().at(0)->started_at);
}

TEST_F(DaemonTest, StopStatusAndListFindEveryFormOfThePath) {
  DaemonManager& manager = make_manager();
  const fs::path a = make_repo("a");
  const fs::path b = make_repo("b");
  result("worker.start", {{"repo_path", a.string()}});
  result("worker.start", {{"repo_path", b.string()}});
  fs::create_directory_symlink(a, dir_ / "link");

  const Json status = result("worker.status", {{"repo_path", a.string() + "/"}});
  EXPECT_EQ(status["status"], "running");
  EXPECT_EQ(status["socket_path"], transport::get_socket_path(a));
  EXPECT_EQ(result("worker.status", {{"repo_path", a.string() + "/"}}), status);  // repeatable
  EXPECT_EQ(result("worker.status", {{"repo_path", (b / ".." / "a" / ".").string()}}), status);
  EXPECT_EQ(result("worker.status", {{"repo_path", (dir_ / "none").string()}}), (Json{{"status", "not_running"}}));
  EXPECT_EQ(pool_error_of(call("worker.status", {{"repo_path", (dir_ / "link").string()}})),
            (Json{{"code", -32602}, {"message", "Invalid repository path"}}));

  const Json list = result("worker.list");
  ASSERT_EQ(list["workers"].size(), 2u);
  EXPECT_EQ(list["workers"][0]["repo_path"], a.string());
  EXPECT_EQ(list["workers"][1]["repo_path"], b.string());

  EXPECT_EQ(result("worker.stop", {{"repo_path", a.string()}}), (Json{{"status", "stopped"}}));
  EXPECT_EQ(result("worker.stop", {{"repo_path", a.string()}}), (Json{{"status", "not_running"}}));
  EXPECT_FALSE(socket_answers(transport::get_socket_path(a)));
  EXPECT_FALSE(manager.load_state().workers.contains(a.string()));
  EXPECT_EQ(result("worker.list")["workers"].size(), 1u);
}

TEST_F(DaemonTest, AdmissionStopsIdleWorkersFirstThenTheLeastRecentlyActive) {
  config::DaemonConfig settings;
  settings.max_workers = Json(2);
  settings.idle_worker_timeout_s = Json(3600);
  DaemonManager& manager = make_manager(settings);
  const fs::path a = make_repo("a"), b = make_repo("b"), c = make_repo("c"), d = make_repo("d");
  result("worker.start", {{"repo_path", a.string()}});
  result("worker.start", {{"repo_path", b.string()}});

  // Neither idle: the one whose own activity is older goes.
  script_->activity[a.string()] = "2026-01-01T10:00:00";
  script_->activity[b.string()] = "2026-01-01T09:00:00";
  manager.set_clock_for_testing([] { return DateTime::parse_iso("2026-01-01T09:30:00"); });
  log::ScopedCapture capture;
  EXPECT_EQ(result("worker.start", {{"repo_path", c.string()}})["status"], "started");
  EXPECT_TRUE(logged(capture, "LRU eviction: stopping worker " + b.string() + " (last activity: 2026-01-01 09:00:00)"));
  EXPECT_FALSE(socket_answers(transport::get_socket_path(b)));

  // An idle worker is stopped instead, and nothing is evicted.
  script_->activity[c.string()] = "2026-01-01T09:00:00.5";
  manager.set_clock_for_testing([] { return DateTime::parse_iso("2026-01-01T10:00:00.9"); });
  capture.handler().clear();
  EXPECT_EQ(result("worker.start", {{"repo_path", d.string()}})["status"], "started");
  EXPECT_TRUE(logged(capture, "Stopping idle worker: " + c.string() + " (idle 3600s)"));
  EXPECT_FALSE(logged(capture, "LRU eviction"));

  // Equal times: the first in pool order; an unreadable time counts as the
  // earliest.
  script_->activity[a.string()] = "2026-01-01T10:00:00";
  script_->activity[d.string()] = "not a time";
  capture.handler().clear();
  result("worker.start", {{"repo_path", b.string()}});
  EXPECT_TRUE(logged(capture, "LRU eviction: stopping worker " + d.string() + " (last activity: 0001-01-01 00:00:00)"));
  script_->activity[b.string()] = "2026-01-01T10:00:00";
  capture.handler().clear();
  result("worker.start", {{"repo_path", c.string()}});
  EXPECT_TRUE(logged(capture, "LRU eviction: stopping worker " + a.string()));
  EXPECT_EQ(manager.worker_count(), 2u);
}

// A call in flight is not lost to the eviction that makes room: the worker
// answering it is passed over, and when every pooled worker answers one,
// none is stopped and the new worker is admitted beyond the limit.
TEST_F(DaemonTest, EvictionPassesOverAWorkerThatIsAnsweringACall) {
  config::DaemonConfig settings;
  settings.max_workers = Json(2);
  settings.idle_worker_timeout_s = Json(3600);
  DaemonManager& manager = make_manager(settings);
  const fs::path a = make_repo("a"), b = make_repo("b"), c = make_repo("c"), d = make_repo("d");
  result("worker.start", {{"repo_path", a.string()}});
  result("worker.start", {{"repo_path", b.string()}});
  manager.set_clock_for_testing([] { return DateTime::parse_iso("2026-01-01T09:30:00"); });

  // Holds a call on the worker of `root` until that worker is released.
  auto hold = [this](const fs::path& root) {
    auto spawn = [](std::string socket) -> rt::Awaitable<rt::Task<std::vector<std::optional<Json>>>> {
      auto executor = co_await asio::this_coro::executor;
      Json request = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "echo.hold"}, {"params", Json::object()}};
      co_return rt::spawn(executor, exchange(std::move(socket), {std::move(request)}));
    };
    rt::Task<std::vector<std::optional<Json>>> held = run(spawn(transport::get_socket_path(root)));
    EXPECT_TRUE(eventually([this, key = root.string()] {
      auto it = script_->live.find(key);
      return it != script_->live.end() && it->second->answering();
    }));
    return held;
  };
  auto release_and_answer = [this](const fs::path& root, rt::Task<std::vector<std::optional<Json>>>& held) {
    Json release = {{"jsonrpc", "2.0"}, {"id", 8}, {"method", "echo.release"}, {"params", Json::object()}};
    run(exchange(transport::get_socket_path(root), {std::move(release)}));
    auto join = [](rt::Task<std::vector<std::optional<Json>>> task) -> rt::Awaitable<std::vector<std::optional<Json>>> {
      co_return co_await task.join();
    };
    const std::vector<std::optional<Json>> replies = run(join(held));
    return replies.at(0) ? *replies.at(0) : Json();
  };

  struct Step {
    const char* what;
    std::vector<fs::path> answering;  // pooled workers with a call held
    fs::path start;
    std::optional<fs::path> evicted;  // none: nothing stopped
    size_t pooled_after;
  };
  // a's activity is the older, so a goes unless it answers.
  script_->activity[a.string()] = "2026-01-01T09:00:00";
  script_->activity[b.string()] = "2026-01-01T09:10:00";
  const Step steps[] = {
      {"the least recently active worker answers a call: the other one makes room", {a}, c, b, 2},
      {"every pooled worker answers a call: none is stopped", {a, c}, d, std::nullopt, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::vector<rt::Task<std::vector<std::optional<Json>>>> held;
    for (const fs::path& root : step.answering) held.push_back(hold(root));
    log::ScopedCapture capture;
    EXPECT_EQ(result("worker.start", {{"repo_path", step.start.string()}})["status"], "started");
    if (step.evicted) {
      EXPECT_TRUE(logged(capture, "LRU eviction: stopping worker " + step.evicted->string()));
      EXPECT_FALSE(socket_answers(transport::get_socket_path(*step.evicted)));
    } else {
      EXPECT_FALSE(logged(capture, "LRU eviction: stopping worker"));
    }
    EXPECT_EQ(manager.worker_count(), step.pooled_after);
    for (size_t i = 0; i < held.size(); ++i) {
      const Json reply = release_and_answer(step.answering[i], held[i]);
      EXPECT_EQ(reply.value("result", Json()), Json({{"held", true}})) << reply.dump();
    }
    script_->activity[step.start.string()] = "2026-01-01T09:20:00";
  }
}

TEST_F(DaemonTest, PoolLimitZeroKeepsOneWorker) {
  config::DaemonConfig settings;
  settings.max_workers = Json(0);
  DaemonManager& manager = make_manager(settings);
  for (const char* name : {"a", "b", "c"}) {
    result("worker.start", {{"repo_path", make_repo(name).string()}});
    EXPECT_EQ(manager.worker_count(), 1u);
  }
}

TEST_F(DaemonTest, FailedStartLeavesNothingBehind) {
  DaemonManager& manager = make_manager();
  const fs::path repo = make_repo("a");
  const std::string before = render_state_file(manager.load_state());
  script_->fail_starts = 1;
  // The cause, not "Internal server error": the client tells the user.
  EXPECT_EQ(pool_error_of(call("worker.start", {{"repo_path", repo.string()}})),
            (Json{{"code", -32603}, {"message", "scripted start failure"}}));
  EXPECT_EQ(manager.worker_count(), 0u);
  EXPECT_EQ(render_state_file(manager.load_state()), before);
  // What the failed start had opened was closed again.
  EXPECT_EQ(script_->stops, 1);
  EXPECT_FALSE(socket_answers(transport::get_socket_path(repo)));
  // A repeated start tries afresh.
  EXPECT_EQ(result("worker.start", {{"repo_path", repo.string()}})["status"], "started");
}

TEST_F(DaemonTest, WorkerStartRestartsAPooledWorkerWhoseSocketDied) {
  DaemonManager& manager = make_manager();
  const fs::path repo = make_repo("a");
  result("worker.start", {{"repo_path", repo.string()}});
  script_->live.at(repo.string())->kill_listener_for_testing();
  const Json again = result("worker.start", {{"repo_path", repo.string()}});
  EXPECT_EQ(again["status"], "started");
  EXPECT_TRUE(socket_answers(again["socket_path"]));
  EXPECT_EQ(manager.worker_count(), 1u);
  EXPECT_EQ(script_->starts, 2);
}

TEST_F(DaemonTest, DeferredRestarts) {
  DaemonManager& manager = make_manager();
  const fs::path a = make_repo("a"), b = make_repo("b");
  result("worker.start", {{"repo_path", a.string()}});
  result("worker.start", {{"repo_path", b.string()}});
  const std::string first_start = manager.worker_handles().at(0)->started_at;
  manager.worker_handles().at(0)->restart_count = 2;

  EXPECT_EQ(result("worker.restart", {{"repo_path", (dir_ / "none").string()}, {"delay_s", "abc"}}),
            (Json{{"status", "not_running"}}));
  EXPECT_EQ(pool_error_of(call("worker.restart", {{"repo_path", a.string()}, {"delay_s", "abc"}})),
            (Json{{"code", -32602}, {"message", "Invalid delay_s: 'abc'"}}));
  EXPECT_EQ(pool_error_of(call("worker.restart", {{"repo_path", a.string()}, {"delay_s", "inf"}}))["code"], -32602);
  EXPECT_EQ(pool_error_of(call("worker.restart", {{"repo_path", a.string()}, {"delay_s", nullptr}}))["code"], -32603);
  EXPECT_EQ(manager._pending_restart_count(), 0u);

  log::ScopedCapture capture;
  EXPECT_EQ(result("worker.restart", {{"repo_path", a.string() + "/"}, {"delay_s", " 0.01 "}}),
            (Json{{"status", "restart_scheduled"}, {"repo_path", a.string()}}));
  ASSERT_TRUE(eventually([&] { return manager._pending_restart_count() == 0; }));
  EXPECT_TRUE(logged(capture, "Restarting worker " + a.string() + " to apply config change"));
  const auto handles = manager.worker_handles();
  EXPECT_EQ(handles.at(0)->repo_path, a.string());  // same place
  EXPECT_EQ(handles.at(0)->restart_count, 2);       // same count
  EXPECT_NE(handles.at(0)->started_at, first_start);
  EXPECT_TRUE(socket_answers(handles.at(0)->socket_path));

  // A stop during the delay leaves the restart nothing to do.
  capture.handler().clear();
  result("worker.restart", {{"repo_path", b.string()}, {"delay_s", 0.2}});
  result("worker.stop", {{"repo_path", b.string()}});
  ASSERT_TRUE(eventually([&] { return manager._pending_restart_count() == 0; }));
  EXPECT_FALSE(logged(capture, "Restarting worker " + b.string()));
  EXPECT_EQ(manager.worker_count(), 1u);

  // A restart whose start fails drops the dead handle: worker.start then
  // starts a fresh worker instead of answering "already_running".
  script_->fail_starts = 1;
  result("worker.restart", {{"repo_path", a.string()}, {"delay_s", 0}});
  ASSERT_TRUE(eventually([&] { return manager._pending_restart_count() == 0; }));
  EXPECT_TRUE(logged(capture, "Deferred worker restart failed for " + a.string(), log::ERROR));
  EXPECT_EQ(manager.worker_count(), 0u);
  EXPECT_EQ(result("worker.start", {{"repo_path", a.string()}})["status"], "started");

  // The daemon's stop cancels a pending restart without an error record.
  result("worker.restart", {{"repo_path", a.string()}, {"delay_s", 60}});
  capture.handler().clear();
  run(manager.stop());
  EXPECT_FALSE(logged(capture, "Deferred worker restart failed"));
  EXPECT_EQ(manager._pending_restart_count(), 0u);
}

// A restart for a config change does not cut an index pass short: it waits
// for the worker's pass to end, then replaces the worker; the pass that was
// under way is never stopped in the middle.
TEST_F(DaemonTest, ARestartWaitsForTheIndexPassUnderWay) {
  DaemonManager& manager = make_manager();
  const fs::path a = make_repo("a");
  result("worker.start", {{"repo_path", a.string()}});
  script_->busy.insert(a.string());
  log::ScopedCapture capture;
  EXPECT_EQ(result("worker.restart", {{"repo_path", a.string()}, {"delay_s", 0}})["status"], "restart_scheduled");
  const std::string waits = "Restart of worker " + a.string() + " waits for its index pass to end";
  ASSERT_TRUE(eventually([&] { return logged(capture, waits); }));
  EXPECT_EQ(script_->stops, 0);
  EXPECT_EQ(script_->starts, 1);
  EXPECT_EQ(manager._pending_restart_count(), 1u);

  script_->busy.clear();
  ASSERT_TRUE(eventually([&] { return manager._pending_restart_count() == 0; }));
  EXPECT_EQ(script_->stops, 1);
  EXPECT_EQ(script_->starts, 2);
  EXPECT_TRUE(socket_answers(manager.worker_handles().at(0)->socket_path));

  // The daemon's stop still ends a restart that waits.
  script_->busy.insert(a.string());
  result("worker.restart", {{"repo_path", a.string()}, {"delay_s", 0}});
  ASSERT_TRUE(eventually([&] { return manager._pending_restart_count() == 1 && script_->stops == 1; }));
  run(manager.stop());
  EXPECT_EQ(manager._pending_restart_count(), 0u);
}

// While a settings change replaces a worker (the old one stopped, the new one
// not yet serving) worker.status and the command line's status say it is
// restarting, not that it stopped and wants a start.
TEST_F(DaemonTest, AWorkerBeingReplacedIsShownAsRestarting) {
  DaemonManager& manager = make_manager();
  const fs::path a = make_repo("a");
  result("worker.start", {{"repo_path", a.string()}});
  script_->hold_starts = true;
  result("worker.restart", {{"repo_path", a.string()}, {"delay_s", 0}});
  ASSERT_TRUE(eventually([&] { return script_->stops == 1 && script_->starts == 2; }));
  EXPECT_EQ(result("worker.status", {{"repo_path", a.string()}}),
            (Json{{"status", "restarting"}, {"repo_path", a.string()}, {"reason", WORKER_RESTART_REASON}}));

  // The command line meanwhile, in its own process (this loop serves the
  // daemon while it runs).
  std::atomic<bool> done = false;
  CapturedRun text, json;
  std::thread cli([&] {
    text = run_captured({ZN_PROGRAM_PATH, "--repo-root", a.string(), "status"}, a, 60.0);
    json = run_captured({ZN_PROGRAM_PATH, "--repo-root", a.string(), "status", "--json"}, a, 60.0);
    done = true;
  });
  const bool finished = eventually([&] { return done.load(); }, std::chrono::seconds(120));
  cli.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(text.returncode, 0) << text.stderr_bytes;
  EXPECT_NE(text.stdout_bytes.find("Status:      restarting\n"), std::string::npos) << text.stdout_bytes;
  EXPECT_NE(text.stdout_bytes.find("Worker is restarting after a settings change"), std::string::npos)
      << text.stdout_bytes;
  EXPECT_EQ(text.stdout_bytes.find("Start with"), std::string::npos) << text.stdout_bytes;
  const Json shown = kit::json_loads(json.stdout_bytes);
  EXPECT_EQ(shown["status"], "restarting") << json.stdout_bytes;
  EXPECT_EQ(shown["reason"], WORKER_RESTART_REASON);

  // Once the new worker serves, it is running again; a plain stop is no
  // restart.
  script_->hold_starts = false;
  ASSERT_TRUE(eventually([&] { return manager._pending_restart_count() == 0; }));
  EXPECT_EQ(result("worker.status", {{"repo_path", a.string()}})["status"], "running");
  result("worker.stop", {{"repo_path", a.string()}});
  EXPECT_EQ(result("worker.status", {{"repo_path", a.string()}}), (Json{{"status", "not_running"}}));
}

// A daemon on its way out starts no worker (it would die with the daemon
// under the client sent to it): worker.start says it is stopping, so that the
// client asks the next daemon.
TEST_F(DaemonTest, AStoppingDaemonStartsNoWorker) {
  DaemonManager& manager = make_manager();
  const fs::path a = make_repo("a");
  manager.request_shutdown();
  EXPECT_EQ(result("worker.start", {{"repo_path", a.string()}}), (Json{{"status", "daemon_stopping"}}));
  EXPECT_EQ(script_->starts, 0);
  EXPECT_EQ(manager.worker_count(), 0u);
}

TEST_F(DaemonTest, HealthChecksRestartThenRemoveAWorkerThatNeverAnswers) {
  DaemonManager& manager = make_manager();
  const fs::path a = make_repo("a"), b = make_repo("b");
  result("worker.start", {{"repo_path", a.string()}});
  result("worker.start", {{"repo_path", b.string()}});

  // One death, then a healthy worker again: the count goes back to 0.
  log::ScopedCapture capture;
  script_->live.at(a.string())->kill_listener_for_testing();
  run(manager._health_check_cycle());
  EXPECT_TRUE(logged(capture, "Worker " + a.string() + " unhealthy", log::WARNING));
  EXPECT_TRUE(logged(capture, "Restarting worker " + a.string() + " (attempt 1/3)"));
  EXPECT_EQ(manager.worker_handles().at(0)->restart_count, 1);
  run(manager._health_check_cycle());
  EXPECT_EQ(manager.worker_handles().at(0)->restart_count, 0);

  // A worker that never answers again: three restarts, then removal.
  script_->kill_after_start = true;
  script_->live.at(a.string())->kill_listener_for_testing();
  capture.handler().clear();
  for (int cycle = 0; cycle < 4; ++cycle) run(manager._health_check_cycle());
  for (const char* attempt : {"1/3", "2/3", "3/3"})
    EXPECT_TRUE(logged(capture, "Restarting worker " + a.string() + " (attempt " + attempt + ")")) << attempt;
  EXPECT_TRUE(logged(capture, "Worker " + a.string() + " exceeded restart limit (3), removing", log::ERROR));
  ASSERT_EQ(manager.worker_count(), 1u);
  EXPECT_EQ(manager.worker_handles().at(0)->repo_path, b.string());
  EXPECT_FALSE(manager.load_state().workers.contains(a.string()));
  EXPECT_FALSE(logged(capture, "Worker " + b.string() + " unhealthy"));

  // A restart whose start fails removes the handle at once.
  script_->kill_after_start = false;
  script_->fail_starts = 1;
  script_->live.at(b.string())->kill_listener_for_testing();
  capture.handler().clear();
  run(manager._health_check_cycle());
  EXPECT_TRUE(logged(capture, "Failed to restart worker " + b.string() + ": scripted start failure", log::ERROR));
  EXPECT_EQ(manager.worker_count(), 0u);
}

TEST_F(DaemonTest, IdleCleanUpOnAnInjectedClock) {
  config::DaemonConfig settings;
  settings.idle_worker_timeout_s = Json(3600);
  DaemonManager& manager = make_manager(settings);
  const fs::path a = make_repo("a"), b = make_repo("b"), c = make_repo("c");
  result("worker.start", {{"repo_path", a.string()}});
  result("worker.start", {{"repo_path", b.string()}});
  result("worker.start", {{"repo_path", c.string()}});
  script_->activity[a.string()] = "2026-01-01T00:00:00";
  script_->activity[b.string()] = "garbage";  // the handle's started_at is used
  script_->activity[c.string()] = "2026-01-01T00:00:01";

  manager.set_clock_for_testing([] { return DateTime::parse_iso("2026-01-01T01:00:00"); });
  log::ScopedCapture capture;
  run(manager._cleanup_idle_workers());
  EXPECT_EQ(manager.worker_count(), 3u);  // exactly the timeout stays
  EXPECT_TRUE(logged(capture, "Invalid last_activity for worker " + b.string() + ", using started_at", log::WARNING));

  manager.set_clock_for_testing([] { return DateTime::parse_iso("2026-01-01T01:00:00.9"); });
  run(manager._cleanup_idle_workers());
  EXPECT_TRUE(logged(capture, "Stopping idle worker: " + a.string() + " (idle 3600s)"));
  ASSERT_EQ(manager.worker_count(), 2u);  // b started just now; c is 0.1 s short

  // Neither time readable: stopped.
  manager.worker_handles().at(0)->started_at = "also garbage";
  run(manager._cleanup_idle_workers());
  EXPECT_TRUE(logged(capture, "Invalid timestamps for worker " + b.string() + ", forcing cleanup", log::WARNING));
  EXPECT_EQ(manager.worker_count(), 1u);
}

// A worker whose index work is under way (a rebuild it said is queued, a
// pass running) is not idle, however long ago its last call came: stopping
// it would drop that work. Once the work ends it is stopped as idle.
TEST_F(DaemonTest, IdleCleanUpWaitsForWorkUnderWay) {
  config::DaemonConfig settings;
  settings.idle_worker_timeout_s = Json(60);
  DaemonManager& manager = make_manager(settings);
  const fs::path a = make_repo("a");
  result("worker.start", {{"repo_path", a.string()}});
  script_->activity[a.string()] = "2026-01-01T00:00:00";
  script_->busy.insert(a.string());
  manager.set_clock_for_testing([] { return DateTime::parse_iso("2026-01-01T05:00:00"); });
  log::ScopedCapture capture;
  run(manager._cleanup_idle_workers());
  EXPECT_EQ(manager.worker_count(), 1u);
  EXPECT_EQ(script_->stops, 0);

  script_->busy.clear();
  run(manager._cleanup_idle_workers());
  EXPECT_TRUE(logged(capture, "Stopping idle worker: " + a.string() + " (idle 18000s)"));
  EXPECT_EQ(manager.worker_count(), 0u);
}

TEST_F(DaemonTest, HealthAndCleanUpLoopsRunOnTheirOwn) {
  config::DaemonConfig settings;
  settings.health_check_interval_s = Json(0.05);
  settings.idle_worker_timeout_s = Json(0);
  DaemonManager& manager = make_manager(settings, false);
  manager.set_cleanup_period_for_testing(0.05);
  EXPECT_TRUE(run(manager.start()));
  const fs::path a = make_repo("a");
  result("worker.start", {{"repo_path", a.string()}});
  script_->activity[a.string()] = "2000-01-01T00:00:00";
  // The idle loop stops the worker; the health loop runs alongside.
  EXPECT_TRUE(eventually([&] { return manager.worker_count() == 0; }));
  manager.kill_control_listener_for_testing();
  EXPECT_TRUE(eventually([&] { return connects(manager.socket_path); }));
}

}  // namespace
}  // namespace zn::daemon
