// Context packs: a plain-language task turned into a token-budgeted pack of
// the index's most relevant symbols, with signatures, docstrings, documented
// parameters, same-file neighbours, a usage hint, a test flag and (when asked)
// source snippets, plus at most three recommendations.
//
// A build runs five stages, one source file each:
//   stage                                source                       members
//   -----------------------------------  ---------------------------  -----------------------------------
//   keywords and candidate symbols       candidates.cpp               _extract_keywords, _split_camel_case,
//                                                                     _get_candidate_symbols,
//                                                                     _extract_task_names, _get_named_symbols
//   relevance scoring and ranking        scoring.cpp                  _rank_symbols, _is_test_file,
//                                                                     _calculate_relevance_score,
//                                                                     _calculate_name_match,
//                                                                     _calculate_centrality
//   budgeted assembly and snippets       assembly.cpp                 _build_pack, _extract_snippet
//   symbol enrichment                    enrich.cpp                   _extract_parameters,
//                                                                     _get_related_symbols,
//                                                                     _get_usage_example, _has_tests
//   recommendations                      advice.cpp                   _generate_recommendations
// contextforge.cpp holds the builder itself, the pack record and estimate_tokens.
//
// Contract:
//  1. The budget is never exceeded. Every accepted entry is charged for its
//     whole JSON text (keys, punctuation, enrichment and snippet included) and
//     for the path it adds to `files`, each piece rounded up to whole tokens,
//     so `tokens_used` never exceeds `token_budget` (a budget of 0 or less
//     takes nothing) and the estimate of the `symbols`
//     and `files` texts is at most `tokens_used`. The fixed members of the
//     pack (`recommendations`, the counters) are not charged.
//  2. Snippets are read only below the repository root, without following a
//     link at any component, from regular files of at most
//     MAX_SNIPPET_FILE_BYTES; any path or file that fails these rules simply
//     gives no snippet.
//  3. The builder keeps no state between builds apart from the indexing
//     status pair; every pack is a new value owned by the caller.
//  4. No lock of its own: call it from one thread at a time (the repository
//     serialises the statements). Builds on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kit/json.hpp"
#include "models/symbol.hpp"

namespace zn {

class Repository;

// Line cap of one symbol's snippet (its head).
inline constexpr int64_t MAX_SNIPPET_LINES_PER_SYMBOL = 50;
// Lower and upper bound of the pack-wide snippet-line cap.
inline constexpr int64_t MAX_TOTAL_SNIPPET_LINES = 500;
inline constexpr int64_t ABS_MAX_TOTAL_SNIPPET_LINES = 2000;
// Largest source file a snippet is read from; larger files give no snippet.
inline constexpr size_t MAX_SNIPPET_FILE_BYTES = 10485760;

// 0 for an empty text, else max(1, code points / chars_per_token) truncated.
// The estimate the pack builder, the wiki and the wiki tool share. A
// chars_per_token that is not positive raises std::invalid_argument.
int64_t estimate_tokens(std::string_view text, double chars_per_token = 4.0);

// A candidate symbol with its relevance score, passed from ranking to assembly.
struct RankedSymbol {
  Symbol symbol;
  double score = 0.0;
  std::optional<std::string> file_path{};
};

// What a task spells as code, each in task order and once: identifiers
// (`replace_all`, CookieJar, UserService.getById), the lower-case file stems
// it names (cookie_jar.rb, CookieJar as cookie_jar), and its plain words that
// may be a file's stem in another form ("expansion" for expand.rs).
struct TaskNames {
  std::vector<std::string> identifiers{};
  // Names written with their qualifiers (`Rack::Test::CookieJar#merge`,
  // `UserService.getById`), as the index joins them: "Rack.Test.CookieJar.merge".
  std::vector<std::string> qualified{};
  // File names written with their folders (lib/rack/test/cookie_jar.rb), as written.
  std::vector<std::string> file_paths{};
  std::vector<std::string> file_stems{};
  std::vector<std::string> file_words{};
};

// The result of one build; the caller owns it.
struct ContextPack {
  std::vector<kit::Json> symbols{};  // symbol entries, in pack order
  std::vector<std::string> files{};  // their files, each once, in order of first use
  std::vector<std::string> recommendations{};
  int64_t tokens_used = 0;
  bool indexing_in_progress = false;
  int64_t progress = 100;

  // {"symbols","files","recommendations","tokens_used","indexing_in_progress","progress"}.
  kit::Json to_dict() const;
};

// The knobs of one build:
//   builder.build_context_pack({.task = "fix the login error", .token_budget = 2000});
struct ContextPackRequest {
  std::string task{};
  int64_t token_budget = 800;
  // Candidates only from this component (by exact name); an unknown name
  // raises std::invalid_argument "Unknown component: <name>".
  std::optional<std::string> component_filter{};
  bool include_snippets = false;  // snippets also need repo_root
  std::optional<std::filesystem::path> repo_root{};
  std::optional<std::vector<std::string>> prefer_kinds{};
  bool source_only = true;
  // Each keyword matches anywhere inside a name, not as the whole name.
  bool wide_match = false;
  // Symbols whose snippet may show up to 200 lines instead of 50.
  std::optional<std::unordered_set<std::string>> deep_fqns{};
  // Symbols already judged relevant by a better signal (an embedding search):
  // they lead the pack in the given order.
  std::optional<std::vector<Symbol>> seed_symbols{};
  // Characters counted as one token when the pack is measured.
  double chars_per_token = 4.0;
};

class ContextBuilder {
 public:
  // Relevance weights and thresholds.
  static constexpr double NAME_MATCH_WEIGHT = 0.5;
  static constexpr double EXPORT_WEIGHT = 0.3;
  static constexpr double CENTRALITY_WEIGHT = 0.2;
  // Its own constant: equal to EXPORT_WEIGHT today, not derived from it.
  static constexpr double MIN_RELEVANCE_SCORE = 0.3;
  static constexpr int64_t MAX_SYMBOLS = 25;
  static constexpr double SEED_BASE_SCORE = 10.0;
  static constexpr double SEED_RANK_STEP = 0.001;
  // Score multiplier and second sort key by kind; kinds not listed weigh 1.0
  // and sort with priority 0.
  static const std::vector<std::pair<std::string, double>>& KIND_WEIGHTS();
  static const std::vector<std::pair<std::string, int64_t>>& KIND_PRIORITY();

  // Answers whether test files import or call into a file: {"tests": [...]}.
  using TestsLookup = std::function<kit::Json(const std::string& path)>;

  // Holds `repository` (owned by the caller, who keeps it open) for every
  // build; not indexing, progress 100. Touches no index data.
  explicit ContextBuilder(Repository& repository);

  // Stored unchanged (no check, no clamp); later packs report them.
  void set_indexing_status(bool in_progress, int64_t progress = 100);

  // Keywords, candidates (seeds first), ranking, assembly under the budget,
  // recommendations, status. Catches nothing: repository errors and the
  // unknown-component error reach the caller.
  ContextPack build_context_pack(const ContextPackRequest& request);

  // ---- stages (public for their tests; callers use build_context_pack) ----

  std::vector<std::string> _extract_keywords(std::string_view task) const;
  static std::vector<std::string> _split_camel_case(std::string_view word);
  std::vector<Symbol> _get_candidate_symbols(const std::vector<std::string>& keywords,
                                             const std::optional<std::string>& component_filter,
                                             bool source_only = true, bool wide_match = false);

  static TaskNames _extract_task_names(std::string_view task);
  // The definitions of the identifiers the task names (exact names, a few per
  // name), then the leading symbols of the files it names, best match to the
  // keywords first; kept to the component when one is given. Ranking keeps
  // them even in test files (named_ids): the task asked for them. With
  // by_words, instead the leading symbols of the few files its plain words
  // may mean, which join the candidates without a pinned place and score at
  // least as a keyword found in their qualified name (word_file_ids).
  std::vector<Symbol> _get_named_symbols(const TaskNames& names, const std::vector<std::string>& keywords,
                                         const std::optional<std::string>& component_filter, bool source_only = true,
                                         bool by_words = false);

  std::vector<RankedSymbol> _rank_symbols(const std::vector<Symbol>& candidates,
                                          const std::vector<std::string>& keywords, bool include_tests = false,
                                          const std::optional<std::vector<std::string>>& prefer_kinds = std::nullopt,
                                          const std::map<int64_t, int64_t>& seed_rank = {},
                                          const std::unordered_set<int64_t>& named_ids = {},
                                          const std::unordered_set<int64_t>& word_file_ids = {});
  static bool _is_test_file(std::string_view file_path);
  double _calculate_relevance_score(const Symbol& symbol, const std::vector<std::string>& keywords,
                                    const std::optional<std::vector<std::string>>& prefer_kinds = std::nullopt);
  static double _calculate_name_match(const Symbol& symbol, const std::vector<std::string>& keywords);
  double _calculate_centrality(const Symbol& symbol);

  ContextPack _build_pack(const std::vector<RankedSymbol>& ranked, int64_t max_tokens, bool include_snippets = false,
                          const std::optional<std::filesystem::path>& repo_root = std::nullopt,
                          const std::optional<std::unordered_set<std::string>>& deep_fqns = std::nullopt,
                          int64_t deep_max_lines = 200, double chars_per_token = 4.0);
  // (text, lines taken) of the lines [start_line, end_line] of repo_root/rel_path
  // under the per-symbol and pack-wide caps; (absent, 0) when there is none.
  static std::pair<std::optional<std::string>, int64_t> _extract_snippet(
      const std::filesystem::path& repo_root, const std::string& rel_path, int64_t start_line, int64_t end_line,
      int64_t total_lines_so_far, int64_t max_lines = MAX_SNIPPET_LINES_PER_SYMBOL,
      int64_t total_cap = MAX_TOTAL_SNIPPET_LINES);

  static std::optional<std::vector<kit::Json>> _extract_parameters(const std::optional<std::string>& docstring);
  std::optional<std::vector<kit::Json>> _get_related_symbols(const Symbol& symbol,
                                                             const std::optional<std::string>& file_path,
                                                             int64_t limit = 3);
  std::optional<std::string> _get_usage_example(const Symbol& symbol);
  bool _has_tests(const std::optional<std::string>& file_path);

  static std::vector<std::string> _generate_recommendations(std::string_view task,
                                                            const std::vector<kit::Json>& symbols);

  // Test hook: replaces the repository's test look-up of _has_tests.
  void set_tests_lookup_for_testing(TestsLookup lookup) { tests_lookup_ = std::move(lookup); }

 private:
  // Fixed after construction.
  Repository& repository_;
  TestsLookup tests_lookup_;
  // Changed only by set_indexing_status; read once per build, which may run
  // on another thread than the setter's.
  std::atomic<bool> indexing_in_progress_{false};
  std::atomic<int64_t> indexing_progress_{100};
};

}  // namespace zn
