// A client that sends and stops reading never delays another: its replies
// queue on its own connection while other clients keep being answered.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "daemon/worker/fixture.hpp"
#include "kit/json.hpp"

namespace zn::testing {
namespace {

TEST_F(WorkerTest, AClientThatStopsReadingDelaysNoOther) {
  // Every search below answers with many matches and their context, so the
  // stalled client's replies outgrow what its socket buffers can hold.
  std::string data;
  for (int i = 0; i < 3000; ++i) data += "needle_" + std::to_string(i) + " = '" + std::string(60, 'n') + "'\n";
  write("data/needles.py", data);
  start();
  run([&]() -> rt::Awaitable<void> {
    auto stalled = co_await connect();
    auto other = co_await connect();
    co_await stalled->call("ping");
    co_await other->call("ping");

    constexpr int kRequests = 150;
    for (int i = 0; i < kRequests; ++i) {
      // Each call differs, so none is answered by duplicate suppression.
      Json search{{"name", "search"},
                  {"arguments",
                   {{"action", "code"}, {"query", "needle_"}, {"limit", 200}, {"context_lines", 2}, {"offset", i}}}};
      Json id(10000 + i);
      co_await stalled->send_request(id, "tools/call", search);
    }

    // The other client is answered promptly while the stalled one's replies pile up.
    for (int i = 0; i < 20; ++i) {
      const auto start = std::chrono::steady_clock::now();
      Json pong = co_await other->call("ping");
      EXPECT_TRUE(pong.contains("result")) << pong.dump();
      Json check_args{{"action", "check"}, {"n", i}};
      Json status = co_await other->tool("status", check_args);
      EXPECT_FALSE(status.value("isError", false)) << status.dump();
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }

    // The stalled client, reading at last, gets every reply in order of its ids
    // being answered: nothing was lost while it did not read.
    int replies = 0;
    while (replies < kRequests) {
      Json reply = co_await stalled->next_reply();
      EXPECT_TRUE(reply.contains("result")) << reply.dump().substr(0, 300);
      ++replies;
    }
    EXPECT_EQ(replies, kRequests);
  }());
}

}  // namespace
}  // namespace zn::testing
