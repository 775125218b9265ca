// Ambiguous-edge resolution: after indexing, the decision model is asked
// which definition each ambiguous use really binds to; the use's edges are
// then re-bound to it (resolution "model"), deleted when the name is not
// defined in the repository, or left ambiguous.
//
// The indexer binds a reference by name; among several same-named production
// definitions with no import to choose by, it stores a guess with resolution
// "ambiguous". All ambiguous edges from one referencing symbol to one
// referenced name form a group and get one decision.
//
// Opt-in twice: the pass does nothing unless the decision client's
// "resolve_edges" feature is on AND its `send_source` consent is on, since
// the model is shown the referencing symbol's source text. That text is read
// below the repository root without following any link, and secrets in it
// are redacted by the secret scanner before it leaves the machine.
//
// Bounds of one pass: a pool of max(1, max_concurrency) threads ("edge-resolve_N")
// asks the groups; one run budget of the client bounds calls and input tokens;
// at most `max_candidates` candidates, 60 import lines and 2500 characters of
// source per request. Answers are cached by the client, so a later pass over
// the same text replays them without a call and without budget.
//
// Threads: resolve_ambiguous_edges blocks (network calls, database writes);
// call it off the event loop (resolve_ambiguous_edges_async does). Its pool
// threads only read the index and ask the model; every edge change is made
// afterwards on the calling thread, in one transaction: a pass changes all
// its edges or none.
//
// One writer: the index may change while the model answers (a file saved,
// a rebuild swapped in, which numbers every edge and symbol anew). A pass
// is therefore two steps, ask_ambiguous_edges (reads only) and
// apply_edge_answers (writes), and a caller that shares the index with
// other writers (the repository worker) runs the second while it keeps
// them out. The second changes an edge only while its row is still the one
// asked about (same id, still ambiguous, from the same symbol at the same
// place to the same target), and binds only to a definition that is still
// the one offered; the rest is left for the next pass, which asks about
// the edges as they are then.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"
#include "runtime/async.hpp"

namespace zn {

class DecisionClient;
class Repository;

// The counts of one pass, each a number of edge groups, and the run budget's
// summary at its end.
struct ResolveSummary {
  int64_t groups = 0;
  int64_t rebound = 0;
  int64_t external = 0;
  int64_t unchanged = 0;  // left ambiguous after an answer, or refused by the budget
  int64_t skipped = 0;    // not asked: fewer than two candidates, or no source text
  int64_t errors = 0;     // the decision call failed
  int64_t refused = 0;    // of `unchanged`: not asked, the run budget had no room left
  kit::Json budget = kit::Json::object();

  // The six counts, then the budget's members at the top level.
  kit::Json as_dict() const;
  // When the run budget refused groups: which limit ran out, how many groups
  // it left ambiguous, and which setting to raise. Absent otherwise.
  std::optional<std::string> budget_note() const;
  // The pass as the status report shows it: as_dict(), "not_asked" (the
  // groups the budget refused) and, when there were any, "warning" with the
  // budget note.
  kit::Json status() const;
  bool operator==(const ResolveSummary&) const = default;
};

struct ResolveOptions {
  int64_t max_candidates = 30;
};

// The asked half of a pass: its groups, their outcomes and the run budget.
// Move-only; given to apply_edge_answers once.
class ResolveAnswers {
 public:
  ResolveAnswers();
  ~ResolveAnswers();
  ResolveAnswers(ResolveAnswers&&) noexcept;
  ResolveAnswers& operator=(ResolveAnswers&&) noexcept;

  struct State;
  std::unique_ptr<State> state;
};

// Lists the groups and asks the model about each; writes no edge. Returns
// normally when the gate is closed, when there are no groups, and when
// decisions fail or are refused; raises any other failure.
ResolveAnswers ask_ambiguous_edges(Repository& repository, const std::filesystem::path& repo_root,
                                   const DecisionClient& client, const ResolveOptions& options = {});
// Applies the answers in one transaction (see the header's comment on the
// one writer) and logs the pass's summary; returns it. A database failure
// rolls every change of the pass back and is raised.
ResolveSummary apply_edge_answers(Repository& repository, ResolveAnswers answers);

// One pass over the ambiguous edges of `repository`. Returns normally when the
// gate is closed, when there are no groups, and when decisions fail or are
// refused. Raises any other failure (a database failure, a cache lookup that
// fails, a malformed reply body): then no edge of this pass has changed.
ResolveSummary resolve_ambiguous_edges(Repository& repository, const std::filesystem::path& repo_root,
                                       const DecisionClient& client, const ResolveOptions& options = {});

// The worker's way to run a pass: on the loop's blocking pool; a failure is
// logged as the warning "edge-resolution pass failed: <message>" and gives
// absent. A cancellation of the awaiting task passes through (the pass itself
// runs to its end on its thread).
rt::Awaitable<std::optional<ResolveSummary>> resolve_ambiguous_edges_async(Repository& repository,
                                                                           std::filesystem::path repo_root,
                                                                           const DecisionClient& client);

namespace edgesettle {

inline constexpr double CONFIDENCE_MIN = 0.8;  // lowest confidence of an answer that changes edges
inline constexpr double INJECTION_MAX = 0.3;   // highest prompt-injection probability that may change edges
inline constexpr std::string_view EXTERNAL = "external";
inline constexpr std::string_view QUESTION_VERSION = "edge-resolve-1";
inline constexpr size_t _IMPORT_LINES = 60;
inline constexpr size_t _BODY_CHARS = 2500;
// Largest source file read for a request.
inline constexpr size_t _MAX_SOURCE_BYTES = size_t{10} << 20;

// What one group asks: the state, the questions "target" and "injection",
// and the option map (option id "D00", "D01", ... -> candidate row).
struct EdgeRequest {
  kit::Json state;
  kit::Json questions;
  kit::Json options;
};

// The request for a group (its first row) and its candidate definitions. The
// source file is `source_path` below `repo_root`, read without following a
// link; an unreadable file gives empty imports and an empty body.
EdgeRequest build_request(const kit::Json& group, const std::vector<kit::Json>& candidates,
                          const std::filesystem::path& repo_root);

// The text of a source file below the root (UTF-8, invalid bytes replaced),
// or absent when it cannot be read: missing, a link anywhere below the root,
// not a regular file, larger than _MAX_SOURCE_BYTES, or a path that leaves
// the root.
std::optional<std::string> _read_source(const std::filesystem::path& repo_root, const std::string& rel_path);
// The import lines of a file's text, trimmed, at most _IMPORT_LINES.
std::vector<std::string> _imports_of(std::string_view text);
// Lines start..end (from 1, both included; line `start` alone when end <
// start) joined by line feeds.
std::string _body_of(std::string_view text, int64_t start, int64_t end);
// Source text as it may leave the machine: secrets replaced by the scanner's
// placeholder.
std::string _redacted(std::string_view text);
// What the model reads of a candidate: "<kind> <fqn> (line <n>) in <path> —
// <signature>" (the name for a candidate without its qualified name; no line
// part without its line). Two definitions never read alike.
std::string _option_text(const kit::Json& candidate);
// "D" and the position, at least two digits.
std::string _option_id(size_t position);

}  // namespace edgesettle

}  // namespace zn
