/*
 * Keeps one process-wide tree of loggers keyed by dotted name and sends each record from its
 * logger up through the ancestors' handlers. get_logger finds or builds a node and links it to a
 * parent; log then checks the effective level once, builds the record and walks those links.
 * Handlers may turn a record into text with format_record, while CaptureHandler stores it, and
 * ScopedCapture hooks one into the root for a scope. The registry mutex covers lookup and
 * creation, and each logger's own mutex covers its handler list.
 */
#include "kit/log.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <typeinfo>

#include <cxxabi.h>

#include "kit/datetime.hpp"

namespace zn::log {

namespace {

struct Registry {
  std::mutex mutex;
  // Holding loggers by unique_ptr keeps their addresses fixed as the map grows, which parent links
  // and returned references need. std::less<> allows lookup by string_view.
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  Logger* root = nullptr;
};

Registry& registry() {
  // Allocated once and never deleted, so logger references stay usable even while static objects
  // are being destroyed.
  static Registry* r = [] {
    auto* reg = new Registry();
    auto root = std::make_unique<Logger>("", nullptr);
    root->set_level(WARNING);
    reg->root = root.get();
    reg->loggers.emplace("", std::move(root));
    return reg;
  }();
  return *r;
}

}  // namespace

std::string level_name(int level) {
  switch (level) {
    case DEBUG:
      return "DEBUG";
    case INFO:
      return "INFO";
    case WARNING:
      return "WARNING";
    case ERROR:
      return "ERROR";
    case CRITICAL:
      return "CRITICAL";
    case NOTSET:
      return "NOTSET";
    default:
      // For example, 25 gives "Level 25", which level_from_name does not read back.
      return "Level " + std::to_string(level);
  }
}

int level_from_name(std::string_view name) {
  std::string up;
  for (char c : name) up += static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  if (up == "DEBUG") return DEBUG;
  if (up == "INFO") return INFO;
  if (up == "WARNING" || up == "WARN") return WARNING;
  if (up == "ERROR") return ERROR;
  if (up == "CRITICAL" || up == "FATAL") return CRITICAL;
  if (up == "NOTSET") return NOTSET;
  // Not 0, since that is NOTSET, a valid level.
  return -1;
}

std::string format_record(const LogRecord& record, bool default_date_form) {
  std::string out = kit::local_time_text(record.created);
  if (default_date_form) {
    char ms[8];
    // The fraction is cut, not rounded: a created time ending in .25 gives ",250". The clamp keeps
    // the field at three digits.
    int millis = static_cast<int>((record.created - std::floor(record.created)) * 1000.0);
    if (millis < 0) millis = 0;
    if (millis > 999) millis = 999;
    std::snprintf(ms, sizeof ms, ",%03d", millis);
    out += ms;
  }
  out += " - ";
  out += record.name.empty() ? "root" : record.name;
  out += " - ";
  out += level_name(record.level);
  out += " - ";
  out += record.message;
  if (!record.exc_text.empty()) {
    out += "\n";
    out += record.exc_text;
  }
  return out;
}

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

void Logger::set_level(int level) { level_.store(level); }

int Logger::effective_level() const {
  for (const Logger* l = this; l != nullptr; l = l->parent_) {
    int lv = l->level_.load();
    if (lv != NOTSET) return lv;
  }
  // No level set up to the root yields 0, which lets through every level from 0 up.
  return NOTSET;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(mutex_);
  for (auto& h : handlers_)
    if (h == handler) return;
  handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard lock(mutex_);
  std::erase(handlers_, handler);
}

void Logger::clear_handlers() {
  std::lock_guard lock(mutex_);
  handlers_.clear();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard lock(mutex_);
  return handlers_;
}

void Logger::log(int level, std::string message, std::string exc_text) {
  if (!enabled_for(level)) return;
  LogRecord record{name_, level, std::move(message), kit::unix_now(), std::move(exc_text)};
  // Ancestors' own levels are not consulted here, only their handlers' levels. A logger with
  // propagate off still serves its own handlers, then ends the walk.
  for (Logger* l = this; l != nullptr; l = l->propagate_.load() ? l->parent_ : nullptr) {
    // handlers() returns a copy, so emit runs without the logger's mutex and a handler may change
    // the list. A handler removed meanwhile can still receive this record.
    for (auto& h : l->handlers()) {
      if (level >= h->level()) h->emit(record);
    }
  }
}

void Logger::exception(std::string message, int level) { log(level, std::move(message), current_exception_text()); }

Logger& get_logger(std::string_view name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.loggers.find(name);
  if (it != reg.loggers.end()) return *it->second;
  // The parent is the nearest existing ancestor; loggers created later in
  // between are not re-parented, which matches how modules create theirs once.
  Logger* parent = reg.root;
  std::string n(name);
  // Tries ever shorter prefixes: "a.b.c" looks for "a.b", then "a", and otherwise keeps the root.
  for (auto pos = n.rfind('.'); pos != std::string::npos; pos = n.rfind('.', pos - 1)) {
    auto pit = reg.loggers.find(std::string_view(n).substr(0, pos));
    if (pit != reg.loggers.end()) {
      parent = pit->second.get();
      break;
    }
    // At 0, pos - 1 would wrap round to npos and restart the search from the end.
    if (pos == 0) break;
  }
  auto logger = std::make_unique<Logger>(n, parent);
  Logger& ref = *logger;
  reg.loggers.emplace(n, std::move(logger));
  return ref;
}

Logger& root_logger() { return *registry().root; }

std::string current_exception_text() {
  auto eptr = std::current_exception();
  if (!eptr) return {};
  // An exception_ptr can't be inspected directly, so it is rethrown to let the catch clauses sort
  // it.
  try {
    std::rethrow_exception(eptr);
  } catch (const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string type = status == 0 && demangled ? demangled : mangled;
    // __cxa_demangle returns malloc'd memory that the caller must free; null is harmless here.
    std::free(demangled);
    return type + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void CaptureHandler::emit(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> CaptureHandler::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CaptureHandler::messages(int level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& r : records_)
    if (level < 0 || r.level == level) out.push_back(r.message);
  return out;
}

void CaptureHandler::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// The old root level is read before it is overwritten. Nested captures must end in reverse order
// for the first level to come back.
ScopedCapture::ScopedCapture(int level)
    : handler_(std::make_shared<CaptureHandler>()), saved_root_level_(root_logger().level()) {
  handler_->set_level(level);
  root_logger().set_level(level);
  root_logger().add_handler(handler_);
}

ScopedCapture::~ScopedCapture() {
  root_logger().remove_handler(handler_);
  root_logger().set_level(saved_root_level_);
}

}  // namespace zn::log
