// Named, hierarchical loggers in the model the system's log files follow:
// one logger per module ("zelto_norvak.engines.languages"), levels DEBUG(10)
// INFO(20) WARNING(30) ERROR(40) CRITICAL(50), records propagated to the
// ancestors' handlers up to the root logger (""), handlers with their own
// level. Lines render as "%(asctime)s - %(name)s - %(levelname)s - %(message)s".
//
// Thread-safety: loggers are created once and never freed; level checks are
// lock-free; handler lists are guarded by one registry mutex and handlers are
// called outside it, so a handler may be slow but must be thread-safe itself.
// File handlers with rotation live in logwire.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zn::log {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", else "Level N".
std::string level_name(int level);
// Parses a level name (case-insensitive); -1 when unknown.
int level_from_name(std::string_view name);

struct LogRecord {
  std::string name;
  int level = INFO;
  std::string message;
  double created = 0;    // unix seconds
  std::string exc_text;  // rendered error and trace, empty when none
};

class Handler {
 public:
  virtual ~Handler() = default;
  void set_level(int level) { level_.store(level); }
  int level() const { return level_.load(); }
  virtual void emit(const LogRecord& record) = 0;
  virtual void flush() {}

 private:
  std::atomic<int> level_{NOTSET};
};

// Renders "%(asctime)s - %(name)s - %(levelname)s - %(message)s" with local
// time "YYYY-MM-DD HH:MM:SS" (or, when default_date_form, "YYYY-MM-DD
// HH:MM:SS,mmm"); an exc_text follows on the next line(s).
std::string format_record(const LogRecord& record, bool default_date_form = false);

class Logger {
 public:
  const std::string& name() const { return name_; }
  void set_level(int level);
  int level() const { return level_.load(); }
  // The level in force: this logger's, else the nearest ancestor's set level.
  int effective_level() const;
  bool enabled_for(int level) const { return level >= effective_level(); }

  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);
  void clear_handlers();
  std::vector<std::shared_ptr<Handler>> handlers() const;
  void set_propagate(bool propagate) { propagate_.store(propagate); }

  void log(int level, std::string message, std::string exc_text = {});
  void debug(std::string message) { log(DEBUG, std::move(message)); }
  void info(std::string message) { log(INFO, std::move(message)); }
  void warning(std::string message) { log(WARNING, std::move(message)); }
  void error(std::string message) { log(ERROR, std::move(message)); }
  void critical(std::string message) { log(CRITICAL, std::move(message)); }
  // Logs at ERROR (or the given level) with the current exception's text attached.
  void exception(std::string message, int level = ERROR);

  Logger(std::string name, Logger* parent);

 private:
  std::string name_;
  Logger* parent_;
  std::atomic<int> level_{NOTSET};
  std::atomic<bool> propagate_{true};
  mutable std::mutex mutex_;  // guards handlers_
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of that dotted name, created on first use; "" is the root, whose
// level starts at WARNING.
Logger& get_logger(std::string_view name);
Logger& root_logger();

// Text of the exception in flight ("Type: message"), for exc_text.
std::string current_exception_text();

// Collects records in memory; for tests and for callers that want to inspect
// what was logged. Attach with root_logger().add_handler(...).
class CaptureHandler : public Handler {
 public:
  void emit(const LogRecord& record) override;
  std::vector<LogRecord> records() const;
  // Messages of records at exactly this level, or all when level < 0.
  std::vector<std::string> messages(int level = -1) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// Attaches a CaptureHandler to the root for the scope, lowering the levels
// of root (and of the named loggers) so that DEBUG records arrive.
class ScopedCapture {
 public:
  explicit ScopedCapture(int level = DEBUG);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureHandler& handler() { return *handler_; }
  std::vector<std::string> messages(int level = -1) const { return handler_->messages(level); }
  std::vector<LogRecord> records() const { return handler_->records(); }

 private:
  std::shared_ptr<CaptureHandler> handler_;
  int saved_root_level_;
};

}  // namespace zn::log
