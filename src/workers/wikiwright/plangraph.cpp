// The generator's planning and diagram operations: the pass starts that make
// the planner (`WikiPlanner`) and the graph (`WikiGraph`) for one build or
// agent action, and the generator's methods that answer through them. The
// planner and graph read the settings as they stand when a build pass starts,
// the generator's budget scale, and the prompt builders with the nonce of
// this build or action.

#include <algorithm>

#include "engines/llm/llm.hpp"
#include "workers/pageprompts.hpp"
#include "workers/wikiwright/detail.hpp"
#include "workers/wikiwright/graph.hpp"
#include "workers/wikiwright/plan.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace zn {

namespace {

std::vector<std::string> record_paths(const std::vector<kit::Json>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const kit::Json& record : records) out.push_back(WikiGenerator::_norm(wiki_detail::text_of(record, "path")));
  return out;
}

}  // namespace

// ---- the planner and the graph --------------------------------------------------------

WikiGraph& WikiGenerator::_graph() {
  if (!graph_) (void)_planner();
  return *graph_;
}

WikiPlanner& WikiGenerator::_planner() {
  if (planner_) return *planner_;
  // A configured client only: an unconfigured one is "no model" for the
  // whole engine, so it never reaches the sequence-diagram step either.
  const LLMClient* client = llm_client_ != nullptr && llm_client_->is_configured() ? llm_client_ : nullptr;

  WikiGraphSettings graph_settings;
  graph_settings.diagrams = wiki_config_.diagrams.value();
  graph_settings.sequence_diagrams = wiki_config_.sequence_diagrams.value();
  graph_settings.include_tests = wiki_config_.include_tests.value();
  graph_settings.max_output_tokens = generation_config_.max_output_tokens.value();
  graph_settings.answer_budget = wiki_config_.answer_token_budget.value();
  // The graph reads the planner's surface, so both agree on which files the
  // wiki documents (steering exclusions, test code). The planner exists
  // whenever the graph asks: both are made here, together.
  WikiGraphSources graph_sources;
  graph_sources.production_paths = [this] { return planner_->_production_paths(); };
  graph_sources.source_files = [this] { return record_paths(planner_->_source_files()); };
  graph_sources.prod_components = [this] { return planner_->_prod_components(); };
  graph_sources.prod_component_deps = [this] { return planner_->_prod_component_deps(); };
  graph_sources.answer_budget = [this] {
    const auto scaled =
        static_cast<int64_t>(static_cast<double>(wiki_config_.answer_token_budget.value()) * budget_scale_);
    return std::max<int64_t>(1000, scaled);
  };
  graph_sources.sequence_messages = [this](const std::string& title, const std::string& description,
                                           const std::string& grounding) {
    return build_sequence_diagram_messages(title, description, grounding, PromptGuard{.nonce = prompt_nonce_});
  };

  WikiPlanSettings plan_settings;
  plan_settings.steering = wiki_config_.steering.value();
  plan_settings.view = wiki_config_.view.value();
  plan_settings.max_pages = wiki_config_.max_pages.value();
  plan_settings.max_files_per_page = wiki_config_.max_files_per_page.value();
  plan_settings.include_tests = wiki_config_.include_tests.value();
  plan_settings.planning = wiki_config_.planning.value();
  plan_settings.max_output_tokens = generation_config_.max_output_tokens.value();
  WikiPlanSources plan_sources;
  plan_sources.structure_plan_messages = [this](const std::string& summary, int64_t max_pages,
                                                const std::optional<std::string>& steering) {
    return build_structure_plan_messages(summary, max_pages, steering, PromptGuard{.nonce = prompt_nonce_});
  };

  graph_ = std::make_unique<WikiGraph>(repository_, repo_root_, graph_settings, std::move(graph_sources), client);
  planner_ = std::make_unique<WikiPlanner>(repository_, repo_root_, *graph_, std::move(plan_settings),
                                           std::move(plan_sources), client);
  return *planner_;
}

void WikiGenerator::_begin_planning_pass() {
  // Fresh objects: the settings are read now, and nothing of an earlier pass
  // of this generator survives.
  planner_.reset();
  graph_.reset();
  prompt_nonce_ = make_prompt_nonce();
  WikiPlanner& planner = _planner();
  planner.begin_pass();
  steering_ = planner.steering().to_json();
  steering_hash_ = planner.steering_hash();
}

void WikiGenerator::_begin_agent_planning_pass() {
  prompt_nonce_ = make_prompt_nonce();
  WikiPlanner& planner = _planner();
  planner.begin_agent_pass();
  steering_ = planner.steering().to_json();
  steering_hash_ = planner.steering_hash();
}

void WikiGenerator::_load_pass_steering() {
  WikiPlanner& planner = _planner();
  planner.set_steering(planner._load_steering());
  steering_ = planner.steering().to_json();
  steering_hash_ = planner.steering_hash();
}

// ---- page planning ----------------------------------------------------------------------

std::string WikiGenerator::_norm(std::string_view path) { return WikiPlanner::_norm(path); }

std::pair<kit::Json, std::string> WikiGenerator::_load_steering() {
  auto [steering, hash] = _planner()._load_steering();
  return {steering.to_json(), std::move(hash)};
}

bool WikiGenerator::_is_excluded(const std::string& path) const {
  return planner_ != nullptr && planner_->_is_excluded(path);
}

std::string WikiGenerator::_steering_text(const std::string& page_id) const {
  return planner_ != nullptr ? planner_->_steering_text(page_id) : std::string();
}

std::vector<PagePlan> WikiGenerator::_plan_pages() { return _planner()._plan_pages(); }

std::vector<std::string> WikiGenerator::_planner_paths() { return _planner()._planner_paths(); }

std::vector<std::string> WikiGenerator::_production_paths() { return _planner()._production_paths(); }

std::vector<std::string> WikiGenerator::_source_files() { return record_paths(_planner()._source_files()); }

std::vector<std::string> WikiGenerator::_manifest_files() {
  // Page threads share the planner's detector cache: one filler at a time.
  std::lock_guard<std::recursive_mutex> guard(db_lock_);
  return _planner()._manifest_files();
}

std::vector<ComponentInfo> WikiGenerator::_prod_components() {
  std::lock_guard<std::recursive_mutex> guard(db_lock_);
  return _planner()._prod_components();
}

std::vector<ComponentDependency> WikiGenerator::_prod_component_deps() {
  std::lock_guard<std::recursive_mutex> guard(db_lock_);
  return _planner()._prod_component_deps();
}

// ---- diagrams -------------------------------------------------------------------------------

std::map<std::string, double> WikiGenerator::_file_pagerank() { return *_graph()._file_pagerank(); }

std::vector<WikiDiagram> WikiGenerator::_build_diagrams(const PagePlan& plan) { return _graph()._build_diagrams(plan); }

bool WikiGenerator::_should_add_sequence(const PagePlan& plan) { return WikiGraph::_should_add_sequence(plan); }

std::optional<SequenceResult> WikiGenerator::_sequence_diagram(const PagePlan& plan, const std::string& grounding) {
  return _graph()._sequence_diagram(plan, grounding);
}

}  // namespace zn
