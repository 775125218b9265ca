// What the index records share: the error kind of a failed validation, the
// readers that take one typed cell out of a database row, and hash mixing.
//
// Rows come from the database layer as zn::Row (kit/sqlvalue.hpp). The schema
// keeps each column to its declared type, so a cell of another type is a
// damaged index: the readers refuse it with InvalidValueError instead of
// guessing a conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "exceptions/exceptions.hpp"  // InvalidValueError, the records' error kind
#include "kit/sqlvalue.hpp"

namespace zn {

namespace detail {

// Mixes the hash of `value` into `seed` (boost's hash_combine constant).
template <class T>
void hash_mix(size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
void hash_mix(size_t& seed, const std::optional<T>& value) {
  hash_mix(seed, value.has_value());
  if (value) hash_mix(seed, *value);
}

// Typed cell readers. `record` and `field` name the cell in the error message,
// e.g. "Symbol.from_row: start_line must be an integer, got text".
int64_t row_int(const Row& row, size_t i, const char* record, const char* field);
std::optional<int64_t> row_opt_int(const Row& row, size_t i, const char* record, const char* field);
std::string row_text(const Row& row, size_t i, const char* record, const char* field);
std::optional<std::string> row_opt_text(const Row& row, size_t i, const char* record, const char* field);
// An INTEGER cell is widened; REAL columns hand back integers for whole values
// read through some expressions.
std::optional<double> row_opt_real(const Row& row, size_t i, const char* record, const char* field);

}  // namespace detail
}  // namespace zn
