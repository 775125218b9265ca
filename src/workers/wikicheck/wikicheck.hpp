// The wiki lint: cross-page health checks of one branch's wiki (broken links,
// dead repository links, orphans, dead citations, stale pages and notes,
// cited lines a file does not have, coverage gaps, duplicate titles and, optionally, model-found contradictions
// and duplication), and the one shared definition of wiki coverage and
// staleness that the wiki status and the build use too.
//
// The lint reports and never fixes: it writes no file, row or log entry of
// its own. Page files are read no-follow, regular files only, capped and
// contained below the wiki directory; one unreadable page becomes a finding,
// never a failure of the whole lint. Repository paths are tested for
// existence case-exactly against real directory listings, never through a
// symbolic link and never outside the repository.
//
// Files of the module: wikicheck.cpp (findings, caps, fence stripping, the
// driver), context.cpp (lint context, coverage, staleness),
// checks.cpp (the structural checks), consistency.cpp (the
// model tier). Everything runs on the caller's thread; a _LintContext belongs
// to one pass and has no lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/json.hpp"

namespace zn {

class Repository;
class LLMClient;
class DecisionClient;

// ---- findings, caps and the path key ---------------------------------------------------

// One finding; serialised as {"severity", "kind", "pages", "detail"}.
struct LintFinding {
  std::string severity;
  std::string kind;
  std::vector<std::string> pages;
  std::string detail;

  kit::Json to_json() const;
  bool operator==(const LintFinding&) const = default;
};

inline constexpr size_t _MAX_FINDINGS_PER_KIND = 25;

// "high" 0, "medium" 1, "low" 2, anything else 3.
int _severity_rank(std::string_view severity);
LintFinding _finding(std::string severity, std::string kind, std::vector<std::string> pages, std::string detail);
// At most 25 findings, then one rollup "...and N more '<kind>' findings (capped)."
// with the first finding's severity and no pages.
std::vector<LintFinding> _cap(std::vector<LintFinding> findings, const std::string& kind);
// The path key: the text form with every backslash turned into "/".
std::string _norm(std::string_view path);
inline std::string _norm(const std::string& path) { return _norm(std::string_view(path)); }
inline std::string _norm(const char* path) { return _norm(std::string_view(path)); }
std::string _norm(const kit::Json& value);

// The page text without its fenced code blocks (``` or ~~~ lines, any
// indentation; fences are not paired by kind; an unclosed fence drops the rest).
std::string _strip_fences(std::string_view text);

// ---- lint context, coverage surface and staleness --------------------------------------

// What the steering reader gave for the repository root: the steering hash and
// the "exclude_paths" prefixes ("/" separators, no trailing "/").
struct LintSteering {
  std::string hash;
  std::vector<std::string> exclude_paths;
};

inline constexpr std::string_view _DEFAULT_STEERING_SENTINEL = "__steering__";

struct LintContextArgs {
  bool steering_enabled = true;  // the setting wiki.steering
  bool include_tests = false;    // the setting wiki.include_tests
};

// The data one lint pass shares between its checks, fetched once.
class _LintContext {
 public:
  // Reads the indexed source files and all file hashes now; `steering` is
  // ignored when steering is off.
  _LintContext(Repository& repository, std::filesystem::path repo_root, const LintSteering& steering,
               const LintContextArgs& args = {});

  // Whether the repository-relative path exists with exactly these characters,
  // letter case included. False without touching the file system for an
  // absolute path, one holding ":" or one keeping a ".." component. Memoised
  // per text for the pass.
  bool repo_file_exists(const std::string& repo_rel);
  bool _exists_exact(const std::vector<std::string>& parts);
  // Names of the entries of the directory below the root (components given),
  // memoised; empty when it cannot be listed, is no directory, or is reached
  // through a symbolic link.
  const std::set<std::string>& _dir_entries(const std::vector<std::string>& dir_parts);
  // Equal to an exclusion prefix, or below one.
  bool is_excluded(std::string_view path) const;
  // The number of lines of the repository file as it stands (read below the
  // root, no link followed, capped), memoised; absent when it cannot be read.
  std::optional<long long> line_count(const std::string& repo_rel);

  // Fixed after construction.
  Repository& repository_;
  std::filesystem::path repo_root_;
  std::string steering_hash_;
  std::vector<std::string> exclude_paths_;
  std::set<std::string> indexed_source_paths_;
  std::map<std::string, std::string> indexed_hashes_;

 private:
  std::map<std::string, bool> exists_cache_;
  std::map<std::string, std::set<std::string>> entries_cache_;
  std::map<std::string, std::optional<long long>> line_counts_;
};

// The source paths the wiki's written pages document (research notes and
// plan skeletons without a content hash left out).
std::set<std::string> documented_source_paths(const std::vector<kit::Json>& pages);
// (documentable, excluded): the production source paths the wiki should
// document, and those the steering exclusions hide.
std::pair<std::set<std::string>, std::set<std::string>> coverage_surface(Repository& repository,
                                                                         const LintSteering& steering,
                                                                         const LintContextArgs& args = {});
// The ids of the pages whose sources, or the steering they were built with,
// changed; in page order, each once. `file_hashes` maps "/" paths to hashes.
std::vector<std::string> stale_page_ids(const std::map<std::string, std::string>& file_hashes,
                                        const std::vector<kit::Json>& pages,
                                        const std::string& expected_steering_hash = "",
                                        std::string_view steering_sentinel = _DEFAULT_STEERING_SENTINEL);

// ---- the checks -------------------------------------------------------------------------

// Page id -> page text without fences, in page-row order.
using PageTexts = std::vector<std::pair<std::string, std::string>>;

std::vector<LintFinding> _check_links(_LintContext& ctx, const std::vector<kit::Json>& pages,
                                      const PageTexts& page_texts, const std::set<std::string>& rel_paths,
                                      const std::filesystem::path& wiki_dir);
std::vector<LintFinding> _check_orphans(const std::vector<kit::Json>& pages, const PageTexts& page_texts);
std::vector<LintFinding> _check_citations(const _LintContext& ctx, const std::vector<kit::Json>& pages);
// Citations of indexed files whose lines the file does not have.
std::vector<LintFinding> _check_citation_spans(_LintContext& ctx, const std::vector<kit::Json>& pages);
std::vector<LintFinding> _check_staleness(const _LintContext& ctx, const std::vector<kit::Json>& pages,
                                          std::string_view steering_sentinel = _DEFAULT_STEERING_SENTINEL);
std::vector<LintFinding> _check_coverage(const _LintContext& ctx, const std::vector<kit::Json>& pages);
std::vector<LintFinding> _check_duplicate_titles(const std::vector<kit::Json>& pages);

// ---- the model tier ---------------------------------------------------------------------

inline constexpr size_t _PAIR_MAX = 120;
inline constexpr double _PAIR_FLAG_MIN = 0.5;
inline constexpr std::string_view _PAIR_QUESTION_VERSION = "lint-pairs-1";

using PagePair = std::pair<std::string, std::string>;

// Findings (capped) and the pre-selection summary, or none when no
// pre-selection took place. Blocking: at most one decision request and one
// chat call.
std::pair<std::vector<LintFinding>, std::optional<kit::Json>> _check_consistency_llm(
    const LLMClient& llm_client, const std::filesystem::path& wiki_dir, const std::vector<kit::Json>& pages,
    const DecisionClient* decision_client = nullptr);
// Pairs of pages sharing source files, most shared first, at most 120.
std::vector<PagePair> _candidate_pairs(const std::vector<kit::Json>& pages);
// (flagged pairs, or none when the decision model was unavailable; summary).
std::pair<std::optional<std::vector<PagePair>>, kit::Json> _flag_pairs(
    const DecisionClient& decision_client, const std::vector<std::pair<std::string, std::string>>& summaries,
    const std::vector<PagePair>& pairs);

// ---- the driver -------------------------------------------------------------------------

struct LintArgs {
  // The model tier runs only with a client that reports itself configured.
  const LLMClient* llm_client = nullptr;
  bool steering_enabled = true;
  bool include_tests = false;
  const DecisionClient* decision_client = nullptr;
  // The steering reader's result for the repository root.
  LintSteering steering{};
  // The key under which a page row's source hashes hold the steering hash.
  std::string steering_sentinel = std::string(_DEFAULT_STEERING_SENTINEL);
};

// Lints the branch's wiki: {"branch", "findings", "summary"}.
kit::Json lint_wiki(Repository& repository, const std::string& branch, const std::filesystem::path& wiki_dir,
                    const std::filesystem::path& repo_root, const LintArgs& args = {});

}  // namespace zn
