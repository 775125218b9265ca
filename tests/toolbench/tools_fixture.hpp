// Shared pieces of the tool tests: golden files under tests/data/tools, and
// one index that the real indexer builds from the fixture project in
// tests/data/navigation/shop (Python services, a Rust module, a TypeScript
// class tree, test files, a Markdown guide).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/json.hpp"
#include "runtime/loop.hpp"
#include "storage/repository/repository.hpp"
#include "storage/storage_fixture.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn::testing_support {

inline std::filesystem::path tools_data(const std::string& name) {
  return std::filesystem::path(ZN_TESTDATA_DIR) / "tools" / name;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Compares the value, written as tool results are (indent 2, ASCII escapes),
// with the golden file's text. ZN_UPDATE_GOLDEN=1 rewrites the file instead;
// review the diff before committing it.
inline void expect_golden(const kit::Json& value, const std::string& name) {
  const std::string text = kit::json_dumps_indented(value) + "\n";
  const std::filesystem::path path = tools_data(name);
  if (const char* update = std::getenv("ZN_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "missing golden file " << path;
  EXPECT_EQ(text, read_text(path)) << "golden file " << path;
}

// The shop project copied into a temporary repository root and indexed by the
// real indexer (components detected, calls, imports and type uses resolved
// into edges).
class IndexedShop {
 public:
  IndexedShop() {
    std::filesystem::copy(std::filesystem::path(ZN_TESTDATA_DIR) / "navigation" / "shop", dir_.path(),
                          std::filesystem::copy_options::recursive);
    repo_ = create_repository(dir_.path() / "memory" / "codebase-index" / "index.db");
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (entry.is_regular_file() && entry.path().string().find("/memory/") == std::string::npos) {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    Indexer indexer(*repo_, dir_.path());
    rt::Loop loop;
    const IndexStats& stats = loop.run_until_complete(indexer.full_index(files, false));
    if (stats.errors != 0) throw std::runtime_error("indexing the fixture failed");
  }
  ~IndexedShop() { repo_->close(); }
  IndexedShop(const IndexedShop&) = delete;
  IndexedShop& operator=(const IndexedShop&) = delete;

  Repository& repo() { return *repo_; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::unique_ptr<Repository> repo_;
};

}  // namespace zn::testing_support
