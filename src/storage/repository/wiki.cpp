// The wiki page store, the wiki state and the decision cache.
#include <fmt/format.h>

#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "storage/repository/detail.hpp"
#include "storage/repository/wiki.hpp"

namespace zn {

using namespace repository_detail;

namespace {

// Moves wiki pages, per-branch wiki state and cached decisions between SQLite rows and JSON. On
// the way in, absent optional texts become NULL, while lists and maps become JSON text; on the way
// out, `_row_to_wiki_page` decodes the columns by position, so it depends on the order of the
// shared column list. An upsert that returns a value reads it back inside its own transaction,
// before the commit. A damaged build cache or decision reads as a miss instead of failing the
// call.
SqlValue opt_text(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(); }

// NULL becomes JSON null while an empty text stays "", so a reader can still tell an unset column
// from a blank one.
kit::Json text_or_null(const SqlValue& v) { return is_null(v) ? kit::Json(nullptr) : kit::Json(as_text(v)); }

// A value with every text in it (keys included) that is not UTF-8 (a file
// name a repository holds) in its reversible text form, which JSON carries
// and which still names that one file.
kit::Json with_reversible_texts(const kit::Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    return kit::is_valid_utf8(text) ? value : kit::Json(kit::reversible_text(text));
  }
  if (value.is_array()) {
    kit::Json out = kit::Json::array();
    for (const kit::Json& item : value) out.push_back(with_reversible_texts(item));
    return out;
  }
  if (value.is_object()) {
    kit::Json out = kit::Json::object();
    // Rebuilt entry by entry because keys need the conversion as well as values: a map such as the
    // source hashes may have file names as its keys.
    for (auto it = value.begin(); it != value.end(); ++it)
      out[kit::reversible_text(it.key())] = with_reversible_texts(*it);
    return out;
  }
  return value;
}

// The wiki tables' JSON form: one line, ", " and ": ", every non-ASCII
// character escaped, keys in the caller's order; texts that are not UTF-8 in
// their reversible form.
std::string wiki_json(const kit::Json& value) { return kit::json_dumps(with_reversible_texts(value)); }

// An absent list and an empty one are both stored as "[]", so a later read returns an empty array
// for either and the difference is lost.
std::string list_json(const std::optional<std::vector<std::string>>& list) {
  if (!list || list->empty()) return "[]";
  return wiki_json(kit::Json(*list));
}

// The caller's `empty` text decides the column's resting shape: "{}" for source hashes, "[]" for
// citations. A JSON null also counts as empty here, so the word null is not written to the column.
std::string map_or_list_json(const std::optional<kit::Json>& value, const char* empty) {
  if (!value || value->empty()) return empty;
  return wiki_json(*value);
}

// A stored JSON list or map column: empty text or NULL gives the empty value.
kit::Json decode_column(const SqlValue& v, bool is_map) {
  std::string text = is_null(v) ? std::string() : as_text(v);
  if (text.empty()) return is_map ? kit::Json::object() : kit::Json::array();
  // `is_map` only picks the shape for a column without text; a parsed value is returned with
  // whatever shape it has. A parse error is not caught here, so it leaves through
  // `_row_to_wiki_page` and ends the whole page read, unlike a bad build cache.
  return kit::json_loads(text);
}

// The type name the warning names for a parsed value that is not an object.
std::string json_type_name(const kit::Json& value) {
  switch (value.type()) {
    case kit::Json::value_t::array:
      return "list";
    case kit::Json::value_t::string:
      return "str";
    case kit::Json::value_t::boolean:
      return "bool";
    // Signed and unsigned are separate kinds in the JSON library, but the warning calls both
    // "int".
    case kit::Json::value_t::number_integer:
    case kit::Json::value_t::number_unsigned:
      return "int";
    case kit::Json::value_t::number_float:
      return "float";
    case kit::Json::value_t::null:
      return "NoneType";
    default:
      return "dict";
  }
}

}  // namespace

// ---- wiki pages ------------------------------------------------------------------------

std::optional<kit::Json> _decode_build_cache(const std::optional<std::string>& raw) {
  // The cache only speeds up incremental rebuilds: a bad value is a miss,
  // never a failure.
  if (!raw || raw->empty()) return std::nullopt;
  // Declared outside the try block because the shape check and the return below still need it.
  kit::Json parsed;
  try {
    parsed = kit::json_loads(*raw);
  } catch (const std::exception&) {
    logger().warning("wiki_pages.build_cache is malformed JSON; ignoring (will full-rebuild)");
    return std::nullopt;
  }
  // Valid JSON can still have the wrong shape: "[1, 2]" parses, is logged as "list" and counts as
  // a miss.
  if (!parsed.is_object()) {
    logger().warning(
        fmt::format("wiki_pages.build_cache is not a JSON object (got {}); ignoring", json_type_name(parsed)));
    return std::nullopt;
  }
  return parsed;
}

// Turns one row selected with `_WIKI_PAGE_COLUMNS` into a page object. The names here and that
// column list must stay in the same order, since nothing checks a value against its column name.
kit::Json _row_to_wiki_page(const Row& row) {
  static constexpr const char* NAMES[] = {"id",
                                          "branch",
                                          "page_id",
                                          "title",
                                          "description",
                                          "importance",
                                          "level",
                                          "parent_section",
                                          "rel_path",
                                          "source_files",
                                          "source_hashes",
                                          "symbols",
                                          "related_pages",
                                          "citations",
                                          "content_hash",
                                          "model",
                                          "status",
                                          "summary",
                                          "generated_at"};
  kit::Json page = kit::Json::object();
  page["id"] = as_int(row.at(0));
  for (size_t i = 1; i <= 8; ++i) page[NAMES[i]] = text_or_null(row.at(i));
  // Columns 9 to 13 hold JSON text. Only `source_hashes`, at 10, is a map, so an empty value there
  // gives {} and an empty value in the other four gives [].
  for (size_t i = 9; i <= 13; ++i) page[NAMES[i]] = decode_column(row.at(i), /*is_map=*/i == 10);
  for (size_t i = 14; i <= 18; ++i) page[NAMES[i]] = text_or_null(row.at(i));
  std::optional<std::string> raw;
  // The build cache is column 19, after the last entry of NAMES, and is optional: a row of just 19
  // columns gives a null `build_cache` and does not read past its end.
  if (row.size() > 19 && !is_null(row[19])) raw = as_text(row[19]);
  auto cache = _decode_build_cache(raw);
  page["build_cache"] = cache ? *cache : kit::Json(nullptr);
  return page;
}

int64_t WikiStore::upsert_wiki_page(const std::string& branch, const std::string& page_id, const std::string& title,
                                    const WikiPageFields& f) {
  // An upsert, never delete-and-insert: the page keeps its row id, and with
  // it the chunks that point at it.
  static constexpr const char* UPSERT =
      "INSERT INTO wiki_pages (branch, page_id, title, description, importance, level, parent_section, rel_path, "
      "source_files, source_hashes, symbols, related_pages, citations, content_hash, model, status, summary, "
      "build_cache, generated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now')) "
      "ON CONFLICT(branch, page_id) DO UPDATE SET title = excluded.title, description = excluded.description, "
      "importance = excluded.importance, level = excluded.level, parent_section = excluded.parent_section, "
      "rel_path = excluded.rel_path, source_files = excluded.source_files, source_hashes = excluded.source_hashes, "
      "symbols = excluded.symbols, related_pages = excluded.related_pages, citations = excluded.citations, "
      "content_hash = excluded.content_hash, model = excluded.model, status = excluded.status, "
      "summary = excluded.summary, build_cache = excluded.build_cache, generated_at = datetime('now')";
  // Bound by position, so this order must follow the INSERT's column list. It differs from the
  // read order: here the build cache comes before `generated_at`, which SQL fills in itself. On a
  // conflict every column but the key is overwritten, so a field the caller leaves unset clears
  // the stored one; an absent `build_cache`, for example, drops the old cache.
  Params params{branch,
                page_id,
                title,
                f.description,
                f.importance,
                f.level,
                opt_text(f.parent_section),
                f.rel_path,
                list_json(f.source_files),
                map_or_list_json(f.source_hashes, "{}"),
                list_json(f.symbols),
                list_json(f.related_pages),
                map_or_list_json(f.citations, "[]"),
                opt_text(f.content_hash),
                opt_text(f.model),
                f.status,
                f.summary,
                opt_text(f.build_cache)};
  // The write and the id lookup share one transaction, so the id belongs to the row just written.
  Transaction tx = db_.transaction();
  tx.execute(UPSERT, params);
  // The last-inserted row id is stale on the update path: read the id back.
  auto row = tx.fetchone("SELECT id FROM wiki_pages WHERE branch = ? AND page_id = ?", {branch, page_id});
  int64_t id = row ? as_int((*row)[0]) : 0;
  tx.commit();
  return id;
}

std::optional<kit::Json> WikiStore::get_wiki_page(const std::string& branch, const std::string& page_id) {
  // Only the fixed column list is formatted into the statement; branch and page id are bound as
  // parameters.
  auto row = db_.fetchone(fmt::format("SELECT {} FROM wiki_pages WHERE branch = ? AND page_id = ?", _WIKI_PAGE_COLUMNS),
                          {branch, page_id});
  if (!row) return std::nullopt;
  return _row_to_wiki_page(*row);
}

std::vector<kit::Json> WikiStore::get_wiki_pages(const std::string& branch) {
  std::vector<kit::Json> out;
  // The CASE ranks importance, because plain text order would put "low" before "medium". A NULL or
  // unlisted importance ranks 3, after "low", and titles order the pages within a rank.
  for (const auto& row : db_.fetchall(
           fmt::format("SELECT {} FROM wiki_pages WHERE branch = ? ORDER BY CASE importance WHEN 'high' THEN 0 "
                       "WHEN 'medium' THEN 1 WHEN 'low' THEN 2 ELSE 3 END, title",
                       _WIKI_PAGE_COLUMNS),
           {branch})) {
    out.push_back(_row_to_wiki_page(row));
  }
  return out;
}

bool WikiStore::delete_wiki_page(const std::string& branch, const std::string& page_id) {
  Transaction tx = db_.transaction();
  ExecResult r = tx.execute("DELETE FROM wiki_pages WHERE branch = ? AND page_id = ?", {branch, page_id});
  tx.commit();
  // False means that no page had this branch and id; deleting a missing page is not an error.
  return r.rowcount > 0;
}

bool WikiStore::has_wiki_pages() {
  // Only existence matters, so the query selects a constant and stops at the first row.
  return db_.read_now([](Database& db) { return db.fetchone("SELECT 1 FROM wiki_pages LIMIT 1").has_value(); });
}

// ---- wiki state ----------------------------------------------------------------------------

std::optional<kit::Json> WikiStore::get_wiki_state(const std::string& branch) {
  auto row = db_.fetchone(
      "SELECT branch, last_built_at, last_commit, changed_since_build, model, page_count, manifest_hash "
      "FROM wiki_state WHERE branch = ?",
      {branch});
  if (!row) return std::nullopt;
  const Row& r = *row;
  kit::Json state = kit::Json::object();
  state["branch"] = text_or_null(r[0]);
  state["last_built_at"] = text_or_null(r[1]);
  state["last_commit"] = text_or_null(r[2]);
  // A NULL count is passed on as null, not as 0. Rows with unset columns can occur:
  // `bump_wiki_changed` may create one from just a branch and a counter.
  state["changed_since_build"] = is_null(r[3]) ? kit::Json(nullptr) : kit::Json(as_int(r[3]));
  state["model"] = text_or_null(r[4]);
  state["page_count"] = is_null(r[5]) ? kit::Json(nullptr) : kit::Json(as_int(r[5]));
  state["manifest_hash"] = text_or_null(r[6]);
  return state;
}

// Replaces the whole state of the branch. `changed_since_build` is set to the given number here,
// whereas `bump_wiki_changed` adds to it; unset optional fields overwrite stored values with NULL.
void WikiStore::upsert_wiki_state(const std::string& branch, const WikiStateFields& f) {
  Transaction tx = db_.transaction();
  tx.execute(
      "INSERT INTO wiki_state (branch, last_built_at, last_commit, changed_since_build, model, page_count, "
      "manifest_hash) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(branch) DO UPDATE SET "
      "last_built_at = excluded.last_built_at, last_commit = excluded.last_commit, "
      "changed_since_build = excluded.changed_since_build, model = excluded.model, "
      "page_count = excluded.page_count, manifest_hash = excluded.manifest_hash",
      {branch, opt_text(f.last_built_at), opt_text(f.last_commit), f.changed_since_build, opt_text(f.model),
       f.page_count, opt_text(f.manifest_hash)});
  tx.commit();
}

int64_t WikiStore::bump_wiki_changed(const std::string& branch, int64_t count) {
  Transaction tx = db_.transaction();
  // The first bump of a branch inserts the row with `count` as its value; later ones add to it. In
  // the update, the bare column is the stored value and `excluded` the new one: 3 stored and 2
  // given make 5.
  tx.execute(
      "INSERT INTO wiki_state (branch, changed_since_build) VALUES (?, ?) ON CONFLICT(branch) DO UPDATE SET "
      "changed_since_build = changed_since_build + excluded.changed_since_build",
      {branch, count});
  // Read before the commit, so the returned total includes this call's addition.
  auto row = tx.fetchone("SELECT changed_since_build FROM wiki_state WHERE branch = ?", {branch});
  int64_t value = row ? as_int((*row)[0]) : 0;
  tx.commit();
  return value;
}

// ---- decision cache ------------------------------------------------------------------------

std::optional<kit::Json> WikiStore::get_decision(const std::string& key) {
  // The lookup goes by key alone; the stored model is returned for the caller to see and is not
  // compared with anything.
  auto row =
      db_.fetchone("SELECT model, answers, input_tokens, output_tokens, cost FROM decision_cache WHERE key = ?", {key});
  if (!row) return std::nullopt;
  const Row& r = *row;
  // An answers value that does not decode is a miss: the client asks again
  // and its write repairs the row.
  if (!std::holds_alternative<std::string>(r[1])) return std::nullopt;
  kit::Json answers;
  try {
    answers = kit::json_loads(std::get<std::string>(r[1]));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  kit::Json decision = kit::Json::object();
  decision["model"] = text_or_null(r[0]);
  decision["answers"] = std::move(answers);
  decision["input_tokens"] = as_int(r[2]);
  decision["output_tokens"] = as_int(r[3]);
  decision["cost"] = as_double(r[4]);
  return decision;
}

void WikiStore::put_decision(const std::string& key, const std::string& model, const kit::Json& answers,
                             int64_t input_tokens, int64_t output_tokens, double cost) {
  // Non-ASCII text as itself, NaN and the infinities as bare words.
  kit::JsonStyle style;
  style.ensure_ascii = false;
  std::string text = kit::json_dumps(answers, style);
  // An existing row for the key is replaced whole, its tokens and cost included, so
  // `decision_spend` counts the latest write of a key and not the sum of its writes.
  db_.execute(
      "INSERT OR REPLACE INTO decision_cache (key, model, answers, input_tokens, output_tokens, cost) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {key, model, text, input_tokens, output_tokens, cost});
}

// Totals cover the rows now in the cache. SUM over an empty table is NULL, which COALESCE turns
// into 0.
kit::Json WikiStore::decision_spend() {
  auto row =
      db_.fetchone("SELECT COUNT(*), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(cost), 0) FROM decision_cache");
  kit::Json out = kit::Json::object();
  out["decisions"] = row ? as_int((*row)[0]) : 0;
  out["input_tokens"] = row ? as_int((*row)[1]) : 0;
  // Rounding to six decimals hides the noise of summing doubles: 0.12345678 is reported as
  // 0.123457.
  out["cost_usd"] = kit::round_half_even(row ? as_double((*row)[2]) : 0.0, 6);
  return out;
}

}  // namespace zn
