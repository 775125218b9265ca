// Whether test code uses a file at all: the yes or no of the tests of a file,
// for callers that show a flag and never the list (the context pack), so a
// file that all the code uses costs one early hit, not every reference.
#pragma once

#include <cstdint>

#include "storage/database.hpp"

namespace zn {

// True when a symbol of a source-language test file imports or calls a symbol
// of the file: exactly when read_test_uses over that file alone (and so the
// tests of the file, not indirect) gives a row.
bool file_has_test_uses(Database& db, int64_t file_id);

}  // namespace zn
