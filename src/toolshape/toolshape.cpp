/*
 * Declares the 14 tools as data, with their parameters, defaults and bounds, and derives from that
 * data what an MCP client and the command line are shown. The per-tool schemas are gathered in
 * TOOLSHAPE, and lookups by name go through find_tool_schema. From there property_of and
 * get_mcp_schema build the JSON input schemas, get_mcp_tools_list filters them by profile, and
 * get_query_commands turns the same parameters into options. Texts, tiers and annotations come
 * from TOOLBLURBS, joined by tool name. The namespace-scope constants are initialised in the order
 * they are written, so schemas must precede the table and the table must precede ALL_TOOLS.
 */
#include "toolshape/toolshape.hpp"

#include "kit/json.hpp"

namespace zn {

using kit::Json;

// Walks the parameters in declaration order and returns the first exact match, so names must be
// unique within a tool. The pointer aims into this schema's own vector: it lives as long as the
// schema does, and the caller must not free it.
const Param* ToolSchema::find_param(std::string_view param_name) const {
  for (const Param& p : params) {
    if (p.name == param_name) return &p;
  }
  // An unknown name is an ordinary answer, not a failure; callers must test for null before they
  // use the result.
  return nullptr;
}

namespace toolshape {

namespace {

// The bounds of what an agent sends, in characters and elements: each is well
// above what the parameter is for and well below what would make one call
// costly (every text reaches a pattern, a query or a store).
constexpr int64_t NAME_CHARS = 256;      // kinds, components, branches, keys, ids
// For list parameters this bounds a single element, not the list: property_of publishes it inside
// "items". The number of elements is bounded separately by PATH_ITEMS.
constexpr int64_t PATH_CHARS = 4096;     // paths, globs and qualified names
// Shared by the query parameters of search, explore and wiki, so a change here moves the published
// "maxLength" of three tools at once.
constexpr int64_t QUERY_CHARS = 1000;    // search patterns and questions
constexpr int64_t TASK_CHARS = 8000;     // a task described in prose
// The description of the trace parameter is built from this constant, so the number an agent reads
// and the published "maxLength" change together.
constexpr int64_t TRACE_CHARS = 100000;  // a pasted stack trace or log excerpt
// Reaches the client only through the trace parameter's description, because property_of writes no
// key for max_lines. Whatever enforces it has to read the field from the schema.
constexpr int64_t TRACE_LINES = 2000;    // its lines, each a frame to resolve
constexpr int64_t MEMORY_CHARS = 65536;  // a note to remember
constexpr int64_t PAGE_CHARS = 400000;   // a wiki page written by an agent
// Equal to PATH_CHARS today but independent of it: raising the path bound must not silently change
// what a configuration value may hold.
constexpr int64_t SETTING_CHARS = 4096;  // a configuration value
// Multiplies with the length bound of the elements: a list of paths at both limits is 1000 x 4096
// = 4,096,000 characters of text.
constexpr int64_t PATH_ITEMS = 1000;     // lists of paths
// With elements of up to NAME_CHARS this allows 64 x 256 = 16,384 characters in one list of kinds
// or types.
constexpr int64_t NAME_ITEMS = 64;       // lists of kinds and types

}  // namespace

// The parameter tables are the tools' external input format: names, types,
// defaults, bounds and descriptions are published word for word.

const ToolSchema CONSOLIDATED_STATUS{
    "status",
    {
        {.name = "action",
         .type = "string",
         .required = true,
         .description = "Action: 'check' (index status), 'reindex' (force reindex), 'perf_stats' (tool timing "
                        "metrics), 'report' (regenerate REPORT.md)",
         .enum_ = std::vector<std::string>{"check", "reindex", "perf_stats", "report"}},
        {.name = "paths",
         .type = "array",
         .description = "Specific paths to reindex (reindex only)",
         .items_type = "string",
         .max_length = PATH_CHARS,
         .max_items = PATH_ITEMS},
        {.name = "clear_existing",
         .type = "boolean",
         .description = "Clear existing data before reindex (reindex only)",
         .default_ = Json(false)},
    }};

// One flat parameter list serves four actions; notes such as "code only" are text for the agent,
// and the schema does not tie a parameter to an action. source_only carries no default on purpose
// of its meaning: leaving it out asks for auto-detection in symbols mode, which a published
// default of false would make indistinguishable from an explicit false.
const ToolSchema CONSOLIDATED_SEARCH{
    "search",
    {
        {.name = "action",
         .type = "string",
         .required = true,
         .description = "Search mode: 'symbols' (SQL LIKE pattern), 'code' (text/regex), 'definition' (find definition "
                        "by name), 'semantic' (meaning-based over symbol embeddings; natural-language query)",
         .enum_ = std::vector<std::string>{"symbols", "code", "definition", "semantic"}},
        {.name = "query",
         .type = "string",
         .required = true,
         .description = "Search pattern (SQL LIKE for symbols, text/regex for code, name for definition, natural "
                        "language for semantic)",
         .max_length = QUERY_CHARS},
        {.name = "kind",
         .type = "string",
         .description = "Filter by symbol kind: function, class, method, constant, variable, interface (symbols only)",
         .max_length = NAME_CHARS},
        {.name = "limit",
         .type = "integer",
         .description = "Max results",
         .default_ = Json(20),
         .minimum = Json(1),
         .maximum = Json(200)},
        {.name = "offset",
         .type = "integer",
         .description = "Pagination offset",
         .default_ = Json(0),
         .minimum = Json(0)},
        {.name = "source_only",
         .type = "boolean",
         .description = "Filter to source code only. Auto-detects for symbols mode when omitted."},
        {.name = "is_regex",
         .type = "boolean",
         .description = "Treat query as regex pattern (code only)",
         .default_ = Json(false)},
        {.name = "file_pattern",
         .type = "string",
         .description = "Glob pattern to filter files (code only)",
         .max_length = PATH_CHARS},
        {.name = "component",
         .type = "string",
         .description = "Filter by component name (code only)",
         .max_length = NAME_CHARS},
        {.name = "case_sensitive",
         .type = "boolean",
         .description = "Case-sensitive search (code only)",
         .default_ = Json(true)},
        {.name = "context_lines",
         .type = "integer",
         .description = "Context lines before/after match (code only)",
         .default_ = Json(2),
         .minimum = Json(0),
         .maximum = Json(10)},
        {.name = "context_file",
         .type = "string",
         .description = "File path for context-based disambiguation (definition only)",
         .max_length = PATH_CHARS},
    }};

// The depth bounds are shared by two actions with different ranges, so the schema takes the wider
// one, 1 to 10. A depth of 7 therefore passes the published schema for callers as well, although
// the description gives 1 to 5 there. The similarity bounds are written as floating-point values,
// which keeps the decimal point in the help text.
const ToolSchema CONSOLIDATED_SYMBOL{
    "symbol",
    {
        {.name = "action",
         .type = "string",
         .required = true,
         .description = "Action: 'detail' (full info), 'references' (usages), 'callers' (call graph), 'hierarchy' "
                        "(type tree), 'similar' (find similar symbols)",
         .enum_ = std::vector<std::string>{"detail", "references", "callers", "hierarchy", "similar"}},
        {.name = "fqn",
         .type = "string",
         .required = true,
         .description = "Fully qualified name of the symbol",
         .max_length = PATH_CHARS},
        {.name = "limit",
         .type = "integer",
         .description = "Max results (references, callers, hierarchy, similar)",
         .default_ = Json(50),
         .minimum = Json(1),
         .maximum = Json(200)},
        {.name = "offset",
         .type = "integer",
         .description = "Pagination offset (references, callers, hierarchy)",
         .default_ = Json(0),
         .minimum = Json(0)},
        {.name = "depth",
         .type = "integer",
         .description = "Call/type hierarchy traversal depth (callers: 1-5, hierarchy: 1-10)",
         .default_ = Json(1),
         .minimum = Json(1),
         .maximum = Json(10)},
        {.name = "direction",
         .type = "string",
         .description = "Type hierarchy direction (hierarchy only)",
         .default_ = Json("both"),
         .enum_ = std::vector<std::string>{"ancestors", "descendants", "both"}},
        {.name = "similarity_threshold",
         .type = "number",
         .description = "Minimum similarity score 0.0-1.0 (similar only)",
         .default_ = Json(0.5),
         .minimum = Json(0.0),
         .maximum = Json(1.0)},
        {.name = "source_only",
         .type = "boolean",
         .description = "Exclude non-source files (callers only)",
         .default_ = Json(true)},
    }};

// Both list parameters use max_length for the single element and max_items for the list. Their
// accepted words appear only in the descriptions, not as an enum, so an unknown kind or
// relationship type is not excluded by the schema. The page size here goes up to 1000, above the
// 200 that search and symbol allow.
const ToolSchema CONSOLIDATED_FILE{
    "file",
    {
        {.name = "action",
         .type = "string",
         .required = true,
         .description = "Action: 'symbols' (list symbols), 'imports' (file imports), 'related' (related files)",
         .enum_ = std::vector<std::string>{"symbols", "imports", "related"}},
        {.name = "path",
         .type = "string",
         .required = true,
         .description = "File path relative to repo root",
         .max_length = PATH_CHARS},
        {.name = "kinds",
         .type = "array",
         .description = "Filter by symbol kinds (symbols only)",
         .items_type = "string",
         .max_length = NAME_CHARS,
         .max_items = NAME_ITEMS},
        {.name = "include_private",
         .type = "boolean",
         .description = "Include private/internal symbols (symbols only)",
         .default_ = Json(true)},
        {.name = "resolve_internal",
         .type = "boolean",
         .description = "Resolve internal imports to file paths (imports only)",
         .default_ = Json(true)},
        {.name = "relationship_types",
         .type = "array",
         .description = "Filter by relationship types: test, config, imports (related only)",
         .items_type = "string",
         .max_length = NAME_CHARS,
         .max_items = NAME_ITEMS},
        {.name = "limit",
         .type = "integer",
         .description = "Max symbols (symbols only)",
         .default_ = Json(200),
         .minimum = Json(1),
         .maximum = Json(1000)},
        {.name = "offset",
         .type = "integer",
         .description = "Pagination offset (symbols only)",
         .default_ = Json(0),
         .minimum = Json(0)},
    }};

// The one tool besides explore that has no action parameter, and the only one with nothing
// required: an empty argument object fits its schema and leaves "required" as an empty array.
const ToolSchema CONSOLIDATED_FILES{
    "files",
    {
        {.name = "path",
         .type = "string",
         .description = "Filter by path prefix (directory)",
         .max_length = PATH_CHARS},
        {.name = "pattern",
         .type = "string",
         .description = "Glob pattern (fnmatch: *, **, ?)",
         .max_length = PATH_CHARS},
        {.name = "component", .type = "string", .description = "Filter by component name", .max_length = NAME_CHARS},
        {.name = "include_stats",
         .type = "boolean",
         .description = "Include symbol count per file",
         .default_ = Json(false)},
        {.name = "limit",
         .type = "integer",
         .description = "Max results",
         .default_ = Json(100),
         .minimum = Json(1),
         .maximum = Json(500)},
        {.name = "offset",
         .type = "integer",
         .description = "Pagination offset",
         .default_ = Json(0),
         .minimum = Json(0)},
        {.name = "source_only",
         .type = "boolean",
         .description = "Exclude non-source files (docs, configs). Set True to show only code files.",
         .default_ = Json(false)},
    }};

// Apart from the action, the parameters belong to single actions: component narrows dependencies,
// while kind, limit and offset apply to endpoints. As none of them is required, a components call
// needs the action alone.
const ToolSchema CONSOLIDATED_ARCHITECTURE{
    "architecture",
    {
        {.name = "action",
         .type = "string",
         .required = true,
         .description =
             "Action: 'components' (list components), 'dependencies' (component deps), 'endpoints' (API endpoints)",
         .enum_ = std::vector<std::string>{"components", "dependencies", "endpoints"}},
        {.name = "component",
         .type = "string",
         .description = "Filter by component name (dependencies only)",
         .max_length = NAME_CHARS},
        {.name = "kind",
         .type = "string",
         .description = "Filter by symbol kind (endpoints only)",
         .max_length = NAME_CHARS},
        {.name = "limit",
         .type = "integer",
         .description = "Max results (endpoints only)",
         .default_ = Json(50),
         .minimum = Json(1),
         .maximum = Json(200)},
        {.name = "offset",
         .type = "integer",
         .description = "Pagination offset (endpoints only)",
         .default_ = Json(0),
         .minimum = Json(0)},
    }};

// since is free text bounded only in length, because it admits both spans such as 24h and ISO
// dates; the schema cannot tell a malformed one. base_branch and head_branch have no default, so
// leaving them out stays visible to the handler, which is what their descriptions rely on.
const ToolSchema CONSOLIDATED_GIT{
    "git",
    {
        {.name = "action",
         .type = "string",
         .required = true,
         .description = "Action: 'changes' (recent changes), 'hotspots' (churn analysis), 'diff' (branch diff)",
         .enum_ = std::vector<std::string>{"changes", "hotspots", "diff"}},
        {.name = "since",
         .type = "string",
         .description = "Time spec (e.g., 7d, 24h, 30d, ISO date). Changes: default 7d, hotspots: default 30d",
         .default_ = Json("7d"),
         .max_length = NAME_CHARS},
        {.name = "branch",
         .type = "string",
         .description = "Branch filter (changes, hotspots)",
         .max_length = NAME_CHARS},
        {.name = "include_symbols",
         .type = "boolean",
         .description = "Include changed/affected symbols per file (changes, diff)",
         .default_ = Json(false)},
        {.name = "limit",
         .type = "integer",
         .description = "Max results",
         .default_ = Json(50),
         .minimum = Json(1),
         .maximum = Json(200)},
        {.name = "offset",
         .type = "integer",
         .description = "Pagination offset",
         .default_ = Json(0),
         .minimum = Json(0)},
        {.name = "source_only",
         .type = "boolean",
         .description = "Exclude non-source files. Set True to focus on code changes.",
         .default_ = Json(false)},
        {.name = "group_by",
         .type = "string",
         .description = "Group by 'file' or 'component' (hotspots only)",
         .default_ = Json("file"),
         .enum_ = std::vector<std::string>{"file", "component"}},
        {.name = "base_branch",
         .type = "string",
         .description = "Base branch to compare against (diff only, auto-detects the default branch if not specified)",
         .max_length = NAME_CHARS},
        {.name = "head_branch",
         .type = "string",
         .description = "Head branch, current if not specified (diff only)",
         .max_length = NAME_CHARS},
    }};

// fqn matters to the impact action alone and therefore cannot be marked required, which would
// reject calls for the other three actions. depth differs from the parameter of the same name in
// symbol: default 3 and maximum 5 here, against 1 and 10 there. The two declarations are separate
// and do not follow each other.
const ToolSchema CONSOLIDATED_QUALITY{
    "quality",
    {
        {.name = "action",
         .type = "string",
         .required = true,
         .description = "Action: 'dead_code', 'duplicates', 'circular_deps', 'impact' (change impact analysis)",
         .enum_ = std::vector<std::string>{"dead_code", "duplicates", "circular_deps", "impact"}},
        {.name = "component",
         .type = "string",
         .description = "Filter by component name (dead_code, duplicates)",
         .max_length = NAME_CHARS},
        {.name = "limit",
         .type = "integer",
         .description = "Max results",
         .default_ = Json(100),
         .minimum = Json(1),
         .maximum = Json(500)},
        {.name = "offset",
         .type = "integer",
         .description = "Pagination offset",
         .default_ = Json(0),
         .minimum = Json(0)},
        {.name = "level",
         .type = "string",
         .description = "Granularity level (circular_deps only)",
         .default_ = Json("component"),
         .enum_ = std::vector<std::string>{"file", "component"}},
        {.name = "fqn",
         .type = "string",
         .description = "Fully qualified name of symbol to analyze (impact only)",
         .max_length = PATH_CHARS},
        {.name = "depth",
         .type = "integer",
         .description = "Call hierarchy traversal depth (impact only)",
         .default_ = Json(3),
         .minimum = Json(1),
         .maximum = Json(5)},
        {.name = "include_tests",
         .type = "boolean",
         .description = "Include test files in affected_tests list (impact only)",
         .default_ = Json(false)},
        {.name = "similarity_threshold",
         .type = "number",
         .description = "Minimum similarity score for duplicates (duplicates only)",
         .default_ = Json(0.7),
         .minimum = Json(0.0),
         .maximum = Json(1.0)},
        {.name = "min_lines",
         .type = "integer",
         .description = "Minimum lines of code for a symbol to be considered (duplicates only)",
         .default_ = Json(5),
         .minimum = Json(1),
         .maximum = Json(100)},
        {.name = "kinds",
         .type = "array",
         .description = "Symbol kinds to check, default: function, method (duplicates only)",
         .items_type = "string",
         .max_length = NAME_CHARS,
         .max_items = NAME_ITEMS},
        {.name = "source_only",
         .type = "boolean",
         .description = "Exclude test files for duplicates. Focus on production code.",
         .default_ = Json(false)},
    }};

// token_budget is published with bounds but without a default, so that an omitted value can be
// told from a chosen one and the configured budget can apply. Writing a default here would hide
// that case from a client that fills defaults in. The lists prefer_kinds and include are short
// name lists, while task and trace have text bounds of their own.
const ToolSchema CONSOLIDATED_CONTEXT{
    "context",
    {
        {.name = "action",
         .type = "string",
         .required = true,
         .description = "Action: 'task' (context pack for task), 'delta' (PR/branch diff context), 'docs' (doc pack), "
                        "'trace' (map stack trace to symbols)",
         .enum_ = std::vector<std::string>{"task", "delta", "docs", "trace"}},
        {.name = "task",
         .type = "string",
         .description = "Description of the coding task (task only)",
         .max_length = TASK_CHARS},
        {.name = "token_budget",
         .type = "integer",
         .description = "Max tokens for context; omit to use the configured context.default_token_budget (packs "
                        "are held to context.max_token_budget)",
         .minimum = Json(100),
         .maximum = Json(16000)},
        {.name = "prefer_kinds",
         .type = "array",
         .description = "Symbol kinds to prioritize, e.g., class, function (task only)",
         .items_type = "string",
         .max_length = NAME_CHARS,
         .max_items = NAME_ITEMS},
        {.name = "component_filter",
         .type = "string",
         .description = "Component name to filter results (task only)",
         .max_length = NAME_CHARS},
        {.name = "include_snippets",
         .type = "boolean",
         .description = "Include code snippets (task, delta)",
         .default_ = Json(false)},
        {.name = "source_only",
         .type = "boolean",
         .description = "Exclude non-source files (task, delta)",
         .default_ = Json(true)},
        {.name = "base_branch",
         .type = "string",
         .description = "Base branch for diff (delta only, auto-detects if not specified)",
         .max_length = NAME_CHARS},
        {.name = "target_branch",
         .type = "string",
         .description = "Target branch (delta only, current branch if not specified)",
         .max_length = NAME_CHARS},
        {.name = "include_call_graph",
         .type = "boolean",
         .description = "Include callers of changed symbols (delta only)",
         .default_ = Json(true)},
        {.name = "include",
         .type = "array",
         .description = "Types to include: readme, config, architecture, contributing, changelog, api (docs only)",
         .items_type = "string",
         .max_length = NAME_CHARS,
         .max_items = NAME_ITEMS},
        {.name = "trace",
         .type = "string",
         // The line bound is no JSON Schema keyword: the description states it.
         .description = "Raw stack trace or log excerpt to parse (trace only; at most " + std::to_string(TRACE_CHARS) +
                        " characters and " + std::to_string(TRACE_LINES) + " lines)",
         .max_length = TRACE_CHARS,
         .max_lines = TRACE_LINES},
        {.name = "include_callers",
         .type = "boolean",
         .description = "Include callers of matched symbols (trace only)",
         .default_ = Json(false)},
    }};

// path serves for_file and code_for_test with opposite meanings, the source file in one and the
// test file in the other. It is not required because recommended works from changed_files or a
// diff instead. changed_files is bounded like the paths list of status, 1000 entries of 4096
// characters.
const ToolSchema CONSOLIDATED_TESTS{
    "tests",
    {
        {.name = "action",
         .type = "string",
         .required = true,
         .description = "Action: 'recommended' (tests for changed files), 'for_file' (tests covering a source file), "
                        "'code_for_test' (source files covered by a test)",
         .enum_ = std::vector<std::string>{"recommended", "for_file", "code_for_test"}},
        {.name = "path",
         .type = "string",
         .description = "File path (for_file: source file, code_for_test: test file)",
         .max_length = PATH_CHARS},
        {.name = "changed_files",
         .type = "array",
         .description = "List of changed files (recommended only, uses uncommitted changes if not provided)",
         .items_type = "string",
         .max_length = PATH_CHARS,
         .max_items = PATH_ITEMS},
        {.name = "base_branch",
         .type = "string",
         .description = "Base branch for diff (recommended only, used if changed_files not provided)",
         .max_length = NAME_CHARS},
        {.name = "include_transitive",
         .type = "boolean",
         .description = "Include tests for transitive dependencies (recommended only)",
         .default_ = Json(true)},
        {.name = "include_indirect",
         .type = "boolean",
         .description = "Include transitive test coverage (for_file only)",
         .default_ = Json(false)},
        {.name = "limit",
         .type = "integer",
         .description = "Maximum tests to return (recommended only)",
         .default_ = Json(50),
         .minimum = Json(1),
         .maximum = Json(200)},
    }};

// The defaults and the token range repeat what the ExploreRequest record states: scope "module",
// depth "standard", 2000 tokens within 500 to 8000. Change both places together, or the server
// would work with other values than those the agent is told. depth is a word here, unlike the
// integer depth of symbol and quality.
const ToolSchema EXPLORE{"explore",
                         {
                             {.name = "query",
                              .type = "string",
                              .required = true,
                              .description = "Natural language query for multi-strategy deep-dive",
                              .max_length = QUERY_CHARS},
                             {.name = "scope",
                              .type = "string",
                              .description = "Exploration scope: file, module, or project",
                              .default_ = Json("module"),
                              .enum_ = std::vector<std::string>{"file", "module", "project"}},
                             {.name = "depth",
                              .type = "string",
                              .description = "Exploration depth: quick, standard, or deep",
                              .default_ = Json("standard"),
                              .enum_ = std::vector<std::string>{"quick", "standard", "deep"}},
                             {.name = "token_budget",
                              .type = "integer",
                              .description = "Max tokens for response",
                              .default_ = Json(2000),
                              .minimum = Json(500),
                              .maximum = Json(8000)},
                         }};

// Only the action is required, because list needs no key and one schema covers the four actions. A
// store without a key or value therefore fits the published schema, and that condition is stated
// in the descriptions alone. The category default "general" is the same as in the RememberRequest
// record and has to stay so.
const ToolSchema REMEMBER{
    "remember",
    {
        {.name = "action",
         .type = "string",
         .required = true,
         .description = "Action: 'store' (save memory), 'recall' (retrieve by key), 'list' (all memories), 'forget' "
                        "(delete by key)",
         .enum_ = std::vector<std::string>{"store", "recall", "list", "forget"}},
        {.name = "key",
         .type = "string",
         .description = "Memory key (required for store, recall, forget)",
         .max_length = NAME_CHARS},
        {.name = "value",
         .type = "string",
         .description = "Memory value (required for store)",
         .max_length = MEMORY_CHARS},
        {.name = "category",
         .type = "string",
         .description = "Category for organization",
         .default_ = Json("general"),
         .max_length = NAME_CHARS},
    }};

// Ten actions share this list, so whatever belongs to a subset, such as page_id or content, is
// published as optional. top_k has no default, so that leaving it out can select the configured
// value, whereas token_budget does default, to 6000. content has the largest text bound of the
// tools, since it carries a whole page; the question in query stays at the common 1000 characters.
const ToolSchema CONSOLIDATED_WIKI{
    "wiki",
    {
        {.name = "action",
         .type = "string",
         .required = true,
         .description =
             "Action: 'ask' (Q&A over the wiki), 'generate' (build/update the wiki), 'status' (build state + "
             "staleness), 'list' (pages), 'read' (one page), 'export' (markdown bundle + manifest), 'lint' (cross-page "
             "health checks), 'plan' (pinned page plan + stale build order for agent sessions), 'page_context' "
             "(grounding pack for writing one page), 'save_page' (store agent-written page prose)",
         .enum_ = std::vector<std::string>{"ask", "generate", "status", "list", "read", "export", "lint", "plan",
                                           "page_context", "save_page"}},
        {.name = "query", .type = "string", .description = "Question to answer (ask only)", .max_length = QUERY_CHARS},
        {.name = "mode",
         .type = "string",
         .description = "ask mode: 'rag' (return wiki sections + citations, no LLM), 'answer' (LLM-synthesized "
                        "answer), 'deep' (multi-step research)",
         .default_ = Json("rag"),
         .enum_ = std::vector<std::string>{"rag", "answer", "deep"}},
        {.name = "page_id",
         .type = "string",
         .description = "Page id (read, page_context, save_page)",
         .max_length = NAME_CHARS},
        {.name = "content",
         .type = "string",
         .description = "Agent-written page markdown with [path:LN-LM] citations (save_page only)",
         .max_length = PAGE_CHARS},
        {.name = "replan",
         .type = "boolean",
         .description = "Bypass the pinned plan of record: fresh structure wins, old pages are remapped to successors "
                        "by source overlap (generate/plan only)",
         .default_ = Json(false)},
        {.name = "top_k",
         .type = "integer",
         .description = "Number of wiki chunks to retrieve (ask only); omit to use the configured wiki.retrieval_top_k",
         .minimum = Json(1),
         .maximum = Json(50)},
        {.name = "token_budget",
         .type = "integer",
         .description = "Context token budget for LLM answers (ask answer/deep only)",
         .default_ = Json(6000),
         .minimum = Json(500),
         .maximum = Json(20000)},
        {.name = "force",
         .type = "boolean",
         .description = "Rebuild all pages even if unchanged (generate only)",
         .default_ = Json(false)},
        {.name = "save",
         .type = "boolean",
         .description = "File the answer as a durable 'Research Notes' wiki page so future asks retrieve it (ask "
                        "mode='deep' only)",
         .default_ = Json(false)},
        {.name = "branch",
         .type = "string",
         .description = "Branch to target (defaults to the current/default branch)",
         .max_length = NAME_CHARS},
        {.name = "limit",
         .type = "integer",
         .description = "Max pages to return (list only)",
         .default_ = Json(50),
         .minimum = Json(1),
         .maximum = Json(200)},
        {.name = "offset",
         .type = "integer",
         .description = "Pagination offset (list only)",
         .default_ = Json(0),
         .minimum = Json(0)},
    }};

// The sections are a closed enum: a new configuration section stays outside the published schema
// until its name is added here. value is declared as a string whatever the type of the key, so a
// number or a list arrives as text and is converted later. It has no default, which keeps a set
// without a value distinguishable from one with an empty text.
const ToolSchema CONSOLIDATED_CONFIG{
    "config",
    {
        {.name = "action",
         .type = "string",
         .required = true,
         .description = "Action: 'list' (all sections/keys/effective values + each key's restart class), 'get' (one "
                        "key), 'set' (change a key; auto-restarts the affected scope), 'reset' (restore a key to its "
                        "default; auto-restarts the affected scope)",
         .enum_ = std::vector<std::string>{"list", "get", "set", "reset"}},
        {.name = "section",
         .type = "string",
         .description = "Config section (required for get/set/reset)",
         .enum_ = std::vector<std::string>{"index", "branches", "context", "service", "daemon", "generation", "wiki",
                                           "decision"}},
        {.name = "key",
         .type = "string",
         .description = "Config key within the section (required for get/set/reset)",
         .max_length = NAME_CHARS},
        {.name = "value",
         .type = "string",
         .description = "New value (set only). Coerced to the field's type; lists accept a comma-separated string. "
                        "Secret/api-key fields are rejected (env-only).",
         .max_length = SETTING_CHARS},
    }};

}  // namespace toolshape

// The key is the name that gets published and looked up; the name inside the schema is a second
// copy and must be spelled the same. A new tool needs its entry here to appear in the tools list,
// the command line and the lookups. Without an entry in TOOLBLURBS it still appears, but with
// fallback texts and no annotations.
const ToolShapeTable TOOLSHAPE{
    {"status", toolshape::CONSOLIDATED_STATUS},
    {"search", toolshape::CONSOLIDATED_SEARCH},
    {"symbol", toolshape::CONSOLIDATED_SYMBOL},
    {"file", toolshape::CONSOLIDATED_FILE},
    {"files", toolshape::CONSOLIDATED_FILES},
    {"architecture", toolshape::CONSOLIDATED_ARCHITECTURE},
    {"git", toolshape::CONSOLIDATED_GIT},
    {"quality", toolshape::CONSOLIDATED_QUALITY},
    {"context", toolshape::CONSOLIDATED_CONTEXT},
    {"tests", toolshape::CONSOLIDATED_TESTS},
    {"explore", toolshape::EXPLORE},
    {"remember", toolshape::REMEMBER},
    {"wiki", toolshape::CONSOLIDATED_WIKI},
    {"config", toolshape::CONSOLIDATED_CONFIG},
};

// Derived from the table rather than written out, so the two cannot drift apart. The names take
// the table's iteration order, and that order carries on into the MCP tools list and the query
// commands. This must stay below TOOLSHAPE: moved above it, the lambda would read a table that is
// not yet constructed.
const std::vector<std::string> ALL_TOOLS = [] {
  std::vector<std::string> names;
  for (const auto& [name, schema] : TOOLSHAPE) names.push_back(name);
  return names;
}();

// The action words must match the enums of the schemas letter for letter, because _is_mutation
// compares them as plain text. A tool or action missing here is reported as no mutation, so an
// action that gains a write needs its word added in the same change.
const std::map<std::string, std::set<std::string>> _MUTATION_ACTIONS{
    {"status", {"reindex"}},
    {"remember", {"store", "forget"}},
    {"wiki", {"generate", "save_page"}},
    {"config", {"set", "reset"}},
};

const std::map<std::string, std::string> PARAM_NAME_MAPPINGS{};

// An absent set means no restriction, not an empty selection: get_mcp_tools_list then admits the
// tiers found in TOOLBLURBS. "core" and "minimal" name the same set and so give the same list;
// they differ only if one of them is edited.
const std::map<std::string, std::optional<std::set<std::string>>> _PROFILE_TIERS{
    {"full", std::nullopt},
    {"core", std::set<std::string>{"core"}},
    {"minimal", std::set<std::string>{"core"}},
};

// The returned pointer refers to the entry in the constant table, so it remains valid until the
// program's static objects are destroyed, and the caller owns nothing.
const ToolSchema* find_tool_schema(std::string_view tool_name) {
  // The view is copied into a string because the table is searched by its string key. The match is
  // exact: "Status" or a kebab-case spelling finds nothing.
  auto it = TOOLSHAPE.find(std::string(tool_name));
  return it == TOOLSHAPE.end() ? nullptr : &it->second;
}

// ---- the MCP tools list ----------------------------------------------------

std::set<std::string> _all_tiers() {
  // Collected at call time, so a tier newly used in TOOLBLURBS is admitted by the unrestricted
  // profile without a change here. Reading it inside a function also avoids depending on whether
  // that table, which is not defined among the constants above, was initialised before them.
  std::set<std::string> tiers;
  for (const auto& [name, blurb] : TOOLBLURBS) tiers.insert(blurb.tier);
  return tiers;
}

namespace {

// Translates one parameter into a JSON Schema property. Optional fields that are not set leave no
// key behind, since a null bound or default would say something else to a client than no bound at
// all.
Json property_of(const Param& p) {
  Json prop = Json::object();
  prop["type"] = p.type;
  if (!p.description.empty()) prop["description"] = p.description;
  // Tests whether a default exists, not whether it is truthy: a default of false or 0 is
  // published. The same holds for the bounds below, where a minimum of 0 for an offset must not be
  // lost.
  if (p.default_) prop["default"] = *p.default_;
  if (p.minimum) prop["minimum"] = *p.minimum;
  if (p.maximum) prop["maximum"] = *p.maximum;
  // maxLength is a keyword for strings. For an array the same field bounds the elements and is
  // written under "items" further down, so the type has to be checked here.
  if (p.type == "string" && p.max_length) prop["maxLength"] = *p.max_length;
  // An empty enum is dropped because in JSON Schema it would match no value and make the parameter
  // unusable.
  if (p.enum_ && !p.enum_->empty()) prop["enum"] = *p.enum_;
  // For the paths of status this gives {"type": "string", "maxLength": 4096} under "items". An
  // array declared without an element type gets no "items", and its length bound is then not
  // published either.
  if (p.type == "array" && p.items_type && !p.items_type->empty()) {
    Json items{{"type", *p.items_type}};
    if (p.max_length) items["maxLength"] = *p.max_length;
    prop["items"] = std::move(items);
  }
  // Kept apart from the element block, so the list's size is published even when the element type
  // is not declared.
  if (p.type == "array" && p.max_items) prop["maxItems"] = *p.max_items;
  return prop;
}

// The default as the command-line help shows it: integers in decimal, floats
// in their shortest form that keeps the decimal point, texts unchanged.
std::string plain_text(const Json& value) {
  // Texts return early because serialising them as JSON would put quotes into the help: the
  // default of direction reads both, not "both".
  if (value.is_string()) return value.get<std::string>();
  // Floats take their own path so that 0.5 shows as 0.5 and a whole value keeps its decimal point.
  // Integers such as 20 fall through to the JSON form, which is already plain decimal.
  if (value.is_number_float()) return kit::float_repr(value.get<double>());
  return kit::json_dumps(value);
}

// Arrays have no type of their own here and come out as STRING, as does an unknown type name. That
// a parameter takes a list is recorded separately, by is_list in get_query_commands, so both have
// to be read together.
CliValueType cli_type_of(const std::string& type) {
  if (type == "integer") return CliValueType::INTEGER;
  if (type == "number") return CliValueType::NUMBER;
  if (type == "boolean") return CliValueType::BOOLEAN;
  return CliValueType::STRING;
}

std::string cli_help_of(const Param& p) {
  std::string help = p.description;
  // With limit of search the result is "Max results (default: 20)". Defaults of booleans are left
  // out of the text, but get_query_commands still passes them on in the option's default_ field.
  if (p.default_ && p.type != "boolean") help += " (default: " + plain_text(*p.default_) + ")";
  return help;
}

}  // namespace

// The three top-level keys are set before the lookup, so an unknown tool yields a well-formed
// object schema with no properties and an empty "required" instead of a failure. A caller that
// must tell the two apart has to ask find_tool_schema.
Json get_mcp_schema(std::string_view tool_name) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  schema["required"] = Json::array();
  if (const ToolSchema* tool = find_tool_schema(tool_name)) {
    for (const Param& p : tool->params) {
      schema["properties"][p.name] = property_of(p);
      // The name is listed at object level, as JSON Schema wants it, and not on the property. For
      // status this leaves ["action"], next to the properties action, paths and clear_existing.
      if (p.required) schema["required"].push_back(p.name);
    }
  }
  return schema;
}

// Selects the tools by tier and builds their entries anew on each call; nothing is cached. The
// order is that of ALL_TOOLS whatever the profile, so a narrower profile only leaves entries out.
Json get_mcp_tools_list(std::string_view profile) {
  std::set<std::string> admitted;
  auto tiers = _PROFILE_TIERS.find(std::string(profile));
  // Three things must hold for a restriction: the profile is known, it has a set, and the set is
  // not empty. An empty set would otherwise admit no tool.
  if (tiers != _PROFILE_TIERS.end() && tiers->second && !tiers->second->empty()) {
    admitted = *tiers->second;
  } else {
    // Reached for "full" and equally for an unknown profile name, which therefore gets the
    // unrestricted list rather than an error or an empty one.
    admitted = _all_tiers();
  }
  Json tools = Json::array();
  for (const std::string& name : ALL_TOOLS) {
    auto blurb = TOOLBLURBS.find(name);
    const bool described = blurb != TOOLBLURBS.end();
    // A tool without a blurb counts as "core", so it stays in the "core" and "minimal" profiles.
    // In the unrestricted case it passes only if some blurb also has the tier "core", because the
    // admitted set is gathered from the blurbs; a tool with a blurb passes there by construction.
    if (!admitted.count(described ? blurb->second.tier : "core")) continue;
    Json entry = Json::object();
    entry["name"] = name;
    entry["description"] = get_full_description(name);
    entry["inputSchema"] = get_mcp_schema(name);
    // Annotations exist only in the blurb, so a tool without one has no "annotations" key. The
    // iterator must not be dereferenced outside this test.
    if (described) {
      Json annotations = Json::object();
      for (const auto& [key, value] : blurb->second.annotations()) annotations[key] = value;
      entry["annotations"] = std::move(annotations);
    }
    // entry is moved to avoid copying the whole schema and is not used afterwards.
    tools.push_back(std::move(entry));
  }
  return tools;
}

// ---- the command line ------------------------------------------------------

std::string snake_to_kebab(std::string_view name) {
  // Maps token_budget to token-budget. The names declared above contain no hyphen, so the mapping
  // can be reversed; a name with a hyphen would break that and could collide with its underscore
  // twin.
  std::string out(name);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// Gives one element per parameter, in the schema's order, and get_query_commands pairs the two
// lists by index. Skipping or reordering a parameter here would attach the wrong flag and help to
// an option there. An unknown tool gives an empty list.
std::vector<CliParam> get_cli_params(std::string_view tool_name) {
  std::vector<CliParam> out;
  if (const ToolSchema* tool = find_tool_schema(tool_name)) {
    for (const Param& p : tool->params) {
      // The fields are filled by position: flag, type, required, help. token_budget becomes
      // "--token-budget" with the type INTEGER.
      out.push_back({"--" + snake_to_kebab(p.name), cli_type_of(p.type), p.required, cli_help_of(p)});
    }
  }
  return out;
}

// Pools the names over the tools and forgets which tool declared them. At present that gives six
// names, with kinds, declared by both file and quality, collapsing into one.
std::set<std::string> get_array_params() {
  std::set<std::string> names;
  for (const auto& [tool, schema] : TOOLSHAPE) {
    for (const Param& p : schema.params) {
      if (p.type == "array") names.insert(p.name);
    }
  }
  return names;
}

std::vector<QueryCommand> get_query_commands() {
  // Computed once before the loop, since it scans the whole table and does not depend on the tool
  // at hand.
  const std::set<std::string> lists = get_array_params();
  std::vector<QueryCommand> commands;
  for (const std::string& name : ALL_TOOLS) {
    QueryCommand command;
    command.tool = name;
    command.command = snake_to_kebab(name);
    auto blurb = TOOLBLURBS.find(name);
    if (blurb != TOOLBLURBS.end()) {
      command.help = blurb->second.short_();
      // The long description is set only when a blurb exists; otherwise the field keeps its
      // initial value and the command has just the generic help line below.
      command.description = blurb->second.full();
    } else {
      command.help = "Execute " + name + " tool";
    }
    const std::vector<CliParam> cli = get_cli_params(name);
    // The lookup cannot fail, because the names in ALL_TOOLS were taken from this very table. The
    // reference stays valid as the table is constant.
    const std::vector<Param>& params = TOOLSHAPE.at(name).params;
    // cli and params come from the same schema and have equal length, so a single index serves
    // both.
    for (size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      // is_list is decided by name across the tools, not by this parameter's own type. That agrees
      // with the tables now, but a string parameter called kinds or include in another tool would
      // be marked as a list too. A parameter without an enum gets an empty choices list, which
      // stands for no restriction and not for no permitted value.
      command.options.push_back({.param = p.name,
                                 .flag = cli[i].option,
                                 .type = cli[i].type,
                                 .required = cli[i].required,
                                 .is_list = lists.count(p.name) > 0,
                                 .default_ = p.default_,
                                 .choices = p.enum_.value_or(std::vector<std::string>{}),
                                 .help = cli[i].help});
    }
    commands.push_back(std::move(command));
  }
  return commands;
}

// ---- duplicate suppression -------------------------------------------------

bool _is_mutation(std::string_view tool_name, const Json& action) {
  // The action comes straight from a call's arguments and may be missing, null or of another type.
  // Such a value is reported as no mutation, and the check has to precede get, which expects a
  // string.
  if (!action.is_string()) return false;
  auto it = _MUTATION_ACTIONS.find(std::string(tool_name));
  // Tools without an entry, such as search or git, have no listed mutation, whatever their action
  // is.
  if (it == _MUTATION_ACTIONS.end()) return false;
  // For status, "reindex" gives true and "check" gives false. A misspelled action also gives
  // false, so the answer says nothing about whether the action exists.
  return it->second.count(action.get<std::string>()) > 0;
}

}  // namespace zn
