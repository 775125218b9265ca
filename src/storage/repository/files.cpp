// The file store, the component store and the symbol-to-path look-ups.
#include <set>

#include "kit/text.hpp"
#include "storage/repository/detail.hpp"
#include "storage/repository/store.hpp"
#include "utils/pathsieve.hpp"

namespace zn {

using namespace repository_detail;

namespace {

constexpr const char* FILE_COLUMNS =
    "SELECT id, path, language, content_hash, file_mtime, component_id, indexed_at FROM files";
constexpr const char* COMPONENT_COLUMNS = "SELECT id, name, layer, path_pattern FROM components";
// U+FFFD, the mark an answer shows for a byte of a name that is not UTF-8.
constexpr std::string_view kListedBadByte = "\xEF\xBF\xBD";

SqlValue opt_value(const std::optional<double>& v) { return v ? SqlValue(*v) : SqlValue(); }
SqlValue opt_value(const std::optional<int64_t>& v) { return v ? SqlValue(*v) : SqlValue(); }

std::string indexed_at_text(const File& file) {
  return file.indexed_at() ? file.indexed_at()->isoformat() : DateTime::now_local().isoformat();
}

}  // namespace

// ---- files ----------------------------------------------------------------------------

std::vector<File> IndexStore::files_where(const std::string& condition, const Params& params) {
  std::vector<File> out;
  for (const auto& row : db_.fetchall(std::string(FILE_COLUMNS) + condition, params)) {
    out.push_back(File::from_row(row));
  }
  return out;
}

std::optional<File> IndexStore::get_file_by_path(const std::string& path) {
  // The listed path as given first: a stored name that holds a backslash or
  // a "." segment is its own file, not the file its normal form names.
  auto row = db_.fetchone(std::string(FILE_COLUMNS) + " WHERE path = ?", {path});
  // Then an agent's spelling of a stored path ("./src/x.py", "src\x.py").
  if (!row) {
    std::string normalized = _normalize_path(path);
    if (normalized != path) row = db_.fetchone(std::string(FILE_COLUMNS) + " WHERE path = ?", {normalized});
  }
  if (!row) row = _row_by_shown_text(FILE_COLUMNS, "path", 1, path);
  if (!row) return std::nullopt;
  return File::from_row(*row);
}

std::optional<ResultRow> IndexStore::_row_by_shown_text(const std::string& select, const std::string& column,
                                                        size_t column_at, const std::string& shown) {
  // A stored text that is not UTF-8 (a file's name, a symbol's name made of
  // it), as an answer shows it: JSON cannot carry its bad bytes, so each
  // stands there as U+FFFD (a bad sequence as one), or in the reversible
  // form, U+FFFD and the byte in two hex digits.
  if (shown.find(kListedBadByte) == std::string::npos) return std::nullopt;
  const std::string bytes = kit::bytes_of_reversible_text(shown);
  if (bytes != shown) {
    if (auto row = db_.fetchone(select + " WHERE " + column + " = ?", {bytes})) return row;
  }
  // The text before the first mark is the stored text's own first bytes;
  // the texts that begin so and read as `shown` are few. Only one such text
  // is the one meant: two that read alike give neither.
  const std::string prefix = shown.substr(0, shown.find(kListedBadByte));
  std::optional<ResultRow> found;
  for (auto& row : db_.fetchall(select + " WHERE substr(CAST(" + column + " AS BLOB), 1, ?) = CAST(? AS BLOB)",
                                {static_cast<int64_t>(prefix.size()), prefix})) {
    const std::string stored = as_text(row[column_at]);
    if (kit::is_valid_utf8(stored) || kit::decode_utf8_replace(stored) != shown) continue;
    if (found) return std::nullopt;
    found = std::move(row);
  }
  return found;
}

std::optional<File> IndexStore::get_file_by_listed_path(const std::string& path) {
  auto row = db_.fetchone(std::string(FILE_COLUMNS) + " WHERE path = ?", {path});
  if (!row) return std::nullopt;
  return File::from_row(*row);
}

std::optional<File> IndexStore::get_file_by_id(int64_t file_id) {
  auto row = db_.fetchone(std::string(FILE_COLUMNS) + " WHERE id = ?", {file_id});
  if (!row) return std::nullopt;
  return File::from_row(*row);
}

std::map<int64_t, File> IndexStore::get_files_by_ids(const std::vector<int64_t>& file_ids) {
  std::map<int64_t, File> out;
  for_each_chunk(file_ids, [&](size_t begin, size_t end) {
    Params params(file_ids.begin() + static_cast<std::ptrdiff_t>(begin),
                  file_ids.begin() + static_cast<std::ptrdiff_t>(end));
    for (File& f : files_where(" WHERE id IN (" + placeholders(end - begin) + ")", params)) {
      int64_t id = *f.id();
      out.insert_or_assign(id, std::move(f));
    }
  });
  return out;
}

std::map<std::string, File> IndexStore::get_files_by_paths(const std::vector<std::string>& paths) {
  std::map<std::string, File> out;
  if (paths.empty()) return out;
  auto lookup = [&](const std::vector<std::string>& wanted) {
    for_each_chunk(wanted, [&](size_t begin, size_t end) {
      Params params(wanted.begin() + static_cast<std::ptrdiff_t>(begin),
                    wanted.begin() + static_cast<std::ptrdiff_t>(end));
      for (File& f : files_where(" WHERE path IN (" + placeholders(end - begin) + ")", params)) {
        std::string key = f.path();
        out.insert_or_assign(std::move(key), std::move(f));
      }
    });
  };
  // The given texts first (as get_file_by_path), then the normal forms of
  // those not found, where these differ.
  lookup(paths);
  std::vector<std::string> normalized;
  for (const auto& p : paths) {
    if (out.count(p)) continue;
    std::string n = _normalize_path(p);
    if (n != p && !out.count(n)) normalized.push_back(std::move(n));
  }
  if (!normalized.empty()) lookup(normalized);
  return out;
}

int64_t IndexStore::insert_file(const File& file) {
  ExecResult r = db_.execute(
      "INSERT INTO files (path, language, content_hash, file_mtime, component_id, indexed_at) VALUES (?, ?, ?, ?, ?, "
      "?)",
      {file.path(), file.language(), file.content_hash(), opt_value(file.file_mtime()), opt_value(file.component_id()),
       indexed_at_text(file)});
  return r.lastrowid;
}

void IndexStore::update_file(const File& file) {
  db_.execute(
      "UPDATE files SET language = ?, content_hash = ?, file_mtime = ?, component_id = ?, indexed_at = ? WHERE id = ?",
      {file.language(), file.content_hash(), opt_value(file.file_mtime()), opt_value(file.component_id()),
       indexed_at_text(file), opt_value(file.id())});
}

void IndexStore::delete_file(int64_t file_id) { db_.execute("DELETE FROM files WHERE id = ?", {file_id}); }

void IndexStore::delete_file_by_path(const std::string& path) {
  // The same two spellings as the look-ups, the given one first; at most one
  // row goes.
  if (db_.execute("DELETE FROM files WHERE path = ?", {path}).rowcount > 0) return;
  std::string normalized = _normalize_path(path);
  if (normalized != path) db_.execute("DELETE FROM files WHERE path = ?", {normalized});
}

std::vector<File> IndexStore::get_all_files() { return files_where("", {}); }

int64_t IndexStore::get_file_count() {
  auto row = db_.fetchone("SELECT COUNT(*) FROM files");
  return row ? as_int((*row)[0]) : 0;
}

std::vector<File> IndexStore::get_files_by_component(std::optional<int64_t> component_id) {
  // An absent component matches no row ("= NULL" is never true).
  return files_where(" WHERE component_id = ?", {opt_value(component_id)});
}

std::map<std::string, std::string> IndexStore::get_file_content_hashes() {
  std::map<std::string, std::string> out;
  for (const auto& row : db_.fetchall("SELECT path, content_hash FROM files")) {
    out.insert_or_assign(as_text(row[0]), as_text(row[1]));
  }
  return out;
}

std::vector<std::string> IndexStore::get_paths_named(const std::set<std::string>& file_names) {
  std::vector<std::string> out;
  if (file_names.empty()) return out;
  db_.scan("SELECT path FROM files ORDER BY path", {}, [&](const Row& row) {
    const std::string* path = std::get_if<std::string>(&row[0]);
    if (path == nullptr) return;
    const size_t slash = path->rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(*path)
                                                             : std::string_view(*path).substr(slash + 1);
    if (file_names.count(std::string(name)) != 0) out.push_back(*path);
  });
  return out;
}

// ---- components -----------------------------------------------------------------------

std::optional<Component> IndexStore::get_component_by_name(const std::string& name) {
  auto row = db_.fetchone(std::string(COMPONENT_COLUMNS) + " WHERE name = ?", {name});
  if (!row) return std::nullopt;
  return Component::from_row(*row);
}

std::optional<Component> IndexStore::get_component_by_id(int64_t component_id) {
  auto row = db_.fetchone(std::string(COMPONENT_COLUMNS) + " WHERE id = ?", {component_id});
  if (!row) return std::nullopt;
  return Component::from_row(*row);
}

int64_t IndexStore::insert_component(const Component& component) {
  return db_
      .execute("INSERT INTO components (name, layer, path_pattern) VALUES (?, ?, ?)",
               {component.name(), component.layer(), component.path_pattern()})
      .lastrowid;
}

std::vector<ComponentInfo> IndexStore::get_all_components(bool exclude_test_files) {
  std::string join_condition = "f.component_id = c.id";
  Params params;
  if (exclude_test_files) {
    auto [condition, condition_params] = sql_test_pathsieve("f", /*exclude=*/true);
    join_condition += " AND " + condition;
    params.insert(params.end(), condition_params.begin(), condition_params.end());
  }
  // The test-file condition sits in the join, not in a filter of the whole
  // statement, so every component comes back, possibly with zero counts.
  std::string sql =
      "SELECT c.id, c.name, c.layer, c.path_pattern, COUNT(DISTINCT f.id) AS file_count, "
      "COUNT(DISTINCT s.id) AS symbol_count FROM components c "
      "LEFT JOIN files f ON " +
      join_condition +
      " LEFT JOIN symbols s ON s.file_id = f.id "
      "GROUP BY c.id, c.name, c.layer, c.path_pattern ORDER BY c.name";
  std::vector<ComponentInfo> out;
  for (const auto& row : db_.fetchall(sql, params)) {
    out.push_back(ComponentInfo{as_int(row[0]), as_text(row[1]), as_text(row[2]), as_text(row[3]), as_int(row[4]),
                                as_int(row[5])});
  }
  return out;
}

Counts IndexStore::get_component_stats(int64_t component_id) {
  auto files = db_.fetchone("SELECT COUNT(*) FROM files WHERE component_id = ?", {component_id});
  auto symbols = db_.fetchone(
      "SELECT COUNT(*) FROM symbols s JOIN files f ON s.file_id = f.id WHERE f.component_id = ?", {component_id});
  return {{"file_count", files ? as_int((*files)[0]) : 0}, {"symbol_count", symbols ? as_int((*symbols)[0]) : 0}};
}

std::optional<Component> IndexStore::get_component_for_file(const File& file) {
  if (!file.component_id()) return std::nullopt;
  return get_component_by_id(*file.component_id());
}

std::optional<std::string> IndexStore::get_file_path_for_symbol(const Symbol& symbol) {
  auto file = get_file_by_id(symbol.file_id());
  if (!file) return std::nullopt;
  return file->path();
}

std::map<int64_t, std::string> IndexStore::get_file_paths_batch(const std::vector<Symbol>& symbols) {
  std::map<int64_t, std::string> out;
  std::set<int64_t> distinct;
  for (const Symbol& s : symbols) distinct.insert(s.file_id());
  if (distinct.empty()) return out;
  std::vector<int64_t> file_ids(distinct.begin(), distinct.end());
  std::unordered_map<int64_t, std::string> paths;
  for_each_chunk(file_ids, [&](size_t begin, size_t end) {
    Params params(file_ids.begin() + static_cast<std::ptrdiff_t>(begin),
                  file_ids.begin() + static_cast<std::ptrdiff_t>(end));
    for (const auto& row :
         db_.fetchall("SELECT id, path FROM files WHERE id IN (" + placeholders(end - begin) + ")", params)) {
      paths.emplace(as_int(row[0]), as_text(row[1]));
    }
  });
  for (const Symbol& s : symbols) {
    if (!s.id()) continue;
    auto it = paths.find(s.file_id());
    if (it != paths.end()) out.insert_or_assign(*s.id(), it->second);
  }
  return out;
}

}  // namespace zn
