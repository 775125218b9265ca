// Tool handler benchmark: calls the actions of the tools through the one
// dispatch entry, over an index of a real corpus, and prints as its last line
// one JSON object with p50/p99 milliseconds per tool action, the number of
// cores and the machine's load average. Semantic search runs over TF-IDF
// vectors of every symbol (stored first, not timed), its timing includes
// embedding the query; the git-backed actions (changes, diff, delta pack,
// recommended tests) run only when the corpus is a git working tree.
//
//   tools_bench [--db PATH] [--workdir DIR] [--rounds N] [--calls] [--dump FILE] [--task TEXT]... REPO_DIR
//
// --calls prints every timed call's milliseconds and arguments (to find the
// slow inputs); --dump writes one line per timed call, its label, arguments
// and result, to compare two builds' answers; --task replaces the random
// task of context.task (given several times, they are used in turn).
//
// The index is found or built as nav_bench does (corpus_index.hpp). Query
// caches are emptied before every timed call, so the figures are those of
// the handlers' full work.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "corpus_index.hpp"
#include "engines/embedding/embedding.hpp"
#include "kit/json.hpp"
#include "kit/sqlvalue.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/toolbench.hpp"
#include "workers/contextforge/contextforge.hpp"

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
  std::vector<std::string> only;
  app.add_option("--only", only, "time only these labels (tool or tool.action, as printed)");
  std::vector<std::string> fixed_tasks;
  app.add_option("--task", fixed_tasks, "tasks of context.task, used in turn (default: two random names)");
  bool print_calls = false;
  app.add_flag("--calls", print_calls, "print each timed call's milliseconds and arguments");
  std::string dump_path;
  app.add_option("--dump", dump_path, "write each timed call's label, arguments and result to this file");
  CLI11_PARSE(app, argc, argv);
  std::ofstream dump;
  if (!dump_path.empty()) dump.open(dump_path);

  bench::CorpusIndex corpus(repo_dir, db_arg, workdir_arg, "zn-tools-bench");
  auto repo = zn::create_repository(corpus.db_path());
  zn::ToolContext context{*repo, corpus.root()};
  zn::ContextBuilder contextforge(*repo);
  context.contextforge = &contextforge;
  zn::EmbeddingEngine engine(std::make_shared<zn::TFIDFEmbeddingBackend>());
  context.embedding_engine = &engine;
  {
    const auto started = std::chrono::steady_clock::now();
    int64_t embedded = 0;
    // One transaction for the whole load: a commit per vector would dominate.
    zn::Transaction tx = repo->db().transaction();
    for (auto batch = repo->get_symbols_without_embedding("tfidf", 5000); !batch.empty();
         batch = repo->get_symbols_without_embedding("tfidf", 5000)) {
      for (const zn::Symbol& symbol : batch) {
        std::string text = symbol.name();
        if (symbol.signature()) text += "\n" + *symbol.signature();
        if (symbol.docstring()) text += "\n" + *symbol.docstring();
        repo->store_symbol_embedding(*symbol.id(), engine.embed_single(text), "tfidf");
        ++embedded;
      }
    }
    tx.commit();
    std::cerr << fmt::format("{} symbols embedded (tfidf) in {:.1f} s\n", embedded,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  const bool git_tree = fs::exists(corpus.root() / ".git");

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
  std::vector<std::string> tests;
  for (const auto& row :
       repo->db().fetchall("SELECT path FROM files WHERE zelto_is_test_path(path) ORDER BY id LIMIT 200")) {
    tests.push_back(zn::as_text(row[0]));
  }
  if (tests.empty()) tests = paths;
  if (fqns.empty() || paths.empty()) {
    std::cerr << "the corpus has no referenced symbols\n";
    return 1;
  }
  // A served index has read what the busy walks and pattern search work from
  // when it became ready (the worker and the server do so off their loops):
  // so does the bench, before any call is timed.
  repo->prewarm_navigation();
  std::mt19937 random(42);
  auto pick = [&random](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };

  size_t task_turn = 0;
  using Maker = std::function<Json()>;
  std::vector<std::tuple<std::string, std::string, Maker>> calls = {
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
      {"search", "semantic",
       [&] {
         return Json{{"action", "semantic"}, {"query", pick(names) + " " + pick(names)}};
       }},
      {"symbol", "similar",
       [&] {
         return Json{{"action", "similar"}, {"fqn", pick(fqns)}};
       }},
      {"file", "related",
       [&] {
         return Json{{"action", "related"}, {"path", pick(paths)}};
       }},
      {"quality", "dead_code",
       [&] {
         return Json{{"action", "dead_code"}};
       }},
      {"quality", "duplicates",
       [&] {
         return Json{{"action", "duplicates"}};
       }},
      {"quality", "circular_deps",
       [&] {
         return Json{{"action", "circular_deps"}};
       }},
      {"quality", "circular_deps_files",
       [&] {
         return Json{{"action", "circular_deps"}, {"level", "file"}};
       }},
      {"quality", "impact",
       [&] {
         return Json{{"action", "impact"}, {"fqn", pick(fqns)}};
       }},
      {"context", "task",
       [&] {
         if (!fixed_tasks.empty())
           return Json{{"action", "task"}, {"task", fixed_tasks[task_turn++ % fixed_tasks.size()]}};
         return Json{{"action", "task"}, {"task", "change " + pick(names) + " and " + pick(names)}};
       }},
      {"tests", "for_file",
       [&] {
         return Json{{"action", "for_file"}, {"path", pick(paths)}, {"include_indirect", true}};
       }},
      {"tests", "code_for_test",
       [&] {
         return Json{{"action", "code_for_test"}, {"path", pick(tests)}};
       }},
      {"tests", "recommended_files",
       [&] {
         return Json{{"action", "recommended"}, {"changed_files", Json::array({pick(paths), pick(paths)})}};
       }},
  };
  if (git_tree) {
    calls.emplace_back("git", "changes", [] { return Json{{"action", "changes"}, {"since", "30d"}}; });
    calls.emplace_back("git", "diff", [] { return Json{{"action", "diff"}, {"base_branch", "HEAD~5"}}; });
    calls.emplace_back("context", "delta", [] { return Json{{"action", "delta"}, {"base_branch", "HEAD~5"}}; });
    calls.emplace_back("tests", "recommended", [] { return Json{{"action", "recommended"}}; });
  }

  Json out = Json::object();
  for (const auto& [tool, action, make] : calls) {
    const std::string label = action.empty() ? tool : tool + "." + action;
    if (!only.empty() && std::find(only.begin(), only.end(), label) == only.end()) continue;
    bench::Samples samples;
    // As the worker does: the query of a semantic search is embedded before
    // dispatch (a no-op for every other call), and timed with it.
    Json result;
    auto run = [&, &tool = tool](const Json& arguments) {
      context.query_embedding.reset();
      zn::_embed_semantic_query(context, tool, arguments);
      result = zn::dispatch_tool(context, tool, arguments);
    };
    run(make());  // warm-up, not counted
    for (int r = 0; r < rounds; ++r) {
      const Json arguments = make();
      repo->clear_query_cache();
      samples.add(bench::timed([&] { run(arguments); }));
      if (print_calls) {
        std::cerr << fmt::format("{:<26} {:9.3f} ms  {}\n", label, samples.ms.back(), zn::kit::json_dumps(arguments));
      }
      if (dump.is_open()) {
        dump << zn::kit::json_dumps(Json{{"label", label}, {"arguments", arguments}, {"result", result}}) << "\n";
      }
    }
    // "explore.single" names a one-keyword question, "quality.circular_deps_files"
    // the file level, "tests.recommended_files" an explicit change set: labels
    // of the bench, not actions.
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
