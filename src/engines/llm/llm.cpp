// The chat client: construction, readiness, the chat call with its retry
// loop, and the two HTTP transports (API providers and Copilot).
#include "engines/llm/llm.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "config/config.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "security/scanner.hpp"

namespace zn {

namespace {

log::Logger& llm_log() { return log::get_logger("zelto_norvak.engines.llm"); }

constexpr const char* kNotConfigured =
    "LLM is not configured (need generation.base_url, generation.model, and the ZELTO_LLM_API_KEY environment "
    "variable).";
constexpr const char* kCopilotDefaultModel = "claude-opus-4.8";
// Bytes of an error reply quoted in a message, as characters.
constexpr size_t kDetailChars = 500;
// The whole exchange is bounded at this many times the per-wait time-out:
// the reply head may take one time-out, a streamed body another (its own
// deadline), so a well-behaved service never meets this bound, while a peer
// that trickles bytes cannot hold a thread for ever.
constexpr double kChatTotalTimeoutFactor = 2.0;

bool text_contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string endpoint(std::string_view base_url) {
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/chat/completions";
}

}  // namespace

// ---- construction and readiness ---------------------------------------------------------

// What the client's copies share of the service's state.
struct LLMClient::Outcomes {
  explicit Outcomes(const LLMClientOptions& options)
      : gate(ServiceGateOptions{options.recheck_first_s, options.recheck_max_s, options.recheck_clock,
                                options.silent_after_s}) {}
  ServiceGate gate;
  std::atomic<bool> any{false};  // some call ended with the service's answer or failure
};

LLMClient::LLMClient(LLMConfig config, LLMClientOptions options)
    : config_(std::move(config)), options_(std::move(options)), outcomes_(std::make_shared<Outcomes>(options_)) {
  const std::string& url = config_.base_url;
  if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://")) {
    throw std::invalid_argument("base_url must start with http:// or https://, got: " +
                                kit::repr_str(http::redact_url_text(url)));
  }
  if (config_.provider == "copilot") {
    copilot_auth_ = options_.copilot_factory ? options_.copilot_factory() : make_copilot_adapter();
  }
}

bool LLMClient::is_configured() const {
  if (config_.provider == "copilot") {
    return !config_.model.empty() && copilot_auth_ != nullptr && copilot_auth_->is_available();
  }
  return !config_.base_url.empty() && !config_.model.empty() && config_.api_key && !config_.api_key->empty();
}

LLMClient LLMClient::with_cancel(std::shared_ptr<http::CancelToken> cancel, std::function<void()> call_started,
                                 std::function<void(bool)> call_ended) const {
  LLMClient copy(*this);
  copy.options_.cancel = std::move(cancel);
  copy.options_.call_started = std::move(call_started);
  copy.options_.call_ended = std::move(call_ended);
  return copy;
}

double LLMClient::_now() const {
  if (options_.monotonic) return options_.monotonic();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

LLMClient build_llm_client_from_config(const config::Config& config, LLMClientOptions options) {
  const config::GenerationConfig& section = config.generation;
  LLMConfig out;
  out.provider = section.provider.value();
  out.timeout_s = section.timeout_s.value();
  out.max_retries = section.max_retries.value();
  out.temperature = section.temperature.value();
  out.max_tokens = section.max_output_tokens.value();
  out.stream = section.stream.value();
  if (out.provider == "copilot") {
    // The endpoint is the Copilot API whatever the section says, and no API
    // key is read: the adapter authorises every request.
    out.base_url = std::string(COPILOT_BASE);
    std::string model = section.model.value();
    out.model = model.empty() ? std::string(kCopilotDefaultModel) : model;
  } else {
    out.base_url = section.base_url.value();
    out.model = section.model.value();
    const char* key = std::getenv("ZELTO_LLM_API_KEY");
    if (key != nullptr && *key != '\0') out.api_key = std::string(key);
  }
  return LLMClient(std::move(out), std::move(options));
}

// ---- the chat call --------------------------------------------------------------------

LLMResult LLMClient::chat(const kit::Json& messages, const ChatArgs& args) const {
  if (!is_configured()) throw LLMError(kNotConfigured);
  const double temperature = args.temperature.value_or(config_.temperature);
  const int64_t max_tokens = args.max_tokens.value_or(config_.max_tokens);
  std::string refusal;
  const std::shared_ptr<http::CancelToken>& cancel = options_.cancel;
  const ServiceGate::Admission admission =
      outcomes_->gate.admit(refusal, [&cancel] { return cancel && cancel->cancelled(); });
  if (admission == ServiceGate::Admission::refuse) {
    if (cancel && cancel->cancelled()) throw http::HttpError(http::ErrorKind::Cancelled, "LLM call cancelled");
    throw LLMServiceDown("LLM service is down: " + refusal);
  }
  if (admission == ServiceGate::Admission::call) {
    return _chat_admitted(messages, temperature, max_tokens, args.response_json, false);
  }
  // The check: one try, each wait bounded by the check's time-out.
  LLMClient once(*this);
  once.config_.max_retries = 0;
  once.config_.timeout_s = std::min(config_.timeout_s, options_.check_timeout_s);
  return once._chat_admitted(messages, temperature, max_tokens, args.response_json, true);
}

LLMResult LLMClient::_chat_admitted(const kit::Json& messages, double temperature, int64_t max_tokens,
                                    bool response_json, bool check) const {
  // Prompts carry repository text and names (paths, symbols, page titles)
  // beyond what a prompt builder frames: whatever the caller put in them,
  // what goes to the service is redacted.
  kit::Json sent = messages;
  redact_secrets_in(sent);
  auto attempt = [&](int) -> LLMResult {
    const kit::Json& messages = sent;
    // The transport is chosen afresh for every attempt.
    if (config_.provider == "copilot") return _chat_via_copilot(messages, temperature, max_tokens, response_json);
    if (ChatLibrary* library = llm::_installed_chat_library()) {
      return _chat_via_sdk(*library, messages, temperature, max_tokens, response_json);
    }
    return _chat_via_api(messages, temperature, max_tokens, response_json);
  };
  if (options_.call_started) options_.call_started();
  // The end is told however the call ends.
  struct Ended {
    const std::function<void(bool)>& hook;
    bool answered = false;
    ~Ended() {
      if (hook) hook(answered);
    }
  } ended{options_.call_ended};
  ServiceGate& gate = outcomes_->gate;
  // The calls held behind this one while it hears nothing are let go once
  // its outcome is recorded, not before.
  const ServiceGate::CallOver over{&gate};
  http::ServiceRetryBounds bounds;
  bounds.deadline_s = config_.timeout_s * kChatTotalTimeoutFactor;
  bounds.monotonic = options_.retry_clock;
  LLMResult result;
  try {
    result = http::call_with_service_retries<LLMRetryableError, LLMError>(
        "LLM", "generation.max_retries", config_.max_retries, options_.sleep, options_.cancel,
        [](const std::string& line) { llm_log().warning(line); }, attempt, bounds);
  } catch (const LLMError& e) {
    outcomes_->any = true;
    // The service's failure as a whole: the last try, like every one
    // before it, found no answer.
    if (nests_failure<LLMUnansweredError>(e)) {
      gate.failed(e.what(), check);
    } else {
      // It answered: it is asked again, but its state says the call failed.
      gate.call_failed(e.what());
    }
    throw;
  } catch (const http::HttpError& e) {
    if (e.kind() == http::ErrorKind::Cancelled) {
      // A cancelled call says nothing of the service; a check is due again.
      if (check) gate.check_abandoned();
    } else {
      outcomes_->any = true;
      gate.call_failed(std::string("LLM reply could not be read: ") + e.what());
    }
    throw;
  } catch (...) {
    // Refused here (a URL that does not parse): nothing was learnt.
    if (check) gate.check_abandoned();
    throw;
  }
  outcomes_->any = true;
  gate.answered();
  ended.answered = true;
  return result;
}

kit::Json LLMClient::health() const {
  kit::Json out = kit::Json::object();
  if (config_.provider == "copilot") {
    out["service"] = "the Copilot chat model '" + config_.model + "'";
  } else {
    const std::string shown = http::redact_url(config_.base_url);
    out["service"] = "the chat model '" + config_.model + "' at " + shown;
    out["host"] = shown_url_host(shown);
  }
  outcomes_->gate.add_state_to(out, outcomes_->any);
  return out;
}

// ---- transports -----------------------------------------------------------------------

LLMResult LLMClient::_chat_via_api(const kit::Json& messages, double temperature, int64_t max_tokens,
                                   bool response_json) const {
  http::Headers headers = {{"Content-Type", "application/json"},
                           {"Authorization", "Bearer " + config_.api_key.value_or("")}};
  return _chat_http(endpoint(config_.base_url), headers, messages, temperature, max_tokens, response_json);
}

LLMResult LLMClient::_chat_via_copilot(const kit::Json& messages, double temperature, int64_t max_tokens,
                                       bool response_json) const {
  if (!copilot_auth_) throw LLMError("Copilot provider selected but the Copilot adapter is missing.");
  http::Headers headers;
  try {
    headers = copilot_auth_->chat_headers();
  } catch (const CopilotError& e) {
    std::throw_with_nested(LLMError(e.what()));
  }
  // Copilot tokens go to the adapter's Copilot API only, whatever base_url holds.
  return _chat_http(endpoint(copilot_auth_->api_base()), headers, messages, temperature, max_tokens, response_json);
}

LLMResult LLMClient::_chat_http(const std::string& url, const http::Headers& headers, const kit::Json& messages,
                                double temperature, int64_t max_tokens, bool response_json,
                                std::optional<bool> stream) const {
  const bool streaming = stream.value_or(config_.stream);
  if (!(config_.timeout_s > 0)) {
    throw LLMError(
        fmt::format("LLM time-out must be a positive number of seconds, got: {}", kit::float_repr(config_.timeout_s)));
  }

  kit::Json body = kit::Json::object();
  body["model"] = config_.model;
  body["messages"] = messages;
  body["temperature"] = temperature;
  body["max_tokens"] = max_tokens;
  if (streaming) {
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
  }
  if (response_json) body["response_format"] = {{"type", "json_object"}};

  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;  // a copy: the caller's map never gains "Accept"
  if (streaming) request.headers.emplace_back("Accept", "text/event-stream");
  request.body = kit::json_dumps(body);
  // A streamed reply begins at once and keeps coming: silence in it is a
  // service that hangs, told long before the whole bound. A reply that is
  // not streamed comes when the whole answer is ready.
  request.timeout_s = streaming && options_.silence_timeout_s > 0
                          ? std::min(config_.timeout_s, options_.silence_timeout_s)
                          : config_.timeout_s;
  request.total_timeout_s = config_.timeout_s * kChatTotalTimeoutFactor;
  request.cancel = options_.cancel;
  request.ca_file_for_testing = options_.ca_file_for_testing;
  // A streamed request that hears nothing makes the service suspect (the
  // gate holds the calls that come meanwhile); the first byte clears it,
  // and so does the call's outcome (_chat_admitted).
  ServiceGate& gate = outcomes_->gate;
  if (streaming) {
    gate.call_began();
    request.on_reply_start = [&gate] { gate.call_heard(); };
  }

  // A streamed reply is read as it arrives; a provider that answers the
  // stream request with a JSON body has that body buffered instead.
  auto is_event_stream = [](const http::Response& head) { return text_contains(head.media_type(), "event-stream"); };
  std::optional<llm::SseAccumulator> sse;
  http::LineSplitter lines;
  auto feed = [&](std::string_view line) { return sse->feed_line(line); };
  if (streaming) {
    sse.emplace(config_.model, config_.timeout_s, [this] { return _now(); });
    request.stream_when = is_event_stream;
    request.on_body = [&](std::string_view piece) { return lines.feed(piece, feed); };
  }

  // Not reached, not answered in time, or broken off: worth another try.
  const http::Response reply =
      http::send_to_service<LLMUnansweredError, LLMError>(request, "LLM", /*retry_broken_reply=*/true);

  if (reply.ok()) {
    if (streaming && is_event_stream(reply)) {
      if (!reply.stopped) lines.finish(feed);
      return sse->finish();
    }
    return llm::_parse_completion(http::json_body(reply), config_.model);
  }

  if (llm::_is_retryable_status(reply.status)) throw LLMUnansweredError(fmt::format("HTTP {}", reply.status));
  const std::string detail = kit::cp_prefix(kit::decode_utf8_replace(reply.body), kDetailChars);
  const std::string lowered = kit::to_lower(detail);
  if (response_json && reply.status == 400 && text_contains(lowered, "response_format")) {
    llm_log().warning("provider rejected response_format; retrying without JSON mode");
    return _chat_http(url, headers, messages, temperature, max_tokens, false, streaming);
  }
  if (streaming && reply.status == 400 && text_contains(lowered, "stream")) {
    llm_log().warning("provider rejected streaming; retrying without it");
    return _chat_http(url, headers, messages, temperature, max_tokens, response_json, false);
  }
  throw LLMError(fmt::format("LLM HTTP {}: {}", reply.status, detail));
}

}  // namespace zn
