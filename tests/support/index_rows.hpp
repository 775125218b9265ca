// The rows that make an index, in a form independent of row ids and of the
// order passes stored them in: what "equal to a clean index" compares.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "storage/database/database.hpp"

namespace zn::testing {

inline std::vector<std::string> index_rows(Database& db) {
  std::vector<std::string> rows;
  auto add = [&](const std::string& table, const std::string& sql) {
    for (const auto& row : db.fetchall(sql)) {
      std::string line = table;
      for (size_t i = 0; i < row.size(); ++i) line += "|" + (is_null(row[i]) ? std::string("NULL") : as_text(row[i]));
      rows.push_back(line);
    }
  };
  add("file", "SELECT path, language, content_hash FROM files ORDER BY path");
  add("symbol",
      "SELECT f.path, s.fqn, s.name, s.kind, s.start_line, s.end_line, s.signature, s.is_export, s.docstring, "
      "s.body_digest FROM symbols s JOIN files f ON f.id = s.file_id ORDER BY s.fqn");
  add("edge",
      "SELECT s.fqn, t.fqn, e.kind, e.resolution FROM edges e JOIN symbols s ON s.id = e.source_id "
      "JOIN symbols t ON t.id = e.target_id ORDER BY 1, 2, 3, 4");
  add("pending",
      "SELECT s.fqn, p.target_name, p.line, p.kind FROM pending_references p JOIN symbols s ON s.id = "
      "p.source_symbol_id ORDER BY 1, 2, 3, 4");
  add("component", "SELECT name, layer, path_pattern FROM components ORDER BY name");
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The first differences between two row lists (sorted), for a failure message.
inline std::string index_rows_difference(const std::vector<std::string>& got, const std::vector<std::string>& expected,
                                         size_t shown_at_most = 8) {
  std::string out = std::to_string(got.size()) + " rows, expected " + std::to_string(expected.size());
  size_t shown = 0;
  for (const auto& row : expected) {
    if (shown >= shown_at_most / 2) break;
    if (!std::binary_search(got.begin(), got.end(), row)) {
      out += "\n  missing: " + row;
      ++shown;
    }
  }
  for (const auto& row : got) {
    if (shown >= shown_at_most) break;
    if (!std::binary_search(expected.begin(), expected.end(), row)) {
      out += "\n  extra: " + row;
      ++shown;
    }
  }
  return out;
}

}  // namespace zn::testing
