// The one HTTP(S) client of the model-service clients (embeddings, chat,
// decision model, Copilot sign-in): libcurl behind a small blocking API, with
// the retry loop, the line splitter and the server-sent-event reader they share.
//
// What every request gets, whoever builds it (a caller cannot turn these off):
//  1. Only http and https. Plain http only to a loopback host (127.0.0.0/8,
//     ::1, "localhost"), checked on the URL and again on the address actually
//     connected to, and never through a proxy: keys and source text never cross
//     a network in the clear.
//  2. TLS peer and host-name verification always on, TLS 1.2 or later.
//  3. Redirects are never followed. A 3xx comes back as the response, and
//     raise_for_status() reports it as ErrorKind::Redirect. An Authorization
//     header therefore reaches only the origin the caller named.
//  4. Bounds: `timeout_s` on connecting and on every wait for the network,
//     optionally `total_timeout_s` on the whole exchange, `max_body_bytes` on
//     the reply body (buffered or streamed) and a fixed cap on reply headers.
//  5. Header values never appear in logs or error texts (this module logs
//     nothing); URLs in error texts lose user info, query and fragment
//     (redact_url), where keys sometimes travel.
//  6. A CancelToken ends a transfer, or a back-off sleep, from any thread
//     within milliseconds, so a cancelled caller leaves no thread busy.
//
// Failures are HttpError with a kind (below); callers sort them into transient
// and final by their own rules. A reply with any status is a Response, not a
// failure: raise_for_status() turns a non-2xx into one.
//
// Threads: send() blocks the calling thread for the whole exchange and must not
// run on an event-loop thread (it raises std::logic_error there). Coroutines
// use send_async(), which runs send() on the loop's blocking pool and aborts it
// when the awaiting task is cancelled. CancelToken members may be called from
// any thread. Everything else is a pure function. Each request makes its own
// connection; nothing is shared or pooled between requests.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kit/json.hpp"
#include "runtime/sync.hpp"

namespace zn::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive look-up of the first header of that name.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The body cap when a request names none: 32 MiB.
inline constexpr size_t DEFAULT_MAX_BODY_BYTES = size_t{32} << 20;
// Cap on all reply header lines of one exchange together.
inline constexpr size_t MAX_HEADER_BYTES = size_t{256} << 10;

// Ends transfers and back-off sleeps that use it; one token may serve several
// requests in turn (a retry loop) or at once. Once cancelled it stays so.
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Any thread; idempotent. Running transfers end with ErrorKind::Cancelled,
  // later ones fail at once.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Blocks up to `seconds`; false when the token was (or gets) cancelled.
  bool sleep_for(double seconds);

  // For the transfer loop only: the libcurl multi handle to wake on cancel().
  void attach_for_transfer(void* multi);
  void detach_for_transfer(void* multi);

 private:
  std::atomic<bool> cancelled_{false};
  // Guards multis_; cv_ wakes sleepers.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<void*> multis_;
};

struct Response {
  int status = 0;
  Headers headers;   // in arrival order, names as received (of the final reply)
  std::string body;  // empty when a 2xx body was streamed to on_body
  bool stopped = false;

  bool ok() const { return status >= 200 && status < 300; }
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
  // The Content-Type value without parameters, lower case; "" when absent.
  std::string media_type() const;
};

struct Request {
  std::string method = "GET";  // GET, POST, or another method token
  std::string url;
  Headers headers;  // sent as given; names are tokens, values hold no line breaks
  std::string body;
  // Limit on connecting and on each wait for the network (no byte moved).
  double timeout_s = 30.0;
  // Limit on the whole exchange; 0 = none beyond timeout_s per wait.
  double total_timeout_s = 0.0;
  size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
  // When set, a 2xx body is handed over piece by piece as it arrives instead of
  // being kept in Response::body; returning false stops reading (the response
  // then has `stopped`). An exception thrown here ends the transfer and leaves
  // send() unchanged. Bodies of other statuses are still buffered.
  std::function<bool(std::string_view)> on_body;
  // With on_body: asked once, before the first piece of a 2xx body, with the
  // reply's status and headers; false keeps that body in Response::body as if
  // there were no on_body (a service that answers a request for a stream with
  // one JSON document). Unset: every 2xx body goes to on_body. An exception
  // thrown here ends the transfer like one of on_body.
  std::function<bool(const Response& head)> stream_when;
  std::shared_ptr<CancelToken> cancel;
  // Told once, on the transfer's thread, when the first byte of the reply
  // arrives (its status line): for a caller that tells a service that is
  // slow from one that sends nothing. What it throws is dropped.
  std::function<void()> on_reply_start;
  // PEM file of the certificate authorities to trust instead of the system's
  // (tests that run their own TLS server). Verification stays on.
  std::string ca_file_for_testing;
};

enum class ErrorKind {
  Status,     // a reply with a status outside 2xx and 3xx (raise_for_status)
  Redirect,   // a 3xx reply: redirects are not followed (raise_for_status)
  Timeout,    // connecting, a wait for data, or the whole exchange took too long
  Connect,    // the request could not be delivered: name look-up, refused or
              // reset connection, TLS set-up or verification, sending
  Receive,    // the reply broke off after the request went out: closed or
              // reset connection, truncated body, malformed reply
  TooLarge,   // the reply body or headers passed their cap
  Decode,     // the body is not valid UTF-8 or not valid JSON (json_body)
  Refused,    // this client refuses the request: scheme, plain http off loopback
  Cancelled,  // the CancelToken was cancelled
};

std::string_view kind_name(ErrorKind kind);

class HttpError : public std::runtime_error {
 public:
  HttpError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  // Status and Redirect errors carry the reply (its body within its cap).
  HttpError(ErrorKind kind, const std::string& message, Response response)
      : std::runtime_error(message), kind_(kind), response_(std::make_shared<Response>(std::move(response))) {}

  ErrorKind kind() const { return kind_; }
  // The reply's status for Status and Redirect errors, else 0.
  int status() const { return response_ ? response_->status : 0; }
  const Response* response() const { return response_.get(); }
  // For a failure during a transfer (Timeout, Receive, TooLarge, Cancelled):
  // the status of a reply whose head had arrived, else 0. Tells "no reply at
  // all" (the server closed without one) from "the body broke off".
  int status_seen() const { return response_ ? response_->status : status_seen_; }
  void set_status_seen(int status) { status_seen_ = status; }

 private:
  ErrorKind kind_;
  std::shared_ptr<const Response> response_;
  int status_seen_ = 0;
};

// True for an HttpError of kind Cancelled.
bool is_cancelled(const std::exception& error);
// True for an HttpError of kind Timeout, also one nested in `error` (a
// client's own error that wraps it).
bool is_timeout(const std::exception& error);

// Sends one request and returns the final reply, whatever its status. Raises
// HttpError (Timeout, Connect, Receive, TooLarge, Refused, Cancelled),
// std::invalid_argument for a malformed URL, method or header (never echoing a
// header value), and whatever on_body throws.
Response send(const Request& request);

// The checks send() makes of a URL before anything is sent, for callers that
// want to refuse a configuration early: std::invalid_argument when it does not
// parse, HttpError Refused for another scheme or plain http off loopback.
void check_url(const std::string& url);

// send() on the current loop's blocking pool. A cancellation of the awaiting
// task cancels the request's token (one is made when the request has none),
// so the pool thread is free again at once; the task then ends Cancelled.
rt::Awaitable<Response> send_async(Request request);

// Raises HttpError Status ("HTTP 503") for a status outside 2xx and 3xx, and
// Redirect ("HTTP 302: redirect to <url> not followed") for a 3xx.
void raise_for_status(const Response& response);

// The body decoded as strict UTF-8 and parsed as JSON; HttpError Decode
// otherwise.
kit::Json json_body(const Response& response);

// scheme://host[:port]/path of a URL: user info, query and fragment dropped.
// "<invalid URL>" when it does not parse.
std::string redact_url(std::string_view url);

// A configured URL as an error text may quote it: as written (it need not
// parse), less query, fragment and user info, where keys sometimes travel.
// The user info is found by the scanner's rule for URLs in text
// (find_url_user_info), the one rule for both.
std::string redact_url_text(std::string_view url);

// True for "localhost" (any letter case, optional final dot), an IPv4 literal
// in 127.0.0.0/8 and the IPv6 loopback ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);

// ---- retries ------------------------------------------------------------------

using SleepFn = std::function<void(double seconds)>;

struct RetryPolicy {
  int attempts = 3;        // tries in all; below 1 still makes one
  double backoff_s = 0.5;  // sleep after failure n (counted from 0): backoff_s * factor^n
  double factor = 2.0;
  // When true, an HTTP failure's Retry-After (seconds or an HTTP date)
  // lengthens the sleep, up to max_retry_after_s.
  bool honour_retry_after = false;
  double max_retry_after_s = 120.0;
  SleepFn sleep;                        // default: a real sleep, cut short by `cancel`
  std::function<double()> now;          // unix seconds, for dated Retry-After; default: the wall clock
  std::shared_ptr<CancelToken> cancel;  // a cancelled sleep raises HttpError Cancelled
  // The tries together are bounded too: no retry is made once this many
  // seconds have passed since the first try began (0: no bound), timed by
  // `monotonic` (default: the steady clock).
  double deadline_s = 0.0;
  std::function<double()> monotonic;
};

// Monotonic seconds as the policy tells them.
double retry_clock(const RetryPolicy& policy);

// The sleep before the retry that follows failure n.
double retry_delay(const RetryPolicy& policy, int n, const std::exception& failure);

// Seconds a reply's Retry-After asks for (0 for a date in the past); absent
// when the header is missing or unreadable.
std::optional<double> retry_after_s(const Response& response, double now_unix);

// Sleeps as the policy says (its injected sleep, or a real one on its token).
void retry_sleep(const RetryPolicy& policy, double seconds);

// Calls attempt(n) for n = 0, 1, ... until it returns. A failure is passed on
// unchanged when it is the last try or `transient` says no; otherwise
// on_retry(n, attempts, delay, failure) runs (the caller's warning) and the
// policy's sleep follows before the next try.
template <class F>
auto call_with_retries(const RetryPolicy& policy, F&& attempt,
                       const std::function<bool(const std::exception&)>& transient,
                       const std::function<void(int, int, double, const std::exception&)>& on_retry = {})
    -> decltype(attempt(0)) {
  const int attempts = policy.attempts < 1 ? 1 : policy.attempts;
  const double started = policy.deadline_s > 0 ? retry_clock(policy) : 0.0;
  for (int n = 0;; ++n) {
    try {
      return attempt(n);
    } catch (const std::exception& failure) {
      if (n + 1 >= attempts || !transient(failure)) throw;
      double delay = retry_delay(policy, n, failure);
      if (policy.deadline_s > 0 && retry_clock(policy) - started >= policy.deadline_s) throw;
      if (on_retry) on_retry(n, attempts, delay, failure);
      retry_sleep(policy, delay);
    }
  }
}

// The statuses at which a model service's later try may succeed: request
// time-out, conflict, rate limit, and the server errors 500, 502, 503, 504.
bool is_retryable_status(int status);

// The bound of a service call's tries together (RetryPolicy::deadline_s).
struct ServiceRetryBounds {
  double deadline_s = 0.0;
  std::function<double()> monotonic;
};

// The retry loop of the chat and decision clients: up to `max_retries` + 1
// tries, 1, 2, 4 ... seconds apart (`sleep` and `cancel` as in RetryPolicy),
// all within `bounds`. Only failures of type Retryable are tried again, and
// not a time-out among them (is_timeout): a service that let a whole
// time-out pass in silence is not waited for again at full length. When the
// tries end so, the call ends as Final("<what> call failed after N attempts:
// <failure>"), N the tries made, the Retryable nested in it. Fewer than one
// try is a failure of its own, Final("<what> call failed after N attempts:
// no attempt was made (<retries_key> is M)"). `warn` gets the line of each
// retry: "<what> call failed (attempt n/N): <failure>; retrying in S.Ss".
template <class Retryable, class Final, class F>
auto call_with_service_retries(std::string_view what, std::string_view retries_key, int64_t max_retries, SleepFn sleep,
                               std::shared_ptr<CancelToken> cancel, const std::function<void(const std::string&)>& warn,
                               F&& attempt, const ServiceRetryBounds& bounds = {}) -> decltype(attempt(0)) {
  const int64_t attempts = max_retries + 1;
  if (attempts < 1) {
    throw Final(fmt::format("{} call failed after {} attempts: no attempt was made ({} is {})", what, attempts,
                            retries_key, max_retries));
  }
  RetryPolicy policy;
  policy.attempts = static_cast<int>(std::min<int64_t>(attempts, INT_MAX));
  policy.backoff_s = 1.0;  // 1, 2, 4 ... seconds: 2 to the power of the attempt
  policy.factor = 2.0;
  policy.sleep = std::move(sleep);
  policy.cancel = std::move(cancel);
  policy.deadline_s = bounds.deadline_s;
  policy.monotonic = bounds.monotonic;
  auto transient = [](const std::exception& e) {
    return dynamic_cast<const Retryable*>(&e) != nullptr && !is_timeout(e);
  };
  auto on_retry = [&](int n, int total, double delay, const std::exception& e) {
    warn(fmt::format("{} call failed (attempt {}/{}): {}; retrying in {:.1f}s", what, n + 1, total, e.what(), delay));
  };
  int64_t made = 0;
  auto counted = [&](int n) {
    ++made;
    return attempt(n);
  };
  try {
    return call_with_retries(policy, counted, transient, on_retry);
  } catch (const Retryable& e) {
    std::throw_with_nested(Final(fmt::format("{} call failed after {} attempts: {}", what, made, e.what())));
  }
}

// One exchange of the chat and decision clients, its failures sorted by their
// rules: not delivered or not answered in time (Connect, Timeout) is
// Retryable("network error: ..."), and so is a reply that broke off (Receive)
// when `retry_broken_reply` says so or no reply head had arrived; else such a
// break is Final("<what> ..."). A refused request is Final("<what> request
// ..."), a reply over its cap Final("<what> reply too large: ..."); the
// HttpError is nested in each. Decode and Cancelled pass unchanged.
template <class Retryable, class Final>
Response send_to_service(const Request& request, std::string_view what, bool retry_broken_reply) {
  try {
    return send(request);
  } catch (const HttpError& e) {
    const std::string name(what);
    switch (e.kind()) {
      case ErrorKind::Connect:
      case ErrorKind::Timeout:
        std::throw_with_nested(Retryable(std::string("network error: ") + e.what()));
      case ErrorKind::Receive:
        if (retry_broken_reply || e.status_seen() == 0) {
          std::throw_with_nested(Retryable(std::string("network error: ") + e.what()));
        }
        std::throw_with_nested(Final(name + " " + e.what()));
      case ErrorKind::Refused:
        std::throw_with_nested(Final(name + " request " + e.what()));
      case ErrorKind::TooLarge:
        std::throw_with_nested(Final(name + " reply too large: " + e.what()));
      default:
        throw;
    }
  }
}

// ---- streamed bodies ------------------------------------------------------------

// Cuts a byte stream into lines at "\n", each handed over with its terminator;
// a line split across pieces (a UTF-8 character included) is joined first.
// A line longer than the cap raises HttpError TooLarge.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line_bytes = size_t{4} << 20) : max_line_bytes_(max_line_bytes) {}

  // on_line(std::string_view line) -> bool; false stops: the rest of this
  // piece is dropped and feed() returns false.
  template <class F>
  bool feed(std::string_view piece, F&& on_line) {
    while (!piece.empty()) {
      size_t nl = piece.find('\n');
      if (nl == std::string_view::npos) {
        append(piece);
        return true;
      }
      bool go_on;
      if (pending_.empty()) {
        go_on = on_line(piece.substr(0, nl + 1));
      } else {
        append(piece.substr(0, nl + 1));
        std::string line = std::move(pending_);
        pending_.clear();
        go_on = on_line(std::string_view(line));
      }
      if (!go_on) return false;
      piece.remove_prefix(nl + 1);
    }
    return true;
  }

  // Hands over the last line when the stream ended without a final "\n".
  template <class F>
  bool finish(F&& on_line) {
    if (pending_.empty()) return true;
    std::string line = std::move(pending_);
    pending_.clear();
    return on_line(std::string_view(line));
  }

 private:
  void append(std::string_view bytes);

  size_t max_line_bytes_;
  std::string pending_;
};

// The payload of a server-sent-event data line: the line decoded as strict
// UTF-8 (HttpError Decode otherwise), white space stripped at both ends; when
// it begins with "data:" (exactly so), the rest stripped again; else absent.
std::optional<std::string> sse_data(std::string_view line);
// The payload that ends an OpenAI-style event stream.
inline constexpr std::string_view SSE_DONE = "[DONE]";

}  // namespace zn::http
