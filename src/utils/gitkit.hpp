// The git command-line program for the rest of the system: one runner that
// every git call goes through, repository and commit lookup, the rules for
// branch names, and the history queries (recent commits, churn, authors,
// branch diff) turned into plain JSON-shaped records.
//
// Failures are values: a failed, timed-out or missing git is a GitResult with
// a non-zero code, and the queries turn it into an empty result or an
// {"error": ...} mapping after one log line on "zelto_norvak.utils.gitkit".
// Caller-supplied branch and revision names that begin with "-" never reach
// git, and they always follow "--end-of-options", so no value can become an
// option.
//
// No program that a repository configures ever runs. Every git call first
// reads the config's program keys (`git config --get-regexp`, which starts
// nothing) and then runs with options that override each one the repository
// sets by name: the filter drivers (clean, smudge, process) and diff drivers
// (textconv, command) that .gitattributes picks, diff.external, merge drivers,
// ssh, askpass and editor commands, credential helpers, gpg. On top of that
// it never starts a pager, a hook or an fsmonitor, and it uses no transport,
// so a lazy fetch cannot run a remote's programs. A config that cannot be
// read, or whose key names cannot be overridden, means git is not run: the
// call fails with status 128 and says why on standard error.
//
// Submodules are left alone: no command recurses into one, and the commands
// that look at working trees (diff, status) get `--ignore-submodules=dirty`
// and `--submodule=short` after their name, so that git never starts a git
// of its own inside a submodule, whose config (its own file, what it
// includes, its worktree config) the overrides never read. A changed
// submodule still shows as its recorded commits.
//
// A command that reads attributes (diff, log, show, status, check-attr and
// the like) first has its batch look, once, for an attributes file that
// git could wait on (a FIFO or a device at a .gitattributes of the root or a
// tracked path's directory, at the repository's info/attributes or at the
// user's attributes file): where there is one, git is not run, and the call
// fails with status 128, naming the file.
//
// Thread-safety: no state, no locks; any thread may call anything. Every call
// that runs git blocks its thread until git exits (at most the time limit,
// 30 s by default, then the child is killed and reaped); the config read
// counts against the same limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/datetime.hpp"
#include "kit/json.hpp"
#include "utils/process.hpp"

namespace zn {

// What one git run produced. The texts are git's whole output decoded as
// UTF-8 with CR LF and lone CR turned into LF, nothing trimmed. returncode is
// 0 for success, the negated signal number when git died of a signal.
struct GitResult {
  std::string stdout_text;
  std::string stderr_text;
  int returncode = 0;
  bool operator==(const GitResult&) const = default;
};

inline constexpr double kGitDefaultTimeoutSeconds = 30.0;

// Raised when git's output is not valid UTF-8.
class GitOutputDecodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Runs "git" followed by `args` in `repo_root`. A time-out gives
// {"", "Command timed out", 1}; no git on PATH or a missing `repo_root` gives
// {"", "git not found", 1}. Other start failures (a `repo_root` that is not a
// directory or may not be entered) raise std::system_error; output that is
// not UTF-8 raises GitOutputDecodeError.
GitResult run_git_command(const std::filesystem::path& repo_root, const std::vector<std::string>& args,
                          double timeout = kGitDefaultTimeoutSeconds);

// The same runner for callers that need git's exact bytes (NUL-separated
// path lists, which the text form's line-break folding would corrupt) or feed
// it standard input: "git", the same safety options, then `args`, in
// `repo_root`, under `timeout`, with `input` (when given) as standard input.
// Nothing is decoded or logged. Raises std::system_error when git cannot be
// started (code ENOENT: no git on PATH, or no `repo_root`).
CapturedRun run_git_raw(const std::filesystem::path& repo_root, const std::vector<std::string>& args,
                        double timeout = kGitDefaultTimeoutSeconds,
                        std::optional<std::string_view> input = std::nullopt);

// Several runs started together (discovery's listings and checks) share one
// read of the config's program keys, made when the batch is: `run` is
// run_git_raw's run of `args` with the overrides read then, each run under
// the batch's `timeout` on its own (the read had its own). When the config
// could not be read or was refused, every run answers with that failure and
// git is not started. The constructor raises as run_git_raw does; `run` may
// be called from several threads at once.
class GitBatch {
 public:
  explicit GitBatch(std::filesystem::path repo_root, double timeout = kGitDefaultTimeoutSeconds);
  CapturedRun run(const std::vector<std::string>& args, std::optional<std::string_view> input = std::nullopt) const;
  // One run within `seconds`, the share left of the caller's own time limit.
  CapturedRun run_for(const std::vector<std::string>& args, double seconds) const {
    return run_within(args, std::nullopt, seconds);
  }

 private:
  friend CapturedRun run_git_raw(const std::filesystem::path&, const std::vector<std::string>&, double,
                                 std::optional<std::string_view>);
  CapturedRun run_within(const std::vector<std::string>& args, std::optional<std::string_view> input,
                         double seconds) const;

  // The refusal of every run that reads attributes, looked for at the first.
  const std::optional<CapturedRun>& attributes_refusal(double seconds) const;

  std::filesystem::path repo_root_;
  double timeout_;
  std::vector<std::string> prefix_;  // "git", the safety options and the overrides
  std::optional<CapturedRun> failure_;
  struct AttributesCheck;
  std::shared_ptr<AttributesCheck> attributes_;  // shared by copies; guarded by its once flag
};

// The nearest directory, from the working directory up to (not including) "/",
// that holds a ".git" entry of any kind; the working directory when none does.
std::filesystem::path find_repo_root();

// HEAD's commit name (abbreviated when `short_name`), absent on any failure.
std::optional<std::string> get_head_commit(const std::filesystem::path& repo_root, bool short_name = true);

// A path as git's text output writes it: a name in double quotes with C
// escapes (\", \\, \t, \n, \a, \b, \f, \r, \v, and three octal digits for
// any other byte) is unquoted; any other text is the name itself.
std::string unquote_git_path(std::string_view text);

// Branch names ---------------------------------------------------------------

// "origin/main", "refs/heads/main", "refs/remotes/origin/main" -> "main".
// Absent for an absent, empty or all-white-space name, or nothing left.
std::optional<std::string> normalize_branch_name(std::optional<std::string_view> name);
// A directory name for a branch: "/" and "\" become "__", every code point
// that is not a letter, a numeric character or one of "-_." becomes "_", at
// most 100 code points, "default" when nothing usable is left.
std::string sanitize_branch_name(std::string_view branch);
// The checked-out branch; absent on a detached HEAD or any failure.
std::optional<std::string> resolve_display_branch(const std::filesystem::path& repo_root);
// What is checked out, for a status: the branch's name (also before its
// first commit), or "(HEAD detached at <abbreviated commit>)"; absent when
// git cannot tell (no repository, no git).
std::optional<std::string> describe_checkout(const std::filesystem::path& repo_root);
// origin's HEAD (without "refs/remotes/origin/"), else "main" or "master" when
// they resolve, else "main".
std::string get_default_branch(const std::filesystem::path& repo_root);
// The branch a comparison of `target` (absent: the checked-out branch) takes
// as its base when the caller names none: origin's HEAD, "main", "master" (as
// get_default_branch finds them), else the checked-out branch when it is not
// the target itself; absent when none of them is there.
std::optional<std::string> detect_base_branch(const std::filesystem::path& repo_root,
                                              std::optional<std::string_view> target = std::nullopt);
// Whether `branch`, or "origin/" + `branch`, resolves to a revision. False for
// a name that begins with "-".
bool branch_exists(const std::filesystem::path& repo_root, std::string_view branch);

// History queries ------------------------------------------------------------

// A local wall-clock time without zone, whole seconds (microseconds 0, no
// offset).
using LocalDateTime = kit::DateTime;

// The start of a period: "7d", "24h", "30m" (minutes), "2w" count back from
// `now` (the local time when absent); an ISO 8601 date or date-time, extended
// or basic, is that moment (fraction and zone offset dropped); anything
// unreadable is now minus 7 days. Raises std::overflow_error when the start
// falls outside the years 1..9999, a count wider than 64 bits included.
LocalDateTime parse_time_spec(std::string_view since, std::optional<LocalDateTime> now = std::nullopt);
// The same reading without the fallback: absent for a text that is neither a
// count with its unit nor an ISO 8601 date or date-time. Raises as
// parse_time_spec does.
std::optional<LocalDateTime> read_time_spec(std::string_view since, std::optional<LocalDateTime> now = std::nullopt);

struct NumstatTriple {
  int64_t additions = 0;
  int64_t deletions = 0;
  std::string path;
  bool operator==(const NumstatTriple&) const = default;
};
// One "--numstat" line: tab-separated additions, deletions, path; "-" counts
// as 0. Absent with fewer than three fields; std::invalid_argument when a
// count is not an integer.
std::optional<NumstatTriple> _parse_numstat_line(std::string_view line);

// What a history query found, or why git could not say: on failure `records`
// is empty and `error` holds git's reason ("git log failed (exit status 128):
// fatal: bad revision 'x'"), the runner's ("... (exit status 1): Command timed
// out") or the refusal of a branch that begins with "-".
struct GitQuery {
  kit::Json records;
  std::optional<std::string> error{};
};

// Commits of the period, newest first, at most `limit`:
// [{"hash", "author", "email", "timestamp", "message",
//   "files": [{"path", "change_type"}]}]. Empty on failure or for a branch
// that begins with "-".
kit::Json get_recent_commits(const std::filesystem::path& repo_root, std::string_view since = "7d",
                             std::optional<std::string_view> branch = std::nullopt, int limit = 100);
GitQuery query_recent_commits(const std::filesystem::path& repo_root, std::string_view since = "7d",
                              std::optional<std::string_view> branch = std::nullopt, int limit = 100);
// Churn of the period: {path: {"commits", "additions", "deletions"}} in order
// of first appearance; binary files are left out. The log is shared out over
// up to `workers` git processes (0: one per core, at most 8; 1: one log of
// the whole window), which changes the time taken, never the result.
kit::Json get_file_change_counts(const std::filesystem::path& repo_root, std::string_view since = "30d",
                                 std::optional<std::string_view> branch = std::nullopt, size_t workers = 0);
GitQuery query_file_change_counts(const std::filesystem::path& repo_root, std::string_view since = "30d",
                                  std::optional<std::string_view> branch = std::nullopt, size_t workers = 0);
// Authors of the period on HEAD: [{"name", "email", "commits"}], git's order.
kit::Json get_authors_for_period(const std::filesystem::path& repo_root, std::string_view since = "30d");
// Files changed on the target since it left the base, and the commits between
// them: {"base_branch", "head_branch", "files_changed", "commit_count",
// "files": [{"path", ["old_path",] "additions", "deletions", "status"}]}, the
// same with "note" when base and target are equal, or {"error": text}. Paths
// are git's names as they are (never quoted); a renamed or copied file is
// listed under its new path with its source as "old_path"; "status" is
// "added", "modified", "deleted", "renamed", "copied" or "type_changed".
// An absent or blank base is the one detect_base_branch finds (an error names
// the names tried when there is none), an absent or blank target the
// checked-out branch. A name is reported as not found only when git answers
// in the repository; otherwise, and when the diff or the count fails, the
// error carries git's reason.
// `head_param` is how messages name the caller's parameter for the target.
kit::Json get_branch_diff(const std::filesystem::path& repo_root,
                          std::optional<std::string_view> base_branch = std::nullopt,
                          std::optional<std::string_view> head_branch = std::nullopt,
                          std::string_view head_param = "target_branch");

// A changed path of a comparison, as far as reading its text needs it.
struct ComparedPath {
  std::string status;                     // as in get_branch_diff's "status"
  std::optional<std::string> old_path{};  // a rename's or copy's source
  std::string head_blob;                  // the target's blob; empty when the target has no file there
  std::string base_blob;                  // the base's blob; empty when the base had no file there
  bool head_is_file = false;              // the target's is a regular file (no link, no submodule)
  bool base_is_file = false;              // the base's (a rename's source) is a regular file
};

// get_branch_diff's answer (`result`) with what reading the files of a
// comparison needs: the range git compared ("<base>...<target>", the base
// with "origin/" where only that resolved) and each changed path's entry, by
// its path as listed. `range` is empty for an error or the same branch.
struct BranchComparison {
  kit::Json result;
  std::string range{};
  std::unordered_map<std::string, ComparedPath> paths{};
};
BranchComparison compare_branches(const std::filesystem::path& repo_root,
                                  std::optional<std::string_view> base_branch = std::nullopt,
                                  std::optional<std::string_view> head_branch = std::nullopt,
                                  std::string_view head_param = "target_branch");

// What the two sides of a comparison hold of one changed file: the lines the
// range added or changed, as (first line, count) on the target's side, 1-based,
// a count of 0 being lines removed after that line; the target's copy of the
// file (absent when the target has no regular file there: deleted, now a
// link), and the base's copy (absent when the base had none: added). A
// renamed file's base copy is its source's. `unread` says why they could not
// be had (a copy is larger than the limit, git failed); both copies are then
// absent.
struct ChangedText {
  std::vector<std::pair<int64_t, int64_t>> hunks{};
  std::optional<std::string> content{};
  std::optional<std::string> base_content{};
  std::optional<std::string> unread{};
};
// The changed text of `paths` (paths of `comparison` with a regular file on
// at least one side; others are left out), each copy read only when it is at
// most `max_bytes` long. A few git runs for all of them together; the patch
// is read only for files both sides have, so an added or a deleted file's
// size is bounded by `max_bytes` too.
std::unordered_map<std::string, ChangedText> read_changed_text(const std::filesystem::path& repo_root,
                                                               const BranchComparison& comparison,
                                                               const std::vector<std::string>& paths, size_t max_bytes);

// A file's copy at a revision, for read_files_at.
struct FileAtRevision {
  std::string revision;  // what git resolves: a commit, a branch, "HEAD", "<commit>^"
  std::string path;      // as git lists it (any bytes)
};
// The copies of files at revisions, in the order asked: each the bytes of
// the blob the revision holds at the path, when there is one of at most
// `max_bytes` (all copies together at most 64 MiB, the first ones first);
// absent otherwise (no such revision or path, a folder or a submodule there,
// too large, git failed). Two git runs for all of them.
std::vector<std::optional<std::string>> read_files_at(const std::filesystem::path& repo_root,
                                                      const std::vector<FileAtRevision>& wanted, size_t max_bytes);

}  // namespace zn
