// The wiki's page planning: the owner's steering file, the planning surface
// (which files the wiki documents), the aspect detectors, the anchoring of
// the Key Flows page, the directory-based and model-assisted module planners,
// the reconciliation of a model's proposal, the splitting of oversized pages
// and the driver that puts the ordered page plan of one pass together.
//
// `WikiPlanner` is the part of the wiki generator that owns the per-pass
// planning state; the generator forwards its planning methods here under the
// same names. Inputs are explicit: the repository, the root, the settings,
// the `WikiGraph` (file PageRank, subsystem edges), an optional chat client
// and, through `WikiPlanSources`, the few services owned elsewhere (endpoint
// listing, README search, prompt texts), each with a working default.
//
// Files of the module, one job each:
//   plan.cpp              steering file, exclusions, guidance, steering pages,
//                         planning surface, page ids and module names
//   plan_driver.cpp       the plan driver and the oversized-page split
//   plan_modules.cpp      directory planner, model-assisted planner, proposal
//                         reconciliation
//   plan_detectors.cpp      aspect detectors and flow entry anchoring
//
// Contract:
//  1. Determinism: every result follows from the index, the steering file
//     and the settings; ties are broken by input order or path, never by a
//     hash order. The only model call is the one structure-planning call.
//  2. Caches hold one pass: `begin_pass` (a build) loads the steering and
//     empties every cache; `begin_agent_pass` keeps the detector caches. A
//     null cache is "not computed"; an empty answer is an answer.
//  3. Threads: planning runs on one thread. Page-build threads may read the
//     filled caches and call `_is_excluded`, `_steering_text` and the
//     detectors while the generator holds its store lock.
//  4. Owner input (steering) and model replies never fail a plan: bad parts
//     are dropped with a warning. Store failures on the main road propagate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/json.hpp"
#include "storage/repository/common.hpp"
#include "workers/wikiwright/types.hpp"

namespace zn {

class Repository;
class LLMClient;
class WikiGraph;

// ---- steering file -------------------------------------------------------------

inline constexpr size_t _STEERING_MAX_NOTES = 10;
inline constexpr size_t _STEERING_MAX_CHARS = 2000;
// The steering file is owner text read whole: anything larger is refused.
inline constexpr size_t _STEERING_MAX_BYTES = 1 << 20;

// One owner-defined page of the steering file.
struct SteeringPage {
  std::string id{};
  std::string title{};
  std::string description{};
  std::vector<std::string> paths{};
  std::string importance = "medium";
  bool operator==(const SteeringPage&) const = default;
};

// The parsed steering of one pass; `empty()` stands for "no steering".
struct Steering {
  std::vector<std::string> notes{};
  std::vector<std::string> exclude_paths{};
  std::vector<std::pair<std::string, std::string>> emphasis{};  // file order
  std::vector<SteeringPage> pages{};

  bool empty() const { return notes.empty() && exclude_paths.empty() && emphasis.empty() && pages.empty(); }
  // {} or {"notes","exclude_paths","emphasis","pages"} in that order.
  kit::Json to_json() const;
  bool operator==(const Steering&) const = default;
};

// (steering, hash): the hash is the SHA-256 of the file text (line ends made
// LF), empty exactly when the steering is empty.
using SteeringPair = std::pair<Steering, std::string>;

// <repo_root>/memory/zevo-dezu/steering.yaml
std::filesystem::path steering_path(const std::filesystem::path& repo_root);
// Reads and leniently validates the steering file; never raises for its
// content or for a failed read (a link, a non-regular file, an oversized or
// non-UTF-8 file, bad YAML): one warning and the empty pair.
SteeringPair parse_steering(const std::filesystem::path& repo_root);

// ---- inputs --------------------------------------------------------------------

// The settings planning reads (copied from the wiki and generation sections).
struct WikiPlanSettings {
  bool steering = true;                 // wiki.steering
  std::string view = "comprehensive";   // wiki.view
  int64_t max_pages = 30;               // wiki.max_pages
  int64_t max_files_per_page = 40;      // wiki.max_files_per_page
  bool include_tests = false;           // wiki.include_tests
  std::string planning = "structural";  // wiki.planning
  int64_t max_output_tokens = 16000;    // generation.max_output_tokens
};

// The chat messages of model-assisted planning for (structure summary, page
// limit, owner guidance or absent).
using StructurePlanMessagesFn =
    std::function<kit::Json(const std::string&, int64_t, const std::optional<std::string>&)>;

// Services owned by other parts of the generator. An empty function means
// the default written beside it.
struct WikiPlanSources {
  // The architecture tool's "endpoints" answer for a limit (default: the
  // tool's handler over the planner's repository).
  std::function<kit::Json(int64_t)> endpoints{};
  // The README at the repository root, or absent (default: the first regular
  // file, not a link, of README.md, README.rst, README.txt, README, readme.md).
  std::function<std::optional<std::filesystem::path>()> find_readme{};
  // The structure-planning messages (default: the prompt module's builder
  // with a fresh nonce per call; the generator passes one nonce per build).
  StructurePlanMessagesFn structure_plan_messages{};
};

// Directory -> its path keys, directories in first-seen order.
using DirGroups = std::vector<std::pair<std::string, std::vector<std::string>>>;

// ---- the planner ---------------------------------------------------------------

class WikiPlanner {
 public:
  // `repository`, `graph` and `llm_client` (absent: no model planning) are
  // owned by the caller and must outlive the planner. Reads nothing.
  WikiPlanner(Repository& repository, std::filesystem::path repo_root, WikiGraph& graph, WikiPlanSettings settings = {},
              WikiPlanSources sources = {}, const LLMClient* llm_client = nullptr);

  // A build pass starts: steering loaded, every per-pass cache emptied (the
  // graph's too, since its PageRank reads this pass's surface), claimed files
  // forgotten.
  void begin_pass();
  // An agent action starts: agent mode on, steering loaded, the source and
  // production caches and the graph's module edges emptied (the detector
  // caches stay), claims forgotten.
  void begin_agent_pass();

  // ---- steering ----
  SteeringPair _load_steering() const;
  const Steering& steering() const { return steering_; }
  const std::string& steering_hash() const { return steering_hash_; }
  bool _is_excluded(std::string_view path) const;
  std::string _steering_text(std::optional<std::string_view> page_id = std::nullopt) const;
  std::vector<PagePlan> _plan_steering_pages();
  const std::set<std::string>& steering_page_files() const { return steering_page_files_; }

  // ---- planning surface ----
  static std::string _norm(std::string_view path);
  static DirGroups _group_by_dir(const std::vector<std::string>& paths);
  const std::vector<kit::Json>& _source_files();
  const std::vector<std::string>& _production_paths();
  std::vector<std::string> _planner_paths();

  // ---- the plan ----
  std::vector<PagePlan> _plan_pages();
  std::vector<PagePlan> _decompose_oversized(std::vector<PagePlan> pages);
  std::optional<std::filesystem::path> _find_readme() const;

  // ---- module planners ----
  std::vector<PagePlan> _plan_module_pages(int64_t budget);
  // Vendored code (a directory such as vendor/, third_party/, node_modules/),
  // minified files (name.min.js) and locale data (a directory such as
  // locale/, locales/, i18n/, l10n/) earn no module page of their own: the
  // directory planner leaves them to the catch-all page, and so to coverage.
  static bool _earns_no_page(std::string_view path);
  bool _use_llm_planning() const;
  std::string _build_structure_summary();
  std::vector<PagePlan> _plan_module_pages_llm(int64_t budget);
  std::vector<PagePlan> _reconcile_llm_plan(const kit::Json& proposed, int64_t budget);

  // ---- aspect detectors ----
  std::vector<ComponentInfo> _prod_components();
  std::vector<ComponentDependency> _prod_component_deps();
  std::vector<std::string> _test_files();
  bool _has_main_entry();
  bool _has_exceptions();
  std::vector<std::string> _config_files();
  std::vector<std::string> _manifest_files();
  bool _has_endpoints();

  // ---- flow entry anchoring ----
  std::vector<std::string> _flow_source_files();

  // ---- page ids and module names ----
  static std::string _module_name(std::string_view parent);
  static std::string _dominant_dir(const std::vector<std::string>& paths);
  static std::string _unique_id(const std::string& base, std::set<std::string>& used);
  // The low-importance "Additional Modules" page over `files` (sorted, each once).
  static PagePlan _catch_all_page(std::vector<std::string> files, std::set<std::string>& used);
  // Lower-cased, runs outside [a-z0-9] made one "-", "-" trimmed; "page" when empty.
  static std::string _slug(std::string_view text);
  // The first JSON object in a model reply (fenced or in prose); raises
  // std::runtime_error "expected a JSON object" when there is none.
  static kit::Json _extract_json_object(std::string_view text);

  static const std::set<std::string, std::less<>>& _MANIFEST_NAMES();
  static const std::set<std::string, std::less<>>& _CONFIG_BASENAMES();
  static constexpr int64_t _MAX_MODULE_FILE_LISTING = 60;
  static constexpr size_t _FLOW_MAX_DEPTH = 3;
  static constexpr size_t _FLOW_MAX_FILES = 8;

  const WikiPlanSettings& settings() const { return settings_; }
  bool agent_mode() const { return agent_mode_; }
  // For the generator, which sets the pair itself for a research note.
  void set_steering(SteeringPair pair);

 private:
  friend struct WikiPlannerTestAccess;
  kit::Json _endpoints(int64_t limit);

  // Fixed after construction.
  Repository& repository_;
  std::filesystem::path repo_root_;
  WikiGraph& graph_;
  WikiPlanSettings settings_;
  WikiPlanSources sources_;
  const LLMClient* llm_client_;

  // Per-pass state, named as the generator names it.
  bool agent_mode_ = false;
  Steering steering_{};
  std::string steering_hash_{};
  std::set<std::string> steering_page_files_{};
  std::optional<std::vector<kit::Json>> source_files_cache_{};
  std::optional<std::vector<std::string>> prod_paths_cache_{};
  std::optional<bool> has_endpoints_cache_{};
  std::optional<std::vector<std::string>> manifest_files_cache_{};
};

}  // namespace zn
