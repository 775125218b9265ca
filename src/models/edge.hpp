// The index's record of one directed relationship between two symbols, the
// closed sets of edge kinds and resolutions, and which resolutions count as
// evidence.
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

// Kinds of relationship. The indexer writes IMPORT, CALL, TYPE, EXTENDS
// and IMPLEMENTS for the bases named in type declarations, and REFERENCE
// for a member read and not called (a method passed as a value); the others
// are read and counted wherever they occur.
namespace EdgeKind {
inline constexpr char IMPORTS[] = "imports";
inline constexpr char CALLS[] = "calls";
inline constexpr char EXTENDS[] = "extends";
inline constexpr char IMPLEMENTS[] = "implements";
inline constexpr char USES[] = "uses";
inline constexpr char IMPORT[] = "import";
inline constexpr char CALL[] = "call";
inline constexpr char TYPE[] = "type";
inline constexpr char TYPE_REFERENCE[] = "type_reference";
inline constexpr char REFERENCE[] = "reference";
inline constexpr std::array<std::string_view, 10> ALL{IMPORTS, CALLS, EXTENDS, IMPLEMENTS,     USES,
                                                      IMPORT,  CALL,  TYPE,    TYPE_REFERENCE, REFERENCE};
}  // namespace EdgeKind

// How an edge's target was found.
namespace EdgeResolution {
inline constexpr char LOCAL[] = "local";          // defined in the referencing file
inline constexpr char IMPORT[] = "import";        // defined in a file the referencing file imports
inline constexpr char UNIQUE[] = "unique";        // the only production definition of the name
inline constexpr char AMBIGUOUS[] = "ambiguous";  // a deterministic pick among equals: a guess
inline constexpr char MODEL[] = "model";          // re-bound by the decision model
inline constexpr char LEGACY[] = "legacy";        // no record of how (column default)
inline constexpr std::array<std::string_view, 6> ALL{LOCAL, IMPORT, UNIQUE, AMBIGUOUS, MODEL, LEGACY};
}  // namespace EdgeResolution

// The resolutions that count as evidence, in the order the SQL condition lists them.
inline constexpr std::array<std::string_view, 3> TRUSTED_RESOLUTIONS{EdgeResolution::LOCAL, EdgeResolution::IMPORT,
                                                                     EdgeResolution::UNIQUE};

// SQL condition selecting evidence-backed edges. The column is unqualified so a
// query can use it as is or behind its alias ("e." + EVIDENCE_RESOLUTION_SQL).
inline constexpr char EVIDENCE_RESOLUTION_SQL[] = "resolution IN ('local', 'import', 'unique')";

class Edge {
 public:
  // Throws InvalidValueError when source_id == target_id.
  Edge(std::optional<int64_t> id, int64_t source_id, int64_t target_id, std::string kind,
       std::string resolution = EdgeResolution::LEGACY, std::optional<double> confidence = std::nullopt);

  // One row of the edges table in column order: id, source_id, target_id,
  // kind[, resolution[, confidence]]. 4 to 6 cells; the width is tested before
  // any cell is read, and missing trailing cells take the defaults.
  static Edge from_row(const Row& row);

  const std::optional<int64_t>& id() const { return id_; }
  int64_t source_id() const { return source_id_; }
  int64_t target_id() const { return target_id_; }
  const std::string& kind() const { return kind_; }
  const std::string& resolution() const { return resolution_; }
  const std::optional<double>& confidence() const { return confidence_; }

  bool operator==(const Edge&) const = default;

 private:
  std::optional<int64_t> id_;
  int64_t source_id_;
  int64_t target_id_;
  std::string kind_;
  std::string resolution_;
  std::optional<double> confidence_;
};

}  // namespace zn

template <>
struct std::hash<zn::Edge> {
  size_t operator()(const zn::Edge& e) const noexcept;
};
