// Shared set-up of the indexer tests: a repository directory in a temporary
// folder, a real index database beside it, an Indexer over both, and an event
// loop to await the indexer's coroutines on.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/async.hpp"
#include "storage/repository/repository.hpp"
#include "utils/temp_dir.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn::testing {

// The repository lives in <tmp>/repo; the index in <tmp>/index.db, outside
// the tree the indexer walks.
class IndexerFixture {
 public:
  explicit IndexerFixture(IndexerOptions options = {}) {
    std::filesystem::create_directories(root());
    repository_ = create_repository(dir_.path() / "index.db");
    indexer_ = std::make_unique<Indexer>(*repository_, root(), std::move(options));
  }

  std::filesystem::path root() const { return dir_.path() / "repo"; }
  std::filesystem::path path(const std::string& rel) const { return root() / rel; }
  Repository& repository() { return *repository_; }
  Database& db() { return repository_->db(); }
  Indexer& indexer() { return *indexer_; }
  const TempDir& temp() const { return dir_; }

  std::filesystem::path write(const std::string& rel, const std::string& content) const {
    auto p = root() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }

  bool index(const std::string& rel) { return loop_.run_until_complete(indexer_->index_file(path(rel))); }

  template <class T>
  T run(rt::Awaitable<T> body) {
    return loop_.run_until_complete(std::move(body));
  }

  // Lines of the error log, without their line feeds.
  std::vector<std::string> error_lines() const {
    std::ifstream in(indexer_->error_logger.log_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // "kind:source_fqn->target_fqn:resolution" for every stored edge, sorted.
  std::vector<std::string> edges() {
    std::vector<std::string> out;
    for (const auto& row :
         db().fetchall("SELECT e.kind, s.fqn, t.fqn, e.resolution FROM edges e JOIN symbols s ON s.id = e.source_id "
                       "JOIN symbols t ON t.id = e.target_id ORDER BY s.fqn, t.fqn, e.kind")) {
      out.push_back(as_text(row[0]) + ":" + as_text(row[1]) + "->" + as_text(row[2]) + ":" + as_text(row[3]));
    }
    return out;
  }

  // "kind:source_fqn->name" for every pending reference, sorted.
  std::vector<std::string> pending() {
    std::vector<std::string> out;
    for (const auto& row : db().fetchall("SELECT p.kind, s.fqn, p.target_name FROM pending_references p JOIN symbols s "
                                         "ON s.id = p.source_symbol_id ORDER BY s.fqn, p.target_name, p.kind")) {
      out.push_back(as_text(row[0]) + ":" + as_text(row[1]) + "->" + as_text(row[2]));
    }
    return out;
  }

  int64_t count(const std::string& table) { return db()._count("SELECT COUNT(*) FROM " + table); }

  // Lowers the connection's limit on host parameters per statement (SQLite
  // allows 32766 here, far above any test's data), so that a statement built
  // without its 900-value slices fails in a test of a few thousand values.
  void limit_host_parameters(int limit = 999) {
    ::sqlite3_limit(db().connection(), SQLITE_LIMIT_VARIABLE_NUMBER, limit);
  }

 private:
  TempDir dir_;
  rt::Loop loop_;
  std::unique_ptr<Repository> repository_;
  std::unique_ptr<Indexer> indexer_;
};

}  // namespace zn::testing
