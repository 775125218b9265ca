// The framed message protocol spoken on every socket connection of the system.
//
// Three layers, all in this module:
//   1. Frames: a 4-byte big-endian body length (1 .. 16777216) followed by one
//      JSON text. `encode_frame` is the one place that writes the format;
//      `read_message` / `write_message` move one message over a stream.
//   2. Keepalive: the transport's own notifications `internal.ping`,
//      `internal.pong` and `internal.goodbye`, and the per-connection
//      `KeepaliveMetrics`.
//   3. JSON-RPC 2.0: `FramedProtocol`, the message-level peer of one
//      connection (request ids, responses matched to waiting requests), the
//      error codes and `create_error_response`.
//
// This module moves and classifies messages; it never interprets a method.
// Threads: everything runs on the event loop that owns the connection; no
// operation takes a lock. Each connection end has its own FramedProtocol and
// its own KeepaliveMetrics.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kit/json.hpp"
#include "transport/stream.hpp"

namespace zn::transport {

using kit::Json;

// ---- Frames -----------------------------------------------------------------

inline constexpr const char* HEADER_FORMAT = ">I";      // one big-endian unsigned 32-bit length
inline constexpr size_t HEADER_SIZE = 4;                // bytes in the header
inline constexpr uint32_t MAX_MESSAGE_SIZE = 16777216;  // largest body, header not counted
inline constexpr double DEFAULT_READ_TIMEOUT = 60.0;    // seconds, per wait of read_message
static_assert(DEFAULT_WRITE_QUEUE_LIMIT >= 2 * (MAX_MESSAGE_SIZE + HEADER_SIZE),
              "a connection's write queue must hold the largest frames");

// The protocol layer's error: malformed frames, size violations, undecodable
// bodies, read time-outs, unserialisable messages, failed requests. The text
// is the whole message; `cause()` holds the underlying error where there is
// one (time-out, truncated body, UTF-8, JSON, serialisation).
class ProtocolError : public std::runtime_error {
 public:
  explicit ProtocolError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The remote end stopped answering keepalive pings. Raised by the code that
// runs a keepalive, never by this module.
class ConnectionLostError : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
};

// The frame of one message: header and body joined. The body is the message's
// JSON text on one line with ", " and ": " separators, members in their order,
// ASCII only (\uXXXX escapes), NaN/Infinity as bare words. Throws
// ProtocolError "Cannot serialize message: <detail>" or "Message too large:
// <n> bytes (max 16777216)".
std::string encode_frame(const Json& message);

// The body length a header announces, after the size rules: throws
// ProtocolError "Message too large: <n> bytes (max 16777216)" or "Empty
// message". `header` holds exactly HEADER_SIZE bytes.
uint32_t decode_frame_header(std::string_view header);

// The message a frame body holds: strict UTF-8, then JSON (any value; NaN and
// Infinity accepted; a byte-order mark refused). Absent for the literal null.
// Throws ProtocolError "Invalid UTF-8: <detail>" or "Invalid JSON: <detail>".
std::optional<Json> decode_frame_body(std::string_view body);

// True when `e` is a read time-out of read_message: callers tell time-outs
// from other protocol errors by the word "timeout" in the text.
bool is_timeout_error(const ProtocolError& e);

// The next message on the stream, or absent when the peer ended the stream
// cleanly at a frame boundary (or the frame held null). `timeout` bounds the
// wait for the header and then the wait for the body, each on its own; absent
// waits without limit. A header wait that times out consumes nothing: the
// bytes that arrived stay buffered for the next call. The body is read as it
// arrives, under the process-wide ReadLimits (stream.hpp): its wait is also
// bounded by the frame time limit, and a body that times out, or a frame
// that could never fit the cap on held bytes, drops the connection (logged;
// later reads fail with ConnectionError). Throws ProtocolError (texts above
// and "Incomplete header: ...", "Connection closed mid-message: ...", "Read
// timeout after <t>s waiting for message header|body"); stream failures
// (ConnectionError) and cancellation pass through.
//
// One reader per stream at a time: two interleaved reads would split frames.
asio::awaitable<std::optional<Json>> read_message(StreamReader reader,
                                                  std::optional<double> timeout = DEFAULT_READ_TIMEOUT);

// Writes `message` as one frame and waits until that frame has left for the
// socket. The whole frame is queued on the writer before the first suspension,
// so frames written by several tasks of one loop never interleave. Throws
// ProtocolError before anything is written when the message cannot be
// serialised or is too large; stream failures pass through as ConnectionError.
// The wait is bounded by the stream's write limits: a peer that reads nothing
// for the write time limit, or a queue past its byte limit, gives the
// connection up and fails the write with ConnectionError.
asio::awaitable<void> write_message(StreamWriter writer, Json message);

// ---- Keepalive ----------------------------------------------------------------

inline constexpr const char* PING_METHOD = "internal.ping";
inline constexpr const char* PONG_METHOD = "internal.pong";
inline constexpr const char* GOODBYE_METHOD = "internal.goodbye";
// The reason of the goodbye right behind the last answer of a worker that
// restarts at once: nothing else the client was waiting for has run (a
// session runs one request at a time, and a stopping worker starts none), and
// the next worker is on its way, so the client sends it all again there.
inline constexpr const char* RESTART_GOODBYE_REASON = "restart";
// The status of the daemon's answer to worker.start while it stops: no worker
// starts in a daemon on its way out; the client asks the next daemon.
inline constexpr const char* DAEMON_STOPPING_STATUS = "daemon_stopping";
inline constexpr double DEFAULT_PING_RATE_LIMIT = 0.1;          // seconds between two pongs
inline constexpr double LATENCY_WARNING_THRESHOLD_MS = 1000.0;  // average latency deemed high
inline constexpr double PACKET_LOSS_WARNING_THRESHOLD = 0.1;    // share of pings without pong

// The process's monotonic clock in seconds. Every keepalive time is a reading
// of it; it means nothing to another process.
double monotonic();

// Counts of one connection end's keepalive exchange and its round-trip
// latencies. A plain record owned by one connection; no synchronisation.
struct KeepaliveMetrics {
  static constexpr size_t LATENCY_WINDOW = 100;

  int64_t pings_sent = 0;
  int64_t pongs_received = 0;
  int64_t pongs_sent = 0;
  int64_t pings_received = 0;
  double last_ping_time = 0.0;   // 0.0 while no ping was sent
  double last_pong_time = 0.0;   // 0.0 while no pong came; users then measure from connection_start_time
  double avg_latency_ms = 0.0;   // mean of the window
  double max_latency_ms = 0.0;   // over the whole connection
  double min_latency_ms;         // smallest positive latency; +infinity until one
  double connection_start_time;  // monotonic() at creation
  int64_t goodbyes_sent = 0;
  int64_t goodbyes_received = 0;
  double last_pong_sent_time_ = 0.0;    // base of the pong rate limit
  std::deque<double> latency_samples_;  // the last LATENCY_WINDOW latencies, oldest first

  KeepaliveMetrics();

  void record_ping_sent(std::string_view ping_id);
  // `send_time`: monotonic time at which the answered ping was sent.
  void record_pong_received(std::string_view ping_id, double send_time);
  void record_ping_received();
  void record_pong_sent();
  // Whether a pong may go out now: at least `rate_limit` seconds since the last.
  bool can_send_pong(double rate_limit = DEFAULT_PING_RATE_LIMIT) const;
  void record_goodbye_sent();
  void record_goodbye_received();
  double get_uptime_seconds() const;
  // The ten-entry summary for logs (latencies to 2 places, uptime to 1).
  Json to_dict() const;
};

// 8 lower-case hex digits: the first group of a fresh random UUID.
std::string generate_ping_id();
// A ping; without an id a new one is drawn (a given id, even "", is kept).
Json create_ping_message(std::optional<std::string> ping_id = std::nullopt);
// A pong echoing `ping_id` and, when present, `ping_ts`.
Json create_pong_message(const Json& ping_id, const std::optional<Json>& ping_ts = std::nullopt);
Json create_goodbye_message(const std::string& reason = "shutdown");

// Closes a connection in order: queues the goodbye that create_goodbye_message
// builds (counted in `metrics` when given), then closes the writer and waits
// until the socket is closed (StreamWriter::close_and_wait: shielded, within
// the close time limit). A connection that already failed or is closing gets
// no goodbye. Never throws a connection error. After a cancellation it runs
// only as the clean-up of rt::with_cleanup.
asio::awaitable<void> close_in_order(StreamWriter writer, std::string reason = "shutdown",
                                     KeepaliveMetrics* metrics = nullptr);

// Predicates and getters over a message; each throws std::invalid_argument
// when the message is not a JSON object.
bool is_ping_message(const Json& message);
bool is_pong_message(const Json& message);
bool is_goodbye_message(const Json& message);
bool is_internal_message(const Json& message);
std::optional<Json> get_ping_id(const Json& message);
std::optional<Json> get_ping_timestamp(const Json& message);
std::string get_goodbye_reason(const Json& message);

// ---- JSON-RPC -------------------------------------------------------------------

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;
inline constexpr int INDEX_NOT_READY = -32000;
inline constexpr int FILE_PARSE_ERROR = -32001;
inline constexpr int DATABASE_ERROR = -32002;
inline constexpr int BRANCH_NOT_FOUND = -32003;
inline constexpr int INVALID_QUERY = -32004;

inline constexpr double REQUEST_TIMEOUT = 30.0;  // seconds a request waits for its response

// Empty in the protocol's sense: absent, null, false, 0, "", [] or {}.
bool _is_empty(const Json& value);

// Whether a request id can be echoed exactly as the client wrote it, which
// every server of the system requires of the ids it answers: a string, or an
// integer written without point or exponent that fits 64 bits. Refused (the
// request is answered with INVALID_ID_MESSAGE under a null id): fractions and
// exponents (1.0, 1e2, 0.5), integers beyond 64 bits and numbers beyond the
// double range (read as floats, so never echoed as written), NaN and
// Infinity, booleans, objects, arrays, and strings holding U+FFFD, which is
// what a lone surrogate escape reads as (a genuine U+FFFD is refused with
// it). -0 reads as the integer 0 and is answered under 0, the same number.
// Null is never echoable (see request_id_refusal).
bool is_echoable_id(const Json& id);
inline constexpr const char* INVALID_ID_MESSAGE = "Invalid Request: an id must be a string or a 64-bit integer";

// The one check of a message's id that every server of the system (worker
// sessions, the daemon's control socket, the shim, the standalone server)
// makes before the message runs: INVALID_ID_MESSAGE when the message is an
// object whose "id" has no exact echo, or whose "id" is null while it names
// a method (a request that no answer could reach: it is refused, not run as
// a notification, since a notification has no "id" at all). Absent for a
// message without "id", with an echoable one, for a response or error
// carrying a null id (never answered, so two peers cannot trade refusals),
// and for a value that is no object. The refusal goes out as INVALID_REQUEST
// under a null id.
std::optional<std::string> request_id_refusal(const Json& message);

// {"jsonrpc": "2.0", "id": request_id, "error": {"code", "message"[, "data"]}};
// "data" only when not empty. Nothing is validated.
Json create_error_response(const Json& request_id, int code, const std::string& message, const Json& data = nullptr);

// The message-level peer of one connection.
//
// States: open from construction until close(); after close every waiting
// request has ended as cancelled and sends fail with the stream's error.
// Responses reach waiting requests only through handle_response(), which the
// task that reads the connection must call for each message it receives.
//
// Threads: the owning loop only. Several tasks of that loop may use one
// instance at once (a reader, a keepalive, a notifier): next_id and
// handle_response never suspend, and write_message never interleaves frames.
// The instance must outlive every call on it.
class FramedProtocol {
 public:
  FramedProtocol(StreamReader reader, StreamWriter writer);
  ~FramedProtocol();
  FramedProtocol(const FramedProtocol&) = delete;
  FramedProtocol& operator=(const FramedProtocol&) = delete;

  // 1, 2, 3, ... per instance.
  int64_t next_id();

  // Sends a request and returns the response's "result" (null included).
  // Throws ProtocolError "RPC error: <message>" for an error response and
  // "Request timeout: <method>" when no response came within REQUEST_TIMEOUT
  // seconds after the write; a write failure passes through; close() ends the
  // wait as a cancellation.
  asio::awaitable<Json> send_request(std::string method, Json params = nullptr);
  asio::awaitable<void> send_notification(std::string method, Json params = nullptr);
  // Carries "error" when `error` is not empty, else "result".
  asio::awaitable<void> send_response(Json request_id, Json result = nullptr, Json error = nullptr);
  // read_message on this connection's reader.
  asio::awaitable<std::optional<Json>> receive(std::optional<double> timeout = DEFAULT_READ_TIMEOUT);
  // True when `message` answered one of this instance's waiting requests and
  // was handed to it. Never suspends.
  bool handle_response(const Json& message);
  // Closes the writer, waits until it has closed (StreamWriter::close_and_wait:
  // never an OS error, shielded, within the close time limit) and ends every
  // waiting request as cancelled. Sends no goodbye; leaves the reader alone.
  asio::awaitable<void> close();
  // close() after queueing a goodbye, as the free close_in_order does.
  asio::awaitable<void> close_in_order(std::string reason = "shutdown", KeepaliveMetrics* metrics = nullptr);
  // The last answer of a connection: the response (as send_response makes
  // it) and the goodbye queued together, so that nothing comes between them
  // on the wire and the peer reads the end right after its answer; then
  // close_in_order's close.
  asio::awaitable<void> send_last_response(Json request_id, Json result, std::string reason,
                                           KeepaliveMetrics* metrics = nullptr);

  size_t pending_count() const { return pending_.size(); }
  void set_request_timeout_for_testing(double seconds) { request_timeout_ = seconds; }

  // Fixed after construction; public so callers can write their own frames.
  StreamReader reader;
  StreamWriter writer;

 private:
  struct Waiter;

  void _end_waiting_requests();

  int64_t request_id_ = 0;
  std::map<int64_t, std::shared_ptr<Waiter>> pending_;
  double request_timeout_ = REQUEST_TIMEOUT;
  // Cleared by the destructor; lets a request frame destroyed later leave
  // `pending_` alone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zn::transport
