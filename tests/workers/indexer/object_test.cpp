// The indexer object: tunables, the progress listener, the statistics record,
// the error log's exact bytes, the batch totals, the modification-time test.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kit/log.hpp"
#include "kit/regex.hpp"
#include "runtime/pool.hpp"
#include "utils/temp_dir.hpp"
#include "workers/indexer/fixture.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/indexer/test_access.hpp"

namespace zn {
namespace {

using zn::testing::IndexerFixture;
using zn::testing::ScopedEnv;
using zn::testing::TempDir;

// An integer, with spaces around it allowed, is moved into the range of its variable: "65" gives
// 64 and "-3" gives 1. Unset, empty or non-integer text such as "2.5" gives the default instead,
// so a bad value never becomes the minimum.
TEST(IndexerConstantsTest, TunablesFollowTheReadingRule) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    int64_t expected;
  } cases[] = {
      {_PARSE_WORKERS_ENV, std::nullopt, _DEFAULT_PARSE_WORKERS},
      {_PARSE_WORKERS_ENV, "", _DEFAULT_PARSE_WORKERS},
      {_PARSE_WORKERS_ENV, "abc", _DEFAULT_PARSE_WORKERS},
      {_PARSE_WORKERS_ENV, "2.5", _DEFAULT_PARSE_WORKERS},
      {_PARSE_WORKERS_ENV, "  12 ", 12},
      {_PARSE_WORKERS_ENV, "0", 1},
      {_PARSE_WORKERS_ENV, "-3", 1},
      {_PARSE_WORKERS_ENV, "65", 64},
      {_PARSE_WORKERS_ENV, "1000", 64},
      {_PROGRESS_INTERVAL_ENV, std::nullopt, 50},
      {_PROGRESS_INTERVAL_ENV, "0", 1},
      {_PROGRESS_INTERVAL_ENV, "100000", 100000},
      {_DELTA_STREAMING_THRESHOLD_ENV, std::nullopt, 10},
      {_DELTA_STREAMING_THRESHOLD_ENV, "5000", 1000},
      {_DELTA_STREAMING_THRESHOLD_ENV, "0", 1},
      {_DELTA_STREAMING_THRESHOLD_ENV, "x", 10},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.variable, c.value);
    // Wrapping the name in std::string compares the text and not the pointer. A new variable in
    // the table needs its own branch here, or it would be read as the delta threshold.
    int64_t got = std::string(c.variable) == _PARSE_WORKERS_ENV       ? ix.parse_workers()
                  : std::string(c.variable) == _PROGRESS_INTERVAL_ENV ? ix.progress_interval()
                                                                      : ix.delta_streaming_threshold();
    EXPECT_EQ(got, c.expected) << c.variable << "=" << c.value.value_or("<unset>");
  }
  // The default is twice the CPUs the process may use (its affinity mask and
  // cgroup quota, as the program counts them: `taskset` or a container
  // narrows them), 8 when the count is unknown, and is not bounded by the
  // variable's maximum.
  EXPECT_EQ(_compute_default_parse_workers(48), 96);
  EXPECT_EQ(_compute_default_parse_workers(0), 8);
  EXPECT_EQ(_compute_default_parse_workers(-1), 8);
  // The expected value is computed because the CPU count differs between machines; a literal would
  // pass on some of them only.
  EXPECT_EQ(_DEFAULT_PARSE_WORKERS, _compute_default_parse_workers(static_cast<long>(rt::usable_cpus())));
}

TEST(IndexerConstantsTest, ExtensionMapAndClassConstants) {
  const auto& map = Indexer::LANGUAGE_EXTENSIONS();
  EXPECT_EQ(map.at(".tsx"), "tsx");
  EXPECT_EQ(map.at(".ts"), "typescript");
  EXPECT_EQ(map.at(".env"), "env");
  EXPECT_EQ(map.at(".pyi"), "python");
  // Exact sizes make this test fail on any added or removed entry, so a change to one of these
  // tables has to be repeated here.
  EXPECT_EQ(map.size(), 45u);
  EXPECT_EQ(_DEFAULT_NO_PARSER_LANGUAGES.size(), 10u);
  EXPECT_EQ(Indexer::_CODE_LANGUAGES.size(), 11u);
  EXPECT_EQ(Indexer::compute_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The explicit length 2 keeps the NUL byte, which a plain literal would end at. The input is not
  // valid UTF-8 either, yet it hashes to the usual 64 hex digits.
  EXPECT_EQ(Indexer::compute_hash(std::string("\xff\x00", 2)).size(), 64u);
}

TEST(IndexerConstantsTest, ConstructionCreatesTheDataDirectory) {
  IndexerFixture fx;
  EXPECT_TRUE(std::filesystem::is_directory(fx.root() / "memory" / "codebase-index"));
  EXPECT_EQ(fx.indexer().error_logger.log_path(), fx.root() / "memory" / "codebase-index" / "errors.jsonl");
  EXPECT_EQ(fx.indexer().stats.progress(), 0);
}

// ---- statistics ----------------------------------------------------------------------

TEST(IndexStatsTest, ProgressTable) {
  // Files fill the first 80 points: 29 of 100 gives 23.2, cut to 23. Until finalizing starts the
  // result stops at 79, even for 20 of 10. The edges phase adds up to 15, so 2 of 4 gives 87.5,
  // cut to 87. Its share is capped at one: 5 of 10 files with 8 of 4 edges gives 40 + 15 = 55.
  // While finalizing is set, even a completed record stays at 99, and a completed run with no
  // files reports 0.
  struct Case {
    int64_t total, processed;
    bool finalizing;
    std::string phase;
    int64_t ftotal, fdone;
    bool completed;
    int expected;
  } cases[] = {
      {0, 0, false, "", 0, 0, true, 0},
      {10, 5, false, "", 0, 0, false, 40},
      {100, 29, false, "", 0, 0, false, 23},
      {10, 10, false, "", 0, 0, false, 79},
      {10, 20, false, "", 0, 0, false, 79},
      {10, 10, false, "", 0, 0, true, 100},
      {10, 10, true, "edges", 0, 0, false, 80},
      {10, 10, true, "edges", 4, 2, false, 87},
      {10, 10, true, "edges", 4, 4, false, 95},
      {10, 10, true, "pending_refs", 0, 0, false, 95},
      {10, 10, true, "pending_refs", 2, 1, false, 97},
      {10, 10, true, "pending_refs", 2, 2, true, 99},
      {10, 10, true, "", 0, 0, false, 80},
      {10, 5, true, "edges", 4, 8, false, 55},
  };
  for (const auto& c : cases) {
    IndexStats s;
    s.total_files = c.total;
    s.files_processed = c.processed;
    s.finalizing = c.finalizing;
    s.finalize_phase = c.phase;
    s.finalize_total = c.ftotal;
    s.finalize_processed = c.fdone;
    s.completed = c.completed;
    EXPECT_EQ(s.progress(), c.expected) << c.total << " " << c.processed << " " << c.phase << " " << c.fdone << "/"
                                        << c.ftotal;
  }
}

TEST(IndexStatsTest, PhaseTextsCompletionAndReset) {
  IndexStats s;
  EXPECT_EQ(s.phase_description(), "idle");
  EXPECT_EQ(s.phase_progress_detail(), std::nullopt);
  EXPECT_EQ(s.get_last_index_info(), std::nullopt);
  // A non-zero file total is what moves the text on from "idle"; no file has to be processed yet.
  s.total_files = 3;
  EXPECT_EQ(s.phase_description(), "indexing files");
  s.finalizing = true;
  EXPECT_EQ(s.phase_description(), "finalizing");
  // With a finalize total of zero there is no detail to show, although finalizing is already set.
  EXPECT_EQ(s.phase_progress_detail(), std::nullopt);
  s.finalize_phase = "edges";
  EXPECT_EQ(s.phase_description(), "creating edges");
  s.finalize_phase = "pending_refs";
  EXPECT_EQ(s.phase_description(), "resolving references");
  s.finalize_total = 5000;
  s.finalize_processed = 1234;
  EXPECT_EQ(s.phase_progress_detail(), "1234/5000");

  // 12.3456 seconds is kept as 12.35, and 100 files over that time is about 8.1 files per second,
  // kept to one decimal.
  s.record_completion("full", 12.3456, 100, 2);
  EXPECT_EQ(s.last_index_duration_seconds, 12.35);
  EXPECT_EQ(s.last_index_files_per_second, 8.1);
  EXPECT_TRUE(s.completed);
  auto info = s.get_last_index_info();
  ASSERT_TRUE(info);
  // The keys are collected by iterating, because their order is part of what is checked: it is not
  // alphabetical, so the record has to keep insertion order.
  std::vector<std::string> keys;
  for (auto it = info->begin(); it != info->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "completed_at", "duration_seconds", "files_processed",
                                            "files_per_second", "errors"}));
  EXPECT_EQ((*info)["type"], "full");
  EXPECT_EQ((*info)["errors"], 2);
  // The fraction is optional in the pattern, so a time stamp written without microseconds matches
  // too.
  EXPECT_TRUE(kit::Regex::compile(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")
                  .fullmatch((*info)["completed_at"].get<std::string>()));

  // Set before the reset to show what outlives it: the run's counters and flags are cleared, while
  // this time and the last run's summary stay.
  s.last_updated = "2024-01-01T00:00:00";
  s.reset();
  EXPECT_FALSE(s.completed);
  EXPECT_FALSE(s.finalizing);
  EXPECT_EQ(s.total_files, 0);
  EXPECT_EQ(s.finalize_phase, "");
  EXPECT_EQ(s.last_updated, "2024-01-01T00:00:00");
  EXPECT_EQ(s.get_last_index_info(), info);

  // Ten files in half a millisecond would read as 20000 per second; no rate is given for so short
  // a run. A run of zero files has none either, and not a rate of 0.
  s.record_completion("delta", 0.0005, 10, 0);
  EXPECT_EQ(s.last_index_files_per_second, std::nullopt);
  s.record_completion("delta", 1.0, 0, 0);
  EXPECT_EQ(s.last_index_files_per_second, std::nullopt);
  // 0.125 is exact in binary, so this is a true tie: rounding half away from zero would give 0.13.
  s.record_completion("delta", 0.125, 1, 0);
  EXPECT_EQ(s.last_index_duration_seconds, 0.12);  // ties to even
}

// ---- progress listener ---------------------------------------------------------------

struct ListenerState {
  // Also the index into the plan below: a call takes the entry at the count before it, and calls
  // past the end of the plan succeed.
  int calls = 0;
  std::vector<bool> fail_plan;  // one entry per call; true = raise
  bool cancel = false;
};

// The state is held by pointer and the record by reference, so both must outlive the awaitable.
rt::Awaitable<void> listener(ListenerState* state, IndexStats& stats) {
  // Counted before anything can throw, so failed and cancelled calls are included in the totals
  // the tests compare.
  int call = state->calls++;
  // Written before the throws, so the tests can see the change even when every call so far has
  // failed.
  stats.total_files = 7;
  if (state->cancel) throw rt::Cancelled();
  if (call < static_cast<int>(state->fail_plan.size()) && state->fail_plan[call]) {
    throw std::runtime_error("listener broke");
  }
  // This makes the function a coroutine, so the exceptions above reach whoever awaits it.
  co_return;
}

TEST(ProgressCallbackTest, ThreeFailuresInARowSwitchItOffUntilSetAgain) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  fx.run(IndexerTestAccess::_invoke_progress_callback(ix));  // no listener: nothing happens

  // The first three entries use up the allowed failures. The fourth is reached only after the
  // listener is set again, when the count of calls is 3.
  ListenerState state{0, {true, true, true, false}};
  ProgressCallback callback = [&state](IndexStats& stats) { return listener(&state, stats); };
  ix.set_progress_callback(callback);
  log::ScopedCapture capture(log::WARNING);
  // Five rounds but three calls: the last two rounds find the listener switched off and do not
  // reach it.
  for (int i = 0; i < 5; ++i) fx.run(IndexerTestAccess::_invoke_progress_callback(ix));
  EXPECT_EQ(state.calls, 3);
  EXPECT_EQ(ix.stats.total_files, 7);  // the live record was passed
  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "Progress callback failed (1/3)");
  EXPECT_NE(records[0].exc_text.find("listener broke"), std::string::npos);
  EXPECT_EQ(records[1].message, "Progress callback failed (2/3)");
  // The third failure logs this line in place of a "(3/3)" one, and without the exception's text.
  EXPECT_EQ(records[2].message, "Progress callback disabled after 3 failures");
  EXPECT_EQ(records[2].exc_text, "");

  // Setting the same callback again is enough to switch it back on; it does not have to be a new
  // one.
  ix.set_progress_callback(callback);
  fx.run(IndexerTestAccess::_invoke_progress_callback(ix));
  EXPECT_EQ(state.calls, 4);
}

TEST(ProgressCallbackTest, SuccessResetsTheCountAndCancellationPassesThrough) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  // The run of failures goes 1, 2, 0, 1, 2, 0, 1, 2. Six failures in total do not matter, since
  // only consecutive ones count.
  ListenerState state{0, {true, true, false, true, true, false, true, true}};
  ix.set_progress_callback([&state](IndexStats& stats) { return listener(&state, stats); });
  log::ScopedCapture capture(log::WARNING);
  for (int i = 0; i < 8; ++i) fx.run(IndexerTestAccess::_invoke_progress_callback(ix));
  EXPECT_EQ(state.calls, 8);  // never two failures past a success: never switched off
  // The count stands at two here, so a cancellation taken for an ordinary failure would be
  // swallowed as the third one and switch the listener off.
  state.cancel = true;
  EXPECT_THROW(fx.run(IndexerTestAccess::_invoke_progress_callback(ix)), rt::Cancelled);
}

// ---- error log -----------------------------------------------------------------------

TEST(ErrorLoggerTest, EntriesAreByteExact) {
  EXPECT_EQ(ErrorLogger::format_entry("2024-01-02T03:04:05.123456", "/r/a.py", "parse_warning",
                                      "caf\xc3\xa9 \"q\" \\ / \n\t\r\b\f \x01 \x7f \xf0\x9f\x98\x80",
                                      {{"language", "python"}}),
            "{\"timestamp\": \"2024-01-02T03:04:05.123456\", \"file\": \"/r/a.py\", \"type\": \"parse_warning\", "
            "\"message\": \"caf\\u00e9 \\\"q\\\" \\\\ / \\n\\t\\r\\b\\f \\u0001 \\u007f \\ud83d\\ude00\", "
            "\"details\": {\"language\": \"python\"}}");
  // Empty details leave the key out altogether and do not write an empty object.
  EXPECT_EQ(ErrorLogger::format_entry("2024-01-02T03:04:05", "src/x.py", "read_error", "boom", {}),
            "{\"timestamp\": \"2024-01-02T03:04:05\", \"file\": \"src/x.py\", \"type\": \"read_error\", "
            "\"message\": \"boom\"}");
}

TEST(ErrorLoggerTest, AppendsOneLinePerEntryAndNeverRaises) {
  TempDir dir;
  auto path = dir.path() / "a" / "b" / "errors.jsonl";
  ErrorLogger logger(path);
  EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
  // The line break in the message must be escaped in the file, or this entry would take two lines
  // and the count of three below would fail.
  logger.log_error("/r/x.py", "read_error", "no\nway");
  logger.log_error("/r/y.py", "parse_warning", "w", {{"language", "go"}});
  ErrorLogger second(path);  // a second logger appends, never truncates
  second.log_error("/r/z.py", "index_error", "e", {});
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  auto first = kit::Regex::compile(
      R"re(\{"timestamp": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", "file": "/r/x.py", "type": "read_error", "message": "no\\nway"\})re");
  EXPECT_TRUE(first.fullmatch(lines[0])) << lines[0];
  EXPECT_NE(lines[1].find(R"("details": {"language": "go"})"), std::string::npos);
  EXPECT_EQ(lines[2].find("details"), std::string::npos);

  // The directory removed after construction: a warning, nothing raised.
  std::filesystem::remove_all(dir.path() / "a");
  // Started only now, so that the single warning expected below can come from the lost entry
  // alone.
  log::ScopedCapture capture(log::WARNING);
  // This fails with "no such file" because the path is opened again for the write and the removed
  // directory is not recreated.
  logger.log_error("/r/x.py", "read_error", "lost");
  auto messages = capture.messages(log::WARNING);
  ASSERT_EQ(messages.size(), 1u);
  // Only the start is compared, as the rest holds the temporary directory's path, which changes
  // from run to run.
  EXPECT_TRUE(messages[0].starts_with("Failed to write to error log: [Errno 2] No such file or directory: '"))
      << messages[0];
}

TEST(ErrorLoggerTest, ConstructorFailureReachesTheCaller) {
  TempDir dir;
  // The temporary stream closes at the end of this statement, leaving a regular file where the
  // logger needs a directory. Unlike a failed write, this is thrown to the caller.
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_THROW(ErrorLogger(dir.path() / "file" / "sub" / "errors.jsonl"), std::system_error);
}

// ---- batch totals --------------------------------------------------------------------

TEST(BatchInsertResultTest, MergeRules) {
  BatchInsertResult batch;
  InsertResult failed;
  failed.files_processed = 1;
  failed.error = "Integrity error: UNIQUE constraint failed: symbols.fqn";
  failed.file_path = "src/a.py";
  batch.merge(failed);
  EXPECT_EQ(batch.files_processed, 1);
  EXPECT_EQ(batch.files_failed, 1);
  ASSERT_EQ(batch.failed_files.size(), 1u);
  EXPECT_EQ(batch.failed_files[0], std::make_pair(std::string("src/a.py"), *failed.error));

  InsertResult half;  // an error without a path is no failure
  half.files_processed = 1;
  half.error = "x";
  batch.merge(half);
  // An empty error text counts as no error, even with a path given. This record also leaves
  // files_processed at zero, so the total stays at 1 + 1 = 2.
  InsertResult empty_error;
  empty_error.error = "";
  empty_error.file_path = "p";
  batch.merge(empty_error);
  EXPECT_EQ(batch.files_failed, 1);
  EXPECT_EQ(batch.files_processed, 2);

  InsertResult a;
  a.files_processed = a.files_added = 1;
  a.symbols_added = 4;
  // The name "g" comes here with id 11 and in the next record with 12; the batch keeps names
  // without ids, so it appears once.
  a.edge_info = EdgeCreationInfo{1, {}, {{"f", 10}, {"g", 11}}};
  InsertResult b;
  b.files_processed = b.files_updated = 1;
  b.edges_added = 3;
  b.edge_info = EdgeCreationInfo{2, {}, {{"g", 12}}};
  InsertResult c;
  c.files_processed = 1;
  // Edge information without any names is still kept, in merge order, which is why three entries
  // are expected below.
  c.edge_info = EdgeCreationInfo{3, {}, {}};
  batch.merge(a);
  batch.merge(b);
  batch.merge(c);
  // Two files from the records merged earlier plus these three; the batch goes on adding up and is
  // not restarted.
  EXPECT_EQ(batch.files_processed, 5);
  EXPECT_EQ(batch.files_added, 1);
  EXPECT_EQ(batch.files_updated, 1);
  EXPECT_EQ(batch.symbols_added, 4);
  EXPECT_EQ(batch.edges_added, 3);
  ASSERT_EQ(batch.edge_infos.size(), 3u);
  EXPECT_EQ(batch.edge_infos[0].file_id, 1);
  EXPECT_EQ(batch.edge_infos[2].file_id, 3);
  EXPECT_EQ(batch.inserted_names, (std::set<std::string>{"f", "g"}));

  BatchInsertResult other;  // fresh containers per record
  EXPECT_TRUE(other.edge_infos.empty());
  EXPECT_TRUE(other.inserted_names.empty());
  EXPECT_TRUE(other.failed_files.empty());
}

// ---- modification-time test ----------------------------------------------------------

void set_mtime(const std::filesystem::path& path, time_t seconds, long nanoseconds) {
  // The first entry is the access time, the second the modification time. Explicit stamps keep the
  // test independent of the clock and of the file system's time resolution.
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(NeedsReindexTest, ComparesTheStoredModificationTime) {
  IndexerFixture fx;
  Indexer& ix = fx.indexer();
  auto file = fx.write("pkg/mod.py", "def f():\n    return 1\n");
  // A quarter of a second is exact in binary floating point, so the equality expected below does
  // not hang on rounding.
  set_mtime(file, 1700000000, 250000000);
  EXPECT_TRUE(ix.needs_reindex(file));  // not stored
  ASSERT_TRUE(fx.index("pkg/mod.py"));
  EXPECT_FALSE(ix.needs_reindex(file));  // equal
  set_mtime(file, 1600000000, 0);
  EXPECT_TRUE(ix.needs_reindex(file));  // older counts as changed
  // A file that does not exist needs no reindexing, and neither does the one below, which exists
  // but lies outside the project root.
  EXPECT_FALSE(ix.needs_reindex(fx.path("pkg/gone.py")));
  TempDir outside;
  std::ofstream(outside.path() / "x.py") << "x = 1\n";
  EXPECT_FALSE(ix.needs_reindex(outside.path() / "x.py"));

  auto stored = fx.repository().get_file_by_path("pkg/mod.py");
  // Writes the record back with its other fields unchanged and no modification time.
  fx.repository().update_file(File(stored->id(), stored->path(), stored->language(), stored->content_hash(),
                                   std::nullopt, stored->component_id()));
  // Restores the very time that compared equal above, so only the missing stored time can make the
  // answer true.
  set_mtime(file, 1700000000, 250000000);
  EXPECT_TRUE(ix.needs_reindex(file));  // stored without a time
}

}  // namespace
}  // namespace zn
