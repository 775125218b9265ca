// The vector blob format and the cosine top-k index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "engines/embedding/embedding.hpp"

namespace zn {
namespace {

TEST(EmbeddingBlob, LittleEndianBinary32WithoutHeader) {
  EXPECT_EQ(_serialize_embedding({1.0, -2.0}), std::string("\x00\x00\x80\x3f\x00\x00\x00\xc0", 8));
  EXPECT_EQ(_serialize_embedding({}), "");
  EXPECT_TRUE(_deserialize_embedding("").empty());
  EXPECT_EQ(_deserialize_embedding(std::string("\x00\x00\x80\x3f\x00\x00\x00\xc0", 8)),
            (std::vector<double>{1.0, -2.0}));
  EXPECT_EQ(_deserialize_embedding(_serialize_embedding({0.1})), std::vector<double>{0.10000000149011612});
  try {
    _deserialize_embedding(std::string(7, '\0'));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Embedding data length 7 is not a multiple of 4 bytes");
  }
}

TEST(EmbeddingBlob, OutOfRangeFailsButInfinitiesAndNaNPass) {
  EXPECT_THROW(_serialize_embedding({1.0, 1e39}), std::overflow_error);
  EXPECT_NO_THROW(_serialize_embedding({3.4028235e38}));  // rounds to the largest binary32
  auto back = _deserialize_embedding(
      _serialize_embedding({std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}));
  EXPECT_TRUE(std::isinf(back[0]));
  EXPECT_TRUE(std::isnan(back[1]));
}

TEST(EmbeddingBlob, RangeEdgesAreDefined) {
  const double largest = std::numeric_limits<float>::max();
  // Up to halfway past the largest binary32 a value rounds down to it; from
  // there on it would round to infinity, which the writer refuses.
  const std::pair<double, std::optional<double>> cases[] = {
      {largest, largest},
      {0x1.fffffefffffffp127, largest},
      {-0x1.fffffefffffffp127, -largest},
      {0x1.ffffffp127, std::nullopt},
      {-0x1.ffffffp127, std::nullopt},
      {1e300, std::nullopt},
      {-1e39, std::nullopt},
      {1e-50, 0.0},
  };
  for (auto [value, stored] : cases) {
    if (stored) {
      EXPECT_EQ(_deserialize_embedding(_serialize_embedding({value})), std::vector<double>{*stored}) << value;
    } else {
      EXPECT_THROW(_serialize_embedding({value}), std::overflow_error) << value;
    }
  }
  // The index narrows such values too: a huge query still ranks by direction.
  EmbeddingIndex index(2);
  index.load({{1, {1, 0}}, {2, {0, 1}}});
  auto hits = index.search({1e300, 1.0}, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, 1);
}

TEST(EmbeddingIndex, SmallCasesFromTheDefinition) {
  EmbeddingIndex index(2);
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.dimension(), 2);
  // An empty index answers nothing, whatever the query.
  EXPECT_TRUE(index.search({1, 0}).empty());
  EXPECT_TRUE(index.search({0, 0, 0}).empty());

  index.load({{1, {1, 0}}, {2, {0, 1}}, {3, {1, 1}}});
  EXPECT_EQ(index.size(), 3u);
  auto two = index.search({1, 0}, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].first, 1);
  EXPECT_NEAR(two[0].second, 1.0, 1e-6);
  EXPECT_EQ(two[1].first, 3);
  EXPECT_NEAR(two[1].second, 0.70710678, 1e-6);
  auto all = index.search({1, 0}, 10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].first, 2);
  EXPECT_EQ(all[2].second, 0.0);
  EXPECT_TRUE(index.search({1, 0}, 0).empty());
  EXPECT_TRUE(index.search({0, 0}).empty());
  EXPECT_THROW(index.search({1, 0, 0}), std::invalid_argument);

  // Opposite vectors score -1 and come last; an all-zero vector scores 0.
  index.load({{7, {-2, 0}}, {8, {0, 0}}, {9, {3, 0}}});
  auto r = index.search({1, 0}, 5);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].first, 9);
  EXPECT_EQ(r[1].first, 8);
  EXPECT_EQ(r[1].second, 0.0);
  EXPECT_EQ(r[2].first, 7);
  EXPECT_NEAR(r[2].second, -1.0, 1e-6);
  EXPECT_EQ(index.dimension(), 2);  // never changed by loading

  // A second load replaces the first; equal scores keep load order.
  index.load({{40, {1, 1}}, {41, {2, 2}}, {42, {5, 5}}});
  auto ties = index.search({1, 1}, 2);
  ASSERT_EQ(ties.size(), 2u);
  EXPECT_EQ(ties[0].first, 40);
  EXPECT_EQ(ties[1].first, 41);
  EXPECT_EQ(index.size(), 3u);

  // Unequal lengths are refused and the previous content stays.
  EXPECT_THROW(index.load({{1, {1, 0}}, {2, {1, 0, 0}}}), std::invalid_argument);
  EXPECT_EQ(index.search({1, 1}, 1).at(0).first, 40);
}

// Top-k against a brute-force double-precision reference on random data.
TEST(EmbeddingIndex, AgreesWithBruteForceCosine) {
  std::mt19937 rng(12345);
  std::normal_distribution<double> normal;
  const size_t n = 2000, d = 67;  // d not a multiple of the SIMD width
  std::vector<std::pair<int64_t, std::vector<double>>> data;
  for (size_t i = 0; i < n; ++i) {
    std::vector<double> v(d);
    for (double& x : v) x = normal(rng);
    data.emplace_back(static_cast<int64_t>(i * 3 + 1), std::move(v));
  }
  EmbeddingIndex index(static_cast<int64_t>(d));
  index.load(data);
  for (int q = 0; q < 20; ++q) {
    std::vector<double> query(d);
    for (double& x : query) x = normal(rng);
    std::vector<std::pair<int64_t, double>> reference;
    double qn = 0;
    for (double x : query) qn += x * x;
    qn = std::sqrt(qn);
    for (const auto& [id, v] : data) {
      double dot = 0, vn = 0;
      for (size_t j = 0; j < d; ++j) {
        dot += v[j] * query[j];
        vn += v[j] * v[j];
      }
      reference.emplace_back(id, dot / (qn * std::sqrt(vn)));
    }
    std::stable_sort(reference.begin(), reference.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (int64_t k : {1, 10, 50}) {
      auto got = index.search(query, k);
      ASSERT_EQ(got.size(), static_cast<size_t>(k));
      for (int64_t i = 0; i < k; ++i) {
        EXPECT_NEAR(got[i].second, reference[i].second, 1e-5);
        // Ids agree except where two reference scores are closer than float precision.
        if (i + 1 < k && std::abs(reference[i].second - reference[i + 1].second) > 1e-5 &&
            (i == 0 || std::abs(reference[i].second - reference[i - 1].second) > 1e-5)) {
          EXPECT_EQ(got[i].first, reference[i].first) << "rank " << i;
        }
      }
    }
    auto full = index.search(query, static_cast<int64_t>(n) + 5);
    ASSERT_EQ(full.size(), n);
    EXPECT_TRUE(
        std::is_sorted(full.begin(), full.end(), [](const auto& a, const auto& b) { return a.second > b.second; }));
  }
}

}  // namespace
}  // namespace zn
