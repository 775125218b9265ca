// Navigation handlers: symbol and code search, definitions, one symbol's
// details, references, callers and type hierarchy, a file's symbols and
// imports, the listing of indexed files, and source snippets.
#include <algorithm>

#include "kit/beneath.hpp"
#include "kit/text.hpp"
#include "replyshape/replyshape.hpp"
#include "security/scanner.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"

namespace zn {

using kit::Json;

namespace {

// Whether a relative path from the index may be joined to the root: no
// absolute path, no "..", nothing empty.
bool _confined_relative(const std::filesystem::path& rel) {
  if (rel.empty() || rel.is_absolute()) return false;
  for (const auto& part : rel) {
    if (part == "..") return false;
  }
  return true;
}

// The snippet cap: a source file larger than this is not read for an excerpt.
constexpr size_t SNIPPET_MAX_FILE_BYTES = SEARCH_CODE_MAX_FILE_BYTES;

Json opt_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::optional<std::string> _extract_snippet(const std::filesystem::path& root, const std::string& file_path,
                                            int64_t start_line, int64_t end_line, int64_t max_lines) {
  const std::filesystem::path rel = std::filesystem::path(file_path).lexically_normal();
  if (!_confined_relative(rel)) return std::nullopt;
  auto raw = kit::with_unusable_file(
      [&]() -> std::optional<std::string> { return kit::read_file_beneath(root, rel, SNIPPET_MAX_FILE_BYTES); },
      [](const std::exception&) -> std::optional<std::string> { return std::nullopt; });
  if (!raw) return std::nullopt;
  // A key's block is known only from the whole file: the excerpt may hold
  // lines of its body alone.
  redact_key_blocks_in(*raw);
  std::string text = kit::replace_all(kit::replace_all(kit::decode_utf8_replace(*raw), "\r\n", "\n"), "\r", "\n");
  // Lines keep their line end, so the excerpt is their concatenation.
  std::vector<std::string_view> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.emplace_back(text.data() + begin, end - begin);
    begin = end;
  }
  int64_t first = std::max<int64_t>(start_line - 1, 0);
  int64_t last = std::min<int64_t>(end_line, static_cast<int64_t>(lines.size()));
  if (last - first > max_lines) last = first + max_lines;
  std::string out;
  for (int64_t i = first; i < last; ++i) out.append(lines[static_cast<size_t>(i)]);
  return kit::rstrip(out);
}

Json handle_search_symbols(Repository& repository, const SymbolSearchArgs& request) {
  if (request.query.empty()) {
    return Json{{"symbols", Json::array()}, {"error", "Query is required"}, {"total_count", 0}};
  }
  const bool source_only = request.source_only.value_or(request.kind.has_value());
  std::vector<std::string> patterns;
  if (request.query.find('%') != std::string::npos) {
    patterns.push_back(request.query);
  } else {
    for (const std::string& part : kit::split(request.query, "|")) {
      std::string term = kit::strip(part);
      if (!term.empty()) patterns.push_back("%" + term + "%");
    }
    if (patterns.empty()) patterns.push_back("%" + request.query + "%");
  }
  SymbolSearchRequest search;
  search.query = std::move(patterns);
  search.kind = request.kind;
  search.limit = request.limit;
  search.offset = request.offset;
  search.source_only = source_only;
  const SymbolPage page = repository.search_symbols(search);
  const std::map<int64_t, std::string> paths = repository.get_file_paths_batch(page.symbols);
  Json items = Json::array();
  for (const Symbol& symbol : page.symbols) {
    std::optional<std::string> path;
    if (symbol.id()) {
      auto it = paths.find(*symbol.id());
      if (it != paths.end()) path = it->second;
    }
    Json item = build_symbol_search_result(symbol, path);
    if (request.include_snippets && path && !path->empty() && request.repo_root && !request.repo_root->empty()) {
      item["snippet"] = opt_json(_extract_snippet(*request.repo_root, *path, symbol.start_line(), symbol.end_line()));
    }
    items.push_back(std::move(item));
  }
  return build_paginated_response(std::move(items), page.total_count, request.offset, "symbols");
}

Json search_symbols_action(ToolContext& context, const ToolArgs& args) {
  SymbolSearchArgs request;
  request.query = args.text("query");
  request.kind = args.opt_text("kind");
  request.limit = args.integer("limit");
  request.offset = args.integer("offset");
  request.source_only = args.opt_flag("source_only");
  return handle_search_symbols(context.repository, request);
}

Json search_code_action(ToolContext& context, const ToolArgs& args) {
  const std::string query = args.text("query");
  if (query.empty()) return Json{{"matches", Json::array()}, {"error", "Query is required"}, {"total_count", 0}};
  CodeSearchRequest request;
  request.query = query;
  request.is_regex = args.flag("is_regex");
  request.file_pattern = args.opt_text("file_pattern");
  request.component = args.opt_text("component");
  if (auto unknown = _unknown_component(context.repository, request.component,
                                        Json{{"matches", Json::array()}, {"total_count", 0}})) {
    return std::move(*unknown);
  }
  request.case_sensitive = args.flag("case_sensitive");
  request.context_lines = args.integer("context_lines");
  request.limit = args.integer("limit");
  request.offset = args.integer("offset");
  request.source_only = args.opt_flag("source_only").value_or(false);
  request.stop = context.stop;
  return context.repository.search_code(request);
}

Json search_definition_action(ToolContext& context, const ToolArgs& args) {
  const std::string name = args.text("query");
  if (name.empty()) return Json{{"definitions", Json::array()}, {"error", "Name is required"}};
  Json definitions = Json::array();
  const auto found = context.repository.find_definition(name, args.opt_text("context_file"));
  // One read for every candidate's path: a common name has hundreds.
  std::vector<Symbol> symbols;
  symbols.reserve(found.size());
  for (const auto& entry : found) symbols.push_back(entry.first);
  const std::map<int64_t, std::string> paths = context.repository.get_file_paths_batch(symbols);
  for (const auto& [symbol, confidence] : found) {
    const auto path = symbol.id() ? paths.find(*symbol.id()) : paths.end();
    definitions.push_back(Json{{"fqn", symbol.fqn()},
                               {"file", path != paths.end() ? Json(path->second) : Json(nullptr)},
                               {"line", symbol.start_line()},
                               {"confidence", confidence}});
  }
  return Json{{"definitions", std::move(definitions)}};
}

Json symbol_detail_action(ToolContext& context, const ToolArgs& args) {
  const std::string fqn = args.text("fqn");
  if (fqn.empty()) return Json{{"found", false}, {"message", "FQN is required"}};
  const auto symbol = context.repository.get_symbol_by_fqn(fqn);
  if (!symbol) return Json{{"found", false}, {"message", "Symbol not found: " + fqn}};
  return build_symbol_full_details(*symbol, context.repository.get_file_path_for_symbol(*symbol));
}

Json symbol_references_action(ToolContext& context, const ToolArgs& args) {
  const std::string fqn = args.text("fqn");
  if (fqn.empty()) {
    Json empty = build_empty_paginated_response("references");
    empty["usage_counts"] = Json::object();
    return empty;
  }
  const int64_t offset = args.integer("offset");
  const ReferencePage page = context.repository.get_references(fqn, args.integer("limit"), offset);
  Json references = Json::array();
  for (const Reference& reference : page.references) references.push_back(build_reference(reference));
  const bool has_more = offset + static_cast<int64_t>(page.references.size()) < page.total_count;
  Json usage = Json::object();
  for (const auto& [type, count] : context.repository.get_reference_usage_counts(fqn)) usage[type] = count;
  Json result{{"references", std::move(references)},
              {"total_count", page.total_count},
              {"truncated", has_more},
              {"has_more", has_more},
              {"offset", offset},
              {"usage_counts", std::move(usage)}};
  // No references may mean no such symbol: said. Few or none may also mean
  // uses in forms the index records no name for: said too.
  const auto symbol = context.repository.get_symbol_by_fqn(fqn);
  if (!symbol || !symbol->id()) {
    if (page.total_count == 0) result["error"] = "Symbol not found: " + fqn;
  } else if (Json left_out = _unrecorded_uses(context.repository, symbol); !left_out.empty()) {
    result["left_out"] = std::move(left_out);
  }
  return result;
}

Json symbol_callers_action(ToolContext& context, const ToolArgs& args) {
  const std::string fqn = args.text("fqn");
  auto refusal = [](std::string text) {
    Json empty = build_empty_paginated_response("callers");
    empty["error"] = std::move(text);
    return empty;
  };
  if (fqn.empty()) return refusal("FQN is required");
  const auto symbol = context.repository.get_symbol_by_fqn(fqn);
  if (!symbol || !symbol->id()) return refusal("Symbol not found: " + fqn);
  CallerRequest request;
  request.symbol_id = *symbol->id();
  request.depth = args.integer("depth");
  request.limit = args.integer("limit");
  request.offset = args.integer("offset");
  request.source_only = args.flag("source_only");
  const CallerPage page = context.repository.get_callers(request);
  Json callers = Json::array();
  for (const Json& row : page.callers) {
    callers.push_back(Json{{"fqn", row.value("fqn", Json(nullptr))},
                           {"file", row.value("file", Json(nullptr))},
                           {"line", row.value("line", Json(nullptr))},
                           {"depth", row.contains("depth") && !row["depth"].is_null() ? row["depth"] : Json(1)}});
  }
  Json result = build_paginated_response(std::move(callers), page.total_count, request.offset, "callers");
  if (Json left_out = _unrecorded_uses(context.repository, symbol); !left_out.empty()) {
    result["left_out"] = std::move(left_out);
  }
  return result;
}

Json symbol_hierarchy_action(ToolContext& context, const ToolArgs& args) {
  const std::string fqn = args.text("fqn");
  if (fqn.empty()) {
    return Json{{"error", "FQN is required"}, {"ancestors", Json::array()}, {"descendants", Json::array()}};
  }
  TypeHierarchyRequest request;
  request.fqn = fqn;
  request.direction = args.text("direction");
  request.depth = args.integer("depth");
  request.limit = args.integer("limit");
  request.offset = args.integer("offset");
  // A copy: the hints added to the result must not reach the cached entry.
  return Json(context.repository.get_type_hierarchy(request));
}

Json file_symbols_action(ToolContext& context, const ToolArgs& args) {
  const std::string path = args.text("path");
  if (path.empty()) return Json{{"path", path}, {"symbols", Json::array()}, {"error", "Path is required"}};
  const auto file = context.repository.get_file_by_path(path);
  if (!file || !file->id()) return Json{{"path", path}, {"symbols", Json::array()}, {"error", "File not found"}};
  // A file may hold tens of thousands of symbols: the page is read, never
  // the whole file, and the filters run in the query that counts them.
  const int64_t offset = args.integer("offset");
  const FileSymbolPage page = context.repository.get_file_symbols_page(
      *file->id(), args.list("kinds"), args.flag("include_private"), args.integer("limit"), offset);
  Json entries = Json::array();
  for (const Symbol& symbol : page.symbols) entries.push_back(build_file_symbol(symbol));
  Json paged = build_paginated_response(std::move(entries), page.matched_count, offset, "symbols");
  Json result{{"path", path}};
  for (auto it = paged.begin(); it != paged.end(); ++it) result[it.key()] = std::move(it.value());
  return result;
}

Json file_imports_action(ToolContext& context, const ToolArgs& args) {
  const std::string path = args.text("path");
  if (path.empty())
    return Json{{"error", "Path is required"}, {"internal", Json::array()}, {"external", Json::array()}};
  return _unless_indexed(context.repository, path,
                         context.repository.get_file_imports(path, args.flag("resolve_internal")), "imports");
}

Json files_action(ToolContext& context, const ToolArgs& args) {
  FileListingRequest request;
  request.path_prefix = args.opt_text("path");
  request.pattern = args.opt_text("pattern");
  request.component = args.opt_text("component");
  if (auto unknown =
          _unknown_component(context.repository, request.component, build_empty_paginated_response("files"))) {
    return std::move(*unknown);
  }
  request.include_stats = args.flag("include_stats");
  request.limit = args.integer("limit");
  request.offset = args.integer("offset");
  request.source_only = args.flag("source_only");
  FileListing listing = context.repository.list_indexed_files(request);
  Json result = build_paginated_response(Json(std::move(listing.files)), listing.total_count, request.offset, "files");
  if (listing.error && !listing.error->empty()) result["error"] = *listing.error;
  return result;
}

}  // namespace zn
