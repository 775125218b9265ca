// The existence form of the test uses of one file: the same joins and
// conditions as the rows of its tests, stopped at the first row.
#include "storage/testpresence.hpp"

#include <string>

#include "storage/repository_detail.hpp"
#include "utils/langsieve.hpp"
#include "utils/pathsieve.hpp"

namespace zn {

bool file_has_test_uses(Database& db, int64_t file_id) {
  Params params{file_id};
  repository_detail::append_languages(params);
  // From the file's symbols outwards along their incoming references: the
  // first reference from test code ends the walk, and test code that uses a
  // file tends to use its busiest symbols.
  const auto row = db.fetchone(
      "SELECT EXISTS (SELECT 1 FROM symbols t CROSS JOIN edges e ON e.target_id = t.id CROSS JOIN symbols s ON s.id = "
      "e.source_id CROSS JOIN files f ON f.id = s.file_id WHERE t.file_id = ? AND e.kind IN ('import', 'call') AND "
      "f.language IN (" +
          get_source_language_placeholders() + ") AND " + std::string(SQL_TEST_PATH_FN) + "(f.path))",
      params);
  return repository_detail::first_count(row) != 0;
}

}  // namespace zn
