// Navigation handlers: symbol and code search, definitions, one symbol's
// details, references, callers and type hierarchy, a file's symbols and
// imports, the listing of indexed files, and source snippets.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "engines/treesitter/treesitter.hpp"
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

// ---- what is bound by name alone ----
//
// An edge whose resolution is "unique" or "ambiguous" (or "legacy", of no
// record) was bound by its name alone: the index knew of no import, no
// file, no class of the receiver that leads there (a call through an
// object it cannot type). Its source is marked so in an answer.

constexpr const char* NAME_ONLY_NOTE =
    "Entries marked by_name_only are bound by the name alone: the index could not tell what the reference's "
    "receiver is and took a definition of that name. Read their lines before relying on them.";

// The sources of `target`'s edges (of `kind`, every kind when empty) that
// are bound by name alone, each by id, with its qualified name.
std::map<int64_t, std::string> name_only_sources(Repository& repository, int64_t target, std::string_view kind) {
  std::map<int64_t, std::string> out;
  Params params{target};
  if (!kind.empty()) params.emplace_back(std::string(kind));
  for (const auto& row : repository.db().fetchall(
           std::string("SELECT e.source_id, s.fqn FROM edges e JOIN symbols s ON s.id = e.source_id "
                       "WHERE e.target_id = ?") +
               (kind.empty() ? "" : " AND e.kind = ?") +
               " GROUP BY e.source_id HAVING SUM(e.resolution IN ('local', 'import', 'model')) = 0",
           params)) {
    out.emplace(as_int(row[0]), as_text(row[1]));
  }
  return out;
}

// Marks the entries of `result[key]` whose source `source_of(entry)` (an id
// or a qualified name) is among `by_name`, and says how many there are.
template <class SourceOf>
void mark_name_only(Json& result, const char* key, const std::map<int64_t, std::string>& by_name, SourceOf source_of) {
  result["by_name_only_count"] = by_name.size();
  if (by_name.empty()) return;
  std::set<std::string_view> fqns;
  for (const auto& [id, fqn] : by_name) fqns.insert(fqn);
  size_t at = 0;
  for (Json& entry : result[key]) {
    if (source_of(entry, at++, by_name, fqns)) entry["by_name_only"] = true;
  }
  result["by_name_only_note"] = NAME_ONLY_NOTE;
}

// ---- qualified names as the code writes them ----
//
// The index names a symbol by its file's path (folders and file name joined
// by full stops, without the extension) and then the names of what
// encloses it: `com/google/gson/Gson.java`'s class `Gson` is
// `com.google.gson.Gson.Gson`, `lib/thor/shell/basic.rb`'s `Thor::Shell::Basic`
// is `lib.thor.shell.basic.Thor.Shell.Basic`. The names an agent reads in
// code use the language's own separators and leave out the folders above
// the package, and a file named after its type; such a name is read as the
// tail of the index's names.

constexpr size_t CLOSEST_SHOWN = 10;

const char* const NAMING_NOTE =
    "The index names a symbol by its file's path (folders and file name joined by '.', without the extension) "
    "followed by the names that enclose it, e.g. src/shop/models.py's class Order is src.shop.models.Order; a name "
    "written with '::', '\\', '/' or '#' is read with '.' between its parts, and matches the index's names it "
    "ends. The name alone (Order) finds every symbol of that name.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The parts of a name written with any language's separators ("." "::" "\\"
// "/" "#" "->"), empty ones left out.
std::vector<std::string> name_parts(std::string_view text) {
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    if (!part.empty()) parts.push_back(std::move(part));
    part.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // "#2" closing the name is the index's own mark of a later definition of
    // the name (an overload), part of the last name, not a separator.
    if (c == '#' && !part.empty() && i + 1 < text.size() &&
        std::all_of(text.begin() + static_cast<ptrdiff_t>(i) + 1, text.end(), is_digit)) {
      part += text.substr(i);
      break;
    }
    if (c == '.' || c == ':' || c == '\\' || c == '/' || c == '#') {
      flush();
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '>') {
      flush();
      ++i;
    } else {
      part += c;
    }
  }
  flush();
  return parts;
}

// Whether `parts` end the index's name `fqn`, read as it stands or with one
// name that repeats the one before it taken out (a file named after the type
// it declares: Gson.java's Gson).
bool ends_fqn(const std::vector<std::string>& parts, const std::string& fqn) {
  const std::vector<std::string> names = kit::split(fqn, ".");
  // A last name written without a mark names every definition of it: the
  // first (`sort`) and the later ones (`sort#2`, `sort#3`, the overloads).
  auto same_last = [&](const std::string& written, const std::string& held) {
    if (written == held) return true;
    if (written.find('#') != std::string::npos || !kit::starts_with(held, written + "#")) return false;
    const std::string_view ordinal = std::string_view(held).substr(written.size() + 1);
    return !ordinal.empty() && std::all_of(ordinal.begin(), ordinal.end(), is_digit);
  };
  auto ends = [&](const std::vector<std::string>& whole) {
    if (parts.size() > whole.size()) return false;
    if (!same_last(parts.back(), whole.back())) return false;
    return std::equal(parts.rbegin() + 1, parts.rend(), whole.rbegin() + 1);
  };
  if (ends(names)) return true;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    if (names[i] != names[i + 1]) continue;
    std::vector<std::string> shorter = names;
    shorter.erase(shorter.begin() + static_cast<ptrdiff_t>(i) + 1);
    if (ends(shorter)) return true;
  }
  return false;
}

// How much of the qualifier the index's name holds, in its order and in any
// case: two for a part it holds, one for a part that begins one of its
// names (`clap` of `clap_builder`). The closeness of a symbol of the right
// name.
size_t qualifier_fit(const std::vector<std::string>& parts, const std::string& fqn) {
  const std::vector<std::string> names = kit::split(kit::ascii_lower(fqn), ".");
  size_t fit = 0;
  size_t at = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string wanted = kit::ascii_lower(parts[i]);
    for (size_t k = at; k < names.size(); ++k) {
      if (names[k] == wanted || kit::starts_with(names[k], wanted)) {
        fit += names[k] == wanted ? 2 : 1;
        at = k + 1;
        break;
      }
    }
  }
  return fit;
}

struct QualifiedLookup {
  std::vector<std::pair<Symbol, double>> matches;  // the definitions the name names
  Json closest = Json::array();                    // when none: the index's nearest names, best first
};

// The symbols a name as written names: the one of that very name, else
// those whose names it ends; with the closest names when there is none.
QualifiedLookup lookup_qualified(Repository& repository, const std::string& text,
                                 const std::optional<std::string>& context_file) {
  QualifiedLookup out;
  const std::vector<std::string> parts = name_parts(text);
  if (parts.empty()) return out;
  // Symbols are stored under their plain name; the mark of a later
  // definition lives in the qualified name alone.
  const std::string last = parts.back().substr(0, parts.back().find('#'));
  std::vector<std::pair<Symbol, double>> named = repository.find_definition(last, context_file);
  auto exact = repository.get_symbol_by_fqn(text);
  // Of the symbols of its last name, those holding most of its qualifier
  // come closest.
  std::vector<std::pair<size_t, std::string>> ranked;
  // The index's own name is that symbol alone.
  if (exact) {
    out.matches.emplace_back(std::move(*exact), 0.5);
    for (auto& entry : named) {
      if (entry.first.id() == out.matches.front().first.id()) out.matches.front() = std::move(entry);
    }
    return out;
  }
  // A bare name ends every name of its symbols: one symbol of that name is
  // the one it names.
  for (auto& entry : named) {
    if (ends_fqn(parts, entry.first.fqn())) {
      out.matches.push_back(std::move(entry));
    } else {
      ranked.emplace_back(qualifier_fit(parts, entry.first.fqn()), entry.first.fqn());
    }
  }
  if (!out.matches.empty()) return out;
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.size() < b.second.size();
  });
  // A name from a file whose name is not UTF-8 is offered in the reversible
  // form, which finds it even where another reads the same.
  for (size_t i = 0; i < ranked.size() && i < CLOSEST_SHOWN; ++i) {
    out.closest.push_back(kit::reversible_text(ranked[i].second));
  }
  // Else the names that hold its last name in any case.
  if (out.closest.empty()) {
    SymbolSearchRequest search;
    search.query = {"%" + last + "%"};
    search.limit = static_cast<int64_t>(CLOSEST_SHOWN);
    search.source_only = false;
    for (const Symbol& symbol : repository.search_symbols(search).symbols) {
      out.closest.push_back(kit::reversible_text(symbol.fqn()));
    }
  }
  return out;
}

// What an answer that found nothing adds: how the index names symbols and
// its closest names.
void say_how_names_go(Json& result, Json closest) {
  result["hint"] = NAMING_NOTE;
  if (!closest.empty()) result["closest"] = std::move(closest);
}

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
  const std::optional<std::string> context_file = args.opt_text("context_file");
  std::vector<std::pair<Symbol, double>> found = context.repository.find_definition(name, context_file);
  // A name written as the code qualifies it (or as the index does).
  std::optional<QualifiedLookup> qualified;
  if (found.empty()) {
    qualified = lookup_qualified(context.repository, name, context_file);
    found = std::move(qualified->matches);
  }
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
  Json result{{"definitions", std::move(definitions)}};
  if (qualified && found.empty()) {
    result["message"] = "No symbol is named " + name;
    say_how_names_go(result, std::move(qualified->closest));
  }
  return result;
}

Json symbol_detail_action(ToolContext& context, const ToolArgs& args) {
  const std::string fqn = args.text("fqn");
  if (fqn.empty()) return Json{{"found", false}, {"message", "FQN is required"}};
  auto symbol = context.repository.get_symbol_by_fqn(fqn);
  if (!symbol) {
    // A name written as the code qualifies it: the one symbol it names.
    QualifiedLookup qualified = lookup_qualified(context.repository, fqn, std::nullopt);
    if (qualified.matches.size() == 1) {
      symbol = std::move(qualified.matches.front().first);
    } else {
      Json result{{"found", false}, {"message", "Symbol not found: " + fqn}};
      if (qualified.matches.empty()) {
        say_how_names_go(result, std::move(qualified.closest));
      } else {
        result["message"] = fmt::format("{} symbols have names that end so: {}", qualified.matches.size(), fqn);
        Json candidates = Json::array();
        for (size_t i = 0; i < qualified.matches.size() && i < CLOSEST_SHOWN; ++i) {
          candidates.push_back(kit::reversible_text(qualified.matches[i].first.fqn()));
        }
        result["candidates"] = std::move(candidates);
      }
      return result;
    }
  }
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
  } else {
    mark_name_only(result, "references", name_only_sources(context.repository, *symbol->id(), ""),
                   [](const Json& entry, size_t, const auto&, const std::set<std::string_view>& fqns) {
                     const Json* caller = entry.contains("caller_symbol") ? &entry["caller_symbol"] : nullptr;
                     return caller != nullptr && caller->is_object() && caller->contains("fqn") &&
                            (*caller)["fqn"].is_string() &&
                            fqns.count((*caller)["fqn"].get_ref<const std::string&>()) != 0;
                   });
    if (Json left_out = _unrecorded_uses(context.repository, symbol); !left_out.empty()) {
      result["left_out"] = std::move(left_out);
    }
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
  // (Callers further away are reached through direct ones: those are marked.)
  mark_name_only(result, "callers", name_only_sources(context.repository, *symbol->id(), EdgeKind::CALL),
                 [&](const Json&, size_t at, const std::map<int64_t, std::string>& by_name, const auto&) {
                   if (at >= page.callers.size()) return false;
                   const Json& row = page.callers[at];
                   return row.value("depth", int64_t{1}) == 1 && row.contains("id") && row["id"].is_number_integer() &&
                          by_name.count(row["id"].get<int64_t>()) != 0;
                 });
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

namespace {

// The indexed file of a Python module written as `dotted` (leading full
// stops: relative to `importer`'s package), as a module file or a package.
std::optional<std::string> python_module_file(Repository& repository, const std::string& importer,
                                              const std::string& dotted) {
  size_t dots = 0;
  while (dots < dotted.size() && dotted[dots] == '.') ++dots;
  std::string base;
  if (dots > 0) {
    std::filesystem::path folder = std::filesystem::path(importer).parent_path();
    for (size_t up = 1; up < dots; ++up) folder = folder.parent_path();
    base = folder.generic_string();
  }
  const std::string rest = kit::replace_all(dotted.substr(dots), ".", "/");
  std::string stem = base.empty() ? rest : rest.empty() ? base : base + "/" + rest;
  if (stem.empty()) return std::nullopt;
  std::vector<std::string> candidates{stem + ".py", stem + "/__init__.py"};
  if (dots == 0) {
    // A package kept below src/ imports by its own name, and so does a
    // package indexed at its own root (the root holds its __init__.py).
    candidates.push_back("src/" + stem + ".py");
    candidates.push_back("src/" + stem + "/__init__.py");
    const size_t slash = stem.find('/');
    if (slash != std::string::npos && repository.get_file_by_path("__init__.py")) {
      candidates.push_back(stem.substr(slash + 1) + ".py");
      candidates.push_back(stem.substr(slash + 1) + "/__init__.py");
    }
  }
  const std::map<std::string, File> found = repository.get_files_by_paths(candidates);
  for (const std::string& candidate : candidates) {
    if (found.contains(candidate)) return candidate;
  }
  return std::nullopt;
}

// The dotted name of the module a file is: django/db/models/__init__.py is
// django.db.models.
std::string module_name_of(std::string path) {
  if (path.starts_with("src/")) path = path.substr(4);
  if (path.ends_with("/__init__.py")) {
    path.resize(path.size() - std::string_view("/__init__.py").size());
  } else if (path.ends_with(".py")) {
    path.resize(path.size() - 3);
  }
  return kit::replace_all(path, "/", ".");
}

// The index keeps which symbols a file imports, not where: the file's import
// statements, read as they stand, give each import its own line, and add the
// modules a Python file imports (`from django.db import models`, `import
// a.b`), which are files, not symbols, and so reach no import edge.
void place_imports(Repository& repository, const std::filesystem::path& root, const std::string& path,
                   bool resolve_internal, Json& result) {
  const std::optional<File> file = repository.get_file_by_path(path);
  if (!file || !file->id()) return;
  const std::filesystem::path rel = std::filesystem::path(path).lexically_normal();
  if (!_confined_relative(rel)) return;
  auto raw = kit::with_unusable_file(
      [&]() -> std::optional<std::string> { return kit::read_file_beneath(root, rel, SNIPPET_MAX_FILE_BYTES); },
      [](const std::exception&) -> std::optional<std::string> { return std::nullopt; });
  if (!raw) return;
  ParseResult parsed;
  try {
    TreeSitterEngine engine;
    parsed = engine.parse_content(kit::decode_utf8_replace(*raw), file->language(), path);
  } catch (const std::exception&) {
    return;  // a file the parser refuses keeps the index's answer
  }
  std::map<std::string, int64_t> first_line;
  for (const ReferenceInfo& ref : parsed.references) {
    if (ref.kind == "import" || ref.kind == "imports") first_line.emplace(ref.name, ref.line);
  }
  Json& imports = result["imports"];
  std::set<std::string> listed;
  for (Json& item : imports) {
    const std::string name = item.value("name", "");
    if (auto at = first_line.find(name); at != first_line.end()) item["line"] = at->second;
    listed.insert(item.value("fqn", ""));
  }
  if (file->language() == "python") {
    for (const ReferenceInfo& ref : parsed.references) {
      if (ref.kind != IMPORT_MODULE_KIND) continue;
      // `from a import b`: b may be a module of a; `import a.b`: a.b itself.
      std::vector<std::pair<std::string, std::string>> wanted;  // (shown name, dotted module)
      const std::string joiner = ref.name.ends_with(".") ? "" : ".";
      for (const std::string& name : kit::split(ref.scope, ",")) {
        if (!name.empty()) wanted.emplace_back(name, ref.name + joiner + name);
      }
      if (ref.scope.empty() || ref.scope == ref.name) {
        const size_t dot = ref.name.rfind('.');
        wanted.emplace_back(dot == std::string::npos ? ref.name : ref.name.substr(dot + 1), ref.name);
      }
      // What the statement's own module defines, when it is indexed: a name
      // bound there is that symbol, not the module of the same name.
      const std::optional<std::string> from_path = python_module_file(repository, path, ref.name);
      std::string from_prefix;
      if (from_path) from_prefix = kit::replace_all(from_path->substr(0, from_path->size() - 3), "/", ".") + ".";
      for (const auto& [name, dotted] : wanted) {
        const std::optional<std::string> module_path = python_module_file(repository, path, dotted);
        if (!module_path || *module_path == path) continue;
        std::string fqn = module_name_of(*module_path);
        if (!listed.insert(fqn).second) continue;
        // The name is the module: a symbol of that name elsewhere bound to
        // this line by name is not what the line imports.
        const int64_t line = ref.line;
        const std::string_view shown = name;
        imports.erase(std::remove_if(imports.begin(), imports.end(),
                                     [&](const Json& item) {
                                       const std::string held = item.value("fqn", "");
                                       return !item.contains("kind") && item.value("line", int64_t{0}) == line &&
                                              item.value("name", "") == shown &&
                                              (from_prefix.empty() || !held.starts_with(from_prefix));
                                     }),
                      imports.end());
        Json item{{"name", name}, {"fqn", std::move(fqn)}, {"line", ref.line}, {"kind", "module"}};
        if (resolve_internal) item["resolved_path"] = *module_path;
        imports.push_back(std::move(item));
      }
    }
  }
  std::vector<Json> ordered(imports.begin(), imports.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const Json& a, const Json& b) {
    return a.value("line", int64_t{0}) < b.value("line", int64_t{0});
  });
  imports = Json(std::move(ordered));
}

}  // namespace

Json file_imports_action(ToolContext& context, const ToolArgs& args) {
  const std::string path = args.text("path");
  if (path.empty())
    return Json{{"error", "Path is required"}, {"internal", Json::array()}, {"external", Json::array()}};
  const bool resolve_internal = args.flag("resolve_internal");
  Json result = context.repository.get_file_imports(path, resolve_internal);
  if (context.repo_root) place_imports(context.repository, *context.repo_root, path, resolve_internal, result);
  return _unless_indexed(context.repository, path, std::move(result), "imports");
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
