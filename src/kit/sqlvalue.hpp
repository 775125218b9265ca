// One SQLite cell value and one row, as rows travel between the database
// layer and the records built from them. Plain values: rows are always copied
// out of a statement, never handed out live.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zn {

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// NULL, INTEGER, REAL, TEXT, BLOB.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string, Blob>;
using Row = std::vector<SqlValue>;

inline bool is_null(const SqlValue& v) { return std::holds_alternative<std::monostate>(v); }

// Accessors that tolerate SQLite's dynamic typing the way readers expect.
// as_int: INTEGER as is, REAL truncated, TEXT parsed (0 if not a number), NULL -> 0.
int64_t as_int(const SqlValue& v);
double as_double(const SqlValue& v);
// TEXT as is, INTEGER/REAL in decimal, BLOB bytes, NULL -> "".
std::string as_text(const SqlValue& v);
// Absent for NULL.
std::optional<int64_t> opt_int(const SqlValue& v);
std::optional<double> opt_double(const SqlValue& v);
std::optional<std::string> opt_text(const SqlValue& v);
// Truth value: NULL, 0, 0.0, "" and an empty blob are false.
bool truthy(const SqlValue& v);

}  // namespace zn
