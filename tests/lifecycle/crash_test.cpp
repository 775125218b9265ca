// Crash safety of indexing: a child process indexing a generated repository
// of 2,000 files is killed with SIGKILL at random moments. Every time, the
// index it leaves must pass SQLite's integrity check, and the next pass (the
// one a restarting worker runs) must end with exactly the rows of a clean
// full index.
//
// ZN_CRASH_TRIALS sets the number of kills (default 10; raise it for a longer
// soak), ZN_CRASH_SEED the random seed (printed, so a failure can be replayed).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/crash_support.hpp"
#include "lifecycle/lifecycle_fixture.hpp"
#include "support/index_rows.hpp"
#include "utils/process.hpp"

namespace zn::testing {
namespace {

constexpr int kCrashPackages = 40;
constexpr int kCrashModulesPerPackage = 50;  // 2,000 files

// Each module defines a class and two functions and calls into the module
// before it (in its own package, or the last one of the previous package),
// so the index holds cross-file edges and pending references.
void generate_repository(const fs::path& root) {
  for (int p = 0; p < kCrashPackages; ++p) {
    const fs::path dir = root / ("pkg" + std::to_string(p));
    fs::create_directories(dir);
    std::ofstream(dir / "__init__.py") << "";
    for (int m = 0; m < kCrashModulesPerPackage; ++m) {
      if (p == 0 && m == 0) continue;  // __init__ counts as the first file
      const int index = p * kCrashModulesPerPackage + m;
      std::string body = "\"\"\"Module " + std::to_string(index) + ".\"\"\"\n\n";
      body += "class Model" + std::to_string(index) + ":\n    def run(self):\n        return work_" +
              std::to_string(index) + "()\n\n";
      body +=
          "def work_" + std::to_string(index) + "():\n    return helper_" + std::to_string(index - 1) + "() + 1\n\n";
      body += "def helper_" + std::to_string(index) + "():\n    return undefined_name_" + std::to_string(index % 7) +
              "()\n";
      std::ofstream(dir / ("mod" + std::to_string(m) + ".py")) << body;
    }
  }
}

TEST(CrashSafety, KilledIndexingLeavesASoundIndexThatTheNextPassCompletes) {
  TempDir tmp;
  const fs::path root = tmp.path() / "repo";
  const fs::path clean = tmp.path() / "clean";
  const fs::path crash = tmp.path() / "crash";
  fs::create_directories(clean);
  fs::create_directories(crash);
  generate_repository(root);

  // The clean index, made by the same program run to its end.
  auto [clean_status, clean_time] = run_child(root, clean);
  ASSERT_EQ(clean_status, 0);
  std::vector<std::string> expected;
  {
    auto repository = create_repository(clean / "index.db");
    expected = index_rows(repository->db());
    repository->close();
  }
  ASSERT_GT(expected.size(), 2000u * 3);

  const int trials = std::getenv("ZN_CRASH_TRIALS") ? std::atoi(std::getenv("ZN_CRASH_TRIALS")) : 10;
  const unsigned seed = std::getenv("ZN_CRASH_SEED") ? static_cast<unsigned>(std::atoll(std::getenv("ZN_CRASH_SEED")))
                                                     : std::random_device{}();
  std::mt19937 random(seed);
  // Kill moments spread over the whole pass, start-up and finalisation included.
  std::uniform_int_distribution<int64_t> moment(0, clean_time.count());
  std::cerr << "crash test: seed " << seed << ", clean pass " << clean_time.count() << " ms, " << trials << " trials\n";

  for (int trial = 0; trial < trials; ++trial) {
    remove_index(crash);
    // Half the trials kill a second pass over an index already partly
    // written: the repair itself must survive a kill too.
    const bool kill_twice = trial % 2 == 1;
    for (int kill = 0; kill < (kill_twice ? 2 : 1); ++kill) {
      const auto at = std::chrono::milliseconds(moment(random));
      SCOPED_TRACE("trial " + std::to_string(trial) + ", kill at " + std::to_string(at.count()) + " ms, seed " +
                   std::to_string(seed));
      ChildProcess child = start_child(root, crash);
      std::this_thread::sleep_for(at);  // the moment of the kill, not a wait for an outcome
      child.kill_and_reap();
      if (fs::exists(crash / "index.db")) {
        EXPECT_EQ(integrity_check(crash / "index.db"), "ok");
      }
    }
    // The next pass, as a restarting worker runs it.
    auto [status, took] = run_child(root, crash);
    ASSERT_EQ(status, 0) << "trial " << trial;
    EXPECT_EQ(integrity_check(crash / "index.db"), "ok") << "trial " << trial;
    auto repository = create_repository(crash / "index.db");
    const auto rows = index_rows(repository->db());
    repository->close();
    if (rows != expected) {
      size_t shown = 0;
      for (const auto& row : expected) {
        if (!std::binary_search(rows.begin(), rows.end(), row) && shown++ < 5) ADD_FAILURE() << "missing: " << row;
      }
      for (const auto& row : rows) {
        if (!std::binary_search(expected.begin(), expected.end(), row) && shown++ < 10) {
          ADD_FAILURE() << "extra: " << row;
        }
      }
      FAIL() << "trial " << trial << ": " << rows.size() << " rows, expected " << expected.size() << " (seed " << seed
             << ")";
    }
  }
}

}  // namespace
}  // namespace zn::testing
