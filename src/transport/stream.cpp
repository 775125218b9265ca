#include "transport/stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <span>
#include <thread>

#include "exceptions/exceptions.hpp"
#include "kit/json.hpp"
#include "kit/log.hpp"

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

namespace {

log::Logger& transport_stream_log() {
  static log::Logger& l = log::get_logger("zelto_norvak.transport.stream");
  return l;
}

// The process-wide read limits and the bytes held against them.
std::atomic<size_t> g_held_bytes_cap{DEFAULT_HELD_BYTES_CAP};
std::atomic<double> g_frame_timeout{DEFAULT_FRAME_TIMEOUT};
std::atomic<size_t> g_held_bytes{0};

}  // namespace

ReadLimits read_limits() {
  return ReadLimits{g_held_bytes_cap.load(std::memory_order_relaxed), g_frame_timeout.load(std::memory_order_relaxed)};
}

void set_read_limits(ReadLimits limits) {
  g_held_bytes_cap.store(limits.held_bytes_cap, std::memory_order_relaxed);
  g_frame_timeout.store(limits.frame_timeout, std::memory_order_relaxed);
}

size_t held_read_bytes() { return g_held_bytes.load(std::memory_order_relaxed); }

namespace detail {

rt::Duration seconds_to_duration(double seconds) {
  if (!(seconds > 0)) return rt::Duration::zero();
  // Far beyond any real limit, and still safe from overflow.
  if (seconds > 1e9) seconds = 1e9;
  return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(seconds));
}

// Shared state of one connection. Only the owning loop touches it.
//
// Two kinds of owner hold it: the handles (StreamReader, StreamWriter, which
// share one count of their own, see open_stream) and the writer task. When
// the handles are gone the connection closes; the writer task keeps the core
// only until its queue is out or its write limit gives the connection up.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(UnixSocket s, const StreamOptions& o);
  ~StreamCore();
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  size_t buffered() const { return rbuf.size() - rstart; }
  uint64_t unsent() const { return queued_total - sent_total; }

  // Fixed after construction (the socket object; its state changes).
  UnixSocket socket;
  const StreamOptions options;
  // The thread of the loop that owns the socket (where it was opened).
  const std::thread::id owner;

  // Read side (the one reader). Every buffered byte counts as held against
  // the process-wide cap until it is consumed or dropped.
  std::string rbuf;
  size_t rstart = 0;
  bool eof = false;
  std::array<char, 65536> scratch{};

  // This connection's share of the bytes held against the cap, and when
  // bytes last arrived (steady-clock nanoseconds). Atomic: another
  // connection's reader, maybe on another loop's thread, reads them to
  // choose whom to drop, and may give the share back (see hold).
  // `doomed`: chosen to be dropped; it holds nothing more.
  std::atomic<size_t> held{0};
  std::atomic<int64_t> last_arrival{0};
  std::atomic<bool> doomed{false};

  // Counts `n` more bytes as this connection's, making room when the cap
  // would be passed; false when this connection is the one to drop.
  bool hold(size_t n);
  // Gives up to `n` of this connection's held bytes back; returns how many.
  size_t release(size_t n);

  // Write side.
  struct DrainWaiter {
    uint64_t target;
    std::shared_ptr<rt::Event> event;
  };
  std::deque<std::string> queue;
  size_t front_sent = 0;      // bytes of queue.front() already sent
  uint64_t queued_total = 0;  // bytes ever queued, less those dropped unsent
  uint64_t sent_total = 0;    // bytes ever sent
  bool writing = false;       // the writer task runs
  bool closing = false;
  bool closed = false;
  std::exception_ptr write_error;  // what drains and writes fail with
  std::exception_ptr abort_error;  // what a pending read fails with
  std::vector<DrainWaiter> drain_waiters;
  rt::Event closed_event;
  // The time limits. A stall wait is valid only for the wait it was armed
  // for: a timer that fired just as the socket became writable must not cut
  // the next wait short.
  asio::steady_timer stall_timer;
  uint64_t stall_generation = 0;
  asio::steady_timer close_timer;

  void wake_drainers() {
    if (drain_waiters.empty()) return;
    std::vector<DrainWaiter> keep;
    for (auto& w : drain_waiters) {
      if (w.target <= sent_total || write_error)
        w.event->set();
      else
        keep.push_back(std::move(w));
    }
    drain_waiters.swap(keep);
  }

  // Counts `n` bytes as sent and drops the strings they emptied.
  void account_sent(size_t n) {
    sent_total += n;
    while (n > 0 && !queue.empty()) {
      const size_t left = queue.front().size() - front_sent;
      if (n < left) {
        front_sent += n;
        break;
      }
      n -= left;
      queue.pop_front();
      front_sent = 0;
    }
    wake_drainers();
  }

  // The connection failed or was given up: nothing more is sent. With
  // `shut_down` the socket is closed at once; `for_reader` is what a pending
  // read then raises (absent: the end of the stream).
  void fail(std::exception_ptr error, bool shut_down, std::exception_ptr for_reader = nullptr) {
    if (!write_error) write_error = std::move(error);
    if (for_reader && !abort_error) abort_error = std::move(for_reader);
    // What was queued and never sent is dropped, and no longer unsent.
    queue.clear();
    front_sent = 0;
    queued_total = sent_total;
    wake_drainers();
    if (shut_down) {
      closing = true;
      finish_close();
    }
  }

  void give_up(std::error_code code, std::string message) {
    auto error = std::make_exception_ptr(ConnectionError(code, std::move(message)));
    fail(error, true, error);
  }

  // Gives the connection up on the read side's account: what it holds of an
  // unfinished frame goes at once.
  void drop_reading(const std::string& reason) {
    release(held.load(std::memory_order_relaxed));
    std::string().swap(rbuf);
    rstart = 0;
    transport_stream_log().warning("Dropped a connection: " + reason);
    give_up(std::make_error_code(std::errc::no_buffer_space), reason);
  }

  void arm_stall_timer() {
    const uint64_t generation = ++stall_generation;
    stall_timer.expires_after(options.write_timeout);
    stall_timer.async_wait([weak = weak_from_this(), generation](const std::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->stall_generation != generation || self->closed) return;
      self->give_up(
          std::make_error_code(std::errc::timed_out),
          fmt::format("Write timed out after {}s: the peer reads nothing", seconds_text(self->options.write_timeout)));
    });
  }

  void disarm_stall_timer() {
    ++stall_generation;
    stall_timer.cancel();
  }

  // Starts closing. With the queue still sending, the close time limit runs.
  void begin_close() {
    if (closing) return;
    closing = true;
    if (!writing) {
      finish_close();
      return;
    }
    close_timer.expires_after(options.close_timeout);
    close_timer.async_wait([weak = weak_from_this()](const std::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->closed) return;
      self->give_up(std::make_error_code(std::errc::timed_out),
                    fmt::format("Close timed out after {}s with {} bytes unsent",
                                seconds_text(self->options.close_timeout), self->unsent()));
    });
  }

  // The last handle went: close without arming a timer (this may run while the
  // loop is torn down); a writer still sending is bounded by its stall limit.
  void release() {
    if (closing) return;
    closing = true;
    if (!writing) finish_close();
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
    disarm_stall_timer();
    close_timer.cancel();
    closed_event.set();
  }

  // Lets the writer task take over the queue.
  void start_writer() {
    if (writing) return;
    writing = true;
    rt::spawn(socket.get_executor(), run_writer(shared_from_this()));
  }

  // One attempt to send what is queued, without waiting. Returns false when
  // the socket buffer is full.
  bool send_now() {
    std::array<asio::const_buffer, 64> buffers;
    size_t count = 0;
    size_t offset = front_sent;
    for (auto it = queue.begin(); it != queue.end() && count < buffers.size(); ++it) {
      buffers[count++] = asio::buffer(it->data() + offset, it->size() - offset);
      offset = 0;
    }
    std::error_code ec;
    const size_t n = socket.write_some(std::span(buffers.data(), count), ec);
    if (!ec) {
      account_sent(n);
      return true;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (ec == asio::error::interrupted) return true;
    try {
      raise_socket_error(std::system_error(ec));
    } catch (...) {
      // The peer is gone: nothing more can be sent, but what it sent before
      // may still be read, so the socket stays open until closed.
      fail(std::current_exception(), false);
    }
    return true;
  }

 private:
  static std::string seconds_text(rt::Duration d) { return kit::float_repr(std::chrono::duration<double>(d).count()); }

  static asio::awaitable<void> run_writer(std::shared_ptr<StreamCore> core) {
    // A new task starts on a later turn: more writes may have been queued.
    while (!core->queue.empty() && !core->write_error) {
      if (core->send_now()) continue;
      core->arm_stall_timer();
      std::error_code ec;
      co_await core->socket.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      core->disarm_stall_timer();
      if (ec && !core->write_error) {
        try {
          raise_socket_error(std::system_error(ec));
        } catch (...) {
          core->fail(std::current_exception(), false);
        }
      }
    }
    core->writing = false;
    if (core->closing) core->finish_close();
  }
};

// Runs when the last StreamReader/StreamWriter of a connection goes; holds
// the core until then.
struct ReleaseHandles {
  std::shared_ptr<StreamCore> core;
  void operator()(StreamCore*) {
    std::shared_ptr<StreamCore> owner = std::move(core);
    owner->release();
  }
};

// ---- the held bytes of all connections ----------------------------------------
//
// One cap for the bytes of unfinished frames across the process. When a read
// would pass it, room is made by dropping, among the other connections, the
// one that holds the most (of equal holders, the one stalled longest), as
// many times as the new bytes need: peers that send most of a large frame
// and stall are let go, while the reader whose bytes are arriving now is
// never the one dropped, unless it is the only holder left. So a client
// sending a frame that fits the cap is served however full the cap is. The
// registry lists every connection's core; its mutex guards the list only
// (held counts are atomics of their own), and is taken only when the cap is
// reached and when a connection opens or goes.

namespace {

struct HeldRegistry {
  std::mutex mutex;
  std::vector<StreamCore*> cores;
};

HeldRegistry& held_registry() {
  static HeldRegistry* registry = new HeldRegistry();  // never destroyed: cores may go at exit
  return *registry;
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts `n` bytes in, if the cap allows it.
bool try_count(size_t n) {
  const size_t cap = g_held_bytes_cap.load(std::memory_order_relaxed);
  const size_t now = g_held_bytes.fetch_add(n, std::memory_order_relaxed) + n;
  if (now <= cap) return true;
  g_held_bytes.fetch_sub(n, std::memory_order_relaxed);
  return false;
}

// Whether holder `a` (bytes, last arrival) is to go before `b`: more bytes,
// or as many with nothing new for longer.
bool drops_first(size_t a_bytes, int64_t a_last, size_t b_bytes, int64_t b_last) {
  if (a_bytes != b_bytes) return a_bytes > b_bytes;
  return a_last < b_last;
}

std::string room_reason(size_t victim_held, int64_t last) {
  const double seconds = static_cast<double>(steady_ns() - last) / 1e9;
  return fmt::format(
      "read buffers would hold more than {} bytes of unfinished frames; this connection held the most ({} bytes, "
      "nothing new for {:.1f}s)",
      g_held_bytes_cap.load(std::memory_order_relaxed), victim_held, seconds);
}

}  // namespace

StreamCore::StreamCore(UnixSocket s, const StreamOptions& o)
    : socket(std::move(s)),
      options(o),
      owner(std::this_thread::get_id()),
      stall_timer(socket.get_executor()),
      close_timer(socket.get_executor()) {
  HeldRegistry& registry = held_registry();
  std::lock_guard lock(registry.mutex);
  registry.cores.push_back(this);
}

StreamCore::~StreamCore() {
  {
    HeldRegistry& registry = held_registry();
    std::lock_guard lock(registry.mutex);
    auto it = std::find(registry.cores.begin(), registry.cores.end(), this);
    if (it != registry.cores.end()) registry.cores.erase(it);
  }
  release(held.load(std::memory_order_relaxed));
}

size_t StreamCore::release(size_t n) {
  size_t now = held.load(std::memory_order_relaxed);
  size_t taken = 0;
  do {
    taken = std::min(n, now);
    if (taken == 0) return 0;
  } while (!held.compare_exchange_weak(now, now - taken, std::memory_order_relaxed));
  g_held_bytes.fetch_sub(taken, std::memory_order_relaxed);
  return taken;
}

bool StreamCore::hold(size_t n) {
  for (;;) {
    if (doomed.load(std::memory_order_relaxed)) return false;
    if (try_count(n)) {
      held.fetch_add(n, std::memory_order_relaxed);
      last_arrival.store(steady_ns(), std::memory_order_relaxed);
      return true;
    }
    // Over the cap: the largest other holder goes.
    std::shared_ptr<StreamCore> victim;
    size_t victim_held = 0;
    int64_t victim_last = 0;
    {
      HeldRegistry& registry = held_registry();
      std::lock_guard lock(registry.mutex);
      StreamCore* chosen = nullptr;
      for (StreamCore* core : registry.cores) {
        if (core == this || core->doomed.load(std::memory_order_relaxed)) continue;
        const size_t bytes = core->held.load(std::memory_order_relaxed);
        if (bytes == 0) continue;
        const int64_t last = core->last_arrival.load(std::memory_order_relaxed);
        if (chosen == nullptr || drops_first(bytes, last, victim_held, victim_last)) {
          chosen = core;
          victim_held = bytes;
          victim_last = last;
        }
      }
      if (chosen == nullptr) return false;  // no other holder: these bytes cannot fit
      victim = chosen->weak_from_this().lock();
      // Chosen under the lock, so two readers at once never pick the same one.
      if (victim) victim->doomed.store(true, std::memory_order_relaxed);
    }
    if (!victim) {
      // Its last owner is going now (on another thread), and its bytes with it.
      std::this_thread::yield();
      continue;
    }
    std::string reason = room_reason(victim_held, victim_last);
    if (victim->owner == std::this_thread::get_id()) {
      victim->drop_reading(reason);
      continue;
    }
    // Its own loop drops it (and, holding the last reference, destroys it
    // there); its share is given back now, so this read need not wait for
    // that loop: its memory goes when the drop runs.
    victim->release(victim->held.load(std::memory_order_relaxed));
    const auto executor = victim->socket.get_executor();
    asio::post(executor, [victim = std::move(victim), reason = std::move(reason)] {
      if (!victim->closed) victim->drop_reading(reason);
    });
  }
}

namespace {

// Past this, a read buffer that has been emptied (or nearly) gives its memory
// back instead of keeping the peak of the largest frame for the connection's
// life.
constexpr size_t kRetainedReadCapacity = 256 * 1024;

}  // namespace

}  // namespace detail

// ---- StreamReader ----------------------------------------------------------------

asio::awaitable<void> StreamReader::fill(size_t n) {
  std::shared_ptr<detail::StreamCore> core = core_;
  auto ended = [&core]() {
    // Closed on this side: the end of the stream, unless the connection was
    // given up, which the reader hears about too.
    if (core->abort_error) std::rethrow_exception(core->abort_error);
    core->eof = true;
  };
  while (core->buffered() < n && !core->eof) {
    if (core->closed) {
      ended();
      break;
    }
    std::error_code ec;
    if (core->rbuf.capacity() > detail::kRetainedReadCapacity &&
        core->buffered() <= detail::kRetainedReadCapacity / 4 && core->socket.available(ec) == 0 && !ec) {
      // The connection goes idle after a large frame: give the memory back
      // rather than keep the peak for the connection's life. (Not while
      // frames keep coming: that would reallocate for each of them.)
      std::string(core->rbuf, core->rstart).swap(core->rbuf);
      core->rstart = 0;
    }
    const size_t got = co_await core->socket.async_read_some(asio::buffer(core->scratch),
                                                             asio::redirect_error(asio::use_awaitable, ec));
    if (got > 0) {
      if (!core->hold(got)) {
        if (!core->abort_error) {
          const ReadLimits limits = read_limits();
          core->drop_reading(
              fmt::format("read buffers would hold more than {} bytes of unfinished frames ({} held, {} more arrived)",
                          limits.held_bytes_cap, held_read_bytes(), got));
        }
        std::rethrow_exception(core->abort_error);
      }
      std::string& buf = core->rbuf;
      if (core->rstart > 0 && (core->rstart >= buf.size() / 2 || buf.size() + got > buf.capacity())) {
        // Consumed bytes make room in place before any new memory is taken.
        buf.erase(0, core->rstart);
        core->rstart = 0;
      }
      const size_t need = buf.size() + got;
      if (need > buf.capacity()) {
        // Geometric growth, but never past what this wait asks for: a frame
        // of 16 MiB ends in a buffer of about 16 MiB, not 32. (A fresh string:
        // reserve() on the old one would double regardless.)
        std::string grown;
        grown.reserve(std::min(std::max(need, 2 * buf.capacity()), std::max(need, n)));
        grown.append(buf);
        buf.swap(grown);
      }
      buf.append(core->scratch.data(), got);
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
        ended();
        break;
      }
    }
    raise_socket_error(std::system_error(ec));
  }
}

size_t StreamReader::buffered() const { return core_->buffered(); }

bool StreamReader::ready(size_t n) const {
  // A connection given up is not "ready": fill() has its error to raise.
  return core_->buffered() >= n || core_->eof || (core_->closed && !core_->abort_error);
}

bool StreamReader::at_eof() const { return core_->eof && core_->buffered() == 0; }

std::string StreamReader::consume(size_t n) {
  detail::StreamCore& core = *core_;
  if (n > core.buffered()) n = core.buffered();
  std::string out = core.rbuf.substr(core.rstart, n);
  core.rstart += n;
  core.release(n);
  if (core.rstart == core.rbuf.size()) {
    core.rbuf.clear();
    core.rstart = 0;
  }
  return out;
}

size_t StreamReader::buffer_capacity() const { return core_->rbuf.capacity(); }

void StreamReader::drop(const std::string& reason) { core_->drop_reading(reason); }

// ---- StreamWriter ----------------------------------------------------------------

void StreamWriter::write(std::string data) {
  detail::StreamCore& core = *core_;
  if (core.write_error) std::rethrow_exception(core.write_error);
  if (core.closing) throw ConnectionError(std::make_error_code(std::errc::connection_reset), "Connection lost");
  if (data.empty()) return;
  if (core.unsent() + data.size() > core.options.write_queue_limit) {
    core.give_up(std::make_error_code(std::errc::no_buffer_space),
                 fmt::format("Write queue limit exceeded: {} bytes unsent, {} more refused (max {})", core.unsent(),
                             data.size(), core.options.write_queue_limit));
    std::rethrow_exception(core.write_error);
  }
  core.queued_total += data.size();
  core.queue.push_back(std::move(data));
  if (core.writing) return;
  // Most writes fit the socket buffer at once: no task, no turn of the loop.
  while (!core.queue.empty() && !core.write_error && core.send_now()) {
  }
  if (!core.queue.empty() && !core.write_error) core.start_writer();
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

void StreamWriter::close() { core_->begin_close(); }

asio::awaitable<void> StreamWriter::close_and_wait() {
  std::shared_ptr<detail::StreamCore> core = core_;
  core->begin_close();
  if (core->closed) co_return;
  // close() bounds the sending of the queue by the close time limit; the
  // shield's own limit is a backstop only.
  try {
    co_await rt::shielded(core->closed_event.wait(), core->options.close_timeout + std::chrono::seconds(1));
  } catch (const rt::TimeoutError&) {
    core->fail(std::make_exception_ptr(
                   ConnectionError(std::make_error_code(std::errc::connection_aborted), "Connection aborted")),
               true);
  }
}

void StreamWriter::abort() {
  core_->fail(std::make_exception_ptr(
                  ConnectionError(std::make_error_code(std::errc::connection_aborted), "Connection aborted")),
              true);
}

asio::awaitable<void> StreamWriter::wait_closed() {
  std::shared_ptr<detail::StreamCore> core = core_;
  co_await core->closed_event.wait();
}

bool StreamWriter::is_closing() const { return core_->closing; }

size_t StreamWriter::unsent() const { return core_->unsent(); }

bool StreamWriter::peer_gone() const {
  const int fd = native_handle();
  if (fd < 0 || is_closing()) return false;
  // A stream socket reports a hang-up only once both directions are shut:
  // a peer that half-closed (shutdown of its writing side) still reads.
  pollfd probe{fd, POLLRDHUP, 0};
  if (::poll(&probe, 1, 0) <= 0) return false;
  return (probe.revents & (POLLHUP | POLLERR)) != 0;
}

int StreamWriter::native_handle() const {
  return core_->socket.is_open() ? static_cast<int>(core_->socket.native_handle()) : -1;
}

std::pair<StreamReader, StreamWriter> open_stream(UnixSocket socket, StreamOptions options) {
  set_cloexec(static_cast<int>(socket.native_handle()));
  // Writes try the socket first and wait only when its buffer is full.
  socket.non_blocking(true);
  auto core = std::make_shared<detail::StreamCore>(std::move(socket), options);
  // The handles share a count of their own, so the connection knows when the
  // last of them is gone (the writer task's reference does not count).
  std::shared_ptr<detail::StreamCore> handles(core.get(), detail::ReleaseHandles{core});
  return {StreamReader(handles), StreamWriter(handles)};
}

}  // namespace zn::transport
