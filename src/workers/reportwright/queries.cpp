// The report's read queries over the index (see detail.hpp).
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/text.hpp"
#include "models/edge.hpp"
#include "storage/repository/repository.hpp"
#include "utils/langsieve.hpp"
#include "utils/pathsieve.hpp"
#include "workers/reportwright/detail.hpp"
#include "workers/reportwright/reportwright.hpp"

namespace zn::reportwright_detail {

namespace {

void append(Params& params, const Params& more) { params.insert(params.end(), more.begin(), more.end()); }

// The kinds that count as entry points and ranked symbols.
constexpr const char* kRankedKinds = "('function', 'class', 'method')";

SymbolRow symbol_row(const ResultRow& row, std::string count_key) {
  return {as_text(row[0]), as_text(row[1]), as_text(row[2]), as_int(row[3]), as_int(row[4]), std::move(count_key)};
}

}  // namespace

FilterFragment _source_lang_filter() {
  FilterFragment out{"f.language IN (" + get_source_language_placeholders() + ")", {}};
  for (std::string_view language : SOURCE_LANGUAGES) out.params.emplace_back(std::string(language));
  return out;
}

FilterFragment _non_test_filter(std::string_view alias, std::string_view via) {
  auto [sql, params] = sql_test_pathsieve(alias, /*exclude=*/true, via);
  return {std::move(sql), std::move(params)};
}

int64_t _production_file_count(Repository& repository) {
  const FilterFragment lang = _source_lang_filter();
  const FilterFragment tests = _non_test_filter("f");
  Params params = lang.params;
  append(params, tests.params);
  auto row = repository.db().fetchone("SELECT COUNT(*) FROM files f WHERE " + lang.sql + " AND " + tests.sql, params);
  return row ? as_int((*row)[0]) : 0;
}

std::string _directory_key(std::string_view path) {
  std::vector<std::string> parts = kit::split(path, "/");
  if (parts.size() > 1 && parts.front() == "src") parts.erase(parts.begin());
  if (parts.size() > 2) return parts[0] + "/" + parts[1];
  if (parts.size() == 2) return parts[0];
  return "(root)";
}

std::vector<DirectoryRow> _directory_map(Repository& repository, int64_t limit) {
  const FilterFragment lang = _source_lang_filter();
  const FilterFragment tests = _non_test_filter("f");
  Params params = lang.params;
  append(params, tests.params);
  const auto rows = repository.db().fetchall(
      "SELECT f.path, COUNT(s.id) FROM files f LEFT JOIN symbols s ON s.file_id = f.id WHERE " + lang.sql + " AND " +
          tests.sql + " GROUP BY f.path ORDER BY f.path",
      params);
  // Groups in first-met order; the sort below is stable, so equal symbol
  // totals keep it.
  std::vector<DirectoryRow> groups;
  std::map<std::string, size_t> slot;
  for (const auto& row : rows) {
    const std::string key = _directory_key(as_text(row[0]));
    auto [it, inserted] = slot.try_emplace(key, groups.size());
    if (inserted) groups.push_back({key, 0, 0});
    DirectoryRow& group = groups[it->second];
    group.files += 1;
    group.symbols += as_int(row[1]);
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const DirectoryRow& a, const DirectoryRow& b) { return a.symbols > b.symbols; });
  if (static_cast<int64_t>(groups.size()) > std::max<int64_t>(0, limit)) groups.resize(std::max<int64_t>(0, limit));
  return groups;
}

std::vector<SymbolRow> _entry_points(Repository& repository, int64_t limit) {
  if (limit <= 0) return {};
  const FilterFragment lang = _source_lang_filter();
  const FilterFragment tests = _non_test_filter("f", "id");
  // Candidates in rank order: exported callables of production files that no
  // edge but a "legacy" one reaches (edges from tests, ambiguous and model
  // ones count as references, and so does a call from a file's top level),
  // with their evidence-backed calls out.
  const std::string sql =
      "SELECT s.name, s.kind, f.path, s.start_line, (SELECT COUNT(*) FROM edges fo WHERE fo.source_id = s.id AND "
      "fo.kind = 'call' AND fo." +
      std::string(EVIDENCE_RESOLUTION_SQL) +
      ") AS fan_out, s.file_id, s.fqn FROM symbols s JOIN files f ON f.id = s.file_id WHERE s.is_export = 1 AND "
      "s.kind IN " +
      kRankedKinds +
      " AND NOT EXISTS (SELECT 1 FROM edges fi WHERE fi.target_id = s.id AND fi.resolution != 'legacy')" + " AND " +
      lang.sql + " AND " + tests.sql + " ORDER BY fan_out DESC, s.name ASC";
  Params params = lang.params;
  append(params, tests.params);
  const std::vector<ResultRow> candidates = repository.db().fetchall(sql, params);

  // A symbol nested in a function, method or class of its file (the parent's
  // fqn, a dot, then anything, under LIKE: ASCII case ignored, "_" and "%" in
  // the parent's fqn are wildcards) is no entry point: the graph cannot see
  // its callers. Tested lazily, in rank order, until the list is full, so a
  // file of thousands of exported functions costs no quadratic scan.
  std::map<int64_t, std::vector<std::string>> parent_patterns;
  const auto nested = [&](int64_t file_id, const std::string& fqn) {
    auto [it, inserted] = parent_patterns.try_emplace(file_id);
    if (inserted) {
      for (const auto& row : repository.db().fetchall(
               std::string("SELECT fqn FROM symbols WHERE file_id = ? AND kind IN ") + kRankedKinds, {file_id})) {
        it->second.push_back(as_text(row[0]) + ".%");
      }
    }
    return std::any_of(it->second.begin(), it->second.end(), [&](const std::string& pattern) {
      return sqlite3_strlike(pattern.c_str(), fqn.c_str(), 0) == 0;
    });
  };
  std::vector<SymbolRow> out;
  for (const ResultRow& row : candidates) {
    if (nested(as_int(row[5]), as_text(row[6]))) continue;
    out.push_back(symbol_row(row, "fan_out"));
    if (static_cast<int64_t>(out.size()) >= limit) break;
  }
  return out;
}

std::vector<SymbolRow> _top_symbols(Repository& repository, std::string_view direction, int64_t limit) {
  const bool fan_in = direction == "in";
  const std::string ranked = fan_in ? "e.target_id" : "e.source_id";
  const std::string other = fan_in ? "e.source_id" : "e.target_id";
  // A coordinator's fan-out is the calls it makes: imports and type uses
  // call nothing.
  const std::string calls_only = fan_in ? "" : " AND e.kind = 'call'";
  const FilterFragment other_tests = _non_test_filter("of", "id");
  const FilterFragment lang = _source_lang_filter();
  const FilterFragment tests = _non_test_filter("f", "id");
  // Aggregate over the edges first (grouped by the ranked end, served by
  // idx_edges_source / idx_edges_target), then join only the grouped ids.
  const std::string sql = "SELECT s.name, s.kind, f.path, s.start_line, d.degree FROM (SELECT " + ranked +
                          " AS sid, COUNT(*) AS degree FROM edges e JOIN symbols os ON os.id = " + other +
                          " JOIN files of ON of.id = os.file_id WHERE e." + std::string(EVIDENCE_RESOLUTION_SQL) +
                          calls_only + " AND " + other_tests.sql + " GROUP BY " + ranked +
                          ") d JOIN symbols s ON s.id = d.sid JOIN files f ON f.id = s.file_id WHERE " + lang.sql +
                          " AND s.kind IN " + kRankedKinds + " AND " + tests.sql +
                          " ORDER BY d.degree DESC, s.name ASC LIMIT ?";
  Params params = other_tests.params;
  append(params, lang.params);
  append(params, tests.params);
  params.emplace_back(limit);
  std::vector<SymbolRow> out;
  for (const auto& row : repository.db().fetchall(sql, params)) {
    out.push_back(symbol_row(row, fan_in ? "fan_in" : "fan_out"));
  }
  return out;
}

std::optional<TestsOverview> _tests_overview(Repository& repository) {
  auto [test_sql, test_params] = sql_test_pathsieve("f", /*exclude=*/false);
  const FilterFragment lang = _source_lang_filter();
  Params params = lang.params;
  append(params, test_params);
  const auto rows = repository.db().fetchall(
      "SELECT f.path, COUNT(s.id) AS sym_count FROM files f LEFT JOIN symbols s ON s.file_id = f.id WHERE " + lang.sql +
          " AND (" + test_sql + ") GROUP BY f.path ORDER BY f.path",
      params);
  if (rows.empty()) return std::nullopt;

  TestsOverview out;
  out.files = static_cast<int64_t>(rows.size());
  std::map<std::string, size_t> slot;
  std::vector<std::pair<std::string, int64_t>> files;
  for (const auto& row : rows) {
    const std::string path = as_text(row[0]);
    const int64_t symbols = as_int(row[1]);
    const size_t cut = path.rfind('/');
    const std::string dir = cut == std::string::npos ? "(root)" : path.substr(0, cut);
    auto [it, inserted] = slot.try_emplace(dir, out.dirs.size());
    if (inserted) out.dirs.push_back({dir, {}});
    out.dirs[it->second].second.files += 1;
    out.dirs[it->second].second.symbols += symbols;
    files.emplace_back(path, symbols);
  }
  // Test functions of every language: top-level functions whose name starts
  // with "test" in any case (methods of test classes are not counted).
  auto count = repository.db().fetchone(
      "SELECT COUNT(*) FROM symbols s JOIN files f ON f.id = s.file_id WHERE s.kind = ? AND s.name LIKE ? AND " +
          test_sql,
      // The binding by a reference of its own: clang 14 (the fuzzers'
      // compiler) cannot capture a structured binding.
      [&, &tests = test_params] {
        Params p{std::string("function"), std::string("test%")};
        append(p, tests);
        return p;
      }());
  out.test_functions = count ? as_int((*count)[0]) : 0;
  std::stable_sort(out.dirs.begin(), out.dirs.end(),
                   [](const auto& a, const auto& b) { return a.second.files > b.second.files; });
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (files.size() > 5) files.resize(5);
  out.largest = std::move(files);
  return out;
}

std::vector<kit::Json> _hotspots(Repository& repository, const std::filesystem::path& repo_root) {
  // A git or history problem only drops the section; the report goes on.
  try {
    const kit::Json result = repository.get_hotspots(repo_root, {.since = "30d", .limit = _MAX_HOTSPOTS});
    auto it = result.find("hotspots");
    if (it == result.end() || !it->is_array()) return {};
    return std::vector<kit::Json>(it->begin(), it->end());
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace zn::reportwright_detail
