// Rows held in memory, read by a statement as the table-valued function
// zn_rows(?1): a batch stored by one INSERT ... SELECT costs SQLite less than
// a statement per row, and reading the batch from the caller's memory costs
// less than first writing it into a table of its own.
//
// Contract:
//  0. `register_row_feed(db)` adds the function to a connection (every
//     connection the Database opens has it).
//  1. zn_rows(?1) is only ever given a RowSource through
//     `sqlite3_bind_pointer` with the type kRowFeedPointerType (see
//     Database::execute_over_rows). SQL text cannot make such a pointer:
//     called any other way, the function yields no row.
//  2. Its columns are c0 … c{kRowFeedColumns - 1}: row k's values in order,
//     NULL past the end of a shorter row. Rows come in the source's order;
//     `ORDER BY rowid` states it and costs no sort. The rows must stay as
//     they are while the statement runs.
//  3. The rows come from a `RowSource`, which SQLite asks for each value as
//     it reads it: a caller's own records are read in place, with no row of
//     values built for each first. `ParamsRows` reads a vector of Params.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <vector>

#include "kit/sqlvalue.hpp"

namespace zn {

inline constexpr int kRowFeedColumns = 16;
inline constexpr const char* kRowFeedPointerType = "zn_row_feed";

void register_row_feed(sqlite3* connection);

class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual size_t row_count() const = 0;
  // Row `row`'s value in `column` (from 0) as the result of `context`, with
  // sqlite3_result_*; NULL past the row's last value. Text and blobs may be
  // given as SQLITE_STATIC: they are read before the row is left.
  virtual void put(size_t row, int column, sqlite3_context* context) const = 0;
};

class ParamsRows final : public RowSource {
 public:
  explicit ParamsRows(const std::vector<std::vector<SqlValue>>& rows) : rows_(rows) {}
  size_t row_count() const override { return rows_.size(); }
  void put(size_t row, int column, sqlite3_context* context) const override;

 private:
  const std::vector<std::vector<SqlValue>>& rows_;
};

}  // namespace zn
