// Starting other programs: where the system's own command lives, which spawn
// options a child needs, and the two ways the system starts children: a
// short-lived helper whose output is captured under a time limit, and a
// detached background process in a session of its own.
//
// Thread-safety: every function may be called from any thread. The option
// sets are built once and never change; callers get const references to the
// shared instances. Nothing here keeps state between calls (apart from the
// test-only override of the program path).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zn {

// Extra spawn options a child needs beyond what its caller sets itself
// (working directory, standard streams, capture, time limit are always the
// caller's).
struct SpawnOptions {
  // The child calls setsid() between fork and exec: it leads a new session and
  // process group and has no controlling terminal, so the end of its starter's
  // terminal session, a hang-up and signals to the starter's group miss it.
  bool start_new_session = false;
};

// The program to start for the system's own command ("zelto-norvak"): the
// running executable as the kernel names it (/proc/self/exe), absolute and
// resolved, never a relative entry of the search path; every process of the
// system is the same program. Absent when it cannot be read or is no longer
// an executable file.
std::optional<std::string> get_console_script_path();

// The standard executable search for `name` over a PATH value (absent: the
// environment's PATH, or the system's default search path when PATH is
// unset): the first entry whose candidate exists (links followed), is no
// directory and is executable by this process, returned as formed (an empty
// entry gives the bare name, a relative entry a relative path). Absent when no
// entry has one, and always for an empty value.
std::optional<std::string> find_on_search_path(std::string_view name,
                                               std::optional<std::string_view> search_path = std::nullopt);

// The program a run of `name` starts: `name` itself when it holds a "/";
// else the first executable of that name in the absolute entries of PATH
// (the system's default search path when PATH is unset) that lies neither
// in `cwd` (when given) nor in a served folder, links resolved. A relative or
// empty entry is never searched: the child would look there after its change
// of folder, in the repository it works in. The candidates are found once
// per name and PATH value (again when one is gone). Raises zn::OsError
// (ENOENT) naming `name` when there is none. run_captured and spawn_detached
// start what this gives.
std::string resolve_program(const std::string& name, const std::filesystem::path* cwd = nullptr);

// The served folders (the repositories a process serves): no program that
// lies in one is started by name. Counted: a folder added twice stays one
// until removed twice. Any thread.
void add_served_folder(const std::filesystem::path& folder);
void remove_served_folder(const std::filesystem::path& folder);

// Test-only: makes get_console_script_path return `path` (absent restores the
// real lookup). Lets tests of callers start the real program from a test binary.
void set_console_script_path_for_testing(std::optional<std::string> path);

// Owns a started child process: unless it has been reaped, the child is
// killed (SIGKILL) and reaped when the owner goes, on every way out, so no
// child outlives its caller's scope and no zombie is left. Move-only; not
// thread-safe (one thread drives one child).
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reaps the child if it has exited, without waiting; true once it is gone
  // (also when another caller reaped it first: it is then never signalled).
  bool try_reap() noexcept;
  bool exited() const { return exited_; }
  // Exit status, or the negated signal number when a signal ended the child;
  // -1 before the exit, or when the exit was reaped elsewhere.
  int returncode() const { return returncode_; }
  // SIGKILL and a blocking reap, unless the child is already gone.
  void kill_and_reap() noexcept;

 private:
  pid_t pid_;
  bool exited_ = false;
  int returncode_ = -1;
};

// Options for a detached background process: start_new_session = true.
// Always the same shared instance.
const SpawnOptions& get_daemon_spawn_kwargs();
// Options for a helper program run for its output: none on POSIX. Always the
// same shared instance.
const SpawnOptions& get_subprocess_hidden_kwargs();

// Outcome of run_captured. returncode: exit status, or the negated signal
// number when the child was ended by a signal. When timed_out is set the child
// was killed and reaped, and the captured bytes are discarded (empty).
struct CapturedRun {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int returncode = 0;
  bool timed_out = false;
};

// Runs argv[0] (resolve_program, with `cwd`) with the remaining
// elements as its arguments (no shell: each element is one argument), in
// `cwd`, with the caller's environment and (without `input`) standard input,
// and standard output and error captured through two pipes that are drained
// together, so a large output on either cannot stall the child. The time limit runs from the start
// of the child to its exit; when it passes, the child gets SIGKILL and is
// reaped before this returns. The child starts with SIGPIPE at its default and
// an empty signal mask, and inherits no descriptor but 0, 1 and 2.
//
// With `input`, standard input is a pipe instead: the bytes are written to
// it in the same loop that drains the two output pipes (so a child that
// answers while it still reads cannot stall either side), and it is closed
// once they are all written. A child that exits or closes its input early
// just ends the feeding; the caller's process never gets SIGPIPE from it.
// An empty `input` gives the child an input at end of file.
//
// Raises zn::OsError (a std::system_error) when the child cannot be started,
// naming `cwd` when it cannot be entered and the program otherwise; the code
// is ENOENT when the program is not found or `cwd` does not exist.
CapturedRun run_captured(const std::vector<std::string>& argv, const std::filesystem::path& cwd, double timeout_seconds,
                         const SpawnOptions& options = get_subprocess_hidden_kwargs(),
                         std::optional<std::string_view> input = std::nullopt);

// Starts argv[0] (resolve_program) with all three
// standard streams on the null device and no other inherited descriptor,
// applying `options`. Returns the child's pid without waiting for it; the
// caller may reap it (or hand it to a ChildProcess). Raises zn::OsError (a
// std::system_error) naming the program when it cannot be started.
pid_t spawn_detached(const std::vector<std::string>& argv, const SpawnOptions& options);

}  // namespace zn
