// The planning facts that page grounding reads from the generator: the
// production components, their dependencies and the manifest files at the
// repository root. They answer as the wiki planner's detectors do, through
// the planner's own rules, until the generator hands these questions to its
// planner directly.

#include "storage/repository.hpp"
#include "workers/wikigraph.hpp"
#include "workers/wikiplan.hpp"
#include "workers/wikiwright.hpp"

namespace zn {

namespace {

// A planner over this generator's store with the pass's settings, for one
// question; it reads nothing when made.
template <typename Ask>
auto ask_planner(Repository& repository, const std::filesystem::path& root, const WikiConfig& wiki, Ask&& ask) {
  WikiGraph graph(repository, root);
  WikiPlanSettings settings;
  settings.include_tests = wiki.include_tests.value();
  WikiPlanner planner(repository, root, graph, settings);
  return ask(planner);
}

}  // namespace

std::vector<ComponentInfo> WikiGenerator::_prod_components() {
  return ask_planner(repository_, repo_root_, wiki_config_, [](WikiPlanner& p) { return p._prod_components(); });
}

std::vector<ComponentDependency> WikiGenerator::_prod_component_deps() {
  return ask_planner(repository_, repo_root_, wiki_config_, [](WikiPlanner& p) { return p._prod_component_deps(); });
}

std::vector<std::string> WikiGenerator::_manifest_files() {
  if (!manifest_files_cache_)
    manifest_files_cache_ =
        ask_planner(repository_, repo_root_, wiki_config_, [](WikiPlanner& p) { return p._manifest_files(); });
  return *manifest_files_cache_;
}

}  // namespace zn
