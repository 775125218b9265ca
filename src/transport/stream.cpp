#include "transport/stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <cerrno>

#include "exceptions.hpp"

namespace zn::transport {

bool is_connection_errno(int err) {
  return err == ECONNREFUSED || err == ECONNRESET || err == ECONNABORTED || err == EPIPE;
}

void raise_socket_error(const std::system_error& error) {
  const std::error_code code = error.code();
  if (code == asio::error::operation_aborted) throw error;
  if (code.category() == asio::error::get_system_category() || code.category() == std::system_category() ||
      code.category() == std::generic_category()) {
    const int err = code.value();
    if (is_connection_errno(err)) {
      throw ConnectionError(std::error_code(err, std::generic_category()), OsError(err).what());
    }
    throw OsError(err);
  }
  throw error;
}

void set_cloexec(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

namespace detail {

rt::Duration seconds_to_duration(double seconds) {
  if (!(seconds > 0)) return rt::Duration::zero();
  // Far beyond any real limit, and still safe from overflow.
  if (seconds > 1e9) seconds = 1e9;
  return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(seconds));
}

// Shared state of one connection. Only the owning loop touches it.
class StreamCore {
 public:
  explicit StreamCore(UnixSocket s) : socket(std::move(s)) {}

  size_t buffered() const { return rbuf.size() - rstart; }

  // Fixed after construction.
  UnixSocket socket;

  // Read side (the one reader).
  std::string rbuf;
  size_t rstart = 0;
  bool eof = false;
  std::array<char, 65536> scratch{};

  // Write side.
  struct DrainWaiter {
    uint64_t target;
    std::shared_ptr<rt::Event> event;
  };
  std::deque<std::string> queue;
  uint64_t queued_total = 0;  // bytes ever queued
  uint64_t sent_total = 0;    // bytes ever sent
  bool writing = false;       // the writer task runs
  bool closing = false;
  bool closed = false;
  std::exception_ptr write_error;
  std::vector<DrainWaiter> drain_waiters;
  rt::Event closed_event;

  void wake_drainers() {
    std::vector<DrainWaiter> keep;
    for (auto& w : drain_waiters) {
      if (w.target <= sent_total || write_error)
        w.event->set();
      else
        keep.push_back(std::move(w));
    }
    drain_waiters.swap(keep);
  }

  void finish_close() {
    if (closed) return;
    std::error_code ignored;
    if (socket.is_open()) {
      // Shut down first: a child process that inherited the descriptor
      // despite close-on-exec must not keep the peer waiting.
      socket.shutdown(asio::socket_base::shutdown_both, ignored);
      socket.close(ignored);
    }
    closed = true;
    closed_event.set();
  }
};

namespace {

asio::awaitable<void> run_writer(std::shared_ptr<StreamCore> core) {
  while (!core->queue.empty() && !core->write_error) {
    std::vector<std::string> batch;
    while (!core->queue.empty()) {
      batch.push_back(std::move(core->queue.front()));
      core->queue.pop_front();
    }
    std::vector<asio::const_buffer> buffers;
    size_t bytes = 0;
    for (const auto& b : batch) {
      buffers.emplace_back(asio::buffer(b));
      bytes += b.size();
    }
    std::error_code ec;
    co_await asio::async_write(core->socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      try {
        raise_socket_error(std::system_error(ec));
      } catch (...) {
        core->write_error = std::current_exception();
      }
      core->queue.clear();
    } else {
      core->sent_total += bytes;
    }
    core->wake_drainers();
  }
  core->writing = false;
  if (core->closing) core->finish_close();
}

}  // namespace

}  // namespace detail

// ---- StreamReader ----------------------------------------------------------------

asio::awaitable<void> StreamReader::fill(size_t n) {
  std::shared_ptr<detail::StreamCore> core = core_;
  while (core->buffered() < n && !core->eof) {
    if (core->closed) {
      core->eof = true;
      break;
    }
    std::error_code ec;
    const size_t got = co_await core->socket.async_read_some(asio::buffer(core->scratch),
                                                             asio::redirect_error(asio::use_awaitable, ec));
    if (got > 0) {
      if (core->rstart > 0 && core->rstart >= core->rbuf.size() / 2) {
        core->rbuf.erase(0, core->rstart);
        core->rstart = 0;
      }
      core->rbuf.append(core->scratch.data(), got);
    }
    if (!ec) continue;
    if (ec == asio::error::eof) {
      core->eof = true;
      break;
    }
    if (ec == asio::error::operation_aborted && core->closed) {
      // Aborted by this side's close rather than by a cancellation of the
      // reading task: the stream has ended.
      auto cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() == asio::cancellation_type::none) {
        core->eof = true;
        break;
      }
    }
    raise_socket_error(std::system_error(ec));
  }
}

size_t StreamReader::buffered() const { return core_->buffered(); }

bool StreamReader::ready(size_t n) const { return core_->buffered() >= n || core_->eof || core_->closed; }

bool StreamReader::at_eof() const { return core_->eof && core_->buffered() == 0; }

std::string StreamReader::consume(size_t n) {
  detail::StreamCore& core = *core_;
  if (n > core.buffered()) n = core.buffered();
  std::string out = core.rbuf.substr(core.rstart, n);
  core.rstart += n;
  if (core.rstart == core.rbuf.size()) {
    core.rbuf.clear();
    core.rstart = 0;
  }
  return out;
}

// ---- StreamWriter ----------------------------------------------------------------

void StreamWriter::write(std::string data) {
  detail::StreamCore& core = *core_;
  if (core.write_error) std::rethrow_exception(core.write_error);
  if (core.closing) throw ConnectionError(std::make_error_code(std::errc::connection_reset), "Connection lost");
  if (data.empty()) return;
  core.queued_total += data.size();
  core.queue.push_back(std::move(data));
  if (!core.writing) {
    core.writing = true;
    rt::spawn(core.socket.get_executor(), detail::run_writer(core_));
  }
}

asio::awaitable<void> StreamWriter::drain() {
  std::shared_ptr<detail::StreamCore> core = core_;
  if (core->write_error) std::rethrow_exception(core->write_error);
  const uint64_t target = core->queued_total;
  if (core->sent_total >= target) co_return;
  auto event = std::make_shared<rt::Event>();
  core->drain_waiters.push_back({target, event});
  co_await event->wait();
  if (core->sent_total < target && core->write_error) std::rethrow_exception(core->write_error);
}

void StreamWriter::close() {
  detail::StreamCore& core = *core_;
  if (core.closing) return;
  core.closing = true;
  if (!core.writing) core.finish_close();
}

asio::awaitable<void> StreamWriter::wait_closed() {
  std::shared_ptr<detail::StreamCore> core = core_;
  co_await core->closed_event.wait();
}

bool StreamWriter::is_closing() const { return core_->closing; }

int StreamWriter::native_handle() const {
  return core_->socket.is_open() ? static_cast<int>(core_->socket.native_handle()) : -1;
}

std::pair<StreamReader, StreamWriter> open_stream(UnixSocket socket) {
  set_cloexec(static_cast<int>(socket.native_handle()));
  auto core = std::make_shared<detail::StreamCore>(std::move(socket));
  return {StreamReader(core), StreamWriter(core)};
}

}  // namespace zn::transport
