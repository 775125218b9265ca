/*
 * Holds the published text and tier of each tool, and answers look-ups by tool name. Each record
 * is a named constant, and `TOOLBLURBS` copies them all into one insertion-ordered table keyed by
 * the name an agent calls. The records must stay above the table: static objects of one
 * translation unit are initialised from top to bottom, so a record defined below it would be
 * copied before it was built. `get_full_description` reads the table, while `short_` cuts a
 * summary from whichever record it is called on.
 */
#include "toolblurbs/toolblurbs.hpp"

namespace zn {

// The cut excludes the line feed itself, so the files tool yields "List indexed files with
// filtering." Whatever precedes the first "\n" of a text is therefore its summary, even where the
// source spreads it over two literals, as the status text does.
std::string ToolDescription::short_() const {
  const size_t cut = description.find('\n');
  return cut == std::string::npos ? description : description.substr(0, cut);
}

namespace toolblurbs {

// The texts are written for agents and published word for word: a summary,
// usually an "Actions: " line, guidance, a "Returns: " line and examples.

const ToolDescription CONSOLIDATED_STATUS_DESC{
    "Check index health, trigger reindex, view tool performance stats, or regenerate the static repo report "
    "(memory/codebase-index/REPORT.md).\n"
    "Actions: check, reindex, perf_stats, report.\n"
    "Returns: status/health for check, progress for reindex, timing for perf_stats, report_path for report.\n"
    "Ex: status(action=\"check\")",
    "core"};

// Adjacent literals are joined with nothing between them, so a sentence that runs on to the next
// literal needs its trailing space, as after "('get_%')." here. The wildcard hint has a limit: a
// query containing "%" is taken as one pattern as written, so "|" separates alternatives only in
// queries without it.
const ToolDescription CONSOLIDATED_SEARCH_DESC{
    "Search symbols, code text, find definitions, or search by meaning.\n"
    "Actions: symbols, code, definition, semantic.\n"
    "Symbol queries: bare terms match as substrings, '|' means OR ('save|store'), SQL wildcards honored ('get_%'). "
    "semantic: describe what the code does in plain words.\n"
    "Returns: FQN+sig for symbols/semantic, file+line for code, location for definition.\n"
    "Ex: search(action=\"symbols\", query=\"Auth\"); search(action=\"semantic\", query=\"retry loop around the LLM "
    "call\")",
    "core"};

// A call without an action runs `detail`, the entry for this tool in `_DEFAULT_ACTIONS`; renaming
// an action in such a text means checking that table too.
const ToolDescription CONSOLIDATED_SYMBOL_DESC{
    "Get symbol details, references, callers, hierarchy, or similar.\n"
    "Actions: detail, references, callers, hierarchy, similar.\n"
    "Returns: symbol info, usage list, caller tree.\n"
    "Ex: symbol(action=\"detail\", fqn=\"mod.Class\")",
    "core"};

const ToolDescription CONSOLIDATED_FILE_DESC{
    "Get symbols, imports, or related files for a path.\n"
    "Actions: symbols, imports, related.\n"
    "Returns: symbol list, import list, related files.\n"
    "Ex: file(action=\"symbols\", path=\"src/auth.py\")",
    "core"};

// Has no "Actions:" line, and the tool has no entry in `_DEFAULT_ACTIONS` either; the example
// passes just a pattern.
const ToolDescription CONSOLIDATED_FILES_DESC{
    "List indexed files with filtering.\n"
    "Returns: file paths, paginated.\n"
    "Ex: files(pattern=\"**/*.py\")",
    "core"};

// The second initialiser is the tier. Leaving it out would compile and silently make the tool
// "core", the member's default, so "extended" has to be spelled out.
const ToolDescription CONSOLIDATED_ARCHITECTURE_DESC{
    "View components, dependencies, or API endpoints.\n"
    "Actions: components, dependencies, endpoints.\n"
    "Returns: component list, edges, endpoints.\n"
    "Ex: architecture(action=\"components\")",
    "extended"};

// The "7d" of the example holds for changes. `git_hotspots_action` replaces exactly that value
// with "30d", so hotspots asked for with since="7d" cover thirty days, while "8d" is passed on as
// written.
const ToolDescription CONSOLIDATED_GIT_DESC{
    "Analyze recent changes, hotspots, or branch diffs.\n"
    "Actions: changes, hotspots, diff.\n"
    "Returns: changed files, churn rankings, diff summary.\n"
    "Ex: git(action=\"changes\", since=\"7d\")",
    "core"};

const ToolDescription CONSOLIDATED_QUALITY_DESC{
    "Find dead code, duplicates, circular deps, or analyze impact.\n"
    "Actions: dead_code, duplicates, circular_deps, impact.\n"
    "Returns: candidate lists, affected files.\n"
    "Ex: quality(action=\"dead_code\")",
    "extended"};

const ToolDescription CONSOLIDATED_CONTEXT_DESC{
    "Build context packs for tasks, PRs, docs, or traces.\n"
    "Actions: task, delta, docs, trace.\n"
    "Returns: ranked symbols+files within budget.\n"
    "Ex: context(action=\"task\", task=\"fix auth bug\")",
    "extended"};

const ToolDescription CONSOLIDATED_TESTS_DESC{
    "Get recommended tests, tests for file, or code for test.\n"
    "Actions: recommended, for_file, code_for_test.\n"
    "Returns: test list, source files.\n"
    "Ex: tests(action=\"recommended\")",
    "extended"};

const ToolDescription EXPLORE{
    "Multi-strategy deep-dive in one call - symbols, files, callers, cache.\n"
    "Combines search, navigation, and context into a single exploration.\n"
    "Returns: consolidated results from multiple strategies.\n"
    "Ex: explore(query=\"auth flow\")",
    "core"};

// The actions are named in the summary line instead of an "Actions:" line. The example spells the
// action out, and a call has to do the same, since the default for this tool is the empty text.
const ToolDescription REMEMBER{
    "Persist project memories across sessions - store, recall, list, or forget.\n"
    "Returns: confirmation for store/forget, value for recall, entries for list.\n"
    "Ex: remember(action=\"store\", key=\"arch-decision\", value=\"...\")",
    "core"};

// The arrows give the order of calls for writing pages without an API key: plan first, then
// page_context and save_page for each stale page. Although ask is listed first, a call without an
// action runs `status`.
const ToolDescription CONSOLIDATED_WIKI_DESC{
    "Zevo-dezu: ask questions, generate/update, lint, or read the codebase wiki.\n"
    "Actions: ask, generate, status, list, read, export, lint, plan, page_context, save_page.\n"
    "Agent-session generation (no API key): plan -> page_context per stale page -> write prose -> save_page. "
    "replan=true lets fresh structure replace the pinned page plan.\n"
    "ask modes: rag (sections+citations, no LLM), answer (LLM), deep (multi-step; save=true files the answer as a "
    "durable Research Notes page).\n"
    "Returns: grounded answer+citations (ask), pages (list), markdown (read), build state (status), cross-page "
    "findings (lint).\n"
    "Ex: wiki(action=\"ask\", query=\"how does auth work\", mode=\"answer\")",
    "extended"};

// The braces and bars are plain text for the reader, not placeholders: nothing here formats the
// string before it is returned.
const ToolDescription CONSOLIDATED_CONFIG_DESC{
    "Manage runtime config: list, get, set, or reset any config key.\n"
    "Actions: list, get, set, reset.\n"
    "set/reset coerce+validate the value, save it, and AUTO-RESTART the affected scope (none|worker|daemon) so the "
    "change applies immediately. Secrets/API keys are env-only and rejected.\n"
    "Returns: all sections+restart classes (list), value (get), {old,new,restart_target,restarted} (set/reset).\n"
    "Ex: config(action=\"set\", section=\"wiki\", key=\"enabled\", value=\"true\")",
    "extended"};

}  // namespace toolblurbs

// Each entry is a copy of its record, with its own strings. The keys must equal the tools' schema
// names, since a tool missing here, or spelled differently, gets an empty description rather than
// an error.
const ToolBlurbTable TOOLBLURBS{
    {"status", toolblurbs::CONSOLIDATED_STATUS_DESC},
    {"search", toolblurbs::CONSOLIDATED_SEARCH_DESC},
    {"symbol", toolblurbs::CONSOLIDATED_SYMBOL_DESC},
    {"file", toolblurbs::CONSOLIDATED_FILE_DESC},
    {"files", toolblurbs::CONSOLIDATED_FILES_DESC},
    {"architecture", toolblurbs::CONSOLIDATED_ARCHITECTURE_DESC},
    {"git", toolblurbs::CONSOLIDATED_GIT_DESC},
    {"quality", toolblurbs::CONSOLIDATED_QUALITY_DESC},
    {"context", toolblurbs::CONSOLIDATED_CONTEXT_DESC},
    {"tests", toolblurbs::CONSOLIDATED_TESTS_DESC},
    {"explore", toolblurbs::EXPLORE},
    {"remember", toolblurbs::REMEMBER},
    {"wiki", toolblurbs::CONSOLIDATED_WIKI_DESC},
    {"config", toolblurbs::CONSOLIDATED_CONFIG_DESC},
};

// Matching is exact and case-sensitive: "git" finds its text, "Git" gives "". The result is a
// copy, so the caller may keep or change it without touching the table.
std::string get_full_description(std::string_view tool_name) {
  auto it = TOOLBLURBS.find(std::string(tool_name));
  return it == TOOLBLURBS.end() ? std::string() : it->second.full();
}

}  // namespace zn
