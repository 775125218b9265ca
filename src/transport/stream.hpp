// Buffered byte streams over one connected Unix stream socket: the read and
// write sides that the frame layer works on, and the connection errors of the
// transport.
//
// A connection has one shared core; `StreamReader` and `StreamWriter` are
// cheap handles to it (copies refer to the same connection), created together
// by `open_stream`. The core lives while a handle or an operation in flight
// holds it.
//
// Reading: `fill(n)` waits until n bytes are buffered or the peer ended the
// stream. A wait that is cancelled (or timed out) loses nothing: every byte
// that arrived stays in the buffer for the next call. One reader at a time.
//
// Writing: `write` queues bytes without suspending; one writer task per
// connection sends the queue in order, so writes from several tasks never
// interleave and a cancelled caller never leaves half a frame on the socket.
// `drain` waits until everything queued before it has been sent.
//
// Closing: `close` sends what is queued, then shuts the socket down and closes
// it; a read pending on the same connection then sees the end of the stream.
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

 private:
  std::shared_ptr<detail::StreamCore> core_;
};

class StreamWriter {
 public:
  StreamWriter() = default;
  explicit StreamWriter(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}

  bool valid() const { return core_ != nullptr; }
  // Queues `data` for sending; never suspends. Throws ConnectionError when the
  // connection has failed or is closing.
  void write(std::string data);
  // Waits until every byte queued before the call has been sent; throws the
  // connection's error when sending failed.
  asio::awaitable<void> drain();
  // Starts closing: queued bytes are sent first, then the socket is shut down
  // and closed. Idempotent.
  void close();
  // Waits until the socket is closed.
  asio::awaitable<void> wait_closed();
  bool is_closing() const;
  // The socket's descriptor while open, -1 after close.
  int native_handle() const;

 private:
  std::shared_ptr<detail::StreamCore> core_;
};

// Wraps a connected socket (on the loop's executor) as a stream pair. The
// socket is made close-on-exec so child processes never keep it open.
std::pair<StreamReader, StreamWriter> open_stream(UnixSocket socket);

// Marks a descriptor close-on-exec.
void set_cloexec(int fd);

}  // namespace zn::transport
