// The wiki build driver: one build of one branch wiki under the write lock,
// from planning and pinning through the page pools, correction, pruning and
// lint to the manifest, the wiki state row and the log entry.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>

#include <asio/post.hpp>

#include <fmt/format.h>

#include "engines/embedding/embedding.hpp"
#include "engines/http.hpp"
#include "engines/llm/llm.hpp"
#include "kit/json.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "runtime/loop.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"
#include "workers/pageplot.hpp"
#include "workers/wikicheck/wikicheck.hpp"
#include "workers/wikiwright/detail.hpp"
#include "workers/wikiwright/plan.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace fs = std::filesystem;

namespace zn {

using wiki_detail::logger;
using wiki_detail::texts_of;

namespace {

// One page build's outcome, tallied on the calling thread after its batch.
struct PageRun {
  PagePlan* plan = nullptr;
  long long tokens_in = 0;
  long long tokens_out = 0;
  std::string status;
  std::optional<std::string> error;
};

// A duration with at least one digit after the point (3.0, 12.5, 0.042).
std::string duration_text(double seconds) { return kit::float_repr(seconds); }

}  // namespace

// ---- the service guard ------------------------------------------------------------------

namespace wiki_detail {

ChatWait::ChatWait(double limit_s, std::function<void()> give_up)
    : limit_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_s))),
      give_up_(std::move(give_up)),
      thread_([this] { _watch(); }) {}

ChatWait::~ChatWait() { stop(); }

void ChatWait::call_started() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (in_flight_++ == 0) since_ = Clock::now();
  wake_.notify_all();
}

void ChatWait::call_ended(bool answered) {
  std::lock_guard<std::mutex> guard(mutex_);
  --in_flight_;
  if (answered) since_ = Clock::now();
  wake_.notify_all();
}

void ChatWait::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void ChatWait::_watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (in_flight_ <= 0 || gave_up_) {
      wake_.wait(lock);
      continue;
    }
    const Clock::time_point deadline = since_ + limit_;
    if (Clock::now() < deadline) {
      wake_.wait_until(lock, deadline);
      continue;
    }
    gave_up_ = true;
    lock.unlock();
    give_up_();
    lock.lock();
  }
}

}  // namespace wiki_detail

std::optional<std::string> WikiGenerator::_service_failure(const std::exception& error) const {
  const std::string chat = llm_client_ ? chat_service_name(*llm_client_) : std::string("the chat model");
  if (dynamic_cast<const LLMError*>(&error)) return chat + " failed: " + error.what();
  if (const auto* failure = dynamic_cast<const http::HttpError*>(&error)) {
    if (failure->kind() == http::ErrorKind::Cancelled) return std::nullopt;
    return chat + " failed: " + error.what();
  }
  if (dynamic_cast<const EmbeddingError*>(&error)) {
    return _embedding_service_name(embedding_engine_.health()) + " failed: " + error.what();
  }
  return std::nullopt;
}

void WikiGenerator::_service_failed(const std::string& failure) {
  {
    std::lock_guard<std::mutex> guard(service_mutex_);
    if (service_stopped_ || ++service_failures_in_row_ < _SERVICE_FAILURES_TO_STOP) return;
  }
  _stop_build(fmt::format("{} failures in a row on a model service; the build stopped: {}", _SERVICE_FAILURES_TO_STOP,
                          failure));
}

void WikiGenerator::_stop_build(const std::string& reason) {
  {
    std::lock_guard<std::mutex> guard(service_mutex_);
    if (service_stopped_) return;
    service_stopped_ = reason;
  }
  logger().warning("Wiki build of branch " + branch_ + " stops: " + reason);
  // The calls still waiting on the service end now, not at their time-outs.
  if (build_cancel_) build_cancel_->cancel();
}

void WikiGenerator::_service_answered() {
  std::lock_guard<std::mutex> guard(service_mutex_);
  service_failures_in_row_ = 0;
}

std::optional<std::string> WikiGenerator::_build_stopped() {
  std::lock_guard<std::mutex> guard(service_mutex_);
  if (service_stopped_) return service_stopped_;
  if (build_cancel_ && build_cancel_->cancelled()) return std::string("the build was cancelled");
  return std::nullopt;
}

void WikiGenerator::_preload_page_grounding(const std::vector<PagePlan*>& pages) {
  if (pages.empty()) return;
  std::lock_guard<std::recursive_mutex> guard(db_lock_);
  // The history walk is the slowest input and only pages of these levels
  // show it: it runs beside the loads below, and a pass that rebuilds none
  // of them starts no git at all.
  const bool hotspots_needed = std::any_of(pages.begin(), pages.end(), [](const PagePlan* plan) {
    return plan->level == "module" || plan->level == "project" || plan->level == "guide";
  });
  if (hotspots_needed) _prefetch_hotspots();
  // Topic candidates search the symbol vectors of every page.
  try {
    (void)repository_.load_symbol_vector_index(embedding_engine_.backend_name());
  } catch (const std::exception& e) {
    // The first search retries and fails, or succeeds, on its own.
    logger().debug(std::string("symbol vector preload failed: ") + e.what());
  }
  const bool edges_needed = std::any_of(pages.begin(), pages.end(), [](const PagePlan* plan) {
    return plan->page_id == "architecture" || (!plan->source_files.empty() && _ANCHOR_LEVELS().count(plan->level));
  });
  if (edges_needed) _load_pass_file_edges();
  if (hotspots_needed) (void)_hotspots();
}

std::string WikiGenerator::_kept_plan_drift(const std::vector<PagePlan>& pinned) {
  const long long max_pages = wiki_config_.max_pages.value();
  if (static_cast<long long>(pinned.size()) > max_pages) {
    return "the kept plan holds " + std::to_string(pinned.size()) + " pages, wiki.max_pages is " +
           std::to_string(max_pages);
  }
  const std::string view = wiki_config_.view.value();
  const std::string kept_view = _kept_plan_view();
  if (!kept_view.empty() && kept_view != view) {
    return "the kept plan was made for wiki.view " + kept_view + ", wiki.view is " + view;
  }
  return {};
}

std::string WikiGenerator::_kept_plan_view() {
  std::optional<kit::Json> manifest = _read_json(manifest_path_);
  return manifest ? wiki_detail::text_of(*manifest, "view") : std::string();
}

WikiBuildResult WikiGenerator::generate(const std::optional<std::vector<std::string>>& changed_paths, bool force,
                                        bool replan) {
  WriteLockHold hold(*this);
  return _generate_locked(changed_paths, force, replan);
}

WikiBuildResult WikiGenerator::_generate_locked(const std::optional<std::vector<std::string>>& changed_paths,
                                                bool force, bool replan) {
  const auto started = std::chrono::steady_clock::now();

  // Per-pass state (the planner's and the graph's caches start empty with
  // the planning pass below).
  _drop_hotspots();
  _drop_pass_file_edges();
  page_needs_.clear();
  correction_symbols_.clear();
  correction_avoid_.clear();
  symbol_resolve_cache_.clear();
  force_full_ = force;
  citations_kept_ = 0;
  citations_dropped_ = 0;
  {
    std::lock_guard<std::mutex> guard(service_mutex_);
    service_failures_in_row_ = 0;
    service_stopped_.reset();
  }
  auto phase = [this](const char* name) {
    if (build_progress_) build_progress_->set_phase(name);
  };
  phase("planning");

  WikiBuildResult result;
  result.git_commit = _git_commit();
  const bool use_llm = llm_client_ != nullptr && llm_client_->is_configured();
  result.used_llm = use_llm;

  // Steering first: the indexed source list behind the path caches leaves
  // out the steering's excluded paths.
  _begin_planning_pass();
  budget_scale_ = _size_scale();
  // File ranks and the dependents map once, here, so the page threads only read them.
  (void)_file_pagerank();

  if (wiki_config_.business_context.value()) {
    auto [context, tokens_in, tokens_out] = _load_or_build_business_context(use_llm, force);
    business_context_ = std::move(context);
    result.tokens_in += tokens_in;
    result.tokens_out += tokens_out;
  } else {
    business_context_.reset();
  }

  std::vector<PagePlan> plans = _plan_pages();
  WikiPageMap existing = kit::Json::object();
  for (kit::Json& row : repository_.get_wiki_pages(branch_)) {
    const std::string id = wiki_detail::text_of(row, "page_id");
    existing[id] = std::move(row);
  }

  std::set<std::string> live;
  for (const std::string& path : _planner_paths()) live.insert(_norm(path));
  PinResult pinned = pin_plan(plans, existing, live, {.replan = replan});
  // A forced build rebuilds every page anyway, so a kept plan that no longer
  // fits the page budget, or was made for another view, is planned afresh
  // instead of being rebuilt as it stands.
  // A build that is not forced keeps the pinned plan and says so.
  kept_plan_view_.reset();
  if (!replan) {
    const std::string drift = _kept_plan_drift(pinned.plans);
    if (!drift.empty() && force) {
      logger().info("Forced wiki build of branch " + branch_ + " re-plans: " + drift);
      replan = true;
      pinned = pin_plan(plans, existing, live, {.replan = true});
    } else if (!drift.empty()) {
      result.plan_note =
          "kept the page set: " + drift + "; generate with force=true (or replan=true) applies the new settings";
      kept_plan_view_ = _kept_plan_view();
    }
  }
  plans = std::move(pinned.plans);
  result.amendments = pinned.amendments;
  append_plan_log(wiki_dir_, pinned.amendments, {.replan = replan, .beneath = repo_root_});

  std::set<std::string> changed;
  if (changed_paths) {
    for (const std::string& path : *changed_paths) changed.insert(_norm(path));
  }
  std::set<std::string> stale = _select_stale(plans, existing, changed, force);
  for (const auto& [fresh, old] : pinned.remap) stale.insert(fresh);

  // Replan carry-over: the old page's prose seeds its successor through the
  // page builder's reuse cache; empty hashes keep the successor stale.
  for (const auto& [fresh, old] : pinned.remap) {
    if (existing.contains(fresh) || !existing.contains(old)) continue;
    kit::Json copy = existing[old];
    copy["source_hashes"] = kit::Json::object();
    existing[fresh] = std::move(copy);
  }
  existing_ = existing;

  // Detail pages first, synthesis pages last, each in plan order; the cap
  // cuts synthesis pages first.
  std::vector<PagePlan*> ordered;
  for (PagePlan& plan : plans) {
    if (stale.count(plan.page_id)) ordered.push_back(&plan);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const PagePlan* a, const PagePlan* b) {
    return !_is_synthesis_page(*a) && _is_synthesis_page(*b);
  });
  const long long cap = std::max<long long>(0, wiki_config_.max_pages_per_build.value());
  if (static_cast<long long>(ordered.size()) > cap) ordered.resize(static_cast<size_t>(cap));
  std::set<std::string> rebuild_ids;
  for (const PagePlan* plan : ordered) rebuild_ids.insert(plan->page_id);
  if (build_progress_) build_progress_->pages_planned = static_cast<long long>(ordered.size());

  // A page not rebuilt keeps what its stored row documents.
  std::set<std::string> covered;
  auto keep = [&](const PagePlan& plan) {
    ++result.pages_skipped;
    std::vector<std::string> files;
    if (existing.contains(plan.page_id)) files = texts_of(existing[plan.page_id], "source_files");
    if (files.empty()) files = plan.source_files;
    // In the text form the stored rows keep a name in.
    for (const std::string& path : files) covered.insert(kit::reversible_text(_norm(path)));
  };
  for (const PagePlan& plan : plans) {
    if (!rebuild_ids.count(plan.page_id)) keep(plan);
  }

  page_digests_ = _load_digests();
  // The pass's shared grounding inputs are loaded here, before the pools,
  // so that no page pays for them and the page threads only read them.
  _preload_page_grounding(ordered);
  struct DropPassEdges {
    WikiGenerator& generator;
    ~DropPassEdges() { generator._drop_pass_file_edges(); }
  } drop_pass_edges{*this};

  auto build_one = [&](PagePlan& plan) {
    PageRun run;
    run.plan = &plan;
    // A stopped build starts no page: the stored one is kept.
    if (_build_stopped()) {
      run.status = "stopped";
    } else {
      try {
        _refresh_write_lock();
        PageOutcome outcome = _build_page(plan, use_llm);
        run.tokens_in = outcome.tokens_in;
        run.tokens_out = outcome.tokens_out;
        run.status = outcome.status;
        _service_answered();
      } catch (const std::exception& e) {
        if (http::is_cancelled(e) && _build_stopped()) {
          run.status = "stopped";  // its call was ended by the stop
        } else {
          run.status = "failed";
          run.error = e.what();
          if (std::optional<std::string> failure = _service_failure(e)) _service_failed(*failure);
        }
      } catch (...) {
        run.status = "failed";
        run.error = "";
      }
    }
    if (build_progress_) {
      ++build_progress_->pages_done;
      if (run.error) ++build_progress_->pages_failed;
    }
    return run;
  };
  auto run_batch = [&](const std::vector<PagePlan*>& batch) {
    std::vector<PageRun> runs(batch.size());
    if (batch.empty()) return runs;
    const long long concurrency = std::max<long long>(1, wiki_config_.concurrency.value());
    const size_t workers = static_cast<size_t>(std::min<long long>(concurrency, batch.size()));
    if (workers > 1) {
      rt::ThreadPool pool(workers);
      for (size_t i = 0; i < batch.size(); ++i) {
        asio::post(pool, [&, i] { runs[i] = build_one(*batch[i]); });
      }
      pool.join();
    } else {
      for (size_t i = 0; i < batch.size(); ++i) runs[i] = build_one(*batch[i]);
    }
    return runs;
  };
  auto record = [&](const std::vector<PageRun>& runs) {
    for (const PageRun& run : runs) {
      if (run.status == "stopped") {
        keep(*run.plan);
        continue;
      }
      if (run.error) {
        logger().warning("Wiki page '" + run.plan->page_id + "' failed: " + *run.error);
        ++result.pages_failed;
        result.errors.push_back(run.plan->page_id + ": " + *run.error);
        continue;
      }
      result.tokens_in += run.tokens_in;
      result.tokens_out += run.tokens_out;
      if (run.status == "unchanged") {
        ++result.pages_unchanged;
      } else {
        ++result.pages_built;
      }
      for (const std::string& path : run.plan->source_files) covered.insert(kit::reversible_text(_norm(path)));
    }
  };

  std::vector<PagePlan*> detail, synthesis;
  for (PagePlan* plan : ordered) (_is_synthesis_page(*plan) ? synthesis : detail).push_back(plan);
  phase("building pages");
  record(run_batch(detail));
  _reconcile_digests(plans, existing_);
  record(run_batch(synthesis));
  result.stopped = _build_stopped();

  if (use_llm && wiki_config_.enrich.value() && !result.stopped) {
    phase("correcting pages");
    _enrich_correct_pages(plans, result);
  }

  std::set<std::string> plan_ids;
  for (const PagePlan& plan : plans) plan_ids.insert(plan.page_id);
  result.pages_pruned += _prune_retired_pages(existing_, plan_ids);

  long long files_covered = 0;
  std::set<std::string> production;
  for (const std::string& path : _production_paths()) production.insert(kit::reversible_text(_norm(path)));
  for (const std::string& path : covered) files_covered += production.count(path);
  result.files_covered = files_covered;

  const bool changed_wiki = result.pages_built || result.pages_pruned || result.pages_failed || result.pages_corrected;
  phase("linting");
  try {
    kit::Json prior = changed_wiki ? kit::Json::object() : _prior_lint_summary();
    if (changed_wiki || prior.empty()) {
      kit::Json report =
          lint_wiki(repository_, branch_, wiki_dir_, repo_root_,
                    {.llm_client = nullptr,
                     .steering_enabled = wiki_config_.steering.value(),
                     .include_tests = wiki_config_.include_tests.value(),
                     .decision_client = nullptr,
                     .steering = {.hash = steering_hash_, .exclude_paths = _planner().steering().exclude_paths}});
      auto summary = report.find("summary");
      result.lint = summary != report.end() && summary->is_object() ? *summary : kit::Json::object();
    } else {
      result.lint = prior;
    }
  } catch (const std::exception& e) {
    logger().warning(std::string("Post-build wiki lint failed: ") + e.what());
    result.lint = kit::Json::object();
  }

  // A build that built nothing (its pages failed, or it stopped) leaves the
  // wiki as the last good build wrote it: the manifest, and the build state
  // that status reports, say nothing of this one but what it removed.
  phase("publishing");
  const bool failed = result.outcome() == "failed";
  if (!failed || result.pages_pruned > 0) _write_index_and_manifest(plans, result);
  const std::optional<kit::Json> prior = failed ? repository_.get_wiki_state(branch_) : std::nullopt;
  if (!failed || (prior && result.pages_pruned > 0)) {
    WikiStateFields state;
    state.last_built_at = _now_iso();
    state.last_commit = result.git_commit;
    state.changed_since_build = 0;
    state.model = use_llm ? generation_config_.model.value() : std::string("structural");
    if (prior) {
      auto text = [&](const char* name) -> std::optional<std::string> {
        const kit::Json value = prior->value(name, kit::Json());
        return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
      };
      state.last_built_at = text("last_built_at");
      state.last_commit = text("last_commit");
      state.model = text("model");
      state.changed_since_build = kit::json_to_int(prior->value("changed_since_build", kit::Json(0))).value_or(0);
    }
    state.page_count = static_cast<int64_t>(repository_.get_wiki_pages(branch_).size());
    state.manifest_hash = _file_hash(manifest_path_);
    repository_.upsert_wiki_state(branch_, state);
  }

  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.duration_s = std::round(elapsed * 1000.0) / 1000.0;

  long long findings = 0;
  if (auto it = result.lint.find("findings"); it != result.lint.end() && it->is_number_integer())
    findings = it->get<long long>();
  const std::string summary =
      std::string("model=") + (use_llm ? "llm" : "structural") + " built=" + std::to_string(result.pages_built) +
      " unchanged=" + std::to_string(result.pages_unchanged) + " skipped=" + std::to_string(result.pages_skipped) +
      " failed=" + std::to_string(result.pages_failed) + " pruned=" + std::to_string(result.pages_pruned) +
      " corrected=" + std::to_string(result.pages_corrected) + " files=" + std::to_string(result.files_covered) +
      " lint_findings=" + std::to_string(findings) + " duration_s=" + duration_text(result.duration_s) +
      (result.outcome() == "built" ? std::string() : " outcome=" + result.outcome()) +
      (result.stopped ? " stopped: " + *result.stopped : std::string());
  _append_log("build", summary);

  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3f", result.duration_s);
  logger().info(
      "Wiki build done: branch=" + branch_ + " used_llm=" + (use_llm ? "True" : "False") +
      " built=" + std::to_string(result.pages_built) + " unchanged=" + std::to_string(result.pages_unchanged) +
      " skipped=" + std::to_string(result.pages_skipped) + " failed=" + std::to_string(result.pages_failed) +
      " pruned=" + std::to_string(result.pages_pruned) + " corrected=" + std::to_string(result.pages_corrected) +
      " files=" + std::to_string(result.files_covered) + " tokens_in=" + std::to_string(result.tokens_in) +
      " tokens_out=" + std::to_string(result.tokens_out) + " citations_kept=" + std::to_string(citations_kept_) +
      " citations_dropped=" + std::to_string(citations_dropped_) + " duration_s=" + duration);
  if (result.outcome() != "built") {
    logger().warning("Wiki build " + result.outcome() + ": branch=" + branch_ +
                     " built=" + std::to_string(result.pages_built) + " failed=" + std::to_string(result.pages_failed) +
                     " kept=" + std::to_string(result.pages_skipped) + ": " +
                     (result.stopped          ? *result.stopped
                      : result.errors.empty() ? std::string()
                                              : result.errors.front()));
  }
  phase("done");
  return result;
}

}  // namespace zn
