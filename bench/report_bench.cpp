// report_bench: measures the repository report over a real index.
//
//   report_bench [--db PATH] [--runs N] REPO_DIR
//
// Indexes REPO_DIR (a full pass, report refresh off, error log in a
// temporary folder: nothing is written into REPO_DIR), or reuses the index
// at --db when it already holds files. Then times, best of N runs, each
// query of the report, the graph document, the REPORT.md text, and one whole
// generation (graph.json and REPORT.md published into a temporary folder).
// Prints one JSON object on one line with the machine's core count and load.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "kit/json.hpp"
#include "runtime/async.hpp"
#include "storage/repository/repository.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/reportwright/detail.hpp"
#include "workers/reportwright/reportwright.hpp"

namespace fs = std::filesystem;
using namespace zn;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double round3(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

double load_1m() {
  std::ifstream in("/proc/loadavg");
  double value = 0;
  in >> value;
  return value;
}

// Best wall time of `runs` calls.
double best_of(int runs, const std::function<void()>& body) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double t = now();
    body();
    best = std::min(best, now() - t);
  }
  return round3(best);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Measures the repository report (REPORT.md and graph.json) over an index of a repository"};
  std::string db_option;
  std::string repo_dir;
  int runs = 3;
  app.add_option("--db", db_option, "Index database to use (built when it holds no files); default: temporary");
  app.add_option("--runs", runs, "Runs per measurement (the best is shown)")->check(CLI::PositiveNumber);
  app.add_option("REPO_DIR", repo_dir, "Repository to index")->required();
  CLI11_PARSE(app, argc, argv);

  std::error_code ec;
  const fs::path root = fs::canonical(repo_dir, ec);
  if (ec || !fs::is_directory(root)) {
    std::cerr << "report_bench: not a directory: " << repo_dir << "\n";
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "report_bench.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "report_bench: cannot create a temporary directory\n";
    return 1;
  }
  const fs::path temp_dir = pattern;
  const fs::path db_path = db_option.empty() ? temp_dir / "index.db" : fs::path(db_option);
  const fs::path out_root = temp_dir / "out";  // where the timed generations publish

  kit::Json out = kit::Json::object();
  out["corpus"] = root.string();
  {
    auto repository = create_repository(db_path);
    Database& db = repository->db();
    if (db._count("SELECT COUNT(*) FROM files") == 0) {
      rt::Loop loop;
      IndexerOptions options;
      options.error_log_path = temp_dir / "errors.jsonl";
      options.refresh_report = false;
      Indexer indexer(*repository, root, std::move(options));
      const double t = now();
      loop.run_until_complete(indexer.full_index());
      out["index_s"] = round3(now() - t);
    }
    out["files"] = db._count("SELECT COUNT(*) FROM files");
    out["symbols"] = db._count("SELECT COUNT(*) FROM symbols");
    out["edges"] = db._count("SELECT COUNT(*) FROM edges");

    using namespace reportwright_detail;
    Repository& repo = *repository;
    kit::Json queries = kit::Json::object();
    queries["provenance_s"] = best_of(runs, [&] { _edge_provenance(repo); });
    queries["production_files_s"] = best_of(runs, [&] { _production_file_count(repo); });
    queries["components_s"] = best_of(runs, [&] { repo.get_all_components(true); });
    queries["directory_map_s"] = best_of(runs, [&] { _directory_map(repo, _MAX_COMPONENTS); });
    queries["component_dependencies_s"] = best_of(runs, [&] {
      repo.get_component_dependencies(
          {.limit = 21, .exclude_layers = {"test"}, .exclude_test_files = true, .distinct_sources = true});
    });
    queries["entry_points_s"] = best_of(runs, [&] { _entry_points(repo, _MAX_SYMBOLS); });
    queries["fan_in_s"] = best_of(runs, [&] { _top_symbols(repo, "in", _MAX_SYMBOLS); });
    queries["fan_out_s"] = best_of(runs, [&] { _top_symbols(repo, "out", _MAX_SYMBOLS); });
    queries["tests_overview_s"] = best_of(runs, [&] { _tests_overview(repo); });
    queries["file_edges_s"] = best_of(runs, [&] { file_dependency_edges(repo); });
    out["queries"] = std::move(queries);

    size_t graph_bytes = 0;
    size_t report_bytes = 0;
    out["graph_s"] = best_of(runs, [&] { graph_bytes = serialize_graph(generate_graph(repo, root)).size(); });
    out["report_s"] = best_of(runs, [&] { report_bytes = generate_report(repo, root).size(); });
    out["generation_s"] = best_of(runs, [&] { _write_report_once(repo, out_root); });
    out["graph_bytes"] = graph_bytes;
    out["report_bytes"] = report_bytes;
    repository->close();
  }
  out["cores"] = std::thread::hardware_concurrency();
  out["load_1m"] = load_1m();
  fs::remove_all(temp_dir, ec);
  std::cout << kit::json_dumps_compact(out) << std::endl;
  return 0;
}
