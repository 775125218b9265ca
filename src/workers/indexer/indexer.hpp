// The indexing pipeline of one repository: it finds the repository's files,
// detects its components, reads and parses files, stores each file's row and
// symbols in one transaction, and turns the references that parsing found into
// edges between symbols, keeping pending references for names that have no
// definition yet.
//
// Sources: indexer.cpp (object, tunables, progress, statistics, error log,
// records, path rules, refused files), config.cpp (the settings it
// reads), discovery.cpp (which files), components.cpp
// (component detection and lookup), files.cpp (reading, parsing,
// single-file indexing, parsed-result insertion), edges.cpp (edge
// creation, pending references, target resolution, module-path index),
// collisions.cpp (write notes, name-collision records and the
// restoring of losers), pipeline.cpp, delta.cpp and
// batch.cpp (the passes).
//
// Failures of one file stay with that file: a file that cannot be read, is
// too large or not regular, lies outside the repository boundary, cannot be
// parsed, or whose symbols collide with another file's qualified names is
// logged and counted, never fatal to a pass. A refused file loses its stored
// rows once and is not read again while it is unchanged (see needs_reindex);
// a file that lost names to another gets them back once they are free.
//
// Threads:
//  - The owner's event-loop thread runs the passes, single-file indexing,
//    `stats`, the progress listener. Single-file indexing never suspends: its
//    read, parse and transaction run to the end in one step.
//  - Parser threads of a streaming pass call `_parse_file_only` only; it
//    reads fixed members and the engine (one parser per thread), no database
//    (it records a refusal under its own lock). So do the threads that parse
//    a full pass's large files while its discovery still runs.
//  - The database-writer thread of a streaming pass runs the insertion, edge
//    creation and pending resolution; they return counts, never touch `stats`.
//  - Discovery blocks; callers run it on the loop's blocking pool.
//  - The error log is appended from the loop and the writer thread, one
//    complete line per entry; entries of a write are appended once its
//    transaction has committed (WriteNotes).
// Two passes of one indexer must not run at the same time: they share `stats`.
//
// Paths: a file path handed to the indexer is folded lexically ("." and ".."),
// must lie under `repo_root` by its components, and its directory must really
// be that directory of the repository (no symbolic link on the way, no
// escape): anything else is "outside the repository boundary" and is not read.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engines/languages.hpp"
#include "engines/treesitter/treesitter.hpp"
#include "kit/json.hpp"
#include "kit/log.hpp"
#include "kit/paths.hpp"
#include "models/edge.hpp"
#include "models/file.hpp"
#include "models/symbol.hpp"
#include "replyshape/replyshape.hpp"
#include "monitors/dirwatch/file_event.hpp"  // passes block
#include "runtime/async.hpp"
#include "storage/repository/store.hpp"
#include "utils/gitignore.hpp"
#include "workers/indexer/batch.hpp"  // passes block
#include "workers/indexer/import_scope.hpp"
#include "workers/indexer/scoped_binding.hpp"

namespace zn {

class Repository;
namespace config {
struct Config;
}

// ---- module constants --------------------------------------------------------------

// The version of what a clean pass stores for a tree: extraction (symbols,
// their kinds, names, spans and texts, references) and binding (each
// reference's target and resolution). BUMP IT with every change that makes a
// clean pass store other rows for the same tree. A full pass into an empty
// index stamps it there (Database::stamp_extraction; a rebuild's swap
// carries the stamp of its staging file), and a worker that opens an index
// stamped otherwise, or not at all, rebuilds it once through the staging
// database, the old index answering meanwhile: a delta pass would keep every
// unchanged file's rows as an older build made them.
inline constexpr int INDEX_EXTRACTION_VERSION = 10;

// Languages the registry detects but has no grammar for: the engine's "no
// parser" notes for them are not passed on as parse warnings.
inline const std::set<std::string> _DEFAULT_NO_PARSER_LANGUAGES{
    "config", "dockerfile", "env", "gitattributes", "gitignore", "gomod", "gosum", "gradle", "makefile", "shell"};

inline constexpr const char* _PARSE_WORKERS_ENV = "NORVAK_PARSE_WORKERS";
inline constexpr int64_t _MAX_PARSE_WORKERS = 64;
inline constexpr const char* _PROGRESS_INTERVAL_ENV = "NORVAK_PROGRESS_INTERVAL";
inline constexpr int64_t _DEFAULT_PROGRESS_INTERVAL = 50;
inline constexpr const char* _DELTA_STREAMING_THRESHOLD_ENV = "NORVAK_DELTA_STREAMING_THRESHOLD";
inline constexpr int64_t _DEFAULT_DELTA_STREAMING_THRESHOLD = 10;
inline constexpr int64_t _MAX_DELTA_STREAMING_THRESHOLD = 1000;

// Twice the CPUs the process may use (rt::usable_cpus: its affinity mask and
// cgroup quota, not the machine's count); a count that is unknown or zero
// counts as 4. Deliberately not bounded by _MAX_PARSE_WORKERS, which
// bounds only what the variable may ask for.
int64_t _compute_default_parse_workers(long reported_processors);
// Computed once when the program starts.
extern const int64_t _DEFAULT_PARSE_WORKERS;

// Reads a tuning variable: unset, empty or not an integer gives `fallback`
// (silently; the fallback is not clamped); an integer is clamped to
// [lower, upper] (no upper bound when absent).
int64_t _read_tunable(const char* name, int64_t fallback, int64_t lower, std::optional<int64_t> upper);

// The largest file the indexer reads, in bytes, unless its configuration's
// index.max_file_size_mb says otherwise; a file of exactly this size is read.
inline constexpr size_t MAX_INDEXED_FILE_BYTES = 10485760;

// The languages the configuration's index.languages chooses among: the code
// languages and Markdown. "tsx" goes with "typescript" (either name takes
// it). Files of the other languages the registry detects (data,
// configuration and build files) are indexed whatever the list holds.
inline constexpr std::array<std::string_view, 12> SELECTABLE_LANGUAGES{
    "typescript", "tsx", "javascript", "python", "java", "go", "csharp", "rust", "ruby", "php", "sql", "markdown"};

// Above this many bytes of named paths, a discovery limited to them looks at
// the whole tree instead: git is handed each named path as an argument, and
// the kernel bounds their total.
inline constexpr size_t MOST_NAMED_PATH_BYTES = 256 * 1024;

// Extension (with its dot) -> language, from the registry's table in its
// order, ".tsx" given to "tsx". Built once.
std::map<std::string, std::string> _build_extension_map();

// ---- tracked files no indexed language covers ----------------------------------------

// What counting them takes of an indexer's settings, copied (the count runs
// on a pool thread, and may outlast the indexer).
struct LanguageCoverage {
  std::filesystem::path repo_root;
  double git_timeout_s = 30.0;
  std::set<std::string, std::less<>> excluded_languages{};  // see Indexer::indexes_language

  // Git's tracked files (a submodule's included, none below a skipped
  // folder) whose names give no language the index takes: no language the
  // registry detects, or one index.languages leaves out. Absent when git
  // cannot list them (no repository, a failure, its time limit). Blocking.
  std::optional<UnindexedFiles> count_unindexed_tracked_files() const;
};
// The settings of an indexer made with `config` (absent: the defaults).
LanguageCoverage language_coverage(const std::filesystem::path& repo_root, const config::Config* config);

// ---- statistics ----------------------------------------------------------------------

// The counters of the pass that runs or ran last, its finalization phases, and
// the summary of the last completed pass. Changed and read on the event-loop
// thread only; no lock.
struct IndexStats {
  int64_t total_files = 0;
  int64_t files_processed = 0;
  int64_t files_added = 0;
  int64_t files_updated = 0;
  int64_t files_deleted = 0;
  int64_t symbols_added = 0;
  int64_t edges_added = 0;
  int64_t errors = 0;
  std::optional<std::string> last_updated{};
  bool finalizing = false;
  std::string finalize_phase{};  // "edges", "pending_refs", or a phase without weight
  int64_t finalize_total = 0;
  int64_t finalize_processed = 0;
  bool completed = false;
  std::optional<std::string> last_index_type{};
  std::optional<std::string> last_index_completed_at{};
  std::optional<double> last_index_duration_seconds{};
  std::optional<int64_t> last_index_files_processed{};
  std::optional<double> last_index_files_per_second{};
  std::optional<int64_t> last_index_errors{};
  // Seconds the current pass spent in each of its phases so far, in the
  // order they ran (for measurements; cleared by reset()).
  std::vector<std::pair<std::string, double>> phase_seconds{};

  static constexpr double _FILE_WEIGHT = 0.8;
  static constexpr double _EDGE_WEIGHT = 0.15;
  static constexpr double _PENDING_WEIGHT = 0.05;

  // 0 to 100; at most 79 while files are handled, at most 99 while finalizing.
  int progress() const;
  std::string phase_description() const;
  // "done/total" while finalizing with work to do; absent otherwise.
  std::optional<std::string> phase_progress_detail() const;
  // Clears the current counters; last_updated and the summary stay.
  void reset();
  void record_completion(const std::string& index_type, double duration_seconds, int64_t files_processed,
                         int64_t errors);
  // {"type","completed_at","duration_seconds","files_processed","files_per_second","errors"},
  // absent before the first completed pass.
  std::optional<kit::Json> get_last_index_info() const;
};

// ---- error log -----------------------------------------------------------------------

// Extra facts of one entry, written in this order ("language" in practice).
using ErrorDetails = std::vector<std::pair<std::string, std::string>>;

// Appends one JSON object per line to "errors.jsonl":
//   {"timestamp": "<local ISO time>", "file": ..., "type": ..., "message": ...[, "details": {...}]}
// with ", " and ": " separators and ASCII-only escapes. The file is opened,
// appended with a single write and closed for each entry, so entries of
// several threads never share a line; it is never read, truncated or rotated.
// In a repository's index folder it is written beneath the root
// (kit/indexfolder.hpp). The path and the observer are fixed; the last
// failure said is guarded by its mutex: any thread.
class ErrorLogger {
 public:
  // Told of every entry once it is written (or its write failed), on the
  // thread that logs it; must not raise.
  using Observer =
      std::function<void(const std::string& file_path, const std::string& error_type, const std::string& message)>;

  // Creates the missing parent directories (those of the index folder at
  // the first write); raises zn::OsError when it cannot.
  explicit ErrorLogger(std::filesystem::path log_path, Observer observer = {});

  const std::filesystem::path& log_path() const { return log_path_; }

  // An I/O failure is logged as the warning "Failed to write to error log: ..."
  // (the same failure again, such as a refused folder, only at debug level)
  // and never raised. Empty details write no "details" member.
  void log_error(const std::string& file_path, const std::string& error_type, const std::string& message,
                 const ErrorDetails& details = {}) const;

  // The exact line (without its line feed) that log_error writes for an entry
  // stamped `timestamp`.
  static std::string format_entry(const std::string& timestamp, const std::string& file_path,
                                  const std::string& error_type, const std::string& message,
                                  const ErrorDetails& details);

 private:
  const std::filesystem::path log_path_;
  const Observer observer_;
  mutable std::mutex said_mutex_;
  mutable std::string last_said_;  // guarded by said_mutex_
};

// ---- records of one file's work ------------------------------------------------------

// Symbol name -> stored symbol id, keys in the order in which each name first
// occurs among the file's parsed symbols (a later symbol of the same name
// replaces the id, not the position). Keys are unique.
using SymbolIdMap = std::vector<std::pair<std::string, int64_t>>;

// One file read and parsed without the database (made on a parser thread).
struct ParsedFileResult {
  std::filesystem::path file_path;
  std::string relative_path;  // "" when unread or outside the repository
  std::string content;        // raw bytes as read; "" when unread
  std::string content_hash;   // 64 lower-case hex digits; "" when unread
  double file_mtime = 0.0;    // 0.0 when unread
  std::string language;       // "" when unread, outside, or undetected
  std::optional<ParseResult> parse_result;
  bool success = true;
  std::optional<std::string> error{};
  std::vector<std::string> parse_errors{};
};

// The deferred edge work of one stored file.
struct EdgeCreationInfo {
  int64_t file_id = 0;
  std::vector<ReferenceInfo> references;
  SymbolIdMap inserted_symbols;
  // Whether its write kept symbol rows (and so their outgoing edges) of the
  // version before, and the file's count of such writes just after it.
  bool rows_kept = false;
  uint64_t kept_writes_seen = 0;
};

// What storing a file's symbols left: each name's id, how many rows the file
// has, and whether rows of its previous version were kept.
struct StoredSymbols {
  SymbolIdMap by_name;
  int64_t count = 0;
  bool rows_kept = false;
};

// The qualified names a stored file could not take because other files
// already held them: fqn -> the holding file's relative path.
using LostNames = std::map<std::string, std::string>;

// What a write leaves to be reported once its transaction has committed:
// error-log entries, warning lines, and what the collision records learn. A
// write group that rolls back drops its notes, so a replayed file reports
// once, and a record never describes rows that were not kept.
struct WriteNotes {
  struct ErrorEntry {
    std::string file;
    std::string type;
    std::string message;
    ErrorDetails details;
  };
  std::vector<ErrorEntry> errors{};
  std::vector<std::string> warnings{};
  // Relative paths whose stored rows were replaced or removed: names they
  // held may be free again.
  std::vector<std::string> released{};
  // Relative paths removed from the index.
  std::vector<std::string> removed{};
  // Relative paths stored, each with the names it lost (possibly none).
  std::vector<std::pair<std::string, LostNames>> stored{};

  void absorb(WriteNotes&& other);
};

// What writing one file changed, as deltas for the pass statistics.
struct InsertResult {
  std::optional<EdgeCreationInfo> edge_info{};
  int64_t files_processed = 0;
  int64_t files_added = 0;
  int64_t files_updated = 0;
  int64_t symbols_added = 0;
  int64_t edges_added = 0;
  std::optional<std::string> error{};
  std::optional<std::string> file_path{};  // relative path of a failed write
  // Left for the outermost transaction's owner to publish after its commit.
  WriteNotes notes{};
};

// The totals of one batch of file writes.
struct BatchInsertResult {
  std::vector<EdgeCreationInfo> edge_infos{};
  std::set<std::string> inserted_names{};
  int64_t files_processed = 0;
  int64_t files_added = 0;
  int64_t files_updated = 0;
  int64_t files_failed = 0;
  int64_t symbols_added = 0;
  int64_t edges_added = 0;
  std::vector<std::pair<std::string, std::string>> failed_files{};  // (relative path, error)

  // Adds one file's result: counters, its edge work and (with `gather_names`)
  // its names, and a failure when both its error and path are non-empty.
  void merge(InsertResult result, bool gather_names = true);
};

// ---- the report collaborator ---------------------------------------------------------

// The repository report's refresh. Absent from the options, the passes use
// the process's report writer; `refresh_report` false switches it off.
struct ReportRefresher {
  // Whether the report module holds a deferred refresh for the repository.
  std::function<bool(const std::filesystem::path& repo_root)> refresh_pending;
  // Writes the report (blocking; callers on the loop run it on the pool).
  std::function<void(Repository& repository, const std::filesystem::path& repo_root, bool force)> write_report;
};

class ReportWriter;
// The refresher over a report writer (default: the process's), whose
// failures it absorbs as the passes expect.
std::shared_ptr<ReportRefresher> make_report_refresher(ReportWriter& writer);
std::shared_ptr<ReportRefresher> make_report_refresher();

// ---- the indexer ---------------------------------------------------------------------

// The progress listener: awaited on the event loop with the live statistics.
using ProgressCallback = std::function<rt::Awaitable<void>(IndexStats&)>;

struct IndexerOptions {
  // Default: "errors.jsonl" in memory/codebase-index under the root.
  std::optional<std::filesystem::path> error_log_path{};
  // Read while the indexer is made, not kept. Absent: built-in defaults.
  const config::Config* config = nullptr;
  // False for a staging rebuild, whose report may only follow the swap.
  bool refresh_report = true;
  std::shared_ptr<ReportRefresher> report{};
};

// One candidate bound to a reference, with how it was chosen.
struct ResolvedTarget {
  Symbol target;
  std::string resolution;  // "local", "import", "unique" or "ambiguous"
};

// Module key -> file id (see _module_index).
using ModuleIndex = std::unordered_map<std::string, int64_t>;
// (row count of files, largest file id, index generation).
using FilesFingerprint = std::array<int64_t, 3>;

class WalCheckpointer;
class PackedEdgeWork;

namespace indexer_snapshot {
class EdgeSnapshot;
struct AsideRead;
class BindAhead;
struct PassBases;
}  // namespace indexer_snapshot

namespace pipeline_detail {
struct BatchJournal;
struct EdgeJournal;
struct DeferredOutcome;
}  // namespace pipeline_detail

class Indexer {
 public:
  // Extension -> language (see _build_extension_map). The indexer's own
  // operations use the registry directly.
  static const std::map<std::string, std::string>& LANGUAGE_EXTENSIONS();
  // Languages whose symbols may be the target of an edge: those of the
  // language families (a reference binds within its own family only).
  static constexpr std::array<std::string_view, 11> _CODE_LANGUAGES{
      "csharp", "go", "java", "javascript", "php", "python", "ruby", "rust", "sql", "tsx", "typescript"};
  // Top-level directories a package-qualified module key leaves out.
  static constexpr std::array<std::string_view, 2> _SOURCE_ROOT_DIRS{"src", "lib"};

  // `repository` is not owned and must outlive the indexer. Creates the error
  // log's directory (zn::OsError when it cannot).
  Indexer(Repository& repository, std::filesystem::path repo_root, IndexerOptions options = {});
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // ---- object, tunables, progress (event-loop thread unless noted) ----

  // SHA-256 of the bytes as 64 lower-case hex digits. Pure; any thread.
  static std::string compute_hash(std::string_view content);
  // Whether the file's modification time differs from the stored one (or it
  // is not stored, or stored without one). False when its status cannot be
  // read, when it lies outside the repository, and when it was refused (too
  // large, not regular, outside the repository boundary) and has not changed
  // since.
  bool needs_reindex(const std::filesystem::path& file_path);
  // The three tunables, read from the environment at every call.
  int64_t parse_workers() const;
  int64_t progress_interval() const;
  int64_t delta_streaming_threshold() const;
  // Stores the listener (none switches it off) and clears its failure count.
  void set_progress_callback(ProgressCallback callback);
  // Files known to have failed whose record is not in the index yet (the
  // end of a pass writes them; a write that failed leaves them here). Any
  // thread.
  int64_t unrecorded_failures() const;
  // The last write the database refused for a reason of its own rather than
  // the file's (a full disk, an I/O error, a read-only or damaged file) since
  // the last call: what was read could not be stored. Any thread.
  std::optional<std::string> take_write_failure();
  // Waits for the checkpoint a finished streaming pass left running on a
  // connection of its own: before the database's files are removed or
  // replaced.
  void wait_for_background_checkpoints();
  // While on, a full pass leaves its report refresh owed instead of writing
  // it before it returns, so that its owner can report the index ready
  // first and then write it with `write_owed_report` (loop thread).
  void set_report_after_pass(bool on) { report_after_pass_ = on; }
  // The refresh a full pass left owed, if any (forced, as that pass's).
  rt::Awaitable<void> write_owed_report();

  // ---- languages and limits (any thread) ----

  // The registry's language of the path, by name and suffix only.
  static std::optional<std::string> get_language(const std::filesystem::path& file_path);
  static bool is_supported(const std::filesystem::path& file_path);
  // Whether files of `language` are indexed (index.languages, see
  // SELECTABLE_LANGUAGES).
  bool indexes_language(std::string_view language) const;
  // The largest file read, in bytes (index.max_file_size_mb).
  size_t max_file_bytes() const { return max_file_bytes_; }
  LanguageCoverage language_coverage() const { return {repo_root, git_timeout_s_, excluded_languages_}; }

  // ---- discovery of named paths (blocking; any thread) ----

  // Those of `paths` (absolute, as the watcher gives them) that discovery
  // finds as the tree stands now, by the very rules of a pass: git's ignore
  // rules from all their sources, the skip rules, the indexable names and
  // languages, regular files only. One discovery for all of them, limited
  // to them (the whole tree's, when they are many). In the order given.
  std::vector<std::filesystem::path> discoverable(const std::vector<std::filesystem::path>& paths);

  // ---- single changes (event-loop thread) ----

  // True when the file was indexed or found unchanged; false when it was not
  // supported, skipped or failed. Nothing escapes but a cancellation. Files
  // that lost qualified names to this one's old rows get them back (see
  // "Name collisions" below).
  //
  // The file's own rows, edges and the binding of files that depend on its
  // names are one transaction, on the loop, while those files are at most
  // kRebindInTransaction. A write that makes more of them bind again (a
  // method added to a class thousands of files use) commits its own rows
  // first and binds the dependents after, on the blocking pool, in write
  // groups of a bounded time: the loop and the readers of the index are
  // served meanwhile, and the index ends with the rows the one transaction
  // would have left. Between the two the index holds files bound against
  // the rows before the write, so the owner's SpanningWriteHooks mark that
  // span (see set_spanning_write_hooks). The caller keeps every other writer
  // of the index out until this returns.
  rt::Awaitable<bool> index_file(std::filesystem::path file_path);
  // Dependent files a single change binds again inside its own transaction.
  static constexpr size_t kRebindInTransaction = 64;
  // What a single change leaves for after its own transaction: the
  // dependent files to bind again, then the pending references of these
  // names.
  struct DependentBinding {
    std::vector<int64_t> files;
    std::set<std::string> names;
  };
  // Called on the loop around the binding after a write: `begin` before it
  // (it may raise: the binding then runs all the same), `end` after it with
  // whether every file was bound (and why not). A process killed in between
  // leaves the index with the files not yet bound; a failure leaves it so.
  struct SpanningWriteHooks {
    std::function<void()> begin;
    std::function<void(bool finished, const std::string& failure)> end;
  };
  void set_spanning_write_hooks(SpanningWriteHooks hooks) { spanning_write_hooks_ = std::move(hooks); }
  // True when a stored file was removed; raises InvalidValueError for a path
  // outside the repository. Restores name-collision losers as index_file.
  rt::Awaitable<bool> delete_file(std::filesystem::path file_path);
  // Applies the watcher's events in order.
  rt::Awaitable<void> handle_events(std::vector<FileEvent> events);

  // ---- passes (event-loop thread) ----

  // Full pass over `paths`, or over what discovery finds when absent (an
  // empty list ends the pass at once). Streams when `parallel` and there is
  // more than one file; otherwise indexes file by file. Returns `stats`.
  rt::Awaitable<std::reference_wrapper<IndexStats>> full_index(
      std::optional<std::vector<std::filesystem::path>> paths = std::nullopt, bool parallel = true);
  // Incremental pass: new and changed files (by modification time), then the
  // vanished ones removed. Returns `stats`. With `among` (file paths, as
  // the watcher gives them) only those paths are judged, by the same rules:
  // discovered and changed ones indexed, stored ones no longer discovered
  // removed; every other file is left as it is. A path outside the root
  // makes it a pass over the whole tree.
  rt::Awaitable<std::reference_wrapper<IndexStats>> delta_index(
      std::optional<std::vector<std::filesystem::path>> among = std::nullopt);

  // ---- members fixed after construction ----
  Repository& repository;
  const std::filesystem::path repo_root;
  TreeSitterEngine engine;
  ErrorLogger error_logger;

  // ---- event-loop thread only ----
  IndexStats stats;

 private:
  // Tests reach the helpers below through this one friend (defined in the
  // tests, never in the program).
  friend struct IndexerTestAccess;
  friend class indexer_snapshot::EdgeSnapshot;
  friend struct LanguageCoverage;  // the name test of discovery
  // The streaming run of the full and delta passes (pipeline.cpp).
  class StreamingRun;
  // A full pass's large files parsed while discovery still runs (pipeline.cpp).
  class LargeParsePrefetch;

  // ---- progress ----

  // Awaits the listener with `stats`; its failures are contained (3 in a row
  // switch it off until set again); a cancellation passes through.
  rt::Awaitable<void> _invoke_progress_callback();

  // ---- reading and parsing (any thread) ----

  // The file's bytes, read without following a final symbolic link, regular
  // files of at most `max_bytes` only. Raises zn::SymlinkError
  // ("Path is a symlink: <path>"), zn::InvalidValueError ("Not a regular
  // file: <path>", "File too large (<n> bytes): <path>"), and for any other
  // failure the operating system's error (std::system_error).
  static std::string _read_file_no_follow(const std::filesystem::path& file_path,
                                          size_t max_bytes = MAX_INDEXED_FILE_BYTES);
  // Read, hash, boundary, language and parse without the database; failures
  // come back in the record, except the read's refusals, which are raised
  // (and remembered, see needs_reindex). With `cpu_slots`, the decoding and
  // parsing (not the read) wait for one of its slots. Without
  // `record_refusals` nothing is remembered or noted of a refused file (a
  // parse ahead of discovery's answer, which may not index the file at all).
  ParsedFileResult _parse_file_only(const std::filesystem::path& file_path,
                                    std::counting_semaphore<>* cpu_slots = nullptr, bool record_refusals = true);

  // ---- single files (event-loop thread; never suspends inside) ----

  // index_file without the coroutine: catches and logs what escapes the
  // steps (but a cancellation) and answers false for it.
  // With `later`, a write whose dependents are more than
  // kRebindInTransaction files leaves their binding there (see index_file);
  // without, it binds them in its own transaction.
  bool _index_file_guarded(const std::filesystem::path& file_path, DependentBinding* later = nullptr);
  // The steps of index_file; raises what it does not handle.
  bool _index_file_impl(const std::filesystem::path& file_path, DependentBinding* later = nullptr);
  // The same without edges or pending resolution: the file's edge work comes
  // back instead (absent when nothing was written). Raises what it does not
  // handle.
  std::optional<EdgeCreationInfo> _index_file_impl_deferred(const std::filesystem::path& file_path);
  // What index_file and its deferred variant have in common; `deferred`
  // selects the variant. `ok` is index_file's answer.
  struct FileOutcome {
    bool ok = false;
    std::optional<EdgeCreationInfo> edge_info;
  };
  FileOutcome _index_one_file(const std::filesystem::path& file_path, bool deferred,
                              DependentBinding* later = nullptr);

  // ---- parsed-result insertion (the writer thread, or the loop) ----

  // Never raises for a failure of the write: it is logged and reported.
  // With `references_later`, the edge work comes back without the parsed
  // references: the caller moves them in from `result` once it is done with it.
  InsertResult _insert_parsed_result_sync_safe(const ParsedFileResult& result, bool create_edges = true,
                                               bool references_later = false);
  // One transaction; publishes the notes when it is the outermost one, else
  // leaves them in the result for the owner of the enclosing transaction.
  InsertResult _insert_parsed_result_sync(const ParsedFileResult& result, bool create_edges,
                                          bool references_later = false);
  InsertResult _insert_parsed_result_sync_no_tx(const ParsedFileResult& result, bool create_edges,
                                                bool references_later = false);
  // Stores the file's symbols (a placeholder of kind "file" when there are
  // none, or when every one of them collides) with one batch; returns the
  // name -> id map and the number stored. A symbol whose qualified name
  // another file already holds is skipped, noted as lost to that file and
  // warned about, so one file cannot make another fail.
  // `replacing`: the file has rows of an earlier version, replaced here.
  // `uses_outside`: the file refers to symbols from lines no parsed symbol
  // holds (imports, module-level calls): it gets its own symbol, the
  // placeholder a file without symbols gets, to hold them.
  StoredSymbols _insert_symbols_for_file(int64_t file_id, const std::vector<Symbol>& parsed_symbols,
                                         const std::string& relative_path, const std::string& filename,
                                         WriteNotes& notes, bool replacing = false, bool uses_outside = false);
  // Whether a reference of `parsed` lies on a line that none of its symbols
  // holds.
  static bool _uses_outside_symbols(const ParseResult& parsed);
  // Whether the file's rows are still those the work was recorded for
  // (its file, and the file's count of writes that kept rows back then).
  bool _edge_work_is_current(int64_t file_id, uint64_t kept_writes_seen) const;
  uint64_t _kept_writes_of(int64_t file_id) const;
  // Writes the error-log entries and warnings of committed writes and feeds
  // the collision and refusal records. Any thread.
  void _publish(WriteNotes&& notes);

  // ---- references (the thread that writes) ----

  // Binds the file's references to one target each and stores the edges;
  // unbound ones become pending references when `track_pending`. Candidates
  // are the symbols of the name in files of the referencing file's language
  // family (none when its language has no family). Returns the
  // number of edges submitted. Work whose source symbols are no longer the
  // file's (the file was re-indexed or removed since it was recorded) is
  // dropped: the rows that replaced them got their edges when stored.
  // `rows_kept`: the file kept symbol rows of its previous version, whose
  // stored outgoing edges are brought to the bound set rather than added to.
  int64_t _create_edges_from_references(const std::vector<ReferenceInfo>& references, const SymbolIdMap& source_symbols,
                                        int64_t file_id, bool track_pending = true, bool rows_kept = false);
  // The same with the source symbols by id alone, in the map's order.
  int64_t _create_edges_from_references(const std::vector<ReferenceInfo>& references,
                                        const std::vector<int64_t>& source_ids, int64_t file_id, bool track_pending,
                                        bool rows_kept);
  // The edge work's bound `edges` for a file that kept rows: its stored
  // outgoing edges brought to them, and the rows still to insert returned.
  std::vector<Edge> _keep_stored_edges(int64_t file_id, std::vector<Edge> edges);
  // Binds the stored pending references named by `new_symbol_names`, each
  // within its referencing file's language family; returns the number of
  // edges submitted (= rows bound).
  // With `settled` (sorted file ids), the rows of those files are left as
  // they are (see SettledEdges).
  int64_t _process_pending_references(const std::set<std::string>& new_symbol_names,
                                      const std::vector<int64_t>* settled = nullptr);
  // The candidates of a name are all its symbols: when a file's rows of a
  // name come, go or change their export or qualified name, every edge into
  // a symbol of that name may bind elsewhere now. A write notes such names
  // (any thread that writes); the binding again below takes them.
  void _note_moved_names(const std::vector<IndexStore::SymbolKey>& before, const std::vector<const Symbol*>& after);
  // ---- binding again (rebind.cpp) ----
  //
  // A reference also weighs what its file imports (modules, and names
  // defined in one file only): when a name's rows change, every file that
  // references it, as a call or as an import, may bind any reference
  // otherwise. _rebind_dependents binds those files again whole (from their
  // stored text; see _rebind_files), but for `bound_here`, after noting the
  // names of the files the module-path index now maps otherwise, and adds
  // the moved names to `names`; returns the edges bound. It runs at the end
  // of every write. The thread that writes.
  int64_t _rebind_dependents(const std::unordered_set<int64_t>& bound_here, std::set<std::string>& names);
  // Its first half: the files to bind again (the noted names taken, and
  // added to `names`), without binding them.
  std::vector<int64_t> _dependents_to_rebind(const std::unordered_set<int64_t>& bound_here,
                                             std::set<std::string>& names);
  // Its second half: _rebind_files with its log line.
  int64_t _rebind_files_of(const std::vector<int64_t>& file_ids);
  // What a single change leaves for after its own transaction (see
  // index_file): the files parsed and the snapshot read on the blocking
  // pool, their edges written a stretch of files per transaction and per
  // trip to the pool (so that a reader waiting for the connection gets in
  // between), then the names' pending references. The owner's hooks go
  // around it; the edges count into the stats; a failure (or a
  // cancellation, which lands between two stretches) is logged, counted
  // and reported to the `end` hook. The caller keeps every other writer out.
  rt::Awaitable<void> _bind_dependents_off_loop(DependentBinding work, std::filesystem::path file_path);
  // Binds the stored files again from their text on disk (those whose text
  // is no longer the stored one are left to their own change); returns the
  // edges bound.
  int64_t _rebind_files(const std::vector<int64_t>& file_ids);
  // The edge work of binding them again: parsed on the CPU pool, each file
  // with its stored symbols' ids. Reads the index, writes nothing.
  PackedEdgeWork _rebind_work(const std::vector<int64_t>& file_ids);
  // The module-path index the stored edges were bound with, taken before a
  // write when none is held (an index without edges needs none), and the
  // names of the files it maps otherwise now, noted as moved.
  void _remember_bound_modules();
  void _note_module_changes();
  // The valid targets of the references' names (the referencing file's
  // family's exact-name search, symbols with a stored file), each name
  // searched once; with `imports_only`, of the import names alone. The
  // candidates' files join `files_by_id`.
  std::unordered_map<std::string, std::vector<Symbol>> _reference_targets(const std::vector<ReferenceInfo>& references,
                                                                          const LanguageFamily* family,
                                                                          std::map<int64_t, File>& files_by_id,
                                                                          bool imports_only);
  // The files each stored file imports, as binding its references gives
  // them (_imported_file_ids over its parsed text), by file id: what its
  // pending references are bound with, so that a reference bound late (its
  // target's file was re-indexed) gets the resolution a clean pass gives it.
  // Empty for a file whose text on disk is no longer the stored version (it
  // is indexed again). The files are parsed on the CPU pool.
  // What else a stored file's text tells its pending references: the names
  // it imports, and its bases and calls with where their names are looked
  // up (a pending row saved from an edge does not say).
  struct ReadBack {
    std::set<std::string> imported_names;
    std::vector<ReferenceInfo> scoped;
    import_scope::Bindings imports{};  // what its imports bind
  };
  // With `read_back`, each file's ReadBack goes there too.
  std::map<int64_t, std::set<int64_t>> _imported_file_ids_of_stored(const std::vector<File>& files,
                                                                    std::map<int64_t, File>& files_by_id,
                                                                    std::map<int64_t, ReadBack>* read_back = nullptr);
  // Chooses one target among candidates, or none; with `guess`, one known
  // by its name alone (indexer_snapshot::choose_target). Pure.
  std::optional<ResolvedTarget> _resolve_reference_target(const std::vector<Symbol>& candidates, int64_t source_file_id,
                                                          bool source_is_test,
                                                          const std::set<int64_t>& imported_file_ids,
                                                          const std::map<int64_t, File>& files_by_id,
                                                          bool guess = false) const;
  // Whether its file alone reaches `symbol` (scoped_binding::file_local);
  // its file is among `files_by_id`.
  static bool _file_local(const Symbol& symbol, const std::map<int64_t, File>& files_by_id);
  // The candidate with the smallest (depth, path, id); the first on a tie.
  static const Symbol& _deterministic_pick(const std::vector<const Symbol*>& candidates,
                                           const std::map<int64_t, File>& files_by_id);
  // Files that the referencing file imports, by its module paths and by
  // names defined in exactly one file.
  std::set<int64_t> _imported_file_ids(const std::vector<ReferenceInfo>& references,
                                       const std::unordered_map<std::string, std::vector<Symbol>>& target_lookup,
                                       const std::string& source_path = "");
  std::optional<int64_t> _file_id_for_module(std::string_view module, const std::string& source_path = "");
  static std::optional<std::string> _relative_module_key(std::string_view module, std::string_view source_path);
  // The file a module text names in `index`, seen from `source_path`: a
  // Python module path, or a JavaScript specifier relative to the importing
  // file ("./b", "../lib/x.js"), found as that language finds it (the file
  // with its own extension or a script one, TypeScript's first, then the
  // folder's index file).
  static std::optional<int64_t> _module_file_id(const ModuleIndex& index, std::string_view module,
                                                const std::string& source_path);
  // The same as where the module lies (import_scope::Place): its file, and
  // its folder when the file stands for one; `path_of` gives a file's path.
  static std::optional<import_scope::Place> _module_place(
      const ModuleIndex& index, std::string_view module, const std::string& source_path,
      const std::function<std::optional<std::string>(int64_t)>& path_of);
  // The module-path index, rebuilt when the files fingerprint changed. The
  // returned map is never modified afterwards.
  std::shared_ptr<const ModuleIndex> _module_index();
  static std::string _package_qualified(std::string_view stem, const std::unordered_set<std::string>& packages);
  FilesFingerprint _files_fingerprint();
  // The symbols named exactly `name` in files of the languages of `family`,
  // best ranked first (exported, then not test-looking, then by the
  // deterministic pick's key: depth, path, id), at most `limit`. No rank
  // depends on the order in which files were stored, so neither does the
  // cut. Uses the name index. The records carry no signature, docstring or
  // body digest.
  std::vector<Symbol> _search_symbols_exact(const std::string& name, const LanguageFamily& family, int64_t limit = 10);
  // Its ranked statement: the name, the family's languages, the limit.
  static const std::string& _search_symbols_exact_sql(const LanguageFamily& family);
  // The types named exactly `name` in files of `family`, ranked as the
  // exact-name search ranks, at most kTypeCandidatesPerName: a base's
  // candidates, with what declares each.
  scoped_binding::HeldTypes _search_type_candidates(const std::string& name, const LanguageFamily& family);
  // Those of `symbols` that are members of a type: methods, and functions a
  // type of their file declares.
  std::unordered_set<int64_t> _members_of_types(const std::vector<Symbol>& symbols);
  // The target of a call of `name` with `arity` arguments (-1: not said)
  // through an instance whose class reaches `types`
  // (indexer_snapshot::receiver_types), with its resolution, or none.
  std::optional<std::pair<int64_t, std::string>> _receiver_target(const std::string& name,
                                                                  const std::vector<int64_t>& types,
                                                                  int64_t source_file_id, int arity);
  // The bases the types of a file bind (type -> bases, in the order the
  // file names them), as binding the file's references binds them.
  std::unordered_map<int64_t, std::vector<int64_t>> _bases_bound_in(const std::vector<ReferenceInfo>& references,
                                                                    int64_t file_id);
  // The stored bases of a type (its extends and implements edges, in their
  // order), none where its file is one of `skip`'s.
  std::vector<int64_t> _stored_bases_of(int64_t type, const std::unordered_set<int64_t>* skip);
  // Learns the bases of the types of `entries`' files for the per-file
  // binding of the entries (writer thread; see indexer_snapshot::PassBases).
  void _learn_pass_bases(const PackedEdgeWork& entries);

  // ---- discovery and components (blocking) ----

  // With `among`, only those relative paths can be found. `tracked_listed`
  // (see _get_git_tracked_files) hears of git's tracked files early.
  std::vector<std::filesystem::path> _discover_files(
      const std::unordered_set<std::string>* among = nullptr,
      const std::function<void(const std::vector<std::string>&)>& tracked_listed = {});
  // The listing and ignore checks cover only the paths `wanted` accepts
  // (all when it is empty): the caller would drop the others anyway. With
  // `among`, git's walk for untracked files is limited to those paths.
  // `tracked_listed` is called, on this thread, with the tracked paths that
  // `wanted` accepts as soon as git lists them, before their ignore check
  // and the untracked listing end: most of what discovery will find, none of
  // it final. What it throws is logged and ignored.
  std::optional<std::vector<std::string>> _get_git_tracked_files(
      const std::function<bool(std::string_view)>& wanted = {}, const std::unordered_set<std::string>* among = nullptr,
      const std::function<void(const std::vector<std::string>&)>& tracked_listed = {});
  // The walk of the tree when git cannot answer; with `among`, only those
  // relative paths are judged, each as the walk would judge it on its way.
  std::vector<std::filesystem::path> _discover_files_fallback(const std::set<std::string>& all_extensions,
                                                              const std::set<std::string>& config_filenames,
                                                              const std::unordered_set<std::string>* among = nullptr);
  // Whether the walk takes the file `name` (in a directory it entered):
  // an indexable name of an indexed language.
  bool _walk_takes(std::string_view name, const std::set<std::string>& all_extensions,
                   const std::set<std::string>& config_filenames) const;
  static bool _is_indexable_file(std::string_view filename, const std::set<std::string>& extensions,
                                 const std::set<std::string>& config_filenames);
  // (matcher or none, whether the file holds a negation pattern).
  std::pair<std::shared_ptr<const GitIgnore>, bool> _load_gitignore();
  void _detect_components(const std::vector<std::filesystem::path>& paths);
  // Removes the components whose folder holds no stored file (of those
  // whose folder holds `removed_path`, when given): a folder whose last file
  // went, or one whose files a pass found and then could not store, has no
  // component in a clean index either. Every pass ends with the sweep.
  void _drop_components_left_empty(const std::optional<std::string>& removed_path = std::nullopt);
  std::optional<int64_t> _find_component_for_path(const std::string& relative_path);
  // The components' patterns as last read, compiled (see
  // _find_component_for_path).
  struct ComponentMatchers {
    struct Matcher {
      int64_t id;
      size_t length;  // of the pattern without "/**", in code points
      kit::CompiledGlob glob;
    };
    std::vector<Row> rows;  // as read: id, path_pattern
    std::vector<Matcher> matchers;
  };
  // The components table's patterns, compiled (the last compilation while
  // the table reads the same).
  std::shared_ptr<const ComponentMatchers> _read_component_matchers();
  // While one lives on a thread, that thread's _find_component_for_path for
  // this indexer reads the components once, not at every call. For a write
  // group: its transaction keeps every other statement out, and nothing it
  // runs writes the components.
  class ComponentsReadOnce {
   public:
    explicit ComponentsReadOnce(const Indexer& indexer);
    ~ComponentsReadOnce();
    ComponentsReadOnce(const ComponentsReadOnce&) = delete;
    ComponentsReadOnce& operator=(const ComponentsReadOnce&) = delete;

   private:
    friend class Indexer;
    static thread_local ComponentsReadOnce* innermost_;  // this thread's
    const Indexer& indexer_;
    ComponentsReadOnce* const previous_;                 // the scope this one hides, if any
    std::shared_ptr<const ComponentMatchers> matchers_;  // once read
  };
  // While one lives (on the writer thread, within a write group's
  // transaction), the new files' symbol rows are staged and stored together
  // at flush(), once for the group, rather than a statement per row. Their
  // ids are known at once all the same: with nothing else storing symbols
  // meanwhile they are the next ones of the table's sequence, in the order
  // staged, which flush() checks. A row whose name an earlier row of its
  // file takes is left out, as a direct insert leaves it; before a file's
  // rows go in directly (it keeps some of its earlier rows, or repeats a name
  // an earlier file of the group staged) the stage is flushed. A name held by a
  // stored row makes flush() raise Refused: the group is then written again
  // without a stage, where the row is left out and the holder looked up.
  class SymbolStage {
   public:
    struct Refused : std::runtime_error {
      using std::runtime_error::runtime_error;
    };
    explicit SymbolStage(Indexer& indexer);
    ~SymbolStage();
    SymbolStage(const SymbolStage&) = delete;
    SymbolStage& operator=(const SymbolStage&) = delete;
    // The ids the rows get (0: left out), as insert_file_symbols_unless_taken
    // returns them; absent when the stage cannot take them (a name an
    // earlier file staged), in which case it has been flushed.
    std::optional<std::vector<int64_t>> take(int64_t file_id, const std::vector<const Symbol*>& symbols);
    void flush();

   private:
    Indexer& indexer_;
    SymbolStage* const previous_;
    int64_t next_id_ = 0;                    // the id of the next row staged (read when the first is)
    int64_t staged_ = 0;                     // rows staged since the last flush
    std::unordered_set<std::string> names_;  // their qualified names
  };
  // needs_reindex with the stored row already looked up (`stored` is null
  // when the path has none): the delta sweep reads every row in one query.
  bool _needs_reindex_given(const std::filesystem::path& file_path, const std::string& relative_path,
                            const File* stored) const;

  // ---- paths ----

  // `file_path` folded lexically and relative to the root ("/"-separated), or
  // absent when it does not lie below the root by its components.
  std::optional<std::string> _relative_path(const std::filesystem::path& file_path) const;
  // The folded path and its relative text when the file lies inside the
  // repository, also by the real path of its directory; absent otherwise.
  // Raises the operating system's error when the directory cannot be
  // resolved (it does not exist, no permission).
  std::optional<std::pair<std::filesystem::path, std::string>> _inside_repository(
      const std::filesystem::path& file_path) const;
  double _git_timeout() const { return git_timeout_s_; }

  // ---- refused files ----
  //
  // A file the read refuses (too large, not a regular file) or that lies
  // outside the repository boundary is refused again on every pass while it
  // stays as it is. So the refusal is remembered with the file's status
  // (modification time and size), the file's stored rows are removed once
  // (its old symbols no longer describe it), and needs_reindex skips it until
  // its status changes, or, for a boundary refusal, until its path leads
  // back inside.

  // Records the refusal of `path` (stat'ed, following links) under
  // `relative_path`. Any thread.
  void _remember_refused(const std::filesystem::path& path, const std::string& relative_path, bool outside) const;
  bool _refusal_stands(const std::filesystem::path& path, const std::string& relative_path, double mtime,
                       int64_t size) const;
  // Removes the stored rows of a refused file, when it has any; true when
  // it had. Blocking; any thread.
  bool _drop_refused_rows(const std::string& relative_path);

  // ---- files that failed to index ----
  //
  // The index keeps one row in index_errors for each file whose last attempt
  // failed (read, parse, write, refusal; a parse warning is no failure), so
  // that the health of the index counts the files it lacks, across passes and
  // restarts, and stops counting a file once it is stored or gone. Outcomes
  // are noted where they happen, on any thread (parser threads included,
  // which never touch the database), and written when a pass or a single
  // change ends.

  // A failure of the file at `path` (absolute, or relative to the root).
  void _note_file_failed(const std::string& path, std::string_view error_type, const std::string& message) const;
  // The file at `relative_path` is stored as it is now.
  void _note_file_indexed(const std::string& relative_path) const;
  // Writes the noted outcomes and drops the rows of files that no longer
  // exist, or, given `discovered` (relative paths), that discovery no longer
  // finds. A failure is logged and the outcomes wait for the next call.
  // Blocking; the thread that ends the pass.
  void _record_file_outcomes(const std::unordered_set<std::string>* discovered = nullptr);
  // Keeps `failure` for take_write_failure when the database refused for a
  // reason of its own. Any thread.
  void _note_write_failure(const std::exception& failure);

  // ---- name collisions ----
  //
  // A qualified name is unique over the index: when two files define one
  // (foo.py beside foo.pyi), the file stored first keeps it and the other
  // stores its remaining symbols. Streaming passes store files in discovery
  // order, so which file wins never depends on which parse finished first.
  // The loser's names are remembered; once the rows of the file holding them
  // are replaced or removed, a loser whose lost name is free again is marked
  // for re-indexing (so a crash in between still re-indexes it) and indexed
  // again by the pass or event that freed the name.

  // Losers (relative paths) with a lost name that no file holds any more,
  // marked for re-indexing; the records of the others learn their names'
  // current holders. Blocking; any thread.
  std::vector<std::string> _collision_losers_to_restore();
  // The same, then indexes them one by one with their edges (event-loop
  // thread; never suspends).
  void _restore_collision_losers_now();
  // The pass form: the losers are indexed as a sequential delta.
  rt::Awaitable<void> _restore_collision_losers();

  // ---- passes ----

  // The streaming pipeline of the full pass: parser threads, one writer
  // thread, edges after every file is stored, then pending references.
  // Large files `prefetch` parsed already are taken from it.
  rt::Awaitable<void> _full_index_parallel(std::vector<std::filesystem::path> paths,
                                           LargeParsePrefetch* prefetch = nullptr);
  rt::Awaitable<void> _delta_index_streaming(std::vector<std::filesystem::path> files_to_index);
  rt::Awaitable<void> _delta_index_sequential(std::vector<std::filesystem::path> files_to_index);
  // The files one after another with their edges deferred, then every
  // file's references bound once all their symbols are stored, then the
  // pending references the new names may bind: the sequential delta variant,
  // and the full pass when it does not stream, so both bind against the
  // whole tree as the streaming pass does. With `isolate_failures` a file
  // whose indexing raises is logged and counted and the others go on;
  // without, the failure ends the run.
  rt::Awaitable<void> _index_files_two_phase(std::vector<std::filesystem::path> files, bool isolate_failures);
  // Logs and counts the failure of one file of an isolating two-phase run as
  // index_file does; raises a cancellation, or what is no std::exception, again.
  void _log_index_failure(const std::filesystem::path& file_path, const std::exception_ptr& failure);
  // Regenerates the report through the report collaborator on the pool;
  // does nothing when refreshing is off or no collaborator is set.
  rt::Awaitable<void> _refresh_report(bool force);
  // Sampled planner statistics after a full pass, or after a delta pass
  // that changed `changed_files` files when storage/database/plannerstats.hpp says
  // they are due; on the pool. A failure is logged, never raised.
  rt::Awaitable<void> _refresh_planner_statistics(bool full_pass, int64_t changed_files);
  // Removes one stored file atomically, its incoming edges kept as pending
  // references. Blocking; any thread.
  void _delete_file_sync(int64_t file_id);
  // The indexer's batch controller; the first call makes it for the count.
  BatchSizeController& _init_batch_controller(int64_t repo_file_count);
  // Stores the batch, each file isolated from the others (writer thread).
  BatchInsertResult _insert_batch_with_isolation(const std::vector<ParsedFileResult>& results,
                                                 bool create_edges = false);
  // Writes `results` in order into `journal`: consecutive files share one
  // transaction until it has been open for a short while; a group that fails
  // is written again file by file (writer thread). The second form moves
  // each stored file's references out of `results` into its edge work
  // instead of copying them (the caller is done with them then), and leaves
  // the names of the stored symbols to the caller, who has them in the edge
  // work (`inserted_names` stays empty): the writer does only the writing.
  void _write_batch(const std::vector<ParsedFileResult>& results, bool create_edges,
                    pipeline_detail::BatchJournal& journal);
  void _write_batch(std::vector<ParsedFileResult>& results, bool create_edges, pipeline_detail::BatchJournal& journal);
  void _write_batch_from(const std::vector<ParsedFileResult>& results, std::vector<ParsedFileResult>* movable,
                         bool create_edges, pipeline_detail::BatchJournal& journal);
  // Creates the edges of entries [begin, end) in grouped transactions (writer
  // thread). Raises the first failure; `journal` then counts what committed.
  // With `kept`, the binding of the entries against the snapshot runs ahead
  // to the last entry, and is kept there for the next call to go on with
  // (the caller owns it, and drops it before `infos`). A stop requested on
  // `stop` ends the call with rt::Cancelled within a bounded number of
  // references; the open group is rolled back, the committed ones stay.
  void _create_edges_range(const PackedEdgeWork& infos, size_t begin, size_t end, pipeline_detail::EdgeJournal& journal,
                           std::unique_ptr<indexer_snapshot::BindAhead>* kept = nullptr, std::stop_token stop = {});
  // Raises rt::Cancelled when the running _create_edges_range was asked to
  // stop (writer thread).
  void _edge_stop_point() const;
  // Called with each entry's edges about to be bound (writer thread): lets a
  // test know the edge phase runs.
  std::function<void()> edge_entry_hook_for_tests_;
  // The edge snapshot to bind against, read anew when something else wrote
  // since; none when per-file binding is cheaper or was asked for (writer
  // thread, inside its transaction).
  std::shared_ptr<indexer_snapshot::EdgeSnapshot> _edge_snapshot_for(size_t entries_left);
  // Starts reading the snapshot for an edge phase of `entries` aside (see
  // indexer_snapshot::read_aside), when that phase will bind against one,
  // and binding them against it once read; its first stretch takes both
  // (writer thread). What binding reads of the entries (file, references,
  // stored symbols) must stay as it is until the phase ends.
  void _read_edge_snapshot_aside(const PackedEdgeWork& entries);
  // Resolves the pending references named by `names` (sorted, each once),
  // 900 names per call, in grouped transactions (writer thread), leaving the
  // rows of the `settled` files (sorted ids) as they are. Returns the edges
  // submitted.
  int64_t _resolve_pending_names(const std::vector<std::string_view>& names,
                                 const std::vector<int64_t>* settled = nullptr);
  // The same for the names of the stored symbols of `bound_here`'s entries
  // and the pass's moved names (see _note_moved_names), after the edges into
  // the moved names whose sources are not among its files were made pending
  // again.
  int64_t _resolve_pending_names_after_moves(const PackedEdgeWork& bound_here);
  // Reads, parses and stores one file with its edges deferred, without
  // touching `stats` (any thread); see delta.cpp.
  void _index_deferred(const std::filesystem::path& file_path, pipeline_detail::DeferredOutcome& out);
  // Makes the next pass parse and store these files again (stored hash set
  // to REINDEX_SENTINEL_HASH, modification time cleared), and logs it with
  // `why` at `level`. Blocking; any thread; a failure is logged and answered
  // with false, not raised.
  bool _mark_for_reindex(const std::vector<int64_t>& file_ids, std::string_view why, int level = log::WARNING);

  // Fixed after construction.
  const bool refresh_report_enabled_;
  const double git_timeout_s_;
  const std::set<std::string> no_parser_languages_;
  const size_t max_file_bytes_;
  // Of SELECTABLE_LANGUAGES, those index.languages leaves out.
  const std::set<std::string, std::less<>> excluded_languages_;
  const std::shared_ptr<ReportRefresher> report_;
  std::optional<std::filesystem::path> real_root_;  // the root's real path, when it existed at construction

  // Event-loop thread only.
  bool report_after_pass_ = false;
  bool report_owed_ = false;
  ProgressCallback progress_callback_;
  int progress_callback_failures_ = 0;
  const int progress_callback_max_failures_ = 3;
  // Made by the first streaming pass and kept.
  std::optional<BatchSizeController> batch_controller_;
  SpanningWriteHooks spanning_write_hooks_;

  // Guarded by module_index_mutex_: the field is swapped whole, a stored map
  // is never modified, so a reader may keep using the map it obtained.
  std::mutex module_index_mutex_;
  std::shared_ptr<const ModuleIndex> module_index_cache_;
  std::optional<FilesFingerprint> module_index_fingerprint_;

  // Guarded by component_matchers_mutex_, swapped whole like the module index.
  std::mutex component_matchers_mutex_;
  std::shared_ptr<const ComponentMatchers> component_matchers_;

  // Writer thread only: the edge phase's snapshot (see snapshot.hpp),
  // how often this pass had to read it, and whether binding goes through the
  // per-file searches instead (the reference the snapshot is checked against).
  std::shared_ptr<indexer_snapshot::EdgeSnapshot> edge_snapshot_;
  std::shared_ptr<indexer_snapshot::AsideRead> edge_snapshot_aside_;
  // The bases the per-file binding of the edge phase's entries reads for the
  // types of their files (learnt by _learn_pass_bases for `pass_bases_of_`);
  // none outside the phase, where the stored bases are the hierarchy.
  std::shared_ptr<const indexer_snapshot::PassBases> pass_bases_;
  const PackedEdgeWork* pass_bases_of_ = nullptr;
  int edge_snapshot_reads_ = 0;
  // The running _create_edges_range's stop token (writer thread).
  std::stop_token edge_stop_;
  // An edge phase whose every entry was bound against one snapshot, with
  // nothing else written from the snapshot's read to the phase's end (writer
  // thread). Each of its files' pending rows is then what binding the file
  // against the index as it stands gives: a name that had no target had
  // none among the very candidates and imports that resolving the row again
  // would weigh, so resolving it again binds nothing. Kept for the pending
  // references that follow the phase, which leave those rows alone as long
  // as the database's mark says that nothing else was written since.
  struct SettledEdges {
    // Provided, not defaulted: a class nested in one that is still being
    // defined has no usable default constructor for clang otherwise.
    SettledEdges() {}
    const PackedEdgeWork* work = nullptr;  // the phase's entries
    Database::ChangeMark mark;             // after the phase's last write
    int reads = 0;                         // edge_snapshot_reads_ of the snapshot it bound against
    // The pending references held no row when the snapshot was taken: every
    // row is then one of the phase's files or made pending after it.
    bool pending_were_empty = false;
    std::vector<int64_t> files;  // the files the phase bound (sorted once the phase ends)
  };
  std::optional<SettledEdges> settling_edges_;  // the phase in hand, while it may still settle
  std::optional<SettledEdges> settled_edges_;   // the last phase that did
  // Guarded by kept_writes_mutex_ (the writer thread and the loop's single
  // file events both write): file id -> its writes that kept symbol rows.
  // Ids then live on from one version of a file to the next, so recorded
  // edge work tells its version by this count.
  mutable std::mutex kept_writes_mutex_;
  std::unordered_map<int64_t, uint64_t> kept_writes_;
  // Guarded by kept_writes_mutex_: see _note_moved_names.
  std::set<std::string> moved_names_;
  // Guarded by bound_modules_mutex_: the module-path index of the last
  // binding, and the index generation it belongs to (see _note_module_changes).
  std::mutex bound_modules_mutex_;
  std::shared_ptr<const ModuleIndex> bound_modules_;
  int64_t bound_modules_generation_ = -1;
  // The write group's stage, if any (writer thread).
  SymbolStage* symbol_stage_ = nullptr;
  bool reference_edges_ = false;
  // Off: a replaced file's rows are all deleted and written anew (the
  // reference the kept rows are checked against).
  bool keep_rows_on_rewrite_ = true;
  // The last streaming run's checkpointer, stopping on its own after the
  // checkpoint it had in hand; waited for when the next run retires its own
  // or with the indexer.
  std::shared_ptr<WalCheckpointer> retired_checkpointer_;

  // Guarded by refused_mutex_: relative path -> the status the file had when
  // it was refused.
  struct Refusal {
    double mtime = 0.0;
    int64_t size = 0;
    bool outside = false;  // refused for lying outside the repository boundary
  };
  mutable std::mutex refused_mutex_;
  mutable std::unordered_map<std::string, Refusal> refused_files_;

  // Guarded by outcomes_mutex_: relative path -> its latest failure (type,
  // message), or none once it was stored; emptied by _record_file_outcomes.
  mutable std::mutex outcomes_mutex_;
  mutable std::map<std::string, std::optional<std::pair<std::string, std::string>>> file_outcomes_;
  std::optional<std::string> write_failure_;  // guarded by outcomes_mutex_

  // Guarded by collisions_mutex_: loser relative path -> the names it lost
  // and their holders; relative paths whose rows were replaced or removed
  // since the losers were last checked.
  std::mutex collisions_mutex_;
  std::unordered_map<std::string, LostNames> lost_names_;
  std::unordered_set<std::string> released_paths_;
};

}  // namespace zn
