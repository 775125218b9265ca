// Reads of the context pack that need less than the repository's full
// answers: whether test code uses a file at all (a flag, never the list), how
// many references reach each candidate up to the count that saturates its
// score, and the first few neighbours of a symbol in its file, so a file or
// symbol that all the code uses costs an early stop, not every row.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/database/database.hpp"

namespace zn {

// True when a symbol of a source-language test file imports or calls a symbol
// of the file: exactly when read_test_uses over that file alone (and so the
// tests of the file, not indirect) gives a row.
bool file_has_test_uses(Database& db, int64_t file_id);

// For each id, min(cap, number of edges whose target it is) in one statement;
// every id given is in the map (0 for none, and for any cap below 1).
std::unordered_map<int64_t, int64_t> incoming_edge_counts_upto(Database& db, const std::vector<int64_t>& symbol_ids,
                                                               int64_t cap);

// (fqn, kind) of the first `limit` symbols of the file whose kind is one of
// `kinds` and whose fqn is not `except_fqn`, in the order the file's symbols
// are listed (get_symbols_by_file: by id).
std::vector<std::pair<std::string, std::string>> file_symbols_of_kinds(Database& db, int64_t file_id,
                                                                       const std::vector<std::string>& kinds,
                                                                       const std::string& except_fqn, int64_t limit);

// (id, path) of every indexed file, of source languages only when asked, by
// path: the pack builder matches the file names a task spells against them.
std::vector<std::pair<int64_t, std::string>> file_ids_and_paths(Database& db, bool source_only);

}  // namespace zn
