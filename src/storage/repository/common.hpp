// What the repository's parts and their callers share: the path and pattern
// helpers, the result records of the stores and queries, and the request
// structs of the queries with many knobs. Plain functions and values; no
// state, no SQL.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"
#include "kit/sqlvalue.hpp"
#include "models/file.hpp"
#include "models/symbol.hpp"

namespace zn {

// ---- path and pattern helpers ------------------------------------------------------

// The normal form of a path: backslashes become "/", then lexical POSIX
// normalisation ("." and empty components dropped, ".." folded, "" -> ".").
// Look-ups by an agent's path fall back to it; stored paths are the listed
// ones, never rewritten by it (a listed name may hold a backslash).
std::string _normalize_path(std::string_view path);
// A broad LIKE pattern for a path glob (no ESCAPE clause): "**/*", "**/",
// "**" and "*" become "%", in that order; nothing else is translated.
std::string _glob_to_like(std::string_view pattern);
// A LIKE pattern matching exactly `path` under ESCAPE '\'.
std::string _escape_like_pattern(std::string_view path);
// The entries (JSON objects carrying a path under `path_key`) that are source
// code: by the indexed language when `file_lookup` holds the path (exact
// text), else by the path's extension. Input order is kept.
std::vector<kit::Json> filter_source_files(const std::vector<kit::Json>& files,
                                           const std::map<std::string, File>& file_lookup,
                                           const std::string& path_key = "path");

// ---- result records ------------------------------------------------------------------
// Plain mutable values; equality compares every field in order.

struct Reference {
  std::string file_path{};
  int64_t line = 0;
  std::string context{};
  std::optional<kit::Json> caller_symbol{};  // {"name", "kind", "fqn"}
  std::optional<std::string> usage_type{};   // call, import, type_annotation, inheritance, reference
  bool operator==(const Reference&) const = default;
};

struct ApiEndpoint {
  std::string method{};
  std::string path{};
  std::string handler{};
  std::string file_path{};
  int64_t line = 0;
  bool operator==(const ApiEndpoint&) const = default;
};

struct ComponentInfo {
  int64_t id = 0;
  std::string name{};
  std::string layer{};
  std::string path_pattern{};
  int64_t file_count = 0;
  int64_t symbol_count = 0;
  bool operator==(const ComponentInfo&) const = default;
};

struct DeadSymbol {
  std::string fqn{};
  std::string name{};
  std::string kind{};
  std::string file{};
  int64_t line = 0;
  bool operator==(const DeadSymbol&) const = default;
};

struct CircularDependency {
  std::vector<std::string> nodes{};
  std::string type{};  // "component" or "file"
  bool operator==(const CircularDependency&) const = default;
};

struct ImpactAnalysis {
  std::string fqn{};
  std::vector<kit::Json> direct_callers{};  // {"id","name","kind","fqn","line","file","depth"}
  std::vector<kit::Json> transitive_callers{};
  std::vector<std::string> affected_files{};
  std::vector<std::string> affected_components{};
  std::vector<std::string> affected_tests{};
  double impact_score = 0.0;
  int64_t depth = 0;
  bool operator==(const ImpactAnalysis&) const = default;
};

// A pending reference as written: (file_id, source_symbol_id, target_name, line, kind).
struct PendingReferenceInput {
  int64_t file_id = 0;
  int64_t source_symbol_id = 0;
  std::string target_name{};
  int64_t line = 0;
  std::string kind{};
  bool operator==(const PendingReferenceInput&) const = default;
};

// A stored pending reference: the row id, then the input fields.
struct PendingReference {
  int64_t id = 0;
  int64_t file_id = 0;
  int64_t source_symbol_id = 0;
  std::string target_name{};
  int64_t line = 0;
  std::string kind{};
  bool operator==(const PendingReference&) const = default;
};

struct OptimizationTimings {
  double analyze_ms = 0;
  double optimize_ms = 0;
  double total_ms = 0;
};

// The optional fields of a wiki page write; every one left out stores its
// default (a rewrite replaces the whole row).
struct WikiPageFields {
  std::string description{};
  std::string importance = "medium";
  std::string level = "module";
  std::optional<std::string> parent_section{};
  std::string rel_path{};
  std::optional<std::vector<std::string>> source_files{};
  std::optional<kit::Json> source_hashes{};  // object of text -> text
  std::optional<std::vector<std::string>> symbols{};
  std::optional<std::vector<std::string>> related_pages{};
  std::optional<kit::Json> citations{};  // array of objects
  std::optional<std::string> content_hash{};
  std::optional<std::string> model{};
  std::string status = "built";
  std::string summary{};
  std::optional<std::string> build_cache{};  // stored as given
};

// The values of a wiki state write; left-out ones store their defaults.
struct WikiStateFields {
  std::optional<std::string> last_built_at{};
  std::optional<std::string> last_commit{};
  int64_t changed_since_build = 0;
  std::optional<std::string> model{};
  int64_t page_count = 0;
  std::optional<std::string> manifest_hash{};
};

// The twenty columns every wiki page read selects, in `_row_to_wiki_page` order.
inline constexpr const char* _WIKI_PAGE_COLUMNS =
    "id, branch, page_id, title, description, importance, level, parent_section, rel_path, source_files, "
    "source_hashes, symbols, related_pages, citations, content_hash, model, status, summary, generated_at, "
    "build_cache";

// The page map of one row (twenty keys in column order, JSON columns decoded).
kit::Json _row_to_wiki_page(const Row& row);
// The stored build cache as a map; absent (with a warning for a bad value)
// when it is absent, empty, malformed or not a JSON object. Never throws.
std::optional<kit::Json> _decode_build_cache(const std::optional<std::string>& raw);

// ---- navigation results ------------------------------------------------------------
// What the search and navigation queries hand back. Plain values owned by the
// caller; JSON entries keep their keys in the documented order.

// One page of symbols: at most `limit` symbols in rank order, the number of
// all matches, and whether a further match follows the page.
struct SymbolPage {
  std::vector<Symbol> symbols{};
  int64_t total_count = 0;
  bool truncated = false;
  bool operator==(const SymbolPage&) const = default;
};

// One page of callers; entries {"id","file_id","name","kind","fqn","line",
// "file","depth"}.
struct CallerPage {
  std::vector<kit::Json> callers{};
  int64_t total_count = 0;
  bool truncated = false;
  bool operator==(const CallerPage&) const = default;
};

// References to one symbol; `total_count` counts every incoming edge.
struct ReferencePage {
  std::vector<Reference> references{};
  int64_t total_count = 0;
  bool operator==(const ReferencePage&) const = default;
};

// One page of indexed files; entries {"path","language","component"[,
// "symbol_count"]}. `error` holds the message of a malformed glob, and the
// page is then empty.
struct FileListing {
  std::vector<kit::Json> files{};
  int64_t total_count = 0;
  bool truncated = false;
  std::optional<std::string> error{};
  bool operator==(const FileListing&) const = default;
};

// ---- query requests ------------------------------------------------------------------
// The knobs of the navigation queries, named at the call site:
//   repo.search_code({.query = "TODO", .is_regex = false, .limit = 50});
// Every field left out keeps the default written here.

// Symbol search: `query` holds LIKE patterns (or, with `exact_match`, exact
// names); an empty `kind` means every kind.
struct SymbolSearchRequest {
  std::vector<std::string> query{};
  std::optional<std::string> kind{};
  int64_t limit = 20;
  int64_t offset = 0;
  bool source_only = true;
  bool exact_match = false;
};

// Callers of one symbol; `depth` is clamped to 1..5 and `limit` to 1..200
// by get_callers (the uncached form takes them as they are).
struct CallerRequest {
  int64_t symbol_id = 0;
  int64_t depth = 1;
  int64_t limit = 50;
  int64_t offset = 0;
  bool source_only = true;
};

// The most nodes one direction of a type hierarchy lists. Type edges may form
// cycles, and a walk that lists a type once per path would otherwise grow as
// fan-out^depth; levels are filled breadth first up to this many nodes.
inline constexpr int64_t TYPE_HIERARCHY_MAX_NODES = 1000;

// Type hierarchy of the symbol named `fqn`; `direction` is "ancestors",
// "descendants" or "both".
struct TypeHierarchyRequest {
  std::string fqn{};
  std::string direction = "both";
  int64_t depth = 3;
  int64_t limit = 50;
  int64_t offset = 0;
};

// File listing: a path prefix, a glob over the whole path, a component.
struct FileListingRequest {
  std::optional<std::string> path_prefix{};
  std::optional<std::string> pattern{};
  std::optional<std::string> component{};
  bool include_stats = false;
  int64_t limit = 100;
  int64_t offset = 0;
  bool source_only = false;
};

// Largest file code search reads, the indexer's default size limit: larger
// files are skipped (and counted), never loaded.
inline constexpr size_t SEARCH_CODE_MAX_FILE_BYTES = 10485760;

// The time a code search may take by default, over both of its phases and
// all of its scan threads.
inline constexpr std::chrono::seconds CODE_SEARCH_TIME_LIMIT{10};

// Code search: `query` is a text or, with `is_regex`, a regular expression.
// Past `time_limit` the search ends with the error form ("Regex search
// aborted: ..."); a stop requested on `stop` ends it with rt::Cancelled.
// Both are checked before every file and, while lines are matched one by
// one, before every line, so a pattern that costs a millisecond a line
// cannot keep the scan threads for longer than the limit.
struct CodeSearchRequest {
  std::string query{};
  bool is_regex = false;
  std::optional<std::string> file_pattern{};
  std::optional<std::string> component{};
  bool case_sensitive = true;
  int64_t context_lines = 2;
  int64_t limit = 50;
  int64_t offset = 0;
  bool source_only = false;
  std::chrono::steady_clock::duration time_limit = CODE_SEARCH_TIME_LIMIT;
  std::stop_token stop{};
};

// ---- code-graph and change analyses ----------------------------------------------

// Which component pairs `get_component_dependencies` counts, and how.
struct ComponentDependencyQuery {
  std::optional<int64_t> limit{};  // absent: every pair
  // Pairs where either component has one of these layers are dropped.
  std::vector<std::string> exclude_layers{};
  // Edges whose source or target file is test code are dropped.
  bool exclude_test_files = false;
  // Count distinct referencing symbols instead of edges.
  bool distinct_sources = false;
};

// One component depending on another: `count` edges (or referencing symbols).
struct ComponentDependency {
  std::string source{};
  std::string target{};
  int64_t count = 0;
  bool operator==(const ComponentDependency&) const = default;
};

// The churn window and page of `get_hotspots`.
struct HotspotQuery {
  std::string since = "30d";  // "30d", "24h", "2w", "90m" or an ISO date
  std::optional<std::string> branch{};
  std::string group_by = "file";  // exactly "component" groups by component
  int64_t limit = 20;
  int64_t offset = 0;
  bool source_only = true;
};

}  // namespace zn
