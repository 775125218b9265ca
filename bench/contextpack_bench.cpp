// Context pack benchmark: packs for task sentences over an index of a real
// corpus, as the `context` tool asks for them (budget 2000, source files
// only), without and with snippets. Prints, as its last line, one JSON object
// with p50/p99 milliseconds per variant, the mean pack size, the number of
// cores and the load average when the run started.
//
//   contextpack_bench [--db PATH] [--workdir DIR] [--tasks N] [REPO_DIR]
//
// REPO_DIR defaults to the Go 1.19 standard library. The index is built as
// nav_bench builds it (bench/corpus_index.hpp). Snippets are read from the
// index's repository root (three levels above the index file).
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include <CLI/CLI.hpp>

#include "corpus_index.hpp"
#include "kit/json.hpp"
#include "workers/contextforge/contextforge.hpp"

using zn::kit::Json;

namespace {

double round3(double v) { return std::round(v * 1000) / 1000; }

// Sentences an agent might send, in the words of the Go library.
const std::vector<std::string> FIXED_TASKS = {
    "Fix the HTTP server timeout handling in ServeHTTP",
    "Add context cancellation to the DNS resolver lookup",
    "Why does json Unmarshal fail on embedded struct pointers",
    "Refactor the bufio Scanner split function for long lines",
    "Improve TLS handshake error messages for certificate verification",
    "Add tests for strconv ParseFloat rounding",
    "How are goroutines scheduled when a channel send blocks",
    "Speed up regexp compile for large alternations",
    "Implement a new compression level in the flate Writer",
    "Fix the race in sync Pool when objects are reused",
    "Where does os Open handle symlinks on linux",
    "Add an API endpoint option to the http Client transport",
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Context pack benchmark"};
  std::string repo_dir = "/usr/share/go-1.19/src";
  std::string db_arg;
  std::string workdir_arg;
  int tasks = 200;
  app.add_option("REPO_DIR", repo_dir, "Repository to index (default: the Go 1.19 standard library)");
  app.add_option("--db", db_arg, "Use this existing index");
  app.add_option("--workdir", workdir_arg, "Keep the copied repository and its index here (reused when present)");
  app.add_option("--tasks", tasks, "Task sentences to time per variant");
  CLI11_PARSE(app, argc, argv);

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);

  bench::CorpusIndex corpus(repo_dir, db_arg, workdir_arg, "contextpack-bench");
  auto repo = zn::create_repository(corpus.db_path());

  // The fixed sentences, then sentences made of exported names drawn from
  // the index, as an agent names the code it is looking at.
  std::vector<std::string> sentences = FIXED_TASKS;
  const auto exported = repo->get_exported_symbols(std::nullopt, 5000).symbols;
  std::mt19937 rng(11);
  while (static_cast<int>(sentences.size()) < tasks && !exported.empty()) {
    auto pick = [&] { return exported[std::uniform_int_distribution<size_t>(0, exported.size() - 1)(rng)].name(); };
    sentences.push_back("Change how " + pick() + " calls " + pick() + " when the input is empty");
  }
  sentences.resize(std::min<size_t>(sentences.size(), static_cast<size_t>(std::max(tasks, 1))));

  Json out = Json::object();
  out["corpus"] = repo_dir;
  out["tasks"] = sentences.size();
  for (const bool snippets : {false, true}) {
    bench::Samples samples;
    size_t entries = 0;
    int64_t tokens = 0;
    for (const std::string& task : sentences) {
      // A builder per request, as the worker makes one per `context` call.
      samples.add(bench::timed([&] {
        zn::ContextBuilder builder(*repo);
        const zn::ContextPack pack = builder.build_context_pack(
            {.task = task, .token_budget = 2000, .include_snippets = snippets, .repo_root = corpus.root()});
        entries += pack.symbols.size();
        tokens += pack.tokens_used;
      }));
    }
    const std::string prefix = snippets ? "pack_snippets" : "pack";
    std::cerr << fmt::format("{}: p50 {:.2f} ms, p99 {:.2f} ms, {:.1f} entries and {:.0f} tokens a pack\n", prefix,
                             samples.pct(50), samples.pct(99), double(entries) / sentences.size(),
                             double(tokens) / sentences.size());
    out[prefix + "_p50_ms"] = round3(samples.pct(50));
    out[prefix + "_p99_ms"] = round3(samples.pct(99));
    out[prefix + "_mean_entries"] = round3(double(entries) / sentences.size());
    out[prefix + "_mean_tokens"] = round3(double(tokens) / sentences.size());
  }
  out["cores"] = std::thread::hardware_concurrency();
  out["load_average"] = {round3(load[0]), round3(load[1]), round3(load[2])};
  repo->close();
  std::cout << zn::kit::json_dumps(out) << std::endl;
  return 0;
}
