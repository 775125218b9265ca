// A long tool call runs off the event loop: while one client's costly regex
// search is still running, another client's pings and tool calls are answered.
#include <gtest/gtest.h>

#include <string>

#include "daemon/worker/fixture.hpp"
#include "kit/json.hpp"

namespace zn::testing {
namespace {

TEST_F(WorkerTest, ALongCallDoesNotDelayOtherClients) {
  // Lines on which a nested-star regex backtracks for a long time without
  // matching: the search is bounded by its overall deadline, not by luck.
  std::string big;
  for (int i = 0; i < 4000; ++i) big += "x = '" + std::string(90, 'a') + "'\n";
  write("data/big.py", big);
  start();
  run([&]() -> rt::Awaitable<void> {
    auto slow = co_await connect();
    auto other = co_await connect();
    co_await slow->call("ping");
    co_await other->call("ping");

    Json search{{"name", "search"}, {"arguments", {{"action", "code"}, {"query", ".*.*.*.*[QZ]"}, {"is_regex", true}}}};
    // Arguments are named before the awaits: GCC 12 mishandles braced
    // temporaries inside a co_await expression.
    Json slow_id(1000);
    co_await slow->send_request(slow_id, "tools/call", search);
    // The slow call has reached the blocking pool before the other client asks.
    for (int i = 0; i < 500 && RepoWorkerTestAccess::active_requests(worker()) == 0; ++i) {
      co_await rt::sleep(std::chrono::milliseconds(10));
    }
    CO_ASSERT(RepoWorkerTestAccess::active_requests(worker()) >= 1);

    for (int i = 0; i < 3; ++i) {
      Json pong = co_await other->call("ping");
      EXPECT_TRUE(pong.contains("result")) << pong.dump();
      Json check_args{{"action", "check"}};
      Json status = co_await other->tool("status", check_args);
      EXPECT_FALSE(status.value("isError", false)) << status.dump();
    }
    // All of that was answered while the search still ran.
    EXPECT_GE(RepoWorkerTestAccess::active_requests(worker()), 1);

    // The search may run to its own time limit (10 s) and then answers:
    // the wait for it must outlast that limit on a slow machine.
    Json reply = co_await slow->next_reply(40.0);
    EXPECT_EQ(reply["id"], slow_id);
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
  }());
}

}  // namespace
}  // namespace zn::testing
