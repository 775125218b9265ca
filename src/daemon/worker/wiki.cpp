// The worker's side of the wiki: background builds (one body for every
// starter), the schedule loop and the change trigger with their gates, the
// branch look-ups, and the worker's entry of the `wiki` tool, which turns
// `generate` into a background build and serialises the agent-session
// writes with the builds through the worker's wiki lock.
//
// Everything here runs on the event loop except the builds, the question
// embedding and the tool's actions, which go to the blocking pool holding
// the components they use, so a stop never releases them under a job.
#include <chrono>

#include <fmt/format.h>

#include "config/config.hpp"
#include "daemon/worker/detail.hpp"
#include "daemon/worker/indexing.hpp"
#include "daemon/worker/worker.hpp"
#include "engines/decision/decision.hpp"
#include "engines/embedding/embedding.hpp"
#include "engines/http.hpp"
#include "engines/llm/llm.hpp"
#include "kit/datetime.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "replyshape/replyshape.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/toolbench.hpp"
#include "toolbench/wiki.hpp"
#include "utils/gitkit.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace zn {

using kit::Json;
using worker_detail::logger;

namespace {

// Seconds between two looks at the schedule, not between builds. Due builds start only on a tick,
// so an interval of 90 s is met at the first tick after the 90 s have passed, up to a minute late.
constexpr double kScheduleTickS = 60.0;

bool json_truth(const Json& params, const char* name) {
  auto it = params.find(name);
  return it != params.end() && kit::truthy(*it);
}

// A value of the wrong type counts as absent rather than as an error: a numeric "branch" falls
// back to the current branch, and a numeric "query" skips the question's embedding.
std::optional<std::string> json_text(const Json& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// ---- branches -----------------------------------------------------------------------------

std::optional<std::string> RepoWorker::_checked_out_branch() const {
  // nullopt stands for no branch to name: git failed, could not be run, or printed "HEAD", which
  // is its answer when the head is detached. The automatic starters build nothing then.
  try {
    const GitResult result = run_git_command(repo_root, {"rev-parse", "--abbrev-ref", "HEAD"});
    const std::string name = kit::strip(result.stdout_text);
    if (result.returncode == 0 && !name.empty() && name != "HEAD") return name;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string RepoWorker::_default_branch() const {
  std::string name = get_default_branch(repo_root);
  return name.empty() ? std::string("main") : name;
}

// Unlike _checked_out_branch this yields a name even on a detached HEAD, by falling back to the
// default branch. It suits reading a wiki; the gates that decide on a build ask
// _checked_out_branch, where that fallback would hide the detached state.
std::string RepoWorker::_current_branch() const {
  if (auto name = _checked_out_branch(); name && !name->empty()) return *name;
  return _default_branch();
}

// ---- gates ----------------------------------------------------------------------------------

rt::Awaitable<bool> RepoWorker::_is_idle() {
  {
    // The inner block releases the request lock before the indexing counter is awaited, so
    // requests starting or waiting on that lock are not held up by the second question.
    auto guard = co_await active_requests_lock_.scoped_lock();
    if (active_requests_ > 0) co_return false;
  }
  if (indexing_ && co_await indexing_->indexing_in_progress() > 0) co_return false;
  co_return true;
}

// True when the stored state names "agent-session" as the model of the branch's wiki. The schedule
// and the change trigger then leave that wiki alone; an explicit generate does not ask. No
// repository, no state or a failed read all give false, so the build is not held back.
bool RepoWorker::_wiki_agent_maintained(const std::string& branch) {
  if (!repository_) return false;
  try {
    const std::optional<Json> state = repository_->get_wiki_state(branch);
    if (!state) return false;
    const Json model = state->value("model", Json());
    return model.is_string() && model.get<std::string>() == "agent-session";
  } catch (const std::exception&) {
    return false;
  }
}

// A default task that was not yet spawned is not valid, so this is false before the first build.
// It covers the wait for the wiki lock too, since the task exists from _start_wiki_build on.
bool RepoWorker::_wiki_build_in_flight() const { return wiki_task_.valid() && !wiki_task_.done(); }

Json RepoWorker::_wiki_build_report() const {
  // Stands in for the progress object when no build has created one, so the report keeps its
  // shape.
  const WikiBuildProgress none;
  Json report = wiki_build_report(wiki_progress_ ? *wiki_progress_ : none);
  report["branch"] = wiki_build_branch_;
  report["started_at"] = kit::isoformat(wiki_build_started_at_);
  return report;
}

// default_branch_only overrides the list, and an empty list means the default branch as well. With
// branches {main, dev} and a default of main, dev is allowed only while default_branch_only is
// off. No config or no branch refuses.
bool RepoWorker::_wiki_branch_allowed(const std::optional<std::string>& branch) {
  if (!config_ || !branch) return false;
  const config::WikiConfig& wiki = config_->wiki;
  if (wiki.default_branch_only.value()) return *branch == _default_branch();
  const std::vector<std::string> branches = wiki.branches.value();
  if (branches.empty()) return *branch == _default_branch();
  return std::find(branches.begin(), branches.end(), *branch) != branches.end();
}

bool RepoWorker::_llm_ready() const { return llm_client_ && llm_client_->is_configured(); }

// ---- the build ------------------------------------------------------------------------------

namespace {

rt::Awaitable<void> finish_indexing_job(WorkerIndexing* indexing) {
  co_await indexing->_finish_indexing(WorkerIndexing::Job::wiki_build);
}

}  // namespace

// The strings and paths are taken by value because the spawned coroutine outlives its starter's
// arguments. With a component absent it returns before the job is counted, leaving no record and
// sending no broadcast.
rt::Awaitable<void> RepoWorker::_run_wiki_build(std::string branch,
                                                std::optional<std::vector<std::string>> changed_paths, bool force,
                                                bool replan) {
  if (!repository_ || !embedding_engine_ || !indexing_ || !config_) co_return;
  // Counted, so that the idle test and a forced re-index wait for it, but as
  // a wiki build: the status does not say the index is being built.
  co_await indexing_->_start_indexing(WorkerIndexing::Job::wiki_build);
  // The job ends however the build ends, a cancellation included.
  co_await rt::with_cleanup(_wiki_build_body(std::move(branch), std::move(changed_paths), force, replan),
                            finish_indexing_job(indexing_.get()), std::chrono::seconds(5));
}

rt::Awaitable<void> RepoWorker::_wiki_build_body(std::string branch,
                                                 std::optional<std::vector<std::string>> changed_paths, bool force,
                                                 bool replan) {
  std::optional<std::string> failure;
  // Both endings build their record here, so each carries the branch that _handle_wiki compares
  // before it shows the last build.
  auto finished = [this, &branch](const std::string& outcome) {
    Json record = Json::object();
    record["branch"] = branch;
    record["status"] = outcome;
    record["finished_at"] = kit::isoformat(wall_clock_());
    return record;
  };
  try {
    // The same lock is taken by save_page and plan, so an agent's write and a build do not change
    // the wiki together.
    auto guard = co_await wiki_lock_.scoped_lock();
    // The job holds what the build uses: a stop that cancels this task
    // cannot release them while the pool thread still builds (the stop's
    // cancellation of the build's token ends its chat calls).
    auto job = [repository = repository_, engine = embedding_engine_, llm = llm_client_, cfg = config_,
                root = repo_root, branch, changed_paths, force, replan, progress = wiki_progress_,
                cancel = wiki_cancel_] {
      return build_wiki(
          *repository, root, branch, llm.get(), *engine, cfg->wiki, cfg->generation,
          {.changed_paths = changed_paths, .force = force, .replan = replan, .progress = progress, .cancel = cancel});
    };
    const WikiBuildResult result = co_await _run_blocking(std::move(job));
    // Released before the broadcast, which may wait for slow clients; a page write waiting for the
    // lock need not wait for them.
    guard.unlock();
    // Only a build that built something moves the schedule on; one whose
    // every page failed is tried again like one that raised.
    const std::string outcome = result.outcome();
    // On failure both values stay. A change counter at 12 is still 12 for the next change, and the
    // schedule's interval, already elapsed, lets a later tick try again. An outcome that is
    // neither "failed" nor "built" resets them, yet its record below carries an error.
    if (outcome != "failed") {
      wiki_changed_counter_ = 0;
      last_wiki_build_time_ = wall_clock_();
    }
    const Json fields = result.to_dict();
    Json record = finished(outcome);
    for (const char* name : {"pages_built", "pages_unchanged", "pages_failed", "pages_skipped", "pages_pruned"}) {
      record[name] = fields[name];
    }
    if (result.plan_note) record["plan_note"] = *result.plan_note;
    if (outcome != "built") {
      // The reason that stopped the build goes before the first page error; the fixed text covers
      // failed pages that left no message.
      record["error"] = result.stopped          ? *result.stopped
                        : result.errors.empty() ? std::string("pages failed")
                                                : result.errors.front();
    }
    last_wiki_build_ = record;
    Json status = Json::object();
    status["type"] = outcome == "failed" ? "wiki_build_failed" : "wiki_build_complete";
    status["branch"] = branch;
    if (outcome == "failed") status["error"] = record["error"];
    // Copied last, so a field of the result replaces an entry of the same name set above.
    for (const auto& [key, value] : fields.items()) status[key] = value;
    co_await broadcast_status(std::move(status));
  } catch (const std::exception& e) {
    // A cancelled build leaves no record and tells no client; the cleanup in _run_wiki_build still
    // ends its indexing job.
    if (rt::is_cancellation(e)) throw;
    logger().error(fmt::format("Wiki build failed: {}", e.what()));
    failure = _wiki_failure_text(e);
    Json record = finished("failed");
    record["error"] = *failure;
    last_wiki_build_ = record;
  }
  // The failure's broadcast is sent from here because C++ does not allow co_await inside a catch
  // handler; the text was kept in failure for that.
  if (!failure) co_return;
  Json status = Json::object();
  status["type"] = "wiki_build_failed";
  status["branch"] = branch;
  status["error"] = *failure;
  try {
    co_await broadcast_status(std::move(status));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
  }
}

// Replaces the running task's handle, progress and token without looking, so callers must check
// _wiki_build_in_flight first, with no suspension between the check and this call. It must run on
// the loop, which spawns the task.
void RepoWorker::_start_wiki_build(std::string branch, std::optional<std::vector<std::string>> changed_paths,
                                   bool force, bool replan) {
  // Shown from the start: a build that waits for the wiki lock is running.
  wiki_progress_ = std::make_shared<WikiBuildProgress>();
  // One token per build: a cancellation of an earlier build must not end this one. Token and
  // progress are set before the spawn because the build's job copies both pointers.
  wiki_cancel_ = std::make_shared<http::CancelToken>();
  // Copied here, since the spawn below moves the branch away.
  wiki_build_branch_ = branch;
  wiki_build_started_at_ = wall_clock_();
  wiki_task_ = rt::Loop::current()->spawn(_run_wiki_build(std::move(branch), std::move(changed_paths), force, replan));
}

// ---- the starters ---------------------------------------------------------------------------

rt::Awaitable<bool> RepoWorker::_wiki_schedule_tick() {
  if (!config_) co_return false;
  const config::WikiConfig& wiki = config_->wiki;
  const double interval = wiki.schedule_interval_s.value();
  // An interval of zero or less turns the schedule off while the change trigger keeps working.
  if (!wiki.enabled.value() || interval <= 0) co_return false;
  if (!_llm_ready()) co_return false;
  // With an interval of 3600 and the last build at 1000, the ticks before 4600 stop here, before
  // git or the store is asked.
  if (wall_clock_() - last_wiki_build_time_ < interval) co_return false;
  if (wiki.idle_only.value() && !co_await _is_idle()) co_return false;
  const std::optional<std::string> branch = _checked_out_branch();
  if (!branch || !_wiki_branch_allowed(branch)) co_return false;
  if (_wiki_agent_maintained(*branch)) co_return false;
  // Needed even after the idle test, which idle_only may switch off. Nothing suspends between here
  // and the start, so no other starter can slip in.
  if (_wiki_build_in_flight()) co_return false;
  _start_wiki_build(*branch, std::nullopt, false, false);
  co_return true;
}

rt::Awaitable<void> RepoWorker::_wiki_schedule_loop() {
  while (!(shutdown_event_ && shutdown_event_->is_set())) {
    // The sleep comes first, so the first look is one tick after the loop starts. True from either
    // sleep means shutdown; wiki_tick_sleep_, when set, takes the place of the real wait.
    const bool shutdown = wiki_tick_sleep_ ? co_await wiki_tick_sleep_(kScheduleTickS)
                                           : co_await indexing_->_sleep_or_shutdown(kScheduleTickS);
    if (shutdown) break;
    try {
      co_await _wiki_schedule_tick();
    } catch (const std::exception& e) {
      // A failed look-up (git, the store) costs this tick, never the loop.
      if (rt::is_cancellation(e)) throw;
      logger().warning(fmt::format("Wiki schedule tick failed: {}", e.what()));
    }
  }
}

rt::Awaitable<void> RepoWorker::_maybe_trigger_wiki(std::optional<std::vector<std::string>> changed_files,
                                                    std::optional<int64_t> change_count) {
  if (!config_) co_return;
  const config::WikiConfig& wiki = config_->wiki;
  if (!wiki.enabled.value() || !_llm_ready()) co_return;
  const std::optional<std::string> branch = _checked_out_branch();
  if (!branch || !_wiki_branch_allowed(branch)) co_return;
  if (_wiki_agent_maintained(*branch)) co_return;
  // An explicit count wins over the list's length, and a negative one adds nothing.
  const int64_t n =
      change_count ? *change_count : (changed_files ? static_cast<int64_t>(changed_files->size()) : int64_t{0});
  // Counted before the time, threshold and idle gates, so changes that come too early still weigh
  // later: with a threshold of 10, batches of 4, 4 and 3 give 4, 8 and 11, and the third may start
  // a build. Changes stopped by the gates above are not counted.
  wiki_changed_counter_ += std::max<int64_t>(0, n);
  if (wall_clock_() - last_wiki_build_time_ < wiki.min_interval_s.value()) co_return;
  if (wiki_changed_counter_ < wiki.file_change_threshold.value()) co_return;
  if (wiki.idle_only.value() && !co_await _is_idle()) co_return;
  // The idle test may have suspended, and a stop may have begun meanwhile; a build must not be
  // started behind it.
  if (stopping_) co_return;
  if (_wiki_build_in_flight()) co_return;
  std::optional<std::vector<std::string>> paths;
  // An empty list is passed on as no list, the form the schedule and generate use.
  if (changed_files && !changed_files->empty()) paths = *changed_files;
  _start_wiki_build(*branch, std::move(paths), false, false);
}

// ---- the wiki tool --------------------------------------------------------------------------

// The generate path: the gates, then a background build.
Json RepoWorker::_wiki_generate(const Json& params, const std::optional<std::string>& requested,
                                const std::string& branch) {
  // Without a config the stricter rule holds: only the default branch is built. The configured
  // list of branches is not consulted for an explicit request.
  const bool only_default = config_ ? config_->wiki.default_branch_only.value() : true;
  if (only_default) {
    const std::string default_branch = _default_branch();
    // Does not use the branch argument, which on a detached HEAD has already fallen back to the
    // default. A detached checkout is thus refused unless the caller names the default branch.
    const std::optional<std::string> effective = requested && !requested->empty() ? requested : _checked_out_branch();
    if (!effective || *effective != default_branch) {
      return wiki_default_branch_skip(effective && !effective->empty() ? *effective : "(detached HEAD)",
                                      default_branch);
    }
  }
  const bool enabled = config_ && config_->wiki.enabled.value();
  // Either one is enough to go on: an enabled wiki without a chat service, or a chat service with
  // the wiki off.
  if (!enabled && !_llm_ready()) {
    return Json{{"status", "not_configured"},
                {"message",
                 "Enable the wiki (wiki.enabled) and/or configure generation.base_url + generation.model + the "
                 "ZELTO_LLM_API_KEY env var."}};
  }
  // This function is no coroutine, so check and start happen in one step of the loop and two
  // generate calls cannot both be accepted.
  if (_wiki_build_in_flight()) return Json{{"status", "in_progress"}, {"message", "Wiki build already running"}};
  _start_wiki_build(branch, std::nullopt, json_truth(params, "force"), json_truth(params, "replan"));
  return Json{{"status", "accepted"}, {"message", "Wiki generation started in background"}, {"branch", branch}};
}

rt::Awaitable<Json> RepoWorker::_handle_wiki(Json params) {
  if (auto empty = _check_repository("wiki")) co_return std::move(*empty);
  if (!params.is_object()) params = Json::object();
  const Json action_value = params.value("action", Json("status"));
  // A non-string action becomes an empty name here and matches no branch below; the original value
  // still reaches dispatch_tool through params.
  const std::string action = action_value.is_string() ? action_value.get<std::string>() : std::string();

  const std::optional<std::string> asked = json_text(params, "branch");
  const std::optional<std::string> requested =
      normalize_branch_name(asked ? std::optional<std::string_view>(*asked) : std::nullopt);
  const std::string branch = requested && !requested->empty() ? *requested : _current_branch();
  const std::filesystem::path wiki_dir = wiki_dir_for(repo_root, branch);

  if (action_value.is_string() && action == "generate") {
    Json answer = _wiki_generate(params, requested, branch);
    _note_wiki_off(answer, config_ ? &config_->wiki : nullptr);
    // Accepted while off: the build does run; only nothing refreshes it.
    if (answer.contains("wiki_off") && answer.value("status", std::string()) == "accepted") {
      answer["wiki_off"] = WIKI_OFF_BUILD_NOTICE;
    }
    co_return answer;
  }

  const bool mutates = action_value.is_string() && (action == "save_page" || action == "plan");
  // Answered at once, since a build holds the wiki lock for its whole run and the call would
  // otherwise wait that long.
  if (mutates && _wiki_build_in_flight()) {
    co_return Json{{"status", "in_progress"}, {"error", "a background wiki build is running; retry when it completes"}};
  }

  // A failed embedding service costs the question its wiki search, never
  // the call: the answer names the service.
  WikiQueryVector vector;
  const std::optional<std::string> query = json_text(params, "query");
  // Only a question with text pays for an embedding, made in its own trip to the pool before the
  // tool's job.
  if (action_value.is_string() && action == "ask" && query && !query->empty() && embedding_engine_) {
    auto embed = [engine = embedding_engine_, text = *query] { return _embed_wiki_query(*engine, text); };
    vector = co_await _run_blocking(std::move(embed));
  }

  // The call's parts, held by the job.
  auto job = [repository = repository_, engine = embedding_engine_, llm = llm_client_, decision = decision_client_,
              cfg = config_, root = repo_root, branch, wiki_dir, vector = std::move(vector),
              params](std::stop_token stop) {
    WikiRequest settled;
    settled.repo_root = root;
    settled.branch = branch;
    settled.wiki_dir = wiki_dir;
    settled.query_embedding = vector.vector;
    settled.query_embedding_error = vector.failure;
    // Raw pointers into the components the job's captures own; they and settled itself need only
    // last until dispatch_tool returns.
    settled.llm_client = llm.get();
    settled.embedding_engine = engine.get();
    settled.decision_client = decision.get();
    settled.wiki_config = cfg ? &cfg->wiki : nullptr;
    settled.generation_config = cfg ? &cfg->generation : nullptr;
    // Without a config the depths are 20 results and 4 research steps.
    settled.top_k = cfg ? cfg->wiki.retrieval_top_k.value() : 20;
    settled.deep_max_steps = cfg ? cfg->wiki.deep_research_max_steps.value() : 4;
    ToolContext context{*repository, root};
    context.wiki = &settled;
    context.stop = std::move(stop);
    // The captured params are const in this lambda, so the adjustments go into a copy: an offset
    // of -5 becomes 0, and a top_k of 0 is removed.
    Json arguments = params;
    if (auto it = arguments.find("offset");
        it != arguments.end() && it->is_number_integer() && it->get<int64_t>() < 0) {
      *it = 0;
    }
    // A top_k of 0 means the configured depth, as an absent one does.
    if (auto it = arguments.find("top_k");
        it != arguments.end() && it->is_number_integer() && it->get<int64_t>() == 0) {
      arguments.erase(it);
    }
    return dispatch_tool(context, "wiki", arguments);
  };
  if (mutates) {
    // The guard lives until the job's result is back, so the whole write is covered. Other actions
    // run without the lock and can answer during a build.
    auto guard = co_await wiki_lock_.scoped_lock();
    co_return co_await _run_blocking(std::move(job));
  }
  Json answer = co_await _run_blocking(std::move(job));
  // The status shows a build under way, or what the last one came to.
  if (action_value.is_string() && action == "status" && answer.is_object() && !answer.contains("error")) {
    // Asked after the tool has answered, so a build that ended meanwhile shows as the last one.
    // Just one finished build is remembered, and it is shown only for its own branch; a running
    // build is shown whichever branch was asked about.
    if (_wiki_build_in_flight()) {
      answer["build"] = _wiki_build_report();
    } else if (last_wiki_build_ && last_wiki_build_->value("branch", "") == branch) {
      answer["last_build"] = *last_wiki_build_;
    }
  }
  co_return answer;
}

}  // namespace zn
