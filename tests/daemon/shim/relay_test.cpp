// The shim's connection tasks in process, against a worker end of a real
// socket pair and standard streams on pipes: the keepalive's judgement of a
// lost connection, the socket relay's internal messages, goodbye and lost
// ends, the stdin relay's parse errors and its drain of replies in flight,
// what it answers itself (ping, null), cancellations, the request held after
// a goodbye, the answers to requests a lost connection leaves behind, what
// the worker still owes when its side ends, a message that cannot be sent,
// an answer whose task is cancelled right after it took the line, and the
// reconnection loop giving up.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>
#include <sstream>

#include "daemon/shim/shim.hpp"
#include "kit/json.hpp"
#include "kit/log.hpp"
#include "kit/text.hpp"
#include "support/pipe.hpp"
#include "support/request_ids.hpp"
#include "utils/process.hpp"
#include "utils/temp_dir.hpp"

namespace zn::shim {
namespace {

using kit::Json;
using namespace std::chrono_literals;

using testing::Pipe;

class ShimRelay : public ::testing::Test {
 protected:
  ShimRelay() {
    transport::UnixSocket ours(loop_.context()), theirs(loop_.context());
    asio::local::connect_pair(ours, theirs);
    std::tie(reader_, writer_) = transport::open_stream(std::move(ours));
    std::tie(worker_reader_, worker_writer_) = transport::open_stream(std::move(theirs));
  }

  ShimContext& context(ShimTimings timings = {}) {
    ctx_ = std::make_unique<ShimContext>(timings);
    out_lines_ = std::make_unique<StdoutLines>(loop_.executor(), stdout_.write);
    ctx_->stdout_lines = out_lines_.get();
    return *ctx_;
  }

  template <class T>
  T run(rt::Awaitable<T> body) {
    return loop_.run_until_complete(std::move(body));
  }

  // The next message the worker end receives, or absent (end, or nothing
  // within the limit).
  std::optional<Json> worker_reads(double limit = 2.0) {
    auto body = [](transport::StreamReader r, double l) -> rt::Awaitable<std::optional<Json>> {
      try {
        co_return co_await transport::read_message(r, l);
      } catch (const transport::ProtocolError&) {
        co_return std::nullopt;
      }
    };
    return run(body(worker_reader_, limit));
  }
  void worker_sends(Json message) {
    auto body = [](transport::StreamWriter w, Json m) -> rt::Awaitable<void> {
      co_await transport::write_message(w, std::move(m));
    };
    run(body(worker_writer_, std::move(message)));
  }

  rt::Loop loop_;
  transport::StreamReader reader_;
  transport::StreamWriter writer_;
  transport::StreamReader worker_reader_;
  transport::StreamWriter worker_writer_;
  Pipe stdout_;
  std::unique_ptr<ShimContext> ctx_;
  std::unique_ptr<StdoutLines> out_lines_;
};

TEST_F(ShimRelay, KeepaliveDeclaresASilentConnectionLost) {
  ShimTimings timings;
  timings.keepalive_interval = 0.02;
  timings.keepalive_timeout = 0.05;
  ShimContext& ctx = context(timings);
  auto body = [](transport::StreamWriter w, ShimContext& c) -> rt::Awaitable<std::string> {
    try {
      co_await _keepalive_sender(w, c);
    } catch (const transport::ConnectionLostError& e) {
      co_return e.what();
    }
    co_return "ended normally";
  };
  log::ScopedCapture capture;
  const std::string outcome = run(body(writer_, ctx));
  EXPECT_EQ(outcome.rfind("No pong received for 0.", 0), 0u) << outcome;
  // Normally the first two ticks ping and the third judges; a loaded machine
  // may oversleep a tick, so only the pings actually sent are checked.
  EXPECT_LE(ctx.metrics.pings_sent, 2);
  for (int i = 0; i < ctx.metrics.pings_sent; ++i) {
    const std::optional<Json> ping = worker_reads();
    ASSERT_TRUE(ping);
    EXPECT_EQ((*ping)["method"], "internal.ping");
    EXPECT_EQ((*ping)["params"]["id"].get<std::string>().size(), 8u);
  }
  bool logged = false;
  for (const auto& m : capture.messages(log::ERROR))
    logged |= m.rfind("Connection lost: no pong received for ", 0) == 0;
  EXPECT_TRUE(logged);

  // A ping that cannot be sent is a lost connection too.
  ShimContext& again = context(timings);
  writer_.abort();
  EXPECT_EQ(run(body(writer_, again)).rfind("Failed to send ping: ", 0), 0u);
}

TEST_F(ShimRelay, AnsweredPingsKeepTheConnection) {
  ShimTimings timings;
  timings.keepalive_interval = 0.01;
  // Far above one round trip even on a loaded sanitizer build: the test is
  // about answered pings, not about how fast the machine answers them.
  timings.keepalive_timeout = 2.0;
  ShimContext& ctx = context(timings);
  // The worker answers every ping, as a worker does.
  auto worker = [](transport::StreamReader r, transport::StreamWriter w) -> rt::Awaitable<void> {
    for (;;) {
      std::optional<Json> m = co_await transport::read_message(r, 5.0);
      if (!m) co_return;
      if (transport::is_ping_message(*m))
        co_await transport::write_message(w, transport::create_pong_message(*transport::get_ping_id(*m)));
    }
  };
  auto shim = [](transport::StreamReader r, transport::StreamWriter w, ShimContext& c) -> rt::Awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    auto keepalive = rt::spawn(executor, _keepalive_sender(w, c));
    auto relay = rt::spawn(executor, _forward_socket_to_stdout(r, w, c));
    while (c.metrics.pongs_received < 10 && !keepalive.done()) co_await rt::sleep(5ms);
    const bool lost = keepalive.done();
    c.request_shutdown("test over");
    keepalive.cancel();
    relay.cancel();
    std::vector<rt::TaskHandle> both{keepalive, relay};
    co_await _wait_tasks(std::move(both), 2.0);
    co_return lost ? 1 : 0;
  };
  auto worker_task = loop_.spawn(worker(worker_reader_, worker_writer_));
  EXPECT_EQ(run(shim(reader_, writer_, ctx)), 0);
  EXPECT_GE(ctx.metrics.pongs_received, 10);
  EXPECT_TRUE(ctx.pending_pings.size() <= 1u);
  worker_task.cancel();
}

TEST_F(ShimRelay, SocketRelayHandlesInternalMessagesAndGoodbye) {
  ShimContext& ctx = context();
  worker_sends({{"jsonrpc", "2.0"}, {"method", "internal.ping"}, {"params", {{"id", "p1"}, {"ts", 1.5}}}});
  worker_sends({{"jsonrpc", "2.0"}, {"method", "internal.ping"}, {"params", {{"id", "p2"}, {"ts", 1.6}}}});
  worker_sends({{"jsonrpc", "2.0"}, {"method", "internal.whatever"}});
  worker_sends({{"jsonrpc", "2.0"}, {"method", "internal.pong"}, {"params", {{"id", ""}}}});
  worker_sends({{"jsonrpc", "2.0"}, {"method", "status.update"}, {"params", {{"x", "\xc3\xa9"}}}});
  worker_sends({{"jsonrpc", "2.0"}, {"method", "internal.goodbye"}, {"params", {{"reason", "shutdown"}}}});
  worker_sends({{"jsonrpc", "2.0"}, {"id", 9}, {"result", "never read"}});
  log::ScopedCapture capture;
  run(_forward_socket_to_stdout(reader_, writer_, ctx));  // returns at the goodbye

  // A goodbye is a stop on purpose: the shim goes on, over a connection
  // that the agent's next request opens.
  EXPECT_TRUE(ctx.worker_goodbye);
  EXPECT_TRUE(ctx.should_reconnect);
  EXPECT_EQ(ctx.metrics.goodbyes_received, 1);
  EXPECT_EQ(ctx.metrics.pings_received, 2);
  EXPECT_EQ(ctx.metrics.pongs_sent, 1);  // the second ping came within 0.1 s
  EXPECT_EQ(stdout_.drain(),
            "{\"jsonrpc\": \"2.0\", \"method\": \"status.update\", \"params\": {\"x\": \"\\u00e9\"}}\n");
  const std::optional<Json> pong = worker_reads();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, (Json{{"jsonrpc", "2.0"},
                         {"method", "internal.pong"},
                         {"params", {{"id", "p1"}, {"ping_ts", 1.5}, {"pong_ts", (*pong)["params"]["pong_ts"]}}}}));
  EXPECT_FALSE(worker_reads(0.05));
  bool saw = false;
  for (const auto& m : capture.messages(log::INFO)) saw |= m == "Received goodbye from peer: shutdown";
  EXPECT_TRUE(saw);
}

TEST_F(ShimRelay, WorkerClosingWithoutGoodbyeIsALostConnection) {
  ShimContext& ctx = context();
  worker_writer_.close();
  auto body = [](transport::StreamReader r, transport::StreamWriter w, ShimContext& c) -> rt::Awaitable<std::string> {
    try {
      co_await _forward_socket_to_stdout(r, w, c);
    } catch (const transport::ConnectionLostError& e) {
      co_return e.what();
    }
    co_return "returned";
  };
  EXPECT_EQ(run(body(reader_, writer_, ctx)), "Connection closed by the worker without a goodbye");
  EXPECT_TRUE(ctx.should_reconnect);

  // After the agent's input ended, the same close is the expected end.
  ShimContext& after_eof = context();
  after_eof.stdin_closed = true;
  EXPECT_EQ(run(body(reader_, writer_, after_eof)), "returned");
}

TEST_F(ShimRelay, StdinRelayAnswersBadLinesAndWaitsForRepliesInFlight) {
  ShimTimings timings;
  timings.eof_drain_timeout = 0.05;
  ShimContext& ctx = context(timings);
  Pipe in;
  const std::string lines = std::string("{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"tools/list\"}\n") +
                            "not json\n" + "\n   \n" + "{\"s\": \"\xff\"}\n" + "[1, 2]";
  ASSERT_EQ(::write(in.write, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  in.close_write();
  StdinLines stdin_lines(loop_.executor(), in.read);
  ctx.stdin_lines = &stdin_lines;

  log::ScopedCapture capture;
  run(_forward_stdin_to_socket(writer_, ctx));
  EXPECT_TRUE(ctx.stdin_closed);
  // Nobody answered the request, nor refused the array, within the drain time.
  EXPECT_EQ(ctx.requests_in_flight(), 2u);

  // Two frames reached the worker, then the end of the stream.
  EXPECT_EQ(worker_reads(), (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}));
  EXPECT_EQ(worker_reads(), Json::array({1, 2}));
  EXPECT_FALSE(worker_reads());
  EXPECT_EQ(
      stdout_.drain(),
      "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32700, \"message\": \"Parse error: invalid "
      "JSON\"}}\n"
      "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32700, \"message\": \"Parse error: the line is "
      "not UTF-8 text\"}}\n");
  bool warned = false;
  for (const auto& m : capture.messages(log::WARNING)) warned |= m == "Replies still in flight did not arrive in time";
  EXPECT_TRUE(warned);

  // What is still in flight is answered, so the agent waits for nothing.
  ctx.track_request({{"jsonrpc", "2.0"}, {"id", "x"}, {"method", "initialize"}});
  ctx.track_request({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  ctx.track_request({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "internal.ping"}});
  ctx.settle_request({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {}}});
  EXPECT_EQ(ctx.requests_in_flight(), 2u);
  // The array gets the refusal the worker would have given it.
  run(ctx.fail_requests_in_flight("gone"));
  EXPECT_EQ(stdout_.drain(),
            "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32600, \"message\": \"Invalid Request\"}}\n"
            "{\"jsonrpc\": \"2.0\", \"id\": \"x\", \"error\": {\"code\": -32603, \"message\": \"gone\"}}\n");
  EXPECT_EQ(ctx.requests_in_flight(), 0u);
}

// What the shim answers itself, connected or not: the MCP ping, a line that
// is JSON null (no frame can carry it); a cancellation goes on to the worker
// and the cancelled request is no longer waited for.
TEST_F(ShimRelay, StdinRelayAnswersPingAndNullAndForgetsCancelledRequests) {
  ShimContext& ctx = context();
  Pipe in;
  const std::string lines = std::string("{\"jsonrpc\": \"2.0\", \"id\": 5, \"method\": \"ping\"}\n") + "null\n" +
                            "{\"jsonrpc\": \"2.0\", \"method\": \"ping\"}\n" +
                            "{\"jsonrpc\": \"2.0\", \"id\": 6, \"method\": \"tools/list\"}\n" +
                            "{\"jsonrpc\": \"2.0\", \"method\": \"notifications/cancelled\", \"params\": "
                            "{\"requestId\": 6, \"reason\": \"user\"}}\n";
  ASSERT_EQ(::write(in.write, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  in.close_write();
  StdinLines stdin_lines(loop_.executor(), in.read);
  ctx.stdin_lines = &stdin_lines;
  run(_forward_stdin_to_socket(writer_, ctx));
  EXPECT_TRUE(ctx.stdin_closed);
  EXPECT_EQ(ctx.requests_in_flight(), 0u);  // 6 was cancelled: no answer is waited for
  EXPECT_EQ(stdout_.drain(),
            "{\"jsonrpc\": \"2.0\", \"id\": 5, \"result\": {}}\n"
            "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32600, \"message\": \"Invalid "
            "Request\"}}\n");
  EXPECT_EQ(worker_reads(), (Json{{"jsonrpc", "2.0"}, {"id", 6}, {"method", "tools/list"}}));
  const std::optional<Json> cancel = worker_reads();
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*cancel)["method"], "notifications/cancelled");
  EXPECT_FALSE(worker_reads());
}

// The shim answers a ping itself, so it must echo its id as the worker
// would: exactly, or refused under a null id, and nothing reaches the worker.
TEST_F(ShimRelay, StdinRelayEchoesRequestIdsExactlyOrRefusesThem) {
  ShimContext& ctx = context();
  Pipe in;
  std::string lines;
  for (const testing::RequestIdCase& c : testing::request_id_cases()) lines += testing::ping_with_id(c.literal) + "\n";
  ASSERT_EQ(::write(in.write, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  in.close_write();
  StdinLines stdin_lines(loop_.executor(), in.read);
  ctx.stdin_lines = &stdin_lines;
  run(_forward_stdin_to_socket(writer_, ctx));
  std::string expected;
  for (const testing::RequestIdCase& c : testing::request_id_cases()) {
    expected += c.echo != nullptr
                    ? std::string(R"({"jsonrpc": "2.0", "id": )") + c.echo + R"(, "result": {}})" + "\n"
                    : std::string(R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, )") +
                          R"("message": "Invalid Request: an id must be a string or a 64-bit integer"}})" + "\n";
  }
  EXPECT_EQ(stdout_.drain(), expected);
  EXPECT_FALSE(worker_reads(0.2));
}

// An answer the worker sent before the cancellation reached it is dropped;
// other answers, and a later request that uses the id again, go through.
TEST_F(ShimRelay, AnAnswerToACancelledRequestIsNotRelayed) {
  ShimContext& ctx = context();
  ctx.track_request({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}});
  ctx.track_request({{"jsonrpc", "2.0"}, {"id", 8}, {"method", "tools/call"}});
  ctx.cancel_request(7);
  ctx.cancel_request(99);  // never sent: nothing to drop later
  EXPECT_EQ(ctx.requests_in_flight(), 1u);
  worker_sends({{"jsonrpc", "2.0"}, {"id", 7}, {"result", "late"}});
  worker_sends({{"jsonrpc", "2.0"}, {"id", 99}, {"result", "unknown"}});
  worker_sends({{"jsonrpc", "2.0"}, {"id", 8}, {"result", "kept"}});
  worker_sends({{"jsonrpc", "2.0"}, {"method", "internal.goodbye"}, {"params", {{"reason", "shutdown"}}}});
  run(_forward_socket_to_stdout(reader_, writer_, ctx));
  EXPECT_EQ(stdout_.drain(),
            "{\"jsonrpc\": \"2.0\", \"id\": 99, \"result\": \"unknown\"}\n"
            "{\"jsonrpc\": \"2.0\", \"id\": 8, \"result\": \"kept\"}\n");
  EXPECT_EQ(ctx.requests_in_flight(), 0u);

  ctx.track_request({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}});
  ctx.cancel_request(7);
  ctx.track_request({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/list"}});
  EXPECT_FALSE(ctx.drop_cancelled_answer({{"jsonrpc", "2.0"}, {"id", 7}, {"result", {}}}));
}

// While no connection is open after a goodbye, notifications are dropped and
// the next request is held for the next connection, which sends it first.
TEST_F(ShimRelay, AfterAGoodbyeTheNextRequestIsHeldForTheNextConnection) {
  ShimTimings timings;
  timings.eof_drain_timeout = 0.05;  // nobody answers here
  ShimContext& ctx = context(timings);
  Pipe in;
  const std::string lines = std::string("{\"jsonrpc\": \"2.0\", \"method\": \"notifications/initialized\"}\n") +
                            "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"ping\"}\n" +
                            "{\"jsonrpc\": \"2.0\", \"id\": 2, \"method\": \"tools/list\"}\n";
  ASSERT_EQ(::write(in.write, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  in.close_write();
  StdinLines stdin_lines(loop_.executor(), in.read);
  ctx.stdin_lines = &stdin_lines;
  EXPECT_TRUE(run(_await_next_request(ctx)));
  ASSERT_TRUE(ctx.held_request);
  EXPECT_EQ((*ctx.held_request)["id"], 2);
  EXPECT_EQ(ctx.requests_in_flight(), 1u);
  EXPECT_EQ(stdout_.drain(), "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {}}\n");  // the ping, no worker needed

  run(_forward_stdin_to_socket(writer_, ctx));
  EXPECT_FALSE(ctx.held_request);
  EXPECT_EQ(worker_reads(), (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}));
  // The end of input while waiting ends the wait.
  EXPECT_FALSE(run(_await_next_request(ctx)));
  EXPECT_TRUE(ctx.stdin_closed);
}

// The answers of what stdout received, as (id, error code) in order; a result
// counts as code 0.
std::vector<std::pair<Json, int>> answers(const std::string& out) {
  std::vector<std::pair<Json, int>> got;
  for (const std::string& line : kit::splitlines(out)) {
    const Json m = kit::json_loads(line);
    got.emplace_back(m["id"], m.contains("error") ? m["error"]["code"].get<int>() : 0);
  }
  return got;
}

// What the worker answers to a value that is no object.
constexpr const char* REFUSAL =
    R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request"}})";

// The worker's side ends (a stop on purpose, a restart, or a lost
// connection) after it took the agent's messages and before it answered them
// all: the agent still gets one answer for each, values that are no request
// included (the worker would have refused them as invalid requests), and
// nothing twice. After a lost connection the requests that change nothing
// are not answered yet: they go once more on the next connection. After a
// restart's goodbye none of them ran, so all of them go, a change included.
TEST_F(ShimRelay, WhatTheWorkerStillOwesIsAnsweredWhenItsSideEnds) {
  struct Case {
    const char* name;
    std::optional<std::string> goodbye;  // its reason; else the worker closes without one
    bool answers_first;
    std::vector<std::pair<Json, int>> answered;  // in order
    std::vector<Json> again;                     // the ids kept to be sent again, in order
  };
  // `true` and the array are refused; 4 (a method that is no text) and 5
  // (tools/list) change nothing, 6 (config set) changes a setting.
  const std::pair<Json, int> refusal{nullptr, -32600};
  const std::vector<Case> cases = {
      {"goodbye before any answer", "shutdown", false, {refusal, refusal, {4, -32603}, {5, -32603}, {6, -32603}}, {}},
      {"lost after the first answer", std::nullopt, true, {refusal, refusal, {6, -32603}}, {4, 5}},
      {"goodbye of a restart after the first answer", transport::RESTART_GOODBYE_REASON, true, {refusal, refusal},
       {4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport::UnixSocket ours(loop_.context()), theirs(loop_.context());
    asio::local::connect_pair(ours, theirs);
    std::tie(reader_, writer_) = transport::open_stream(std::move(ours));
    std::tie(worker_reader_, worker_writer_) = transport::open_stream(std::move(theirs));
    ShimContext& ctx = context();
    Pipe in;  // stays open: the agent is still there
    const Json change = {{"jsonrpc", "2.0"},
                         {"id", 6},
                         {"method", "tools/call"},
                         {"params", {{"name", "config"}, {"arguments", {{"action", "set"}, {"section", "wiki"}}}}}};
    for (const std::string& line : {std::string("true"), std::string("[1, 2]"),
                                    std::string(R"({"jsonrpc": "2.0", "id": 4, "method": 5})"),
                                    std::string(R"({"jsonrpc": "2.0", "id": 5, "method": "tools/list"})"),
                                    kit::json_dumps(change)})
      in.line(line);
    StdinLines stdin_lines(loop_.executor(), in.read);
    ctx.stdin_lines = &stdin_lines;
    // The worker takes all five, refuses the first one as the worker does,
    // or not, and ends its side.
    auto worker = [](transport::StreamReader r, transport::StreamWriter w, bool answers_first,
                     std::optional<std::string> goodbye) -> rt::Awaitable<void> {
      for (int i = 0; i < 5; ++i) co_await transport::read_message(r, 5.0);
      if (answers_first) co_await transport::write_message(w, kit::json_loads(REFUSAL));
      if (goodbye) {
        co_await transport::write_message(w, transport::create_goodbye_message(*goodbye));
      } else {
        w.close();
      }
    };
    auto worker_task = loop_.spawn(worker(worker_reader_, worker_writer_, c.answers_first, c.goodbye));
    const int code = run(_relay_connection("the worker", reader_, writer_, ctx));
    EXPECT_EQ(code, c.goodbye ? 0 : 1);
    EXPECT_TRUE(ctx.should_reconnect);  // the session goes on
    EXPECT_EQ(ctx.worker_goodbye, c.goodbye.has_value());
    EXPECT_EQ(ctx.requests_in_flight(), c.again.size());
    EXPECT_EQ(answers(stdout_.drain()), c.answered);
    std::vector<Json> again;
    for (const Json& m : ctx.send_again) again.push_back(m["id"]);
    EXPECT_EQ(again, c.again);
    worker_task.cancel();
  }
}

// The worker's side stops taking messages (a restart closes it) just before
// the agent's request goes out, the end of its stream not read yet: the
// session goes on over a new connection, as after any lost connection, and
// the request is sent once more there when it changes nothing (when it may,
// it may have run: it is answered with the error instead).
TEST_F(ShimRelay, AMessageThatCannotReachTheWorkerIsALostConnection) {
  struct Case {
    const char* name;
    std::string line;
    bool sent_again;
  };
  const std::vector<Case> cases = {
      {"a list", R"({"jsonrpc": "2.0", "id": 6, "method": "tools/list"})", true},
      {"a call that reads",
       R"({"jsonrpc": "2.0", "id": 6, "method": "tools/call", "params": {"name": "status", "arguments": {"action": "check"}}})",
       true},
      {"a call that stores",
       R"({"jsonrpc": "2.0", "id": 6, "method": "tools/call", "params": {"name": "remember", "arguments": {"action": "store", "key": "k", "value": "v"}}})",
       false},
      {"a tool's own method that stores",
       R"({"jsonrpc": "2.0", "id": 6, "method": "remember", "params": {"action": "store", "key": "k", "value": "v"}})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport::UnixSocket ours(loop_.context()), theirs(loop_.context());
    asio::local::connect_pair(ours, theirs);
    std::tie(reader_, writer_) = transport::open_stream(std::move(ours));
    std::tie(worker_reader_, worker_writer_) = transport::open_stream(std::move(theirs));
    ShimContext& ctx = context();
    ASSERT_EQ(::shutdown(worker_writer_.native_handle(), SHUT_RD), 0);
    Pipe in;  // stays open: the agent is still there
    in.line(c.line);
    StdinLines stdin_lines(loop_.executor(), in.read);
    ctx.stdin_lines = &stdin_lines;
    log::ScopedCapture capture;
    EXPECT_EQ(run(_relay_connection("the worker", reader_, writer_, ctx)), 1);
    EXPECT_TRUE(ctx.should_reconnect);
    EXPECT_FALSE(ctx.is_shutting_down());
    using Answers = std::vector<std::pair<Json, int>>;
    const Answers none;
    const Answers failed = {{6, -32603}};
    EXPECT_EQ(answers(stdout_.drain()), c.sent_again ? none : failed);
    ASSERT_EQ(ctx.send_again.size(), c.sent_again ? 1u : 0u);
    if (c.sent_again) {
      EXPECT_EQ(ctx.send_again.front(), kit::json_loads(c.line));
    }
    EXPECT_EQ(ctx.requests_in_flight(), c.sent_again ? 1u : 0u);
    bool lost = false;
    for (const auto& m : capture.messages(log::WARNING))
      lost |= m.rfind("Connection lost: Failed to send to the worker: ", 0) == 0;
    EXPECT_TRUE(lost);
  }
}

// The stdin relay is cancelled after it took a line and before it ran again:
// the connection ended in that very moment. The answer the shim gives that
// line itself still reaches the agent.
TEST_F(ShimRelay, TheShimsOwnAnswerSurvivesACancellationRightAfterTheLineWasTaken) {
  struct Case {
    const char* line;
    std::pair<Json, int> expected;
  };
  const std::vector<Case> cases = {
      {"null", {nullptr, -32600}},
      {R"({"jsonrpc": "2.0", "id": 3, "method": "ping"})", {3, 0}},
      {"no json", {nullptr, -32700}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ShimContext& ctx = context();
    Pipe in;
    StdinLines stdin_lines(loop_.executor(), in.read);
    ctx.stdin_lines = &stdin_lines;
    in.line(c.line);  // there before the relay first reads
    auto cancel_once_taken = [](rt::Task<void> relay, int fd) -> rt::Awaitable<void> {
      // One turn of the loop at a time until the relay has read the bytes;
      // it resumes with them only on a later turn, and is cancelled first.
      for (;;) {
        int unread = 0;
        if (::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0) break;
        co_await asio::post(asio::use_awaitable);
      }
      relay.cancel();
      std::vector<rt::TaskHandle> tasks{relay};
      co_await _wait_tasks(std::move(tasks), 5.0);
    };
    rt::Task<void> relay = loop_.spawn(_forward_stdin_to_socket(writer_, ctx));
    run(cancel_once_taken(relay, in.read));
    ASSERT_TRUE(relay.done());
    run(out_lines_->flush(5.0));
    EXPECT_EQ(answers(stdout_.drain()), (std::vector<std::pair<Json, int>>{c.expected}));
  }
}

TEST(ShimLoop, GivesUpAfterFiveReconnections) {
  testing::TempDir dir;
  testing::ScopedEnv sockets("NORVAK_TEST_SOCKET_BASE", (dir / "s").string());
  testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "c").string());
  set_console_script_path_for_testing((dir / "no-such-program").string());
  Pipe in;
  Pipe out;
  std::ostringstream err;
  ShimTimings timings;
  timings.reconnect_base_delay = 0.001;
  log::ScopedCapture capture;
  rt::Loop loop;
  const int code = loop.run_until_complete(run_shim(dir.path(), ShimIo{in.read, out.write, &err}, timings));
  set_console_script_path_for_testing(std::nullopt);
  EXPECT_EQ(code, 1);
  std::string expected;
  for (int i = 0; i < 6; ++i) expected += "Error: Failed to start daemon\n";
  EXPECT_EQ(err.str(), expected);
  std::vector<std::string> reconnects;
  for (const auto& m : capture.messages(log::INFO))
    if (m.rfind("Reconnecting in ", 0) == 0) reconnects.push_back(m);
  EXPECT_EQ(reconnects,
            (std::vector<std::string>{"Reconnecting in 0.0s (attempt 1/5)", "Reconnecting in 0.0s (attempt 2/5)",
                                      "Reconnecting in 0.0s (attempt 3/5)", "Reconnecting in 0.0s (attempt 4/5)",
                                      "Reconnecting in 0.0s (attempt 5/5)"}));
  EXPECT_EQ(capture.messages(log::ERROR).back(), "Max reconnection attempts (5) reached, giving up");
  EXPECT_EQ(out.drain(), "");  // standard output carries MCP messages only
}

}  // namespace
}  // namespace zn::shim
