// The local sentence-embedding back end, over a runtime this platform lacks.
#include <fmt/format.h>

#include "engines/embedding/embedding.hpp"
#include "kit/log.hpp"

namespace zn {

namespace {

log::Logger& embedding_local_log() { return log::get_logger("zelto_norvak.engines.embedding"); }

}  // namespace

std::shared_ptr<SentenceRuntime> bind_sentence_runtime() {
  // No local sentence-embedding runtime (nor model weights) can be had on
  // this platform. Binding fails clearly, so a forced "local" falls back and
  // automatic detection goes on to the next back end.
  throw LocalRuntimeUnavailable(
      "the local sentence-embedding runtime is not available on this platform; local embedding models are not "
      "supported");
}

LocalEmbeddingBackend::LocalEmbeddingBackend(std::string model_name, std::optional<int64_t> dimension,
                                             SentenceRuntimeBinder runtime)
    : model_name_(std::move(model_name)),
      name_("local:" + model_name_),
      dimension_(dimension && *dimension != 0 ? *dimension : _default_dimension(model_name_)),
      runtime_(std::move(runtime)) {}

int64_t LocalEmbeddingBackend::_default_dimension(const std::string& model_name) {
  if (model_name == "all-mpnet-base-v2") return 768;
  // all-MiniLM-L6-v2, all-MiniLM-L12-v2, paraphrase-MiniLM-L6-v2 and any
  // other identifier.
  return 384;
}

std::shared_ptr<SentenceModel> LocalEmbeddingBackend::_load_model() {
  // Every call takes the lock, and the test of model_ happens only under it:
  // concurrent first calls wait for one load. A failed load leaves model_
  // empty, so the next call tries again.
  std::lock_guard lock(model_mutex_);
  if (!model_) {
    if (!runtime_) throw LocalRuntimeUnavailable("no local sentence-embedding runtime is configured");
    std::shared_ptr<SentenceRuntime> runtime = runtime_();
    std::shared_ptr<SentenceModel> model = runtime->create_model(model_name_);
    if (!model) throw EmbeddingError(fmt::format("local embedding model {} could not be created", model_name_));
    model_ = std::move(model);
    embedding_local_log().info(fmt::format("Loaded local sentence-embedding model: {}", model_name_));
  }
  return model_;
}

std::vector<EmbeddingVector> LocalEmbeddingBackend::embed(const std::vector<std::string>& texts) {
  std::shared_ptr<SentenceModel> model = _load_model();
  std::vector<std::vector<float>> encoded = model->encode(texts, /*normalize=*/true);
  if (encoded.size() != texts.size()) {
    throw EmbeddingError(fmt::format("local model returned {} embeddings for {} texts", encoded.size(), texts.size()));
  }
  std::vector<EmbeddingVector> out;
  out.reserve(encoded.size());
  for (const auto& v : encoded) out.emplace_back(v.begin(), v.end());
  return out;
}

}  // namespace zn
