// The shim's shared state and its four connection tasks: standard input to
// socket, socket to standard output, the keepalive sender and the metrics
// logger; with the line reader of standard input and the line writer of
// standard output that outlive every connection.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <iostream>
#include <limits>

#include <fmt/format.h>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "daemon/shim/detail.hpp"
#include "daemon/shim/shim.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "toolshape/toolshape.hpp"

namespace zn::shim {

namespace {

using detail::seconds;

Json error_response(const Json& id, int code, const std::string& message) {
  return transport::create_error_response(id, code, message);
}

// The line the agent reads for a message: one JSON text, ASCII only.
std::string message_line(const Json& message) { return kit::json_dumps(message); }

// A message the worker answers under its id. A method that is no text counts:
// the worker answers it too (an invalid request, or an unknown method).
bool is_request(const Json& message) {
  if (!message.is_object()) return false;
  auto method = message.find("method");
  auto id = message.find("id");
  if (method == message.end() || id == message.end() || id->is_null()) return false;
  return !(method->is_string() && kit::starts_with(method->get<std::string>(), "internal."));
}

bool is_response(const Json& message) {
  return message.is_object() && !message.contains("method") && message.contains("id") && !message["id"].is_null();
}

// The id of the answer the agent is owed for one of its messages once the
// worker has it: a request's id, or null for a value that is no object (the
// worker refuses it as an invalid request with id null). None for
// notifications and for the agent's own answers.
std::optional<Json> owed_answer_id(const Json& message) {
  if (!message.is_object()) return Json(nullptr);
  if (is_request(message)) return message["id"];
  return std::nullopt;
}

// The id a reply of the worker settles: its own, null included (the refusal of
// a value that was no object).
std::optional<Json> answered_id(const Json& message) {
  if (!message.is_object() || message.contains("method")) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  return *id;
}

// Protocol errors that mean the stream was cut off in the middle of a frame:
// the worker's side went away, as much a lost connection as a reset.
bool is_truncation(const transport::ProtocolError& e) {
  const std::string text = e.what();
  return kit::starts_with(text, "Connection closed mid-message") || kit::starts_with(text, "Incomplete header");
}

}  // namespace

// ---- the context --------------------------------------------------------------------------

ShimContext::ShimContext(ShimTimings t) : timings(t) {}
ShimContext::~ShimContext() = default;

void ShimContext::request_shutdown(const std::string& reason) {
  detail::logger().info(fmt::format("Shutdown requested: {}", reason));
  should_reconnect = false;
  shutdown_event.set();
}

rt::Awaitable<void> _wait_tasks(std::vector<rt::TaskHandle> tasks, double limit) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(limit);
  for (;;) {
    std::vector<rt::TaskHandle> open;
    for (const auto& t : tasks)
      if (!t.done()) open.push_back(t);
    if (open.empty()) co_return;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= rt::Duration::zero()) co_return;
    try {
      co_await rt::wait_for(rt::wait_first_completed(std::move(open)), left);
    } catch (const rt::TimeoutError&) {
      co_return;
    }
  }
}

rt::Awaitable<void> ShimContext::cancel_all_tasks() {
  for (const auto& task : tasks)
    if (!task.done()) task.cancel();
  // Reaching the limit is no error; the tasks are left as they are.
  co_await _wait_tasks(tasks, 5.0);
}

void ShimContext::record_ping_sent(const std::string& ping_id) {
  pending_pings[ping_id] = transport::monotonic();
  metrics.record_ping_sent(ping_id);
}

bool ShimContext::record_pong_received(const std::string& ping_id) {
  auto it = pending_pings.find(ping_id);
  if (it == pending_pings.end()) {
    detail::logger().warning(fmt::format("Received pong for unknown ping: {}", ping_id));
    return false;
  }
  const double send_time = it->second;
  pending_pings.erase(it);
  metrics.record_pong_received(ping_id, send_time);
  return true;
}

double ShimContext::get_reconnect_delay() const {
  double delay = timings.reconnect_base_delay;
  for (int i = 0; i < reconnect_attempts && delay < timings.reconnect_max_delay; ++i)
    delay *= timings.reconnect_backoff_factor;
  return std::min(delay, timings.reconnect_max_delay);
}

void ShimContext::log_metrics(bool force_info) const {
  const Json m = metrics.to_dict();
  std::vector<std::string> issues;
  const double avg = m["avg_latency_ms"].get<double>();
  if (avg > transport::LATENCY_WARNING_THRESHOLD_MS) issues.push_back(fmt::format("high latency ({:.1f}ms)", avg));
  const auto sent = m["pings_sent"].get<int64_t>();
  if (sent > 0) {
    const double loss = 1.0 - static_cast<double>(m["pongs_received"].get<int64_t>()) / static_cast<double>(sent);
    if (loss > transport::PACKET_LOSS_WARNING_THRESHOLD)
      issues.push_back(fmt::format("packet loss ({:.1f}%)", loss * 100.0));
  }
  if (!issues.empty()) {
    detail::logger().warning(fmt::format("Keepalive issues: {} - {}", kit::join(issues, ", "), kit::repr(m)));
  } else if (force_info) {
    detail::logger().info(fmt::format("Keepalive metrics: {}", kit::repr(m)));
  } else {
    detail::logger().debug(fmt::format("Keepalive metrics: {}", kit::repr(m)));
  }
}

namespace {

// Whether a request may be sent once more after its connection was lost
// before the answer: one that changes nothing (the catalogue's mutating
// actions, as a tool call or as a tool's own method, do), so that running it
// twice does no harm.
bool may_send_again(const Json& message) {
  if (!is_request(message)) return false;
  const Json params = message.value("params", Json::object());
  if (!params.is_object()) return true;
  const Json& method = message["method"];
  if (method == "tools/call") {
    const Json name = params.value("name", Json());
    const Json arguments = params.value("arguments", Json::object());
    return !name.is_string() ||
           !_is_mutation(name.get<std::string>(), arguments.is_object() ? arguments.value("action", Json()) : Json());
  }
  return !method.is_string() || !_is_mutation(method.get<std::string>(), params.value("action", Json()));
}

}  // namespace

void ShimContext::track_request(const Json& message) {
  std::optional<Json> id = owed_answer_id(message);
  if (!id) return;
  if (in_flight_.size() >= MAX_TRACKED_REQUESTS) forget_request(Json(in_flight_.front()));
  // An id sent again is a new request: its answer goes through.
  std::erase(cancelled_, *id);
  drop_resendable(*id);
  if (is_request(message)) {
    std::string text = kit::json_dumps(message);
    if (resendable_bytes_ + text.size() <= MAX_RESENDABLE_BYTES) {
      resendable_bytes_ += text.size();
      resendable_.push_back({*id, message, text.size(), !may_send_again(message)});
    }
  }
  in_flight_.push_back(std::move(*id));
  settled_.clear();
  pending_.set();
}

void ShimContext::mark_settled() {
  settled_.set();
  pending_.clear();
}

void ShimContext::drop_resendable(const Json& id) {
  auto it = std::find_if(resendable_.begin(), resendable_.end(), [&](const Resendable& r) { return r.id == id; });
  if (it == resendable_.end()) return;
  resendable_bytes_ -= it->bytes;
  resendable_.erase(it);
}

rt::Awaitable<void> ShimContext::send_again_or_fail_requests_in_flight(const std::string& reason) {
  return send_again_or_fail(reason, false);
}

rt::Awaitable<void> ShimContext::send_again_requests_in_flight_after_restart(const std::string& reason) {
  return send_again_or_fail(reason, true);
}

rt::Awaitable<void> ShimContext::send_again_or_fail(const std::string& reason, bool changes_too) {
  // Each kept request goes once more, first on the next connection; the
  // others are answered now.
  std::vector<Json> failed;
  for (const Json& id : in_flight_) {
    auto kept = std::find_if(resendable_.begin(), resendable_.end(), [&](const Resendable& r) { return r.id == id; });
    if (kept == resendable_.end() || (kept->changes && !changes_too)) {
      failed.push_back(id);
      continue;
    }
    send_again.push_back(std::move(kept->message));
    drop_resendable(id);
  }
  if (!send_again.empty())
    detail::logger().info(fmt::format("Sending {} request(s) in flight again on the next connection", send_again.size()));
  for (const Json& id : failed) std::erase(in_flight_, id);
  if (in_flight_.empty()) mark_settled();
  co_await answer_failed(std::move(failed), reason);
}

rt::Awaitable<void> ShimContext::answer_failed(std::vector<Json> ids, const std::string& reason) {
  if (ids.empty() || stdout_lines == nullptr) co_return;
  detail::logger().warning(fmt::format("Answering {} request(s) in flight with an error: {}", ids.size(), reason));
  // Every answer is queued before the first wait, so a cancellation of the
  // wait loses none of them; the lines leave in order, so the last one's
  // wait covers them all.
  std::optional<rt::Awaitable<void>> last;
  for (const Json& id : ids) {
    // A value that was no object gets the refusal the worker would have
    // given it; that verdict needs no worker.
    const Json answer = id.is_null() ? error_response(id, transport::INVALID_REQUEST, "Invalid Request")
                                     : error_response(id, transport::INTERNAL_ERROR, reason);
    last.emplace(stdout_lines->write_line(message_line(answer)));
  }
  co_await std::move(*last);
}

void ShimContext::settle_request(const Json& message) {
  if (std::optional<Json> id = answered_id(message)) forget_request(*id);
}

void ShimContext::forget_request(const Json& id) {
  auto it = std::find(in_flight_.begin(), in_flight_.end(), id);
  if (it != in_flight_.end()) in_flight_.erase(it);
  drop_resendable(id);
  if (in_flight_.empty()) mark_settled();
}

void ShimContext::cancel_request(const Json& id) {
  if (std::find(in_flight_.begin(), in_flight_.end(), id) == in_flight_.end()) return;
  forget_request(id);
  if (cancelled_.size() >= MAX_TRACKED_REQUESTS) cancelled_.erase(cancelled_.begin());
  cancelled_.push_back(id);
}

bool ShimContext::drop_cancelled_answer(const Json& message) {
  std::optional<Json> id = answered_id(message);
  if (!id) return false;
  auto it = std::find(cancelled_.begin(), cancelled_.end(), *id);
  if (it == cancelled_.end()) return false;
  cancelled_.erase(it);
  return true;
}

rt::Awaitable<void> ShimContext::fail_requests_in_flight(const std::string& reason) {
  std::vector<Json> ids = std::exchange(in_flight_, {});
  resendable_.clear();
  resendable_bytes_ = 0;
  send_again.clear();
  mark_settled();
  co_await answer_failed(std::move(ids), reason);
}

rt::Awaitable<void> ShimContext::give_up_requests_in_flight(const std::string& reason) {
  // A late answer has an id; a refusal of a value that was no object has
  // none to match.
  for (const Json& id : in_flight_) {
    if (id.is_null()) continue;
    if (cancelled_.size() >= MAX_TRACKED_REQUESTS) cancelled_.erase(cancelled_.begin());
    cancelled_.push_back(id);
  }
  held_request.reset();
  co_await fail_requests_in_flight(reason);
}

rt::Awaitable<void> ShimContext::wait_requests_settled() {
  if (in_flight_.empty()) co_return;
  co_await settled_.wait();
}

rt::Awaitable<void> ShimContext::wait_requests_pending() {
  if (!in_flight_.empty()) co_return;
  co_await pending_.wait();
}

// ---- standard input --------------------------------------------------------------------------

struct StdinLines::Impl {
  Impl(const rt::Executor& executor, int fd, size_t max_line) : desc(executor), original_fd(fd), max_line(max_line) {}

  asio::posix::stream_descriptor desc;
  const int original_fd;
  int saved_flags = -1;
  const size_t max_line;
  std::string buffer;
  size_t start = 0;    // first byte of the current line
  size_t scanned = 0;  // bytes before this hold no line end
  bool eof = false;
  bool discarding = false;  // inside a line past the limit
};

StdinLines::StdinLines(const rt::Executor& executor, int fd, size_t max_line_bytes)
    : impl_(std::make_unique<Impl>(executor, fd, max_line_bytes)) {
  impl_->saved_flags = ::fcntl(fd, F_GETFL);
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw OsError(errno);
  impl_->desc.assign(copy);
}

StdinLines::~StdinLines() {
  std::error_code ignored;
  impl_->desc.close(ignored);
  // The descriptor's open file may be shared with a terminal or a parent:
  // leave it as blocking as it was.
  if (impl_->saved_flags >= 0) ::fcntl(impl_->original_fd, F_SETFL, impl_->saved_flags);
}

rt::Awaitable<StdinLines::Line> StdinLines::next() {
  Impl& s = *impl_;
  for (;;) {
    const size_t pos = s.buffer.find('\n', std::max(s.start, s.scanned));
    if (pos != std::string::npos) {
      const size_t length = pos - s.start;
      const bool too_long = s.discarding || length > s.max_line;
      std::string text = too_long ? std::string() : s.buffer.substr(s.start, length);
      s.start = pos + 1;
      s.scanned = s.start;
      s.discarding = false;
      if (s.start > 65536 && s.start * 2 > s.buffer.size()) {
        s.buffer.erase(0, s.start);
        s.scanned -= s.start;
        s.start = 0;
      }
      if (too_long) co_return Line{Kind::kTooLong, {}};
      co_return Line{Kind::kLine, std::move(text)};
    }
    s.scanned = s.buffer.size();
    if (s.buffer.size() - s.start > s.max_line) {
      // Past the limit: the rest of this line is skipped, not kept.
      s.discarding = true;
      s.buffer.clear();
      s.start = s.scanned = 0;
    }
    if (s.eof) {
      if (s.discarding) {
        // What came after the reader gave up on the line is its tail.
        s.discarding = false;
        s.buffer.clear();
        s.start = s.scanned = 0;
        co_return Line{Kind::kTooLong, {}};
      }
      if (s.start < s.buffer.size()) {
        std::string text = s.buffer.substr(s.start);
        s.buffer.clear();
        s.start = s.scanned = 0;
        co_return Line{Kind::kLine, std::move(text)};
      }
      co_return Line{Kind::kEnd, {}};
    }
    const size_t old = s.buffer.size();
    s.buffer.resize(old + 65536);
    std::error_code ec;
    const size_t n = co_await s.desc.async_read_some(asio::buffer(s.buffer.data() + old, 65536),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    s.buffer.resize(old + n);
    if (ec == asio::error::eof) {
      s.eof = true;
    } else if (ec == asio::error::operation_aborted) {
      throw rt::Cancelled();
    } else if (ec) {
      throw OsError(ec.value());
    }
  }
}

// ---- standard output -----------------------------------------------------------------------------

struct StdoutLines::Impl {
  Impl(const rt::Executor& executor, int fd) : desc(executor), original_fd(fd) {}
  ~Impl() {
    std::error_code ignored;
    desc.close(ignored);
    if (saved_flags >= 0) ::fcntl(original_fd, F_SETFL, saved_flags);
  }

  asio::posix::stream_descriptor desc;
  const int original_fd;
  int saved_flags = -1;
  std::deque<std::string> queue;
  uint64_t queued = 0;   // lines handed in
  uint64_t written = 0;  // lines written
  rt::Event wake;
  rt::Event progress;
  std::exception_ptr failure;
  bool closing = false;
};

namespace {

rt::Awaitable<void> stdout_writer(std::shared_ptr<StdoutLines::Impl> s) {
  for (;;) {
    if (s->queue.empty()) {
      if (s->closing) co_return;
      s->wake.clear();
      co_await s->wake.wait();
      continue;
    }
    std::string line = std::move(s->queue.front());
    s->queue.pop_front();
    std::error_code ec;
    co_await asio::async_write(s->desc, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      s->failure = std::make_exception_ptr(OsError(ec == asio::error::eof ? EPIPE : ec.value()));
      s->queue.clear();
      s->progress.set();
      co_return;
    }
    ++s->written;
    s->progress.set();
    s->progress.clear();
  }
}

}  // namespace

StdoutLines::StdoutLines(const rt::Executor& executor, int fd) : impl_(std::make_shared<Impl>(executor, fd)) {
  impl_->saved_flags = ::fcntl(fd, F_GETFL);
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw OsError(errno);
  impl_->desc.assign(copy);
  rt::spawn(executor, stdout_writer(impl_));
}

StdoutLines::~StdoutLines() {
  impl_->closing = true;
  impl_->wake.set();
}

namespace {

rt::Awaitable<void> wait_written(std::shared_ptr<StdoutLines::Impl> s, uint64_t line_number) {
  while (s->written < line_number) {
    if (s->failure) std::rethrow_exception(s->failure);
    co_await s->progress.wait();
  }
}

}  // namespace

// Not a coroutine: the line is queued by the call itself. A caller that was
// cancelled (every later await of it throws at once) still gets its line
// written; only its wait for the line ends early.
rt::Awaitable<void> StdoutLines::write_line(std::string line) {
  // After a failed write nothing more is queued; the wait throws that failure.
  if (impl_->failure) return wait_written(impl_, std::numeric_limits<uint64_t>::max());
  line += '\n';
  impl_->queue.push_back(std::move(line));
  ++impl_->queued;
  impl_->wake.set();
  return wait_written(impl_, impl_->queued);
}

rt::Awaitable<void> StdoutLines::flush(double limit) {
  std::shared_ptr<Impl> s = impl_;
  auto drained = [](std::shared_ptr<Impl> st) -> rt::Awaitable<void> {
    while (st->written < st->queued && !st->failure) co_await st->progress.wait();
  };
  try {
    co_await rt::wait_for(drained(s), seconds(limit));
  } catch (const rt::TimeoutError&) {
    detail::logger().warning("Standard output did not take the last messages in time");
  }
}

// ---- standard input to socket --------------------------------------------------------------------

namespace {

// Not a coroutine, so the answer is queued even when the caller was cancelled
// after it took the line.
rt::Awaitable<void> reply_parse_error(ShimContext& ctx, const std::string& detail) {
  return ctx.stdout_lines->write_line(
      message_line(error_response(nullptr, transport::PARSE_ERROR, "Parse error: " + detail)));
}

bool is_notification(const Json& message) {
  if (!message.is_object()) return false;
  auto id = message.find("id");
  return message.contains("method") && (id == message.end() || id->is_null());
}

// Sends one of the agent's messages as one frame (tracked first, so that a
// fast reply finds it); one that does not fit in a frame is answered here.
rt::Awaitable<void> send_to_worker(transport::StreamWriter writer, const Json& message, ShimContext& ctx) {
  std::string refused;
  try {
    co_await transport::write_message(writer, message);
  } catch (const transport::ProtocolError& e) {
    // Not sendable as one frame (too large once written as ASCII JSON):
    // the agent learns it, the connection is untouched.
    refused = e.what();
  }
  if (refused.empty()) co_return;
  detail::logger().warning(fmt::format("Cannot relay a message from stdin: {}", refused));
  Json answer = error_response(message.is_object() && message.contains("id") ? message["id"] : Json(nullptr),
                               transport::INVALID_REQUEST, "Invalid Request: " + refused);
  // Answered here: the worker owes nothing for it.
  if (std::optional<Json> owed = owed_answer_id(message)) ctx.forget_request(*owed);
  co_await ctx.stdout_lines->write_line(message_line(answer));
}

// Relays lines until the input ends. Returns normally when the input ended;
// throws what ends it otherwise.
rt::Awaitable<void> relay_stdin(transport::StreamWriter writer, ShimContext& ctx) {
  while (!ctx.send_again.empty()) {
    Json again = std::move(ctx.send_again.front());
    ctx.send_again.pop_front();
    co_await send_to_worker(writer, again, ctx);
  }
  if (ctx.held_request) {
    Json held = std::move(*ctx.held_request);
    ctx.held_request.reset();
    co_await send_to_worker(writer, held, ctx);
  }
  while (!ctx.is_shutting_down()) {
    std::optional<Json> message = co_await _next_agent_message(ctx);
    if (!message) {
      ctx.stdin_closed = true;
      co_return;
    }
    if (is_notification(*message) && (*message)["method"] == "notifications/cancelled") {
      // The worker answers nothing for a request it was told to cancel, but
      // its answer may already be on the way when the cancellation reaches it.
      const Json params = message->value("params", Json::object());
      if (params.is_object() && params.contains("requestId")) ctx.cancel_request(params["requestId"]);
    }
    ctx.track_request(*message);
    co_await send_to_worker(writer, *message, ctx);
  }
}

// Ends the sending direction once everything queued has left, so the worker
// reads the end of the stream after the last request.
rt::Awaitable<void> half_close(transport::StreamWriter writer) {
  if (writer.is_closing()) co_return;
  try {
    co_await writer.drain();
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    co_return;
  }
  ::shutdown(writer.native_handle(), SHUT_WR);
}

}  // namespace

rt::Awaitable<std::optional<Json>> _next_agent_message(ShimContext& ctx) {
  for (;;) {
    StdinLines::Line line = co_await ctx.stdin_lines->next();
    if (line.kind == StdinLines::Kind::kEnd) {
      detail::logger().info("stdin closed (EOF)");
      co_return std::nullopt;
    }
    if (line.kind == StdinLines::Kind::kTooLong) {
      detail::logger().warning(
          fmt::format("Skipping invalid JSON from stdin: a line longer than {} bytes", transport::MAX_MESSAGE_SIZE));
      co_await reply_parse_error(ctx, fmt::format("line longer than {} bytes", transport::MAX_MESSAGE_SIZE));
      continue;
    }
    if (kit::strip(line.text).empty()) {
      // Not a message at all; nothing to answer.
      detail::logger().debug("Skipping an empty line from stdin");
      continue;
    }
    if (!kit::is_valid_utf8(line.text)) {
      detail::logger().warning("Skipping invalid JSON from stdin: the line is not UTF-8");
      co_await reply_parse_error(ctx, "the line is not UTF-8 text");
      continue;
    }
    Json message;
    std::string parse_failure;
    try {
      message = kit::json_loads(line.text);
    } catch (const kit::JsonError& e) {
      parse_failure = e.what();
    }
    if (!parse_failure.empty()) {
      detail::logger().warning(fmt::format("Skipping invalid JSON from stdin: {}", parse_failure));
      co_await reply_parse_error(ctx, "invalid JSON");
      continue;
    }
    if (message.is_null()) {
      // A frame holding null is the end of the stream to the worker: it is
      // refused here, as any other value that is no request is refused there.
      detail::logger().warning("Refusing a message from stdin that is JSON null");
      co_await ctx.stdout_lines->write_line(
          message_line(error_response(nullptr, transport::INVALID_REQUEST, "Invalid Request")));
      continue;
    }
    if (std::optional<std::string> refused = transport::request_id_refusal(message)) {
      // Refused here as the worker would refuse it: the id has no exact
      // echo (or is null), and the shim's own answers (a pong, a failure)
      // would need one.
      detail::logger().warning("Refusing a message from stdin whose id cannot be echoed as sent");
      co_await ctx.stdout_lines->write_line(
          message_line(error_response(nullptr, transport::INVALID_REQUEST, *refused)));
      continue;
    }
    if (message.is_object() && message.value("method", Json(nullptr)) == "ping") {
      // MCP's liveness check is the shim's to answer (an empty result), with
      // or without a worker behind it; the worker's own "ping" answers the
      // shim's and the command line's probes.
      if (!is_notification(message)) {
        Json pong = Json::object();
        pong["jsonrpc"] = "2.0";
        pong["id"] = message["id"];
        pong["result"] = Json::object();
        co_await ctx.stdout_lines->write_line(message_line(pong));
      }
      continue;
    }
    co_return message;
  }
}

rt::Awaitable<bool> _await_next_request(ShimContext& ctx) {
  for (;;) {
    std::optional<Json> message = co_await _next_agent_message(ctx);
    if (!message) {
      ctx.stdin_closed = true;
      co_return false;
    }
    // Notifications refer to the connection that ended (or need no worker);
    // answers of the agent have nothing to go to.
    if (is_notification(*message) || is_response(*message)) {
      detail::logger().debug("Dropping a notification while no worker is connected");
      continue;
    }
    ctx.track_request(*message);
    ctx.held_request = std::move(*message);
    co_return true;
  }
}

rt::Awaitable<void> _forward_stdin_to_socket(transport::StreamWriter writer, ShimContext& ctx) {
  bool cancelled = false;
  std::optional<std::string> send_failure;
  try {
    co_await relay_stdin(writer, ctx);
  } catch (const transport::ConnectionError& e) {
    detail::logger().error(fmt::format("stdin forward error (connection): {}", e.what()));
    send_failure = e.what();
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) {
      detail::logger().debug("stdin forward cancelled");
      cancelled = true;
    } else if (dynamic_cast<const std::system_error*>(&e) != nullptr) {
      detail::logger().error(fmt::format("stdin forward error (connection): {}", e.what()));
    } else if (!ctx.is_shutting_down()) {
      detail::logger().error(fmt::format("stdin forward error: {}", e.what()));
    }
  }
  if (cancelled) co_return;
  if (send_failure) {
    // The worker's side went away while the agent's message was on its way
    // (a restart or a stop closes it, its goodbye maybe still unread): a lost
    // connection, as a ping that cannot be sent is, and the session goes on.
    throw transport::ConnectionLostError("Failed to send to the worker: " + *send_failure);
  }
  co_await half_close(writer);
  if (ctx.stdin_closed && ctx.requests_in_flight() > 0) {
    // The agent is gone, but it may still read: its last requests get their
    // replies (the socket relay writes them) before the shim ends.
    detail::logger().info(fmt::format("Waiting for {} reply(ies) still in flight", ctx.requests_in_flight()));
    try {
      co_await rt::wait_for(ctx.wait_requests_settled(), seconds(ctx.timings.eof_drain_timeout));
    } catch (const rt::TimeoutError&) {
      detail::logger().warning("Replies still in flight did not arrive in time");
    }
  }
}

// ---- socket to standard output -------------------------------------------------------------------

namespace {

enum class Ending { kReturn, kLost };

rt::Awaitable<void> handle_internal(const Json& message, transport::StreamWriter writer, ShimContext& ctx,
                                    bool& goodbye) {
  if (transport::is_ping_message(message)) {
    std::optional<Json> id = transport::get_ping_id(message);
    if (!id || transport::_is_empty(*id)) id = Json("unknown");
    ctx.metrics.record_ping_received();
    if (!ctx.metrics.can_send_pong()) {
      detail::logger().debug("Rate limiting pong response");
      co_return;
    }
    std::string failure;
    try {
      co_await transport::write_message(writer,
                                        transport::create_pong_message(*id, transport::get_ping_timestamp(message)));
      ctx.metrics.record_pong_sent();
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      failure = e.what();
    }
    if (!failure.empty()) detail::logger().warning(fmt::format("Failed to send pong: {}", failure));
  } else if (transport::is_pong_message(message)) {
    std::optional<Json> id = transport::get_ping_id(message);
    if (!id || transport::_is_empty(*id)) co_return;
    const std::string text = id->is_string() ? id->get<std::string>() : kit::json_dumps(*id);
    ctx.record_pong_received(text);
    detail::logger().debug(fmt::format("Received pong (id={}, latency={:.1f}ms)", text, ctx.metrics.avg_latency_ms));
  } else if (transport::is_goodbye_message(message)) {
    ctx.metrics.record_goodbye_received();
    detail::logger().info(fmt::format("Received goodbye from peer: {}", transport::get_goodbye_reason(message)));
    // A stop on purpose: the next connection waits for the agent to ask,
    // unless the worker restarts and what it left goes again.
    ctx.worker_goodbye = true;
    ctx.worker_restarting = transport::get_goodbye_reason(message) == transport::RESTART_GOODBYE_REASON;
    goodbye = true;
  }
}

rt::Awaitable<Ending> relay_socket(transport::StreamReader reader, transport::StreamWriter writer, ShimContext& ctx,
                                   std::string& lost_reason) {
  while (!ctx.is_shutting_down()) {
    std::optional<Json> message;
    std::optional<std::string> read_failure;
    bool lost = false;
    try {
      message = co_await transport::read_message(reader, ctx.timings.read_timeout);
    } catch (const transport::ProtocolError& e) {
      if (ctx.is_shutting_down()) co_return Ending::kReturn;
      if (transport::is_timeout_error(e)) {
        // Only the keepalive judges a quiet connection lost.
        detail::logger().warning("Read timeout, connection may be lost");
        continue;
      }
      lost = is_truncation(e);
      read_failure = e.what();
    } catch (const transport::ConnectionError& e) {
      lost = true;
      read_failure = e.what();
    }
    if (read_failure) {
      if (lost) {
        lost_reason = *read_failure;
        co_return Ending::kLost;
      }
      detail::logger().error(fmt::format("socket forward error: {}", *read_failure));
      co_return Ending::kReturn;
    }
    if (!message) {
      detail::logger().info("Socket closed by peer");
      // After the agent's input ended, the worker closing its side is the
      // expected end. Otherwise the worker went away without a goodbye (a
      // killed daemon, a reset): the session goes on over a new connection.
      if (ctx.stdin_closed) co_return Ending::kReturn;
      lost_reason = "Connection closed by the worker without a goodbye";
      co_return Ending::kLost;
    }
    if (message->is_object() && transport::is_internal_message(*message)) {
      bool goodbye = false;
      co_await handle_internal(*message, writer, ctx, goodbye);
      if (goodbye) co_return Ending::kReturn;
      continue;
    }
    if (ctx.drop_cancelled_answer(*message)) {
      detail::logger().debug("Dropped the worker's answer to a request the agent cancelled");
      continue;
    }
    ctx.settle_request(*message);
    co_await ctx.stdout_lines->write_line(message_line(*message));
  }
  co_return Ending::kReturn;
}

}  // namespace

rt::Awaitable<void> _forward_socket_to_stdout(transport::StreamReader reader, transport::StreamWriter writer,
                                              ShimContext& ctx) {
  std::string lost_reason;
  Ending ending = Ending::kReturn;
  try {
    ending = co_await relay_socket(reader, writer, ctx, lost_reason);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) {
      detail::logger().debug("socket forward cancelled");
    } else if (dynamic_cast<const std::system_error*>(&e) != nullptr) {
      // Standard output failed: the agent is gone.
      detail::logger().error(fmt::format("socket forward error (connection): {}", e.what()));
    } else if (!ctx.is_shutting_down()) {
      detail::logger().error(fmt::format("socket forward error: {}", e.what()));
    }
    co_return;
  }
  if (ending == Ending::kLost) throw transport::ConnectionLostError(lost_reason);
}

// ---- keepalive and metrics -------------------------------------------------------------------------

rt::Awaitable<void> _keepalive_sender(transport::StreamWriter writer, ShimContext& ctx) {
  try {
    while (!ctx.is_shutting_down()) {
      co_await rt::sleep(seconds(ctx.timings.keepalive_interval));
      if (ctx.is_shutting_down()) break;
      // After the agent's input ended the sending side is closed; the
      // remaining replies need no pings.
      if (ctx.stdin_closed) continue;
      const double now = transport::monotonic();
      double last = ctx.get_last_pong_time();
      if (last == 0.0) last = ctx.metrics.connection_start_time;
      const double silence = now - last;
      if (silence > ctx.timings.keepalive_timeout) {
        detail::logger().error(fmt::format("Connection lost: no pong received for {:.1f}s (timeout: {:.1f}s)", silence,
                                   ctx.timings.keepalive_timeout));
        throw transport::ConnectionLostError(fmt::format("No pong received for {:.1f}s", silence));
      }
      Json ping = transport::create_ping_message();
      const std::optional<Json> id = transport::get_ping_id(ping);
      const std::string ping_id = id && id->is_string() ? id->get<std::string>() : std::string();
      std::string failure;
      std::exception_ptr cause;
      try {
        co_await transport::write_message(writer, std::move(ping));
      } catch (const transport::ConnectionError& e) {
        failure = e.what();
        cause = std::current_exception();
      }
      if (!failure.empty()) {
        detail::logger().error(fmt::format("Failed to send ping: {}", failure));
        throw transport::ConnectionLostError("Failed to send ping: " + failure, cause);
      }
      ctx.record_ping_sent(ping_id);
      detail::logger().debug(fmt::format("Sent ping (id={})", ping_id));
    }
  } catch (const transport::ConnectionLostError&) {
    throw;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) {
      detail::logger().debug("keepalive sender cancelled");
    } else if (!ctx.is_shutting_down()) {
      detail::logger().error(fmt::format("keepalive error: {}", e.what()));
    }
  }
}

rt::Awaitable<void> _answer_while_daemon_stopped(ShimContext& ctx) {
  DaemonStopWatch watch;
  for (;;) {
    if (ctx.requests_in_flight() == 0) {
      // Each wait is bounded on its own, from when a request is in flight.
      watch.reset();
      co_await ctx.wait_requests_pending();
    }
    if (const std::optional<int64_t> pid = watch.look()) {
      co_await ctx.give_up_requests_in_flight(DaemonStoppedError(*pid).what());
      continue;
    }
    co_await rt::sleep(seconds(DAEMON_STOPPED_POLL));
  }
}

rt::Awaitable<void> _metrics_logger(ShimContext& ctx) {
  try {
    while (!ctx.is_shutting_down()) {
      co_await rt::sleep(seconds(ctx.timings.metrics_log_interval));
      if (ctx.is_shutting_down()) break;
      try {
        ctx.log_metrics();
      } catch (const std::exception& e) {
        detail::logger().debug(fmt::format("metrics logger error: {}", e.what()));
      }
    }
  } catch (const std::exception& e) {
    if (!rt::is_cancellation(e)) throw;
  }
}

rt::Awaitable<void> _send_goodbye(transport::StreamWriter writer, ShimContext& ctx, std::string reason) {
  if (writer.is_closing()) co_return;
  std::string failure;
  try {
    co_await transport::write_message(writer, transport::create_goodbye_message(reason));
    ctx.metrics.record_goodbye_sent();
    detail::logger().debug(fmt::format("Sent goodbye: {}", reason));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (!failure.empty()) detail::logger().debug(fmt::format("Failed to send goodbye (expected during shutdown): {}", failure));
}

}  // namespace zn::shim
