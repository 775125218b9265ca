// The index's record of one architectural component (a named group of files
// with a layer and a path pattern), and the closed set of layers.
//
// Immutable value: all fields are fixed by the validating constructor, equality
// and hashing cover every field. Safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/sqlvalue.hpp"
#include "models/record.hpp"

namespace zn {

namespace Layer {
inline constexpr char PRESENTATION[] = "presentation";
inline constexpr char APPLICATION[] = "application";
inline constexpr char DOMAIN[] = "domain";
inline constexpr char INFRASTRUCTURE[] = "infrastructure";
inline constexpr char TEST[] = "test";  // left out of architecture views
inline constexpr char SHARED[] = "shared";
inline constexpr char API[] = "api";
inline constexpr char SERVICE[] = "service";
inline constexpr std::array<std::string_view, 8> ALL{PRESENTATION, APPLICATION, DOMAIN, INFRASTRUCTURE,
                                                     TEST,         SHARED,      API,    SERVICE};
}  // namespace Layer

class Component {
 public:
  // Throws InvalidValueError when name is empty, then when path_pattern is
  // empty (tested in that order; blanks are not empty).
  Component(std::optional<int64_t> id, std::string name, std::string layer, std::string path_pattern);

  // One row of the components table: id, name, layer, path_pattern. Exactly 4
  // cells; the width is tested before any cell is read.
  static Component from_row(const Row& row);

  const std::optional<int64_t>& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& layer() const { return layer_; }
  const std::string& path_pattern() const { return path_pattern_; }

  bool operator==(const Component&) const = default;

 private:
  std::optional<int64_t> id_;
  std::string name_;
  std::string layer_;
  std::string path_pattern_;
};

}  // namespace zn

template <>
struct std::hash<zn::Component> {
  size_t operator()(const zn::Component& c) const noexcept;
};
