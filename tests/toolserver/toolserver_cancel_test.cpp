// A long tool call of the standalone server, over pipes as an agent meets it:
// the server answers pings while the call runs, a "notifications/cancelled"
// stops it (the job leaves the pool long before the call's own time limit)
// and no answer ever comes for it, and the session goes on. The long call is
// a code search whose pattern backtracks on every line, which checks its
// stop token line by line.
#include <gtest/gtest.h>

#include <chrono>

#include "daemon/shim/shim.hpp"
#include "support/pipe.hpp"
#include "toolserver_fixture.hpp"

namespace zn::testing {
namespace {

using namespace std::chrono_literals;

class ToolServerLongCall : public ToolServerFixture {
 protected:
  ToolServerLongCall() {
    std::string big;
    for (int i = 0; i < 4000; ++i) big += "x = '" + std::string(90, 'a') + "'\n";
    write_file(root_ / "big.py", big);
    reindex(Json::object());
  }
};

std::string slow_search_line() {
  return R"({"jsonrpc": "2.0", "id": "slow", "method": "tools/call", "params": {"name": "search", )"
         R"("arguments": {"action": "code", "query": ".*.*.*.*[QZ]", "is_regex": true}}})";
}

TEST_F(ToolServerLongCall, PingsAreAnsweredMeanwhileAndACancelledCallIsNeverAnswered) {
  Pipe in;
  Pipe out;
  std::vector<Json> replies;
  auto session = [&]() -> rt::Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    rt::Task<void> serving = rt::spawn(executor, server_->run_on(in.read, out.write));
    shim::StdinLines answers(executor, out.read);
    auto next = [&answers]() -> rt::Awaitable<Json> {
      shim::StdinLines::Line line = co_await answers.next();
      if (line.kind != shim::StdinLines::Kind::kLine) throw std::runtime_error("no answer line");
      co_return kit::json_loads(line.text);
    };
    in.line(slow_search_line());
    in.line(R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})");
    replies.push_back(co_await next());
    in.line(R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": "slow"}})");
    in.line(
        R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "status", "arguments": {"action": "check"}}})");
    replies.push_back(co_await next());
    in.close_write();
    co_await serving.join();
    out.close_write();
    // Whatever else the server wrote before it ended.
    for (;;) {
      shim::StdinLines::Line line = co_await answers.next();
      if (line.kind != shim::StdinLines::Kind::kLine) break;
      replies.push_back(kit::json_loads(line.text));
    }
  };
  const auto start = std::chrono::steady_clock::now();
  loop_.run_until_complete(session());
  // The stopped search's job is gone well before its own ten seconds.
  EXPECT_TRUE(loop_.wait_blocking_idle(8s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  ASSERT_EQ(replies.size(), 2u) << ::testing::PrintToString(replies);
  EXPECT_EQ(replies[0], (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", Json::object()}}));
  EXPECT_EQ(replies[1].value("id", Json()), 3) << replies[1].dump();
  EXPECT_EQ(replies[1].value("result", Json::object()).value("isError", true), false) << replies[1].dump();
}

}  // namespace
}  // namespace zn::testing
