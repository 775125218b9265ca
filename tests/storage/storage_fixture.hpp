// Shared helpers of the storage tests: a private temporary directory per test
// and small readers over real SQLite files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/database/database.hpp"

namespace zn::testing_support {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "zn-storage-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Names of the objects of one type ("table", "index") in sqlite_master,
// leaving out SQLite's own (sqlite_sequence, autoindexes).
inline std::vector<std::string> schema_names(Database& db, const std::string& type) {
  std::vector<std::string> names;
  for (const auto& row : db.fetchall(
           "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name", {type})) {
    names.push_back(as_text(row[0]));
  }
  return names;
}

inline std::vector<std::string> column_names(Database& db, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : db.fetchall("PRAGMA table_info(" + table + ")")) names.push_back(as_text(row[1]));
  return names;
}

inline std::string schema_version(Database& db) {
  auto row = db.fetchone("SELECT value FROM schema_info WHERE key = 'version'");
  return row ? as_text((*row)[0]) : std::string("<none>");
}

}  // namespace zn::testing_support
