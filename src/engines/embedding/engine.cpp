// The embedding engine: which back end, settled once, and whether stored
// vectors came from another one.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "config/config.hpp"
#include "engines/embedding/embedding.hpp"
#include "kit/log.hpp"
#include "storage/database/database.hpp"

namespace zn {

namespace {

log::Logger& embedding_engine_log() { return log::get_logger("zelto_norvak.engines.embedding"); }

constexpr const char* kDefaultLocalModel = "all-MiniLM-L6-v2";
constexpr const char* kDefaultOpenAIModel = "text-embedding-3-small";

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

// ---- configuration -----------------------------------------------------------------

EmbeddingConfig embedding_config_from(const config::Config& config,
                                      const std::function<std::optional<std::string>(const char*)>& getenv) {
  EmbeddingConfig out;
  const std::string backend = config.daemon.embedding_backend.value();
  // The generic endpoint serves "api", and automatic detection when the
  // local model is not there; its key is the embedding key alone, never the
  // chat service's.
  const std::string api_url = config.daemon.embedding_api_url.value();
  if ((backend == "auto" || backend == "api") && !api_url.empty()) {
    out.api_url = api_url;
    std::optional<std::string> key = getenv("ZELTO_LLM_EMBEDDING_API_KEY");
    if (present(key)) out.api_key = std::move(key);
  }
  if (backend == "auto") return out;
  out.backend = backend;
  if (backend != "openai") return out;
  out.base_url = config.generation.base_url.value();
  std::optional<std::string> key = getenv("ZELTO_LLM_EMBEDDING_API_KEY");
  if (!present(key)) key = getenv("ZELTO_LLM_API_KEY");
  if (present(key)) out.api_key = std::move(key);
  std::string model = config.generation.embedding_model.value();
  out.model_name = model.empty() ? std::string(kDefaultOpenAIModel) : model;
  return out;
}

EmbeddingConfig embedding_config_from(const config::Config& config) {
  return embedding_config_from(config, [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  });
}

// ---- the engine -----------------------------------------------------------------------

EmbeddingEngine::EmbeddingEngine(EmbeddingConfig config, EmbeddingEngineOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      gate_(
          ServiceGateOptions{options_.recheck_first_s, options_.recheck_max_s, options_.now, options_.silent_after_s}) {
  if (!options_.remote.cancel) options_.remote.cancel = std::make_shared<http::CancelToken>();
  options_.remote.on_reply_start = [this] { gate_.call_heard(); };
  tells_replies_ = true;
}

EmbeddingEngine::EmbeddingEngine(std::shared_ptr<EmbeddingBackend> backend, EmbeddingEngineOptions options)
    : options_(std::move(options)),
      backend_(std::move(backend)),
      gate_(
          ServiceGateOptions{options_.recheck_first_s, options_.recheck_max_s, options_.now, options_.silent_after_s}) {
  if (!backend_) throw std::invalid_argument("EmbeddingEngine needs a back end");
  if (!options_.remote.cancel) options_.remote.cancel = std::make_shared<http::CancelToken>();
  _settled(backend_);
}

EmbeddingEngine::~EmbeddingEngine() {
  // A detection still running (its result was dropped after a time-out) ends
  // on its own; it reads the engine, so the engine waits for it.
  if (warmup_thread_.joinable()) warmup_thread_.join();
}

std::optional<std::string> EmbeddingEngine::fallback_reason() const {
  std::lock_guard lock(reason_mutex_);
  return fallback_reason_;
}

void EmbeddingEngine::_record_fallback(std::string reason) {
  std::lock_guard lock(reason_mutex_);
  fallback_reason_ = std::move(reason);
}

int64_t EmbeddingEngine::_dimension_or(int64_t fallback) const {
  return config_.dimension && *config_.dimension > 0 ? *config_.dimension : fallback;
}

std::shared_ptr<EmbeddingBackend> EmbeddingEngine::_detect_backend() {
  const std::optional<std::string>& forced = config_.backend;
  const std::string local_model = config_.model_name.value_or(kDefaultLocalModel);
  // The configured dimension passes to the local back end unchanged (0 or
  // less there means the model's own).
  const std::optional<int64_t> local_dimension = config_.dimension;
  const RemoteOptions& remote = options_.remote;

  // Binding the runtime is the availability test: loading it, not a model.
  // Only a runtime that really binds makes the local back end a candidate.
  auto bind_local = [&]() -> std::shared_ptr<SentenceRuntime> {
    if (!options_.local_runtime) return nullptr;
    try {
      return options_.local_runtime();
    } catch (const std::exception& e) {
      embedding_engine_log().debug(fmt::format("Local embedding runtime not available: {}", e.what()));
      return nullptr;
    }
  };
  auto local_backend = [&](std::shared_ptr<SentenceRuntime> runtime) {
    return std::make_shared<LocalEmbeddingBackend>(local_model, local_dimension, [runtime] { return runtime; });
  };
  auto tfidf = [&] { return std::make_shared<TFIDFEmbeddingBackend>(_dimension_or(256)); };
  auto fall_back = [&](std::string reason) {
    embedding_engine_log().warning(fmt::format("{}, falling back to TF-IDF", reason));
    _record_fallback(std::move(reason));
    return tfidf();
  };

  if (forced == "tfidf") return tfidf();
  if (forced == "api") {
    if (!present(config_.api_url)) {
      return fall_back("API backend requested but no api_url configured (set daemon.embedding_api_url)");
    }
    return std::make_shared<APIEmbeddingBackend>(*config_.api_url, config_.api_key, "api", _dimension_or(384),
                                                 options_.request_timeout_s, DEFAULT_EMBED_MAX_ATTEMPTS, remote);
  }
  if (forced == "openai") {
    std::optional<std::string> url = present(config_.base_url) ? config_.base_url : config_.api_url;
    if (!present(url)) return fall_back("OpenAI backend requested but no base_url configured");
    return std::make_shared<OpenAIEmbeddingBackend>(
        *url, config_.api_key, config_.model_name.value_or(kDefaultOpenAIModel), _dimension_or(1536),
        options_.request_timeout_s, DEFAULT_EMBED_MAX_ATTEMPTS, remote);
  }
  if (forced == "local") {
    if (auto runtime = bind_local()) return local_backend(std::move(runtime));
    std::string reason = "Local backend requested but the local embedding runtime is not available";
    embedding_engine_log().warning(fmt::format("{}; using TF-IDF instead", reason));
    _record_fallback(std::move(reason));
    return tfidf();
  }

  // Automatic: a local model when its runtime binds, then the generic API
  // when a URL is configured, then TF-IDF.
  if (auto runtime = bind_local()) {
    try {
      auto backend = local_backend(std::move(runtime));
      embedding_engine_log().info(fmt::format("Using local embedding backend: {}", local_model));
      return backend;
    } catch (const std::exception& e) {
      _record_fallback(std::string("Local backend failed: ") + e.what());
      embedding_engine_log().warning(fmt::format("Failed to create local backend: {}", e.what()));
    }
  }
  if (present(config_.api_url)) {
    embedding_engine_log().info("Using API embedding backend");
    return std::make_shared<APIEmbeddingBackend>(*config_.api_url, config_.api_key, "api", _dimension_or(384),
                                                 options_.request_timeout_s, DEFAULT_EMBED_MAX_ATTEMPTS, remote);
  }
  embedding_engine_log().info("Using TF-IDF embedding backend (stdlib-only fallback)");
  return tfidf();
}

void EmbeddingEngine::warm_up_async() {
  std::lock_guard lock(mutex_);
  if (backend_ || loading_.valid() || warmup_thread_.joinable()) return;
  auto promise = std::make_shared<std::promise<std::shared_ptr<EmbeddingBackend>>>();
  loading_ = promise->get_future().share();
  warmup_thread_ = std::thread([this, promise] {
    pthread_setname_np(pthread_self(), "embedding-warm");
    try {
      promise->set_value(_detect_backend());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
}

void EmbeddingEngine::_cleanup_executor() {
  // The thread is not waited for here: a detection that outlived its wait
  // runs on to its end and its result is dropped. The destructor joins it.
  loading_ = {};
}

std::shared_ptr<EmbeddingBackend> EmbeddingEngine::backend() {
  std::shared_future<std::shared_ptr<EmbeddingBackend>> pending;
  {
    std::lock_guard lock(mutex_);
    if (backend_) return backend_;
    if (!loading_.valid()) {
      // No warm-up: detect here, under the lock, so concurrent callers wait
      // for this one detection. A failure stores nothing.
      backend_ = _detect_backend();
      _settled(backend_);
      return backend_;
    }
    pending = loading_;
  }

  std::shared_ptr<EmbeddingBackend> detected;
  if (pending.wait_for(options_.warmup_wait) == std::future_status::ready) {
    try {
      detected = pending.get();
    } catch (const std::exception& e) {
      _record_fallback(std::string("Backend loading failed: ") + e.what());
      embedding_engine_log().warning(fmt::format("Backend loading failed, falling back to TF-IDF: {}", e.what()));
    }
  } else {
    std::string text = fmt::format("detection did not finish within {} s",
                                   std::chrono::duration<double>(options_.warmup_wait).count());
    _record_fallback("Backend loading failed: " + text);
    embedding_engine_log().warning(fmt::format("Backend loading failed, falling back to TF-IDF: {}", text));
  }

  std::lock_guard lock(mutex_);
  if (backend_) return backend_;
  // A configured dimension of 0 (or less) would make vectors of length 0:
  // TF-IDF keeps its own 256 then.
  backend_ = detected ? detected : std::make_shared<TFIDFEmbeddingBackend>(_dimension_or(256));
  _settled(backend_);
  _cleanup_executor();
  return backend_;
}

std::vector<EmbeddingVector> EmbeddingEngine::embed(const std::vector<std::string>& texts) {
  if (texts.empty()) return {};
  const std::shared_ptr<EmbeddingBackend> active = backend();
  std::string refusal;
  const std::shared_ptr<http::CancelToken>& cancel = options_.remote.cancel;
  const ServiceGate::Admission admission = gate_.admit(refusal, [&cancel] { return cancel->cancelled(); });
  if (admission == ServiceGate::Admission::refuse) {
    if (cancel->cancelled()) throw http::HttpError(http::ErrorKind::Cancelled, "embedding call cancelled");
    throw EmbeddingServiceDown(refusal);
  }
  const bool check = admission == ServiceGate::Admission::check;
  // A call to a service that hears nothing makes it suspect (the gate holds
  // the calls that come meanwhile); the first byte of a reply clears that.
  const ServiceGate::CallOver silent{tells_replies_ && active->service_url() ? &gate_ : nullptr};
  if (silent.gate) gate_.call_began();
  std::vector<EmbeddingVector> vectors;
  try {
    vectors = check ? active->embed_once(texts, options_.check_timeout_s) : active->embed(texts);
  } catch (const std::exception& e) {
    if (http::is_cancelled(e)) {
      // A cancelled call says nothing of the service; the check is due again.
      if (check) gate_.check_abandoned();
      throw;
    }
    if (is_embedding_service_failure(e)) {
      _record_down(e.what(), check);
    } else {
      // The service answered: it is up, whatever it made of this call.
      _record_outcome(std::string(e.what()));
    }
    throw;
  }
  if (std::optional<std::string> unusable = _unusable(*active, texts.size(), vectors)) {
    const std::string failure = "the embedding back end answered an unusable vector: " + *unusable;
    embedding_engine_log().warning(failure);
    _record_outcome(failure);
    throw EmbeddingError(failure);
  }
  _record_outcome(std::nullopt);
  return vectors;
}

void EmbeddingEngine::expect_dimension(int64_t length) {
  if (length <= 0) return;
  int64_t unknown = 0;
  expected_dimension_.compare_exchange_strong(unknown, length);
}

std::optional<std::string> EmbeddingEngine::_unusable(const EmbeddingBackend& backend, size_t texts,
                                                      const std::vector<EmbeddingVector>& vectors) {
  if (vectors.size() != texts) return fmt::format("{} vectors for {} texts", vectors.size(), texts);
  // The first answer settles the length when nothing did before; within one
  // answer every vector must agree with it too.
  int64_t expected = expected_dimension_.load();
  const int64_t first = static_cast<int64_t>(vectors.front().size());
  const int64_t wanted = expected > 0 ? expected : first;
  const bool zero_allowed = backend.name() == "tfidf";
  for (size_t i = 0; i < vectors.size(); ++i) {
    const EmbeddingVector& vector = vectors[i];
    const std::string which =
        vectors.size() == 1 ? std::string("the vector") : fmt::format("vector {} of {}", i + 1, vectors.size());
    if (vector.empty()) return which + " is empty";
    if (static_cast<int64_t>(vector.size()) != wanted) {
      return fmt::format("{} has {} elements where {} are expected", which, vector.size(), wanted);
    }
    bool nonzero = false;
    for (double x : vector) {
      if (!std::isfinite(x)) return which + " holds a value that is not a finite number";
      if (x != 0.0) nonzero = true;
    }
    if (!nonzero && !zero_allowed) return which + " is all zeros";
  }
  if (expected <= 0) expected_dimension_.compare_exchange_strong(expected, wanted);
  return std::nullopt;
}

void EmbeddingEngine::_record_down(const std::string& failure, bool was_check) {
  std::lock_guard lock(health_mutex_);
  any_outcome_ = true;
  last_failure_ = failure;
  gate_.failed(failure, was_check);
}

void EmbeddingEngine::_settled(const std::shared_ptr<EmbeddingBackend>& backend) {
  std::lock_guard lock(health_mutex_);
  settled_ = backend;
}

void EmbeddingEngine::_record_outcome(std::optional<std::string> failure) {
  std::lock_guard lock(health_mutex_);
  any_outcome_ = true;
  last_failure_ = std::move(failure);
  // Any answer of the service ends its being down.
  gate_.answered();
}

kit::Json EmbeddingEngine::health() const {
  // Read first: reason_mutex_ is never held together with health_mutex_.
  const std::optional<std::string> fallback = fallback_reason();
  std::lock_guard lock(health_mutex_);
  kit::Json out = kit::Json::object();
  if (!settled_) {
    out["backend"] = nullptr;
    out["state"] = "unknown";
    return out;
  }
  const std::optional<std::string> service = settled_->service_url();
  out["backend"] = settled_->name();
  if (last_failure_) {
    out["state"] = "degraded";
  } else if (fallback) {
    out["state"] = "fallback";
  } else {
    out["state"] = any_outcome_ || !service ? "ok" : "unknown";
  }
  if (fallback) {
    out["requested"] = config_.backend.value_or("auto");
    out["fallback_reason"] = *fallback;
  }
  if (service) {
    out["service"] = *service;
    out["host"] = shown_url_host(*service);
  }
  if (last_failure_) out["error"] = *last_failure_;
  if (const std::optional<int64_t> next = gate_.next_check_in_s()) {
    out["next_check_in_s"] = *next;
  } else if (const std::optional<int64_t> silent = gate_.silent_for_s()) {
    out["state"] = "degraded";
    out["error"] = fmt::format("no reply to a call for {} s", *silent);
    out["silent_s"] = *silent;
  }
  return out;
}

EmbeddingVector EmbeddingEngine::embed_single(const std::string& text) {
  std::vector<EmbeddingVector> vectors = embed({text});
  if (vectors.empty()) throw EmbeddingError("embedding back end returned no vector");
  return std::move(vectors.front());
}

bool EmbeddingEngine::check_backend_migration(Database& db) {
  if (!db.fetchone("SELECT model_name FROM symbol_embeddings LIMIT 1")) return false;
  const std::string current = backend_name();
  // Any stored label other than the current one means vectors of another back
  // end are mixed in, whichever row the database would have returned first.
  auto other = db.fetchone("SELECT model_name FROM symbol_embeddings WHERE model_name <> ? LIMIT 1", {current});
  if (!other) return false;
  embedding_engine_log().info(fmt::format("Embedding backend changed from '{}' to '{}' \u2014 re-embedding needed",
                            as_text((*other)[size_t{0}]), current));
  return true;
}

void EmbeddingEngine::cancel_requests() { options_.remote.cancel->cancel(); }

}  // namespace zn
