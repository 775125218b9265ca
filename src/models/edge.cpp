/*
 * Proves during compilation that the SQL evidence condition and the list of trusted resolutions
 * agree, then builds edges and hashes them. Rows of differing width are brought to the full six
 * values before the constructor runs, and the constructor refuses self-references.
 */
#include "models/edge.hpp"

#include <fmt/format.h>

namespace zn {
namespace {

// The condition is written out as a constant so it costs nothing per query;
// this proves at compile time that it is exactly the trusted set, quoted and
// joined with ", ".
constexpr bool evidence_sql_matches_trusted() {
  std::string_view rest = EVIDENCE_RESOLUTION_SQL;
  // Consumes part from the front of rest, or leaves rest untouched on a mismatch. substr clamps to
  // what is left, so a text that ends early compares unequal.
  auto take = [&rest](std::string_view part) {
    if (rest.substr(0, part.size()) != part) return false;
    rest.remove_prefix(part.size());
    return true;
  };
  if (!take("resolution IN (")) return false;
  for (size_t i = 0; i < TRUSTED_RESOLUTIONS.size(); ++i) {
    // The separator comes before each entry except the first: the passes consume 'local', then ,
    // 'import', then , 'unique', leaving only the closing parenthesis.
    if ((i && !take(", ")) || !take("'") || !take(TRUSTED_RESOLUTIONS[i]) || !take("'")) return false;
  }
  return take(")") && rest.empty();
}
// Changing the list or the SQL text alone, even just the order, stops the build here.
static_assert(evidence_sql_matches_trusted());

}  // namespace

Edge::Edge(std::optional<int64_t> id, int64_t source_id, int64_t target_id, std::string kind, std::string resolution,
           std::optional<double> confidence)
    : id_(id),
      source_id_(source_id),
      target_id_(target_id),
      kind_(std::move(kind)),
      resolution_(std::move(resolution)),
      confidence_(confidence) {
  if (source_id_ == target_id_) {
    throw InvalidValueError("source_id and target_id must be different (no self-references)");
  }
}

Edge Edge::from_row(const Row& row) {
  const size_t n = row.size();
  if (n < 4 || n > 6) {
    throw InvalidValueError(fmt::format("Edge.from_row requires 4 to 6 elements, got {}", n));
  }
  constexpr const char* R = "Edge";
  // A four-cell row becomes a "legacy" edge without confidence; a five-cell row keeps its own
  // resolution but still has no confidence.
  std::string resolution = n >= 5 ? detail::row_text(row, 4, R, "resolution") : std::string(EdgeResolution::LEGACY);
  std::optional<double> confidence = n == 6 ? detail::row_opt_real(row, 5, R, "confidence") : std::nullopt;
  return Edge(detail::row_opt_int(row, 0, R, "id"), detail::row_int(row, 1, R, "source_id"),
              detail::row_int(row, 2, R, "target_id"), detail::row_text(row, 3, R, "kind"), std::move(resolution),
              confidence);
}

}  // namespace zn

size_t std::hash<zn::Edge>::operator()(const zn::Edge& e) const noexcept {
  size_t seed = 0;
  zn::detail::hash_mix(seed, e.id());
  zn::detail::hash_mix(seed, e.source_id());
  zn::detail::hash_mix(seed, e.target_id());
  zn::detail::hash_mix(seed, e.kind());
  zn::detail::hash_mix(seed, e.resolution());
  zn::detail::hash_mix(seed, e.confidence());
  return seed;
}
