// Analysis benchmark: runs the code-graph analyses against an index of a real
// corpus and prints, as its last line, one JSON object with p50/p99
// milliseconds per analysis, the busiest symbols and files timed apart, the
// number of cores and the load average when it ran.
//
//   analysis_bench [--db PATH] [--workdir DIR] [--rounds N] REPO_DIR
//
// With --db the index at PATH is used as it is. Without it, REPO_DIR is copied
// into a work directory (a fresh temporary one unless --workdir names one; an
// index already built there is reused) and indexed there by the service's
// indexer. Hotspots read git history: when REPO_DIR is no git repository a
// throwaway history of the copy is made first (one commit per top directory),
// so the churn step has real work.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "corpus_index.hpp"
#include "kit/json.hpp"
#include "storage/repository.hpp"
#include "utils/gitkit.hpp"

namespace fs = std::filesystem;
using zn::kit::Json;

namespace {

using bench::Samples;
using bench::timed;

std::vector<std::string> column_texts(zn::Database& db, const std::string& sql) {
  std::vector<std::string> out;
  for (const auto& row : db.fetchall(sql)) out.push_back(zn::as_text(row[0]));
  return out;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A small git history in `root` when it has none: one commit per top-level
// directory, so hotspots have churn to read.
void ensure_history(const fs::path& root) {
  if (zn::run_git_command(root, {"rev-parse", "--git-dir"}).returncode == 0) return;
  zn::run_git_command(root, {"init", "-q"});
  zn::run_git_command(root, {"config", "user.email", "bench@example.invalid"});
  zn::run_git_command(root, {"config", "user.name", "bench"});
  zn::run_git_command(root, {"config", "commit.gpgsign", "false"});
  int n = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name == ".git" || name == "memory") continue;
    zn::run_git_command(root, {"add", "--", name}, 120);
    zn::run_git_command(root, {"commit", "-q", "-m", "add " + name}, 120);
    ++n;
  }
  std::cerr << fmt::format("made a history of {} commits\n", n);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Code-graph analysis benchmark"};
  std::string repo_dir;
  std::string db_arg;
  std::string workdir_arg;
  int rounds = 3;
  app.add_option("REPO_DIR", repo_dir, "Repository to index and analyse")->required();
  app.add_option("--db", db_arg, "Use this existing index (its root, three levels up, holds the files)");
  app.add_option("--workdir", workdir_arg, "Keep the copied repository and its index here (reused when present)");
  app.add_option("--rounds", rounds, "Rounds over the analysis mix");
  CLI11_PARSE(app, argc, argv);

  bench::CorpusIndex corpus(repo_dir, db_arg, workdir_arg, "analysis-bench");
  const fs::path root = corpus.root();
  auto repo = zn::create_repository(corpus.db_path());
  zn::Database& db = repo->db();
  for (const auto& [name, n] : repo->get_stats()) std::cerr << name << "=" << n << " ";
  std::cerr << "\n";
  ensure_history(root);

  std::mt19937 rng(42);
  auto sample = [&](const std::vector<std::string>& from, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n && !from.empty(); ++i) {
      out.push_back(from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)]);
    }
    return out;
  };
  const auto call_targets = sample(column_texts(db,
                                                "SELECT DISTINCT s.fqn FROM edges e JOIN symbols s ON s.id = "
                                                "e.target_id WHERE e.kind = 'call' ORDER BY s.fqn"),
                                   40);
  const auto busiest_targets = column_texts(db,
                                            "SELECT s.fqn FROM edges e JOIN symbols s ON s.id = e.target_id WHERE "
                                            "e.kind = 'call' GROUP BY e.target_id ORDER BY COUNT(*) DESC LIMIT 5");
  const auto functions =
      sample(column_texts(db, "SELECT fqn FROM symbols WHERE kind IN ('function', 'method') ORDER BY fqn"), 40);
  const auto busiest_kind = column_texts(
      db,
      "SELECT fqn FROM symbols WHERE kind = (SELECT kind FROM symbols GROUP BY kind ORDER BY COUNT(*) DESC "
      "LIMIT 1) ORDER BY id LIMIT 5");
  const auto source_files = sample(
      column_texts(db, "SELECT path FROM files WHERE path NOT LIKE '%\\_test.go' ESCAPE '\\' ORDER BY path"), 40);
  const auto test_files =
      sample(column_texts(db, "SELECT path FROM files WHERE path LIKE '%\\_test.go' ESCAPE '\\' ORDER BY path"), 40);
  // The files that the most edges reach, and the test files that reach most.
  const auto busiest_files = column_texts(db,
                                          "SELECT f.path FROM edges e JOIN symbols t ON t.id = e.target_id JOIN "
                                          "files f ON f.id = t.file_id WHERE e.kind IN ('import', 'call') GROUP BY "
                                          "f.id ORDER BY COUNT(*) DESC LIMIT 5");
  const auto busiest_tests = column_texts(db,
                                          "SELECT f.path FROM edges e JOIN symbols s ON s.id = e.source_id JOIN "
                                          "files f ON f.id = s.file_id WHERE f.path LIKE '%\\_test.go' ESCAPE '\\' "
                                          "GROUP BY f.id ORDER BY COUNT(*) DESC LIMIT 5");

  std::map<std::string, Samples> samples;
  for (int round = 0; round < rounds; ++round) {
    // Whole-repository analyses.
    samples["dead_code_page"].add(timed([&] { repo->get_dead_code({}); }));
    samples["cycles_component"].add(timed([&] { repo->find_circular_dependencies("component"); }));
    samples["cycles_file"].add(timed([&] { repo->find_circular_dependencies("file"); }));
    samples["component_dependencies"].add(timed([&] { repo->get_component_dependencies({}); }));
    samples["duplicates"].add(timed([&] { repo->find_duplicates({}); }));
    samples["hotspots"].add(timed([&] { repo->get_hotspots(root, {}); }));
    // Per-symbol and per-file analyses.
    for (const auto& fqn : call_targets) samples["impact"].add(timed([&] { repo->analyze_impact(fqn); }));
    for (const auto& fqn : functions) samples["similar"].add(timed([&] { repo->find_similar(fqn); }));
    for (const auto& path : source_files) {
      samples["tests_for"].add(timed([&] { repo->get_tests_for(path); }));
      samples["related_files"].add(timed([&] { repo->get_related_files(path); }));
    }
    for (const auto& path : test_files) samples["code_for_test"].add(timed([&] { repo->get_code_for_test(path); }));
    // The busiest symbols and files, apart.
    for (const auto& fqn : busiest_targets) {
      samples["busiest_impact"].add(timed([&] { repo->analyze_impact(fqn); }));
      samples["busiest_impact_depth1"].add(timed([&] { repo->analyze_impact(fqn, 1); }));
    }
    for (const auto& fqn : busiest_kind) samples["busiest_similar"].add(timed([&] { repo->find_similar(fqn); }));
    for (const auto& path : busiest_files) {
      samples["busiest_tests_for"].add(timed([&] { repo->get_tests_for(path); }));
      samples["busiest_tests_for_indirect"].add(timed([&] { repo->get_tests_for(path, true); }));
    }
    for (const auto& path : busiest_tests) {
      samples["busiest_code_for_test"].add(timed([&] { repo->get_code_for_test(path); }));
    }
  }
  for (const auto& fqn : busiest_targets) {
    auto impact = repo->analyze_impact(fqn);
    std::cerr << fmt::format("busiest {}: {} direct, {} transitive callers, {} files\n", fqn,
                             impact.direct_callers.size(), impact.transitive_callers.size(),
                             impact.affected_files.size());
  }

  Json out = Json::object();
  for (const auto& [name, s] : samples) {
    out[name] = Json{{"p50_ms", s.pct(50)}, {"p99_ms", s.pct(99)}, {"n", s.ms.size()}};
  }
  out["cores"] = std::thread::hardware_concurrency();
  out["loadavg"] = load_average();
  std::cout << zn::kit::json_dumps(out) << std::endl;
  return 0;
}
