/*
 * Checks which Component values are refused at construction, and that a four-cell row turned into
 * a Component meets the same name check. Failures run through error_of, so whole messages are
 * compared, not just the exception type.
 */
#include "models/component.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace zn {
namespace {

// Gives the message of a thrown InvalidValueError, or an empty string when nothing is thrown; an
// exception of another type escapes and fails the test.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const InvalidValueError& e) {
    return e.what();
  }
  return "";
}

TEST(ComponentTest, Validation) {
  struct Case {
    std::string name, pattern, message;
  };
  // A single space passes for both fields, so only truly empty text is refused. With both empty,
  // the name error is the one reported.
  const Case cases[] = {
      {"services", "src/services/**", ""},
      {" ", " ", ""},
      {"", "src/**", "Component name cannot be empty"},
      {"x", "", "Component path_pattern cannot be empty"},
      {"", "", "Component name cannot be empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { Component(std::nullopt, c.name, Layer::APPLICATION, c.pattern); }), c.message);
  }
}

TEST(ComponentTest, LayerAndIdUnchecked) {
  for (const char* layer : {"ui", "api", "service"}) {
    EXPECT_EQ(Component(-4, "n", layer, "p/**").layer(), layer);
  }
  EXPECT_EQ(Component(-4, "n", "ui", "p/**").id(), -4);
}

TEST(ComponentTest, FromRow) {
  for (size_t n : {0u, 3u, 5u}) {
    Row row(n, SqlValue{Blob{}});
    EXPECT_EQ(error_of([&] { Component::from_row(row); }),
              "Component.from_row requires exactly 4 elements, got " + std::to_string(n));
  }
  Row row{int64_t{3}, std::string("api"), std::string("api"), std::string("src/api/**")};
  EXPECT_EQ(Component::from_row(row), Component(3, "api", "api", "src/api/**"));
  row[1] = std::string();
  EXPECT_EQ(error_of([&] { Component::from_row(row); }), "Component name cannot be empty");
  // A NULL name cell ends in the same error as empty text.
  row[1] = std::monostate{};
  EXPECT_EQ(error_of([&] { Component::from_row(row); }), "Component name cannot be empty");
}

TEST(ComponentTest, EqualityAndHash) {
  Row row{int64_t{3}, std::string("api"), std::string("api"), std::string("src/api/**")};
  Component a = Component::from_row(row), b = Component::from_row(row);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Component>{}(a), std::hash<Component>{}(b));
  // One trailing star fewer is enough to make two components unequal.
  EXPECT_NE(a, Component(3, "api", "api", "src/api/*"));
  EXPECT_EQ((std::unordered_set<Component>{a, b}.size()), 1u);
}

}  // namespace
}  // namespace zn
