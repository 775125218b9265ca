// Shared pieces of the navigation tests: a repository over a real index in a
// temporary repository root (the index at memory/codebase-index/index.db,
// as the service lays it out), builders for rows with every field under the
// test's control, files on disk for code search, and a statement counter on
// the connection.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/files.hpp"
#include "storage/repository_fixture.hpp"

namespace zn::testing_support {

// Records the statements the connection starts while alive (SQLite's own
// trace hook; one per connection, so one recorder at a time).
class StatementCounter {
 public:
  explicit StatementCounter(Database& db) : db_(db) {
    sqlite3_trace_v2(db_.connection(), SQLITE_TRACE_STMT, &StatementCounter::trace, this);
  }
  ~StatementCounter() { sqlite3_trace_v2(db_.connection(), 0, nullptr, nullptr); }
  StatementCounter(const StatementCounter&) = delete;
  StatementCounter& operator=(const StatementCounter&) = delete;

  // Statements run, or those whose text holds `needle`.
  int count(const std::string& needle = "") const {
    return static_cast<int>(std::count_if(
        seen_.begin(), seen_.end(), [&](const std::string& sql) { return sql.find(needle) != std::string::npos; }));
  }
  void reset() { seen_.clear(); }

 private:
  static int trace(unsigned, void* self, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    static_cast<StatementCounter*>(self)->seen_.emplace_back(sql ? sql : "");
    return 0;
  }

  Database& db_;
  std::vector<std::string> seen_;
};

class NavigationTest : public RepositoryTest {
 protected:
  std::filesystem::path root() const { return dir.path(); }

  int64_t component(const std::string& name) {
    return repo->insert_component(Component(std::nullopt, name, "domain", name + "/**"));
  }
  int64_t file(const std::string& path, const std::string& language = "python",
               std::optional<int64_t> component_id = std::nullopt) {
    return add_file(path, language, component_id);
  }
  struct SymbolSpec {
    std::string name;
    std::string kind = "function";
    std::string fqn{};  // "" -> "<file id>.<name>"
    int64_t start = 1;
    int64_t end = 0;  // 0 -> start
    bool exported = false;
  };
  int64_t sym(int64_t file_id, const SymbolSpec& s) {
    std::string fqn = s.fqn.empty() ? std::to_string(file_id) + "." + s.name : s.fqn;
    return repo->insert_symbol(
        Symbol(std::nullopt, file_id, s.name, s.kind, fqn, s.start, s.end ? s.end : s.start, std::nullopt, s.exported));
  }
  void edge(int64_t source, int64_t target, const std::string& kind = "call") {
    repo->insert_edge(Edge(std::nullopt, source, target, kind));
  }
  int64_t id_of(const std::string& fqn) { return *repo->get_symbol_by_fqn(fqn)->id(); }

  // Writes a file of the working tree (parents created).
  void write(const std::string& path, const std::string& content) {
    std::filesystem::path target = root() / path;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << content;
  }
};

inline std::vector<std::string> names_of(const std::vector<Symbol>& symbols) {
  std::vector<std::string> out;
  for (const auto& s : symbols) out.push_back(s.name());
  return out;
}

inline std::vector<std::string> json_strings(const std::vector<kit::Json>& entries, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.at(key).get<std::string>());
  return out;
}

}  // namespace zn::testing_support
