// Analysis handlers: the quality tool (dead code, duplicates, dependency
// cycles, impact), similar symbols, related files, and the two test mappings
// (tests of a file, code of a test). Each makes one repository call and either
// hands its result on or rebuilds it into the tool's shape.
#include "replyshape/replyshape.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"

namespace zn {

using kit::Json;

namespace {

// Starting from Json::array() makes an empty vector come out as [] and not as null.
Json text_list(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const std::string& value : values) out.push_back(value);
  return out;
}

// A caller of an impact result, without the row id the repository carries.
Json format_caller(const Json& caller) {
  // The members are named one by one, so a key added to the repository's callers does not show up
  // here by itself. Each caller has to carry these six.
  return Json{{"name", caller.at("name")}, {"kind", caller.at("kind")}, {"fqn", caller.at("fqn")},
              {"line", caller.at("line")}, {"file", caller.at("file")}, {"depth", caller.at("depth")}};
}

// Folds empty text into an absent value, so the preconditions below have one case to test instead
// of two.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

// An empty optional means "go ahead": either no component was asked for or the one named exists.
// Otherwise the caller gets back its own empty reply with an error added, so a misspelt name does
// not read as a component without findings, and the reply keeps its usual list member.
std::optional<Json> _unknown_component(Repository& repository, const std::optional<std::string>& component,
                                       Json empty) {
  if (!component || component->empty()) return std::nullopt;
  const std::optional<Component> found = repository.get_component_by_name(*component);
  // A component counts as known only when it carries an id.
  if (found && found->id()) return std::nullopt;
  empty["error"] = "Unknown component: " + *component;
  return empty;
}

// Gives an array of no entries or one, so callers can test it with empty(). The single kind is
// wrapped in an array to match the `kinds` list in the left_out entries of the dead code reply.
Json _unrecorded_uses(Repository& repository, const std::optional<Symbol>& symbol) {
  Json left_out = Json::array();
  if (!symbol || !symbol->id()) return left_out;
  if (const std::optional<UnrecordedUses> uses = repository.unrecorded_uses(*symbol->id())) {
    left_out.push_back(
        Json{{"language", uses->language}, {"kinds", Json::array({uses->kind})}, {"reason", uses->reason}});
  }
  return left_out;
}

// Separates "indexed, but nothing found" from "not in the index". For example, an empty `tests`
// list for src/a.py stays as it is when the file is indexed, and gains "File not found: src/a.py"
// when it is not. The other members are kept either way.
Json _unless_indexed(Repository& repository, const std::string& path, Json result, const char* list) {
  // A filled list or an error already present settles the answer, which saves the file lookup. A
  // missing list counts as empty, so `list` must be the exact key the repository uses.
  if (!result.value(list, Json::array()).empty() || result.contains("error")) return result;
  const std::optional<File> file = repository.get_file_by_path(path);
  if (!file || !file->id()) result["error"] = "File not found: " + path;
  return result;
}

// ---- quality -------------------------------------------------------------------

Json handle_get_dead_code(Repository& repository, const std::optional<std::string>& component, int64_t limit,
                          int64_t offset) {
  // The component is checked before the query, and the refusal has the same paginated shape and
  // list name as a normal reply.
  if (auto unknown = _unknown_component(repository, component, build_empty_paginated_response("dead_symbols"))) {
    return std::move(*unknown);
  }
  const DeadCodePage page = repository.get_dead_code({.component = component, .limit = limit, .offset = offset});
  Json items = Json::array();
  for (const DeadSymbol& dead : page.symbols) {
    items.push_back(
        Json{{"fqn", dead.fqn}, {"name", dead.name}, {"kind", dead.kind}, {"file", dead.file}, {"line", dead.line}});
  }
  // The builder decides has_more from the page; the repository's own flag is
  // not used, so both stay consistent with `offset`.
  Json response = build_paginated_response(std::move(items), page.total_count, offset, "dead_symbols");
  // What the claims could not cover, so that no reader takes silence about
  // those symbols for a claim that they are used.
  Json left_out = Json::array();
  for (const DeadCodeLeftOut& entry : page.left_out) {
    left_out.push_back(Json{{"language", entry.language},
                            {"kinds", text_list(entry.kinds)},
                            {"symbols", entry.symbols},
                            {"reason", entry.reason}});
  }
  // Set even when empty, so readers can rely on the member being there.
  response["left_out"] = std::move(left_out);
  return response;
}

Json handle_get_duplicate_code(Repository& repository, const DuplicateQuery& query) {
  if (auto unknown =
          _unknown_component(repository, query.component, build_empty_paginated_response("duplicate_groups"))) {
    return std::move(*unknown);
  }
  const Json found = repository.find_duplicates(query);
  // Copies the named members only; anything else the repository returns is dropped until it is
  // added here.
  Json result{{"duplicate_groups", found.at("duplicate_groups")},
              {"total_count", found.at("total_count")},
              {"truncated", found.at("truncated")},
              {"has_more", found.at("has_more")},
              {"offset", found.at("offset")}};
  // The hint is optional in the repository's result, so it is tested for before it is read.
  if (found.contains("hint")) result["hint"] = found.at("hint");
  return result;
}

Json handle_find_circular_dependencies(Repository& repository, const std::string& level) {
  Json cycles = Json::array();
  for (const CircularDependency& cycle : repository.find_circular_dependencies(level)) {
    cycles.push_back(Json{{"nodes", text_list(cycle.nodes)}, {"type", cycle.type}});
  }
  // The count is taken before the array is moved into the result; read afterwards, it would no
  // longer be reliable.
  const auto count = static_cast<int64_t>(cycles.size());
  return Json{{"cycles", std::move(cycles)}, {"cycle_count", count}};
}

Json handle_analyze_impact(Repository& repository, const std::string& fqn, int64_t depth, bool include_tests) {
  if (fqn.empty()) return Json{{"error", "FQN is required"}};
  const ImpactAnalysis impact = repository.analyze_impact(fqn, depth, include_tests);
  // The impact result does not say whether the name exists, so the symbol is looked up separately.
  // That tells an unknown name from a symbol without callers.
  const std::optional<Symbol> symbol = repository.get_symbol_by_fqn(fqn);
  Json direct = Json::array();
  for (const Json& caller : impact.direct_callers) direct.push_back(format_caller(caller));
  Json transitive = Json::array();
  for (const Json& caller : impact.transitive_callers) transitive.push_back(format_caller(caller));
  Json result{{"fqn", impact.fqn},
              {"direct_callers", std::move(direct)},
              {"transitive_callers", std::move(transitive)},
              {"affected_files", text_list(impact.affected_files)},
              {"affected_components", text_list(impact.affected_components)},
              {"affected_tests", text_list(impact.affected_tests)},
              {"impact_score", impact.impact_score},
              {"depth", impact.depth}};
  // A name the index does not hold has no callers either: said, so that it
  // does not read as a symbol that is safe to change.
  if (!symbol || !symbol->id()) {
    // When direct callers were found for a name without a symbol of its own, they are a useful
    // answer and no error is added.
    if (impact.direct_callers.empty()) result["error"] = "Symbol not found: " + fqn;
  } else if (Json left_out = _unrecorded_uses(repository, symbol); !left_out.empty()) {
    // Nor does a score over the callers the index could see.
    result["left_out"] = std::move(left_out);
  }
  return result;
}

Json quality_dead_code_action(ToolContext& context, const ToolArgs& args) {
  return handle_get_dead_code(context.repository, args.opt_text("component"), args.integer("limit"),
                              args.integer("offset"));
}

Json quality_duplicates_action(ToolContext& context, const ToolArgs& args) {
  DuplicateQuery query;
  query.similarity_threshold = args.number("similarity_threshold");
  query.min_lines = args.integer("min_lines");
  // `kinds` and `component` may be absent and are passed on that way, while the numbers and the
  // flag are plain values.
  query.kinds = args.list("kinds");
  query.component = args.opt_text("component");
  query.source_only = args.flag("source_only");
  query.limit = args.integer("limit");
  query.offset = args.integer("offset");
  return handle_get_duplicate_code(context.repository, query);
}

Json quality_circular_deps_action(ToolContext& context, const ToolArgs& args) {
  return handle_find_circular_dependencies(context.repository, args.text("level"));
}

// A precondition returns an empty optional to let the call through, or the refusal to send in its
// place. The handler tests for an empty name as well, so it also holds when called directly.
std::optional<Json> quality_impact_precondition(ToolContext&, const ToolArgs& args) {
  if (args.text("fqn").empty()) return Json{{"error", "fqn is required for impact analysis"}};
  return std::nullopt;
}

Json quality_impact_action(ToolContext& context, const ToolArgs& args) {
  return handle_analyze_impact(context.repository, args.text("fqn"), args.integer("depth"), args.flag("include_tests"));
}

// ---- similar symbols and related files ---------------------------------------------

Json handle_find_similar(Repository& repository, const std::string& fqn, double similarity_threshold, int64_t limit) {
  // The refusal carries an empty `similar` list, so a reader that goes straight to the list finds
  // one. The related files and test handlers below do the same with their own lists.
  if (fqn.empty()) return Json{{"error", "FQN is required"}, {"similar", Json::array()}};
  return repository.find_similar(fqn, similarity_threshold, limit);
}

Json handle_get_related_files(Repository& repository, const std::string& path,
                              const std::optional<std::vector<std::string>>& relationship_types) {
  if (path.empty()) return Json{{"error", "Path is required"}, {"related_files", Json::array()}};
  // Absent relationship types are handed on as absent, not turned into an empty list.
  return repository.get_related_files(path, relationship_types);
}

Json symbol_similar_action(ToolContext& context, const ToolArgs& args) {
  return handle_find_similar(context.repository, args.text("fqn"), args.number("similarity_threshold"),
                             args.integer("limit"));
}

Json file_related_action(ToolContext& context, const ToolArgs& args) {
  return handle_get_related_files(context.repository, args.text("path"), args.list("relationship_types"));
}

// ---- tests of a file, code of a test -------------------------------------------------

Json handle_get_tests_for(Repository& repository, const std::string& path, bool include_indirect) {
  // An empty path is refused before the repository is asked; otherwise it would end up in the file
  // lookup of _unless_indexed and be reported as a file not found.
  if (path.empty()) return Json{{"error", "Path is required"}, {"tests", Json::array()}, {"total_count", 0}};
  return _unless_indexed(repository, path, repository.get_tests_for(path, include_indirect), "tests");
}

Json handle_get_code_for_test(Repository& repository, const std::string& path) {
  if (path.empty()) return Json{{"error", "Path is required"}, {"source_files", Json::array()}, {"total_count", 0}};
  return _unless_indexed(repository, path, repository.get_code_for_test(path), "source_files");
}

std::optional<Json> tests_for_file_precondition(ToolContext&, const ToolArgs& args) {
  // Read with opt_text, so a missing path and an empty one get the same refusal.
  if (non_empty(args.opt_text("path")) == std::nullopt) return Json{{"error", "path is required for for_file action"}};
  return std::nullopt;
}

Json tests_for_file_action(ToolContext& context, const ToolArgs& args) {
  return handle_get_tests_for(context.repository, args.text("path"), args.flag("include_indirect"));
}

std::optional<Json> tests_code_for_test_precondition(ToolContext&, const ToolArgs& args) {
  // Same rule as for for_file, but the message names this action so the agent knows which call to
  // correct.
  if (non_empty(args.opt_text("path")) == std::nullopt) {
    return Json{{"error", "path is required for code_for_test action"}};
  }
  return std::nullopt;
}

Json tests_code_for_test_action(ToolContext& context, const ToolArgs& args) {
  return handle_get_code_for_test(context.repository, args.text("path"));
}

}  // namespace zn
