// The plan of record (pin_plan), the plan audit log and the drift signal.
#include "workers/pageplot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "exceptions/exceptions.hpp"
#include "kit/beneath.hpp"
#include "kit/datetime.hpp"
#include "kit/files.hpp"
#include "kit/log.hpp"
#include "kit/regex.hpp"
#include "kit/text.hpp"
#include "security/scanner.hpp"

namespace zn {

namespace {

// Reconciles a freshly computed page plan with the page rows already stored, so pages keep their
// identity between builds, and records what changed. pin_plan works from the fresh plans, the
// stored rows in the shape existing_pages_by_id gives, and the live paths; it returns the plans,
// amendment objects built by _amend and, on a replan, a map from new page ids to old ones.
// append_plan_log writes such amendments to a trimmed log of JSON lines, and drift_signal weighs
// them against the plan size. Stored rows are loose JSON, so small readers turn absent or mistyped
// members into defaults instead of raising.
log::Logger& workers_pageplot_log() {
  static log::Logger& instance = log::get_logger("zelto_norvak.workers.pageplot");
  return instance;
}

const std::string kSteeringPrefix = "custom-";
const std::string kCatchAllId = "module-additional";
const std::string kCatchAllTitle = "Additional Modules";
const std::string kDefaultSection = "Components";
const std::string kDefaultImportance = "medium";
const std::string kNoteLevel = "note";

const kit::Regex& catch_all_re() {
  static const kit::Regex re = kit::Regex::compile(_CATCH_ALL_RE);
  return re;
}

bool is_pinned_level(const std::string& level) {
  return std::find(_PINNED_LEVELS.begin(), _PINNED_LEVELS.end(), level) != _PINNED_LEVELS.end();
}

// A text member of a row; absent, null and non-text values read as "".
std::string text_of(const kit::Json& row, const char* key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// An empty string counts as absent, so a row that stores "" for a member gets the fallback just as
// a row without it does.
std::string or_default(std::string value, const std::string& fallback) { return value.empty() ? fallback : value; }

// Reads a list as leniently as text_of reads a text: a member that is no array gives an empty
// list, and items that are not strings are skipped one by one.
std::vector<std::string> list_of(const kit::Json& row, const char* key) {
  std::vector<std::string> out;
  if (!row.is_object()) return out;
  auto it = row.find(key);
  if (it == row.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string row_level(const kit::Json& row) { return or_default(text_of(row, "level"), "module"); }

// The search may match at index 0 only, so a long string is not scanned to its end.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string base_names(const std::vector<std::string>& paths, size_t limit) {
  std::vector<std::string> names;
  for (size_t i = 0; i < paths.size() && i < limit; ++i) names.push_back(base_name(paths[i]));
  return kit::join(names, " ");
}

// Passing through a set drops paths that are no longer live, removes duplicates and leaves the
// rest sorted, so the same files give the same list whatever order the row stored them in.
std::vector<std::string> live_sorted(const std::vector<std::string>& files, const std::set<std::string>& live) {
  std::set<std::string> out;
  for (const auto& f : files) {
    if (live.count(f)) out.insert(f);
  }
  return {out.begin(), out.end()};
}

// The overlap share as a whole percentage, exact halves to the even neighbour.
std::string percent(double share) { return std::to_string(static_cast<long long>(std::nearbyint(share * 100.0))); }

}  // namespace

// The extras are written last, so an extra whose key is "action", "page_id" or "reason" would
// replace that member.
kit::Json _amend(const std::string& action, const std::string& page_id, const std::string& reason,
                 const std::vector<std::pair<std::string, std::string>>& extras) {
  kit::Json out = kit::Json::object();
  out["action"] = action;
  out["page_id"] = page_id;
  out["reason"] = reason;
  for (const auto& [key, value] : extras) out[key] = value;
  return out;
}

// A later row with the same page_id replaces the earlier one, and a row without a text page_id
// lands under the empty key.
kit::Json existing_pages_by_id(const std::vector<kit::Json>& rows) {
  kit::Json out = kit::Json::object();
  for (const auto& row : rows) out[text_of(row, "page_id")] = row;
  return out;
}

// Rebuilds a plan from its stored row, for a page the fresh plan may not have. The order matters:
// the description counts the live files and the topic names the first eight of them, and both use
// the title, which itself falls back to the page id. Children and related pages are not filled in
// here.
PagePlan _plan_from_row(const kit::Json& row, const std::set<std::string>& live_paths) {
  PagePlan plan;
  plan.source_files = live_sorted(list_of(row, "source_files"), live_paths);
  plan.page_id = text_of(row, "page_id");
  plan.title = or_default(text_of(row, "title"), plan.page_id);
  plan.level = row_level(row);
  plan.importance = or_default(text_of(row, "importance"), kDefaultImportance);
  plan.description = or_default(text_of(row, "description"), "The " + plan.title + " page (" +
                                                                 std::to_string(plan.source_files.size()) + " files).");
  plan.topic = plan.title + " responsibilities key classes functions " + base_names(plan.source_files, 8);
  plan.parent_section = or_default(text_of(row, "parent_section"), kDefaultSection);
  plan.catch_all = catch_all_re().search(plan.page_id).has_value();
  return plan;
}

// Stored pages at a pinned level hold their files against the fresh plan; the fresh plan fills in
// what they leave uncovered. The steps feed one another through id sets and the covered paths, so
// their order is part of the result, and so is the order of the amendments. With args.replan the
// fresh plan is taken whole instead.
PinResult pin_plan(const std::vector<PagePlan>& fresh_plans, const kit::Json& existing,
                   const std::set<std::string>& live_paths, const PinArgs& args) {
  PinResult result;
  auto& amendments = result.amendments;

  // Stored rows in map order.
  std::vector<std::pair<std::string, const kit::Json*>> stored;
  std::unordered_set<std::string> stored_ids;
  if (existing.is_object()) {
    for (auto it = existing.begin(); it != existing.end(); ++it) {
      stored.emplace_back(it.key(), &it.value());
      stored_ids.insert(it.key());
    }
  }

  // 1. Stored families.
  std::vector<std::pair<std::string, std::vector<std::string>>> stored_families;
  std::unordered_map<std::string, size_t> family_index;
  // A stored page is a family parent when it has a pinned level and at least one of its
  // related_pages is itself a stored row. Ids that no longer resolve are dropped, and a page left
  // with none is treated as an ordinary page.
  for (const auto& [pid, row] : stored) {
    if (!is_pinned_level(row_level(*row)) || starts_with(pid, kSteeringPrefix)) continue;
    std::vector<std::string> kids;
    for (const auto& id : list_of(*row, "related_pages")) {
      if (stored_ids.count(id)) kids.push_back(id);
    }
    if (kids.empty()) continue;
    if (auto found = family_index.find(pid); found != family_index.end()) {
      stored_families[found->second].second = std::move(kids);
    } else {
      family_index[pid] = stored_families.size();
      stored_families.emplace_back(pid, std::move(kids));
    }
  }

  // 2. Fresh families.
  std::unordered_set<std::string> family_ids;
  // Stored parents that the fresh plan still has, but without children.
  std::unordered_set<std::string> collapsed;
  // Stored children to retire, each with the reason that pinnable will log.
  std::unordered_map<std::string, std::string> superseded_kids;
  for (const auto& plan : fresh_plans) {
    if (!is_pinned_level(plan.level)) continue;
    auto family = family_index.find(plan.page_id);
    if (!plan.children.empty()) {
      // Parent and children both go into family_ids, which keeps them out of pinning and sends
      // them through step 4 unchanged.
      family_ids.insert(plan.page_id);
      family_ids.insert(plan.children.begin(), plan.children.end());
      if (family != family_index.end()) {
        // Stored children that the new split does not name are superseded. With stored children
        // a-1, a-2 and a-3 and fresh children a-1 and a-2, only a-3 is marked.
        for (const auto& kid : stored_families[family->second].second) {
          if (std::find(plan.children.begin(), plan.children.end(), kid) == plan.children.end()) {
            superseded_kids[kid] = "module re-chunked; superseded child";
          }
        }
      }
    } else if (family != family_index.end()) {
      collapsed.insert(plan.page_id);
      for (const auto& kid : stored_families[family->second].second) {
        superseded_kids[kid] = "module no longer oversized; decomposition collapsed";
      }
    }
  }

  // 3. Pinned stored pages.
  auto pinnable = [&](const std::string& pid, const kit::Json& row) {
    // This predicate also appends retire amendments, so it must run exactly once per stored row; a
    // second call would log the same retirement twice. The order of the checks decides which
    // reason is logged.
    if (!is_pinned_level(row_level(row))) return false;
    if (auto kid = superseded_kids.find(pid); kid != superseded_kids.end()) {
      amendments.push_back(_amend("retire", pid, kid->second));
      return false;
    }
    if (family_ids.count(pid)) return false;
    if (starts_with(pid, kSteeringPrefix)) return false;
    // Must come before the family_index test, since a collapsed parent is in that map too and
    // would be turned away there. It is accepted even with no source files of its own: step 8
    // takes its content from the fresh plan.
    if (collapsed.count(pid)) return true;
    // The parent of a stored family is not pinned as a page of its own; step 9 decides on it by
    // its surviving children.
    if (family_index.count(pid)) return false;
    if (list_of(row, "source_files").empty()) {
      amendments.push_back(_amend("retire", pid, "decomposition changed; empty parent"));
      return false;
    }
    return true;
  };
  std::vector<std::pair<std::string, const kit::Json*>> pinned_existing;
  for (const auto& [pid, row] : stored) {
    if (pinnable(pid, *row)) pinned_existing.emplace_back(pid, row);
  }

  // 4. Split the fresh plan.
  std::vector<const PagePlan*> fresh_modules;
  std::vector<const PagePlan*> passthrough;
  std::unordered_set<std::string> fresh_ids;
  std::unordered_set<std::string> fresh_module_ids;
  for (const auto& plan : fresh_plans) {
    fresh_ids.insert(plan.page_id);
    if (is_pinned_level(plan.level) && !family_ids.count(plan.page_id) && !starts_with(plan.page_id, kSteeringPrefix)) {
      fresh_modules.push_back(&plan);
      fresh_module_ids.insert(plan.page_id);
    } else {
      // Pages of other levels, families the fresh plan splits and steering pages are taken from
      // the fresh plan as they are.
      passthrough.push_back(&plan);
    }
  }

  // 5. Pass-through amendments.
  for (const auto& [pid, row] : stored) {
    // Steering pages follow the fresh plan alone: a stored one that it lacks is retired, whatever
    // files it covers.
    if (starts_with(pid, kSteeringPrefix) && !fresh_ids.count(pid)) {
      amendments.push_back(_amend("retire", pid, "removed from steering"));
    }
  }
  for (const auto* plan : passthrough) {
    if (!stored_ids.count(plan->page_id)) {
      amendments.push_back(_amend("add", plan->page_id, "new " + plan->level + " page", {{"level", plan->level}}));
    }
  }
  for (const auto& [pid, row] : stored) {
    const std::string level = row_level(*row);
    // A stored note page missing from the fresh plan gets no amendment, unlike the other levels
    // that are not pinned.
    if (!is_pinned_level(level) && level != kNoteLevel && !fresh_ids.count(pid)) {
      amendments.push_back(_amend("retire", pid, level + " page no longer planned", {{"level", level}}));
    }
  }

  // 6. Early return, 7. replan mapping.
  if (args.replan || pinned_existing.empty()) {
    if (args.replan) {
      for (const auto& [pid, row] : pinned_existing) {
        const auto old_files = live_sorted(list_of(*row, "source_files"), live_paths);
        if (old_files.empty()) {
          amendments.push_back(_amend("retire", pid, "sources gone (replan)"));
          continue;
        }
        const PagePlan* best = nullptr;
        double best_share = 0.0;
        for (const auto* plan : fresh_modules) {
          const std::set<std::string> files(plan->source_files.begin(), plan->source_files.end());
          size_t common = 0;
          for (const auto& f : old_files) common += files.count(f);
          // The share is measured against the old page's live files, not the size of the new page:
          // 3 of 4 old files found in a plan of 50 gives 0.75. The division cannot be by zero, as
          // a page without live files was retired above.
          const double share = static_cast<double>(common) / static_cast<double>(old_files.size());
          // The strict comparison keeps the earlier plan on a tie and leaves best null when no
          // file is shared.
          if (share > best_share) {
            best_share = share;
            best = plan;
          }
        }
        if (best != nullptr && best_share >= _REMAP_OVERLAP) {
          // The page keeps its id, so there is nothing to remap or to log.
          if (best->page_id == pid) continue;
          // Each new page takes prose from one old page, the first in stored order to claim it.
          // Later claimants are retired as merged, even with a larger share.
          auto taken = result.remap.find(best->page_id);
          if (taken == result.remap.end()) {
            result.remap[best->page_id] = pid;
            amendments.push_back(
                _amend("remap", best->page_id,
                       "replan: carries prose from '" + pid + "' (" + percent(best_share) + "% source overlap)",
                       {{"from_page", pid}}));
          } else {
            amendments.push_back(
                _amend("retire", pid,
                       "replan: merged into '" + best->page_id + "' (prose carried from '" + taken->second + "')"));
          }
        } else if (!fresh_module_ids.count(pid)) {
          // An old page with too little overlap is retired only if its id is gone too; otherwise
          // the fresh page of the same id takes its place.
          amendments.push_back(_amend("retire", pid, "replan: no successor page"));
        }
      }
    }
    result.plans = fresh_plans;
    return result;
  }

  // 8. Kept pages.
  auto& plans = result.plans;
  // Paths that already have a page. What is live and not in here by step 11 counts as new.
  std::set<std::string> covered;
  std::unordered_set<std::string> kept_ids;
  for (const auto* plan : passthrough) {
    plans.push_back(*plan);
    covered.insert(plan->source_files.begin(), plan->source_files.end());
  }
  std::unordered_map<std::string, const PagePlan*> fresh_by_id;
  for (const auto* plan : fresh_modules) {
    // A fresh catch-all never replaces a stored page by id, since step 12 builds that page from
    // the files left over.
    if (!plan->catch_all) fresh_by_id[plan->page_id] = plan;
  }
  const kit::Json* catch_all_row = nullptr;
  for (const auto& [pid, row] : pinned_existing) {
    PagePlan rebuilt = _plan_from_row(*row, live_paths);
    if (rebuilt.catch_all) {
      catch_all_row = row;
      continue;
    }
    auto fresh = fresh_by_id.find(pid);
    // Losing all live files retires a page only when the fresh plan has no module page of that id.
    if (rebuilt.source_files.empty() && fresh == fresh_by_id.end()) {
      amendments.push_back(_amend("retire", pid, "all source files gone"));
      continue;
    }
    // A fresh plan of the same id wins whole, files included; the stored row is rebuilt only when
    // there is none. The covered paths are then read from plans.back(), because rebuilt may have
    // been moved from.
    plans.push_back(fresh != fresh_by_id.end() ? *fresh->second : std::move(rebuilt));
    kept_ids.insert(pid);
    covered.insert(plans.back().source_files.begin(), plans.back().source_files.end());
  }

  // 9. Stored families whose parent the fresh plan lacks.
  for (const auto& [parent, kids] : stored_families) {
    if (family_ids.count(parent) || collapsed.count(parent)) continue;
    std::vector<std::string> surviving;
    for (const auto& kid : kids) {
      // Only children kept by step 8 count, so this step has to run after it.
      if (kept_ids.count(kid)) surviving.push_back(kid);
    }
    if (surviving.empty()) {
      amendments.push_back(_amend("retire", parent, "all decomposed children retired"));
      continue;
    }
    const kit::Json& row = existing.at(parent);
    PagePlan rebuilt;
    rebuilt.page_id = parent;
    rebuilt.title = or_default(text_of(row, "title"), parent);
    rebuilt.level = row_level(row);
    rebuilt.importance = or_default(text_of(row, "importance"), kDefaultImportance);
    rebuilt.description = or_default(text_of(row, "description"), "The " + rebuilt.title + " page.");
    rebuilt.topic = rebuilt.title + " responsibilities key classes functions";
    rebuilt.parent_section = or_default(text_of(row, "parent_section"), kDefaultSection);
    rebuilt.children = surviving;
    // Step 1 recognises a family by the related_pages of its row, so the children are listed here
    // as well. The parent gets no source files of its own; its children hold them.
    rebuilt.related_pages = surviving;
    plans.push_back(std::move(rebuilt));
    kept_ids.insert(parent);
  }

  // 10. Catch-all files so far.
  std::set<std::string> catch_all_files;
  // Live files of the stored catch-all stay in it and count as covered, so they do not come up as
  // new and cannot found a page in step 11.
  if (catch_all_row != nullptr) {
    for (const auto& f : live_sorted(list_of(*catch_all_row, "source_files"), live_paths)) {
      catch_all_files.insert(f);
      covered.insert(f);
    }
  }

  // 11. New pages.
  std::set<std::string> new_paths;
  // set_difference needs both ranges sorted by the same order, which the two std::set objects
  // give.
  std::set_difference(live_paths.begin(), live_paths.end(), covered.begin(), covered.end(),
                      std::inserter(new_paths, new_paths.end()));
  if (!new_paths.empty()) {
    for (const auto* plan : fresh_modules) {
      std::set<std::string> own;
      for (const auto& f : plan->source_files) {
        if (new_paths.count(f)) own.insert(f);
      }
      if (own.empty()) continue;
      const std::vector<std::string> own_new(own.begin(), own.end());
      // New files found a page only in sufficient number; a smaller group, or one from a fresh
      // catch-all, goes to the catch-all page.
      if (own_new.size() >= _MIN_NEW_PAGE_FILES && !plan->catch_all) {
        if (kept_ids.count(plan->page_id)) {
          for (auto& kept : plans) {
            if (kept.page_id != plan->page_id) continue;
            std::set<std::string> merged(kept.source_files.begin(), kept.source_files.end());
            merged.insert(own_new.begin(), own_new.end());
            kept.source_files.assign(merged.begin(), merged.end());
            break;
          }
          amendments.push_back(
              _amend("extend", plan->page_id, std::to_string(own_new.size()) + " new source file(s) absorbed"));
        } else {
          PagePlan added = *plan;
          // The page gets only the files no other page covers. If a fresh plan lists 9 files and 4
          // are covered, the new page holds 5, provided that reaches _MIN_NEW_PAGE_FILES.
          added.source_files = own_new;
          plans.push_back(std::move(added));
          kept_ids.insert(plan->page_id);
          amendments.push_back(
              _amend("add", plan->page_id, "new subsystem (" + std::to_string(own_new.size()) + " files)"));
        }
      } else {
        catch_all_files.insert(own_new.begin(), own_new.end());
      }
      // Removed once placed, so a later plan listing the same file cannot claim it again.
      for (const auto& f : own_new) new_paths.erase(f);
    }
    // Live files that no fresh module page lists end here, so a file is not left without a page
    // for want of a plan.
    catch_all_files.insert(new_paths.begin(), new_paths.end());
  }

  // 12. The catch-all page.
  if (!catch_all_files.empty()) {
    const std::vector<std::string> files(catch_all_files.begin(), catch_all_files.end());
    PagePlan page;
    // The stored id and title are kept, so the page stays the same one from build to build; the
    // defaults serve only when there was none.
    page.page_id = catch_all_row != nullptr ? text_of(*catch_all_row, "page_id") : kCatchAllId;
    page.title =
        catch_all_row != nullptr ? or_default(text_of(*catch_all_row, "title"), kCatchAllTitle) : kCatchAllTitle;
    page.level = "module";
    page.importance = "low";
    page.description = "Remaining modules and files (" + std::to_string(files.size()) + " files).";
    page.topic = "additional modules utilities helpers " + base_names(files, 12);
    page.source_files = files;
    page.parent_section = kDefaultSection;
    page.catch_all = true;
    plans.push_back(std::move(page));
  } else if (catch_all_row != nullptr) {
    amendments.push_back(_amend("retire", text_of(*catch_all_row, "page_id"), "catch-all has no remaining files"));
  }
  return result;
}

// ---- plan audit log ---------------------------------------------------------------------

namespace {

// Big enough for 2000 lines of any real build; a larger log is left alone
// (and the failure logged) rather than read whole.
constexpr size_t kPlanLogReadCap = size_t{64} << 20;

void append_line(const std::filesystem::path& base, const std::filesystem::path& rel, const std::string& line) {
  const std::filesystem::path path = base / rel;
  // No-follow, at the log's name and on the way to it: a link planted there
  // must not redirect the append. Non-blocking so that a FIFO there cannot
  // stall the build; it is refused below as not a regular file.
  kit::Fd fd = kit::open_beneath(base, rel, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK);
  // The check is made on the open descriptor, not the path, so it speaks of the very file that is
  // written to.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw OsError(errno, path.string());
  if (!S_ISREG(st.st_mode)) throw kit::NotRegularFileError("Not a regular file: " + path.string());
  if (const int err = kit::write_all(fd.get(), line); err != 0) throw OsError(err, path.string());
  // Closed by hand because an error may show up only at close, and the destructor could not report
  // it to the caller.
  if (const int err = fd.close(); err != 0) throw OsError(err, path.string());
}

// Lines of the log, each with its line feed (a last line without one kept).
std::vector<std::string_view> log_lines(std::string_view text) {
  // The views point into the text passed in, which must outlive them. "a\nb" gives "a\n" and "b",
  // an empty text gives no lines, and no view is ever empty.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// A kept line must still read as one JSON object; a damaged line (not UTF-8,
// not JSON) is dropped from the trimmed log with a warning instead of failing
// every later build.
bool usable_line(std::string_view line) {
  if (!kit::is_valid_utf8(line)) return false;
  try {
    return kit::json_loads(line).is_object();
  } catch (const kit::JsonError&) {
    return false;
  }
}

}  // namespace

// Appends one line per call that has amendments, then trims the log if it has grown too long.
// System errors while writing and a log over the read cap are logged and not raised, whereas a
// wiki folder outside the base or an entry that cannot be serialised raises before the log is
// touched.
void append_plan_log(const std::filesystem::path& wiki_dir, const std::vector<kit::Json>& amendments,
                     const PlanLogArgs& args) {
  if (amendments.empty()) return;
  kit::Json entry = kit::Json::object();
  entry["at"] = kit::isoformat(std::floor(kit::unix_now()), /*utc=*/false, /*with_offset=*/false);
  entry["replan"] = args.replan;
  entry["amendments"] = kit::Json::array();
  for (const auto& amendment : amendments) entry["amendments"].push_back(amendment);
  // Amendments name pages and files; a name can hold a secret.
  redact_secrets_in(entry);
  // Serialised before the file is touched: an unwritable member raises here.
  const std::string line = kit::json_dumps(entry, {.ensure_ascii = false}) + "\n";

  const auto path = wiki_dir / std::string(_PLAN_LOG_NAME);
  const std::filesystem::path base = args.beneath ? *args.beneath : wiki_dir;
  const std::filesystem::path rel =
      args.beneath ? path.lexically_relative(*args.beneath) : std::filesystem::path(_PLAN_LOG_NAME);
  // lexically_relative gives an empty path when there is no relative form and a leading ".." when
  // the folder lies elsewhere: /a/wiki/log seen from /a/b is ../wiki/log. Either would lead out of
  // the base.
  if (rel.empty() || *rel.begin() == "..") throw std::invalid_argument("the wiki folder is not below " + base.string());
  try {
    append_line(base, rel, line);
    // Read back after the append, so the new entry counts towards the limit and is among the lines
    // a trim looks at.
    const std::string text = kit::read_file_beneath(base, rel, kPlanLogReadCap);
    const auto lines = log_lines(text);
    if (lines.size() <= _PLAN_LOG_MAX_LINES) return;
    std::string kept;
    size_t dropped = 0;
    // Starts at the newest _PLAN_LOG_KEEP_LINES lines. The subtraction is unsigned, so that
    // constant must not exceed the line count, which here is above _PLAN_LOG_MAX_LINES. Damaged
    // lines are left out of the kept ones, not made up for with older lines.
    for (size_t i = lines.size() - _PLAN_LOG_KEEP_LINES; i < lines.size(); ++i) {
      if (!usable_line(lines[i])) {
        ++dropped;
        continue;
      }
      kept.append(lines[i]);
      // A last line without its line feed gets one, or the next append would run on in the same
      // line.
      if (kept.back() != '\n') kept += '\n';
    }
    if (dropped > 0) {
      workers_pageplot_log().warning("wiki plan log: dropped " + std::to_string(dropped) +
                       " damaged line(s) (not UTF-8 or not a JSON object) while trimming " + path.string());
    }
    // The trim replaces the log whole, so a crash mid-trim leaves either the
    // old log or the trimmed one, never a torn file.
    kit::atomic_write_beneath(base, rel, kept);
  } catch (const std::system_error&) {
    workers_pageplot_log().log(log::WARNING, "could not append wiki plan log", log::current_exception_text());
  } catch (const kit::FileTooLargeError&) {
    workers_pageplot_log().log(log::WARNING, "could not append wiki plan log", log::current_exception_text());
  }
}

// Returns a message when the amendments show much change for the size of the plan, otherwise
// nothing. Each amendment must have a text "action", as those from _amend do; one without raises.
std::optional<std::string> drift_signal(const std::vector<kit::Json>& amendments, long long plan_size) {
  long long structural = 0;
  for (const auto& amendment : amendments) {
    const std::string action = amendment.at("action").get<std::string>();
    // An "extend" leaves the set of pages as it was, so it does not count as structural.
    if (action != "add" && action != "retire" && action != "remap") continue;
    // Amendments for pinned pages are logged without a level and are judged as "module" here;
    // those for other levels carry theirs and are left out.
    if (is_pinned_level(or_default(text_of(amendment, "level"), "module"))) ++structural;
  }
  if (plan_size == 0) return std::nullopt;
  // A third of the plan, rounded down, but at least 3: a plan of 30 pages signals from 10
  // structural amendments on, and one of 7 from 3, since 7 / 3 gives 2.
  const long long threshold = std::max<long long>(3, plan_size / 3);
  if (structural < threshold) return std::nullopt;
  return std::to_string(structural) + " structural amendments against a " + std::to_string(plan_size) +
         "-page plan — the pinned structure is churning; consider a full replan "
         "(wiki(action=\"generate\", replan=true) or /norvak-wiki --replan).";
}

}  // namespace zn
