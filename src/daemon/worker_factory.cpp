// Which worker object the program's daemon makes for a repository.
//
// The repository worker (indexing, tools, file watching) plugs in here: it
// implements ManagedWorker, and this function returns its factory. Until it is
// part of the build, a worker.start is answered with an internal error (and
// the daemon logs why), except under the test-only stand-in selected by
// NORVAK_TEST_WORKER=echo.
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "daemon/echoworker.hpp"
#include "daemon/manager.hpp"

namespace zn::daemon {

WorkerFactory default_worker_factory() {
  const char* choice = std::getenv(WORKER_ENV_FOR_TESTING);
  if (choice != nullptr && std::string_view(choice) == "echo") {
    return [](const std::filesystem::path& root) -> std::unique_ptr<ManagedWorker> {
      return std::make_unique<EchoWorker>(root);
    };
  }
  return [](const std::filesystem::path& root) -> std::unique_ptr<ManagedWorker> {
    throw std::runtime_error("No repository worker is built into this program; cannot serve " + root.string());
  };
}

}  // namespace zn::daemon
