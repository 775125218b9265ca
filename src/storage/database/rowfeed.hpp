// Rows held in memory, read by a statement as the table-valued function
// zn_rows(?1): a batch stored by one INSERT ... SELECT costs SQLite less than
// a statement per row, and reading the batch from the caller's memory costs
// less than first writing it into a table of its own.
//
// Contract:
//  0. `register_row_feed(db)` adds the function to a connection (every
//     connection the Database opens has it).
//  1. zn_rows(?1) is only ever given a row vector through
//     `sqlite3_bind_pointer` with the type kRowFeedPointerType (see
//     Database::execute_over_rows). SQL text cannot make such a pointer:
//     called any other way, the function yields no row.
//  2. Its columns are c0 … c{kRowFeedColumns - 1}: row k's values in order,
//     NULL past the end of a shorter row. Rows come in the vector's order;
//     `ORDER BY rowid` states it and costs no sort. The vector must stay as
//     it is while the statement runs.
#pragma once

#include <sqlite3.h>

namespace zn {

inline constexpr int kRowFeedColumns = 16;
inline constexpr const char* kRowFeedPointerType = "zn_row_feed";

void register_row_feed(sqlite3* connection);

}  // namespace zn
