// The git HEAD watcher (see headwatch.hpp).
#include "monitors/headwatch/headwatch.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "kit/files.hpp"
#include "kit/log.hpp"
#include "kit/text.hpp"
#include "monitors/watch_task.hpp"

namespace zn {
namespace fs = std::filesystem;

namespace {

// Polls a repository's HEAD file and reports each branch change it notices to a callback, noting
// the switch in the branch index store. The constructor builds the store and a shared State;
// start() reads the first branch and spawns the loop, which works on that State until stop() or
// the destructor ends it. A poll compares HEAD with the last branch seen, so a switch away and
// back between two polls goes unnoticed. The git files are read directly, without running git. The
// create_headwatch functions turn settings into a watcher that is not yet started.
log::Logger& headwatch_log() { return log::get_logger("zelto_norvak.monitors.headwatch"); }

constexpr std::string_view kHeadsPrefix = "ref: refs/heads/";
// HEAD and a loose ref hold one line; packed refs one line per ref, and even
// repositories with a hundred thousand tags stay far below this.
constexpr size_t kRefFileCap = 64 * 1024;
// A larger packed-refs file is treated as absent by read_git_file, and get_current_commit then
// finds no commit in it.
constexpr size_t kPackedRefsCap = 64 * 1024 * 1024;

// A file below .git, read without following a final link; absent on any
// read failure (missing, a directory, a link, a FIFO, too large).
std::optional<std::string> read_git_file(const fs::path& path, size_t cap) {
  // Only these two kinds of failure mean "absent"; any other exception, such as running out of
  // memory, passes through.
  try {
    return kit::read_file_nofollow(path, cap);
  } catch (const std::system_error&) {  // OsError, SymlinkError, NotRegularFileError
    return std::nullopt;
  } catch (const kit::FileTooLargeError&) {
    return std::nullopt;
  }
}

// Whether `branch` can name a file below refs/heads without leaving it: no
// empty, "." or ".." component and no component starting with "." (git
// refuses such names anyway; a planted HEAD could hold one).
bool is_safe_ref_path(std::string_view branch) {
  if (branch.empty()) return false;
  for (const std::string& part : kit::split(branch, "/")) {
    // The empty-part test also stops a leading slash: joining a path with an absolute one drops
    // everything to its left, and the read would leave .git.
    if (part.empty() || part.starts_with('.')) return false;
  }
  return true;
}

// For log lines only. Changes are judged on the optional itself, so a branch really named None
// stays distinct from no branch.
std::string show(const std::optional<std::string>& branch) { return branch ? *branch : "None"; }

double number_setting(const kit::Json& config, const char* key, double fallback) {
  auto it = config.find(key);
  if (it == config.end()) return fallback;
  // Only a missing key takes the fallback; a key that is present with null or a string is an
  // error.
  if (!it->is_number()) throw std::invalid_argument(fmt::format("\"{}\" must be a number", key));
  return it->get<double>();
}

int64_t integer_setting(const kit::Json& config, const char* key, int64_t fallback) {
  auto it = config.find(key);
  if (it == config.end()) return fallback;
  // A value such as 2.5 is refused rather than cut to 2.
  if (!it->is_number_integer()) throw std::invalid_argument(fmt::format("\"{}\" must be an integer", key));
  return it->get<int64_t>();
}

}  // namespace

// Gives the branch name, a short form of a detached HEAD, or nothing when HEAD cannot be read.
// Text that is not UTF-8 throws instead: start() passes that on, while the watch loop logs it and
// tries again at the next poll. An empty HEAD gives an empty string, which is why callers test for
// empty as well as absent.
std::optional<std::string> read_head_branch(const fs::path& repo_root) {
  std::optional<std::string> raw = read_git_file(repo_root / ".git" / "HEAD", kRefFileCap);
  if (!raw) return std::nullopt;
  if (!kit::is_valid_utf8(*raw))
    throw std::runtime_error("HEAD is not valid UTF-8: " + (repo_root / ".git" / "HEAD").string());
  const std::string text = kit::strip(*raw);
  // The rest is taken whole, slashes included: "ref: refs/heads/feature/x" gives "feature/x".
  if (text.starts_with(kHeadsPrefix)) return text.substr(kHeadsPrefix.size());
  // Detached (a commit hash, or a ref outside refs/heads): its first 8 characters.
  return kit::cp_prefix(text, 8);
}

// Kept apart from GitWatcher and shared with the loop, so a loop that is still winding down never
// touches a destroyed watcher.
struct GitWatcher::State {
  fs::path repo_root;
  BranchChangeCallback on_branch_change;
  double check_interval = 2.0;
  std::shared_ptr<BranchIndexStore> store;
  // The last branch seen, set by start() and then by the loop; a change is a difference from this
  // value.
  std::optional<std::string> current_branch;
  // Makes a second start() do nothing, and ends the loop at its next test when cleared.
  bool running = false;
  rt::Task<void> task;  // valid while started
};

// The quota is converted from units of 1024 cubed bytes and truncated: 0.5 becomes 536870912
// bytes. The store's callback holds its own copy of the root, so it stays valid without the
// watcher.
GitWatcher::GitWatcher(fs::path repo_root, fs::path data_dir, BranchChangeCallback on_branch_change,
                       double check_interval, int64_t max_branches, int64_t max_age_days, double disk_quota_gb)
    : repo_root_(std::move(repo_root)),
      check_interval_(check_interval),
      store_(
          std::make_shared<BranchIndexStore>(std::move(data_dir), max_branches, max_age_days,
                                             static_cast<int64_t>(std::trunc(disk_quota_gb * 1024.0 * 1024.0 * 1024.0)),
                                             [root = repo_root_] { return read_head_branch(root); })),
      state_(std::make_shared<State>()) {
  state_->repo_root = repo_root_;
  state_->on_branch_change = std::move(on_branch_change);
  state_->check_interval = check_interval_;
  state_->store = store_;
}

GitWatcher::~GitWatcher() {
  // The task keeps its state alive; ending it is enough.
  state_->running = false;
  // A destructor cannot await, so it cancels without waiting for the loop to finish. The task is
  // not valid if start() never ran.
  if (state_->task.valid()) state_->task.cancel();
}

std::optional<std::string> GitWatcher::get_current_branch() const { return read_head_branch(repo_root_); }

// Looks for the branch's own ref file first, because git writes new commits there while
// packed-refs may still hold an older one. With a detached HEAD, the eight characters are looked
// up as if they were a branch name.
std::optional<std::string> GitWatcher::get_current_commit() const {
  const std::optional<std::string> branch = get_current_branch();
  if (!branch) return std::nullopt;
  const fs::path git_dir = repo_root_ / ".git";
  // An unsafe name skips just the file lookup; the packed-refs search compares text and builds no
  // path from it.
  if (is_safe_ref_path(*branch)) {
    if (auto loose = read_git_file(git_dir / "refs" / "heads" / *branch, kRefFileCap)) return kit::strip(*loose);
  }
  const std::optional<std::string> packed = read_git_file(git_dir / "packed-refs", kPackedRefsCap);
  if (!packed) return std::nullopt;
  const std::string wanted = "refs/heads/" + *branch;
  for (const std::string& line : kit::splitlines(*packed)) {
    if (!line.ends_with(wanted)) continue;
    // A packed-refs entry is the hash, a space and the ref name, so the first field is the commit.
    std::vector<std::string> fields = kit::split_ws(line);
    if (!fields.empty()) return fields.front();
  }
  return std::nullopt;
}

rt::Awaitable<void> GitWatcher::start() {
  State& state = *state_;
  if (state.running) co_return;
  // Read before the loop exists, so its first pass has something to compare with and the starting
  // branch is not reported as a change. A throw here leaves the watcher stopped.
  state.current_branch = get_current_branch();
  state.task = monitors_detail::spawn_watch_task(_watch_loop(state_), "GitWatcher");
  // Must be set before the loop first tests it, or the loop would end at once; nothing is awaited
  // between the spawn and this line.
  state.running = true;
  headwatch_log().info(fmt::format("Started git watcher on branch: {}", show(state.current_branch)));
}

// The last branch seen is kept, but a later start() reads HEAD afresh, so a switch made while
// stopped is not reported.
rt::Awaitable<void> GitWatcher::stop() {
  State& state = *state_;
  state.running = false;
  co_await monitors_detail::end_watch_task(state.task);
  headwatch_log().info("Stopped git watcher");
}

bool GitWatcher::is_running() const { return state_->running; }

std::optional<std::string> GitWatcher::current_branch() const { return state_->current_branch; }

rt::Awaitable<void> GitWatcher::_watch_loop(std::shared_ptr<State> state) {
  // Worked out once per start, from the interval the constructor stored.
  const auto pause = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(state->check_interval));
  while (state->running) {
    try {
      std::optional<std::string> new_branch = read_head_branch(state->repo_root);
      // An absent branch differs from any name, so HEAD becoming unreadable counts as a change,
      // and so does its return.
      if (new_branch != state->current_branch) {
        // The new branch is stored before the callback runs, so a callback that throws is logged
        // once and not called again for the same change.
        std::optional<std::string> old_branch = std::exchange(state->current_branch, new_branch);
        if (new_branch && !new_branch->empty()) state->store->record_access(*new_branch, DateTime::now_local());
        headwatch_log().info(fmt::format("Branch changed: {} -> {}", show(old_branch), show(new_branch)));
        if (state->on_branch_change) {
          // Without a new branch the callback gets "main", the same fallback get_branch_db_path
          // uses; the old branch is passed as it was, possibly absent.
          state->on_branch_change(new_branch && !new_branch->empty() ? *new_branch : std::string("main"), old_branch);
        }
      }
    } catch (const std::exception& e) {
      headwatch_log().error(fmt::format("Error in git watcher: {}", e.what()));
    }
    // The only suspension point: a stop's cancellation lands here.
    co_await rt::sleep(pause);
  }
}

// Absent and null settings both mean all defaults; anything else that is not a mapping throws.
// Keys other than the four read here are ignored.
GitWatcher create_headwatch(fs::path repo_root, fs::path data_dir, BranchChangeCallback on_branch_change,
                            const std::optional<kit::Json>& config) {
  const kit::Json settings = config && !config->is_null() ? *config : kit::Json::object();
  if (!settings.is_object()) throw std::invalid_argument("the git watcher's settings must be a mapping");
  return GitWatcher(std::move(repo_root), std::move(data_dir), std::move(on_branch_change),
                    number_setting(settings, "check_interval", 2.0), integer_setting(settings, "max_branches", 10),
                    integer_setting(settings, "max_age_days", 30), number_setting(settings, "disk_quota_gb", 2.0));
}

// Takes the limits from the typed configuration, so the checks on JSON values do not apply; the
// poll interval is not part of it and comes from the caller.
GitWatcher create_headwatch(fs::path repo_root, fs::path data_dir, BranchChangeCallback on_branch_change,
                            const config::BranchesConfig& branches, double check_interval) {
  return GitWatcher(std::move(repo_root), std::move(data_dir), std::move(on_branch_change), check_interval,
                    branches.max_count.value(), branches.max_age_days.value(), branches.disk_quota_gb.value());
}

}  // namespace zn
