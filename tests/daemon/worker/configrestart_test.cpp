// The config tool of a started worker and the restart a saved change asks
// for: with no daemon listening, with a daemon whose pool does not hold the
// worker, and with a real daemon (in this process, its control socket under a
// private socket base) that holds it and replaces it, or stops itself in
// order for a daemon setting. No process is ever signalled.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "daemon/manager/manager.hpp"
#include "daemon/worker/fixture.hpp"
#include "support/socket_probe.hpp"
#include "utils/gitkit.hpp"

namespace zn {
namespace {

using kit::Json;
using testing::envelope_json;

constexpr const char* kNoRestartNote = "Saved; takes effect on the next operation (no restart needed).";

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

using testing_support::socket_accepts;

// One request on a fresh control connection; the reply (null when none).
rt::Awaitable<Json> control_call(std::string socket, std::string method, Json params) {
  transport::SocketTransport control(socket);
  auto [reader, writer] = co_await control.connect(5.0);
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = 1;
  request["method"] = std::move(method);
  request["params"] = std::move(params);
  co_await transport::write_message(writer, std::move(request));
  std::optional<Json> reply = co_await transport::read_message(reader, 60.0);
  co_await control.close();
  co_return reply ? *reply : Json();
}

Json set_args(const std::string& section, const std::string& key, const std::string& value) {
  return Json{{"action", "set"}, {"section", section}, {"key", key}, {"value", value}};
}

class WorkerConfigRestartTest : public testing::WorkerTest {
 protected:
  WorkerConfigRestartTest() { EXPECT_EQ(run_git_command(root(), {"init", "-q", "-b", "main"}).returncode, 0); }

  // A daemon on this test's loop, serving its control socket; its workers
  // are real repository workers.
  daemon::DaemonManager& start_daemon() {
    daemon_ = std::make_unique<daemon::DaemonManager>(config::DaemonConfig{});
    daemon_->set_file_logging_for_testing(false);
    EXPECT_TRUE(run(daemon_->start()));
    return *daemon_;
  }

  // Polls `done` on the loop (the daemon's tasks run meanwhile).
  bool eventually(std::function<bool()> done) {
    auto body = [](std::function<bool()> d) -> rt::Awaitable<bool> {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!d()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await rt::sleep(std::chrono::milliseconds(10));
      }
      co_return true;
    };
    return run(body(std::move(done)));
  }

  void TearDown() override {
    if (daemon_) run(daemon_->stop());
    daemon_.reset();
  }

  testing::ScopedEnv state_home_{"XDG_STATE_HOME", (dir_.path() / "state").string()};
  std::unique_ptr<daemon::DaemonManager> daemon_;
};

TEST_F(WorkerConfigRestartTest, WithoutADaemonEveryChangeIsSavedAndTheNoteSaysWhy) {
  start();
  run([](WorkerConfigRestartTest& t) -> rt::Awaitable<void> {
    auto client = co_await t.connect();
    // A call without an action is outside the catalogue: refused, nothing runs.
    Json no_action{{"name", "config"}, {"arguments", Json::object()}};
    const Json refused = co_await client->call("tools/call", std::move(no_action));
    EXPECT_EQ(refused["error"]["code"], -32602) << refused;
    // Reads and refused changes carry no restart members.
    const std::vector<Json> quiet{Json{{"action", "list"}},
                                  Json{{"action", "get"}, {"section", "wiki"}, {"key", "enabled"}},
                                  set_args("wiki", "nosuch", "1")};
    for (const Json& args : quiet) {
      const Json result = envelope_json(co_await client->tool("config", args));
      EXPECT_FALSE(result.contains("restarted")) << args << result;
      EXPECT_FALSE(result.contains("note")) << args << result;
    }
    EXPECT_TRUE(envelope_json(co_await client->tool("config", set_args("wiki", "nosuch", "1"))).contains("error"));

    struct Case {
      Json args;
      std::string note_head;  // the note starts with it
      std::string note_tail;  // and ends with it
    };
    const std::vector<Case> cases{
        {set_args("context", "default_token_budget", "1200"), kNoRestartNote, ""},
        // Read once by the indexer a worker builds at its start.
        {set_args("index", "git_timeout_s", "45"), "Config saved but worker restart could not be requested (",
         "); restart the worker (or daemon) to apply it."},
        {set_args("wiki", "enabled", "true"), "Config saved but worker restart could not be requested (",
         "); restart the worker (or daemon) to apply it."},
        {set_args("daemon", "max_workers", "3"), "Config saved but the daemon could not be asked to stop (",
         "); restart the daemon manually to apply this change."},
    };
    for (const Case& c : cases) {
      const Json result = envelope_json(co_await client->tool("config", c.args));
      EXPECT_EQ(keys_of(result), (std::vector<std::string>{"section", "key", "old", "new", "restart_target", "scope",
                                                           "restarted", "note"}))
          << result;
      EXPECT_EQ(result.value("restarted", true), false) << result;
      const std::string note = result.value("note", "");
      EXPECT_TRUE(note.starts_with(c.note_head)) << note;
      EXPECT_TRUE(note.ends_with(c.note_tail)) << note;
      // A failed request names its failure between the two.
      if (!c.note_tail.empty()) {
        EXPECT_GT(note.size(), c.note_head.size() + c.note_tail.size()) << note;
      }
      // The value was saved before any restart was tried.
      const Json get{{"action", "get"}, {"section", c.args["section"]}, {"key", c.args["key"]}};
      const Json read = envelope_json(co_await client->tool("config", get));
      EXPECT_EQ(read, (Json{{"section", c.args["section"]},
                            {"key", c.args["key"]},
                            {"value", result["new"]},
                            {"restart_target", result["restart_target"]},
                            {"scope", result["scope"]}}));
    }
  }(*this));
}

// A key that a variable of the daemon's environment overrides: the change
// is saved, and the answer says that the variable decides the value in use
// (the one `config get` gives) instead of promising the saved one; no
// restart is asked for, which would change nothing.
TEST_F(WorkerConfigRestartTest, AChangeThatTheEnvironmentOverridesSaysSo) {
  start_daemon();
  struct Row {
    std::string variable, env_value, section, key, value;
    Json in_use;
  };
  const std::vector<Row> rows = {
      {"ZELTO_DEFAULT_TOKEN_BUDGET", "300", "context", "default_token_budget", "1200", 300},
      {"ZELTO_WIKI_ENABLED", "false", "wiki", "enabled", "true", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.variable);
    testing::ScopedEnv env(row.variable, row.env_value);
    const Json result = run(RepoWorkerTestAccess::config(worker(), set_args(row.section, row.key, row.value)));
    EXPECT_EQ(result["overridden_by"], row.variable) << result;
    EXPECT_EQ(result["value_in_use"], row.in_use) << result;
    EXPECT_EQ(result["restarted"], false) << result;
    EXPECT_EQ(result["note"], "Saved, but " + row.variable +
                                  " in the daemon's environment overrides this key: the value in use stays " +
                                  kit::json_dumps(row.in_use) + " (no restart changes that); unset " + row.variable +
                                  " and restart the daemon for the saved value to apply.")
        << result;
    const Json read = run(
        RepoWorkerTestAccess::config(worker(), Json{{"action", "get"}, {"section", row.section}, {"key", row.key}}));
    EXPECT_EQ(read["value"], row.in_use) << read;
  }
  EXPECT_FALSE(daemon_->shutdown_requested());
  // Without the variable, the same change says what it always did.
  const Json plain = run(RepoWorkerTestAccess::config(worker(), set_args("context", "default_token_budget", "900")));
  EXPECT_FALSE(plain.contains("overridden_by")) << plain;
  EXPECT_EQ(plain["note"], kNoRestartNote);
}

TEST_F(WorkerConfigRestartTest, ADaemonWithoutThisWorkerAnswersNotRunning) {
  // The worker is not even started: the tool needs no index.
  start_daemon();
  const Json result = run(RepoWorkerTestAccess::config(worker(), set_args("wiki", "enabled", "true")));
  EXPECT_EQ(result["restarted"], false);
  EXPECT_EQ(result["note"],
            "Worker restart not applied (daemon responded: 'not_running'); config is saved and will apply on the next "
            "worker start.");
  EXPECT_FALSE(daemon_->shutdown_requested());
}

TEST_F(WorkerConfigRestartTest, TheDaemonReplacesItsWorkerForAWorkerSettingAndStopsForADaemonSetting) {
  daemon::DaemonManager& manager = start_daemon();
  const Json repo{{"repo_path", root().string()}};
  const Json started = run(control_call(manager.socket_path, "worker.start", repo));
  ASSERT_EQ(started["result"]["status"], "started") << started;
  const std::string socket = started["result"]["socket_path"];
  ASSERT_EQ(manager.worker_count(), 1u);
  const std::shared_ptr<daemon::ManagedWorker> first = manager.worker_handles()[0]->worker;

  // A worker setting: the answer comes once the restart has taken (the old
  // worker's stop has begun), and its goodbye follows the answer on the
  // connection with nothing between them.
  const auto [changed, after] = run([](std::string socket) -> rt::Awaitable<std::pair<Json, Json>> {
    auto client = co_await testing::WorkerClient::connect(socket);
    Json result = envelope_json(co_await client->tool("config", set_args("wiki", "enabled", "true")));
    std::optional<Json> next = co_await client->next_message();
    co_return std::pair{std::move(result), next ? *next : Json()};
  }(socket));
  EXPECT_EQ(changed["restarted"], true) << changed;
  EXPECT_EQ(changed["note"],
            "Worker restarted to reload config: this connection ends with this answer, and the next call reaches the "
            "new worker, which reads the new value (the connection auto-reconnects).");
  EXPECT_TRUE(after.is_object() && transport::is_goodbye_message(after)) << after;
  // A restart's goodbye: what the client sent after the change never ran on
  // this worker, and goes to the next.
  EXPECT_EQ(transport::get_goodbye_reason(after), transport::RESTART_GOODBYE_REASON) << after;
  ASSERT_TRUE(eventually([&] {
    const auto handles = manager.worker_handles();
    return handles.size() == 1 && handles[0]->worker != first && socket_accepts(handles[0]->socket_path);
  }));
  EXPECT_FALSE(manager.shutdown_requested());

  // The fresh worker serves the same socket and reads the saved value; a
  // daemon setting then asks the daemon to stop in order. The daemon's own
  // flow (here a task) stops it once asked; the answer is the session's
  // last, with a restart's goodbye right behind it, so that what the agent
  // sends next goes to the next daemon instead of failing with this one.
  struct Stopped {
    Json read, changed, after;
  };
  const Stopped stopped = run([](std::string socket, daemon::DaemonManager* daemon) -> rt::Awaitable<Stopped> {
    auto executor = co_await asio::this_coro::executor;
    rt::Task<void> daemon_flow = rt::spawn(executor, [](daemon::DaemonManager* d) -> rt::Awaitable<void> {
      while (!d->shutdown_requested()) co_await rt::sleep(std::chrono::milliseconds(5));
      co_await d->stop();
    }(daemon));
    auto client = co_await testing::WorkerClient::connect(socket);
    const Json get{{"action", "get"}, {"section", "wiki"}, {"key", "enabled"}};
    Stopped out;
    out.read = envelope_json(co_await client->tool("config", get));
    out.changed = envelope_json(co_await client->tool("config", set_args("daemon", "max_workers", "3")));
    std::optional<Json> next = co_await client->next_message();
    out.after = next ? *next : Json();
    co_await daemon_flow.join();
    co_return out;
  }(socket, &manager));
  EXPECT_EQ(stopped.read["value"], true) << stopped.read;
  EXPECT_EQ(stopped.changed["restarted"], true) << stopped.changed;
  EXPECT_EQ(stopped.changed["note"],
            "Daemon stopping to reload config; it auto-restarts on the next tool call with the new config. RISKY: "
            "in-flight operations on other repos are interrupted.");
  EXPECT_TRUE(stopped.after.is_object() && transport::is_goodbye_message(stopped.after)) << stopped.after;
  EXPECT_EQ(transport::get_goodbye_reason(stopped.after), transport::RESTART_GOODBYE_REASON) << stopped.after;
  EXPECT_TRUE(manager.shutdown_requested());
  EXPECT_EQ(manager.worker_count(), 0u);
}

}  // namespace
}  // namespace zn
