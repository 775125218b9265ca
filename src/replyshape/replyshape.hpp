// The shared shapes of tool results: the paginated wrapper and its paging
// hint, one item per index record (symbol, reference, component, ...), the
// index-status and wiki responses, the placeholder answers of a worker that
// has no open repository, and the bound of one answer's size (`fit_answer`,
// fit.cpp). A handler hands records or plain values to a builder
// and returns, nests or extends what comes back, so the same kind of item has
// the same members, in the same order, in every result.
//
// Contract:
//  1. Every builder returns a new JSON object owned by the caller, reads only
//     its arguments and keeps no state; only `add_pagination_hint` and
//     `fit_answer` change the object they are given. Any thread may call any
//     of them.
//  2. Members stand in the order documented beside each builder and keep it
//     when serialised; members a caller adds later come after them.
//  3. Values are copied unchanged (no conversion, shortening or rounding); an
//     absent value is written as null unless the builder says the member is
//     left out. Nothing is validated.
//  4. `EMPTY_TOOL_RESPONSES` is built during static initialisation of this
//     file and only read afterwards; `get_empty_response` hands out copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/json.hpp"

namespace zn {

class Symbol;
struct Reference;
struct ComponentInfo;

// ---- pagination --------------------------------------------------------------

// {<items_key>: items, "total_count", "truncated", "has_more", "offset"[,
// "hint"]}: has_more (and truncated, always equal) is offset + the number of
// items < total_count; the hint is added when has_more.
kit::Json build_paginated_response(kit::Json items, int64_t total_count, int64_t offset,
                                   std::string_view items_key = "items");
// {<items_key>: [], "total_count": 0, "truncated": false, "has_more": false,
// "offset": 0}; never a hint.
kit::Json build_empty_paginated_response(std::string_view items_key = "items");
// When the object's `has_more` is truthy, sets `hint` to "Showing <range> of
// <total>. Use offset/limit to paginate." (range: items_count at offset 0,
// else "<offset+1>-<offset+items_count>"; missing total_count and offset read
// 0). An existing hint is replaced in place, a new one appended. Returns the
// same object.
kit::Json& add_pagination_hint(kit::Json& response, int64_t items_count);

// ---- the size of an answer -----------------------------------------------------

// The characters of an answer's text that stand for one token in the answer
// limit (the estimate used wherever a text is counted in tokens).
inline constexpr size_t ANSWER_CHARS_PER_TOKEN = 4;

// Bounds a tool answer: when `result` (an object) written as it is sent
// (indented by 2, ASCII escapes) is longer than `max_chars`, cuts it in place
// at item boundaries until it fits with room for its note: the largest list
// loses items from its end (a list of one item last, `next_steps` never),
// and where a single text outweighs every list, that text is cut at a line.
// The cut result carries `answer_truncated` true and `answer_note` (what was
// cut and how to narrow or page); a cut page of the result itself also gets
// `truncated` and `has_more` true and the paging hint that says where the
// next page starts. An answer that no cut at an item boundary brings under
// the limit is replaced by an `error` saying so. True when it cut.
bool fit_answer(kit::Json& result, size_t max_chars);
// The text a tool answer is sent as (indented by 2, ASCII escapes), of at
// most `max_chars` characters: `result` is written once and, only when that
// text is longer, cut by fit_answer and written again. Raises what writing
// JSON raises (kit::JsonError).
std::string answer_text(kit::Json& result, size_t max_chars);
// Whether a tool's result is a failure of the call: an object with an
// `error` member that says something (not null, not an empty text). The
// MCP reply of such a result is marked `isError`, whatever else it holds.
bool is_error_result(const kit::Json& result);

// ---- record items ------------------------------------------------------------

// fqn, name, kind, file (null when none), line, signature, docstring,
// docstring_truncated.
kit::Json build_symbol_search_result(const Symbol& symbol, const std::optional<std::string>& file_path = std::nullopt);
// found (true), fqn, name, kind, file, start_line, end_line, signature,
// is_export, docstring, docstring_truncated.
kit::Json build_symbol_full_details(const Symbol& symbol, const std::optional<std::string>& file_path = std::nullopt);
// fqn, name, kind, line, end_line, signature, is_export, docstring,
// docstring_truncated: no file member.
kit::Json build_file_symbol(const Symbol& symbol);
// fqn, name, kind, file ("" when missing or empty, never null), line,
// signature, component (null when none).
kit::Json build_api_endpoint(const Symbol& symbol, const std::optional<std::string>& file_path = std::nullopt,
                             const std::optional<std::string>& component_name = std::nullopt);
// file, line, context, caller_symbol, usage_type.
kit::Json build_reference(const Reference& reference);
// name, layer, path_pattern, file_count, symbol_count (the id stays out).
kit::Json build_component(const ComponentInfo& component);
// fqn, name, kind, file, line, then signature only when it is a non-empty text.
kit::Json build_dead_code_result(const std::string& fqn, const std::string& name, const std::string& kind,
                                 const std::optional<std::string>& file, int64_t line,
                                 const std::optional<std::string>& signature = std::nullopt);
// path, then component and symbol_count each when given ("" and 0 count as given).
kit::Json build_file_info(const std::string& path, const std::optional<std::string>& component = std::nullopt,
                          const std::optional<int64_t>& symbol_count = std::nullopt);
// test_file, source_file, then symbols_imported only when it is a non-empty list.
kit::Json build_test_coverage(const std::string& test_file, const std::string& source_file,
                              const std::optional<std::vector<std::string>>& symbols_imported = std::nullopt);

// ---- index status --------------------------------------------------------------

struct IndexStatusFields {
  std::string status;  // "ready", "indexing", "error", "stopped", "not_initialized"
  std::string health;  // "healthy", "degraded", "unhealthy", "unknown"
  std::optional<std::string> branch{};
  int64_t progress = 0;  // 0..100
  int64_t files_indexed = 0;
  int64_t symbols_indexed = 0;
  std::optional<std::string> last_updated{};
  int64_t errors_count = 0;
  std::optional<std::string> phase{};         // e.g. "creating edges"
  std::optional<std::string> phase_detail{};  // e.g. "1234/5000"
};
// status, health, branch, progress, files_indexed, symbols_indexed,
// last_updated, errors_count (always), then phase and phase_detail each only
// when a non-empty text.
kit::Json build_index_status_response(const IndexStatusFields& fields);

// The tracked files that no indexed language covers (a C++ file, a shell
// script, an image): how many, and the most frequent suffixes with their
// counts, most first ("" for a name without one).
// Beside them, the tracked minified bundles (`*.min.js`), left out as
// generated code.
struct UnindexedFiles {
  int64_t files = 0;
  std::vector<std::pair<std::string, int64_t>> by_suffix{};
  int64_t minified = 0;
};
// The status member "unindexed_files": {"files": N, "by_suffix": {".cpp": n,
// ..., "(no suffix)": n}}, and "minified": n when there are any.
kit::Json build_unindexed_files(const UnindexedFiles& unindexed);
// The one line both status forms say of that member: "N tracked files that
// no indexed language covers (.cpp n, ...)", then "; n minified bundles left
// out as generated code"; empty for none (or no member).
std::string describe_unindexed_files(const kit::Json& member);

// ---- wiki ------------------------------------------------------------------------

struct WikiStatusFields {
  bool built = false;
  std::string branch;
  int64_t pages = 0;
  int64_t files_covered = 0;
  int64_t total_sources = 0;
  double coverage_pct = 0.0;
  std::optional<std::string> last_built{};
  std::optional<std::string> model{};
  std::optional<std::vector<std::string>> stale_pages{};
  bool enabled = false;
  bool configured = false;
};
// built, branch, enabled, configured, pages, files_covered, total_sources,
// coverage_pct, last_built, model, stale_pages (all always; [] when absent).
kit::Json build_wiki_status_response(const WikiStatusFields& fields);

// pages, total_count (= total), offset, truncated (as passed), has_more
// (offset + pages < total). No paging hint.
kit::Json build_wiki_list_response(kit::Json pages, int64_t total, int64_t offset = 0, bool truncated = false);

struct WikiReadFields {
  std::string page_id;
  std::string title;
  std::string content;
  std::optional<kit::Json> citations{};  // array of objects
  std::optional<std::vector<std::string>> source_files{};
  std::optional<std::vector<std::string>> related_pages{};
};
// page_id, title, content, citations, source_files, related_pages; each list
// [] when absent or empty, never null.
kit::Json build_wiki_read_response(const WikiReadFields& fields);

struct WikiAskFields {
  std::string mode;
  std::string query;
  std::optional<std::string> answer{};
  kit::Json sections = kit::Json::array();
  std::optional<kit::Json> citations{};  // array of objects
  std::optional<std::string> model{};
  std::optional<kit::Json> tokens{};     // object: name -> count
  std::optional<std::string> note{};
  std::optional<kit::Json> decisions{};  // object: the decision filter's report
};
// mode, query, answer (null when none), sections, citations ([] when absent
// or empty), then model, tokens, note, decisions each only when present (a
// present empty text or object included).
kit::Json build_wiki_ask_response(const WikiAskFields& fields);

// ---- placeholder answers ------------------------------------------------------------

// Tool name -> the answer a worker gives while it has no open repository: 13
// of the 14 tools (not `config`) and 32 single-purpose operation names.
extern const kit::Json EMPTY_TOOL_RESPONSES;
// A copy of the entry of that exact (case-sensitive) name, or a new
// {"error": "Repository not initialized"}.
kit::Json get_empty_response(std::string_view tool_name);

}  // namespace zn
