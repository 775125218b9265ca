// Shared pieces of the wiki spine tests: the shop fixture project indexed by
// the real indexer in a real git repository, the settings records, a TF-IDF
// embedding engine, a generator factory, and a forked lock holder.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "engines/embedding/embedding.hpp"
#include "kit/json.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/tools_fixture.hpp"
#include "utils/gitkit.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace zn::testing_support {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void spit(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The indexed shop project, committed to git, with the wiki's collaborators.
class WikiShop {
 public:
  WikiShop() : embedding_(std::make_shared<TFIDFEmbeddingBackend>(32)) {
    wiki_.concurrency = kit::Json(2);
    const auto& root = shop_.root();
    run_git_command(root, {"init", "-q"});
    run_git_command(root, {"add", "-A", "--", "."});
    run_git_command(root, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "fixture"});
  }

  Repository& repo() { return shop_.repo(); }
  const std::filesystem::path& root() const { return shop_.root(); }
  std::filesystem::path wiki_dir(const std::string& branch = "main") const {
    return root() / "memory" / "zevo-dezu" / branch;
  }

  std::unique_ptr<WikiGenerator> generator(const std::string& branch = "main") {
    return std::make_unique<WikiGenerator>(repo(), root(), branch, nullptr, embedding_, wiki_, generation_);
  }
  WikiBuildResult build(BuildWikiOptions options = {}, const std::string& branch = "main") {
    return build_wiki(repo(), root(), branch, nullptr, embedding_, wiki_, generation_, options);
  }

  // The stored row of a page, or null.
  kit::Json row(const std::string& page_id, const std::string& branch = "main") {
    for (kit::Json& row : repo().get_wiki_pages(branch)) {
      if (row["page_id"] == page_id) return row;
    }
    return kit::Json();
  }

  config::WikiConfig wiki_;
  config::GenerationConfig generation_;
  EmbeddingEngine embedding_;

 private:
  IndexedShop shop_;
};

// A child process that takes the branch's write lock and holds it until
// told to let go (or until it is killed, standing for a crashed writer).
// The child touches only files: it never uses the parent's database.
class ForkedLockHolder {
 public:
  explicit ForkedLockHolder(WikiShop& shop, const std::string& branch = "main") {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) throw std::runtime_error("pipe failed");
    std::unique_ptr<WikiGenerator> generator = shop.generator(branch);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      char status = '1';
      try {
        generator->_acquire_write_lock();
      } catch (...) {
        status = '0';
      }
      (void)!::write(up[1], &status, 1);
      char go;
      (void)!::read(down[0], &go, 1);
      if (status == '1') generator->_release_write_lock();
      ::_exit(0);
    }
    child_ = pid_;
    ::close(up[1]);
    ::close(down[0]);
    to_child_ = down[1];
    char status = '0';
    if (::read(up[0], &status, 1) != 1) status = '0';
    ::close(up[0]);
    holds_ = status == '1';
  }
  ~ForkedLockHolder() {
    if (pid_ > 0) {
      release();
    }
  }
  pid_t pid() const { return child_; }
  bool holds() const { return holds_; }
  // Lets the child release the lock and exit; waits for it.
  void release() {
    if (to_child_ >= 0) {
      (void)!::write(to_child_, "x", 1);
      ::close(to_child_);
      to_child_ = -1;
    }
    reap();
  }
  // SIGKILL: the holder dies with the lock held.
  void crash() {
    ::kill(pid_, SIGKILL);
    reap();
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }

 private:
  void reap() {
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  pid_t child_ = -1;
  int to_child_ = -1;
  bool holds_ = false;
};

}  // namespace zn::testing_support
