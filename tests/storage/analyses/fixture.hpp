// An index built by the real indexer from a project (a fixture under
// tests/data/analyses), copied into a temporary repository root, for the
// analysis tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/async.hpp"
#include "storage/repository_fixture.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn::testing_support {

class IndexedProject {
 public:
  // The project at `source` (a fixture: ZN_TESTDATA_DIR/analyses/<name>).
  explicit IndexedProject(const std::filesystem::path& source) {
    namespace fs = std::filesystem;
    fs::copy(source, dir_.path(), fs::copy_options::recursive);
    repo_ = create_repository(dir_.path() / "memory" / "codebase-index" / "index.db");
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.is_regular_file() && entry.path().string().find("/memory/") == std::string::npos) {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    Indexer indexer(*repo_, dir_.path());
    rt::Loop loop;
    IndexStats& stats = loop.run_until_complete(indexer.full_index(files, false));
    EXPECT_EQ(stats.errors, 0);
  }
  ~IndexedProject() { repo_->close(); }
  IndexedProject(const IndexedProject&) = delete;
  IndexedProject& operator=(const IndexedProject&) = delete;

  Repository& repo() { return *repo_; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::unique_ptr<Repository> repo_;
};

}  // namespace zn::testing_support
