// Wiki graph benchmark: the file PageRank, the subsystem edges and every
// deterministic diagram of a wiki over an index of a real corpus, without a
// chat model. Prints, as its last line, one JSON object with the best wall
// time of each step, the page and diagram counts, the core count and the load.
//
//   wiki_graph_bench [--db PATH] [--workdir DIR] [--runs N] [REPO_DIR]
//
// REPO_DIR defaults to Go's standard library (/usr/share/go-1.19/src). With
// --db the index at PATH is used as it is; otherwise REPO_DIR is copied into a
// work directory and indexed there (nothing is written into REPO_DIR).
//
// The pages are what a structural plan would hold: the architecture and
// dependencies pages, a data and an errors page, and one module page per
// directory of production source files (at most 40 files each, as the
// planner's cap), every one asking `_build_diagrams` once per run; every run
// starts from emptied caches, as a generation pass does.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "corpus_index.hpp"
#include "kit/json.hpp"
#include "loadavg.hpp"
#include "storage/repository.hpp"
#include "utils/pathsieve.hpp"
#include "workers/wikigraph.hpp"

namespace fs = std::filesystem;
using zn::kit::Json;

namespace {

zn::PagePlan plan(const std::string& level, const std::string& id, const std::string& title, const std::string& topic,
                  std::vector<std::string> files = {}) {
  zn::PagePlan p;
  p.page_id = id;
  p.title = title;
  p.level = level;
  p.importance = "high";
  p.topic = topic;
  p.source_files = std::move(files);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Wiki graph benchmark: PageRank, subsystem edges and page diagrams"};
  std::string repo_dir = "/usr/share/go-1.19/src";
  std::string db_arg;
  std::string workdir_arg;
  int runs = 3;
  app.add_option("REPO_DIR", repo_dir, "Repository to index (default: Go's standard library)");
  app.add_option("--db", db_arg, "Use this existing index (its root, three levels up, holds the files)");
  app.add_option("--workdir", workdir_arg, "Keep the copied repository and its index here (reused when present)");
  app.add_option("--runs", runs, "Runs (the best is shown)")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  if (db_arg.empty() && !fs::is_directory(repo_dir)) {
    std::cerr << "wiki_graph_bench: not a directory: " << repo_dir << "\n";
    return 2;
  }

  bench::CorpusIndex corpus(repo_dir, db_arg, workdir_arg, "wiki-graph-bench");
  auto repo = zn::create_repository(corpus.db_path());
  zn::WikiGraph graph(*repo, corpus.root());

  // The module pages: production source files grouped by directory.
  const zn::FileListing listing = repo->list_indexed_files({.limit = 1000000, .source_only = true});
  std::vector<std::string> paths;
  for (const Json& file : listing.files) paths.push_back(file.value("path", std::string()));
  std::map<std::string, std::vector<std::string>> by_dir;
  for (const std::string& path : zn::production_paths(paths)) {
    const size_t slash = path.rfind('/');
    auto& files = by_dir[slash == std::string::npos ? std::string(".") : path.substr(0, slash)];
    if (files.size() < 40) files.push_back(path);
  }
  std::vector<zn::PagePlan> pages{plan("project", "architecture", "Architecture", "architecture overview"),
                                  plan("dependencies", "dependencies", "Dependencies", "dependencies packages"),
                                  plan("data", "data-model", "Data model", "type struct record value"),
                                  plan("errors", "errors", "Errors", "error failure exception")};
  for (const auto& [dir, files] : by_dir) pages.push_back(plan("module", "module-" + dir, dir, dir, files));

  std::map<std::string, double> best;
  size_t diagrams = 0;
  std::map<std::string, size_t> headings;
  for (int run = 0; run < runs; ++run) {
    std::map<std::string, double> took;
    graph.reset_caches();
    took["pagerank_s"] = bench::timed([&] { graph._file_pagerank(); }) / 1000.0;
    took["module_edges_s"] = bench::timed([&] { graph._module_edges(); }) / 1000.0;
    took["system_dataflow_s"] = bench::timed([&] { graph._system_dataflow(); }) / 1000.0;
    took["component_graph_s"] = bench::timed([&] { graph._component_graph(); }) / 1000.0;
    diagrams = 0;
    headings.clear();
    took["page_diagrams_s"] = bench::timed([&] {
                                for (const zn::PagePlan& page : pages) {
                                  for (const auto& [heading, text] : graph._build_diagrams(page)) {
                                    ++diagrams;
                                    ++headings[heading];
                                  }
                                }
                              }) /
                              1000.0;
    // The builders of the module pages on their own (not part of the total).
    std::map<std::string, double> parts;
    parts["part_module_diagram_s"] = bench::timed([&] {
                                       for (const zn::PagePlan& page : pages) {
                                         if (page.level == "module") graph._module_diagram(page);
                                       }
                                     }) /
                                     1000.0;
    parts["part_module_dataflow_s"] = bench::timed([&] {
                                        for (const zn::PagePlan& page : pages) {
                                          if (page.level == "module") graph._module_dataflow(page);
                                        }
                                      }) /
                                      1000.0;
    parts["part_class_diagram_s"] = bench::timed([&] {
                                      for (const zn::PagePlan& page : pages) {
                                        if (page.level == "module") graph._class_diagram(page);
                                      }
                                    }) /
                                    1000.0;
    double total = 0;
    for (const auto& [name, seconds] : took) total += seconds;
    took["total_s"] = total;
    took.insert(parts.begin(), parts.end());
    for (const auto& [name, seconds] : took) {
      best[name] = run == 0 ? seconds : std::min(best[name], seconds);
    }
  }

  const auto ranks = graph._file_pagerank();
  Json out = Json::object();
  out["corpus"] = repo_dir;
  out["files"] = ranks->size();
  out["module_edges"] = graph._module_edges()->size();
  out["pages"] = pages.size();
  out["diagrams"] = diagrams;
  out["diagrams_by_heading"] = headings;
  for (const auto& [name, seconds] : best) out[name] = std::round(seconds * 1000.0) / 1000.0;
  const std::vector<std::string> top = zn::files_by_rank(*ranks);
  out["top_files"] = std::vector<std::string>(top.begin(), top.begin() + std::min<size_t>(5, top.size()));
  out["cores"] = std::thread::hardware_concurrency();
  out["load"] = load_average();
  repo->close();
  std::cout << out.dump() << "\n";
  return 0;
}
