// Shared set-up of the wiki graph tests: a small Python project written into a
// temporary repository root and indexed by the real indexer, so the graph and
// its diagrams are drawn from real resolved edges, and an empty index for
// hand-made edge sets.
//
// The project ("shop") has the subsystems storage, engines, api, monitors
// and core (src/app.py), a test file that uses storage, and class bases
// inside storage:
//
//   engines -> storage          api -> storage, engines
//   monitors -> api             core -> api
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/loop.hpp"
#include "storage/repository/repository.hpp"
#include "utils/temp_dir.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn::testing {

// (path, text) of every file of the project.
inline const std::vector<std::pair<std::string, std::string>>& wikigraph_project() {
  static const std::vector<std::pair<std::string, std::string>> files{
      {"shop/storage/repository.py",
       "class BaseStore:\n"
       "    def close(self):\n"
       "        return None\n"
       "\n"
       "\n"
       "class Repository(BaseStore):\n"
       "    def save(self, item):\n"
       "        return item\n"
       "\n"
       "    def load(self, key):\n"
       "        return key\n"},
      {"shop/storage/cache_db.py",
       "from shop.storage.repository import Repository\n"
       "\n"
       "\n"
       "class CacheDb(Repository):\n"
       "    def warm(self):\n"
       "        return open_cache()\n"
       "\n"
       "\n"
       "def open_cache():\n"
       "    return Repository()\n"},
      {"shop/storage/schema.py",
       "from shop.storage.repository import Repository\n"
       "from shop.storage.cache_db import open_cache\n"
       "\n"
       "\n"
       "def migrate():\n"
       "    open_cache()\n"
       "    return Repository()\n"},
      {"shop/engines/llm_client.py",
       "from shop.storage.repository import Repository\n"
       "\n"
       "\n"
       "class LlmClient:\n"
       "    def ask(self, prompt):\n"
       "        return Repository()\n"
       "\n"
       "\n"
       "def make_client():\n"
       "    return LlmClient()\n"},
      {"shop/engines/embedding.py",
       "from shop.engines.llm_client import make_client\n"
       "\n"
       "\n"
       "def embed(text):\n"
       "    return make_client()\n"},
      {"shop/api/handlers.py",
       "from shop.storage.repository import Repository\n"
       "from shop.engines.llm_client import make_client\n"
       "\n"
       "\n"
       "class Handler:\n"
       "    def handle(self, request):\n"
       "        make_client()\n"
       "        return Repository()\n"
       "\n"
       "\n"
       "def serve(request):\n"
       "    return Handler()\n"},
      {"shop/api/cli.py",
       "from shop.api.handlers import serve\n"
       "\n"
       "\n"
       "def main():\n"
       "    return serve(\"x\")\n"},
      {"shop/monitors/watcher.py",
       "from shop.api.handlers import serve\n"
       "\n"
       "\n"
       "class Watcher:\n"
       "    def on_change(self):\n"
       "        return serve(\"change\")\n"},
      {"src/app.py",
       "from shop.api.cli import main\n"
       "\n"
       "\n"
       "def run():\n"
       "    return main()\n"},
      {"shop/models/shapes.ts",
       "export interface Shape {\n"
       "  area(): number;\n"
       "}\n"
       "\n"
       "export class Polygon implements Shape {\n"
       "  area(): number {\n"
       "    return 0;\n"
       "  }\n"
       "}\n"
       "\n"
       "export class Square extends Polygon {\n"
       "  area(): number {\n"
       "    return 1;\n"
       "  }\n"
       "}\n"},
      {"tests/test_repository.py",
       "from shop.storage.repository import Repository\n"
       "\n"
       "\n"
       "def test_save():\n"
       "    assert Repository().save(1) == 1\n"},
  };
  return files;
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An index built by hand, for graphs of a chosen shape: each file gets one
// symbol, and `depends(a, b)` adds an evidence-backed edge from a's symbol to
// b's.
class HandGraph {
 public:
  HandGraph() { repo_ = create_repository(dir_.path() / "memory" / "codebase-index" / "index.db"); }
  ~HandGraph() { repo_->close(); }
  HandGraph(const HandGraph&) = delete;
  HandGraph& operator=(const HandGraph&) = delete;

  int64_t component(const std::string& name, const std::string& layer = "domain") {
    return repo_->insert_component(Component(std::nullopt, name, layer, name + "/**"));
  }
  void file(const std::string& path, std::optional<int64_t> component_id = std::nullopt) {
    const int64_t id = repo_->insert_file(File(std::nullopt, path, "python", std::string(64, 'a'), 1.0, component_id));
    symbols_[path] = repo_->insert_symbol(
        Symbol(std::nullopt, id, "s" + std::to_string(id), "function", path + ":s", 1, 3, std::nullopt, true));
  }
  void depends(const std::string& from, const std::string& to, const std::string& resolution = "unique") {
    repo_->insert_edge(Edge(std::nullopt, symbols_.at(from), symbols_.at(to), "call", resolution));
  }

  Repository& repo() { return *repo_; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::unique_ptr<Repository> repo_;
  std::map<std::string, int64_t> symbols_;
};

// A repository root with an index database at its canonical place; `index()`
// runs the real indexer over every file written so far.
class WikiGraphIndex {
 public:
  WikiGraphIndex() { repo_ = create_repository(dir_.path() / "memory" / "codebase-index" / "index.db"); }
  ~WikiGraphIndex() { repo_->close(); }
  WikiGraphIndex(const WikiGraphIndex&) = delete;
  WikiGraphIndex& operator=(const WikiGraphIndex&) = delete;

  void write(const std::string& rel, const std::string& text) { write_file(dir_.path() / rel, text); }
  void write_project() {
    for (const auto& [rel, text] : wikigraph_project()) write(rel, text);
  }
  void index() {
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

  Repository& repo() { return *repo_; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::unique_ptr<Repository> repo_;
};

}  // namespace zn::testing
