// Shared set-up of the report tests: a repository root in a temporary folder
// (optionally a real git repository), a real index database at its canonical
// place, and builders for files, symbols, edges and components.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "storage/repository/repository.hpp"
#include "utils/temp_dir.hpp"
#include "workers/reportwright/reportwright.hpp"

namespace zn::testing {

inline std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The lines of a text (split at "\n"; a final "\n" gives a last "").
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out{""};
  for (char c : text) {
    if (c == '\n') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

class ReportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root());
    repository_ = create_repository(index_db_path(root()));
  }
  void TearDown() override {
    if (repository_) repository_->close();
  }

  // The directory is named "proj", as the report's title shows.
  std::filesystem::path root() const { return dir_.path() / "proj"; }
  Repository& repo() { return *repository_; }

  int64_t component(const std::string& name, const std::string& layer = "domain", const std::string& pattern = "") {
    return repository_->insert_component(
        Component(std::nullopt, name, layer, pattern.empty() ? name + "/**" : pattern));
  }
  int64_t file(const std::string& path, const std::string& language = "python",
               std::optional<int64_t> component_id = std::nullopt) {
    return repository_->insert_file(File(std::nullopt, path, language, std::string(64, 'a'), 1.0, component_id));
  }
  // A symbol named `name` whose fqn is `fqn` (default: the file id, a colon,
  // then the name, which nests in nothing).
  int64_t symbol(int64_t file_id, const std::string& name, const std::string& kind = "function", int64_t line = 1,
                 bool exported = true, const std::string& fqn = "") {
    return repository_->insert_symbol(Symbol(std::nullopt, file_id, name, kind,
                                             fqn.empty() ? std::to_string(file_id) + ":" + name : fqn, line, line + 2,
                                             std::nullopt, exported));
  }
  void edge(int64_t source, int64_t target, const std::string& resolution = "unique",
            const std::string& kind = "call") {
    repository_->insert_edge(Edge(std::nullopt, source, target, kind, resolution));
  }

  TempDir dir_;
  std::unique_ptr<Repository> repository_;
};

}  // namespace zn::testing
