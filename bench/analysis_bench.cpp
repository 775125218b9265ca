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
#include <ctime>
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
#include "loadavg.hpp"
#include "storage/repository/repository.hpp"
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

// CPU time of the calling thread, in milliseconds: on a loaded machine the
// wall clock also counts the time the thread waited for a core.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A small git history in `root` when it has none: one commit per top-level
// directory, so hotspots have churn to read.
void ensure_history(const fs::path& root) {
  if (zn::run_git_command(root, {"rev-parse", "--git-dir"}).returncode == 0) return;
  zn::run_git_command(root, {"init", "-q"});
  zn::run_git_command(root, {"config", "user.email", "bench@example.invalid"});
  zn::run_git_command(root, {"config", "user.name", "bench"});
  zn::run_git_command(root, {"config", "commit.gpgsign", "false"});
  // No detached `gc --auto` packing beside the timed analyses.
  zn::run_git_command(root, {"config", "gc.auto", "0"});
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
  std::vector<std::string> only;
  std::string dump_path;
  app.add_option("REPO_DIR", repo_dir, "Repository to index and analyse")->required();
  app.add_option("--db", db_arg, "Use this existing index (its root, three levels up, holds the files)");
  app.add_option("--workdir", workdir_arg, "Keep the copied repository and its index here (reused when present)");
  app.add_option("--rounds", rounds, "Rounds over the analysis mix");
  app.add_option("--only", only, "Time only the analyses of these names (prefixes), e.g. busiest_impact,hotspots")
      ->delimiter(',');
  app.add_option("--dump", dump_path,
                 "Write the full result of every per-symbol and per-file call here, one JSON line each, so two "
                 "builds can be compared for identical output");
  bool no_prewarm = false;
  app.add_flag("--no-prewarm", no_prewarm,
               "Leave the in-memory state of the busy walks to the first call that needs it");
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

  // Samples of the analyses asked for; the others are not run at all, so a
  // profile of one analysis is not diluted by the rest.
  std::map<std::string, Samples> samples;
  const auto wanted = [&](const std::string& name) {
    if (only.empty()) return true;
    return std::any_of(only.begin(), only.end(), [&](const std::string& o) { return name.rfind(o, 0) == 0; });
  };
  std::map<std::string, Samples> cpu_samples;
  const auto run = [&](const std::string& name, auto&& f) {
    if (!wanted(name)) return;
    const double cpu_start = thread_cpu_ms();
    samples[name].add(timed(f));
    cpu_samples[name].add(thread_cpu_ms() - cpu_start);
  };
  // A served index reads what its busy walks keep in memory when it becomes
  // ready, off its event loop; so does the bench, timed apart.
  const double prewarm_ms = no_prewarm ? 0.0 : timed([&] { repo->prewarm_analyses(); });
  for (int round = 0; round < rounds; ++round) {
    // Whole-repository analyses.
    run("dead_code_page", [&] { repo->get_dead_code({}); });
    run("cycles_component", [&] { repo->find_circular_dependencies("component"); });
    run("cycles_file", [&] { repo->find_circular_dependencies("file"); });
    run("component_dependencies", [&] { repo->get_component_dependencies({}); });
    run("duplicates", [&] { repo->find_duplicates({}); });
    run("hotspots", [&] { repo->get_hotspots(root, {}); });
    // The git log that hotspots reads, alone: the floor under the figure above.
    run("hotspots_git_log", [&] { zn::get_file_change_counts(root, "30d", std::nullopt); });
    // Per-symbol and per-file analyses.
    for (const auto& fqn : call_targets) run("impact", [&] { repo->analyze_impact(fqn); });
    for (const auto& fqn : functions) run("similar", [&] { repo->find_similar(fqn); });
    for (const auto& path : source_files) {
      run("tests_for", [&] { repo->get_tests_for(path); });
      run("related_files", [&] { repo->get_related_files(path); });
    }
    for (const auto& path : test_files) run("code_for_test", [&] { repo->get_code_for_test(path); });
    // The busiest symbols and files, apart.
    for (const auto& fqn : busiest_targets) {
      run("busiest_impact", [&] { repo->analyze_impact(fqn); });
      run("busiest_impact_depth1", [&] { repo->analyze_impact(fqn, 1); });
    }
    for (const auto& fqn : busiest_kind) run("busiest_similar", [&] { repo->find_similar(fqn); });
    for (const auto& path : busiest_files) {
      run("busiest_tests_for", [&] { repo->get_tests_for(path); });
      run("busiest_tests_for_indirect", [&] { repo->get_tests_for(path, true); });
    }
    for (const auto& path : busiest_tests) {
      run("busiest_code_for_test", [&] { repo->get_code_for_test(path); });
    }
  }
  for (const auto& fqn : busiest_targets) {
    if (!wanted("busiest_impact")) break;
    zn::ImpactAnalysis impact;
    Samples each;
    for (int round = 0; round < std::max(rounds, 1); ++round) {
      each.add(timed([&] { impact = repo->analyze_impact(fqn); }));
    }
    std::cerr << fmt::format("busiest {}: {} direct, {} transitive callers, {} files; min {:.1f} ms, p50 {:.1f} ms\n",
                             fqn, impact.direct_callers.size(), impact.transitive_callers.size(),
                             impact.affected_files.size(), *std::min_element(each.ms.begin(), each.ms.end()),
                             each.pct(50));
  }

  if (!dump_path.empty()) {
    // Every sampled and busiest input once, in a fixed order, whole results.
    std::ofstream dump(dump_path);
    const auto line = [&](const std::string& what, const std::string& arg, const Json& result) {
      dump << zn::kit::json_dumps(Json{{"call", what}, {"arg", arg}, {"result", result}}) << "\n";
    };
    const auto impact_json = [](const zn::ImpactAnalysis& a) {
      return Json{{"fqn", a.fqn},
                  {"direct_callers", a.direct_callers},
                  {"transitive_callers", a.transitive_callers},
                  {"affected_files", a.affected_files},
                  {"affected_components", a.affected_components},
                  {"affected_tests", a.affected_tests},
                  {"impact_score", a.impact_score},
                  {"depth", a.depth}};
    };
    std::vector<std::string> targets = call_targets;
    targets.insert(targets.end(), busiest_targets.begin(), busiest_targets.end());
    for (const auto& fqn : targets) {
      for (int64_t depth : {1, 3, 5}) {
        line("impact/" + std::to_string(depth), fqn, impact_json(repo->analyze_impact(fqn, depth, true)));
      }
    }
    std::vector<std::string> files = source_files;
    files.insert(files.end(), busiest_files.begin(), busiest_files.end());
    files.insert(files.end(), test_files.begin(), test_files.end());
    for (const auto& path : files) {
      line("tests_for", path, repo->get_tests_for(path));
      line("tests_for_indirect", path, repo->get_tests_for(path, true));
    }
    std::vector<std::string> tests = test_files;
    tests.insert(tests.end(), busiest_tests.begin(), busiest_tests.end());
    for (const auto& path : tests) line("code_for_test", path, repo->get_code_for_test(path));
    for (const char* group : {"file", "component"}) {
      zn::HotspotQuery q;
      q.group_by = group;
      q.limit = 100000;
      line("hotspots", group, repo->get_hotspots(root, q));
    }
  }

  Json out = Json::object();
  for (const auto& [name, s] : samples) {
    const Samples& cpu = cpu_samples[name];
    out[name] = Json{{"min_ms", s.ms.empty() ? 0.0 : *std::min_element(s.ms.begin(), s.ms.end())},
                     {"p50_ms", s.pct(50)},
                     {"p99_ms", s.pct(99)},
                     {"cpu_p50_ms", cpu.pct(50)},
                     {"cpu_p99_ms", cpu.pct(99)},
                     {"n", s.ms.size()}};
  }
  out["prewarm_ms"] = prewarm_ms;
  out["cores"] = std::thread::hardware_concurrency();
  out["loadavg"] = load_average();
  std::cout << zn::kit::json_dumps(out) << std::endl;
  return 0;
}
