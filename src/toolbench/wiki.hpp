// The `wiki` tool's actions: the stateless dispatcher `handle_wiki` behind
// the worker's and the standalone server's wiki entries, wiki questions (the
// chunk gate, deep research, research notes, code grounding), the export and
// the branch and staleness helpers they share.
//
// Contract:
//  1. The caller settles what depends on its process: the branch (already
//     normalised), its wiki directory, the question's vector, the clients and
//     the `wiki` and `generation` sections. `handle_wiki` runs one action on
//     the calling thread (never an event loop: it reads files, calls chat
//     models and may build a whole wiki) and returns the action's result.
//  2. What an agent can get wrong (a missing page id, an unknown page or
//     action, a missing component) is a result with an `error` or a
//     "status" member; failures of the store, the chat model and the build
//     propagate.
//  3. Page files are read below the repository root with no link followed,
//     regular files only, size-capped; a page that cannot be used as text
//     (not UTF-8, not a regular file, a link) is replaced by its stored
//     summary with a warning, so one bad page never fails a read or export.
//  4. Nothing is cached between calls; every agent-session call makes its
//     own generator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "kit/json.hpp"
#include "toolbench/tables.hpp"

namespace zn {

class Repository;
class LLMClient;
class EmbeddingEngine;
class DecisionClient;
class WikiBuildProgress;

// The named arguments of `handle_wiki`. Pointers are borrowed for the call
// and may be null (a missing component or configuration section).
struct WikiRequest {
  std::filesystem::path repo_root;
  std::string branch;
  std::filesystem::path wiki_dir;
  std::optional<std::string> query{};
  std::string mode = "rag";
  std::optional<std::vector<double>> query_embedding{};
  // Why the question has no vector although an engine was there (its service
  // failed): the answer then names the service instead of searching.
  std::optional<std::string> query_embedding_error{};
  int64_t top_k = 20;
  LLMClient* llm_client = nullptr;
  EmbeddingEngine* embedding_engine = nullptr;
  int64_t token_budget = 6000;
  std::optional<std::string> page_id{};
  int64_t limit = 50;
  int64_t offset = 0;
  bool force = false;
  const config::WikiConfig* wiki_config = nullptr;
  const config::GenerationConfig* generation_config = nullptr;
  int64_t deep_max_steps = 4;
  bool save = false;
  bool replan = false;
  std::optional<std::string> content{};
  DecisionClient* decision_client = nullptr;
  // generate: where the build shows how far it got. status: the progress of
  // the branch's last build, shown as `build` while that build runs.
  std::shared_ptr<WikiBuildProgress> build_progress{};
};

// A running build as the status answers show it: {"running": true, "phase",
// "pages_done", "pages_planned", "pages_failed"}.
kit::Json wiki_build_report(const WikiBuildProgress& progress);

// Runs one action of the wiki tool.
kit::Json handle_wiki(Repository& repository, std::string_view action, const WikiRequest& request);

// What every wiki answer says while the `wiki` section has the wiki off: that
// nothing builds or refreshes it, and the two ways to a wiki.
inline constexpr std::string_view WIKI_OFF_NOTICE =
    "The wiki is off (wiki.enabled is false): nothing builds or refreshes it, so it holds only pages written "
    "before. To turn it on: config(action=\"set\", section=\"wiki\", key=\"enabled\", value=\"true\") (or the "
    "ZELTO_WIKI_ENABLED environment variable) with a chat model configured (generation.base_url, generation.model "
    "and the ZELTO_LLM_API_KEY environment variable). Or write the pages with your own model, which needs neither: "
    "wiki(action=\"plan\"), then page_context and save_page for each page.";
// The notice of a `generate` that builds while the wiki is off: the build
// asked for runs (a chat model is there), but nothing refreshes the pages
// after it.
inline constexpr std::string_view WIKI_OFF_BUILD_NOTICE =
    "The wiki is off (wiki.enabled is false): a build asked for runs all the same, but nothing refreshes the "
    "pages after it (no build on file changes or on schedule). To keep it current: config(action=\"set\", "
    "section=\"wiki\", key=\"enabled\", value=\"true\") (or the ZELTO_WIKI_ENABLED environment variable).";
// Adds `wiki_off` (the notice) to an answer object that is no refusal (it has
// no `error`) when `wiki_config` says the wiki is off; a caller without the
// section learns nothing from it, so nothing is added then.
void _note_wiki_off(kit::Json& result, const config::WikiConfig* wiki_config);

// The question's vector for `ask`, or why `engine` could not make it (its
// service is unreachable, fails or answers nonsense), logged as a warning; a
// cancellation is raised. Blocks while the engine embeds: run it off the
// event loop.
struct WikiQueryVector {
  std::optional<std::vector<double>> vector{};
  std::optional<std::string> failure{};
};
WikiQueryVector _embed_wiki_query(EmbeddingEngine& engine, const std::string& query);

// What an answer says of a failed wiki build or write: the error's message
// (which names the path, the lock holder or the service), and for a link in
// the wiki's path what to do about it.
std::string _wiki_failure_text(const std::exception& error);

// The wiki directory of a branch: <root>/memory/zevo-dezu/<sanitised branch>.
std::filesystem::path wiki_dir_for(const std::filesystem::path& repo_root, std::string_view branch);

// ---- branches and staleness ----------------------------------------------------------

// Other branches with a built wiki, in preference order: `wiki.branches`,
// then "main", then "master"; `current`, empty names and repeats left out.
std::vector<std::string> _wiki_fallback_branches(Repository& repository, const config::WikiConfig* wiki_config,
                                                 const std::string& current);
// The "skipped" result of a generation refused by wiki.default_branch_only.
kit::Json wiki_default_branch_skip(const std::string& branch, const std::string& default_branch);
// Ids of the pages whose sources or steering changed since they were written.
std::vector<std::string> _wiki_stale_pages(Repository& repository, const std::vector<kit::Json>& pages,
                                           const std::filesystem::path& repo_root,
                                           const config::WikiConfig* wiki_config);

// ---- export -----------------------------------------------------------------------------

// {"status": "ok", "branch", "pages", "markdown_bundle", "manifest"}: reads only.
kit::Json _wiki_export(Repository& repository, const std::filesystem::path& wiki_dir, const std::string& branch,
                       const std::optional<std::filesystem::path>& repo_root = std::nullopt);

// The text of a wiki file below the repository root (no link followed,
// regular file, capped, strict UTF-8); absent when it cannot be used, after
// one warning unless it is merely missing.
std::optional<std::string> _read_wiki_page_text(const std::optional<std::filesystem::path>& repo_root,
                                                const std::filesystem::path& wiki_dir, const std::string& rel_path);

// ---- citations as the working tree has them ------------------------------------------------

// Checks the citations an answer hands out against the files as they are
// now, whatever the page that carried them was written from: a citation
// holds when its file is indexed and readable below the root (with no link
// followed) and its lines lie inside the file, well formed (lines from 1,
// ends in order, or 0-0 for the whole file). Without a root only the index
// and the form are checked. Each file is read once per checker. One call's
// object: not for several threads.
//
// What is left out is told apart by where it came from: the records the
// wiki's pages (and the index's grounding) carry, which a build checked
// when it wrote them, so that a miss there means the file changed since;
// and the inline citations of the answer itself (scrub), which the chat
// model wrote just now.
class CurrentCitations {
 public:
  CurrentCitations(Repository& repository, std::optional<std::filesystem::path> repo_root);
  // A citation of the wiki's records.
  bool holds(const std::string& path, std::optional<std::pair<long long, long long>> span);
  // A citation record {"path", "line_start", "line_end"}; anything else fails.
  bool holds(const kit::Json& citation);
  // The record as answers give it when it holds: one that names no lines
  // (0-0, as older builds stored a whole file) cites its file's lines 1 to
  // the last as they stand. Absent (and counted) when it does not hold.
  std::optional<kit::Json> current_form(const kit::Json& citation);
  // The records of `citations` that hold, in order, in their current form;
  // the others are counted.
  kit::Json kept(const kit::Json& citations);
  // `text` (the answer) with the inline citations that do not hold taken
  // out (counted as the answer's).
  std::string scrub(std::string_view text);
  // The distinct citations left out so far.
  long long dropped() const;
  // What an answer says when it left citations out, with why; absent when
  // none.
  std::optional<std::string> note() const;

  // Why a citation does not hold.
  enum class Miss { none, not_indexed, not_in_tree, malformed, past_end };

 private:
  enum class Origin { records, answer };
  bool _check(const std::string& path, const std::optional<std::pair<long long, long long>>& span, Origin origin);
  Miss _miss(const std::string& path, const std::optional<std::pair<long long, long long>>& span);

  Repository& repository_;
  std::optional<std::filesystem::path> repo_root_;
  std::map<std::string, std::optional<std::string>> indexed_;  // cited path -> the indexed path it names
  std::map<std::string, std::optional<long long>> lines_;
  // The distinct citations left out (path:Lstart-Lend), with why, by origin.
  std::map<std::string, Miss> dropped_records_;
  std::map<std::string, Miss> dropped_answer_;
};

// ---- questions ----------------------------------------------------------------------------

// (The chunk gate's bounds and question version live with the other tool
// tables, in toolbench/tables.hpp.)
inline constexpr size_t _SECTION_EXCERPT_CHARS = 2400;
// The bound of one answer's evidence, so that a question matching every chunk
// still gets an answer of modest size (about 80 kB of JSON at the most): the
// most distinct citations an answer lists, the most one section lists, the
// most sections, and the most excerpt characters they carry together (20
// sections of full length).
inline constexpr size_t _ASK_MAX_CITATIONS = 50;
inline constexpr size_t _ASK_SECTION_CITATIONS = 3;
inline constexpr size_t _ASK_MAX_SECTIONS = 50;
inline constexpr size_t _ASK_SECTION_CHARS = 20 * _SECTION_EXCERPT_CHARS;

// The ask action (mode rag, answer or deep).
kit::Json _wiki_ask(Repository& repository, const WikiRequest& request, bool llm_ready);

// (kept chunks, decision summary or null).
std::pair<std::vector<kit::Json>, kit::Json> _filter_chunks(const DecisionClient* decision_client,
                                                            const std::string& query, std::vector<kit::Json> chunks);
kit::Json _wiki_sections_from_chunks(const std::vector<kit::Json>& chunks);
std::string _wiki_context_text(const kit::Json& sections, int64_t token_budget,
                               const std::function<int64_t(std::string_view)>& estimate_tokens);
kit::Json _merge_decisions(const kit::Json& base, const kit::Json& step);

// The sections and citations an answer returns, within the bounds above.
// Sections: repeats dropped, best first until the next one would pass a
// bound; each keeps its own citations once, those its excerpt names first.
// Citations, each once: those the kept sections name in their excerpts,
// then `extra` (code and requested files, in rank order), then the
// sections' other ones. `note` says what the bound left out, when it left
// something out.
struct AskEvidence {
  kit::Json sections = kit::Json::array();
  kit::Json citations = kit::Json::array();
  std::optional<std::string> note{};
};
// With `current`, the citations that no longer hold are left out first, and
// the note says so.
AskEvidence _bound_ask_evidence(const kit::Json& sections, const std::vector<kit::Json>& extra = {},
                                CurrentCitations* current = nullptr);
std::optional<std::string> _answerable_note(const kit::Json& decisions, std::string_view mode);

struct DeepResearchArgs {
  int64_t top_k = 20;
  int64_t token_budget = 6000;
  int64_t max_steps = 4;
  const DecisionClient* decision_client = nullptr;
  kit::Json decisions = nullptr;
  std::optional<std::string> note{};
  // Checks the answer's citations (inline and listed) against the files.
  CurrentCitations* current = nullptr;
};
kit::Json _wiki_deep_research(Repository& repository, const std::string& query, const kit::Json& sections,
                              const std::string& branch, LLMClient& llm_client, EmbeddingEngine* embedding_engine,
                              const DeepResearchArgs& args);
void _wiki_save_research_note(kit::Json& result, Repository& repository, const std::filesystem::path& repo_root,
                              const std::string& branch, const std::string& query, LLMClient* llm_client,
                              EmbeddingEngine* embedding_engine, const config::WikiConfig* wiki_config,
                              const config::GenerationConfig* generation_config);

// ---- code grounding -----------------------------------------------------------------------

struct CodeContext {
  std::string text;
  std::vector<kit::Json> citations;
  bool seeded = false;
};
CodeContext _wiki_code_context(Repository& repository, const std::string& query,
                               const std::optional<std::filesystem::path>& repo_root, int64_t token_budget,
                               const std::optional<std::vector<double>>& query_embedding = std::nullopt,
                               EmbeddingEngine* embedding_engine = nullptr, int64_t seed_top_k = 30);
std::optional<std::vector<std::string>> _parse_file_request(const std::optional<std::string>& content);
std::vector<std::string> _resolve_indexed_files(Repository& repository, const std::vector<std::string>& names,
                                                size_t limit = 12);
std::pair<std::string, std::vector<kit::Json>> _render_indexed_files(
    Repository& repository, const std::vector<std::string>& paths,
    const std::optional<std::filesystem::path>& repo_root, int64_t token_budget,
    const std::function<int64_t(std::string_view)>& estimate_tokens, size_t per_file_chars = 20000);

}  // namespace zn
