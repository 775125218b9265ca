// The byte streams' bounds on real socket pairs: a peer that reads nothing
// is given up after the write time limit or past the queue limit, closing is
// bounded and shielded, the last handle closes the connection, and the read
// buffer gives a large frame's memory back.
#include <asio/redirect_error.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "transport/loop_fixture.hpp"
#include "transport/protocol.hpp"

namespace zn::transport {
namespace {

using namespace std::chrono_literals;
using testing::IoLoop;
using testing::peer_hung_up;
using testing::stalled_stream;
using testing::stream_and_peer;

// The text of the ConnectionError the task ended with, "" when it returned.
asio::awaitable<std::string> connection_error_of(rt::Task<void> task) {
  try {
    co_await task.join();
  } catch (const ConnectionError& e) {
    co_return e.what();
  }
  co_return "";
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(Stream, PeerThatReadsNothingIsGivenUp) {
  struct Case {
    const char* name;
    StreamOptions options;
    size_t chunk;
    int chunks;
    std::string error;  // prefix
    std::errc code;
  };
  const Case cases[] = {
      {"no progress within the write time limit",
       {.write_timeout = 30ms},
       1 << 20,
       1,
       "Write timed out after 0.03s: the peer reads nothing",
       std::errc::timed_out},
      {"more unsent than the queue may hold",
       {.write_timeout = 1h, .write_queue_limit = 256 << 10},
       64 << 10,
       16,
       "Write queue limit exceeded: ",
       std::errc::no_buffer_space},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IoLoop loop;
    auto s = stalled_stream(loop.io, c.options);
    struct Seen {
      std::string drain, read, refused, later_write;
      std::error_code code;
    } seen;
    auto body = [](const Case& c, testing::StreamAndPeer& s, Seen& seen) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      rt::Task<void> reading = rt::spawn(executor, s.reader.fill(1));
      rt::Task<void> draining;
      for (int i = 0; i < c.chunks; ++i) {
        try {
          s.writer.write(std::string(c.chunk, 'x'));
        } catch (const ConnectionError& e) {
          seen.refused = e.what();
          break;
        }
        if (i == 0) draining = rt::spawn(executor, s.writer.drain());
      }
      seen.drain = co_await connection_error_of(draining);
      seen.read = co_await connection_error_of(reading);
      try {
        s.writer.write("more");
      } catch (const ConnectionError& e) {
        seen.later_write = e.what();
        seen.code = e.code();
      }
    };
    loop.run(body(c, s, seen), 5s);
    EXPECT_TRUE(starts_with(seen.drain, c.error)) << seen.drain;
    EXPECT_EQ(seen.read, seen.drain);
    EXPECT_EQ(seen.later_write, seen.drain);
    if (c.chunks > 1) {
      EXPECT_EQ(seen.refused, seen.drain);
    }
    EXPECT_EQ(seen.code, std::make_error_code(c.code));
    // Given up means closed: the peer sees it without reading a byte.
    EXPECT_EQ(s.writer.native_handle(), -1);
    EXPECT_TRUE(s.writer.is_closing());
    EXPECT_EQ(s.writer.unsent(), 0u);
    loop.run(peer_hung_up(s.peer), 5s);
  }
}

// A closer cancelled while the queue cannot go out still sees the socket
// closed within the close time limit before its cancellation lands.
TEST(Stream, CloseIsBoundedAndShielded) {
  IoLoop loop;
  auto s = stalled_stream(loop.io, {.write_timeout = 1h, .close_timeout = 30ms});
  auto body = [](testing::StreamAndPeer& s) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    s.writer.write(std::string(1 << 20, 'x'));
    rt::Task<void> draining = rt::spawn(executor, s.writer.drain());
    bool closed_before_cancelled = false;
    auto closing = [](StreamWriter writer, bool& closed) -> asio::awaitable<void> {
      co_await writer.close_and_wait();
      closed = writer.native_handle() == -1;
      co_await rt::sleep(0ms);
    };
    rt::Task<void> closer = rt::spawn(executor, closing(s.writer, closed_before_cancelled));
    co_await rt::sleep(0ms);
    closer.cancel();
    EXPECT_THROW(co_await closer.join(), rt::Cancelled);
    EXPECT_TRUE(closed_before_cancelled);
    const std::string drained = co_await connection_error_of(draining);
    EXPECT_TRUE(starts_with(drained, "Close timed out after 0.03s with ")) << drained;
  };
  loop.run(body(s), 5s);
  loop.run(peer_hung_up(s.peer), 5s);
}

TEST(Stream, LastHandleGoneClosesTheConnection) {
  IoLoop loop;
  // Nothing queued: closed at once.
  UnixSocket idle_peer(loop.io);
  {
    auto s = stream_and_peer(loop.io);
    idle_peer = std::move(s.peer);
  }
  loop.run(peer_hung_up(idle_peer), 5s);

  // A goodbye queued just before the handles went still goes out, then the
  // end of the stream.
  UnixSocket reading_peer(loop.io);
  const std::string frame = encode_frame(create_goodbye_message("done"));
  {
    auto s = stream_and_peer(loop.io);
    s.writer.write(std::string(256 << 10, 'x'));  // more than the socket buffer holds
    s.writer.write(frame);
    reading_peer = std::move(s.peer);
  }
  auto read_all = [](UnixSocket& peer) -> asio::awaitable<std::string> {
    std::string all;
    std::array<char, 65536> chunk;
    for (;;) {
      std::error_code ec;
      const size_t n =
          co_await peer.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      all.append(chunk.data(), n);
      if (ec) break;
    }
    co_return all;
  };
  const std::string got = loop.run(read_all(reading_peer), 5s);
  EXPECT_EQ(got.size(), (256u << 10) + frame.size());
  EXPECT_TRUE(got.ends_with(frame));

  // A peer that reads nothing: the writer gives up after its time limit and
  // the descriptor goes with it.
  UnixSocket stalled_peer(loop.io);
  {
    auto s = stalled_stream(loop.io, {.write_timeout = 30ms});
    s.writer.write(std::string(1 << 20, 'x'));
    stalled_peer = std::move(s.peer);
  }
  loop.run(peer_hung_up(stalled_peer), 5s);
}

// Once the connection goes idle after a large frame, the read buffer gives
// the frame's memory back (while frames keep coming it is kept, so they do
// not each reallocate it).
TEST(Stream, ReadBufferGivesBackTheMemoryOfALargeFrame) {
  IoLoop loop;
  auto s = stream_and_peer(loop.io);
  auto [peer_reader, peer_writer] = open_stream(std::move(s.peer));
  Json big = Json::object();
  big["fill"] = std::string(4 << 20, 'x');
  auto body = [](StreamReader reader, StreamWriter peer, Json big) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    peer.write(encode_frame(big));
    std::optional<Json> first = co_await read_message(reader, 5.0);
    EXPECT_EQ((*first)["fill"].get_ref<const std::string&>().size(), 4u << 20);
    EXPECT_GE(reader.buffer_capacity(), 4u << 20);
    rt::Task<std::optional<Json>> next = rt::spawn(executor, read_message(reader, 5.0));
    co_await rt::sleep(0ms);  // the read now waits on an idle connection
    EXPECT_LE(reader.buffer_capacity(), 256u << 10);
    peer.write(encode_frame(Json::parse(R"({"n": 1})")));
    std::optional<Json> second = co_await next.join();
    EXPECT_EQ((*second)["n"], 1);
  };
  loop.run(body(s.reader, peer_writer, big), 5s);
}

}  // namespace
}  // namespace zn::transport

namespace zn::transport {
namespace {

// Whether a reply can still reach the peer: a peer that only ended what it
// sends still reads; one that closed its end, or shut down both directions,
// does not.
TEST(Stream, PeerGoneTellsAHalfCloseFromAClose) {
  struct Case {
    const char* name;
    int peer_shutdown;  // -1: close the peer socket
    bool gone;
  };
  for (const Case& c : {Case{"open", -2, false}, Case{"half-closed", SHUT_WR, false},
                        Case{"both directions shut", SHUT_RDWR, true}, Case{"closed", -1, true}}) {
    SCOPED_TRACE(c.name);
    testing::IoLoop loop;
    auto s = testing::stream_and_peer(loop.io);
    if (c.peer_shutdown == -1) {
      s.peer.close();
    } else if (c.peer_shutdown >= 0) {
      ::shutdown(s.peer.native_handle(), c.peer_shutdown);
    }
    EXPECT_EQ(s.writer.peer_gone(), c.gone);
    s.writer.close();
    EXPECT_FALSE(s.writer.peer_gone());  // nothing is asked of a closed writer
  }
}

}  // namespace
}  // namespace zn::transport
