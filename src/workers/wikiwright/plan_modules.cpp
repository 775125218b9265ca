// Module pages: one per source directory within a budget (the catch-all page
// takes what does not fit), or grouped by a chat model from a summary of the
// tree and mapped back onto the real files, with the directory plan as the
// answer to every failure.
#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "engines/llm/llm.hpp"
#include "kit/digest.hpp"
#include "kit/log.hpp"
#include "kit/regex.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "workers/pageprompts.hpp"
#include "workers/wikiwright/graph.hpp"
#include "workers/wikiwright/plan.hpp"

namespace zn {

using kit::Json;

namespace {

log::Logger& wikiwright_plan_modules_log() { return log::get_logger("zelto_norvak.workers.wikiwright"); }

std::string module_base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes the first `count` base names in the order the list arrives, so the caller's ordering
// decides which names appear; a shorter list simply gives fewer.
std::string samples(const std::vector<std::string>& files, size_t count) {
  std::vector<std::string> names;
  for (size_t i = 0; i < files.size() && i < count; ++i) names.push_back(module_base_name(files[i]));
  return kit::join(names, " ");
}

}  // namespace

// Takes the list by value so it can sort it and drop duplicates without touching the caller's
// copy. `used` must be the same set that numbered the module pages before it, so that this page's
// id is chosen with theirs already taken.
PagePlan WikiPlanner::_catch_all_page(std::vector<std::string> files, std::set<std::string>& used) {
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  PagePlan page;
  page.page_id = WikiPlanner::_unique_id("module-additional", used);
  page.title = "Additional Modules";
  page.level = "module";
  page.importance = "low";
  page.description = "Remaining modules and files (" + std::to_string(files.size()) + " files).";
  // The description and topic both read `files`, so they have to be built before the list is moved
  // into the page on the next line.
  page.topic = "additional modules utilities helpers " + samples(files, 12);
  page.source_files = std::move(files);
  page.parent_section = "Components";
  page.catch_all = true;
  return page;
}

// ---- directory-based planning ----------------------------------------------------------

bool WikiPlanner::_earns_no_page(std::string_view path) {
  // Compared against whole, lower-cased directory names, so `src/Vendor/a.js` matches and
  // `src/vendor_api/a.js` does not. The sets are static and built once, on the first call.
  static const std::set<std::string, std::less<>> vendored{
      "vendor", "vendors", "vendored", "third_party", "thirdparty", "third-party", "node_modules", "bower_components"};
  static const std::set<std::string, std::less<>> locale_data{"locale", "locales", "i18n", "l10n"};
  const std::vector<std::string> parts = kit::split(kit::to_lower(_norm(path)), "/");
  // Stops before the last part, so only directories are tested: a file that is itself called
  // `vendor` still counts as ordinary source.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (vendored.contains(parts[i]) || locale_data.contains(parts[i])) return true;
  }
  // Needs a dot or hyphen before `min` and a single extension after it: `jquery.min.js` and
  // `app-min.css` match, while `admin.js` and `jquery.min.js.map` do not.
  static const kit::Regex minified = kit::Regex::compile(R"([.-]min\.[a-z0-9]+$)");
  return !parts.empty() && minified.search(parts.back()).has_value();
}

// Splits the files into directories that can have a page and files that cannot, ranks the
// directories, gives the best ones a page each and sends the rest to the catch-all page. With a
// positive budget each planner file ends up on some page; a budget of zero or less gives no pages
// at all.
std::vector<PagePlan> WikiPlanner::_plan_module_pages(int64_t budget) {
  std::vector<PagePlan> pages;
  if (budget <= 0) return pages;
  DirGroups groups;
  std::vector<std::string> unpaged;
  for (auto& [dir, files] : _group_by_dir(_planner_paths())) {
    std::vector<std::string> paged;
    // Each file moves into exactly one of the two lists. A directory whose files all earn no page
    // forms no group, so it uses up no slot of the budget.
    for (std::string& file : files) (_earns_no_page(file) ? unpaged : paged).push_back(std::move(file));
    if (!paged.empty()) groups.emplace_back(dir, std::move(paged));
  }
  if (groups.empty() && unpaged.empty()) return pages;
  const auto ranks = graph_._file_pagerank();
  std::vector<double> scores;
  for (const auto& [dir, files] : groups) {
    double score = 0.0;
    for (const std::string& file : files) {
      // A file without a rank adds nothing, so a directory of unranked files scores 0.
      if (auto it = ranks->find(file); it != ranks->end()) score += it->second;
    }
    scores.push_back(score);
  }
  // There may be no groups at all when only unpaged files exist, and the check keeps that case
  // from dividing by zero.
  const double mean =
      scores.empty() ? 0.0 : std::accumulate(scores.begin(), scores.end(), 0.0) / static_cast<double>(scores.size());
  std::vector<size_t> order(groups.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // File count decides first and the summed rank only breaks ties. The sort works on indexes
  // because `groups` and `scores` are parallel and must stay aligned.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (groups[a].second.size() != groups[b].second.size()) return groups[a].second.size() > groups[b].second.size();
    return scores[a] > scores[b];
  });
  // Files that earn no page of their own need the catch-all page in any case.
  const size_t pages_needed = order.size() + (unpaged.empty() ? 0 : 1);
  // When not everything fits, one slot is held back for the catch-all. With a budget of 5, five
  // directories and no unpaged files give 5 own pages; add one unpaged file and 6 are needed, so 4
  // directories keep a page and the fifth is merged. A budget of 1 can leave only the catch-all.
  // The early return guarantees `budget` is at least 1, so the subtraction cannot go below zero.
  const size_t own = pages_needed <= static_cast<size_t>(budget) ? order.size() : static_cast<size_t>(budget - 1);
  std::set<std::string> used;
  for (size_t rank = 0; rank < own; ++rank) {
    const size_t g = order[rank];
    const auto& [dir, files] = groups[g];
    const std::string name = _module_name(dir);
    PagePlan page;
    page.page_id = _unique_id("module-" + _slug(name), used);
    page.title = name + " module";
    page.level = "module";
    // Five files are enough for "high"; a smaller directory must score strictly above the mean, so
    // a lone directory with fewer than five files stays "medium".
    page.importance = (files.size() >= 5 || scores[g] > mean) ? "high" : "medium";
    page.description = "The " + name + " module (" + std::to_string(files.size()) + " files).";
    page.topic = name + " module responsibilities key classes functions " + samples(files, 8);
    page.source_files = files;
    std::sort(page.source_files.begin(), page.source_files.end());
    page.parent_section = "Components";
    pages.push_back(std::move(page));
  }
  if (own < order.size() || !unpaged.empty()) {
    std::vector<std::string> rest = std::move(unpaged);
    for (size_t rank = own; rank < order.size(); ++rank) {
      const auto& files = groups[order[rank]].second;
      rest.insert(rest.end(), files.begin(), files.end());
    }
    pages.push_back(_catch_all_page(std::move(rest), used));
  }
  return pages;
}

// ---- model-assisted planning ------------------------------------------------------------

bool WikiPlanner::_use_llm_planning() const {
  // Agent mode and the "structural" setting both rule the model out even when a client is
  // configured; any other planning value depends on the client alone.
  if (agent_mode_) return false;
  if (settings_.planning == "structural") return false;
  return llm_client_ != nullptr && llm_client_->is_configured();
}

std::string WikiPlanner::_build_structure_summary() {
  const std::vector<std::string> files = _planner_paths();
  DirGroups groups = _group_by_dir(files);
  std::vector<std::string> lines;
  lines.push_back("project: " + repo_root_.lexically_normal().filename().string());
  // A root written with a trailing slash has an empty file name, so the name comes from its parent
  // path instead. This replaces the line just added and must run before another one is pushed.
  if (repo_root_.filename().empty()) lines.back() = "project: " + repo_root_.parent_path().filename().string();
  lines.push_back("directories: " + std::to_string(groups.size()) + ", source files: " + std::to_string(files.size()));
  lines.emplace_back();
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  for (const auto& [dir, paths] : groups) {
    std::vector<std::string> names;
    for (const std::string& path : paths) names.push_back(module_base_name(path));
    std::sort(names.begin(), names.end());
    // The cap keeps one large directory from filling the prompt: 15 files show 12 names followed
    // by "(+3 more)".
    std::vector<std::string> shown(names.begin(),
                                   names.begin() + static_cast<ptrdiff_t>(std::min<size_t>(12, names.size())));
    std::string line = dir + "/  [" + std::to_string(names.size()) + " files]: " + kit::join(shown, ", ");
    if (names.size() > 12) line += " (+" + std::to_string(names.size() - 12) + " more)";
    lines.push_back(std::move(line));
  }
  const auto edges = graph_._module_edges();  // ordered by (a, b)
  if (!edges->empty()) {
    lines.emplace_back();
    lines.emplace_back("subsystem dependencies (a -> b means a depends on b):");
    size_t listed = 0;
    std::set<std::string> depended;
    for (const auto& [a, b] : *edges) {
      // Only the printed list stops at 80 edges. `depended` still collects the target of each
      // edge, because otherwise a subsystem whose dependents fell past the cap would wrongly be
      // listed as top-level.
      if (listed++ < 80) lines.push_back(a + " -> " + b);
      depended.insert(b);
    }
    std::set<std::string> top;
    for (const std::string& path : files) {
      std::string label = WikiGraph::_subsystem(path);
      if (!label.empty() && !depended.contains(label)) top.insert(std::move(label));
    }
    if (!top.empty()) {
      std::vector<std::string> first(top.begin(), top.end());
      if (first.size() > 12) first.resize(12);
      lines.push_back(
          "top-level subsystems (nothing depends on them \xe2\x80\x94 likely entry/orchestration layers): " +
          kit::join(first, ", "));
    }
  }
  std::vector<std::string> entries = _flow_source_files();
  if (!entries.empty()) {
    if (entries.size() > 6) entries.resize(6);
    lines.emplace_back();
    lines.push_back("entry-point files: " + kit::join(entries, ", "));
  }
  return kit::join(lines, "\n");
}

// Whatever throws inside the try block, from building the summary to reconciling the reply, is
// logged and answered with the directory plan, so a standard exception from the model step does
// not fail the build.
std::vector<PagePlan> WikiPlanner::_plan_module_pages_llm(int64_t budget) {
  if (budget <= 0 || llm_client_ == nullptr) return _plan_module_pages(budget);
  try {
    const std::string summary = _build_structure_summary();
    const std::string guidance = _steering_text();
    const std::optional<std::string> steering = guidance.empty() ? std::nullopt : std::optional(guidance);
    // The generator supplies a builder that adds the nonce of the current pass; the plain one
    // serves a planner made without it.
    const Json messages = sources_.structure_plan_messages ? sources_.structure_plan_messages(summary, budget, steering)
                                                           : build_structure_plan_messages(summary, budget, steering);
    const LLMResult reply =
        llm_client_->chat(messages, {.max_tokens = settings_.max_output_tokens, .response_json = true});
    const Json data = _extract_json_object(reply.content);
    // Points into `data`, so it is valid only while `data` is in scope; reconciliation therefore
    // happens inside the same block.
    const Json* proposal = nullptr;
    if (auto it = data.find("pages"); it != data.end()) proposal = &*it;
    if (proposal == nullptr || !proposal->is_array() || proposal->empty()) {
      throw std::runtime_error("empty or malformed plan");
    }
    return _reconcile_llm_plan(*proposal, budget);
  } catch (const std::exception& error) {
    wikiwright_plan_modules_log().warning(fmt::format("LLM structure planning failed ({}); using directory planner", error.what()));
  }
  return _plan_module_pages(budget);
}

// ---- reconciliation of a proposal -------------------------------------------------------

std::vector<PagePlan> WikiPlanner::_reconcile_llm_plan(const Json& proposed, int64_t budget) {
  const std::vector<std::string> files = _planner_paths();
  // Holds pointers into `proposed`, which must outlive this call's use of them. An entry's index
  // here identifies the proposed page in `prefixes`, `assigned` and `order`.
  std::vector<const Json*> cleaned;
  std::vector<std::pair<std::string, size_t>> prefixes;
  for (const Json& element : proposed) {
    if (!element.is_object()) continue;
    std::vector<std::string> paths;
    if (auto it = element.find("paths"); it != element.end() && it->is_array()) {
      for (const Json& entry : *it) {
        if (!entry.is_string()) continue;  // a non-text entry names no path
        const std::string text = entry.get<std::string>();
        if (kit::strip(text).empty()) continue;
        std::string norm = _norm(text);
        while (!norm.empty() && norm.back() == '/') norm.pop_back();
        paths.push_back(std::move(norm));
      }
    }
    // A proposed page that names no usable path is dropped, since no file could be assigned to it.
    if (paths.empty()) continue;
    // Reads `cleaned.size()` before the element is appended, which makes it the index the element
    // is about to get; swapping these two lines would tie the paths to the wrong page.
    for (std::string& path : paths) prefixes.emplace_back(std::move(path), cleaned.size());
    cleaned.push_back(&element);
  }
  // Longest path first lets the most specific claim win: with `src/api` and `src/api/v2` proposed,
  // `src/api/v2/x.py` goes to the second. When two pages name the same path, the stable sort
  // leaves it to the one proposed first.
  std::stable_sort(prefixes.begin(), prefixes.end(),
                   [](const auto& a, const auto& b) { return kit::cp_len(a.first) > kit::cp_len(b.first); });

  std::map<size_t, std::vector<std::string>> assigned;
  std::vector<size_t> first_seen;
  std::vector<std::string> leftovers;
  for (const std::string& file : files) {
    bool claimed = false;
    for (const auto& [prefix, page] : prefixes) {
      // A path matches the file itself or a whole directory above it: `src/app` claims
      // `src/app/x.cpp` but not `src/apple/x.cpp`. The size test comes first so that the index
      // after the prefix is in range.
      if (file == prefix ||
          (file.size() > prefix.size() && file.compare(0, prefix.size(), prefix) == 0 && file[prefix.size()] == '/')) {
        auto [it, fresh] = assigned.try_emplace(page);
        if (fresh) first_seen.push_back(page);
        it->second.push_back(file);
        claimed = true;
        break;
      }
    }
    if (!claimed) leftovers.push_back(file);
  }
  // The plan must place at least half of the files: 5 of 10 is accepted, 4 of 10 returns the
  // directory plan. This route throws nothing, so no warning is logged.
  const size_t covered = files.size() - leftovers.size();
  if (assigned.empty() || static_cast<double>(covered) < 0.5 * static_cast<double>(std::max<size_t>(1, files.size()))) {
    return _plan_module_pages(budget);
  }
  std::vector<size_t> order = first_seen;
  // Pages with more files come first, and ties keep the order in which files first reached them,
  // not the order of the proposal. Each index in `order` already has an entry, so `assigned[...]`
  // inserts nothing here.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return assigned[a].size() > assigned[b].size(); });

  // The catch-all takes a slot of the budget whenever it exists, so the
  // module pages never exceed the budget.
  const auto limit = static_cast<size_t>(std::max<int64_t>(budget, 1));
  // With a limit of 6, six pages and no leftovers all stay; six pages with leftovers keep 5 plus
  // the catch-all; five with leftovers keep all 5 plus the catch-all.
  const bool spills = order.size() > limit || (order.size() == limit && !leftovers.empty());
  const size_t retained = spills ? limit - 1 : order.size();

  std::vector<PagePlan> pages;
  std::set<std::string> used;
  for (size_t rank = 0; rank < retained; ++rank) {
    const Json& element = *cleaned[order[rank]];
    std::vector<std::string> own = assigned[order[rank]];
    std::sort(own.begin(), own.end());
    // Treats a falsy value like a missing key, so the title falls back to the id and then to
    // "module", and the description to a generated one.
    auto set_value = [&](const char* key) -> const Json* {
      auto it = element.find(key);
      return (it != element.end() && kit::truthy(*it)) ? &*it : nullptr;
    };
    std::string title = "module";
    if (const Json* t = set_value("title")) {
      title = kit::strip(kit::text_form(*t));
    } else if (const Json* id = set_value("id")) {
      title = kit::strip(kit::text_form(*id));
    }
    PagePlan page;
    page.source_files = own;
    page.title = title;
    page.level = "module";
    std::string importance = "medium";
    if (auto it = element.find("importance"); it != element.end() && !it->is_null()) {
      const std::string lower = kit::to_lower(kit::text_form(*it));
      // Case is ignored, and any value outside these three leaves "medium" in place.
      if (lower == "high" || lower == "medium" || lower == "low") importance = lower;
    }
    page.importance = importance;
    const Json* description = set_value("description");
    page.description =
        description ? kit::text_form(*description) : title + " (" + std::to_string(own.size()) + " files).";
    page.topic = title + " module responsibilities key classes functions " + samples(own, 8);
    // The id comes from the files really assigned rather than from the id the model proposed;
    // `used` keeps two pages with the same dominant directory apart.
    page.page_id = _unique_id("module-" + _slug(_dominant_dir(own)), used);
    page.parent_section = "Components";
    pages.push_back(std::move(page));
  }
  std::vector<std::string> rest = leftovers;
  // Pages cut by the limit hand their files to the catch-all together with the unclaimed ones, so
  // no planner file drops out of the plan.
  for (size_t rank = retained; rank < order.size(); ++rank) {
    const auto& own = assigned[order[rank]];
    rest.insert(rest.end(), own.begin(), own.end());
  }
  if (!rest.empty()) pages.push_back(_catch_all_page(std::move(rest), used));
  return pages;
}

}  // namespace zn
