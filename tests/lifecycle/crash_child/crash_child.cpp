// The child of the crash-safety test: brings the index of a repository up to
// date the way a starting worker does (a full pass when the index is empty,
// else a delta pass) and exits 0 once the pass has completed. The test kills
// it with SIGKILL at a moment of its choosing. Test-only program.
//
//   lifecycle_crash_child <repo root> <data dir>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "daemon/worker/indexing.hpp"
#include "engines/treesitter/treesitter.hpp"
#include "runtime/async.hpp"
#include "storage/repository/repository.hpp"
#include "workers/indexer/indexer.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: lifecycle_crash_child <repo root> <data dir>\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::filesystem::path data = argv[2];
  zn::rt::Loop loop;
  auto repository = zn::create_repository(data / "index.db");
  zn::IndexerOptions options;
  options.refresh_report = false;
  zn::Indexer indexer(*repository, root, options);
  zn::TreeSitterEngine engine;
  bool failed = false;
  {
    zn::WorkerIndexingHooks hooks;
    hooks.write_report = [](zn::Repository&, const std::filesystem::path&, bool) {};
    hooks.broadcast_status = [&failed](zn::kit::Json status) -> zn::rt::Awaitable<void> {
      if (status["type"] == "initial_index_failed") failed = true;
      co_return;
    };
    zn::WorkerIndexing indexing({.repo_root = root,
                                 .data_dir = data,
                                 .repository = repository.get(),
                                 .indexer = &indexer,
                                 .treesitter_engine = &engine},
                                {}, hooks);
    auto body = [&]() -> zn::rt::Awaitable<void> {
      co_await indexing._run_initial_index();
      co_await indexing.stop();
    };
    loop.run_until_complete(body());
  }
  repository->close();
  return failed ? 1 : 0;
}
