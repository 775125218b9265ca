// The rows behind the tests of a file: every import or call from a symbol of
// a source-language test file into a symbol of a set of covered files. Kept
// apart from the analyses' class so that both ways of reading them can be
// asked for directly.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "storage/database/database.hpp"

namespace zn {

// (test path, used fqn, used name, referencing line) of those references,
// distinct, ordered by path, line and fqn. Read from the covered files
// outwards or from the test files inwards (absent: whichever the number of
// references into the covered files favours); both give the same rows.
std::vector<Row> read_test_uses(Database& db, const std::vector<int64_t>& covered,
                                std::optional<bool> from_test_files = std::nullopt);

}  // namespace zn
