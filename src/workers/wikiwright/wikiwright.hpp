// The wiki engine ("zevo-dezu"): `WikiGenerator` writes and maintains the
// documentation wiki of one branch under memory/zevo-dezu/<branch>/ of the
// repository root, from a whole build (`build_wiki`) or from one agent action
// (plan report, page context, page save, research note).
//
// Contract:
//  1. One generator serves one build or one agent action and is dropped. It
//     runs on its caller's thread, never an event loop; only a build fans its
//     pages out over pools of its own. Their page threads read the store side
//     by side (it serialises its own statements) and change the generator's
//     shared state only under `db_lock_`.
//  2. Every file below the wiki directory is written through `_write_wiki_file`
//     (a uniquely named temporary file renamed over the target, no component
//     below the repository root followed when it is a link) and read through
//     `_read_wiki_text` (no-follow, regular files only, size-capped).
//  3. Writers of one branch wiki exclude each other across processes and
//     threads with an flock on the wiki directory (see "Write lock" below); a
//     second writer fails at once with `WikiBusy`, it never waits.
//  4. The wiki log is best-effort: a failed append never fails its caller.
//
// Write lock lifecycle:
//   not held --_acquire_write_lock--> held --_release_write_lock--> not held.
//   While held, `lock_dir_fd_` carries the flock and ".write.lock" names the
//   holder ({"pid", "at", "nonce"}); `_refresh_write_lock` re-stamps "at" at
//   most once a minute. The kernel drops the flock of a holder that dies, so
//   a crashed build never leaves the wiki locked.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "kit/files.hpp"
#include "kit/json.hpp"
#include "kit/regex.hpp"
#include "storage/repository/common.hpp"
#include "workers/wikiwright/types.hpp"

namespace zn {

using config::GenerationConfig;
using config::WikiConfig;

namespace http {
class CancelToken;
}

class Repository;
class LLMClient;
class EmbeddingEngine;
class DecisionClient;
class WikiGraph;
class WikiPlanner;
struct SequenceResult;
struct FileEdge;
struct PassFileEdges;

// ---- module constants --------------------------------------------------------------

// Pages in a row that fail on a model service before a build stops: a
// service that is down costs a build about one call's own time-out and
// retries, not one per page.
inline constexpr int _SERVICE_FAILURES_TO_STOP = 3;
// How long a build waits on a chat service that answers nothing, in units of
// its `generation.timeout_s`: one attempt's whole exchange may take twice the
// time-out, so an answering service is never cut short.
inline constexpr double _CHAT_SILENCE_TIMEOUTS = 2.0;
inline constexpr int _LOG_MAX_ENTRIES = 500;
inline constexpr int _MAX_NOTES = 200;
inline constexpr int _NOTE_MAX_SOURCES = 20;
inline constexpr int _WRITE_LOCK_STALE_S = 1800;
inline constexpr double _WRITE_LOCK_REFRESH_S = 60.0;
inline constexpr std::string_view STEERING_SENTINEL = "__steering__";
// The header every wiki log starts with.
inline constexpr std::string_view _LOG_HEADER = "# Zevo-Dezu Log\n\nAppend-only audit trail (newest last).\n\n";
// The largest wiki or repository file the engine reads whole.
inline constexpr size_t _WIKI_READ_CAP = 8u << 20;

// The inline citation of a page or note: [path.ext:L10-L20]. Case-sensitive.
const kit::Regex& _CITATION_RE();

// ---- shared shapes -----------------------------------------------------------------

// Page id -> stored page record (as `get_wiki_pages` gives it), in the
// store's order. A JSON object keeps insertion order and looks up by key.
using WikiPageMap = kit::Json;
// Successor page id -> predecessor page id, in the order the plan of record
// filled it.
using WikiRemap = std::vector<std::pair<std::string, std::string>>;
// One labelled diagram: (heading, mermaid).
using WikiDiagram = std::pair<std::string, std::string>;

// ---- text and file helpers ---------------------------------------------------------

std::string _slug(std::string_view text);
std::string _strip_code_fences(std::string_view s);
// The first JSON object of a chat answer. Raises std::invalid_argument:
// with the JSON reader's message for a syntax error, or "expected a JSON
// object" when the text is some other JSON value.
kit::Json _extract_json_object(const std::optional<std::string>& text);
namespace wikiwright {
// Atomic text write: parent directories created, a unique temporary file in
// the same directory renamed over the target (a link at the target is
// replaced, never followed); mode 0644, the wiki being committed with the
// repository. Errors reach the caller. Qualified by the module's name: the
// report writer has an `_atomic_write` of its own (mode 0600). The generator
// itself writes through `_write_wiki_file`, which also confines the path.
void _atomic_write(const std::filesystem::path& path, std::string_view content);
}  // namespace wikiwright
std::string _now_iso();
std::string _text_hash(std::string_view text);
// The number of lines of the repository file `rel_path` (read below the root
// without following a link, regular files only, capped at _WIKI_READ_CAP);
// a last line without a line break counts. Absent when it cannot be read.
std::optional<long long> _file_line_count(const std::filesystem::path& repo_root, const std::string& rel_path);
// Whether a cited span lies inside a file of `lines` lines: well formed
// (below) and no end past the last line.
bool _citation_span_fits(long long start, long long end, long long lines);
// The number of lines of `text`; a last line without a line break counts.
long long _text_line_count(std::string_view text);
// Whether a cited span can name lines of any file: lines from 1 with the
// ends in order. Line numbers start at 1: a 0 (L0, L0-L2, L5-L0) names no
// line.
inline bool _citation_span_well_formed(long long start, long long end) { return start >= 1 && start <= end; }
// The lines a citation record names: its `line_start` and `line_end` as
// integers (0 when unreadable); a record without `line_end` names its start
// line alone. Absent when it names no lines (no line members, or both 0, the
// form older builds stored): such a record cites its file as a whole.
std::optional<std::pair<long long, long long>> _citation_record_span(const kit::Json& record);
// The record that cites the file `path` as a whole: {"path", "line_start"
// 1, "line_end" its last line} for a file of `lines` lines; the path alone
// when the file has no line or its length is unknown.
kit::Json _whole_file_citation(const std::string& path, std::optional<long long> lines);
// Whether the citation of `path` (and of lines start-end, when it names
// lines; absent for a loose form such as [a.py:10, b.py:3]) holds.
using CitationHolds =
    std::function<bool(const std::string& path, const std::optional<std::pair<long long, long long>>& span)>;
// `text` with every bracketed citation ([path:L1-L2], also the loose forms
// models write: dotted names, words before the path, several citations in
// one bracket) that `holds` refuses taken out, with the blanks before it; a
// bracket of several citations is cut to its first when that one holds.
// Citations are checked wherever they stand (prose, headings, tables,
// code); in code only what is plainly a citation is rewritten: an inline
// span that holds a citation alone, or the strict form with "L" ([a.py:L3]).
// A citation the sentence needed ("lives in [a.py:L99]") leaves its file's
// path in backticks when `file_indexed` says the file is there, else its
// clause goes with it. `dropped`, when given, grows by the number of
// citations taken out.
std::string _scrub_citations(std::string_view text, const CitationHolds& holds, long long* dropped = nullptr,
                             const std::function<bool(const std::string&)>& file_indexed = {});
// `text` without the citation its end cuts through ("... see [a.py:L221-L2"
// gives "... see"); any other text unchanged.
std::string _drop_cut_citation(std::string_view text);

// The indexed path that `path` names: `path` itself when the index holds it,
// else the path whose reversible text form (kit::reversible_text) it is, the
// form in which the wiki's pages and records carry a name that is not UTF-8;
// else the one indexed path whose lossy form (each ill-formed sequence as a
// bare U+FFFD, as other answers show it) it is; absent when none, or when
// that lossy form stands for more than one. Only a text with U+FFFD is
// looked for beyond `path` itself.
std::optional<std::string> indexed_path_of(Repository& repository, const std::string& path);

// How answers name the chat model of a client: "the chat model '<model>' at
// <base URL>", or "the Copilot chat model '<model>'".
std::string chat_service_name(const LLMClient& client);

// Appends one entry to the wiki log "log.md" of `wiki_dir`; never raises.
// `confine_root`, when given, is the trusted directory the log lies below: no
// component between it and the log is followed when it is a link.
void append_wiki_log(const std::filesystem::path& wiki_dir, std::string_view kind, std::string_view summary,
                     const std::optional<std::filesystem::path>& confine_root = std::nullopt);

// ---- the generator -----------------------------------------------------------------

// "Generates and persists a zevo-dezu wiki for one branch."
class WikiGenerator {
 public:
  // Sets the attributes and nothing else: no file, store or network access.
  // The settings records are held by reference and read at each use; the
  // caller keeps them, the store and the engines alive for the generator's life.
  // std::invalid_argument when the branch cannot name a child directory of
  // memory/zevo-dezu/.
  WikiGenerator(Repository& repository, std::filesystem::path repo_root, std::string branch, LLMClient* llm_client,
                EmbeddingEngine& embedding_engine, const WikiConfig& wiki_config,
                const GenerationConfig& generation_config);
  ~WikiGenerator();
  WikiGenerator(const WikiGenerator&) = delete;
  WikiGenerator& operator=(const WikiGenerator&) = delete;

  // ---- public operations ----
  WikiBuildResult generate(const std::optional<std::vector<std::string>>& changed_paths = std::nullopt,
                           bool force = false, bool replan = false);
  kit::Json plan_report(bool replan = false);
  kit::Json page_context(const std::string& page_id);
  kit::Json save_agent_page(const std::string& page_id, const std::string& content);
  // std::invalid_argument for an empty question or answer, or a full note cap.
  kit::Json file_research_note(const std::string& query, const std::string& answer,
                               const std::vector<kit::Json>& citations, const std::optional<std::string>& model);

  // ---- write lock (lock.cpp) ----
  std::filesystem::path _write_lock_path() const { return wiki_dir_ / ".write.lock"; }
  void _acquire_write_lock();
  void _refresh_write_lock();
  void _release_write_lock();
  // Holds the write lock for its lifetime: taken on construction (which may
  // throw WikiBusy), released on destruction.
  class WriteLockHold {
   public:
    explicit WriteLockHold(WikiGenerator& generator) : generator_(generator) { generator_._acquire_write_lock(); }
    ~WriteLockHold() { generator_._release_write_lock(); }
    WriteLockHold(const WriteLockHold&) = delete;
    WriteLockHold& operator=(const WriteLockHold&) = delete;

   private:
    WikiGenerator& generator_;
  };
  // Runs `body` holding the write lock. A busy lock (WikiBusy while taking
  // it) runs nothing and comes back as the error map.
  std::optional<kit::Json> _under_write_lock(const std::function<void()>& body);
  static std::optional<std::string> _read_lock_bytes(const std::filesystem::path& path);
  static std::optional<std::string> _lock_nonce(const std::filesystem::path& path);
  static std::string _write_lock_holder(const std::filesystem::path& path);
  static bool _write_lock_is_stale(const std::filesystem::path& path);

  // ---- build driver (build.cpp) ----
  WikiBuildResult _generate_locked(const std::optional<std::vector<std::string>>& changed_paths, bool force,
                                   bool replan);
  // The model services as this build sees them. A page (or the business
  // context) that fails on one counts, one that is built resets the count;
  // at _SERVICE_FAILURES_TO_STOP in a row the build stops: `build_cancel_`
  // ends the build's chat calls under way, and no page starts after.
  // `failure` is the text of the failure with its service named. Any thread.
  void _service_failed(const std::string& failure);
  void _service_answered();
  // Stops the build for `reason` (the first reason given wins): ends its
  // chat calls under way, and no page starts after. Any thread.
  void _stop_build(const std::string& reason);
  std::optional<std::string> _build_stopped();
  // The failure's text with its service named, when `error` is a model
  // service's failure (a chat or embedding call that failed after its
  // retries, or answered nonsense); absent for any other error.
  std::optional<std::string> _service_failure(const std::exception& error) const;

  // ---- staleness (stale.cpp) ----
  std::string _file_hash(const std::filesystem::path& path);
  std::string _git_commit();
  kit::Json _source_hashes(const std::vector<std::string>& source_files);
  kit::Json _hashes_with_steering(const std::vector<std::string>& source_files);
  std::set<std::string> _select_stale(const std::vector<PagePlan>& plans, const WikiPageMap& existing,
                                      const std::set<std::string>& changed, bool force);
  // Why the pinned plan no longer fits the settings that shape the page set
  // (more pages than wiki.max_pages, made for another wiki.view); "" when it fits.
  std::string _kept_plan_drift(const std::vector<PagePlan>& pinned);
  // The view the manifest records for the stored page set; "" without one.
  std::string _kept_plan_view();

  // ---- log, lint summary, legacy clean-up (wikiwright.cpp, prune.cpp) ----
  void _append_log(std::string_view kind, std::string_view summary);
  kit::Json _prior_lint_summary();
  void _remove_legacy_diagrams_dir();

  // ---- agent preparation and replan (agent.cpp) ----
  struct AgentPlan {
    std::vector<PagePlan> plans;
    std::vector<kit::Json> amendments;
    std::set<std::string> stale;
    WikiRemap remap;
  };
  AgentPlan _agent_prepare(bool replan = false);
  void _apply_replan_to_store(const WikiRemap& remap, const std::set<std::string>& plan_ids);
  int _persist_plan_skeleton(const std::vector<PagePlan>& plans);
  static void _backfill_source_files(PagePlan& plan, const std::vector<std::string>& files);

  // ---- retirement and pruning (prune.cpp) ----
  int _prune_retired_pages(const WikiPageMap& existing, const std::set<std::string>& plan_ids);
  std::set<std::string> _indexed_paths();
  static std::vector<std::string> _judged_sources(const kit::Json& page, const WikiPageMap& existing);
  bool _retired_only_because_the_index_is_behind(const std::string& page_id, const kit::Json& page,
                                                 const std::set<std::string>& indexed, const WikiPageMap& existing);
  long long _stored_files_covered();

  // ---- agent page saving (save.cpp) ----
  kit::Json _save_agent_page_locked(const std::string& page_id, const std::string& content);

  // ---- confined wiki file access (wikiwright.cpp) ----
  // `path` must lie below `repo_root_`; std::invalid_argument otherwise.
  void _write_wiki_file(const std::filesystem::path& path, std::string_view content);
  // Absent when nothing is at the path; the kit's file errors otherwise
  // (a link, not a regular file, too large, not UTF-8).
  std::optional<std::string> _read_wiki_text(const std::filesystem::path& path, bool universal_newlines = false);
  // True when a regular file was removed; false when nothing was there.
  bool _remove_wiki_file(const std::filesystem::path& path);
  // `path` relative to the repository root (checked to stay below it).
  std::filesystem::path _below_root(const std::filesystem::path& path) const;

  // ======================================================================
  // Operations of the other wiki subsystems that the spine calls. Until
  // planning, grounding, synthesis, diagrams, the plan of record and lint
  // land, wikiwright_interim.cpp holds structural stand-ins for them.
  // ======================================================================
  // -- page planning (plangraph.cpp: forwarded to `planner_`) --
  static std::string _norm(std::string_view path);
  // The steering file as the planner reads it, in its JSON form; reads only
  // (the pass starts below make it the pass's steering).
  std::pair<kit::Json, std::string> _load_steering();
  bool _is_excluded(const std::string& path) const;
  std::string _steering_text(const std::string& page_id) const;
  std::vector<PagePlan> _plan_pages();
  std::vector<std::string> _planner_paths();
  std::vector<std::string> _production_paths();
  std::vector<std::string> _source_files();
  std::vector<std::string> _manifest_files();
  // A build pass starts: a fresh planner and graph over the settings as they
  // stand (every cache empty), the steering loaded into the planner and
  // mirrored in `steering_` / `steering_hash_`, a fresh prompt nonce.
  void _begin_planning_pass();
  // An agent action starts: the planner in agent mode (no model planning),
  // steering reloaded, the path caches and module edges emptied, a fresh
  // prompt nonce.
  void _begin_agent_planning_pass();
  // Loads the steering file into the planner and its mirror, nothing else.
  void _load_pass_steering();
  WikiPlanner& _planner();
  WikiGraph& _graph();
  // -- page grounding (wikiground*.cpp) --
  // Budget and repository overview.
  double _size_scale();
  long long _answer_budget() const;
  static std::string _truncate_to_tokens(std::string_view text, long long budget);
  // At most `max_chars` code points of a file below the repository root,
  // read without following links and capped; "" when it cannot be read.
  std::string _read_text(const std::filesystem::path& path, size_t max_chars = 4000);
  std::optional<std::filesystem::path> _find_readme();
  std::string _components_summary();
  // Own symbols, deep treatment, snippets and callees. A symbol record is a
  // JSON object {"fqn","file","kind","line","end_line","sid","signature",
  // "docstring","body_digest"}, later with "snippet" and "callees".
  std::vector<kit::Json> _symbols_for_files(const std::vector<std::string>& paths, long long limit = 40);
  std::set<std::string> _select_deep_treatment(const std::vector<kit::Json>& symbols);
  std::optional<std::string> _read_body(const std::string& rel_path, long long start, long long end,
                                        long long max_lines);
  void _attach_snippets(std::vector<kit::Json>& symbols, const std::set<std::string>& deep_fqns);
  void _attach_callees(std::vector<kit::Json>& symbols, const std::set<std::string>& deep_fqns);
  // Change activity, tests, cycles and file edges: each block is "" when the
  // page gets none.
  const kit::Json& _hotspots();
  kit::Json _read_hotspots();
  // Starts reading the hotspots on a thread of their own; `_hotspots` takes
  // the result. `_drop_hotspots` waits for a read still running and forgets both.
  void _prefetch_hotspots();
  void _drop_hotspots();
  std::string _activity_block(const PagePlan& plan);
  std::string _tests_block(const PagePlan& plan);
  std::string _cycles_block(const PagePlan& plan);
  std::string _dependency_edges_block(const PagePlan& plan);
  // The whole file dependency graph, grouped once before a build's page
  // phase and dropped when the pass ends; while it is held, every edge
  // block reads its rows from it instead of querying the store.
  void _load_pass_file_edges();
  void _drop_pass_file_edges();
  // Before a build's page phase, when it has pages: the symbol vector
  // index, the pass's hotspots and, when a page gets an edge block, the
  // pass's file graph.
  void _preload_page_grounding(const std::vector<PagePlan*>& pages);
  std::string _global_edges_block(const std::vector<FileEdge>& edges);
  static constexpr size_t _MAX_EDGE_ROWS = 12;
  static const std::vector<std::string>& _EDGE_BLOCK_HEADER();
  // Gap targets and topic candidates.
  std::vector<kit::Json> _fetch_need_context(const std::vector<std::string>& targets,
                                             const std::optional<std::vector<std::string>>& scope_files = std::nullopt);
  std::optional<std::string> _resolve_indexed_path(const std::string& target);
  std::vector<kit::Json> _hybrid_symbol_candidates(const std::string& topic, long long top_k = 10);
  // Module digests.
  kit::Json _load_digests();
  void _reconcile_digests(const std::vector<PagePlan>& plans, const WikiPageMap& existing, bool persist = true);
  kit::Json _page_digest(const PagePlan& plan, const std::string& body, const std::vector<kit::Json>& citations);
  kit::Json _digest_from_row(const PagePlan& plan, const kit::Json& row);
  void _persist_digests();
  struct DigestBlock {
    std::string text;
    std::set<std::string> files;
    std::vector<kit::Json> seeds;  // {"path", "line_start", "line_end"}
  };
  DigestBlock _format_digests(const PagePlan& plan);
  // Business context.
  std::tuple<std::optional<kit::Json>, long long, long long> _load_or_build_business_context(bool use_llm, bool force);
  std::tuple<kit::Json, long long, long long> _build_business_context();
  std::string _format_business_context(const kit::Json& bc);
  std::string _format_business_anchor(const kit::Json& bc);
  std::string _loc_tag(const std::string& loc);
  std::optional<kit::Json> _read_json(const std::filesystem::path& path);
  // The grounding pack of one page.
  struct Grounding {
    std::string text;
    std::vector<std::string> symbols;
    std::vector<std::string> files;  // sorted
    std::vector<kit::Json> seeds;    // {"path", "line_start", "line_end"}
  };
  Grounding _gather_context(const PagePlan& plan);
  static std::vector<std::string> _assemble_blocks(const std::vector<std::string>& blocks, long long budget);
  // Planning facts the grounding reads (production components and their
  // dependencies, manifest files at the root).
  std::vector<ComponentInfo> _prod_components();
  std::vector<ComponentDependency> _prod_component_deps();
  // -- page synthesis and publishing --
  struct PageOutcome {
    long long tokens_in = 0;
    long long tokens_out = 0;
    std::string status;  // "built" or "unchanged"
  };
  // (synth_page.cpp) One planned page grounded, written (by the chat
  // model or structurally), cleaned, cited, stored with its build cache and
  // embedded chunks. Errors reach the caller, which counts a failed page.
  PageOutcome _build_page(PagePlan& plan, bool use_llm);
  // The stored row of a written page: the plan's fields, the build cache
  // (the prose, the diagrams, the grounding hash) and the hash of the page text.
  WikiPageFields _page_fields(const PagePlan& plan, const std::string& prose, const std::vector<WikiDiagram>& diagrams,
                              const std::string& grounding_hash, const std::vector<kit::Json>& citations,
                              const std::string& page_text, std::string model, std::string status);
  // The sequence diagram a page may add, through the graph's allow-listed
  // model diagram; absent when none is wanted or none came back usable.
  struct SequenceDiagram {
    std::string mermaid;
    long long tokens_in = 0;
    long long tokens_out = 0;
  };
  std::optional<SequenceDiagram> _synth_sequence_diagram(const PagePlan& plan, const std::string& grounding);
  // (synth_text.cpp) Body assembly.
  static std::string _sanitize_body(std::string_view body);
  static std::string _structural_body(const PagePlan& plan, std::string_view grounding);
  static std::string _assemble(const PagePlan& plan, std::string_view body, const std::vector<WikiDiagram>& diagrams);
  // (synth_review.cpp) Claim verification and the correction pass.
  static std::set<std::string> _candidate_identifiers(std::string_view markdown);
  bool _symbol_resolves(const std::string& name);
  std::set<std::string> _unresolved_identifiers(std::string_view markdown);
  double _verify_page_claims(std::string_view markdown);
  std::map<std::string, double> _verify_all_pages(const std::vector<kit::Json>& pages);
  // A page text below the wiki directory for scoring: no-follow, regular
  // files only, invalid UTF-8 replaced, the first `max_chars` code points;
  // "" when it cannot be read.
  std::string _read_page_text(const std::filesystem::path& path, size_t max_chars = 200000);
  void _enrich_correct_pages(std::vector<PagePlan>& plans, WikiBuildResult& result);
  // (synth_publish.cpp) README.md and manifest.json of the branch wiki.
  void _write_index_and_manifest(const std::vector<PagePlan>& plans, const WikiBuildResult& result);
  kit::Json _quality_score(const std::vector<kit::Json>& pages, const WikiBuildResult& result,
                           const std::map<std::string, double>& verify_scores);
  std::string _build_readme(const std::string& title,
                            const std::vector<std::pair<std::string, std::vector<kit::Json>>>& by_section,
                            const kit::Json& quality) const;
  // (synth_cite.cpp) Citations, and the chunks of a page text.
  // `text` through _scrub_citations: a citation holds when its file is
  // indexed and its span lies inside the file (_span_in_file).
  std::string _scrub_inline_citations(const std::string& text, long long* dropped = nullptr);
  std::vector<kit::Json>& _ensure_min_citations(std::vector<kit::Json>& citations,
                                                const std::vector<std::string>& source_files);
  static std::string _repo_rel_link(std::string_view path);
  static std::vector<std::pair<std::string, std::string>> _split_sections(std::string_view markdown);
  std::vector<std::string> _window(const std::string& text) const;
  std::vector<kit::Json> _validate_citations(const std::string& markdown, const std::vector<kit::Json>& seeds);
  // Whether a span of an indexed file lies inside the file as it stands in
  // the working tree (a file that cannot be read is not second-guessed).
  // Line counts are read once per generator; any thread may ask.
  bool _span_in_file(const std::string& path, long long start, long long end);
  // The number of lines of a file as it stands in the working tree; absent
  // when it cannot be read. Read once per generator; any thread may ask.
  std::optional<long long> _lines_of(const std::string& path);
  // The record citing an indexed file as a whole (_whole_file_citation with
  // its lines as they stand).
  kit::Json _whole_file(const std::string& path) { return _whole_file_citation(path, _lines_of(path)); }
  // A citation record as this build writes it: one naming no lines (a
  // whole-file seed, an older build's 0-0) cites its file whole; absent when
  // its path is not indexed or its span lies outside the file.
  std::optional<kit::Json> _record_in_file(const std::string& path, const std::optional<std::pair<long long, long long>>& span);
  std::vector<kit::Json> _chunk_and_embed(const std::string& markdown, const std::vector<kit::Json>& citations);
  std::string _append_sources(const std::string& markdown, const std::vector<kit::Json>& citations,
                              const PagePlan& plan);
  // -- dependency-graph analytics and diagrams (plangraph.cpp: forwarded to `graph_`) --
  std::map<std::string, double> _file_pagerank();
  std::vector<WikiDiagram> _build_diagrams(const PagePlan& plan);
  static bool _should_add_sequence(const PagePlan& plan);
  // (diagram, prompt tokens, completion tokens) of a grounded model-drawn
  // sequence diagram; absent without a configured chat model or a usable reply.
  std::optional<SequenceResult> _sequence_diagram(const PagePlan& plan, const std::string& grounding);

  // ---- attributes ----
  // Fixed after construction.
  Repository& repository_;
  std::filesystem::path repo_root_;
  std::string branch_;
  LLMClient* llm_client_;  // absent: structural pages only
  EmbeddingEngine& embedding_engine_;
  const WikiConfig& wiki_config_;
  const GenerationConfig& generation_config_;
  std::string safe_branch_;
  std::filesystem::path wiki_dir_;
  std::filesystem::path pages_dir_;
  std::filesystem::path manifest_path_;

  // Per-pass state: set by the build driver or the agent preparation, filled
  // by planning, grounding, synthesis and diagrams. During a build's page
  // phases the page threads touch the counters and maps below only under
  // `db_lock_`; the caches are filled before the pools start (the hotspots,
  // when no page asked for them then, by the first page to ask, under
  // `db_lock_`) and only read by the page threads.
  std::optional<kit::Json> hotspots_cache_;
  // A hotspot read started beside the pass (see _prefetch_hotspots). It
  // reads only the members above it, which outlive it.
  std::future<kit::Json> hotspots_prefetch_;
  std::shared_ptr<const PassFileEdges> file_edges_cache_;
  std::recursive_mutex db_lock_;
  long long citations_kept_ = 0;
  long long citations_dropped_ = 0;
  std::optional<kit::Json> business_context_;
  kit::Json page_digests_ = kit::Json::object();
  double budget_scale_ = 1.0;
  bool agent_mode_ = false;
  std::optional<std::string> held_lock_nonce_;  // guarded by lock_mutex_
  double lock_refreshed_at_ = 0.0;              // guarded by lock_mutex_
  // Page id -> the symbol records (context-pack shape, snippets attached)
  // that the correction pass grounds a page under correction on first.
  std::map<std::string, std::vector<kit::Json>> correction_symbols_;
  std::map<std::string, std::vector<std::string>> correction_avoid_;
  std::map<std::string, std::vector<std::string>> page_needs_;
  std::map<std::string, bool> symbol_resolve_cache_;
  std::mutex line_counts_mutex_;
  std::map<std::string, std::optional<long long>> line_counts_;  // guarded by line_counts_mutex_
  WikiPageMap existing_ = kit::Json::object();
  bool force_full_ = false;
  // The view the stored page set was planned for, when a build kept one
  // planned for another view; the manifest records it so the next forced
  // build still sees the difference.
  std::optional<std::string> kept_plan_view_;
  kit::Json steering_ = kit::Json::object();
  std::string steering_hash_;

  // ---- planning, diagrams and prompts (plangraph.cpp) ----
  // The planner and the graph own the pass's steering, the planning surface
  // (source files, production paths, files claimed by steering pages), the
  // detector caches, the file PageRank, the dependents map and the module
  // edges. `steering_` and `steering_hash_` above mirror the planner's
  // steering; only the pass starts change either. Made on first use or at a
  // build pass's start, on the generator's thread, before any page thread.
  std::unique_ptr<WikiGraph> graph_;
  std::unique_ptr<WikiPlanner> planner_;
  // Marks the repository text of every prompt of this build or agent action.
  std::string prompt_nonce_;

  // ---- a build's service guard and progress (build.cpp) ----
  // Set by build_wiki before the build: the token of the build's own chat
  // client (cancelled when the build stops, or by its owner), and where the
  // build shows how far it got; either may be absent.
  std::shared_ptr<http::CancelToken> build_cancel_;
  std::shared_ptr<WikiBuildProgress> build_progress_;
  std::mutex service_mutex_;
  int service_failures_in_row_ = 0;             // guarded by service_mutex_
  std::optional<std::string> service_stopped_;  // guarded by service_mutex_

 private:
  void _write_lock_content(double at);

  // The held flock (an open descriptor of the wiki directory) and the mutex
  // that serialises heartbeats of the page threads with each other and with
  // acquisition and release.
  std::mutex lock_mutex_;
  kit::Fd lock_dir_fd_;
};

// Builds one branch wiki: a fresh generator per build. Errors (WikiBusy
// among them) reach the caller.
struct BuildWikiOptions {
  std::optional<std::vector<std::string>> changed_paths{};
  bool force = false;
  bool replan = false;
  // Where the build shows how far it got (pages done of planned, its phase).
  std::shared_ptr<WikiBuildProgress> progress{};
  // Cancelling it ends the build's chat calls at once and starts no page
  // after (the owner stops); the build then returns, stopped.
  std::shared_ptr<http::CancelToken> cancel{};
};
WikiBuildResult build_wiki(Repository& repository, const std::filesystem::path& repo_root, const std::string& branch,
                           LLMClient* llm_client, EmbeddingEngine& embedding_engine, const WikiConfig& wiki_config,
                           const GenerationConfig& generation_config, const BuildWikiOptions& options = {});

// Grounding and synthesis helpers at module level.
std::string _first_paragraph(std::string_view text, size_t max_chars = 400);
std::string _serialize_diagrams(const std::vector<WikiDiagram>& diagrams);

// ---- page grounding (wikiground*.cpp) ----
inline constexpr size_t _DEEP_TREATMENT_MAX = 6;
inline constexpr long long _DEEP_BODY_LINES = 200;
inline constexpr size_t _OWN_SNIPPET_SYMBOLS = 14;
inline constexpr long long _OWN_BOUNDED_LINES = 50;
inline constexpr long long _OWN_SNIPPET_TOTAL = 900;
inline constexpr size_t _MAX_CALLEES = 8;
inline constexpr size_t _MAX_MODULE_FILE_LISTING = 60;
inline constexpr double _SYM_BUDGET_FLOOR = 0.35;
// Page levels whose pages are anchored on their own source files.
const std::set<std::string>& _ANCHOR_LEVELS();
// File extensions that make a gap target (or a backticked token) a file name.
const std::vector<std::string>& _SKIP_IDENT_EXTS();
// The symbol kinds a page level prefers in its context pack.
std::vector<std::string> _prefer_kinds_for(const std::string& level);
// The records in order, each (file, fqn) pair once (the first kept).
std::vector<kit::Json> _dedupe_symbols(const std::vector<kit::Json>& symbols);

}  // namespace zn
