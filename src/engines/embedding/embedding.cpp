#include "engines/embedding/embedding.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

namespace zn {

namespace {

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559, "binary32 floats required");

// Dot product in binary32 with eight independent partial sums, which the
// compiler turns into vector instructions.
float dot(const float* a, const float* b, size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    for (size_t k = 0; k < 8; ++k) acc[k] += a[j + k] * b[j + k];
  }
  float tail = 0;
  for (; j < n; ++j) tail += a[j] * b[j];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7])) + tail;
}

// Halfway between the largest binary32 and 2^128: a finite double of at least
// this size rounds to infinity.
constexpr double kBinary32Overflow = 0x1.ffffffp127;

// The nearest binary32, with the out-of-range cases defined: a conversion of a
// finite double beyond the float range is undefined in C++, so those become
// the largest float (when they would round to it) or infinity.
float to_binary32(double x) {
  double magnitude = std::fabs(x);
  if (std::isnan(x) || magnitude <= static_cast<double>(std::numeric_limits<float>::max())) {
    return static_cast<float>(x);
  }
  float big =
      magnitude < kBinary32Overflow ? std::numeric_limits<float>::max() : std::numeric_limits<float>::infinity();
  return std::signbit(x) ? -big : big;
}

// Euclidean norm in double precision, scaled so that large elements do not
// overflow the sum of squares. NaN when an element is NaN.
double l2norm(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) {
    double a = std::fabs(x);
    if (std::isnan(a)) return a;
    m = std::max(m, a);
  }
  if (m == 0.0 || std::isinf(m)) return m;
  double sum = 0.0;
  for (double x : v) {
    double s = x / m;
    sum += s * s;
  }
  return m * std::sqrt(sum);
}

}  // namespace

std::string _serialize_embedding(const std::vector<double>& vector) {
  std::string out(vector.size() * 4, '\0');
  for (size_t i = 0; i < vector.size(); ++i) {
    double x = vector[i];
    if (std::isfinite(x) && std::fabs(x) >= kBinary32Overflow) {
      throw std::overflow_error("float too large to pack with f format");
    }
    float f = to_binary32(x);
    uint32_t bits = std::bit_cast<uint32_t>(f);
    for (int b = 0; b < 4; ++b) out[i * 4 + static_cast<size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xffu);
  }
  return out;
}

std::vector<double> _deserialize_embedding(std::string_view data) {
  if (data.size() % 4 != 0) {
    throw std::invalid_argument(fmt::format("Embedding data length {} is not a multiple of 4 bytes", data.size()));
  }
  std::vector<double> out(data.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) {
      bits |= static_cast<uint32_t>(static_cast<unsigned char>(data[i * 4 + static_cast<size_t>(b)])) << (8 * b);
    }
    out[i] = static_cast<double>(std::bit_cast<float>(bits));
  }
  return out;
}

EmbeddingIndex::EmbeddingIndex(int64_t dimension) : dimension_(dimension) {}

void EmbeddingIndex::load(const std::vector<std::pair<int64_t, std::vector<double>>>& embeddings) {
  size_t width = embeddings.empty() ? 0 : embeddings.front().second.size();
  for (const auto& [id, vec] : embeddings) {
    if (vec.size() != width) {
      throw std::invalid_argument(
          fmt::format("all embedding vectors must have the same length: vector of id {} has {} elements, expected {}",
                      id, vec.size(), width));
    }
  }
  std::vector<int64_t> ids;
  std::vector<float> matrix;
  ids.reserve(embeddings.size());
  matrix.resize(embeddings.size() * width);
  for (size_t r = 0; r < embeddings.size(); ++r) {
    ids.push_back(embeddings[r].first);
    // Normalised in double before narrowing: elements beyond the binary32
    // range (or tiny ones) keep their direction.
    float* row = matrix.data() + r * width;
    const std::vector<double>& vec = embeddings[r].second;
    double norm = l2norm(vec);
    if (norm == 0.0) norm = 1.0;  // an all-zero vector stays all zeros
    for (size_t j = 0; j < width; ++j) row[j] = to_binary32(vec[j] / norm);
  }
  ids_ = std::move(ids);
  matrix_ = std::move(matrix);
  width_ = width;
}

std::vector<std::pair<int64_t, double>> EmbeddingIndex::search(const std::vector<double>& query_embedding,
                                                               int64_t top_k) const {
  std::vector<std::pair<int64_t, double>> out;
  const size_t n = ids_.size();
  if (n == 0) return out;
  if (query_embedding.size() != width_) {
    throw std::invalid_argument(fmt::format("query embedding has {} elements but the index holds vectors of {}",
                                            query_embedding.size(), width_));
  }
  double norm = l2norm(query_embedding);
  if (norm == 0.0 || !std::isfinite(norm) || top_k <= 0) return out;
  std::vector<float> query(width_);
  for (size_t j = 0; j < width_; ++j) query[j] = to_binary32(query_embedding[j] / norm);

  std::vector<float> scores(n);
  for (size_t r = 0; r < n; ++r) scores[r] = dot(matrix_.data() + r * width_, query.data(), width_);

  // Best first; equal scores keep load order, so the result is deterministic.
  // A NaN score (a stored vector holding NaN) ranks last instead of breaking
  // the ordering.
  for (float& s : scores) {
    if (std::isnan(s)) s = -std::numeric_limits<float>::infinity();
  }
  auto better = [&](uint32_t a, uint32_t b) {
    if (scores[a] != scores[b]) return scores[a] > scores[b];
    return a < b;
  };
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  size_t k = static_cast<size_t>(std::min<int64_t>(top_k, static_cast<int64_t>(n)));
  if (k < n) {
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), better);
    order.resize(k);
  }
  std::sort(order.begin(), order.end(), better);
  out.reserve(k);
  for (uint32_t r : order) out.emplace_back(ids_[r], static_cast<double>(scores[r]));
  return out;
}

}  // namespace zn
