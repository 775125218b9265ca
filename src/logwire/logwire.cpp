#include "logwire/logwire.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "kit/datetime.hpp"
#include "kit/files.hpp"
#include "kit/indexfolder.hpp"
#include "kit/paths.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "security/scanner.hpp"

namespace zn::logwire {

namespace fs = std::filesystem;

namespace {

// Reports a handler failure the way logging failures are reported: on
// standard error, never to the code that logged.
void report_handler_error(const char* what) noexcept {
  std::fprintf(stderr, "--- Logging error ---\n%s\n", what);
  std::fflush(stderr);
}

bool exists_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

fs::path backup_name(const fs::path& base, int i) { return fs::path(base.native() + "." + std::to_string(i)); }

// ---- queued set-up state -------------------------------------------------------

class Listener {
 public:
  Listener(std::shared_ptr<BoundedQueueHandler::Queue> queue, std::vector<std::shared_ptr<log::Handler>> handlers)
      : queue_(std::move(queue)), handlers_(std::move(handlers)) {}
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  // Places the stop marker and waits until every record queued before it is
  // written.
  void stop();

 private:
  void run();

  // Fixed after construction.
  const std::shared_ptr<BoundedQueueHandler::Queue> queue_;
  const std::vector<std::shared_ptr<log::Handler>> handlers_;
  std::thread thread_;
};

// Process-wide module state. Never freed: the exit hook runs after static
// destructors may have begun.
struct State {
  std::mutex mutex;  // guards every member below
  bool init_logging_done = false;
  std::optional<fs::path> current_log_path;
  Listener* queue_listener = nullptr;
  std::shared_ptr<BoundedQueueHandler::Queue> log_queue;
  bool atexit_registered = false;
  // Overflow accounting of the queue handler.
  double last_overflow_warning_time = 0.0;
  int64_t overflow_drop_count = 0;
};

State& state() {
  static State* s = new State();
  return *s;
}

int level_of(std::string_view configured) {
  std::string up = kit::to_upper(configured);
  if (up == "DEBUG") return log::DEBUG;
  if (up == "INFO") return log::INFO;
  if (up == "WARNING") return log::WARNING;
  if (up == "ERROR") return log::ERROR;
  if (up == "CRITICAL") return log::CRITICAL;
  return log::INFO;
}

void exit_hook() noexcept {
  try {
    _shutdown_logging();
  } catch (const std::exception& e) {
    report_handler_error(e.what());
  }
}

}  // namespace

// The record queue: many producers, one consumer, a capacity in records (0 or
// less: no bound). The stop marker does not count against the capacity, so
// stopping never fails on a full queue.
struct BoundedQueueHandler::Queue {
  explicit Queue(int64_t capacity) : capacity(capacity) {}

  bool try_put(log::LogRecord record) {
    {
      std::lock_guard lock(mutex);
      if (capacity > 0 && records >= capacity) return false;
      items.emplace_back(std::move(record));
      ++records;
    }
    cv.notify_one();
    return true;
  }

  void put_stop() {
    {
      std::lock_guard lock(mutex);
      items.emplace_back(std::nullopt);
    }
    cv.notify_one();
  }

  // The next item, waiting for one; absent for the stop marker.
  std::optional<log::LogRecord> get() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return !items.empty(); });
    std::optional<log::LogRecord> item = std::move(items.front());
    items.pop_front();
    if (item) --records;
    return item;
  }

  const int64_t capacity;  // fixed after construction
  std::mutex mutex;        // guards items and records
  std::condition_variable cv;
  std::deque<std::optional<log::LogRecord>> items;
  int64_t records = 0;
};

void Listener::run() {
  for (;;) {
    std::optional<log::LogRecord> item = queue_->get();
    if (!item) return;
    for (const auto& h : handlers_) {
      if (item->level < h->level()) continue;
      try {
        h->emit(*item);
      } catch (const std::exception& e) {
        report_handler_error(e.what());
      }
    }
  }
}

void Listener::stop() {
  queue_->put_stop();
  if (thread_.joinable()) thread_.join();
}

// ---- directory, early file log, retention ----------------------------------------

fs::path get_log_dir() {
  // A relative XDG_STATE_HOME is invalid and ignored, as the XDG rules say:
  // logs would otherwise land in whatever directory a process started in.
  const char* xdg = std::getenv("XDG_STATE_HOME");
  fs::path base;
  if (xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const fs::path home = kit::home_directory();
    if (!home.is_absolute()) {
      throw std::runtime_error("Could not determine the log directory: the home directory " +
                               kit::repr_str(home.string()) + " is not absolute.");
    }
    base = home / ".local" / "state";
  }
  return base / "zelto-norvak" / "logs";
}

namespace {

// The log folder and, for the default one, the program's state folder it
// lies in: the user's alone (0700), as the socket is, whatever the umask;
// the logs name every repository and quote what went wrong.
void make_log_dir(const fs::path& dir, bool default_dir) {
  if (default_dir) kit::make_private_dir(dir.parent_path());
  kit::make_private_dir(dir);
}

// A log file opened as the index files are opened: never through a link,
// never waiting on a FIFO, and only a regular file with one name (a second
// name would show the log where its owner put it); created 0600, and an
// older one of the user's with wider bits narrowed to 0600.
kit::Fd open_log_file(const fs::path& path) {
  constexpr std::string_view kKind = "log file";
  constexpr std::string_view kRemade = "logging makes a new one";
  kit::Fd file(
      kit::open_retry(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat st;
  if (!file) {
    const int err = errno;
    if (::lstat(path.c_str(), &st) == 0) {
      if (std::optional<std::string> refusal = kit::own_file_refusal_of(kKind, kRemade, path, st)) {
        throw kit::OwnFileError(*refusal);
      }
    }
    throw OsError(err, path.string());
  }
  if (::fstat(file.get(), &st) != 0) throw OsError(errno, path.string());
  if (std::optional<std::string> refusal = kit::own_file_refusal_of(kKind, kRemade, path, st)) {
    throw kit::OwnFileError(*refusal);
  }
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::fchmod(file.get(), st.st_mode & 0600) != 0) {
    throw OsError(errno, path.string());
  }
  return file;
}

}  // namespace

fs::path init_logging(std::string_view log_name, int level) {
  fs::path dir = get_log_dir();
  fs::path log_path = dir / log_name;
  make_log_dir(dir, true);
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.init_logging_done) return log_path;
    auto handler = _make_rotating_handler(log_path, DEFAULT_LOG_MAX_BYTES, DEFAULT_LOG_BACKUP_COUNT, level);
    log::root_logger().set_level(level);
    log::root_logger().add_handler(handler);
    s.current_log_path = log_path;
    s.init_logging_done = true;
  }
  get_logger("zelto_norvak.logwire").info(fmt::format("Logging initialized to {}", log_path.string()));
  return log_path;
}

std::optional<fs::path> get_current_log_path() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.current_log_path;
}

log::Logger& get_logger(std::string_view name) { return log::get_logger(name); }

int cleanup_old_logs(std::optional<fs::path> log_dir, int retention_days) {
  const fs::path dir = log_dir ? *log_dir : get_log_dir();
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  const double now = kit::unix_now();
  const double max_age = static_cast<double>(retention_days) * 24 * 60 * 60;
  int deleted = 0;
  // One walk per pattern, in this order; a file matching both is gone by the
  // second walk, so it is counted once.
  for (std::string_view pattern : {"*.log", "*.log.*"}) {
    std::vector<fs::path> pending{dir};
    while (!pending.empty()) {
      fs::path current = std::move(pending.back());
      pending.pop_back();
      std::error_code walk_ec;
      fs::directory_iterator it(current, walk_ec);
      if (walk_ec) continue;  // unreadable subdirectory: skipped silently
      for (; it != fs::directory_iterator(); it.increment(walk_ec)) {
        if (walk_ec) break;
        const fs::path& p = it->path();
        struct stat lst;
        if (::lstat(p.c_str(), &lst) != 0) continue;
        // Links to directories are not followed.
        if (S_ISDIR(lst.st_mode)) pending.push_back(p);
        if (!kit::fnmatchcase(p.filename().native(), pattern)) continue;
        struct stat st;  // a link counts as what it points to
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        if (now - mtime > max_age && ::unlink(p.c_str()) == 0) ++deleted;
      }
    }
  }
  return deleted;
}

// ---- handlers ------------------------------------------------------------------

Formatter _build_formatter() {
  // What is logged passes the redaction that what is handed out passes: a
  // log quotes settings, paths and error texts of repositories.
  return [](const log::LogRecord& record) { return redact_secrets(log::format_record(record)); };
}

RotatingFileHandler::RotatingFileHandler(fs::path path, int64_t max_bytes, int backup_count, Formatter formatter)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count), formatter_(std::move(formatter)) {
  std::lock_guard lock(mutex_);
  open_locked();
}

RotatingFileHandler::~RotatingFileHandler() { close(); }

void RotatingFileHandler::open_locked() { fd_ = open_log_file(path_); }

void RotatingFileHandler::close() {
  std::lock_guard lock(mutex_);
  fd_.reset();
}

void RotatingFileHandler::rotate_locked() {
  fd_.reset();
  if (backup_count_ > 0) {
    for (int i = backup_count_ - 1; i >= 1; --i) {
      fs::path src = backup_name(path_, i);
      fs::path dst = backup_name(path_, i + 1);
      if (exists_nofollow(src)) {
        if (exists_nofollow(dst)) ::unlink(dst.c_str());
        if (::rename(src.c_str(), dst.c_str()) != 0) throw OsError(errno, src.string());
      }
    }
    fs::path first = backup_name(path_, 1);
    if (exists_nofollow(first)) ::unlink(first.c_str());
    if (exists_nofollow(path_) && ::rename(path_.c_str(), first.c_str()) != 0) throw OsError(errno, path_.string());
  }
  open_locked();
}

void RotatingFileHandler::emit(const log::LogRecord& record) {
  try {
    std::string line = formatter_(record);
    line += '\n';
    std::lock_guard lock(mutex_);
    if (!fd_) open_locked();  // a failed rotation left the file closed
    if (max_bytes_ > 0) {
      struct stat st;
      // The size on disk, not a position of our own: other processes may
      // append to the same file.
      if (::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
          st.st_size + static_cast<int64_t>(line.size()) >= max_bytes_) {
        rotate_locked();
      }
    }
    if (int err = kit::write_all(fd_.get(), line)) throw OsError(err, path_.string());
  } catch (const std::exception& e) {
    report_handler_error(e.what());
  }
}

void StderrHandler::emit(const log::LogRecord& record) {
  try {
    std::string line = formatter_(record);
    line += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (const std::exception& e) {
    report_handler_error(e.what());
  }
}

std::shared_ptr<RotatingFileHandler> _make_rotating_handler(const fs::path& log_path, int64_t max_bytes,
                                                            int backup_count, int level) {
  auto handler = std::make_shared<RotatingFileHandler>(log_path, max_bytes, backup_count, _build_formatter());
  handler->set_level(level);
  return handler;
}

// ---- queued set-up -------------------------------------------------------------

void BoundedQueueHandler::emit(const log::LogRecord& record) {
  // The copy carries its rendered text only, so the listener needs nothing of
  // the caller's, and the line keeps the time of the logging call.
  log::LogRecord copy = record;
  if (!copy.exc_text.empty()) {
    copy.message += "\n";
    copy.message += copy.exc_text;
    copy.exc_text.clear();
  }
  try {
    enqueue(std::move(copy));
  } catch (const std::exception& e) {
    report_handler_error(e.what());
  }
}

void BoundedQueueHandler::enqueue(log::LogRecord record) {
  if (queue_->try_put(std::move(record))) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.overflow_drop_count += 1;
  const double t = kit::unix_now();
  if (t - s.last_overflow_warning_time >= OVERFLOW_WARNING_INTERVAL_S) {
    s.last_overflow_warning_time = t;
    std::fprintf(stderr, "WARNING: Log queue full, dropped %lld messages. This may indicate a logging bottleneck.\n",
                 static_cast<long long>(s.overflow_drop_count));
    std::fflush(stderr);
    s.overflow_drop_count = 0;
  }
}

log::Logger& setup_logging(const ServiceLogSettings& service, std::optional<fs::path> log_dir,
                           std::string_view log_name) {
  const fs::path dir = log_dir ? *log_dir : get_log_dir();
  make_log_dir(dir, !log_dir);
  const int level = level_of(service.log_level);
  const double bytes = service.log_max_size_mb * 1024 * 1024;
  if (!std::isfinite(bytes)) throw std::invalid_argument("log_max_size_mb must be a finite number");
  const auto max_bytes = static_cast<int64_t>(std::trunc(bytes));
  const int backups = static_cast<int>(service.log_backup_count);
  const fs::path log_path = dir / log_name;
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.current_log_path = log_path;
  }
  auto file_handler = _make_rotating_handler(log_path, max_bytes, backups, level);

  Listener* previous;
  {
    std::lock_guard lock(s.mutex);
    previous = s.queue_listener;
    s.queue_listener = nullptr;
  }
  if (previous != nullptr) {
    previous->stop();
    delete previous;
  }

  auto queue = std::make_shared<BoundedQueueHandler::Queue>(service.log_queue_size.value_or(DEFAULT_QUEUE_SIZE));
  auto queue_handler = std::make_shared<BoundedQueueHandler>(queue);
  queue_handler->set_level(level);
  std::vector<std::shared_ptr<log::Handler>> handlers{file_handler};
  const char* console = std::getenv("ZELTO_LOG_CONSOLE");
  if (console != nullptr && std::string_view(console) == "1") {
    auto err = std::make_shared<StderrHandler>(_build_formatter());
    err->set_level(level);
    handlers.push_back(err);
  }
  auto* listener = new Listener(queue, std::move(handlers));
  listener->start();
  bool register_exit_hook = false;
  {
    std::lock_guard lock(s.mutex);
    s.log_queue = queue;
    s.queue_listener = listener;
    register_exit_hook = !s.atexit_registered;
    s.atexit_registered = true;
  }
  if (register_exit_hook) std::atexit([] { exit_hook(); });

  log::Logger& root = log::root_logger();
  root.set_level(level);
  root.clear_handlers();
  root.add_handler(queue_handler);
  root.info(fmt::format("Logging initialized: {} (level={})", log_path.string(), service.log_level));
  return root;
}

log::Logger& setup_worker_logging(const ServiceLogSettings& service, const fs::path& log_dir,
                                  std::string_view repo_id) {
  // The identifier names one directory; it must not climb out of log_dir.
  if (repo_id.empty() || repo_id == "." || repo_id == ".." || repo_id.find('/') != std::string_view::npos ||
      repo_id.find('\0') != std::string_view::npos)
    throw std::invalid_argument("repo_id must be a single directory name: " + std::string(repo_id));
  const fs::path worker_dir = log_dir / repo_id;
  make_log_dir(log_dir, false);
  make_log_dir(worker_dir, false);
  return setup_logging(service, worker_dir, "worker.log");
}

void _shutdown_logging() {
  State& s = state();
  Listener* listener;
  {
    std::lock_guard lock(s.mutex);
    s.last_overflow_warning_time = 0.0;
    s.overflow_drop_count = 0;
    listener = s.queue_listener;
    s.queue_listener = nullptr;
  }
  if (listener != nullptr) {
    listener->stop();
    delete listener;
  }
  std::lock_guard lock(s.mutex);
  s.log_queue.reset();
  s.current_log_path.reset();
}

void shutdown_logging() { _shutdown_logging(); }

}  // namespace zn::logwire
