// A daemon manager run in the test process on an event loop of its own, over
// real sockets in a temporary socket base, with scripted stand-in workers
// (real sockets served by EchoWorker) whose starts can be made to fail and
// whose activity times can be set. For the daemon tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "daemon/manager/echoworker.hpp"
#include "daemon/manager/manager.hpp"
#include "kit/log.hpp"
#include "runtime/async.hpp"
#include "support/socket_probe.hpp"
#include "transport/protocol.hpp"
#include "transport/socket.hpp"
#include "utils/temp_dir.hpp"

namespace zn::daemon {

namespace fs = std::filesystem;

// What the test controls of the workers the factory makes.
struct WorkerScript {
  int fail_starts = 0;            // this many next starts fail (after the socket was served)
  bool kill_after_start = false;  // every started worker's listener dies at once
  bool hold_starts = false;       // starts, once counted, wait while this holds
  int starts = 0;                 // starts attempted
  int stops = 0;                  // stops done
  std::map<std::string, std::optional<std::string>> activity;  // root -> own last_activity override
  std::set<std::string> busy;                                   // roots whose worker has work under way
  std::map<std::string, EchoWorker*> live;                     // root -> the latest worker object
};

class ScriptedWorker : public ManagedWorker {
 public:
  ScriptedWorker(const fs::path& root, std::shared_ptr<WorkerScript> script)
      : root_(root.string()), echo_(root), script_(std::move(script)) {}
  ~ScriptedWorker() override {
    auto it = script_->live.find(root_);
    if (it != script_->live.end() && it->second == &echo_) script_->live.erase(it);
  }

  rt::Awaitable<bool> start() override {
    ++script_->starts;
    while (script_->hold_starts) co_await rt::sleep(std::chrono::milliseconds(5));
    co_await echo_.start();
    script_->live[root_] = &echo_;
    if (script_->fail_starts > 0) {
      --script_->fail_starts;
      throw std::runtime_error("scripted start failure");
    }
    if (script_->kill_after_start) echo_.kill_listener_for_testing();
    co_return true;
  }
  rt::Awaitable<void> stop() override {
    ++script_->stops;
    co_await echo_.stop();
  }
  std::optional<std::string> last_activity() const override {
    auto it = script_->activity.find(root_);
    if (it != script_->activity.end()) return it->second;
    return echo_.last_activity();
  }
  bool busy() const override { return script_->busy.count(root_) != 0; }
  bool answering() const override { return echo_.answering(); }

 private:
  std::string root_;
  EchoWorker echo_;
  std::shared_ptr<WorkerScript> script_;
};

class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest()
      : config_env_("XDG_CONFIG_HOME", (dir_ / "config").string()),
        state_env_("XDG_STATE_HOME", (dir_ / "state").string()),
        sockets_env_("NORVAK_TEST_SOCKET_BASE", (dir_ / "s").string()),
        script_(std::make_shared<WorkerScript>()) {}

  ~DaemonTest() override {
    if (manager_) run(manager_->stop());
  }

  // Makes (and by default starts) the manager under test.
  DaemonManager& make_manager(config::DaemonConfig settings = {}, bool start = true) {
    std::shared_ptr<WorkerScript> script = script_;
    manager_ = std::make_unique<DaemonManager>(
        std::move(settings), [script](const fs::path& root) { return std::make_unique<ScriptedWorker>(root, script); });
    manager_->set_file_logging_for_testing(false);
    if (start) {
      EXPECT_TRUE(run(manager_->start()));
    }
    return *manager_;
  }

  template <class T>
  T run(rt::Awaitable<T> body) {
    return loop_.run_until_complete(std::move(body));
  }

  // Polls `done` on the loop (other tasks run meanwhile) until it holds or
  // `limit` passes.
  bool eventually(std::function<bool()> done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto body = [](std::function<bool()> d, std::chrono::milliseconds l) -> rt::Awaitable<bool> {
      const auto deadline = std::chrono::steady_clock::now() + l;
      while (!d()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await rt::sleep(std::chrono::milliseconds(5));
      }
      co_return true;
    };
    return run(body(std::move(done), limit));
  }

  // One request on a fresh control connection; the reply, or absent when the
  // daemon closed the connection (or sent nothing within 5 s).
  std::optional<Json> rpc(Json request) { return run(exchange(manager_->socket_path, {std::move(request)})).at(0); }
  Json call(const std::string& method, Json params = Json::object()) {
    Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
    std::optional<Json> reply = rpc(std::move(request));
    EXPECT_TRUE(reply.has_value()) << method;
    return reply ? *reply : Json();
  }
  Json result(const std::string& method, Json params = Json::object()) {
    Json reply = call(method, std::move(params));
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.contains("result") ? reply["result"] : Json();
  }

  // Requests in turn on one connection, each reply read before the next
  // request; a notification (no id) gets no read, a null id its refusal.
  static rt::Awaitable<std::vector<std::optional<Json>>> exchange(std::string socket, std::vector<Json> requests) {
    transport::SocketTransport client(socket);
    auto [reader, writer] = co_await client.connect(5.0);
    std::vector<std::optional<Json>> replies;
    for (Json& request : requests) {
      const bool answered = request.contains("id");
      co_await transport::write_message(writer, std::move(request));
      if (!answered) continue;
      std::optional<Json> reply;
      try {
        reply = co_await transport::read_message(reader, 5.0);
      } catch (const transport::ProtocolError&) {
      }
      replies.push_back(std::move(reply));
    }
    co_await client.close();
    co_return replies;
  }

  bool socket_answers(const std::string& path) { return run(transport::is_socket_available(path)); }
  // The same, without the loop: for predicates of eventually(), which run on it.
  static bool connects(const std::string& path) { return testing_support::socket_accepts(path); }

  fs::path make_repo(const std::string& name) const {
    const fs::path root = dir_ / "repos" / name;
    fs::create_directories(root / ".git");
    return fs::canonical(root);
  }

  static bool logged(const log::ScopedCapture& capture, const std::string& text, int level = -1) {
    for (const auto& m : capture.messages(level))
      if (m.find(text) != std::string::npos) return true;
    return false;
  }

  testing::TempDir dir_;
  testing::ScopedEnv config_env_;
  testing::ScopedEnv state_env_;
  testing::ScopedEnv sockets_env_;
  std::shared_ptr<WorkerScript> script_;
  rt::Loop loop_;
  std::unique_ptr<DaemonManager> manager_;
};

}  // namespace zn::daemon
