// Code-graph and change analyses of the repository: component dependencies
// (one grouped statement over the edges) and churn hotspots (git history
// joined with the index's files and components).
#include <algorithm>
#include <string>
#include <vector>

#include "replyshape.hpp"
#include "storage/repository.hpp"
#include "storage/repository_detail.hpp"
#include "utils/gitkit.hpp"
#include "utils/pathsieve.hpp"

namespace zn {

using repository_detail::placeholders;

// Answers two questions about a repository: which components depend on which, and where changes
// pile up. The first is a single SQL statement whose text and positional parameters are built side
// by side. The second starts from git's per-file change counts, narrows them to source files
// through the index when asked, sorts by commits, optionally sums them per component, and returns
// one page as JSON. Both only read from the index.
std::vector<ComponentDependency> RepositoryAnalyses::get_component_dependencies(const ComponentDependencyQuery& query) {
  // Counting distinct referencing symbols keeps one reference resolved to
  // several same-named targets from weighing more than once.
  const std::string count = query.distinct_sources ? "COUNT(DISTINCT e.source_id)" : "COUNT(*)";
  std::string extra;
  Params params;
  if (!query.exclude_layers.empty()) {
    const std::string marks = placeholders(query.exclude_layers.size());
    extra += " AND c1.layer NOT IN (" + marks + ") AND c2.layer NOT IN (" + marks + ")";
    // The same marks appear twice in the clause, once for each end of the edge, so the list is
    // bound twice: layers A and B need the parameters A, B, A, B. An empty list adds no clause at
    // all.
    for (int side = 0; side < 2; ++side) {
      for (const std::string& layer : query.exclude_layers) params.emplace_back(layer);
    }
  }
  if (query.exclude_test_files) {
    // Both ends are tested, so an edge is dropped when either its source or its target lies in a
    // test file. Each condition's parameters are appended together with its text to keep the
    // positions aligned.
    for (const char* alias : {"f1", "f2"}) {
      auto [condition, condition_params] = sql_test_pathsieve(alias, /*exclude=*/true, "id");
      extra += " AND " + condition;
      params.insert(params.end(), condition_params.begin(), condition_params.end());
    }
  }
  // The inner joins leave out edges whose files have no component, and the id comparison leaves
  // out edges inside one component. One symbol with edges to three targets in another component
  // weighs 1 with distinct sources and 3 without.
  std::string sql =
      "SELECT c1.name as source_component, c2.name as target_component, " + count +
      " as dependency_count FROM edges e JOIN symbols s1 ON e.source_id = s1.id JOIN symbols s2 ON e.target_id = "
      "s2.id JOIN files f1 ON s1.file_id = f1.id JOIN files f2 ON s2.file_id = f2.id JOIN components c1 ON "
      "f1.component_id = c1.id JOIN components c2 ON f2.component_id = c2.id WHERE c1.id != c2.id" +
      extra + " GROUP BY c1.name, c2.name ORDER BY dependency_count DESC";
  // LIMIT ends the statement, so its parameter must be appended last.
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

kit::Json RepositoryAnalyses::get_hotspots(const std::filesystem::path& repo_root, const HotspotQuery& query) {
  // This name is only for the reply. It stays null when no branch was asked for and none can be
  // resolved.
  kit::Json branch = nullptr;
  if (query.branch) {
    branch = *query.branch;
  } else if (auto shown = resolve_display_branch(repo_root)) {
    branch = *shown;
  }

  // Set only for a branch the caller named; a branch resolved for display is not passed to git.
  // The view points into `query`, which outlives the call.
  std::optional<std::string_view> history;
  if (query.branch) history = *query.branch;
  kit::Json churn = get_file_change_counts(repo_root, query.since, history);

  // (path, churn) in git's order: newest change first.
  std::vector<std::pair<std::string, kit::Json>> files;
  for (auto it = churn.begin(); it != churn.end(); ++it) files.emplace_back(it.key(), it.value());
  if (query.source_only && !files.empty()) {
    std::vector<std::string> paths;
    std::vector<kit::Json> entries;
    for (const auto& [path, stats] : files) {
      paths.push_back(path);
      // Each path is wrapped with its stats so that the filter can find it under "path" and the
      // stats survive the filtering.
      entries.push_back(kit::Json{{"path", path}, {"stats", stats}});
    }
    // One lookup for all paths, instead of a query per file.
    const std::map<std::string, File> lookup = store_.get_files_by_paths(paths);
    files.clear();
    for (const kit::Json& kept : filter_source_files(entries, lookup, "path")) {
      files.emplace_back(kept["path"].get<std::string>(), kept["stats"]);
    }
  }
  const auto commits_of = [](const kit::Json& stats) { return stats.value("commits", int64_t{0}); };
  // The sort must be stable: files with equal commit counts keep git's order, so the most recently
  // changed comes first. Stats without "commits" count as 0.
  std::stable_sort(files.begin(), files.end(),
                   [&](const auto& a, const auto& b) { return commits_of(a.second) > commits_of(b.second); });

  // Gives nothing both for a file the index does not hold and for one without a component.
  const auto component_name = [this](const std::string& path) -> std::optional<std::string> {
    auto file = store_.get_file_by_path(path);
    if (!file) return std::nullopt;
    auto component = store_.get_component_for_file(*file);
    if (!component) return std::nullopt;
    return component->name();
  };
  // Negative values are raised to 0 first, because the cast to an unsigned size below would turn
  // them into huge ones.
  const int64_t offset = std::max<int64_t>(0, query.offset);
  const int64_t limit = std::max<int64_t>(0, query.limit);
  // With 25 entries, offset 20 and limit 10 give the range 20 to 25; offset 30 gives 25 to 25, an
  // empty page.
  const auto page_bounds = [&](size_t total) {
    const size_t first = std::min(total, static_cast<size_t>(offset));
    const size_t last = std::min(total, first + static_cast<size_t>(limit));
    return std::make_pair(first, last);
  };

  kit::Json hotspots = kit::Json::array();
  int64_t total_count = 0;
  // Any other `group_by` value takes the per-file branch.
  if (query.group_by == "component") {
    // Every churned file counts towards its component, so each is looked up.
    std::vector<std::pair<std::string, kit::Json>> tallies;
    for (const auto& [path, stats] : files) {
      const std::string name = component_name(path).value_or("unknown");
      // A vector searched in order, not a map, keeps components in order of first appearance,
      // which then settles ties in the sort below.
      auto it = std::find_if(tallies.begin(), tallies.end(), [&](const auto& t) { return t.first == name; });
      if (it == tallies.end()) {
        tallies.emplace_back(name, kit::Json{{"commits", 0}, {"additions", 0}, {"deletions", 0}, {"files", 0}});
        // Adding an entry may move the vector's storage, so the iterator is taken anew.
        it = std::prev(tallies.end());
      }
      kit::Json& tally = it->second;
      // Sums of per-file numbers: files with 4 and 3 commits give 7, even if some commits touched
      // both.
      for (const char* key : {"commits", "additions", "deletions"}) {
        tally[key] = tally[key].get<int64_t>() + stats.value(key, int64_t{0});
      }
      tally["files"] = tally["files"].get<int64_t>() + 1;
    }
    std::stable_sort(tallies.begin(), tallies.end(),
                     [&](const auto& a, const auto& b) { return commits_of(a.second) > commits_of(b.second); });
    // Counted before the page is cut, so it covers all groups, "unknown" included.
    total_count = static_cast<int64_t>(tallies.size());
    const auto [first, last] = page_bounds(tallies.size());
    for (size_t i = first; i < last; ++i) {
      const auto& [name, tally] = tallies[i];
      const int64_t commits = tally["commits"].get<int64_t>();
      hotspots.push_back(kit::Json{{"name", name},
                                   {"type", "component"},
                                   {"commits", commits},
                                   {"additions", tally["additions"]},
                                   {"deletions", tally["deletions"]},
                                   {"files", tally["files"]},
                                   {"risk_score", std::min(1.0, static_cast<double>(commits) / 50.0)}});
    }
  } else {
    total_count = static_cast<int64_t>(files.size());
    const auto [first, last] = page_bounds(files.size());
    for (size_t i = first; i < last; ++i) {
      const auto& [path, stats] = files[i];
      const int64_t commits = commits_of(stats);
      // Looked up only for files on the page, so the number of queries follows the limit and not
      // the length of the history.
      const std::optional<std::string> component = component_name(path);
      hotspots.push_back(kit::Json{{"name", path},
                                   {"type", "file"},
                                   {"commits", commits},
                                   {"additions", stats.value("additions", int64_t{0})},
                                   {"deletions", stats.value("deletions", int64_t{0})},
                                   {"component", component ? kit::Json(*component) : kit::Json(nullptr)},
                                   {"risk_score", std::min(1.0, static_cast<double>(commits) / 20.0)}});
    }
  }

  // Taken before `hotspots` is moved into the result.
  const auto shown = static_cast<int64_t>(hotspots.size());
  kit::Json result = kit::Json::object();
  result["since"] = query.since;
  result["branch"] = branch;
  result["group_by"] = query.group_by;
  result["hotspots"] = std::move(hotspots);
  result["total_count"] = total_count;
  // With 25 entries and a limit of 10, offset 0 gives true for both flags; at offset 20 five are
  // shown, and 30 < 25 and 25 < 25 are both false.
  result["truncated"] = query.offset + query.limit < total_count;
  result["has_more"] = query.offset + shown < total_count;
  result["offset"] = query.offset;
  add_pagination_hint(result, shown);
  return result;
}

}  // namespace zn
