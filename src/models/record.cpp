/*
 * Takes one typed value out of a database cell, or throws. Each reader asks the variant for the
 * wanted type with std::get_if, which yields a null pointer for another type, and then ends in
 * bad_cell; the optional readers test for null first. The index is not compared with the row's
 * width here, so callers check that beforehand.
 */
#include "models/record.hpp"

#include <fmt/format.h>

namespace zn::detail {
namespace {

const char* type_name(const SqlValue& v) {
  // The case numbers are the positions of the alternatives in SqlValue and must follow any
  // reordering there.
  switch (v.index()) {
    case 0:
      return "null";
    case 1:
      return "integer";
    case 2:
      return "real";
    case 3:
      return "text";
    default:
      return "blob";
  }
}

// Being [[noreturn]] lets the readers end with this call and no return statement.
[[noreturn]] void bad_cell(const SqlValue& v, const char* record, const char* field, const char* wanted) {
  throw InvalidValueError(fmt::format("{}.from_row: {} must be {}, got {}", record, field, wanted, type_name(v)));
}

}  // namespace

int64_t row_int(const Row& row, size_t i, const char* record, const char* field) {
  if (auto p = std::get_if<int64_t>(&row[i])) return *p;
  bad_cell(row[i], record, field, "an integer");
}

std::optional<int64_t> row_opt_int(const Row& row, size_t i, const char* record, const char* field) {
  if (is_null(row[i])) return std::nullopt;
  if (auto p = std::get_if<int64_t>(&row[i])) return *p;
  bad_cell(row[i], record, field, "an integer or null");
}

std::string row_text(const Row& row, size_t i, const char* record, const char* field) {
  if (auto p = std::get_if<std::string>(&row[i])) return *p;
  bad_cell(row[i], record, field, "text");
}

std::optional<std::string> row_opt_text(const Row& row, size_t i, const char* record, const char* field) {
  if (is_null(row[i])) return std::nullopt;
  if (auto p = std::get_if<std::string>(&row[i])) return *p;
  bad_cell(row[i], record, field, "text or null");
}

std::optional<double> row_opt_real(const Row& row, size_t i, const char* record, const char* field) {
  if (is_null(row[i])) return std::nullopt;
  if (auto p = std::get_if<double>(&row[i])) return *p;
  // An integer cell 3 becomes 3.0; magnitudes beyond 2^53 may be rounded.
  if (auto p = std::get_if<int64_t>(&row[i])) return static_cast<double>(*p);
  bad_cell(row[i], record, field, "a number or null");
}

}  // namespace zn::detail
