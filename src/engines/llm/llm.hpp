// The chat client: OpenAI-shaped chat completions from an OpenAI-compatible
// service (OpenAI, MiniMax, OpenRouter, a local server) or from GitHub
// Copilot, streamed or not, with retries, JSON mode, the downgrades a
// provider asks for, and reasoning blocks removed from every answer.
//
// Files of the module, one job each:
//   llm.cpp            the configuration and result records, the client, the
//                      chat call with its retry loop and its HTTP transports
//   parse.cpp          reply parsing: a plain JSON body, an event stream, the
//                      in-band stream error and the token-count coercion
//   reasoning.cpp      removal of <think> blocks, tags inside code left alone
//   library.cpp        the transport through an OpenAI client library, over
//                      the small ChatLibrary interface below; no such library
//                      exists for this program, so the presence test answers
//                      "absent" and the HTTP transport carries every call
//
// Contract:
//  1. A client is immutable after construction and holds no lock: several
//     threads may call chat() on one client at once. chat() blocks for whole
//     HTTP exchanges and back-off sleeps: never call it on an event-loop
//     thread (the HTTP layer refuses); run it through rt::run_blocking.
//  2. An unconfigured client is a normal state: is_configured() is false and
//     chat() refuses with LLMError before any request.
//  3. What reaches a caller of chat(): a result, or LLMError, with three
//     exceptions that pass unchanged: http::HttpError of kind Decode (a
//     success body that is not UTF-8 or not JSON), http::HttpError of kind
//     Cancelled (the client's cancel token ended the call), and
//     std::invalid_argument for a URL that does not parse.
//     LLMRetryableError never leaves the client: after the last attempt it
//     becomes an LLMError.
//  4. The API key lives only in the client's LLMConfig and is sent only in
//     the Authorization header of requests to the configured base URL; a
//     Copilot token only to the Copilot API. No log line or message holds
//     either (the HTTP layer never puts header values into its texts).
//  5. Every request is bounded: `timeout_s` on connecting and on each wait
//     for data (for a streamed reply no more than `silence_timeout_s`, 120 s:
//     a service that sends nothing is known long before the whole bound),
//     twice that on the whole exchange, the HTTP layer's cap on the reply
//     body and on one stream line; a streamed reply also has a wall-clock
//     deadline of `timeout_s` from its first line on. The tries of one call
//     together stay within the bound of one exchange, and a try that timed
//     out (its stream's deadline included) is not followed by another.
//  6. A service that failed as a whole (every try of a call ended so that
//     it did not answer: LLMUnansweredError) is not asked by every call:
//     the client's ServiceGate, shared by its copies (with_cancel), refuses
//     calls at once with LLMServiceDown until a pause has passed, then lets
//     one call check the service with one short try (`check_timeout_s`).
//     health() tells the state for the status report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engines/copilot.hpp"
#include "engines/http.hpp"
#include "engines/service_gate.hpp"
#include "kit/json.hpp"

namespace zn {

namespace config {
struct Config;
}

// The resolved settings of one chat client. Immutable by convention: the
// client keeps its own copy and never changes it.
struct LLMConfig {
  // Exactly "copilot" selects GitHub Copilot; any other value an
  // OpenAI-compatible API at base_url with api_key.
  std::string provider = "openai";
  // Root of the chat-completions endpoint ("/chat/completions" is appended);
  // empty means not set.
  std::string base_url{};
  // Sent with every request; empty means not set.
  std::string model{};
  std::optional<std::string> api_key{};
  // Seconds: each network wait of a request, and the wall-clock limit of one
  // streamed reply.
  double timeout_s = 60.0;
  // Retries after the first attempt.
  int64_t max_retries = 2;
  double temperature = 0.2;
  int64_t max_tokens = 1500;
  bool stream = true;

  bool operator==(const LLMConfig&) const = default;
};

// The outcome of one completion.
struct LLMResult {
  std::string content{};
  std::string model{};
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  std::optional<std::string> finish_reason{};

  int64_t total_tokens() const { return prompt_tokens + completion_tokens; }
  bool operator==(const LLMResult&) const = default;
};

// A completion that failed or was refused.
class LLMError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A call refused at once, without a request, because the service failed as
// a whole and is not due for its next check (contract, point 6).
class LLMServiceDown : public LLMError {
 public:
  using LLMError::LLMError;
};

// A transient failure worth another attempt: a retryable status, a network
// failure or time-out, a stream that reported an error, stayed empty or ran
// past its deadline. Deliberately not an LLMError: only the retry loop of
// chat() catches it.
class LLMRetryableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The transient failures that say the service does not answer at all: not
// reached, silent past the time-out, a reply broken off, a retryable status.
// A call whose every try ends so takes the service down (contract, point 6);
// a stream that stayed empty or reported an error came from a service that
// answers.
class LLMUnansweredError : public LLMRetryableError {
 public:
  using LLMRetryableError::LLMRetryableError;
};

// What a chat client takes besides its settings: the seams of its time and
// of its Copilot adapter.
struct LLMClientOptions {
  // Back-off sleeps between attempts; default: a real sleep, cut short by
  // `cancel`.
  http::SleepFn sleep;
  // Monotonic seconds for the stream deadline; default: the steady clock.
  std::function<double()> monotonic;
  // Ends a running request or back-off sleep from any thread.
  std::shared_ptr<http::CancelToken> cancel;
  // The Copilot adapter of a client of provider "copilot"; default:
  // make_copilot_adapter().
  std::function<std::shared_ptr<CopilotAdapter>()> copilot_factory;
  // PEM file of authorities to trust instead of the system's (tests with a
  // TLS stub). Verification stays on.
  std::string ca_file_for_testing;
  // Told on the calling thread when a chat() call starts its first attempt
  // and when it ends (`answered`: with a result), for a caller that bounds
  // how long it waits on the service. Either may be empty.
  std::function<void()> call_started;
  std::function<void(bool answered)> call_ended;
  // A service that failed as a whole is not asked for `recheck_first_s`;
  // then one call checks it with one try (each wait within
  // `check_timeout_s`, or `timeout_s` when that is shorter), and each check
  // that fails doubles the pause, up to `recheck_max_s`. `recheck_clock`:
  // monotonic seconds that time the pauses; default: the steady clock.
  double recheck_first_s = 15.0;
  double recheck_max_s = 300.0;
  double check_timeout_s = 10.0;
  std::function<double()> recheck_clock;
  // A streamed reply is a service that hangs when no byte of it arrives for
  // this long (before its first byte or between two), whatever `timeout_s`
  // allows the whole: a slow model that keeps sending still gets all of
  // that. A call that has heard nothing for `silent_after_s` makes the
  // service suspect: the status says so, and calls that arrive meanwhile
  // wait for its outcome instead of sending their own (ServiceGate).
  double silence_timeout_s = 120.0;
  double silent_after_s = 10.0;
  // Monotonic seconds that time the bound of one call's tries together;
  // default: the steady clock.
  std::function<double()> retry_clock;
};

// The optional arguments of chat(), given by name:
//   client.chat(messages, {.temperature = 0.0, .response_json = true});
struct ChatArgs {
  std::optional<double> temperature{};  // absent: LLMConfig::temperature
  std::optional<int64_t> max_tokens{};  // absent: LLMConfig::max_tokens
  bool response_json = false;           // ask for one JSON object as the answer
};

class ChatLibrary;

class LLMClient {
 public:
  // Raises std::invalid_argument "base_url must start with http:// or
  // https://, got: '<url>'" (query, fragment and user info left out) for a
  // non-empty base_url with another scheme. Sends nothing.
  explicit LLMClient(LLMConfig config, LLMClientOptions options = {});

  const LLMConfig& config() const { return config_; }
  // This client with `cancel` in place of its own token, and with the given
  // call hooks: a caller that must end its own calls (a build that gives up
  // on a failed service) without ending anyone else's. Shares the Copilot
  // adapter; sends nothing.
  LLMClient with_cancel(std::shared_ptr<http::CancelToken> cancel, std::function<void()> call_started = {},
                        std::function<void(bool)> call_ended = {}) const;
  const std::string& model() const { return config_.model; }
  // Whether a call can be made: for Copilot a model, an adapter and a GitHub
  // credential (asked afresh each time); else base_url, model and api_key.
  // Sends nothing.
  bool is_configured() const;

  // One chat completion. `messages` is a list of {"role", "content"}
  // objects, sent unchanged. See the contract for what it raises.
  LLMResult chat(const kit::Json& messages, const ChatArgs& args = {}) const;

  // The service as the status report shows it; sends nothing. Members:
  //   "service": who answers (the model and the endpoint);
  //   "host": the endpoint's host[:port];
  //   "state": "unknown" before any call ended, "ok" after a call that
  //            succeeded, "degraded" while it is down, after a call that
  //            failed, and while a call has heard nothing from it for
  //            `silent_after_s`;
  //   "error": the failure that took it down or of the last call, or
  //            "no reply to a call for N s";
  //   "silent_s": while a call has heard nothing for `silent_after_s`, the
  //            seconds it has waited;
  //   "next_check_in_s": only while down, the seconds until a call checks
  //            it again (0: the next call does, or one is under way).
  kit::Json health() const;

  // The transports: each sends one attempt of a chat call.
  LLMResult _chat_via_api(const kit::Json& messages, double temperature, int64_t max_tokens, bool response_json) const;
  LLMResult _chat_via_copilot(const kit::Json& messages, double temperature, int64_t max_tokens,
                              bool response_json) const;
  // One request to `url` (and at most two nested ones without JSON mode or
  // streaming when the provider refuses them); `stream` absent means
  // LLMConfig::stream. Raises LLMError, LLMRetryableError, or passes the
  // failures of the contract.
  LLMResult _chat_http(const std::string& url, const http::Headers& headers, const kit::Json& messages,
                       double temperature, int64_t max_tokens, bool response_json,
                       std::optional<bool> stream = std::nullopt) const;
  // One attempt through a chat library (library.cpp).
  LLMResult _chat_via_sdk(ChatLibrary& library, const kit::Json& messages, double temperature, int64_t max_tokens,
                          bool response_json, std::optional<bool> stream = std::nullopt) const;

 private:
  double _now() const;
  // The retry loop of one admitted call; `check`: the one try that tells
  // whether a service that was down is back.
  LLMResult _chat_admitted(const kit::Json& messages, double temperature, int64_t max_tokens, bool response_json,
                           bool check) const;

  // Fixed after construction.
  LLMConfig config_;
  LLMClientOptions options_;
  std::shared_ptr<CopilotAdapter> copilot_auth_;  // present exactly for provider "copilot" with an adapter
  // Whether the service answers: shared by the client's copies, which call
  // the same service. Guarded by its own lock.
  struct Outcomes;
  std::shared_ptr<Outcomes> outcomes_;
};

// A client from the `generation` section; the key from ZELTO_LLM_API_KEY
// (unset or empty: none), read now, for every provider but "copilot".
LLMClient build_llm_client_from_config(const config::Config& config, LLMClientOptions options = {});

// ---- reply parsing and reasoning removal (free functions of the module) ----------------

namespace llm {

// The statuses that count as transient.
bool _is_retryable_status(int status);

// A plain (non-streamed) reply body. Raises LLMError.
LLMResult _parse_completion(const kit::Json& payload, const std::string& fallback_model);

// The state of one stream accumulation, shared by both accumulators.
struct StreamState {
  std::vector<std::string> parts;
  std::string model;
  std::optional<std::string> finish_reason;
  std::optional<std::string> error_msg;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
};

// Reads a server-sent-event stream line by line as it arrives. The deadline
// (when timeout_s is given and not 0) runs from construction and is checked
// each time a line arrives, before anything else.
class SseAccumulator {
 public:
  SseAccumulator(std::string fallback_model, std::optional<double> timeout_s, std::function<double()> monotonic);
  // One received line, terminator included. False once "[DONE]" ended the
  // stream (later lines must not be fed). Raises LLMRetryableError when the
  // deadline has passed, http::HttpError Decode for a line that is not UTF-8.
  bool feed_line(std::string_view line);
  // The result of everything fed (_build_stream_result).
  LLMResult finish();

 private:
  StreamState state_;
  std::optional<double> deadline_;
  std::function<double()> monotonic_;
};

// The whole stream given as lines (each with its terminator).
LLMResult _parse_sse_stream(const std::vector<std::string>& lines, const std::string& fallback_model,
                            std::optional<double> timeout_s = std::nullopt, std::function<double()> monotonic = {});

// The terminal step of both accumulators. Raises LLMRetryableError for a
// recorded error or an empty answer without a finish reason.
LLMResult _build_stream_result(const StreamState& state);

// The error a provider reports inside a stream chunk, or absent.
std::optional<std::string> _stream_error_message(const kit::Json& chunk);

// A token count read leniently (kit::json_to_int); `fallback` where no whole
// number can be had, infinities and out-of-range values included.
int64_t _as_int(const kit::Json& value, int64_t fallback = 0);

// The text form of a value in messages and answers: a text as itself, any
// other value in its literal form.
std::string _text_form(const kit::Json& value);
// The member of an object (null members included), or nullptr when `object`
// is no object or lacks it.
const kit::Json* _member(const kit::Json& object, std::string_view name);
// Whether a reply member counts as given: absent, null, false, 0, "", [] and
// {} do not.
bool _truthy(const kit::Json* value);

inline constexpr std::string_view _THINK_OPEN = "<think>";
inline constexpr std::string_view _THINK_CLOSE = "</think>";

// The answer part of a completion: the text after the last closing tag, or
// (without one) before the first opening tag, trimmed; tags inside code
// spans (``` and ~~~ fences, `inline`) do not count.
std::string _strip_reasoning(std::string_view content);
// Byte offsets of the occurrences of `tag` (ASCII letters in any case)
// outside every code span, ascending.
std::vector<size_t> _tag_positions(std::string_view content, std::string_view tag);
// The code spans of `content` as half-open byte ranges, in order.
std::vector<std::pair<size_t, size_t>> _code_spans(std::string_view content);

}  // namespace llm

// ---- the client-library transport -------------------------------------------------------

// A failure raised by a chat library: its HTTP status when it carries one,
// the name of its type, its text.
class ChatLibraryError : public std::runtime_error {
 public:
  ChatLibraryError(std::string type_name, const std::string& message, std::optional<int> status_code = std::nullopt)
      : std::runtime_error(message), type_name_(std::move(type_name)), status_code_(status_code) {}
  const std::string& type_name() const { return type_name_; }
  std::optional<int> status_code() const { return status_code_; }

 private:
  std::string type_name_;
  std::optional<int> status_code_;
};

// The chunks of a streamed library reply, read one by one; absent at the end.
// Objects mirror the wire shape ({"model", "choices": [{"delta", ...}], ...}).
class ChatChunkStream {
 public:
  virtual ~ChatChunkStream() = default;
  virtual std::optional<kit::Json> next() = 0;
};

// One library client; destroying it closes it.
class ChatLibraryClient {
 public:
  virtual ~ChatLibraryClient() = default;
  // `arguments`: model, messages, temperature, max_tokens, and when asked
  // stream, stream_options and response_format. A non-streamed call returns
  // the reply object; a streamed one its chunks.
  virtual kit::Json create(const kit::Json& arguments) = 0;
  virtual std::unique_ptr<ChatChunkStream> create_stream(const kit::Json& arguments) = 0;
};

struct ChatLibrarySettings {
  std::string base_url{};
  std::optional<std::string> api_key{};
  double timeout_s = 60.0;
  int max_retries = 0;  // always 0: the chat call's retry loop is the only one
};

// An OpenAI client library as this program would use one.
class ChatLibrary {
 public:
  virtual ~ChatLibrary() = default;
  virtual std::unique_ptr<ChatLibraryClient> open(const ChatLibrarySettings& settings) = 0;
};

namespace llm {

// The installed OpenAI client library, or none. None exists for this
// program: always absent, and the HTTP transport carries every call.
ChatLibrary* _installed_chat_library();
// Whether a library is installed, tested once per process and remembered.
bool _openai_available();
// True when the failure's own type name (a ChatLibraryError's) holds
// "ratelimit", "timeout", "connection" or "internalserver" in any case.
bool _looks_retryable(const std::exception& failure);
// Reads a library stream into a result, with the deadline and terminal step
// of the event-stream reader. Raises LLMRetryableError.
LLMResult _accumulate_sdk_stream(ChatChunkStream& stream, const std::string& fallback_model,
                                 std::optional<double> timeout_s = std::nullopt,
                                 std::function<double()> monotonic = {});

}  // namespace llm

}  // namespace zn
