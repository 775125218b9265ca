// The worker's client sessions over its real socket: handshake and method
// table, garbage and refusals, tool calls with duplicate suppression,
// keepalive, status broadcasts, concurrency, and stop.
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "daemon/worker/fixture.hpp"
#include "kit/json.hpp"
#include "storage/database/database.hpp"
#include "storage/database/walcheckpoint.hpp"
#include "storage/repository/repository.hpp"
#include "support/request_ids.hpp"
#include "support/tool_call_refusals.hpp"
#include "transport/loop_fixture.hpp"
#include "utils/timing.hpp"

namespace zn::testing {
namespace {

int64_t timing_count(const std::string& tool) { return get_timing_collector().get_stats(tool)["count"].get<int64_t>(); }

TEST_F(WorkerTest, HandshakeAndMethodTable) {
  start();
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await connect();
    Json arg1 = Json{{"protocolVersion", "1999"}};
    Json init = co_await client->call("initialize", std::move(arg1));
    EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
    EXPECT_EQ(init["result"]["capabilities"], (Json{{"tools", Json::object()}}));
    EXPECT_EQ(init["result"]["serverInfo"]["name"], "zelto-norvak");

    // A known notification gets no reply: the next reply is the ping's.
    Json arg2 = Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    co_await client->send(std::move(arg2));
    Json ping = co_await client->call("ping");
    EXPECT_EQ(ping["result"], (Json{{"pong", true}, {"repo_path", worker().repo_root.string()}}));

    Json full = co_await client->call("tools/list");
    EXPECT_EQ(full["result"]["tools"].size(), 14u);
    Json arg3 = Json{{"profile", "core"}};
    Json core = co_await client->call("tools/list", std::move(arg3));
    EXPECT_LT(core["result"]["tools"].size(), 14u);
    Json arg4 = Json{{"profile", "minimal"}};
    Json minimal = co_await client->call("tools/list", std::move(arg4));
    EXPECT_EQ(minimal["result"], core["result"]);
    Json arg5 = Json{{"profile", "everything"}};
    Json other = co_await client->call("tools/list", std::move(arg5));
    EXPECT_EQ(other["result"]["tools"].size(), 14u);

    // Unknown methods, case included, with an id get -32601; without one
    // they are dropped.
    for (const char* method : {"TOOLS/LIST", "nope", "internal.other"}) {
      Json reply = co_await client->call(method);
      EXPECT_EQ(reply["error"]["code"], -32601) << method;
      EXPECT_EQ(reply["error"]["message"], std::string("Method not found: ") + method);
    }
    Json arg6 = Json{{"jsonrpc", "2.0"}, {"method", "nope"}};
    co_await client->send(std::move(arg6));

    Json status = co_await client->call("worker.status");
    EXPECT_EQ(status["result"]["client_count"], 1);
    EXPECT_EQ(status["result"]["socket_path"], worker().socket_path);
    EXPECT_TRUE(status["result"]["started_at"].is_string());
    EXPECT_TRUE(client->others.empty());
  }());
}

TEST_F(WorkerTest, GarbageIsAnsweredAndTheSessionGoesOn) {
  start();
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await connect();
    // A frame whose body is not JSON.
    const std::string body = "{not json";
    std::string frame(4, '\0');
    frame[3] = static_cast<char>(body.size());
    client->protocol.writer.write(frame + body);
    Json parse = co_await client->next_reply();
    EXPECT_EQ(parse["error"]["code"], -32700);
    EXPECT_TRUE(parse["id"].is_null());

    // A message that is no object, and a method that is no text.
    Json arg7 = Json::array({1, 2});
    co_await client->send(std::move(arg7));
    Json not_object = co_await client->next_reply();
    EXPECT_EQ(not_object["error"]["code"], -32600);
    Json arg8 = Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", 5}};
    co_await client->send(std::move(arg8));
    Json bad_method = co_await client->next_reply();
    EXPECT_EQ(bad_method["error"]["code"], -32600);
    EXPECT_EQ(bad_method["id"], 7);

    // Invalid params of tools/call.
    Json arg9 = Json::array({"status"});
    Json bad_params = co_await client->call("tools/call", std::move(arg9));
    EXPECT_EQ(bad_params["error"]["code"], -32602);
    Json arg10 = Json{{"name", 3}};
    Json bad_name = co_await client->call("tools/call", std::move(arg10));
    EXPECT_EQ(bad_name["error"]["code"], -32602);
    // tools/list with params of the wrong kind is a handler failure.
    Json arg11 = Json::array({1});
    Json bad_list = co_await client->call("tools/list", std::move(arg11));
    EXPECT_EQ(bad_list["error"]["code"], -32603);
    EXPECT_EQ(bad_list["error"]["message"], "Internal server error");

    // Still served.
    Json ping = co_await client->call("ping");
    EXPECT_EQ(ping["result"]["pong"], true);
  }());
}

// Every form an id can take, as raw frames: answered under the same id, or
// refused under a null one where the id has no exact echo; the session goes on.
TEST_F(WorkerTest, RequestIdsAreEchoedExactlyOrTheRequestRefused) {
  start();
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await connect();
    for (const RequestIdCase& c : request_id_cases()) {
      SCOPED_TRACE(c.name);
      client->protocol.writer.write(frame_bytes(ping_with_id(c.literal)));
      Json reply = co_await client->next_reply();
      if (c.echo != nullptr) {
        EXPECT_EQ(kit::json_dumps(reply["id"]), c.echo);
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
      } else {
        EXPECT_TRUE(reply["id"].is_null()) << reply.dump();
        EXPECT_EQ(reply["error"]["code"], -32600) << reply.dump();
      }
    }
  }());
}

// A request under a null id is refused before it runs, in each way a method
// reaches the worker: nothing it would store is stored, and the session goes on.
TEST_F(WorkerTest, ARequestUnderANullIdIsRefusedBeforeItRuns) {
  start();
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await connect();
    const Json store{{"action", "store"}, {"key", "null-id"}, {"value", "must not be kept"}};
    auto under_null_id = [](const char* method, Json params) {
      return Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"method", method}, {"params", std::move(params)}};
    };
    std::vector<Json> requests;
    requests.push_back(under_null_id("remember", store));
    requests.push_back(under_null_id("tools/call", Json{{"name", "remember"}, {"arguments", store}}));
    requests.push_back(under_null_id("worker.status", Json::object()));
    for (const Json& request : requests) {
      SCOPED_TRACE(request.dump());
      Json sent = request;
      co_await client->send(std::move(sent));
      Json reply = co_await client->next_reply();
      EXPECT_EQ(reply, (Json{{"jsonrpc", "2.0"},
                             {"id", nullptr},
                             {"error", {{"code", -32600}, {"message", transport::INVALID_ID_MESSAGE}}}}));
    }
    Json recall{{"action", "recall"}, {"key", "null-id"}};
    Json recalled = co_await client->call("remember", std::move(recall));
    EXPECT_EQ(recalled["result"].dump().find("must not be kept"), std::string::npos) << recalled.dump();
    // A response under a null id (a peer's own refusal) is never answered.
    Json refusal{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32600}, {"message", "x"}}}};
    co_await client->send(std::move(refusal));
    Json ping = co_await client->call("ping");
    EXPECT_EQ(ping["result"]["pong"], true);
  }());
}

// Clients that send most of a large frame and stall hold the worker's memory
// only under the process's one cap, and only until the frame time limit: a
// client past the cap is dropped at once, the others when the limit runs
// out, and a well-behaved client is served throughout.
TEST_F(WorkerTest, StalledPartialFramesAreDroppedUnderTheHeldBytesCap) {
  constexpr size_t kCap = 1 << 20;
  constexpr size_t kBody = 400 << 10;  // two fit the cap, a third does not
  ScopedReadLimits limits(transport::ReadLimits{kCap, 0.5});
  start();
  const size_t held_before = transport::held_read_bytes();
  run([&]() -> rt::Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<transport::UnixSocket> stalled;
    const std::string header = frame_bytes(std::string(kBody, 'x')).substr(0, 4);
    const std::string most_of_body(kBody - 1, 'x');
    for (int i = 0; i < 4; ++i) {
      transport::UnixSocket peer(executor);
      co_await peer.async_connect(transport::UnixEndpoint(worker().socket_path), asio::use_awaitable);
      std::error_code ec;
      co_await asio::async_write(peer, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
      co_await asio::async_write(peer, asio::buffer(most_of_body), asio::redirect_error(asio::use_awaitable, ec));
      EXPECT_LE(transport::held_read_bytes(), kCap + held_before);
      stalled.push_back(std::move(peer));
    }
    auto client = co_await connect();
    Json ping = co_await client->call("ping");
    EXPECT_EQ(ping["result"]["pong"], true);
    // Each stalled connection ends: the worker hung up on it.
    for (transport::UnixSocket& peer : stalled) co_await peer_hung_up(peer);
    EXPECT_EQ(transport::held_read_bytes(), held_before);
    Json again = co_await client->call("ping");
    EXPECT_EQ(again["result"]["pong"], true);
  }());
}

TEST_F(WorkerTest, ToolCallsAndDirectMethods) {
  start();
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await connect();
    Json check_args = Json{{"action", "check"}};
    Json check = co_await client->tool("status", std::move(check_args));
    CO_ASSERT(!(check.contains("isError")));
    Json report = envelope_json(check);
    EXPECT_EQ(report["status"], "ready");
    EXPECT_EQ(report["files_indexed"], 2);
    EXPECT_TRUE(report["last_index"].is_object());

    // Calls outside the catalogue get its invalid-params error, word for
    // word the standalone server's; nothing runs for them.
    const int64_t refused_before = timing_count("search");
    for (const RefusedToolCall& row : refused_tool_calls()) {
      Json params = row.params;
      Json refused = co_await client->call("tools/call", std::move(params));
      EXPECT_EQ(refused["error"], (Json{{"code", -32602}, {"message", row.message}})) << row.what;
      // A direct tool method is refused the same way.
      const Json name = row.params.value("name", Json());
      if (name.is_string() && name != "nosuch" && row.params.contains("arguments") &&
          row.params["arguments"].is_object()) {
        Json arguments = row.params["arguments"];
        Json direct = co_await client->call(name.get<std::string>(), std::move(arguments));
        EXPECT_EQ(direct["error"], (Json{{"code", -32602}, {"message", row.message}})) << row.what;
      }
    }
    EXPECT_EQ(timing_count("search"), refused_before);

    // Direct methods answer the bare result object.
    Json arg13 = Json{{"action", "check"}};
    Json direct = co_await client->call("status", std::move(arg13));
    EXPECT_EQ(direct["result"]["status"], "ready");
    Json arg15 = Json{{"action", "perf_stats"}};
    Json perf = co_await client->call("status", std::move(arg15));
    EXPECT_TRUE(perf["result"]["tools"].is_array());
    EXPECT_TRUE(perf["result"].contains("tool_health"));
    Json arg16 = Json{{"action", "symbols"}, {"query", "greet"}};
    Json search = co_await client->call("search", std::move(arg16));
    EXPECT_TRUE(search["result"].is_object());
  }());
}

TEST_F(WorkerTest, ToolCallsGetWhatOnlyTheWorkerHolds) {
  start();
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await connect();
    // The query was embedded by the worker's engine before dispatch: the
    // answer speaks of the engine's stored vectors, not of a missing engine.
    // (Arguments are named values: GCC 12 miscompiles braced temporaries in co_await.)
    Json semantic_args = Json{{"action", "semantic"}, {"query", "greet someone"}};
    Json semantic = co_await client->call("search", std::move(semantic_args));
    EXPECT_EQ(semantic["result"]["action"], "semantic") << semantic.dump();
    EXPECT_NE(semantic["result"].value("note", ""),
              "semantic search needs an embedding engine; none is available here.")
        << semantic.dump();
    // The same through tools/call.
    Json called_args = Json{{"action", "semantic"}, {"query", "greet someone"}};
    Json called = envelope_json(co_await client->tool("search", std::move(called_args)));
    EXPECT_EQ(called["action"], "semantic") << called.dump();
    EXPECT_NE(called.value("note", ""), "semantic search needs an embedding engine; none is available here.");
    // The context tool gets a pack builder for the call.
    Json task_args = Json{{"action", "task"}, {"task", "greet"}};
    Json task = co_await client->call("context", std::move(task_args));
    EXPECT_TRUE(task["result"]["symbols"].is_array()) << task.dump();
    Json delta_args = Json{{"action", "delta"}};
    Json delta = co_await client->call("context", std::move(delta_args));
    EXPECT_NE(delta["result"].value("error", ""), "contextforge not available") << delta.dump();
  }());
}

TEST_F(WorkerTest, DuplicateCallsAreSuppressedUntilAMutation) {
  start();
  run([&]() -> rt::Awaitable<void> {
    auto first = co_await connect();
    auto second = co_await connect();
    const int64_t before = timing_count("status");
    Json arg17 = Json{{"action", "check"}, {"x", 1}};
    Json a = co_await first->tool("status", std::move(arg17));
    // Same arguments in another order: the same call, answered from the cache.
    Json arg18 = Json{{"x", 1}, {"action", "check"}};
    Json b = co_await first->tool("status", std::move(arg18));
    EXPECT_EQ(a, b);
    EXPECT_EQ(timing_count("status"), before + 1);
    // Another client runs it again.
    Json arg19 = Json{{"action", "check"}, {"x", 1}};
    co_await second->tool("status", std::move(arg19));
    EXPECT_EQ(timing_count("status"), before + 2);

    // A mutation always runs and drops the client's kept results.
    Json arg20 = Json{{"action", "reindex"}};
    Json reindex = co_await first->tool("status", std::move(arg20));
    EXPECT_EQ(timing_count("status"), before + 3);
    co_await RepoWorkerTestAccess::wait_indexed(worker());
    Json arg21 = Json{{"action", "check"}, {"x", 1}};
    Json after = co_await first->tool("status", std::move(arg21));
    EXPECT_EQ(timing_count("status"), before + 4);
    EXPECT_EQ(RepoWorkerTestAccess::active_requests(worker()), 0);
    (void)reindex;
    (void)after;
  }());
}

// A result the tool answers with an "error" goes out marked isError, as a
// failure the tool raised does; a result without one, or with a null one,
// does not.
TEST_F(WorkerTest, AnErrorResultIsMarkedAsOne) {
  start();
  const struct {
    const char* what;
    const char* tool;
    Json arguments;
    bool is_error;
  } cases[] = {
      {"a result", "status", {{"action", "check"}}, false},
      {"a symbol that is not there", "symbol", {{"action", "references"}, {"fqn", "nosuch.thing"}}, true},
      {"a file that is not there", "tests", {{"action", "for_file"}, {"path", "nosuch.py"}}, true},
      {"a note without its value", "remember", {{"action", "store"}, {"key", "k"}}, true},
      {"a missing page", "wiki", {{"action", "read"}}, true},
  };
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await connect();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Json arguments = c.arguments;
      Json result = co_await client->tool(c.tool, std::move(arguments));
      EXPECT_EQ(result.value("isError", false), c.is_error) << result.dump();
      EXPECT_EQ(envelope_json(result).contains("error"), c.is_error) << result.dump();
    }
  }());
}

TEST_F(WorkerTest, ADisabledToolIsRefusedWithAHintThatCanBeFollowed) {
  start();
  for (int i = 0; i < 5; ++i) RepoWorkerTestAccess::health(worker()).record_error("search", "boom");
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await connect();
    const int64_t before = timing_count("search");
    Json search_args = Json{{"action", "symbols"}, {"query", "greet"}};
    Json refused = co_await client->tool("search", std::move(search_args));
    EXPECT_EQ(refused["isError"], true);
    Json notice = envelope_json(refused);
    EXPECT_EQ(notice["error"], "Tool 'search' is temporarily disabled due to repeated errors");
    EXPECT_EQ(notice["last_error"], "boom");
    EXPECT_NE(notice["hint"].get<std::string>().find("status(action=\"perf_stats\")"), std::string::npos);
    EXPECT_EQ(timing_count("search"), before);
    // The hint's call works and shows the tool's record.
    Json perf_args{{"action", "perf_stats"}};
    Json perf = co_await client->tool("status", std::move(perf_args));
    Json stats = envelope_json(perf);
    bool listed = false;
    for (const Json& row : stats["tool_health"]) listed = listed || row["tool_name"] == "search";
    EXPECT_TRUE(listed);
  }());
}

// The daemon holds the workers of many repositories in one process: the
// timings perf_stats reports are this repository's calls, not the process's
// (calls another repository's worker made count in the process only).
TEST_F(WorkerTest, PerfStatsTellThisRepositorysCallsOnly) {
  start();
  for (int i = 0; i < 10; ++i) get_timing_collector().record("quality", 5.0);  // another repository's calls
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await connect();
    Json check_args{{"action", "check"}};
    co_await client->tool("status", std::move(check_args));
    Json perf_args{{"action", "perf_stats"}};
    const Json stats = envelope_json(co_await client->tool("status", std::move(perf_args)));
    std::vector<std::string> tools;
    for (const Json& row : stats["tools"]) tools.push_back(row["name"]);
    EXPECT_EQ(tools, (std::vector<std::string>{"status"})) << stats.dump();
    EXPECT_EQ(stats["total_calls"], 1) << stats.dump();
  }());
}

TEST_F(WorkerTest, PruningDropsExactlyTheResultsCompletedByTheCutoff) {
  using Access = RepoWorkerTestAccess;
  RepoWorker& w = worker();
  Access::remember_result(w, 1, "a", 1.0);
  Access::remember_result(w, 1, "b", 2.0);
  Access::remember_result(w, 2, "c", 3.0);
  Access::remember_result(w, 1, "a", 4.0);  // renewed: its first completion no longer counts
  Access::prune_results(w, 2.0);            // at the cutoff counts as old
  EXPECT_EQ(Access::result_time(w, 1, "a"), 4.0);
  EXPECT_FALSE(Access::result_time(w, 1, "b"));
  EXPECT_EQ(Access::result_time(w, 2, "c"), 3.0);
  // A forgotten client's result leaves nothing the pruning trips over.
  Access::forget_client_results(w, 2);
  Access::remember_result(w, 2, "c", 5.0);
  Access::prune_results(w, 4.5);
  EXPECT_FALSE(Access::result_time(w, 1, "a"));
  EXPECT_EQ(Access::result_time(w, 2, "c"), 5.0);
  EXPECT_EQ(Access::dedup_entries(w), 1u);

  // One call repeated for a long time keeps one entry and a bounded order.
  for (int i = 0; i < 5000; ++i) Access::remember_result(w, 3, "d", 10.0 + i);
  EXPECT_EQ(Access::dedup_entries(w), 2u);
  EXPECT_LE(Access::dedup_order_items(w), 2 * (2 + _DEDUP_MAX_ENTRIES) + 1);
  Access::prune_results(w, 5000.0);
  EXPECT_FALSE(Access::result_time(w, 2, "c"));
  EXPECT_EQ(Access::result_time(w, 3, "d"), 5009.0);
}

TEST_F(WorkerTest, ToolCallCommitsLeaveTheLogCopyToTheWorkersCheckpointer) {
  start();
  Database& db = RepoWorkerTestAccess::repository(worker()).db();
  // The commits of the calls' health records would checkpoint (and sync the
  // disk) at SQLite's default of 1000 pages; while the worker serves, only
  // at the backstop, which its own checkpoints keep the log from reaching.
  const int64_t page = as_int((*db.fetchone("PRAGMA page_size"))[0]);
  EXPECT_EQ(as_int((*db.fetchone("PRAGMA wal_autocheckpoint"))[0]), WalCheckpointer::kWriterBackstopBytes / page);
}

TEST_F(WorkerTest, EndedClientLeavesNoCachedResults) {
  start();
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await connect();
    Json check_args = Json{{"action", "check"}};
    co_await client->tool("status", std::move(check_args));
    EXPECT_EQ(RepoWorkerTestAccess::dedup_entries(worker()), 1u);
    Json arg22 = transport::create_goodbye_message("done");
    co_await client->send(std::move(arg22));
    // The worker's own goodbye, then the end of the stream.
    auto goodbye = co_await client->next_message();
    CO_ASSERT(goodbye.has_value());
    EXPECT_EQ((*goodbye)["method"], "internal.goodbye");
    auto end = co_await client->next_message();
    EXPECT_FALSE(end.has_value());
    auto other = co_await connect();
    co_await other->call("ping");  // the first session's clean-up has run by now
    EXPECT_EQ(RepoWorkerTestAccess::dedup_entries(worker()), 0u);
  }());
}

TEST_F(WorkerTest, KeepaliveBothWays) {
  worker().keepalive_interval_s = 0.05;
  start();
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await connect();
    // The worker pings; the client answers.
    auto ping = co_await client->next_message();
    CO_ASSERT(ping.has_value());
    CO_ASSERT((*ping)["method"] == "internal.ping");
    Json arg23 = transport::create_pong_message((*ping)["params"]["id"], (*ping)["params"]["ts"]);
    co_await client->send(std::move(arg23));

    // The client pings: a pong echoing the id; without "ts" no "ping_ts".
    Json arg24 = Json{{"jsonrpc", "2.0"}, {"method", "internal.ping"}, {"params", Json{{"id", "abc"}}}};
    co_await client->send(std::move(arg24));
    while (true) {
      auto message = co_await client->next_message();
      CO_ASSERT(message.has_value());
      if ((*message)["method"] != "internal.pong") continue;
      EXPECT_EQ((*message)["params"]["id"], "abc");
      EXPECT_FALSE((*message)["params"].contains("ping_ts"));
      break;
    }
  }());
}

TEST_F(WorkerTest, StatusUpdatesReachEveryClient) {
  start();
  run([&]() -> rt::Awaitable<void> {
    std::vector<std::unique_ptr<WorkerClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(co_await connect());
    // Registered before sending anything: make sure all three sessions run.
    for (auto& client : clients) co_await client->call("ping");
    Json status{{"type", "reindex_complete"}, {"files_processed", 2}, {"symbols_added", 5}, {"errors", 0}};
    co_await worker().broadcast_status(status);
    for (auto& client : clients) {
      auto message = co_await client->next_message();
      CO_ASSERT(message.has_value());
      EXPECT_EQ(*message, (Json{{"jsonrpc", "2.0"}, {"method", "status.update"}, {"params", status}}));
    }
  }());
}

TEST_F(WorkerTest, TwentyClientsEachWithAHundredPipelinedCalls) {
  start();
  run([&]() -> rt::Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<rt::Task<int>> tasks;
    for (int c = 0; c < 20; ++c) {
      // Parameters, not captures: a coroutine's frame copies its parameters,
      // while captures stay in the lambda object, which goes first.
      auto body = [](WorkerTest* self, int c) -> rt::Awaitable<int> {
        auto client = co_await self->connect();
        for (int i = 0; i < 100; ++i) {
          const std::string id = std::to_string(c) + "-" + std::to_string(i);
          if (i % 3 == 0) {
            co_await client->send_request(id, "ping");
          } else {
            Json args{{"action", "check"}, {"n", i % 7}};
            Json arg25 = Json{{"name", "status"}, {"arguments", args}};
            co_await client->send_request(id, "tools/call", std::move(arg25));
          }
        }
        int matched = 0;
        for (int i = 0; i < 100; ++i) {
          Json reply = co_await client->next_reply();
          if (reply["id"] == std::to_string(c) + "-" + std::to_string(i) && reply.contains("result")) ++matched;
        }
        co_return matched;
      };
      tasks.push_back(rt::spawn(executor, body(this, c)));
    }
    for (auto& task : tasks) EXPECT_EQ(co_await task.join(), 100);
  }());
}

TEST_F(WorkerTest, IndexStatusFollowsTheWorkersState) {
  start();
  run([&]() -> rt::Awaitable<void> {
    RepoWorkerTestAccess::set_reindex_error(worker(), "disk full");
    Json error = co_await RepoWorkerTestAccess::index_status(worker());
    EXPECT_EQ(error["status"], "error");
    EXPECT_EQ(error["error"], "disk full");
    EXPECT_EQ(error["progress"], 100);

    RepoWorkerTestAccess::set_indexing(worker(), 1);
    Json indexing = co_await RepoWorkerTestAccess::index_status(worker());
    EXPECT_EQ(indexing["status"], "indexing");
    EXPECT_FALSE(indexing.contains("error"));
    EXPECT_TRUE(indexing["session_hint"].get<std::string>().starts_with("Full index in progress ("));
    RepoWorkerTestAccess::set_indexing(worker(), 0);
    RepoWorkerTestAccess::set_reindex_error(worker(), std::nullopt);
    Json ready = co_await RepoWorkerTestAccess::index_status(worker());
    EXPECT_EQ(ready["status"], "ready");
  }());
}

// A task pack says whether the index is still being built, as the worker
// knows it when the call arrives.
TEST_F(WorkerTest, TaskPacksReportTheWorkersIndexingState) {
  start();
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await connect();
    Json task{{"action", "task"}, {"task", "greet the user"}};
    Json ready = envelope_json(co_await client->tool("context", task));
    EXPECT_EQ(ready["indexing_in_progress"], false) << ready.dump();
    EXPECT_EQ(ready["progress"], 100);

    RepoWorkerTestAccess::set_indexing(worker(), 1);
    // Other words: the same call within half a second is answered from the
    // duplicate-suppression window.
    Json other_task{{"action", "task"}, {"task", "run the greeter"}};
    Json busy = envelope_json(co_await client->tool("context", other_task));
    RepoWorkerTestAccess::set_indexing(worker(), 0);
    EXPECT_EQ(busy["indexing_in_progress"], true) << busy.dump();
    EXPECT_TRUE(busy["progress"].is_number_integer());
  }());
}

TEST_F(WorkerTest, NoRepositoryBeforeStart) {
  run([&]() -> rt::Awaitable<void> {
    Json report = co_await RepoWorkerTestAccess::index_status(worker());
    EXPECT_EQ(report, (Json{{"status", "not_initialized"},
                            {"health", "unknown"},
                            {"branch", nullptr},
                            {"progress", 0},
                            {"files_indexed", 0},
                            {"symbols_indexed", 0},
                            {"last_updated", nullptr},
                            {"errors_count", 0}}));
    co_return;
  }());
}

TEST_F(WorkerTest, StopSaysGoodbyeToEveryClient) {
  start();
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await connect();
    co_await client->call("ping");
    co_await worker().stop();
    started_ = false;
    // A stop on purpose, which a client tells from a lost connection.
    auto goodbye = co_await client->next_message();
    CO_ASSERT(goodbye.has_value());
    EXPECT_EQ((*goodbye)["method"], "internal.goodbye");
    EXPECT_EQ((*goodbye)["params"]["reason"], "shutdown");
    auto end = co_await client->next_message();
    EXPECT_FALSE(end.has_value());
    EXPECT_FALSE(std::filesystem::exists(worker().socket_path));
    // A second stop is harmless.
    co_await worker().stop();
  }());
}

}  // namespace
}  // namespace zn::testing
