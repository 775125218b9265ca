// Wiki grounding benchmark: the grounding pack of every page that the
// generator plans for a real corpus, without a chat model, as a build pass
// gathers it (per-pass caches reset, budget scale and file PageRank set,
// pages planned, the pass's shared grounding inputs preloaded, then each
// page grounded in turn under the store lock). Prints, as its last line, one
// JSON object with p50, p99 and the largest time of one page's pack, the
// preload time of each run (apart: the build pays it once, before its
// pages), the page count, the mean grounding size, the core count and the
// load.
//
//   wikiground_bench [--db PATH] [--workdir DIR] [--runs N] [REPO_DIR]
//
// REPO_DIR defaults to Go's standard library (/usr/share/go-1.19/src). With
// --db the index at PATH is used as it is (the files three levels above it
// are read for snippets); otherwise REPO_DIR is copied into a work directory
// and indexed there. Every run uses a fresh generator, as a build does.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "config/config.hpp"
#include "corpus_index.hpp"
#include "engines/embedding/embedding.hpp"
#include "kit/json.hpp"
#include "loadavg.hpp"
#include "storage/repository/repository.hpp"
#include "workers/contextforge/contextforge.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace fs = std::filesystem;
using zn::kit::Json;

int main(int argc, char** argv) {
  CLI::App app{"Wiki grounding benchmark: the grounding pack of every planned page"};
  std::string repo_dir = "/usr/share/go-1.19/src";
  std::string db_arg;
  std::string workdir_arg;
  int runs = 3;
  bool breakdown = false;
  std::string dump_dir;
  bool no_preload = false;
  app.add_option("REPO_DIR", repo_dir, "Repository to index (default: Go's standard library)");
  app.add_option("--db", db_arg, "Use this existing index (its root, three levels up, holds the files)");
  app.add_option("--workdir", workdir_arg, "Keep the copied repository and its index here (reused when present)");
  app.add_option("--runs", runs, "Runs over all pages")->check(CLI::PositiveNumber);
  app.add_flag("--breakdown", breakdown, "Also time the pack's parts on their own (p99 per part)");
  app.add_option("--dump", dump_dir, "Write each page's grounding text of the first run to DIR/<page id>.md");
  app.add_flag("--no-preload", no_preload,
               "Skip the preload: pages load the shared inputs themselves (the first page pays) and query their "
               "own file edges, for A/B figures");
  CLI11_PARSE(app, argc, argv);
  if (db_arg.empty() && !fs::is_directory(repo_dir)) {
    std::cerr << "wikiground_bench: not a directory: " << repo_dir << "\n";
    return 2;
  }

  bench::CorpusIndex corpus(repo_dir, db_arg, workdir_arg, "wikiground-bench");
  auto repo = zn::create_repository(corpus.db_path());
  zn::config::WikiConfig wiki;
  zn::config::GenerationConfig generation;
  zn::EmbeddingEngine embedding(std::make_shared<zn::TFIDFEmbeddingBackend>());

  bench::Samples samples;
  std::map<std::string, bench::Samples> parts;
  std::vector<std::pair<double, std::string>> slowest;        // (ms, "run:page")
  std::vector<std::pair<double, std::string>> slowest_parts;  // (ms, "part run:page")
  size_t pages = 0;
  double chars = 0;
  double first_page_ms = 0;
  bench::Samples preload;  // one per run
  for (int run = 0; run < runs; ++run) {
    zn::WikiGenerator generator(*repo, corpus.root(), "main", nullptr, embedding, wiki, generation);
    generator.budget_scale_ = generator._size_scale();
    (void)generator._file_pagerank();
    std::vector<zn::PagePlan> plans = generator._plan_pages();
    pages = plans.size();
    // As the build does before its page phase: the pass's shared inputs
    // (symbol vectors, hotspots, the file graph) load once, timed apart.
    std::vector<zn::PagePlan*> all;
    for (zn::PagePlan& plan : plans) all.push_back(&plan);
    if (!no_preload) preload.add(bench::timed([&] { generator._preload_page_grounding(all); }));
    for (size_t i = 0; i < plans.size(); ++i) {
      zn::WikiGenerator::Grounding grounding;
      const double ms = bench::timed([&] {
        std::lock_guard<std::recursive_mutex> guard(generator.db_lock_);
        grounding = generator._gather_context(plans[i]);
      });
      samples.add(ms);
      slowest.emplace_back(ms, std::to_string(run) + ":" + plans[i].page_id);
      if (i == 0 && run == 0) first_page_ms = ms;
      chars += static_cast<double>(grounding.text.size());
      if (run == 0 && !dump_dir.empty()) {
        fs::create_directories(dump_dir);
        std::ofstream(fs::path(dump_dir) / (plans[i].page_id + ".md"), std::ios::binary) << grounding.text;
      }
      if (!breakdown) continue;
      const zn::PagePlan& plan = plans[i];
      std::lock_guard<std::recursive_mutex> guard(generator.db_lock_);
      auto part = [&](const std::string& name, const std::function<void()>& fn) {
        const double part_ms = bench::timed(fn);
        parts[name].add(part_ms);
        slowest_parts.emplace_back(part_ms, name + " " + std::to_string(run) + ":" + plan.page_id);
      };
      part("own_symbols", [&] {
        if (!zn::_ANCHOR_LEVELS().count(plan.level) || plan.source_files.empty()) return;
        std::vector<Json> own = generator._symbols_for_files(plan.source_files, 60);
        const std::set<std::string> deep = generator._select_deep_treatment(own);
        generator._attach_snippets(own, deep);
        generator._attach_callees(own, deep);
      });
      part("context_pack", [&] {
        zn::ContextBuilder builder(*repo);
        zn::ContextPackRequest request;
        request.task = plan.topic;
        request.token_budget = generator._answer_budget();
        request.include_snippets = true;
        request.repo_root = corpus.root();
        request.wide_match = true;
        (void)builder.build_context_pack(request);
      });
      part("activity", [&] { (void)generator._activity_block(plan); });
      part("edges", [&] { (void)generator._dependency_edges_block(plan); });
      part("cycles", [&] { (void)generator._cycles_block(plan); });
      part("tests", [&] { (void)generator._tests_block(plan); });
      part("topic", [&] { (void)generator._hybrid_symbol_candidates(plan.topic); });
      part("overview", [&] {
        if (plan.level == "project") (void)generator._components_summary();
      });
    }
  }

  Json out = Json::object();
  out["corpus"] = repo_dir;
  out["pages"] = pages;
  out["samples"] = samples.ms.size();
  out["pack_p50_ms"] = std::round(samples.pct(50) * 10.0) / 10.0;
  out["pack_p99_ms"] = std::round(samples.pct(99) * 10.0) / 10.0;
  out["pack_max_ms"] = std::round(samples.pct(100) * 10.0) / 10.0;
  out["first_page_ms"] = std::round(first_page_ms * 10.0) / 10.0;
  for (double ms : preload.ms) out["preload_ms"].push_back(std::round(ms * 10.0) / 10.0);
  out["mean_grounding_chars"] = samples.ms.empty() ? 0.0 : std::round(chars / static_cast<double>(samples.ms.size()));
  for (const auto& [name, part] : parts) out["part_p99_ms"][name] = std::round(part.pct(99) * 10.0) / 10.0;
  std::sort(slowest.rbegin(), slowest.rend());
  for (size_t i = 0; i < slowest.size() && i < 5; ++i)
    out["slowest"].push_back(slowest[i].second + " " + std::to_string(std::lround(slowest[i].first)) + " ms");
  std::sort(slowest_parts.rbegin(), slowest_parts.rend());
  for (size_t i = 0; i < slowest_parts.size() && i < 8; ++i)
    out["slowest_parts"].push_back(slowest_parts[i].second + " " + std::to_string(std::lround(slowest_parts[i].first)) +
                                   " ms");
  out["cores"] = std::thread::hardware_concurrency();
  out["load"] = load_average();
  repo->close();
  std::cout << out.dump() << "\n";
  return 0;
}
