// The wiki's plan of record: a freshly planned page set is pinned against the
// pages stored for the branch so that page identity stays stable from build to
// build, every structural change is recorded as an amendment, and the
// amendments of each build go to the branch's plan audit log.
//
// pin_plan and drift_signal are pure functions; append_plan_log writes only
// "plan-log.jsonl" in the branch wiki directory it is given. None of them
// takes a lock: the wiki build calls append_plan_log while it holds the
// branch wiki's write lock, which is what makes the read-back and trim safe.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"
#include "workers/wikiwright/types.hpp"

namespace zn {

// Levels whose stored pages are pinned.
inline const std::array<std::string, 1> _PINNED_LEVELS = {"module"};
// Fewest new files for which a fresh module page becomes a page of its own;
// fewer go to the catch-all page.
inline constexpr size_t _MIN_NEW_PAGE_FILES = 2;
// Least share of an old page's live files that a fresh page must hold to
// inherit its prose on a replan.
inline constexpr double _REMAP_OVERLAP = 0.5;
// Page ids that mark a stored page as the catch-all page.
inline constexpr std::string_view _CATCH_ALL_RE = "^module-additional(-\\d+)?$";

inline constexpr std::string_view _PLAN_LOG_NAME = "plan-log.jsonl";
inline constexpr size_t _PLAN_LOG_MAX_LINES = 2000;
inline constexpr size_t _PLAN_LOG_KEEP_LINES = 1000;

// The optional argument of pin_plan, given by name: pin_plan(f, e, l, {.replan = true}).
struct PinArgs {
  bool replan = false;
};

// The outcome of one reconciliation.
struct PinResult {
  std::vector<PagePlan> plans;               // the page set of the pass
  std::vector<kit::Json> amendments;         // amendment records, in the order of the steps
  std::map<std::string, std::string> remap;  // fresh page id -> old page id whose prose seeds it (replan only)
};

// `existing` is a JSON object mapping each stored page id to its stored row
// (as Repository::get_wiki_pages returns rows), in the listing's order; see
// existing_pages_by_id. `live_paths` are the planner paths with "/".
PinResult pin_plan(const std::vector<PagePlan>& fresh_plans, const kit::Json& existing,
                   const std::set<std::string>& live_paths, const PinArgs& args = {});

// The `existing` map of pin_plan from a store listing: page id -> row, in
// listing order (a later row with the same id replaces the earlier one's value).
kit::Json existing_pages_by_id(const std::vector<kit::Json>& rows);

// The stored row rebuilt as a plan with its pinned identity.
PagePlan _plan_from_row(const kit::Json& row, const std::set<std::string>& live_paths);

// An amendment record: "action", "page_id", "reason", then each extra member
// in the given order.
kit::Json _amend(const std::string& action, const std::string& page_id, const std::string& reason,
                 const std::vector<std::pair<std::string, std::string>>& extras = {});

// The optional argument of append_plan_log.
struct PlanLogArgs {
  bool replan = false;
  // The folder `wiki_dir` lies below (the repository root): the log is
  // written beneath it, never through a link below it (kit/beneath.hpp).
  // Absent: beneath `wiki_dir` itself, which is then trusted as it stands.
  std::optional<std::filesystem::path> beneath = std::nullopt;
};

// Appends one line {"at", "replan", "amendments"} to <wiki_dir>/plan-log.jsonl
// (nothing at all for no amendments) and trims the log to its last 1000 lines
// once it holds more than 2000. File-system failures are logged as the
// warning "could not append wiki plan log" and absorbed; an amendment that
// cannot be written as JSON raises before anything is written.
void append_plan_log(const std::filesystem::path& wiki_dir, const std::vector<kit::Json>& amendments,
                     const PlanLogArgs& args);

// A warning when the pinned module structure churns enough that a full
// replan is advisable; no value otherwise.
std::optional<std::string> drift_signal(const std::vector<kit::Json>& amendments, long long plan_size);

}  // namespace zn
