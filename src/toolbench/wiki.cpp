// The wiki tool's dispatcher and its page actions: status, list, read, lint,
// export, generate and the agent-session actions (plan, page_context,
// save_page), with the branch and staleness helpers they share. Questions
// (`ask`) live in wikiask.cpp, code grounding in
// wikicode.cpp.
#include "toolbench/wiki.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "engines/embedding/embedding.hpp"
#include "engines/llm/llm.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/beneath.hpp"
#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "replyshape/replyshape.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/handlers.hpp"
#include "toolbench/hints.hpp"
#include "utils/gitkit.hpp"
#include "workers/wikicheck/wikicheck.hpp"
#include "workers/wikiwright/plan.hpp"
#include "workers/wikiwright/wikiwright.hpp"

namespace zn {

using kit::Json;
namespace fs = std::filesystem;

namespace {

log::Logger& toolbench_wiki_log() { return log::get_logger("zelto_norvak.toolbench"); }

// The largest page file or manifest the tool reads whole.
constexpr size_t kWikiFileCap = 8u << 20;

// This list only feeds the unknown-action message. run_action matches the names one by one, so a
// new action has to be added in both places.
constexpr std::string_view kActions = "ask, generate, status, list, read, export, lint, plan, page_context, save_page";

// An answer with an "error" key is also what _note_wiki_off looks for: such answers never get the
// wiki-off notice.
Json error(std::string message) { return Json{{"error", std::move(message)}}; }

// Unlike error(), this answer has a status and no "error" key, and handle_wiki tests for that
// status by name when it picks the wiki-off notice.
Json unavailable(std::string message) { return Json{{"status", "unavailable"}, {"message", std::move(message)}}; }

// Settings read with the configuration's own defaults when no section came.
bool steering_on(const config::WikiConfig* c) { return c ? c->steering.value() : true; }
bool include_tests(const config::WikiConfig* c) { return c ? c->include_tests.value() : false; }
// Without a configuration section the gate is on, so a request with no wiki_config is still held
// to the default branch.
bool default_branch_only(const config::WikiConfig* c) { return c ? c->default_branch_only.value() : true; }

// A missing member, a null and a value of another type all come back as absent, so callers state
// their fallback with value_or and never meet a type error from a malformed record.
std::optional<std::string> text_member(const Json& object, std::string_view name) {
  auto it = object.find(std::string(name));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

LintSteering lint_steering(const fs::path& repo_root, bool enabled) {
  // With steering off, nothing is parsed from the repository, and the empty LintSteering holds
  // neither a hash nor excluded paths.
  if (!enabled) return {};
  auto [steering, hash] = parse_steering(repo_root);
  return LintSteering{.hash = hash, .exclude_paths = steering.exclude_paths};
}

// The gate of generate, plan and save_page: the skip result, or absent.
std::optional<Json> default_branch_gate(const WikiRequest& request) {
  if (!default_branch_only(request.wiki_config)) return std::nullopt;
  std::string default_branch = get_default_branch(request.repo_root);
  if (default_branch.empty()) default_branch = "main";
  // The names are compared exactly as they stand, so request.branch has to be in the same form as
  // the name get_default_branch returns.
  if (request.branch == default_branch) return std::nullopt;
  return wiki_default_branch_skip(request.branch, default_branch);
}

Json action_status(Repository& repository, const WikiRequest& request, bool llm_ready) {
  const std::vector<Json> pages = repository.get_wiki_pages(request.branch);
  const std::optional<Json> state = repository.get_wiki_state(request.branch);
  const bool steering = steering_on(request.wiki_config);
  const auto [documentable, excluded] =
      coverage_surface(repository, lint_steering(request.repo_root, steering),
                       {.steering_enabled = steering, .include_tests = include_tests(request.wiki_config)});
  int64_t covered = 0;
  // Only paths in the documentable set count. A page that documents an excluded file adds nothing
  // to the coverage, although the page itself still counts in fields.pages.
  for (const std::string& path : documented_source_paths(pages)) covered += documentable.count(path) ? 1 : 0;
  const auto total = static_cast<int64_t>(documentable.size());

  WikiStatusFields fields;
  fields.built = !pages.empty();
  fields.branch = request.branch;
  // With no configuration section the wiki is reported as off here, whereas steering and the
  // default-branch rule count as on in the same case.
  fields.enabled = request.wiki_config ? request.wiki_config->enabled.value() : false;
  fields.configured = llm_ready;
  fields.pages = static_cast<int64_t>(pages.size());
  fields.files_covered = covered;
  fields.total_sources = total;
  // An empty surface gives 0.0 instead of a division by zero. Otherwise the share is rounded to
  // one decimal: 2 covered files of 3 give 66.666..., reported as 66.7.
  fields.coverage_pct = total == 0 ? 0.0 : kit::round_half_even(static_cast<double>(covered) * 100.0 / total, 1);
  // The state is separate from the pages: without one, last_built and model keep their defaults,
  // even if pages are stored.
  if (state) {
    fields.last_built = text_member(*state, "last_built_at");
    fields.model = text_member(*state, "model");
  }
  fields.stale_pages = _wiki_stale_pages(repository, pages, request.repo_root, request.wiki_config);
  Json result = build_wiki_status_response(fields);
  // The "build" member appears only while a build is under way. The phase becomes "done" through
  // the guard in action_generate, so a finished build's progress object may stay attached to the
  // request.
  if (request.build_progress && request.build_progress->phase() != "done") {
    result["build"] = wiki_build_report(*request.build_progress);
  }
  return _add_next_steps(result, "wiki", "status");
}

Json action_list(Repository& repository, const WikiRequest& request) {
  const std::vector<Json> pages = repository.get_wiki_pages(request.branch);
  const auto total = static_cast<int64_t>(pages.size());
  // The tool's schema bounds both; a direct caller's stray values are clamped.
  const int64_t offset = std::max<int64_t>(request.offset, 0);
  // A negative limit becomes 0, which gives an empty list that still carries the full total.
  const int64_t limit = std::max<int64_t>(request.limit, 0);
  Json items = Json::array();
  // With 25 pages, offset 20 and limit 10, the loop yields items 20 to 24 and the more-to-come
  // flag is 25 > 30, false. With offset 10 it yields 10 to 19 and the flag is 25 > 20, true.
  for (int64_t i = offset; i < total && i < offset + limit; ++i) {
    const Json& page = pages[static_cast<size_t>(i)];
    Json item = Json::object();
    // Each key is written even when the record lacks it, with null as its value, so the items all
    // have the same shape.
    item["page_id"] = page.value("page_id", Json(nullptr));
    item["title"] = page.value("title", Json(nullptr));
    item["level"] = page.value("level", Json(nullptr));
    item["importance"] = page.value("importance", Json(nullptr));
    item["parent_section"] = page.value("parent_section", Json(nullptr));
    const Json files = page.value("source_files", Json(nullptr));
    // Only the number of source files is listed. A record whose source_files is missing or not an
    // array counts as 0.
    item["source_files_count"] = files.is_array() ? static_cast<int64_t>(files.size()) : 0;
    item["generated_at"] = page.value("generated_at", Json(nullptr));
    items.push_back(std::move(item));
  }
  return build_wiki_list_response(std::move(items), total, offset, total > offset + limit);
}

Json action_read(Repository& repository, const WikiRequest& request) {
  if (!request.page_id || request.page_id->empty()) return error("page_id is required for action='read'");
  const std::optional<Json> page = repository.get_wiki_page(request.branch, *request.page_id);
  // The id is repeated beside the message so that a caller can tell which page was missing without
  // parsing text.
  if (!page) return Json{{"error", "Wiki page not found: " + *request.page_id}, {"page_id", *request.page_id}};
  WikiReadFields fields;
  fields.page_id = text_member(*page, "page_id").value_or(*request.page_id);
  fields.title = text_member(*page, "title").value_or("");
  // Kept apart from fields.content because an empty page file and no readable file differ: the
  // first reads as an empty string, the second falls back to the summary.
  std::optional<std::string> content;
  if (auto rel = text_member(*page, "rel_path"))
    content = _read_wiki_page_text(request.repo_root, request.wiki_dir, *rel);
  fields.content = content ? *content : text_member(*page, "summary").value_or("");
  Json read = build_wiki_read_response(fields);
  // The stored lists pass through as they are, but for the citations that
  // no longer hold in the working tree.
  CurrentCitations current(repository, request.repo_root);
  // Only "citations" goes through the check. A member that is not an array in the record is not
  // copied at all.
  for (const char* name : {"citations", "source_files", "related_pages"}) {
    const Json value = page->value(name, Json(nullptr));
    if (value.is_array()) read[name] = std::string_view(name) == "citations" ? current.kept(value) : value;
  }
  // This has to come after the loop: kept() records what it drops, and note() words those records.
  // Asked earlier, it would find nothing to report.
  if (auto left_out = current.note()) read["note"] = *left_out;
  // A page without a file and without a summary reads as null content.
  if (!content && !text_member(*page, "summary")) read["content"] = nullptr;
  return _add_next_steps(read, "wiki", "read");
}

Json action_lint(Repository& repository, const WikiRequest& request, bool llm_ready) {
  const bool lint_llm = request.wiki_config ? request.wiki_config->lint_llm.value() : false;
  const bool steering = steering_on(request.wiki_config);
  LintArgs args;
  // The client is handed over only if it is configured and lint_llm is on. Otherwise lint_wiki
  // gets a null client, however the request was set up.
  args.llm_client = llm_ready && lint_llm ? request.llm_client : nullptr;
  args.steering_enabled = steering;
  args.include_tests = include_tests(request.wiki_config);
  args.decision_client = request.decision_client;
  args.steering = lint_steering(request.repo_root, steering);
  Json result = lint_wiki(repository, request.branch, request.wiki_dir, request.repo_root, args);

  // The summary is read with a default at each step, so a result without one still produces a log
  // entry, built from 0 findings, {} and False.
  const Json summary = result.is_object() ? result.value("summary", Json::object()) : Json::object();
  const Json count = summary.value("findings", Json(0));
  const Json severities = summary.value("by_severity", Json::object());
  const Json tier_value = summary.value("llm_tier", Json(false));
  const bool tier = tier_value.is_boolean() && tier_value.get<bool>();
  const std::string text =
      fmt::format("findings={} by_severity={} llm_tier={}", kit::text_form(count),
                  severities.is_object() && !severities.empty() ? kit::repr(severities) : std::string("{}"),
                  tier ? "True" : "False");
  // The lint log entry is written in the wiki directory on each lint that returns. If lint_wiki
  // throws, nothing is appended.
  append_wiki_log(request.wiki_dir, "lint", text, request.repo_root);
  return _add_next_steps(result, "wiki", "lint");
}

Json action_generate(Repository& repository, const WikiRequest& request) {
  // The gate comes before the check for engine and configuration, so a request on another branch
  // is answered "skipped" even when it could not have been built anyway.
  if (auto skip = default_branch_gate(request)) return *skip;
  // All three are dereferenced in the build_wiki call below, so this test must stay ahead of it.
  if (!request.embedding_engine || !request.wiki_config || !request.generation_config) {
    return unavailable(
        "generate requires the embedding engine and configuration; use the daemon (it runs generation in the "
        "background).");
  }
  // However the build ends, a status asked meanwhile no longer shows it running.
  struct Done {
    // A borrowed pointer, null when nobody follows the build. The request holds the progress
    // object and outlives this guard.
    WikiBuildProgress* progress;
    ~Done() {
      // The destructor runs on every way out from here on, including exceptions that the handlers
      // below do not catch. The guard is set up after the early returns, so a skipped or
      // unavailable request leaves the phase untouched.
      if (progress) progress->set_phase("done");
    }
  } done{request.build_progress.get()};
  WikiBuildResult built;
  // Only a refused link and a busy wiki become a "failed" answer. Any other exception passes on to
  // the caller, after the guard has set the phase.
  try {
    built = build_wiki(repository, request.repo_root, request.branch, request.llm_client, *request.embedding_engine,
                       *request.wiki_config, *request.generation_config,
                       {.force = request.force, .replan = request.replan, .progress = request.build_progress});
  } catch (const SymlinkError& e) {
    return Json{{"status", "failed"}, {"error", _wiki_failure_text(e)}};
  } catch (const WikiBusy& e) {
    return Json{{"status", "failed"}, {"error", _wiki_failure_text(e)}};
  }
  // A build whose pages failed, or that stopped, says so.
  const std::string outcome = built.outcome();
  Json result = Json::object();
  // The outcome "built" is reported as "completed"; other outcomes keep their own word.
  result["status"] = outcome == "built" ? std::string("completed") : outcome;
  const Json fields = built.to_dict();
  // These fields are copied after the status, so a field of the same name in to_dict() would
  // replace it.
  for (const auto& [key, value] : fields.items()) result[key] = value;
  return result;
}

Json action_agent(Repository& repository, std::string_view action, const WikiRequest& request) {
  // page_context is left out of the gate, so it can be asked for on any branch.
  if (action != "page_context") {
    if (auto skip = default_branch_gate(request)) return *skip;
  }
  if (!request.embedding_engine || !request.wiki_config || !request.generation_config) {
    return unavailable("wiki agent actions require the embedding engine and configuration");
  }
  WikiGenerator generator(repository, request.repo_root, request.branch, request.llm_client, *request.embedding_engine,
                          *request.wiki_config, *request.generation_config);
  try {
    if (action == "plan") return generator.plan_report(request.replan);
    if (action == "page_context") {
      if (!request.page_id || request.page_id->empty()) return error("page_id is required for page_context");
      return generator.page_context(*request.page_id);
    }
    // Only save_page gets this far: run_action sends three actions here and the other two have
    // returned by now.
    if (!request.page_id || request.page_id->empty()) return error("page_id is required for save_page");
    // Absent content is passed on as an empty string, so judging it is left to save_agent_page.
    return generator.save_agent_page(*request.page_id, request.content.value_or(""));
  } catch (const SymlinkError& e) {
    return error(_wiki_failure_text(e));
  }
}

// The text of a page that cannot be read, from its record.
std::string record_text(const Json& page) {
  // A record with title "Storage" and summary "Keeps rows." gives "# Storage", a blank line, and
  // "Keeps rows.". Missing members leave their place empty, so the heading is there in any case.
  return "# " + text_member(page, "title").value_or("") + "\n\n" + text_member(page, "summary").value_or("") + "\n";
}

// wiki_dir as (trusted base, path below it): the repository root and the
// wiki directory's path below it when it lies there, so that no component
// a repository can plant (memory/, zevo-dezu/) is followed when it is a link.
std::pair<fs::path, fs::path> confined(const std::optional<fs::path>& repo_root, const fs::path& wiki_dir) {
  if (repo_root) {
    // The comparison is purely textual and does not touch the disk, so links are not resolved
    // here. For root /r and wiki directory /r/memory/zevo-dezu/main it gives
    // memory/zevo-dezu/main.
    const fs::path rel = wiki_dir.lexically_relative(*repo_root);
    // The result is empty when no relative path exists, "." when both are the same directory, and
    // starts with ".." when the wiki lies outside the root. In these cases the wiki directory
    // itself becomes the base.
    if (!rel.empty() && rel != "." && *rel.begin() != "..") return {*repo_root, rel};
  }
  return {wiki_dir, fs::path()};
}

}  // namespace

Json wiki_build_report(const WikiBuildProgress& progress) {
  Json report = Json::object();
  report["running"] = true;
  report["phase"] = progress.phase();
  // The counters are loaded one after another while a build may be running, so a report can mix
  // values from slightly different moments.
  report["pages_done"] = progress.pages_done.load();
  report["pages_planned"] = progress.pages_planned.load();
  report["pages_failed"] = progress.pages_failed.load();
  return report;
}

std::string _wiki_failure_text(const std::exception& error) {
  // A link planted in the wiki's path (memory/, zevo-dezu/, the branch
  // directory, a page or the manifest) is refused, never followed; the
  // answer says which path and why, and what to do about it.
  if (dynamic_cast<const SymlinkError*>(&error)) {
    // Only a link error gets the added advice; the text of any other exception is returned
    // unchanged.
    return std::string(error.what()) +
           " \u2014 the wiki is never read or written through a symbolic link; replace the link with a real "
           "directory or file inside the repository";
  }
  return error.what();
}

fs::path wiki_dir_for(const fs::path& repo_root, std::string_view branch) {
  return repo_root / "memory" / "zevo-dezu" / sanitize_branch_name(branch);
}

std::optional<std::string> _read_wiki_page_text(const std::optional<fs::path>& repo_root, const fs::path& wiki_dir,
                                                const std::string& rel_path) {
  const fs::path rel(rel_path);
  bool escapes = rel.empty() || rel.is_absolute();
  // Whole components are compared, so "notes..md" passes while "a/../b.md" is refused, even though
  // it would end inside the wiki directory.
  for (const auto& part : rel) escapes = escapes || part == "..";
  if (escapes) {
    toolbench_wiki_log().warning(fmt::format("wiki page file {} leaves the wiki directory; using its summary", rel_path));
    return std::nullopt;
  }
  // The base is split off so that the components between the repository root and the page are all
  // part of the path that read_text_beneath walks, not of the base it starts from.
  const auto [base, below] = confined(repo_root, wiki_dir);
  return kit::with_unusable_file(
      // Copies of the bindings: clang 14 (the fuzzers' compiler) cannot
      // capture a structured binding.
      [&, base = base, below = below]() -> std::optional<std::string> {
        return kit::read_text_beneath(base, below / rel, kWikiFileCap, /*universal_newlines=*/false);
      },
      [&](const std::exception& e) -> std::optional<std::string> {
        // A missing page file is the ordinary case of a deleted page; anything
        // else (a link, not a regular file, not UTF-8, too large) is worth a word.
        const auto* os = dynamic_cast<const std::system_error*>(&e);
        // The link error is ruled out first, because it could also match as a system_error and
        // would then pass silently if its code were one of these two. ENOTDIR counts as missing
        // too: a parent of the path is then a file.
        const bool missing = os && !dynamic_cast<const SymlinkError*>(&e) &&
                             (os->code().value() == ENOENT || os->code().value() == ENOTDIR);
        if (!missing) toolbench_wiki_log().warning(fmt::format("wiki page file {} skipped: {}", rel_path, e.what()));
        return std::nullopt;
      });
}

void _note_wiki_off(Json& result, const config::WikiConfig* wiki_config) {
  // The notice needs a section that says the wiki is off. No section at all, an answer that is not
  // an object, and an error answer are left as they are.
  if (!wiki_config || wiki_config->enabled.value() || !result.is_object() || result.contains("error")) return;
  result["wiki_off"] = WIKI_OFF_NOTICE;
}

namespace {

Json run_action(Repository& repository, std::string_view action, const WikiRequest& request) {
  // Worked out once, as a null client and an unconfigured one mean the same to status, ask and
  // lint.
  const bool llm_ready = request.llm_client != nullptr && request.llm_client->is_configured();
  if (action == "status") return action_status(repository, request, llm_ready);
  if (action == "list") return action_list(repository, request);
  if (action == "read") return action_read(repository, request);
  if (action == "ask") return _wiki_ask(repository, request, llm_ready);
  if (action == "lint") return action_lint(repository, request, llm_ready);
  if (action == "export") return _wiki_export(repository, request.wiki_dir, request.branch, request.repo_root);
  if (action == "generate") return action_generate(repository, request);
  if (action == "plan" || action == "page_context" || action == "save_page") {
    return action_agent(repository, action, request);
  }
  return error(fmt::format("Unknown action: {}. Must be one of: {}", action, kActions));
}

}  // namespace

Json handle_wiki(Repository& repository, std::string_view action, const WikiRequest& request) {
  Json result = run_action(repository, action, request);
  _note_wiki_off(result, request.wiki_config);
  // A build asked for ran: only nothing refreshes it.
  const std::string status = result.is_object() ? result.value("status", std::string()) : std::string();
  // A failed build carries "error" and so never got the notice. The two statuses excluded here
  // mean that no build ran, so they keep the general notice.
  if (action == "generate" && result.contains("wiki_off") && status != "skipped" && status != "unavailable") {
    result["wiki_off"] = WIKI_OFF_BUILD_NOTICE;
  }
  return result;
}

Json wiki_action(ToolContext& context, const ToolArgs& args) {
  WikiRequest request;
  // A prepared request is copied and serves as the base, and the "branch" argument is then not
  // looked at. The arguments read further down are applied in both cases.
  if (context.wiki) {
    request = *context.wiki;
  } else {
    if (!context.repo_root) return error("repo_root is required for the wiki tool");
    request.repo_root = *context.repo_root;
    const std::optional<std::string> asked = args.opt_text("branch");
    std::optional<std::string> branch =
        normalize_branch_name(asked ? std::optional<std::string_view>(*asked) : std::nullopt);
    // The fallbacks run in order: the branch asked for, then the repository's default branch, then
    // "main". The wiki directory is derived from the outcome, so it has to be set after this.
    if (!branch || branch->empty()) branch = get_default_branch(request.repo_root);
    if (branch->empty()) branch = "main";
    request.branch = *branch;
    request.wiki_dir = wiki_dir_for(request.repo_root, request.branch);
    // Only the embedding members are taken from the context here. The rest, such as the
    // configuration and the chat client, stay at the request's defaults.
    request.embedding_engine = context.embedding_engine;
    request.query_embedding = context.query_embedding;
  }
  request.query = args.opt_text("query");
  request.mode = args.text("mode");
  // Absent or zero: the caller's configured retrieval depth.
  if (auto top_k = args.opt_integer("top_k"); top_k && *top_k != 0) request.top_k = *top_k;
  request.token_budget = args.integer("token_budget");
  request.page_id = args.opt_text("page_id");
  request.limit = args.integer("limit");
  request.offset = std::max<int64_t>(0, args.integer("offset"));
  request.force = args.flag("force");
  request.save = args.flag("save");
  request.replan = args.flag("replan");
  request.content = args.opt_text("content");
  const Json action = args.action();
  // An action that is not a string is matched by its text form, so it ends in the unknown-action
  // message instead of a type error.
  return handle_wiki(context.repository, action.is_string() ? action.get<std::string>() : kit::text_form(action),
                     request);
}

// ---- branches and staleness ----------------------------------------------------------

std::vector<std::string> _wiki_fallback_branches(Repository& repository, const config::WikiConfig* wiki_config,
                                                 const std::string& current) {
  // Starting with the current branch keeps it out of its own fallbacks.
  std::set<std::string> seen{current};
  std::vector<std::string> ordered;
  std::vector<std::string> candidates = wiki_config ? wiki_config->branches.value() : std::vector<std::string>{};
  candidates.emplace_back("main");
  candidates.emplace_back("master");
  for (const std::string& name : candidates) {
    // The insert result removes duplicates while the order is kept, configured names first. With
    // branches dev and main and the current branch main, the candidates become dev, master.
    if (!name.empty() && seen.insert(name).second) ordered.push_back(name);
  }
  std::vector<std::string> built;
  for (const std::string& name : ordered) {
    // A stored wiki state is the sign that a branch was built, so the result can be empty.
    if (repository.get_wiki_state(name)) built.push_back(name);
  }
  return built;
}

// The "skipped" status is matched by handle_wiki, so changing the word here would change which
// notice a skipped generate carries.
Json wiki_default_branch_skip(const std::string& branch, const std::string& default_branch) {
  Json result = Json::object();
  result["status"] = "skipped";
  result["branch"] = branch;
  result["default_branch"] = default_branch;
  result["message"] = "wiki.default_branch_only is enabled \u2014 zevo-dezu only generates on the default branch '" +
                      default_branch + "'. Branch '" + branch + "' was ignored. Switch to '" + default_branch +
                      "' or set wiki.default_branch_only=false.";
  return result;
}

std::vector<std::string> _wiki_stale_pages(Repository& repository, const std::vector<Json>& pages,
                                           const fs::path& repo_root, const config::WikiConfig* wiki_config) {
  // It stays empty while steering is off, and stale_page_ids then gets no steering hash to compare
  // the pages with.
  std::string expected;
  if (steering_on(wiki_config)) expected = parse_steering(repo_root).second;
  std::map<std::string, std::string> hashes;
  for (auto& [path, hash] : repository.get_file_content_hashes()) {
    std::string key = path;
    // Indexed paths are brought to forward slashes before they are used as keys: src\a.cpp becomes
    // src/a.cpp.
    std::replace(key.begin(), key.end(), '\\', '/');
    // The pages' maps key a name that is not UTF-8 by its reversible text
    // form.
    hashes[kit::reversible_text(key)] = hash;
  }
  return stale_page_ids(hashes, pages, expected);
}

// ---- citations as the working tree has them ------------------------------------------------

CurrentCitations::CurrentCitations(Repository& repository, std::optional<fs::path> repo_root)
    : repository_(repository), repo_root_(std::move(repo_root)) {
  // An empty root is treated like none. _miss then checks the index and the form of the range, but
  // not the working tree.
  if (repo_root_ && repo_root_->empty()) repo_root_.reset();
}

// Citations asked about this way count as stored ones, so a miss is reported in the note as
// something of the wiki, not of the chat model.
bool CurrentCitations::holds(const std::string& path, std::optional<std::pair<long long, long long>> span) {
  return _check(path, span, Origin::records);
}

bool CurrentCitations::_check(const std::string& path, const std::optional<std::pair<long long, long long>>& span,
                              Origin origin) {
  const Miss miss = _miss(path, span);
  if (miss == Miss::none) return true;
  std::map<std::string, Miss>& dropped = origin == Origin::answer ? dropped_answer_ : dropped_records_;
  // The key is the citation as written, such as src/a.cpp:L3-L9, or the bare path without a range.
  // emplace keeps the first entry, so a citation repeated five times is counted once.
  dropped.emplace(span ? fmt::format("{}:L{}-L{}", path, span->first, span->second) : path, miss);
  return false;
}

// Returns the first reason that applies, in the order index, form of the range, working tree, end
// of file. A backwards range in a deleted but still indexed file is therefore malformed, not
// missing. It records nothing; _check does that.
CurrentCitations::Miss CurrentCitations::_miss(const std::string& path,
                                               const std::optional<std::pair<long long, long long>>& span) {
  std::string key = path;
  std::replace(key.begin(), key.end(), '\\', '/');
  if (key.empty()) return Miss::not_indexed;
  // A name that is not UTF-8 is cited in its text form: the file is the
  // indexed one of that form.
  auto indexed = indexed_.find(key);
  // Lookups are cached for the life of the object, misses included, so each path is resolved once.
  // An index change during that time is not noticed.
  if (indexed == indexed_.end()) indexed = indexed_.emplace(key, indexed_path_of(repository_, key)).first;
  if (!indexed->second) return Miss::not_indexed;
  if (span && !_citation_span_well_formed(span->first, span->second)) return Miss::malformed;
  if (!repo_root_) return Miss::none;
  auto lines = lines_.find(key);
  // The line count is cached under the cited key but taken from the indexed path, which may be
  // spelled differently. An unreadable file is cached as absent and not tried again.
  if (lines == lines_.end()) lines = lines_.emplace(key, _file_line_count(*repo_root_, *indexed->second)).first;
  // A file that is gone (or cannot be read) backs no citation.
  if (!lines->second) return Miss::not_in_tree;
  return !span || _citation_span_fits(span->first, span->second, *lines->second) ? Miss::none : Miss::past_end;
}

std::optional<Json> CurrentCitations::current_form(const Json& citation) {
  if (!citation.is_object()) return std::nullopt;
  const std::optional<std::string> path = text_member(citation, "path");
  if (!path) return std::nullopt;
  const std::optional<std::pair<long long, long long>> span = _citation_record_span(citation);
  // This call also fills lines_ for the path, which the lookup further down relies on. A citation
  // refused here is already recorded for the note.
  if (!holds(*path, span)) return std::nullopt;
  if (span) return citation;
  // It names no lines (older builds stored 0-0 for a whole file): the
  // file's lines as they stand now.
  std::string key = *path;
  // The same slash conversion as in _miss, since lines_ is keyed by the converted path.
  std::replace(key.begin(), key.end(), '\\', '/');
  const auto lines = lines_.find(key);
  // There is no entry when no repository root is set, and the citation is then formed without a
  // line count.
  return _whole_file_citation(*path, lines != lines_.end() ? lines->second : std::nullopt);
}

// Despite being a question, it has an effect: a path or range that fails is recorded and shows up
// in note() and dropped().
bool CurrentCitations::holds(const Json& citation) { return current_form(citation).has_value(); }

// Keeps the order of the input and always returns an array. Entries that are not objects or have
// no path disappear without being recorded, since they never reach the check.
Json CurrentCitations::kept(const Json& citations) {
  Json out = Json::array();
  if (!citations.is_array()) return out;
  for (const Json& citation : citations) {
    if (std::optional<Json> kept = current_form(citation)) out.push_back(std::move(*kept));
  }
  return out;
}

std::string CurrentCitations::scrub(std::string_view text) {
  // The first callback goes through _check, so a removed citation is recorded as the answer's own.
  // The last one asks _miss directly, so merely testing a path leaves no trace in the note.
  return _scrub_citations(
      text, [this](const std::string& path, const auto& span) { return _check(path, span, Origin::answer); }, nullptr,
      [this](const std::string& path) { return _miss(path, std::nullopt) == Miss::none; });
}

long long CurrentCitations::dropped() const {
  // A set of keys, so a citation dropped both from the records and from the answer counts once
  // here. note() counts the two groups separately, and its numbers can add up to more.
  std::set<std::string> all;
  for (const auto* dropped : {&dropped_records_, &dropped_answer_}) {
    for (const auto& [key, miss] : *dropped) all.insert(key);
  }
  return static_cast<long long>(all.size());
}

std::optional<std::string> CurrentCitations::note() const {
  // Each reason once, in this order, as `words` give it.
  auto reasons = [](const std::map<std::string, Miss>& dropped, const std::map<Miss, std::string>& words) {
    std::vector<std::string> out;
    // This list fixes both the order and the reach: a new kind of miss has to be added here to be
    // worded at all, and to each words map too, because at() throws for a missing key.
    for (Miss miss : {Miss::not_indexed, Miss::not_in_tree, Miss::past_end, Miss::malformed}) {
      const bool found =
          std::any_of(dropped.begin(), dropped.end(), [miss](const auto& entry) { return entry.second == miss; });
      if (found) out.push_back(words.at(miss));
    }
    return kit::join(out, "; ");
  };
  std::vector<std::string> parts;
  if (!dropped_answer_.empty()) {
    // The chat model wrote them in this very answer: nothing of the wiki is
    // stale for them.
    parts.push_back(
        fmt::format("{} citation(s) the answer made were left out: the chat model cited {}.", dropped_answer_.size(),
                    reasons(dropped_answer_, {{Miss::not_indexed, "files the index does not hold"},
                                              {Miss::not_in_tree, "files that are not in the working tree"},
                                              {Miss::past_end, "lines past the end of their file"},
                                              {Miss::malformed,
                                               "line ranges that name no line (line numbers start at 1, and "
                                               "a range runs forward)"}})));
  }
  if (!dropped_records_.empty()) {
    // A build checks the citations it writes: a file or lines missing now
    // changed since; a range that names no line was let through by an
    // older build.
    const bool changed = std::any_of(dropped_records_.begin(), dropped_records_.end(),
                                     [](const auto& entry) { return entry.second != Miss::malformed; });
    parts.push_back(fmt::format(
        "{} citation(s) of the wiki left out: {}{}.", dropped_records_.size(),
        reasons(dropped_records_, {{Miss::not_indexed, "their file is no longer indexed"},
                                   {Miss::not_in_tree, "their file is no longer in the working tree"},
                                   {Miss::past_end, "their lines are past the end of the file as it is now"},
                                   {Miss::malformed,
                                    "their line range names no line (line numbers start at 1, and a range runs "
                                    "forward)"}}),
        changed ? " (the files changed since the pages were written; a build of those pages refreshes them)" : ""));
  }
  if (parts.empty()) return std::nullopt;
  return kit::join(parts, " ");
}

// ---- export -----------------------------------------------------------------------------

Json _wiki_export(Repository& repository, const fs::path& wiki_dir, const std::string& branch,
                  const std::optional<fs::path>& repo_root) {
  const std::vector<Json> pages = repository.get_wiki_pages(branch);
  std::vector<std::string> parts;
  for (const Json& page : pages) {
    std::optional<std::string> text;
    // A page file that is gone or refused does not shorten the bundle: record_text stands in, so
    // each stored page contributes exactly one part.
    if (auto rel = text_member(page, "rel_path")) text = _read_wiki_page_text(repo_root, wiki_dir, *rel);
    parts.push_back(text ? *text : record_text(page));
  }
  Json manifest = Json::object();
  // The manifest is read like a page, with the same path checks and size cap. If it cannot be
  // read, the export goes on with an empty object.
  if (auto text = _read_wiki_page_text(repo_root, wiki_dir, "manifest.json")) {
    try {
      manifest = kit::json_loads(*text);
    } catch (const std::exception& e) {
      toolbench_wiki_log().warning(fmt::format("wiki manifest of branch {} is not JSON: {}", branch, e.what()));
      // Resets the manifest so that the export still succeeds with its pages when the JSON is
      // broken.
      manifest = Json::object();
    }
  }
  // A citation that names no lines (older builds wrote 0-0 for a whole
  // file) is given the file's lines as they stand.
  std::map<std::string, std::optional<long long>> lines;
  if (manifest.is_object() && manifest.contains("pages") && manifest["pages"].is_array()) {
    for (Json& entry : manifest["pages"]) {
      // The manifest is a file that may hold anything, so entries of an unexpected shape are
      // passed over and exported unchanged.
      if (!entry.is_object() || !entry.contains("citations") || !entry["citations"].is_array()) continue;
      for (Json& citation : entry["citations"]) {
        const std::optional<std::string> path = citation.is_object() ? text_member(citation, "path") : std::nullopt;
        // Citations that already name lines stay as they are. Unlike a read, the export does not
        // drop the ones that no longer hold.
        if (!path || _citation_record_span(citation)) continue;
        // Each path is counted once, however many pages cite it. A count that could not be made is
        // kept as absent as well.
        auto known = lines.find(*path);
        if (known == lines.end())
          known = lines.emplace(*path, repo_root ? _file_line_count(*repo_root, *path) : std::nullopt).first;
        citation = _whole_file_citation(*path, known->second);
      }
    }
  }
  Json result = Json::object();
  result["status"] = "ok";
  result["branch"] = branch;
  // The number of stored pages, which need not match the number of entries in the manifest.
  result["pages"] = static_cast<int64_t>(pages.size());
  result["markdown_bundle"] = kit::join(parts, "\n\n---\n\n");
  result["manifest"] = std::move(manifest);
  return result;
}

}  // namespace zn
