// A call that runs a long time, as clients meet it: the session keeps
// answering pings and reading further requests meanwhile (the shim's own
// keepalive included); a "notifications/cancelled" stops the call it names,
// running or waiting its turn, and no answer comes for it; and the calls of
// a client that went, or of a worker that stops, are stopped too. The long
// call is a code search whose pattern backtracks on every line (ten seconds
// to its own time limit), which checks its stop token line by line: that a
// stopped search's job is gone at once shows the stop reached the handler.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "daemon/shim/shim.hpp"
#include "daemon/worker/fixture.hpp"
#include "kit/json.hpp"
#include "kit/log.hpp"
#include "support/pipe.hpp"

namespace zn::testing {
namespace {

using namespace std::chrono_literals;

// Time for a stopped search's job to leave the pool: below the search's own
// limit of ten seconds (counted from before the wait begins), and far above
// one line's match even on a loaded machine.
constexpr auto STOPPED_JOB_GONE = 8s;

Json slow_search() {
  return Json{{"name", "search"}, {"arguments", {{"action", "code"}, {"query", ".*.*.*.*[QZ]"}, {"is_regex", true}}}};
}

Json cancellation(const Json& id) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"requestId", id}, {"reason", "the user pressed escape"}}}};
}

class WorkerLongCall : public WorkerTest {
 protected:
  WorkerLongCall() {
    std::string big;
    for (int i = 0; i < 4000; ++i) big += "x = '" + std::string(90, 'a') + "'\n";
    write("data/big.py", big);
  }

  // A client whose slow search, under the id "slow", runs on the pool.
  rt::Awaitable<std::unique_ptr<WorkerClient>> client_with_a_long_call() {
    auto client = co_await connect();
    // Arguments are named values: GCC 12 mishandles temporaries inside a
    // co_await expression.
    Json search = slow_search();
    co_await client->send_request(slow_id_, "tools/call", search);
    co_await RepoWorkerTestAccess::wait_active_requests(worker(), 1);
    co_return client;
  }

  const Json slow_id_ = Json("slow");
};

TEST_F(WorkerLongCall, CancelledCallsGetNoAnswerAndTheSessionGoesOn) {
  start();
  log::ScopedCapture capture(log::INFO);
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await client_with_a_long_call();
    // A second request waits its turn behind the first; cancelled there, it
    // never runs.
    const Json queued_id("queued");
    Json check{{"name", "status"}, {"arguments", {{"action", "check"}}}};
    co_await client->send_request(queued_id, "tools/call", check);
    Json cancel_queued = cancellation(queued_id);
    co_await client->send(std::move(cancel_queued));
    Json cancel_slow = cancellation(slow_id_);
    co_await client->send(std::move(cancel_slow));
    co_await RepoWorkerTestAccess::wait_active_requests(worker(), 0);
    // The next answer the client gets is the next request's.
    Json listed = co_await client->call("tools/list");
    EXPECT_EQ(listed["result"]["tools"].size(), 14u);
    // A cancellation of what is answered already, or never was asked, is
    // ignored.
    const Json never_asked(12345);
    Json stale = cancellation(never_asked);
    co_await client->send(std::move(stale));
    Json again = co_await client->call("tools/list");
    EXPECT_TRUE(again.contains("result"));
  }());
  EXPECT_TRUE(loop_.wait_blocking_idle(STOPPED_JOB_GONE));
  std::vector<std::string> cancelled;
  for (const std::string& m : capture.messages(log::INFO))
    if (m.find(" cancelled request ") != std::string::npos) cancelled.push_back(m);
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_NE(cancelled[0].find("before it ran: the user pressed escape"), std::string::npos) << cancelled[0];
  // A call told to stop is no failure of the tool.
  for (const Json& row : RepoWorkerTestAccess::health(worker()).get_health_summary())
    EXPECT_EQ(row.value("error_count", int64_t{0}), 0) << row.dump();
}

// The session reads on while a call runs: the client may stay silent for
// longer than the keepalive limit, its own pings are answered, and further
// requests are read (and answered in their turn).
TEST_F(WorkerLongCall, PingsAreAnsweredWhileACallRuns) {
  worker().keepalive_interval_s = 0.05;
  worker().keepalive_timeout_s = 0.25;
  start();
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await client_with_a_long_call();
    // Ten of the worker's pings, left unanswered: twice the limit of silence.
    for (int pings = 0; pings < 10;) {
      std::optional<Json> m = co_await client->next_message(5.0);
      CO_ASSERT(m.has_value());
      if ((*m)["method"] == "internal.ping") ++pings;
    }
    Json ping{{"jsonrpc", "2.0"}, {"method", "internal.ping"}, {"params", {{"id", "mine"}, {"ts", 1.0}}}};
    co_await client->send(std::move(ping));
    for (;;) {
      std::optional<Json> m = co_await client->next_message(5.0);
      CO_ASSERT(m.has_value());
      if ((*m)["method"] != "internal.pong") continue;
      EXPECT_EQ((*m)["params"]["id"], "mine");
      break;
    }
    const Json later_id("later");
    Json no_params = Json::object();
    co_await client->send_request(later_id, "tools/list", no_params);
    EXPECT_EQ(RepoWorkerTestAccess::active_requests(worker()), 1);  // the search still runs
    Json cancel = cancellation(slow_id_);
    co_await client->send(std::move(cancel));
    Json reply = co_await client->next_reply();
    EXPECT_EQ(reply["id"], later_id);
    EXPECT_EQ(reply["result"]["tools"].size(), 14u);
  }());
}

// The shim's own keepalive on a connection whose call outlasts its limit:
// the worker keeps answering its pings, so the connection is never judged
// lost (which would answer the agent's call with an error).
TEST_F(WorkerLongCall, TheShimsKeepaliveOutlivesALongCall) {
  start();
  Pipe out;
  run([&]() -> rt::Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    transport::SocketTransport transport(worker().socket_path);
    auto [reader, writer] = co_await transport.connect(5.0);
    shim::ShimTimings timings;
    timings.keepalive_interval = 0.05;
    timings.keepalive_timeout = 0.25;
    shim::ShimContext ctx(timings);
    shim::StdoutLines lines(executor, out.write);
    ctx.stdout_lines = &lines;
    rt::Task<void> relay = rt::spawn(executor, shim::_forward_socket_to_stdout(reader, writer, ctx));
    Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", slow_search()}};
    co_await transport::write_message(writer, std::move(request));
    co_await RepoWorkerTestAccess::wait_active_requests(worker(), 1);
    rt::Task<void> keepalive = rt::spawn(executor, shim::_keepalive_sender(writer, ctx));
    // Four times the limit: a keepalive that went unanswered would have
    // ended with ConnectionLostError by then.
    bool outlived = false;
    try {
      co_await rt::wait_for(keepalive.join(), 1s);
    } catch (const rt::TimeoutError&) {
      outlived = true;
    }
    EXPECT_TRUE(outlived);
    EXPECT_GE(ctx.metrics.pongs_received, 5);
    EXPECT_EQ(RepoWorkerTestAccess::active_requests(worker()), 1);
    const Json first(1);
    Json cancel = cancellation(first);
    co_await transport::write_message(writer, std::move(cancel));
    co_await RepoWorkerTestAccess::wait_active_requests(worker(), 0);
    ctx.request_shutdown("test over");
    relay.cancel();
    std::vector<rt::TaskHandle> tasks{relay};
    co_await shim::_wait_tasks(std::move(tasks), 2.0);
    co_await transport.close();
  }());
}

// A client that is gone gets nothing more: its call is stopped. One that
// only ended its sending side still gets the answer to what it asked.
TEST_F(WorkerLongCall, TheCallsOfAClientThatWentAreStopped) {
  start();
  run([&]() -> rt::Awaitable<void> {
    auto gone = co_await client_with_a_long_call();
    gone->protocol.writer.close();
    co_await RepoWorkerTestAccess::wait_active_requests(worker(), 0);

    auto half = co_await connect();
    Json check{{"name", "status"}, {"arguments", {{"action", "check"}}}};
    const Json asked_id("asked");
    co_await half->send_request(asked_id, "tools/call", check);
    ::shutdown(half->protocol.writer.native_handle(), SHUT_WR);
    Json reply = co_await half->next_reply();
    EXPECT_EQ(reply["id"], "asked");
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
  }());
  EXPECT_TRUE(loop_.wait_blocking_idle(STOPPED_JOB_GONE));
}

// A worker that stops while a call runs ends within its bound: the client
// hears the goodbye of a stop on purpose, and the call's job is stopped.
TEST_F(WorkerLongCall, AStopDoesNotWaitForARunningCall) {
  start();
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await client_with_a_long_call();
    const auto asked = std::chrono::steady_clock::now();
    co_await worker().stop();
    started_ = false;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    for (;;) {
      std::optional<Json> m = co_await client->next_message();
      CO_ASSERT(m.has_value());
      if ((*m)["method"] == "internal.goodbye") break;
      CO_ASSERT(!m->contains("id"));  // no answer to the stopped call
    }
    EXPECT_FALSE((co_await client->next_message()).has_value());
  }());
  EXPECT_TRUE(loop_.wait_blocking_idle(STOPPED_JOB_GONE));
}

}  // namespace
}  // namespace zn::testing
