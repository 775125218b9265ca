// What peers can make a server hold while it reads frames, over a real socket
// server: connections that each send most of a large frame and then stall
// hold their bytes only within one cap across all connections, those that
// would pass it are dropped at once, the rest when the frame time limit runs
// out, and the server goes on serving a well-behaved client.
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "transport/loop_fixture.hpp"
#include "transport/protocol.hpp"
#include "transport/socket.hpp"
#include "utils/temp_dir.hpp"

namespace zn::transport {
namespace {

using testing::frame_bytes;
using testing::IoLoop;
using testing::ScopedEnv;
using testing::ScopedReadLimits;
using testing::TempDir;

// How each connection of the server ended, in the order they ended.
struct Outcomes {
  std::vector<std::string> errors;
  size_t frames_read = 0;
  size_t most_held = 0;  // the largest held-bytes figure any read saw
  // Cancelled (woken) at each end of a connection.
  std::unique_ptr<asio::steady_timer> ended;
};

// A server loop like a client session's: frames read one after another with
// a long idle limit, each echoed back.
SocketTransport::ClientHandler reading_handler(std::shared_ptr<Outcomes> outcomes) {
  return [outcomes](StreamReader reader, StreamWriter writer) -> asio::awaitable<void> {
    std::string error;
    try {
      for (;;) {
        std::optional<Json> message = co_await read_message(reader, 90.0);
        outcomes->most_held = std::max(outcomes->most_held, held_read_bytes());
        if (!message) break;
        ++outcomes->frames_read;
        co_await write_message(writer, *message);
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    outcomes->most_held = std::max(outcomes->most_held, held_read_bytes());
    outcomes->errors.push_back(error);
    outcomes->ended->cancel();
    co_await writer.close_and_wait();
  };
}

TEST(FrameLimits, StalledPartialFramesHoldBytesOnlyUnderOneCapAndUntilTheFrameTimeLimit) {
  constexpr size_t kCap = 1 << 20;
  constexpr size_t kBody = 256 << 10;  // four such frames fit the cap, a fifth does not
  constexpr int kConnections = 8;
  ScopedReadLimits limits(ReadLimits{kCap, 0.5});
  TempDir tmp;
  ScopedEnv env(SOCKET_BASE_ENV_FOR_TESTING, tmp.path().string());
  IoLoop loop;
  SocketTransport server(get_socket_path(tmp.path()));
  auto outcomes = std::make_shared<Outcomes>();
  outcomes->ended = std::make_unique<asio::steady_timer>(loop.io, asio::steady_timer::time_point::max());
  loop.run(server.start_server(reading_handler(outcomes)));
  const size_t held_before = held_read_bytes();

  auto scenario = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<UnixSocket> peers;
    // Each announces a large frame and sends all of its body but one byte.
    const std::string header = frame_bytes(std::string(kBody, 'x')).substr(0, 4);
    const std::string most_of_body(kBody - 1, 'x');
    for (int i = 0; i < kConnections; ++i) {
      UnixSocket peer(executor);
      co_await peer.async_connect(UnixEndpoint(server.socket_path()), asio::use_awaitable);
      co_await asio::async_write(peer, asio::buffer(header), asio::use_awaitable);
      std::error_code ec;
      co_await asio::async_write(peer, asio::buffer(most_of_body), asio::redirect_error(asio::use_awaitable, ec));
      EXPECT_LE(held_read_bytes(), kCap + held_before);
      peers.push_back(std::move(peer));
    }
    // Every stalled connection ends: those past the cap at once, the others
    // when the frame time limit runs out.
    for (UnixSocket& peer : peers) co_await testing::peer_hung_up(peer);
    while (outcomes->errors.size() < static_cast<size_t>(kConnections)) {
      std::error_code woken;
      co_await outcomes->ended->async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }

    // A well-behaved client is served as before.
    UnixSocket good(executor);
    co_await good.async_connect(UnixEndpoint(server.socket_path()), asio::use_awaitable);
    auto [reader, writer] = open_stream(std::move(good));
    Json hello{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
    co_await write_message(writer, hello);
    std::optional<Json> back = co_await read_message(reader, 5.0);
    EXPECT_TRUE(back && (*back)["id"] == 1);
    co_await writer.close_and_wait();
  };
  loop.run(scenario(), std::chrono::seconds(30));

  EXPECT_LE(outcomes->most_held, kCap + held_before);
  size_t over_cap = 0;
  size_t timed_out = 0;
  for (const std::string& error : outcomes->errors) {
    if (error.find("unfinished frames") != std::string::npos) ++over_cap;
    if (error == "Read timeout after 0.5s waiting for message body") ++timed_out;
  }
  EXPECT_EQ(over_cap + timed_out, static_cast<size_t>(kConnections)) << ::testing::PrintToString(outcomes->errors);
  EXPECT_GE(over_cap, static_cast<size_t>(kConnections - 4));
  EXPECT_GE(timed_out, 3u);
  EXPECT_EQ(outcomes->frames_read, 1u);
  loop.run(server.stop_server());
  EXPECT_EQ(held_read_bytes(), held_before);
}

// Whether the server has hung up on `peer` already (its end reads EOF).
bool hung_up_now(UnixSocket& peer) {
  pollfd probe{static_cast<int>(peer.native_handle()), POLLIN | POLLRDHUP, 0};
  if (::poll(&probe, 1, 0) <= 0) return false;
  char byte;
  return (probe.revents & (POLLHUP | POLLRDHUP)) != 0 || ::recv(probe.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Stalled senders fill the cap and keep holding (a long frame time limit):
// a healthy client that comes now is served at once, whatever the size of its
// frame up to the cap, and only as many stalled senders go as its frame needs
// room, the oldest first; the held bytes never pass the cap.
TEST(FrameLimits, AHealthyClientIsServedWhileStalledSendersFillTheCap) {
  constexpr size_t kCap = 1 << 20;
  constexpr int kStalled = 8;
  constexpr size_t kStalledBody = kCap / kStalled;  // each holds all but one byte of it: together they fill the cap
  struct Case {
    const char* name;
    size_t body;          // the healthy client's frame
    int stalled_dropped;  // the fewest that make room for it
  };
  // Together the stalled senders hold all of the cap but 8 bytes.
  const std::vector<Case> cases = {
      {"a small request", 64, 1},
      {"a frame smaller than each stalled one", kStalledBody / 4, 1},
      {"a frame larger than each stalled one", kCap / 2 - 100, 4},
      {"a frame of the whole cap but its header", kCap - 64, kStalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedReadLimits limits(ReadLimits{kCap, 30.0});
    TempDir tmp;
    ScopedEnv env(SOCKET_BASE_ENV_FOR_TESTING, tmp.path().string());
    IoLoop loop;
    SocketTransport server(get_socket_path(tmp.path()));
    auto outcomes = std::make_shared<Outcomes>();
    outcomes->ended = std::make_unique<asio::steady_timer>(loop.io, asio::steady_timer::time_point::max());
    loop.run(server.start_server(reading_handler(outcomes)));
    const size_t held_before = held_read_bytes();

    auto scenario = [&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      std::vector<UnixSocket> stalled;
      const std::string header = frame_bytes(std::string(kStalledBody, 'x')).substr(0, 4);
      const std::string most_of_body(kStalledBody - 1, 'x');
      for (int i = 0; i < kStalled; ++i) {
        UnixSocket peer(executor);
        co_await peer.async_connect(UnixEndpoint(server.socket_path()), asio::use_awaitable);
        co_await asio::async_write(peer, asio::buffer(header + most_of_body), asio::use_awaitable);
        // Held by the server before the next one comes: the oldest is known.
        while (held_read_bytes() < held_before + (i + 1) * most_of_body.size()) co_await testing::pause_ms(1);
        stalled.push_back(std::move(peer));
      }
      EXPECT_TRUE(std::none_of(stalled.begin(), stalled.end(), hung_up_now));

      UnixSocket good(executor);
      co_await good.async_connect(UnixEndpoint(server.socket_path()), asio::use_awaitable);
      auto [reader, writer] = open_stream(std::move(good));
      // A frame of exactly c.body bytes.
      Json hello{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}, {"pad", ""}};
      hello["pad"] = std::string(c.body - kit::json_dumps(hello).size(), 'p');
      co_await write_message(writer, hello);
      std::optional<Json> back = co_await read_message(reader, 5.0);
      EXPECT_TRUE(back && (*back)["id"] == 1);
      co_await writer.close_and_wait();

      // The oldest stalled senders went, as many as the frame needed.
      for (int i = 0; i < kStalled; ++i) EXPECT_EQ(hung_up_now(stalled[i]), i < c.stalled_dropped) << i;
      for (UnixSocket& peer : stalled) peer.close();
      while (outcomes->errors.size() < static_cast<size_t>(kStalled) + 1) {
        std::error_code woken;
        co_await outcomes->ended->async_wait(asio::redirect_error(asio::use_awaitable, woken));
      }
    };
    loop.run(scenario(), std::chrono::seconds(30));
    EXPECT_LE(outcomes->most_held, kCap + held_before);
    EXPECT_EQ(outcomes->frames_read, 1u);
    loop.run(server.stop_server());
    EXPECT_EQ(held_read_bytes(), held_before);
  }
}

}  // namespace
}  // namespace zn::transport
