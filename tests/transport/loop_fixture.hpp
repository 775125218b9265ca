// Running coroutines to completion in tests, and connected socket pairs whose
// one end is a stream under test and whose other end is a raw socket the
// test writes arbitrary bytes to. For tests only.
#pragma once

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/async.hpp"
#include "transport/stream.hpp"

namespace zn::testing {

class IoLoop {
 public:
  IoLoop() { rt::init_runtime(); }

  // Runs `body` on the loop until it is done (other tasks run alongside) and
  // returns its value or rethrows; fails the run after `limit`.
  template <class T>
  T run(asio::awaitable<T> body, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::future<T> done = asio::co_spawn(io, std::move(body), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("coroutine did not finish in time");
    }
    return done.get();
  }

  asio::io_context io;
};

// Suspends for `ms` milliseconds (to space out pieces a test sends).
inline asio::awaitable<void> pause_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

// One end wrapped as streams, the other left raw.
struct StreamAndPeer {
  transport::StreamReader reader;
  transport::StreamWriter writer;
  transport::UnixSocket peer;
};

inline StreamAndPeer stream_and_peer(asio::io_context& io) {
  transport::UnixSocket ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  auto [reader, writer] = transport::open_stream(std::move(ours));
  return {reader, writer, std::move(peer)};
}

// A stream under test whose peer never reads, on a socket pair with small
// socket buffers so that a few writes fill them.
inline StreamAndPeer stalled_stream(asio::io_context& io, transport::StreamOptions options) {
  transport::UnixSocket ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  const int small = 4096;
  ::setsockopt(ours.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto [reader, writer] = transport::open_stream(std::move(ours), options);
  return {reader, writer, std::move(peer)};
}

// Suspends until the other end of `peer` is closed, without reading from it.
inline asio::awaitable<void> peer_hung_up(transport::UnixSocket& peer) {
  co_await peer.async_wait(asio::socket_base::wait_error, asio::use_awaitable);
}

// Blocking write of raw bytes on the peer end (small amounts only).
inline void send_raw(transport::UnixSocket& peer, const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }

// Sets the process-wide read limits for a test's span, then puts back what
// was in force.
class ScopedReadLimits {
 public:
  explicit ScopedReadLimits(transport::ReadLimits limits) : saved_(transport::read_limits()) {
    transport::set_read_limits(limits);
  }
  ~ScopedReadLimits() { transport::set_read_limits(saved_); }
  ScopedReadLimits(const ScopedReadLimits&) = delete;
  ScopedReadLimits& operator=(const ScopedReadLimits&) = delete;

 private:
  transport::ReadLimits saved_;
};

inline std::string frame_bytes(const std::string& body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                  static_cast<char>(n & 0xFF)};
  return out + body;
}

}  // namespace zn::testing
