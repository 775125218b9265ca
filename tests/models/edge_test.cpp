/*
 * Covers the one rule Edge enforces on its values, that the two ends differ, and the reading of
 * rows whose last two cells may be absent. Kind, resolution and confidence are stored as given,
 * and the SQL text naming the evidence resolutions is held next to the array listing the same
 * three.
 */
#include "models/edge.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace zn {
namespace {

// Returns the InvalidValueError text, or an empty string on success, so one comparison serves both
// outcomes.
template <class F>
std::string edge_error_of(F&& f) {
  try {
    f();
  } catch (const InvalidValueError& e) {
    return e.what();
  }
  return "";
}

const char* const SELF = "source_id and target_id must be different (no self-references)";

TEST(EdgeTest, SelfReferenceRefused) {
  EXPECT_EQ(edge_error_of([] { Edge(std::nullopt, 7, 7, EdgeKind::CALL); }), SELF);
  EXPECT_EQ(edge_error_of([] { Edge(std::nullopt, 7, 8, EdgeKind::CALL); }), "");
}

TEST(EdgeTest, DefaultsAndUncheckedValues) {
  Edge e(std::nullopt, 1, 2, "call");
  EXPECT_EQ(e.resolution(), "legacy");
  EXPECT_FALSE(e.confidence());

  // Negative and zero ids, an unlisted resolution and a confidence above 1 are all kept unchanged;
  // only equal ends would be refused.
  Edge odd(-1, 0, -5, "type_of", "guessed", 1.5);
  EXPECT_EQ(odd.kind(), "type_of");
  EXPECT_EQ(odd.resolution(), "guessed");
  EXPECT_EQ(odd.confidence(), 1.5);
  EXPECT_EQ(Edge(0, 1, 2, "call", "model", -1.0).confidence(), -1.0);
}

TEST(EdgeTest, FromRowWidth) {
  // Rows of 4, 5 and 6 cells are legal, so 3 and 7 sit just outside both limits.
  for (size_t n : {0u, 3u, 7u}) {
    Row row(n, SqlValue{int64_t{1}});  // equal ends: the width is reported first
    EXPECT_EQ(edge_error_of([&] { Edge::from_row(row); }),
              "Edge.from_row requires 4 to 6 elements, got " + std::to_string(n));
  }
}

TEST(EdgeTest, FromRowShapes) {
  const Row base{int64_t{9}, int64_t{1}, int64_t{2}, std::string("call")};
  struct Case {
    Row extra;
    std::string resolution;
    std::optional<double> confidence;
  };
  // A four-cell row gets the resolution "legacy" and no confidence. A NULL sixth cell reads the
  // same as a missing one, while 0.93 is carried through.
  const Case cases[] = {
      {{}, "legacy", std::nullopt},
      {{std::string("local")}, "local", std::nullopt},
      {{std::string("model"), std::monostate{}}, "model", std::nullopt},
      {{std::string("model"), 0.93}, "model", 0.93},
  };
  for (const auto& c : cases) {
    Row row = base;
    // Appending to the four fixed cells yields rows of 4, 5, 6 and 6 cells.
    row.insert(row.end(), c.extra.begin(), c.extra.end());
    Edge e = Edge::from_row(row);
    EXPECT_EQ(e, Edge(9, 1, 2, "call", c.resolution, c.confidence)) << row.size();
  }
}

TEST(EdgeTest, FromRowSelfReference) {
  Row row{int64_t{9}, int64_t{4}, int64_t{4}, std::string("call")};
  EXPECT_EQ(edge_error_of([&] { Edge::from_row(row); }), SELF);
}

TEST(EdgeTest, EvidenceSql) {
  // The resolution names appear both in this SQL text and in the array below, so a change to one
  // must be made to the other and here.
  EXPECT_STREQ(EVIDENCE_RESOLUTION_SQL, "resolution IN ('local', 'import', 'unique')");
  EXPECT_EQ(std::string_view(EVIDENCE_RESOLUTION_SQL).size(), 43u);
  EXPECT_EQ(TRUSTED_RESOLUTIONS, (std::array<std::string_view, 3>{"local", "import", "unique"}));
}

TEST(EdgeTest, EqualityAndHash) {
  Row row{int64_t{9}, int64_t{1}, int64_t{2}, std::string("call"), std::string("unique"), 0.5};
  Edge a = Edge::from_row(row), b = Edge::from_row(row);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Edge>{}(a), std::hash<Edge>{}(b));
  // Resolution and confidence each take part in equality: these two lines change one of them at a
  // time.
  EXPECT_NE(a, Edge(9, 1, 2, "call", "local", 0.5));
  EXPECT_NE(a, Edge(9, 1, 2, "call", "unique", std::nullopt));
  EXPECT_EQ((std::unordered_set<Edge>{a, b}.size()), 1u);
}

}  // namespace
}  // namespace zn
