// The code-graph and change analyses behind the repository: dead code,
// dependencies and their cycles, impact, tests of a file and code of a test,
// similar and duplicate symbols, related files, recent changes, hotspots and
// branch diffs. Each is a method here, reached through a forwarding method of
// the same name on the `Repository` façade. None writes to the index; none
// wraps its statements in a transaction, so an analysis of several
// statements may see a re-index land between them. Their one state is the
// reference graph of the busiest walks (analyses_edgegraph.hpp),
// read in one snapshot and used only while nothing has written since.
//
//   file                                  holds
//   ------------------------------------  ----------------------------------------------
//   analyses_deadcode.cpp                 dead code: the claims the index can back
//   analyses_graph.cpp                    component and file dependencies,
//                                         dependency cycles, impact, tests for a file,
//                                         code for a test
//   analyses_similarity.cpp               the pair score and its measures, similar
//                                         symbols, duplicates, related files
//   analyses_git.cpp                      recent changes, hotspots, branch diff
//
// Rules shared by all:
//  - Lists bound into SQL IN-lists go in slices of at most 900 values.
//  - Analyses that ask git go through the one git runner (utils/gitkit): agent
//    values that begin with "-" never reach git, and the rest follow
//    "--end-of-options".
//  - A path or symbol the index does not hold is no error: a fixed empty
//    result, or one with an "error" text beside an empty list. Database errors
//    reach the caller.
// Result records (DeadSymbol, CircularDependency, ImpactAnalysis) live in
// common.hpp, with the component-dependency and hotspot requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/json.hpp"
#include "storage/cache.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/analyses_edgegraph.hpp"
#include "storage/repository/common.hpp"
#include "storage/repository/navigation.hpp"
#include "storage/repository/store.hpp"

namespace zn {

// ---- requests and results ------------------------------------------------------------

// One page of dead code: unexported, unreferenced symbols of production
// source files by path and line. A symbol is claimed only where the index
// could have seen its uses: it is of a kind whose uses the reference
// extraction of its language records by name, no reference by its name was
// recorded anywhere in its language family (bound, ambiguous or pending),
// and its name stands nowhere else in the text of the files of its family in
// its own directory, where a use the extraction records no name for (a
// function passed as a value, a property accessor, a constructor, a
// closure returned) would have to stand for a symbol that is not exported.
// What the runtime or the test runner calls by convention is never claimed
// (Go's init, Python's _sunder_ hooks, Rust functions under #[test],
// #[tokio::test], #[no_mangle] and the like), nor is anything in a Go
// testdata folder, which the go tool never builds (said in left_out).
struct DeadCodeQuery {
  std::optional<std::string> component{};  // absent or "": the whole index
  int64_t limit = 100;
  int64_t offset = 0;
};
// Symbols of one language family left out of the claims for one reason:
// their kinds are used in forms that leave no name in the index, their name
// stands in the text of their directory, or that text could not be read in
// time.
struct DeadCodeLeftOut {
  std::string language{};            // the family's name
  std::vector<std::string> kinds{};  // sorted
  int64_t symbols = 0;               // how many were left out
  std::string reason{};
  bool operator==(const DeadCodeLeftOut&) const = default;
};
struct DeadCodePage {
  std::vector<DeadSymbol> symbols{};
  int64_t total_count = 0;  // every match, whatever the page
  bool truncated = false;   // a match follows the page
  // By family name, then reason; only what the scope holds.
  std::vector<DeadCodeLeftOut> left_out{};
  bool operator==(const DeadCodePage&) const = default;
};

// Why the reference answers about one symbol (its references, callers,
// impact) may miss uses: the reference extraction of its language records no
// name for uses of that form (a method called through a value, a PHP call,
// an exported Go function called from another package as pkg.F(), a
// constant used as a value), in the words dead code gives for leaving such
// symbols out.
struct UnrecordedUses {
  std::string language{};  // the family's name
  std::string kind{};      // "method" for a function declared in a Rust impl or trait
  std::string reason{};
  bool operator==(const UnrecordedUses&) const = default;
};

// Groups of look-alike symbols.
struct DuplicateQuery {
  double similarity_threshold = 0.7;
  int64_t min_lines = 5;                            // least end_line - start_line read
  std::optional<std::vector<std::string>> kinds{};  // absent: function, method
  std::optional<std::string> component{};           // absent or "": whole index
  bool source_only = false;                         // leave test files out
  int64_t limit = 50;
  int64_t offset = 0;
};

// Files changed in a window of git history.
struct RecentChangesQuery {
  std::string since = "7d";  // "7d", "24h", "2w", "90m" or an ISO date
  std::optional<std::string> branch{};
  bool include_symbols = false;
  int64_t limit = 50;
  int64_t offset = 0;
  bool source_only = false;
};

// Files that differ between two branches.
struct BranchDiffQuery {
  std::optional<std::string> base_branch{};  // absent or blank: the detected default branch
  std::optional<std::string> head_branch{};  // absent or blank: the current branch
  bool include_symbols = false;
  int64_t limit = 50;
  int64_t offset = 0;
  bool source_only = false;
  std::string head_param = "target_branch";  // how messages name the caller's head parameter
};

// A dependency graph: node names in first-seen order, each with the nodes it
// depends on (first-seen order, no repeats).
struct DependencyGraph {
  std::vector<std::string> nodes{};
  std::vector<std::vector<size_t>> successors{};
  void add_edge(const std::string& source, const std::string& target);
  size_t node(const std::string& name);

 private:
  std::unordered_map<std::string, size_t> index_{};
};

// The referenced-target sets of symbols, read in one batched statement, for
// scoring many pairs without a look-up per pair.
class EdgeTargets {
 public:
  EdgeTargets(Database& db, std::vector<int64_t> ids);
  // Sorted target ids of `id` (empty when it references nothing or was not read).
  const std::vector<int64_t>& of(int64_t id) const;

 private:
  std::unordered_map<int64_t, std::vector<int64_t>> targets_{};
  std::vector<int64_t> none_{};
};

class RepositoryAnalyses {
 public:
  RepositoryAnalyses(Database& db, IndexStore& store, Navigation& navigation, QueryCache& cache)
      : db_(db), store_(store), navigation_(navigation), cache_(cache) {}
  RepositoryAnalyses(const RepositoryAnalyses&) = delete;
  RepositoryAnalyses& operator=(const RepositoryAnalyses&) = delete;

  // ---- dead code (analyses_deadcode.cpp) ----
  DeadCodePage get_dead_code(const DeadCodeQuery& query);
  // Absent when the uses of the symbol are recorded by name (or the index
  // does not hold it, or its language is no source language).
  std::optional<UnrecordedUses> unrecorded_uses(int64_t symbol_id);

  // ---- graph (analyses_graph.cpp) ----
  std::vector<ComponentDependency> get_component_dependencies(const ComponentDependencyQuery& query);
  std::vector<kit::Json> get_file_dependencies(const std::string& file_path);
  std::vector<std::pair<std::string, std::string>> get_file_dependency_edges();
  std::vector<CircularDependency> find_circular_dependencies(const std::string& level = "component");
  std::vector<CircularDependency> _find_component_cycles();
  std::vector<CircularDependency> _find_file_cycles();
  static std::vector<std::vector<std::string>> _tarjan_scc(const DependencyGraph& graph);
  ImpactAnalysis analyze_impact(const std::string& fqn, int64_t depth = 3, bool include_tests = false);
  static bool _is_test_file(std::string_view file_path);
  std::vector<std::string> _get_components_for_files(const std::vector<std::string>& file_paths);
  double _calculate_impact_score(int64_t affected_file_count, int64_t affected_component_count);
  kit::Json get_tests_for(const std::string& path, bool include_indirect = false);
  kit::Json get_code_for_test(const std::string& path);
  // Reads the reference graph of the busiest walks now (when anything wrote
  // since it was last read), so that the first busy impact or tests walk of a
  // served index does not pay for it. Takes the database lock.
  void prewarm();

  // ---- similarity (analyses_similarity.cpp) ----
  kit::Json find_similar(const std::string& fqn, double similarity_threshold = 0.5, int64_t limit = 10);
  static double _name_similarity(std::string_view name1, std::string_view name2);
  static double _signature_similarity(std::string_view sig1, std::string_view sig2);
  static std::vector<std::string> extract_params(std::string_view sig);
  double _edge_pattern_similarity(int64_t id1, int64_t id2);
  double _calculate_duplicate_similarity(int64_t id1, int64_t id2, const std::string& name1, const std::string& name2,
                                         const std::string& sig1, const std::string& sig2, int64_t lines1,
                                         int64_t lines2);
  static int64_t get_param_count(const std::optional<std::string>& sig);
  kit::Json find_duplicates(const DuplicateQuery& query);
  kit::Json get_related_files(const std::string& path,
                              const std::optional<std::vector<std::string>>& relationship_types = std::nullopt);

  // ---- change analyses over git (analyses_git.cpp) ----
  kit::Json get_recent_changes(const std::filesystem::path& repo_root, const RecentChangesQuery& query);
  kit::Json get_hotspots(const std::filesystem::path& repo_root, const HotspotQuery& query);
  kit::Json get_branch_diff(const std::filesystem::path& repo_root, const BranchDiffQuery& query);

 private:
  // Fixed after construction: the index, its stores, the navigation queries
  // the analyses build on, and the façade's query cache.
  Database& db_;
  IndexStore& store_;
  [[maybe_unused]] Navigation& navigation_;
  [[maybe_unused]] QueryCache& cache_;

  // The reference graph when it is current; read anew when `build` (or
  // nullptr). Never inside a caller's open transaction, whose writes could
  // still roll back under an unchanged change counter.
  std::shared_ptr<const EdgeGraph> _edge_graph(bool build);
  // The test entries of the files in `covered` (a flag per file id) from the
  // graph: the rows the test statement gives, grouped and cut alike.
  kit::Json _tests_from_graph(const EdgeGraph& graph, const std::vector<char>& covered);

  // Guarded by graph_mutex_.
  std::mutex graph_mutex_;
  std::shared_ptr<const EdgeGraph> graph_;
};

}  // namespace zn
