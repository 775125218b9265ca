// Worker benchmarks: (1) how long a saved file takes to become visible to
// symbol search through the watcher (debounce lowered for the measurement,
// the figure is reported without it), (2) how long a worker's indexing
// takes to reach "ready" (its initial pass done) on an unchanged, already
// indexed Go standard library, and (3) a whole RepoWorker on a copy of a
// corpus (--tree DIR): a no-change start to "ready" as a client sees it
// (the status tool), and the CPU time of the idle worker with its watcher,
// loops and one connected client. With --first-index DIR alone, (4) on new
// git copies of a corpus without an index, ctags -R beside a whole
// RepoWorker's first index to "ready", a structural wiki build asked through
// the wiki tool right after it, and a checkout changing --burst-files source
// files (200) to the moment the index holds every change; medians of --runs
// (3). Prints one JSON object with the machine's core count and load;
// --log LEVEL writes the service's log to standard error.
//
//   worker_bench [--go DIR] [--workdir DIR] [--saves N] [--debounce-ms MS] [--tree DIR]
//                [--first-index DIR [--runs N] [--burst-files N]] [--log LEVEL]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "corpus_index.hpp"
#include "daemon/worker/indexing.hpp"
#include "daemon/worker/worker.hpp"
#include "engines/treesitter/treesitter.hpp"
#include "kit/json.hpp"
#include "kit/log.hpp"
#include "loadavg.hpp"
#include "runtime/async.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/repository.hpp"
#include "transport/protocol.hpp"
#include "transport/socket.hpp"
#include "utils/gitkit.hpp"
#include "utils/pathsieve.hpp"
#include "utils/process.hpp"
#include "workers/indexer/indexer.hpp"

using namespace std::chrono_literals;
using bench::Clock;
namespace fs = std::filesystem;

namespace {

zn::WorkerIndexingHooks quiet_hooks() {
  zn::WorkerIndexingHooks hooks;
  hooks.write_report = [](zn::Repository&, const fs::path&, bool) {};
  return hooks;
}

zn::rt::Awaitable<bool> until_symbol(zn::Repository& repo, const std::string& name, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (repo.db().fetchone("SELECT 1 FROM symbols WHERE name = ?", {name})) co_return true;
    co_await zn::rt::sleep(1ms);
  }
  co_return false;
}

// Saves a file `saves` times, each with a new function, and times until the
// function is found in the index.
bench::Samples saved_file_latency(int saves, int64_t debounce_ms) {
  std::string templ = (fs::temp_directory_path() / "worker-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot create a work directory");
  const fs::path work = templ;
  const fs::path root = work / "repo";
  fs::create_directories(root / "pkg");
  for (int i = 0; i < 200; ++i) {
    std::ofstream(root / "pkg" / fmt::format("m{}.py", i)) << fmt::format("def f{}():\n    return {}\n", i, i);
  }
  bench::Samples samples;
  {
    zn::rt::Loop loop;
    auto repo = zn::create_repository(work / "index.db");
    zn::IndexerOptions options;
    options.refresh_report = false;
    zn::Indexer indexer(*repo, root, options);
    zn::TreeSitterEngine engine;
    zn::WorkerTimings timings;
    timings.debounce_ms = debounce_ms;
    zn::WorkerIndexing w({.repo_root = root,
                          .data_dir = work,
                          .repository = repo.get(),
                          .indexer = &indexer,
                          .treesitter_engine = &engine},
                         timings, quiet_hooks());
    auto body = [&]() -> zn::rt::Awaitable<void> {
      w.start_initial_index();
      co_await w.indexer_task().join();
      for (int i = 0; i < saves; ++i) {
        const std::string name = fmt::format("probe_{}", i);
        const auto start = Clock::now();
        std::ofstream(root / "pkg" / "saved.py") << fmt::format("def {}():\n    return {}\n", name, i);
        const bool seen = co_await until_symbol(*repo, name, 30s);
        if (!seen) throw std::runtime_error("saved file never became visible");
        samples.add(bench::ms_since(start) - static_cast<double>(debounce_ms));
      }
      co_await w.stop();
    };
    loop.run_until_complete(body());
    repo->close();
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return samples;
}

// A worker's indexing over an indexed, unchanged corpus: construction of
// the components plus the initial (delta) pass.
bench::Samples no_change_start(const bench::CorpusIndex& corpus, int runs) {
  bench::Samples samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    zn::rt::Loop loop;
    auto repo = zn::create_repository(corpus.db_path());
    zn::IndexerOptions options;
    options.refresh_report = false;
    zn::Indexer indexer(*repo, corpus.root(), options);
    zn::TreeSitterEngine engine;
    zn::WorkerIndexing w({.repo_root = corpus.root(),
                          .data_dir = corpus.db_path().parent_path(),
                          .repository = repo.get(),
                          .indexer = &indexer,
                          .treesitter_engine = &engine},
                         {}, quiet_hooks());
    double ready_ms = 0;
    auto body = [&]() -> zn::rt::Awaitable<void> {
      w.start_initial_index();
      co_await w.indexer_task().join();
      ready_ms = bench::ms_since(start);
      co_await w.stop();
    };
    loop.run_until_complete(body());
    repo->close();
    samples.add(ready_ms);
  }
  return samples;
}

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A client of a worker's socket as an agent's bridge is one: tool calls
// answered in turn, the status.update notifications that arrive meanwhile
// kept in order.
class WorkerClient {
 public:
  WorkerClient(zn::transport::StreamReader reader, zn::transport::StreamWriter writer)
      : proto_(std::move(reader), std::move(writer)) {}

  // The tool's result, its text content parsed.
  zn::rt::Awaitable<zn::kit::Json> call(const std::string& tool, zn::kit::Json args) {
    const int64_t id = ++id_;
    zn::kit::Json params{{"name", tool}, {"arguments", std::move(args)}};
    zn::kit::Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}};
    co_await zn::transport::write_message(proto_.writer, std::move(request));
    while (true) {
      zn::kit::Json reply = co_await _next(30.0);
      if (!reply.contains("id") || reply["id"] != id) continue;
      co_return zn::kit::json_loads(reply["result"]["content"][0]["text"].get<std::string>());
    }
  }

  // The status tool's "status" member. The worker answers a repeat of the
  // same call within half a second from its duplicate-call cache, so each
  // poll differs (by a `paths` the check ignores): every answer is current.
  zn::rt::Awaitable<std::string> index_status() {
    zn::kit::Json args{{"action", "check"}, {"paths", zn::kit::Json::array({fmt::format("poll-{}", id_)})}};
    const zn::kit::Json report = co_await call("status", std::move(args));
    co_return report.value("status", std::string());
  }

  // The first status.update whose "type" is one of `types`, taken from the
  // queue (notifications of other types are dropped).
  zn::rt::Awaitable<zn::kit::Json> await_update(const std::vector<std::string>& types, double timeout_s) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
    while (true) {
      while (!updates_.empty()) {
        zn::kit::Json update = std::move(updates_.front());
        updates_.erase(updates_.begin());
        const std::string type = update.value("type", std::string());
        if (std::find(types.begin(), types.end(), type) != types.end()) co_return update;
      }
      const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0) throw std::runtime_error("no status update of the awaited kind came in time");
      co_await _next(left);
    }
  }

 private:
  // The next message; a notification is also queued.
  zn::rt::Awaitable<zn::kit::Json> _next(double timeout_s) {
    std::optional<zn::kit::Json> message = co_await proto_.receive(timeout_s);
    if (!message) throw std::runtime_error("the worker closed the connection");
    if (message->value("method", std::string()) == "status.update" && message->contains("params")) {
      updates_.push_back((*message)["params"]);
    }
    co_return std::move(*message);
  }

  zn::transport::FramedProtocol proto_;
  int64_t id_ = 0;
  std::vector<zn::kit::Json> updates_;
};

zn::rt::Awaitable<std::unique_ptr<WorkerClient>> connect_client(const std::string& socket_path) {
  zn::transport::SocketTransport transport(socket_path);
  auto [reader, writer] = co_await transport.connect(5.0);
  co_return std::make_unique<WorkerClient>(std::move(reader), std::move(writer));
}

// Asks the status tool every few milliseconds until it says "ready".
zn::rt::Awaitable<void> until_ready(WorkerClient& client, std::chrono::milliseconds every) {
  while (true) {
    const std::string status = co_await client.index_status();
    if (status == "ready") co_return;
    co_await zn::rt::sleep(every);
  }
}

// A new directory under the temporary folder.
fs::path make_work_dir(const std::string& name) {
  std::string templ = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot create a work directory");
  return templ;
}

struct WholeWorker {
  double first_start_ready_ms = 0;
  bench::Samples no_change_ready;
  double idle_cpu_ms = 0;
  double idle_seconds = 0;
};

// A RepoWorker on a copy of `tree`: the first start indexes it; each later
// start finds it unchanged. "ready" is the status tool's word for it.
WholeWorker whole_worker(const fs::path& tree, int runs) {
  const fs::path work = make_work_dir("worker-bench-tree");
  const fs::path root = work / "repo";
  bench::copy_corpus(tree, root);
  ::setenv("ZELTO_EMBEDDING_BACKEND", "tfidf", 1);
  WholeWorker out;
  zn::rt::Loop loop;
  for (int run = 0; run <= runs; ++run) {
    auto worker = std::make_unique<zn::RepoWorker>(root);
    auto body = [&]() -> zn::rt::Awaitable<void> {
      const auto start = Clock::now();
      co_await worker->start();
      std::unique_ptr<WorkerClient> client = co_await connect_client(worker->socket_path);
      co_await until_ready(*client, 2ms);
      const double ready = bench::ms_since(start);
      if (run == 0) {
        out.first_start_ready_ms = ready;
      } else {
        out.no_change_ready.add(ready);
      }
      if (run == runs) {
        // Let the follow-up passes of the start end, then measure quiet.
        co_await zn::rt::sleep(2s);
        const double before = cpu_ms();
        const auto quiet = Clock::now();
        co_await zn::rt::sleep(5s);
        out.idle_cpu_ms = cpu_ms() - before;
        out.idle_seconds = bench::ms_since(quiet) / 1000.0;
      }
      co_await worker->stop();
    };
    loop.run_until_complete(body());
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return out;
}

zn::log::Logger& bench_logger() { return zn::log::get_logger("worker_bench"); }

// ---- a first index through a whole worker ------------------------------------

constexpr const char* kBurstBranch = "zn-bench-burst";
constexpr std::string_view kOldProbe = "zn_burst_old_";
constexpr std::string_view kNewProbe = "zn_burst_new_";

zn::GitResult git(const fs::path& root, const std::vector<std::string>& args) {
  zn::GitResult result = zn::run_git_command(root, args, 600.0);
  if (result.returncode != 0) {
    throw std::runtime_error(fmt::format("git {} failed: {}", args.back(), result.stderr_text));
  }
  return result;
}

void commit_all(const fs::path& root, const std::string& message) {
  // No automatic gc: its packing would run beside the timed parts.
  git(root, {"-c", "user.name=bench", "-c", "user.email=bench@localhost", "-c", "gc.auto=0", "-c",
             "maintenance.auto=false", "commit", "-qam", message});
}

// The corpus's main language of the two the probes are written in.
std::string probe_extension(const std::vector<fs::path>& files) {
  size_t go = 0;
  size_t py = 0;
  for (const fs::path& file : files) (file.extension() == ".go" ? go : py)++;
  return go > py ? ".go" : ".py";
}

// Source files below `root` that the index holds (the service's own skip
// rule; nothing under test data either), sorted.
std::vector<fs::path> source_files(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".go" && ext != ".py")) continue;
    const std::string rel = fs::relative(entry.path(), root).string();
    if (!zn::is_indexable_path(rel) || rel.find("testdata/") != std::string::npos) continue;
    out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A function named `prefix` + i in the file's language, appended to it.
std::string probe(const fs::path& file, std::string_view prefix, size_t i) {
  if (file.extension() == ".go") return fmt::format("\nfunc {}{}() int {{ return {} }}\n", prefix, i, i);
  return fmt::format("\n\ndef {}{}():\n    return {}\n", prefix, i, i);
}

struct BurstFixture {
  std::vector<fs::path> files;
};

// Makes the copy a git repository on "main" whose every one of `count`
// source files (spread over the tree) ends in a probe function
// zn_burst_old_<i>, and a branch kBurstBranch where each is renamed
// zn_burst_new_<i>: checking the branch out changes `count` files.
BurstFixture prepare_repository(const fs::path& root, size_t count) {
  git(root, {"init", "-q"});
  git(root, {"symbolic-ref", "HEAD", "refs/heads/main"});
  std::vector<fs::path> all = source_files(root);
  const std::string ext = probe_extension(all);
  std::erase_if(all, [&](const fs::path& p) { return p.extension() != ext; });
  if (all.size() < count) throw std::runtime_error(fmt::format("the corpus has fewer than {} {} files", count, ext));
  BurstFixture fixture;
  std::vector<std::string> originals;
  for (size_t i = 0; i < count; ++i) {
    const fs::path& file = all[i * all.size() / count];
    std::ifstream in(file, std::ios::binary);
    originals.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fixture.files.push_back(file);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << originals.back() << probe(file, kOldProbe, i);
  }
  git(root, {"add", "-A"});
  commit_all(root, "corpus");
  git(root, {"checkout", "-q", "-b", kBurstBranch});
  for (size_t i = 0; i < count; ++i) {
    const fs::path& file = fixture.files[i];
    std::ofstream(file, std::ios::binary | std::ios::trunc) << originals[i] << probe(file, kNewProbe, i);
  }
  commit_all(root, "rename the probes");
  git(root, {"checkout", "-q", "main"});
  return fixture;
}

// Probe functions of one kind in the index (a range over the name index).
int64_t probes_indexed(zn::Database& db, std::string_view prefix) {
  std::string upper(prefix);
  upper.back() = static_cast<char>(upper.back() + 1);
  auto row = db.fetchone("SELECT COUNT(*) FROM symbols WHERE name >= ? AND name < ?", {std::string(prefix), upper});
  return row ? zn::as_int((*row)[0]) : 0;
}

// Checks out `branch` and times from git's exit until the index holds every
// probe of `gained` and none of `lost`.
zn::rt::Awaitable<double> checkout_to_consistent(const fs::path& root, zn::Database& db, const std::string& branch,
                                                 std::string_view gained, std::string_view lost, int64_t count) {
  git(root, {"checkout", "-q", branch});
  const auto end = Clock::now();
  bench_logger().info("checkout of " + branch + " done");
  const auto deadline = end + 120s;
  while (probes_indexed(db, gained) != count || probes_indexed(db, lost) != 0) {
    if (Clock::now() > deadline) throw std::runtime_error("the checkout never became consistent");
    co_await zn::rt::sleep(2ms);
  }
  co_return bench::ms_since(end) / 1000.0;
}

struct FirstIndexRun {
  double ctags_s = 0;
  double ready_s = 0;
  double wiki_s = 0;
  int64_t wiki_pages = 0;
  std::string wiki_outcome;
  int64_t debounce_ms = 0;
  double checkout_s = 0;       // to the branch: checkout's end to consistent
  double checkout_back_s = 0;  // and back to main
};

double run_ctags(const fs::path& root, const fs::path& tags) {
  const auto start = Clock::now();
  zn::CapturedRun run = zn::run_captured({"ctags", "-R", "-f", tags.string(), root.string()}, root, 600.0);
  const double seconds = bench::ms_since(start) / 1000.0;
  if (run.returncode != 0) throw std::runtime_error("ctags -R failed: " + run.stderr_bytes);
  return seconds;
}

// One run on a new copy of `tree` without an index: ctags -R over it, then a
// whole RepoWorker from start to "ready", a structural wiki build asked
// through the `wiki` tool right after, and a checkout of `burst_files`
// changed files there and back.
FirstIndexRun first_index_run(const fs::path& tree, size_t burst_files) {
  const fs::path work = make_work_dir("worker-bench-first");
  const fs::path root = work / "repo";
  bench::copy_corpus(tree, root);
  std::error_code ec;
  fs::remove_all(root / ".git", ec);
  const BurstFixture fixture = prepare_repository(root, burst_files);
  // The copy and its commits leave much to write back; neither timed part
  // should pay for it.
  ::sync();
  FirstIndexRun out;
  out.ctags_s = run_ctags(root, work / "tags");
  // Nor should the worker pay for ctags' own output: its tags file (tens of
  // MB on the Go tree) would otherwise be written back by the first sync the
  // index's open makes.
  ::sync();
  const auto count = static_cast<int64_t>(fixture.files.size());
  zn::rt::Loop loop;
  auto worker = std::make_unique<zn::RepoWorker>(root);
  auto body = [&]() -> zn::rt::Awaitable<void> {
    const auto start = Clock::now();
    co_await worker->start();
    std::unique_ptr<WorkerClient> client = co_await connect_client(worker->socket_path);
    co_await until_ready(*client, 10ms);
    out.ready_s = bench::ms_since(start) / 1000.0;
    out.debounce_ms = worker->debounce_ms;

    // The wiki as an agent asks for it: generate, then the build's end
    // announced to every client.
    bench_logger().info("ready");
    const auto wiki_start = Clock::now();
    zn::kit::Json generate{{"action", "generate"}};
    const zn::kit::Json accepted = co_await client->call("wiki", std::move(generate));
    if (accepted.value("status", std::string()) != "accepted") {
      throw std::runtime_error("the wiki build was not started: " + accepted.dump());
    }
    const std::vector<std::string> ends{"wiki_build_complete", "wiki_build_failed"};
    const zn::kit::Json done = co_await client->await_update(ends, 600.0);
    out.wiki_s = bench::ms_since(wiki_start) / 1000.0;
    out.wiki_outcome = done.value("type", std::string());
    bench_logger().info("wiki build ended");
    zn::kit::Json status{{"action", "status"}};
    const zn::kit::Json wiki = co_await client->call("wiki", std::move(status));
    out.wiki_pages = wiki.value("pages", int64_t{0});

    zn::Database db(worker->data_dir / "index.db");
    db.connect();
    if (probes_indexed(db, kOldProbe) != count) {
      std::string missing;
      for (size_t i = 0; i < fixture.files.size(); ++i) {
        if (!db.fetchone("SELECT 1 FROM symbols WHERE name = ?", {fmt::format("{}{}", kOldProbe, i)})) {
          missing += " " + fs::relative(fixture.files[i], root).string();
        }
      }
      throw std::runtime_error("the first index lacks the probe functions of" + missing);
    }
    // Each checkout starts with the pass of the one before it over.
    out.checkout_s = co_await checkout_to_consistent(root, db, kBurstBranch, kNewProbe, kOldProbe, count);
    co_await until_ready(*client, 10ms);
    out.checkout_back_s = co_await checkout_to_consistent(root, db, "main", kOldProbe, kNewProbe, count);
    co_await until_ready(*client, 10ms);
    db.close();
    co_await worker->stop();
  };
  loop.run_until_complete(body());
  worker.reset();
  fs::remove_all(work, ec);
  return out;
}

zn::kit::Json first_index_figures(const fs::path& tree, int runs, size_t burst_files) {
  ::setenv("ZELTO_EMBEDDING_BACKEND", "tfidf", 1);
  // A structural wiki: the build may run, no chat model is configured, and
  // no user's configuration is read.
  ::setenv("ZELTO_WIKI_ENABLED", "true", 1);
  for (const char* name : {"ZELTO_LLM_BASE_URL", "ZELTO_LLM_MODEL", "ZELTO_LLM_API_KEY", "ZELTO_DECISION_BASE_URL"}) {
    ::unsetenv(name);
  }
  const fs::path config_home = make_work_dir("worker-bench-config");
  ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  bench::Samples ctags, ready, ratio, wiki, checkout_after, back_after;
  zn::kit::Json per_run = zn::kit::Json::array();
  for (int i = 0; i < runs; ++i) {
    const FirstIndexRun run = first_index_run(tree, burst_files);
    const double debounce_s = static_cast<double>(run.debounce_ms) / 1000.0;
    ctags.add(run.ctags_s);
    ready.add(run.ready_s);
    ratio.add(run.ready_s / run.ctags_s);
    wiki.add(run.wiki_s);
    checkout_after.add(run.checkout_s - debounce_s);
    back_after.add(run.checkout_back_s - debounce_s);
    per_run.push_back({{"ctags_s", run.ctags_s},
                       {"ready_s", run.ready_s},
                       {"wiki_after_first_index_s", run.wiki_s},
                       {"wiki_outcome", run.wiki_outcome},
                       {"wiki_pages", run.wiki_pages},
                       {"debounce_ms", run.debounce_ms},
                       {"checkout_consistent_s", run.checkout_s},
                       {"checkout_back_consistent_s", run.checkout_back_s},
                       {"load", load_average()}});
    std::cerr << per_run.back().dump() << "\n";
  }
  std::error_code ec;
  fs::remove_all(config_home, ec);
  const double debounce_s = per_run.empty() ? 0.0 : per_run[0]["debounce_ms"].get<int64_t>() / 1000.0;
  // Medians (the middle run of each figure on its own).
  return {{"tree", tree.string()},
          {"runs", runs},
          {"ctags_s", ctags.pct(50)},
          {"ready_s", ready.pct(50)},
          {"ready_vs_ctags", ratio.pct(50)},
          {"wiki_after_first_index_s", wiki.pct(50)},
          {"burst_files", burst_files},
          {"debounce_s", debounce_s},
          {"consistent_after_debounce_s", checkout_after.pct(50)},
          {"consistent_back_after_debounce_s", back_after.pct(50)},
          {"per_run", per_run}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string go = "/usr/share/go-1.19/src";
  std::string workdir;
  std::string tree;
  std::string first_index;
  int runs = 3;
  size_t burst_files = 200;
  int saves = 20;
  int64_t debounce_ms = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--go") go = argv[i + 1];
    if (flag == "--workdir") workdir = argv[i + 1];
    if (flag == "--saves") saves = std::stoi(argv[i + 1]);
    if (flag == "--debounce-ms") debounce_ms = std::stoll(argv[i + 1]);
    if (flag == "--tree") tree = argv[i + 1];
    if (flag == "--first-index") first_index = argv[i + 1];
    if (flag == "--runs") runs = std::stoi(argv[i + 1]);
    if (flag == "--burst-files") burst_files = std::stoul(argv[i + 1]);
    if (flag == "--log") bench::log_to_stderr(argv[i + 1]);
  }
  zn::kit::Json out = zn::kit::Json::object();
  out["cores"] = static_cast<int64_t>(::sysconf(_SC_NPROCESSORS_ONLN));
  out["load_before"] = load_average();
  if (!first_index.empty()) {
    // On its own: the other parts would load the machine between the runs.
    out["first_index"] = first_index_figures(first_index, runs, burst_files);
    out["load_after"] = load_average();
    std::cout << out.dump(2) << std::endl;
    return 0;
  }

  bench::Samples save = saved_file_latency(saves, debounce_ms);
  out["saved_file_visible"] = {{"debounce_ms", debounce_ms},
                               {"saves", saves},
                               {"p50_ms_after_debounce", save.pct(50)},
                               {"p95_ms_after_debounce", save.pct(95)},
                               {"max_ms_after_debounce", save.pct(100)}};

  if (fs::exists(go)) {
    bench::CorpusIndex corpus(go, "", workdir, "worker-bench-go");
    bench::Samples start = no_change_start(corpus, 5);
    out["no_change_start"] = {{"corpus", go}, {"runs", 5}, {"p50_ms", start.pct(50)}, {"max_ms", start.pct(100)}};
  }
  if (!tree.empty()) {
    WholeWorker whole = whole_worker(tree, 5);
    out["repo_worker"] = {{"tree", tree},
                          {"first_start_ready_ms", whole.first_start_ready_ms},
                          {"no_change_start_ready_p50_ms", whole.no_change_ready.pct(50)},
                          {"no_change_start_ready_max_ms", whole.no_change_ready.pct(100)},
                          {"idle_cpu_ms", whole.idle_cpu_ms},
                          {"idle_seconds", whole.idle_seconds}};
  }
  out["load_after"] = load_average();
  std::cout << out.dump(2) << std::endl;
  return 0;
}
