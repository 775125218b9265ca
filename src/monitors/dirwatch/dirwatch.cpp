// The debounced file watcher (see dirwatch.hpp).
//
// Debouncing keeps one deadline per waiting path in an ordered map and one
// task on the loop that sleeps until the earliest deadline, delivers what is
// due and sleeps again; it ends when nothing waits. Every new deadline is the
// latest of all (now + the same window), so an event never has to wake the
// sleeping task: only a path whose deadline moved can be found early, and it
// is then simply slept for again. A burst of ten thousand changed files costs
// ten thousand map entries and one timer, not ten thousand tasks.
//
// Hand-overs carry the epoch of the handler they were made in; stop() starts
// a new epoch, so events the observer handed over before it stopped, but
// which the loop had not yet run, are dropped instead of reaching a consumer
// that believes the watch has ended.
#include "monitors/dirwatch/dirwatch.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "kit/log.hpp"
#include "kit/paths.hpp"
#include "utils/pathsieve.hpp"

namespace zn {
namespace {

log::Logger& dirwatch_log() { return log::get_logger("zelto_norvak.monitors.dirwatch"); }

std::vector<std::string> or_empty(std::optional<std::vector<std::string>> list) {
  return list ? std::move(*list) : std::vector<std::string>{};
}

std::vector<std::string> or_everything(std::optional<std::vector<std::string>> list) {
  if (!list || list->empty()) return {"*"};
  return std::move(*list);
}

std::string root_text(const std::filesystem::path& root) {
  std::string text = root.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The final component of a path ("" for "/").
std::string_view final_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::vector<std::string>> patterns_setting(const kit::Json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw std::invalid_argument(fmt::format("\"{}\" must be a list of glob strings", key));
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) throw std::invalid_argument(fmt::format("\"{}\" must be a list of glob strings", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// DebouncedEventHandler

DebouncedEventHandler::DebouncedEventHandler(FileEventCallback callback, int64_t debounce_ms,
                                             std::optional<std::vector<std::string>> ignore_patterns,
                                             std::optional<std::vector<std::string>> include_patterns,
                                             std::filesystem::path root_path)
    : callback_(std::move(callback)),
      debounce_s_(static_cast<double>(debounce_ms) / 1000.0),
      window_(
          std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(std::max<int64_t>(0, debounce_ms)))),
      ignore_patterns_(or_empty(std::move(ignore_patterns))),
      include_patterns_(or_everything(std::move(include_patterns))),
      root_(root_path.empty() ? std::string() : root_text(root_path)) {}

std::optional<std::string_view> DebouncedEventHandler::_relative(std::string_view path) const {
  if (root_.empty()) return std::nullopt;
  if (root_ == "/") return path.starts_with('/') ? std::optional(path.substr(1)) : std::nullopt;
  if (path.size() > root_.size() + 1 && path.starts_with(root_) && path[root_.size()] == '/')
    return path.substr(root_.size() + 1);
  return std::nullopt;
}

bool DebouncedEventHandler::_should_ignore(std::string_view path) const {
  const std::optional<std::string_view> rel = _relative(path);
  // The skip rule sees where the file sits in the repository, not where the
  // repository sits on the disk: a checkout below a folder named "build" or
  // ".cache" is still watched.
  bool skipped;
  if (rel)
    skipped = should_skip_path(*rel);
  else if (!root_.empty())
    skipped = should_skip_path(path, std::filesystem::path(root_));
  else
    skipped = should_skip_path(path);
  if (skipped) return true;

  const std::string_view name = final_name(path);
  auto matches = [&](const std::string& pattern) {
    return kit::fnmatchcase(name, pattern) || (rel && kit::fnmatchcase(*rel, pattern)) ||
           kit::fnmatchcase(path, pattern);
  };
  for (const auto& pattern : ignore_patterns_) {
    if (matches(pattern)) return true;
  }
  for (const auto& pattern : include_patterns_) {
    if (matches(pattern)) return false;
  }
  return true;
}

bool DebouncedEventHandler::skip_directory(std::string_view rel_dir) const {
  const size_t slash = rel_dir.rfind('/');
  if (slash == std::string_view::npos) return should_skip_directory(rel_dir, std::nullopt);
  return should_skip_directory(rel_dir.substr(slash + 1), rel_dir.substr(0, slash));
}

std::optional<FileEvent> DebouncedEventHandler::_create_event(const WatchEvent& event) const {
  if (event.is_directory) return std::nullopt;
  switch (event.kind) {
    case WatchEventKind::CREATED:
      return FileEvent{FileEventType::CREATED, event.src_path};
    case WatchEventKind::MODIFIED:
      return FileEvent{FileEventType::MODIFIED, event.src_path};
    case WatchEventKind::DELETED:
      return FileEvent{FileEventType::DELETED, event.src_path};
    case WatchEventKind::MOVED:
      return FileEvent{FileEventType::MOVED, event.dest_path.value_or(event.src_path), false,
                       std::filesystem::path(event.src_path)};
  }
  return std::nullopt;
}

void DebouncedEventHandler::_handle_event(const WatchEvent& event) {
  if (event.is_directory) return;
  if (_should_ignore(event.src_path)) {
    // A move is dropped only when its destination is dropped as well: an
    // editor's atomic save renames an ignored temporary file onto the file
    // being edited, and that file has changed.
    if (event.kind != WatchEventKind::MOVED || !event.dest_path || _should_ignore(*event.dest_path)) return;
  }
  std::optional<FileEvent> record = _create_event(event);
  if (!record) return;
  rt::Loop* loop = loop_.load();
  if (loop == nullptr) {
    callback_({std::move(*record)});
    return;
  }
  std::string key = record->path.string();
  _hand_over(std::move(key), Pending{std::move(record), std::nullopt, epoch_.load(), {}});
}

void DebouncedEventHandler::on_gap(WatchGap gap, const std::string& detail) {
  rt::Loop* loop = loop_.load();
  if (loop == nullptr) {
    if (gap_callback_) gap_callback_(gap, detail);
    return;
  }
  _hand_over(std::string(kGapKey), Pending{std::nullopt, std::pair(gap, detail), epoch_.load(), {}});
}

void DebouncedEventHandler::_hand_over(std::string key, Pending pending) {
  rt::Loop* loop = loop_.load();
  loop->post([self = shared_from_this(), key = std::move(key), pending = std::move(pending)]() mutable {
    if (pending.epoch != self->epoch_.load()) return;
    self->_schedule(std::move(key), std::move(pending));
  });
}

void DebouncedEventHandler::_schedule_debounce(std::string key, FileEvent event) {
  _schedule(std::move(key), Pending{std::move(event), std::nullopt, epoch_.load(), {}});
}

void DebouncedEventHandler::_schedule(std::string key, Pending pending) {
  const Clock::time_point due = Clock::now() + window_;
  auto it = pending_.find(key);
  if (it != pending_.end()) {
    // The newest event of a path wins, and its window starts again.
    order_.erase(it->second.slot);
    pending.slot = order_.emplace(due, key);
    it->second = std::move(pending);
  } else {
    pending.slot = order_.emplace(due, key);
    pending_.emplace(std::move(key), std::move(pending));
  }
  if (!timer_.valid() || timer_.done()) {
    rt::Loop* loop = rt::Loop::current();
    if (loop == nullptr) throw std::logic_error("DebouncedEventHandler: scheduling outside the loop thread");
    timer_ = loop->spawn(_debounce_fire(shared_from_this(), ++timer_generation_));
  }
}

rt::Awaitable<void> DebouncedEventHandler::_debounce_fire(std::shared_ptr<DebouncedEventHandler> self,
                                                          uint64_t generation) {
  // A cancel_pending() that this task did not see yet (it may be running the
  // callback that called it) is told apart by the generation.
  while (self->timer_generation_ == generation && !self->order_.empty()) {
    const auto first = self->order_.begin();
    const Clock::time_point now = Clock::now();
    if (first->first > now) {
      co_await rt::sleep(first->first - now);
      continue;
    }
    auto it = self->pending_.find(first->second);
    Pending pending = std::move(it->second);
    self->pending_.erase(it);
    self->order_.erase(first);
    self->_deliver(std::move(pending));
  }
}

void DebouncedEventHandler::_deliver(Pending pending) {
  if (pending.epoch != epoch_.load()) return;
  if (pending.event) {
    try {
      callback_({std::move(*pending.event)});
    } catch (const std::exception& e) {
      dirwatch_log().error(fmt::format("Error in file event callback: {}", e.what()));
    }
  } else if (pending.gap && gap_callback_) {
    try {
      gap_callback_(pending.gap->first, pending.gap->second);
    } catch (const std::exception& e) {
      dirwatch_log().error(fmt::format("Error in file watch gap callback: {}", e.what()));
    }
  }
}

void DebouncedEventHandler::cancel_pending() {
  if (timer_.valid()) timer_.cancel();
  timer_ = {};
  ++timer_generation_;
  pending_.clear();
  order_.clear();
}

// ---------------------------------------------------------------------------
// FileWatcher

FileWatcher::FileWatcher(std::filesystem::path root_path, FileEventCallback callback, int64_t debounce_ms,
                         std::optional<std::vector<std::string>> ignore_patterns,
                         std::optional<std::vector<std::string>> include_patterns)
    : root_path_(std::move(root_path)), debounce_ms_(debounce_ms), handler_([&] {
        std::vector<std::string> ignore = or_empty(std::move(ignore_patterns));
        ignore.insert(ignore.end(), DEFAULT_IGNORE_PATTERNS.begin(), DEFAULT_IGNORE_PATTERNS.end());
        return std::make_shared<DebouncedEventHandler>(std::move(callback), debounce_ms, std::move(ignore),
                                                       std::move(include_patterns), root_path_);
      }()) {}

FileWatcher::~FileWatcher() { stop(); }

void FileWatcher::start(rt::Loop* loop) {
  if (running_) return;
  if (loop == nullptr) loop = rt::Loop::current();
  if (loop != nullptr) handler_->set_loop(loop);
  auto observer = std::make_unique<InotifyObserver>();
  observer->schedule(handler_, root_path_.string());
  observer->start();
  observer_ = std::move(observer);
  running_ = true;
  dirwatch_log().info(fmt::format("Started watching {} for file changes", root_path_.string()));
}

void FileWatcher::stop() {
  if (!running_) return;
  if (observer_) {
    observer_->stop();
    observer_->join();
    observer_.reset();
  }
  handler_->_close_epoch();
  _cancel_pending_debounce();
  running_ = false;
  dirwatch_log().info("Stopped watching for file changes");
}

void FileWatcher::_cancel_pending_debounce() {
  rt::Loop* loop = handler_->loop();
  if (loop != nullptr && !loop->in_loop_thread()) {
    // The loop's tasks are touched on its own thread only. The closed epoch
    // already keeps anything pending from being delivered meanwhile.
    loop->post([handler = handler_] { handler->cancel_pending(); });
    return;
  }
  handler_->cancel_pending();
}

FileWatcher create_dirwatch(std::filesystem::path root_path, FileEventCallback callback,
                            const std::optional<kit::Json>& config) {
  const kit::Json settings = config && !config->is_null() ? *config : kit::Json::object();
  if (!settings.is_object()) throw std::invalid_argument("the file watcher's settings must be a mapping");
  int64_t debounce_ms = 500;
  if (auto it = settings.find("debounce_ms"); it != settings.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw std::invalid_argument("\"debounce_ms\" must be an integer");
    debounce_ms = it->get<int64_t>();
  }
  return FileWatcher(std::move(root_path), std::move(callback), debounce_ms,
                     patterns_setting(settings, "ignore_patterns"), patterns_setting(settings, "include_patterns"));
}

}  // namespace zn
