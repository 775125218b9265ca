// The decision client: construction, readiness and feature switches, and
// decide() through the answer cache and the run budget.
#include "engines/decision/decision.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "kit/digest.hpp"
#include "kit/log.hpp"
#include "security/scanner.hpp"

namespace zn {

namespace {

log::Logger& decision_log() { return log::get_logger("zelto_norvak.engines.decision"); }

constexpr const char* kNotConfigured =
    "decision model is not configured (need decision.enabled, decision.base_url, decision.model and the "
    "ZELTO_DECISION_API_KEY environment variable)";

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// ---- construction and readiness ---------------------------------------------------------

struct DecisionClient::Outcomes {
  explicit Outcomes(const DecisionClientOptions& options)
      : gate(ServiceGateOptions{options.recheck_first_s, options.recheck_max_s, options.recheck_clock,
                                options.silent_after_s}) {}
  ServiceGate gate;
  std::atomic<bool> any{false};  // some call ended with the service's answer or failure
};

DecisionClient::DecisionClient(DecisionConfig config, std::shared_ptr<DecisionCache> cache,
                               DecisionClientOptions options)
    : config_(std::move(config)),
      cache_(std::move(cache)),
      options_(std::move(options)),
      outcomes_(std::make_shared<Outcomes>(options_)) {
  const std::string& url = config_.base_url;
  if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://")) {
    throw std::invalid_argument("decision.base_url must start with http:// or https://");
  }
}

bool DecisionClient::is_configured() const {
  return config_.enabled && !config_.base_url.empty() && !config_.model.empty() && present(config_.api_key);
}

bool DecisionClient::feature_enabled(std::string_view name) const {
  if (!is_configured()) return false;
  const DecisionConfig& c = config_;
  if (name == "enabled") return c.enabled;
  if (name == "base_url") return !c.base_url.empty();
  if (name == "model") return !c.model.empty();
  if (name == "api_key") return present(c.api_key);
  if (name == "timeout_s") return c.timeout_s != 0.0;
  if (name == "max_retries") return c.max_retries != 0;
  if (name == "max_concurrency") return c.max_concurrency != 0;
  if (name == "max_calls_per_run") return c.max_calls_per_run != 0;
  if (name == "max_tokens_per_run") return c.max_tokens_per_run != 0;
  if (name == "send_source") return c.send_source;
  if (name == "ask_filter") return c.ask_filter;
  if (name == "resolve_edges") return c.resolve_edges;
  if (name == "lint_pairs") return c.lint_pairs;
  if (name == "search_rerank") return c.search_rerank;
  return false;
}

std::unique_ptr<RunBudget> DecisionClient::new_budget() const {
  return std::make_unique<RunBudget>(config_.max_calls_per_run, config_.max_tokens_per_run);
}

DecisionClient build_decision_client_from_config(const config::Config& config, std::shared_ptr<DecisionCache> cache,
                                                 DecisionClientOptions options) {
  const config::DecisionConfig& section = config.decision;
  DecisionConfig out;
  out.enabled = section.enabled.value();
  out.base_url = section.base_url.value();
  out.model = section.model.value();
  const char* key = std::getenv("ZELTO_DECISION_API_KEY");
  if (key != nullptr && *key != '\0') out.api_key = std::string(key);
  out.timeout_s = section.timeout_s.value();
  out.max_retries = section.max_retries.value();
  out.max_concurrency = section.max_concurrency.value();
  out.max_calls_per_run = section.max_calls_per_run.value();
  out.max_tokens_per_run = section.max_tokens_per_run.value();
  out.send_source = section.send_source.value();
  out.ask_filter = section.ask_filter.value();
  out.resolve_edges = section.resolve_edges.value();
  out.lint_pairs = section.lint_pairs.value();
  out.search_rerank = section.search_rerank.value();
  return DecisionClient(std::move(out), std::move(cache), std::move(options));
}

// ---- decide -----------------------------------------------------------------------------

DecisionResult DecisionClient::decide(const kit::Json& state, const kit::Json& questions,
                                      const DecideArgs& args) const {
  if (!is_configured()) throw DecisionError(kNotConfigured);
  if (!questions.is_object() || questions.empty()) {
    throw std::invalid_argument("decide() needs at least one question");
  }
  // The state carries repository text (source, docstrings, pages): what is
  // sent, and what the answer is cached under, is its redacted form.
  kit::Json sent = state;
  redact_secrets_in(sent);
  // The questions name the candidates (paths, symbols) and are sent too.
  kit::Json asked = questions;
  redact_secrets_in(asked);
  const std::string key = decision::cache_key(config_.model, sent, asked, args.question_version);
  RunBudget* budget = args.budget;

  if (cache_) {
    std::optional<kit::Json> row = cache_->get_decision(key);
    // A row whose answers cannot be used (stored before answers were
    // checked) is a miss: asked again and replaced.
    if (row && row->contains("answers") && !(*row)["answers"].is_null() &&
        decision::unusable_answers((*row)["answers"], asked)) {
      row.reset();
    }
    if (row) {
      // Any row is a hit, even one with empty members; it costs nothing and
      // is served even when the budget is spent.
      DecisionResult hit;
      const kit::Json* answers = row->contains("answers") ? &(*row)["answers"] : nullptr;
      hit.answers = answers != nullptr && answers->is_object() ? *answers : kit::Json::object();
      const kit::Json* model = row->contains("model") ? &(*row)["model"] : nullptr;
      hit.model = model != nullptr && model->is_string() && !model->get_ref<const std::string&>().empty()
                      ? model->get<std::string>()
                      : config_.model;
      auto field = [&](const char* name) { return row->contains(name) ? (*row)[name] : kit::Json(); };
      hit.input_tokens = decision::_as_int(field("input_tokens"));
      hit.output_tokens = decision::_as_int(field("output_tokens"));
      hit.cost = decision::_as_float(field("cost"), 0.0);
      hit.cached = true;
      if (budget != nullptr) budget->charge(hit);
      return hit;
    }
  }

  const DecisionResult result = _call_service(sent, asked, budget);

  if (cache_) {
    try {
      cache_->put_decision(key, result.model, result.answers, result.input_tokens, result.output_tokens, result.cost);
    } catch (const std::exception& e) {
      // The answer stands; only a later replay of it is lost.
      decision_log().warning(fmt::format("decision cache write failed: {}", e.what()));
    }
  }
  return result;
}

ServiceGate& DecisionClient::_gate() const { return outcomes_->gate; }

DecisionResult DecisionClient::_call_service(const kit::Json& sent, const kit::Json& asked, RunBudget* budget) const {
  ServiceGate& gate = outcomes_->gate;
  const std::shared_ptr<http::CancelToken>& cancel = options_.cancel;
  std::string refusal;
  const ServiceGate::Admission admission = gate.admit(refusal, [&cancel] { return cancel && cancel->cancelled(); });
  if (admission == ServiceGate::Admission::refuse) {
    if (cancel && cancel->cancelled()) throw http::HttpError(http::ErrorKind::Cancelled, "decision call cancelled");
    throw DecisionServiceDown("decision service is down: " + refusal);
  }
  const bool check = admission == ServiceGate::Admission::check;
  // The calls held behind this one while it hears nothing are let go once
  // its outcome is recorded, not before.
  const ServiceGate::CallOver over{&gate};
  // The check: one try, each wait bounded by the check's time-out.
  DecisionClient once(*this);
  if (check) {
    once.config_.max_retries = 0;
    once.config_.timeout_s = std::min(config_.timeout_s, options_.check_timeout_s);
  }
  if (budget != nullptr) {
    try {
      budget->reserve();
    } catch (...) {
      if (check) gate.check_abandoned();
      throw;
    }
  }
  DecisionResult result;
  try {
    result = once._post_with_retry(sent, asked);
  } catch (const DecisionError& e) {
    if (budget != nullptr) budget->release();
    outcomes_->any = true;
    // The service's failure as a whole: every try found no answer.
    if (nests_failure<DecisionRetryableError>(e)) {
      gate.failed(e.what(), check);
    } else {
      gate.call_failed(e.what());
    }
    throw;
  } catch (const http::HttpError& e) {
    if (budget != nullptr) budget->release();
    if (e.kind() == http::ErrorKind::Cancelled) {
      if (check) gate.check_abandoned();
    } else {
      outcomes_->any = true;
      gate.call_failed(std::string("decision reply could not be read: ") + e.what());
    }
    throw;
  } catch (...) {
    if (budget != nullptr) budget->release();
    if (check) gate.check_abandoned();
    throw;
  }
  if (budget != nullptr) budget->charge(result);
  outcomes_->any = true;
  // An answer of the wrong shape is the service's failure: never cached,
  // so the same question is asked again once the service answers well.
  if (std::optional<std::string> unusable = decision::unusable_answers(result.answers, asked)) {
    const std::string failure = "decision service answered in the wrong shape: " + *unusable;
    gate.call_failed(failure);
    throw DecisionError(failure);
  }
  gate.answered();
  return result;
}

kit::Json DecisionClient::health() const {
  kit::Json out = kit::Json::object();
  const std::string shown = http::redact_url(config_.base_url);
  out["service"] = "the decision model '" + config_.model + "' at " + shown;
  out["host"] = shown_url_host(shown);
  outcomes_->gate.add_state_to(out, outcomes_->any);
  return out;
}

// ---- the cache key ----------------------------------------------------------------------

namespace decision {

std::string cache_key(const std::string& model, const kit::Json& state, const kit::Json& questions,
                      const std::string& question_version) {
  kit::Json object = kit::Json::object();
  object["v"] = std::string(_CACHE_SCHEMA_VERSION);
  object["qv"] = question_version;
  object["model"] = model;
  object["state"] = state;
  object["questions"] = questions;
  // Keys sorted at every level and no white space, so that equal content in
  // any member order gives one key; characters outside ASCII as themselves.
  kit::JsonStyle canonical;
  canonical.ensure_ascii = false;
  canonical.item_separator = ",";
  canonical.key_separator = ":";
  canonical.sort_keys = true;
  return kit::sha256_hex(kit::json_dumps(object, canonical));
}

}  // namespace decision

}  // namespace zn
