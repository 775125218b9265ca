/*
 * Converts dynamically typed SQLite cells to the type a reader asks for, giving a converted or
 * zero value on a mismatch instead of an error. The opt_ functions test for NULL first and then
 * use the plain accessors, so NULL alone yields nothing: the text "abc" read through opt_int is 0,
 * not absent.
 */
#include "kit/sqlvalue.hpp"

#include <cstdlib>

#include "kit/json.hpp"

namespace zn {

int64_t as_int(const SqlValue& v) {
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
  // Reads the leading integer and ignores the rest: "12abc" gives 12 and "3.9" gives 3.
  if (auto p = std::get_if<std::string>(&v)) return std::strtoll(p->c_str(), nullptr, 10);
  return 0;
}

double as_double(const SqlValue& v) {
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::string>(&v)) return std::strtod(p->c_str(), nullptr);
  return 0.0;
}

std::string as_text(const SqlValue& v) {
  if (auto p = std::get_if<std::string>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v)) return kit::float_repr(*p);
  if (auto p = std::get_if<Blob>(&v)) return p->bytes;
  return {};
}

std::optional<int64_t> opt_int(const SqlValue& v) {
  if (is_null(v)) return std::nullopt;
  return as_int(v);
}

std::optional<double> opt_double(const SqlValue& v) {
  if (is_null(v)) return std::nullopt;
  return as_double(v);
}

std::optional<std::string> opt_text(const SqlValue& v) {
  if (is_null(v)) return std::nullopt;
  return as_text(v);
}

bool truthy(const SqlValue& v) {
  if (auto p = std::get_if<int64_t>(&v)) return *p != 0;
  if (auto p = std::get_if<double>(&v)) return *p != 0.0;
  // Text is judged by length, so "0" is true although the integer 0 is false.
  if (auto p = std::get_if<std::string>(&v)) return !p->empty();
  if (auto p = std::get_if<Blob>(&v)) return !p->bytes.empty();
  return false;
}

}  // namespace zn
