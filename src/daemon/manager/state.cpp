// The daemon's files: "daemon.json" (its record, the exact text, the shared
// read lock and the atomic write), the singleton lock "daemon.lock", and the
// daemon's log file "daemon.log"; with the time text the daemon writes and
// the pool's records.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "daemon/manager/detail.hpp"
#include "daemon/manager/manager.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/files.hpp"
#include "kit/log.hpp"
#include "kit/paths.hpp"
#include "kit/statefile.hpp"
#include "kit/text.hpp"
#include "logwire/logwire.hpp"

namespace zn::daemon {

using detail::logger;

namespace fs = std::filesystem;

namespace {

// "daemon.json" is a few hundred bytes; anything past this is not ours.
constexpr size_t MAX_STATE_FILE_BYTES = size_t{1} << 20;
// How long a reader waits for a conflicting lock on "daemon.json" before it
// gives up (nobody takes one; a planted lock must not stall the loop).
constexpr auto LOCK_WAIT_LIMIT = std::chrono::seconds(2);

}  // namespace

// ---- time text ------------------------------------------------------------------------

std::string now_iso() { return DateTime::now_local().isoformat(); }

double seconds_between(const DateTime& earlier, const DateTime& later) {
  auto seconds_of = [](const DateTime& t) { return static_cast<double>(kit::civil_seconds(t)) + t.microsecond / 1e6; };
  return seconds_of(later) - seconds_of(earlier);
}

// ---- the record -----------------------------------------------------------------------

Json DaemonState::to_dict() const {
  Json out = Json::object();
  out["status"] = status;
  out["pid"] = pid ? Json(*pid) : Json(nullptr);
  out["identity"] = identity ? Json(*identity) : Json(nullptr);
  out["started_at"] = started_at ? Json(*started_at) : Json(nullptr);
  out["workers"] = workers;  // a value copy: changes to the result never reach the record
  return out;
}

DaemonState DaemonState::from_dict(const Json& data) {
  DaemonState state;
  if (!data.is_object()) return state;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto s = text("status")) state.status = *s;
  if (auto it = data.find("pid"); it != data.end() && it->is_number_integer()) state.pid = it->get<int64_t>();
  state.identity = text("identity");
  state.started_at = text("started_at");
  if (auto it = data.find("workers"); it != data.end() && it->is_object()) state.workers = *it;
  return state;
}

std::string render_state_file(const DaemonState& state) { return kit::json_dumps_indented(state.to_dict(), 2, true); }

// ---- pool records ----------------------------------------------------------------------

void WorkerHandle::update_activity() { last_activity = now_iso(); }

bool WorkerHandle::record_restart() {
  ++restart_count;
  return restart_count <= max_restarts;
}

std::shared_ptr<WorkerHandle> WorkerPool::find(const std::string& repo_path) const {
  for (const auto& h : entries_)
    if (h->repo_path == repo_path) return h;
  return nullptr;
}

void WorkerPool::put(std::shared_ptr<WorkerHandle> handle) {
  for (auto& h : entries_) {
    if (h->repo_path == handle->repo_path) {
      h = std::move(handle);
      return;
    }
  }
  entries_.push_back(std::move(handle));
}

void WorkerPool::erase(const std::string& repo_path) {
  std::erase_if(entries_, [&](const auto& h) { return h->repo_path == repo_path; });
}

// ---- the state directory and "daemon.json" ---------------------------------------------

fs::path DaemonManager::_get_state_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const fs::path base = xdg != nullptr && *xdg != '\0' ? fs::path(xdg) : kit::home_directory() / ".config";
  fs::path dir = base / "zelto-norvak";
  // The daemon's state and lock files, and the sign-in, are the user's
  // alone; the folder may be a link into the user's dotfiles.
  kit::make_private_dir(dir, /*follow_link=*/true);
  return dir;
}

void DaemonManager::_lock_file(int fd, bool exclusive) {
  // Held elsewhere: wait, but not for ever (see LOCK_WAIT_LIMIT).
  kit::flock_within(fd, exclusive, LOCK_WAIT_LIMIT);
}

void DaemonManager::_unlock_file(int fd) { ::flock(fd, LOCK_UN); }

DaemonState DaemonManager::load_state() const {
  try {
    // A blank file is what an interrupted first start can leave: no warning.
    const std::optional<Json> data =
        kit::read_state_object(state_file, MAX_STATE_FILE_BYTES, LOCK_WAIT_LIMIT, /*blank_is_absent=*/true);
    return data ? DaemonState::from_dict(*data) : DaemonState{};
  } catch (const std::exception& e) {
    logger().warning(fmt::format("Failed to load daemon state: {}", e.what()));
    return {};
  }
}

void DaemonManager::save_state(const DaemonState& state) const {
  try {
    kit::make_dirs(state_dir, 0700);
    kit::AtomicWriteOptions options;
    options.mode = 0600;
    options.temp_prefix = ".daemon_";
    options.temp_suffix = ".tmp";
    kit::atomic_write(state_file, render_state_file(state), options);
  } catch (const std::system_error& e) {
    logger().error(fmt::format("Failed to save daemon state: {}", e.what()));
  }
}

// ---- the singleton lock -------------------------------------------------------------------

bool DaemonManager::_acquire_singleton_lock() {
  if (singleton_lock_fd_ >= 0) return false;  // a second acquisition never shares the first
  const fs::path lock_path = state_dir / "daemon.lock";
  // Close-on-exec: no child of the daemon may hold the lock after it ends.
  // No-follow: a link planted in its place is not ours to lock.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    logger().error(
        fmt::format("Cannot open singleton lock file {}: {}", lock_path.string(), OsError(errno, lock_path).what()));
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  singleton_lock_fd_ = fd;
  return true;
}

void DaemonManager::_release_singleton_lock() {
  if (singleton_lock_fd_ < 0) return;
  const int fd = std::exchange(singleton_lock_fd_, -1);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

// ---- the daemon's log file -------------------------------------------------------------------

void DaemonManager::_setup_file_logging() {
  const fs::path log_dir = logwire::get_log_dir();
  // The state folder and its log folder are the user's alone.
  kit::make_private_dir(log_dir.parent_path());
  kit::make_private_dir(log_dir);
  const config::Config cfg = config::load_global_config();
  const int64_t retention = cfg.service.log_retention_days.value();
  const double max_mb = cfg.service.log_max_size_mb.value();
  const int64_t backups = cfg.service.log_backup_count.value();
  const std::string level_text = cfg.service.log_level.value();
  // A name that is no level (or NOTSET) means INFO.
  const int parsed = log::level_from_name(level_text);
  const int level = parsed > 0 ? parsed : log::INFO;
  const auto max_bytes = static_cast<int64_t>(max_mb * 1024 * 1024);

  const int deleted = logwire::cleanup_old_logs(log_dir, static_cast<int>(retention));
  const fs::path log_file = log_dir / "daemon.log";
  auto handler = logwire::_make_rotating_handler(log_file, max_bytes, static_cast<int>(backups), level);

  log::Logger& root = log::root_logger();
  root.clear_handlers();
  root.set_level(level);
  root.add_handler(handler);
  if (deleted > 0) {
    logger().info(fmt::format("Daemon logging initialized to {} (level={}, retention={} days, cleaned up {} old files)",
                              log_file.string(), level_text, retention, deleted));
  } else {
    logger().info(fmt::format("Daemon logging initialized to {} (level={}, retention={} days)", log_file.string(),
                              level_text, retention));
  }
}

}  // namespace zn::daemon
