// A repository over a real index file in a private temporary directory, with
// small builders for rows.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage/repository/repository.hpp"
#include "storage/storage_fixture.hpp"

namespace zn::testing_support {

inline std::string hash_of(char c) { return std::string(64, c); }

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override { repo = create_repository(dir / "memory" / "codebase-index" / "index.db"); }

  int64_t add_file(const std::string& path, const std::string& language = "python",
                   std::optional<int64_t> component_id = std::nullopt) {
    return repo->insert_file(File(std::nullopt, path, language, hash_of('a'), 1.5, component_id));
  }
  int64_t add_symbol(int64_t file_id, const std::string& name, const std::string& kind = "function", int64_t line = 1,
                     std::optional<std::string> fqn = std::nullopt) {
    return repo->insert_symbol(
        Symbol(std::nullopt, file_id, name, kind, fqn.value_or(name + "@" + std::to_string(file_id)), line, line + 1));
  }
  int64_t count(const std::string& table) { return repo->db()._count("SELECT COUNT(*) FROM " + table); }
  // Lowers the connection's host-parameter limit (SQLite's own is 32766
  // here) just above the 900 of one IN-list slice, so that a list bound
  // without slicing fails in the test as it would on a larger index.
  void cap_host_parameters(int limit = 950) {
    sqlite3_limit(repo->db().connection(), SQLITE_LIMIT_VARIABLE_NUMBER, limit);
  }

  TempDir dir;
  std::unique_ptr<Repository> repo;
};

}  // namespace zn::testing_support
