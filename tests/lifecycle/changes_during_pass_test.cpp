// Files that change while a pass runs: once the changes have stopped and the
// passes they cause have ended, the index has exactly the rows of a clean
// index of the tree as it is then, edges, resolutions and pending references
// included. The changes are made, and their events handed to the worker as
// its watcher would, at a moment of the pass its progress notices mark: a
// first pass while it stores its files, a first pass while it binds their
// edges, and a rebuild while it builds its staging index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lifecycle/lifecycle_fixture.hpp"
#include "support/index_rows.hpp"
#include "utils/temp_dir.hpp"

namespace zn::testing {
namespace {

class ChangesDuringAPass : public LifecycleTest {
 protected:
  // a/user.py sorts first and binds `helper`, which only z/late.py (its
  // import, stored last) and m/other.py define; m/gone.py defines what
  // others call; the rest is filler the pass stores in between.
  void write_tree() {
    write("a/user.py", "from z.late import helper\n\ndef show():\n    return helper() + gone_fn()\n");
    write("m/other.py", "def helper():\n    return 1\n");
    write("m/gone.py", "def gone_fn():\n    return 2\n\ndef kept_fn():\n    return gone_fn()\n");
    for (int i = 0; i < 30; ++i) {
      write_py("n/f" + std::to_string(10 + i) + ".py", {"filler_" + std::to_string(i)});
    }
    write("z/__init__.py", "");
    write("z/late.py", "def helper():\n    return 3\n");
  }

  // What a checkout does to the tree, with the events the watcher reports.
  std::vector<FileEvent> change_tree() {
    std::vector<FileEvent> events;
    events.push_back({FileEventType::MODIFIED,
                      write("a/user.py", "from z.late import helper\n\ndef show():\n    return helper() + kept_fn()\n\n"
                                         "def extra():\n    return gone_fn() + helper()\n")});
    fs::remove(root() / "m/gone.py");
    events.push_back({FileEventType::DELETED, root() / "m/gone.py"});
    events.push_back({FileEventType::CREATED, write("m/gone2.py", "def kept_fn():\n    return 5\n")});
    events.push_back({FileEventType::MODIFIED, write("n/f20.py", "def filler_10():\n    return helper()\n")});
    return events;
  }

  std::vector<std::string> clean_rows() {
    for (const char* name : {"clean.db", "clean.db-wal", "clean.db-shm"}) fs::remove(tmp_.path() / name);
    auto clean = create_repository(tmp_.path() / "clean.db");
    Indexer indexer(*clean, root());
    run([&]() -> rt::Awaitable<void> { co_await indexer.full_index(); }());
    auto rows = index_rows(clean->db());
    clean->close();
    return rows;
  }


 public:
  bool stored(const std::string& path) {
    return db().fetchone("SELECT 1 FROM files WHERE path = ?", {path}).has_value();
  }

 protected:
  // Until nothing runs any more: no pass, no batch of changes, no task.
  void settle(WorkerIndexing& w) {
    std::function<bool()> quiet = [&w] {
      return !w.indexer_task_running() && w.indexing_in_progress_now() == 0 && w.background_tasks() == 0 &&
             !w.reindex_queued();
    };
    ASSERT_TRUE(run(eventually(quiet)));
  }
};

TEST_F(ChangesDuringAPass, TheIndexEndsEqualToACleanIndexOfTheFinalTree) {
  // Progress notices every few files give the moments.
  ScopedEnv interval(_PROGRESS_INTERVAL_ENV, "4");
  struct Case {
    const char* name;
    bool rebuild;
    // Whether the notice marks the moment of the change.
    std::function<bool(ChangesDuringAPass&, const kit::Json&)> moment;
  } cases[] = {
      {"a first pass storing its files", false,
       [](ChangesDuringAPass& t, const kit::Json& s) {
         return s.value("percent", 0) < 80 && t.stored("a/user.py") && !t.stored("z/late.py");
       }},
      {"a first pass binding their edges", false,
       [](ChangesDuringAPass&, const kit::Json& s) { return s.value("percent", 0) >= 80; }},
      {"a rebuild building its staging index", true,
       [](ChangesDuringAPass&, const kit::Json& s) { return s.value("files_processed", 0) > 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (worker_) run(worker_->stop());
    worker_.reset();
    db().clear_all();
    indexer_ = std::make_unique<Indexer>(*repository_, root());
    fs::remove_all(root());
    write_tree();
    bool changed = false;
    bool armed = !c.rebuild;
    WorkerTimings timings = fast_timings();
    timings.debounce_ms = 600'000;  // the test hands the events over itself
    WorkerIndexingHooks hooks;
    hooks.broadcast_status = [&](kit::Json status) -> rt::Awaitable<void> {
      if (armed && !changed && status["type"] == "index_progress" && c.moment(*this, status)) {
        changed = true;
        worker_->_on_file_events(change_tree());
      }
      co_return;
    };
    WorkerIndexing& w = make_worker(timings, std::move(hooks));
    initial_index();
    if (c.rebuild) {
      armed = true;
      const kit::Json request{{"clear_existing", true}};
      const kit::Json reply = run(w._handle_force_reindex(request));
      ASSERT_EQ(reply["status"], "accepted") << reply.dump();
    }
    settle(w);
    ASSERT_TRUE(changed) << "the moment never came";
    const auto rows = index_rows(db());
    const auto expected = clean_rows();
    EXPECT_TRUE(rows == expected) << index_rows_difference(rows, expected, 12);
  }
}

}  // namespace
}  // namespace zn::testing
