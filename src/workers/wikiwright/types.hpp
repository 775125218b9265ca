// The shared vocabulary of the wiki engine: a planned page, the outcome of a
// build, the error a busy write lock raises, and the rule that splits pages
// into detail pages and synthesis pages. Planning, the plan of record,
// grounding, synthesis, diagrams and lint all include this header and nothing
// of each other, so the engine's parts never include one another in a circle.
//
// Plain records: no validation, no locking; whoever owns a record changes it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/json.hpp"

namespace zn {

// A planned wiki page before synthesis. Plans are identified by `page_id`.
struct PagePlan {
  std::string page_id;
  std::string title;
  std::string level;  // "project", "guide", "api", ..., "module", "note"
  std::string importance;
  std::string description;
  std::string topic;
  std::vector<std::string> source_files;
  std::vector<std::string> symbols;
  std::optional<std::string> parent_section;
  std::vector<std::string> related_pages;
  std::vector<std::string> children;
  bool catch_all = false;
  std::optional<std::string> component;

  // The file list the page's stored row records: a decomposed parent owns no
  // files (its children do), which is how a stored page family is recognised
  // later; every page-row write takes its list from here.
  const std::vector<std::string>& stored_source_files() const {
    static const std::vector<std::string> none;
    return children.empty() ? source_files : none;
  }

  bool operator==(const PagePlan&) const = default;
};

// Outcome of a wiki build.
struct WikiBuildResult {
  long long pages_built = 0;
  long long pages_skipped = 0;
  long long pages_unchanged = 0;
  long long pages_failed = 0;
  long long pages_pruned = 0;
  long long pages_corrected = 0;
  long long files_covered = 0;
  long long tokens_in = 0;
  long long tokens_out = 0;
  double duration_s = 0.0;
  std::string git_commit;
  bool used_llm = false;
  std::vector<std::string> errors;
  kit::Json lint = kit::Json::object();
  std::vector<kit::Json> amendments;
  // Why the build stopped before its last page (a model service that kept
  // failing, a cancellation); the pages it never started count as skipped.
  std::optional<std::string> stopped;
  // Set when the build kept a page set planned under other settings that
  // shape it: what differs and how to apply them.
  std::optional<std::string> plan_note;

  // "built" when nothing failed; "failed" when pages failed (or the build
  // stopped) and none was built, unchanged or corrected; "partial" otherwise.
  std::string outcome() const {
    if (pages_failed == 0 && !stopped) return "built";
    return pages_built == 0 && pages_unchanged == 0 && pages_corrected == 0 ? "failed" : "partial";
  }

  // One entry per field, in declaration order; containers are copies.
  kit::Json to_dict() const {
    kit::Json out = kit::Json::object();
    out["pages_built"] = pages_built;
    out["pages_skipped"] = pages_skipped;
    out["pages_unchanged"] = pages_unchanged;
    out["pages_failed"] = pages_failed;
    out["pages_pruned"] = pages_pruned;
    out["pages_corrected"] = pages_corrected;
    out["files_covered"] = files_covered;
    out["tokens_in"] = tokens_in;
    out["tokens_out"] = tokens_out;
    out["duration_s"] = duration_s;
    out["git_commit"] = git_commit;
    out["used_llm"] = used_llm;
    out["errors"] = errors;
    out["lint"] = lint.is_null() ? kit::Json::object() : lint;
    out["amendments"] = kit::Json::array();
    for (const auto& amendment : amendments) out["amendments"].push_back(amendment);
    out["stopped"] = stopped ? kit::Json(*stopped) : kit::Json(nullptr);
    out["plan_note"] = plan_note ? kit::Json(*plan_note) : kit::Json(nullptr);
    return out;
  }
};

// How far a running build has got, for whoever shows it (the worker's
// status reports): the build's threads write it, any thread reads it.
class WikiBuildProgress {
 public:
  std::atomic<long long> pages_planned{0};  // the pages this pass builds
  std::atomic<long long> pages_done{0};     // of those, ended (built, unchanged, failed or not started)
  std::atomic<long long> pages_failed{0};

  void set_phase(std::string phase) {
    std::lock_guard<std::mutex> guard(mutex_);
    phase_ = std::move(phase);
  }
  std::string phase() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return phase_;
  }

 private:
  mutable std::mutex mutex_;
  std::string phase_ = "starting";
};

// Another process holds the wiki write lock.
class WikiBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Synthesis ("reduce") pages are built after the detail pages and grounded in
// their digests: the overview, the architecture page, guides, and decomposed
// module parents. Exact, case-sensitive comparisons.
inline bool _is_synthesis_page(const PagePlan& plan) {
  if (plan.page_id == "overview" || plan.page_id == "architecture") return true;
  if (plan.level == "guide") return true;
  return !plan.children.empty();
}

}  // namespace zn
