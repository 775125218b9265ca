// The code-graph and change analyses behind the repository: dead code,
// dependency cycles, dependencies, impact, similarity and duplicates, related
// files, tests for a symbol, hotspots, recent changes and branch diffs. Each
// becomes a method here, reached through a forwarding method of the same
// name on the `Repository` façade; analyses that ask git go through the one
// git runner (utils/gitkit). Their result records (DeadSymbol,
// CircularDependency, ImpactAnalysis) live in repository_common.hpp.
//
// Built so far: component dependencies and churn hotspots.
#pragma once

#include <filesystem>
#include <vector>

#include "kit/json.hpp"
#include "storage/cache.hpp"
#include "storage/database.hpp"
#include "storage/repository_common.hpp"
#include "storage/repository_navigation.hpp"
#include "storage/repository_store.hpp"

namespace zn {

class RepositoryAnalyses {
 public:
  RepositoryAnalyses(Database& db, IndexStore& store, Navigation& navigation, QueryCache& cache)
      : db_(db), store_(store), navigation_(navigation), cache_(cache) {}
  RepositoryAnalyses(const RepositoryAnalyses&) = delete;
  RepositoryAnalyses& operator=(const RepositoryAnalyses&) = delete;

  std::vector<ComponentDependency> get_component_dependencies(const ComponentDependencyQuery& query);
  kit::Json get_hotspots(const std::filesystem::path& repo_root, const HotspotQuery& query);

 private:
  // Fixed after construction: the index, its stores, the navigation queries
  // the analyses build on, and the façade's query cache.
  [[maybe_unused]] Database& db_;
  [[maybe_unused]] IndexStore& store_;
  [[maybe_unused]] Navigation& navigation_;
  [[maybe_unused]] QueryCache& cache_;
};

}  // namespace zn
