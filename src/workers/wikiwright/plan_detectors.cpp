// Aspect detectors (components, tests, entry point, error types, settings
// files, manifests, endpoints) and the anchoring of the Key Flows page on the
// files of the entry function and what it calls.
#include <sys/stat.h>

#include <algorithm>

#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/args.hpp"
#include "toolbench/handlers.hpp"
#include "toolbench/toolbench.hpp"
#include "toolshape/toolshape.hpp"
#include "utils/pathsieve.hpp"
#include "workers/wikiwright/plan.hpp"

namespace zn {

using kit::Json;

namespace {

// The empty key stands for a record whose path is missing or not a string. Other keys go through
// `_norm`, so detectors compare paths in one spelling.
std::string path_key(const Json& record) {
  auto it = record.find("path");
  if (it == record.end() || !it->is_string()) return {};
  return WikiPlanner::_norm(it->get<std::string>());
}

// `exact` switches two things at once: true looks for a function of exactly that name, false looks
// for classes matching a pattern. Only `total_count` is read, so a limit of one row is enough.
// Store errors pass through, and both callers turn them into "no".
int64_t count_matches(Repository& repository, const std::string& query, bool exact) {
  SymbolSearchRequest request;
  request.query = {query};
  request.kind = exact ? "function" : "class";
  request.limit = 1;
  request.exact_match = exact;
  request.source_only = true;
  return repository.search_symbols(request).total_count;
}

}  // namespace

// Entries must be lower case, because `_manifest_files` lowers a file name before looking it up
// here. That is how `Cargo.toml` and `Pipfile` are found.
const std::set<std::string, std::less<>>& WikiPlanner::_MANIFEST_NAMES() {
  static const std::set<std::string, std::less<>> names{
      "build.gradle",   "build.gradle.kts", "cargo.toml",       "composer.json", "environment.yml",
      "gemfile",        "go.mod",           "package.json",     "pipfile",       "pom.xml",
      "pyproject.toml", "requirements.in",  "requirements.txt", "setup.cfg",     "setup.py"};
  return names;
}

// Matched against the lower-cased base name in any directory, so new entries must be lower case
// too. `setup.cfg` is also a manifest name, so one file can call for both the configuration page
// and the dependencies page.
const std::set<std::string, std::less<>>& WikiPlanner::_CONFIG_BASENAMES() {
  static const std::set<std::string, std::less<>> names{"config.ini",    "config.json",  "config.py",     "config.toml",
                                                        "config.yaml",   "config.yml",   "settings.json", "settings.py",
                                                        "settings.yaml", "settings.yml", "setup.cfg",     "tox.ini"};
  return names;
}

std::vector<ComponentInfo> WikiPlanner::_prod_components() {
  if (settings_.include_tests) return repository_.get_all_components(false);
  std::vector<ComponentInfo> all = repository_.get_all_components(true);
  std::vector<ComponentInfo> kept;
  for (const ComponentInfo& component : all) {
    if (component.layer != "test" && component.file_count > 0) kept.push_back(component);
  }
  // A repository made up of test components alone would leave nothing after the filter; it falls
  // back to the full list so that the architecture page can still be planned.
  if (!kept.empty()) return kept;
  return repository_.get_all_components(false);
}

// Here the store does the filtering through the query, and an empty result stays empty: there is
// no fallback like the one in `_prod_components`.
std::vector<ComponentDependency> WikiPlanner::_prod_component_deps() {
  if (settings_.include_tests) return repository_.get_component_dependencies();
  ComponentDependencyQuery query;
  query.exclude_layers = {"test"};
  query.exclude_test_files = true;
  return repository_.get_component_dependencies(query);
}

// Keeps the order of `_source_files`. That order matters to `_plan_pages`, which cuts a long list
// from the end.
std::vector<std::string> WikiPlanner::_test_files() {
  std::vector<std::string> out;
  for (const Json& record : _source_files()) {
    std::string key = path_key(record);
    if (is_test_path(key)) out.push_back(std::move(key));
  }
  return out;
}

bool WikiPlanner::_has_main_entry() {
  try {
    return count_matches(repository_, "main", true) > 0;
  } catch (const std::exception&) {
    // A failed search counts as "no main function", so the flows page then depends on endpoints
    // alone.
    return false;
  }
}

bool WikiPlanner::_has_exceptions() {
  try {
    // The second pattern is searched only when the first finds nothing. An error in either search
    // ends the loop and gives false.
    for (const char* pattern : {"%Error", "%Exception"}) {
      if (count_matches(repository_, pattern, false) > 0) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

std::vector<std::string> WikiPlanner::_config_files() {
  // The set sorts the result and keeps each path once, whatever order the records arrive in.
  std::set<std::string> found;
  for (const Json& record : _source_files()) {
    const std::string key = path_key(record);
    const size_t slash = key.rfind('/');
    const std::string base = kit::to_lower(slash == std::string::npos ? key : key.substr(slash + 1));
    // Three ways to qualify: a known base name, a base name starting with `.env` (so `.env.local`
    // counts), or a `config` directory anywhere above the file. The added leading slash lets a
    // top-level directory match: `config/app.py` becomes `/config/app.py`. The base name is
    // compared in lower case, the directory as written.
    if (_CONFIG_BASENAMES().contains(base) || base.starts_with(".env") ||
        ("/" + key).find("/config/") != std::string::npos) {
      found.insert(key);
    }
  }
  return {found.begin(), found.end()};
}

std::vector<std::string> WikiPlanner::_manifest_files() {
  // The optional tells "not computed" from "computed and empty", so a repository without manifests
  // is scanned only once per pass.
  if (manifest_files_cache_) return *manifest_files_cache_;
  std::vector<std::string> names;
  try {
    // Only direct entries of the root are listed; a manifest in a subdirectory is not found here.
    for (const auto& entry : std::filesystem::directory_iterator(repo_root_)) {
      names.push_back(entry.path().filename().string());
    }
  } catch (const std::exception&) {
    // The scan ends; what was listed so far is judged.
  }
  // Directory iteration has no specified order, so sorting is what makes the result the same on
  // each run.
  std::sort(names.begin(), names.end());
  std::vector<std::string> found;
  for (const std::string& name : names) {
    if (!_MANIFEST_NAMES().contains(kit::ascii_lower(name))) continue;
    struct stat info {};
    // Only the file type is asked (the manifest is read later, no-follow and capped).
    if (::stat((repo_root_ / name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) found.push_back(_norm(name));
  }
  manifest_files_cache_ = found;
  return found;
}

// Runs the caller's endpoint service if one was supplied, else the architecture tool's own handler
// in process. It may throw, for instance when the tool schema is not registered; both callers
// catch that.
Json WikiPlanner::_endpoints(int64_t limit) {
  if (sources_.endpoints) return sources_.endpoints(limit);
  const ToolSchema* schema = find_tool_schema("architecture");
  if (schema == nullptr) throw std::runtime_error("the architecture tool is not registered");
  const Json arguments{{"action", "endpoints"}, {"limit", limit}};
  ToolArgs args(*schema, arguments);
  ToolContext context{repository_, repo_root_};
  return architecture_endpoints_action(context, args);
}

bool WikiPlanner::_has_endpoints() {
  if (has_endpoints_cache_) return *has_endpoints_cache_;
  bool answer = false;
  try {
    // One endpoint is enough to answer yes. An empty list is not truthy, so `{"endpoints": []}`
    // gives false.
    const Json result = _endpoints(1);
    if (result.is_object()) {
      auto it = result.find("endpoints");
      answer = it != result.end() && kit::truthy(*it);
    }
  } catch (const std::exception&) {
    answer = false;
  }
  // A failure is stored as false like any other answer, so the endpoint service is not asked again
  // by this method until the cache is emptied.
  has_endpoints_cache_ = answer;
  return answer;
}

// ---- flow entry anchoring --------------------------------------------------------------

std::vector<std::string> WikiPlanner::_flow_source_files() {
  std::vector<Symbol> collected;
  // Ids are marked when first reached, so recursion and call cycles end and a symbol is collected
  // once, at its shortest distance from a root.
  std::set<int64_t> visited;
  std::vector<int64_t> frontier;
  try {
    SymbolSearchRequest request;
    request.query = {"main"};
    request.kind = "function";
    // At most two functions named `main` serve as roots, which leaves room for a repository with
    // more than one program.
    request.limit = 2;
    request.exact_match = true;
    request.source_only = true;
    for (Symbol& root : repository_.search_symbols(request).symbols) {
      // The id is needed to follow edges, so a symbol without one is skipped. It is copied to the
      // frontier before the symbol is moved into `collected`.
      if (!root.id() || !visited.insert(*root.id()).second) continue;
      frontier.push_back(*root.id());
      collected.push_back(std::move(root));
    }
  } catch (const std::exception&) {
    // Drops any roots gathered before the failure, so the walk below does not start and the
    // endpoint step can still supply files.
    collected.clear();
    visited.clear();
    frontier.clear();
  }
  // Breadth-first walk: the first round expands the roots, the next their callees, and so on. With
  // a depth of 3, `collected` holds functions up to three calls away from `main`, nearest first.
  for (size_t level = 0; level < _FLOW_MAX_DEPTH && !frontier.empty(); ++level) {
    std::vector<int64_t> reached;
    for (int64_t id : frontier) {
      std::vector<std::pair<Symbol, Edge>> edges;
      try {
        edges = repository_.get_outgoing_edges(id);
      } catch (const std::exception&) {
        // A symbol whose edges cannot be read is passed over; the rest of the level is still
        // expanded.
        continue;
      }
      for (auto& [target, edge] : edges) {
        // The `insert` has to stay last in this condition. A target seen first through another
        // kind of edge is then not marked visited and can still be reached by a later call edge.
        if (edge.kind() != "call" || !target.id() || !visited.insert(*target.id()).second) continue;
        reached.push_back(*target.id());
        collected.push_back(std::move(target));
      }
    }
    // Limits how many symbols the next round expands, not how many are collected. If a round
    // reaches 20 symbols, all 20 stay in `collected` but only the first 16 are followed further.
    if (reached.size() > 16) reached.resize(16);
    frontier = std::move(reached);
  }

  std::vector<std::string> result;
  std::set<std::string> seen;
  // Keeps files in order of discovery, so the entry function's file comes first, and drops empty
  // paths, repeats and paths the owner excluded.
  auto add = [&](const std::string& path) {
    if (path.empty() || seen.contains(path) || _is_excluded(path)) return;
    seen.insert(path);
    result.push_back(path);
  };
  if (!collected.empty()) {
    // One batch lookup covers all symbols. It stands outside any `try`, so a store failure here
    // reaches the caller of the plan.
    const std::map<int64_t, std::string> paths = repository_.get_file_paths_batch(collected);
    for (const Symbol& symbol : collected) {
      if (symbol.id()) {
        if (auto it = paths.find(*symbol.id()); it != paths.end()) add(_norm(it->second));
      }
      if (result.size() >= _FLOW_MAX_FILES) return result;
    }
  }
  // Endpoint files only fill the places the call walk left free. With 5 files found, at most 3
  // more are added before the limit of 8 stops the loop.
  if (result.size() < _FLOW_MAX_FILES && _has_endpoints()) {
    try {
      const Json answer = _endpoints(static_cast<int64_t>(_FLOW_MAX_FILES));
      if (answer.is_object()) {
        auto list = answer.find("endpoints");
        if (list != answer.end() && list->is_array()) {
          for (const Json& record : *list) {
            std::string file;
            if (record.is_object()) {
              // A missing or null `file` leaves the string empty, which `add` ignores. Other
              // values are turned into text before being normalized.
              if (auto f = record.find("file"); f != record.end() && !f->is_null()) file = _norm(kit::text_form(*f));
            }
            add(file);
            if (result.size() >= _FLOW_MAX_FILES) break;
          }
        }
      }
    } catch (const std::exception&) {
      // The endpoint step ends; the paths gathered so far stand.
    }
  }
  return result;
}

}  // namespace zn
