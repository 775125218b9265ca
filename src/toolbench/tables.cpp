/*
 * Defines the constant tables declared in the header and the accessor for the handlers' shared
 * logger. The header must stay included here: a const at namespace scope is private to its file
 * unless an extern declaration comes first, and without it other files would fail to link.
 */
#include "toolbench/tables.hpp"

namespace zn {

// Hints are kept as lists, so the same tool may appear twice with different reasons, as
// "search:symbols" does with "symbol". An action that needs other advice than its tool gets its
// own "tool:action" entry, which has to be complete in itself.
const NextStepTable NEXT_STEPS{
    {"status", {{"search", "Search for symbols in the codebase"}, {"context", "Build context pack for a task"}}},
    {"search", {{"symbol", "Get full details for a matched symbol"}, {"file", "See other symbols in matched files"}}},
    {"symbol",
     {{"symbol", "Traverse call graph deeper (callers/references)"},
      {"file", "See other symbols in the same file"},
      {"quality", "Analyze blast radius of changes"}}},
    {"file", {{"symbol", "Get full details for a specific symbol"}, {"file", "Check imports or related files"}}},
    {"files", {{"file", "Inspect symbols in a matched file"}}},
    {"architecture", {{"files", "List files in a component"}, {"quality", "Check for circular dependencies"}}},
    {"git", {{"tests", "Find tests to run for changed files"}, {"context", "Build delta context for PR review"}}},
    {"quality",
     {{"symbol", "Verify references for dead code candidates"}, {"tests", "Find tests covering affected files"}}},
    {"context", {{"tests", "Find recommended tests"}}},
    {"tests", {{"file", "Inspect symbols in test files"}, {"symbol", "Get details of tested symbols"}}},
    {"search:symbols",
     {{"symbol", "Get full details for a matched symbol"}, {"symbol", "Find who calls a matched symbol"}}},
    {"search:definition",
     {{"symbol", "Get full details at the definition"}, {"file", "See other symbols in the definition file"}}},
    {"symbol:callers",
     {{"quality", "Full blast-radius analysis including transitive callers"},
      {"symbol", "Find all usage types, not just calls"}}},
    {"symbol:references",
     {{"quality", "Full transitive impact analysis"}, {"symbol", "Traverse call hierarchy deeper"}}},
    {"git:changes", {{"tests", "Find tests to run for changed files"}, {"file", "Inspect changed file symbols"}}},
    {"git:diff",
     {{"context", "Get token-budgeted context for PR review"}, {"tests", "Find tests to run for changed files"}}},
    {"quality:dead_code", {{"symbol", "Verify a symbol truly has zero references"}}},
};

// The wait_hint function of the index status compares with its own array of these three names, so
// a new phase has to be added there as well.
const std::set<std::string> _FAST_INDEXING_PHASES{"finalizing", "creating edges", "resolving references"};

// A set ignores the order written here; lookups are exact, so capitals would never match a
// lower-case word.
const std::set<std::string> _EXPLORE_STOPWORDS{"which", "this", "the",  "about", "and",  "that", "what",
                                               "does",  "is",   "with", "can",   "for",  "from", "all",
                                               "where", "are",  "when", "how",   "into", "do"};

// The logger is fetched on the first call and the reference kept, which avoids depending on the
// order of static initialisation between files.
log::Logger& toolbench_logger() {
  static log::Logger& l = log::get_logger("zelto_norvak.toolbench");
  return l;
}

}  // namespace zn
