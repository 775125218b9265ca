// The repository report: "REPORT.md", a Markdown overview of the indexed
// repository, and "graph.json", its production file dependency graph, both in
// memory/codebase-index/ under the repository root. Computed from the index
// and git alone; no model is called.
//
// Sources: reportwright.cpp (locations, the writer and its publication),
// queries.cpp (the read queries and filter fragments),
// document.cpp (the REPORT.md text), graph.cpp (the
// file dependency edges and the graph document).
//
// One writer per repository and process (`ReportWriter`): a generation (the
// graph, then the report, each published atomically with mode 0600) runs on
// the calling thread; calls arriving meanwhile coalesce into at most three
// generations per run; unforced refreshes run at most once a minute and a
// deferred one is remembered (`refresh_pending`) for the next index pass.
//
// Lifecycle of one repository's record (keyed by the text of `repo_root`):
//   idle    --forced call, or unforced 60 s after the last write--> running
//   idle    --unforced call within 60 s-->                          idle, pending
//   running --any call-->                          running, dirty (a forced
//                                                   caller waits for the
//                                                   generation it asked for)
//   running --generation done, not dirty-->        idle
//   running --generation done, dirty, < 3 done-->  running (generates again)
//   running --third generation done, dirty-->      idle, pending
//   running --generation fails-->                  idle, pending
//
// Threads: generation blocks (git subprocesses, aggregate SQL): callers on an
// event loop run `write_report` and `report_result` on its blocking pool. The
// writer's mutex guards only the records and is never held while generating,
// writing or waiting. Statements take the database lock one by one, so the
// views of one report may see different index states.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"

namespace zn {

class Repository;

// ---- locations and limits -------------------------------------------------------------

inline constexpr std::string_view REPORT_FILENAME = "REPORT.md";
inline constexpr std::string_view GRAPH_FILENAME = "graph.json";
inline constexpr int64_t _MAX_COMPONENTS = 20;    // components table rows; layout table rows
inline constexpr int64_t _MAX_DEPENDENCIES = 20;  // component dependency bullets
inline constexpr int64_t _MAX_SYMBOLS = 15;       // bullets of each symbol list
inline constexpr int64_t _MAX_HOTSPOTS = 10;      // change hotspots asked for
inline constexpr double _MIN_COMPONENT_COVERAGE = 0.5;
inline constexpr double _MIN_REGEN_INTERVAL_S = 60.0;  // between unforced generations
inline constexpr double _FORCED_WAIT_S = 15.0;         // a forced caller's wait for a running writer
inline constexpr int _MAX_GENERATIONS_PER_RUN = 3;

// memory/codebase-index/REPORT.md, graph.json and index.db under the root;
// nothing is touched.
std::filesystem::path report_path(const std::filesystem::path& repo_root);
std::filesystem::path graph_path(const std::filesystem::path& repo_root);
std::filesystem::path index_db_path(const std::filesystem::path& repo_root);

// ---- content --------------------------------------------------------------------------

// The whole REPORT.md text (ends with a line feed). Reads only; database
// errors pass through; git problems give "unknown" and drop the hotspots.
std::string generate_report(Repository& repository, const std::filesystem::path& repo_root);

// One weighted file-to-file dependency: `weight` symbol edges from symbols
// of `source` to symbols of `target` with this `resolution`.
struct FileEdge {
  std::string source{};
  std::string target{};
  int64_t weight = 0;
  std::string resolution{};
  bool operator==(const FileEdge&) const = default;
};

struct FileEdgeQuery {
  // Only edges with either end among these paths; an empty list gives no
  // rows (without a query). Absent: the whole graph. Every path takes one
  // statement parameter, so the list is bounded by SQLite's parameter limit.
  std::optional<std::vector<std::string>> paths{};
  std::optional<int64_t> limit{};  // heaviest rows first
  bool include_tests = false;
};

// File edges between source-language files (not test code unless asked),
// one row per file pair and resolution, heaviest first (equal weights by
// source, target and resolution). Edges inside one file are no dependency.
std::vector<FileEdge> file_dependency_edges(Repository& repository, const FileEdgeQuery& query = {});

// The graph document: {"repo","generated_at","commit","scope","schema",
// "provenance","nodes","edges"}; nodes are every production file in path
// order, edges the whole production graph.
kit::Json generate_graph(Repository& repository, const std::filesystem::path& repo_root);
// "graph.json"'s text: one line, ", " and ": " separators, non-ASCII written
// as UTF-8, no line feed at the end.
std::string serialize_graph(const kit::Json& graph);

// ---- the writer -----------------------------------------------------------------------

struct WriteReportOptions {
  // False: housekeeping after an index pass, rate-limited and possibly
  // deferred. True: a user's or a rebuild's request, never deferred.
  bool force = true;
  // True: a failure is logged ("Repo report generation failed") and gives
  // absent. False: it reaches the caller unchanged.
  bool swallow_errors = true;
};

// One generation of both files: graph.json, then REPORT.md. Returns the
// report path; any failure propagates (a failed report leaves the new graph
// and the previous report in place).
std::filesystem::path _write_report_once(Repository& repository, const std::filesystem::path& repo_root);
// Publishes `content` at `path` atomically with mode 0600 through a hidden
// ".<name>.<random>.tmp" in the same directory, creating missing directories;
// in an index folder beneath the repository root (kit::write_index_file:
// a link in the folder's place raises kit::IndexFolderError).
void _atomic_write(const std::filesystem::path& path, std::string_view content);

class ReportWriter {
 public:
  // Monotonic seconds (injected by tests; default: the steady clock).
  using Clock = std::function<double()>;
  // One generation (injected by tests; default: _write_report_once).
  using Generation = std::function<std::filesystem::path(Repository&, const std::filesystem::path&)>;

  struct Options {
    Clock clock{};
    Generation generation{};
  };

  ReportWriter() : ReportWriter(Options{}) {}
  explicit ReportWriter(Options options);
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  // Regenerates the repository's report, or defers or coalesces the request
  // (see the lifecycle above). Returns the report path, or absent when this
  // call generated nothing and no report file exists, or when the generation
  // that served it failed (swallowed) or did not end within 15 s.
  //
  // A forced call that finds a run in progress asks it for one more
  // generation and waits for that generation (or a later one), and reports
  // its real outcome: absent (or, with swallow_errors false, the failure
  // itself) when it failed. When the run ends without it (three generations
  // done), the caller runs it itself.
  std::optional<std::filesystem::path> write_report(Repository& repository, const std::filesystem::path& repo_root,
                                                    const WriteReportOptions& options = {});
  // Whether a deferred or failed refresh of this root waits for a flush.
  bool refresh_pending(const std::filesystem::path& repo_root) const;
  // The `status` tool's "report" result: {"generated": true, "report_path",
  // "graph_path"} after a forced write, else {"error": "report generation
  // failed: <why>"} when a file could not be written (a refused folder, a
  // link at the report's name, a folder that may not be written in: the
  // text names the file and the cause), else {"error": "report generation
  // failed (see log)"}.
  kit::Json report_result(Repository& repository, const std::filesystem::path& repo_root);
  // The text of the last generation's failure to write a file of the root
  // (an OS error, which names the file), while no later generation has
  // succeeded; absent when it succeeded, none ran, or it failed otherwise.
  std::optional<std::string> last_write_failure(const std::filesystem::path& repo_root) const;

  // Test hook: the record of a root, as (running, dirty, pending, generations
  // completed); absent when the root was never written.
  struct StateForTesting {
    bool running = false;
    bool dirty = false;
    bool pending = false;
    uint64_t completed = 0;
  };
  std::optional<StateForTesting> state_for_testing(const std::filesystem::path& repo_root) const;

 private:
  // One repository's record. `started` and `completed` count generations; a
  // forced caller that coalesced waits for generation `started + 1` as it was
  // when it arrived. The outcome of the last completed generation stays here
  // for such waiters.
  struct _ReportState {
    bool running = false;
    bool dirty = false;
    bool pending = false;
    std::optional<double> last_write{};  // absent: never generated
    uint64_t started = 0;
    uint64_t completed = 0;
    bool last_ok = false;
    std::exception_ptr last_error{};
  };

  // Performs a run on the calling thread (the record's `running` already
  // set by the caller, under the lock).
  std::optional<std::filesystem::path> _run(_ReportState& state, Repository& repository,
                                            const std::filesystem::path& repo_root, bool swallow_errors);
  // A forced caller's wait for `generation`, entered with `lock` held.
  std::optional<std::filesystem::path> _await_generation(std::unique_lock<std::mutex>& lock, _ReportState& state,
                                                         uint64_t generation, Repository& repository,
                                                         const std::filesystem::path& repo_root, bool swallow_errors);

  // Fixed after construction.
  const Clock clock_;
  const Generation generation_;

  // Guarded by mutex_: every record and every field of it. Records are never
  // removed, so references to them stay valid.
  mutable std::mutex mutex_;
  std::condition_variable generation_done_;
  std::map<std::string, _ReportState> states_;
};

// The process's writer, shared by every caller of the functions below.
ReportWriter& default_report_writer();

std::optional<std::filesystem::path> write_report(Repository& repository, const std::filesystem::path& repo_root,
                                                  const WriteReportOptions& options = {});
bool refresh_pending(const std::filesystem::path& repo_root);
kit::Json report_result(Repository& repository, const std::filesystem::path& repo_root);
// For the status: "The report <path> could not be written: <failure>" while
// the default writer's last generation of the root failed to write a file
// (ReportWriter::last_write_failure); absent otherwise.
std::optional<std::string> report_failure(const std::filesystem::path& repo_root);

}  // namespace zn
