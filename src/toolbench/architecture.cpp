// Architecture handlers: components, the dependencies between them, and the
// API endpoints found by a heuristic over the symbol index.
#include <array>
#include <set>
#include <string_view>

#include "kit/text.hpp"
#include "replyshape/replyshape.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"
#include "utils/langsieve.hpp"

namespace zn {

using kit::Json;

namespace {

// These are compared with a lowercased path, so they must be lowercase themselves. The last two
// catch test files outside a test directory, such as src/cart.test.js or src/cart_test.go.
constexpr std::array<std::string_view, 6> TEST_PATH_MARKERS = {"/tests/",  "\\tests\\", "/test/",
                                                               "\\test\\", ".test.",    "_test."};
constexpr std::array<std::string_view, 2> API_DIR_MARKERS = {"/api/", "\\api\\"};
// Lying in an API directory is weak evidence, so it counts for these kinds only and not, say, for
// a variable.
constexpr std::array<std::string_view, 3> API_DIR_KINDS = {"function", "class", "method"};
// Compared with the signature as written, so letter case matters. They are openings of attributes:
// "[Http" matches both [HttpGet] and [HttpPost("x")].
constexpr std::array<std::string_view, 6> HTTP_MARKERS = {"[Http",       "[Route",       "[Api",
                                                          "@GetMapping", "@PostMapping", "@RequestMapping"};

// The candidate pool: symbols named like controllers, then exported symbols.
constexpr int64_t CONTROLLER_CANDIDATES = 200;
// With the 200 above, the pool is meant to hold at most 500 symbols. The reported total counts the
// endpoints within that pool, not in the whole repository.
constexpr int64_t EXPORTED_CANDIDATES = 300;

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& markers) {
  for (std::string_view marker : markers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Exclusions run first and win over every sign of an endpoint: UserController in tests/User.cs is
// rejected, because "/tests/user.cs" contains "/tests/". After that one sign is enough. A function
// in api/users.py passes by its directory, while a variable there still needs a marker in its
// signature. Without a path, only name and signature decide.
bool _is_api_endpoint(const Symbol& symbol, const std::optional<std::string>& file_path) {
  const bool has_path = file_path && !file_path->empty();
  // A leading "/" lets the directory markers match a top-level directory of
  // a repository-relative path ("tests/x.py" as well as "src/tests/x.py").
  const std::string lower = has_path ? "/" + kit::ascii_lower(*file_path) : std::string();
  if (has_path) {
    if (is_non_api_file(*file_path)) return false;
    if (contains_any(lower, TEST_PATH_MARKERS)) return false;
  }
  if (symbol.name().find("Controller") != std::string::npos) return true;
  if (has_path) {
    if (lower.find("controller") != std::string::npos) return true;
    if (contains_any(lower, API_DIR_MARKERS)) {
      for (std::string_view kind : API_DIR_KINDS) {
        if (symbol.kind() == kind) return true;
      }
    }
  }
  // The view may point into a temporary string that lives until the end of this statement, so it
  // must not be kept in a variable.
  return contains_any(std::string_view(symbol.signature().value_or("")), HTTP_MARKERS);
}

Json handle_get_components(Repository& repository) {
  Json components = Json::array();
  for (const ComponentInfo& component : repository.get_all_components()) {
    components.push_back(build_component(component));
  }
  return Json{{"components", std::move(components)}};
}

Json architecture_components_action(ToolContext& context, const ToolArgs&) {
  return handle_get_components(context.repository);
}

Json architecture_dependencies_action(ToolContext& context, const ToolArgs& args) {
  const std::string component = args.text("component");
  if (auto unknown = _unknown_component(context.repository, component, Json{{"dependencies", Json::array()}})) {
    return std::move(*unknown);
  }
  Json dependencies = Json::array();
  for (const ComponentDependency& dependency : context.repository.get_component_dependencies()) {
    // The filter looks at the source side alone: for "core", core to util is kept and util to core
    // is left out.
    if (!component.empty() && dependency.source != component) continue;
    dependencies.push_back(
        Json{{"source", dependency.source}, {"target", dependency.target}, {"count", dependency.count}});
  }
  return Json{{"dependencies", std::move(dependencies)}};
}

Json architecture_endpoints_action(ToolContext& context, const ToolArgs& args) {
  Repository& repository = context.repository;
  const std::optional<std::string> kind = args.opt_text("kind");
  // Negative values become 0, so a limit of -5 gives an empty page with the total still filled in.
  const int64_t limit = std::max<int64_t>(args.integer("limit"), 0);
  const int64_t offset = std::max<int64_t>(args.integer("offset"), 0);

  SymbolSearchRequest search;
  search.query = {"%Controller%"};
  search.kind = kind;
  search.limit = CONTROLLER_CANDIDATES;
  search.offset = 0;
  search.source_only = true;
  std::vector<Symbol> pool;
  std::set<std::string> taken;
  for (Symbol& symbol : repository.search_symbols(search).symbols) {
    // Both searches share `taken`, so a symbol found twice enters the pool once, at its controller
    // position. Symbols with the same fqn, such as overloads, also count as one.
    if (taken.insert(symbol.fqn()).second) pool.push_back(std::move(symbol));
  }
  const std::vector<std::string> excluded(NON_API_EXTENSIONS.begin(), NON_API_EXTENSIONS.end());
  // The candidates alone: their total is not needed.
  for (Symbol& symbol : repository.get_exported_symbols(kind, EXPORTED_CANDIDATES, 0, excluded, false).symbols) {
    if (taken.insert(symbol.fqn()).second) pool.push_back(std::move(symbol));
  }

  // One batch call fetches the paths for the whole pool, in place of a lookup per symbol.
  const std::map<int64_t, std::string> paths = repository.get_file_paths_batch(pool);
  Json endpoints = Json::array();
  for (const Symbol& symbol : pool) {
    std::optional<std::string> path;
    if (symbol.id()) {
      auto it = paths.find(*symbol.id());
      if (it != paths.end()) path = it->second;
    }
    // Tested before the file and component lookups below, so those run for accepted symbols only.
    if (!_is_api_endpoint(symbol, path)) continue;
    std::optional<std::string> component_name;
    if (const auto file = repository.get_file_by_id(symbol.file_id()); file && file->component_id()) {
      if (const auto component = repository.get_component_for_file(*file)) component_name = component->name();
    }
    endpoints.push_back(build_api_endpoint(symbol, path, component_name));
  }
  const auto total = static_cast<int64_t>(endpoints.size());
  Json page = Json::array();
  // Paging comes after filtering, so offset counts endpoints and not candidates. With 7 endpoints,
  // offset 5 and limit 10 give the last two, and offset 9 gives an empty page.
  for (int64_t i = offset; i < total && i < offset + limit; ++i) page.push_back(endpoints[static_cast<size_t>(i)]);
  return build_paginated_response(std::move(page), total, offset, "endpoints");
}

}  // namespace zn
