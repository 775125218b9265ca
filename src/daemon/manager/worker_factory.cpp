// Which worker object the program's daemon makes for a repository: the
// repository worker (indexing, tools, file watching, client sessions), or the
// test-only stand-in selected by NORVAK_TEST_WORKER=echo.
#include <cstdlib>
#include <memory>
#include <string_view>

#include "daemon/manager/echoworker.hpp"
#include "daemon/manager/manager.hpp"
#include "daemon/worker/worker.hpp"

namespace zn::daemon {

namespace {

// The pool's view of a repository worker.
class PooledRepoWorker : public ManagedWorker {
 public:
  explicit PooledRepoWorker(const std::filesystem::path& repo_root)
      : worker_(std::make_unique<RepoWorker>(repo_root)) {}

  rt::Awaitable<bool> start() override {
    const bool started = co_await worker_->start();
    co_return started;
  }

  rt::Awaitable<void> stop() override {
    const bool stopped = co_await worker_->stop();
    (void)stopped;  // a second stop is harmless and answers false
  }

  std::optional<std::string> last_activity() const override { return worker_->last_activity; }
  bool busy() const override { return worker_->has_work_under_way(); }
  bool index_pass_under_way() const override { return worker_->has_index_pass_under_way(); }
  bool answering() const override { return worker_->calls_in_flight(); }

 private:
  std::unique_ptr<RepoWorker> worker_;
};

}  // namespace

WorkerFactory default_worker_factory() {
  const char* choice = std::getenv(WORKER_ENV_FOR_TESTING);
  if (choice != nullptr && std::string_view(choice) == "echo") {
    return [](const std::filesystem::path& root) -> std::unique_ptr<ManagedWorker> {
      return std::make_unique<EchoWorker>(root);
    };
  }
  return [](const std::filesystem::path& root) -> std::unique_ptr<ManagedWorker> {
    return std::make_unique<PooledRepoWorker>(root);
  };
}

}  // namespace zn::daemon
