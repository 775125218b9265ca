// The decision-model client: a state and named, typed questions go to a
// decision service, typed answers with calibrated probabilities come back.
// Answers are cached by content hash (through any DecisionCache, in the
// running system the repository's decision_cache table); a RunBudget bounds
// the calls and input tokens of one batch pass.
//
// Everything built on it is opt-in: the client is usable only when enabled,
// with an endpoint, a model and ZELTO_DECISION_API_KEY; each feature has a
// switch of its own (feature_enabled), and does nothing while it is off.
//
// Files of the module, one job each:
//   decision.cpp           configuration, the client, decide and the cache key
//   wire.cpp               one exchange with the service, the reply parser and
//                          the retry loop
//   budget.cpp             RunBudget
//   answers.cpp            the question builders, the typed answer accessors
//                          and the lenient number readers
//
// Contract:
//  1. A client is immutable and takes no lock: several threads may call
//     decide() on one client at once. decide() blocks for whole HTTP
//     exchanges and back-off sleeps: never call it on an event-loop thread.
//  2. What reaches a caller of decide(): a result; DecisionError (with its
//     kind DecisionBudgetExceeded); std::invalid_argument for no questions or
//     a URL that does not parse; http::HttpError of kind Decode for a success
//     body that is not UTF-8 or not JSON, and of kind Cancelled when the
//     client's cancel token ended the call; whatever the cache raises on a
//     lookup. DecisionRetryableError never leaves the client.
//  3. Each RunBudget guards its counters with its own lock; taking a call
//     slot is one atomic step, so threads sharing a budget never start more
//     calls than it allows. The cache must accept calls from several threads
//     (the repository does: each operation is one statement under the
//     database's lock).
//  4. The API key lives only in the client's DecisionConfig and is sent only
//     in the Authorization header; no log line or message holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "engines/http.hpp"
#include "engines/service_gate.hpp"
#include "kit/json.hpp"

namespace zn {

inline constexpr double PRICE_PER_MTOK_INPUT = 0.042;  // US dollars per million input tokens
inline constexpr std::string_view _CACHE_SCHEMA_VERSION = "1";

// The client's resolved configuration (distinct from the configuration
// section of the same name, which holds no key). Immutable by convention.
struct DecisionConfig {
  bool enabled = false;
  // The defaults of the configuration's `decision` section.
  std::string base_url = std::string(config::DEFAULT_DECISION_BASE_URL);
  std::string model = std::string(config::DEFAULT_DECISION_MODEL);
  std::optional<std::string> api_key{};
  double timeout_s = 30.0;
  int64_t max_retries = 2;
  int64_t max_concurrency = 8;
  int64_t max_calls_per_run = 500;
  int64_t max_tokens_per_run = 2000000;
  bool send_source = false;
  bool ask_filter = false;
  bool resolve_edges = false;
  bool lint_pairs = false;
  bool search_rerank = false;

  bool operator==(const DecisionConfig&) const = default;
};

// One answer of a choice question.
struct ChoiceAnswer {
  std::optional<std::string> option{};  // the chosen option id
  double confidence = 0.0;
  std::vector<std::pair<std::string, double>> probabilities{};  // in the answer's order
};

// The typed answers and usage of one request.
struct DecisionResult {
  kit::Json answers = kit::Json::object();  // question name -> answer object, as received
  std::string model{};
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  double cost = 0.0;  // US dollars
  bool cached = false;

  // The accessors read one answer each and never fail on a missing or
  // unreadable member (fallbacks: noul 0.5, confidence and score 0.0, no
  // option, no probabilities). They raise DecisionAnswerError when the entry
  // or its `probabilities` is present but not an object.
  double noul(std::string_view name) const;
  ChoiceAnswer choice(std::string_view name) const;
  std::pair<double, double> score(std::string_view name) const;  // (score, confidence)

  bool operator==(const DecisionResult&) const = default;
};

// The content-hash answer cache: any store offering these two operations.
class DecisionCache {
 public:
  virtual ~DecisionCache() = default;
  // {"model", "answers", "input_tokens", "output_tokens", "cost"}, or absent.
  virtual std::optional<kit::Json> get_decision(const std::string& key) = 0;
  virtual void put_decision(const std::string& key, const std::string& model, const kit::Json& answers,
                            int64_t input_tokens, int64_t output_tokens, double cost) = 0;
};

// A DecisionCache over any store with get_decision and put_decision of the
// same shape (the repository). The store must outlive every client that
// holds the adapter (the worker owns both):
//   auto cache = std::make_shared<DecisionCacheOf<Repository>>(repository);
template <class Store>
class DecisionCacheOf : public DecisionCache {
 public:
  explicit DecisionCacheOf(Store& store) : store_(store) {}
  std::optional<kit::Json> get_decision(const std::string& key) override { return store_.get_decision(key); }
  void put_decision(const std::string& key, const std::string& model, const kit::Json& answers, int64_t input_tokens,
                    int64_t output_tokens, double cost) override {
    store_.put_decision(key, model, answers, input_tokens, output_tokens, cost);
  }

 private:
  Store& store_;
};

// A failed decision: not configured, a call that failed after its retries,
// an error status or error member, a reply without answers.
class DecisionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A run budget with no room for another call.
class DecisionBudgetExceeded : public DecisionError {
 public:
  using DecisionError::DecisionError;
};
// An answer entry that is present but not an object (a type failure of the
// accessors).
class DecisionAnswerError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// A transient failure worth another attempt; only the retry loop catches it.
class DecisionRetryableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bounds one batch pass: calls completed plus in flight, and input tokens of
// completed calls. Cache hits are only counted. Not copyable: one budget is
// shared (by reference) among the threads of its pass.
class RunBudget {
 public:
  RunBudget(int64_t max_calls, int64_t max_tokens, int64_t calls = 0, int64_t input_tokens = 0, double cost = 0.0,
            int64_t cache_hits = 0, int64_t in_flight = 0);
  RunBudget(const RunBudget&) = delete;
  RunBudget& operator=(const RunBudget&) = delete;

  // Fixed after construction.
  int64_t max_calls() const { return max_calls_; }
  int64_t max_tokens() const { return max_tokens_; }
  // Snapshots of the counters, each under the lock.
  int64_t calls() const;
  int64_t input_tokens() const;
  double cost() const;
  int64_t cache_hits() const;
  int64_t in_flight() const;

  // calls + in_flight >= max_calls, or input_tokens >= max_tokens.
  bool exhausted() const;
  // Takes a call slot; DecisionBudgetExceeded "decision budget exhausted:
  // {...summary...}" when none is left (nothing changes then).
  void reserve();
  // Gives a reserved slot back after a failed call (never below 0).
  void release();
  // Records a completed call (settling its slot) or, for a cached result,
  // one cache hit and nothing else.
  void charge(const DecisionResult& result);
  // {"calls", "cache_hits", "input_tokens", "cost_usd" (6 places),
  //  "max_calls", "max_tokens"}.
  kit::Json summary() const;
  // "RunBudget(max_calls=..., max_tokens=..., calls=..., input_tokens=...,
  //  cost=..., cache_hits=..., in_flight=...)".
  std::string repr() const;

  // The seven fields, each budget read under its own lock.
  bool operator==(const RunBudget& other) const;

 private:
  bool _exhausted_locked() const;
  kit::Json _summary_locked() const;

  // Fixed after construction.
  const int64_t max_calls_;
  const int64_t max_tokens_;
  // Guarded by mutex_ (plain, not reentrant: no member calls another that locks).
  mutable std::mutex mutex_;
  int64_t calls_;
  int64_t input_tokens_;
  double cost_;
  int64_t cache_hits_;
  int64_t in_flight_;
};

// A decision refused at once, without a request, because the service failed
// as a whole and is not due for its next check.
class DecisionServiceDown : public DecisionError {
 public:
  using DecisionError::DecisionError;
};

// What a decision client takes besides its settings: the seams of its time.
struct DecisionClientOptions {
  // Back-off sleeps; default: a real sleep, cut short by `cancel`.
  http::SleepFn sleep;
  // Ends a running request or back-off sleep from any thread.
  std::shared_ptr<http::CancelToken> cancel;
  // PEM file of authorities to trust instead of the system's (tests).
  std::string ca_file_for_testing;
  // The gate of a service that failed as a whole (ServiceGate), as the chat
  // client has it: not asked for `recheck_first_s`, then checked by one call
  // with one try (each wait within `check_timeout_s`, or `timeout_s` when
  // shorter), the pause doubled by each failed check up to `recheck_max_s`;
  // a call that hears nothing for `silent_after_s` makes it suspect.
  // `recheck_clock`: monotonic seconds; default: the steady clock.
  double recheck_first_s = 15.0;
  double recheck_max_s = 300.0;
  double check_timeout_s = 10.0;
  double silent_after_s = 10.0;
  std::function<double()> recheck_clock;
};

// The optional arguments of decide(), given by name.
struct DecideArgs {
  std::string question_version = "1";
  RunBudget* budget = nullptr;  // shared by a pass; none: nothing reserved or charged
};

class DecisionClient {
 public:
  // Raises std::invalid_argument "decision.base_url must start with http://
  // or https://" for a non-empty base_url with another scheme. Sends nothing.
  explicit DecisionClient(DecisionConfig config, std::shared_ptr<DecisionCache> cache = nullptr,
                          DecisionClientOptions options = {});

  const DecisionConfig& config() const { return config_; }
  const std::string& model() const { return config_.model; }
  // enabled, a base URL, a model and a key.
  bool is_configured() const;
  // is_configured() and the named field of the configuration is true (a text
  // not empty, a number not 0); false for a name that is no field.
  bool feature_enabled(std::string_view name) const;
  // A new budget with the configured per-run limits.
  std::unique_ptr<RunBudget> new_budget() const;

  // One decision: from the cache when asked before (a cache hit is counted on
  // the budget and served even when it is spent), else from the service
  // within the budget, and then stored. `state` is any JSON value; its texts
  // are sent, and the answer cached, with their secrets redacted.
  // `questions` maps question names to question objects.
  DecisionResult decide(const kit::Json& state, const kit::Json& questions, const DecideArgs& args = {}) const;

  // The service as the status report shows it, in the form of the chat
  // client's (LLMClient::health): "service", "host", "state" ("unknown",
  // "ok", "degraded"), and "error", "silent_s", "next_check_in_s" as they
  // apply. Sends nothing.
  kit::Json health() const;

  // The wire layer (wire.cpp): attempts of _post with back-off.
  DecisionResult _post_with_retry(const kit::Json& state, const kit::Json& questions) const;
  DecisionResult _post(const kit::Json& state, const kit::Json& questions) const;

 private:
  ServiceGate& _gate() const;
  // One call past the cache, through the gate.
  DecisionResult _call_service(const kit::Json& sent, const kit::Json& asked, RunBudget* budget) const;

  // Fixed after construction.
  DecisionConfig config_;
  std::shared_ptr<DecisionCache> cache_;
  DecisionClientOptions options_;
  // Whether the service answers: shared by the client's copies, which call
  // the same service.
  struct Outcomes;
  std::shared_ptr<Outcomes> outcomes_;
};

// A client from the `decision` section, every setting copied as it is; the
// key from ZELTO_DECISION_API_KEY (unset or empty: none), read now.
DecisionClient build_decision_client_from_config(const config::Config& config,
                                                 std::shared_ptr<DecisionCache> cache = nullptr,
                                                 DecisionClientOptions options = {});

namespace decision {

// Question builders. `criteria` of choice: option id -> description (text or
// null), at least one (std::invalid_argument "choice() needs at least one
// option"); levels of score: at least two (std::invalid_argument "score()
// needs at least two levels"); criteria of noul: optional, kept only when not
// empty.
kit::Json choice(const std::string& instructions, const kit::Json& criteria);
kit::Json score(const std::string& instructions, const std::vector<std::string>& levels);
kit::Json noul(const std::string& instructions, const std::optional<kit::Json>& criteria = std::nullopt);

// Lenient readers of numbers in replies and cached rows (kit::json_to_float
// and kit::json_to_int): `fallback` where none can be had. The integer form
// takes the fallback for NaN, the infinities and values beyond int64 too.
double _as_float(const kit::Json& value, double fallback);
int64_t _as_int(const kit::Json& value, int64_t fallback = 0);

// Why answers of a service (or of the cache) cannot be used for `questions`,
// or absent when they can: every answer given is an object, and its
// probabilities, when given, an object (the shapes on which the accessors
// raise DecisionAnswerError). Unanswered questions and numbers that do not
// read pass: the accessors' fallbacks stand in.
std::optional<std::string> unusable_answers(const kit::Json& answers, const kit::Json& questions);

// A decoded reply as a result. Raises DecisionError.
DecisionResult parse_decision_response(const kit::Json& payload, const std::string& fallback_model);

// The HTTP statuses that count as transient.
bool _is_retryable_status(int status);

// SHA-256 (64 lower-case hex digits) of the canonical JSON text of
// {v, qv, model, state, questions}: keys sorted at every level, no white
// space, non-ASCII characters as themselves.
std::string cache_key(const std::string& model, const kit::Json& state, const kit::Json& questions,
                      const std::string& question_version = "1");

}  // namespace decision

}  // namespace zn
