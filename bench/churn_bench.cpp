// Changes while the index is built, on a copy of a real corpus: does the
// index a worker ends with, once the changes stop and the passes they cause
// end, equal a clean index of the final tree, edges and resolutions
// included? Each scenario works on a new git copy of --tree and prints one
// JSON line: the rows of each index and the rows that differ (with the first
// few of them).
//
// Only Python and Go files are changed (and sent as events); a tree of
// other languages is checked through the tests instead.
//
// Scenarios (--scenario, default all):
//   delta       the tree indexed, then changed (files rewritten, appended to,
//               removed and restored), then one delta pass;
//   events      the same changes, each through the watcher's per-file road;
//   first       changes in a loop for --churn-s seconds from the start of a
//               worker's first index (writes, appends, deletes, restores);
//   rebuild     a rebuild asked of an indexed worker and a checkout of another
//               branch --checkout-ms into it;
//   upgrade     an index as an older extraction left it (no stamp, no
//               inheritance edges) opened by a worker: its start rebuilds it.
//
//   churn_bench --tree DIR [--scenario NAME] [--seed N] [--churn-s S]
//               [--checkout-ms MS] [--debounce-ms MS] [--log LEVEL]
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/index_rows.hpp"
#include "corpus_index.hpp"
#include "daemon/worker/indexing.hpp"
#include "engines/treesitter/treesitter.hpp"
#include "kit/json.hpp"
#include "kit/log.hpp"
#include "kit/text.hpp"
#include "loadavg.hpp"
#include "runtime/async.hpp"
#include "runtime/pool.hpp"
#include "storage/repository/repository.hpp"
#include "utils/gitkit.hpp"
#include "utils/pathsieve.hpp"
#include "workers/indexer/indexer.hpp"

using namespace std::chrono_literals;
using bench::Clock;
namespace fs = std::filesystem;

namespace {

// Settings of one run, filled by main from the command line and passed read-only to each scenario.
// A field keeps its default when its flag is absent, except seed, which main first sets to a
// random number.
struct Options {
  fs::path tree;
  std::string scenario = "all";
  unsigned seed = 0;
  double churn_s = 4.0;
  // Counted from the moment the worker accepts the rebuild, not from the start of the scenario.
  int64_t checkout_ms = 400;
  // Also scales the quiet time the scenarios wait for: at 300, a wait of 3 * debounce + 500 is
  // 1400 ms.
  int64_t debounce_ms = 300;
  fs::path diff_file;  // every differing row, when set
  int64_t changes = 300;  // of the delta and events scenarios
  // Instead of random changes: "append:REL" or "remove:REL", comma-separated.
  std::string ops;
};

// Copy of Options::diff_file for code that gets no Options, namely Churner and compare. Writers
// open it in append mode, so scenarios and earlier runs pile up in one file: the "# ..." lines of
// the random changes come first, then the "-" and "+" rows of the comparison they led to.
fs::path g_diff_file;

// Throws on a nonzero exit, so a scenario stops instead of comparing indexes of a tree that is not
// in the state it assumes. args must not be empty, as the message reads args[0].
zn::GitResult git(const fs::path& root, const std::vector<std::string>& args) {
  zn::GitResult result = zn::run_git_command(root, args, 600.0);
  if (result.returncode != 0) throw std::runtime_error(fmt::format("git {} failed: {}", args[0], result.stderr_text));
  return result;
}

// Passes the identity and the switched-off housekeeping with -c, so the copy needs no git config
// and no background packing runs beside the indexing. The -a stages changes and deletions of
// tracked files only, so new files need a git add first. With nothing to commit, git exits nonzero
// and git() throws.
void commit_all(const fs::path& root, const std::string& message) {
  git(root, {"-c", "user.name=bench", "-c", "user.email=bench@localhost", "-c", "gc.auto=0", "-c",
             "maintenance.auto=false", "commit", "-qam", message});
}

// The Go and Python files the scenarios may change, as sorted full paths. Directory iteration has
// no fixed order, and two users depend on the sort: Churner picks by position, so one seed picks
// the same files each time, and run_delta feeds two of these lists to set_difference.
std::vector<fs::path> source_files(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".go" && ext != ".py")) continue;
    const std::string rel = fs::relative(entry.path(), root).string();
    // Tested on the path relative to root, so the name of the work directory has no say. The
    // testdata match is plain text anywhere in that path: pkg/testdata/a.go is left out.
    if (!zn::is_indexable_path(rel) || rel.find("testdata/") != std::string::npos) continue;
    out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A function calling a name the corpus defines many times.
std::string appended(const fs::path& file, size_t i) {
  // The number keeps the added names apart: i = 7 gives ZnChurn7 in a .go file and zn_churn_7 in
  // any other, which is taken for Python.
  if (file.extension() == ".go") return fmt::format("\nfunc ZnChurn{}() {{ _ = NewReader(nil) }}\n", i);
  return fmt::format("\n\ndef zn_churn_{}():\n    return CharField(max_length={})\n", i, i);
}

// Changes files of the tree one at a time: rewrites one with a function
// appended, removes one, restores a removed one.
class Churner {
 public:
  // Lists the files once. Files removed later stay in files_, so step() has to check that its pick
  // still exists.
  Churner(const fs::path& root, unsigned seed) : files_(source_files(root)), random_(seed) {}
  void step() {
    // A tree with no file of the kinds it changes has nothing to churn.
    if (files_.empty()) return;
    std::uniform_int_distribution<size_t> pick(0, files_.size() - 1);
    // Ten equally likely values. With something to restore, 0-1 restore, 2-4 remove and 5-9
    // append, so 20, 30 and 50 percent. With nothing removed yet, 0-1 fall through to a removal,
    // which makes it half and half.
    std::uniform_int_distribution<int> what(0, 9);
    const int kind = what(random_);
    if (kind < 2 && !removed_.empty()) {
      // Takes the entry out by value before pop_back destroys it. The file removed last comes back
      // first, with the text it had at its removal, earlier appends included.
      auto [path, text] = std::move(removed_.back());
      removed_.pop_back();
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      if (!g_diff_file.empty()) std::ofstream(g_diff_file, std::ios::app) << "# restored " << path.string() << "\n";
      return;
    }
    const fs::path& file = files_[pick(random_)];
    // The pick can be a file that is removed at the moment. The step then changes nothing, so 300
    // steps may make fewer than 300 changes.
    if (!fs::exists(file)) return;
    if (kind < 5) {
      // The text must be read before the file goes, as this list holds the copy a later restore
      // writes back.
      removed_.emplace_back(file, read_all(file));
      fs::remove(file);
      if (!g_diff_file.empty()) std::ofstream(g_diff_file, std::ios::app) << "# removed " << file.string() << "\n";
    } else {
      // The counter runs over all files of this Churner, so no two of its appends define the same
      // name.
      std::ofstream(file, std::ios::binary | std::ios::app) << appended(file, ++appends_);
      if (!g_diff_file.empty()) std::ofstream(g_diff_file, std::ios::app) << "# appended " << file.string() << "\n";
    }
  }
  size_t steps_removed() const { return removed_.size(); }

 private:
  std::vector<fs::path> files_;
  std::vector<std::pair<fs::path, std::string>> removed_;
  std::mt19937 random_;
  size_t appends_ = 0;
};

// The expected side of a comparison: a full index of root as it stands now, built in a database of
// its own. Call it only once the tree has stopped changing, or the two sides describe different
// trees.
std::vector<std::string> clean_rows(const fs::path& root, const fs::path& work) {
  const fs::path db = work / "clean.db";
  // The scenarios share one work directory and so this one path. The database goes together with
  // its -wal and -shm companions, since SQLite could otherwise find a log that belongs to the
  // previous database.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  auto repo = zn::create_repository(db);
  {
    // The block ends the loop and the indexer, which refers to the repository, before the rows are
    // read and the repository is closed.
    zn::IndexerOptions options;
    options.refresh_report = false;
    options.error_log_path = work / "clean-errors.jsonl";
    zn::Indexer indexer(*repo, root, options);
    zn::rt::Loop loop;
    loop.run_until_complete(indexer.full_index());
  }
  auto rows = zn::testing::index_rows(repo->db());
  repo->close();
  return rows;
}

// missing counts rows that only the clean index has, extra those that only the tested index has.
// shown holds at most six of each, so twelve lines at most, while the counts are complete.
struct Difference {
  size_t missing = 0;
  size_t extra = 0;
  std::vector<std::string> shown;
};

// Both lists must be sorted by operator<, as set_difference walks them side by side. Repeated rows
// count by their number: a row that is three times in expected and once in got adds two to
// missing.
Difference compare(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
  Difference d;
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  d.missing = missing.size();
  d.extra = extra.size();
  for (size_t i = 0; i < missing.size() && i < 6; ++i) d.shown.push_back("missing " + missing[i]);
  for (size_t i = 0; i < extra.size() && i < 6; ++i) d.shown.push_back("extra " + extra[i]);
  if (!g_diff_file.empty()) {
    std::ofstream out(g_diff_file, std::ios::app);
    for (const auto& row : missing) out << "- " << row << "\n";
    for (const auto& row : extra) out << "+ " << row << "\n";
  }
  return d;
}

// A new git copy of the tree, on branch main.
fs::path fresh_copy(const Options& options, const fs::path& work, const std::string& name) {
  const fs::path root = work / name;
  // Starts from nothing, so no file or history of an earlier copy under this name can reach the
  // index.
  fs::remove_all(root);
  fs::create_directories(root);
  bench::copy_corpus(options.tree, root);
  git(root, {"init", "-q"});
  // Names the branch before the first commit exists, so it is main whatever default git is
  // configured with. run_rebuild later checks out main by that name.
  git(root, {"symbolic-ref", "HEAD", "refs/heads/main"});
  // Needed before commit_all, whose -a passes over files git does not track yet.
  git(root, {"add", "-A"});
  commit_all(root, "corpus");
  return root;
}

// The parts of an index worker, run on the caller's loop inside this process. Members are
// destroyed in reverse order, so indexing goes before the engine, indexer and repository it holds
// plain pointers to. Keep that order when adding a member, and keep the loop alive longer than the
// Worker.
struct Worker {
  zn::rt::Loop& loop;
  std::unique_ptr<zn::Repository> repo;
  std::unique_ptr<zn::Indexer> indexer;
  zn::TreeSitterEngine engine;
  std::unique_ptr<zn::WorkerIndexing> indexing;

  // Only wires the parts together: nothing is indexed until a scenario calls the indexer or
  // start_initial_index. An index.db already in data is opened again, which run_upgrade relies on.
  Worker(zn::rt::Loop& l, const fs::path& root, const fs::path& data, int64_t debounce_ms) : loop(l) {
    fs::create_directories(data);
    repo = zn::create_repository(data / "index.db");
    zn::IndexerOptions options;
    options.refresh_report = false;
    options.error_log_path = data / "errors.jsonl";
    indexer = std::make_unique<zn::Indexer>(*repo, root, options);
    zn::WorkerTimings timings;
    timings.debounce_ms = debounce_ms;
    timings.syntax_retry_delay_s = 0.5;
    timings.delta_check_interval_s = 86400.0;
    zn::WorkerIndexingHooks hooks;
    // The report hook does nothing and refresh_report is off, so the scenarios time and compare
    // indexing without report writing.
    hooks.write_report = [](zn::Repository&, const fs::path&, bool) {};
    indexing = std::make_unique<zn::WorkerIndexing>(
        zn::WorkerIndexingParts{.repo_root = root,
                                .data_dir = data,
                                .repository = repo.get(),
                                .indexer = indexer.get(),
                                .treesitter_engine = &engine},
        timings, hooks);
  }

  // True while any known source of index work is active or has work queued. The watcher pointer
  // may be null, which counts as nothing pending. One false answer does not prove the end, because
  // work can be between two of these stages; settle() therefore asks for a stretch of them.
  bool busy() const {
    const zn::FileWatcher* watcher = indexing->dirwatch();
    return indexing->indexing_in_progress_now() > 0 || indexing->indexer_task_running() ||
           indexing->background_tasks() > 0 || indexing->pending_syntax_retries() > 0 ||
           (watcher != nullptr && watcher->handler().pending_count() > 0);
  }

  // Until nothing has run for `quiet`.
  zn::rt::Awaitable<void> settle(std::chrono::milliseconds quiet) {
    // Each busy poll restarts the quiet period, so with quiet = 1400 ms the wait ends 1400 ms
    // after the last poll that saw work. A file change not yet reported by the watcher is
    // invisible to busy(), which is why callers pass a time longer than the debounce.
    auto since = Clock::now();
    while (Clock::now() - since < quiet) {
      if (busy()) since = Clock::now();
      co_await zn::rt::sleep(5ms);
    }
  }
};

// Compares and reports one scenario; the diff file is written from here too, through compare.
// extra_json must be a complete JSON text, as it is parsed and nested under "run"; an empty string
// leaves that key out. The line is flushed at once, so it survives a failure in a later scenario.
void print(const Options& options, const std::string& scenario, const std::vector<std::string>& got,
           const std::vector<std::string>& expected, const std::string& extra_json) {
  Difference d = compare(got, expected);
  zn::kit::Json out = zn::kit::Json::object();
  out["scenario"] = scenario;
  out["tree"] = options.tree.string();
  out["seed"] = options.seed;
  out["rows"] = got.size();
  out["clean_rows"] = expected.size();
  out["missing"] = d.missing;
  out["extra"] = d.extra;
  out["shown"] = d.shown;
  if (!extra_json.empty()) out["run"] = zn::kit::json_loads(extra_json);
  out["cores"] = static_cast<int64_t>(zn::rt::usable_cpus());
  out["load"] = load_average();
  std::cout << out.dump() << std::endl;
}

// Both scenarios share the preparation and the changes and differ only in how the indexer learns
// of them: delta_index() finds them itself, handle_events() is told. The worker's indexing part is
// never started here; the indexer is driven directly.
void run_delta(const Options& options, const fs::path& work, bool through_events) {
  const std::string name = through_events ? "events" : "delta";
  const fs::path root = fresh_copy(options, work, name);
  const fs::path data = work / (name + "-data");
  fs::remove_all(data);
  zn::rt::Loop loop;
  Worker w(loop, root, data, options.debounce_ms);
  // The index first, then the changes with no watcher running.
  loop.run_until_complete(w.indexer->full_index());
  Churner churner(root, options.seed);
  // Taken before any change, since the removed files can later be told only by their absence from
  // the second list.
  std::vector<fs::path> before = source_files(root);
  if (options.ops.empty()) {
    for (int64_t i = 0; i < options.changes; ++i) churner.step();
  } else {
    size_t n = 0;
    // Each entry splits at its first colon: "remove:pkg/a.go" gives the action "remove" and the
    // file pkg/a.go under root. Besides remove there is common, and any other word appends a
    // numbered function.
    for (const std::string& op : zn::kit::split(options.ops, ",")) {
      const size_t colon = op.find(':');
      const fs::path file = root / op.substr(colon + 1);
      if (op.substr(0, colon) == "remove") {
        fs::remove(file);
      } else if (op.substr(0, colon) == "common") {
        // A new definition of a name the corpus references everywhere.
        std::ofstream(file, std::ios::binary | std::ios::app)
            << (file.extension() == ".go" ? "\nfunc Errorf() {}\n" : "\n\ndef get():\n    return 1\n");
      } else {
        std::ofstream(file, std::ios::binary | std::ios::app) << appended(file, ++n);
      }
    }
  }
  std::vector<fs::path> after = source_files(root);
  // The clock starts after the changes are on disk, so applied_s leaves them out. For events it
  // includes putting the event list together.
  const auto applied = Clock::now();
  if (!through_events) {
    loop.run_until_complete(w.indexer->delta_index());
  } else {
    std::vector<zn::FileEvent> events;
    std::vector<fs::path> gone;
    // With a, b, c before and a, c after, b is sent as DELETED and a, c as MODIFIED. All surviving
    // files are sent, changed or not, and a file removed and restored in between counts as
    // modified only.
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    for (const fs::path& p : gone) events.push_back({zn::FileEventType::DELETED, p});
    for (const fs::path& p : after) events.push_back({zn::FileEventType::MODIFIED, p});
    loop.run_until_complete(w.indexer->handle_events(events));
  }
  const double applied_s = bench::ms_since(applied) / 1000.0;
  auto got = zn::testing::index_rows(w.repo->db());
  // Released before the close, because it holds a pointer to the repository.
  w.indexing.reset();
  w.repo->close();
  print(options, name, got, clean_rows(root, work), fmt::format("{{\"applied_s\": {:.3f}}}", applied_s));
}

void run_first(const Options& options, const fs::path& work) {
  const fs::path root = fresh_copy(options, work, "first");
  const fs::path data = work / "first-data";
  fs::remove_all(data);
  zn::rt::Loop loop;
  Worker w(loop, root, data, options.debounce_ms);
  // Atomic because the changer thread and this one share them without a lock.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> steps{0};
  std::thread changer([&] {
    // Built inside the thread, so the first listing of files overlaps the worker's start. The
    // churn time begins only after that listing.
    Churner churner(root, options.seed);
    const auto end = Clock::now() + std::chrono::duration<double>(options.churn_s);
    while (!stop && Clock::now() < end) {
      churner.step();
      ++steps;
      std::this_thread::sleep_for(2ms);
    }
  });
  double ready_s = 0;
  auto body = [&]() -> zn::rt::Awaitable<void> {
    const auto start = Clock::now();
    w.indexing->start_initial_index();
    // Waits for the first index alone; ready_s is thus the length of that pass under changes.
    // Passes caused by later changes are left to settle().
    co_await w.indexing->indexer_task().join();
    ready_s = bench::ms_since(start) / 1000.0;
    while (Clock::now() - start < std::chrono::duration<double>(options.churn_s)) co_await zn::rt::sleep(10ms);
    co_await w.settle(std::chrono::milliseconds(3 * options.debounce_ms + 500));
  };
  loop.run_until_complete(body());
  // The changer keeps its own clock, which starts after its file listing, and may still be writing
  // when body() returns. It is stopped and joined first, and only then does the second settle wait
  // for the passes its last changes cause. Without that, the rows could be read before the index
  // caught up.
  stop = true;
  changer.join();
  loop.run_until_complete(w.settle(std::chrono::milliseconds(3 * options.debounce_ms + 500)));
  auto got = zn::testing::index_rows(w.repo->db());
  // The worker stops before its repository closes, so none of its work meets a closed database.
  loop.run_until_complete(w.indexing->stop());
  w.repo->close();
  print(options, "first", got, clean_rows(root, work),
        fmt::format("{{\"changes\": {}, \"first_pass_s\": {:.2f}}}", steps.load(), ready_s));
}

void run_rebuild(const Options& options, const fs::path& work) {
  const fs::path root = fresh_copy(options, work, "rebuild");
  // Another branch: a tenth of the files changed, a twentieth removed.
  git(root, {"checkout", "-q", "-b", "other"});
  {
    // The list is sorted, so the choice is the same in each run and needs no seed. Remainder 7 of
    // 20 and remainder 3 of 10 cannot meet: of 100 files, 7, 27, 47, 67 and 87 are removed and 3,
    // 13, up to 93 get a function.
    std::vector<fs::path> files = source_files(root);
    for (size_t i = 0; i < files.size(); ++i) {
      if (i % 20 == 7) {
        fs::remove(files[i]);
      } else if (i % 10 == 3) {
        std::ofstream(files[i], std::ios::binary | std::ios::app) << appended(files[i], i);
      }
    }
    git(root, {"add", "-A"});
    commit_all(root, "other");
  }
  // Back to main before the worker exists, so its first index describes main and the later
  // checkout is a real change.
  git(root, {"checkout", "-q", "main"});
  const fs::path data = work / "rebuild-data";
  fs::remove_all(data);
  zn::rt::Loop loop;
  Worker w(loop, root, data, options.debounce_ms);
  auto body = [&]() -> zn::rt::Awaitable<void> {
    w.indexing->start_initial_index();
    co_await w.indexing->indexer_task().join();
    // The rebuild is asked of a worker at rest, so that work left from the first index does not
    // mix with it.
    co_await w.settle(std::chrono::milliseconds(2 * options.debounce_ms));
    const zn::kit::Json request{{"clear_existing", true}};
    zn::kit::Json reply = co_await w.indexing->_handle_force_reindex(request);
    // If the request were refused, the run would measure a plain checkout under the name of a
    // rebuild.
    if (reply.value("status", std::string()) != "accepted") throw std::runtime_error("rebuild refused: " + reply.dump());
    co_await zn::rt::sleep(std::chrono::milliseconds(options.checkout_ms));
    // A plain blocking call on the loop's own thread: no coroutine of this loop advances until git
    // is done. A rebuild shorter than checkout_ms is already over by now, so a small tree needs a
    // smaller value to be caught in the middle.
    git(root, {"checkout", "-q", "other"});
    co_await w.indexing->indexer_task().join();
    co_await w.settle(std::chrono::milliseconds(3 * options.debounce_ms + 500));
  };
  loop.run_until_complete(body());
  auto got = zn::testing::index_rows(w.repo->db());
  loop.run_until_complete(w.indexing->stop());
  w.repo->close();
  // root is on branch other by now, so the clean index describes that branch; rows kept from main
  // show up as extra.
  print(options, "rebuild", got, clean_rows(root, work), "");
}

void run_upgrade(const Options& options, const fs::path& work) {
  const fs::path root = fresh_copy(options, work, "upgrade");
  const fs::path data = work / "upgrade-data";
  fs::remove_all(data);
  zn::rt::Loop loop;
  double start_s = 0;
  bool said_why = false;
  {
    // Lives in a block of its own, so this worker is gone before the second one opens the same
    // index.db.
    Worker first(loop, root, data, options.debounce_ms);
    loop.run_until_complete(first.indexer->full_index());
    // What the build before the stamp left: its rows without the
    // inheritance edges, and no stamp.
    first.repo->db().execute("DELETE FROM edges WHERE kind IN ('extends', 'implements')");
    first.repo->db().execute("DELETE FROM schema_info WHERE key = 'extraction'");
    first.indexing.reset();
    first.repo->close();
  }
  Worker w(loop, root, data, options.debounce_ms);
  auto body = [&]() -> zn::rt::Awaitable<void> {
    const auto start = Clock::now();
    w.indexing->start_initial_index();
    // Polls instead of joining the task, because rebuild_reason() has to be looked at while the
    // start is running. said_why stays true once a reason was seen, even if it is cleared later.
    while (w.indexing->indexer_task_running()) {
      said_why = said_why || w.indexing->rebuild_reason().has_value();
      co_await zn::rt::sleep(1ms);
    }
    start_s = bench::ms_since(start) / 1000.0;
    co_await w.settle(std::chrono::milliseconds(2 * options.debounce_ms));
  };
  loop.run_until_complete(body());
  auto got = zn::testing::index_rows(w.repo->db());
  // Read while the repository is still open. The value goes between quotes into JSON text that
  // print() parses, so it must need no escaping.
  const std::string stamp = w.repo->db().extraction_stamp().value_or("none");
  loop.run_until_complete(w.indexing->stop());
  w.repo->close();
  print(options, "upgrade", got, clean_rows(root, work),
        fmt::format("{{\"start_s\": {:.2f}, \"status_said_why\": {}, \"stamp\": \"{}\"}}", start_s,
                    said_why ? "true" : "false", stamp));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Drawn first, so --seed can replace it. Each result line prints the seed, and passing it back
  // repeats the same sequence of random choices on the same tree.
  options.seed = std::random_device{}();
  std::string log_level;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i on to the value it returns, so the loop does not read that value as a flag: with
    // --seed at 3, it returns argv[4] and the loop goes on at 5.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--tree") {
      options.tree = fs::absolute(value());
    } else if (arg == "--scenario") {
      options.scenario = value();
    } else if (arg == "--seed") {
      options.seed = static_cast<unsigned>(std::stoul(value()));
    } else if (arg == "--churn-s") {
      options.churn_s = std::stod(value());
    } else if (arg == "--checkout-ms") {
      options.checkout_ms = std::stoll(value());
    } else if (arg == "--debounce-ms") {
      options.debounce_ms = std::stoll(value());
    } else if (arg == "--diff") {
      options.diff_file = value();
      g_diff_file = options.diff_file;
    } else if (arg == "--ops") {
      options.ops = value();
    } else if (arg == "--changes") {
      options.changes = std::stoll(value());
    } else if (arg == "--log") {
      log_level = value();
    } else {
      std::cerr << "usage: churn_bench --tree DIR [--scenario delta|events|first|rebuild|upgrade|all] [--seed N] "
                   "[--churn-s S] [--checkout-ms MS] [--debounce-ms MS] [--log LEVEL]\n";
      return 2;
    }
  }
  if (options.tree.empty()) {
    std::cerr << "churn_bench: --tree is required\n";
    return 2;
  }
  if (!log_level.empty()) bench::log_to_stderr(log_level);
  std::string templ = (fs::temp_directory_path() / "churn-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, hence the writable string; templ holds the real
  // directory name afterwards.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot create a work directory");
  const fs::path work = templ;
  // The copy into a std::string makes the comparisons below compare text; the list itself holds
  // char pointers. The order is fixed, whichever scenarios are chosen.
  for (const std::string scenario : {"delta", "events", "first", "rebuild", "upgrade"}) {
    if (options.scenario != "all" && options.scenario != scenario) continue;
    if (scenario == "delta") run_delta(options, work, false);
    if (scenario == "events") run_delta(options, work, true);
    if (scenario == "first") run_first(options, work);
    if (scenario == "rebuild") run_rebuild(options, work);
    if (scenario == "upgrade") run_upgrade(options, work);
  }
  std::error_code ec;
  // The error_code form does not throw for a file that cannot be removed, so cleaning up cannot
  // fail a run whose results are already printed.
  fs::remove_all(work, ec);
  return 0;
}
