#include "replyshape/replyshape.hpp"

#include <cctype>
#include <string>

#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "models/symbol.hpp"
#include "security/scanner.hpp"
#include "storage/repository/repository.hpp"

namespace zn {

using kit::Json;

namespace {

// Keeps the member in the object with a null value when there is nothing to show, so readers can
// rely on the key. Builders that drop the key instead test the optional themselves.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Reads a paging number leniently: a missing, null or text member gives 0, and a fraction is cut
// toward zero, so 20.7 gives 20.
int64_t integer_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

// An absent list becomes [] and not null, so a reader can loop over the member without a check.
Json list_or_empty(const std::optional<std::vector<std::string>>& values) {
  return values ? Json(*values) : Json::array();
}

// Covers two kinds of nothing: no value at all, and a value that is JSON null. Anything else
// passes through as it is, without a check that it is an array.
Json array_or_empty(const std::optional<Json>& values) {
  return values && !values->is_null() ? *values : Json::array();
}

}  // namespace

// ---- pagination --------------------------------------------------------------

Json build_paginated_response(Json items, int64_t total_count, int64_t offset, std::string_view items_key) {
  // The count has to be taken before `items` is moved into the response below; afterwards the size
  // would no longer be that of the page.
  const auto count = static_cast<int64_t>(items.size());
  // More remains when the page ends before the total: offset 20 with 10 items of 35 gives 30 < 35,
  // so true; with a total of 30 it gives false.
  const bool has_more = offset + count < total_count;
  Json response = Json::object();
  response[std::string(items_key)] = std::move(items);
  response["total_count"] = total_count;
  response["truncated"] = has_more;
  response["has_more"] = has_more;
  // fit_answer takes a result for a paged one when it holds both "has_more" and "offset". If it
  // then shortens a list that is a direct member, it sets the flags to true and rewrites the hint
  // for the items that stay.
  response["offset"] = offset;
  // Runs last because it reads "has_more", "total_count" and "offset" back from the response; on
  // the last page it adds nothing.
  add_pagination_hint(response, count);
  return response;
}

// Same members as a real page with nothing in it. No hint is needed, since "has_more" is false.
Json build_empty_paginated_response(std::string_view items_key) {
  Json response = Json::object();
  response[std::string(items_key)] = Json::array();
  response["total_count"] = 0;
  response["truncated"] = false;
  response["has_more"] = false;
  response["offset"] = 0;
  return response;
}

// Works on the object in place and returns the same reference. When "has_more" is missing or false
// it returns early, and a "hint" already there stays as it was. fit_answer calls it again after a
// cut, with the number of items kept, so the range matches what is sent.
Json& add_pagination_hint(Json& response, int64_t items_count) {
  if (!response.is_object()) return response;
  auto has_more = response.find("has_more");
  if (has_more == response.end() || !kit::truthy(*has_more)) return response;
  const int64_t total = integer_member(response, "total_count");
  const int64_t offset = integer_member(response, "offset");
  // With offset 40 and 15 items the text is "41-55"; on the first page it is the bare count, "15".
  const std::string range = offset > 0 ? std::to_string(offset + 1) + "-" + std::to_string(offset + items_count)
                                       : std::to_string(items_count);
  response["hint"] = "Showing " + range + " of " + std::to_string(total) + ". Use offset/limit to paginate.";
  return response;
}

// ---- record items ------------------------------------------------------------

Json build_symbol_search_result(const Symbol& symbol, const std::optional<std::string>& file_path) {
  Json item = Json::object();
  item["fqn"] = symbol.fqn();
  item["name"] = symbol.name();
  item["kind"] = symbol.kind();
  item["file"] = or_null(file_path);
  // The start line goes under "line" here, while the full details use "start_line" beside
  // "end_line"; the two shapes are not interchangeable for a reader.
  item["line"] = symbol.start_line();
  item["signature"] = or_null(symbol.signature());
  item["docstring"] = or_null(symbol.docstring());
  item["docstring_truncated"] = symbol.docstring_truncated();
  return item;
}

Json build_symbol_full_details(const Symbol& symbol, const std::optional<std::string>& file_path) {
  Json item = Json::object();
  item["found"] = true;
  item["fqn"] = symbol.fqn();
  item["name"] = symbol.name();
  item["kind"] = symbol.kind();
  item["file"] = or_null(file_path);
  item["start_line"] = symbol.start_line();
  item["end_line"] = symbol.end_line();
  item["signature"] = or_null(symbol.signature());
  item["is_export"] = symbol.is_export();
  item["docstring"] = or_null(symbol.docstring());
  item["docstring_truncated"] = symbol.docstring_truncated();
  return item;
}

// Has no "file" member and takes no path: the caller has to say elsewhere in the answer which file
// the symbols belong to.
Json build_file_symbol(const Symbol& symbol) {
  Json item = Json::object();
  item["fqn"] = symbol.fqn();
  item["name"] = symbol.name();
  item["kind"] = symbol.kind();
  item["line"] = symbol.start_line();
  item["end_line"] = symbol.end_line();
  item["signature"] = or_null(symbol.signature());
  item["is_export"] = symbol.is_export();
  item["docstring"] = or_null(symbol.docstring());
  item["docstring_truncated"] = symbol.docstring_truncated();
  return item;
}

Json build_api_endpoint(const Symbol& symbol, const std::optional<std::string>& file_path,
                        const std::optional<std::string>& component_name) {
  Json item = Json::object();
  item["fqn"] = symbol.fqn();
  item["name"] = symbol.name();
  item["kind"] = symbol.kind();
  // An unknown path becomes "" here, whereas the symbol builders above write null; a reader
  // testing for null would miss it.
  item["file"] = file_path.value_or("");
  item["line"] = symbol.start_line();
  item["signature"] = or_null(symbol.signature());
  item["component"] = or_null(component_name);
  return item;
}

// The caller and the usage type are null when unknown, so each reference has the same five
// members.
Json build_reference(const Reference& reference) {
  Json item = Json::object();
  item["file"] = reference.file_path;
  item["line"] = reference.line;
  item["context"] = reference.context;
  item["caller_symbol"] = or_null(reference.caller_symbol);
  item["usage_type"] = or_null(reference.usage_type);
  return item;
}

Json build_component(const ComponentInfo& component) {
  Json item = Json::object();
  item["name"] = component.name;
  item["layer"] = component.layer;
  item["path_pattern"] = component.path_pattern;
  item["file_count"] = component.file_count;
  item["symbol_count"] = component.symbol_count;
  return item;
}

Json build_dead_code_result(const std::string& fqn, const std::string& name, const std::string& kind,
                            const std::optional<std::string>& file, int64_t line,
                            const std::optional<std::string>& signature) {
  Json item = Json::object();
  item["fqn"] = fqn;
  item["name"] = name;
  item["kind"] = kind;
  item["file"] = or_null(file);
  item["line"] = line;
  // The signature is left out when absent or empty, unlike in the symbol builders, which write
  // null for an absent one and keep an empty one.
  if (signature && !signature->empty()) item["signature"] = *signature;
  return item;
}

Json build_file_info(const std::string& path, const std::optional<std::string>& component,
                     const std::optional<int64_t>& symbol_count) {
  Json item = Json::object();
  item["path"] = path;
  if (component) item["component"] = *component;
  // Tests whether a count was given, not its value: a count of 0 is written, and the member is
  // missing only when no count was passed.
  if (symbol_count) item["symbol_count"] = *symbol_count;
  return item;
}

Json build_test_coverage(const std::string& test_file, const std::string& source_file,
                         const std::optional<std::vector<std::string>>& symbols_imported) {
  Json item = Json::object();
  item["test_file"] = test_file;
  item["source_file"] = source_file;
  // An empty list is treated like an absent one and leaves no member, so a missing
  // "symbols_imported" does not tell the two apart.
  if (symbols_imported && !symbols_imported->empty()) item["symbols_imported"] = *symbols_imported;
  return item;
}

// ---- index status --------------------------------------------------------------

Json build_index_status_response(const IndexStatusFields& fields) {
  Json response = Json::object();
  response["status"] = fields.status;
  response["health"] = fields.health;
  response["branch"] = or_null(fields.branch);
  response["progress"] = fields.progress;
  response["files_indexed"] = fields.files_indexed;
  response["symbols_indexed"] = fields.symbols_indexed;
  response["last_updated"] = or_null(fields.last_updated);
  response["errors_count"] = fields.errors_count;
  // The phase members appear only with text in them; branch and last update, by contrast, stay in
  // the answer as null.
  if (fields.phase && !fields.phase->empty()) response["phase"] = *fields.phase;
  if (fields.phase_detail && !fields.phase_detail->empty()) response["phase_detail"] = *fields.phase_detail;
  return response;
}

namespace {
// Key under which files without a suffix are counted, since an empty key would print as a bare
// number in the description.
constexpr const char* kNoSuffix = "(no suffix)";
}  // namespace

namespace {

// A suffix as the status shows it. Suffixes are counted lower-cased, so a
// token in a file's name may no longer read as one there (an AWS key id in
// lower case): a suffix redaction changes, or one holding a run of token
// characters as long as the shortest secret (longer than any language's
// suffix), shows as ".[REDACTED]".
std::string shown_suffix(const std::string& suffix) {
  // Redaction is tried first, and its output is returned as soon as it differs from the input; the
  // length test below handles what redaction left unchanged.
  const std::string redacted = redact_secrets(suffix);
  if (redacted != suffix) return redacted;
  size_t run = 0;
  for (const char c : suffix) {
    // Counts consecutive letters, digits, "_" and "-"; another character, such as the leading dot,
    // sets the run back to 0. The cast is needed because std::isalnum is undefined for negative
    // char values, which bytes outside ASCII can be.
    run = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' ? run + 1 : 0;
    // The whole suffix is replaced, not just the long run, so no part of it reaches the status.
    if (run >= static_cast<size_t>(MIN_SECRET_LENGTH)) return "." + std::string(REDACTED_PLACEHOLDER);
  }
  return suffix;
}

}  // namespace

// Writes the object that describe_unindexed_files later turns into a sentence; member names and
// integer types must stay in step between the two.
Json build_unindexed_files(const UnindexedFiles& unindexed) {
  Json by_suffix = Json::object();
  // Suffixes shown alike are counted together.
  for (const auto& [suffix, files] : unindexed.by_suffix) {
    // Indexing with a new key inserts null, which the next line reads as 0. Two suffixes both
    // shown as ".[REDACTED]" with 2 and 3 files therefore end as one entry of 5, where a plain
    // assignment would keep only the last.
    Json& count = by_suffix[suffix.empty() ? std::string(kNoSuffix) : shown_suffix(suffix)];
    count = (count.is_number_integer() ? count.get<int64_t>() : 0) + files;
  }
  Json member = Json::object();
  // The total is taken from the input as given and is not summed from the suffix counts.
  member["files"] = unindexed.files;
  member["by_suffix"] = std::move(by_suffix);
  // Left out at zero; the description reads a missing member as 0.
  if (unindexed.minified > 0) member["minified"] = unindexed.minified;
  return member;
}

// Works from the JSON form and checks each member's type before reading it. Without an integer
// "files" the result is "", even if "minified" is there; it is also "" when both counts are zero,
// so a caller can skip the line on empty text.
std::string describe_unindexed_files(const Json& member) {
  if (!member.is_object() || !member.contains("files") || !member["files"].is_number_integer()) return "";
  const int64_t files = member["files"].get<int64_t>();
  const int64_t minified =
      member.contains("minified") && member["minified"].is_number_integer() ? member["minified"].get<int64_t>() : 0;
  std::string line;
  if (files > 0) {
    // For 3 files with .bar 1 and .foo 2 the text is "3 tracked files that no indexed language
    // covers (.bar 1, .foo 2)". The brackets are dropped when there are no suffix counts.
    line = std::to_string(files) + (files == 1 ? " tracked file that" : " tracked files that") +
           " no indexed language covers";
    std::vector<std::string> parts;
    if (member.contains("by_suffix") && member["by_suffix"].is_object()) {
      for (const auto& [suffix, count] : member["by_suffix"].items()) {
        // A count that is not an integer prints as "?", so one odd entry does not make the whole
        // description fail.
        parts.push_back(suffix + " " + (count.is_number_integer() ? std::to_string(count.get<int64_t>()) : "?"));
      }
    }
    if (!parts.empty()) line += " (" + kit::join(parts, ", ") + ")";
  }
  if (minified > 0) {
    // The separator is written only after a first part: with no uncovered files and one bundle the
    // text is simply "1 minified bundle left out as generated code".
    if (!line.empty()) line += "; ";
    line += std::to_string(minified) + (minified == 1 ? " minified bundle" : " minified bundles") +
            " left out as generated code";
  }
  return line;
}

// ---- wiki ------------------------------------------------------------------------

Json build_wiki_status_response(const WikiStatusFields& fields) {
  Json response = Json::object();
  response["built"] = fields.built;
  response["branch"] = fields.branch;
  response["enabled"] = fields.enabled;
  response["configured"] = fields.configured;
  response["pages"] = fields.pages;
  response["files_covered"] = fields.files_covered;
  response["total_sources"] = fields.total_sources;
  response["coverage_pct"] = fields.coverage_pct;
  response["last_built"] = or_null(fields.last_built);
  response["model"] = or_null(fields.model);
  // The one optional here that becomes an empty list; the build time and model become null when
  // unset.
  response["stale_pages"] = list_or_empty(fields.stale_pages);
  return response;
}

// "truncated" is the caller's word, while "has_more" is worked out from offset, page size and
// total, so the two may differ. No hint is added here, though a later cut by fit_answer can add
// one, as the paging members it looks for are present.
Json build_wiki_list_response(Json pages, int64_t total, int64_t offset, bool truncated) {
  // Taken before `pages` is moved away, since "has_more" needs it at the end.
  const auto count = static_cast<int64_t>(pages.size());
  Json response = Json::object();
  response["pages"] = std::move(pages);
  response["total_count"] = total;
  response["offset"] = offset;
  response["truncated"] = truncated;
  response["has_more"] = offset + count < total;
  return response;
}

Json build_wiki_read_response(const WikiReadFields& fields) {
  Json response = Json::object();
  response["page_id"] = fields.page_id;
  response["title"] = fields.title;
  response["content"] = fields.content;
  // Citations may be absent or JSON null; both come out as [].
  response["citations"] = array_or_empty(fields.citations);
  response["source_files"] = list_or_empty(fields.source_files);
  response["related_pages"] = list_or_empty(fields.related_pages);
  return response;
}

Json build_wiki_ask_response(const WikiAskFields& fields) {
  Json response = Json::object();
  response["mode"] = fields.mode;
  response["query"] = fields.query;
  // A missing answer is written as null, so the reader still finds the key beside the sections.
  response["answer"] = or_null(fields.answer);
  response["sections"] = fields.sections;
  response["citations"] = array_or_empty(fields.citations);
  // From here on a member exists only if its field was set. An empty text that was set is still
  // written, because the optional is tested and not its content.
  if (fields.model) response["model"] = *fields.model;
  if (fields.tokens) response["tokens"] = *fields.tokens;
  if (fields.note) response["note"] = *fields.note;
  if (fields.decisions) response["decisions"] = *fields.decisions;
  return response;
}

// ---- placeholder answers ------------------------------------------------------------

namespace {

constexpr const char* kNotInitialized = "Repository not initialized";

// Zero counts and unknown health in the shape of the index status, but without "last_updated", so
// readers must allow for that key being absent.
Json not_initialized_status() {
  return Json{{"status", "not_initialized"}, {"health", "unknown"}, {"branch", nullptr},   {"progress", 0},
              {"files_indexed", 0},          {"symbols_indexed", 0}, {"errors_count", 0}};
}

// Used for the operations that would start work: the failure is told by "status" and "message",
// and there is no "error" member.
Json failed_operation() { return Json{{"message", kNotInitialized}, {"status", "failed"}}; }

// Pairs the error with an empty value under the tool's usual key, so code that reads the list
// still finds one.
Json error_with(const char* key, Json value) { return Json{{"error", kNotInitialized}, {key, std::move(value)}}; }

// An empty page whose items stand under `key`, after an error member when
// `with_error`.
Json empty_page(const char* key, bool with_error = false) {
  Json page = Json::object();
  if (with_error) page["error"] = kNotInitialized;
  // The merge adds the list and paging members and leaves the error in place, as the empty page
  // has no member of that name.
  page.update(build_empty_paginated_response(key));
  return page;
}

Json build_empty_tool_responses() {
  Json table = Json::object();
  // The consolidated tools (config has no entry: it gets the default answer).
  table["status"] = not_initialized_status();
  // Carries no "error", so is_error_result does not count it as a failure and it reads as an
  // ordinary empty page. The "git" entry below does carry one and counts as an error.
  table["search"] = build_empty_paginated_response("symbols");
  table["symbol"] = Json{{"found", false}, {"message", kNotInitialized}};
  table["file"] = error_with("symbols", Json::array());
  table["files"] = build_empty_paginated_response("files");
  table["architecture"] = Json{{"components", Json::array()}};
  table["git"] = empty_page("files", true);
  table["quality"] = build_empty_paginated_response("dead_symbols");
  table["context"] = failed_operation();
  table["tests"] = Json{{"tests", Json::array()}, {"total_count", 0}};
  table["explore"] = error_with("results", Json::array());
  table["remember"] = Json{{"error", kNotInitialized}};
  table["wiki"] = Json{{"built", false}, {"message", kNotInitialized}, {"pages", Json::array()}};
  // The single-purpose operations.
  table["index_status"] = not_initialized_status();
  // These four share one answer, the same as "context" above.
  for (const char* name : {"build_context_pack", "force_reindex", "build_delta_context_pack", "build_doc_pack"}) {
    table[name] = failed_operation();
  }
  table["search_symbols"] = build_empty_paginated_response("symbols");
  table["list_files"] = build_empty_paginated_response("files");
  table["get_api_endpoints"] = build_empty_paginated_response("endpoints");
  table["get_symbol"] = Json{{"found", false}, {"message", kNotInitialized}};
  table["get_definition"] = Json{{"found", false}, {"message", kNotInitialized}, {"definitions", Json::array()}};
  table["get_file_symbols"] = error_with("symbols", Json::array());
  table["map_trace_to_symbols"] = error_with("symbols", Json::array());
  Json references = build_empty_paginated_response("references");
  // Added to the empty page because this tool's answer carries counts by usage beside the list.
  references["usage_counts"] = Json::object();
  table["get_references"] = std::move(references);
  table["get_components"] = Json{{"components", Json::array()}};
  table["get_dependencies"] = Json{{"dependencies", Json::array()}};
  Json callers = Json{{"target", ""}};
  // Merging keeps "target" and adds the empty list with its paging members.
  callers.update(build_empty_paginated_response("callers"));
  table["get_callers"] = std::move(callers);
  Json imports = error_with("imports", Json::array());
  imports["external_dependencies"] = Json::array();
  table["get_file_imports"] = std::move(imports);
  table["search_code"] = empty_page("matches", true);
  Json changes = error_with("files", Json::array());
  changes["commit_count"] = 0;
  Json paging = build_empty_paginated_response("files");
  // The list is already in `changes`, so it is taken out of the page and the merge brings only
  // "total_count", "truncated", "has_more" and "offset".
  paging.erase("files");
  changes.update(paging);
  table["get_recent_changes"] = std::move(changes);
  table["get_hotspots"] = empty_page("hotspots", true);
  table["get_branch_diff"] = error_with("files", Json::array());
  Json hierarchy = error_with("ancestors", Json::array());
  hierarchy["descendants"] = Json::array();
  table["get_type_hierarchy"] = std::move(hierarchy);
  table["get_related_files"] = error_with("related", Json::array());
  table["find_similar"] = error_with("similar", Json::array());
  table["get_dead_code"] = build_empty_paginated_response("dead_symbols");
  table["find_circular_dependencies"] = Json{{"cycles", Json::array()}, {"level", "component"}, {"total_count", 0}};
  table["analyze_impact"] = Json{{"fqn", ""},
                                 {"direct_callers", 0},
                                 {"transitive_callers", 0},
                                 {"affected_files", Json::array()},
                                 {"affected_components", Json::array()},
                                 {"affected_tests", Json::array()},
                                 {"impact_score", 0.0},
                                 {"depth", 0}};
  table["get_duplicate_code"] = build_empty_paginated_response("duplicate_groups");
  table["get_tests_for"] = Json{{"tests", Json::array()}, {"total_count", 0}};
  table["get_recommended_tests"] = Json{{"tests", Json::array()}, {"total_count", 0}};
  table["get_code_for_test"] = Json{{"source_files", Json::array()}, {"total_count", 0}};
  table["get_tool_performance_stats"] = Json{{"tools", Json::array()}};
  return table;
}

}  // namespace

// Built once during static initialisation. The order across source files is not fixed by the
// language, so initialisers of globals elsewhere must not depend on this table.
const Json EMPTY_TOOL_RESPONSES = build_empty_tool_responses();

// Returns a copy, so a caller may add members without changing the table. The lookup is by exact
// name; a name without an entry, "config" among them, gets an object with just the error text.
Json get_empty_response(std::string_view tool_name) {
  auto it = EMPTY_TOOL_RESPONSES.find(std::string(tool_name));
  if (it == EMPTY_TOOL_RESPONSES.end()) return Json{{"error", kNotInitialized}};
  return *it;
}

}  // namespace zn
