// The agent-session side of the wiki: preparing the pinned plan for one
// agent action, making a replan or a plan skeleton the stored plan of
// record, the plan report and the context pack of one page.

#include <algorithm>
#include <functional>

#include "kit/beneath.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/repository.hpp"
#include "workers/pageplot.hpp"
#include "workers/wikiwright/detail.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace fs = std::filesystem;

namespace zn {

using wiki_detail::error_map;
using wiki_detail::logger;
using wiki_detail::text_of;
using wiki_detail::texts_of;

namespace {

// Both entry points, plan_report and page_context, start from _agent_prepare, which plans the
// pages, pins them against the stored rows and works out which are stale. plan_report then writes
// under the write lock. A plain plan adds skeleton rows and prunes retired pages, while a replan
// first moves the store to the new page ids and prepares a second time against the result.
// page_context goes on to gather the grounding and prior text of a single page. They share
// existing_, the stored rows keyed by page id, which has to be reloaded before skeletons are
// written because _agent_prepare can add unsaved entries to it.
WikiPageMap page_map(std::vector<kit::Json> rows) {
  WikiPageMap map = kit::Json::object();
  for (kit::Json& row : rows) {
    const std::string id = text_of(row, "page_id");
    map[id] = std::move(row);
  }
  return map;
}

// An empty text takes the fallback too, so a stored importance of "" is carried over as "medium".
std::string text_or(const kit::Json& record, const char* key, const std::string& fallback) {
  std::string value = text_of(record, key);
  return value.empty() ? fallback : value;
}

bool is_pinned_level(const std::string& level) {
  return std::find(_PINNED_LEVELS.begin(), _PINNED_LEVELS.end(), level) != _PINNED_LEVELS.end();
}

}  // namespace

void WikiGenerator::_backfill_source_files(PagePlan& plan, const std::vector<std::string>& files) {
  // A decomposed parent's empty list is the family marker, never a gap.
  if (plan.source_files.empty() && plan.children.empty()) plan.source_files = files;
}

// On return existing_ holds the stored rows plus in-memory copies for remapped successors, so it
// can name pages that have no row yet.
WikiGenerator::AgentPlan WikiGenerator::_agent_prepare(bool replan) {
  force_full_ = false;
  agent_mode_ = true;
  _begin_agent_planning_pass();
  budget_scale_ = _size_scale();
  // Both flags are false where the build driver passes use_llm and force. Only the context is kept
  // from the returned tuple; the token counts are dropped.
  if (wiki_config_.business_context.value())
    business_context_ = std::get<0>(_load_or_build_business_context(false, false));
  page_digests_ = _load_digests();

  std::vector<PagePlan> plans = _plan_pages();
  existing_ = page_map(repository_.get_wiki_pages(branch_));
  std::set<std::string> live;
  for (const std::string& path : _planner_paths()) live.insert(_norm(path));
  PinResult pinned = pin_plan(plans, existing_, live, {.replan = replan});
  _reconcile_digests(pinned.plans, existing_, false);

  AgentPlan out;
  out.stale = _select_stale(pinned.plans, existing_, {}, false);
  // A successor counts as stale whatever _select_stale decided, since its text was written for
  // another page id.
  for (const auto& [successor, predecessor] : pinned.remap) out.stale.insert(successor);
  for (const auto& [successor, predecessor] : pinned.remap) {
    // A successor with a row of its own keeps it, and a predecessor without a row has nothing to
    // hand on.
    if (existing_.contains(successor) || !existing_.contains(predecessor)) continue;
    kit::Json copy = existing_[predecessor];
    // The predecessor's hashes would vouch for sources the successor was never built from.
    copy["source_hashes"] = kit::Json::object();
    existing_[successor] = std::move(copy);
  }
  out.plans = std::move(pinned.plans);
  out.amendments = std::move(pinned.amendments);
  out.remap.assign(pinned.remap.begin(), pinned.remap.end());
  return out;
}

// Rows are copied and deleted in one transaction and page files are touched only after its commit,
// so a throw during the row work leaves the files as they were. The caller holds the write lock.
void WikiGenerator::_apply_replan_to_store(const WikiRemap& remap, const std::set<std::string>& plan_ids) {
  // This snapshot predates the writes below, so the pruning loop walks only rows that existed on
  // entry, not the successors added here.
  const WikiPageMap stored = page_map(repository_.get_wiki_pages(branch_));
  const std::set<std::string> indexed = _indexed_paths();
  std::vector<std::pair<std::string, std::string>> copies;
  std::vector<std::string> deletions;
  {
    Transaction tx = repository_.db().transaction();
    for (const auto& [successor, predecessor] : remap) {
      auto old = stored.find(predecessor);
      if (old == stored.end() || stored.contains(successor)) continue;
      WikiPageFields fields;
      fields.description = text_of(*old, "description");
      fields.importance = text_or(*old, "importance", "medium");
      fields.level = text_or(*old, "level", "module");
      if (auto it = old->find("parent_section"); it != old->end() && it->is_string())
        fields.parent_section = it->get<std::string>();
      // Has to match the file name the text is copied to after the commit.
      fields.rel_path = "pages/" + successor + ".md";
      fields.source_files = texts_of(*old, "source_files");
      fields.source_hashes = kit::Json::object();
      fields.symbols = texts_of(*old, "symbols");
      fields.related_pages = texts_of(*old, "related_pages");
      auto citations = old->find("citations");
      fields.citations = citations != old->end() && citations->is_array() ? *citations : kit::Json::array();
      // The page text is copied unchanged, so its content hash can go with it; the empty source
      // hashes and the stale status mark the page for rebuilding.
      fields.content_hash = text_of(*old, "content_hash");
      fields.model = text_or(*old, "model", "agent-session");
      fields.status = "stale";
      fields.summary = text_of(*old, "summary");
      auto cache = old->find("build_cache");
      // A missing cache, or one that is not an object, is stored as an empty object.
      const kit::Json cache_value = cache != old->end() && cache->is_object() ? *cache : kit::Json::object();
      fields.build_cache = kit::json_dumps(cache_value, {.ensure_ascii = false});
      repository_.upsert_wiki_page(branch_, successor, text_or(*old, "title", successor), fields);
      copies.emplace_back(predecessor, successor);
    }
    for (auto it = stored.begin(); it != stored.end(); ++it) {
      const std::string& page_id = it.key();
      // Notes are kept although no plan lists them.
      if (wiki_detail::level_of(it.value()) == "note" || plan_ids.count(page_id)) continue;
      // Tested inside the loop, so the warning appears only when some page would otherwise be
      // considered for pruning. The break skips all deletions but still reaches the commit, which
      // keeps the successor copies.
      if (indexed.empty()) {
        logger().warning(
            "wiki replan pruned nothing: the index is empty, so the plan is not authoritative (index the repo "
            "first)");
        break;
      }
      if (_retired_only_because_the_index_is_behind(page_id, it.value(), indexed, stored)) continue;
      repository_.delete_wiki_page(branch_, page_id);
      deletions.push_back(page_id);
    }
    tx.commit();
  }
  // Every copy before any deletion: a predecessor deleted in this call still
  // hands its page file to its successor.
  for (const auto& [predecessor, successor] : copies) {
    const fs::path source = pages_dir_ / (predecessor + ".md");
    // Anything but a regular file is skipped, a missing one included; the successor then has its
    // row but no page file yet.
    if (kit::entry_kind_beneath(repo_root_, _below_root(source)) != kit::EntryKind::kRegular) continue;
    std::optional<std::string> text = _read_wiki_text(source);
    if (text) _write_wiki_file(pages_dir_ / (successor + ".md"), *text);
  }
  for (const std::string& page_id : deletions) {
    // The rows are already gone, so a file that cannot be removed must not end the call or keep
    // the remaining files from being tried.
    try {
      _remove_wiki_file(pages_dir_ / (page_id + ".md"));
    } catch (const std::exception&) {
    }
  }
}

// Adds rows only for planned pages absent from existing_, so a stored page's content is never
// overwritten by a skeleton. Returns the number of rows written.
int WikiGenerator::_persist_plan_skeleton(const std::vector<PagePlan>& plans) {
  int count = 0;
  Transaction tx = repository_.db().transaction();
  for (const PagePlan& plan : plans) {
    if (!is_pinned_level(plan.level)) continue;
    // Searching at position 0 only makes this a prefix test: "custom-intro" is skipped,
    // "my-custom-page" is not.
    if (plan.page_id.rfind("custom-", 0) == 0) continue;
    if (plan.source_files.empty() && plan.children.empty()) continue;
    if (existing_.contains(plan.page_id)) continue;
    WikiPageFields fields;
    fields.description = plan.description;
    fields.importance = plan.importance.empty() ? "medium" : plan.importance;
    fields.level = plan.level;
    fields.parent_section = plan.parent_section;
    fields.rel_path = "pages/" + plan.page_id + ".md";
    fields.source_files = plan.stored_source_files();
    fields.source_hashes = kit::Json::object();
    // A decomposed parent records its children here in place of its related pages.
    fields.related_pages = plan.children.empty() ? plan.related_pages : plan.children;
    fields.status = "stale";
    repository_.upsert_wiki_page(branch_, plan.page_id, plan.title, fields);
    ++count;
  }
  tx.commit();
  return count;
}

kit::Json WikiGenerator::plan_report(bool replan) {
  // Checked before any planning, so an empty index leaves the store untouched.
  if (_production_paths().empty()) {
    return error_map(
        "the index has no production source files — index the repo first (`zelto-norvak rebuild`, or "
        "status(action=\"reindex\"), then plan");
  }
  AgentPlan prepared = _agent_prepare(replan);
  // A copy, because a replan appends the second pass's amendments to it.
  std::vector<kit::Json> amendments = prepared.amendments;

  auto locked = [&](const std::function<void()>& body) { return _under_write_lock(body); };
  auto reload_existing = [&] { existing_ = page_map(repository_.get_wiki_pages(branch_)); };
  auto ids_of = [](const std::vector<PagePlan>& plans) {
    std::set<std::string> ids;
    for (const PagePlan& plan : plans) ids.insert(plan.page_id);
    return ids;
  };

  // Page statuses read the snapshot taken under the lock, before this
  // call's skeleton rows are written.
  WikiPageMap snapshot;
  if (!replan) {
    if (auto busy = locked([&] {
          // The preparation ran before the lock was held, so its rows may be out of date and may
          // include unsaved successor copies, which would make the skeleton step skip those pages.
          reload_existing();
          snapshot = existing_;
          _persist_plan_skeleton(prepared.plans);
          _prune_retired_pages(existing_, ids_of(prepared.plans));
        })) {
      return *busy;
    }
  } else {
    // One holding for the whole replan: no other writer may slip in between
    // the replanned store and the skeleton of the plan pinned against it.
    if (auto busy = locked([&] {
          _apply_replan_to_store(prepared.remap, ids_of(prepared.plans));
          // Pins against the store as just rewritten. Its plans and stale set replace the first
          // ones, while the amendments of both passes are reported.
          AgentPlan again = _agent_prepare(false);
          for (const kit::Json& amendment : again.amendments) {
            // Compared by value: first-pass amendments [a, b] and second-pass [b, c] give [a, b,
            // c].
            if (std::find(amendments.begin(), amendments.end(), amendment) == amendments.end())
              amendments.push_back(amendment);
          }
          prepared.plans = std::move(again.plans);
          prepared.stale = std::move(again.stale);
          reload_existing();
          snapshot = existing_;
          _persist_plan_skeleton(prepared.plans);
        })) {
      return *busy;
    }
  }

  // These pointers refer into prepared.plans, which must not be changed or moved while the order
  // is in use.
  std::vector<const PagePlan*> order;
  for (const PagePlan& plan : prepared.plans) {
    if (prepared.stale.count(plan.page_id)) order.push_back(&plan);
  }
  // Puts synthesis pages last and keeps plan order within each group: stale pages S1, D1, S2, D2,
  // with S for synthesis, become D1, D2, S1, S2.
  std::stable_sort(order.begin(), order.end(), [](const PagePlan* a, const PagePlan* b) {
    return !_is_synthesis_page(*a) && _is_synthesis_page(*b);
  });

  kit::Json pages = kit::Json::array();
  for (const PagePlan& plan : prepared.plans) {
    kit::Json entry = kit::Json::object();
    entry["page_id"] = plan.page_id;
    entry["title"] = plan.title;
    entry["level"] = plan.level;
    entry["parent_section"] = plan.parent_section ? kit::Json(*plan.parent_section) : kit::Json();
    entry["source_files"] = plan.source_files;
    // A missing row is tested first, so a page that is both unstored and stale reports "new".
    entry["status"] = !snapshot.contains(plan.page_id)          ? "new"
                      : prepared.stale.count(plan.page_id) != 0 ? "stale"
                                                                : "fresh";
    pages.push_back(std::move(entry));
  }
  kit::Json build_order = kit::Json::array();
  for (const PagePlan* plan : order) build_order.push_back(plan->page_id);

  kit::Json report = kit::Json::object();
  report["pages"] = std::move(pages);
  report["build_order"] = std::move(build_order);
  report["amendments"] = amendments;
  std::optional<std::string> drift = drift_signal(amendments, static_cast<long long>(prepared.plans.size()));
  report["drift"] = drift ? kit::Json(*drift) : kit::Json();
  report["min_citations_per_page"] = wiki_config_.min_citations_per_page.value();
  report["max_pages_per_build"] = wiki_config_.max_pages_per_build.value();
  return report;
}

// Plans afresh on each call, so an id from an earlier report can be refused if the plan has since
// changed.
kit::Json WikiGenerator::page_context(const std::string& page_id) {
  AgentPlan prepared = _agent_prepare();
  auto found = std::find_if(prepared.plans.begin(), prepared.plans.end(),
                            [&](const PagePlan& plan) { return plan.page_id == page_id; });
  if (found == prepared.plans.end()) return error_map("page '" + page_id + "' is not in the current plan");
  const PagePlan& plan = *found;
  Grounding grounding = _gather_context(plan);
  // The agent's id names a file only once it is known to be a planned page.
  std::optional<std::string> prior;
  const fs::path page_file = pages_dir_ / (page_id + ".md");
  if (kit::entry_kind_beneath(repo_root_, _below_root(page_file)) == kit::EntryKind::kRegular)
    prior = _read_wiki_text(page_file);

  kit::Json out = kit::Json::object();
  out["page_id"] = plan.page_id;
  out["title"] = plan.title;
  out["level"] = plan.level;
  out["parent_section"] = plan.parent_section ? kit::Json(*plan.parent_section) : kit::Json();
  out["stale"] = prepared.stale.count(plan.page_id) != 0;
  // A page planned without files, such as a decomposed parent, shows the files its grounding was
  // gathered from.
  out["source_files"] = plan.source_files.empty() ? grounding.files : plan.source_files;
  out["symbols"] = grounding.symbols;
  out["grounding"] = grounding.text;
  out["citation_seeds"] = grounding.seeds;
  // Null when the page has no readable regular file yet.
  out["prior_markdown"] = prior ? kit::Json(*prior) : kit::Json();
  out["min_citations"] = wiki_config_.min_citations_per_page.value();
  return out;
}

}  // namespace zn
