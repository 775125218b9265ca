// The wiki's view of the dependency graph: file PageRank, subsystem labels and
// edges, and the Mermaid diagrams a wiki page carries (module file graph,
// system and module data flow, component graph, class diagram, and a
// model-drawn sequence diagram kept only when it is grounded and made of
// allowed statements).
//
// `WikiGraph` is the part of the wiki generator that owns the per-pass graph
// caches; the generator forwards its graph and diagram methods here and hands
// over, through `WikiGraphSources`, the planner's views of the index it
// computes itself (production paths, source files, production components and
// their dependencies). Every source left empty falls back to a plain reading
// of the repository, so the graph works on its own (tests, benchmarks).
//
// Files of the module, one job each:
//   graph.cpp               sources, caches, dependents map, PageRank,
//                           subsystem labels and edges, label rules and gate
//   graph_diagrams.cpp      page diagram set, module file graph, data flow,
//                           outside systems, component graph, class diagram
//   graph_sequence.cpp      model-drawn sequence diagrams: choice of pages,
//                           extraction, grounding check, statement allow-list
//
// Contract:
//  1. Determinism: the same index gives the same texts and scores. Maps and
//     sets are ordered, PageRank walks its nodes in path order, and every sort
//     that feeds a diagram has a total key; deterministic diagram texts enter
//     the page's grounding hash.
//  2. Caches hold one generation pass: `reset_caches` (the pass start) empties
//     all three, `reset_module_edges` (agent-mode preparation) the module
//     edges only. A null cache means "not computed"; an empty result is a
//     valid cached result. A failing query leaves its cache null, so the next
//     call retries.
//  3. Threads: every method may be called from several page-build threads.
//     The caches are filled under `cache_mutex_` and handed out as shared
//     immutable values, so a reset during a pass never pulls a value from
//     under a reader. The repository serialises its own statements. The
//     sources of `WikiGraphSources` are called under `cache_mutex_`: a caller
//     that wraps these calls in a lock of its own (the generator's store
//     lock) must do so for every call that can fill a cache, or never take
//     that lock inside a source.
//  4. Nothing here writes a file or a row. The only model call is
//     `_sequence_diagram`, which never fails its caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

#include "kit/json.hpp"
#include "storage/repository/common.hpp"
#include "workers/wikiwright/types.hpp"

namespace zn {

class Repository;
class LLMClient;

// ---- shared label rules and the relevance gate ----------------------------------

// A deterministic diagram earns a section only with at least `min_edges`
// arrows ("-->" or "<|--", counted anywhere, labels included).
bool _diagram_is_meaningful(const std::optional<std::string>& text, int64_t min_edges = 2);
// Node label of a file: its base name (extension kept), double quotes and
// backticks made single quotes (a backtick would open a Markdown label),
// angle brackets made "_"; "file" for an empty name.
std::string _file_label(std::string_view path);
// Short Mermaid-safe node name: the text after the last "/" and then after the
// last ".", every code point outside [A-Za-z0-9_] made "_"; "n" when empty.
std::string _short(std::string_view name);
// Labels for names drawn side by side, one per name in order: the shortest
// trailing part of each name (split at "/" and ".", each part made
// Mermaid-safe as `_short` makes it) that no other name's label shares;
// names that stay alike when whole get "_2", "_3", ... in order.
std::vector<std::string> _distinct_labels(const std::vector<std::string>& names);

// ---- results -------------------------------------------------------------------

// File path -> production paths of the files that depend on it. Every
// production path is a key; each list is distinct, sorted, never holds its key.
using DependentsMap = std::map<std::string, std::vector<std::string>>;
// File path -> PageRank score; the scores sum to 1 unless the map is empty.
using PageRankMap = std::map<std::string, double>;
// (a, b): subsystem a depends on subsystem b; never a == b.
using ModuleEdgeSet = std::set<std::pair<std::string, std::string>>;
// (heading, Mermaid text), in display order.
using DiagramPair = std::pair<std::string, std::string>;
// (label, subsystem label, direction "in" or "out").
using ExternalSystem = std::tuple<std::string, std::string, std::string>;

// (diagram text, prompt tokens, completion tokens) of an accepted sequence diagram.
struct SequenceResult {
  std::string diagram{};
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  bool operator==(const SequenceResult&) const = default;
};

// Paths by score, highest first; equal scores by path (code point order).
std::vector<std::string> files_by_rank(const PageRankMap& ranks);

// ---- inputs --------------------------------------------------------------------

// The settings the graph reads (the generator copies them from its `wiki`
// and `generation` sections).
struct WikiGraphSettings {
  bool diagrams = true;               // wiki.diagrams
  bool sequence_diagrams = true;      // wiki.sequence_diagrams
  bool include_tests = false;         // wiki.include_tests (default sources only)
  int64_t max_output_tokens = 16000;  // generation.max_output_tokens
  int64_t answer_budget = 16000;      // the page grounding budget (default sources only)
};

// The generator's views of the index. Each is called on the caller's thread,
// at most once per cache fill; an empty function means "read the repository
// plainly" (see the defaults in graph.cpp).
struct WikiGraphSources {
  // Forward-slash paths of the indexed source files the wiki documents.
  std::function<std::vector<std::string>()> production_paths{};
  // Paths of the indexed source files of the pass (steering exclusions applied).
  std::function<std::vector<std::string>()> source_files{};
  // Components without test code, in the repository's order.
  std::function<std::vector<ComponentInfo>()> prod_components{};
  // Component dependencies without test code, strongest first.
  std::function<std::vector<ComponentDependency>()> prod_component_deps{};
  // The page grounding token budget (the class diagram's pack budget).
  std::function<int64_t()> answer_budget{};
  // The sequence-diagram chat messages for (title, description, grounding).
  // Empty: the prompt module's builder with a fresh nonce per call (the
  // generator passes its own, one nonce per build).
  std::function<kit::Json(const std::string&, const std::string&, const std::string&)> sequence_messages{};
};

// ---- the graph -----------------------------------------------------------------

class WikiGraph {
 public:
  // `repository` and `llm_client` (absent: no model diagrams) are owned by the
  // caller and must outlive the graph. Computes nothing.
  WikiGraph(Repository& repository, std::filesystem::path repo_root, WikiGraphSettings settings = {},
            WikiGraphSources sources = {}, const LLMClient* llm_client = nullptr);

  // The start of a generation pass: all three caches emptied.
  void reset_caches();
  // The agent-mode preparation: the module edge cache only.
  void reset_module_edges();

  // ---- file dependency graph and PageRank ----
  std::shared_ptr<const DependentsMap> _file_dependents_map();
  // The map when this pass has built it already; null otherwise (nothing is read).
  std::shared_ptr<const DependentsMap> _loaded_file_dependents_map();
  std::shared_ptr<const PageRankMap> _file_pagerank();
  std::shared_ptr<const ModuleEdgeSet> _module_edges();
  // "root", "core" or the file's parent directory; `path` uses "/" only.
  static std::string _subsystem(std::string_view path);

  // ---- page diagrams ----
  std::vector<DiagramPair> _build_diagrams(const PagePlan& plan);
  std::optional<std::string> _module_diagram(const PagePlan& plan);
  std::vector<ExternalSystem> _external_systems();
  std::optional<std::string> _system_dataflow();
  // The whole-system flow, and how many of its subsystems it shows: a
  // system too large to read as one diagram is drawn by its most connected
  // subsystems.
  struct SystemFlow {
    std::string text;
    size_t shown = 0;
    size_t total = 0;
  };
  std::optional<SystemFlow> _system_flow();
  std::optional<std::string> _module_dataflow(const PagePlan& plan);
  std::optional<std::string> _component_graph();
  std::optional<std::string> _class_diagram(const PagePlan& plan);

  // ---- sequence diagrams ----
  static bool _should_add_sequence(const PagePlan& plan);
  // Whether the page builder asks for a sequence diagram at all: diagrams and
  // sequence diagrams on, a chat client present, and the page selected.
  bool wants_sequence(const PagePlan& plan) const;
  std::optional<SequenceResult> _sequence_diagram(const PagePlan& plan, const std::string& grounding);
  static std::optional<std::string> _extract_mermaid_sequence(const std::optional<std::string>& text);
  static bool _validate_sequence(const std::string& text, const std::string& grounding);

  // The outside systems hinted by a file's base name, and the noise labels
  // the data-flow diagrams leave out.
  struct ExternalHint {
    std::string_view needle;
    std::string_view label;
    std::string_view direction;
  };
  static const std::vector<ExternalHint>& _EXTERNAL_HINTS();
  static const std::set<std::string, std::less<>>& _NOISE_SUBS();
  static const std::set<std::string, std::less<>>& _GENERIC_ACTORS();

  const WikiGraphSettings& settings() const { return settings_; }

 private:
  std::vector<std::string> _production_paths() const;
  std::vector<std::string> _source_files() const;
  std::vector<ComponentInfo> _prod_components() const;
  std::vector<ComponentDependency> _prod_component_deps() const;
  int64_t _answer_budget() const;

  // Fixed after construction.
  Repository& repository_;
  std::filesystem::path repo_root_;
  WikiGraphSettings settings_;
  WikiGraphSources sources_;
  const LLMClient* llm_client_;

  // Guarded by cache_mutex_ (recursive: a fill reads the cache it builds on).
  std::recursive_mutex cache_mutex_;
  std::shared_ptr<const DependentsMap> file_deps_cache_;
  std::shared_ptr<const PageRankMap> pagerank_cache_;
  std::shared_ptr<const ModuleEdgeSet> mod_edges_cache_;
};

// ---- model diagrams: the statement allow-list ---------------------------------------

// Upper bounds of a model-drawn diagram the allow-list accepts.
inline constexpr size_t MAX_MODEL_DIAGRAM_BYTES = 32768;
inline constexpr size_t MAX_MODEL_DIAGRAM_LINES = 200;

// Whether every line of a model-drawn sequence diagram is one of the plain
// statements a wiki page may carry: the "sequenceDiagram" header, participant
// and actor declarations, messages, notes, activations, blocks (loop, alt,
// else, opt, par, and, critical, option, break, end, rect with a colour) and
// autonumber. Directives and comments ("%%"), interaction and link
// statements (click, href, link, links, properties, details), participants
// named by a statement keyword (end, loop, note, ...), blocks that do not
// nest ("end" without a block, an unclosed block, "else" outside "alt",
// "and" outside "par", "option" outside "critical"), the deactivation of a
// participant that is not active, HTML or entity codes in any text (<, >, &,
// #, ;, {, }, backtick), control characters, text that is not UTF-8, and
// anything else are refused, as is a diagram over the byte or line bound:
// what passes is what Mermaid's own parser accepts.
bool _mermaid_sequence_allowed(std::string_view text);

}  // namespace zn
