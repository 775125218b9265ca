// Chat reply parsing: a plain JSON body, a server-sent-event stream read line
// by line, the error a provider reports inside a stream, and token counts.
#include <chrono>

#include <fmt/format.h>

#include "engines/llm/llm.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"

namespace zn::llm {

namespace {

// An object member that may be absent, null or empty (an empty object then);
// present in another shape, the reply is malformed.
const kit::Json& object_member(const kit::Json& object, std::string_view name) {
  // The function returns a reference, so the fallback is static: a local object would be gone
  // before the caller reads it.
  static const kit::Json empty = kit::Json::object();
  const kit::Json* value = _member(object, name);
  // This test comes before the shape check, so a value that does not count as true passes as
  // absent whatever its type; only a truthy value of another type throws.
  if (!_truthy(value)) return empty;
  if (!value->is_object()) {
    throw LLMError(fmt::format("LLM response is malformed: '{}' is {}, not an object", name, kit::type_name(*value)));
  }
  return *value;
}

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Accepts null so that the result of _member can be tested directly, without a separate check for
// an absent member.
bool _truthy(const kit::Json* value) { return value != nullptr && kit::truthy(*value); }

// The pointer refers into `object` and is valid only while that object lives unchanged. Null means
// absent or not an object; a member whose value is JSON null still gives a non-null pointer, so
// callers test for that themselves.
const kit::Json* _member(const kit::Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool _is_retryable_status(int status) { return http::is_retryable_status(status); }

std::string _text_form(const kit::Json& value) { return kit::text_form(value); }

int64_t _as_int(const kit::Json& value, int64_t fallback) { return kit::json_to_int(value).value_or(fallback); }

// ---- plain reply ------------------------------------------------------------------------

LLMResult _parse_completion(const kit::Json& payload, const std::string& fallback_model) {
  // Has to come first: _member returns null for a non-object, which would then be reported as
  // missing 'choices'.
  if (!payload.is_object()) throw LLMError("LLM response is not a JSON object");
  const kit::Json* choices = _member(payload, "choices");
  // The read of element 0 below has no bounds check of its own; it relies on an empty list not
  // counting as true here.
  if (!_truthy(choices)) {
    const kit::Json* error = _member(payload, "error");
    throw LLMError("LLM response missing 'choices': " + _text_form(_truthy(error) ? *error : payload));
  }
  if (!choices->is_array()) {
    throw LLMError(fmt::format("LLM response is malformed: 'choices' is {}, not a list", kit::type_name(*choices)));
  }
  const kit::Json& first = (*choices)[0];
  if (!first.is_object()) {
    throw LLMError(fmt::format("LLM response is malformed: a choice is {}, not an object", kit::type_name(first)));
  }
  const kit::Json& message = object_member(first, "message");
  const kit::Json* content = _member(message, "content");
  std::string text;
  // Absent or null content is not an error: the text stays empty and the result carries an empty
  // answer.
  if (_truthy(content)) {
    if (!content->is_string()) {
      throw LLMError(fmt::format("LLM response content is {}, not text", kit::type_name(*content)));
    }
    text = content->get<std::string>();
  }

  LLMResult result;
  result.content = _strip_reasoning(text);
  const kit::Json& usage = object_member(payload, "usage");
  const kit::Json* model = _member(payload, "model");
  result.model = _truthy(model) ? _text_form(*model) : fallback_model;
  const kit::Json* prompt = _member(usage, "prompt_tokens");
  const kit::Json* completion = _member(usage, "completion_tokens");
  result.prompt_tokens = prompt ? _as_int(*prompt, 0) : 0;
  result.completion_tokens = completion ? _as_int(*completion, 0) : 0;
  const kit::Json* finish = _member(first, "finish_reason");
  // Only null is skipped here, whereas feed_line skips every finish reason that is not truthy.
  if (finish != nullptr && !finish->is_null()) result.finish_reason = _text_form(*finish);
  return result;
}

// ---- event stream -----------------------------------------------------------------------

std::optional<std::string> _stream_error_message(const kit::Json& chunk) {
  const kit::Json* error = _member(chunk, "error");
  if (!_truthy(error)) return std::nullopt;
  // An error object is reduced to its message when it has a truthy one, otherwise the whole object
  // is rendered; an error of another type, such as a bare string, is rendered as it is.
  if (error->is_object()) {
    const kit::Json* message = _member(*error, "message");
    return _text_form(_truthy(message) ? *message : *error);
  }
  return _text_form(*error);
}

SseAccumulator::SseAccumulator(std::string fallback_model, std::optional<double> timeout_s,
                               std::function<double()> monotonic)
    : monotonic_(monotonic ? std::move(monotonic) : std::function<double()>(steady_now)) {
  state_.model = std::move(fallback_model);
  // Reads the member clock, since the parameter has been moved from. An absent or zero timeout
  // means no deadline. With the clock at 100 and a timeout of 30 the deadline is 130: a line fed
  // at exactly 130 is still taken, one at 130.5 throws.
  if (timeout_s && *timeout_s != 0.0) deadline_ = monotonic_() + *timeout_s;
}

// Returns false only for the end marker; true asks for the next line, also when this one was
// ignored. Passing the deadline is the one case that throws here by design, and malformed chunks
// are skipped.
bool SseAccumulator::feed_line(std::string_view line) {
  // Every line counts, blank keep-alives included: a slow but steady stream
  // must not run past its deadline.
  if (deadline_ && monotonic_() > *deadline_) {
    // A time-out: a stream that took its whole time is not asked for again
    // (the time-out nested in it tells the retry loop so).
    try {
      // Thrown and caught at once because std::throw_with_nested attaches the exception being
      // handled at that moment.
      throw http::HttpError(http::ErrorKind::Timeout, "stream exceeded timeout before completing");
    } catch (const http::HttpError&) {
      std::throw_with_nested(LLMRetryableError("stream exceeded timeout before completing"));
    }
  }
  std::optional<std::string> data = http::sse_data(line);
  if (!data) return true;
  if (*data == http::SSE_DONE) return false;
  kit::Json chunk;
  try {
    chunk = kit::json_loads(*data);
  } catch (const kit::JsonError&) {
    return true;  // a data line that is not JSON carries nothing
  }
  if (!chunk.is_object()) return true;

  if (std::optional<std::string> error = _stream_error_message(chunk); error && !error->empty()) {
    // Recorded, not final: the stream may still finish normally.
    state_.error_msg = std::move(error);
    // Returning here means that model, choices and usage in an error chunk are not read. A later
    // error replaces an earlier one.
    return true;
  }
  if (const kit::Json* model = _member(chunk, "model"); _truthy(model)) state_.model = _text_form(*model);
  // Only the first choice is read, and a wrong shape is passed over, where _parse_completion would
  // throw.
  if (const kit::Json* choices = _member(chunk, "choices");
      choices != nullptr && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
    const kit::Json& first = (*choices)[0];
    const kit::Json* delta = _member(first, "delta");
    if (delta != nullptr && delta->is_object()) {
      if (const kit::Json* content = _member(*delta, "content"); _truthy(content)) {
        state_.parts.push_back(_text_form(*content));
      }
    }
    // Beyond being reported, a finish reason makes _build_stream_result accept a stream that had
    // an error or no content.
    if (const kit::Json* finish = _member(first, "finish_reason"); _truthy(finish)) {
      state_.finish_reason = _text_form(*finish);
    }
  }
  if (const kit::Json* usage = _member(chunk, "usage"); usage != nullptr && usage->is_object()) {
    // Counts are replaced, not summed: 5 followed by 12 gives 12, and a later value that cannot be
    // converted leaves 12 in place.
    if (const kit::Json* v = _member(*usage, "prompt_tokens")) state_.prompt_tokens = _as_int(*v, state_.prompt_tokens);
    if (const kit::Json* v = _member(*usage, "completion_tokens")) {
      state_.completion_tokens = _as_int(*v, state_.completion_tokens);
    }
  }
  return true;
}

LLMResult SseAccumulator::finish() { return _build_stream_result(state_); }

LLMResult _parse_sse_stream(const std::vector<std::string>& lines, const std::string& fallback_model,
                            std::optional<double> timeout_s, std::function<double()> monotonic) {
  SseAccumulator accumulator(fallback_model, timeout_s, std::move(monotonic));
  for (const std::string& line : lines) {
    // The end marker and running out of lines both lead to finish(), which judges the stream by
    // what was gathered.
    if (!accumulator.feed_line(line)) break;
  }
  return accumulator.finish();
}

LLMResult _build_stream_result(const StreamState& state) {
  std::string joined;
  // Parts are joined in order of arrival with no separator, so "<th" and "ink>a</think>b" become
  // one text from which only "b" remains.
  for (const std::string& part : state.parts) joined += part;
  // Reasoning is removed from the whole answer, so a tag split across chunks
  // is found like any other.
  std::string content = _strip_reasoning(joined);
  // Checked before the empty case so that the provider's own message is reported. Without a finish
  // reason, an error discards even the text already received.
  if (state.error_msg && !state.finish_reason) throw LLMRetryableError("stream error: " + *state.error_msg);
  // Tests the text after stripping, so a stream of reasoning alone counts as empty; with a finish
  // reason it is returned with empty content instead.
  if (content.empty() && !state.finish_reason) throw LLMRetryableError("empty stream (no content received)");
  LLMResult result;
  result.content = std::move(content);
  result.model = state.model;
  result.prompt_tokens = state.prompt_tokens;
  result.completion_tokens = state.completion_tokens;
  result.finish_reason = state.finish_reason;
  return result;
}

}  // namespace zn::llm
