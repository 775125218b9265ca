// Every road into a worker's index leaves out exactly what discovery leaves
// out: git's ignore rules from each of their sources, and the skip rules.
// Each road ends with the index compared with a clean full pass over the
// same tree: the first pass, the delta pass of a restart, files saved while
// the worker runs (one by one and in a burst), checkouts of a few and of
// many files, a rebuild, a forced re-index of named paths (in place and as a
// rebuild), and ignore rules changed while the worker runs.
#include <gtest/gtest.h>

#include <iostream>

#include "lifecycle/lifecycle_fixture.hpp"
#include "support/identifier.hpp"
#include "support/ignore_tree.hpp"
#include "utils/temp_dir.hpp"

namespace zn::testing {
namespace {

class IgnoreRoadsTest;

struct Road {
  const char* name;
  // The tree before the worker's first pass.
  std::function<void(IgnoreRoadsTest&)> before;
  // With the worker running, after its first pass; returns once the index
  // has taken the change.
  std::function<void(IgnoreRoadsTest&)> act;
  // The paths a road whose index holds only some of the tree keeps of the
  // clean index; all of them when absent.
  std::vector<std::string> only_below{};
};

std::ostream& operator<<(std::ostream& out, const Road& road) { return out << road.name; }

class IgnoreRoadsTest : public LifecycleTest, public ::testing::WithParamInterface<Road> {
 public:
  IgnoreRoadsTest() : tree(root(), tmp_.path() / "user" / "excludes") {}

  using LifecycleTest::initial_index;
  using LifecycleTest::make_worker;
  using LifecycleTest::root;
  using LifecycleTest::run;
  void stop_worker() { run(worker_->stop()); }

  // Waits until the index holds the function `sentinel`, the watcher holds
  // no change back and nothing of the worker's runs (a file without a
  // parser, such as .env, is indexed by its syntax retry).
  void settle(const std::string& sentinel) {
    WorkerIndexing& w = *worker_;
    auto body = [&]() -> rt::Awaitable<void> {
      std::function<bool()> until = [&] {
        return symbols_named(sentinel) == 1 && w._watcher_pending() == 0 && w.background_tasks() == 0 &&
               w.syntax_retries_in_flight() == 0 && w.indexing_in_progress_now() == 0;
      };
      const bool reached = co_await eventually(until);
      EXPECT_TRUE(reached) << "the index never took " << sentinel;
    };
    run(body());
  }

  void save_sentinel() { tree.write("app/sentinel.py", "def sentinel_saved():\n    return 5\n"); }

  // A forced re-index as the status tool asks for it, waited for.
  void force_reindex(kit::Json params) {
    WorkerIndexing& w = *worker_;
    auto body = [&]() -> rt::Awaitable<void> {
      const kit::Json reply = co_await w._handle_force_reindex(params);
      EXPECT_EQ(reply["status"], "accepted") << reply.dump();
      co_await w.indexer_task().join();
      std::function<bool()> until = [&] { return w.background_tasks() == 0 && w.indexing_in_progress_now() == 0; };
      const bool reached = co_await eventually(until);
      EXPECT_TRUE(reached);
    };
    run(body());
  }

  IgnoreTree tree;
  // Git reads no configuration of the user running the tests.
  ScopedEnv no_global_config_{"GIT_CONFIG_GLOBAL", std::string("/dev/null")};
  ScopedEnv no_system_config_{"GIT_CONFIG_NOSYSTEM", std::string("1")};
};

std::vector<std::string> filler_paths(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("filler/f" + std::to_string(i) + ".py");
  return out;
}

// The paths of a forced re-index: every left-out file by name, and the
// folders that hold left-out and kept files side by side.
kit::Json named_paths() {
  kit::Json paths = kit::Json::array();
  for (const std::string& path : all_left_out()) paths.push_back(path);
  for (const char* path : {"gen", "keep", "private_data", "app/main.py"}) paths.push_back(path);
  return paths;
}

const std::vector<Road> kRoads = {
    {"first pass",
     [](IgnoreRoadsTest& t) {
       t.tree.make_base();
       t.tree.write_left_out();
     },
     nullptr},
    {"delta pass of a restart", [](IgnoreRoadsTest& t) { t.tree.make_base(); },
     [](IgnoreRoadsTest& t) {
       t.stop_worker();
       t.tree.write_left_out();
       t.make_worker();
       t.initial_index();
     }},
    {"saved while running", [](IgnoreRoadsTest& t) { t.tree.make_base(); },
     [](IgnoreRoadsTest& t) {
       t.tree.write_left_out();
       t.save_sentinel();
       t.settle("sentinel_saved");
     }},
    {"saved in a burst", [](IgnoreRoadsTest& t) { t.tree.make_base(); },
     [](IgnoreRoadsTest& t) {
       t.tree.write_left_out();
       for (const std::string& path : filler_paths(12)) t.tree.write(path, "def filler():\n    return 6\n");
       t.save_sentinel();
       t.settle("sentinel_saved");
     }},
    {"checkout of a few files",
     [](IgnoreRoadsTest& t) {
       t.tree.make_base();
       t.tree.make_branch_with_left_out("few", {"app/other.py"});
     },
     [](IgnoreRoadsTest& t) {
       t.tree.git({"checkout", "-q", "few"});
       t.settle(IgnoreTree::stem("app/other.py"));
     }},
    {"checkout of many files",
     [](IgnoreRoadsTest& t) {
       t.tree.make_base();
       std::vector<std::string> extra = filler_paths(12);
       extra.push_back("app/other.py");
       t.tree.make_branch_with_left_out("many", extra);
     },
     [](IgnoreRoadsTest& t) {
       t.tree.git({"checkout", "-q", "many"});
       t.settle(IgnoreTree::stem("app/other.py"));
     }},
    {"rebuild",
     [](IgnoreRoadsTest& t) {
       t.tree.make_base();
       t.tree.write_left_out();
     },
     [](IgnoreRoadsTest& t) {
       t.force_reindex({{"clear_existing", true}});
     }},
    {"forced re-index of paths",
     [](IgnoreRoadsTest& t) {
       t.tree.make_base();
       t.tree.write_left_out();
     },
     [](IgnoreRoadsTest& t) {
       t.force_reindex({{"paths", named_paths()}});
     }},
    {"rebuild of paths",
     [](IgnoreRoadsTest& t) {
       t.tree.make_base();
       t.tree.write_left_out();
     },
     [](IgnoreRoadsTest& t) {
       t.force_reindex({{"paths", named_paths()}, {"clear_existing", true}});
     },
     {"gen", "keep", "private_data", "app/main.py"}},
    {"rules changed while running",
     [](IgnoreRoadsTest& t) {
       t.tree.make_base("y.py\nz.py\n");
       t.tree.write_left_out();
       t.tree.write("app/old.py", "def old_one():\n    return 7\n");
       t.tree.write("gen/z.py", "def zed():\n    return 8\n");
     },
     [](IgnoreRoadsTest& t) {
       // A rule added for a file the index holds, one dropped for a file it
       // left out: neither file changes, only the rules do.
       std::ofstream(t.root() / ".gitignore", std::ios::app) << "app/old.py\n";
       t.tree.write("gen/.gitignore", "y.py\n");
       t.save_sentinel();
       t.settle("sentinel_saved");
     }},
};

TEST_P(IgnoreRoadsTest, EachRoadLeavesOutWhatDiscoveryLeavesOut) {
  const Road& road = GetParam();
  road.before(*this);
  make_worker();
  initial_index();
  if (road.act) road.act(*this);
  const std::set<std::string> indexed = indexed_paths(repository());
  std::set<std::string> expected = clean_index_paths(loop_, root(), tmp_.path() / "clean");
  if (!road.only_below.empty()) {
    std::erase_if(expected, [&](const std::string& path) {
      return std::none_of(road.only_below.begin(), road.only_below.end(),
                          [&](const std::string& named) { return path == named || path.starts_with(named + "/"); });
    });
  }
  const std::vector<std::string> failing = failing_sources(indexed, expected);
  std::string failing_text;
  for (const std::string& name : failing) failing_text += (failing_text.empty() ? "" : ", ") + name;
  std::cout << "[ road ] " << road.name << ": " << (failing.empty() ? "every source holds" : failing_text) << "\n";
  EXPECT_TRUE(failing.empty()) << road.name << ": " << failing_text;
  EXPECT_EQ(indexed, expected) << road.name << ":" << path_difference(indexed, expected);
  EXPECT_EQ(db()._count("SELECT COUNT(*) FROM symbols WHERE name IN ('leaked_function', 'leakedScript')"), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, IgnoreRoadsTest, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) { return identifier_of(info.param.name); });

}  // namespace
}  // namespace zn::testing
