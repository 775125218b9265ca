// Cancellation in our MCP stdio facility, over pipes as a client meets it: a
// call whose work runs on a worker thread is stopped (its stop token raised)
// when the client cancels it, which gets it no answer, and when the server
// stops, which ends the session without waiting for the work.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "daemon/shim/shim.hpp"
#include "kit/json.hpp"
#include "runtime/async.hpp"
#include "support/pipe.hpp"
#include "toolserver/mcp.hpp"

namespace zn::mcp {
namespace {

using kit::Json;
using namespace std::chrono_literals;

using testing::Pipe;

TEST(StdioCancel, ACallIsStoppedWhenTheClientCancelsItOrTheServerStops) {
  for (const bool client_cancels : {true, false}) {
    SCOPED_TRACE(client_cancels ? "the client cancels" : "the server stops");
    rt::Loop loop(2);
    Pipe in;
    Pipe out;
    StdioServer server("test");
    rt::Event started;
    auto saw_stop = std::make_shared<std::atomic<bool>>(false);
    // The call's work heeds nothing but its stop token.
    server.call_tool([&started, saw_stop](std::string, Json) -> rt::Awaitable<CallToolResult> {
      started.set();
      auto work = [saw_stop](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        cv.wait(lock, stop, [] { return false; });
        saw_stop->store(stop.stop_requested());
      };
      co_await rt::run_blocking_stoppable(std::move(work));
      co_return CallToolResult{{TextContent{"finished"}}};
    });
    loop.run_until_complete([](StdioServer& server, Pipe& in, Pipe& out, rt::Event& started,
                               bool client_cancels) -> rt::Awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      shim::StdinLines lines(executor, in.read);
      shim::StdoutLines replies(executor, out.write);
      rt::Task<void> serving = rt::spawn(executor, server.run(lines, replies, server.create_initialization_options()));
      in.line(
          R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "status", "arguments": {"action": "check"}}})");
      co_await started.wait();
      if (client_cancels) {
        in.line(R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 1}})");
        in.line(R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})");
        in.close_write();
        co_await serving.join();
      } else {
        serving.cancel();
        try {
          co_await serving.join();
        } catch (const rt::Cancelled&) {
        }
      }
      co_await replies.flush(5.0);
    }(server, in, out, started, client_cancels));
    EXPECT_TRUE(loop.wait_blocking_idle(5s));
    EXPECT_TRUE(saw_stop->load());
    // No answer for the cancelled call; the session went on meanwhile.
    EXPECT_EQ(out.drain(), client_cancels ? "{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {}}\n" : "");
  }
}

}  // namespace
}  // namespace zn::mcp
