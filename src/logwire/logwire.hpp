// Log files of the system's processes: where they live, the size-rotating
// file handler with numbered backups, the once-per-process early file log
// ("service.log"), the retention clean-up of old log files, and the queued
// set-up in which logging calls only enqueue and one listener thread writes.
//
// The line format itself has its one home in kit/log (format_record):
// "%(asctime)s - %(name)s - %(levelname)s - %(message)s" with local dates
// "%Y-%m-%d %H:%M:%S".
//
// Lifecycle of a process's logging:
//   not set up --init_logging (first that completes)--> early file log; later
//     init_logging calls only make sure the directory exists.
//   any --setup_logging / setup_worker_logging--> queued: the root logger's
//     only handler enqueues; a listener thread writes the file (and standard
//     error when ZELTO_LOG_CONSOLE is "1"). Setting up again drains and stops
//     the previous listener first.
//   queued --shutdown_logging (also run at normal exit)--> listener drained
//     and stopped; the queue handler stays on the root logger.
//
// Thread-safety: any thread may log; each handler serialises its own writes
// and rotation under its own mutex, so lines never interleave within a
// process. init_logging is meant for the main thread at start-up;
// setup_logging, setup_worker_logging and shutdown_logging must not run at
// the same time as one another. Nothing locks across processes: several
// processes may append to one file and each rotates it from its own handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/files.hpp"
#include "kit/log.hpp"

namespace zn::logwire {

inline constexpr std::string_view LOG_FORMAT = "%(asctime)s - %(name)s - %(levelname)s - %(message)s";
inline constexpr std::string_view DATE_FORMAT = "%Y-%m-%d %H:%M:%S";
// Rotation of the early file log, whatever the configuration says.
inline constexpr int64_t DEFAULT_LOG_MAX_BYTES = 10485760;
inline constexpr int DEFAULT_LOG_BACKUP_COUNT = 3;
// Queue capacity when the settings give none.
inline constexpr int64_t DEFAULT_QUEUE_SIZE = 10000;
inline constexpr double OVERFLOW_WARNING_INTERVAL_S = 60.0;

// "logs" in "zelto-norvak" below $XDG_STATE_HOME (when set, not empty and
// absolute: a relative value is ignored, as the XDG rules say) or below
// ~/.local/state. Never relative: std::runtime_error when the home directory
// is unknown or relative. Read afresh on every call; creates nothing.
std::filesystem::path get_log_dir();

// Sets up the process's file log once: the file `log_name` in the log
// directory, rotated at 10485760 bytes with 3 backups, the root logger's
// threshold set to `level`. Every call creates the log directory if missing
// and returns the path of `log_name` in it; calls after the first completed
// one set nothing up. File-system errors reach the caller, and then nothing
// is set up, so a later call tries again.
std::filesystem::path init_logging(std::string_view log_name = "service.log", int level = log::INFO);

// The file of the most recent set-up; absent before any and after
// shutdown_logging.
std::optional<std::filesystem::path> get_current_log_path();

// The process-wide logger of that name.
log::Logger& get_logger(std::string_view name);

// Deletes every regular file named "*.log" or "*.log.*" anywhere under
// `log_dir` (the log directory when absent) whose last modification is more
// than `retention_days` days old, and returns how many it deleted. Links to
// directories are not followed; a link counts as what it points to and the
// link itself is removed. Files that cannot be examined or deleted, and
// unreadable subdirectories, are skipped silently. A missing directory gives 0.
int cleanup_old_logs(std::optional<std::filesystem::path> log_dir = std::nullopt, int retention_days = 7);

// ---- handlers ----------------------------------------------------------------

using Formatter = std::function<std::string(const log::LogRecord&)>;

// A new formatter of the shared line format.
Formatter _build_formatter();

// Appends formatted records, each followed by "\n" and written whole, to one
// UTF-8 file opened for appending when the handler is built. Before each
// record: when the limit is above 0, the file is a non-empty regular file and
// its size plus the line's bytes reaches the limit, the file rotates (backup
// i becomes i+1 from the oldest down, the former last backup is gone, the
// file becomes backup 1, a new empty file is opened; with 0 backups the file
// is only reopened). A write or rotation error is reported on standard error
// and loses that record only.
class RotatingFileHandler : public log::Handler {
 public:
  // Opens the file; raises std::system_error when it cannot be opened.
  RotatingFileHandler(std::filesystem::path path, int64_t max_bytes, int backup_count, Formatter formatter);
  ~RotatingFileHandler() override;
  RotatingFileHandler(const RotatingFileHandler&) = delete;
  RotatingFileHandler& operator=(const RotatingFileHandler&) = delete;

  void emit(const log::LogRecord& record) override;
  void close();

  const std::filesystem::path& path() const { return path_; }
  int64_t max_bytes() const { return max_bytes_; }
  int backup_count() const { return backup_count_; }

 private:
  void open_locked();
  void rotate_locked();

  // Fixed after construction.
  const std::filesystem::path path_;
  const int64_t max_bytes_;
  const int backup_count_;
  const Formatter formatter_;
  // Guarded by mutex_.
  std::mutex mutex_;
  kit::Fd fd_;
};

// Writes formatted records, each followed by "\n", to standard error.
class StderrHandler : public log::Handler {
 public:
  explicit StderrHandler(Formatter formatter) : formatter_(std::move(formatter)) {}
  void emit(const log::LogRecord& record) override;

 private:
  const Formatter formatter_;  // fixed after construction
  std::mutex mutex_;           // serialises writes
};

// A rotating file handler on `log_path` with the shared formatter and the
// threshold `level`. The file is opened here, so an unusable path fails here.
std::shared_ptr<RotatingFileHandler> _make_rotating_handler(const std::filesystem::path& log_path, int64_t max_bytes,
                                                            int backup_count, int level);

// ---- queued set-up -------------------------------------------------------------

// The four settings the queued set-up reads from the configuration's `service`
// section. A caller holding a Config passes
//   {cfg.service.log_level, cfg.service.log_max_size_mb,
//    cfg.service.log_backup_count, cfg.service.log_queue_size};
// log_queue_size absent means DEFAULT_QUEUE_SIZE.
struct ServiceLogSettings {
  std::string log_level = "INFO";
  double log_max_size_mb = 10.0;
  int64_t log_backup_count = 5;
  std::optional<int64_t> log_queue_size = DEFAULT_QUEUE_SIZE;
};

// The root logger's handler in the queued set-up: renders each record in the
// calling thread (message, then the error text after a newline) and puts it
// on the bounded queue without waiting. When the queue is full the record is
// dropped and counted, and "WARNING: Log queue full, dropped N messages. This
// may indicate a logging bottleneck." goes straight to standard error at most
// once per 60 s (wall clock), N being the drops since the last warning.
class BoundedQueueHandler : public log::Handler {
 public:
  struct Queue;
  explicit BoundedQueueHandler(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  void emit(const log::LogRecord& record) override;
  void enqueue(log::LogRecord record);

 private:
  const std::shared_ptr<Queue> queue_;  // fixed after construction
};

// Routes the process's logging through a bounded queue to a rotating file
// `log_name` in `log_dir` (the log directory when absent), created with its
// parents. Level: the upper-cased log_level if it is one of DEBUG, INFO,
// WARNING, ERROR, CRITICAL, else INFO. Rotation: log_max_size_mb * 1048576
// bytes, truncated; log_backup_count backups. The root logger's handlers are
// replaced by the queue handler. Logs "Logging initialized: <path>
// (level=<log_level as given>)" at INFO on the root logger and returns it.
// File-system errors reach the caller before anything but the current log
// path has changed.
log::Logger& setup_logging(const ServiceLogSettings& service,
                           std::optional<std::filesystem::path> log_dir = std::nullopt,
                           std::string_view log_name = "service.log");
// setup_logging into "<log_dir>/<repo_id>/worker.log". `repo_id` must be one
// plain directory name (no "/", not "." or ".."): std::invalid_argument otherwise.
log::Logger& setup_worker_logging(const ServiceLogSettings& service, const std::filesystem::path& log_dir,
                                  std::string_view repo_id);
// Writes everything queued, stops the listener and clears the current log path.
void shutdown_logging();
void _shutdown_logging();

}  // namespace zn::logwire
