// Background passes after indexing: symbol embedding (on the blocking pool,
// one pass at a time, the texts sent in batches and the vectors stored in
// batches), the one-time purge of
// vectors made by another embedding back end, and ambiguous-edge resolution
// through the resolver's hook.
#include <fmt/format.h>

#include "daemon/worker/indexing.hpp"
#include "daemon/worker/indexing_detail.hpp"
#include "engines/embedding/embedding.hpp"
#include "kit/log.hpp"
#include "security/scanner.hpp"
#include "storage/repository/repository.hpp"

namespace zn {

using worker_indexing_detail::logger;

namespace {

// Vectors stored in one transaction by the embedding pass.
constexpr size_t kEmbeddingStoreBatch = 256;
// Texts sent in one request, and the characters they may hold together: one
// request per symbol would make a first index of a mid-size project send
// thousands of them; a batch of this size keeps each request well within
// what embedding services take (OpenAI's: 2048 inputs).
constexpr size_t kEmbeddingRequestTexts = 64;
constexpr size_t kEmbeddingRequestChars = 64 * 1024;

}  // namespace

std::string WorkerIndexing::_embedding_text(const Symbol& symbol) {
  std::string text = symbol.name();
  for (const auto* part : {&symbol.signature(), &symbol.docstring(), &symbol.body_digest()}) {
    if (!part->has_value() || (*part)->empty()) continue;
    if (!text.empty()) text += '\n';
    text += **part;
  }
  // The text may go to a remote embedding service.
  return redact_secrets(text);
}

int64_t WorkerIndexing::_embed_indexed_symbols(int64_t max_symbols) {
  EmbeddingEngine* engine = parts_.embedding_engine;
  Repository& repository = *parts_.repository;
  if (engine == nullptr) return 0;
  // A wiki build runs: the pass waits for its end (see yield_to_wiki_).
  auto yield_to_wiki = [this] {
    if (!yield_to_wiki_.load()) return false;
    embedding_deferred_.store(true);
    return true;
  };
  if (yield_to_wiki()) return 0;
  const std::string model = engine->backend_name();
  std::vector<Symbol> symbols;
  try {
    // New vectors must compare with the stored ones: their length is the
    // one every answer of the service must have.
    engine->expect_dimension(repository.symbol_embedding_dimension(model).value_or(0));
    symbols = repository.get_symbols_without_embedding(model, max_symbols);
  } catch (const std::exception& e) {
    logger().debug(fmt::format("symbol-embedding query failed: {}", e.what()));
    return 0;
  }
  // The vectors are stored a batch at a time, each batch in one transaction:
  // stored one by one, thousands of commits would hold the shared connection
  // for most of the pass, and every one of them would make the read caches
  // of the tools and of a wiki build running beside it start again.
  int64_t count = 0;
  std::vector<std::pair<const Symbol*, EmbeddingVector>> batch;
  auto store_batch = [&] {
    if (batch.empty()) return;
    int64_t stored = 0;
    try {
      Transaction tx = repository.db().transaction();
      for (auto& [symbol, vector] : batch) {
        try {
          repository.store_symbol_embedding(*symbol->id(), vector, model);
          ++stored;
        } catch (const std::exception& e) {
          logger().debug(fmt::format("symbol embed failed for {}: {}", symbol->fqn(), e.what()));
        }
      }
      tx.commit();
      count += stored;
    } catch (const std::exception& e) {
      // Those symbols stay without a vector; a later pass tries them again.
      logger().debug(fmt::format("symbol-embedding batch of {} failed: {}", batch.size(), e.what()));
    }
    batch.clear();
  };
  // The texts go to the back end a request's worth at a time; a back end
  // whose vectors depend on their batch gets them one by one.
  const bool one_by_one = engine->backend()->vectors_depend_on_batch();
  const size_t per_request = one_by_one ? 1 : kEmbeddingRequestTexts;
  std::vector<const Symbol*> pending;
  std::vector<std::string> texts;
  size_t chars = 0;
  // Embeds `pending` and empties it; false when the service failed as a
  // whole (the pass pauses: every further request would wait out the same
  // retries against a service that is down, and the next pass takes up from
  // here).
  embedding_paused_.store(false);
  auto paused = [this](const std::exception& e) {
    if (!is_embedding_service_failure(e)) return false;
    embedding_paused_.store(true);
    // The engine refused at once: it said so when the service failed.
    const bool known = dynamic_cast<const EmbeddingServiceDown*>(&e) != nullptr;
    logger().log(known ? log::DEBUG : log::WARNING,
                 fmt::format("symbol embedding paused, the embedding service failed: {}", e.what()));
    return true;
  };
  auto add = [&](const Symbol* symbol, EmbeddingVector vector) {
    batch.emplace_back(symbol, std::move(vector));
    if (batch.size() >= kEmbeddingStoreBatch) store_batch();
  };
  auto embed_pending = [&]() -> bool {
    struct Emptied {
      std::vector<const Symbol*>& pending;
      std::vector<std::string>& texts;
      size_t& chars;
      ~Emptied() {
        pending.clear();
        texts.clear();
        chars = 0;
      }
    } emptied{pending, texts, chars};
    if (pending.empty()) return true;
    try {
      std::vector<EmbeddingVector> vectors = engine->embed(texts);
      if (vectors.size() != texts.size()) {
        throw EmbeddingError(
            fmt::format("embedding back end returned {} vectors for {} texts", vectors.size(), texts.size()));
      }
      for (size_t i = 0; i < pending.size(); ++i) add(pending[i], std::move(vectors[i]));
      return true;
    } catch (const std::exception& e) {
      // A stopping worker cancelled the request: nothing more is sent.
      if (stop_blocking_.load(std::memory_order_relaxed)) return false;
      if (paused(e)) return false;
      if (pending.size() == 1) {
        logger().debug(fmt::format("symbol embed failed for {}: {}", pending[0]->fqn(), e.what()));
        return true;
      }
    }
    // The service refused the request, perhaps for one of its texts: each
    // text alone, so that the others still get their vectors.
    for (size_t i = 0; i < pending.size(); ++i) {
      try {
        add(pending[i], engine->embed_single(texts[i]));
      } catch (const std::exception& e) {
        if (paused(e)) return false;
        logger().debug(fmt::format("symbol embed failed for {}: {}", pending[i]->fqn(), e.what()));
      }
    }
    return true;
  };
  bool go_on = true;
  for (const Symbol& symbol : symbols) {
    // A stopping worker waits for this pass before it closes the index: it
    // ends at the next request, not after thousands of embeddings.
    if (stop_blocking_.load(std::memory_order_relaxed) || yield_to_wiki()) {
      go_on = false;
      break;
    }
    if (!symbol.id()) continue;
    std::string text = _embedding_text(symbol);
    if (!pending.empty() && (pending.size() >= per_request || chars + text.size() > kEmbeddingRequestChars) &&
        !embed_pending()) {
      go_on = false;
      break;
    }
    chars += text.size();
    pending.push_back(&symbol);
    texts.push_back(std::move(text));
  }
  if (go_on) go_on = embed_pending();
  store_batch();
  // A pass that took all its cap allows leaves symbols for the next one.
  embedding_capped_.store(go_on && static_cast<int64_t>(symbols.size()) >= max_symbols);
  if (count > 0) logger().info(fmt::format("Embedded {} symbol(s) for semantic retrieval", count));
  return count;
}

rt::Awaitable<void> WorkerIndexing::_embed_new_symbols() {
  if (parts_.embedding_engine == nullptr) co_return;
  // Thousands of embed-and-store steps would hold the event loop (and every
  // worker of the daemon) for their whole length: they run on the blocking
  // pool, one pass at a time. A pass asked for meanwhile makes the running
  // one go round again, so nothing new waits for the next trigger.
  if (embedding_running_) {
    embedding_again_ = true;
    co_return;
  }
  embedding_running_ = true;
  struct Running {
    bool* flag;
    ~Running() { *flag = false; }
  } running{&embedding_running_};
  do {
    embedding_again_ = false;
    int64_t embedded = 0;
    try {
      auto work = [this] { return _embed_indexed_symbols(timings_.embedding_pass_symbols); };
      embedded = co_await rt::run_blocking(std::move(work));
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      logger().debug(fmt::format("symbol-embedding pass failed: {}", e.what()));
    }
    // The cap bounds one pass, not what gets embedded: symbols beyond it
    // would otherwise wait for the next file change, however long that
    // is. A pass that stored nothing of its full share (every text refused)
    // does not go round again, or it would for ever.
    if (embedding_capped_.exchange(false) && embedded > 0 && !stopping_) embedding_again_ = true;
    if (embedding_deferred_.exchange(false) && !stopping_) {
      // It stopped for a wiki build: it goes on once the build has ended, or
      // beside it after the longest wait.
      if (yield_to_wiki_.load()) {
        try {
          co_await rt::wait_for(wiki_builds_over_.wait(),
                                std::chrono::duration_cast<rt::Duration>(
                                    std::chrono::duration<double>(std::max(0.0, timings_.embedding_wiki_wait_s))));
        } catch (const rt::TimeoutError&) {
          logger().debug("symbol embedding goes on beside a wiki build that outlasted its wait");
          yield_to_wiki_.store(false);
        }
      }
      embedding_again_ = true;
    }
  } while (embedding_again_ && !stopping_);
  // A pass that paused for a failing service goes on by itself once the
  // service may be back (the engine's next check), not at the next file
  // change, however long that is.
  if (embedding_paused_.exchange(false) && !stopping_ &&
      !(embedding_resume_task_.valid() && !embedding_resume_task_.done())) {
    if (rt::Loop* loop = rt::Loop::current()) embedding_resume_task_ = loop->spawn(_resume_embedding_later());
  }
}

rt::Awaitable<void> WorkerIndexing::_resume_embedding_later() {
  double delay = timings_.embedding_resume_first_s;
  if (parts_.embedding_engine != nullptr) {
    const kit::Json next = parts_.embedding_engine->health().value("next_check_in_s", kit::Json());
    if (next.is_number()) delay = std::max(delay, next.get<double>());
  }
  if (co_await _sleep_or_shutdown(delay) || stopping_) co_return;
  _spawn_bg_task(_embed_new_symbols(), "symbol embedding");
}

void WorkerIndexing::_schedule_embedding_migration_check() {
  try {
    _spawn_bg_task(_embedding_migration_check(), "embedding_migration_check");
  } catch (const std::runtime_error&) {
  }
}

rt::Awaitable<void> WorkerIndexing::_embedding_migration_check() {
  EmbeddingEngine* engine = parts_.embedding_engine;
  Repository& repository = *parts_.repository;
  if (engine == nullptr) co_return;
  try {
    auto settle = [engine] { return engine->backend_name(); };
    const std::string current = co_await rt::run_blocking(std::move(settle));
    if (engine->check_backend_migration(repository.db())) {
      logger().info("Embedding backend changed — purging old embeddings for re-generation");
      repository.db().execute("DELETE FROM symbol_embeddings WHERE model_name != ?", {current});
      co_await _embed_new_symbols();
    }
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().warning(fmt::format("Embedding migration check failed: {}", e.what()));
  }
}

rt::Awaitable<void> WorkerIndexing::_resolve_ambiguous_edges_bg() {
  // The edge resolver plugs in through these two hooks; without them (or
  // with its gate closed) the pass does nothing.
  if (!hooks_.resolve_ambiguous_edges || !hooks_.edge_resolution_enabled) co_return;
  if (!hooks_.edge_resolution_enabled()) co_return;
  try {
    auto resolve = hooks_.resolve_ambiguous_edges;
    Repository* repository = parts_.repository;
    std::filesystem::path root = parts_.repo_root;
    auto ask = [resolve, repository, root] { return resolve(*repository, root); };
    WorkerIndexingHooks::EdgeResolveApply apply = co_await rt::run_blocking(std::move(ask));
    EdgeResolveCounts summary;
    if (apply) {
      // The one writer: no pass, batch of changes or swap writes while the
      // answers are applied.
      auto writes = co_await live_writes_.scoped_lock();
      summary = co_await rt::run_blocking(std::move(apply));
    }
    if (!summary.status.is_null()) last_edge_resolution_ = std::move(summary.status);
    if (summary.rebound != 0 || summary.external != 0) _spawn_follow_up(_refresh_report_bg(), "report refresh");
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    logger().warning(fmt::format("edge-resolution pass failed: {}", e.what()));
  }
}

}  // namespace zn
