// The decision client's wire layer: one exchange with the decisions
// endpoint, the reply parser, and the retry loop around the exchange.
#include <fmt/format.h>

#include "engines/decision/decision.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"

namespace zn {

namespace {

log::Logger& decision_wire_log() { return log::get_logger("zelto_norvak.engines.decision"); }

// Characters of an error body or error message quoted in a message.
constexpr size_t kDetailChars = 500;
// The whole exchange is bounded at this many times the per-wait time-out:
// one limit for the reply head, one for the body, so a peer that trickles
// bytes cannot hold a pool thread.
constexpr double kTotalTimeoutFactor = 2.0;

}  // namespace

namespace decision {

// 529 is the overload answer some model services give besides the common
// transient statuses.
bool _is_retryable_status(int status) { return status == 529 || http::is_retryable_status(status); }

DecisionResult parse_decision_response(const kit::Json& payload, const std::string& fallback_model) {
  if (!payload.is_object()) throw DecisionError("decision response is not a JSON object");
  if (payload.contains("error") && !payload.contains("answers")) {
    const kit::Json& error = payload["error"];
    std::string message;
    if (error.is_object()) {
      auto it = error.find("message");
      message = it == error.end() || it->is_null() ? std::string("None") : kit::text_form(*it);
    } else {
      message = kit::text_form(error);
    }
    throw DecisionError("decision API error: " + kit::cp_prefix(message, kDetailChars));
  }
  auto answers = payload.find("answers");
  if (answers == payload.end() || !answers->is_object()) throw DecisionError("decision response has no answers");

  static const kit::Json no_usage = kit::Json::object();
  auto usage_it = payload.find("usage");
  const kit::Json& usage = usage_it != payload.end() && kit::truthy(*usage_it) ? *usage_it : no_usage;
  if (!usage.is_object()) {
    throw DecisionError(fmt::format("decision response usage is {}, not an object", kit::type_name(usage)));
  }
  auto read = [&](const char* name) {
    auto it = usage.find(name);
    return it == usage.end() ? kit::Json() : *it;
  };

  DecisionResult result;
  result.answers = *answers;
  auto model = payload.find("model");
  result.model = model != payload.end() && kit::truthy(*model) ? kit::text_form(*model) : fallback_model;
  result.input_tokens = _as_int(read("input_tokens"));
  result.output_tokens = _as_int(read("output_tokens"));
  const kit::Json cost = read("cost");
  // A stated cost, zero included, is never replaced by the estimate; only
  // output tokens go unpriced.
  result.cost = cost.is_null() ? static_cast<double>(result.input_tokens) / 1000000.0 * PRICE_PER_MTOK_INPUT
                               : _as_float(cost, 0.0);
  result.cached = false;
  return result;
}

}  // namespace decision

DecisionResult DecisionClient::_post(const kit::Json& state, const kit::Json& questions) const {
  if (!(config_.timeout_s > 0)) {
    throw DecisionError(fmt::format("decision.timeout_s must be a positive number of seconds, got: {}",
                                    kit::float_repr(config_.timeout_s)));
  }
  kit::Json body = kit::Json::object();
  body["model"] = config_.model;
  body["state"] = state;
  body["questions"] = questions;
  kit::JsonStyle style;
  style.ensure_ascii = false;  // source text travels as itself, not as escapes

  http::Request request;
  request.method = "POST";
  request.url = config_.base_url;  // exactly as configured
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + config_.api_key.value_or("")}};
  request.body = kit::json_dumps(body, style);
  request.timeout_s = config_.timeout_s;
  request.total_timeout_s = config_.timeout_s * kTotalTimeoutFactor;
  request.cancel = options_.cancel;
  request.ca_file_for_testing = options_.ca_file_for_testing;
  // A request that hears nothing makes the service suspect (the gate holds
  // the calls that come meanwhile); the first byte of a reply clears that,
  // and so does the call's outcome (decide).
  ServiceGate& gate = _gate();
  gate.call_began();
  request.on_reply_start = [&gate] { gate.call_heard(); };

  // No reply at all is a network failure; a reply whose body broke off is
  // not retried.
  const http::Response reply =
      http::send_to_service<DecisionRetryableError, DecisionError>(request, "decision", /*retry_broken_reply=*/false);

  if (!reply.ok()) {
    if (decision::_is_retryable_status(reply.status)) {
      throw DecisionRetryableError(fmt::format("HTTP {}", reply.status));
    }
    const std::string detail = kit::cp_prefix(kit::decode_utf8_replace(reply.body), kDetailChars);
    throw DecisionError(fmt::format("decision HTTP {}: {}", reply.status, detail));
  }
  return decision::parse_decision_response(http::json_body(reply), config_.model);
}

DecisionResult DecisionClient::_post_with_retry(const kit::Json& state, const kit::Json& questions) const {
  return http::call_with_service_retries<DecisionRetryableError, DecisionError>(
      "decision", "decision.max_retries", config_.max_retries, options_.sleep, options_.cancel,
      [](const std::string& line) { decision_wire_log().warning(line); }, [&](int) { return _post(state, questions); });
}

}  // namespace zn
