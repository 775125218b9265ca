// The child of the crash-safety tests: brings the index of a repository up to
// date the way a starting worker does (a full pass when the index is empty,
// else a delta pass; a rebuild when an earlier pass was killed) and exits 0
// once the pass has completed. With "rebuild" it then runs the user's
// rebuild (a whole new index through the staging database, swapped in). The
// tests kill it with SIGKILL at a moment of their choosing. Test-only
// program.
//
//   lifecycle_crash_child <repo root> <data dir> [rebuild]
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "daemon/worker/indexing.hpp"
#include "engines/treesitter/treesitter.hpp"
#include "runtime/async.hpp"
#include "storage/repository/repository.hpp"
#include "workers/indexer/indexer.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "rebuild")) {
    std::cerr << "usage: lifecycle_crash_child <repo root> <data dir> [rebuild]\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::filesystem::path data = argv[2];
  const bool rebuild = argc == 4;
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
      if (status["type"] == "initial_index_failed" || status["type"] == "reindex_failed") failed = true;
      co_return;
    };
    zn::WorkerIndexing indexing({.repo_root = root,
                                 .data_dir = data,
                                 .repository = repository.get(),
                                 .indexer = &indexer,
                                 .treesitter_engine = &engine},
                                {}, hooks);
    const zn::kit::Json request{{"clear_existing", true}};
    auto body = [&]() -> zn::rt::Awaitable<void> {
      co_await indexing._run_initial_index();
      if (rebuild && !failed) {
        const zn::kit::Json reply = co_await indexing._handle_force_reindex(request);
        if (reply.value("status", std::string()) != "accepted") {
          std::cerr << "rebuild refused: " << reply.dump() << "\n";
          failed = true;
        } else {
          co_await indexing.indexer_task().join();
        }
      }
      co_await indexing.stop();
    };
    loop.run_until_complete(body());
  }
  repository->close();
  return failed ? 1 : 0;
}
