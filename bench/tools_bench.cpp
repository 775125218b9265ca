// Tool handler benchmark: calls the navigation actions of the tools through
// the one dispatch entry, over an index of a real corpus, and prints as its
// last line one JSON object with p50/p99 milliseconds per tool action, the
// number of cores and the machine's load average.
//
//   tools_bench [--db PATH] [--workdir DIR] [--rounds N] REPO_DIR
//
// The index is found or built as nav_bench does (corpus_index.hpp). Query
// caches are emptied before every timed call, so the figures are those of
// the handlers' full work.
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "corpus_index.hpp"
#include "kit/json.hpp"
#include "kit/sqlvalue.hpp"
#include "storage/repository.hpp"
#include "toolbench.hpp"

namespace fs = std::filesystem;
using zn::kit::Json;

int main(int argc, char** argv) {
  CLI::App app{"tool handler benchmark"};
  std::string repo_dir, db_arg, workdir_arg;
  int rounds = 50;
  app.add_option("repo", repo_dir, "repository to index")->required();
  app.add_option("--db", db_arg, "use this index as it is");
  app.add_option("--workdir", workdir_arg, "work directory (index reused when present)");
  app.add_option("--rounds", rounds, "calls per action");
  CLI11_PARSE(app, argc, argv);

  bench::CorpusIndex corpus(repo_dir, db_arg, workdir_arg, "zn-tools-bench");
  auto repo = zn::create_repository(corpus.db_path());
  zn::ToolContext context{*repo, corpus.root()};

  // Samples of the corpus: symbols that others reference, types, files.
  std::vector<std::string> fqns, names, types, paths;
  for (const auto& row : repo->db().fetchall("SELECT s.fqn, s.name FROM symbols s JOIN edges e ON e.target_id = s.id "
                                             "GROUP BY s.id ORDER BY s.id LIMIT 400")) {
    fqns.push_back(zn::as_text(row[0]));
    names.push_back(zn::as_text(row[1]));
  }
  for (const auto& row :
       repo->db().fetchall("SELECT fqn FROM symbols WHERE kind IN ('class', 'interface') ORDER BY id LIMIT 200")) {
    types.push_back(zn::as_text(row[0]));
  }
  for (const auto& row : repo->db().fetchall("SELECT path FROM files ORDER BY id LIMIT 400")) {
    paths.push_back(zn::as_text(row[0]));
  }
  if (fqns.empty() || paths.empty()) {
    std::cerr << "the corpus has no referenced symbols\n";
    return 1;
  }
  std::mt19937 random(42);
  auto pick = [&random](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };

  using Maker = std::function<Json()>;
  const std::vector<std::tuple<std::string, std::string, Maker>> calls = {
      {"search", "symbols",
       [&] {
         return Json{{"action", "symbols"}, {"query", pick(names)}};
       }},
      {"search", "definition",
       [&] {
         return Json{{"action", "definition"}, {"query", pick(names)}};
       }},
      {"symbol", "detail",
       [&] {
         return Json{{"action", "detail"}, {"fqn", pick(fqns)}};
       }},
      {"symbol", "references",
       [&] {
         return Json{{"action", "references"}, {"fqn", pick(fqns)}};
       }},
      {"symbol", "callers",
       [&] {
         return Json{{"action", "callers"}, {"fqn", pick(fqns)}, {"depth", 2}};
       }},
      {"symbol", "hierarchy",
       [&] {
         return Json{{"action", "hierarchy"}, {"fqn", pick(types.empty() ? fqns : types)}};
       }},
      {"file", "symbols",
       [&] {
         return Json{{"action", "symbols"}, {"path", pick(paths)}};
       }},
      {"file", "imports",
       [&] {
         return Json{{"action", "imports"}, {"path", pick(paths)}};
       }},
      {"files", "",
       [&] {
         return Json{{"pattern", "**/" + fs::path(pick(paths)).filename().string()}};
       }},
      {"architecture", "components",
       [&] {
         return Json{{"action", "components"}};
       }},
      {"architecture", "dependencies",
       [&] {
         return Json{{"action", "dependencies"}};
       }},
      {"architecture", "endpoints",
       [&] {
         return Json{{"action", "endpoints"}};
       }},
      {"status", "check",
       [&] {
         return Json{{"action", "check"}};
       }},
      {"explore", "",
       [&] {
         return Json{{"query", pick(names) + " " + pick(names)}, {"depth", "deep"}};
       }},
      {"explore", "single",
       [&] {
         return Json{{"query", pick(names)}, {"depth", "deep"}};
       }},
      {"context", "trace",
       [&] {
         return Json{{"action", "trace"}, {"trace", pick(paths) + ":10\n" + pick(paths) + ":20"}};
       }},
  };

  Json out = Json::object();
  for (const auto& [tool, action, make] : calls) {
    bench::Samples samples;
    zn::dispatch_tool(context, tool, make());  // warm-up, not counted
    for (int r = 0; r < rounds; ++r) {
      const Json arguments = make();
      repo->clear_query_cache();
      samples.add(bench::timed([&] { zn::dispatch_tool(context, tool, arguments); }));
    }
    const std::string label = action.empty() ? tool : tool + "." + action;
    // "explore.single" names a one-keyword question; the tool has no action.
    out[label] = Json{{"p50_ms", std::round(samples.pct(50) * 1000) / 1000},
                      {"p99_ms", std::round(samples.pct(99) * 1000) / 1000}};
    std::cerr << fmt::format("{:<26} n={:<4} p50={:8.3f} ms  p99={:8.3f} ms\n", label, samples.ms.size(),
                             samples.pct(50), samples.pct(99));
  }
  double load[1] = {0};
  out["cores"] = std::thread::hardware_concurrency();
  out["load_1m"] = ::getloadavg(load, 1) == 1 ? std::round(load[0] * 100) / 100 : -1.0;
  repo->close();
  std::cout << zn::kit::json_dumps(out) << std::endl;
  return 0;
}
