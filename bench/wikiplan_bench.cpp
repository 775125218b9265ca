// Wiki planning benchmark: a cold structural plan of a real corpus (steering,
// planning surface, detectors, flow anchoring, directory planner with file
// PageRank, oversized-page split) and then every deterministic diagram of the
// planned pages, without a chat model; then the same pass through the wiki
// generator, as a build runs it (its planner and graph wired to each other,
// the file ranks filled first). Prints, as its last line, one JSON
// object with the best wall time of each step, the page counts, the core
// count and the load.
//
//   wikiplan_bench [--db PATH] [--workdir DIR] [--runs N] [--max-pages N] [REPO_DIR]
//
// REPO_DIR defaults to Go's standard library (/usr/share/go-1.19/src). With
// --db the index at PATH is used as it is; otherwise REPO_DIR is copied into a
// work directory and indexed there (nothing is written into REPO_DIR). Every
// run starts with a fresh planner and graph, as a generation pass does.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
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
#include "workers/wikiwright/graph.hpp"
#include "workers/wikiwright/plan.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace fs = std::filesystem;
using zn::kit::Json;

int main(int argc, char** argv) {
  CLI::App app{"Wiki planning benchmark: a cold plan and its diagrams"};
  std::string repo_dir = "/usr/share/go-1.19/src";
  std::string db_arg;
  std::string workdir_arg;
  int runs = 3;
  int64_t max_pages = 30;
  app.add_option("REPO_DIR", repo_dir, "Repository to index (default: Go's standard library)");
  app.add_option("--db", db_arg, "Use this existing index (its root, three levels up, holds the files)");
  app.add_option("--workdir", workdir_arg, "Keep the copied repository and its index here (reused when present)");
  app.add_option("--runs", runs, "Runs (the best is shown)")->check(CLI::PositiveNumber);
  app.add_option("--max-pages", max_pages, "The wiki's page budget");
  CLI11_PARSE(app, argc, argv);
  if (db_arg.empty() && !fs::is_directory(repo_dir)) {
    std::cerr << "wikiplan_bench: not a directory: " << repo_dir << "\n";
    return 2;
  }

  bench::CorpusIndex corpus(repo_dir, db_arg, workdir_arg, "wikiplan-bench");
  auto repo = zn::create_repository(corpus.db_path());

  zn::config::WikiConfig wiki;
  wiki.max_pages = Json(max_pages);
  const zn::config::GenerationConfig generation;
  zn::EmbeddingEngine embedding(std::make_shared<zn::TFIDFEmbeddingBackend>(32));
  std::map<std::string, double> best;
  std::vector<zn::PagePlan> plans;
  size_t diagrams = 0;
  for (int run = 0; run < runs; ++run) {
    std::unique_ptr<zn::WikiPlanner> planner;
    zn::WikiGraph graph(*repo, corpus.root(), {},
                        zn::WikiGraphSources{.production_paths = [&] { return planner->_production_paths(); }});
    planner =
        std::make_unique<zn::WikiPlanner>(*repo, corpus.root(), graph, zn::WikiPlanSettings{.max_pages = max_pages});
    std::map<std::string, double> took;
    took["plan_s"] = bench::timed([&] {
                       planner->begin_pass();
                       plans = planner->_plan_pages();
                     }) /
                     1000.0;
    diagrams = 0;
    took["diagrams_s"] = bench::timed([&] {
                           for (const zn::PagePlan& page : plans) diagrams += graph._build_diagrams(page).size();
                         }) /
                         1000.0;
    took["total_s"] = took["plan_s"] + took["diagrams_s"];
    took["generator_s"] =
        bench::timed([&] {
          zn::WikiGenerator generator(*repo, corpus.root(), "bench", nullptr, embedding, wiki, generation);
          generator._begin_planning_pass();
          (void)generator._file_pagerank();
          for (const zn::PagePlan& page : generator._plan_pages()) {
            (void)generator._build_diagrams(page);
          }
        }) /
        1000.0;
    for (const auto& [name, seconds] : took) best[name] = run == 0 ? seconds : std::min(best[name], seconds);
  }

  Json out = Json::object();
  out["corpus"] = repo_dir;
  out["pages"] = plans.size();
  size_t module_files = 0;
  std::vector<std::string> ids;
  for (const zn::PagePlan& plan : plans) {
    if (plan.level == "module") module_files += plan.source_files.size();
    ids.push_back(plan.page_id);
  }
  out["module_files"] = module_files;
  out["diagrams"] = diagrams;
  out["page_ids"] = ids;
  for (const auto& [name, seconds] : best) out[name] = std::round(seconds * 1000.0) / 1000.0;
  out["cores"] = std::thread::hardware_concurrency();
  out["load"] = load_average();
  repo->close();
  std::cout << out.dump() << "\n";
  return 0;
}
