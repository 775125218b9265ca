// Worker benchmarks: (1) how long a saved file takes to become visible to
// symbol search through the watcher (debounce lowered for the measurement,
// the figure is reported without it), (2) how long a worker's indexing
// takes to reach "ready" (its initial pass done) on an unchanged, already
// indexed Go standard library, and (3) a whole RepoWorker on a copy of a
// corpus (--tree DIR): a no-change start to "ready" as a client sees it
// (the status tool), and the CPU time of the idle worker with its watcher,
// loops and one connected client. Prints one JSON object with the
// machine's core count and load.
//
//   worker_bench [--go DIR] [--workdir DIR] [--saves N] [--debounce-ms MS] [--tree DIR]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "corpus_index.hpp"
#include "engines/treesitter.hpp"
#include "kit/json.hpp"
#include "loadavg.hpp"
#include "runtime/async.hpp"
#include "storage/repository.hpp"
#include "transport/protocol.hpp"
#include "transport/socket.hpp"
#include "workers/indexer.hpp"
#include "workers/worker.hpp"
#include "workers/worker_indexing.hpp"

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

// The status tool's "status" member, asked through the worker's socket.
zn::rt::Awaitable<std::string> index_status(zn::transport::FramedProtocol& client, int64_t id) {
  zn::kit::Json args{{"action", "check"}};
  zn::kit::Json params{{"name", "status"}, {"arguments", args}};
  zn::kit::Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}};
  co_await zn::transport::write_message(client.writer, std::move(request));
  while (true) {
    std::optional<zn::kit::Json> reply = co_await client.receive(30.0);
    if (!reply) throw std::runtime_error("the worker closed the connection");
    if (!reply->contains("id") || (*reply)["id"] != id) continue;  // notifications, pings
    const zn::kit::Json report = zn::kit::json_loads((*reply)["result"]["content"][0]["text"].get<std::string>());
    co_return report.value("status", "");
  }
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
  std::string templ = (fs::temp_directory_path() / "worker-bench-tree-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot create a work directory");
  const fs::path work = templ;
  const fs::path root = work / "repo";
  fs::copy(tree, root, fs::copy_options::recursive | fs::copy_options::skip_symlinks);
  ::setenv("ZELTO_EMBEDDING_BACKEND", "tfidf", 1);
  WholeWorker out;
  zn::rt::Loop loop;
  for (int run = 0; run <= runs; ++run) {
    auto worker = std::make_unique<zn::RepoWorker>(root);
    auto body = [&]() -> zn::rt::Awaitable<void> {
      const auto start = Clock::now();
      co_await worker->start();
      zn::transport::SocketTransport transport(worker->socket_path);
      auto [reader, writer] = co_await transport.connect(5.0);
      zn::transport::FramedProtocol client(std::move(reader), std::move(writer));
      int64_t id = 0;
      while (true) {
        const std::string status = co_await index_status(client, ++id);
        if (status == "ready") break;
        co_await zn::rt::sleep(2ms);
      }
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

}  // namespace

int main(int argc, char** argv) {
  std::string go = "/usr/share/go-1.19/src";
  std::string workdir;
  std::string tree;
  int saves = 20;
  int64_t debounce_ms = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--go") go = argv[i + 1];
    if (flag == "--workdir") workdir = argv[i + 1];
    if (flag == "--saves") saves = std::stoi(argv[i + 1]);
    if (flag == "--debounce-ms") debounce_ms = std::stoll(argv[i + 1]);
    if (flag == "--tree") tree = argv[i + 1];
  }
  zn::kit::Json out = zn::kit::Json::object();
  out["cores"] = static_cast<int64_t>(::sysconf(_SC_NPROCESSORS_ONLN));
  out["load_before"] = load_average();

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
