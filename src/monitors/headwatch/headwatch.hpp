// The git HEAD watcher: notices branch switches in one working tree by polling
// its HEAD file, tells its owner through one callback, and keeps the
// per-branch index store (branchstore.hpp) whose operations it offers.
//
// Branch detection only reads files below `.git` (HEAD, a loose ref, the
// packed refs), each without following a final link and under a size cap;
// it starts no git process and uses no file-system notification. A working
// tree whose `.git` is a file (a linked worktree, a submodule) has no branch
// here.
//
// Lifecycle: Stopped --start()--> Running --stop()--> Stopped; a stopped
// watcher can be started again (a new baseline; recorded access times stay).
// While running, one task on the loop reads HEAD, reports a change, and
// sleeps check_interval seconds, for ever. The first read at start() is the
// baseline and is not reported. A failure inside one round (a HEAD that is not
// UTF-8, a callback that throws) is logged as "Error in git watcher: %s" and
// the task goes on after the pause.
//
// Threads: start(), stop(), the task and the callback run on the owner's
// event-loop thread (the callback synchronously, inside the task: a slow one
// holds up the loop). get_current_branch() and get_current_commit() may be
// called from any thread at any time; the store's operations from any thread
// (see branchstore.hpp). Destroy a running watcher only on its loop thread;
// the task itself holds what it uses, so it never outlives its data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "kit/json.hpp"
#include "monitors/headwatch/branchstore.hpp"
#include "runtime/async.hpp"

namespace zn {

// Told of a switch: the new branch ("main" when there is none now), then the
// branch before it (absent when there was none).
using BranchChangeCallback =
    std::function<void(const std::string& new_branch, const std::optional<std::string>& old_branch)>;

// The branch HEAD names below `repo_root`/.git: the name after
// "ref: refs/heads/", else (a detached HEAD) the first 8 characters of its
// text. Absent when HEAD cannot be read (no `.git` directory, a link, too
// large). Raises std::runtime_error for a HEAD that is not UTF-8.
std::optional<std::string> read_head_branch(const std::filesystem::path& repo_root);

class GitWatcher {
 public:
  // Stores its settings; reads nothing. disk_quota_gb is kept as bytes
  // (gibibytes, truncated).
  GitWatcher(std::filesystem::path repo_root, std::filesystem::path data_dir,
             BranchChangeCallback on_branch_change = {}, double check_interval = 2.0, int64_t max_branches = 10,
             int64_t max_age_days = 30, double disk_quota_gb = 2.0);
  ~GitWatcher();
  GitWatcher(const GitWatcher&) = delete;
  GitWatcher& operator=(const GitWatcher&) = delete;

  std::optional<std::string> get_current_branch() const;
  // The full commit hash of the current branch from its loose ref, else from
  // the packed refs; absent on a detached HEAD or when neither has it.
  std::optional<std::string> get_current_commit() const;

  // Takes the baseline branch and starts the task; does nothing when
  // running. Completes without suspending. A failure to read the baseline
  // reaches the caller and starts nothing.
  rt::Awaitable<void> start();
  // Ends the task and waits for it. Logs "Stopped git watcher" every time.
  rt::Awaitable<void> stop();
  bool is_running() const;
  // The branch seen at the last round (or at start()).
  std::optional<std::string> current_branch() const;

  // The per-branch index store.
  BranchIndexStore& store() { return *store_; }
  const BranchIndexStore& store() const { return *store_; }
  std::filesystem::path get_branch_db_path(std::optional<std::string_view> branch = std::nullopt) const {
    return store_->get_branch_db_path(branch);
  }
  static std::string _sanitize_branch_name(std::string_view branch) {
    return BranchIndexStore::_sanitize_branch_name(branch);
  }
  std::vector<BranchInfo> list_branch_indexes() const { return store_->list_branch_indexes(); }
  int64_t cleanup_old_branches() { return store_->cleanup_old_branches(); }
  int64_t cleanup_disk_quota() { return store_->cleanup_disk_quota(); }
  std::optional<std::string> get_merge_base_branch(std::string_view branch = {}) const {
    return store_->get_merge_base_branch(branch);
  }
  bool copy_branch_index(std::string_view source_branch, std::string_view target_branch) {
    return store_->copy_branch_index(source_branch, target_branch);
  }

  const std::filesystem::path& repo_root() const { return repo_root_; }
  const std::filesystem::path& data_dir() const { return store_->data_dir(); }
  double check_interval() const { return check_interval_; }
  int64_t max_branches() const { return store_->max_branches(); }
  int64_t max_age_days() const { return store_->max_age_days(); }
  int64_t disk_quota_bytes() const { return store_->disk_quota_bytes(); }

 private:
  struct State;
  static rt::Awaitable<void> _watch_loop(std::shared_ptr<State> state);

  // Fixed after construction.
  const std::filesystem::path repo_root_;
  const double check_interval_;
  const std::shared_ptr<BranchIndexStore> store_;
  // Loop thread only; shared with the task.
  const std::shared_ptr<State> state_;
};

// A watcher from a settings map: "check_interval" (default 2.0),
// "max_branches" (10), "max_age_days" (30), "disk_quota_gb" (2.0). An absent
// or empty map gives all defaults; other keys are ignored; a value of the
// wrong type raises std::invalid_argument naming the key. Not started.
GitWatcher create_headwatch(std::filesystem::path repo_root, std::filesystem::path data_dir,
                            BranchChangeCallback on_branch_change = {},
                            const std::optional<kit::Json>& config = std::nullopt);
// The same from the configuration's `branches` section (max_count,
// max_age_days, disk_quota_gb), polling every check_interval seconds.
GitWatcher create_headwatch(std::filesystem::path repo_root, std::filesystem::path data_dir,
                            BranchChangeCallback on_branch_change, const config::BranchesConfig& branches,
                            double check_interval = 2.0);

}  // namespace zn
