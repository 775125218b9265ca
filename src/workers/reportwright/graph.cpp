// The production file dependency graph: weighted file-to-file edges, each
// carrying how the indexer resolved the references behind it, and the
// document "graph.json" holds.
//
// graph.json, member by member:
//   repo          the working tree's directory name
//   generated_at  local time "YYYY-MM-DDTHH:MM:SS", no zone
//   commit        HEAD's abbreviated hash, or "unknown"
//   scope         "production source files; test files are excluded"
//   schema        fixed descriptions of nodes, edges and the resolutions
//   provenance    edges per resolution over the WHOLE index (tests, other
//                 languages and same-file edges included), by resolution
//   nodes         [{path, language, symbols, component}] of every production
//                 file, by path
//   edges         [{source, target, weight, resolution}], heaviest first
// Serialised on one line with ", " and ": ", non-ASCII unescaped, no final
// line feed.
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kit/datetime.hpp"
#include "kit/text.hpp"
#include "security/names.hpp"
#include "security/scanner.hpp"
#include "storage/repository/repository.hpp"
#include "utils/gitkit.hpp"
#include "workers/reportwright/detail.hpp"
#include "workers/reportwright/reportwright.hpp"

namespace zn {

using namespace reportwright_detail;

namespace {

const kit::Json& graph_schema() {
  static const kit::Json schema = {
      {"nodes", "path, language, symbols, component"},
      {"edges",
       "source -> target file, weight = reference count, resolution = how the indexer resolved the reference. A file "
       "pair may appear once PER RESOLUTION, so sum the rows for a single weight."},
      {"resolution",
       {
           {"local", "evidence: the target is defined in the source file"},
           {"import", "evidence: the target was reached through an import"},
           {"unique", "evidence: the only definition of that name in production code"},
           {"ambiguous", "GUESS: several same-named definitions; one was picked"},
           {"model",
            "JUDGEMENT: an ambiguous reference re-bound by the decision model at or above its confidence threshold "
            "(see edges.confidence); not counted as evidence in rankings"},
           {"legacy",
            "NO EVIDENCE: indexed before provenance tracking; an unverified name match. Run `zelto-norvak rebuild` "
            "to resolve these properly."},
       }},
  };
  return schema;
}

// The source-language condition written for another alias of `files`.
std::string for_alias(const std::string& sql, const std::string& alias) {
  return kit::replace_all(sql, "f.language", alias + ".language");
}

// A path can hold a secret (`app/ghp_<token>.py`): every text of the graph is
// shown redacted. Paths are the nodes' ids, which the edges name, so two paths
// that would redact alike are kept apart (security/names.hpp), and a node and
// its edges keep naming each other.
void _redact_graph_names(kit::Json& graph) {
  std::vector<std::string> paths;
  for (const kit::Json& node : graph["nodes"]) paths.push_back(node["path"].get<std::string>());
  for (const kit::Json& edge : graph["edges"]) {
    paths.push_back(edge["source"].get<std::string>());
    paths.push_back(edge["target"].get<std::string>());
  }
  const std::map<std::string, std::string> shown = redacted_names(paths);
  for (kit::Json& node : graph["nodes"]) node["path"] = shown.at(node["path"].get<std::string>());
  for (kit::Json& edge : graph["edges"]) {
    edge["source"] = shown.at(edge["source"].get<std::string>());
    edge["target"] = shown.at(edge["target"].get<std::string>());
  }
  kit::Json nodes = std::move(graph["nodes"]);
  kit::Json edges = std::move(graph["edges"]);
  redact_secrets_in(graph);
  // The ids as kept apart; the other members of nodes and edges redacted.
  for (kit::Json& node : nodes) redact_secrets_in(node["component"]);
  for (kit::Json& edge : edges) redact_secrets_in(edge["resolution"]);
  graph["nodes"] = std::move(nodes);
  graph["edges"] = std::move(edges);
}

}  // namespace

std::vector<FileEdge> file_dependency_edges(Repository& repository, const FileEdgeQuery& query) {
  if (query.paths && query.paths->empty()) return {};
  // Edges are grouped by the two file ids first (paths are unique, so this
  // is the grouping by paths), and only the groups meet the files' filters:
  // integer keys group faster than paths. With a path list the edges are
  // reached from the listed files' symbols, once from the source side and
  // once from the target side (source outside the list), so the index on
  // each edge end serves and no pass over all edges is made.
  std::string grouped =
      "SELECT ss.file_id AS source_file, ts.file_id AS target_file, e.resolution AS resolution, COUNT(*) AS weight "
      "FROM edges e JOIN symbols ss ON ss.id = e.source_id JOIN symbols ts ON ts.id = e.target_id WHERE ss.file_id "
      "!= ts.file_id GROUP BY ss.file_id, ts.file_id, e.resolution";
  std::string with;
  Params params;
  if (query.paths) {
    std::string marks;
    for (size_t i = 0; i < query.paths->size(); ++i) marks += i ? ",?" : "?";
    with = "WITH scope(id) AS (SELECT id FROM files WHERE path IN (" + marks + ")) ";
    for (const std::string& path : *query.paths) params.emplace_back(path);
    grouped =
        "SELECT ss.file_id AS source_file, ts.file_id AS target_file, e.resolution AS resolution, COUNT(*) AS weight "
        "FROM symbols ss JOIN edges e ON e.source_id = ss.id JOIN symbols ts ON ts.id = e.target_id WHERE ss.file_id "
        "IN scope AND ts.file_id != ss.file_id GROUP BY ss.file_id, ts.file_id, e.resolution UNION ALL SELECT "
        "ss.file_id, ts.file_id, e.resolution, COUNT(*) FROM symbols ts JOIN edges e ON e.target_id = ts.id JOIN "
        "symbols ss ON ss.id = e.source_id WHERE ts.file_id IN scope AND ss.file_id NOT IN scope GROUP BY "
        "ss.file_id, ts.file_id, e.resolution";
  }
  const FilterFragment lang = _source_lang_filter();
  std::vector<std::string> conditions{for_alias(lang.sql, "sf"), for_alias(lang.sql, "tf")};
  params.insert(params.end(), lang.params.begin(), lang.params.end());
  params.insert(params.end(), lang.params.begin(), lang.params.end());
  if (!query.include_tests) {
    // Both ends must be production files; the id form classifies each file
    // once per statement rather than once per row.
    for (const char* alias : {"sf", "tf"}) {
      const FilterFragment tests = _non_test_filter(alias, "id");
      conditions.push_back(tests.sql);
      params.insert(params.end(), tests.params.begin(), tests.params.end());
    }
  }
  std::string sql = with + "SELECT sf.path, tf.path, g.weight, g.resolution FROM (" + grouped +
                    ") g JOIN files sf ON sf.id = g.source_file JOIN files tf ON tf.id = g.target_file WHERE " +
                    kit::join(conditions, " AND ") + " ORDER BY g.weight DESC, sf.path, tf.path, g.resolution";
  if (query.limit) sql += fmt::format(" LIMIT {}", *query.limit);
  std::vector<FileEdge> out;
  for (const auto& row : repository.db().fetchall(sql, params)) {
    out.push_back({as_text(row[0]), as_text(row[1]), as_int(row[2]), as_text(row[3])});
  }
  return out;
}

kit::Json generate_graph(Repository& repository, const std::filesystem::path& repo_root) {
  const FilterFragment lang = _source_lang_filter();
  const FilterFragment tests = _non_test_filter("f", "id");
  Params params = lang.params;
  params.insert(params.end(), tests.params.begin(), tests.params.end());
  kit::Json nodes = kit::Json::array();
  for (const auto& row : repository.db().fetchall(
           "SELECT f.path, f.language, COUNT(s.id), c.name FROM files f LEFT JOIN symbols s ON s.file_id = f.id LEFT "
           "JOIN components c ON c.id = f.component_id WHERE " +
               lang.sql + " AND " + tests.sql + " GROUP BY f.id ORDER BY f.path",
           params)) {
    nodes.push_back({{"path", as_text(row[0])},
                     {"language", as_text(row[1])},
                     {"symbols", as_int(row[2])},
                     {"component", is_null(row[3]) ? kit::Json(nullptr) : kit::Json(as_text(row[3]))}});
  }
  kit::Json edges = kit::Json::array();
  for (const FileEdge& e : file_dependency_edges(repository)) {
    edges.push_back({{"source", e.source}, {"target", e.target}, {"weight", e.weight}, {"resolution", e.resolution}});
  }
  kit::Json provenance = kit::Json::object();
  for (const auto& [resolution, count] : _edge_provenance(repository)) provenance[resolution] = count;

  std::string generated_at = kit::local_time_text(kit::unix_now());  // "YYYY-MM-DD HH:MM:SS"
  generated_at[10] = 'T';
  kit::Json graph = kit::Json::object();
  graph["repo"] = _repo_name(repo_root);
  graph["generated_at"] = generated_at;
  graph["commit"] = get_head_commit(repo_root).value_or("unknown");
  if (graph["commit"] == "") graph["commit"] = "unknown";
  graph["scope"] = "production source files; test files are excluded";
  graph["schema"] = graph_schema();
  graph["provenance"] = std::move(provenance);
  graph["nodes"] = std::move(nodes);
  graph["edges"] = std::move(edges);
  _redact_graph_names(graph);
  return graph;
}

std::string serialize_graph(const kit::Json& graph) {
  return kit::json_dumps(graph, {.ensure_ascii = false, .indent = -1, .item_separator = ", ", .key_separator = ": "});
}

}  // namespace zn
