// Analyses over the edge graph of the index: component and file
// dependencies, dependency cycles (iterative Tarjan), the impact of changing
// a symbol, the tests of a file and the code a test exercises.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "kit/repr.hpp"
#include "models/edge.hpp"
#include "storage/repository/analyses_edgegraph.hpp"
#include "storage/repository/analyses_testuses.hpp"
#include "storage/repository/detail.hpp"
#include "storage/repository/repository.hpp"
#include "utils/langsieve.hpp"
#include "utils/pathsieve.hpp"

namespace zn {

using repository_detail::append_languages;
using repository_detail::first_count;
using repository_detail::for_each_chunk;
using repository_detail::placeholders;
using repository_detail::read_beside;

namespace {

constexpr int64_t MAX_IMPACT_DEPTH = 5;
constexpr size_t MAX_TEST_SYMBOLS = 5;
// References into a covered set above which its tests are read from the test
// files inwards (about where the two ways cost alike on a large index).
constexpr int64_t BUSY_REFERENCES = 20000;
// Direct callers above which an impact walk reads the reference graph when
// it is not current (below, the statements cost less than reading it).
constexpr int64_t BUSY_CALLERS = 1000;

std::string language_marks() { return placeholders(SOURCE_LANGUAGES.size()); }

// The text of a cell, moved out when it is TEXT.
std::string take_text(SqlValue& v) {
  if (auto* text = std::get_if<std::string>(&v)) return std::move(*text);
  return as_text(v);
}

}  // namespace

// ---- dependency graph ------------------------------------------------------------------

size_t DependencyGraph::node(const std::string& name) {
  auto [it, added] = index_.try_emplace(name, nodes.size());
  if (added) {
    nodes.push_back(name);
    successors.emplace_back();
  }
  return it->second;
}

void DependencyGraph::add_edge(const std::string& source, const std::string& target) {
  const size_t from = node(source);
  const size_t to = node(target);
  std::vector<size_t>& next = successors[from];
  if (std::find(next.begin(), next.end(), to) == next.end()) next.push_back(to);
}

// ---- dependencies ------------------------------------------------------------------------

std::vector<ComponentDependency> RepositoryAnalyses::get_component_dependencies(const ComponentDependencyQuery& query) {
  // Counting distinct referencing symbols keeps one reference resolved to
  // several same-named targets from weighing more than once.
  const std::string count = query.distinct_sources ? "COUNT(DISTINCT e.source_id)" : "COUNT(*)";
  std::string extra;
  Params params;
  if (!query.exclude_layers.empty()) {
    const std::string marks = placeholders(query.exclude_layers.size());
    extra += " AND c1.layer NOT IN (" + marks + ") AND c2.layer NOT IN (" + marks + ")";
    for (int side = 0; side < 2; ++side) {
      for (const std::string& layer : query.exclude_layers) params.emplace_back(layer);
    }
  }
  if (query.exclude_test_files) {
    for (const char* alias : {"f1", "f2"}) {
      auto [condition, condition_params] = sql_test_pathsieve(alias, /*exclude=*/true, "id");
      extra += " AND " + condition;
      params.insert(params.end(), condition_params.begin(), condition_params.end());
    }
  }
  std::string sql =
      "SELECT c1.name as source_component, c2.name as target_component, " + count +
      " as dependency_count FROM edges e JOIN symbols s1 ON e.source_id = s1.id JOIN symbols s2 ON e.target_id = "
      "s2.id JOIN files f1 ON s1.file_id = f1.id JOIN files f2 ON s2.file_id = f2.id JOIN components c1 ON "
      "f1.component_id = c1.id JOIN components c2 ON f2.component_id = c2.id WHERE c1.id != c2.id" +
      extra + " GROUP BY c1.name, c2.name ORDER BY dependency_count DESC";
  if (query.limit) {
    sql += " LIMIT ?";
    params.emplace_back(*query.limit);
  }
  std::vector<ComponentDependency> out;
  for (const auto& row : db_.fetchall(sql, params)) {
    out.push_back({as_text(row[0]), as_text(row[1]), as_int(row[2])});
  }
  return out;
}

// The evidence filter is written "+e.resolution IN (...)": the unary plus
// keeps the planner off idx_edges_resolution (three values that cover most
// edges, which an index without statistics takes for the most selective way
// in) and on the way through the file's symbols and their incoming edges.
std::vector<kit::Json> RepositoryAnalyses::get_file_dependencies(const std::string& file_path) {
  const std::string sql = std::string(
                              "SELECT f2.path as dependent_file, s1.name as exported_symbol, e.kind as "
                              "dependency_kind, COUNT(*) as usage_count FROM files f1 JOIN symbols s1 ON s1.file_id = "
                              "f1.id JOIN edges e ON e.target_id = s1.id JOIN symbols s2 ON e.source_id = s2.id JOIN "
                              "files f2 ON s2.file_id = f2.id WHERE f1.path = ? AND f1.id != f2.id AND +e.") +
                          EVIDENCE_RESOLUTION_SQL + " GROUP BY f2.path, s1.name, e.kind ORDER BY usage_count DESC";
  std::vector<kit::Json> out;
  for (const auto& r : db_.fetchall(sql, {_normalize_path(file_path)})) {
    kit::Json entry = kit::Json::object();
    entry["file"] = as_text(r[0]);
    entry["symbol"] = as_text(r[1]);
    entry["kind"] = as_text(r[2]);
    entry["count"] = as_int(r[3]);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> RepositoryAnalyses::get_file_dependency_edges() {
  const std::string sql = std::string(
                              "SELECT DISTINCT f2.path, f1.path FROM edges e JOIN symbols s1 ON e.target_id = s1.id "
                              "JOIN files f1 ON s1.file_id = f1.id JOIN symbols s2 ON e.source_id = s2.id JOIN files "
                              "f2 ON s2.file_id = f2.id WHERE f1.id != f2.id AND e.") +
                          EVIDENCE_RESOLUTION_SQL;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : db_.fetchall(sql)) out.emplace_back(as_text(r[0]), as_text(r[1]));
  return out;
}

// ---- cycles ------------------------------------------------------------------------------

std::vector<CircularDependency> RepositoryAnalyses::find_circular_dependencies(const std::string& level) {
  return level == "component" ? _find_component_cycles() : _find_file_cycles();
}

namespace {

std::vector<CircularDependency> cycles_of(const DependencyGraph& graph, const char* type) {
  std::vector<CircularDependency> out;
  for (auto& scc : RepositoryAnalyses::_tarjan_scc(graph)) {
    if (scc.size() > 1) out.push_back({std::move(scc), type});
  }
  return out;
}

}  // namespace

std::vector<CircularDependency> RepositoryAnalyses::_find_component_cycles() {
  DependencyGraph graph;
  for (const ComponentDependency& d : get_component_dependencies({})) graph.add_edge(d.source, d.target);
  return cycles_of(graph, "component");
}

std::vector<CircularDependency> RepositoryAnalyses::_find_file_cycles() {
  // Every edge counts here, whatever its resolution, test files included.
  const auto rows = db_.fetchall(
      "SELECT DISTINCT sf.path as source_path, tf.path as target_path FROM edges e JOIN symbols ss ON e.source_id = "
      "ss.id JOIN symbols ts ON e.target_id = ts.id JOIN files sf ON ss.file_id = sf.id JOIN files tf ON ts.file_id = "
      "tf.id WHERE sf.path != tf.path");
  DependencyGraph graph;
  for (const auto& r : rows) graph.add_edge(as_text(r[0]), as_text(r[1]));
  return cycles_of(graph, "file");
}

std::vector<std::vector<std::string>> RepositoryAnalyses::_tarjan_scc(const DependencyGraph& graph) {
  // Iterative, with an explicit frame stack, so a dependency chain of any
  // length cannot exhaust the call stack.
  constexpr int64_t UNVISITED = -1;
  const size_t n = graph.nodes.size();
  std::vector<int64_t> index(n, UNVISITED);
  std::vector<int64_t> lowlink(n, 0);
  std::vector<char> on_stack(n, 0);
  std::vector<size_t> stack;
  struct Frame {
    size_t node;
    size_t position;
  };
  std::vector<Frame> call_stack;
  std::vector<std::vector<std::string>> sccs;
  int64_t index_counter = 0;

  for (size_t start = 0; start < n; ++start) {
    if (index[start] != UNVISITED) continue;
    call_stack.push_back({start, 0});
    while (!call_stack.empty()) {
      Frame frame = call_stack.back();
      call_stack.pop_back();
      const size_t v = frame.node;
      if (frame.position == 0) {
        if (index[v] != UNVISITED) continue;
        index[v] = lowlink[v] = index_counter++;
        stack.push_back(v);
        on_stack[v] = 1;
      }
      const std::vector<size_t>& next = graph.successors[v];
      bool descended = false;
      while (frame.position < next.size()) {
        const size_t w = next[frame.position++];
        if (index[w] == UNVISITED) {
          call_stack.push_back(frame);
          call_stack.push_back({w, 0});
          descended = true;
          break;
        }
        if (on_stack[w]) lowlink[v] = std::min(lowlink[v], index[w]);
      }
      if (descended) continue;
      if (lowlink[v] == index[v]) {
        std::vector<std::string> component;
        size_t w = 0;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = 0;
          component.push_back(graph.nodes[w]);
        } while (w != v);
        sccs.push_back(std::move(component));
      }
      if (!call_stack.empty()) {
        const size_t parent = call_stack.back().node;
        lowlink[parent] = std::min(lowlink[parent], lowlink[v]);
      }
    }
  }
  return sccs;
}

// ---- impact ------------------------------------------------------------------------------

bool RepositoryAnalyses::_is_test_file(std::string_view file_path) { return is_test_path(file_path); }

ImpactAnalysis RepositoryAnalyses::analyze_impact(const std::string& fqn, int64_t depth, bool include_tests) {
  const int64_t clamped = std::max<int64_t>(1, std::min(depth, MAX_IMPACT_DEPTH));
  ImpactAnalysis result{.fqn = fqn, .impact_score = 0.0, .depth = clamped};
  const std::optional<Symbol> symbol = store_.get_symbol_by_fqn(fqn);
  if (!symbol || !symbol->id()) return result;

  // Symbols met so far, by id: the visited callers, and symbols found in
  // files of no source language, which can never become callers either.
  // A bit per id up to the largest one; the set grows should a concurrent
  // index add symbols during the walk.
  std::vector<bool> seen(
      static_cast<size_t>(std::max<int64_t>(*symbol->id(), first_count(db_.fetchone("SELECT MAX(id) FROM symbols")))) +
      1);
  const auto mark = [&seen](int64_t id) {
    const auto at = static_cast<size_t>(id);
    if (at >= seen.size()) seen.resize(at + 1);
    if (seen[at]) return false;
    seen[at] = true;
    return true;
  };
  mark(*symbol->id());
  std::vector<int64_t> level{*symbol->id()};
  std::shared_ptr<const EdgeGraph> graph = _edge_graph(false);
  if (!graph && first_count(db_.fetchone("SELECT COUNT(*) FROM edges WHERE target_id = ? AND kind = 'call'",
                                         {*symbol->id()})) > BUSY_CALLERS) {
    graph = _edge_graph(true);
  }
  // Per file id: where its path stands in `paths` once read, NOT_SOURCE for a
  // file of no source language (its symbols are never callers), UNREAD
  // before it was asked for.
  static constexpr int64_t UNREAD = -1;
  static constexpr int64_t NOT_SOURCE = -2;
  std::vector<int64_t> file_slot;
  std::vector<std::string> paths;
  std::vector<bool> affected;  // by index in `paths`
  const auto slot_of = [&file_slot](int64_t file_id) -> int64_t& {
    const auto at = static_cast<size_t>(std::max<int64_t>(0, file_id));
    if (at >= file_slot.size()) file_slot.resize(at + 1, UNREAD);
    return file_slot[at];
  };
  const auto resolve_files = [&](const std::vector<int64_t>& file_ids) {
    for_each_chunk(file_ids, [&](size_t a, size_t b) {
      Params file_params;
      for (size_t i = a; i < b; ++i) {
        file_params.emplace_back(file_ids[i]);
        slot_of(file_ids[i]) = NOT_SOURCE;
      }
      append_languages(file_params);
      for (auto& r : db_.fetchall("SELECT id, path FROM files WHERE id IN (" + placeholders(b - a) +
                                      ") AND language IN (" + language_marks() + ")",
                                  file_params)) {
        slot_of(as_int(r[0])) = static_cast<int64_t>(paths.size());
        Row row = std::move(r).take();
        paths.push_back(take_text(row[1]));
        affected.push_back(false);
      }
    });
  };
  // A level is walked in two steps: the callers' ids alone, from the edge
  // index that covers (target, kind, source), then the details of the callers
  // not seen before, once each. A busy symbol's level holds thousands of
  // edges that reach the same callers; only ids are read for the repeats.
  // The ids come in the order that asking the whole slice with the symbol
  // and file columns gave (target, then source, ascending), so the lists keep
  // their order.
  const std::string edges_head = "SELECT e.source_id FROM edges e WHERE e.kind = 'call' AND e.target_id IN (";
  const std::string edges_tail = ") ORDER BY e.target_id, e.source_id";
  const std::string details_query =
      "SELECT s.id, s.name, s.kind, s.fqn, s.start_line, s.file_id FROM json_each(?) j CROSS JOIN symbols s ON s.id = "
      "j.value";
  for (int64_t depth_now = 1; depth_now <= clamped && !level.empty(); ++depth_now) {
    std::vector<int64_t> next;
    for_each_chunk(level, [&](size_t first, size_t last) {
      Params params(level.begin() + static_cast<ptrdiff_t>(first), level.begin() + static_cast<ptrdiff_t>(last));
      // Callers of the slice met for the first time, first reach first.
      std::vector<int64_t> fresh;
      if (graph) {
        // The same sources in the same order, from memory.
        std::vector<int64_t> targets(level.begin() + static_cast<ptrdiff_t>(first),
                                     level.begin() + static_cast<ptrdiff_t>(last));
        std::sort(targets.begin(), targets.end());
        for (const int64_t target : targets) {
          if (target < 0 || static_cast<size_t>(target) + 1 >= graph->call_start.size()) continue;
          const auto at = static_cast<size_t>(target);
          for (uint32_t i = graph->call_start[at]; i < graph->call_start[at + 1]; ++i) {
            if (mark(graph->call_sources[i])) fresh.push_back(graph->call_sources[i]);
          }
        }
      } else {
        for (const auto& r : db_.fetchall(edges_head + placeholders(last - first) + edges_tail, params)) {
          const int64_t caller = as_int(r[0]);
          if (mark(caller)) fresh.push_back(caller);
        }
      }
      // Details of the fresh callers (by id), then the paths of files not
      // read yet.
      // One statement for the whole slice (the ids travel as one JSON
      // array), its rows kept as plain records rather than cell vectors.
      struct Detail {
        int64_t id;
        std::string name;
        std::string kind;
        std::string fqn;
        int64_t line;
        int64_t file_id;
      };
      std::vector<Detail> details;
      details.reserve(fresh.size());
      std::vector<int64_t> new_files;
      if (!fresh.empty()) {
        std::string ids = "[";
        for (size_t i = 0; i < fresh.size(); ++i) {
          if (i) ids += ',';
          ids += std::to_string(fresh[i]);
        }
        ids += ']';
        db_.scan(details_query, {ids}, [&](const Row& r) {
          const int64_t file_id = as_int(r[5]);
          int64_t& slot = slot_of(file_id);
          if (slot == UNREAD) {
            slot = NOT_SOURCE;  // asked for below; marked so it is listed once
            new_files.push_back(file_id);
          }
          details.push_back({as_int(r[0]), as_text(r[1]), as_text(r[2]), as_text(r[3]), as_int(r[4]), file_id});
        });
      }
      std::sort(details.begin(), details.end(), [](const Detail& x, const Detail& y) { return x.id < y.id; });
      resolve_files(new_files);
      for (const int64_t caller : fresh) {
        auto found = std::lower_bound(details.begin(), details.end(), caller,
                                      [](const Detail& x, int64_t id) { return x.id < id; });
        if (found == details.end() || found->id != caller) continue;
        Detail& r = *found;
        const int64_t slot = slot_of(r.file_id);
        // Callers in files of other languages (documentation, data) are
        // left out, as if the edge were not there.
        if (slot < 0) continue;
        next.push_back(caller);
        // Seven distinct keys, appended in order without a look-up each.
        kit::Json entry = kit::Json::object();
        auto& members = entry.get_ref<kit::Json::object_t&>();
        members.reserve(7);
        members.Container::emplace_back("id", caller);
        members.Container::emplace_back("name", std::move(r.name));
        members.Container::emplace_back("kind", std::move(r.kind));
        members.Container::emplace_back("fqn", std::move(r.fqn));
        members.Container::emplace_back("line", r.line);
        members.Container::emplace_back("file", paths[static_cast<size_t>(slot)]);
        members.Container::emplace_back("depth", depth_now);
        (depth_now == 1 ? result.direct_callers : result.transitive_callers).push_back(std::move(entry));
        affected[static_cast<size_t>(slot)] = true;
      }
    });
    level = std::move(next);
  }
  std::set<std::string> files;
  std::set<std::string> tests;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!affected[i]) continue;
    files.insert(paths[i]);
    if (include_tests && _is_test_file(paths[i])) tests.insert(paths[i]);
  }
  result.affected_files.assign(files.begin(), files.end());
  result.affected_tests.assign(tests.begin(), tests.end());
  result.affected_components = _get_components_for_files(result.affected_files);
  std::sort(result.affected_components.begin(), result.affected_components.end());
  result.impact_score = _calculate_impact_score(static_cast<int64_t>(result.affected_files.size()),
                                                static_cast<int64_t>(result.affected_components.size()));
  return result;
}

std::vector<std::string> RepositoryAnalyses::_get_components_for_files(const std::vector<std::string>& file_paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for_each_chunk(file_paths, [&](size_t first, size_t last) {
    Params params(file_paths.begin() + static_cast<ptrdiff_t>(first),
                  file_paths.begin() + static_cast<ptrdiff_t>(last));
    for (const auto& r : db_.fetchall("SELECT DISTINCT c.name FROM files f JOIN components c ON f.component_id = c.id "
                                      "WHERE f.path IN (" +
                                          placeholders(last - first) + ")",
                                      params)) {
      std::string name = as_text(r[0]);
      if (seen.insert(name).second) out.push_back(std::move(name));
    }
  });
  return out;
}

double RepositoryAnalyses::_calculate_impact_score(int64_t affected_file_count, int64_t affected_component_count) {
  if (affected_file_count == 0) return 0.0;
  int64_t total = first_count(db_.fetchone("SELECT COUNT(*) FROM files"));
  if (total == 0) total = 1;
  const double file_share = std::min(1.0, static_cast<double>(affected_file_count) / static_cast<double>(total));
  const double component_factor =
      std::min(1.0, 0.3 + 0.15 * std::log(static_cast<double>(affected_component_count) + 1.0));
  const double score = 0.6 * file_share + 0.4 * component_factor;
  return std::min(1.0, kit::round_half_even(score, 3));
}

// ---- tests of a file, code of a test ---------------------------------------------------

namespace {

// (path, symbol-use entries) in first-seen order.
using UsesByPath = std::vector<std::pair<std::string, std::vector<kit::Json>>>;

// The symbol-use entry of a (path, fqn, name, line) row.
kit::Json use_entry(const Row& r) {
  kit::Json use = kit::Json::object();
  use["fqn"] = as_text(r[1]);
  use["name"] = as_text(r[2]);
  use["import_line"] = as_int(r[3]);
  return use;
}

void add_use(UsesByPath& out, std::unordered_map<std::string, size_t>& where, const std::string& path,
             const ResultRow& r) {
  auto [it, added] = where.try_emplace(path, out.size());
  if (added) out.emplace_back(path, std::vector<kit::Json>{});
  out[it->second].second.push_back(use_entry(r));
}

// A TEXT cell in place; empty for any other type.
std::string_view text_of(const SqlValue& v) {
  if (const auto* text = std::get_if<std::string>(&v)) return *text;
  return {};
}

}  // namespace

std::vector<Row> read_test_uses(Database& db, const std::vector<int64_t>& covered,
                                std::optional<bool> from_test_files) {
  // (test path, fqn, name, line) rows of test files only, in path, line and
  // used symbol order (fully qualified names are unique, so the order is
  // total and every way of reading the rows gives the same list).
  //
  // Two ways to the same rows. From the covered files outwards: every
  // reference into them costs its referencing symbol's row, cheap for most
  // files but tens of milliseconds for one that all the code uses (a
  // builtins file) or a wide indirect set. From the test files inwards: their
  // symbols and references are read from covering indexes alone, whatever
  // the covered set, and a reference is kept when its target is a symbol of
  // the set. Counting the references into the set (indexes only) picks one.
  std::string covered_ids = "[";
  for (size_t i = 0; i < covered.size(); ++i) covered_ids += (i ? "," : "") + std::to_string(covered[i]);
  covered_ids += "]";
  const int64_t references =
      from_test_files ? 0
                      : first_count(db.fetchone(
                            "SELECT COUNT(*) FROM json_each(?) j CROSS JOIN symbols t ON t.file_id = j.value "
                            "CROSS JOIN edges e ON e.target_id = t.id WHERE e.kind IN ('import', 'call', 'reference')",
                            {covered_ids}));
  std::vector<ResultRow> rows;
  const bool inwards = from_test_files ? *from_test_files : references > BUSY_REFERENCES;
  if (inwards) {
    Params params;
    append_languages(params);
    params.emplace_back(covered_ids);
    // The unary plus keeps the target test off the reference index, which
    // would otherwise be probed once per target for every test symbol.
    rows = db.fetchall(
        "SELECT f.path as test_path, t.fqn as imported_fqn, t.name as imported_name, x.line as import_line FROM "
        "(SELECT DISTINCT s.file_id AS file_id, e.target_id AS target_id, s.start_line AS line FROM files tf CROSS "
        "JOIN symbols s ON s.file_id = tf.id CROSS JOIN edges e ON e.source_id = s.id WHERE tf.language IN (" +
            language_marks() + ") AND " + std::string(SQL_TEST_PATH_FN) +
            "(tf.path) AND e.kind IN ('import', 'call', 'reference') AND +e.target_id IN (SELECT t.id FROM "
            "json_each(?) j CROSS "
            "JOIN symbols t ON t.file_id = j.value)) x CROSS JOIN files f ON f.id = x.file_id CROSS JOIN symbols t "
            "ON t.id = x.target_id ORDER BY f.path, x.line, t.fqn",
        params);
  } else {
    for_each_chunk(covered, [&](size_t first, size_t last) {
      Params params(covered.begin() + static_cast<ptrdiff_t>(first), covered.begin() + static_cast<ptrdiff_t>(last));
      append_languages(params);
      auto part = db.fetchall(
          "SELECT DISTINCT f.path as test_path, t.fqn as imported_fqn, t.name as imported_name, s.start_line as "
          "import_line FROM edges e JOIN symbols s ON e.source_id = s.id JOIN symbols t ON e.target_id = t.id JOIN "
          "files f ON s.file_id = f.id WHERE t.file_id IN (" +
              placeholders(last - first) + ") AND e.kind IN ('import', 'call', 'reference') AND f.language IN (" +
              language_marks() + ") AND " + std::string(SQL_TEST_PATH_FN) +
              "(f.path) ORDER BY f.path, s.start_line, t.fqn",
          params);
      rows.insert(rows.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    });
  }
  if (!inwards && covered.size() > repository_detail::IN_LIST_CHUNK) {
    // The slices cover disjoint target files, so no row repeats across them.
    // Paths compared in place: a busy file's merged rows number in the
    // hundreds of thousands, and a copy per comparison would outweigh the
    // query.
    std::stable_sort(rows.begin(), rows.end(), [](const ResultRow& a, const ResultRow& b) {
      const int order = text_of(a[0]).compare(text_of(b[0]));
      if (order != 0) return order < 0;
      if (as_int(a[3]) != as_int(b[3])) return as_int(a[3]) < as_int(b[3]);
      return text_of(a[1]) < text_of(b[1]);
    });
  }

  std::vector<Row> out;
  out.reserve(rows.size());
  for (ResultRow& r : rows) out.push_back(std::move(r).take());
  return out;
}

kit::Json RepositoryAnalyses::get_tests_for(const std::string& path, bool include_indirect) {
  const auto empty = [] { return kit::Json{{"tests", kit::Json::array()}, {"total_count", 0}}; };
  const std::optional<File> file = store_.get_file_by_path(path);
  if (!file || !file->id()) return empty();

  // The reference graph answers from memory once read; it is read for the
  // walks that cost more than reading it: every indirect one (the importers
  // reach most of a large index), and a direct one into a busy file.
  std::shared_ptr<const EdgeGraph> graph = _edge_graph(include_indirect);
  if (!graph &&
      first_count(db_.fetchone("SELECT COUNT(*) FROM symbols t CROSS JOIN edges e ON e.target_id = t.id WHERE "
                               "t.file_id = ? AND e.kind IN ('import', 'call', 'reference')",
                               {*file->id()})) > BUSY_REFERENCES) {
    graph = _edge_graph(true);
  }
  if (graph) {
    const auto start = static_cast<size_t>(std::max<int64_t>(0, *file->id()));
    std::vector<char> covered(std::max(graph->importer_start.size() - 1, start + 1), 0);
    covered[start] = 1;
    if (include_indirect) {
      // Every file that reaches the file through references, in turn; each
      // once, so cycles end.
      std::vector<size_t> queue{start};
      for (size_t head = 0; head < queue.size(); ++head) {
        const size_t f = queue[head];
        if (f + 1 >= graph->importer_start.size()) continue;
        for (uint32_t i = graph->importer_start[f]; i < graph->importer_start[f + 1]; ++i) {
          const auto importer = static_cast<size_t>(graph->importer_files[i]);
          if (covered[importer]) continue;
          covered[importer] = 1;
          queue.push_back(importer);
        }
      }
    }
    return _tests_from_graph(*graph, covered);
  }

  std::vector<int64_t> covered{*file->id()};
  if (include_indirect) {
    // UNION (not UNION ALL) takes every file once, so import cycles end.
    const auto rows = db_.fetchall(
        "WITH RECURSIVE importers(file_id) AS (SELECT DISTINCT s1.file_id FROM edges e JOIN symbols s1 ON e.source_id "
        "= s1.id JOIN symbols s2 ON e.target_id = s2.id WHERE s2.file_id = ? AND e.kind IN ('import', 'call', "
        "'reference') UNION "
        "SELECT DISTINCT s1.file_id FROM edges e JOIN symbols s1 ON e.source_id = s1.id JOIN symbols s2 ON "
        "e.target_id = s2.id JOIN importers i ON s2.file_id = i.file_id WHERE e.kind IN ('import', 'call', "
        "'reference')) SELECT "
        "file_id FROM importers",
        {*file->id()});
    std::unordered_set<int64_t> seen{*file->id()};
    for (const auto& r : rows) {
      if (seen.insert(as_int(r[0])).second) covered.push_back(as_int(r[0]));
    }
  }

  const std::vector<Row> rows = read_test_uses(db_, covered);

  // Rows come grouped by test path; only the first entries of each test are
  // built, the rest only counted.
  struct TestUses {
    std::string path;
    std::vector<kit::Json> shown;
    size_t count = 0;
  };
  std::vector<TestUses> uses;
  std::unordered_map<std::string, size_t> where;
  for (const Row& r : rows) {
    const std::string_view test_path = text_of(r[0]);
    if (!_is_test_file(test_path)) continue;
    if (uses.empty() || uses.back().path != test_path) {
      auto [it, added] = where.try_emplace(std::string(test_path), uses.size());
      if (added) uses.push_back({std::string(test_path), {}, 0});
      if (it->second != uses.size() - 1) {
        // Not grouped after all (never so for rows in path order): fall in
        // with the earlier entry.
        TestUses& earlier = uses[it->second];
        if (earlier.shown.size() < MAX_TEST_SYMBOLS) earlier.shown.push_back(use_entry(r));
        ++earlier.count;
        continue;
      }
    }
    TestUses& current = uses.back();
    if (current.shown.size() < MAX_TEST_SYMBOLS) current.shown.push_back(use_entry(r));
    ++current.count;
  }
  kit::Json tests = kit::Json::array();
  for (TestUses& t : uses) {
    tests.push_back(kit::Json{{"path", std::move(t.path)},
                              {"imported_symbols", std::move(t.shown)},
                              {"symbols_count", t.count},
                              {"symbols_truncated", t.count > MAX_TEST_SYMBOLS}});
  }
  const size_t total = tests.size();
  return kit::Json{{"tests", std::move(tests)}, {"total_count", total}};
}

kit::Json RepositoryAnalyses::_tests_from_graph(const EdgeGraph& graph, const std::vector<char>& covered) {
  // The uses of each test file into the covered files.
  struct Kept {
    const EdgeGraph::TestFile* test;
    std::vector<EdgeGraph::Use> uses;
  };
  std::vector<Kept> kept;
  std::vector<int64_t> targets;
  for (const EdgeGraph::TestFile& test : graph.test_files) {
    Kept k{&test, {}};
    for (const EdgeGraph::Use& use : test.uses) {
      const int32_t f = graph.symbol_file[static_cast<size_t>(use.target)];
      if (f < 0 || static_cast<size_t>(f) >= covered.size() || !covered[static_cast<size_t>(f)]) continue;
      k.uses.push_back(use);
      targets.push_back(use.target);
    }
    if (!k.uses.empty()) kept.push_back(std::move(k));
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());

  // The used symbols' names, and their rank in (fqn, name) order: the rows
  // are distinct and ordered by those texts, so two targets of one fqn and
  // name at one line are one row.
  std::vector<std::pair<std::string, std::string>> names(targets.size());
  std::vector<char> found(targets.size(), 0);
  for_each_chunk(targets, [&](size_t first, size_t last) {
    Params params(targets.begin() + static_cast<ptrdiff_t>(first), targets.begin() + static_cast<ptrdiff_t>(last));
    for (auto& r :
         db_.fetchall("SELECT id, fqn, name FROM symbols WHERE id IN (" + placeholders(last - first) + ")", params)) {
      const size_t at =
          static_cast<size_t>(std::lower_bound(targets.begin(), targets.end(), as_int(r[0])) - targets.begin());
      if (at == targets.size() || targets[at] != as_int(r[0])) continue;
      Row row = std::move(r).take();
      names[at] = {take_text(row[1]), take_text(row[2])};
      found[at] = 1;
    }
  });
  std::vector<size_t> by_name(targets.size());
  for (size_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  std::sort(by_name.begin(), by_name.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  std::vector<size_t> rank(targets.size(), 0);
  for (size_t i = 1; i < by_name.size(); ++i) {
    rank[by_name[i]] = rank[by_name[i - 1]] + (names[by_name[i]] != names[by_name[i - 1]] ? 1 : 0);
  }

  kit::Json tests = kit::Json::array();
  struct Row3 {
    int64_t line;
    size_t rank;
    size_t target;  // index into targets
  };
  std::vector<Row3> rows;
  for (const Kept& k : kept) {
    rows.clear();
    for (const EdgeGraph::Use& use : k.uses) {
      const size_t at =
          static_cast<size_t>(std::lower_bound(targets.begin(), targets.end(), use.target) - targets.begin());
      if (!found[at]) continue;  // deleted since the graph was read
      rows.push_back({use.line, rank[at], at});
    }
    std::sort(rows.begin(), rows.end(),
              [](const Row3& a, const Row3& b) { return a.line != b.line ? a.line < b.line : a.rank < b.rank; });
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const Row3& a, const Row3& b) { return a.line == b.line && a.rank == b.rank; }),
               rows.end());
    if (rows.empty()) continue;
    std::vector<kit::Json> shown;
    for (size_t i = 0; i < rows.size() && i < MAX_TEST_SYMBOLS; ++i) {
      kit::Json use = kit::Json::object();
      use["fqn"] = names[rows[i].target].first;
      use["name"] = names[rows[i].target].second;
      use["import_line"] = rows[i].line;
      shown.push_back(std::move(use));
    }
    tests.push_back(kit::Json{{"path", k.test->path},
                              {"imported_symbols", std::move(shown)},
                              {"symbols_count", rows.size()},
                              {"symbols_truncated", rows.size() > MAX_TEST_SYMBOLS}});
  }
  const size_t total = tests.size();
  return kit::Json{{"tests", std::move(tests)}, {"total_count", total}};
}

std::shared_ptr<const EdgeGraph> RepositoryAnalyses::_edge_graph(bool build) {
  Transaction tx = db_.read_transaction();
  if (tx.nested()) return nullptr;
  const EdgeGraph::Mark mark = EdgeGraph::current_mark(tx);
  {
    std::lock_guard lock(graph_mutex_);
    if (graph_ && graph_->mark == mark) return graph_;
  }
  if (!build) return nullptr;
  std::shared_ptr<const EdgeGraph> fresh = EdgeGraph::read(tx, mark);
  tx.commit();
  std::lock_guard lock(graph_mutex_);
  graph_ = fresh;
  return fresh;
}

void RepositoryAnalyses::prewarm() {
  // Read beside, as the navigation's prewarm is; the graph is kept by this
  // connection's mark. A graph that is current needs no other connection.
  {
    const EdgeGraph::Mark now = db_.change_mark();
    std::lock_guard lock(graph_mutex_);
    if (graph_ && graph_->mark == now) return;
  }
  EdgeGraph::Mark before;
  bool read = false;
  std::shared_ptr<const EdgeGraph> fresh;
  const std::optional<bool> current = read_beside(db_, before, [&](Transaction& tx) {
    {
      std::lock_guard lock(graph_mutex_);
      if (graph_ && graph_->mark == before) return;
    }
    fresh = EdgeGraph::read(tx, before);
    read = true;
  });
  if (!current) {
    _edge_graph(true);
    return;
  }
  if (!*current || !read) return;
  std::lock_guard lock(graph_mutex_);
  graph_ = std::move(fresh);
}

kit::Json RepositoryAnalyses::get_code_for_test(const std::string& path) {
  if (!_is_test_file(path)) {
    return kit::Json{
        {"source_files", kit::Json::array()}, {"total_count", 0}, {"error", "File does not appear to be a test file"}};
  }
  const std::optional<File> file = store_.get_file_by_path(path);
  if (!file || !file->id()) return kit::Json{{"source_files", kit::Json::array()}, {"total_count", 0}};
  Params params{*file->id()};
  append_languages(params);
  const auto rows = db_.fetchall(
      "SELECT DISTINCT f.path as source_path, t.fqn as imported_fqn, t.name as imported_name, s.start_line as "
      "import_line FROM edges e JOIN symbols s ON e.source_id = s.id JOIN symbols t ON e.target_id = t.id JOIN files f "
      "ON t.file_id = f.id WHERE s.file_id = ? AND e.kind IN ('import', 'call', 'reference') AND f.language IN (" +
          language_marks() + ") ORDER BY f.path, s.start_line",
      params);
  UsesByPath uses;
  std::unordered_map<std::string, size_t> where;
  for (const ResultRow& r : rows) {
    const std::string source_path = as_text(r[0]);
    // References into the test itself or into shared fixtures are not code under test.
    if (!_is_test_file(source_path)) add_use(uses, where, source_path, r);
  }
  kit::Json files = kit::Json::array();
  for (auto& [source_path, list] : uses) {
    files.push_back(kit::Json{{"path", source_path}, {"imported_symbols", std::move(list)}});
  }
  const size_t total = files.size();
  return kit::Json{{"source_files", std::move(files)}, {"total_count", total}};
}

}  // namespace zn
