// The per-branch index store: one index database per git branch below a data
// directory, with retention by age, count and disk quota, and bootstrap copies
// from a related branch. The git HEAD watcher (headwatch.hpp) owns one and
// offers its operations; the store itself only places, lists, copies and
// deletes files: it opens no database, and whether a database is closed
// before it is deleted or replaced is the owner's matter.
//
// Layout below the data directory:
//
//   | path                          | what it is                              |
//   |-------------------------------|-----------------------------------------|
//   | branches/                     | all branch indexes; need not exist      |
//   | branches/<safe name>/         | one branch, named by its sanitised name |
//   | branches/<safe name>/index.db | that branch's index database            |
//
// A directory below "branches" is a branch index only while it holds an entry
// "index.db"; other entries are ignored and never deleted. Deleting a branch
// index removes its whole directory (the database's companion files too);
// sizes count "index.db" alone. The copy takes "index.db" alone.
//
// The sanitised name holds only letters and digits (of any script), "-", "_"
// and "."; "/" and "\" become "__", every other character "_"; at most 100
// code points; never "." or "..". Different branches can share one name
// (a/b and a__b), and then share one directory.
//
// The data directory may lie inside a repository's working tree, where a
// checkout can plant links. The store follows no link it did not create: a
// "branches" that is a symbolic link is treated as absent (nothing listed,
// nothing deleted, nothing copied into it), a branch directory that is a link
// is listed but never removed or copied into, and a copy reads its source
// without following a final link and replaces its target atomically.
//
// Threads: every operation runs to completion on the calling thread with
// blocking file-system calls. The access-time map has its own mutex, so the
// watcher's loop may record accesses while another thread runs a pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/datetime.hpp"

namespace zn {

// One stored branch index.
struct BranchInfo {
  std::string name;  // the sanitised name, as the directory is named
  std::optional<std::string> commit_hash;
  std::optional<DateTime> last_accessed;  // local time without offset
  std::optional<std::filesystem::path> index_path;

  bool operator==(const BranchInfo&) const = default;
};

class BranchIndexStore {
 public:
  // Reads the checked-out branch (absent when there is none).
  using CurrentBranchFn = std::function<std::optional<std::string>()>;

  BranchIndexStore(std::filesystem::path data_dir, int64_t max_branches, int64_t max_age_days, int64_t disk_quota_bytes,
                   CurrentBranchFn current_branch);

  // data_dir/branches/<sanitised branch>/index.db, for `branch` when it is a
  // non-empty name, else for the current branch when there is one, else for
  // "main". Creates and tests nothing.
  std::filesystem::path get_branch_db_path(std::optional<std::string_view> branch = std::nullopt) const;
  static std::string _sanitize_branch_name(std::string_view branch);

  // The stored branch indexes in the order the file system lists them. The
  // time is the recorded access time, else the database file's modification
  // time. File-system errors raise std::filesystem::filesystem_error.
  std::vector<BranchInfo> list_branch_indexes() const;
  // Deletes, least recently used first, every index older than max_age_days
  // and those beyond max_branches, never the current branch's. Returns the
  // number of directories deleted; a deletion that fails is logged and
  // skipped.
  int64_t cleanup_old_branches();
  // Deletes, least recently used first and never the current branch's,
  // until the databases together take at most disk_quota_bytes. Returns the
  // bytes freed (counted from the deleted databases).
  int64_t cleanup_disk_quota();
  // The index to start a new branch from: "main", "master" or "develop" when
  // stored (in that order), else any stored one; absent when none is. The
  // argument plays no part.
  std::optional<std::string> get_merge_base_branch(std::string_view branch = {}) const;
  // Copies the source branch's database over the target branch's (an empty
  // name is the current branch). False, with nothing created, when the source
  // has no database; false, with an error logged, when the copy fails.
  bool copy_branch_index(std::string_view source_branch, std::string_view target_branch);

  // Records that the branch (a raw name; it is sanitised here) was switched
  // to at `when`.
  void record_access(std::string_view branch, const DateTime& when);
  // The recorded times by sanitised name (a copy).
  std::map<std::string, DateTime> branch_access_times() const;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  int64_t max_branches() const { return max_branches_; }
  int64_t max_age_days() const { return max_age_days_; }
  int64_t disk_quota_bytes() const { return disk_quota_bytes_; }

 private:
  std::optional<std::string> _protected_name() const;
  // Removes a branch directory; the error text when that fails.
  std::optional<std::string> _delete_branch_dir(const std::filesystem::path& dir) const;

  // Fixed after construction.
  const std::filesystem::path data_dir_;
  const int64_t max_branches_;
  const int64_t max_age_days_;
  const int64_t disk_quota_bytes_;
  const CurrentBranchFn current_branch_;
  // Guarded by access_mutex_.
  mutable std::mutex access_mutex_;
  std::map<std::string, DateTime> branch_access_times_;
};

}  // namespace zn
