// Wiki graph benchmark: the file PageRank, the subsystem edges and every
// deterministic diagram of a wiki over an index of a real corpus, without a
// chat model. Prints, as its last line, one JSON object with the best wall
// time of each step, the page and diagram counts, the core count and the load.
//
//   wiki_graph_bench [--db PATH] [--workdir DIR] [--runs N] [--fresh]
//                    [--drop-statistics] [REPO_DIR]
//
// REPO_DIR defaults to Go's standard library (/usr/share/go-1.19/src). With
// --db the index at PATH is used as it is; otherwise REPO_DIR is copied into a
// work directory and indexed there (nothing is written into REPO_DIR).
// --fresh indexes the copy anew with the worker's full pass and no idle
// optimisation, so the first run times the wiki a user gets straight after
// the first index; --drop-statistics removes the planner statistics first
// (the plans an index without them gets). `planner_statistics` in the JSON
// says whether the timed index had them.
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "corpus_index.hpp"
#include "kit/json.hpp"
#include "loadavg.hpp"
#include "runtime/pool.hpp"
#include "storage/database/plannerstats.hpp"
#include "storage/repository/repository.hpp"
#include "utils/pathsieve.hpp"
#include "workers/wikiwright/graph.hpp"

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
  bool fresh = false;
  bool drop_statistics = false;
  app.add_flag("--fresh", fresh, "Index a fresh copy with the full pass alone (no idle optimisation) first");
  app.add_flag("--drop-statistics", drop_statistics, "Remove the index's planner statistics before timing");
  CLI11_PARSE(app, argc, argv);
  if (db_arg.empty() && !fs::is_directory(repo_dir)) {
    std::cerr << "wiki_graph_bench: not a directory: " << repo_dir << "\n";
    return 2;
  }

  std::optional<bench::CorpusIndex> corpus;
  fs::path fresh_dir;
  fs::path db_path;
  fs::path root;
  double index_s = 0;
  if (fresh) {
    // A fresh copy each time; with --workdir it is kept there afterwards.
    fs::path work;
    if (workdir_arg.empty()) {
      std::string templ = (fs::temp_directory_path() / "wiki-graph-bench-fresh-XXXXXX").string();
      if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot create a work directory");
      work = fresh_dir = templ;
    } else {
      work = fs::absolute(workdir_arg);
    }
    root = work / "repo";
    fs::remove_all(root);
    fs::create_directories(root);
    bench::copy_corpus(repo_dir, root);
    db_path = root / "memory" / "codebase-index" / "index.db";
    auto repo = zn::create_repository(db_path);
    zn::Indexer indexer(*repo, root);
    zn::rt::Loop loop;
    index_s = bench::timed([&] { loop.run_until_complete(indexer.full_index(std::nullopt, true)); }) / 1000.0;
    repo->close();
  } else {
    corpus.emplace(repo_dir, db_arg, workdir_arg, "wiki-graph-bench");
    db_path = corpus->db_path();
    root = corpus->root();
  }
  auto repo = zn::create_repository(db_path);
  if (drop_statistics) repo->db().execute("DROP TABLE IF EXISTS sqlite_stat1");
  const bool planner_statistics = zn::has_planner_statistics(repo->db());
  zn::WikiGraph graph(*repo, root);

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
  std::map<std::string, double> first;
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
    if (run == 0) first = took;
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
  out["planner_statistics"] = planner_statistics;
  if (fresh) out["index_s"] = std::round(index_s * 1000.0) / 1000.0;
  // The first run is the one a wiki build straight after the index meets.
  out["first_total_s"] = std::round(first["total_s"] * 1000.0) / 1000.0;
  out["cores"] = std::thread::hardware_concurrency();
  out["usable_cores"] = zn::rt::usable_cpus();
  out["load"] = load_average();
  repo->close();
  if (!fresh_dir.empty()) {
    std::error_code ec;
    fs::remove_all(fresh_dir, ec);
  }
  std::cout << out.dump() << "\n";
  return 0;
}
