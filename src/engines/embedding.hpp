// Embedding vectors: their one byte format and the in-memory cosine index.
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
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zn {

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

}  // namespace zn
