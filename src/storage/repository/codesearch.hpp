// Code search behind the repository: the lines of the indexed files, read
// from the working tree at the time of the call, that contain a text or match
// a regular expression (codesearch.cpp).
//
// Contract:
//  1. The working tree is the repository root three levels above the index
//     file (<root>/memory/codebase-index/index.db).
//  2. Files are opened without following a final link, only when their
//     directory's real path lies under the root, and only up to
//     SEARCH_CODE_MAX_FILE_BYTES.
//  3. The scan spreads over the process-wide CPU pool (runtime/pool.hpp), the
//     caller taking part; the part holds no state of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kit/json.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/common.hpp"

namespace zn {

class CodeSearch {
 public:
  // Documentation suffixes that code search leaves out when asked for source only.
  static const std::unordered_set<std::string_view> DOC_EXTENSIONS;

  explicit CodeSearch(Database& db) : db_(db) {}
  CodeSearch(const CodeSearch&) = delete;
  CodeSearch& operator=(const CodeSearch&) = delete;

  kit::Json search_code(const CodeSearchRequest& request);
  std::optional<kit::Json> _find_symbol_at_line(int64_t file_id, int64_t line);

 private:
  // Fixed after construction.
  Database& db_;
};

}  // namespace zn
