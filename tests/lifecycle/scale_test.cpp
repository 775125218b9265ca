// Indexing at the scale of a real repository: a generated tree whose index
// holds tens of megabytes of rows (the size at which a statement's journal
// outgrows what SQLite keeps in memory, and at which every rebuild's swap
// rewrites more than that). A first pass, a rebuild through the staging
// database, and a child killed with SIGKILL at random moments of a first
// pass, of a rebuild and of a delta pass: every index left passes SQLite's
// integrity check, and the pass a restarting worker runs ends with exactly
// the rows of a clean index of the same tree.
//
// The release build runs it; the sanitized build leaves it out (the same
// code paths run there at the small scale of the crash-safety test, and the
// sanitizers would only make it slower). ZN_SCALE_KILLS sets the kills per
// kind of pass (default 2), ZN_SCALE_SEED the random seed (printed).
#include <gtest/gtest.h>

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
#include "support/flavour.hpp"

namespace zn::testing {
namespace {

constexpr int kPackages = 60;
constexpr int kModulesPerPackage = 100;  // 6,000 files
constexpr int kFunctionsPerModule = 8;

using zn::testing::sanitized;

// Each module: a class with methods and functions that call into the module
// before it, into a module of another package, and into names nothing
// defines (pending references). `version` changes every tenth module's body
// and gives a name of the next module a second definition there.
void generate_repository(const fs::path& root, int version) {
  for (int p = 0; p < kPackages; ++p) {
    const fs::path dir = root / ("pkg" + std::to_string(p));
    fs::create_directories(dir);
    std::ofstream(dir / "__init__.py") << "";
    for (int m = 0; m < kModulesPerPackage; ++m) {
      const int index = p * kModulesPerPackage + m;
      const int previous = index == 0 ? 0 : index - 1;
      const int elsewhere = (index * 7 + 13) % (kPackages * kModulesPerPackage);
      std::string body = "\"\"\"Module " + std::to_string(index) + ".\"\"\"\n";
      body += "from pkg" + std::to_string(elsewhere / kModulesPerPackage) + ".mod" +
              std::to_string(elsewhere % kModulesPerPackage) + " import work_" + std::to_string(elsewhere) + "_0\n\n";
      body += "class Model" + std::to_string(index) + ":\n";
      for (int f = 0; f < kFunctionsPerModule; ++f) {
        body += "    def method_" + std::to_string(f) + "(self, value):\n        return work_" + std::to_string(index) +
                "_" + std::to_string(f) + "(value)\n\n";
      }
      for (int f = 0; f < kFunctionsPerModule; ++f) {
        body += "def work_" + std::to_string(index) + "_" + std::to_string(f) + "(value):\n    return work_" +
                std::to_string(previous) + "_" + std::to_string((f + 1) % kFunctionsPerModule) + "(value) + work_" +
                std::to_string(elsewhere) + "_0(value) + undefined_" + std::to_string(index % 11) + "(value)\n\n";
      }
      if (version > 0 && index % 10 == 0) {
        body += "def changed_" + std::to_string(index) + "_v" + std::to_string(version) + "():\n    return work_" +
                std::to_string(index) + "_0(" + std::to_string(version) + ")\n";
        // A second definition of a name of the next module: the unchanged
        // module after that, which calls it, now has two candidates.
        body += "def work_" + std::to_string(index + 1) + "_3(value):\n    return value\n";
      }
      std::ofstream(dir / ("mod" + std::to_string(m) + ".py")) << body;
    }
  }
}

void copy_index(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  remove_index(to);
  for (const char* name : {"index.db", "index.db-wal", "index.db-shm"}) {
    if (fs::exists(from / name)) fs::copy_file(from / name, to / name);
  }
}

std::vector<std::string> rows_of(const fs::path& data) {
  auto repository = create_repository(data / "index.db");
  auto rows = index_rows(repository->db());
  repository->close();
  return rows;
}

class ScaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sanitized()) GTEST_SKIP() << "left to the release build";
    seed_ = std::getenv("ZN_SCALE_SEED") ? static_cast<unsigned>(std::atoll(std::getenv("ZN_SCALE_SEED")))
                                         : std::random_device{}();
    kills_ = std::getenv("ZN_SCALE_KILLS") ? std::atoi(std::getenv("ZN_SCALE_KILLS")) : 2;
    random_.seed(seed_);
  }

  fs::path root() const { return tmp_.path() / "repo"; }
  fs::path dir(const std::string& name) const {
    fs::create_directories(tmp_.path() / name);
    return tmp_.path() / name;
  }

  // Kills a child doing `rebuild` (or the starting worker's pass) at a
  // random moment of `span`, checks the file it left, then runs the pass a
  // restarting worker runs and compares its rows with `expected`.
  void kill_then_restart(const fs::path& data, bool rebuild, std::chrono::milliseconds span,
                         const std::vector<std::string>& expected, const std::string& what) {
    std::uniform_int_distribution<int64_t> moment(0, span.count());
    const auto at = std::chrono::milliseconds(moment(random_));
    SCOPED_TRACE(what + ", killed at " + std::to_string(at.count()) + " ms of " + std::to_string(span.count()) +
                 " ms, seed " + std::to_string(seed_));
    {
      ChildProcess child = start_child(root(), data, rebuild);
      std::this_thread::sleep_for(at);  // the moment of the kill, not a wait for an outcome
      child.kill_and_reap();
    }
    if (fs::exists(data / "index.db")) {
      EXPECT_EQ(integrity_check(data / "index.db"), "ok");
    }
    auto [status, took] = run_child(root(), data);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(integrity_check(data / "index.db"), "ok");
    EXPECT_FALSE(fs::exists(data / "index.db.pass-incomplete"));
    const auto rows = rows_of(data);
    EXPECT_EQ(rows, expected) << index_rows_difference(rows, expected);
  }

  TempDir tmp_;
  unsigned seed_ = 0;
  int kills_ = 2;
  std::mt19937 random_;
};

TEST_F(ScaleTest, FirstPassRebuildAndKilledPassesEachEndEqualToACleanIndex) {
  generate_repository(root(), 0);
  const fs::path clean = dir("clean");

  auto [first_status, first_time] = run_child(root(), clean);
  ASSERT_EQ(first_status, 0);
  EXPECT_EQ(integrity_check(clean / "index.db"), "ok");
  const std::vector<std::string> expected = rows_of(clean);
  ASSERT_GT(expected.size(), size_t{kPackages * kModulesPerPackage * (2 * kFunctionsPerModule + 1)});
  std::cerr << "scale test: seed " << seed_ << ", " << expected.size() << " rows, first pass " << first_time.count()
            << " ms, index " << fs::file_size(clean / "index.db") / (1 << 20) << " MiB\n";

  // The user's rebuild of a complete index: a new index through the staging
  // database, swapped in whole.
  const fs::path rebuilt = dir("rebuilt");
  copy_index(clean, rebuilt);
  auto [rebuild_status, rebuild_time] = run_child(root(), rebuilt, true);
  ASSERT_EQ(rebuild_status, 0);
  EXPECT_EQ(integrity_check(rebuilt / "index.db"), "ok");
  const auto after_rebuild = rows_of(rebuilt);
  EXPECT_EQ(after_rebuild, expected) << index_rows_difference(after_rebuild, expected);

  const fs::path killed = dir("killed");
  for (int kill = 0; kill < kills_; ++kill) {
    remove_index(killed);
    kill_then_restart(killed, false, first_time, expected, "first pass " + std::to_string(kill));
  }
  for (int kill = 0; kill < kills_; ++kill) {
    copy_index(clean, killed);
    kill_then_restart(killed, true, rebuild_time, expected, "rebuild " + std::to_string(kill));
  }

  // A tenth of the files change: the delta pass of a starting worker.
  generate_repository(root(), 1);
  const fs::path clean_changed = dir("clean-changed");
  auto [changed_status, changed_time] = run_child(root(), clean_changed);
  ASSERT_EQ(changed_status, 0);
  const std::vector<std::string> expected_changed = rows_of(clean_changed);
  ASSERT_NE(expected_changed, expected);
  copy_index(clean, killed);
  auto [delta_status, delta_time] = run_child(root(), killed);
  ASSERT_EQ(delta_status, 0);
  const auto after_delta = rows_of(killed);
  EXPECT_EQ(after_delta, expected_changed) << index_rows_difference(after_delta, expected_changed);
  for (int kill = 0; kill < kills_; ++kill) {
    copy_index(clean, killed);
    kill_then_restart(killed, false, delta_time, expected_changed, "delta pass " + std::to_string(kill));
  }
}

}  // namespace
}  // namespace zn::testing
