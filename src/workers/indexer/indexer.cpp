// The indexer object: construction, tunables, the progress listener, the
// statistics record, the error log, the batch totals and the path rules.
#include "workers/indexer/indexer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "engines/languages.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/digest.hpp"
#include "kit/files.hpp"
#include "kit/indexfolder.hpp"
#include "kit/log.hpp"
#include "kit/paths.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "models/datetime.hpp"
#include "runtime/pool.hpp"
#include "storage/repository/repository.hpp"
#include "workers/indexer/detail.hpp"

namespace zn {

namespace indexer_detail {

// Holds the indexer's common ground: tunables read from the environment, progress figures, the
// JSON error log, path checks, and the memory of refused and failed files. An error given to the
// ErrorLogger is written as one line and then passed to an observer, through which the indexer
// notes the file as failed. These notes, and those of files indexed well, gather under a mutex
// until _record_file_outcomes moves them into the index_errors table. Paths are first compared as
// text by _relative_path, and _inside_repository then checks the real directory on disk.
log::Logger& logger() {
  static log::Logger& instance = log::get_logger("zelto_norvak.workers.indexer");
  return instance;
}

double mtime_seconds(const struct stat& st) {
  // Seconds plus the nanoseconds as a fraction, the one form in which the
  // index stores and compares modification times.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

std::string local_now_iso() { return DateTime::now_local().isoformat(); }

// Works on the text, so a path that ends in a slash gives an empty string.
std::string last_component(const std::filesystem::path& path) {
  std::string text = path.string();
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

}  // namespace indexer_detail

using indexer_detail::logger;

// ---- module constants ----------------------------------------------------------------

int64_t _compute_default_parse_workers(long reported_processors) {
  // Two threads per processor: 8 processors give 16. A count of zero or less is taken as 4 and
  // gives 8.
  return (reported_processors > 0 ? static_cast<int64_t>(reported_processors) : 4) * 2;
}

// The processors counted are those the process may use (its affinity mask
// and cgroup quota), not every processor of the machine: parser threads
// beyond twice those only wait for a core while holding memory.
const int64_t _DEFAULT_PARSE_WORKERS = _compute_default_parse_workers(static_cast<long>(rt::usable_cpus()));

// An unset, empty or unparsable variable gives the fallback as it is, without the bounds. A parsed
// number is raised to the lower bound and then cut to the upper one, so "0" with a lower bound of
// 1 becomes 1.
int64_t _read_tunable(const char* name, int64_t fallback, int64_t lower, std::optional<int64_t> upper) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  auto value = kit::parse_int(raw);
  if (!value) return fallback;
  int64_t v = std::max(*value, lower);
  if (upper) v = std::min(v, *upper);
  return v;
}

std::map<std::string, std::string> _build_extension_map() {
  std::map<std::string, std::string> map;
  for (const auto& entry : zn::LANGUAGE_EXTENSIONS) {
    // An extension listed under two languages goes to the later entry.
    for (std::string_view ext : entry.extensions) map[std::string(ext)] = std::string(entry.language);
  }
  // Set after the loop so that it replaces whatever the table gave for this extension.
  map[".tsx"] = "tsx";
  return map;
}

const std::map<std::string, std::string>& Indexer::LANGUAGE_EXTENSIONS() {
  static const std::map<std::string, std::string> map = _build_extension_map();
  return map;
}

// ---- statistics ----------------------------------------------------------------------

int IndexStats::progress() const {
  // Tested first because the ratio below divides by total_files.
  if (total_files == 0) return 0;
  double file_ratio = std::min(1.0, static_cast<double>(files_processed) / static_cast<double>(total_files));
  double file_part = file_ratio * _FILE_WEIGHT;
  if (!finalizing) {
    if (completed) return 100;
    // The cast drops the fraction. The cap keeps a run whose files are all processed, but which is
    // not marked completed, from showing 80 or more before finalization begins.
    return std::min(79, static_cast<int>(file_part * 100));
  }
  double phase_ratio = 0.0;
  if (finalize_total > 0) {
    phase_ratio = std::min(1.0, static_cast<double>(finalize_processed) / static_cast<double>(finalize_total));
  }
  // Stays zero in a phase with another name, so the figure then rests at the share of the files.
  double finalization_part = 0.0;
  if (finalize_phase == "edges") {
    finalization_part = phase_ratio * _EDGE_WEIGHT;
  } else if (finalize_phase == "pending_refs") {
    // Starts from the full weight of the edges, so the figure does not fall back when this phase
    // begins with a ratio of zero.
    finalization_part = _EDGE_WEIGHT + phase_ratio * _PENDING_WEIGHT;
  }
  // Finalization never shows 100: that needs finalizing to be false and completed to be true.
  return std::min(99, static_cast<int>((file_part + finalization_part) * 100));
}

std::string IndexStats::phase_description() const {
  if (!finalizing) return total_files == 0 ? "idle" : "indexing files";
  if (finalize_phase == "edges") return "creating edges";
  if (finalize_phase == "pending_refs") return "resolving references";
  return "finalizing";
}

std::optional<std::string> IndexStats::phase_progress_detail() const {
  if (finalizing && finalize_total > 0) return fmt::format("{}/{}", finalize_processed, finalize_total);
  return std::nullopt;
}

// Clears the counters of the current run only. The last_index_ fields stay, so get_last_index_info
// still describes the previous completed run while a new one is going on.
void IndexStats::reset() {
  total_files = files_processed = files_added = files_updated = files_deleted = 0;
  symbols_added = edges_added = errors = 0;
  finalizing = false;
  finalize_phase.clear();
  finalize_total = finalize_processed = 0;
  completed = false;
  phase_seconds.clear();
}

// Closes a run by copying its figures into the last_index_ fields, which reset() leaves alone.
// progress() reports 100 after this only if finalizing is already false and total_files is not
// zero.
void IndexStats::record_completion(const std::string& index_type, double duration_seconds, int64_t files_processed_,
                                   int64_t errors_) {
  last_index_type = index_type;
  last_index_completed_at = indexer_detail::local_now_iso();
  last_index_duration_seconds = kit::round_half_even(duration_seconds, 2);
  last_index_files_processed = files_processed_;
  last_index_errors = errors_;
  // The rate uses the unrounded duration: 1 file in 0.004 seconds is stored with a duration of 0.0
  // but a rate of 250.0.
  if (duration_seconds > 0.001 && files_processed_ > 0) {
    last_index_files_per_second = kit::round_half_even(static_cast<double>(files_processed_) / duration_seconds, 1);
  } else {
    // A zero or near-zero duration gives no meaningful rate.
    last_index_files_per_second.reset();
  }
  completed = true;
}

// Gives nothing until a first run has completed. After that every key is present, and a value that
// is not set, such as the rate of a run too short to measure, is written as null.
std::optional<kit::Json> IndexStats::get_last_index_info() const {
  if (!last_index_type) return std::nullopt;
  auto opt = [](const auto& value) -> kit::Json { return value ? kit::Json(*value) : kit::Json(nullptr); };
  kit::Json info = kit::Json::object();
  info["type"] = *last_index_type;
  info["completed_at"] = opt(last_index_completed_at);
  info["duration_seconds"] = opt(last_index_duration_seconds);
  info["files_processed"] = opt(last_index_files_processed);
  info["files_per_second"] = opt(last_index_files_per_second);
  info["errors"] = opt(last_index_errors);
  return info;
}

// ---- error log -----------------------------------------------------------------------

ErrorLogger::ErrorLogger(std::filesystem::path log_path, Observer observer)
    : log_path_(std::move(log_path)), observer_(std::move(observer)) {
  if (const std::optional<std::filesystem::path> root = kit::index_folder_root(log_path_)) {
    // The index folder is made beneath the root, never through a link.
    kit::open_dir_beneath(*root, kit::index_folder_rel(), true);
  } else if (log_path_.has_parent_path()) {
    // A log kept elsewhere gets its parent directories made here; a bare file name has none and
    // needs nothing.
    kit::make_dirs(log_path_.parent_path());
  }
}

// Builds the entry without its line end, which log_error adds. The "details" key appears only when
// there are details.
std::string ErrorLogger::format_entry(const std::string& timestamp, const std::string& file_path,
                                      const std::string& error_type, const std::string& message,
                                      const ErrorDetails& details) {
  kit::Json entry = kit::Json::object();
  entry["timestamp"] = timestamp;
  // Texts from the file system or the parser need not be UTF-8; the log
  // stays valid JSON by writing U+FFFD for bytes that are not.
  entry["file"] = kit::decode_utf8_replace(file_path);
  entry["type"] = kit::decode_utf8_replace(error_type);
  entry["message"] = kit::decode_utf8_replace(message);
  if (!details.empty()) {
    kit::Json extra = kit::Json::object();
    for (const auto& [key, value] : details) extra[kit::decode_utf8_replace(key)] = kit::decode_utf8_replace(value);
    entry["details"] = std::move(extra);
  }
  return kit::json_dumps(entry);
}

// A log that cannot be opened or written is reported through the logger as a system error and does
// not stop the caller, so indexing goes on without the line.
void ErrorLogger::log_error(const std::string& file_path, const std::string& error_type, const std::string& message,
                            const ErrorDetails& details) const {
  std::string line = format_entry(indexer_detail::local_now_iso(), file_path, error_type, message, details) + "\n";
  // Opened per entry and appended with one write, so lines of several threads
  // never interleave. No link is followed at the log's own name, nor, in the
  // index folder, on the way to it.
  std::string failure;
  try {
    kit::Fd file = kit::open_index_file(log_path_, O_WRONLY | O_APPEND | O_CREAT, 0644);
    int err = kit::write_all(file.get(), line);
    // Closes the file in either case, but keeps the error of the write if there was one, since the
    // first failure is the one worth reporting.
    if (const int close_err = file.close(); err == 0) err = close_err;
    // The OsError is built for its text only and is not thrown.
    if (err != 0) failure = OsError(err, log_path_.string()).what();
  } catch (const std::system_error& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // A refused folder stays refused: said once, not once per file.
    bool again = false;
    {
      std::lock_guard lock(said_mutex_);
      // Compares with the last failure only: the same text again goes to the debug level, while a
      // different one is a warning once more.
      again = failure == last_said_;
      last_said_ = failure;
    }
    logger().log(again ? log::DEBUG : log::WARNING, fmt::format("Failed to write to error log: {}", failure));
  }
  // Called whether or not the line reached the log, and with said_mutex_ released, so the observer
  // can take locks of its own.
  if (observer_) observer_(file_path, error_type, message);
}

// ---- batch totals --------------------------------------------------------------------

void BatchInsertResult::merge(InsertResult result, bool gather_names) {
  files_processed += result.files_processed;
  files_added += result.files_added;
  files_updated += result.files_updated;
  symbols_added += result.symbols_added;
  edges_added += result.edges_added;
  if (result.edge_info) {
    // The names must be copied before the edge info is moved away below.
    if (gather_names) {
      for (const auto& entry : result.edge_info->inserted_symbols) inserted_names.insert(entry.first);
    }
    edge_infos.push_back(std::move(*result.edge_info));
  }
  // A failure counts only with both a message and a path, since failed_files needs the pair.
  if (result.error && !result.error->empty() && result.file_path && !result.file_path->empty()) {
    files_failed += 1;
    failed_files.emplace_back(std::move(*result.file_path), std::move(*result.error));
  }
}

// ---- the indexer ---------------------------------------------------------------------

namespace {

std::set<std::string> no_parser_languages_of(const config::Config* config) {
  if (config == nullptr) return _DEFAULT_NO_PARSER_LANGUAGES;
  auto names = indexer_detail::config_no_parser_languages(*config);
  return std::set<std::string>(names.begin(), names.end());
}

size_t max_file_bytes_of(const config::Config* config) {
  if (config == nullptr) return MAX_INDEXED_FILE_BYTES;
  // The key's own range, should a file have slipped past it.
  const int64_t megabytes = std::clamp<int64_t>(indexer_detail::config_max_file_size_mb(*config), 1, 1024);
  // The bound of 1024 makes the largest product 1073741824 bytes, which a size_t holds.
  return static_cast<size_t>(megabytes) * 1024 * 1024;
}

std::set<std::string, std::less<>> excluded_languages_of(const config::Config* config) {
  if (config == nullptr) return {};
  const std::vector<std::string> names = indexer_detail::config_languages(*config);
  // These are views into the strings of names, which must therefore outlive the set.
  const std::set<std::string_view> listed(names.begin(), names.end());
  std::set<std::string, std::less<>> excluded;
  for (std::string_view language : SELECTABLE_LANGUAGES) {
    // The two languages stand for each other: listing only "typescript" keeps "tsx" as well, and
    // the other way round.
    const bool chosen = listed.count(language) != 0 || (language == "tsx" && listed.count("typescript") != 0) ||
                        (language == "typescript" && listed.count("tsx") != 0);
    if (!chosen) excluded.emplace(language);
  }
  return excluded;
}

double git_timeout_of(const config::Config* config) {
  return config != nullptr ? indexer_detail::config_git_timeout(*config) : 30.0;
}

}  // namespace

// Uses the same helpers as the Indexer constructor, so both read one config in the same way.
LanguageCoverage language_coverage(const std::filesystem::path& repo_root, const config::Config* config) {
  return {repo_root, git_timeout_of(config), excluded_languages_of(config)};
}

// The default log path is built from the member repo_root, because the parameter has already been
// moved from; the member must therefore be declared before error_logger. The observer holds this,
// so the indexer must stay at its address as long as the logger may call it.
Indexer::Indexer(Repository& repository_, std::filesystem::path repo_root_, IndexerOptions options)
    : repository(repository_),
      repo_root(std::move(repo_root_)),
      engine(),
      error_logger(
          options.error_log_path ? *options.error_log_path : repo_root / "memory" / "codebase-index" / "errors.jsonl",
          [this](const std::string& file, const std::string& type, const std::string& message) {
            // A warning of the parser is logged but does not mark the file as failed.
            if (type != "parse_warning") _note_file_failed(file, type, message);
          }),
      stats(),
      refresh_report_enabled_(options.refresh_report),
      git_timeout_s_(git_timeout_of(options.config)),
      no_parser_languages_(no_parser_languages_of(options.config)),
      max_file_bytes_(max_file_bytes_of(options.config)),
      excluded_languages_(excluded_languages_of(options.config)),
      report_(options.report ? std::move(options.report) : make_report_refresher()) {
  std::error_code ec;
  auto real = std::filesystem::canonical(repo_root, ec);
  // If the root cannot be resolved now, real_root_ stays unset and _inside_repository resolves it
  // at each call instead.
  if (!ec) real_root_ = real;
}

// Asks for absence from the excluded set, so a language that is not among SELECTABLE_LANGUAGES
// counts as indexed whatever the config lists.
bool Indexer::indexes_language(std::string_view language) const {
  return excluded_languages_.find(language) == excluded_languages_.end();
}

std::string Indexer::compute_hash(std::string_view content) { return kit::sha256_hex(content); }

// Reads the environment at each call, so a change of the variable takes effect without a new
// indexer.
int64_t Indexer::parse_workers() const {
  return _read_tunable(_PARSE_WORKERS_ENV, _DEFAULT_PARSE_WORKERS, 1, _MAX_PARSE_WORKERS);
}

int64_t Indexer::progress_interval() const {
  // The lower bound keeps the interval from being zero or negative; there is no upper one.
  return _read_tunable(_PROGRESS_INTERVAL_ENV, _DEFAULT_PROGRESS_INTERVAL, 1, std::nullopt);
}

int64_t Indexer::delta_streaming_threshold() const {
  return _read_tunable(_DELTA_STREAMING_THRESHOLD_ENV, _DEFAULT_DELTA_STREAMING_THRESHOLD, 1,
                       _MAX_DELTA_STREAMING_THRESHOLD);
}

// Starts the failure count afresh, so a new listener is called even if the previous one was
// disabled.
void Indexer::set_progress_callback(ProgressCallback callback) {
  progress_callback_ = std::move(callback);
  progress_callback_failures_ = 0;
}

// Awaits the listener with the current statistics and keeps its failures from ending the pass.
// Only failures in a row count, as one success sets the count back to zero. With a limit of 3, the
// first two are logged with their exception, the third logs that the listener is disabled, and
// later calls return at once.
rt::Awaitable<void> Indexer::_invoke_progress_callback() {
  if (!progress_callback_) co_return;
  if (progress_callback_failures_ >= progress_callback_max_failures_) co_return;
  // A copy: the listener may be replaced while it runs.
  ProgressCallback callback = progress_callback_;
  std::exception_ptr failure;
  try {
    auto call = callback(stats);
    co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    progress_callback_failures_ = 0;
    co_return;
  }
  // Cancellation is passed on and not counted as a failure of the listener; swallowed here, it
  // would let a cancelled task run on.
  if (rt::is_cancellation(failure)) std::rethrow_exception(failure);
  progress_callback_failures_ += 1;
  if (progress_callback_failures_ >= progress_callback_max_failures_) {
    logger().warning(fmt::format("Progress callback disabled after {} failures", progress_callback_failures_));
    co_return;
  }
  // Thrown again so that it is the current exception while the logger writes the entry.
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    logger().exception(
        fmt::format("Progress callback failed ({}/{})", progress_callback_failures_, progress_callback_max_failures_),
        log::WARNING);
  }
}

// A path outside the repository never needs indexing. For a file the index does not know, the
// check gets a null record.
bool Indexer::needs_reindex(const std::filesystem::path& file_path) {
  auto relative = _relative_path(file_path);
  if (!relative) return false;
  auto stored = repository.get_file_by_listed_path(*relative);
  return _needs_reindex_given(file_path, *relative, stored ? &*stored : nullptr);
}

// ---- paths ---------------------------------------------------------------------------

std::optional<std::string> Indexer::_relative_path(const std::filesystem::path& file_path) const {
  std::string root = kit::normpath(repo_root.string());
  std::string path = kit::normpath(file_path.string());
  if (root == ".") {
    // A relative root of "." holds every relative path that does not climb.
    if (path.empty() || path.front() == '/' || path == "." || path == ".." || path.starts_with("../")) {
      return std::nullopt;
    }
    return path;
  }
  // Handled apart because this root already ends in the separator the general test looks for after
  // it: "/etc/a" gives "etc/a".
  if (root == "/") {
    if (path.size() < 2 || path.front() != '/') return std::nullopt;
    return path.substr(1);
  }
  // With the root "/r/app", "/r/app/src/a.py" gives "src/a.py", while "/r/application/a.py" fails
  // on the character after the prefix. The size test comes first so that this character exists.
  if (path.size() <= root.size() + 1 || !path.starts_with(root) || path[root.size()] != '/') return std::nullopt;
  return path.substr(root.size() + 1);
}

// Has three results: the folded path with its relative form, nothing for a path outside or behind
// a link, and an OsError when a directory cannot be resolved. Callers must tell the last two
// apart. Only the directories are resolved, not the last component itself.
std::optional<std::pair<std::filesystem::path, std::string>> Indexer::_inside_repository(
    const std::filesystem::path& file_path) const {
  auto relative = _relative_path(file_path);
  if (!relative) return std::nullopt;
  std::filesystem::path folded = std::filesystem::path(kit::normpath(repo_root.string())) / *relative;

  std::filesystem::path real_root;
  if (real_root_) {
    real_root = *real_root_;
  } else {
    char buf[PATH_MAX];
    if (::realpath(repo_root.c_str(), buf) == nullptr) throw OsError(errno, repo_root.string());
    real_root = buf;
  }
  // The directory that holds the file must be exactly that directory of the
  // repository: a symbolic link on the way (in or out of the repository)
  // makes the real directory differ.
  size_t slash = relative->rfind('/');
  // For "src/a.py" the real parent must be "src" under the real root; if "src" links to "lib",
  // realpath gives "lib" and the file is refused. A link above the root does no harm, since both
  // sides start from the resolved root.
  std::filesystem::path expected = slash == std::string::npos ? real_root : real_root / relative->substr(0, slash);
  std::filesystem::path parent = folded.parent_path();
  char buf[PATH_MAX];
  if (::realpath(parent.c_str(), buf) == nullptr) throw OsError(errno, parent.string());
  if (std::filesystem::path(buf) != expected) return std::nullopt;
  return std::make_pair(std::move(folded), std::move(*relative));
}

// ---- refused files -----------------------------------------------------------------

void Indexer::_remember_refused(const std::filesystem::path& path, const std::string& relative_path,
                                bool outside) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  std::lock_guard lock(refused_mutex_);
  refused_files_[relative_path] = Refusal{indexer_detail::mtime_seconds(st), static_cast<int64_t>(st.st_size), outside};
}

bool Indexer::_refusal_stands(const std::filesystem::path& path, const std::string& relative_path, double mtime,
                              int64_t size) const {
  bool outside = false;
  {
    // The lock covers only the lookup, so other threads do not wait while the boundary check goes
    // to the disk.
    std::lock_guard lock(refused_mutex_);
    auto it = refused_files_.find(relative_path);
    // Exact comparison of the times works as long as the caller's value also comes from
    // mtime_seconds. Any change of time or size ends the refusal.
    if (it == refused_files_.end() || it->second.mtime != mtime || it->second.size != size) return false;
    outside = it->second.outside;
  }
  if (!outside) return true;
  // The file is as it was, but the way to it may have changed (a linked
  // directory turned back into a real one): ask the boundary again.
  try {
    return !_inside_repository(path);
  } catch (const std::system_error&) {
    // When the way to the file cannot be resolved, there is no ground to lift the refusal.
    return true;
  }
}

// Returns true only if the index held the file and its rows were deleted.
bool Indexer::_drop_refused_rows(const std::string& relative_path) {
  auto stored = repository.get_file_by_listed_path(relative_path);
  if (!stored || !stored->id()) return false;
  logger().info(fmt::format("Removing {} from the index: the file is refused", relative_path));
  _delete_file_sync(*stored->id());
  return true;
}

// ---- files that failed to index -----------------------------------------------------

void Indexer::_note_file_failed(const std::string& path, std::string_view error_type,
                                const std::string& message) const {
  // The streamed passes log a type with its reason ("read_error: ..."): the
  // record keeps the kind alone.
  const std::string kind(error_type.substr(0, error_type.find(':')));
  std::string relative = path;
  // Failures may come with absolute paths, while _note_file_indexed uses relative ones; both must
  // share one key for the later outcome to replace the earlier. A path outside the repository
  // keeps its own text.
  if (std::filesystem::path(path).is_absolute()) relative = _relative_path(path).value_or(path);
  std::lock_guard lock(outcomes_mutex_);
  file_outcomes_[relative] = std::pair{kind, message};
}

void Indexer::_note_file_indexed(const std::string& relative_path) const {
  std::lock_guard lock(outcomes_mutex_);
  // An empty outcome means success. It has to be noted, since it is what makes
  // _record_file_outcomes delete the rows of an earlier failure.
  file_outcomes_[relative_path] = std::nullopt;
}

// Counts the failures noted since the last recording; the entries of files indexed well are passed
// over.
int64_t Indexer::unrecorded_failures() const {
  std::lock_guard lock(outcomes_mutex_);
  return std::count_if(file_outcomes_.begin(), file_outcomes_.end(),
                       [](const auto& o) { return o.second.has_value(); });
}

// Hands the failure out once: the exchange leaves the field empty for the next caller.
std::optional<std::string> Indexer::take_write_failure() {
  std::lock_guard lock(outcomes_mutex_);
  return std::exchange(write_failure_, std::nullopt);
}

// Keeps only database errors that is_storage_failure accepts, and a later one replaces one not yet
// taken.
void Indexer::_note_write_failure(const std::exception& failure) {
  const auto* refused = dynamic_cast<const DatabaseError*>(&failure);
  if (refused == nullptr || !is_storage_failure(*refused)) return;
  std::lock_guard lock(outcomes_mutex_);
  write_failure_ = failure.what();
}

// Brings index_errors in line with the noted outcomes. A path with a new outcome loses its old
// rows and gets a new one only if it failed; a path without one keeps its rows unless the file is
// gone. A null discovered means there is no full list of files, so only the disk tells what is
// gone.
void Indexer::_record_file_outcomes(const std::unordered_set<std::string>* discovered) {
  std::map<std::string, std::optional<std::pair<std::string, std::string>>> outcomes;
  {
    std::lock_guard lock(outcomes_mutex_);
    // Takes the whole map at once, so the database work runs without the lock and outcomes noted
    // meanwhile gather in an empty map.
    outcomes.swap(file_outcomes_);
  }
  const bool failures = std::any_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.second; });
  try {
    Database& db = repository.db();
    std::vector<std::string> obsolete;
    for (const ResultRow& row : db.fetchall("SELECT DISTINCT file_path FROM index_errors")) {
      std::string path = as_text(row[0]);
      auto outcome = outcomes.find(path);
      std::error_code ec;
      const bool gone = (discovered != nullptr && discovered->count(path) == 0) ||
                        !std::filesystem::exists(std::filesystem::symlink_status(repo_root / path, ec));
      if (outcome != outcomes.end() || gone) obsolete.push_back(std::move(path));
    }
    // A run without failures and without old rows to remove opens no transaction.
    if (obsolete.empty() && !failures) return;
    Transaction tx = db.transaction();
    // Deleting comes before inserting: a file that fails again ends with one row, its newest
    // error, and not with both.
    for (const std::string& path : obsolete) tx.execute("DELETE FROM index_errors WHERE file_path = ?", {path});
    // Read without moving, because the handler below still needs the outcomes if a statement or
    // the commit throws.
    for (const auto& [path, failure] : outcomes) {
      if (!failure) continue;
      tx.execute("INSERT INTO index_errors (file_path, error_type, message) VALUES (?, ?, ?)",
                 {path, failure->first, failure->second});
    }
    tx.commit();
  } catch (const std::exception& e) {
    logger().warning(fmt::format("Could not record the files that failed to index: {}", e.what()));
    // Kept for the next call, behind what was noted since.
    std::lock_guard lock(outcomes_mutex_);
    // try_emplace leaves an existing entry alone, so a newer outcome for the same path is not
    // replaced by the older one.
    for (auto& [path, outcome] : outcomes) file_outcomes_.try_emplace(path, std::move(outcome));
  }
}

}  // namespace zn
