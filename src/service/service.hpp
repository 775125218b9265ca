// The single-repository service manager: the state of the standalone mode in
// "service.json" (memory/codebase-index under the repository root), its
// crash limit, its SIGTERM/SIGINT handling and the watch on its parent
// process. Its one output is the shutdown event that `start` publishes in
// the context; the standalone server (toolserver.hpp) serves until it is set.
//
// "service.json" is written like the other state files: a hidden temporary
// file (mode 0600) in the same directory, written, synced and renamed over
// the target; readers take a shared advisory lock, writers none. A file that
// cannot be read, is not UTF-8 text or holds no JSON object gives the
// defaults with a warning, so one bad file never keeps the service down.
//
// Threads: every operation runs on the event loop of the hosting process;
// the state file is read and written synchronously on that thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "kit/json.hpp"
#include "runtime/async.hpp"

namespace zn {

class ParentProcessWatcher;

// The persisted record; member order is the order of the file.
struct ServiceState {
  // "stopped", "starting", "running" or "stopping"; absent when the file said null.
  std::optional<std::string> status = "stopped";
  std::optional<int64_t> pid{};
  std::optional<int64_t> parent_pid{};
  std::optional<std::string> branch{};
  std::optional<std::string> started_at{};
  int64_t crash_count = 0;
  std::optional<std::string> last_crash_at{};
  std::optional<std::string> socket_path{};

  kit::Json to_dict() const;
  // Members missing take their defaults; members of a type the field cannot
  // hold read as absent (0 for crash_count); unknown members are dropped.
  static ServiceState from_dict(const kit::Json& data);
  bool operator==(const ServiceState&) const = default;
};

// The exact text of "service.json" (two-space indentation, ASCII only, no
// line break at the end).
std::string render_service_state(const ServiceState& state);

// Runtime statistics of a service; nothing updates them yet.
struct ServiceStatistics {
  int64_t file_count = 0;
  int64_t symbol_count = 0;
  int64_t error_count = 0;
  double coverage_percent = 0.0;
  std::optional<std::string> last_index_time{};
};

struct ServiceContext {
  config::Config config{};
  ServiceState state{};
  ServiceStatistics stats{};
  std::optional<std::filesystem::path> repo_root{};
  std::optional<std::filesystem::path> data_dir{};
  // Set by `start`; the same event as the manager's.
  std::shared_ptr<rt::Event> shutdown_event{};
};

// True while a process with this id exists (one of another user counts);
// false for ids that name no single process (0 and below).
bool is_process_alive(int64_t pid);

class ServiceManager {
 public:
  static constexpr int64_t MAX_CRASH_RESTARTS = 3;
  static constexpr int64_t SHUTDOWN_TIMEOUT_S = 10;
  // The largest "service.json" read; the real one is a few hundred bytes.
  static constexpr size_t MAX_STATE_FILE_BYTES = 65536;

  // Without a root: the nearest working tree above the working directory,
  // else the working directory. Creates nothing.
  explicit ServiceManager(std::optional<std::filesystem::path> repo_root = std::nullopt);
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  std::filesystem::path repo_root;
  std::filesystem::path data_dir;
  std::filesystem::path state_file;
  ServiceContext context;

  static std::filesystem::path _find_repo_root();

  ServiceState load_state() const;
  // An OS failure of the write is logged and swallowed; a data directory
  // that cannot be made raises.
  void save_state(const ServiceState& state) const;

  // True when the service runs (started now, or already started by this
  // process); false when the crash limit refuses, or when another live
  // process holds the service (two servers on one index would orphan one).
  // `parent_pid` absent or 0: this process's parent is watched.
  rt::Awaitable<bool> start(std::optional<int64_t> parent_pid = std::nullopt,
                            std::optional<std::string> branch = std::nullopt);
  // Sets the shutdown event, ends the parent watch (at once; `timeout`
  // bounds it, 0 or absent meaning SHUTDOWN_TIMEOUT_S) and records "stopped".
  rt::Awaitable<bool> stop(std::optional<double> timeout = std::nullopt);
  // Returns once the shutdown event is set; at once when there is none.
  rt::Awaitable<void> wait_for_shutdown();

  void record_crash();
  void reset_crash_count();
  bool can_restart() const;
  // {"status","pid","parent_pid","branch","started_at","crash_count",
  // "socket_path","repo_root","data_dir"}; a "running" record of a dead
  // process is corrected to "stopped" first.
  kit::Json get_status();
  bool is_running() const;

 private:
  struct Signals;
  void _setup_signal_handlers();
  rt::Awaitable<void> _watch_parent_process(int64_t parent_pid);

  std::shared_ptr<rt::Event> shutdown_event_;
  std::unique_ptr<ParentProcessWatcher> parentwatch_;
  std::shared_ptr<Signals> signals_;
};

// A new manager on every call.
std::unique_ptr<ServiceManager> get_service_manager(std::optional<std::filesystem::path> repo_root = std::nullopt);

}  // namespace zn
