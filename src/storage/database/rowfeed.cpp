/*
 * Exposes rows lying in the caller's memory to SQL through a read-only virtual table.
 * feed_best_index turns the call's argument into plan 1, and feed_filter then unwraps the pointer
 * into the cursor. From there SQLite steps with feed_eof, feed_column and feed_next, and each data
 * column read goes straight to RowSource::put. The cursor only borrows the source, so the caller
 * keeps it alive and unchanged until the statement is done.
 */
#include "storage/database/rowfeed.hpp"

#include <fmt/format.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/database/database.hpp"

namespace zn {

namespace {

// A null `rows` goes with a `count` of 0, so the scan ends before anything dereferences it.
struct FeedCursor : sqlite3_vtab_cursor {
  const RowSource* rows = nullptr;
  size_t count = 0;  // rows->row_count(), asked once
  size_t at = 0;
};

// The column after the data columns: the function's argument.
constexpr int kFeedArgument = kRowFeedColumns;

// SQLite turns the argument of a table-valued function into an equality on its hidden column:
// zn_rows(?1) is planned as feed = ?1.
std::string feed_declaration() {
  std::string sql = "CREATE TABLE x(";
  for (int i = 0; i < kRowFeedColumns; ++i) sql += fmt::format("c{}, ", i);
  sql += "feed HIDDEN)";
  return sql;
}

int feed_connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  static const std::string declaration = feed_declaration();
  const int rc = sqlite3_declare_vtab(db, declaration.c_str());
  if (rc != SQLITE_OK) return rc;
  // Allocated with SQLite's allocator because feed_disconnect releases it with sqlite3_free.
  auto* table = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (table == nullptr) return SQLITE_NOMEM;
  *table = sqlite3_vtab{};
  sqlite3_vtab_config(db, SQLITE_VTAB_INNOCUOUS);
  *out = table;
  return SQLITE_OK;
}

int feed_disconnect(sqlite3_vtab* table) {
  sqlite3_free(table);
  return SQLITE_OK;
}

int feed_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  int argument = -1;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& constraint = info->aConstraint[i];
    // The data columns are numbered 0 to 15, so the hidden argument is column 16.
    if (constraint.iColumn != kFeedArgument || constraint.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    // Without its argument the function has nothing to read: that plan is
    // not one to choose.
    if (!constraint.usable) return SQLITE_CONSTRAINT;
    argument = i;
  }
  if (argument < 0) {
    // Called without an argument: a plan that reads nothing.
    info->idxNum = 0;
    info->estimatedCost = 1e12;
    return SQLITE_OK;
  }
  // argvIndex 1 delivers the pointer as argv[0] of feed_filter. With omit set, SQLite need not
  // test the equality itself, which could not hold: feed_column answers NULL for the hidden
  // column.
  info->aConstraintUsage[argument].argvIndex = 1;
  info->aConstraintUsage[argument].omit = 1;
  info->idxNum = 1;
  info->estimatedCost = 1;
  // Rows come by rowid, ascending.
  if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == -1 && !info->aOrderBy[0].desc) info->orderByConsumed = 1;
  return SQLITE_OK;
}

int feed_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  // The nothrow form reports a failed allocation as SQLITE_NOMEM instead of sending an exception
  // through SQLite's C frames.
  auto* cursor = new (std::nothrow) FeedCursor();
  if (cursor == nullptr) return SQLITE_NOMEM;
  *out = cursor;
  return SQLITE_OK;
}

int feed_close(sqlite3_vtab_cursor* cursor) {
  delete static_cast<FeedCursor*>(cursor);
  return SQLITE_OK;
}

int feed_filter(sqlite3_vtab_cursor* base, int idx_num, const char*, int argc, sqlite3_value** argv) {
  auto* cursor = static_cast<FeedCursor*>(base);
  // SQLite may filter the same cursor again, for instance as the inner side of a join, so every
  // scan starts from a clean state.
  cursor->at = 0;
  cursor->rows = nullptr;
  cursor->count = 0;
  // NULL unless the value is a pointer bound under this type.
  if (idx_num == 1 && argc == 1)
    cursor->rows = static_cast<const RowSource*>(sqlite3_value_pointer(argv[0], kRowFeedPointerType));
  if (cursor->rows != nullptr) cursor->count = cursor->rows->row_count();
  return SQLITE_OK;
}

int feed_next(sqlite3_vtab_cursor* base) {
  ++static_cast<FeedCursor*>(base)->at;
  return SQLITE_OK;
}

int feed_eof(sqlite3_vtab_cursor* base) {
  const auto* cursor = static_cast<const FeedCursor*>(base);
  // With three rows, `at` passes through 0, 1 and 2, and 3 ends the scan.
  return cursor->at >= cursor->count;
}

int feed_column(sqlite3_vtab_cursor* base, sqlite3_context* context, int column) {
  const auto* cursor = static_cast<const FeedCursor*>(base);
  if (column < 0 || column >= kRowFeedColumns) {
    sqlite3_result_null(context);
    return SQLITE_OK;
  }
  cursor->rows->put(cursor->at, column, context);
  return SQLITE_OK;
}

// Rowids are the position plus one, so they ascend with the scan; this is what lets
// feed_best_index declare ORDER BY rowid already satisfied.
int feed_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid) {
  *rowid = static_cast<sqlite3_int64>(static_cast<const FeedCursor*>(base)->at + 1);
  return SQLITE_OK;
}

sqlite3_module make_feed_module() {
  sqlite3_module module{};
  module.iVersion = 0;
  // No xCreate: the table exists only as the function, never by CREATE
  // VIRTUAL TABLE (nothing of it is stored in a schema).
  module.xCreate = nullptr;
  module.xConnect = feed_connect;
  module.xBestIndex = feed_best_index;
  module.xDisconnect = feed_disconnect;
  // The table owns nothing beyond its own allocation, so destroying it is the same as
  // disconnecting.
  module.xDestroy = feed_disconnect;
  module.xOpen = feed_open;
  module.xClose = feed_close;
  module.xFilter = feed_filter;
  module.xNext = feed_next;
  module.xEof = feed_eof;
  module.xColumn = feed_column;
  module.xRowid = feed_rowid;
  return module;
}

}  // namespace

void ParamsRows::put(size_t row, int column, sqlite3_context* context) const {
  const Params& values = rows_[row];
  // A row of three values fills c0 to c2 and gives NULL from c3 on.
  if (static_cast<size_t>(column) >= values.size()) {
    sqlite3_result_null(context);
    return;
  }
  const SqlValue& value = values[static_cast<size_t>(column)];
  // The rows outlive the statement's step: SQLite may use the text in place.
  if (const auto* i = std::get_if<int64_t>(&value)) {
    sqlite3_result_int64(context, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    sqlite3_result_double(context, *d);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    sqlite3_result_text64(context, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
  } else if (const auto* b = std::get_if<Blob>(&value)) {
    sqlite3_result_blob64(context, b->bytes.data(), b->bytes.size(), SQLITE_STATIC);
  } else {
    sqlite3_result_null(context);
  }
}

void register_row_feed(sqlite3* connection) {
  // SQLite keeps the pointer to the module rather than a copy, so it is static and shared by all
  // connections.
  static const sqlite3_module module = make_feed_module();
  const int rc = sqlite3_create_module(connection, "zn_rows", &module, nullptr);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot register zn_rows: " + std::string(sqlite3_errstr(rc)));
}

}  // namespace zn
