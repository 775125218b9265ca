// Single changes between passes: removing a file, applying the watcher's
// events in order, and the writer's batch insertion with per-file isolation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kit/log.hpp"
#include "models/record.hpp"
#include "storage/database/database.hpp"
#include "workers/indexer/pipeline_detail.hpp"
#include "workers/indexer/pipeline_fixture.hpp"
#include "workers/indexer/test_access.hpp"

namespace zn {
namespace {

using zn::testing::IndexerFixture;
using zn::testing::ScopedEnv;
using zn::testing::TempDir;

FileEvent event(FileEventType type, std::filesystem::path path, std::optional<std::filesystem::path> old = {}) {
  FileEvent e;
  e.event_type = type;
  e.path = std::move(path);
  e.old_path = std::move(old);
  return e;
}

TEST(PipelineFileEvents, DeleteFileTurnsIncomingEdgesIntoPendingReferences) {
  IndexerFixture fx;
  fx.write("lib.py", "def shared():\n    return 1\n");
  fx.write("user.py", "def use():\n    return shared()\n");
  fx.run(fx.indexer().full_index());
  Indexer& ix = fx.indexer();
  ix.stats.reset();

  EXPECT_TRUE(fx.run(ix.delete_file(fx.path("lib.py"))));
  EXPECT_EQ(ix.stats.files_deleted, 1);
  EXPECT_EQ(zn::testing::stored_paths(fx), std::vector<std::string>{"user.py"});
  EXPECT_TRUE(fx.edges().empty());
  // A bare call stays one, as a clean pass writes it.
  EXPECT_EQ(fx.pending(), std::vector<std::string>{"call ():user.use->shared"});
  EXPECT_EQ(fx.count("symbols"), 1);

  // Twice, or a path never indexed: nothing to remove.
  EXPECT_FALSE(fx.run(ix.delete_file(fx.path("lib.py"))));
  EXPECT_FALSE(fx.run(ix.delete_file(fx.path("never.py"))));
  EXPECT_EQ(ix.stats.files_deleted, 1);

  TempDir elsewhere;
  EXPECT_THROW(fx.run(ix.delete_file(elsewhere.path() / "x.py")), InvalidValueError);

  // A new definition of the name binds the pending reference again.
  fx.write("lib2.py", "def shared():\n    return 2\n");
  std::vector<FileEvent> created{event(FileEventType::CREATED, fx.path("lib2.py"))};
  fx.run(ix.handle_events(std::move(created)));
  EXPECT_EQ(fx.edges(), std::vector<std::string>{"call:user.use->lib2.shared:unique"});
  EXPECT_TRUE(fx.pending().empty());
}

TEST(PipelineFileEvents, EventsApplyInOrder) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  TempDir elsewhere;
  fx.write("keep.py", "def keep():\n    return 1\n");
  fx.write("gone.py", "def gone():\n    return 1\n");
  fx.write("old.py", "def moved():\n    return 1\n");
  fx.run(ix.full_index());
  ix.stats.reset();

  std::filesystem::remove(fx.path("gone.py"));
  std::filesystem::rename(fx.path("old.py"), fx.path("new.py"));
  fx.write("fresh.py", "def fresh():\n    return keep()\n");
  fx.write("plain.unknownext", "not source");
  fx.write("landed.py", "def landed():\n    return 1\n");
  std::vector<FileEvent> events{
      event(FileEventType::DELETED, fx.path("never-indexed.py")),         // nothing
      event(FileEventType::DELETED, elsewhere.path() / "x.py"),           // outside: dropped silently
      event(FileEventType::DELETED, fx.path("gone.py")),                  // removed
      event(FileEventType::MOVED, fx.path("new.py"), fx.path("old.py")),  // old removed, new indexed
      event(FileEventType::MOVED, fx.path("landed.py")),                  // no source: only indexed
      event(FileEventType::CREATED, fx.path("plain.unknownext")),         // not supported: nothing
      event(FileEventType::MODIFIED, fx.path("fresh.py")),
  };
  fx.run(ix.handle_events(std::move(events)));
  EXPECT_EQ(zn::testing::stored_paths(fx), (std::vector<std::string>{"fresh.py", "keep.py", "landed.py", "new.py"}));
  EXPECT_EQ(ix.stats.files_deleted, 2);
  EXPECT_EQ(fx.edges(), std::vector<std::string>{"call:fresh.fresh->keep.keep:unique"});

  // A move whose source lies outside the repository ends the batch there.
  fx.write("after.py", "def after():\n    return 1\n");
  std::vector<FileEvent> failing{
      event(FileEventType::MOVED, fx.path("keep2.py"), elsewhere.path() / "keep.py"),
      event(FileEventType::CREATED, fx.path("after.py")),
  };
  EXPECT_THROW(fx.run(ix.handle_events(std::move(failing))), InvalidValueError);
  EXPECT_EQ(zn::testing::stored_paths(fx).size(), 4u);

  fx.run(ix.handle_events({}));
  EXPECT_EQ(zn::testing::stored_paths(fx).size(), 4u);
}

TEST(PipelineBatchInsert, CountsPerOutcome) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  fx.write("same.py", "def same():\n    return 1\n");
  fx.run(ix.full_index(std::vector<std::filesystem::path>{fx.path("same.py")}));
  fx.write("notes.unknownext", "x");
  fx.write("new.py", "class A:\n    def a(self):\n        pass\n\ndef b():\n    pass\n\ndef c():\n    pass\n");

  std::vector<ParsedFileResult> batch;
  batch.push_back(IndexerTestAccess::_parse_file_only(ix, fx.path("notes.unknownext")));
  batch.push_back(IndexerTestAccess::_parse_file_only(ix, fx.path("same.py")));
  batch.push_back(IndexerTestAccess::_parse_file_only(ix, fx.path("new.py")));
  ASSERT_FALSE(batch[0].success);
  BatchInsertResult result = IndexerTestAccess::_insert_batch_with_isolation(ix, batch);
  EXPECT_EQ(result.files_processed, 3);
  EXPECT_EQ(result.files_added, 1);
  EXPECT_EQ(result.files_updated, 0);
  EXPECT_EQ(result.symbols_added, 4);
  EXPECT_EQ(result.files_failed, 0);
  EXPECT_TRUE(result.failed_files.empty());
  ASSERT_EQ(result.edge_infos.size(), 1u);
  EXPECT_EQ(result.inserted_names, (std::set<std::string>{"A", "a", "b", "c"}));
  EXPECT_EQ(fx.count("edges"), 0);  // edges deferred
}

TEST(PipelineBatchInsert, OneFailingFileCostsOnlyItself) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  std::vector<ParsedFileResult> batch;
  for (const char* name : {"one", "two", "bad", "three", "four"}) {
    batch.push_back(IndexerTestAccess::_parse_file_only(
        ix, fx.write(std::string(name) + ".py", "def " + std::string(name) + "_fn():\n    return 1\n")));
  }
  fx.db().execute(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON files WHEN NEW.path = 'bad.py' "
      "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  pipeline_detail::BatchJournal journal;
  IndexerTestAccess::_write_batch(ix, batch, false, journal);
  EXPECT_EQ(journal.consumed, 5u);
  const BatchInsertResult& result = journal.result;
  EXPECT_EQ(result.files_processed, 5);
  EXPECT_EQ(result.files_added, 4);
  EXPECT_EQ(result.files_failed, 1);
  ASSERT_EQ(result.failed_files.size(), 1u);
  EXPECT_EQ(result.failed_files[0], (std::pair<std::string, std::string>{"bad.py", "Integrity error: boom"}));
  EXPECT_EQ(result.edge_infos.size(), 4u);
  EXPECT_EQ(zn::testing::stored_paths(fx), (std::vector<std::string>{"four.py", "one.py", "three.py", "two.py"}));
  // The failure is logged once, by the file's own transaction.
  EXPECT_EQ(zn::testing::count_containing(fx.error_lines(), "db_integrity_error"), 1);
}

// The writer of a streaming run moves each stored file's references into its
// edge work. A refused file rolls its whole group back, and the files before
// it are written again from the same results: they must still hold their
// references then, and the refused file keeps its own.
TEST(PipelineBatchInsert, ReferencesMoveIntoTheEdgeWorkOnlyOnceStored) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  std::vector<ParsedFileResult> batch;
  const std::vector<std::string> names{"one", "two", "bad", "three"};
  for (const std::string& name : names) {
    batch.push_back(IndexerTestAccess::_parse_file_only(
        ix, fx.write(name + ".py", "def " + name + "_fn():\n    return helper_" + name + "()\n")));
    ASSERT_EQ(batch.back().parse_result->references.size(), 1u);
  }
  fx.db().execute(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON files WHEN NEW.path = 'bad.py' "
      "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  pipeline_detail::BatchJournal journal;
  IndexerTestAccess::_write_batch_moving(ix, batch, false, journal);
  const BatchInsertResult& result = journal.result;
  EXPECT_EQ(result.files_added, 3);
  ASSERT_EQ(result.edge_infos.size(), 3u);
  for (const EdgeCreationInfo& info : result.edge_infos) {
    ASSERT_EQ(info.references.size(), 1u);
  }
  EXPECT_EQ(result.edge_infos[0].references[0].name, "helper_one");
  EXPECT_EQ(result.edge_infos[1].references[0].name, "helper_two");
  EXPECT_EQ(result.edge_infos[2].references[0].name, "helper_three");
  for (size_t i : {0u, 1u, 3u}) EXPECT_TRUE(batch[i].parse_result->references.empty()) << names[i];
  EXPECT_EQ(batch[2].parse_result->references.size(), 1u);
}

// A write group stores its new files' symbols together, under ids it hands
// out before they are stored: whatever a group meets (a name a stored row
// holds, a name repeated within a file or between two of its files, a file
// replacing its rows among new ones), the rows, their ids and each file's
// edge work must come out as a direct insert of each row gives them.
TEST(PipelineBatchInsert, AGroupsSymbolsComeOutAsRowByRowInserts) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  fx.write("util.py", "class Tool:\n    pass\n");
  fx.write("again.py", "def old_fn():\n    return 1\n");
  ASSERT_TRUE(fx.index("util.py"));
  ASSERT_TRUE(fx.index("again.py"));
  const int64_t ids_before = as_int((*fx.db().fetchone("SELECT MAX(id) FROM symbols"))[0]);
  using Files = std::vector<std::pair<std::string, std::string>>;
  const Files first{
      {"a.py", "def a_fn():\n    return 1\n"},
      // Given twice below (the parser itself keeps one of a file's repeats):
      // the first keeps the name.
      {"dup.py", "def f():\n    return 1\n"},
      // Replaces its rows among new files, keeping its first.
      {"again.py", "def old_fn():\n    return 1\n\ndef new_fn():\n    return 2\n"},
      // Both define mod.shared: the first path keeps it.
      {"mod.py", "def shared():\n    return 1\n"},
      {"mod.pyi", "def shared():\n    return 1\n\ndef own():\n    return 1\n"},
  };
  const Files second{
      // util.Tool is held by util.py, stored before: only the other name stays.
      {"util.pyi", "class Tool:\n    pass\n\ndef only_stub():\n    return 1\n"},
      {"z.py", "def z_fn():\n    return 1\n"},
  };
  // One group each; only the name a stored row holds costs the group its stage.
  std::vector<EdgeCreationInfo> infos;
  for (const auto& [files, refusals] : {std::pair{&first, 0}, std::pair{&second, 1}}) {
    std::vector<ParsedFileResult> batch;
    for (const auto& [rel, text] : *files) {
      batch.push_back(IndexerTestAccess::_parse_file_only(ix, fx.write(rel, text)));
      if (rel == "dup.py") {
        batch.back().parse_result->symbols.emplace_back(std::nullopt, 0, "f", SymbolKind::FUNCTION, "dup.f", 4, 5,
                                                        std::nullopt, false);
      }
    }
    log::ScopedCapture capture(log::DEBUG);
    pipeline_detail::BatchJournal journal;
    IndexerTestAccess::_write_batch_moving(ix, batch, false, journal);
    EXPECT_EQ(journal.result.files_failed, 0);
    EXPECT_EQ(journal.result.files_processed, static_cast<int64_t>(files->size()));
    EXPECT_EQ(zn::testing::count_containing(capture.messages(log::DEBUG), "stored without its stage"), refusals);
    for (auto& info : journal.result.edge_infos) infos.push_back(std::move(info));
  }

  auto fqns_of = [&](const std::string& path) {
    std::vector<std::string> out;
    for (const auto& row : fx.db().fetchall(
             "SELECT s.fqn FROM symbols s JOIN files f ON f.id = s.file_id WHERE f.path = ? ORDER BY s.id", {path})) {
      out.push_back(as_text(row[0]));
    }
    return out;
  };
  EXPECT_EQ(fqns_of("util.py"), std::vector<std::string>{"util.Tool"});
  EXPECT_EQ(fqns_of("util.pyi"), (std::vector<std::string>{"util.Tool#2", "util.only_stub"}));
  EXPECT_EQ(fqns_of("dup.py"), std::vector<std::string>{"dup.f"});
  EXPECT_EQ(as_int((*fx.db().fetchone("SELECT start_line FROM symbols WHERE fqn = 'dup.f'"))[0]), 1);
  EXPECT_EQ(fqns_of("again.py"), (std::vector<std::string>{"again.old_fn", "again.new_fn"}));
  EXPECT_EQ(fqns_of("mod.py"), std::vector<std::string>{"mod.shared"});
  EXPECT_EQ(fqns_of("mod.pyi"), (std::vector<std::string>{"mod.shared#2", "mod.own"}));
  auto lost = IndexerTestAccess::lost_names(ix);
  EXPECT_EQ(lost["util.pyi"], (LostNames{{"util.Tool", "util.py"}}));
  EXPECT_EQ(lost["mod.pyi"], (LostNames{{"mod.shared", "mod.py"}}));

  // The new rows took the next ids in path order, one each, none spent on a
  // name held elsewhere.
  std::vector<std::string> order;
  for (const auto& row : fx.db().fetchall("SELECT fqn FROM symbols WHERE id > ? ORDER BY id", {ids_before})) {
    order.push_back(as_text(row[0]));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a.a_fn", "dup.f", "again.new_fn", "mod.shared", "mod.shared#2", "mod.own",
                                             "util.Tool#2", "util.only_stub", "z.z_fn"}));
  EXPECT_EQ(as_int((*fx.db().fetchone("SELECT MAX(id) FROM symbols"))[0]), ids_before + 9);
  // Each file's edge work names its own rows by their stored ids.
  ASSERT_EQ(infos.size(), first.size() + second.size());
  for (const EdgeCreationInfo& info : infos) {
    ASSERT_FALSE(info.inserted_symbols.empty()) << info.file_id;
    for (const auto& [name, id] : info.inserted_symbols) {
      auto row = fx.db().fetchone("SELECT name, file_id FROM symbols WHERE id = ?", {id});
      ASSERT_TRUE(row) << name;
      EXPECT_EQ(as_text((*row)[0]), name);
      EXPECT_EQ(as_int((*row)[1]), info.file_id) << name;
    }
  }
}

// A file event runs on the loop while a streaming pass waits for its writer,
// after the pass stored the file and before its edge phase used the work it
// recorded for it.
struct EventDuringPass {
  Indexer* ix;
  std::filesystem::path path;
  int64_t after_files_added;
  bool remove;
  bool done = false;
};

rt::Awaitable<void> apply_event_once(EventDuringPass* e, IndexStats& stats) {
  if (e->done || stats.finalizing || stats.files_added < e->after_files_added) co_return;
  e->done = true;
  if (e->remove) {
    EXPECT_TRUE(co_await e->ix->delete_file(e->path));
  } else {
    std::ofstream(e->path, std::ios::trunc) << "def func_2():\n    return func_0()\n";
    EXPECT_TRUE(co_await e->ix->index_file(e->path));
  }
}

TEST(PipelineFileEvents, EventsDuringAStreamingPassLeaveItsEdgePhaseWhole) {
  struct Case {
    const char* name;
    std::string rel;
    int64_t after;
    bool remove;
    std::vector<std::string> edges;
    std::vector<std::string> pending;
  } cases[] = {
      {"file removed",
       "pkg/mod_1.py",
       2,
       true,
       {"call:pkg.mod_3.func_3->pkg.mod_2.func_2:unique", "call:pkg.mod_4.func_4->pkg.mod_3.func_3:unique",
        "call:pkg.mod_5.func_5->pkg.mod_4.func_4:unique"},
       {"call ():pkg.mod_2.func_2->func_1"}},
      {"file re-indexed",
       "pkg/mod_2.py",
       3,
       false,
       {"call:pkg.mod_1.func_1->pkg.mod_0.func_0:unique", "call:pkg.mod_2.func_2->pkg.mod_0.func_0:unique",
        "call:pkg.mod_3.func_3->pkg.mod_2.func_2:unique", "call:pkg.mod_4.func_4->pkg.mod_3.func_3:unique",
        "call:pkg.mod_5.func_5->pkg.mod_4.func_4:unique"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every result is its own batch, and the listener hears of each.
    ScopedEnv size("NORVAK_BATCH_SIZE_INITIAL", "1");
    ScopedEnv max("NORVAK_BATCH_SIZE_MAX", "1");
    ScopedEnv interval("NORVAK_PROGRESS_INTERVAL", "1");
    IndexerFixture fx;
    Indexer& ix = fx.indexer();
    zn::testing::write_chain(fx, 6);
    EventDuringPass event{&ix, fx.path(c.rel), c.after, c.remove};
    ix.set_progress_callback([&event](IndexStats& stats) { return apply_event_once(&event, stats); });
    EXPECT_NO_THROW(fx.run(ix.full_index()));
    EXPECT_TRUE(event.done);
    EXPECT_TRUE(ix.stats.completed);
    EXPECT_EQ(zn::testing::marked_for_reindex(fx), 0);
    EXPECT_EQ(fx.edges(), c.edges);
    EXPECT_EQ(fx.pending(), c.pending);
  }
}

TEST(PipelineBatchInsert, ARolledBackGroupReportsEachFileOnce) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  fx.write("util.py", "class Tool:\n    pass\n");
  ASSERT_TRUE(fx.index("util.py"));
  std::vector<ParsedFileResult> batch;
  batch.push_back(IndexerTestAccess::_parse_file_only(ix, fx.write("ignored.py", "def ignored():\n    pass\n")));
  batch.push_back(IndexerTestAccess::_parse_file_only(
      ix, fx.write("util.pyi", "class Tool:\n    pass\n\ndef extra():\n    pass\n")));
  batch.push_back(IndexerTestAccess::_parse_file_only(ix, fx.write("bad.py", "def bad():\n    pass\n")));
  // One row the database silently drops (no id: "insert_error"), one it
  // refuses, which rolls the group back and makes it written again.
  fx.db().execute(
      "CREATE TRIGGER drop_ignored BEFORE INSERT ON files WHEN NEW.path = 'ignored.py' BEGIN SELECT RAISE(IGNORE); "
      "END");
  fx.db().execute(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON files WHEN NEW.path = 'bad.py' "
      "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  log::ScopedCapture capture(log::WARNING);
  pipeline_detail::BatchJournal journal;
  IndexerTestAccess::_write_batch(ix, batch, false, journal);
  EXPECT_EQ(journal.result.files_failed, 1);
  EXPECT_EQ(zn::testing::stored_paths(fx), (std::vector<std::string>{"util.py", "util.pyi"}));
  auto lines = fx.error_lines();
  EXPECT_EQ(zn::testing::count_containing(lines, "\"insert_error\""), 1);
  EXPECT_EQ(zn::testing::count_containing(lines, "db_integrity_error"), 1);
  EXPECT_EQ(zn::testing::count_containing(capture.messages(log::WARNING),
                                          "Stored 1 symbol(s) of util.pyi under ordinal names"),
            1);
}

}  // namespace
}  // namespace zn
