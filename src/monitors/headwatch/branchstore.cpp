// The per-branch index store (see branchstore.hpp).
#include "monitors/headwatch/branchstore.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "exceptions/exceptions.hpp"
#include "kit/files.hpp"
#include "kit/log.hpp"
#include "utils/gitkit.hpp"

namespace zn {
namespace fs = std::filesystem;

namespace {

// Maps branch names to index files below the data directory, lists what is stored there, and
// deletes or copies those files. Both cleanup passes take the same path: list the directories,
// work out which name is protected, sort oldest first, then remove whole directories until the
// limits hold. Sanitised names tie the parts together, because directory names, recorded access
// times and the protected name are all compared in that form. The access-time map lives in memory
// and overrides file times while listing. Deletion failures come back as text, so a pass can log
// one and go on.
log::Logger& headwatch_branchstore_log() { return log::get_logger("zelto_norvak.monitors.headwatch"); }

// Listing, path building and size counting all rely on this one name; a directory without it is
// not listed and so is never a candidate for deletion.
constexpr std::string_view kDbName = "index.db";

// A local time as microseconds on a uniform calendar: differences between two
// such values are wall-clock differences, as the stored times are naive.
int64_t naive_us(const DateTime& t) { return kit::civil_seconds(t) * 1000000LL + t.microsecond; }

// Oldest first; a missing time is the earliest of all.
bool older(const BranchInfo& a, const BranchInfo& b) {
  // Two missing times compare as equal (false both ways), which the sort needs for a consistent
  // order; stable_sort then keeps them in listing order.
  if (!a.last_accessed) return b.last_accessed.has_value();
  if (!b.last_accessed) return false;
  return naive_us(*a.last_accessed) < naive_us(*b.last_accessed);
}

// Uses lstat, which looks at the entry itself, where stat and fs::exists would look at the link's
// target. A path that cannot be examined counts as no link.
bool is_link_entry(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Follows links, unlike is_link_entry, and throws when the file has vanished or cannot be read,
// which ends the listing that asked for it.
DateTime file_time(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    throw fs::filesystem_error("cannot read the time of the index", path,
                               std::error_code(errno, std::generic_category()));
  }
  // Present-day times, near 1.7e9 seconds, still resolve to about a quarter of a microsecond in a
  // double, fine enough for the microsecond comparison in naive_us.
  return DateTime::from_timestamp(static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9, false);
}

}  // namespace

BranchIndexStore::BranchIndexStore(fs::path data_dir, int64_t max_branches, int64_t max_age_days,
                                   int64_t disk_quota_bytes, CurrentBranchFn current_branch)
    : data_dir_(std::move(data_dir)),
      max_branches_(max_branches),
      max_age_days_(max_age_days),
      disk_quota_bytes_(disk_quota_bytes),
      current_branch_(std::move(current_branch)) {}

std::string BranchIndexStore::_sanitize_branch_name(std::string_view branch) {
  // The shared branch-name rule, but "." and ".." become "_" and "__" (each
  // dot one underscore) rather than the shared rule's "default", so that
  // those two names cannot share a directory with a branch named "default".
  if (branch == ".") return "_";
  if (branch == "..") return "__";
  return sanitize_branch_name(branch);
}

// The current branch is looked up only when no name is given, so an explicit name never runs the
// callback. An exception from the callback passes on to the caller.
fs::path BranchIndexStore::get_branch_db_path(std::optional<std::string_view> branch) const {
  std::string name;
  if (branch && !branch->empty()) {
    name = *branch;
  } else if (auto current = current_branch_ ? current_branch_() : std::nullopt; current && !current->empty()) {
    name = *current;
  } else {
    name = "main";
  }
  return data_dir_ / "branches" / _sanitize_branch_name(name) / kDbName;
}

std::vector<BranchInfo> BranchIndexStore::list_branch_indexes() const {
  const fs::path root = data_dir_ / "branches";
  std::vector<BranchInfo> out;
  // This test must come before fs::exists, which follows the link and would let the listing, and
  // then the cleanup passes, work in the directory behind it.
  if (is_link_entry(root)) {
    headwatch_branchstore_log().warning(fmt::format("Ignoring branch indexes behind a symbolic link: {}", root.string()));
    return out;
  }
  if (!fs::exists(root)) return out;
  // One copy taken up front keeps the mutex free during the slow directory walk; an access
  // recorded meanwhile shows in the next listing.
  const std::map<std::string, DateTime> recorded = branch_access_times();
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    // A link to a directory counts as a directory here; removing one is
    // refused later.
    std::error_code ec;
    // With the error code an unreadable entry is just passed over, while the fs::exists call on
    // the database below throws for the whole listing.
    if (!entry.is_directory(ec)) continue;
    const fs::path db = entry.path() / kDbName;
    if (!fs::exists(db)) continue;
    const std::string name = entry.path().filename().string();
    DateTime accessed = file_time(db);
    // A recorded switch wins even when the file is newer; the modification time serves branches
    // with no record in this process.
    if (auto it = recorded.find(name); it != recorded.end()) accessed = it->second;
    out.push_back(BranchInfo{name, std::nullopt, accessed, db});
  }
  return out;
}

// The result is sanitised because it is compared with directory names: on branch a/b the directory
// a__b is protected, and so is any other branch sharing it. When it is absent the passes protect
// nothing. Both passes call it before their first deletion, so an exception from the callback
// leaves all indexes in place.
std::optional<std::string> BranchIndexStore::_protected_name() const {
  std::optional<std::string> current = current_branch_ ? current_branch_() : std::nullopt;
  if (!current || current->empty()) return std::nullopt;
  return _sanitize_branch_name(*current);
}

std::optional<std::string> BranchIndexStore::_delete_branch_dir(const fs::path& dir) const {
  // remove_all would take away just the link and report success, and the caller would then count
  // an index as deleted.
  if (is_link_entry(dir)) return "Cannot call rmtree on a symbolic link";
  std::error_code ec;
  // A failure can come after some entries are already gone. A directory that no longer exists is
  // no error and counts as deleted.
  fs::remove_all(dir, ec);
  if (ec) return OsError(ec.value(), dir.string()).what();
  return std::nullopt;
}

// One walk from oldest to newest applies both limits. With a maximum of 2 and four recent indexes,
// remaining is 4, then 3, and both are deleted; at 2 the rest stay. The protected index is skipped
// but still counted: with a maximum of 1 and three listed, the two others go.
int64_t BranchIndexStore::cleanup_old_branches() {
  std::vector<BranchInfo> branches = list_branch_indexes();
  if (branches.empty()) return 0;
  const std::optional<std::string> protected_name = _protected_name();
  std::stable_sort(branches.begin(), branches.end(), older);
  const int64_t now = naive_us(DateTime::now_local());
  constexpr int64_t kDayUs = 86400LL * 1000000LL;
  const auto listed = static_cast<int64_t>(branches.size());
  int64_t deleted = 0;
  for (const BranchInfo& branch : branches) {
    if (protected_name && branch.name == *protected_name) continue;
    bool doomed = false;
    if (branch.last_accessed) {
      const int64_t diff = now - naive_us(*branch.last_accessed);
      // Whole days, rounded down (a time in the future is a negative age).
      const int64_t age = diff >= 0 ? diff / kDayUs : -((-diff + kDayUs - 1) / kDayUs);
      // Only whole days count: with a limit of 30, an index unused for 30 days and 23 hours has
      // age 30 and stays, and one at 31 days goes.
      if (age > max_age_days_) {
        doomed = true;
        headwatch_branchstore_log().info(fmt::format("Branch {} exceeds max age ({} days)", branch.name, age));
      }
    }
    // A failed deletion does not lower the count, so the next branch in
    // order goes in its place.
    const int64_t remaining = listed - deleted;
    if (remaining > max_branches_) {
      doomed = true;
      headwatch_branchstore_log().info(fmt::format("Branch {} exceeds max count ({}/{})", branch.name, remaining, max_branches_));
    }
    if (!doomed || !branch.index_path) continue;
    if (auto error = _delete_branch_dir(branch.index_path->parent_path())) {
      headwatch_branchstore_log().error(fmt::format("Failed to delete branch {}: {}", branch.name, *error));
      continue;
    }
    ++deleted;
    headwatch_branchstore_log().info(fmt::format("Deleted branch index: {}", branch.name));
  }
  return deleted;
}

// Sizes are summed first, then the oldest indexes go until the rest fits. With a quota of 100 and
// sizes 60, 50 and 40, oldest first, the total is 150; deleting the first leaves 90, so the walk
// stops and returns 60.
int64_t BranchIndexStore::cleanup_disk_quota() {
  const std::vector<BranchInfo> branches = list_branch_indexes();
  if (branches.empty()) return 0;
  const std::optional<std::string> protected_name = _protected_name();
  std::vector<std::pair<BranchInfo, int64_t>> sized;
  int64_t total = 0;
  for (const BranchInfo& branch : branches) {
    if (!branch.index_path || !fs::exists(*branch.index_path)) continue;
    const auto size = static_cast<int64_t>(fs::file_size(*branch.index_path));
    total += size;
    sized.emplace_back(branch, size);
  }
  if (total <= disk_quota_bytes_) return 0;
  std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return older(a.first, b.first); });
  int64_t freed = 0;
  for (const auto& [branch, size] : sized) {
    if (total - freed <= disk_quota_bytes_) break;
    // The current branch's size stays in the total, so the others must make room for it, and the
    // quota can remain exceeded when it alone is too large.
    if (protected_name && branch.name == *protected_name) continue;
    if (!branch.index_path) continue;
    if (auto error = _delete_branch_dir(branch.index_path->parent_path())) {
      headwatch_branchstore_log().error(fmt::format("Failed to delete branch {}: {}", branch.name, *error));
      continue;
    }
    // Added only after a successful deletion; a failed one leaves the sum as it was and the walk
    // moves on to newer indexes.
    freed += size;
    headwatch_branchstore_log().info(fmt::format("Freed {} bytes by deleting branch: {}", size, branch.name));
  }
  return freed;
}

std::optional<std::string> BranchIndexStore::get_merge_base_branch(std::string_view /*branch*/) const {
  const std::vector<BranchInfo> branches = list_branch_indexes();
  if (branches.empty()) return std::nullopt;
  std::set<std::string> names;
  for (const BranchInfo& branch : branches) names.insert(branch.name);
  // The order of this list decides, not the order on disk: with develop and main both stored, main
  // is returned.
  for (std::string_view candidate : {"main", "master", "develop"}) {
    if (names.contains(_sanitize_branch_name(candidate))) return std::string(candidate);
  }
  // A directory name, already sanitised, names the same directory again.
  return branches.front().name;
}

bool BranchIndexStore::copy_branch_index(std::string_view source_branch, std::string_view target_branch) {
  const fs::path source = get_branch_db_path(source_branch);
  const fs::path target = get_branch_db_path(target_branch);
  std::error_code ec;
  // A source that is missing or cannot be examined ends here without a log entry, before any
  // directory is made.
  if (!fs::exists(source, ec)) return false;
  try {
    const fs::path branches = data_dir_ / "branches";
    const fs::path target_dir = target.parent_path();
    // Checked before make_dirs, which would otherwise create the branch directory behind the link.
    // The throw lands in the handler below and becomes a logged false.
    if (is_link_entry(branches)) throw OsError(ELOOP, branches.string());
    kit::make_dirs(target_dir);
    if (is_link_entry(target_dir)) throw OsError(ELOOP, target_dir.string());
    // equivalent is asked only once the target exists, since comparing absent files can itself be
    // an error. Branches a/b and a__b, for example, both lead to a__b/index.db.
    if (fs::exists(target, ec) && fs::equivalent(source, target)) {
      // Two names that sanitise alike: copying a file onto itself is refused.
      headwatch_branchstore_log().error(fmt::format("Failed to bootstrap branch {}: '{}' and '{}' are the same file", target_branch,
                                 source.string(), target.string()));
      return false;
    }
    kit::atomic_copy_file(source, target);
  } catch (const std::system_error& e) {  // OsError, SymlinkError, filesystem_error, ...
    headwatch_branchstore_log().error(fmt::format("Failed to bootstrap branch {}: {}", target_branch, e.what()));
    return false;
  }
  headwatch_branchstore_log().info(fmt::format("Bootstrapped branch {} from {}", target_branch, source_branch));
  return true;
}

// The name is stored in its sanitised form, so a/b is kept under a__b, the key list_branch_indexes
// looks up. A later call replaces the earlier time, even with an older one.
void BranchIndexStore::record_access(std::string_view branch, const DateTime& when) {
  std::string name = _sanitize_branch_name(branch);
  std::lock_guard lock(access_mutex_);
  branch_access_times_[std::move(name)] = when;
}

std::map<std::string, DateTime> BranchIndexStore::branch_access_times() const {
  std::lock_guard lock(access_mutex_);
  return branch_access_times_;
}

}  // namespace zn
