// The chat transport through an OpenAI client library.
//
// Such a library is an optional outside component, and none exists for this
// program's language: _installed_chat_library() answers none, so the chat
// call never chooses this transport and the HTTP transport carries every
// call. What a library transport must do (the request it hands over, how it
// reads replies and streams, how it sorts the library's failures) is written
// here against the small ChatLibrary interface, so that it is kept and tested.
#include <chrono>

#include <fmt/format.h>

#include "engines/llm/llm.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"

namespace zn {

namespace {

// Same logger name as the HTTP transport in llm.cpp, so the warnings of both transports land in
// one log channel.
log::Logger& llm_library_log() { return log::get_logger("zelto_norvak.engines.llm"); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

namespace llm {

ChatLibrary* _installed_chat_library() { return nullptr; }

// The chat call does not consult this answer: _chat_admitted asks _installed_chat_library() again
// for every attempt.
bool _openai_available() {
  // Tested on first use and never again while the process runs.
  static const bool present = _installed_chat_library() != nullptr;
  return present;
}

// Judges by the type name alone, never by the message: a ChatLibraryError named "APITimeoutError"
// becomes "apitimeouterror" and matches "timeout", while a plain std::runtime_error saying
// "connection lost" does not count.
bool _looks_retryable(const std::exception& failure) {
  const auto* library_failure = dynamic_cast<const ChatLibraryError*>(&failure);
  if (library_failure == nullptr) return false;
  const std::string name = kit::ascii_lower(library_failure->type_name());
  for (std::string_view marker : {"ratelimit", "timeout", "connection", "internalserver"}) {
    if (contains(name, marker)) return true;
  }
  return false;
}

// Pulls chunks until the stream ends. Text pieces are appended in order; model, finish reason and
// token counts are overwritten by later chunks that carry them.
LLMResult _accumulate_sdk_stream(ChatChunkStream& stream, const std::string& fallback_model,
                                 std::optional<double> timeout_s, std::function<double()> monotonic) {
  if (!monotonic) {
    monotonic = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  StreamState state;
  state.model = fallback_model;
  std::optional<double> deadline;
  // The clock starts before the first chunk is asked for. An absent or zero time-out means no
  // deadline.
  if (timeout_s && *timeout_s != 0.0) deadline = monotonic() + *timeout_s;
  while (std::optional<kit::Json> chunk = stream.next()) {
    // Tested once a chunk has arrived, before it is read. With a start of 100 and a time-out of
    // 60, a chunk at 160 is still taken and one at 160.5 ends the attempt.
    if (deadline && monotonic() > *deadline) throw LLMRetryableError("stream exceeded timeout before completing");
    if (const kit::Json* model = llm::_member(*chunk, "model"); llm::_truthy(model)) state.model = _text_form(*model);
    if (const kit::Json* choices = llm::_member(*chunk, "choices");
        choices != nullptr && choices->is_array() && !choices->empty()) {
      const kit::Json& first = (*choices)[0];
      if (const kit::Json* delta = llm::_member(first, "delta"); delta != nullptr && delta->is_object()) {
        if (const kit::Json* content = llm::_member(*delta, "content"); llm::_truthy(content)) {
          state.parts.push_back(_text_form(*content));
        }
      }
      if (const kit::Json* finish = llm::_member(first, "finish_reason"); llm::_truthy(finish)) {
        state.finish_reason = _text_form(*finish);
      }
    }
    // Read outside the choices block because the chunk that carries the usage may have an empty
    // choices list.
    if (const kit::Json* usage = llm::_member(*chunk, "usage"); usage != nullptr && usage->is_object()) {
      // The count so far is the fallback, so an unreadable value does not reset it to 0.
      if (const kit::Json* v = llm::_member(*usage, "prompt_tokens"))
        state.prompt_tokens = _as_int(*v, state.prompt_tokens);
      if (const kit::Json* v = llm::_member(*usage, "completion_tokens")) {
        state.completion_tokens = _as_int(*v, state.completion_tokens);
      }
    }
  }
  return _build_stream_result(state);
}

}  // namespace llm

// Calls itself at most twice, since each downgrade turns off the condition that led to it: JSON
// with streaming, then streaming alone, then neither, after which a further 400 becomes an
// LLMError.
LLMResult LLMClient::_chat_via_sdk(ChatLibrary& library, const kit::Json& messages, double temperature,
                                   int64_t max_tokens, bool response_json, std::optional<bool> stream) const {
  const bool streaming = stream.value_or(config_.stream);
  kit::Json arguments = kit::Json::object();
  arguments["model"] = config_.model;
  arguments["messages"] = messages;
  arguments["temperature"] = temperature;
  arguments["max_tokens"] = max_tokens;
  if (streaming) {
    arguments["stream"] = true;
    // OpenAI-style services leave token counts out of a stream unless asked for them.
    arguments["stream_options"] = {{"include_usage", true}};
  }
  if (response_json) arguments["response_format"] = {{"type", "json_object"}};

  try {
    // One client per call, closed on every way out; a stream is read whole
    // before its client goes.
    std::unique_ptr<ChatLibraryClient> client = library.open(
        {.base_url = config_.base_url, .api_key = config_.api_key, .timeout_s = config_.timeout_s, .max_retries = 0});
    if (streaming) {
      std::unique_ptr<ChatChunkStream> chunks = client->create_stream(arguments);
      return llm::_accumulate_sdk_stream(*chunks, config_.model, config_.timeout_s, [this] { return _now(); });
    }
    kit::Json reply = client->create(arguments);
    const kit::Json* choices = llm::_member(reply, "choices");
    // An empty list is not truthy either, so the first element read below exists.
    if (!llm::_truthy(choices) || !choices->is_array()) {
      throw LLMError("LLM SDK response missing 'choices': " + llm::_text_form(reply));
    }
    const kit::Json& first = (*choices)[0];
    const kit::Json* message = llm::_member(first, "message");
    // Not an LLMError, so it reaches the last handler, which wraps it with the "LLM SDK call
    // failed: " prefix.
    if (message == nullptr || message->is_null()) throw std::runtime_error("the reply's first choice has no message");
    LLMResult result;
    const kit::Json* content = llm::_member(*message, "content");
    // Null or absent content gives an empty answer, not a failure.
    result.content = llm::_strip_reasoning(llm::_truthy(content) ? llm::_text_form(*content) : std::string());
    const kit::Json* model = llm::_member(reply, "model");
    result.model = llm::_truthy(model) ? llm::_text_form(*model) : config_.model;
    if (const kit::Json* usage = llm::_member(reply, "usage"); usage != nullptr && usage->is_object()) {
      if (const kit::Json* v = llm::_member(*usage, "prompt_tokens")) result.prompt_tokens = llm::_as_int(*v, 0);
      if (const kit::Json* v = llm::_member(*usage, "completion_tokens"))
        result.completion_tokens = llm::_as_int(*v, 0);
    }
    // Only null counts as absent here, so an empty text is kept; the stream reader ignores one.
    if (const kit::Json* finish = llm::_member(first, "finish_reason"); finish != nullptr && !finish->is_null()) {
      result.finish_reason = llm::_text_form(*finish);
    }
    return result;
  } catch (const LLMRetryableError&) {
    // Must precede the std::exception handler, which would turn a passed stream deadline into a
    // final LLMError and hide it from the retry loop.
    throw;
  } catch (const LLMError&) {
    throw;
  } catch (const std::exception& failure) {
    const auto* library_failure = dynamic_cast<const ChatLibraryError*>(&failure);
    const std::optional<int> status = library_failure ? library_failure->status_code() : std::nullopt;
    // The name test also covers failures without an HTTP status, such as a lost connection.
    // LLMUnansweredError is the type by which _chat_admitted tells the gate that the service gave
    // no answer.
    if ((status && llm::_is_retryable_status(*status)) || llm::_looks_retryable(failure)) {
      std::throw_with_nested(LLMUnansweredError(failure.what()));
    }
    const std::string detail = kit::to_lower(failure.what());
    // Tested before streaming: a refusal that mentions both gives up JSON mode first and keeps the
    // stream.
    if (response_json && status == 400 && contains(detail, "response_format")) {
      llm_library_log().warning("provider rejected response_format; retrying without JSON mode");
      // Passes the resolved streaming value, because an absent one would fall back to
      // config_.stream and undo an earlier downgrade. The failed attempt's client is already
      // closed here.
      return _chat_via_sdk(library, messages, temperature, max_tokens, false, streaming);
    }
    if (streaming && status == 400 && contains(detail, "stream")) {
      llm_library_log().warning("provider rejected streaming; retrying without it");
      return _chat_via_sdk(library, messages, temperature, max_tokens, response_json, false);
    }
    std::throw_with_nested(LLMError(std::string("LLM SDK call failed: ") + failure.what()));
  }
}

}  // namespace zn
