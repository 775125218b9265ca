// The context pack builder: the order of the stages and what passes between
// them, the pack record and the shared token estimate.
#include "workers/contextforge/contextforge.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "kit/text.hpp"
#include "storage/repository/repository.hpp"

namespace zn {

namespace {

// The task words that let ranking keep symbols of test files. Matched as
// substrings, so "latest", "contest" and "inspect" count too.
constexpr std::string_view TEST_WORDS[] = {"test", "tests", "testing", "spec", "unittest", "pytest"};

bool _task_wants_tests(std::string_view task) {
  const std::string lowered = kit::to_lower(task);
  for (std::string_view word : TEST_WORDS) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int64_t estimate_tokens(std::string_view text, double chars_per_token) {
  if (text.empty()) return 0;
  if (!(chars_per_token > 0.0)) throw std::invalid_argument("chars_per_token must be positive");
  const double estimate = static_cast<double>(kit::cp_len(text)) / chars_per_token;
  return std::max<int64_t>(1, static_cast<int64_t>(estimate));
}

kit::Json ContextPack::to_dict() const {
  kit::Json out = kit::Json::object();
  out["symbols"] = kit::Json(symbols);
  out["files"] = kit::Json(files);
  out["recommendations"] = kit::Json(recommendations);
  out["tokens_used"] = tokens_used;
  out["indexing_in_progress"] = indexing_in_progress;
  out["progress"] = progress;
  return out;
}

const std::vector<std::pair<std::string, double>>& ContextBuilder::KIND_WEIGHTS() {
  static const std::vector<std::pair<std::string, double>> weights = {
      {"class", 2.5},    {"interface", 2.5}, {"struct", 2.5}, {"trait", 2.2},     {"enum", 2.0},
      {"function", 1.8}, {"method", 1.8},    {"module", 1.5}, {"namespace", 1.5}, {"type", 1.6},
      {"variable", 0.3}, {"constant", 0.35}, {"field", 0.35}, {"property", 0.4}};
  return weights;
}

const std::vector<std::pair<std::string, int64_t>>& ContextBuilder::KIND_PRIORITY() {
  static const std::vector<std::pair<std::string, int64_t>> priorities = {
      {"class", 100},   {"interface", 100}, {"struct", 100},  {"trait", 90},     {"enum", 85},
      {"function", 80}, {"method", 80},     {"module", 70},   {"namespace", 70}, {"type", 75},
      {"property", 20}, {"field", 15},      {"constant", 10}, {"variable", 5}};
  return priorities;
}

ContextBuilder::ContextBuilder(Repository& repository) : repository_(repository) {}

void ContextBuilder::set_indexing_status(bool in_progress, int64_t progress) {
  indexing_in_progress_ = in_progress;
  indexing_progress_ = progress;
}

ContextPack ContextBuilder::build_context_pack(const ContextPackRequest& request) {
  const std::vector<std::string> keywords = _extract_keywords(request.task);
  const bool include_tests = _task_wants_tests(request.task);
  std::vector<Symbol> candidates =
      _get_candidate_symbols(keywords, request.component_filter, request.source_only, request.wide_match);

  // What the task names outright (a symbol, a file) is what the agent asked
  // about: it follows the seeds and leads everything the keywords find.
  std::vector<Symbol> pinned;
  if (request.seed_symbols) pinned = *request.seed_symbols;
  const TaskNames names = _extract_task_names(request.task);
  std::unordered_set<int64_t> named_ids;
  for (Symbol& symbol : _get_named_symbols(names, keywords, request.component_filter, request.source_only)) {
    if (symbol.id()) named_ids.insert(*symbol.id());
    pinned.push_back(std::move(symbol));
  }
  // The files the task's plain words may mean compete as candidates do,
  // ahead of the keyword hits among equals.
  std::vector<Symbol> by_words =
      _get_named_symbols(names, keywords, request.component_filter, request.source_only, /*by_words=*/true);
  std::unordered_set<int64_t> word_file_ids;
  if (!by_words.empty()) {
    for (const Symbol& symbol : by_words) word_file_ids.insert(symbol.id().value_or(0));
    for (Symbol& candidate : candidates) {
      if (!candidate.id() || !word_file_ids.contains(*candidate.id())) by_words.push_back(std::move(candidate));
    }
    candidates = std::move(by_words);
  }

  // Seeds lead in their given order, each id once (the first occurrence
  // wins); a seed without an id cannot be placed and is left out. A keyword
  // hit that is also a seed keeps only the seed's place.
  std::map<int64_t, int64_t> seed_rank;
  if (!pinned.empty()) {
    std::vector<Symbol> seeded;
    for (const Symbol& seed : pinned) {
      if (!seed.id() || seed_rank.contains(*seed.id())) continue;
      seed_rank.emplace(*seed.id(), static_cast<int64_t>(seed_rank.size()));
      seeded.push_back(seed);
    }
    for (Symbol& candidate : candidates) {
      if (!candidate.id() || !seed_rank.contains(*candidate.id())) seeded.push_back(std::move(candidate));
    }
    candidates = std::move(seeded);
  }

  const std::vector<RankedSymbol> ranked =
      _rank_symbols(candidates, keywords, include_tests, request.prefer_kinds, seed_rank, named_ids, word_file_ids);

  // The budget the caller asked for is the limit; nothing is added on top.
  ContextPack pack = _build_pack(ranked, request.token_budget, request.include_snippets, request.repo_root,
                                 request.deep_fqns, 200, request.chars_per_token > 0.0 ? request.chars_per_token : 4.0);
  pack.recommendations = _generate_recommendations(request.task, pack.symbols);
  pack.indexing_in_progress = indexing_in_progress_;
  pack.progress = indexing_progress_;
  return pack;
}

}  // namespace zn
