/*
 * Builds component records, either directly or from a four-cell table row, and hashes them. Rows
 * go through the same constructor, so its two emptiness tests apply to them as well.
 */
#include "models/component.hpp"

#include <fmt/format.h>

namespace zn {

// The layer is stored as given and is not compared with Layer::ALL.
Component::Component(std::optional<int64_t> id, std::string name, std::string layer, std::string path_pattern)
    : id_(id), name_(std::move(name)), layer_(std::move(layer)), path_pattern_(std::move(path_pattern)) {
  // The tests read the members because the initialiser list has already moved the parameters away.
  if (name_.empty()) throw InvalidValueError("Component name cannot be empty");
  if (path_pattern_.empty()) throw InvalidValueError("Component path_pattern cannot be empty");
}

Component Component::from_row(const Row& row) {
  if (row.size() != 4) {
    throw InvalidValueError(fmt::format("Component.from_row requires exactly 4 elements, got {}", row.size()));
  }
  constexpr const char* R = "Component";
  // A null name or pattern counts as empty and fails the construction's test.
  return Component(detail::row_opt_int(row, 0, R, "id"), detail::row_opt_text(row, 1, R, "name").value_or(""),
                   detail::row_text(row, 2, R, "layer"), detail::row_opt_text(row, 3, R, "path_pattern").value_or(""));
}

}  // namespace zn

// Mixes the same four fields that equality compares, so equal components hash alike.
size_t std::hash<zn::Component>::operator()(const zn::Component& c) const noexcept {
  size_t seed = 0;
  zn::detail::hash_mix(seed, c.id());
  zn::detail::hash_mix(seed, c.name());
  zn::detail::hash_mix(seed, c.layer());
  zn::detail::hash_mix(seed, c.path_pattern());
  return seed;
}
