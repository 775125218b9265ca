// Navigation benchmark: runs a fixed mix of navigation queries against an
// index of a real corpus and prints, as its last line, one JSON object with
// p50/p99 milliseconds per query kind, the code search time over ripgrep's on
// the same queries and files (`rg_ratio`), and the number of cores.
//
//   nav_bench [--db PATH] [--workdir DIR] [--rounds N] REPO_DIR
//
// With --db the index at PATH is used as it is; code search then reads the
// files under that index's repository root (three levels above PATH), which
// should be REPO_DIR. Without it, REPO_DIR is copied into a work directory
// (a fresh temporary one unless --workdir names one; an index already built
// there is reused) and indexed there, so nothing is written into REPO_DIR.
//
// The index is built by the service's indexer (discovery, component
// detection, then each file on its own), so the queries run over the edges
// and components real indexing produces.
//
// Every timed call of a cached query (callers, hierarchy) runs on an emptied
// query cache, so the figures are those of the SQL work.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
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
#include "storage/repository/repository.hpp"

extern char** environ;

namespace fs = std::filesystem;
using zn::kit::Json;

namespace {

using bench::ms_since;
using bench::Samples;
using bench::timed;
using Clock = bench::Clock;

// ---- measurement ------------------------------------------------------------------------

// Runs ripgrep on the files, output discarded; milliseconds, or -1.
double run_rg(const std::vector<std::string>& files, const std::string& query, bool literal) {
  std::vector<std::string> args = {"rg", "--no-config", "--no-messages", "-c"};
  if (literal) args.push_back("-F");
  args.push_back("-e");
  args.push_back(query);
  args.push_back("--");
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto start = Clock::now();
  int rc = posix_spawnp(&pid, "rg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = ms_since(start);
  // 0: matches found, 1: none; anything else is a failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return ms;
}

std::vector<std::string> column_texts(zn::Database& db, const std::string& sql, const zn::Params& params = {}) {
  std::vector<std::string> out;
  for (const auto& row : db.fetchall(sql, params)) out.push_back(zn::as_text(row[0]));
  return out;
}
std::vector<int64_t> column_ints(zn::Database& db, const std::string& sql) {
  std::vector<int64_t> out;
  for (const auto& row : db.fetchall(sql)) out.push_back(zn::as_int(row[0]));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Navigation query benchmark"};
  std::string repo_dir;
  std::string db_arg;
  std::string workdir_arg;
  int rounds = 3;
  bool no_code_search = false;
  app.add_option("REPO_DIR", repo_dir, "Repository to index and search")->required();
  app.add_option("--db", db_arg, "Use this existing index (its root, three levels up, holds the files)");
  app.add_option("--workdir", workdir_arg, "Keep the copied repository and its index here (reused when present)");
  app.add_option("--rounds", rounds, "Rounds over the query mix");
  app.add_flag("--no-code-search", no_code_search, "Time the index queries only (no code search, no ripgrep)");
  CLI11_PARSE(app, argc, argv);

  // ---- the index ----
  bench::CorpusIndex corpus(repo_dir, db_arg, workdir_arg, "nav-bench");
  const fs::path& db_path = corpus.db_path();
  const fs::path root = corpus.root();
  auto repo = zn::create_repository(db_path);
  zn::Database& db = repo->db();
  auto stats = repo->get_stats();
  for (const auto& [name, n] : stats) std::cerr << name << "=" << n << " ";
  std::cerr << "\n";

  // ---- the query mix, chosen from the index ----
  const std::vector<std::string> prefixes = {"New%",     "Parse%",  "Read%",  "Write%", "Is%",
                                             "Marshal%", "Encode%", "Close%", "Set%",   "get%"};
  const std::vector<std::string> substrings = {"%Buffer%", "%Error%", "%Reader%", "%Token%",  "%Conn%",
                                               "%Time%",   "%Hash%",  "%Header%", "%Cipher%", "%Node%"};
  // Definitions: the ten names with the most definitions, and thirty drawn
  // at random.
  std::mt19937 rng(42);
  auto definition_names =
      column_texts(db, "SELECT name FROM symbols GROUP BY name ORDER BY COUNT(*) DESC, name LIMIT 10");
  auto every_name = column_texts(db, "SELECT DISTINCT name FROM symbols ORDER BY name");
  for (int i = 0; i < 30 && !every_name.empty(); ++i) {
    definition_names.push_back(every_name[std::uniform_int_distribution<size_t>(0, every_name.size() - 1)(rng)]);
  }
  std::vector<std::pair<std::string, std::string>> definitions;  // name, context file
  for (const auto& name : definition_names) {
    auto ctx = column_texts(db,
                            "SELECT f.path FROM symbols s JOIN files f ON s.file_id = f.id WHERE s.name = ? "
                            "ORDER BY f.path LIMIT 1",
                            {name});
    definitions.emplace_back(name, ctx.empty() ? "" : ctx.front());
  }
  // Callers and references: fifty targets drawn at random from the symbols
  // that are called; the hierarchy: forty types drawn from those with
  // inheritance edges (what it walks). The five busiest of each (the builtins of a Go index, with ten
  // thousand edges and more) are timed apart, as the worst case.
  auto sample = [&](const std::vector<int64_t>& from, size_t n) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < n && !from.empty(); ++i) {
      out.push_back(from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)]);
    }
    return out;
  };
  auto call_targets =
      sample(column_ints(db, "SELECT DISTINCT target_id FROM edges WHERE kind = 'call' ORDER BY target_id"), 50);
  auto busiest_targets = column_ints(db,
                                     "SELECT target_id FROM edges WHERE kind = 'call' GROUP BY target_id "
                                     "ORDER BY COUNT(*) DESC, target_id LIMIT 5");
  auto fqns_of = [&](const std::vector<int64_t>& ids) {
    std::vector<std::string> out;
    for (int64_t id : ids) {
      if (auto s = repo->get_symbol_by_id(id)) out.push_back(s->fqn());
    }
    return out;
  };
  auto reference_fqns = fqns_of(call_targets);
  auto hierarchy_fqns = fqns_of(sample(
      column_ints(
          db,
          "SELECT DISTINCT s.id FROM edges e JOIN symbols s ON s.id IN (e.source_id, e.target_id) "
          "WHERE e.kind IN ('extends', 'implements') AND s.kind IN ('class', 'interface', 'type') ORDER BY s.id"),
      40));
  auto busiest_types = column_texts(db,
                                    "SELECT s.fqn FROM edges e JOIN symbols s ON s.id IN (e.source_id, e.target_id) "
                                    "WHERE e.kind IN ('extends', 'implements') "
                                    "GROUP BY s.id ORDER BY COUNT(*) DESC, s.id LIMIT 5");
  const std::vector<std::string> globs = {"**/*_test.go",  "net/**/*.go",          "crypto/**/*.go", "**/doc.go",
                                          "**/testdata/*", "encoding/*/[a-m]*.go", "**/?_*.go",      "os/*.go"};
  const std::vector<std::string> literals = {"ParseInt", "func (b *Buffer)", "errors.New(", "sync.Mutex", "TODO"};
  const std::vector<std::string> regexes = {"func \\w+Error\\(", "^import \\(", "make\\(\\[\\]byte, \\d+\\)",
                                            "return nil, err$", "0x[0-9a-f]{8}"};

  // The first pattern search after any write reads the symbol catalogue
  // afresh; time that once, then warm up (the first round is not counted).
  db.execute("UPDATE symbols SET name = name WHERE id = (SELECT MIN(id) FROM symbols)");
  std::cerr << fmt::format("pattern search after a write (catalogue read): {:.1f} ms\n",
                           timed([&] { repo->search_symbols({.query = {"New%"}}); }));

  std::map<std::string, Samples> samples;
  for (int round = -1; round < rounds; ++round) {
    if (round == 0) samples.clear();
    for (const auto& p : prefixes)
      samples["symbol_search_prefix"].add(timed([&] { repo->search_symbols({.query = {p}}); }));
    for (const auto& p : substrings)
      samples["symbol_search_substring"].add(timed([&] { repo->search_symbols({.query = {p}}); }));
    for (const auto& [name, ctx] : definitions) {
      samples["definition"].add(timed([&] { repo->find_definition(name, ctx); }));
    }
    for (int64_t id : call_targets) {
      samples["callers_depth1"].add(timed([&] { repo->get_callers({.symbol_id = id, .depth = 1}); }));
      repo->clear_query_cache();
      samples["callers_depth3"].add(timed([&] { repo->get_callers({.symbol_id = id, .depth = 3}); }));
    }
    for (const auto& fqn : reference_fqns) samples["references"].add(timed([&] { repo->get_references(fqn, 50); }));
    for (const auto& fqn : hierarchy_fqns) {
      repo->clear_query_cache();
      samples["hierarchy"].add(timed([&] { repo->get_type_hierarchy({.fqn = fqn}); }));
    }
    for (const auto& g : globs) {
      samples["file_listing_glob"].add(timed([&] { repo->list_indexed_files({.pattern = g}); }));
    }
  }

  // ---- the worst case: the busiest symbols ----
  // Timed apart, every round (the first one a warm-up), under their own
  // names: their figures are the ones the p99 of a random mix hides.
  const auto busiest_reference_fqns = fqns_of(busiest_targets);
  for (int round = -1; round < rounds; ++round) {
    if (round == 0) {
      for (const char* kind :
           {"busiest_callers_depth1", "busiest_callers_depth3", "busiest_references", "busiest_hierarchy"}) {
        samples.erase(kind);
      }
    }
    for (int64_t id : busiest_targets) {
      samples["busiest_callers_depth1"].add(timed([&] { repo->get_callers({.symbol_id = id, .depth = 1}); }));
      repo->clear_query_cache();
      samples["busiest_callers_depth3"].add(timed([&] { repo->get_callers({.symbol_id = id, .depth = 3}); }));
    }
    for (const auto& fqn : busiest_reference_fqns) {
      samples["busiest_references"].add(timed([&] { repo->get_references(fqn, 50); }));
    }
    for (const auto& fqn : busiest_types) {
      repo->clear_query_cache();
      samples["busiest_hierarchy"].add(timed([&] { repo->get_type_hierarchy({.fqn = fqn}); }));
    }
  }
  std::cerr << fmt::format(
      "busiest symbols (max ms): callers depth 1 {:.1f}, depth 3 {:.1f}, references {:.1f}, hierarchy {:.1f}\n",
      samples["busiest_callers_depth1"].pct(100), samples["busiest_callers_depth3"].pct(100),
      samples["busiest_references"].pct(100), samples["busiest_hierarchy"].pct(100));

  // ---- code search against ripgrep on the same files ----
  std::vector<std::string> files;
  for (const auto& path : column_texts(db, "SELECT path FROM files ORDER BY path")) {
    files.push_back((root / path).string());
  }
  double ours_literal = 0, rg_literal = 0, ours_regex = 0, rg_regex = 0;
  bool rg_ok = true;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const int search_rounds = std::max(3, rounds);
  if (!no_code_search) {
    repo->search_code({.query = literals.front()});  // warm-up, not counted
    run_rg(files, literals.front(), true);
  }
  for (int mode = 0; mode < (no_code_search ? 0 : 2); ++mode) {
    const bool regex = mode == 1;
    for (const auto& q : regex ? regexes : literals) {
      std::vector<double> ours, theirs;
      for (int r = 0; r < search_rounds; ++r) {
        double t = timed([&] { repo->search_code({.query = q, .is_regex = regex}); });
        ours.push_back(t);
        samples[regex ? "code_search_regex" : "code_search_literal"].add(t);
        double rg = run_rg(files, q, !regex);
        if (rg < 0) rg_ok = false;
        theirs.push_back(rg);
      }
      auto result = repo->search_code({.query = q, .is_regex = regex});
      std::cerr << fmt::format("{} {:<28} matches={:<6} ours={:7.1f} ms  rg={:7.1f} ms\n",
                               regex ? "regex  " : "literal", q, result.value("total_count", 0), median(ours),
                               median(theirs));
      (regex ? ours_regex : ours_literal) += median(ours);
      (regex ? rg_regex : rg_literal) += median(theirs);
    }
  }

  Json out = Json::object();
  for (const auto& [kind, s] : samples) {
    Json entry = Json::object();
    entry["p50_ms"] = std::round(s.pct(50) * 1000) / 1000;
    entry["p99_ms"] = std::round(s.pct(99) * 1000) / 1000;
    out[kind] = entry;
    std::cerr << fmt::format("{:<26} n={:<4} p50={:8.3f} ms  p99={:8.3f} ms\n", kind, s.ms.size(), s.pct(50),
                             s.pct(99));
  }
  if (rg_ok && rg_literal > 0 && rg_regex > 0) {
    // Over the literal and the regex queries together; each kind alone on
    // the error stream.
    out["rg_ratio"] = std::round((ours_literal + ours_regex) / (rg_literal + rg_regex) * 1000) / 1000;
    std::cerr << fmt::format("rg ratio: literal {:.3f}, regex {:.3f}\n", ours_literal / rg_literal,
                             ours_regex / rg_regex);
  } else {
    out["rg_ratio"] = nullptr;  // ripgrep missing or failing
  }
  out["cores"] = std::thread::hardware_concurrency();
  repo->close();
  std::cout << zn::kit::json_dumps(out) << std::endl;
  return 0;
}
