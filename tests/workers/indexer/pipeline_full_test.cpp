// The full pass and its streaming pipeline on real repositories: counts and
// completion, the sequential strategy, progress cadence, files that fail
// without ending the pass, failures and cancellation that leave no stored
// file without its edges, and an event loop that keeps answering.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "kit/log.hpp"
#include "runtime/async.hpp"
#include "storage/database/database.hpp"
#include "support/cpus.hpp"
#include "utils/git_fixture.hpp"
#include "workers/indexer/pipeline_fixture.hpp"
#include "workers/indexer/test_access.hpp"

namespace zn {
namespace {

using zn::testing::any_contains;
using zn::testing::count_containing;
using zn::testing::IndexerFixture;
using zn::testing::ProgressSnapshot;
using zn::testing::ScopedEnv;
using zn::testing::TempDir;

const ::testing::Environment* const pipeline_full_isolation =
    ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

rt::Awaitable<void> nothing() { co_return; }

TEST(PipelineFullPass, StoresFilesSymbolsAndCrossFileEdges) {
  IndexerFixture fx;
  zn::testing::write_chain(fx, 30);
  Indexer& ix = fx.indexer();
  log::ScopedCapture capture(log::INFO);
  auto cache_setting = [&fx] { return as_int((*fx.db().fetchone("PRAGMA cache_size"))[0]); };
  const int64_t cache_before = cache_setting();

  IndexStats& stats = fx.run(ix.full_index());
  EXPECT_EQ(&stats, &ix.stats);
  EXPECT_EQ(cache_setting(), cache_before);  // the writer's larger cache was given back
  EXPECT_EQ(stats.total_files, 30);
  EXPECT_EQ(stats.files_processed, 30);
  EXPECT_EQ(stats.files_added, 30);
  EXPECT_EQ(stats.files_updated, 0);
  EXPECT_EQ(stats.symbols_added, 30);
  EXPECT_EQ(stats.errors, 0);
  EXPECT_EQ(stats.edges_added, 29);
  EXPECT_EQ(fx.count("files"), 30);
  EXPECT_EQ(fx.edges().size(), 29u);
  EXPECT_TRUE(any_contains(fx.edges(), "call:pkg.mod_7.func_7->pkg.mod_6.func_6:"));
  // Finalization is over, the pass recorded, the file phase stamped.
  EXPECT_FALSE(stats.finalizing);
  EXPECT_EQ(stats.finalize_phase, "");
  EXPECT_EQ(stats.finalize_total, 0);
  EXPECT_EQ(stats.finalize_processed, 0);
  EXPECT_TRUE(stats.completed);
  EXPECT_EQ(stats.progress(), 100);
  EXPECT_EQ(stats.last_index_type, "full");
  EXPECT_EQ(stats.last_index_files_processed, 30);
  EXPECT_TRUE(stats.last_updated.has_value());

  auto lines = capture.messages(log::INFO);
  EXPECT_TRUE(any_contains(lines, "Starting streaming index: 30 files, "));
  EXPECT_TRUE(any_contains(lines, "Parse/insert complete: 30 files, 0 errors in "));
  EXPECT_TRUE(any_contains(lines, "Parallel index phases: parse/insert "));
  EXPECT_TRUE(any_contains(lines, "Full index complete: 30 files, 30 symbols, 29 edges, 0 errors in "));

  // A second full pass over the same index finds every file unchanged.
  IndexStats& again = fx.run(ix.full_index());
  EXPECT_EQ(again.files_processed, 30);
  EXPECT_EQ(again.files_added + again.files_updated, 0);
  EXPECT_EQ(fx.edges().size(), 29u);
}

TEST(PipelineFullPass, NothingToIndex) {
  IndexerFixture fx;
  log::ScopedCapture capture(log::INFO);
  for (bool discover : {true, false}) {
    IndexStats& stats = discover ? fx.run(fx.indexer().full_index())
                                 : fx.run(fx.indexer().full_index(std::vector<std::filesystem::path>{}));
    EXPECT_EQ(stats.total_files, 0);
    EXPECT_FALSE(stats.completed);
    EXPECT_FALSE(stats.last_index_type.has_value());
  }
  EXPECT_EQ(count_containing(capture.messages(log::INFO), "Full index: no files to index"), 2);
}

TEST(PipelineFullPass, OneFileOrSequentialModeSkipsThePipeline) {
  IndexerFixture fx;
  zn::testing::write_chain(fx, 3);
  log::ScopedCapture capture(log::INFO);
  std::vector<std::filesystem::path> one{fx.path("pkg/mod_0.py")};
  IndexStats& stats = fx.run(fx.indexer().full_index(one));
  EXPECT_EQ(stats.files_added, 1);
  EXPECT_EQ(stats.last_index_type, "full");
  IndexStats& sequential = fx.run(fx.indexer().full_index(zn::testing::chain_paths(fx, 3), false));
  EXPECT_EQ(sequential.files_processed, 3);
  EXPECT_EQ(sequential.files_added, 2);
  EXPECT_EQ(fx.edges().size(), 2u);
  EXPECT_FALSE(any_contains(capture.messages(log::INFO), "Starting streaming index"));
  EXPECT_TRUE(any_contains(capture.messages(log::INFO), "(discovery: 0.00s, "));
}

TEST(PipelineFullPass, ProgressEveryFiftyResultsAndEveryHundredEdgeEntries) {
  IndexerFixture fx;
  zn::testing::write_chain(fx, 120);
  std::vector<ProgressSnapshot> seen;
  fx.indexer().set_progress_callback(zn::testing::recording(seen));
  fx.run(fx.indexer().full_index());

  ASSERT_EQ(seen.size(), 4u);
  // Two reports while files are collected, as reset (file counts lag the
  // parse by at most the batch being gathered).
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(seen[i].finalizing);
    EXPECT_EQ(seen[i].phase, "");
    EXPECT_LE(seen[i].files_processed, 50 * (i + 1));
  }
  EXPECT_TRUE(seen[2].finalizing);
  EXPECT_EQ(seen[2].phase, "edges");
  EXPECT_EQ(seen[2].finalize_total, 120);
  EXPECT_EQ(seen[2].finalize_processed, 100);
  EXPECT_EQ(seen[3].phase, "pending_refs");
  EXPECT_EQ(seen[3].finalize_total, 1);
  EXPECT_EQ(seen[3].finalize_processed, 0);
  EXPECT_EQ(seen[3].files_processed, 120);
}

TEST(PipelineFullPass, FailingFilesAreCountedAndTheRestIsStored) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  zn::testing::write_chain(fx, 8);
  auto paths = zn::testing::chain_paths(fx, 8);
  std::filesystem::create_symlink(fx.path("pkg/mod_0.py"), fx.path("link.py"));
  paths.push_back(fx.path("link.py"));
  auto big = fx.write("big.py", std::string(MAX_INDEXED_FILE_BYTES + 1, '#'));
  paths.push_back(big);
  TempDir elsewhere;
  auto outside = elsewhere.path() / "outside.py";
  std::ofstream(outside) << "def outside():\n    pass\n";
  paths.push_back(outside);
  paths.push_back(fx.write("notes.unknownext", "text"));
  paths.push_back(fx.write("bad.py", "def bad():\n    return func_0()\n"));
  // The store refuses one file: its batch is written again file by file, so
  // only that file is lost.
  fx.db().execute(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON files WHEN NEW.path = 'bad.py' "
      "BEGIN SELECT RAISE(ABORT, 'boom'); END");

  log::ScopedCapture capture(log::INFO);
  IndexStats& stats = fx.run(ix.full_index(paths));
  // big.py raised in its parse task: not processed, one error.
  EXPECT_EQ(stats.files_processed, 12);
  EXPECT_EQ(stats.files_added, 8);
  EXPECT_EQ(stats.errors, 3);
  EXPECT_EQ(zn::testing::stored_paths(fx).size(), 8u);
  EXPECT_EQ(fx.edges().size(), 7u);
  EXPECT_TRUE(stats.completed);

  auto errors = capture.messages(log::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  // The file is named even though its read failed before any record of it.
  EXPECT_EQ(errors[0], "Error processing file " + big.string() + ": File too large (10485761 bytes): " + big.string());
  // (The tree is no git repository: the report's history query says so.)
  std::vector<std::string> warnings;
  for (const std::string& line : capture.messages(log::WARNING)) {
    if (line.rfind("Hotspots failed in ", 0) != 0) warnings.push_back(line);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"Failed to insert bad.py: Integrity error: boom"});

  auto lines = fx.error_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(any_contains(lines, "\"file\": \"" + outside.string() +
                                      "\", \"type\": \"path_traversal: File outside repository boundary\", "
                                      "\"message\": \"Failed to process file: path_traversal: File outside "
                                      "repository boundary\"}"));
  EXPECT_TRUE(any_contains(lines,
                           "\"file\": \"bad.py\", \"type\": \"db_integrity_error\", \"message\": \"boom\", "
                           "\"details\": {\"language\": \"python\"}}"));
}

// The edges and pending references of `fx` equal those of a clean pass over
// a chain of `files` files.
void expect_graph_of_a_clean_pass(IndexerFixture& fx, int files) {
  IndexerFixture clean;
  zn::testing::write_chain(clean, files);
  clean.run(clean.indexer().full_index());
  EXPECT_EQ(fx.edges(), clean.edges());
  EXPECT_EQ(fx.pending(), clean.pending());
}

// Cancels the pass from its first progress report and waits for its end.
rt::Awaitable<bool> cancel_at_first_report(Indexer& ix) {
  auto executor = co_await asio::this_coro::executor;
  auto task = rt::spawn(executor, ix.full_index());
  ix.set_progress_callback([task](IndexStats&) {
    task.cancel();
    return nothing();
  });
  bool cancelled = false;
  try {
    co_await task.join();
  } catch (const rt::Cancelled&) {
    cancelled = true;
  }
  ix.set_progress_callback(nullptr);
  co_return cancelled;
}

TEST(PipelineFullPass, CancelledPassLeavesNoStoredFileWithoutEdges) {
  ScopedEnv interval("NORVAK_PROGRESS_INTERVAL", "20");
  ScopedEnv batch("NORVAK_BATCH_SIZE_INITIAL", "5");
  IndexerFixture fx;
  zn::testing::write_chain(fx, 60);
  ASSERT_TRUE(fx.run(cancel_at_first_report(fx.indexer())));

  const int64_t stored = fx.count("files");
  EXPECT_GT(stored, 0);
  EXPECT_LT(stored, 60);
  // Their edge work never ran: every stored file asks to be indexed again.
  EXPECT_EQ(zn::testing::marked_for_reindex(fx), stored);
  EXPECT_FALSE(fx.indexer().stats.completed);

  IndexStats& delta = fx.run(fx.indexer().delta_index());
  EXPECT_EQ(delta.files_added + delta.files_updated, 60);
  EXPECT_EQ(delta.files_updated, stored);
  EXPECT_EQ(zn::testing::marked_for_reindex(fx), 0);

  expect_graph_of_a_clean_pass(fx, 60);
}

TEST(PipelineFullPass, FailedEdgePhaseMarksFilesAndTheNextPassRepairsThem) {
  IndexerFixture fx;
  zn::testing::write_chain(fx, 25);
  fx.db().execute("CREATE TRIGGER no_edges BEFORE INSERT ON edges BEGIN SELECT RAISE(ABORT, 'edges refused'); END");
  log::ScopedCapture capture(log::WARNING);
  EXPECT_THROW(fx.run(fx.indexer().full_index()), DatabaseError);
  EXPECT_EQ(fx.count("files"), 25);
  EXPECT_EQ(fx.count("edges"), 0);
  EXPECT_EQ(zn::testing::marked_for_reindex(fx), 25);
  EXPECT_TRUE(fx.indexer().stats.finalizing);  // the phase of the moment stays visible
  EXPECT_FALSE(fx.indexer().stats.completed);
  EXPECT_TRUE(any_contains(capture.messages(log::WARNING), "Marked 25 file(s) for re-indexing"));

  fx.db().execute("DROP TRIGGER no_edges");
  IndexStats& delta = fx.run(fx.indexer().delta_index());
  EXPECT_EQ(delta.files_updated, 25);
  EXPECT_EQ(fx.edges().size(), 24u);
  EXPECT_EQ(zn::testing::marked_for_reindex(fx), 0);
}

// How late a 10 ms sleep wakes on a thread of its own, at worst, while it
// runs: the lateness the machine's load alone causes, which the event loop
// suffers as well.
class ControlTicker {
 public:
  ControlTicker()
      : thread_([this] {
          using clock = std::chrono::steady_clock;
          while (!stop_.load()) {
            const auto asked = std::chrono::milliseconds(10);
            const auto start = clock::now();
            std::this_thread::sleep_for(asked);
            const double late = std::chrono::duration<double>(clock::now() - start - asked).count();
            worst_.store(std::max(worst_.load(), late));
          }
        }) {}
  ~ControlTicker() { stop(); }
  double stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return worst_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> worst_{0};
  std::thread thread_;
};

// Runs the pass as a task while this coroutine ticks every 10 ms; returns
// the worst lateness of a tick.
rt::Awaitable<double> worst_tick_delay(Indexer& ix) {
  using clock = std::chrono::steady_clock;
  auto executor = co_await asio::this_coro::executor;
  auto task = rt::spawn(executor, ix.full_index());
  double worst = 0;
  int ticks = 0;
  while (!task.done()) {
    const auto asked = std::chrono::milliseconds(10);
    const auto start = clock::now();
    co_await rt::sleep(asked);
    const double late = std::chrono::duration<double>(clock::now() - start - asked).count();
    worst = std::max(worst, late);
    ++ticks;
  }
  co_await task.join();
  EXPECT_GT(ticks, 3);
  co_return worst;
}

TEST(PipelineFullPass, EventLoopAnswersTicksDuringALargePass) {
  IndexerFixture fx;
  // 2000 files of 10 functions, each calling three functions of the file
  // before it: 20000 symbols and 60000 references to write and resolve.
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    for (int f = 0; f < 10; ++f) {
      text += "def f" + std::to_string(i) + "_" + std::to_string(f) + "(x):\n";
      for (int c = 0; c < 3; ++c) {
        text += "    x = f" + std::to_string(i == 0 ? 0 : i - 1) + "_" + std::to_string((f + c) % 10) + "(x)\n";
      }
      text += "    return x\n\n";
    }
    fx.write("pkg" + std::to_string(i / 100) + "/mod_" + std::to_string(i) + ".py", text);
  }
  // On an idle machine the loop answers within 0.1 s. Under load every
  // thread wakes late; the loop, which works between its waits, is
  // preempted more often than an idle sleeper, so it is allowed three times
  // the plain thread's worst lateness on top. A pass that runs anything long
  // on the loop (a query over the index, a write) still fails.
  ControlTicker control;
  const double worst = fx.run(worst_tick_delay(fx.indexer()));
  const double machine = control.stop();
  EXPECT_EQ(fx.indexer().stats.files_added, 2000);
  EXPECT_LT(worst, 0.1 + 3 * machine) << "a timer tick waited " << worst << " s; a plain thread's, " << machine << " s";
}

// Edge rows as (source fqn, source path, target fqn, target path, kind,
// resolution), sorted: ids left out, so two indexes can be compared.
std::vector<std::string> stored_edge_rows(IndexerFixture& fx) {
  std::vector<std::string> out;
  for (const auto& row : fx.db().fetchall("SELECT s.fqn, sf.path, t.fqn, tf.path, e.kind, e.resolution FROM edges e "
                                          "JOIN symbols s ON s.id = e.source_id JOIN files sf ON sf.id = s.file_id "
                                          "JOIN symbols t ON t.id = e.target_id JOIN files tf ON tf.id = t.file_id")) {
    std::string line;
    for (const auto& value : row.values()) line += as_text(value) + "|";
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The statements of the indexes on symbols, edges and pending references,
// by name.
std::vector<std::string> edge_index_statements(IndexerFixture& fx) {
  std::vector<std::string> out;
  for (const auto& row :
       fx.db().fetchall("SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'index' "
                        "AND tbl_name IN ('edges', 'symbols', 'pending_references') AND sql IS NOT NULL "
                        "ORDER BY name")) {
    out.push_back(as_text(row[0]));
  }
  return out;
}

// A first pass writes its symbols, edges and pending references without
// most of their tables' indexes and builds them once the rows are in: the
// same indexes as the schema's, whole, and the unique one refusing a
// repeated edge again.
TEST(PipelineFullPass, AFirstPassBuildsTheEdgeIndexesItWroteWithout) {
  IndexerFixture created;
  const std::vector<std::string> schema = edge_index_statements(created);
  ASSERT_EQ(schema.size(), 16u);
  IndexerFixture fx;
  zn::testing::write_chain(fx, 240);
  fx.run(fx.indexer().full_index());
  EXPECT_EQ(edge_index_statements(fx), schema);
  const int64_t edges = fx.count("edges");
  EXPECT_GT(edges, 0);
  EXPECT_EQ(as_text((*fx.db().fetchone("PRAGMA integrity_check"))[0]), "ok");
  fx.db().execute(
      "INSERT OR IGNORE INTO edges (source_id, target_id, kind, resolution, confidence) "
      "SELECT source_id, target_id, kind, resolution, confidence FROM edges ORDER BY id LIMIT 1");
  EXPECT_EQ(fx.count("edges"), edges);
}

// A full pass tells where its time went, phase by phase in the order the
// phases ran (a first pass of many files builds its deferred indexes), and
// the next pass starts its own account.
TEST(PipelineFullPass, AFullPassTimesEachOfItsPhasesInOrder) {
  IndexerFixture fx;
  zn::testing::write_chain(fx, 240);
  IndexStats& stats = fx.run(fx.indexer().full_index());
  std::vector<std::string> names;
  for (const auto& [phase, seconds] : stats.phase_seconds) {
    names.push_back(phase);
    EXPECT_GE(seconds, 0.0) << phase;
  }
  const std::vector<std::string> expected{"discovery",      "components", "setup",        "parse_insert",
                                          "symbol_indexes", "edges",      "edge_indexes", "pending_refs",
                                          "checkpoint_end", "collisions", "statistics"};
  EXPECT_EQ(names, expected);
  fx.run(fx.indexer().delta_index());
  EXPECT_EQ(std::count_if(stats.phase_seconds.begin(), stats.phase_seconds.end(),
                          [](const auto& phase) { return phase.first == "parse_insert"; }),
            0);
}

// Rewrites `file` to define `name` and indexes it at once, as the worker
// does for a saved file; records whether it was stored.
rt::Awaitable<void> save_and_index(IndexerFixture& fx, std::string file, std::string name,
                                   std::vector<std::string>& outcomes) {
  fx.write(file, "def " + name + "():\n    return func_0()\n");
  const bool stored = co_await fx.indexer().index_file(fx.path(file));
  outcomes.push_back(name + (stored ? " stored" : " refused"));
}

// A file saved while a first pass runs is indexed at once, in either phase,
// although the pass writes some tables without their indexes meanwhile.
TEST(PipelineFullPass, FilesSavedDuringAFirstPassAreIndexedAtOnce) {
  IndexerFixture fx;
  zn::testing::write_chain(fx, 240);
  std::vector<std::string> outcomes;
  bool parse_done = false;
  bool edges_done = false;
  fx.indexer().set_progress_callback([&](IndexStats& stats) -> rt::Awaitable<void> {
    const bool edges = stats.finalizing && stats.finalize_phase == "edges";
    if (stats.finalizing && !edges) return nothing();
    bool& done = edges ? edges_done : parse_done;
    if (done) return nothing();
    done = true;
    return edges ? save_and_index(fx, "pkg/mod_7.py", "saved_in_edges", outcomes)
                 : save_and_index(fx, "pkg/mod_3.py", "saved_in_parse", outcomes);
  });
  fx.run(fx.indexer().full_index());
  fx.indexer().set_progress_callback(nullptr);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"saved_in_parse stored", "saved_in_edges stored"}));
  // (The file saved in the parse phase may be stored again by the pass from
  // its earlier read; its older modification time then sends it to the next
  // delta pass.) The file saved in the edge phase keeps what it was saved with.
  EXPECT_EQ(fx.db()._count("SELECT COUNT(*) FROM symbols WHERE name = 'saved_in_edges'"), 1);
  EXPECT_EQ(fx.indexer().stats.errors, 0);
}

// Twenty files define run(), more than the ten candidates one reference
// weighs, and main.py calls it. With several parsers the first of them,
// being large, is parsed last; with one parser, first.
TEST(PipelineFullPass, EdgesDoNotDependOnWhichParseFinishesFirst) {
  std::vector<std::string> rows[2];
  const char* workers[] = {"1", "8"};
  for (int k = 0; k < 2; ++k) {
    ScopedEnv env("NORVAK_PARSE_WORKERS", workers[k]);
    IndexerFixture fx;
    for (int i = 0; i < 20; ++i) {
      std::string body = "def run():\n    return " + std::to_string(i) + "\n\n";
      if (i == 0) {
        for (int f = 0; f < 6000; ++f) body += "def pad_" + std::to_string(f) + "(x):\n    return x\n\n";
      }
      fx.write(fmt::format("pkg/m{:02}.py", i), body);
    }
    fx.write("main.py", "def main():\n    return run()\n");
    fx.run(fx.indexer().full_index());
    rows[k] = stored_edge_rows(fx);
  }
  ASSERT_FALSE(rows[0].empty());
  EXPECT_EQ(rows[0], rows[1]);
}

TEST(PipelineFullPass, MarkingForReindexSlicesLargeSets) {
  IndexerFixture fx;
  fx.limit_host_parameters();
  std::vector<int64_t> ids;
  {
    auto tx = fx.db().transaction();
    for (int i = 0; i < 2000; ++i) {
      ids.push_back(fx.repository().insert_file(
          File(std::nullopt, "f" + std::to_string(i) + ".py", "python", std::string(64, 'a'), 1.0)));
    }
    tx.commit();
  }
  EXPECT_TRUE(IndexerTestAccess::_mark_for_reindex(fx.indexer(), ids));
  EXPECT_EQ(zn::testing::marked_for_reindex(fx), 2000);
}

}  // namespace
// An edge write that fails while later files of its stretch are still being
// bound ahead of the writer: the stretch is rolled back, the binding stops
// and joins, every stored file asks to be indexed again, and the next pass
// stores the graph of a clean pass.
TEST(PipelineFullPass, EdgeWriteFailingMidStretchLeavesNoFileWithoutEdges) {
  IndexerFixture fx;
  zn::testing::write_chain(fx, 240);
  fx.db().execute(
      "CREATE TRIGGER refuse_edge BEFORE INSERT ON edges "
      "WHEN NEW.target_id = (SELECT id FROM symbols WHERE name = 'func_150') "
      "BEGIN SELECT RAISE(FAIL, 'disk I/O error'); END");
  EXPECT_THROW(fx.run(fx.indexer().full_index()), DatabaseError);
  EXPECT_EQ(fx.count("files"), 240);
  EXPECT_EQ(zn::testing::marked_for_reindex(fx), 240);
  EXPECT_FALSE(fx.indexer().stats.completed);
  // The first pass wrote without most of its tables' indexes; its failure
  // built them.
  IndexerFixture created;
  EXPECT_EQ(edge_index_statements(fx), edge_index_statements(created));

  fx.db().execute("DROP TRIGGER refuse_edge");
  fx.run(fx.indexer().delta_index());
  EXPECT_EQ(zn::testing::marked_for_reindex(fx), 0);
  expect_graph_of_a_clean_pass(fx, 240);
}

// On a machine of two CPUs the pipeline's CPU slots take every core, and its
// parser threads work only while they hold one: the pipeline's tests run
// again in a process whose affinity holds two of this one's CPUs (started
// anew, so that its pools size themselves from those two).
TEST(PipelineSmallMachine, ThePipelineTestsPassOnTwoCpus) {
  cpu_set_t two;
  if (!testing::first_allowed_cpus(2, two)) GTEST_SKIP() << "this process may use one CPU";
  // The timing test stays with the serial ones.
  const char* filter =
      "--gtest_filter=PipelineFullPass.*:PipelineRows.*:PipelineDeltaPass.*"
      ":-PipelineFullPass.EventLoopAnswersTicksDuringALargePass";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::sched_setaffinity(0, sizeof(two), &two) != 0) ::_exit(126);
    ::execl("/proc/self/exe", "/proc/self/exe", filter, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace zn
