// The third stage of a context pack: every candidate scored against the
// task's keywords, test-file and low-scoring candidates dropped, seeds pinned
// ahead of everything, the survivors sorted best first.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kit/text.hpp"
#include "storage/repository/packreads.hpp"
#include "storage/repository/repository.hpp"
#include "workers/contextforge/contextforge.hpp"

namespace zn {

namespace {

constexpr double PREFERRED_KIND_FACTOR = 1.5;
// References at which centrality is full: counting stops there.
constexpr int64_t FULL_CENTRALITY_EDGES = 20;

// Path fragments of test code; each also counts at the very start of the
// path with its leading separators removed ("tests/x.py" as "/tests/").
constexpr std::string_view TEST_PATH_PATTERNS[] = {"/tests/",  "/test/",      "\\tests\\",     "\\test\\", "/spec/",
                                                   "\\spec\\", "/__tests__/", "\\__tests__\\", ".test.",   ".spec.",
                                                   "_test.",   "_spec.",      "tests\\",       "test\\"};

template <typename Value>
std::optional<Value> _lookup(const std::vector<std::pair<std::string, Value>>& table, const std::string& kind) {
  for (const auto& [name, value] : table) {
    if (name == kind) return value;
  }
  return std::nullopt;
}

// The score rounded to 4 decimal places from its exact binary value, ties to
// even: the printed form is exact in glibc, which a multiply-and-round is not
// (0.00015 * 10000 rounds the wrong way).
double _round4(double score) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", score);
  return std::strtod(text, nullptr);
}

double _centrality_of(int64_t incoming) {
  return std::min(1.0, static_cast<double>(incoming) / static_cast<double>(FULL_CENTRALITY_EDGES));
}

// What a keyword found inside the qualified name alone scores: also the
// least a symbol of a file the task's words name scores.
constexpr double QUALIFIED_NAME_MATCH = 0.4;

double _relevance_with(const Symbol& symbol, const std::vector<std::string>& keywords,
                       const std::optional<std::vector<std::string>>& prefer_kinds, double centrality,
                       double least_name_match = 0.0) {
  const double name = std::max(least_name_match, ContextBuilder::_calculate_name_match(symbol, keywords));
  const double exported = symbol.is_export() ? 1.0 : 0.0;
  const double total = name * ContextBuilder::NAME_MATCH_WEIGHT + exported * ContextBuilder::EXPORT_WEIGHT +
                       centrality * ContextBuilder::CENTRALITY_WEIGHT;
  double kind_weight = _lookup(ContextBuilder::KIND_WEIGHTS(), symbol.kind()).value_or(1.0);
  if (prefer_kinds && std::find(prefer_kinds->begin(), prefer_kinds->end(), symbol.kind()) != prefer_kinds->end()) {
    kind_weight *= PREFERRED_KIND_FACTOR;
  }
  return total * kind_weight;
}

}  // namespace

bool ContextBuilder::_is_test_file(std::string_view file_path) {
  const std::string lowered = kit::to_lower(file_path);
  for (std::string_view pattern : TEST_PATH_PATTERNS) {
    if (lowered.find(pattern) != std::string::npos) return true;
    const size_t first = pattern.find_first_not_of("/\\");
    if (first != std::string_view::npos && kit::starts_with(lowered, pattern.substr(first))) return true;
  }
  return false;
}

double ContextBuilder::_calculate_name_match(const Symbol& symbol, const std::vector<std::string>& keywords) {
  const std::string name = kit::to_lower(symbol.name());
  const std::string fqn = kit::to_lower(symbol.fqn());
  double best = 0.0;
  for (const std::string& raw : keywords) {
    const std::string keyword = kit::to_lower(raw);
    double value = 0.0;
    if (name == keyword) {
      value = 1.0;
    } else if (kit::starts_with(name, keyword)) {
      value = 0.8;
    } else if (name.find(keyword) != std::string::npos) {
      value = 0.6;
    } else if (fqn.find(keyword) != std::string::npos) {
      value = QUALIFIED_NAME_MATCH;
    }
    best = std::max(best, value);
  }
  return best;
}

double ContextBuilder::_calculate_centrality(const Symbol& symbol) {
  if (!symbol.id()) return 0.0;
  const int64_t id = *symbol.id();
  return _centrality_of(incoming_edge_counts_upto(repository_.db(), {id}, FULL_CENTRALITY_EDGES)[id]);
}

double ContextBuilder::_calculate_relevance_score(const Symbol& symbol, const std::vector<std::string>& keywords,
                                                  const std::optional<std::vector<std::string>>& prefer_kinds) {
  return _relevance_with(symbol, keywords, prefer_kinds, _calculate_centrality(symbol));
}

std::vector<RankedSymbol> ContextBuilder::_rank_symbols(const std::vector<Symbol>& candidates,
                                                        const std::vector<std::string>& keywords, bool include_tests,
                                                        const std::optional<std::vector<std::string>>& prefer_kinds,
                                                        const std::map<int64_t, int64_t>& seed_rank,
                                                        const std::unordered_set<int64_t>& named_ids,
                                                        const std::unordered_set<int64_t>& word_file_ids) {
  const std::map<int64_t, std::string> paths = repository_.get_file_paths_batch(candidates);
  // Every candidate's reference count in one statement, not one per candidate.
  std::vector<int64_t> ids;
  ids.reserve(candidates.size());
  for (const Symbol& symbol : candidates) {
    if (symbol.id()) ids.push_back(*symbol.id());
  }
  const std::unordered_map<int64_t, int64_t> incoming =
      incoming_edge_counts_upto(repository_.db(), ids, FULL_CENTRALITY_EDGES);

  struct Keyed {
    RankedSymbol ranked;
    double rounded;
    int64_t priority;
  };
  std::vector<Keyed> kept;
  for (const Symbol& symbol : candidates) {
    const double centrality = symbol.id() ? _centrality_of(incoming.at(*symbol.id())) : 0.0;
    // A symbol of a file the task's words name holds the word in its
    // qualified name, in another form.
    const double least = symbol.id() && word_file_ids.contains(*symbol.id()) ? QUALIFIED_NAME_MATCH : 0.0;
    double score = _relevance_with(symbol, keywords, prefer_kinds, centrality, least);
    std::optional<std::string> path;
    if (symbol.id() && *symbol.id() != 0) {
      if (auto it = paths.find(*symbol.id()); it != paths.end()) path = it->second;
    }
    const bool named = symbol.id() && named_ids.contains(*symbol.id());
    if (!include_tests && !named && path && !path->empty() && _is_test_file(*path)) continue;
    auto seed = symbol.id() ? seed_rank.find(*symbol.id()) : seed_rank.end();
    if (seed != seed_rank.end()) {
      score = SEED_BASE_SCORE - static_cast<double>(seed->second) * SEED_RANK_STEP;
    } else if (score < MIN_RELEVANCE_SCORE) {
      continue;
    }
    const int64_t priority = _lookup(KIND_PRIORITY(), symbol.kind()).value_or(0);
    kept.push_back({RankedSymbol{symbol, score, std::move(path)}, _round4(score), priority});
  }

  std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) {
    if (a.rounded != b.rounded) return a.rounded > b.rounded;
    return a.priority > b.priority;
  });
  std::vector<RankedSymbol> ranked;
  ranked.reserve(kept.size());
  for (Keyed& keyed : kept) ranked.push_back(std::move(keyed.ranked));
  return ranked;
}

}  // namespace zn
