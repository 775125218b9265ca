// The JSON-RPC peer over real socket pairs: message shapes on the wire, ids,
// responses routed to waiting requests, error and time-out texts, close
// ending waiters, and the error response builder.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kit/log.hpp"
#include "transport/loop_fixture.hpp"
#include "transport/protocol.hpp"

namespace zn::transport {
namespace {

using namespace std::chrono_literals;
using testing::IoLoop;
using testing::stream_and_peer;

// A client peer and a server peer on the two ends of one socket pair.
struct Pair {
  // Delegates so that both members are built from one stream_and_peer result; two separate calls
  // would give ends of different pairs. Tests declare the loop before the pair, so the pair is
  // destroyed while its loop still exists.
  explicit Pair(IoLoop& loop) : Pair(stream_and_peer(loop.io)) {}

  FramedProtocol client;
  FramedProtocol server;

 private:
  // Taken by value because the raw peer socket has to be moved out of it, while the reader and
  // writer of the near end go to the client.
  explicit Pair(testing::StreamAndPeer s) : client(s.reader, s.writer), server(server_side(std::move(s.peer))) {}
  // Static because it runs while the members are still being initialised. It turns the raw socket
  // into a reader and a writer, so that the server is a full peer and not just a byte sink.
  static FramedProtocol server_side(UnixSocket peer) {
    auto [r, w] = open_stream(std::move(peer));
    return FramedProtocol(r, w);
  }
};

// The client's reading task: hands every message to handle_response until
// the stream ends.
asio::awaitable<int> route_responses(FramedProtocol& peer) {
  // Counts the messages that handle_response accepted; refused ones are read and dropped.
  int routed = 0;
  for (;;) {
    // No time limit here: the task may sit idle between responses, and an empty optional, the end
    // of the stream, is what stops it.
    std::optional<Json> message = co_await peer.receive(std::nullopt);
    if (!message) break;
    if (peer.handle_response(*message)) ++routed;
  }
  co_return routed;
}

// Serves `count` requests: result {"echo": <method>} or, for the method
// "fail", the given error object.
asio::awaitable<int> serve(FramedProtocol& peer, int count, Json fail_error) {
  // A fixed count lets the task finish by itself, so a test can join it. A test must send exactly
  // that many requests, or the next receive runs into its five second limit. The error object is a
  // by-value parameter and lives in the coroutine frame, but the peer is a reference and must
  // outlive the task.
  for (int i = 0; i < count; ++i) {
    std::optional<Json> request = co_await peer.receive(5.0);
    // The id goes back exactly as received, number or text, because the asking side finds the
    // waiting request by it.
    const Json id = (*request)["id"];
    if ((*request)["method"] == "fail") {
      co_await peer.send_response(id, nullptr, fail_error);
    } else {
      Json result = Json::object();
      result["echo"] = (*request)["method"];
      co_await peer.send_response(id, result);
    }
  }
  co_return count;
}

// Ids start at 1 in every instance and are not shared: a.client takes 1 and 2, yet b.client still
// begins at 1. Other tests here rely on this when they answer a first request with a handwritten
// "id": 1.
TEST(FramedProtocol, IdsCountPerInstance) {
  IoLoop loop;
  Pair a(loop), b(loop);
  EXPECT_EQ(a.client.next_id(), 1);
  EXPECT_EQ(a.client.next_id(), 2);
  EXPECT_EQ(b.client.next_id(), 1);
}

// Pins the exact text on the wire. An empty params object is left out just as if none had been
// given, so request 2 has no "params" key, and notifications carry no id.
TEST(FramedProtocol, RequestsAndNotificationsOnTheWire) {
  IoLoop loop;
  Pair p(loop);
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> wire;
    Json empty_object = Json::object();
    Json params = Json::parse(R"({"query": "x", "limit": 5})");
    // Spawned and not awaited, because send_request finishes when a response arrives and nobody
    // answers in this test. The spawn order decides the ids 1, 2 and 3.
    auto first = rt::spawn(executor, p.client.send_request("tools/list"));
    auto second = rt::spawn(executor, p.client.send_request("tools/call", empty_object));
    auto third = rt::spawn(executor, p.client.send_request("search", params));
    // Reading all three requests before sending notifications keeps the expected order on the wire
    // fixed.
    for (int i = 0; i < 3; ++i) wire.push_back(kit::json_dumps(*co_await p.server.receive(5.0)));
    co_await p.client.send_notification("status.update");
    co_await p.client.send_notification("status.update", params);
    for (int i = 0; i < 2; ++i) wire.push_back(kit::json_dumps(*co_await p.server.receive(5.0)));
    co_await p.client.close();
    // Closing has ended the three unanswered requests, so each join throws. The outcome is not
    // what this test checks; the joins make sure that no request is still running when the body
    // returns.
    for (auto* t : {&first, &second, &third}) {
      try {
        co_await t->join();
      } catch (const std::exception&) {
      }
    }
    co_return wire;
  };
  // These strings have a space after each colon and comma because kit::json_dumps writes them that
  // way; dump(), used in other tests, writes the compact form. The key order is part of the
  // comparison.
  const std::vector<std::string> expected = {
      R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})",
      R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call"})",
      R"({"jsonrpc": "2.0", "id": 3, "method": "search", "params": {"query": "x", "limit": 5}})",
      R"({"jsonrpc": "2.0", "method": "status.update"})",
      R"({"jsonrpc": "2.0", "method": "status.update", "params": {"query": "x", "limit": 5}})",
  };
  EXPECT_EQ(loop.run(body()), expected);
}

// Covers the full round trip with three tasks on one loop: the body asks, serve answers on the
// other end, and route_responses hands each answer to the request that waits for it.
TEST(FramedProtocol, RequestGetsItsResultAndErrorResponsesFail) {
  IoLoop loop;
  Pair p(loop);
  struct Outcome {
    Json first, second;
    std::vector<std::string> errors;
  };
  auto body = [&]() -> asio::awaitable<Outcome> {
    auto executor = co_await asio::this_coro::executor;
    Outcome out;
    Json fail_error = Json::parse(R"({"code": -32603, "message": "boom", "data": {"x": 1}})");
    // Both helpers must be running before the first send_request is awaited: without serve there
    // is no answer, and without route_responses the answer would stay unread and the request would
    // time out.
    auto serving = rt::spawn(executor, serve(p.server, 3, fail_error));
    auto routing = rt::spawn(executor, route_responses(p.client));
    out.first = co_await p.client.send_request("ping");
    out.second = co_await p.client.send_request("worker.status");
    try {
      // The third request uses up the count given to serve. Its error response surfaces as a
      // ProtocolError whose text holds the message alone; the code and the data do not appear in
      // it.
      co_await p.client.send_request("fail");
    } catch (const ProtocolError& e) {
      out.errors.push_back(e.what());
    }
    co_await serving.join();
    co_await p.client.close();
    co_return out;
  };
  Outcome out = loop.run(body());
  EXPECT_EQ(out.first.dump(), R"({"echo":"ping"})");
  EXPECT_EQ(out.second.dump(), R"({"echo":"worker.status"})");
  EXPECT_EQ(out.errors, (std::vector<std::string>{"RPC error: boom"}));
  // A request removes its entry on success and on failure alike, so three finished requests leave
  // nothing behind.
  EXPECT_EQ(p.client.pending_count(), 0u);
}

// The text after "RPC error: " is chosen by shape. An object without a message, or a null error,
// gives "Unknown error"; a message that is not text is converted, so 42 gives "42" and null gives
// "None"; an error that is itself a string is used whole.
TEST(FramedProtocol, ErrorTextsForUnusualErrorObjects) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"code": 1})", "RPC error: Unknown error"}, {R"({"message": 42})", "RPC error: 42"},
      {R"({"message": null})", "RPC error: None"},    {R"("plain text")", "RPC error: plain text"},
      {R"(null)", "RPC error: Unknown error"},
  };
  for (const auto& [error, text] : cases) {
    SCOPED_TRACE(error);
    IoLoop loop;
    Pair p(loop);
    auto body = [&]() -> asio::awaitable<std::string> {
      auto executor = co_await asio::this_coro::executor;
      auto request = rt::spawn(executor, p.client.send_request("x"));
      // Once the server has the request, the client has registered it, so the direct
      // handle_response call below finds a waiting entry. No reading task is needed.
      std::optional<Json> got = co_await p.server.receive(5.0);
      Json response = Json::object();
      response["jsonrpc"] = "2.0";
      response["id"] = (*got)["id"];
      // The response has an "error" key and no "result". Even with the value null it counts as a
      // response, which the last case depends on.
      response["error"] = Json::parse(error);
      EXPECT_TRUE(p.client.handle_response(response));
      std::string message;
      try {
        co_await request.join();
      } catch (const ProtocolError& e) {
        message = e.what();
      }
      co_return message;
    };
    EXPECT_EQ(loop.run(body()), text);
  }
}

// A response holds either a result or an error. A filled error object wins and the result is
// dropped, an empty error object counts as no error, and a null result is still written, so the
// receiver sees a "result" key.
TEST(FramedProtocol, ResponseShapes) {
  struct Case {
    Json result, error;
    const char* wire;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, R"({"jsonrpc": "2.0", "id": 7, "result": null})"},
      {Json::parse("[1]"), nullptr, R"({"jsonrpc": "2.0", "id": 7, "result": [1]})"},
      {Json::parse(R"({"a": 1})"), Json::parse(R"({"code": -32601, "message": "nope"})"),
       R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32601, "message": "nope"}})"},
      {Json::parse(R"({"a": 1})"), Json::object(), R"({"jsonrpc": "2.0", "id": 7, "result": {"a": 1}})"},
  };
  for (const auto& c : cases) {
    IoLoop loop;
    Pair p(loop);
    auto body = [&]() -> asio::awaitable<std::string> {
      // The client plays the answering side here: both ends are the same class, and receive hands
      // over the message without matching it to a request.
      co_await p.client.send_response(7, c.result, c.error);
      co_return kit::json_dumps(*co_await p.server.receive(5.0));
    };
    EXPECT_EQ(loop.run(body()), c.wire);
  }
  IoLoop loop;
  Pair p(loop);
  // A text id must keep its quotes on the wire, since ids of different types do not match.
  auto text_id = [&]() -> asio::awaitable<std::string> {
    co_await p.client.send_response("req-1", true);
    co_return kit::json_dumps(*co_await p.server.receive(5.0));
  };
  EXPECT_EQ(loop.run(text_id()), R"({"jsonrpc": "2.0", "id": "req-1", "result": true})");
}

// The data is left out when it is an empty value: null, 0, 0.0, false, "", {} or []. The test
// looks at the outer value alone, so {"k": 0} is kept. The id has no such rule, and a null id is
// still written.
TEST(FramedProtocol, CreateErrorResponse) {
  struct Case {
    Json id;
    Json data;
    const char* text;
  };
  const std::vector<Case> cases = {
      {1, nullptr, R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "m"}})"},
      {nullptr, nullptr, R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32601, "message": "m"}})"},
      {"a", 0, R"({"jsonrpc": "2.0", "id": "a", "error": {"code": -32601, "message": "m"}})"},
      {1, false, R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "m"}})"},
      {1, "", R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "m"}})"},
      {1, Json::object(), R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "m"}})"},
      {1, Json::array(), R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "m"}})"},
      {1, 0.0, R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "m"}})"},
      {1, "why", R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "m", "data": "why"}})"},
      {1, Json::parse(R"({"k": 0})"),
       R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "m", "data": {"k": 0}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kit::json_dumps(create_error_response(c.id, METHOD_NOT_FOUND, "m", c.data)), c.text);
  }
  // Peers see these numbers on the wire, so they are pinned as literals. The JSON-RPC standard
  // defines the first five and leaves -32000 to -32099 to the implementation, which is where the
  // other five sit.
  const std::vector<std::pair<int, int>> codes = {
      {PARSE_ERROR, -32700},      {INVALID_REQUEST, -32600}, {METHOD_NOT_FOUND, -32601}, {INVALID_PARAMS, -32602},
      {INTERNAL_ERROR, -32603},   {INDEX_NOT_READY, -32000}, {FILE_PARSE_ERROR, -32001}, {DATABASE_ERROR, -32002},
      {BRANCH_NOT_FOUND, -32003}, {INVALID_QUERY, -32004}};
  for (const auto& [constant, value] : codes) EXPECT_EQ(constant, value);
}

// There are two kinds of refusal. A message that is not a response at all (it has a method, lacks
// both result and error, has no usable id, or is not an object) is refused silently; a well-formed
// response that nobody waits for is refused with a warning.
TEST(FramedProtocol, HandleResponseRefusals) {
  IoLoop loop;
  Pair p(loop);
  log::ScopedCapture capture;
  const std::vector<const char*> silent = {
      R"({"jsonrpc": "2.0", "id": 1, "method": "x", "result": 1})",
      R"({"jsonrpc": "2.0", "id": 1})",
      R"({"jsonrpc": "2.0", "id": null, "result": 1})",
      R"({"jsonrpc": "2.0", "result": 1})",
      R"([1, 2])",
  };
  for (const char* m : silent) EXPECT_FALSE(p.client.handle_response(Json::parse(m))) << m;
  // Must be checked before the next two calls, which do log.
  EXPECT_TRUE(capture.messages(log::WARNING).empty());
  // No request was sent on this client, so every id is unknown. The warning shows a text id
  // without quotes.
  EXPECT_FALSE(p.client.handle_response(Json::parse(R"({"jsonrpc": "2.0", "id": 99, "result": 1})")));
  EXPECT_FALSE(p.client.handle_response(Json::parse(R"({"jsonrpc": "2.0", "id": "abc", "error": {}})")));
  EXPECT_EQ(capture.messages(log::WARNING), (std::vector<std::string>{"Received response for unknown request: 99",
                                                                      "Received response for unknown request: abc"}));
}

// Ids are compared with their JSON type, so "1" does not answer request 1.
TEST(FramedProtocol, TextIdDoesNotMatchANumericRequest) {
  IoLoop loop;
  Pair p(loop);
  auto body = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto executor = co_await asio::this_coro::executor;
    auto request = rt::spawn(executor, p.client.send_request("x"));
    co_await p.server.receive(5.0);
    // The refused text response must leave the request waiting, otherwise the numeric one below
    // would find no entry. Neither message has a "jsonrpc" key, so acceptance does not depend on
    // it.
    const bool text = p.client.handle_response(Json::parse(R"({"id": "1", "result": "text"})"));
    const bool number = p.client.handle_response(Json::parse(R"({"id": 1, "result": "number"})"));
    EXPECT_EQ(co_await request.join(), "number");
    co_return std::make_pair(text, number);
  };
  EXPECT_EQ(loop.run(body()), std::make_pair(false, true));
}

// Both calls return true because the body does not suspend between them: the waiting request has
// not resumed yet, so its entry is still present. The first result is kept and the second is
// discarded without an error.
TEST(FramedProtocol, SecondResponseWithTheSameIdIsDropped) {
  IoLoop loop;
  Pair p(loop);
  auto body = [&]() -> asio::awaitable<Json> {
    auto executor = co_await asio::this_coro::executor;
    auto request = rt::spawn(executor, p.client.send_request("x"));
    co_await p.server.receive(5.0);
    EXPECT_TRUE(p.client.handle_response(Json::parse(R"({"id": 1, "result": "first"})")));
    EXPECT_TRUE(p.client.handle_response(Json::parse(R"({"id": 1, "result": "second"})")));
    co_return co_await request.join();
  };
  EXPECT_EQ(loop.run(body()), "first");
  EXPECT_EQ(p.client.pending_count(), 0u);
}

// Nobody answers, so the shortened limit ends the request. The error names the method, not the id,
// and carries no cause. The entry goes away with the request, so a response to id 1 afterwards is
// treated like one for an id that was never used.
TEST(FramedProtocol, NoResponseInTimeFailsAndALateResponseIsRefused) {
  IoLoop loop;
  Pair p(loop);
  p.client.set_request_timeout_for_testing(0.05);
  log::ScopedCapture capture;
  auto body = [&]() -> asio::awaitable<std::string> {
    std::string text;
    try {
      co_await p.client.send_request("slow.method");
    } catch (const ProtocolError& e) {
      text = e.what();
      EXPECT_FALSE(e.cause());
    }
    co_return text;
  };
  EXPECT_EQ(loop.run(body()), "Request timeout: slow.method");
  EXPECT_EQ(p.client.pending_count(), 0u);
  EXPECT_FALSE(p.client.handle_response(Json::parse(R"({"id": 1, "result": "late"})")));
  EXPECT_EQ(capture.messages(log::WARNING), (std::vector<std::string>{"Received response for unknown request: 1"}));
}

// Callers can tell a closed connection from a failed call: close ends waiters with a cancellation,
// not with a ProtocolError.
TEST(FramedProtocol, CloseEndsEveryWaitingRequestAsCancelled) {
  IoLoop loop;
  Pair p(loop);
  auto body = [&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    auto a = rt::spawn(executor, p.client.send_request("a"));
    auto b = rt::spawn(executor, p.client.send_request("b"));
    // Receiving both requests first proves that both are registered; a close before that point
    // would test something else.
    co_await p.server.receive(5.0);
    co_await p.server.receive(5.0);
    EXPECT_EQ(p.client.pending_count(), 2u);
    co_await p.client.close();
    // The table is already empty when close returns, before either request has been joined.
    EXPECT_EQ(p.client.pending_count(), 0u);
    int cancelled = 0;
    for (auto* t : {&a, &b}) {
      try {
        co_await t->join();
      } catch (const ProtocolError&) {
        ADD_FAILURE() << "a protocol error instead of a cancellation";
      } catch (const std::system_error& e) {
        if (rt::is_cancellation(e)) ++cancelled;
      }
    }
    // The peer sees the end of the stream.
    EXPECT_FALSE(co_await p.server.receive(5.0));
    co_return cancelled;
  };
  EXPECT_EQ(loop.run(body()), 2);
  EXPECT_FALSE(p.client.writer.native_handle() >= 0);
}

// A vanished peer must not turn close into an exception: loop.run would pass it on and fail the
// test.
TEST(FramedProtocol, CloseCompletesWhenThePeerIsAlreadyGone) {
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  FramedProtocol client(s.reader, s.writer);
  s.peer.close();
  loop.run(client.close());
  EXPECT_TRUE(client.writer.is_closing());
}

// The entry for a request exists before a response can arrive, so a failing write has to take it
// out again. Without that, the count would stay at 1 for a request nobody can answer.
TEST(FramedProtocol, FailedWriteLeavesNoPendingEntry) {
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  FramedProtocol client(s.reader, s.writer);
  s.peer.close();
  Json params = Json::object();
  // One mebibyte of text (1 << 20 bytes), written to a socket whose other end is already closed.
  params["fill"] = std::string(1 << 20, 'x');
  EXPECT_THROW(loop.run(client.send_request("big", params)), ConnectionError);
  EXPECT_EQ(client.pending_count(), 0u);
}

// The instance is destroyed while its request is still suspended. Whatever clean-up the suspended
// coroutine runs later must therefore not reach into the FramedProtocol object.
TEST(FramedProtocol, InstanceGoneBeforeItsWaitingRequestIsTornDown) {
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  auto client = std::make_unique<FramedProtocol>(s.reader, s.writer);
  rt::Task<Json> request = rt::spawn(loop.io.get_executor(), client->send_request("never.answered"));
  // Gives the spawned request time to start and register, which the count of 1 confirms.
  loop.run(testing::pause_ms(5));
  EXPECT_EQ(client->pending_count(), 1u);
  client.reset();
  // The loop goes last and destroys the suspended request with it.
}

// A session cancelled (a worker shutting down, say) still says goodbye and
// closes, as the clean-up of with_cleanup, and its waiting requests end.
TEST(FramedProtocol, CancelledSessionSaysGoodbyeAndCloses) {
  IoLoop loop;
  Pair p(loop);
  KeepaliveMetrics metrics;
  // The objects come in as parameters and not as captures, so the coroutine frame does not refer
  // back to the lambda object.
  auto body = [](Pair& p, KeepaliveMetrics& metrics) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto serve_forever = [](FramedProtocol& peer) -> asio::awaitable<void> {
      while (co_await peer.receive(std::nullopt)) {
      }
    };
    rt::Task<Json> asking = rt::spawn(executor, p.server.send_request("never.answered"));
    // An asio awaitable starts when it is awaited, so passing close_in_order here does not close
    // anything yet. with_cleanup runs it once the session ends, with five seconds to finish.
    rt::Task<void> session = rt::spawn(
        executor, rt::with_cleanup(serve_forever(p.server), p.server.close_in_order("shutdown", &metrics), 5s));
    co_await p.client.receive(5.0);  // the request: the session runs
    session.cancel();
    // The clean-up has run by the time the cancellation comes out of join, which is why the
    // pending count can be checked on the next line.
    EXPECT_THROW(co_await session.join(), rt::Cancelled);
    EXPECT_EQ(p.server.pending_count(), 0u);
    EXPECT_THROW(co_await asking.join(), rt::Cancelled);
    // The goodbye is written ahead of the close, so the client reads it first and the end of the
    // stream after it.
    std::optional<Json> bye = co_await p.client.receive(5.0);
    EXPECT_TRUE(bye && is_goodbye_message(*bye));
    if (bye) {
      EXPECT_EQ(get_goodbye_reason(*bye), "shutdown");
    }
    EXPECT_FALSE(co_await p.client.receive(5.0));
  };
  loop.run(body(p, metrics), 5s);
  EXPECT_EQ(metrics.goodbyes_sent, 1);
  EXPECT_EQ(p.server.writer.native_handle(), -1);

  // No goodbye on a connection that is already closing, and none counted.
  loop.run(p.server.close_in_order("again", &metrics), 5s);
  EXPECT_EQ(metrics.goodbyes_sent, 1);
}

// A closer cancelled while the socket cannot take the queue still closes it
// (within the close time limit) and ends the waiting requests.
TEST(FramedProtocol, CloseCutShortByCancellationStillEndsRequests) {
  IoLoop loop;
  // The write limit of an hour cannot be what ends the stall, which leaves the 30 ms close limit
  // to do it.
  auto s = testing::stalled_stream(loop.io, {.write_timeout = 1h, .close_timeout = 30ms});
  FramedProtocol client(s.reader, s.writer);
  auto body = [](FramedProtocol& client) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    rt::Task<Json> asking = rt::spawn(executor, client.send_request("x"));
    // Yields once so that the request starts and registers before the socket is filled.
    co_await rt::sleep(0ms);
    client.writer.write(std::string(1 << 20, ' '));  // fills the socket; the peer reads nothing
    rt::Task<void> closer = rt::spawn(executor, client.close());
    // Yields again so that the cancellation reaches a close already under way and not a task that
    // has yet to start.
    co_await rt::sleep(0ms);
    closer.cancel();
    co_await closer.join();  // ended within the shield: nothing after it to land on
    EXPECT_EQ(client.writer.native_handle(), -1);
    EXPECT_EQ(client.pending_count(), 0u);
    EXPECT_THROW(co_await asking.join(), rt::Cancelled);
  };
  // The outer limit turns a close that hangs into a failed test.
  loop.run(body(client), 5s);
}

// A timeout is an error, while the end of the stream is an empty optional. The same client is used
// for both, so a timed-out receive must leave the reader usable.
TEST(FramedProtocol, ReceiveHonoursItsTimeoutAndTheEndOfTheStream) {
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  FramedProtocol client(s.reader, s.writer);
  std::string text;
  try {
    loop.run(client.receive(0.02));
  } catch (const ProtocolError& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "Read timeout after 0.02s waiting for message header");
  s.peer.close();
  EXPECT_FALSE(loop.run(client.receive(std::nullopt)));
}

}  // namespace
}  // namespace zn::transport
