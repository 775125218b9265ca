// The page plan driver: aspect pages, owner pages and module pages in one
// ordered list, oversized module pages split into children, and the cut to
// the page budget that keeps page families whole and the catch-all page in.
#include <sys/stat.h>
#include <algorithm>
#include <cmath>

#include "kit/log.hpp"
#include "kit/text.hpp"
#include "workers/wikiwright/plan.hpp"

namespace zn {

namespace {

log::Logger& wikiwright_plan_driver_log() { return log::get_logger("zelto_norvak.workers.wikiwright"); }

// The fixed wording of one aspect page. The pointers refer to string literals, and `aspect` copies
// them into the plan's own strings.
struct AspectPage {
  const char* id;
  const char* title;
  const char* level;
  const char* importance;
  const char* section;
  const char* description;
  const char* topic;
};

// The ids of this page and of the architecture page are spelled again at the end of `_plan_pages`,
// where links are attached; change them in both places.
constexpr AspectPage OVERVIEW{"overview",
                              "Overview",
                              "project",
                              "high",
                              "Introduction",
                              "High-level overview of what this repository does and how it is organized.",
                              "project overview purpose architecture main entry points"};
constexpr AspectPage ARCHITECTURE{"architecture",
                                  "Architecture",
                                  "project",
                                  "high",
                                  "Introduction",
                                  "System architecture: components, layers, and dependencies.",
                                  "architecture components modules dependencies layering"};
constexpr AspectPage GETTING_STARTED{"getting-started",
                                     "Getting Started",
                                     "guide",
                                     "high",
                                     "Introduction",
                                     "How to install, configure, and run this project.",
                                     "installation setup usage getting started configuration"};
constexpr AspectPage API{"api-endpoints",
                         "API & Endpoints",
                         "api",
                         "medium",
                         "Reference",
                         "Public API surface and endpoints exposed by the codebase.",
                         "api endpoints routes handlers public interface"};
constexpr AspectPage DATA_MODELS{"data-models",
                                 "Data Models",
                                 "data",
                                 "medium",
                                 "Reference",
                                 "Core data models, types, and their relationships.",
                                 "data models classes structs entities schema types"};
constexpr AspectPage CONFIGURATION{"configuration",
                                   "Configuration",
                                   "config",
                                   "medium",
                                   "Reference",
                                   "Configuration files, environment variables, and settings.",
                                   "configuration settings environment variables options flags defaults"};
constexpr AspectPage DEPENDENCIES{"dependencies",
                                  "Dependencies",
                                  "dependencies",
                                  "medium",
                                  "Reference",
                                  "Internal and external dependencies and how they relate.",
                                  "dependencies packages imports requirements internal external libraries"};
constexpr AspectPage ERRORS{"errors",
                            "Errors & Exceptions",
                            "errors",
                            "medium",
                            "Reference",
                            "Error and exception types, when they are raised, and how to handle them.",
                            "exceptions errors error handling raise except failure codes"};
constexpr AspectPage FLOWS{"flows",
                           "Key Flows",
                           "flow",
                           "medium",
                           "Flows",
                           "The most important runtime flows through the system.",
                           "runtime flow request handling entry point main pipeline sequence"};
constexpr AspectPage EXAMPLES{"examples",
                              "Examples",
                              "examples",
                              "low",
                              "Reference",
                              "Worked examples and usage patterns, mined from the test suite.",
                              "examples usage how to test cases sample code patterns"};

// Upper bound on the module budget in the concise view, applied after the page budget has been
// worked out.
constexpr int64_t CONCISE_MODULE_CAP = 3;

// `files` stays empty for pages that are not tied to particular files, such as the overview and
// the data models page.
PagePlan aspect(const AspectPage& page, std::vector<std::string> files = {}) {
  PagePlan plan;
  plan.page_id = page.id;
  plan.title = page.title;
  plan.level = page.level;
  plan.importance = page.importance;
  plan.description = page.description;
  plan.topic = page.topic;
  plan.source_files = std::move(files);
  plan.parent_section = page.section;
  return plan;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The cut to `limit` pages. A page and the children that follow it form one
// unit, kept or dropped whole; units are taken in plan order while they fit,
// with one slot held back for the catch-all page. The files of the module
// pages the cut drops move to the catch-all, so every planned file stays
// documented; `module_room` says whether module pages had room at all (when
// the aspect pages fill the budget no catch-all is made for them).
std::vector<PagePlan> cut_to_budget(std::vector<PagePlan> plans, int64_t limit, bool module_room) {
  if (limit <= 0) return {};
  // A plan that already fits is returned untouched, with no catch-all added.
  if (static_cast<int64_t>(plans.size()) <= limit) return plans;
  const bool has_catch_all = std::any_of(plans.begin(), plans.end(), [](const PagePlan& p) { return p.catch_all; });
  std::set<std::string> used;
  for (const PagePlan& plan : plans) used.insert(plan.page_id);
  // Adds an empty catch-all as a place holder, so that a slot is reserved and dropped files have
  // somewhere to go. If no files arrive, it is erased at the end. `used` holds the ids of the
  // whole plan, so the new page gets one of its own.
  if (!has_catch_all && module_room) plans.push_back(WikiPlanner::_catch_all_page({}, used));
  std::vector<std::pair<size_t, size_t>> units;  // [begin, end)
  for (size_t i = 0; i < plans.size();) {
    size_t end = i + 1;
    if (!plans[i].children.empty()) {
      // Finds a family by walking forward from its parent, so children must follow the parent
      // directly. `_decompose_oversized` writes them in that order.
      const std::set<std::string> kids(plans[i].children.begin(), plans[i].children.end());
      while (end < plans.size() && kids.contains(plans[end].page_id)) ++end;
    }
    units.emplace_back(i, end);
    i = end;
  }
  bool catch_all_pending = std::any_of(plans.begin(), plans.end(), [](const PagePlan& p) { return p.catch_all; });
  std::vector<PagePlan> kept;
  std::vector<std::string> orphaned;
  int64_t room = limit;
  for (const auto& [begin, end] : units) {
    const auto size = static_cast<int64_t>(end - begin);
    const bool is_catch_all = plans[begin].catch_all;
    // Until the catch-all has been placed, other units may not take the last slot. With a limit of
    // 5 and two aspect pages kept, room is 3; a family of 3 pages exceeds 3 - 1 and is dropped, a
    // single page after it fits and leaves 2, and the catch-all then needs no reserve.
    const int64_t reserve = (catch_all_pending && !is_catch_all) ? 1 : 0;
    if (size > room - reserve) {
      // The level of the unit's first page decides whether its files are carried over. A split
      // parent has no files left, so for a family they come from the children. Files of other
      // dropped pages are not moved.
      if (plans[begin].level == "module") {
        for (size_t i = begin; i < end; ++i) {
          orphaned.insert(orphaned.end(), plans[i].source_files.begin(), plans[i].source_files.end());
        }
      }
      // The loop goes on after a unit that does not fit, so a smaller one later in the plan can
      // still use the room.
      continue;
    }
    // The pages are moved out here, which is why `is_catch_all` was read beforehand.
    for (size_t i = begin; i < end; ++i) kept.push_back(std::move(plans[i]));
    room -= size;
    if (is_catch_all) catch_all_pending = false;
  }
  auto catch_all = std::find_if(kept.begin(), kept.end(), [](const PagePlan& p) { return p.catch_all; });
  if (catch_all != kept.end()) {
    if (!orphaned.empty()) {
      // The page is rebuilt instead of just extended, because `_catch_all_page` sorts the files,
      // removes repeats and builds the rest of the page from the full list.
      std::vector<std::string> files = catch_all->source_files;
      files.insert(files.end(), orphaned.begin(), orphaned.end());
      std::set<std::string> ids{catch_all->page_id};
      // The rebuild may choose another id, since the current one is already in `ids`. The saved id
      // is put back afterwards so that the page keeps the id it was planned under.
      std::string id = catch_all->page_id;
      *catch_all = WikiPlanner::_catch_all_page(std::move(files), ids);
      catch_all->page_id = std::move(id);
    } else if (catch_all->source_files.empty()) {
      // Nothing was dropped into it and it had no files of its own, so there would be nothing to
      // document.
      kept.erase(catch_all);
    }
  }
  return kept;
}

}  // namespace

std::optional<std::filesystem::path> WikiPlanner::_find_readme() const {
  if (sources_.find_readme) return sources_.find_readme();
  // The order is the preference: with both `README.md` and `README.rst` present, the first one
  // wins.
  for (const char* name : {"README.md", "README.rst", "README.txt", "README", "readme.md"}) {
    const std::filesystem::path path = repo_root_ / name;
    struct stat info {};
    // No link is followed: a planted link would point the guide page at any file.
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return path;
  }
  return std::nullopt;
}

// Order carries meaning here: aspect pages come first, then owner pages, then module pages.
// `cut_to_budget` takes units in this order, so the later ones are the first to lose their place.
std::vector<PagePlan> WikiPlanner::_plan_pages() {
  std::vector<PagePlan> plans;
  const bool concise = settings_.view == "concise";

  plans.push_back(aspect(OVERVIEW));
  const auto components = _prod_components();
  const auto deps = _prod_component_deps();
  // Either components or dependencies alone are enough for the page.
  if (!components.empty() || !deps.empty()) plans.push_back(aspect(ARCHITECTURE));
  if (const auto readme = _find_readme()) {
    // The path is made relative to the root and normalized, so the page names the file by the same
    // kind of key as the other pages.
    plans.push_back(aspect(GETTING_STARTED, {_norm(readme->lexically_relative(repo_root_).generic_string())}));
  }
  // The concise view skips these pages and the detectors behind them.
  if (!concise) {
    if (_has_endpoints()) plans.push_back(aspect(API));
    plans.push_back(aspect(DATA_MODELS));
    std::vector<std::string> config_files = _config_files();
    if (!config_files.empty()) plans.push_back(aspect(CONFIGURATION, std::move(config_files)));
    if (!_manifest_files().empty()) plans.push_back(aspect(DEPENDENCIES));
    if (_has_exceptions()) plans.push_back(aspect(ERRORS));
    // `_has_endpoints` answers from its cache on this second use. When it is true, the search for
    // a main function is not run.
    if (_has_endpoints() || _has_main_entry()) plans.push_back(aspect(FLOWS, _flow_source_files()));
    std::vector<std::string> test_files = _test_files();
    if (!test_files.empty()) {
      // Keeps the first 60 test files in source order, which bounds the page on a repository with
      // a large test suite.
      if (static_cast<int64_t>(test_files.size()) > _MAX_MODULE_FILE_LISTING) {
        test_files.resize(static_cast<size_t>(_MAX_MODULE_FILE_LISTING));
      }
      plans.push_back(aspect(EXAMPLES, std::move(test_files)));
    }
  }

  // Owner pages are planned before the module budget is computed, because each of them takes a
  // page away from it.
  std::vector<PagePlan> steering_plans = _plan_steering_pages();
  // With 30 pages allowed, 9 aspect pages and 2 owner pages, 19 remain for modules. When the
  // others already fill the limit the result is 0, not a negative number.
  int64_t module_budget = std::max<int64_t>(
      0, settings_.max_pages - static_cast<int64_t>(plans.size()) - static_cast<int64_t>(steering_plans.size()));
  if (concise) module_budget = std::min(module_budget, CONCISE_MODULE_CAP);
  std::vector<PagePlan> module_plans =
      _use_llm_planning() ? _plan_module_pages_llm(module_budget) : _plan_module_pages(module_budget);
  std::vector<PagePlan> family = std::move(steering_plans);
  for (PagePlan& plan : module_plans) family.push_back(std::move(plan));
  // Splitting happens after the budget was shared out and adds pages: one page split into three
  // children becomes four. That is why the cut below is still needed when the planners kept to
  // their budget.
  family = _decompose_oversized(std::move(family));
  std::vector<std::string> module_ids;
  // Despite the name, the list also takes in owner pages and the children of split pages, in plan
  // order.
  for (PagePlan& plan : family) {
    module_ids.push_back(plan.page_id);
    plans.push_back(std::move(plan));
  }

  plans = cut_to_budget(std::move(plans), settings_.max_pages, module_budget > 0);
  // Links name only pages the plan holds: a page the cut dropped is never built.
  std::set<std::string> planned;
  for (const PagePlan& plan : plans) planned.insert(plan.page_id);
  std::erase_if(module_ids, [&](const std::string& id) { return !planned.contains(id); });
  for (const PagePlan& plan : plans) {
    if (plan.catch_all && std::find(module_ids.begin(), module_ids.end(), plan.page_id) == module_ids.end()) {
      module_ids.push_back(plan.page_id);  // made by the cut for the files of dropped pages
    }
  }
  for (const char* synth_id : {"overview", "architecture"}) {
    // The architecture page may be missing, either because nothing called for it or because the
    // cut dropped it, so each page is looked up before it is linked.
    auto it = std::find_if(plans.begin(), plans.end(), [&](const PagePlan& p) { return p.page_id == synth_id; });
    if (it != plans.end()) it->related_pages = module_ids;
  }
  return plans;
}

std::vector<PagePlan> WikiPlanner::_decompose_oversized(std::vector<PagePlan> pages) {
  // At least 1, because the chunk arithmetic below divides by it.
  const int64_t cap = std::max<int64_t>(1, settings_.max_files_per_page);
  std::set<std::string> used;
  // The ids of all pages are collected before any split, so a child's id cannot clash with a page
  // that comes later in the list.
  for (const PagePlan& page : pages) used.insert(page.page_id);
  std::vector<PagePlan> out;
  for (PagePlan& page : pages) {
    // Only module pages over the cap are split. A page with exactly `cap` files passes, and the
    // catch-all page stays whole at any size.
    if (page.level != "module" || page.catch_all || static_cast<int64_t>(page.source_files.size()) <= cap) {
      out.push_back(std::move(page));
      continue;
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    DirGroups by_dir = _group_by_dir(page.source_files);
    // Files from several directories are split along those directories, one child for each,
    // whatever its size. Even chunks are used only when a single directory holds all the files.
    if (by_dir.size() > 1) {
      std::sort(by_dir.begin(), by_dir.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [dir, files] : by_dir) {
        std::sort(files.begin(), files.end());
        groups.emplace_back(_module_name(dir), std::move(files));
      }
    } else {
      std::vector<std::string> files = page.source_files;
      std::sort(files.begin(), files.end());
      const auto n = static_cast<int64_t>(files.size());
      // Both divisions round up. With 85 files and a cap of 40, there are 3 chunks of size 29,
      // giving files 1-29, 30-58 and 59-85. Spreading the files this way avoids a tiny last page,
      // as 40, 40 and 5 would have. `size` cannot exceed the cap, and no chunk is empty.
      const int64_t chunks = (n + cap - 1) / cap;
      const int64_t size = (n + chunks - 1) / chunks;
      for (int64_t i = 0; i < chunks; ++i) {
        const int64_t begin = i * size;
        // The last chunk may be shorter, so its end is held to the number of files.
        const int64_t end = std::min((i + 1) * size, n);
        groups.emplace_back("files " + std::to_string(begin + 1) + "-" + std::to_string(end),
                            std::vector<std::string>(files.begin() + begin, files.begin() + end));
      }
    }
    std::vector<PagePlan> children;
    for (auto& [name, files] : groups) {
      PagePlan child;
      // For a parent `core`, the group `files 1-29` gives `core-files-1-29`. `_unique_id` settles
      // the case where two directories yield the same name.
      child.page_id = _unique_id(page.page_id + "-" + _slug(name), used);
      child.title = page.title + ": " + name;
      child.level = "module";
      child.importance = page.importance;
      child.description = page.title + " \xe2\x80\x94 " + name + " (" + std::to_string(files.size()) + " files).";
      std::vector<std::string> samples;
      // Up to eight file names go into the topic, to tie it to this child's own files. They are
      // read, like the count in the description, before `files` is moved into the plan.
      for (size_t i = 0; i < files.size() && i < 8; ++i) samples.push_back(base_name(files[i]));
      child.topic = page.title + " " + name + " responsibilities key classes " + kit::join(samples, " ");
      child.source_files = std::move(files);
      child.parent_section = page.title;
      children.push_back(std::move(child));
    }
    page.children.clear();
    for (const PagePlan& child : children) page.children.push_back(child.page_id);
    page.related_pages = page.children;
    // The parent keeps only links to its children. Its files now belong to them, so a file is not
    // listed twice within the family.
    page.source_files.clear();
    wikiwright_plan_driver_log().info("Decomposed oversized module page '" + page.page_id + "' into " + std::to_string(children.size()) +
                  " child pages");
    // The parent goes out first with its children right behind it; `cut_to_budget` depends on this
    // to keep or drop the family as one.
    out.push_back(std::move(page));
    for (PagePlan& child : children) out.push_back(std::move(child));
  }
  return out;
}

}  // namespace zn
