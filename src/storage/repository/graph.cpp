// The symbol store, the edge store and the pending reference store.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "storage/database/rowfeed.hpp"
#include "storage/repository/detail.hpp"
#include "storage/repository/store.hpp"
#include "utils/pathsieve.hpp"

namespace zn {

using namespace repository_detail;

namespace {

// Ten read columns, without body_digest: symbols read here never carry one.
constexpr const char* SYMBOL_COLUMNS =
    "SELECT id, file_id, name, kind, fqn, start_line, end_line, signature, is_export, docstring FROM symbols";

constexpr const char* INSERT_SYMBOL =
    "INSERT INTO symbols (file_id, name, kind, fqn, start_line, end_line, signature, is_export, docstring, "
    "body_digest) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A repeated (source, target, kind) is skipped by the unique index: the
// stored edge keeps its own resolution and confidence.
constexpr const char* INSERT_EDGE =
    "INSERT OR IGNORE INTO edges (source_id, target_id, kind, resolution, confidence) VALUES (?, ?, ?, ?, ?)";

constexpr const char* INSERT_PENDING =
    "INSERT INTO pending_references (file_id, source_symbol_id, target_name, line, kind) VALUES (?, ?, ?, ?, ?)";

// The same two inserts for a batch held in memory, one statement for all its
// rows (see Database::execute_over_rows): a repeat is skipped as above, and
// rows get the ids a statement per row would give them, in order.
constexpr const char* INSERT_EDGE_ROWS =
    "INSERT OR IGNORE INTO edges (source_id, target_id, kind, resolution, confidence) "
    "SELECT c0, c1, c2, c3, c4 FROM zn_rows(?1) ORDER BY rowid";
constexpr const char* INSERT_PENDING_ROWS =
    "INSERT INTO pending_references (file_id, source_symbol_id, target_name, line, kind) "
    "SELECT c0, c1, c2, c3, c4 FROM zn_rows(?1) ORDER BY rowid";
// The symbol stage's rows, in the order staged.
constexpr const char* MOVE_STAGED_SYMBOLS =
    "INSERT INTO main.symbols (file_id, name, kind, fqn, start_line, end_line, signature, is_export, docstring, "
    "body_digest) SELECT c0, c1, c2, c3, c4, c5, c6, c7, c8, c9 FROM zn_rows(?1) ORDER BY rowid";

SqlValue opt_text(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(); }

void symbol_params(const Symbol& s, Params& p) {
  p.resize(10);
  p[0] = s.file_id();
  p[1] = s.name();
  p[2] = s.kind();
  p[3] = s.fqn();
  p[4] = s.start_line();
  p[5] = s.end_line();
  p[6] = opt_text(s.signature());
  p[7] = int64_t{s.is_export() ? 1 : 0};
  p[8] = opt_text(s.docstring());
  p[9] = opt_text(s.body_digest());
}

void put_edge_params(const Edge& e, Params& p, size_t at) {
  p[at] = e.source_id();
  p[at + 1] = e.target_id();
  p[at + 2] = e.kind();
  p[at + 3] = e.resolution();
  p[at + 4] = e.confidence() ? SqlValue(*e.confidence()) : SqlValue();
}

void edge_params(const Edge& e, Params& p) {
  p.resize(5);
  put_edge_params(e, p, 0);
}

// Splits a joined row after its ten symbol columns.
std::pair<Symbol, Edge> symbol_and_edge(const Row& row) {
  Row symbol(row.begin(), row.begin() + 10);
  Row edge(row.begin() + 10, row.end());
  return {Symbol::from_row(symbol), Edge::from_row(edge)};
}

}  // namespace

// ---- symbols -----------------------------------------------------------------------------

std::optional<Symbol> IndexStore::symbol_where(const std::string& condition, const Params& params) {
  auto row = db_.fetchone(std::string(SYMBOL_COLUMNS) + condition, params);
  if (!row) return std::nullopt;
  return Symbol::from_row(*row);
}

std::optional<Symbol> IndexStore::get_symbol_by_fqn(const std::string& fqn) {
  if (auto exact = symbol_where(" WHERE fqn = ?", {fqn})) return exact;
  // A symbol of a file whose name is not UTF-8, by the fqn an answer lists.
  if (auto row = _row_by_shown_text(SYMBOL_COLUMNS, "fqn", 4, fqn)) return Symbol::from_row(*row);
  return std::nullopt;
}

std::optional<Symbol> IndexStore::get_symbol_by_id(int64_t symbol_id) {
  return symbol_where(" WHERE id = ?", {symbol_id});
}

std::optional<Symbol> IndexStore::get_symbol_by_name_in_file(const std::string& name, int64_t file_id) {
  return symbol_where(" WHERE name = ? AND file_id = ?", {name, file_id});
}

int64_t IndexStore::insert_symbol(const Symbol& symbol) {
  Params p;
  symbol_params(symbol, p);
  return db_.execute(INSERT_SYMBOL, p).lastrowid;
}

void IndexStore::insert_symbols_batch(const std::vector<Symbol>& symbols) {
  if (symbols.empty()) return;
  db_.executemany(INSERT_SYMBOL, symbols.size(), [&](size_t i, Params& p) { symbol_params(symbols[i], p); });
}

std::vector<int64_t> IndexStore::insert_symbols_batch_ids(const std::vector<Symbol>& symbols) {
  std::vector<int64_t> ids;
  if (symbols.empty()) return ids;
  db_.executemany(
      INSERT_SYMBOL, symbols.size(), [&](size_t i, Params& p) { symbol_params(symbols[i], p); }, ids);
  return ids;
}

std::vector<int64_t> IndexStore::insert_file_symbols_unless_taken(int64_t file_id,
                                                                  const std::vector<const Symbol*>& symbols) {
  std::vector<int64_t> ids;
  if (symbols.empty()) return ids;
  db_.executemany_skipping_duplicates(
      INSERT_SYMBOL, symbols.size(),
      [&](size_t i, Params& p) {
        symbol_params(*symbols[i], p);
        p[0] = file_id;
      },
      ids);
  return ids;
}

void IndexStore::prepare_symbol_stage() { staged_symbols_.clear(); }

void IndexStore::stage_file_symbols(int64_t file_id, const std::vector<const Symbol*>& symbols) {
  for (const Symbol* symbol : symbols) {
    Params& row = staged_symbols_.emplace_back();
    symbol_params(*symbol, row);
    row[0] = file_id;
  }
}

int64_t IndexStore::next_symbol_id() {
  // AUTOINCREMENT: one above both the largest id ever handed out and the
  // largest stored.
  auto row = db_.fetchone(
      "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'symbols'), 0), "
      "COALESCE((SELECT MAX(id) FROM symbols), 0))");
  return (row ? as_int((*row)[0]) : 0) + 1;
}

std::pair<int64_t, int64_t> IndexStore::move_staged_symbols() {
  // Emptied whether the statement stores the rows or fails.
  const std::vector<Params> rows = std::exchange(staged_symbols_, {});
  if (rows.empty()) return {0, 0};
  const ExecResult moved = db_.execute_over_rows(MOVE_STAGED_SYMBOLS, rows);
  return {moved.rowcount, moved.lastrowid};
}

std::vector<Symbol> IndexStore::get_symbols_by_file(int64_t file_id) {
  std::vector<Symbol> out;
  for (const auto& row : db_.fetchall(std::string(SYMBOL_COLUMNS) + " WHERE file_id = ?", {file_id})) {
    out.push_back(Symbol::from_row(row));
  }
  return out;
}

void IndexStore::delete_symbols_by_file(int64_t file_id) {
  db_.execute("DELETE FROM symbols WHERE file_id = ?", {file_id});
}

std::vector<std::pair<int64_t, std::string>> IndexStore::get_symbol_ids_and_fqns_by_file(int64_t file_id) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& row : db_.fetchall("SELECT id, fqn FROM symbols WHERE file_id = ? ORDER BY id", {file_id})) {
    out.emplace_back(as_int(row[0]), as_text(row[1]));
  }
  return out;
}

std::vector<IndexStore::SymbolKey> IndexStore::get_symbol_keys_by_file(int64_t file_id) {
  std::vector<SymbolKey> out;
  for (const auto& row :
       db_.fetchall("SELECT id, fqn, name, is_export FROM symbols WHERE file_id = ? ORDER BY id", {file_id})) {
    out.push_back({as_int(row[0]), as_text(row[1]), as_text(row[2]), truthy(row[3])});
  }
  return out;
}

void IndexStore::rewrite_symbol_rows(const std::vector<int64_t>& ids, const std::vector<const Symbol*>& symbols) {
  if (ids.empty()) return;
  // The qualified name and the file stay: they are what the row was kept by.
  db_.executemany(
      "UPDATE symbols SET name = ?, kind = ?, start_line = ?, end_line = ?, signature = ?, is_export = ?, "
      "docstring = ?, body_digest = ? WHERE id = ?",
      ids.size(), [&](size_t i, Params& p) {
        const Symbol& s = *symbols[i];
        p.resize(9);
        p[0] = s.name();
        p[1] = s.kind();
        p[2] = s.start_line();
        p[3] = s.end_line();
        p[4] = opt_text(s.signature());
        p[5] = int64_t{s.is_export() ? 1 : 0};
        p[6] = opt_text(s.docstring());
        p[7] = opt_text(s.body_digest());
        p[8] = ids[i];
      });
}

void IndexStore::delete_symbols_of_file_after(int64_t file_id, int64_t last_kept_id) {
  db_.execute("DELETE FROM symbols WHERE file_id = ? AND id > ?", {file_id, last_kept_id});
}

int64_t IndexStore::delete_embeddings_of_changed_rows(const std::vector<int64_t>& ids,
                                                      const std::vector<const Symbol*>& symbols) {
  if (ids.empty()) return 0;
  // A vector is made from the name, signature, docstring and body digest
  // alone: a row that keeps all four keeps its vector.
  return db_
      .executemany(
          "DELETE FROM symbol_embeddings WHERE symbol_id = ?1 AND NOT EXISTS (SELECT 1 FROM symbols WHERE id = ?1 AND "
          "name = ?2 AND signature IS ?3 AND docstring IS ?4 AND body_digest IS ?5)",
          ids.size(),
          [&](size_t i, Params& p) {
            const Symbol& s = *symbols[i];
            p.resize(5);
            p[0] = ids[i];
            p[1] = s.name();
            p[2] = opt_text(s.signature());
            p[3] = opt_text(s.docstring());
            p[4] = opt_text(s.body_digest());
          })
      .rowcount;
}

void IndexStore::delete_edges_into_file_from_elsewhere(int64_t file_id) {
  db_.execute(
      "DELETE FROM edges WHERE target_id IN (SELECT id FROM symbols WHERE file_id = ?1) "
      "AND source_id NOT IN (SELECT id FROM symbols WHERE file_id = ?1)",
      {file_id});
}

void IndexStore::delete_edges_into_file_from_elsewhere(int64_t file_id, int64_t after_id) {
  db_.execute(
      "DELETE FROM edges WHERE target_id IN (SELECT id FROM symbols WHERE file_id = ?1 AND id > ?2) "
      "AND source_id NOT IN (SELECT id FROM symbols WHERE file_id = ?1)",
      {file_id, after_id});
}

// ---- edges -------------------------------------------------------------------------------

int64_t IndexStore::insert_edge(const Edge& edge) {
  Params p;
  edge_params(edge, p);
  return db_.execute(INSERT_EDGE, p).lastrowid;
}

namespace {

// Rows per multi-row statement. Each execution of an INSERT opens a cursor on
// the table and each of its indexes (seven for edges) and rewrites the
// AUTOINCREMENT counter; one statement for many rows pays that once, and
// stores the same rows with the same ids as a statement per row.
constexpr size_t kRowsPerStatement = 32;

// `single` ("INSERT ... VALUES (?, ...)") with its VALUES tuple repeated
// kRowsPerStatement times.
std::string multi_row(std::string_view single) {
  const size_t values = single.rfind('(');
  const std::string_view tuple = single.substr(values);
  std::string text(single.substr(0, values));
  for (size_t i = 0; i < kRowsPerStatement; ++i) {
    if (i > 0) text += ", ";
    text += tuple;
  }
  return text;
}

// Writes rows [0, count) in order: whole statements of kRowsPerStatement
// rows through `multi`, then the rest one statement each through `single`.
// put(i, p, at) sets row i's `columns` values at p[at...].
template <class Put>
void write_rows(Database& db, const std::string& multi, const char* single, size_t columns, size_t count, Put put) {
  const size_t per = kRowsPerStatement;
  const size_t statements = count / per;
  if (statements > 0) {
    db.executemany(multi, statements, [&](size_t s, Params& p) {
      p.resize(columns * per);
      for (size_t j = 0; j < per; ++j) put(s * per + j, p, columns * j);
    });
  }
  const size_t written = statements * per;
  if (written < count) {
    db.executemany(single, count - written, [&](size_t i, Params& p) {
      p.resize(columns);
      put(written + i, p, 0);
    });
  }
}

// A text column of one of the records below, read in place.
void put_text(sqlite3_context* context, const std::string& text) {
  sqlite3_result_text64(context, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// Gathered edge rows as the one statement over them reads them: source,
// target, kind, resolution, confidence (the values edge_params binds).
class EdgeRows final : public RowSource {
 public:
  explicit EdgeRows(const std::vector<Edge>& rows) : rows_(rows) {}
  size_t row_count() const override { return rows_.size(); }
  void put(size_t row, int column, sqlite3_context* context) const override {
    const Edge& e = rows_[row];
    switch (column) {
      case 0:
        return sqlite3_result_int64(context, e.source_id());
      case 1:
        return sqlite3_result_int64(context, e.target_id());
      case 2:
        return put_text(context, e.kind());
      case 3:
        return put_text(context, e.resolution());
      case 4:
        return e.confidence() ? sqlite3_result_double(context, *e.confidence()) : sqlite3_result_null(context);
      default:
        return sqlite3_result_null(context);
    }
  }

 private:
  const std::vector<Edge>& rows_;
};

// Pending references the same way: file, source symbol, target name, line,
// kind.
class PendingRows final : public RowSource {
 public:
  explicit PendingRows(const std::vector<PendingReferenceInput>& rows) : rows_(rows) {}
  size_t row_count() const override { return rows_.size(); }
  void put(size_t row, int column, sqlite3_context* context) const override {
    const PendingReferenceInput& r = rows_[row];
    switch (column) {
      case 0:
        return sqlite3_result_int64(context, r.file_id);
      case 1:
        return sqlite3_result_int64(context, r.source_symbol_id);
      case 2:
        return put_text(context, r.target_name);
      case 3:
        return sqlite3_result_int64(context, r.line);
      case 4:
        return put_text(context, r.kind);
      default:
        return sqlite3_result_null(context);
    }
  }

 private:
  const std::vector<PendingReferenceInput>& rows_;
};

}  // namespace

namespace {

// An edge's (source, target, kind), the unique index's key; it points into
// the edge, which must outlive it.
struct EdgeKey {
  int64_t source;
  int64_t target;
  const std::string* kind;
  static EdgeKey of(const Edge& edge) { return {edge.source_id(), edge.target_id(), &edge.kind()}; }
  bool operator==(const EdgeKey& other) const {
    return source == other.source && target == other.target && *kind == *other.kind;
  }
};

struct EdgeKeyHash {
  size_t operator()(const EdgeKey& key) const {
    size_t h = std::hash<int64_t>()(key.source);
    h = h * 1000003u ^ std::hash<int64_t>()(key.target);
    return h * 1000003u ^ std::hash<std::string>()(*key.kind);
  }
};

// Whether each edge is the first of its (source, target, kind) among `edges`.
// A file names the same target many times from one symbol (every call of
// `len` in a function); the unique index would ignore every repeat after the
// first, but only after SQLite has spent a row id, a probe and its statement
// on it. Repeats within a batch are left out instead: the rows stored are
// the same (the first of each key), the ids just have no holes.
std::vector<bool> first_of_each_key(const std::vector<Edge>& edges) {
  std::vector<bool> first(edges.size(), false);
  std::unordered_set<EdgeKey, EdgeKeyHash> seen;
  seen.reserve(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) first[i] = seen.insert(EdgeKey::of(edges[i])).second;
  return first;
}

const std::string& multi_row_edge_insert() {
  static const std::string multi = multi_row(INSERT_EDGE);
  return multi;
}

}  // namespace

void IndexStore::append_first_of_each_key(std::vector<Edge> edges, std::vector<Edge>& rows) {
  const std::vector<bool> first = first_of_each_key(edges);
  for (size_t i = 0; i < edges.size(); ++i) {
    if (first[i]) rows.push_back(std::move(edges[i]));
  }
}

void IndexStore::insert_edge_rows(const std::vector<Edge>& rows) {
  if (rows.empty()) return;
  // Read in place: a row of values built for each first was a fifth of the
  // statement's time (Django's 30,527 edges and 29,678 pending rows: 10 ms).
  db_.execute_over_rows(INSERT_EDGE_ROWS, EdgeRows(rows));
}

std::vector<Edge> IndexStore::keep_stored_outgoing_edges(int64_t file_id, std::vector<Edge> edges) {
  std::vector<Edge> stored;
  for (const auto& row :
       db_.fetchall("SELECT e.id, e.source_id, e.target_id, e.kind, e.resolution, e.confidence FROM edges e "
                    "WHERE e.source_id IN (SELECT id FROM symbols WHERE file_id = ?)",
                    {file_id})) {
    stored.push_back(Edge::from_row(row));
  }
  std::unordered_map<EdgeKey, size_t, EdgeKeyHash> by_key;  // unique among stored rows
  by_key.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) by_key.emplace(EdgeKey::of(stored[i]), i);
  std::vector<bool> wanted(stored.size(), false);
  std::vector<Edge> rows;
  append_first_of_each_key(std::move(edges), rows);
  std::vector<Edge> missing;
  for (Edge& edge : rows) {
    auto found = by_key.find(EdgeKey::of(edge));
    if (found != by_key.end() && stored[found->second].resolution() == edge.resolution() &&
        stored[found->second].confidence() == edge.confidence()) {
      wanted[found->second] = true;
    } else {
      missing.push_back(std::move(edge));
    }
  }
  std::vector<int64_t> stale;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (!wanted[i]) stale.push_back(*stored[i].id());
  }
  // Before the inserts: a stale row may hold the key of a missing one.
  std::sort(stale.begin(), stale.end());
  db_.executemany("DELETE FROM edges WHERE id = ?", stale.size(), [&](size_t i, Params& p) { p = {stale[i]}; });
  return missing;
}

void IndexStore::insert_edges_batch(const std::vector<Edge>& edges) {
  if (edges.empty()) return;
  const std::vector<bool> first = first_of_each_key(edges);
  std::vector<const Edge*> rows;
  rows.reserve(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    if (first[i]) rows.push_back(&edges[i]);
  }
  write_rows(db_, multi_row_edge_insert(), INSERT_EDGE, 5, rows.size(),
             [&](size_t i, Params& p, size_t at) { put_edge_params(*rows[i], p, at); });
}

void IndexStore::delete_edges_for_file(int64_t file_id) {
  db_.execute(
      "DELETE FROM edges WHERE source_id IN (SELECT id FROM symbols WHERE file_id = ?) "
      "OR target_id IN (SELECT id FROM symbols WHERE file_id = ?)",
      {file_id, file_id});
}

int64_t IndexStore::save_incoming_edges_as_pending(int64_t target_file_id) {
  auto rows = db_.fetchall(
      "SELECT src_sym.file_id, e.source_id, tgt_sym.name, tgt_sym.start_line, e.kind FROM edges e "
      "JOIN symbols src_sym ON e.source_id = src_sym.id "
      "JOIN symbols tgt_sym ON e.target_id = tgt_sym.id "
      "WHERE tgt_sym.file_id = ?",
      {target_file_id});
  if (rows.empty()) return 0;
  db_.executemany(INSERT_PENDING, rows.size(), [&](size_t i, Params& p) { p = rows[i].values(); });
  return static_cast<int64_t>(rows.size());
}

int64_t IndexStore::save_incoming_edges_as_pending(int64_t target_file_id, int64_t after_id) {
  auto rows = db_.fetchall(
      "SELECT src_sym.file_id, e.source_id, tgt_sym.name, tgt_sym.start_line, e.kind FROM edges e "
      "JOIN symbols src_sym ON e.source_id = src_sym.id "
      "JOIN symbols tgt_sym ON e.target_id = tgt_sym.id "
      "WHERE tgt_sym.file_id = ? AND tgt_sym.id > ?",
      {target_file_id, after_id});
  if (rows.empty()) return 0;
  db_.executemany(INSERT_PENDING, rows.size(), [&](size_t i, Params& p) { p = rows[i].values(); });
  return static_cast<int64_t>(rows.size());
}

int64_t IndexStore::get_incoming_edge_count(int64_t symbol_id) {
  auto row = db_.fetchone("SELECT COUNT(*) FROM edges WHERE target_id = ?", {symbol_id});
  return row ? as_int((*row)[0]) : 0;
}

std::vector<std::pair<Symbol, Edge>> IndexStore::get_outgoing_edges(int64_t symbol_id) {
  std::vector<std::pair<Symbol, Edge>> out;
  for (const auto& row : db_.fetchall(
           "SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, s.end_line, s.signature, s.is_export, "
           "s.docstring, e.id, e.source_id, e.target_id, e.kind FROM edges e JOIN symbols s ON e.target_id = s.id "
           "WHERE e.source_id = ?",
           {symbol_id})) {
    out.push_back(symbol_and_edge(row));
  }
  return out;
}

std::vector<std::pair<Symbol, Edge>> IndexStore::get_references_to(int64_t symbol_id) {
  std::vector<std::pair<Symbol, Edge>> out;
  for (const auto& row : db_.fetchall(
           "SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, s.end_line, s.signature, s.is_export, "
           "s.docstring, e.id, e.source_id, e.target_id, e.kind FROM edges e JOIN symbols s ON e.source_id = s.id "
           "WHERE e.target_id = ?",
           {symbol_id})) {
    out.push_back(symbol_and_edge(row));
  }
  return out;
}

void IndexStore::delete_edge(int64_t edge_id) { db_.execute("DELETE FROM edges WHERE id = ?", {edge_id}); }

void IndexStore::rebind_edge(int64_t edge_id, int64_t target_id, const std::string& resolution,
                             std::optional<double> confidence) {
  auto edge = db_.fetchone("SELECT source_id, kind FROM edges WHERE id = ?", {edge_id});
  if (!edge) return;
  int64_t source_id = as_int((*edge)[0]);
  const SqlValue& kind = (*edge)[1];
  SqlValue conf = confidence ? SqlValue(*confidence) : SqlValue();
  if (target_id == source_id) {
    // No edge may point at its own source; the bound reference is a
    // self-reference, so the guessed edge goes.
    db_.execute("DELETE FROM edges WHERE id = ?", {edge_id});
    return;
  }
  auto twin = db_.fetchone("SELECT id FROM edges WHERE source_id = ? AND target_id = ? AND kind = ? AND id != ?",
                           {source_id, target_id, kind, edge_id});
  if (twin) {
    // Merge into the twin: it already has the new target, so the unique
    // (source, target, kind) index is never violated.
    db_.execute("DELETE FROM edges WHERE id = ?", {edge_id});
    db_.execute("UPDATE edges SET resolution = ?, confidence = ? WHERE id = ?", {resolution, conf, (*twin)[0]});
    return;
  }
  db_.execute("UPDATE edges SET target_id = ?, resolution = ?, confidence = ? WHERE id = ?",
              {target_id, resolution, conf, edge_id});
}

std::vector<kit::Json> IndexStore::find_definitions(const std::string& name, int64_t limit) {
  auto [filter, filter_params] = sql_test_pathsieve("f", /*exclude=*/true, "id");
  Params params{name};
  params.insert(params.end(), filter_params.begin(), filter_params.end());
  params.push_back(limit);
  std::vector<kit::Json> out;
  for (const auto& row :
       db_.fetchall("SELECT s.id, s.name, s.kind, f.path, s.signature, s.fqn, s.start_line FROM symbols s "
                    "JOIN files f ON s.file_id = f.id "
                    "WHERE s.name = ? AND s.kind IN ('class', 'function', 'method') AND " +
                        filter + " ORDER BY f.path, s.start_line LIMIT ?",
                    params)) {
    kit::Json m = kit::Json::object();
    m["id"] = as_int(row[0]);
    m["name"] = as_text(row[1]);
    m["kind"] = as_text(row[2]);
    m["path"] = as_text(row[3]);
    m["signature"] = is_null(row[4]) ? kit::Json(nullptr) : kit::Json(as_text(row[4]));
    m["fqn"] = as_text(row[5]);
    m["start_line"] = as_int(row[6]);
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// The columns of an ambiguous-edge row, and the row as the resolver reads it.
constexpr const char* AMBIGUOUS_EDGE_COLUMNS =
    "SELECT e.id, e.kind, ss.id, ss.name, ss.kind, sf.path, ss.start_line, ss.end_line, ts.id, ts.name "
    "FROM edges e JOIN symbols ss ON e.source_id = ss.id JOIN files sf ON ss.file_id = sf.id "
    "JOIN symbols ts ON e.target_id = ts.id WHERE e.resolution = 'ambiguous'";

kit::Json ambiguous_edge_row(const ResultRow& row) {
  kit::Json m = kit::Json::object();
  m["edge_id"] = as_int(row[0]);
  m["kind"] = as_text(row[1]);
  m["source_id"] = as_int(row[2]);
  m["source_name"] = as_text(row[3]);
  m["source_kind"] = as_text(row[4]);
  m["source_path"] = as_text(row[5]);
  m["start_line"] = as_int(row[6]);
  m["end_line"] = as_int(row[7]);
  m["target_id"] = as_int(row[8]);
  m["target_name"] = as_text(row[9]);
  return m;
}

}  // namespace

std::vector<kit::Json> IndexStore::list_ambiguous_edges() {
  auto [filter, filter_params] = sql_test_pathsieve("sf", /*exclude=*/true, "id");
  Params params(filter_params.begin(), filter_params.end());
  std::vector<kit::Json> out;
  for (const auto& row : db_.fetchall(std::string(AMBIGUOUS_EDGE_COLUMNS) + " AND " + filter +
                                          " ORDER BY sf.path, ss.start_line, ts.name",
                                      params)) {
    out.push_back(ambiguous_edge_row(row));
  }
  return out;
}

std::optional<kit::Json> IndexStore::get_ambiguous_edge(int64_t edge_id) {
  auto row = db_.fetchone(std::string(AMBIGUOUS_EDGE_COLUMNS) + " AND e.id = ?", {edge_id});
  if (!row) return std::nullopt;
  return ambiguous_edge_row(*row);
}

// ---- pending references ----------------------------------------------------------------

int64_t IndexStore::insert_pending_reference(int64_t file_id, int64_t source_symbol_id, const std::string& target_name,
                                             int64_t line, const std::string& kind) {
  return db_.execute(INSERT_PENDING, {file_id, source_symbol_id, target_name, line, kind}).lastrowid;
}

void IndexStore::insert_pending_references_batch(const std::vector<PendingReferenceInput>& refs) {
  if (refs.empty()) return;
  db_.execute_over_rows(INSERT_PENDING_ROWS, PendingRows(refs));
}

std::vector<PendingReference> IndexStore::get_pending_references_by_names(const std::vector<std::string>& names) {
  std::vector<PendingReference> out;
  // Each distinct name once, so slicing never returns a row twice.
  std::vector<std::string> distinct;
  std::unordered_set<std::string_view> seen;
  for (const auto& n : names) {
    if (seen.insert(n).second) distinct.push_back(n);
  }
  for_each_chunk(distinct, [&](size_t begin, size_t end) {
    Params params(distinct.begin() + static_cast<std::ptrdiff_t>(begin),
                  distinct.begin() + static_cast<std::ptrdiff_t>(end));
    for (const auto& row :
         db_.fetchall("SELECT id, file_id, source_symbol_id, target_name, line, kind FROM pending_references "
                      "WHERE target_name IN (" +
                          placeholders(end - begin) + ")",
                      params)) {
      out.push_back(PendingReference{as_int(row[0]), as_int(row[1]), as_int(row[2]), as_text(row[3]), as_int(row[4]),
                                     as_text(row[5])});
    }
  });
  return out;
}

void IndexStore::delete_pending_references(const std::vector<int64_t>& ids) {
  for_each_chunk(ids, [&](size_t begin, size_t end) {
    Params params(ids.begin() + static_cast<std::ptrdiff_t>(begin), ids.begin() + static_cast<std::ptrdiff_t>(end));
    db_.execute("DELETE FROM pending_references WHERE id IN (" + placeholders(end - begin) + ")", params);
  });
}

void IndexStore::delete_pending_references_for_file(int64_t file_id) {
  db_.execute("DELETE FROM pending_references WHERE file_id = ?", {file_id});
}

}  // namespace zn
