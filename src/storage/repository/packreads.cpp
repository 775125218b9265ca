// The context pack's bounded reads: the existence form of the test uses of
// one file and reference counts cut at a cap.
#include "storage/repository/packreads.hpp"

#include <string>

#include "storage/repository/detail.hpp"
#include "utils/langsieve.hpp"
#include "utils/pathsieve.hpp"

namespace zn {

bool file_has_test_uses(Database& db, int64_t file_id) {
  Params params{file_id};
  repository_detail::append_languages(params);
  // The same joins and conditions as the rows of the file's tests, from its
  // symbols outwards along their incoming references: the first reference
  // from test code ends the walk.
  const auto row = db.fetchone(
      "SELECT EXISTS (SELECT 1 FROM symbols t CROSS JOIN edges e ON e.target_id = t.id CROSS JOIN symbols s ON s.id = "
      "e.source_id CROSS JOIN files f ON f.id = s.file_id WHERE t.file_id = ? AND e.kind IN ('import', 'call', "
      "'reference') AND "
      "f.language IN (" +
          get_source_language_placeholders() + ") AND " + std::string(SQL_TEST_PATH_FN) + "(f.path))",
      params);
  return repository_detail::first_count(row) != 0;
}

std::unordered_map<int64_t, int64_t> incoming_edge_counts_upto(Database& db, const std::vector<int64_t>& symbol_ids,
                                                               int64_t cap) {
  std::unordered_map<int64_t, int64_t> counts;
  counts.reserve(symbol_ids.size());
  for (int64_t id : symbol_ids) counts.emplace(id, 0);
  if (symbol_ids.empty() || cap < 1) return counts;
  std::string ids = "[";
  for (size_t i = 0; i < symbol_ids.size(); ++i) ids += (i ? "," : "") + std::to_string(symbol_ids[i]);
  ids += "]";
  // Each count reads at most `cap` entries of the target index.
  for (const auto& row : db.fetchall("SELECT j.value, (SELECT COUNT(*) FROM (SELECT 1 FROM edges e WHERE e.target_id "
                                     "= j.value LIMIT ?)) FROM json_each(?) j",
                                     {cap, ids})) {
    counts[as_int(row[0])] = as_int(row[1]);
  }
  return counts;
}

std::vector<std::pair<std::string, std::string>> file_symbols_of_kinds(Database& db, int64_t file_id,
                                                                       const std::vector<std::string>& kinds,
                                                                       const std::string& except_fqn, int64_t limit) {
  std::vector<std::pair<std::string, std::string>> out;
  if (kinds.empty() || limit < 1) return out;
  Params params{file_id};
  for (const std::string& kind : kinds) params.emplace_back(kind);
  params.emplace_back(except_fqn);
  params.emplace_back(limit);
  // The file's index lists its symbols by id already: no sort, and the walk
  // stops at the limit.
  for (const auto& row :
       db.fetchall("SELECT fqn, kind FROM symbols WHERE file_id = ? AND "
                   "kind IN (" +
                       repository_detail::placeholders(kinds.size()) + ") AND fqn != ? ORDER BY id LIMIT ?",
                   params)) {
    out.emplace_back(as_text(row[0]), as_text(row[1]));
  }
  return out;
}

std::vector<std::pair<int64_t, std::string>> file_ids_and_paths(Database& db, bool source_only) {
  std::vector<std::pair<int64_t, std::string>> out;
  Params params;
  std::string sql = "SELECT id, path FROM files";
  if (source_only) {
    sql += " WHERE language IN (" + get_source_language_placeholders() + ")";
    repository_detail::append_languages(params);
  }
  db.scan(sql + " ORDER BY path", params, [&](const Row& row) {
    const std::string* path = std::get_if<std::string>(&row[1]);
    if (path != nullptr) out.emplace_back(as_int(row[0]), *path);
  });
  return out;
}

}  // namespace zn
