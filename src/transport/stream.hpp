// Buffered byte streams over one connected Unix stream socket: the read and
// write sides that the frame layer works on, and the connection errors of the
// transport.
//
// A connection has one shared core; `StreamReader` and `StreamWriter` are
// cheap handles to it (copies refer to the same connection), created together
// by `open_stream`. When the last handle goes, the connection closes as by
// `close()`; the core lives on only while its writer still sends.
//
// Reading: `fill(n)` waits until n bytes are buffered or the peer ended the
// stream. A wait that is cancelled (or timed out) loses nothing: every byte
// that arrived stays in the buffer for the next call. One reader at a time.
// The buffer gives its memory back once a large frame has been consumed.
// Every byte a read buffer holds counts against one process-wide cap
// (`ReadLimits::held_bytes_cap`), across all connections: a read that would
// pass it makes room by dropping the other connection that holds the most
// (of equal holders, the one with nothing new for longest), as often as it
// needs, so peers that each send most of a large frame and then stall cannot
// make the process hold their bytes, nor lock out a client whose frame fits.
//
// Writing: `write` queues bytes without suspending (most go straight to the
// socket); one writer task per connection sends the rest in order, so writes
// from several tasks never interleave and a cancelled caller never leaves half
// a frame on the socket. `drain` waits until everything queued before it has
// been sent. Two bounds keep a peer that stops reading from holding the
// connection, its memory or its descriptor for ever (`StreamOptions`):
//   - a write that makes no progress for `write_timeout` gives the
//     connection up;
//   - a write that would leave more than `write_queue_limit` bytes unsent
//     gives the connection up (and throws).
// Giving up means: the queue is dropped, the socket is shut down and closed,
// every drain and later write fails with that ConnectionError, and a pending
// read raises it too.
//
// Closing: `close` sends what is queued (within `close_timeout`, else the
// connection is aborted), then shuts the socket down and closes it; a read
// pending on the same connection then sees the end of the stream.
// `close_and_wait` also waits for that, shielded from the caller's
// cancellation; `abort` closes at once and drops what is queued.
//
// Threads: every operation runs on the loop that owns the socket.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/async.hpp"

namespace zn::transport {

using UnixSocket = asio::local::stream_protocol::socket;
using UnixAcceptor = asio::local::stream_protocol::acceptor;
using UnixEndpoint = asio::local::stream_protocol::endpoint;

// A connection failed: refused, reset, aborted, a broken pipe, or an attempt
// that could not be made (its text says why). Carries the errno in code().
// Texts of plain socket errors read "[Errno 104] Connection reset by peer".
class ConnectionError : public std::system_error {
 public:
  ConnectionError(std::error_code code, std::string message, std::exception_ptr cause = nullptr)
      : std::system_error(code), message_(std::move(message)), cause_(std::move(cause)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::string message_;
  std::exception_ptr cause_;
};

// True for the errno values that mean the connection itself failed.
bool is_connection_errno(int err);
// The error a failed socket operation is reported as: ConnectionError for the
// connection errnos, zn::OsError for other errnos; a cancellation
// (operation_aborted) is rethrown as it is.
[[noreturn]] void raise_socket_error(const std::system_error& error);

namespace detail {

// Seconds as the runtime's duration; zero or less waits not at all.
rt::Duration seconds_to_duration(double seconds);

class StreamCore;

}  // namespace detail

inline constexpr double DEFAULT_WRITE_TIMEOUT = 60.0;  // seconds a write may make no progress
inline constexpr double DEFAULT_CLOSE_TIMEOUT = 5.0;   // seconds close() may take to send what is queued
// Room for two of the largest frames the protocol writes (16 MiB body and
// 4-byte header each), so a connection that is busy but read is never cut.
inline constexpr size_t DEFAULT_WRITE_QUEUE_LIMIT = 2 * ((size_t{16} << 20) + 4);

// The bounds of what peers can make the process hold while it reads, across
// every connection of the process (servers and clients alike).
//   - held_bytes_cap: bytes that read buffers hold at once, in total. Frames
//     are consumed as soon as they are whole, so what is held is the part of
//     frames still arriving; a read that would pass the cap drops the other
//     connections holding the most until its bytes fit (its own connection
//     only when no other holds any). At least one frame of the largest size
//     must fit.
//   - frame_timeout: seconds a frame's body may take to arrive once its
//     header has been read, whatever the caller's own read time limit; a
//     frame still incomplete then is dropped with its connection.
inline constexpr size_t DEFAULT_HELD_BYTES_CAP = size_t{64} << 20;  // four frames of the largest size
inline constexpr double DEFAULT_FRAME_TIMEOUT = 60.0;
struct ReadLimits {
  size_t held_bytes_cap = DEFAULT_HELD_BYTES_CAP;
  double frame_timeout = DEFAULT_FRAME_TIMEOUT;
};
// The limits in force; safe from any thread.
ReadLimits read_limits();
// Replaces the limits (tests; a process sets them before it serves).
void set_read_limits(ReadLimits limits);
// Bytes the read buffers of all connections hold now.
size_t held_read_bytes();

// The bounds of one connection's write side.
struct StreamOptions {
  rt::Duration write_timeout = detail::seconds_to_duration(DEFAULT_WRITE_TIMEOUT);
  size_t write_queue_limit = DEFAULT_WRITE_QUEUE_LIMIT;
  rt::Duration close_timeout = detail::seconds_to_duration(DEFAULT_CLOSE_TIMEOUT);
};

class StreamReader {
 public:
  StreamReader() = default;
  explicit StreamReader(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}

  bool valid() const { return core_ != nullptr; }
  // Suspends until at least `n` bytes are buffered or the stream ended (EOF,
  // or closed on this side). Connection failures throw ConnectionError. On
  // cancellation the buffered bytes stay.
  asio::awaitable<void> fill(size_t n);
  size_t buffered() const;
  // True when fill(n) would return at once: n bytes are buffered or the
  // stream has ended.
  bool ready(size_t n) const;
  bool at_eof() const;
  // Removes and returns the first `n` buffered bytes (n <= buffered()).
  std::string consume(size_t n);
  // Gives the connection up (as a write past its limits does): the buffered
  // bytes are dropped, the socket is closed, and this read and every later
  // one, drain and write fail with ConnectionError `reason`.
  void drop(const std::string& reason);
  // Bytes of memory the read buffer holds.
  size_t buffer_capacity() const;

 private:
  std::shared_ptr<detail::StreamCore> core_;
};

class StreamWriter {
 public:
  StreamWriter() = default;
  explicit StreamWriter(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}

  bool valid() const { return core_ != nullptr; }
  // Queues `data` for sending; never suspends. Throws ConnectionError when the
  // connection has failed or is closing, and when `data` would leave more than
  // the queue limit unsent (the connection is then given up).
  void write(std::string data);
  // Waits until every byte queued before the call has been sent; throws the
  // connection's error when sending failed or the connection was given up.
  asio::awaitable<void> drain();
  // Starts closing: queued bytes are sent first (within the close time
  // limit), then the socket is shut down and closed. Idempotent; never
  // suspends, so it is safe anywhere, destructors included.
  void close();
  // close(), then waits until the socket is closed. The wait is shielded: a
  // cancellation of the caller meanwhile does not cut it short (it lands at
  // the caller's next await), and it ends within the close time limit.
  asio::awaitable<void> close_and_wait();
  // Closes at once: the queue is dropped, drains and writes fail with
  // ConnectionError "Connection aborted". Idempotent.
  void abort();
  // Waits until the socket is closed.
  asio::awaitable<void> wait_closed();
  bool is_closing() const;
  // True when the peer has closed its end in both directions (it reads
  // nothing any more), as opposed to ending only what it sends: a reply can
  // no longer reach it. False while open either way, and once our close began.
  bool peer_gone() const;
  // Bytes queued and not yet sent.
  size_t unsent() const;
  // The socket's descriptor while open, -1 after close.
  int native_handle() const;

 private:
  std::shared_ptr<detail::StreamCore> core_;
};

// Wraps a connected socket (on the loop's executor) as a stream pair. The
// socket is made close-on-exec so child processes never keep it open.
std::pair<StreamReader, StreamWriter> open_stream(UnixSocket socket, StreamOptions options = {});

// Marks a descriptor close-on-exec.
void set_cloexec(int fd);

}  // namespace zn::transport
