// Shared set-up of the worker tests: a small repository in a temporary
// folder, sockets under a private socket base, an event loop, a started
// RepoWorker, and clients that speak the framed protocol to its socket.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "daemon/worker/indexing.hpp"
#include "daemon/worker/worker.hpp"
#include "engines/embedding/embedding.hpp"
#include "kit/json.hpp"
#include "runtime/async.hpp"
#include "toolbench/health.hpp"
#include "transport/protocol.hpp"
#include "transport/socket.hpp"
#include "utils/temp_dir.hpp"

// ASSERT_* returns from the function, which a coroutine cannot: this one
// records the failure and leaves the coroutine.
#define CO_ASSERT(condition)                    \
  do {                                          \
    if (!(condition)) {                         \
      ADD_FAILURE() << "expected: " #condition; \
      co_return;                                \
    }                                           \
  } while (0)

namespace zn {

// The test's window into the worker.
struct RepoWorkerTestAccess {
  // Waits until the initial index (or a forced re-index) has ended.
  static rt::Awaitable<void> wait_indexed(RepoWorker& worker) {
    if (!worker.indexing_) co_return;
    rt::Task<void> task = worker.indexing_->indexer_task();
    while (task.valid() && !task.done()) {
      std::vector<rt::TaskHandle> one{task};
      co_await rt::wait_first_completed(std::move(one));
    }
  }
  static WorkerIndexing& indexing(RepoWorker& worker) { return *worker.indexing_; }
  static Indexer& indexer(RepoWorker& worker) { return *worker.indexer_; }
  // Whether anything of a start is still held (indexing side, index,
  // indexer, socket server).
  static bool has_components(RepoWorker& worker) {
    return worker.indexing_ || worker.repository_ || worker.indexer_ || worker.transport_;
  }
  static ToolHealthTracker& health(RepoWorker& worker) { return *worker.tool_health_; }
  static Repository& repository(RepoWorker& worker) { return *worker.repository_; }
  static size_t dedup_entries(RepoWorker& worker) { return worker.dedup_cache_.size(); }
  // The duplicate-call cache at explicit times (result text = `digest`).
  static void remember_result(RepoWorker& worker, int64_t client, const std::string& digest, double completed_at) {
    worker._remember_result({client, "search", digest}, completed_at,
                            std::make_shared<const kit::Json>(kit::Json(digest)));
  }
  static void prune_results(RepoWorker& worker, double cutoff) { worker._prune_results(cutoff); }
  static void forget_client_results(RepoWorker& worker, int64_t client) { worker._forget_client_results(client); }
  static std::optional<double> result_time(RepoWorker& worker, int64_t client, const std::string& digest) {
    auto it = worker.dedup_cache_.find({client, "search", digest});
    if (it == worker.dedup_cache_.end()) return std::nullopt;
    return it->second.completed_at;
  }
  static size_t dedup_order_items(RepoWorker& worker) { return worker.dedup_order_.size(); }
  static int64_t active_requests(RepoWorker& worker) { return worker.active_requests_; }
  // Returns once `count` tool calls are in flight (a call is in flight from
  // just before its job is handed to the pool until it ends, given up
  // included).
  static rt::Awaitable<void> wait_active_requests(RepoWorker& worker, int64_t count) {
    while (worker.active_requests_ != count) {
      worker.requests_changed_->clear();
      co_await worker.requests_changed_->wait();
    }
  }
  static void set_indexing(RepoWorker& worker, int64_t count) { worker.indexing_->indexing_in_progress_ = count; }
  static void set_reindex_error(RepoWorker& worker, std::optional<std::string> error) {
    worker.indexing_->last_reindex_error_ = std::move(error);
  }
  static rt::Awaitable<kit::Json> index_status(RepoWorker& worker) {
    return worker._handle_index_status(kit::Json::object());
  }
  // ---- the wiki side ----
  static void set_config(RepoWorker& worker, const config::Config& cfg) {
    worker.config_ = std::make_shared<const config::Config>(cfg);
  }
  static std::optional<std::string> checked_out_branch(RepoWorker& worker) { return worker._checked_out_branch(); }
  static std::string current_branch(RepoWorker& worker) { return worker._current_branch(); }
  static std::string default_branch(RepoWorker& worker) { return worker._default_branch(); }
  static bool branch_allowed(RepoWorker& worker, const std::optional<std::string>& branch) {
    return worker._wiki_branch_allowed(branch);
  }
  static bool build_in_flight(RepoWorker& worker) { return worker._wiki_build_in_flight(); }
  static bool agent_maintained(RepoWorker& worker, const std::string& branch) {
    return worker._wiki_agent_maintained(branch);
  }
  static int64_t changed_counter(RepoWorker& worker) { return worker.wiki_changed_counter_; }
  static rt::Awaitable<void> trigger(RepoWorker& worker, std::optional<std::vector<std::string>> files,
                                     std::optional<int64_t> count) {
    return worker._maybe_trigger_wiki(std::move(files), count);
  }
  static rt::Awaitable<kit::Json> wiki(RepoWorker& worker, kit::Json params) {
    return worker._handle_wiki(std::move(params));
  }
  // ---- background builds and their clocks ----
  static void set_wall_clock(RepoWorker& worker, std::function<double()> clock) {
    worker.wall_clock_ = std::move(clock);
  }
  // Set before start: the embedding engine the start builds.
  static void set_embedding_options(RepoWorker& worker, EmbeddingEngineOptions options) {
    worker.embedding_options_ = std::make_shared<const EmbeddingEngineOptions>(std::move(options));
  }
  // Set before start: the schedule loop pauses through it.
  static void set_tick_sleep(RepoWorker& worker, std::function<rt::Awaitable<bool>(double)> sleep) {
    worker.wiki_tick_sleep_ = std::move(sleep);
  }
  static double last_build_time(RepoWorker& worker) { return worker.last_wiki_build_time_; }
  static void set_build_state(RepoWorker& worker, int64_t counter, double last_build_time) {
    worker.wiki_changed_counter_ = counter;
    worker.last_wiki_build_time_ = last_build_time;
  }
  static rt::Mutex& wiki_lock(RepoWorker& worker) { return worker.wiki_lock_; }
  static rt::Awaitable<bool> is_idle(RepoWorker& worker) { return worker._is_idle(); }
  static rt::Awaitable<void> run_wiki_build(RepoWorker& worker, std::string branch) {
    return worker._run_wiki_build(std::move(branch));
  }
  // Waits for the latest build task, if any, whatever its outcome.
  static rt::Awaitable<void> join_wiki_build(RepoWorker& worker) {
    rt::Task<void> task = worker.wiki_task_;
    if (!task.valid()) co_return;
    try {
      co_await task.join();
    } catch (const std::exception&) {
    }
  }
  // The schedule loop's task (valid once the initial index has ended).
  static rt::Task<void> schedule_task(RepoWorker& worker) { return worker.indexing_->wiki_schedule_task_; }
  static rt::Awaitable<kit::Json> config(RepoWorker& worker, kit::Json params) {
    return worker._handle_config(std::move(params));
  }
};

namespace testing {

using kit::Json;

// One client connection: requests with ids of its own, replies matched by id,
// everything else kept in arrival order.
class WorkerClient {
 public:
  static rt::Awaitable<std::unique_ptr<WorkerClient>> connect(std::string socket_path) {
    transport::SocketTransport transport(socket_path);
    auto [reader, writer] = co_await transport.connect(5.0);
    co_return std::make_unique<WorkerClient>(std::move(reader), std::move(writer));
  }

  WorkerClient(transport::StreamReader reader, transport::StreamWriter writer)
      : protocol(std::move(reader), std::move(writer)) {}

  rt::Awaitable<void> send(Json message) { co_await transport::write_message(protocol.writer, std::move(message)); }

  rt::Awaitable<void> send_request(Json id, std::string method, Json params = Json::object()) {
    Json message{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", std::move(method)}};
    if (!params.is_null() || true) message["params"] = std::move(params);
    co_await send(std::move(message));
  }

  // The next message that is not a worker ping or a status notification.
  rt::Awaitable<Json> next_reply(double timeout = 10.0) {
    while (true) {
      auto message = co_await protocol.receive(timeout);
      if (!message) throw std::runtime_error("connection ended");
      if (message->is_object() && message->contains("method")) {
        others.push_back(*message);
        continue;
      }
      co_return *message;
    }
  }

  // The next message of any kind.
  rt::Awaitable<std::optional<Json>> next_message(double timeout = 10.0) { return protocol.receive(timeout); }

  rt::Awaitable<Json> call(std::string method, Json params = Json::object()) {
    const int64_t id = ++next_id_;
    co_await send_request(id, std::move(method), std::move(params));
    Json reply = co_await next_reply();
    if (reply.value("id", Json(nullptr)) != Json(id)) throw std::runtime_error("reply to another request");
    co_return reply;
  }

  rt::Awaitable<Json> tool(std::string name, Json arguments = Json::object()) {
    Json params{{"name", std::move(name)}, {"arguments", std::move(arguments)}};
    Json reply = co_await call("tools/call", std::move(params));
    co_return reply["result"];
  }

  transport::FramedProtocol protocol;
  std::vector<Json> others;

 private:
  int64_t next_id_ = 0;
};

// The text of a tool-call envelope parsed back to JSON.
inline Json envelope_json(const Json& result) {
  return kit::json_loads(result["content"][0]["text"].get<std::string>());
}

class WorkerTest : public ::testing::Test {
 public:
  WorkerTest() {
    std::filesystem::create_directories(root());
    write("app/main.py",
          "def greet(name):\n    return 'hi ' + name\n\n\nclass Greeter:\n    def run(self):\n"
          "        return greet('x')\n");
    write("app/util.py", "import os\n\n\ndef helper():\n    return os.getcwd()\n");
  }

  ~WorkerTest() override {
    if (worker_ && started_) loop_.run_until_complete(worker_->stop());
    worker_.reset();
  }

  std::filesystem::path root() const { return dir_.path() / "repo"; }

  void write(const std::string& rel, const std::string& content) const {
    auto p = root() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }

  // Builds the worker (settings may be changed before start).
  RepoWorker& worker() {
    if (!worker_) worker_ = std::make_unique<RepoWorker>(root());
    return *worker_;
  }

  // Starts the worker and waits for its initial index.
  void start() {
    started_ = true;
    run(worker().start());
    run(RepoWorkerTestAccess::wait_indexed(worker()));
  }

  template <class T>
  T run(rt::Awaitable<T> body) {
    return loop_.run_until_complete(std::move(body));
  }

  rt::Awaitable<std::unique_ptr<WorkerClient>> connect() { return WorkerClient::connect(worker().socket_path); }

  // One tool call on a connection of its own: the result's text as JSON.
  Json call_tool(const std::string& tool, Json arguments) {
    auto body = [&]() -> rt::Awaitable<Json> {
      auto client = co_await connect();
      Json params{{"name", tool}, {"arguments", std::move(arguments)}};
      Json reply = co_await client->call("tools/call", std::move(params));
      if (!reply.contains("result")) throw std::runtime_error("tools/call " + tool + " failed: " + reply.dump());
      co_return envelope_json(reply["result"]);
    };
    return run(body());
  }
  // Whether the background passes after indexing (symbol embedding, edge
  // resolution) have ended.
  bool background_idle() { return RepoWorkerTestAccess::indexing(worker()).background_tasks() == 0; }

  bool started_ = false;
  TempDir dir_;
  ScopedEnv socket_base_{"NORVAK_TEST_SOCKET_BASE", (dir_.path() / "s").string()};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "cfg").string()};
  ScopedEnv backend_{"ZELTO_EMBEDDING_BACKEND", std::string("tfidf")};
  // Declared before the worker: the worker's locks and events go first.
  rt::Loop loop_;
  std::unique_ptr<RepoWorker> worker_;
};

}  // namespace testing
}  // namespace zn
