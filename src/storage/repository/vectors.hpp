// Vectors behind the repository: symbol embeddings with a per-model vector
// index cache, and wiki chunks with their similarity search
// (vectors.cpp).
//
// Contract:
//  1. The per-model index of symbol vectors is built on the first search for
//     a model and kept until a symbol vector is stored or the index tables
//     are swapped (`clear_index_cache`): the swap renumbers symbol ids.
//  2. A search that read its rows before such a change uses its index once
//     and never places it in the cache (the epoch below tells).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engines/embedding/embedding.hpp"
#include "kit/json.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/store.hpp"

namespace zn {

// The kinds of the symbols that get vectors, as an SQL list: what semantic
// retrieval looks for, the types as well as the code that works on them.
inline constexpr std::string_view EMBEDDED_KINDS_SQL = "('function', 'method', 'class', 'interface', 'enum', 'type')";

// Of the symbols that get vectors (EMBEDDED_KINDS_SQL), how many there are
// and how many have one of a model.
struct EmbeddingCoverage {
  int64_t embedded = 0;
  int64_t total = 0;
};

class VectorStore {
 public:
  VectorStore(Database& db, IndexStore& store) : db_(db), store_(store) {}
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // ---- symbol embeddings ----
  void store_symbol_embedding(int64_t symbol_id, const std::vector<double>& embedding, const std::string& model_name);
  std::vector<Symbol> get_symbols_without_embedding(const std::string& model_name, int64_t limit);
  EmbeddingCoverage symbol_embedding_coverage(const std::string& model_name);
  std::vector<Symbol> search_symbols_by_embedding(const std::vector<double>& query_embedding,
                                                  const std::string& model_name, int64_t top_k);
  // Builds the model's index now (when it is not cached) so that the first
  // search does not pay for it; false when the model has no vectors.
  bool load_symbol_index(const std::string& model_name);
  // The length of the model's vectors that semantic search compares (the
  // length most of them have); absent when the model has none.
  std::optional<int64_t> symbol_embedding_dimension(const std::string& model_name);
  void clear_index_cache();
  size_t cached_indexes_for_testing() const;

  // ---- wiki chunks ----
  int64_t replace_wiki_chunks(int64_t page_fk, const std::string& branch, const std::vector<kit::Json>& chunks,
                              const std::string& model_name);
  std::optional<int64_t> wiki_chunk_dimension(const std::string& branch);
  std::vector<kit::Json> search_wiki_chunks(const std::vector<double>& query_embedding, const std::string& branch,
                                            int64_t top_k);

 private:
  // The model's index, from the cache or built from its rows; null when the
  // model has no vectors.
  std::shared_ptr<const EmbeddingIndex> _symbol_index(const std::string& model_name);

  // Fixed after construction.
  Database& db_;
  IndexStore& store_;

  // Guarded by cache_mutex_. `cache_epoch_` rises whenever the map is
  // emptied, so a search that read its rows before a store (or a swap) never
  // places its then outdated index.
  mutable std::mutex cache_mutex_;
  std::unordered_map<std::string, std::shared_ptr<const EmbeddingIndex>> index_cache_;
  uint64_t cache_epoch_ = 0;
};

}  // namespace zn
