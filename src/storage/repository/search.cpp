// Symbol search, exported symbols, definition lookup, references, usage
// counts, API endpoints and the symbols of one file.
//
// Every name pattern is an SQL LIKE text used verbatim: turning an agent's
// words into patterns is the callers' business.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "kit/text.hpp"
#include "storage/repository/detail.hpp"
#include "storage/repository/navigation.hpp"
#include "storage/repository/sqllike.hpp"
#include "utils/langsieve.hpp"

namespace zn {

using namespace repository_detail;

namespace {

// SQLite's default SQLITE_LIMIT_LIKE_PATTERN_LENGTH: a longer pattern is an
// error of the LIKE operator, which the plain statement reports.
constexpr size_t SQLITE_LIKE_PATTERN_LIMIT = 50000;

constexpr const char* SYMBOL_SELECT =
    "SELECT s.id, s.file_id, s.name, s.kind, s.fqn, s.start_line, s.end_line, s.signature, s.is_export, s.docstring";

// The ranking of pattern mode: name tier (from the first pattern only) +
// export bonus + a bonus for names outside test code. LIKE ignores ASCII
// case, so the two NOT LIKE arms are the same test; both stay so the score
// reads as it is documented.
constexpr const char* PATTERN_SCORE =
    "(CASE WHEN LOWER(s.name) = LOWER(?) THEN 100"
    " WHEN LOWER(s.name) LIKE LOWER(? || '%') THEN 80"
    " WHEN LOWER(s.name) LIKE LOWER('%' || ? || '%') THEN 60"
    " ELSE 40 END)"
    " + (CASE WHEN s.is_export = 1 THEN 20 ELSE 0 END)"
    " + (CASE WHEN s.fqn NOT LIKE '%test%' AND s.fqn NOT LIKE '%Test%' THEN 10 ELSE 0 END)";
constexpr const char* EXACT_SCORE =
    "(CASE WHEN s.is_export = 1 THEN 20 ELSE 0 END)"
    " + (CASE WHEN s.fqn NOT LIKE '%test%' AND s.fqn NOT LIKE '%Test%' THEN 10 ELSE 0 END)";

std::string language_in_list(const char* separator) {
  std::string out;
  for (size_t i = 0; i < SOURCE_LANGUAGES.size(); ++i) {
    if (i) out += separator;
    out += '?';
  }
  return out;
}

// Keeps the first `limit` rows of a page fetched with LIMIT limit + 1.
SymbolPage symbol_page(const std::vector<ResultRow>& rows, int64_t limit, int64_t total) {
  SymbolPage page;
  page.total_count = total;
  page.truncated = static_cast<int64_t>(rows.size()) > limit;
  size_t keep = std::min(rows.size(), static_cast<size_t>(std::max<int64_t>(limit, 0)));
  page.symbols.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    const Row& values = rows[i].values();
    if (values.size() == 10) {
      page.symbols.push_back(Symbol::from_row(values));
    } else {
      page.symbols.push_back(Symbol::from_row(Row(values.begin(), values.begin() + 10)));
    }
  }
  return page;
}

std::string strip_percent(const std::string& text) {
  size_t begin = text.find_first_not_of('%');
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of('%');
  return text.substr(begin, end - begin + 1);
}

}  // namespace

// ---- symbol search -------------------------------------------------------------------------

// ---- the symbol catalogue ------------------------------------------------------------------
// Pattern search needs, for every symbol whose name matches, its file's
// language, its kind, its export flag and whether its fqn mentions "test":
// in SQL that is a fetch of the symbol row and of its file for every match,
// two statements over thousands of rows for a common prefix. The catalogue
// holds exactly those facts in memory, grouped by distinct name, so a
// search tests each distinct name once, ranks in memory and reads only the
// page's rows. Its facts are SQL's own verdicts ("is_export = 1", the NOT
// LIKE pair), taken when it is built.

struct Navigation::SymbolCatalogue {
  struct Entry {
    int64_t id;
    uint32_t kind;  // index into `kinds`
    bool source;    // its file's language is a source language
    bool exported;  // is_export = 1
    bool untested;  // fqn NOT LIKE '%test%' AND fqn NOT LIKE '%Test%'
  };
  std::string state;                        // see symbol_catalogue
  std::vector<std::string> names;           // distinct
  std::vector<std::string> folded;          // fold_ascii(name), which is also SQL's LOWER(name)
  std::vector<bool> well_formed;            // valid UTF-8 without NUL
  std::vector<std::vector<Entry>> entries;  // per name
  std::vector<std::string> kinds;
};

std::string Navigation::index_state(Transaction& tx) {
  // The state of what the catalogue holds, read in microseconds:
  //  - symbol rows are only ever inserted and deleted, never updated in
  //    place: an insert raises the table's AUTOINCREMENT sequence, a delete
  //    lowers its count;
  //  - the same for files, plus the count and id sum of the files in a
  //    source language, which moves when update_file changes a language;
  //  - the index generation (user_version), which every staging swap raises:
  //    a swap may bring back the same counts and sequences with other rows;
  //  - the schema version, for any DDL.
  // Writes to other tables (tool health, memories, the wiki) leave it alone,
  // so they do not cost the next search a rebuild.
  Params params;
  append_languages(params);
  append_languages(params);
  auto row = tx.fetchone(
      "SELECT (SELECT schema_version FROM pragma_schema_version), (SELECT user_version FROM pragma_user_version), "
      "(SELECT seq FROM sqlite_sequence WHERE name = 'symbols'), (SELECT COUNT(*) FROM symbols), "
      "(SELECT seq FROM sqlite_sequence WHERE name = 'files'), (SELECT COUNT(*) FROM files), "
      "(SELECT COUNT(*) FROM files WHERE language IN (" +
          language_in_list(",") +
          ")), "
          "(SELECT TOTAL(id) FROM files WHERE language IN (" +
          language_in_list(",") + "))",
      params);
  std::string state;
  for (size_t i = 0; i < row->size(); ++i) state += as_text((*row)[i]) + ":";
  return state;
}

std::string Navigation::current_state(Transaction& tx) {
  // The mark is a few pragma reads; index_state counts the symbols. Both
  // read in the caller's transaction, which holds the connection, so no
  // write of this connection falls between them.
  const Database::ChangeMark mark = tx.database().change_mark();
  {
    std::lock_guard lock(catalogue_mutex_);
    if (state_mark_ == mark) return state_;
  }
  std::string state = index_state(tx);
  std::lock_guard lock(catalogue_mutex_);
  state_mark_ = mark;
  state_ = state;
  return state;
}

std::shared_ptr<const Navigation::SymbolCatalogue> Navigation::symbol_catalogue(Transaction& tx) {
  std::string state = current_state(tx);
  {
    std::lock_guard lock(catalogue_mutex_);
    if (catalogue_ && catalogue_->state == state) return catalogue_;
  }
  auto fresh = std::make_shared<SymbolCatalogue>();
  fresh->state = std::move(state);
  auto rows = tx.fetchall(
      "SELECT s.id, s.name, s.kind, f.language, s.is_export = 1, "
      "s.fqn NOT LIKE '%test%' AND s.fqn NOT LIKE '%Test%' FROM symbols s JOIN files f ON s.file_id = f.id");
  // Reserved up front: the map's keys view the stored names, which must
  // never move.
  fresh->names.reserve(rows.size());
  std::unordered_map<std::string_view, uint32_t> name_index;
  name_index.reserve(rows.size());
  auto text_of = [](const SqlValue& v) -> std::string_view {
    if (const auto* t = std::get_if<std::string>(&v)) return *t;
    return {};
  };
  for (auto& r : rows) {
    // Names are TEXT; any other storage class is read in its text form.
    std::string_view name = text_of(r[1]);
    std::string other_form;
    if (!std::holds_alternative<std::string>(r[1])) name = other_form = as_text(r[1]);
    auto found = name_index.find(name);
    uint32_t n;
    if (found == name_index.end()) {
      n = static_cast<uint32_t>(fresh->names.size());
      fresh->names.emplace_back(name);
      fresh->folded.push_back(fold_ascii(name));
      fresh->well_formed.push_back(name.find('\0') == std::string_view::npos && kit::is_valid_utf8(name));
      fresh->entries.emplace_back();
      name_index.emplace(fresh->names.back(), n);
    } else {
      n = found->second;
    }
    const std::string kind = as_text(r[2]);
    auto k = std::find(fresh->kinds.begin(), fresh->kinds.end(), kind);
    if (k == fresh->kinds.end()) k = fresh->kinds.insert(fresh->kinds.end(), kind);
    fresh->entries[n].push_back(SymbolCatalogue::Entry{as_int(r[0]), static_cast<uint32_t>(k - fresh->kinds.begin()),
                                                       is_source_language(text_of(r[3])), truthy(r[4]), truthy(r[5])});
  }
  std::lock_guard lock(catalogue_mutex_);
  catalogue_ = fresh;
  return fresh;
}

// ---- symbol search -------------------------------------------------------------------------

SymbolPage Navigation::search_symbols(const SymbolSearchRequest& request) {
  const auto& [query, kind, limit, offset, source_only, exact_match] = request;
  if (query.empty()) return {};
  // Patterns near SQLite's LIKE length limit keep the statements, which
  // report the limit as SQLite does.
  const bool in_memory = !exact_match && std::all_of(query.begin(), query.end(), [](const std::string& p) {
    return p.size() + 2 <= SQLITE_LIKE_PATTERN_LIMIT;
  });
  if (!in_memory) return _search_symbols_statement(request);

  const bool has_kind = kind && !kind->empty();

  std::vector<LikePattern> patterns(query.begin(), query.end());
  // The name tier compares LOWER(name) with the first pattern stripped of
  // its outer "%": equal, a prefix, contained (wildcards inside it stay
  // wildcards).
  const std::string term = fold_ascii(strip_percent(query.front()));
  const LikePattern starts_with(term + "%");
  const LikePattern contains("%" + term + "%");
  const bool term_well_formed = kit::is_valid_utf8(term);

  struct Ranked {
    int score;
    uint32_t name;
    int64_t id;
  };
  // Every entry of a matching name, scored; absent when no symbol has the
  // kind asked for. (The request's members are named through `request`:
  // Clang 14, which builds the fuzzers, cannot capture structured bindings.)
  auto rank = [&](const SymbolCatalogue& catalogue) -> std::optional<std::vector<Ranked>> {
    std::optional<uint32_t> wanted_kind;
    if (has_kind) {
      auto it = std::find(catalogue.kinds.begin(), catalogue.kinds.end(), *request.kind);
      if (it == catalogue.kinds.end()) return std::nullopt;
      wanted_kind = static_cast<uint32_t>(it - catalogue.kinds.begin());
    }
    std::vector<Ranked> out;
    for (size_t i = 0; i < catalogue.names.size(); ++i) {
      const std::string& name = catalogue.names[i];
      const std::string& folded = catalogue.folded[i];
      const bool well_formed = catalogue.well_formed[i];
      bool matched = false;
      for (const auto& p : patterns) {
        if (p.matches(name, folded, well_formed)) {
          matched = true;
          break;
        }
      }
      if (!matched) continue;
      int tier = -1;
      for (const auto& e : catalogue.entries[i]) {
        if (request.source_only && !e.source) continue;
        if (wanted_kind && e.kind != *wanted_kind) continue;
        if (tier < 0) {
          // LOWER(name) is `folded`; it is well-formed exactly when the name is.
          if (folded == term) {
            tier = 100;
          } else if (starts_with.matches(folded, folded, well_formed && term_well_formed)) {
            tier = 80;
          } else if (contains.matches(folded, folded, well_formed && term_well_formed)) {
            tier = 60;
          } else {
            tier = 40;
          }
        }
        out.push_back(Ranked{tier + (e.exported ? 20 : 0) + (e.untested ? 10 : 0), static_cast<uint32_t>(i), e.id});
      }
    }
    return out;
  };

  // The names are matched without holding the connection: the catalogue is
  // the index's state in memory, and a scan of it takes milliseconds on a
  // large index, which every other user of the connection (other tool
  // calls, the wiki's page threads) would otherwise wait out.
  std::shared_ptr<const SymbolCatalogue> catalogue;
  {
    auto read = db_.read_transaction();
    catalogue = symbol_catalogue(read);
    read.commit();
  }
  std::optional<std::vector<Ranked>> found = rank(*catalogue);
  // The ranking and the page's rows from one snapshot of the index: when
  // the index moved on since the catalogue was read, the ranking is made
  // again inside the transaction that reads the rows.
  auto tx = db_.read_transaction();
  if (current_state(tx) != catalogue->state) {
    catalogue = symbol_catalogue(tx);
    found = rank(*catalogue);
  }
  if (!found) {
    tx.commit();
    return {};
  }
  std::vector<Ranked>& ranked = *found;

  SymbolPage page;
  page.total_count = static_cast<int64_t>(ranked.size());
  // LIMIT limit + 1 OFFSET offset, as SQLite reads them: a negative offset
  // counts as none, a negative limit as no limit.
  const auto begin = static_cast<size_t>(std::clamp<int64_t>(offset, 0, page.total_count));
  size_t wanted = ranked.size() - begin;
  if (limit + 1 >= 0) wanted = std::min(wanted, static_cast<size_t>(limit + 1));
  // By score, then name in byte order (SQLite's default collation); the id
  // settles what the statement leaves to the database.
  auto before = [&](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.name != b.name) {
      int c = catalogue->names[a.name].compare(catalogue->names[b.name]);
      if (c != 0) return c < 0;
    }
    return a.id < b.id;
  };
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(begin + wanted), ranked.end(), before);
  page.truncated = static_cast<int64_t>(wanted) > limit;
  const size_t keep = std::min(wanted, static_cast<size_t>(std::max<int64_t>(limit, 0)));

  std::vector<int64_t> ids;
  for (size_t i = begin; i < begin + keep; ++i) ids.push_back(ranked[i].id);
  std::unordered_map<int64_t, Symbol> rows;
  for_each_chunk(ids, [&](size_t first, size_t last) {
    Params params(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.begin() + static_cast<std::ptrdiff_t>(last));
    for (const auto& r :
         tx.fetchall(std::string(SYMBOL_SELECT) + " FROM symbols s WHERE s.id IN (" + placeholders(params.size()) + ")",
                     params)) {
      Symbol symbol = Symbol::from_row(r);
      int64_t id = *symbol.id();
      rows.emplace(id, std::move(symbol));
    }
  });
  tx.commit();
  page.symbols.reserve(keep);
  for (int64_t id : ids) page.symbols.push_back(std::move(rows.at(id)));
  return page;
}

SymbolPage Navigation::_search_symbols_statement(const SymbolSearchRequest& request) {
  const auto& [query, kind, limit, offset, source_only, exact_match] = request;
  if (query.empty()) return {};
  const bool has_kind = kind && !kind->empty();

  std::string language_filter;
  if (source_only) language_filter = " AND f.language IN (" + language_in_list(",") + ")";

  std::string name_condition;
  if (exact_match) {
    name_condition = "s.name IN (" + placeholders(query.size()) + ")";
  } else {
    name_condition = "(";
    for (size_t i = 0; i < query.size(); ++i) {
      if (i) name_condition += " OR ";
      name_condition += "s.name LIKE ?";
    }
    name_condition += ")";
  }
  std::string where = " WHERE " + name_condition + language_filter;
  if (has_kind) where += " AND s.kind = ?";

  Params condition_params;
  for (const auto& text : query) condition_params.emplace_back(text);
  if (source_only) append_languages(condition_params);
  if (has_kind) condition_params.emplace_back(*kind);

  int64_t total = first_count(
      db_.fetchone("SELECT COUNT(*) FROM symbols s JOIN files f ON s.file_id = f.id" + where, condition_params));

  Params page_params;
  std::string sql = std::string(SYMBOL_SELECT) + ", ";
  if (exact_match) {
    sql += EXACT_SCORE;
  } else {
    sql += PATTERN_SCORE;
    std::string score_term = strip_percent(query.front());
    for (int i = 0; i < 3; ++i) page_params.emplace_back(score_term);
  }
  sql += " AS score FROM symbols s JOIN files f ON s.file_id = f.id" + where +
         " ORDER BY score DESC, s.name ASC LIMIT ? OFFSET ?";
  page_params.insert(page_params.end(), condition_params.begin(), condition_params.end());
  page_params.emplace_back(limit + 1);
  page_params.emplace_back(offset);
  return symbol_page(db_.fetchall(sql, page_params), limit, total);
}

SymbolPage Navigation::get_exported_symbols(const std::optional<std::string>& kind, int64_t limit, int64_t offset,
                                            const std::optional<std::vector<std::string>>& exclude_extensions,
                                            bool with_total) {
  const bool has_kind = kind && !kind->empty();
  std::string exclusion;
  Params exclusion_params;
  if (exclude_extensions && !exclude_extensions->empty()) {
    exclusion = " AND (";
    for (size_t i = 0; i < exclude_extensions->size(); ++i) {
      if (i) exclusion += " AND ";
      exclusion += "LOWER(f.path) NOT LIKE ?";
      exclusion_params.emplace_back("%" + kit::ascii_lower((*exclude_extensions)[i]));
    }
    exclusion += ")";
  }
  // "+s.is_export": the partial index of exported symbols holds about half
  // of them, so going in through it reads and sorts them all for a page the
  // name index gives in order; planner statistics taken from a sample make
  // it look selective.
  std::string where = " WHERE +s.is_export = 1";
  Params params;
  if (has_kind) {
    where += " AND s.kind = ?";
    params.emplace_back(*kind);
  }
  where += " AND f.language IN (" + language_in_list(", ") + ")" + exclusion;
  append_languages(params);
  const Params base_params = params;
  params.insert(params.end(), exclusion_params.begin(), exclusion_params.end());

  const std::string from = " FROM symbols s JOIN files f ON s.file_id = f.id";
  const int64_t total = with_total ? first_count(db_.fetchone("SELECT COUNT(*)" + from + where, params)) : 0;
  if (exclusion.empty() || limit < 0) {
    params.emplace_back(limit + 1);
    params.emplace_back(offset);
    return symbol_page(
        db_.fetchall(std::string(SYMBOL_SELECT) + from + where + " ORDER BY s.name ASC LIMIT ? OFFSET ?", params),
        limit, total);
  }
  return symbol_page(
      _exported_page_excluding(where.substr(0, where.size() - exclusion.size()), base_params,
                               exclusion.substr(std::string_view(" AND ").size()), exclusion_params, limit, offset),
      limit, total);
}

// The page of exported symbols (`limit` + 1 rows after `offset`, in name
// order) whose file passes the extension exclusion, with the exclusion read
// as a column of the walk in name order rather than as a condition: as a
// condition on the files alone, SQLite checks it on every file of the index
// (to prefilter the join) before the walk starts, eight LIKEs per file, and
// that was most of a call; as a column it is checked on the rows walked
// only. Rows are read in windows that double, in one snapshot; the same rows
// in the same order as the condition gives (the walk and its ties are the
// name index's either way).
std::vector<ResultRow> Navigation::_exported_page_excluding(const std::string& where, const Params& where_params,
                                                            const std::string& exclusion,
                                                            const Params& exclusion_params, int64_t limit,
                                                            int64_t offset) {
  const std::string sql = std::string(SYMBOL_SELECT) + ", " + exclusion +
                          " FROM symbols s JOIN files f ON s.file_id = f.id" + where +
                          " ORDER BY s.name ASC LIMIT ? OFFSET ?";
  const int64_t skip = std::max<int64_t>(offset, 0);
  const auto wanted = static_cast<size_t>(limit + 1);
  std::vector<ResultRow> page;
  int64_t skipped = 0;
  int64_t window = std::max<int64_t>(skip + limit + 1, 64);
  auto tx = db_.read_transaction();
  for (int64_t read = 0;;) {
    Params params = exclusion_params;
    params.insert(params.end(), where_params.begin(), where_params.end());
    params.emplace_back(window);
    params.emplace_back(read);
    auto rows = tx.fetchall(sql, params);
    for (auto& row : rows) {
      if (!truthy(row[10])) continue;
      if (skipped < skip) {
        ++skipped;
        continue;
      }
      page.push_back(std::move(row));
      if (page.size() == wanted) break;
    }
    if (page.size() == wanted || static_cast<int64_t>(rows.size()) < window) break;
    read += window;
    window *= 2;
  }
  tx.commit();
  return page;
}

// ---- definitions ---------------------------------------------------------------------------

std::vector<std::pair<Symbol, double>> Navigation::find_definition(const std::string& name,
                                                                   const std::optional<std::string>& context_file) {
  // The candidate's file path and component come with its row, from the
  // join that orders them.
  auto rows = db_.fetchall(std::string(SYMBOL_SELECT) +
                               ", f.path, f.component_id FROM symbols s JOIN files f ON s.file_id = f.id "
                               "WHERE s.name = ? ORDER BY s.is_export DESC, f.path",
                           {name});
  std::vector<std::pair<Symbol, double>> out;
  if (rows.empty()) return out;

  const bool has_context = context_file && !context_file->empty();
  std::optional<int64_t> context_component;
  if (has_context) {
    if (auto file = store_.get_file_by_path(*context_file)) context_component = file->component_id();
  }

  out.reserve(rows.size());
  for (auto& row : rows) {
    const std::string file_path = as_text(row[10]);
    const int64_t component = is_null(row[11]) ? -1 : as_int(row[11]);  // ids are positive
    Row values = std::move(row).take();
    values.resize(10);
    Symbol symbol = Symbol::from_row(values);
    // Added one at a time, in this order: the sums (0.9500000000000001 and
    // the rest) are the documented confidences.
    double confidence = 0.5;
    if (symbol.is_export()) confidence += 0.2;
    if (has_context && file_path == *context_file) confidence += 0.3;
    if (context_component && component == *context_component) confidence += 0.15;
    out.emplace_back(std::move(symbol), std::min(confidence, 1.0));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// ---- references and usages ----------------------------------------------------------------

std::string Navigation::_edge_kind_to_usage_type(const std::optional<std::string>& edge_kind) {
  static const std::pair<std::string_view, std::string_view> table[] = {{"call", "call"},
                                                                        {"calls", "call"},
                                                                        {"import", "import"},
                                                                        {"imports", "import"},
                                                                        {"uses", "call"},
                                                                        {"type", "type_annotation"},
                                                                        {"type_of", "type_annotation"},
                                                                        {"extends", "inheritance"},
                                                                        {"implements", "inheritance"}};
  if (edge_kind) {
    for (const auto& [kind, usage] : table) {
      if (*edge_kind == kind) return std::string(usage);
    }
  }
  return "reference";
}

namespace {

constexpr const char* REFERENCE_COLUMNS = "SELECT f.path, s.start_line, s.name, s.kind, s.fqn, e.kind";
constexpr const char* REFERENCE_FROM =
    " FROM edges e JOIN symbols s ON e.source_id = s.id JOIN files f ON s.file_id = f.id "
    "WHERE e.target_id = ? ORDER BY f.path, s.start_line";
// The count of a target's edges, and a hash sum of their ids that tells
// whether a kept order of the target still holds (both from the target's
// index alone).
// Two sums of unrelated hashes of the ids: a changed set of the same size
// goes unnoticed only if both sums happen to match.
constexpr const char* REFERENCE_COUNT =
    "SELECT COUNT(*), SUM((id * 2654435761) % 4294967291), SUM((id * 1103515245 + 12345) % 2147483629) "
    "FROM edges WHERE target_id = ?";

int64_t reference_fingerprint(const ResultRow& counted) {
  const uint64_t first = static_cast<uint64_t>(as_int(counted[1]));
  const uint64_t second = static_cast<uint64_t>(as_int(counted[2]));
  return static_cast<int64_t>(first * 0x9E3779B97F4A7C15ULL ^ second);
}

// A reference from the columns of REFERENCE_COLUMNS.
Reference reference_of(const ResultRow& row) {
  Reference ref;
  ref.file_path = as_text(row[0]);
  ref.line = as_int(row[1]);
  ref.context = as_text(row[2]);
  kit::Json caller = kit::Json::object();
  caller["name"] = as_text(row[2]);
  caller["kind"] = as_text(row[3]);
  caller["fqn"] = as_text(row[4]);
  ref.caller_symbol = std::move(caller);
  ref.usage_type = Navigation::_edge_kind_to_usage_type(opt_text(row[5]));
  return ref;
}

// From this many incoming edges on, the page of references is chosen by
// the symbol placement instead of by joining every edge with its symbol and
// file rows (two row look-ups per edge, twenty thousand edges and more for
// the busiest builtins of a Go index).
constexpr size_t PLACED_REFERENCES_MIN = 1000;

// How many busy targets keep their ordered references: a session asks about
// a handful of busy names at a time; each order is 16 bytes per edge.
constexpr size_t REFERENCE_ORDERS_KEPT = 8;

}  // namespace

// The order of every reference to a busy target, as the plain statement
// gives it: the edges read as that statement reads them (the covering index,
// by kind then source), ordered by the placement of their sources (path,
// start line; the read order settles ties). Kept for the few targets asked
// about last: the busiest ones are asked page after page, and reading and
// ordering their tens of thousands of edges is most of a call.
Navigation::CountedReferences Navigation::count_references(Transaction& tx, int64_t target_id) {
  const Database::ChangeMark mark = tx.database().change_mark();
  {
    std::lock_guard lock(catalogue_mutex_);
    auto it = std::find_if(reference_orders_.begin(), reference_orders_.end(),
                           [&](const auto& order) { return order->target_id == target_id; });
    if (it != reference_orders_.end() && (*it)->verified == mark) {
      std::rotate(reference_orders_.begin(), it, it + 1);
      const auto& kept = reference_orders_.front();
      return CountedReferences{kept->count, kept->fingerprint, kept};
    }
  }
  auto counted = tx.fetchone(REFERENCE_COUNT, {target_id});
  return CountedReferences{as_int((*counted)[0]), reference_fingerprint(*counted), nullptr};
}

std::shared_ptr<const Navigation::ReferenceOrder> Navigation::reference_order(Transaction& tx, int64_t target_id,
                                                                              int64_t count, int64_t fingerprint) {
  const Database::ChangeMark mark = tx.database().change_mark();
  auto placement = symbol_placement(tx);
  auto current = [&](const ReferenceOrder& order) {
    return order.target_id == target_id && order.count == count && order.fingerprint == fingerprint &&
           order.state == placement->state;
  };
  {
    std::lock_guard lock(catalogue_mutex_);
    auto it = std::find_if(reference_orders_.begin(), reference_orders_.end(),
                           [&](const auto& order) { return order->target_id == target_id; });
    if (it != reference_orders_.end()) {
      if (current(**it)) {
        (*it)->verified = mark;
        std::rotate(reference_orders_.begin(), it, it + 1);
        return reference_orders_.front();
      }
      reference_orders_.erase(it);
    }
  }
  struct Placed {
    uint32_t rank;
    int64_t line;
    uint32_t seq;  // read order
    ReferenceOrder::Hit hit;
  };
  auto fresh = std::make_shared<ReferenceOrder>();
  fresh->target_id = target_id;
  fresh->state = placement->state;
  fresh->count = count;
  fresh->fingerprint = fingerprint;
  fresh->verified = mark;
  std::vector<Placed> placed;
  placed.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
  tx.scan("SELECT source_id, kind FROM edges WHERE target_id = ? ORDER BY kind, source_id", {target_id},
          [&](const Row& row) {
            const int64_t id = as_int(row[0]);
            const SymbolPlacement::Spot* spot = placement->find(id);
            if (spot == nullptr) return;
            // Read grouped by kind: the kinds seen are few.
            auto& kinds = fresh->kinds;
            auto known = std::find(kinds.begin(), kinds.end(), row[1]);
            if (known == kinds.end()) known = kinds.insert(kinds.end(), row[1]);
            const auto seq = static_cast<uint32_t>(placed.size());
            placed.push_back(Placed{spot->file_rank, spot->line, seq,
                                    ReferenceOrder::Hit{id, static_cast<uint32_t>(known - kinds.begin())}});
          });
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return std::tie(a.rank, a.line, a.seq) < std::tie(b.rank, b.line, b.seq);
  });
  fresh->hits.reserve(placed.size());
  for (const Placed& p : placed) fresh->hits.push_back(p.hit);
  std::lock_guard lock(catalogue_mutex_);
  // Another thread may have ordered the same target meanwhile: one entry per
  // target.
  std::erase_if(reference_orders_, [&](const auto& order) { return order->target_id == target_id; });
  reference_orders_.insert(reference_orders_.begin(), fresh);
  if (reference_orders_.size() > REFERENCE_ORDERS_KEPT) reference_orders_.resize(REFERENCE_ORDERS_KEPT);
  return fresh;
}

// One page (`limit` > 0) of the references to a busy target: a slice of its
// order, then the rows of the page only.
std::vector<ResultRow> Navigation::placed_references(Transaction& tx, const CountedReferences& counted,
                                                     int64_t target_id, int64_t limit, int64_t offset) {
  auto order = counted.kept ? counted.kept : reference_order(tx, target_id, counted.count, counted.fingerprint);
  const auto& hits = order->hits;
  const auto begin = static_cast<size_t>(std::clamp<int64_t>(offset, 0, static_cast<int64_t>(hits.size())));
  const size_t keep = std::min(hits.size() - begin, static_cast<size_t>(limit));
  std::vector<int64_t> ids;
  ids.reserve(keep);
  for (size_t i = begin; i < begin + keep; ++i) ids.push_back(hits[i].id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::unordered_map<int64_t, ResultRow> details;  // path, start_line, name, kind, fqn
  for_each_chunk(ids, [&](size_t first, size_t last) {
    Params chunk(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.begin() + static_cast<std::ptrdiff_t>(last));
    for (auto& row : tx.fetchall("SELECT s.id, f.path, s.start_line, s.name, s.kind, s.fqn FROM symbols s "
                                 "JOIN files f ON s.file_id = f.id WHERE s.id IN (" +
                                     placeholders(chunk.size()) + ")",
                                 chunk)) {
      const int64_t id = as_int(row[0]);
      details.emplace(id, std::move(row));
    }
  });
  std::vector<ResultRow> page;
  page.reserve(keep);
  for (size_t i = begin; i < begin + keep; ++i) {
    const Row& detail = details.at(hits[i].id).values();
    page.emplace_back(Row{detail[1], detail[2], detail[3], detail[4], detail[5], order->kinds[hits[i].kind]}, nullptr);
  }
  return page;
}

ReferencePage Navigation::get_references(const std::string& fqn, std::optional<int64_t> limit, int64_t offset) {
  ReferencePage page;
  auto target = store_.get_symbol_by_fqn(fqn);
  if (!target || !target->id()) return page;
  const int64_t target_id = *target->id();

  auto tx = db_.read_transaction();
  const CountedReferences counted = count_references(tx, target_id);
  page.total_count = counted.count;
  std::optional<std::vector<ResultRow>> rows;
  if (limit && *limit > 0 && page.total_count >= static_cast<int64_t>(PLACED_REFERENCES_MIN)) {
    rows = placed_references(tx, counted, target_id, *limit, offset);
  }
  if (!rows) {
    std::string sql = std::string(REFERENCE_COLUMNS) + REFERENCE_FROM;
    Params params{target_id};
    if (limit) {
      sql += " LIMIT ? OFFSET ?";
      params.emplace_back(*limit);
      params.emplace_back(offset);
    }
    rows = tx.fetchall(sql, params);
  }
  tx.commit();

  page.references.reserve(rows->size());
  for (const auto& row : *rows) page.references.push_back(reference_of(row));
  return page;
}

std::optional<Reference> Navigation::get_usage_reference(const std::string& fqn) {
  auto target = store_.get_symbol_by_fqn(fqn);
  if (!target || !target->id()) return std::nullopt;
  const int64_t target_id = *target->id();
  auto tx = db_.read_transaction();
  const CountedReferences counted = count_references(tx, target_id);
  const int64_t count = counted.count;
  std::optional<Reference> chosen;
  if (count >= static_cast<int64_t>(PLACED_REFERENCES_MIN)) {
    // A busy target: the first call in its kept order, else its first edge;
    // the row of that one source only.
    auto order = counted.kept ? counted.kept : reference_order(tx, target_id, count, counted.fingerprint);
    std::vector<bool> call_kind;
    for (const SqlValue& kind : order->kinds) call_kind.push_back(_edge_kind_to_usage_type(opt_text(kind)) == "call");
    auto hit = std::find_if(order->hits.begin(), order->hits.end(), [&](const auto& h) { return call_kind[h.kind]; });
    if (hit == order->hits.end()) hit = order->hits.begin();
    if (hit != order->hits.end()) {
      auto detail = tx.fetchone(
          "SELECT f.path, s.start_line, s.name, s.kind, s.fqn FROM symbols s JOIN files f ON s.file_id = f.id "
          "WHERE s.id = ?",
          {hit->id});
      if (detail) {
        Row values = std::move(*detail).take();
        values.push_back(order->kinds[hit->kind]);
        chosen = reference_of(ResultRow(std::move(values), nullptr));
      }
    }
  } else if (count > 0) {
    for (const auto& row : tx.fetchall(std::string(REFERENCE_COLUMNS) + REFERENCE_FROM, {target_id})) {
      Reference reference = reference_of(row);
      const bool call = reference.usage_type == "call";
      if (!chosen || call) chosen = std::move(reference);
      if (call) break;
    }
  }
  tx.commit();
  return chosen;
}

Counts Navigation::get_reference_usage_counts(const std::string& fqn) {
  Counts counts;
  auto target = store_.get_symbol_by_fqn(fqn);
  if (!target || !target->id()) return counts;
  for (const auto& row : db_.fetchall(
           "SELECT e.kind, COUNT(*) as cnt FROM edges e WHERE e.target_id = ? GROUP BY e.kind", {*target->id()})) {
    std::string usage = _edge_kind_to_usage_type(opt_text(row[0]));
    int64_t n = as_int(row[1]);
    // Kinds sharing a usage type ("call", "calls", "uses") are summed: a
    // count per usage type that kept only the last kind read would undercount.
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == usage; });
    if (it == counts.end()) {
      counts.emplace_back(std::move(usage), n);
    } else {
      it->second += n;
    }
  }
  return counts;
}

std::vector<ApiEndpoint> Navigation::get_api_endpoints() {
  std::vector<ApiEndpoint> out;
  for (const auto& row :
       db_.fetchall("SELECT s.name, f.path, s.start_line FROM symbols s JOIN files f ON s.file_id = f.id "
                    "WHERE s.is_export = 1 AND s.kind IN ('function', 'method') ORDER BY f.path, s.start_line")) {
    std::string name = as_text(row[0]);
    out.push_back(ApiEndpoint{"GET", name, name, as_text(row[1]), as_int(row[2])});
  }
  return out;
}

FileSymbolPage Navigation::get_file_symbols_page(int64_t file_id, const std::optional<std::vector<std::string>>& kinds,
                                                 bool include_private, int64_t limit, int64_t offset) {
  std::string where = " WHERE s.file_id = ?";
  Params params{file_id};
  if (kinds && !kinds->empty()) {
    where += " AND s.kind IN (" + placeholders(kinds->size()) + ")";
    for (const std::string& kind : *kinds) params.emplace_back(kind);
  }
  // substr, not LIKE: an underscore is a wildcard to LIKE.
  if (!include_private) where += " AND substr(s.name, 1, 1) <> '_'";
  FileSymbolPage page;
  auto tx = db_.read_transaction();
  page.total_count = first_count(tx.fetchone("SELECT COUNT(*) FROM symbols s WHERE s.file_id = ?", {file_id}));
  page.matched_count = first_count(tx.fetchone("SELECT COUNT(*) FROM symbols s" + where, params));
  params.emplace_back(std::max<int64_t>(limit, 0));
  params.emplace_back(std::max<int64_t>(offset, 0));
  for (const auto& row : tx.fetchall(
           std::string(SYMBOL_SELECT) + " FROM symbols s" + where + " ORDER BY s.id LIMIT ? OFFSET ?", params)) {
    page.symbols.push_back(Symbol::from_row(row));
  }
  tx.commit();
  return page;
}

std::vector<Symbol> Navigation::get_symbols_by_path(const std::string& path, bool include_private,
                                                    const std::optional<std::vector<std::string>>& kinds) {
  std::vector<Symbol> out;
  auto file = store_.get_file_by_path(path);
  if (!file || !file->id()) return out;
  std::string sql =
      "SELECT id, file_id, name, kind, fqn, start_line, end_line, signature, is_export, docstring, body_digest "
      "FROM symbols WHERE file_id = ?";
  Params params{*file->id()};
  if (kinds && !kinds->empty()) {
    sql += " AND kind IN (";
    for (size_t i = 0; i < kinds->size(); ++i) {
      if (i) sql += ", ";
      sql += '?';
      params.emplace_back((*kinds)[i]);
    }
    sql += ")";
  }
  // The backslash escapes the underscore, which would otherwise match any
  // first character.
  if (!include_private) sql += R"( AND is_export = 1 AND name NOT LIKE '\_%' ESCAPE '\')";
  sql += " ORDER BY start_line ASC";
  for (const auto& row : db_.fetchall(sql, params)) out.push_back(Symbol::from_row(row));
  return out;
}

}  // namespace zn
