// Embeddings: texts become vectors through one of four back ends, chosen once
// by the engine; vectors have one byte format and one in-memory cosine index.
//
// Files of the module, one job each:
//   embedding.cpp         the vector blob and EmbeddingIndex
//   tfidf.cpp             TFIDFEmbeddingBackend: hashed TF-IDF, always offline
//   local.cpp             LocalEmbeddingBackend over a sentence-model runtime
//   remote.cpp            the retrying JSON POST, APIEmbeddingBackend and
//                         OpenAIEmbeddingBackend (through engines/http)
//   engine.cpp            EmbeddingEngine: detection, warm-up, migration check
//
// Vector blob (the `embedding` columns of symbol_embeddings and wiki_chunks):
//
//   | bytes          | content                                              |
//   |----------------|------------------------------------------------------|
//   | 4*i .. 4*i+3   | element i as IEEE 754 binary32, little-endian        |
//
// No header, count, version, model name or padding: n elements are exactly
// 4*n bytes; an empty vector is an empty blob. Writing rounds each element to
// the nearest binary32; reading widens it exactly to a double.
//
// `EmbeddingIndex` holds (id, vector) pairs as one row-normalised binary32
// matrix and answers cosine top-k queries with one matrix-vector product and
// a partial selection. It is not thread-safe while loading: one owner loads
// it; a loaded index is only read by `search`, so several threads may search
// it at once.
//
// Threads: back ends and the engine may be called from any thread, but the
// remote back ends block for whole HTTP exchanges (back-off sleeps included)
// and the engine may wait for its warm-up: never call `embed`, `embed_single`,
// `backend`, `dimension`, `backend_name` or `check_backend_migration` on the
// event-loop thread; run them through rt::run_blocking. `fallback_reason` and
// `warm_up_async` never block for long and may run anywhere. API keys live only
// in memory and are never logged or put into an error text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engines/http.hpp"
#include "engines/service_gate.hpp"
#include "kit/json.hpp"

namespace zn {

class Database;
namespace config {
struct Config;
}

// Raises std::overflow_error for a finite element beyond the binary32 range
// (infinities and NaN are written as their binary32 forms).
std::string _serialize_embedding(const std::vector<double>& vector);
// Raises std::invalid_argument "Embedding data length N is not a multiple of 4
// bytes" when the length is not a multiple of 4.
std::vector<double> _deserialize_embedding(std::string_view data);

class EmbeddingIndex {
 public:
  explicit EmbeddingIndex(int64_t dimension);

  // The dimension given at construction; nothing compares vectors with it.
  int64_t dimension() const { return dimension_; }
  // Number of loaded ids.
  size_t size() const { return ids_.size(); }

  // Replaces the whole content. Vectors of unequal length raise
  // std::invalid_argument and leave the previous content in place.
  void load(const std::vector<std::pair<int64_t, std::vector<double>>>& embeddings);

  // At most `top_k` (id, cosine similarity) pairs, best first; equal scores
  // in load order. Empty for an empty index, a zero query or top_k <= 0. A
  // stored all-zero vector scores 0.0. A query whose length differs from the
  // stored vectors' raises std::invalid_argument.
  std::vector<std::pair<int64_t, double>> search(const std::vector<double>& query_embedding, int64_t top_k = 10) const;

 private:
  int64_t dimension_;
  std::vector<int64_t> ids_;
  size_t width_ = 0;           // length of every stored vector
  std::vector<float> matrix_;  // ids_.size() rows of width_, each of norm 1 (or all zero)
};

// ---- the back-end contract ----------------------------------------------------------

using EmbeddingVector = std::vector<double>;

// What every back end offers. `name` labels every vector it makes ("tfidf",
// "local:<model>", "api:<model>", "openai:<model>"); callers store it beside
// the vector and compare only vectors of the same name. `embed` returns one
// vector per text, in the order of the texts.
class EmbeddingBackend {
 public:
  virtual ~EmbeddingBackend() = default;
  virtual std::string name() const = 0;
  virtual int64_t dimension() const = 0;
  virtual std::vector<EmbeddingVector> embed(const std::vector<std::string>& texts) = 0;
  // The endpoint of a back end that calls a service, as error texts show it
  // (scheme://host[:port]/path); absent for one that computes locally.
  virtual std::optional<std::string> service_url() const { return std::nullopt; }
  // Whether a text's vector depends on the other texts of its call: such
  // a back end is given one text at a time where vectors are stored, so that
  // every stored vector compares with a query's, made alone.
  virtual bool vectors_depend_on_batch() const { return false; }
  // `embed` with one try and each wait of its request bounded by
  // `timeout_s`: how the engine checks whether a failing service is back,
  // at the cost of one bounded request. A back end without a service embeds
  // as `embed` does.
  virtual std::vector<EmbeddingVector> embed_once(const std::vector<std::string>& texts, double timeout_s) {
    (void)timeout_s;
    return embed(texts);
  }
};

// Raised by the back ends for a failed call or an answer they cannot use.
class EmbeddingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by the engine at once, without a request, while the service failed
// as a whole and is not due for its next check (see EmbeddingEngine).
class EmbeddingServiceDown : public EmbeddingError {
 public:
  using EmbeddingError::EmbeddingError;
};

// Whether a failure says that the service cannot be reached or fails as a
// whole (refused connection, time-out, HTTP 5xx or 429, also wrapped by a
// back end; and EmbeddingServiceDown), rather than that it refused one call.
bool is_embedding_service_failure(const std::exception& failure);

// Defaults of the remote back ends: time-out of one request (seconds), tries
// per call, and the base of the back-off between tries (seconds).
inline constexpr double DEFAULT_EMBED_TIMEOUT = 30.0;
inline constexpr int DEFAULT_EMBED_MAX_ATTEMPTS = 3;
inline constexpr double DEFAULT_EMBED_BACKOFF = 0.5;

// ---- TF-IDF ----------------------------------------------------------------------------

// Hashed TF-IDF vectors of code-ish text: identifiers split at camelCase and
// separators, light suffix stripping, term weights 1 + ln(count) times an idf
// counted over the texts of one call, MD5 feature hashing into `dimension`
// signed buckets, unit length. Needs nothing and keeps no state: calls may run
// on many threads at once, and the same text can give different vectors in
// different batches. MD5 serves as a fixed hash, for no security purpose.
class TFIDFEmbeddingBackend : public EmbeddingBackend {
 public:
  // std::invalid_argument for a dimension below 1.
  explicit TFIDFEmbeddingBackend(int64_t dimension = 256);

  std::string name() const override { return "tfidf"; }
  int64_t dimension() const override { return dimension_; }
  std::vector<EmbeddingVector> embed(const std::vector<std::string>& texts) override;
  // The inverse document frequencies are counted over the call's texts.
  bool vectors_depend_on_batch() const override { return true; }

  // The terms of one text, in order (public for tests).
  static std::vector<std::string> _tokenize(std::string_view text);
  // One token's stem: at most one suffix cut, never below 3 code points.
  static std::string _stem(std::string_view word);

 private:
  const int64_t dimension_;
};

// ---- local sentence-embedding model -------------------------------------------------

// A loaded sentence-embedding model. `encode` returns one vector per text, in
// order; with `normalize` each of unit length. May be called from several
// threads at once.
class SentenceModel {
 public:
  virtual ~SentenceModel() = default;
  virtual std::vector<std::vector<float>> encode(const std::vector<std::string>& texts, bool normalize) = 0;
};

// A bound sentence-embedding runtime: makes models from an identifier such as
// "all-MiniLM-L6-v2", raising when the model cannot be had.
class SentenceRuntime {
 public:
  virtual ~SentenceRuntime() = default;
  virtual std::shared_ptr<SentenceModel> create_model(const std::string& model_id) = 0;
};

// Binds the runtime (loads it, but no model); raises when it is not installed.
using SentenceRuntimeBinder = std::function<std::shared_ptr<SentenceRuntime>()>;

class LocalRuntimeUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// This platform's binder: no sentence-embedding runtime exists here, so it
// always raises LocalRuntimeUnavailable; automatic detection then moves on.
std::shared_ptr<SentenceRuntime> bind_sentence_runtime();

// Embeds through a local model, loaded on the first `embed` under a mutex (one
// load however many threads ask at once; a failed load is tried again by the
// next call) and kept. Encoding runs outside the mutex.
class LocalEmbeddingBackend : public EmbeddingBackend {
 public:
  // A dimension absent or 0 takes _default_dimension(model_name). Cheap: binds
  // nothing, loads nothing.
  explicit LocalEmbeddingBackend(std::string model_name = "all-MiniLM-L6-v2",
                                 std::optional<int64_t> dimension = std::nullopt,
                                 SentenceRuntimeBinder runtime = bind_sentence_runtime);

  std::string name() const override { return name_; }
  int64_t dimension() const override { return dimension_; }
  // Raises the runtime's errors unchanged; EmbeddingError when the model does
  // not return one vector per text.
  std::vector<EmbeddingVector> embed(const std::vector<std::string>& texts) override;

  // 384 for the MiniLM models and unknown identifiers, 768 for all-mpnet-base-v2.
  static int64_t _default_dimension(const std::string& model_name);
  std::shared_ptr<SentenceModel> _load_model();

 private:
  // Fixed after construction.
  const std::string model_name_;
  const std::string name_;
  const int64_t dimension_;
  const SentenceRuntimeBinder runtime_;
  // Guarded by model_mutex_.
  std::mutex model_mutex_;
  std::shared_ptr<SentenceModel> model_;
};

// ---- remote embedding services ----------------------------------------------------

// How the remote back ends reach the network beyond their own settings: the
// back-off sleep (tests inject one that records the delays) and a token that
// ends every request and sleep in flight (the owner is stopping).
struct RemoteOptions {
  http::SleepFn sleep;
  std::shared_ptr<http::CancelToken> cancel;
  // Told on the calling thread when the first byte of a reply arrives
  // (http::Request::on_reply_start).
  std::function<void()> on_reply_start;
};

// One JSON POST: "Content-Type: application/json", "Authorization: Bearer
// <key>" for a non-empty key, `timeout` on connecting and on each wait (and
// four times it on the whole exchange). Returns the decoded JSON of a 2xx
// reply; raises http::HttpError otherwise (kinds Status, Redirect, Timeout,
// Connect, Receive, TooLarge, Decode, Refused, Cancelled).
kit::Json _post_json(const std::string& url, const kit::Json& payload, const std::optional<std::string>& api_key,
                     double timeout, const RemoteOptions& remote = {});
// True for HTTP 429 and 500-599, time-outs and failures to deliver the request.
bool _is_transient_error(const std::exception& error);
// _post_json up to max(1, max_attempts) times while failures are transient,
// sleeping backoff * 2^n after failure n with a warning; the last failure is
// passed on unchanged.
kit::Json _post_json_with_retry(const std::string& url, const kit::Json& payload,
                                const std::optional<std::string>& api_key, double timeout, int max_attempts,
                                double backoff = DEFAULT_EMBED_BACKOFF, const RemoteOptions& remote = {});

// A generic embeddings endpoint: POST {"texts": [...]} to `api_url` exactly as
// given, answer {"embeddings": [[...], ...]}. Immutable; any thread.
class APIEmbeddingBackend : public EmbeddingBackend {
 public:
  // std::invalid_argument unless api_url begins with "http://" or "https://".
  explicit APIEmbeddingBackend(std::string api_url, std::optional<std::string> api_key = std::nullopt,
                               std::string model_name = "api", int64_t dimension = 384,
                               double timeout = DEFAULT_EMBED_TIMEOUT, int max_attempts = DEFAULT_EMBED_MAX_ATTEMPTS,
                               RemoteOptions remote = {});

  std::string name() const override { return name_; }
  int64_t dimension() const override { return dimension_; }
  std::vector<EmbeddingVector> embed(const std::vector<std::string>& texts) override;
  std::vector<EmbeddingVector> embed_once(const std::vector<std::string>& texts, double timeout_s) override;
  std::optional<std::string> service_url() const override;

 private:
  std::vector<EmbeddingVector> _embed(const std::vector<std::string>& texts, int attempts, double timeout_s);

  const std::string api_url_;
  const std::optional<std::string> api_key_;
  const std::string name_;
  const int64_t dimension_;
  const double timeout_;
  const int max_attempts_;
  const RemoteOptions remote_;
};

// An OpenAI-compatible service: POST {"input": [...], "model": m} to
// <base_url>/embeddings, answer {"data": [{"index": i, "embedding": [...]}]}
// put back into the order of the texts. `dimension` becomes the length of the
// first vector of each successful call. Any thread.
class OpenAIEmbeddingBackend : public EmbeddingBackend {
 public:
  // std::invalid_argument unless base_url begins with "http://" or "https://".
  explicit OpenAIEmbeddingBackend(std::string base_url, std::optional<std::string> api_key = std::nullopt,
                                  std::string model_name = "text-embedding-3-small", int64_t dimension = 1536,
                                  double timeout = DEFAULT_EMBED_TIMEOUT, int max_attempts = DEFAULT_EMBED_MAX_ATTEMPTS,
                                  RemoteOptions remote = {});

  std::string name() const override { return name_; }
  int64_t dimension() const override { return dimension_.load(); }
  std::vector<EmbeddingVector> embed(const std::vector<std::string>& texts) override;
  std::vector<EmbeddingVector> embed_once(const std::vector<std::string>& texts, double timeout_s) override;
  std::optional<std::string> service_url() const override;

 private:
  std::vector<EmbeddingVector> _embed(const std::vector<std::string>& texts, int attempts, double timeout_s);

  const std::string base_url_;
  const std::optional<std::string> api_key_;
  const std::string model_name_;
  const std::string name_;
  std::atomic<int64_t> dimension_;  // the one field that changes: last write wins
  const double timeout_;
  const int max_attempts_;
  const RemoteOptions remote_;
};

// ---- the engine -------------------------------------------------------------------------

// What the engine is built from; every field optional.
struct EmbeddingConfig {
  // "tfidf", "api", "openai" or "local" (exactly); anything else or nothing:
  // automatic detection (local model, then `api_url`, then TF-IDF).
  std::optional<std::string> backend = std::nullopt;
  std::optional<std::string> model_name = std::nullopt;  // local (default "all-MiniLM-L6-v2") and openai models
  std::optional<std::string> api_url = std::nullopt;     // generic endpoint; stands in for base_url with "openai"
  std::optional<std::string> base_url = std::nullopt;    // OpenAI-compatible root
  std::optional<std::string> api_key = std::nullopt;     // never logged
  std::optional<int64_t> dimension = std::nullopt;       // absent or <= 0: each back end's default
};

// The engine's configuration as the worker and the standalone server make it
// from `Config`: "auto" gives an empty one, but for the generic endpoint
// daemon.embedding_api_url when it is set; "api" names the back end with
// that endpoint; both take the endpoint's key from ZELTO_LLM_EMBEDDING_API_KEY.
// "openai" gives the endpoint of generation.base_url, the model
// generation.embedding_model (or "text-embedding-3-small") and the key of
// ZELTO_LLM_EMBEDDING_API_KEY, else ZELTO_LLM_API_KEY; any other value only
// names the back end.
EmbeddingConfig embedding_config_from(const config::Config& config);
EmbeddingConfig embedding_config_from(const config::Config& config,
                                      const std::function<std::optional<std::string>(const char*)>& getenv);

struct EmbeddingEngineOptions {
  // How long the first caller waits for a warm-up before settling on TF-IDF.
  std::chrono::milliseconds warmup_wait{30000};
  SentenceRuntimeBinder local_runtime = bind_sentence_runtime;
  // Passed to the remote back ends the engine builds; a cancel token is made
  // when none is given (cancel_requests uses it).
  RemoteOptions remote;
  // The time-out of each wait of a remote back end's request.
  double request_timeout_s = DEFAULT_EMBED_TIMEOUT;
  // A service that failed as a whole is not asked for `recheck_first_s`;
  // then one call checks it with one try (each wait within `check_timeout_s`),
  // and each check that fails doubles the pause, up to `recheck_max_s`.
  double recheck_first_s = 15.0;
  double recheck_max_s = 300.0;
  double check_timeout_s = 10.0;
  // Monotonic seconds that time those pauses; default: the steady clock.
  std::function<double()> now;
  // A call to the service of a back end the engine built that has heard
  // nothing for this long makes the service suspect: the status says so,
  // and the calls that come meanwhile wait for its outcome instead of
  // sending their own (ServiceGate).
  double silent_after_s = 10.0;
};

// The one entry into embeddings: settles its back end once (forced by the
// configuration or detected), optionally in the background, and keeps it.
//
// Back-end states, and what moves between them:
//   unsettled --warm_up_async--> loading --first backend()--> settled
//   unsettled --first backend()--> settled (detection on the caller's thread;
//             a detection that raises leaves it unsettled, and the next call
//             detects again)
//   built with a back end: settled from the start, never detects.
// A warm-up that fails, or does not finish within `warmup_wait` of a caller
// starting to wait, settles on TF-IDF for good (the configured dimension, else
// 256). A settled back end never changes; its errors reach the caller.
//
// A failing service is not asked again by every caller: each would wait out
// the retries of its request (three tries of 30 s against a service that
// hangs). Service states, for `embed` and `embed_single`:
//   answering --a call fails as a whole (is_embedding_service_failure)--> down
//   down: every call raises EmbeddingServiceDown at once, until the pause
//         (recheck_first_s) has passed; then the first caller checks the
//         service with one try of its own call (embed_once) while the
//         others still get EmbeddingServiceDown:
//   down --the check answers--> answering (the caller gets its vectors)
//   down --the check fails--> down, the pause doubled (up to recheck_max_s)
//   A check cut short by cancel_requests leaves the state as it was.
//
// Threads: any. mutex_ guards the choice of back end and is held during a
// detection on a caller's thread, never while a back end embeds or while a
// caller waits for the warm-up. The warm-up runs on a thread of its own named
// "embedding-warm" (the kernel keeps 15 characters), joined when the engine is destroyed.
class EmbeddingEngine {
 public:
  explicit EmbeddingEngine(EmbeddingConfig config = {}, EmbeddingEngineOptions options = {});
  explicit EmbeddingEngine(std::shared_ptr<EmbeddingBackend> backend, EmbeddingEngineOptions options = {});
  ~EmbeddingEngine();
  EmbeddingEngine(const EmbeddingEngine&) = delete;
  EmbeddingEngine& operator=(const EmbeddingEngine&) = delete;

  // The active back end, settling it first (may wait for the warm-up).
  std::shared_ptr<EmbeddingBackend> backend();
  int64_t dimension() { return backend()->dimension(); }
  std::string backend_name() { return backend()->name(); }
  // Why a requested or preferred back end is not in use; never waits.
  std::optional<std::string> fallback_reason() const;

  // Starts detection in the background unless a back end is in place or a
  // detection is pending. Never raises on account of the detection.
  void warm_up_async();

  // Empty in, empty out, without settling anything. The outcome of every
  // other call is what health() reports; a cancelled call leaves it as it was.
  // Every answer is checked before it is handed on: one vector per text, all
  // of the expected length (expected_dimension), finite, and (but for
  // TF-IDF, whose vector of a text without terms is zero) not all zero. An
  // answer that fails is refused whole with EmbeddingError "the embedding
  // back end answered an unusable vector: ...", which health() reports like
  // any failed call; nothing of it reaches a caller that would store it.
  std::vector<EmbeddingVector> embed(const std::vector<std::string>& texts);
  // EmbeddingError when the back end returns no vector.
  EmbeddingVector embed_single(const std::string& text);

  // The length every vector of the back end has: settled by the first answer
  // the engine accepts, or before it by the owner from the vectors it stored
  // (expect_dimension, which changes nothing once the length is settled).
  // 0 while unknown.
  int64_t expected_dimension() const { return expected_dimension_.load(); }
  void expect_dimension(int64_t length);

  // True when symbol_embeddings holds any vector made by another back end than
  // the active one (false, without settling, for an empty table).
  bool check_backend_migration(Database& db);

  // Ends remote requests and back-off sleeps in flight and makes later ones
  // fail at once: for an owner that is stopping.
  void cancel_requests();

  // The back end as the status report shows it; never waits and settles
  // nothing. Members, in this order:
  //   "backend": the back end's name, or null while it is not settled;
  //   "state":   "ok" after a successful call, and for a back end without a
  //              service before any call; "degraded" after a failed call
  //              (the next successful one makes it "ok" again); "fallback"
  //              otherwise when the back end in use stands in for the one
  //              the configuration asks for, or detection preferred (see
  //              fallback_reason); "unknown" while the back end is not
  //              settled or no call to its service has ended yet;
  //   "requested", "fallback_reason": only after a fallback, the back end
  //              the configuration names ("auto" for detection) and why it
  //              is not the one in use;
  //   "service", "host": a remote back end's endpoint and its host[:port];
  //   "error":   only when degraded, the failure of the last call;
  //   "next_check_in_s": only while the service is down, the seconds until
  //              a call checks it again (0: the next call does);
  //   "silent_s": while a call has heard nothing from the service for
  //              `silent_after_s`, the seconds it has waited (the state is
  //              "degraded" then, the error "no reply to a call for N s").
  kit::Json health() const;

  std::shared_ptr<EmbeddingBackend> _detect_backend();
  // Forgets the warm-up (its thread runs on to its end); mutex_ held.
  void _cleanup_executor();

 private:
  void _record_fallback(std::string reason);
  int64_t _dimension_or(int64_t fallback) const;

  // Fixed after construction.
  const EmbeddingConfig config_;
  EmbeddingEngineOptions options_;

  // Guarded by mutex_.
  std::mutex mutex_;
  std::shared_ptr<EmbeddingBackend> backend_;
  std::shared_future<std::shared_ptr<EmbeddingBackend>> loading_;
  std::thread warmup_thread_;  // joined by the destructor

  // Guarded by reason_mutex_ (written by detection without mutex_).
  mutable std::mutex reason_mutex_;
  std::optional<std::string> fallback_reason_;

  // What health() reads, guarded by health_mutex_ (taken after mutex_ when
  // both are held, and never held while a back end works).
  void _settled(const std::shared_ptr<EmbeddingBackend>& backend);
  void _record_outcome(std::optional<std::string> failure);
  mutable std::mutex health_mutex_;
  std::shared_ptr<EmbeddingBackend> settled_;
  bool any_outcome_ = false;
  std::optional<std::string> last_failure_;

  // The service state (see the class comment): its own lock, taken after
  // health_mutex_ when both are held.
  void _record_down(const std::string& failure, bool was_check);
  ServiceGate gate_;

  // The answer check (see embed); the reason an answer is refused, if it is.
  std::optional<std::string> _unusable(const EmbeddingBackend& backend, size_t texts,
                                       const std::vector<EmbeddingVector>& vectors);
  std::atomic<int64_t> expected_dimension_{0};
  // Whether the remote back ends tell the gate of their replies (those the
  // engine built do).
  bool tells_replies_ = false;
};

}  // namespace zn
