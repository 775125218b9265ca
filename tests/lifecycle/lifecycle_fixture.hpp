// Shared set-up of the worker lifecycle tests: a repository in a temporary
// folder, its index in a data folder beside it, the worker's components, an
// event loop run on the test thread, and a WorkerIndexing over all of them
// whose notifications and report writes are recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/worker/indexing.hpp"
#include "engines/embedding/embedding.hpp"
#include "engines/treesitter/treesitter.hpp"
#include "runtime/async.hpp"
#include "storage/repository/repository.hpp"
#include "utils/temp_dir.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Short settings: the waits of the tests are on conditions, bounded by this.
inline constexpr auto kLimit = 20s;

inline WorkerTimings fast_timings() {
  WorkerTimings t;
  t.debounce_ms = 30;
  t.syntax_retry_delay_s = 0.2;
  t.delta_check_interval_s = 300.0;
  return t;
}

// Suspends until `pred` holds (checked every few milliseconds on the loop);
// false when `limit` passes first.
// Pass a named std::function: a lambda written inside the co_await
// expression is destroyed twice by GCC 12.
inline rt::Awaitable<bool> eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await rt::sleep(5ms);
  }
  co_return true;
}

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() {
    fs::create_directories(root());
    fs::create_directories(data());
    repository_ = create_repository(data() / "index.db");
    indexer_ = std::make_unique<Indexer>(*repository_, root());
  }

  ~LifecycleTest() override {
    if (worker_) loop_.run_until_complete(worker_->stop());
    worker_.reset();
  }

  fs::path root() const { return tmp_.path() / "repo"; }
  fs::path data() const { return tmp_.path() / "data"; }
  Repository& repository() { return *repository_; }
  Database& db() { return repository_->db(); }

  fs::path write(const std::string& rel, const std::string& content) const {
    auto p = root() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }

  // A Python file defining one function per name.
  fs::path write_py(const std::string& rel, const std::vector<std::string>& functions) const {
    std::string body;
    for (const auto& f : functions) body += "def " + f + "():\n    return 1\n\n";
    return write(rel, body);
  }

  WorkerIndexing& make_worker(WorkerTimings timings = fast_timings(), WorkerIndexingHooks hooks = {},
                              bool with_embedding = false) {
    if (!hooks.broadcast_status) {
      hooks.broadcast_status = [this](kit::Json status) -> rt::Awaitable<void> {
        statuses_.push_back(std::move(status));
        co_return;
      };
    }
    if (!hooks.write_report) {
      hooks.write_report = [this](Repository&, const fs::path&, bool force) { (force ? forced_reports_ : reports_)++; };
    }
    if (with_embedding) {
      EmbeddingConfig config;
      config.backend = "tfidf";
      embedding_ = std::make_unique<EmbeddingEngine>(config);
    }
    WorkerIndexingParts parts{.repo_root = root(),
                              .data_dir = data(),
                              .repository = repository_.get(),
                              .indexer = indexer_.get(),
                              .treesitter_engine = &engine_,
                              .embedding_engine = embedding_.get(),
                              .config = nullptr};
    worker_ = std::make_unique<WorkerIndexing>(parts, timings, std::move(hooks));
    return *worker_;
  }

  template <class T>
  T run(rt::Awaitable<T> body) {
    return loop_.run_until_complete(std::move(body));
  }

  // Runs the initial index and waits for its end.
  void initial_index() {
    auto body = [this]() -> rt::Awaitable<void> {
      worker_->start_initial_index();
      co_await worker_->indexer_task().join();
    };
    run(body());
  }

  int64_t symbols_named(const std::string& name) {
    return as_int((*db().fetchone("SELECT COUNT(*) FROM symbols WHERE name = ?", {name}))[0]);
  }
  int64_t count(const std::string& table) { return db()._count("SELECT COUNT(*) FROM " + table); }

  std::vector<std::string> status_types() const {
    std::vector<std::string> out;
    for (const auto& s : statuses_) out.push_back(s["type"].get<std::string>());
    return out;
  }
  // The same without the progress notices of the passes.
  std::vector<std::string> outcome_types() const {
    std::vector<std::string> out;
    for (const auto& type : status_types()) {
      if (type != "index_progress") out.push_back(type);
    }
    return out;
  }

  TempDir tmp_;
  // Declared before what runs on it: destroyed after them.
  rt::Loop loop_;
  std::unique_ptr<Repository> repository_;
  std::unique_ptr<Indexer> indexer_;
  TreeSitterEngine engine_;
  std::unique_ptr<EmbeddingEngine> embedding_;
  std::unique_ptr<WorkerIndexing> worker_;
  std::vector<kit::Json> statuses_;
  int reports_ = 0;
  int forced_reports_ = 0;
};

}  // namespace zn::testing
