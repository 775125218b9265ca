/*
 * Carries JSON messages over a byte stream as frames: a four-byte big-endian length, then the JSON
 * text in UTF-8. Incoming bytes pass through read_message, decode_frame_header and
 * decode_frame_body; outgoing messages pass through encode_frame and are queued whole on the
 * writer. On top of that sit builders and readers for ping, pong and goodbye messages, with
 * counters for them, and a JSON-RPC endpoint. The endpoint does no reading of its own accord:
 * send_request parks a waiter in pending_, and whoever calls receive must pass replies to
 * handle_response to wake it. Closing wakes the requests still waiting as cancelled.
 */
#include "transport/protocol.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>

#include "kit/digest.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"

namespace zn::transport {

namespace {

log::Logger& transport_protocol_log() {
  static log::Logger& l = log::get_logger("zelto_norvak.transport.protocol");
  return l;
}

std::string too_large_text(uint64_t size) {
  return fmt::format("Message too large: {} bytes (max {})", size, MAX_MESSAGE_SIZE);
}

// The decoder's account of the first ill-formed sequence, in the words of
// the conventional strict UTF-8 codec: the offending byte (or span of bytes)
// and why.
std::string utf8_error_detail(std::string_view s) {
  const size_t n = s.size();
  // Positions in the resulting text are zero-based byte offsets into the body, not character
  // counts.
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Number of continuation bytes the lead byte calls for. C0 and C1 match no branch, since they
    // could only begin overlong forms, and so count as invalid start bytes.
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // E0 followed by less than A0 would spell a code point below U+0800, which has a shorter
      // encoding; F0 below 90 is refused for the same reason.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      // F4 8F is the last prefix in range: F4 90 would already lie beyond U+10FFFF.
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid start byte", c, i);
    }
    size_t k = 1;  // bytes of the sequence that were valid so far
    const char* reason = nullptr;
    // The narrowed range lo to hi applies to the first continuation byte only; later ones may be
    // anything from 80 to BF. On a break, k is the number of bytes accepted, lead byte included.
    for (; k <= need; ++k) {
      if (i + k >= n) {
        reason = "unexpected end of data";
        break;
      }
      const unsigned char b = byte(i + k);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) {
        reason = "invalid continuation byte";
        break;
      }
    }
    if (reason == nullptr) {
      i += need + 1;
      continue;
    }
    // One accepted byte is named by value, several by their span. For "a" followed by E2 82 and
    // the end of data, i is 1 and k stops at 2, which gives "bytes in position 1-2: unexpected end
    // of data".
    if (k == 1) return fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}", c, i, reason);
    return fmt::format("'utf-8' codec can't decode bytes in position {}-{}: {}", i, i + k - 1, reason);
  }
  // Reached when this scan finds nothing ill-formed, so that the caller has a text in that case
  // too.
  return "invalid UTF-8";
}

// The text form of a JSON value as log lines and error texts show it: a
// string as itself, anything else in its literal form.
std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return kit::repr(value);
}

// Throws std::invalid_argument, not ProtocolError, so the is_..._message tests and the get_...
// readers built on it throw for an array or a bare value instead of answering false.
const Json& require_object(const Json& message) {
  if (!message.is_object()) throw std::invalid_argument("message is not a JSON object");
  return message;
}

// The message's "params", or an empty object when it has none.
Json params_of(const Json& message) {
  // The value is returned as a copy and may be of any JSON type; param_member checks that it is an
  // object.
  const Json& m = require_object(message);
  auto it = m.find("params");
  if (it == m.end()) return Json::object();
  return *it;
}

bool method_is(const Json& message, const char* method) {
  const Json& m = require_object(message);
  auto it = m.find("method");
  return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == method;
}

}  // namespace

// ---- Frames -----------------------------------------------------------------

std::string encode_frame(const Json& message) {
  // For a body of 300 bytes (hex 12C) the header is 00 00 01 2C. The length counts the body alone,
  // without the header.
  std::string body;
  try {
    body = kit::json_dumps(message);
  } catch (const std::exception& e) {
    throw ProtocolError(fmt::format("Cannot serialize message: {}", e.what()), std::current_exception());
  }
  // Tested on the full size, before it is narrowed to the 32 bits of the header.
  if (body.size() > MAX_MESSAGE_SIZE) throw ProtocolError(too_large_text(body.size()));
  const auto len = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(HEADER_SIZE + body.size());
  frame.push_back(static_cast<char>((len >> 24) & 0xFF));
  frame.push_back(static_cast<char>((len >> 16) & 0xFF));
  frame.push_back(static_cast<char>((len >> 8) & 0xFF));
  frame.push_back(static_cast<char>(len & 0xFF));
  frame += body;
  return frame;
}

// The caller must pass at least four bytes; the length of the view is not checked here. 00 00 01
// 2C gives 300.
uint32_t decode_frame_header(std::string_view header) {
  // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended and
  // spilling ones into the higher bytes.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(header[k])); };
  const uint32_t length = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  if (length > MAX_MESSAGE_SIZE) throw ProtocolError(too_large_text(length));
  // No JSON text is empty, so a zero length cannot announce a message.
  if (length == 0) throw ProtocolError("Empty message");
  return length;
}

std::optional<Json> decode_frame_body(std::string_view body) {
  // Decoding comes before parsing: a body that is neither UTF-8 nor JSON is
  // reported as a UTF-8 fault.
  if (!kit::is_valid_utf8(body)) {
    const std::string detail = utf8_error_detail(body);
    throw ProtocolError("Invalid UTF-8: " + detail, std::make_exception_ptr(std::invalid_argument(detail)));
  }
  Json value;
  try {
    value = kit::json_loads(body);
  } catch (const std::exception& e) {
    throw ProtocolError(fmt::format("Invalid JSON: {}", e.what()), std::current_exception());
  }
  // A body holding just null gives nullopt, the same answer read_message gives when the peer has
  // closed.
  if (value.is_null()) return std::nullopt;
  return value;
}

// Time-outs are told apart by their text, so the word "timeout" in the errors of timed_fill and
// send_request has to stay. Letter case does not matter.
bool is_timeout_error(const ProtocolError& e) {
  return kit::ascii_lower(e.what()).find("timeout") != std::string::npos;
}

namespace {

// Waits until `n` bytes are buffered or the stream ended, bounded by
// `timeout` when given. A time-out consumes nothing.
asio::awaitable<void> timed_fill(StreamReader reader, size_t n, std::optional<double> timeout, const char* what) {
  // Bytes already there need no wait (and no timer): the common case when
  // frames arrive back to back.
  if (reader.ready(n)) co_return;
  // Without a limit the wait lasts until the bytes arrive or the stream ends.
  if (!timeout) {
    co_await reader.fill(n);
    co_return;
  }
  try {
    // A stream that ends early is no error here: the wait simply returns, and read_message
    // compares buffered() with what it asked for.
    co_await rt::wait_for(reader.fill(n), detail::seconds_to_duration(*timeout));
  } catch (const rt::TimeoutError&) {
    throw ProtocolError(fmt::format("Read timeout after {}s waiting for message {}", kit::float_repr(*timeout), what),
                        std::current_exception());
  }
}

}  // namespace

// Returns nullopt at a clean end of stream and throws ProtocolError for a time-out or a malformed
// frame. A time-out on the header leaves the stream untouched, so the call can be repeated; one on
// the body drops the connection.
asio::awaitable<std::optional<Json>> read_message(StreamReader reader, std::optional<double> timeout) {
  co_await timed_fill(reader, HEADER_SIZE, timeout, "header");
  const size_t have = reader.buffered();
  if (have == 0) co_return std::nullopt;  // the peer closed at a frame boundary
  // The stream ended inside the header. The stray bytes are consumed, so a further call finds an
  // empty buffer.
  if (have < HEADER_SIZE) {
    reader.consume(have);
    throw ProtocolError(fmt::format("Incomplete header: got {} bytes, expected {}", have, HEADER_SIZE));
  }
  const std::string header = reader.consume(HEADER_SIZE);
  const uint32_t length = decode_frame_header(header);

  // The body arrives under the process-wide read limits: a frame that could
  // never fit the bytes held for unfinished frames, or that does not arrive
  // within the frame time limit, is dropped with its connection (the stream
  // is past a frame boundary then, so nothing later on it could be read).
  const ReadLimits limits = read_limits();
  // Tested before waiting for the body, so an oversized frame costs no buffering.
  if (length > limits.held_bytes_cap) {
    reader.drop(fmt::format("a frame of {} bytes is larger than the {} bytes held for unfinished frames", length,
                            limits.held_bytes_cap));
    throw ProtocolError(fmt::format("Message too large: {} bytes (max {})", length, limits.held_bytes_cap));
  }
  // The smaller limit wins: with a frame limit of 10 s, a timeout of 30 gives 10, a timeout of 5
  // gives 5 and none gives 10. The body's clock starts after the header, so the whole call may
  // last longer than the timeout passed in.
  const std::optional<double> body_timeout =
      timeout ? std::min(*timeout, limits.frame_timeout) : std::optional<double>(limits.frame_timeout);
  try {
    co_await timed_fill(reader, length, body_timeout, "body");
  } catch (const ProtocolError&) {
    // The count of arrived bytes is taken while the arguments are built, hence before drop runs.
    reader.drop(fmt::format("a frame of {} bytes was incomplete after {}s ({} bytes arrived)", length,
                            kit::float_repr(*body_timeout), reader.buffered()));
    throw;
  }
  // No time-out was thrown, yet bytes are missing: the stream ended inside the body.
  if (reader.buffered() < length) {
    const size_t got = reader.buffered();
    reader.consume(got);
    throw ProtocolError(fmt::format("Connection closed mid-message: got {} bytes, expected {}", got, length),
                        std::make_exception_ptr(std::runtime_error("incomplete read")));
  }
  // The whole body leaves the buffer before it is decoded, so after a body with bad UTF-8 or bad
  // JSON the stream stands at the start of the next frame.
  const std::string body = reader.consume(length);
  std::optional<Json> message = decode_frame_body(body);
  if (transport_protocol_log().enabled_for(log::DEBUG)) transport_protocol_log().debug(fmt::format("Received message: {} bytes", length));
  co_return message;
}

asio::awaitable<void> write_message(StreamWriter writer, Json message) {
  // Encoding errors are thrown here, before anything is queued, so a message that cannot be sent
  // leaves no partial frame behind.
  std::string frame = encode_frame(message);
  // Taken now because the frame is moved away in the next statement.
  const size_t body_size = frame.size() - HEADER_SIZE;
  // Queued whole before the first suspension: concurrent writers never
  // interleave their frames.
  writer.write(std::move(frame));
  co_await writer.drain();
  if (transport_protocol_log().enabled_for(log::DEBUG)) transport_protocol_log().debug(fmt::format("Sent message: {} bytes", body_size));
}

// ---- Keepalive ----------------------------------------------------------------

double monotonic() {
  // Seconds on the steady clock, which wall-clock changes do not affect. Its zero point is
  // arbitrary, so values are good for differences on one machine, not as dates.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The minimum starts at infinity so that the first positive latency replaces it.
KeepaliveMetrics::KeepaliveMetrics()
    : min_latency_ms(std::numeric_limits<double>::infinity()), connection_start_time(monotonic()) {}

void KeepaliveMetrics::record_ping_sent(std::string_view) {
  ++pings_sent;
  last_ping_time = monotonic();
}

// send_time must be a monotonic() value of this side, in seconds. Sent at 100.0 and answered at
// 100.25, a ping gives 250 ms. The average covers the last LATENCY_WINDOW samples, while minimum
// and maximum cover the whole connection.
void KeepaliveMetrics::record_pong_received(std::string_view, double send_time) {
  ++pongs_received;
  last_pong_time = monotonic();
  const double latency = (last_pong_time - send_time) * 1000.0;
  latency_samples_.push_back(latency);
  // Each call adds one sample, so removing one is enough to hold the window at its size.
  if (latency_samples_.size() > LATENCY_WINDOW) latency_samples_.pop_front();
  // Summed oldest first, afresh each time: the window is small.
  avg_latency_ms = std::accumulate(latency_samples_.begin(), latency_samples_.end(), 0.0) /
                   static_cast<double>(latency_samples_.size());
  max_latency_ms = std::max(max_latency_ms, latency);
  // A latency of zero, possible when the clock did not advance between two readings, does not
  // count as a minimum.
  if (latency > 0) min_latency_ms = std::min(min_latency_ms, latency);
}

void KeepaliveMetrics::record_ping_received() { ++pings_received; }

void KeepaliveMetrics::record_pong_sent() {
  ++pongs_sent;
  last_pong_sent_time_ = monotonic();
}

bool KeepaliveMetrics::can_send_pong(double rate_limit) const {
  // Only asks and records nothing: the interval restarts when record_pong_sent is called. With a
  // limit of 1.0 and the last pong at 10.0, a pong at 10.9 is refused and one at 11.0 allowed.
  return monotonic() - last_pong_sent_time_ >= rate_limit;
}

void KeepaliveMetrics::record_goodbye_sent() { ++goodbyes_sent; }

void KeepaliveMetrics::record_goodbye_received() { ++goodbyes_received; }

double KeepaliveMetrics::get_uptime_seconds() const { return monotonic() - connection_start_time; }

Json KeepaliveMetrics::to_dict() const {
  Json out = Json::object();
  out["pings_sent"] = pings_sent;
  out["pongs_received"] = pongs_received;
  out["pongs_sent"] = pongs_sent;
  out["pings_received"] = pings_received;
  out["avg_latency_ms"] = kit::round_half_even(avg_latency_ms, 2);
  out["max_latency_ms"] = kit::round_half_even(max_latency_ms, 2);
  // Still infinite means no positive latency was measured. JSON has no infinity, so 0 is reported.
  if (std::isinf(min_latency_ms))
    out["min_latency_ms"] = 0;
  else
    out["min_latency_ms"] = kit::round_half_even(min_latency_ms, 2);
  out["uptime_seconds"] = kit::round_half_even(get_uptime_seconds(), 1);
  out["goodbyes_sent"] = goodbyes_sent;
  out["goodbyes_received"] = goodbyes_received;
  return out;
}

// Eight characters keep the id short; uniqueness is likely, not guaranteed.
std::string generate_ping_id() { return kit::uuid4().substr(0, 8); }

Json create_ping_message(std::optional<std::string> ping_id) {
  Json params = Json::object();
  // An id passed in is used as it is, even an empty one; a new one is made only when none is
  // given.
  params["id"] = ping_id ? *ping_id : generate_ping_id();
  params["ts"] = monotonic();
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = PING_METHOD;
  message["params"] = std::move(params);
  return message;
}

Json create_pong_message(const Json& ping_id, const std::optional<Json>& ping_ts) {
  Json params = Json::object();
  params["id"] = ping_id;
  // Echoing the sender's own timestamp lets it compute the latency on its own clock; pong_ts comes
  // from this side's clock and cannot be compared with it.
  if (ping_ts) params["ping_ts"] = *ping_ts;
  params["pong_ts"] = monotonic();
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = PONG_METHOD;
  message["params"] = std::move(params);
  return message;
}

Json create_goodbye_message(const std::string& reason) {
  Json params = Json::object();
  params["reason"] = reason;
  params["ts"] = monotonic();
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = GOODBYE_METHOD;
  message["params"] = std::move(params);
  return message;
}

namespace {

// Queues a goodbye on a connection still open; nobody is told goodbye on one
// that failed or is closing.
void queue_goodbye(StreamWriter& writer, const std::string& reason, KeepaliveMetrics* metrics) {
  if (writer.is_closing()) return;
  try {
    // A connection that fails at this point is ignored and the goodbye not counted. Other errors,
    // such as a ProtocolError from encode_frame, reach the caller.
    writer.write(encode_frame(create_goodbye_message(reason)));
  } catch (const ConnectionError&) {
    return;
  }
  // Counts goodbyes queued, not goodbyes delivered.
  if (metrics != nullptr) metrics->record_goodbye_sent();
}

}  // namespace

// The goodbye is queued ahead of the close. metrics may be null and is not used after the close
// begins. Unlike the member of the same name, this one knows of no waiting requests and ends none.
asio::awaitable<void> close_in_order(StreamWriter writer, std::string reason, KeepaliveMetrics* metrics) {
  queue_goodbye(writer, reason, metrics);
  co_await writer.close_and_wait();
}

bool is_ping_message(const Json& message) { return method_is(message, PING_METHOD); }
bool is_pong_message(const Json& message) { return method_is(message, PONG_METHOD); }
bool is_goodbye_message(const Json& message) { return method_is(message, GOODBYE_METHOD); }

bool is_internal_message(const Json& message) {
  const Json& m = require_object(message);
  auto it = m.find("method");
  return it != m.end() && it->is_string() && kit::starts_with(it->get_ref<const std::string&>(), "internal.");
}

namespace {

// A member set to null counts as absent, and so does every member when "params" is not an object.
// The result is a copy, since params_of returns a temporary.
std::optional<Json> param_member(const Json& message, const char* name) {
  const Json params = params_of(message);
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(name);
  if (it == params.end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace

std::optional<Json> get_ping_id(const Json& message) { return param_member(message, "id"); }

std::optional<Json> get_ping_timestamp(const Json& message) { return param_member(message, "ts"); }

std::string get_goodbye_reason(const Json& message) {
  std::optional<Json> reason = param_member(message, "reason");
  if (!reason) return "unknown";
  return text_form(*reason);
}

// ---- JSON-RPC -------------------------------------------------------------------

bool _is_empty(const Json& value) {
  // Decides whether an optional part of a message is left out: null, false, zero, "", [] and {}
  // are empty, while [null] is not. An error response given 0 as its data therefore carries no
  // "data" member.
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

bool is_echoable_id(const Json& id) {
  // Floating-point numbers, booleans and null are not echoable.
  if (id.is_number_integer()) return true;  // signed or unsigned, within 64 bits
  if (!id.is_string()) return false;
  // The three bytes are U+FFFD, the character decoders put in place of text they could not read.
  // An id containing it may no longer equal what the peer sent.
  return id.get_ref<const std::string&>().find("\xEF\xBF\xBD") == std::string::npos;
}

// Returns the refusal text, or nullopt when the id is acceptable. A message without an id is a
// notification and passes.
std::optional<std::string> request_id_refusal(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  // A null id is accepted only without a "method", as in an error reply to a request whose id
  // could not be read. With a method, {"id": null, "method": "x"} is refused.
  if (id->is_null() && !message.contains("method")) return std::nullopt;
  if (is_echoable_id(*id)) return std::nullopt;
  return std::string(INVALID_ID_MESSAGE);
}

Json create_error_response(const Json& request_id, int code, const std::string& message, const Json& data) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  if (!_is_empty(data)) error["data"] = data;
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = request_id;
  response["error"] = std::move(error);
  return response;
}

// A one-shot completion slot: completed once with the whole response, or
// cancelled by close().
struct FramedProtocol::Waiter {
  // Set for completion and cancellation alike; the two fields below tell the woken request which
  // it was. Whichever comes first stands, as both setters check the other field.
  rt::Event event;
  std::optional<Json> response;
  bool cancelled = false;
};

FramedProtocol::FramedProtocol(StreamReader reader_in, StreamWriter writer_in)
    : reader(std::move(reader_in)), writer(std::move(writer_in)) {}

// Tells the clean-up in send_request, which shares the flag, that pending_ no longer exists.
FramedProtocol::~FramedProtocol() { *alive_ = false; }

int64_t FramedProtocol::next_id() { return ++request_id_; }

// Returns the "result" of the reply. Throws ProtocolError for a time-out or an error reply, and
// rt::Cancelled when the endpoint closes first. Another coroutine must be reading and calling
// handle_response meanwhile, or the wait can end only by time-out or close.
asio::awaitable<Json> FramedProtocol::send_request(std::string method, Json params) {
  const int64_t id = next_id();
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  if (!_is_empty(params)) request["params"] = std::move(params);

  // Registered before the write, so a response that arrives at once finds it.
  auto waiter = std::make_shared<Waiter>();
  // The map and this call share the waiter, so it outlives its removal from the map by
  // _end_waiting_requests.
  pending_[id] = waiter;
  // Removed whichever way the call ends, even when the frame is destroyed
  // suspended after the instance is gone (a loop torn down).
  struct Unregister {
    FramedProtocol* self;
    std::shared_ptr<bool> alive;
    int64_t id;
    ~Unregister() {
      if (*alive) self->pending_.erase(id);
    }
  } unregister{this, alive_, id};

  co_await write_message(writer, std::move(request));

  bool timed_out = false;
  try {
    // The limit starts once the write has drained; time spent writing is not counted.
    co_await rt::wait_for(waiter->event.wait(), detail::seconds_to_duration(request_timeout_));
  } catch (const rt::TimeoutError&) {
    timed_out = true;
  }
  // A reply that was stored just as the limit ran out still counts, so the time-out is reported
  // only when there is none.
  if (timed_out && !waiter->response) throw ProtocolError("Request timeout: " + method);
  if (waiter->cancelled || !waiter->response) throw rt::Cancelled();

  const Json& response = *waiter->response;
  if (response.is_object() && response.contains("error")) {
    // Indexing a const Json requires the key to exist, which the test above ensures.
    const Json& error = response["error"];
    std::string text = "Unknown error";
    if (error.is_object()) {
      // {"code": 5, "message": "no such tool"} becomes "RPC error: no such tool". An error that is
      // neither an object with a message nor a string keeps the default text.
      auto it = error.find("message");
      if (it != error.end()) text = text_form(*it);
    } else if (error.is_string()) {
      text = error.get<std::string>();
    }
    throw ProtocolError("RPC error: " + text);
  }
  if (response.is_object() && response.contains("result")) co_return response["result"];
  co_return Json(nullptr);
}

// Carries no id, so no reply can be matched to it and no waiter is registered; the call ends when
// the write has drained.
asio::awaitable<void> FramedProtocol::send_notification(std::string method, Json params) {
  Json notification = Json::object();
  notification["jsonrpc"] = "2.0";
  notification["method"] = method;
  if (!_is_empty(params)) notification["params"] = std::move(params);
  co_await write_message(writer, std::move(notification));
}

namespace {

Json response_of(Json request_id, Json result, Json error) {
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = std::move(request_id);
  // A response holds either member, never both. An empty error, {} included, means success, and a
  // null result is then still sent as "result": null.
  if (!_is_empty(error))
    response["error"] = std::move(error);
  else
    response["result"] = std::move(result);
  return response;
}

}  // namespace

asio::awaitable<void> FramedProtocol::send_response(Json request_id, Json result, Json error) {
  co_await write_message(writer, response_of(std::move(request_id), std::move(result), std::move(error)));
}

asio::awaitable<void> FramedProtocol::send_last_response(Json request_id, Json result, std::string reason,
                                                         KeepaliveMetrics* metrics) {
  // Both frames are queued before the first suspension.
  writer.write(encode_frame(response_of(std::move(request_id), std::move(result), nullptr)));
  // The member overload runs here, so requests of this side still waiting are cancelled too.
  co_await close_in_order(std::move(reason), metrics);
}

asio::awaitable<std::optional<Json>> FramedProtocol::receive(std::optional<double> timeout) {
  co_return co_await read_message(reader, timeout);
}

// True means the message was a reply to a request still registered and needs no further handling.
// False leaves it to the caller: a request, a notification or a reply nobody waits for.
bool FramedProtocol::handle_response(const Json& message) {
  if (!message.is_object()) return false;
  if (message.contains("method")) return false;
  if (!message.contains("result") && !message.contains("error")) return false;
  auto id_it = message.find("id");
  if (id_it == message.end() || id_it->is_null()) return false;
  const Json& id = *id_it;

  // Ids match by JSON value: a number only the equal number, never a text.
  std::optional<int64_t> key;
  if (id.is_number_integer()) {
    key = id.get<int64_t>();
  } else if (id.is_number_float()) {
    const double d = id.get<double>();
    // Some peers write whole numbers as floats: 7.0 finds request 7, while 7.5 finds none. The
    // bound lies just under 2^63, about 9.22e18, beyond which the cast would be undefined.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) key = static_cast<int64_t>(d);
  }
  auto it = key ? pending_.find(*key) : pending_.end();
  if (it == pending_.end()) {
    transport_protocol_log().warning(fmt::format("Received response for unknown request: {}", text_form(id)));
    return false;
  }
  Waiter& waiter = *it->second;
  // A second reply with the same id, arriving before the sender has resumed and removed its entry,
  // is dropped but still reported as handled. The first one stands.
  if (!waiter.response && !waiter.cancelled) {
    // Stored before the event is set, so the woken request finds it.
    waiter.response = message;
    waiter.event.set();
  }
  return true;
}

asio::awaitable<void> FramedProtocol::close() {
  // Shielded: a caller cancelled meanwhile still gets the socket closed and
  // the waiting requests ended before its cancellation lands.
  co_await writer.close_and_wait();
  _end_waiting_requests();
}

asio::awaitable<void> FramedProtocol::close_in_order(std::string reason, KeepaliveMetrics* metrics) {
  // Queued before close() starts, because queue_goodbye sends nothing on a writer that is already
  // closing.
  queue_goodbye(writer, reason, metrics);
  co_await close();
}

void FramedProtocol::_end_waiting_requests() {
  // Walks a local map, so a request that erases its own entry cannot disturb the loop. A second
  // call finds pending_ empty and does nothing.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, waiter] : pending) {
    // A request whose reply has arrived but which has not resumed yet keeps that reply instead of
    // being cancelled.
    if (!waiter->response && !waiter->cancelled) {
      waiter->cancelled = true;
      waiter->event.set();
    }
  }
}

}  // namespace zn::transport
