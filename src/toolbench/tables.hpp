// The fixed tables and tuning constants the tool handlers share: the
// next-step hints of tool results, when a failing tool is taken out of
// service, the quick late phases of an index pass, the words an explore query
// drops, and the thresholds of the decision-model gates of semantic search
// and wiki questions.
//
// Everything here is built during static initialisation of this file and only
// read afterwards, by any thread, without a lock; no static initialiser of
// another file may read the tables.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "kit/json.hpp"
#include "kit/log.hpp"

namespace zn {

// One follow-up hint: the tool to call next and why.
struct NextStep {
  std::string tool;
  std::string reason;
};

// Key -> hints, in the order they appear in a result. A key is a tool name
// (the tool's hints) or "<tool>:<action>" (the hints of that action only;
// the two lists are never merged). explore, remember, wiki and config have
// no key, so their results never carry hints.
using NextStepTable = nlohmann::ordered_map<std::string, std::vector<NextStep>>;
extern const NextStepTable NEXT_STEPS;

// Consecutive failed calls after which a tool is disabled.
inline constexpr int64_t _ERROR_DISABLE_THRESHOLD = 5;
// Late phases of a full index, during which the index status promises
// completion in "a few seconds" whatever the progress.
extern const std::set<std::string> _FAST_INDEXING_PHASES;
// Words removed from the keywords of an explore query (lower case).
extern const std::set<std::string> _EXPLORE_STOPWORDS;
// Least number of embedding neighbours a semantic search fetches.
inline constexpr int64_t _SEMANTIC_SHORTLIST = 30;
// Below this chance that any candidate matches, a semantic search says its
// ranking is weak.
inline constexpr double _SEMANTIC_EXISTS_MIN = 0.3;
// Question version of the re-ranking decision (part of its cache key).
inline constexpr const char* _SEMANTIC_QUESTION_VERSION = "search-rerank-1";
// Least relevance with which a retrieved wiki chunk stays in an answer's context.
inline constexpr double _CHUNK_RELEVANCE_MIN = 0.45;
// Greatest prompt-injection probability with which a chunk stays.
inline constexpr double _CHUNK_INJECTION_MAX = 0.7;
// Below this chance that the kept chunks answer the question, the answer
// carries a coverage note.
inline constexpr double _ANSWERABLE_MIN = 0.3;
// Characters of each chunk's content shown to the decision model.
inline constexpr int64_t _CHUNK_STATE_CHARS = 1500;
// Question version of the chunk-gate decision (part of its cache key).
inline constexpr const char* _CHUNK_QUESTION_VERSION = "ask-filter-1";

// The tool handlers' logger, "zelto_norvak.toolbench" (a plain `logger` would
// collide with the file-local loggers of other modules).
log::Logger& toolbench_logger();

}  // namespace zn
