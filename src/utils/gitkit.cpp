#include "utils/gitkit.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "kit/log.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"
#include "utils/gitincludes.hpp"
#include "utils/process.hpp"

namespace zn {

namespace {

log::Logger& utils_gitkit_log() { return log::get_logger("zelto_norvak.utils.gitkit"); }

// Every git run carries these first. A repository's config (which may come
// with an unpacked archive, a shared disk or a crafted checkout) must not make
// a query start a program: no fsmonitor, no hook (an index refresh runs
// post-index-change), no pager, and no transport at all (a lazy fetch of a
// partial clone would run the remote's upload-pack, ssh command or
// credential helper). Settings given here outrank every config file.
//
// Submodules are left alone: git would otherwise start a git of their own in
// them (a status to see whether one is dirty, a diff to show one inline), and
// that git reads the submodule's config, whose program keys the overrides
// below never saw. Options given here reach such a git too, but a driver
// named in the submodule's config would not be covered by name. So nothing
// recurses into a submodule, a changed submodule is shown as its commits
// only, and no summary of one is asked for. (A submodule's own
// `submodule.<name>.ignore` in .gitmodules outranks diff.ignoreSubmodules;
// the option the runner adds to each command that looks at working trees,
// below, outranks both.)
const std::vector<std::string> kGitPrefix = {"git",
                                             "--no-pager",
                                             "-c",
                                             "core.fsmonitor=false",
                                             "-c",
                                             "core.hooksPath=/dev/null",
                                             "-c",
                                             "protocol.allow=never",
                                             "-c",
                                             "submodule.recurse=false",
                                             "-c",
                                             "diff.ignoreSubmodules=dirty",
                                             "-c",
                                             "diff.submodule=short",
                                             "-c",
                                             "status.submoduleSummary=false"};

// Options put right after the subcommand. `--ignore-submodules=dirty` keeps
// a submodule whose recorded commit changed in the answer but never looks
// into its working tree (which would start a status there); given on the
// command line it outranks every config and .gitmodules setting.
// `--submodule=short` names a changed submodule's two commits instead of
// starting a diff or reading a log inside it.
std::vector<std::string_view> submodule_options(std::string_view subcommand) {
  if (subcommand == "diff") return {"--ignore-submodules=dirty", "--submodule=short"};
  if (subcommand == "status" || subcommand == "diff-index" || subcommand == "diff-files") {
    return {"--ignore-submodules=dirty"};
  }
  if (subcommand == "log" || subcommand == "show") return {"--submodule=short"};
  return {};
}

// Subcommands that read attributes (to choose drivers and filters, to tell
// binary files): git opens each .gitattributes on its way to a path, and the
// repository's info/attributes and the user's attributes file, and an open of
// a FIFO there waits for a writer until the time limit. The others of the
// system's (rev-parse, ls-files, check-ignore, cat-file, rev-list, config,
// branch refs, shortlog) read none.
bool reads_attributes(std::string_view subcommand) {
  static constexpr std::string_view kReaders[] = {
      "diff",  "diff-index", "diff-files", "diff-tree", "log",      "show",   "whatchanged", "status",
      "blame", "annotate",   "grep",       "check-attr", "archive", "format-patch", "range-diff", "stash"};
  return std::find(std::begin(kReaders), std::end(kReaders), subcommand) != std::end(kReaders);
}

// Config keys whose value is a program git may start, or that decide whether
// one starts, with the value that keeps git from starting anything. `named`
// keys carry a name of the repository's choosing between section and
// variable (the driver that .gitattributes picks, a remote, a protocol), so
// no fixed option can cover them: each one the config defines is overridden
// by name. Rows with `any_scope` are overridden wherever they are set; the
// others only where the repository sets them (its own config, its worktree
// config and what they include), so a user's own filters (git-lfs) keep
// working. uploadpack.packObjectsHook needs no row: git reads it only from
// the user's and the system's config.
struct ProgramKey {
  std::string_view section;
  bool named;
  std::string_view variable;
  std::string_view neutral;
  bool any_scope = false;
};
constexpr ProgramKey kProgramKeys[] = {
    {"filter", true, "clean", ""},
    {"filter", true, "smudge", ""},
    {"filter", true, "process", ""},
    {"filter", true, "required", "false"},
    {"diff", true, "textconv", ""},
    {"diff", true, "command", ""},
    {"diff", false, "external", ""},
    {"merge", true, "driver", ""},
    {"protocol", true, "allow", "never", true},
    {"remote", true, "uploadpack", "git-upload-pack"},
    {"remote", true, "receivepack", "git-receive-pack"},
    {"core", false, "sshcommand", ""},
    {"core", false, "askpass", ""},
    {"core", false, "editor", ":"},
    {"sequence", false, "editor", ":"},
    {"core", false, "alternaterefscommand", ""},
    {"credential", false, "helper", ""},
    {"credential", true, "helper", ""},
    {"gpg", false, "program", ""},
    {"gpg", true, "program", ""},
    {"log", false, "showsignature", "false"},
};
// The config listing asks only for these sections (git gives names with the
// section and the variable in lower case, the name between them as written).
constexpr std::string_view kProgramKeyPattern =
    "^(filter|diff|merge|protocol|remote|core|sequence|credential|gpg|log)\\.";
// The scopes a repository cannot write.
constexpr std::string_view kTrustedScopes[] = {"system", "global", "command"};
// More overrides than any real config needs: a config that asks for more is
// refused rather than run with an argument list of its making.
constexpr size_t kMaxOverrides = 256;

const ProgramKey* program_key(std::string_view name, bool& named) {
  const size_t first = name.find('.');
  const size_t last = name.rfind('.');
  if (first == std::string_view::npos) return nullptr;
  const std::string_view section = name.substr(0, first);
  const std::string_view variable = name.substr(last + 1);
  named = last != first;
  for (const ProgramKey& key : kProgramKeys) {
    if (key.section == section && key.variable == variable && key.named == named) return &key;
  }
  return nullptr;
}

CapturedRun refusal(std::string reason) {
  CapturedRun out;
  out.returncode = 128;
  out.stderr_bytes = "fatal: not running git: " + std::move(reason) + "\n";
  return out;
}

// Whether git, opening `path` to read its patterns, could wait there or read
// without end: there is something, and it is no regular file, no directory
// and (where git does not follow one) no link: a FIFO, a device, a socket.
bool irregular_attributes_path(const std::filesystem::path& path, bool follow) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

// The first attributes file that git, comparing files in `repo_root`, could
// wait on: the repository's info/attributes and the user's attributes file
// (core.attributesFile, else the default under $XDG_CONFIG_HOME or
// ~/.config; git follows links to both), the root's .gitattributes and that
// of every directory of a tracked path (git reads no link there). Looked at
// with runs of git that read no attributes themselves (`prefix` is the
// batch's options), each under `timeout`. Absent when there is none; a
// question git cannot answer (no repository) leaves its files unchecked, and
// the command itself then fails as it would.
std::optional<std::filesystem::path> irregular_attributes_file(const std::filesystem::path& repo_root,
                                                               const std::vector<std::string>& prefix,
                                                               double timeout) {
  const auto run = [&](std::initializer_list<std::string_view> args) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), args.begin(), args.end());
    return run_captured(argv, repo_root, timeout, get_subprocess_hidden_kwargs(), "");
  };
  const auto answer = [](const CapturedRun& r) -> std::optional<std::string> {
    if (r.timed_out || r.returncode != 0) return std::nullopt;
    std::string text = r.stdout_bytes;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
  };
  std::vector<std::filesystem::path> followed;
  if (auto common = answer(run({"rev-parse", "--path-format=absolute", "--git-common-dir"}))) {
    followed.push_back(std::filesystem::path(*common) / "info" / "attributes");
  }
  if (auto named = answer(run({"config", "--path", "--get", "core.attributesFile"}))) {
    const std::filesystem::path file(*named);
    followed.push_back(file.is_relative() ? repo_root / file : file);
  } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    followed.push_back(std::filesystem::path(xdg) / "git" / "attributes");
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    followed.push_back(std::filesystem::path(home) / ".config" / "git" / "attributes");
  }
  for (const std::filesystem::path& file : followed) {
    if (irregular_attributes_path(file, true)) return file;
  }
  if (irregular_attributes_path(repo_root / ".gitattributes", false)) return repo_root / ".gitattributes";
  const CapturedRun listed = run({"ls-files", "-z"});
  if (listed.timed_out || listed.returncode != 0) return std::nullopt;
  std::unordered_set<std::string_view> seen;
  std::string_view rest = listed.stdout_bytes;
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    const std::string_view path = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      const std::string_view directory = path.substr(0, slash);
      if (!seen.insert(directory).second) continue;
      const std::filesystem::path file = repo_root / directory / ".gitattributes";
      if (irregular_attributes_path(file, false)) return file;
    }
  }
  return std::nullopt;
}

// The "-c" options that override every program key the config defines, or
// the run that answers for git when they cannot be had: git's own failure
// to read the config, a time-out, or a refusal.
struct Overrides {
  std::vector<std::string> options;
  std::optional<CapturedRun> failure;
};

Overrides program_key_overrides(const std::filesystem::path& repo_root, double timeout) {
  std::vector<std::string> argv = kGitPrefix;
  for (const char* arg : {"config", "-z", "--show-scope", "--name-only", "--get-regexp"}) argv.emplace_back(arg);
  argv.emplace_back(kProgramKeyPattern);
  // Reading config runs nothing (includes are files); its input is closed.
  CapturedRun listing = run_captured(argv, repo_root, timeout, get_subprocess_hidden_kwargs(), "");
  Overrides out;
  // Status 1: no key matched.
  if (listing.timed_out || (listing.returncode != 0 && listing.returncode != 1)) {
    out.failure = std::move(listing);
    return out;
  }
  // Pairs of scope and name, each ended by a NUL.
  std::vector<std::string_view> fields;
  std::string_view rest = listing.stdout_bytes;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    if (end == std::string_view::npos) break;
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  std::vector<std::string> seen;
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string_view scope = fields[i];
    const std::string_view name = fields[i + 1];
    bool named = false;
    const ProgramKey* key = program_key(name, named);
    if (key == nullptr) continue;
    const bool trusted =
        std::find(std::begin(kTrustedScopes), std::end(kTrustedScopes), scope) != std::end(kTrustedScopes);
    if (trusted && !key->any_scope) continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    // "-c" splits at the first "=": a name holding one (or a line break)
    // cannot be overridden, so git is not run at all.
    if (name.find_first_of("=\n") != std::string_view::npos) {
      out.failure =
          refusal(fmt::format("the repository's config names a program under a key that cannot be "
                              "overridden: {} (rename or remove it in the repository's git config)",
                              kit::repr_str(name)));
      return out;
    }
    if (seen.size() == kMaxOverrides) {
      out.failure =
          refusal(fmt::format("the repository's config names programs under more than {} keys", kMaxOverrides));
      return out;
    }
    seen.emplace_back(name);
    out.options.emplace_back("-c");
    out.options.push_back(fmt::format("{}={}", name, key->neutral));
  }
  return out;
}

std::string format_args(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += kit::repr_str(args[i]);
  }
  out += "]";
  return out;
}

// The limit as the caller wrote it: 30 -> "30", 0.5 -> "0.5".
std::string format_seconds(double seconds) {
  if (std::isfinite(seconds) && std::floor(seconds) == seconds && std::fabs(seconds) < 1e15)
    return fmt::format("{}", static_cast<long long>(seconds));
  return kit::float_repr(seconds);
}

// UTF-8 text with CR LF and lone CR turned into LF.
std::string decode_output(const std::string& bytes) {
  if (!kit::is_valid_utf8(bytes)) throw GitOutputDecodeError("git output is not valid UTF-8");
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// Lines of a text split at "\n" only: the commit separators below are control
// characters that a general line splitter would also break at.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string_view> split_at(std::string_view text, char sep, size_t max_fields = SIZE_MAX) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = out.size() + 1 < max_fields ? text.find(sep, start) : std::string_view::npos;
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

int64_t read_int(std::string_view text, std::string_view what) {
  auto v = kit::parse_int(text);
  if (!v) throw std::invalid_argument(fmt::format("invalid literal for {}: {}", what, kit::repr_str(text)));
  return *v;
}

bool refused(std::string_view value) { return !value.empty() && value.front() == '-'; }

// The fields of git's "-z" output, each ended by a NUL, in order. Git keeps
// a record's own line break in front of some fields (after a commit header);
// where a field can only be a status, a count or a header, `next_field`
// drops it, never where a path stands.
class NulFields {
 public:
  explicit NulFields(std::string_view bytes) : rest_(bytes) {}
  bool done() const { return rest_.empty(); }
  // The next field as it stands (a path).
  std::string_view next() {
    const size_t nul = rest_.find('\0');
    const std::string_view field = rest_.substr(0, nul);
    rest_ = nul == std::string_view::npos ? std::string_view{} : rest_.substr(nul + 1);
    return field;
  }
  // The next field that is not a path, without the line breaks before it.
  std::string_view next_field() {
    std::string_view field = next();
    while (!field.empty() && field.front() == '\n') field.remove_prefix(1);
    return field;
  }

 private:
  std::string_view rest_;
};

// Whether a status of git's name-status or raw output names two paths, the
// source and the destination (a rename or a copy, with its score).
bool has_two_paths(std::string_view status) {
  return !status.empty() && (status.front() == 'R' || status.front() == 'C');
}

std::string since_arg(std::string_view since) { return "--since=" + parse_time_spec(since).text(); }

kit::Json error_result(std::string text) {
  kit::Json out = kit::Json::object();
  out["error"] = std::move(text);
  return out;
}

// Why `command` gave no answer, in one line: its exit status and what git
// said, the line that carries the failure ("fatal: ...", "error: ...") when
// warnings or a usage text come with it.
std::string failure_text(std::string_view command, const GitResult& r) {
  std::string said;
  for (std::string_view raw : split_lines(r.stderr_text)) {
    std::string line = kit::strip(raw);
    if (line.empty()) continue;
    if (line.starts_with("fatal: ") || line.starts_with("error: ")) {
      said = std::move(line);
      break;
    }
    if (said.empty()) said = std::move(line);
  }
  return fmt::format("{} failed (exit status {}): {}", command, r.returncode, said.empty() ? "git said nothing" : said);
}

std::string refused_branch_text(std::string_view branch) {
  return fmt::format("Invalid branch {}: a branch name cannot begin with '-'", kit::repr_str(branch));
}

// origin's HEAD, else "main" or "master" when they resolve; absent otherwise.
std::optional<std::string> named_default_branch(const std::filesystem::path& repo_root) {
  GitResult r = run_git_command(repo_root, {"symbolic-ref", "refs/remotes/origin/HEAD"});
  std::string ref = kit::strip(r.stdout_text);
  if (r.returncode == 0 && !ref.empty()) {
    // Remove the remote's namespace, not everything up to the last "/": a
    // default branch named "release/2.0" keeps its name.
    constexpr std::string_view kRemotePrefix = "refs/remotes/origin/";
    if (ref.starts_with(kRemotePrefix) && ref.size() > kRemotePrefix.size()) return ref.substr(kRemotePrefix.size());
    auto slash = ref.rfind('/');
    return slash == std::string::npos ? ref : ref.substr(slash + 1);
  }
  if (run_git_command(repo_root, {"rev-parse", "--verify", "main"}).returncode == 0) return "main";
  if (run_git_command(repo_root, {"rev-parse", "--verify", "master"}).returncode == 0) return "master";
  return std::nullopt;
}

bool blank(std::optional<std::string_view> value) { return !value || kit::strip(*value).empty(); }

// Why git cannot answer in `repo_root` at all (not a repository, a config the
// runner refuses, a time-out), or absent when it can. Asked only once a name
// was not found, so that a git that never ran is not reported as a missing
// branch.
std::optional<std::string> git_unusable(const std::filesystem::path& repo_root) {
  GitResult r = run_git_command(repo_root, {"rev-parse", "--git-dir"});
  if (r.returncode == 0) return std::nullopt;
  std::string cause = "Could not compare branches: " + failure_text("git rev-parse", r);
  utils_gitkit_log().warning(fmt::format("get_branch_diff in {}: {}", repo_root.string(), cause));
  return cause;
}

}  // namespace

// ---- runner ----------------------------------------------------------------

CapturedRun run_git_raw(const std::filesystem::path& repo_root, const std::vector<std::string>& args, double timeout,
                        std::optional<std::string_view> input) {
  // A batch of one run: the config is read first, under the same time limit
  // as the whole call.
  const auto started = std::chrono::steady_clock::now();
  const GitBatch batch(repo_root, timeout);
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return batch.run_within(args, input, timeout > spent ? timeout - spent : 0.0);
}

struct GitBatch::AttributesCheck {
  std::once_flag once;
  std::optional<CapturedRun> refusal;
};

GitBatch::GitBatch(std::filesystem::path repo_root, double timeout)
    : repo_root_(std::move(repo_root)),
      timeout_(timeout),
      prefix_(kGitPrefix),
      attributes_(std::make_shared<AttributesCheck>()) {
  // Every git command reads the config first, with its includes: one that
  // git would wait on refuses the batch before any run.
  if (const std::optional<IrregularConfigFile> config = irregular_git_config_file(repo_root_)) {
    const std::string read = config->mailmap ? "reading the mailmap" : "reading its config";
    const std::string how =
        config->included_by
            ? fmt::format("{} ({} by {})", read, config->mailmap ? "named" : "included", config->included_by->string())
            : read;
    const char* named_by = !config->included_by ? ""
                           : config->mailmap    ? " or the key that names it"
                                                : " or its include";
    failure_ =
        refusal(fmt::format("{} is not a regular file, and git would wait on it {} (make it a regular file or "
                            "remove it{})",
                            config->file.string(), how, named_by));
    utils_gitkit_log().warning(fmt::format("Not running git in {}: {} is not a regular file, and git would wait on it",
                                           repo_root_.string(), config->file.string()));
    return;
  }
  Overrides overrides = program_key_overrides(repo_root_, timeout_);
  failure_ = std::move(overrides.failure);
  prefix_.insert(prefix_.end(), overrides.options.begin(), overrides.options.end());
}

CapturedRun GitBatch::run(const std::vector<std::string>& args, std::optional<std::string_view> input) const {
  return run_within(args, input, timeout_);
}

const std::optional<CapturedRun>& GitBatch::attributes_refusal(double seconds) const {
  std::call_once(attributes_->once, [&] {
    const std::optional<std::filesystem::path> file = irregular_attributes_file(repo_root_, prefix_, seconds);
    if (!file) return;
    attributes_->refusal = refusal(fmt::format(
        "{} is not a regular file, and git would wait on it reading the attributes of the files it compares "
        "(make it a regular file or remove it)",
        file->string()));
    utils_gitkit_log().warning(fmt::format("Not running git in {}: {} is not a regular file, and git would wait on it",
                                 repo_root_.string(), file->string()));
  });
  return attributes_->refusal;
}

CapturedRun GitBatch::run_within(const std::vector<std::string>& args, std::optional<std::string_view> input,
                                 double seconds) const {
  if (failure_) return *failure_;
  std::vector<std::string> argv = prefix_;
  if (!args.empty()) {
    if (reads_attributes(args.front())) {
      // Looked for once per batch, within the time of the run that asks.
      const auto started = std::chrono::steady_clock::now();
      if (const std::optional<CapturedRun>& refused = attributes_refusal(seconds)) return *refused;
      seconds -= std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (seconds < 0) seconds = 0;
    }
    argv.push_back(args.front());
    for (std::string_view option : submodule_options(args.front())) argv.emplace_back(option);
    argv.insert(argv.end(), args.begin() + 1, args.end());
  }
  return run_captured(argv, repo_root_, seconds, get_subprocess_hidden_kwargs(), input);
}

namespace {

// One run with run_git_command's failure results and log lines. With
// `raw_stdout`, standard output is git's bytes as written (NUL-separated
// path lists, names in any encoding) and standard error is read as UTF-8
// with each bad byte replaced, since git may echo such a name in it.
GitResult run_git(const std::filesystem::path& repo_root, const std::vector<std::string>& args, double timeout,
                  bool raw_stdout, const GitBatch* batch = nullptr) {
  CapturedRun run;
  try {
    run = batch != nullptr ? batch->run_for(args, timeout) : run_git_raw(repo_root, args, timeout);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) {
      utils_gitkit_log().warning(fmt::format("git executable not found while running args={}", format_args(args)));
      return GitResult{"", "git not found", 1};
    }
    throw;
  }
  if (run.timed_out) {
    utils_gitkit_log().warning(
        fmt::format("git command timed out after {}s: args={}", format_seconds(timeout), format_args(args)));
    return GitResult{"", "Command timed out", 1};
  }
  GitResult result =
      raw_stdout ? GitResult{std::move(run.stdout_bytes), kit::decode_utf8_replace(run.stderr_bytes), run.returncode}
                 : GitResult{decode_output(run.stdout_bytes), decode_output(run.stderr_bytes), run.returncode};
  if (result.returncode != 0) {
    utils_gitkit_log().debug(fmt::format("git command failed: args={} rc={} stderr={}", format_args(args), result.returncode,
                               kit::strip(result.stderr_text)));
  }
  return result;
}

}  // namespace

GitResult run_git_command(const std::filesystem::path& repo_root, const std::vector<std::string>& args,
                          double timeout) {
  return run_git(repo_root, args, timeout, false);
}

std::filesystem::path find_repo_root() {
  std::filesystem::path dir = std::filesystem::current_path();
  while (dir != dir.parent_path()) {
    struct stat st;
    // Any kind of entry counts (a linked worktree's ".git" is a file); a
    // dangling link or an entry that cannot be examined does not.
    if (::stat((dir / ".git").c_str(), &st) == 0) return dir;
    dir = dir.parent_path();
  }
  return std::filesystem::current_path();
}

std::optional<std::string> get_head_commit(const std::filesystem::path& repo_root, bool short_name) {
  std::vector<std::string> args = short_name ? std::vector<std::string>{"rev-parse", "--short", "HEAD"}
                                             : std::vector<std::string>{"rev-parse", "HEAD"};
  GitResult r = run_git_command(repo_root, args);
  std::string commit = kit::strip(r.stdout_text);
  if (r.returncode != 0 || commit.empty()) return std::nullopt;
  return commit;
}

std::string unquote_git_path(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  const std::string_view body = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '\\' || i + 1 == body.size()) {
      out += c;
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      default:
        if (e >= '0' && e <= '3' && i + 2 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7' &&
            body[i + 2] >= '0' && body[i + 2] <= '7') {
          out += static_cast<char>(((e - '0') << 6) | ((body[i + 1] - '0') << 3) | (body[i + 2] - '0'));
          i += 2;
        } else {
          out += e;  // \" and \\ (and anything git does not write) stand for themselves
        }
    }
  }
  return out;
}

// ---- branch names ----------------------------------------------------------

std::optional<std::string> normalize_branch_name(std::optional<std::string_view> name) {
  if (!name || name->empty()) return std::nullopt;
  std::string text = kit::strip(*name);
  static constexpr std::string_view kPrefixes[] = {"refs/heads/", "refs/remotes/", "remotes/", "origin/"};
  bool changed = true;
  while (changed) {
    changed = false;
    for (auto prefix : kPrefixes) {
      if (text.starts_with(prefix)) {
        text.erase(0, prefix.size());
        changed = true;
      }
    }
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::string sanitize_branch_name(std::string_view branch) {
  std::string slashed = kit::replace_all(kit::replace_all(branch, "/", "__"), "\\", "__");
  std::u32string cps = kit::to_u32(slashed);
  std::u32string out;
  for (char32_t cp : cps) {
    if (out.size() == 100) break;
    auto c = static_cast<UChar32>(cp);
    bool letter = (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0;
    bool numeric = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    bool passes = letter || numeric || cp == U'-' || cp == U'_' || cp == U'.';
    out += passes ? cp : U'_';
  }
  std::string result = kit::from_u32(out);
  if (result.empty() || result == "." || result == "..") return "default";
  return result;
}

std::optional<std::string> resolve_display_branch(const std::filesystem::path& repo_root) {
  GitResult r = run_git_command(repo_root, {"branch", "--show-current"});
  std::string name = kit::strip(r.stdout_text);
  if (r.returncode != 0 || name.empty()) return std::nullopt;
  return name;
}

std::string get_default_branch(const std::filesystem::path& repo_root) {
  return named_default_branch(repo_root).value_or("main");
}

std::optional<std::string> describe_checkout(const std::filesystem::path& repo_root) {
  try {
    // A branch name is shown whatever its bytes are.
    const GitResult r = run_git(repo_root, {"branch", "--show-current"}, kGitDefaultTimeoutSeconds, true);
    if (r.returncode != 0) return std::nullopt;
    if (std::string name = kit::strip(kit::decode_utf8_replace(r.stdout_text)); !name.empty()) return name;
    // git's own words for a detached HEAD.
    if (auto commit = get_head_commit(repo_root)) return "(HEAD detached at " + *commit + ")";
  } catch (const std::system_error&) {
    // A root that is no directory to run in has nothing checked out.
  }
  return std::nullopt;
}

std::optional<std::string> detect_base_branch(const std::filesystem::path& repo_root,
                                              std::optional<std::string_view> target) {
  if (auto named = named_default_branch(repo_root)) return named;
  // The checked-out branch is a base only for another branch: compared with
  // itself it would answer that nothing changed.
  if (blank(target)) return std::nullopt;
  std::optional<std::string> current = resolve_display_branch(repo_root);
  if (current && *current == *target) return std::nullopt;
  return current;
}

bool branch_exists(const std::filesystem::path& repo_root, std::string_view branch) {
  if (refused(branch)) return false;
  std::string name(branch);
  if (run_git_command(repo_root, {"rev-parse", "--verify", "--end-of-options", name}).returncode == 0) return true;
  if (name.starts_with("origin/")) return false;
  return run_git_command(repo_root, {"rev-parse", "--verify", "--end-of-options", "origin/" + name}).returncode == 0;
}

// ---- history queries -------------------------------------------------------

namespace {

// The start `seconds` before `now`; a start outside the years 1..9999 cannot
// be written for git and is the caller's error, not a reason to guess.
LocalDateTime start_before(const LocalDateTime& now, __int128 seconds) {
  static const int64_t kMin = kit::civil_seconds(kit::DateTime{1, 1, 1});
  static const int64_t kMax = kit::civil_seconds(kit::DateTime{9999, 12, 31, 23, 59, 59});
  const __int128 target = static_cast<__int128>(kit::civil_seconds(now)) - seconds;
  if (target < kMin || target > kMax) throw std::overflow_error("date value out of range");
  return kit::from_civil_seconds(static_cast<int64_t>(target));
}

constexpr __int128 kSevenDays = 7 * 86400;

}  // namespace

LocalDateTime parse_time_spec(std::string_view since, std::optional<LocalDateTime> now_opt) {
  const LocalDateTime now = now_opt ? *now_opt : LocalDateTime::now_local();
  if (auto start = read_time_spec(since, now)) return *start;
  return start_before(now, kSevenDays);
}

std::optional<LocalDateTime> read_time_spec(std::string_view since, std::optional<LocalDateTime> now_opt) {
  const LocalDateTime now = now_opt ? *now_opt : LocalDateTime::now_local();
  if (since.empty()) return std::nullopt;
  const char unit = since.back();
  const int64_t unit_seconds = unit == 'd' ? 86400 : unit == 'h' ? 3600 : unit == 'm' ? 60 : unit == 'w' ? 604800 : 0;
  if (unit_seconds != 0) {
    int64_t count = 0;
    switch (kit::parse_int_text(since.substr(0, since.size() - 1), count)) {
      case kit::IntText::valid:
        return start_before(now, static_cast<__int128>(count) * unit_seconds);
      case kit::IntText::too_wide:
        // A count this wide is a start before year 1 (or after 9999).
        throw std::overflow_error("date value out of range");
      case kit::IntText::invalid:
        return std::nullopt;
    }
  }
  if (auto t = kit::read_iso(since, kit::IsoForms::extended_or_basic)) {
    // The period starts at the wall-clock digits as written, to the second.
    t->microsecond = 0;
    t->utc_offset_us.reset();
    return *t;
  }
  return std::nullopt;
}

std::optional<NumstatTriple> _parse_numstat_line(std::string_view line) {
  // The path is everything after the second tab: in NUL-separated output a
  // name is not quoted, and may hold tabs of its own.
  auto fields = split_at(line, '\t', 3);
  if (fields.size() < 3) return std::nullopt;
  NumstatTriple t;
  t.additions = fields[0] == "-" ? 0 : read_int(fields[0], "int() with base 10");
  t.deletions = fields[1] == "-" ? 0 : read_int(fields[1], "int() with base 10");
  t.path = std::string(fields[2]);
  return t;
}

kit::Json get_recent_commits(const std::filesystem::path& repo_root, std::string_view since,
                             std::optional<std::string_view> branch, int limit) {
  return query_recent_commits(repo_root, since, branch, limit).records;
}

GitQuery query_recent_commits(const std::filesystem::path& repo_root, std::string_view since,
                              std::optional<std::string_view> branch, int limit) {
  GitQuery out{kit::Json::array()};
  kit::Json& commits = out.records;
  if (branch && refused(*branch)) {
    out.error = refused_branch_text(*branch);
    return out;
  }
  // Each header starts with \x1e and separates its fields with \x1f: neither
  // can stand in a name, an address or a one-line subject, so a "|" in a
  // subject no longer breaks the record. With "-z" every field, paths
  // included, ends with a NUL and no name is quoted.
  std::vector<std::string> args = {"log",
                                   since_arg(since),
                                   "-n" + std::to_string(limit),
                                   "--format=%x1e%H%x1f%an%x1f%ae%x1f%at%x1f%s",
                                   "--name-status",
                                   "-z"};
  if (branch && !branch->empty()) {
    args.push_back("--end-of-options");
    args.emplace_back(*branch);
  }
  args.push_back("--");
  GitResult r = run_git(repo_root, args, kGitDefaultTimeoutSeconds, true);
  if (r.returncode != 0) {
    utils_gitkit_log().debug(
        fmt::format("get_recent_commits: git log failed rc={} stderr={}", r.returncode, kit::strip(r.stderr_text)));
    out.error = failure_text("git log", r);
    return out;
  }
  std::optional<kit::Json> current;
  kit::Json files = kit::Json::array();
  auto close_current = [&] {
    if (current) {
      (*current)["files"] = std::move(files);
      commits.push_back(std::move(*current));
      current.reset();
    }
    files = kit::Json::array();
  };
  NulFields fields(r.stdout_text);
  while (!fields.done()) {
    const std::string_view field = fields.next_field();
    if (field.empty()) continue;
    if (field.front() == '\x1e') {
      // Names and subjects in another encoding than UTF-8 are shown, not refused.
      auto header = split_at(field.substr(1), '\x1f', 5);
      if (header.size() < 5) continue;
      close_current();
      kit::Json commit = kit::Json::object();
      commit["hash"] = std::string(header[0]);
      commit["author"] = kit::decode_utf8_replace(header[1]);
      commit["email"] = kit::decode_utf8_replace(header[2]);
      commit["timestamp"] = read_int(header[3], "int() with base 10");
      commit["message"] = kit::decode_utf8_replace(header[4]);
      current = std::move(commit);
      continue;
    }
    // A status, then its path, or for a rename or copy its source and its
    // destination: the entry is the file as the commit left it.
    const std::string status(field);
    const std::string_view first = fields.next();
    const std::optional<std::string_view> second =
        has_two_paths(status) ? std::optional<std::string_view>(fields.next()) : std::nullopt;
    if (!current) continue;
    kit::Json entry = kit::Json::object();
    entry["path"] = std::string(second ? *second : first);
    if (second) entry["old_path"] = std::string(first);
    entry["change_type"] = status;
    files.push_back(std::move(entry));
  }
  close_current();
  return out;
}

namespace {

// One slice of the churn work: whole commits, or one commit's changes under
// some of its paths. Its `git log --numstat` prints exactly the lines that the
// single log of the window prints for them, in the same order.
struct ChurnSlice {
  std::vector<std::string> commits;
  std::vector<std::string> paths;  // empty: the commits' whole changes
};

// A window with more commits than this is split by commits alone: its
// commits' own change lists would cost a log of their own.
constexpr size_t kChurnListedCommits = 32;
// Bounds on the paths of one slice, so that its command line stays short.
constexpr size_t kChurnSlicePaths = 2000;
constexpr size_t kChurnSliceBytes = 128 * 1024;

struct ListedCommit {
  std::string hash;
  std::vector<std::string> statuses;
  std::vector<std::string> paths;
};

// `git log -z --name-status --no-renames` of `commits` (tree comparisons
// only: no file content is read): each commit's changed paths in git's diff
// order. Absent when git fails.
std::optional<std::vector<ListedCommit>> list_changes(const GitBatch& git, const std::vector<std::string>& commits,
                                                      double timeout) {
  std::vector<std::string> args = {"log", "--no-walk=unsorted", "--format=%x01%H", "--name-status", "--no-renames",
                                   "-z",  "--end-of-options"};
  args.insert(args.end(), commits.begin(), commits.end());
  args.push_back("--");
  CapturedRun run = git.run_for(args, timeout);
  if (run.timed_out || run.returncode != 0) return std::nullopt;
  std::vector<ListedCommit> out;
  std::string_view rest = run.stdout_bytes;
  std::optional<std::string> status;
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    std::string_view token = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    if (status) {
      if (out.empty()) return std::nullopt;
      out.back().statuses.push_back(std::move(*status));
      out.back().paths.emplace_back(token);
      status.reset();
      continue;
    }
    while (!token.empty() && token.front() == '\n') token.remove_prefix(1);
    if (token.empty()) continue;
    if (token.front() == '\x01') {
      out.push_back({std::string(token.substr(1)), {}, {}});
    } else {
      status = std::string(token);
    }
  }
  return out;
}

// Whether a commit's changes may be read in path slices with the same
// counts: rename and copy detection pair an added path with a deleted or
// modified one, so a change list without added paths, or with nothing else,
// gives them nothing to pair across slices.
bool splittable(const ListedCommit& c) {
  const auto added = [](const std::string& s) { return !s.empty() && s.front() == 'A'; };
  const bool any_added = std::any_of(c.statuses.begin(), c.statuses.end(), added);
  const bool all_added = std::all_of(c.statuses.begin(), c.statuses.end(), added);
  return !any_added || all_added;
}

// The slices of the window, in log order, about `workers` of similar weight.
std::vector<ChurnSlice> plan_churn(const GitBatch& git, const std::vector<std::string>& commits,
                                   size_t workers, double timeout) {
  std::vector<ChurnSlice> slices;
  if (commits.size() > kChurnListedCommits) {
    const size_t per = (commits.size() + workers - 1) / workers;
    for (size_t i = 0; i < commits.size(); i += per) {
      slices.push_back({{commits.begin() + static_cast<ptrdiff_t>(i),
                         commits.begin() + static_cast<ptrdiff_t>(std::min(commits.size(), i + per))},
                        {}});
    }
    return slices;
  }
  std::optional<std::vector<ListedCommit>> listed = list_changes(git, commits, timeout);
  if (!listed || listed->size() != commits.size()) return {{commits, {}}};
  size_t total = 0;
  for (const ListedCommit& c : *listed) total += std::max<size_t>(1, c.paths.size());
  const size_t share = std::max<size_t>(1, (total + workers - 1) / workers);
  ChurnSlice open;
  size_t open_weight = 0;
  const auto close = [&] {
    if (!open.commits.empty()) slices.push_back(std::move(open));
    open = {};
    open_weight = 0;
  };
  for (size_t i = 0; i < listed->size(); ++i) {
    ListedCommit& c = (*listed)[i];
    if (c.hash != commits[i]) return {{commits, {}}};
    const size_t weight = std::max<size_t>(1, c.paths.size());
    if (weight <= share || !splittable(c)) {
      open.commits.push_back(c.hash);
      open_weight += weight;
      if (open_weight >= share) close();
      continue;
    }
    close();
    // Contiguous runs of the commit's changes, each named by the fewest
    // pathspecs: a directory whose changed paths all fall in the run stands
    // for them (git matches every pathspec against every tree entry, so a
    // thousand file names cost more than the files' contents).
    std::unordered_map<std::string_view, size_t> in_commit;
    for (const std::string& path : c.paths) {
      for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ++in_commit[std::string_view(path).substr(0, slash)];
      }
    }
    const size_t runs = (weight + share - 1) / share;
    for (size_t run = 0; run < runs; ++run) {
      const size_t from = run * weight / runs;
      const size_t to = (run + 1) * weight / runs;
      std::unordered_map<std::string_view, size_t> in_run;
      for (size_t k = from; k < to; ++k) {
        const std::string& path = c.paths[k];
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
          ++in_run[std::string_view(path).substr(0, slash)];
        }
      }
      ChurnSlice part{{c.hash}, {}};
      size_t bytes = 0;
      std::string_view last_dir;
      for (size_t k = from; k < to; ++k) {
        const std::string& path = c.paths[k];
        std::string_view name = path;
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
          const std::string_view dir = std::string_view(path).substr(0, slash);
          if (in_run[dir] == in_commit[dir]) {
            name = dir;
            break;
          }
        }
        if (name != path) {
          if (name == last_dir) continue;  // a directory's paths are adjacent in git's order
          last_dir = name;
        }
        // Literal pathspecs: a path holding "*" or "[" names only itself.
        std::string spec = ":(literal)" + std::string(name);
        bytes += spec.size();
        part.paths.push_back(std::move(spec));
        if (part.paths.size() >= kChurnSlicePaths || bytes >= kChurnSliceBytes) {
          slices.push_back(std::move(part));
          part = ChurnSlice{{c.hash}, {}};
          bytes = 0;
        }
      }
      if (!part.paths.empty()) slices.push_back(std::move(part));
    }
  }
  close();
  return slices;
}

}  // namespace

// About 1 MB of commit ids on the command lines of the slices' logs.
constexpr size_t kMaxListedCommits = 25000;

kit::Json get_file_change_counts(const std::filesystem::path& repo_root, std::string_view since,
                                 std::optional<std::string_view> branch, size_t workers) {
  return query_file_change_counts(repo_root, since, branch, workers).records;
}

GitQuery query_file_change_counts(const std::filesystem::path& repo_root, std::string_view since,
                                  std::optional<std::string_view> branch, size_t workers) {
  GitQuery out{kit::Json::object()};
  kit::Json& churn = out.records;
  const auto failed = [&out](std::string reason) {
    out.error = std::move(reason);
    return std::move(out);
  };
  if (branch && refused(*branch)) return failed(refused_branch_text(*branch));
  if (workers == 0) workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  const std::string since_option = since_arg(since);
  // "-z": no name is quoted, and a rename's two paths are fields of their own.
  const std::vector<std::string> numstat = {"log", "--format=", "--numstat", "-z"};
  // The slices' outputs, in log order; one log of the whole window when
  // there is nothing to share out.
  std::vector<std::string> outputs;
  // Why the whole window's log gave nothing, when it failed.
  std::optional<std::string> window_error;
  const auto whole_window = [&]() -> bool {
    std::vector<std::string> args = {"log", since_option, "--format=", "--numstat", "-z"};
    if (branch && !branch->empty()) {
      args.push_back("--end-of-options");
      args.emplace_back(*branch);
    }
    args.push_back("--");
    GitResult r = run_git(repo_root, args, kGitDefaultTimeoutSeconds, true);
    if (r.returncode != 0) {
      utils_gitkit_log().debug(fmt::format("get_file_change_counts: git log failed rc={} stderr={}", r.returncode,
                                 kit::strip(r.stderr_text)));
      window_error = failure_text("git log", r);
      return false;
    }
    outputs.push_back(std::move(r.stdout_text));
    return true;
  };
  if (workers <= 1) {
    if (!whole_window()) return failed(std::move(*window_error));
  } else {
    // The window's commits in log order (a walk without diffs: cheap), then
    // slices of them read by parallel logs of listed commits, merged back in
    // order: the counts of one log of the window, its time shared out.
    const auto started = std::chrono::steady_clock::now();
    const auto left = [&] {
      return kGitDefaultTimeoutSeconds -
             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    std::vector<std::string> walk = {"rev-list", since_option, "--end-of-options",
                                     branch && !branch->empty() ? std::string(*branch) : std::string("HEAD"), "--"};
    GitResult listed = run_git_command(repo_root, walk);
    if (listed.returncode != 0) {
      utils_gitkit_log().debug(fmt::format("get_file_change_counts: git rev-list failed rc={} stderr={}", listed.returncode,
                                 kit::strip(listed.stderr_text)));
      // Named as the log it stands for, whichever way the window is read.
      return failed(failure_text("git log", listed));
    }
    std::vector<std::string> commits;
    for (std::string_view line : split_lines(listed.stdout_text)) {
      if (!line.empty()) commits.emplace_back(line);
    }
    if (commits.empty()) return out;
    // Commit ids travel on the command line: a window too long for that
    // is read by the one log instead.
    if (commits.size() > kMaxListedCommits) {
      if (!whole_window()) return failed(std::move(*window_error));
    } else {
      // One batch for the slices: the config and the attributes files are
      // looked at once for the window, not once per slice.
      const GitBatch git(repo_root, left());
      const std::vector<ChurnSlice> slices = plan_churn(git, commits, workers, left());
      outputs.resize(slices.size());
      // A slice that never ran (the window's time was spent) keeps this.
      std::vector<GitResult> failures(slices.size(), GitResult{"", "Command timed out", 1});
      std::vector<std::exception_ptr> errors(slices.size());
      std::atomic<size_t> next{0};
      const auto work = [&] {
        for (size_t i = next++; i < slices.size(); i = next++) {
          try {
            std::vector<std::string> args = numstat;
            args.push_back("--no-walk=unsorted");
            args.push_back("--end-of-options");
            args.insert(args.end(), slices[i].commits.begin(), slices[i].commits.end());
            args.push_back("--");
            args.insert(args.end(), slices[i].paths.begin(), slices[i].paths.end());
            const double limit = left();
            if (limit <= 0) continue;
            GitResult r = run_git(repo_root, args, limit, true, &git);
            outputs[i] = std::move(r.stdout_text);
            r.stdout_text.clear();
            failures[i] = std::move(r);
          } catch (...) {
            errors[i] = std::current_exception();
          }
        }
      };
      std::vector<std::thread> threads;
      for (size_t t = 1; t < std::min(workers, slices.size()); ++t) threads.emplace_back(work);
      work();
      for (std::thread& t : threads) t.join();
      for (size_t i = 0; i < slices.size(); ++i) {
        if (errors[i]) std::rethrow_exception(errors[i]);
        if (failures[i].returncode != 0) {
          utils_gitkit_log().debug(
              fmt::format("get_file_change_counts: git log of a slice failed rc={}", failures[i].returncode));
          return failed(failure_text("git log", failures[i]));
        }
      }
    }
  }
  struct Entry {
    std::string path;
    int64_t commits = 0, additions = 0, deletions = 0;
  };
  // Counted in a hash index first: the ordered JSON object looks keys up
  // linearly, which a year of history over thousands of files would feel.
  std::vector<Entry> entries;
  std::unordered_map<std::string, size_t> index;
  for (const std::string& output : outputs) {
    NulFields fields(output);
    while (!fields.done()) {
      const std::string_view record = fields.next_field();
      if (record.empty()) continue;
      auto triple = _parse_numstat_line(record);
      if (!triple) continue;
      // A rename's record has no path of its own: its source and its
      // destination follow, and the churn is the destination's, the name
      // the file has now.
      if (triple->path.empty()) {
        fields.next();
        triple->path = std::string(fields.next());
      }
      // A binary file's record begins with "-": it never enters the churn.
      if (record.front() == '-') continue;
      auto [it, inserted] = index.try_emplace(triple->path, entries.size());
      if (inserted) entries.push_back(Entry{triple->path});
      Entry& e = entries[it->second];
      e.commits += 1;
      e.additions += triple->additions;
      e.deletions += triple->deletions;
    }
  }
  // The paths are distinct already: appended to the object's list of members
  // as they stand, not through a look-up per key (linear in an ordered object).
  auto& members = churn.get_ref<kit::Json::object_t&>();
  members.reserve(entries.size());
  for (auto& e : entries) {
    kit::Json v = kit::Json::object();
    v["commits"] = e.commits;
    v["additions"] = e.additions;
    v["deletions"] = e.deletions;
    members.Container::emplace_back(std::move(e.path), std::move(v));
  }
  return out;
}

kit::Json get_authors_for_period(const std::filesystem::path& repo_root, std::string_view since) {
  kit::Json authors = kit::Json::array();
  // HEAD is named: without a revision and with a standard input that is not a
  // terminal, shortlog would summarise whatever log arrives on standard input.
  GitResult r = run_git_command(repo_root, {"shortlog", since_arg(since), "-sne", "HEAD", "--"});
  if (r.returncode != 0) {
    utils_gitkit_log().debug(fmt::format("get_authors_for_period: git shortlog failed rc={} stderr={}", r.returncode,
                               kit::strip(r.stderr_text)));
    return authors;
  }
  std::string out = kit::strip(r.stdout_text);
  for (std::string_view raw : split_lines(out)) {
    if (raw.empty()) continue;
    std::string line = kit::strip(raw);
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    int64_t count = read_int(kit::strip(std::string_view(line).substr(0, tab)), "int() with base 10");
    std::string rest = line.substr(tab + 1);
    std::string name = rest, email;
    auto lt = rest.find('<');
    if (lt != std::string::npos && rest.find('>') != std::string::npos) {
      name = kit::strip(std::string_view(rest).substr(0, lt));
      auto gt = rest.find('>', lt + 1);
      email = gt == std::string::npos ? rest.substr(lt + 1) : rest.substr(lt + 1, gt - lt - 1);
    }
    kit::Json entry = kit::Json::object();
    entry["name"] = name;
    entry["email"] = email;
    entry["commits"] = count;
    authors.push_back(std::move(entry));
  }
  return authors;
}

namespace {

// The word for a status letter of git's raw output.
std::string status_word(std::string_view status) {
  switch (status.empty() ? ' ' : status.front()) {
    case 'A':
      return "added";
    case 'D':
      return "deleted";
    case 'R':
      return "renamed";
    case 'C':
      return "copied";
    case 'T':
      return "type_changed";
    default:
      return "modified";
  }
}

// The other branches of the repository (local, then remote-tracking) but
// `target`, at most `limit`, quoted for a message; "..." when there are more.
std::string other_branches(const std::filesystem::path& repo_root, const std::string& target, size_t limit = 10) {
  const GitResult r = run_git(repo_root, {"for-each-ref", "--format=%(refname:short)", "refs/heads", "refs/remotes"},
                              kGitDefaultTimeoutSeconds, true);
  if (r.returncode != 0) return "";
  std::vector<std::string> names;
  bool more = false;
  for (std::string_view line : split_lines(r.stdout_text)) {
    if (line.empty() || line == target) continue;
    if (names.size() == limit) {
      more = true;
      break;
    }
    names.push_back(kit::repr_str(kit::decode_utf8_replace(line)));
  }
  if (more) names.emplace_back("...");
  return kit::join(names, ", ");
}

// The raw and numstat records of one "diff --raw --numstat -z": first a raw
// record per file (":<modes> <blobs> <status>", then its path or paths), then
// a numstat record per file in the same order ("<added>\t<deleted>\t<path>",
// or an empty path followed by the source and the destination).
struct DiffRecord {
  std::string status;
  std::string path;
  std::optional<std::string> old_path;
  std::string base_mode;
  std::string head_mode;
  std::string base_blob;
  std::string head_blob;
  int64_t additions = 0;
  int64_t deletions = 0;
};

std::vector<DiffRecord> read_diff_records(std::string_view bytes) {
  std::vector<DiffRecord> records;
  NulFields fields(bytes);
  size_t counted = 0;
  while (!fields.done()) {
    const std::string_view field = fields.next_field();
    if (field.empty()) continue;
    if (field.front() == ':') {
      // ":100644 100644 <old blob> <new blob> M"
      const std::vector<std::string_view> parts = split_at(field.substr(1), ' ');
      if (parts.size() < 5) continue;
      DiffRecord record;
      record.base_mode = std::string(parts[0]);
      record.head_mode = std::string(parts[1]);
      record.base_blob = std::string(parts[2]);
      record.head_blob = std::string(parts[3]);
      record.status = std::string(parts[4]);
      const std::string_view first = fields.next();
      if (has_two_paths(record.status)) {
        record.old_path = std::string(first);
        record.path = std::string(fields.next());
      } else {
        record.path = std::string(first);
      }
      records.push_back(std::move(record));
      continue;
    }
    std::optional<NumstatTriple> triple = _parse_numstat_line(field);
    if (!triple) continue;
    if (triple->path.empty()) {
      fields.next();
      triple->path = std::string(fields.next());
    }
    // The numstat records follow the raw ones in the same order.
    if (counted < records.size() && records[counted].path == triple->path) {
      records[counted].additions = triple->additions;
      records[counted].deletions = triple->deletions;
    }
    ++counted;
  }
  return records;
}

bool all_zeros(std::string_view blob) { return blob.find_first_not_of('0') == std::string_view::npos; }

}  // namespace

kit::Json get_branch_diff(const std::filesystem::path& repo_root, std::optional<std::string_view> base_branch,
                          std::optional<std::string_view> head_branch, std::string_view head_param) {
  return compare_branches(repo_root, base_branch, head_branch, head_param).result;
}

BranchComparison compare_branches(const std::filesystem::path& repo_root, std::optional<std::string_view> base_branch,
                                  std::optional<std::string_view> head_branch, std::string_view head_param) {
  BranchComparison out;
  const auto failed = [&out](std::string text) {
    out.result = error_result(std::move(text));
    return std::move(out);
  };
  // A blank name is no name: the agent left the value empty, which asks for
  // the detected branch as much as leaving it out does.
  std::string target;
  const bool target_is_current = blank(head_branch);
  if (!target_is_current) {
    target = std::string(*head_branch);
  } else {
    GitResult r = run_git_command(repo_root, {"branch", "--show-current"});
    if (r.returncode != 0) {
      // Not a detached HEAD (that succeeds with no name): git cannot answer.
      utils_gitkit_log().warning(fmt::format("get_branch_diff: could not resolve current branch rc={} stderr={}", r.returncode,
                                   kit::strip(r.stderr_text)));
      return failed("Could not get current branch: " + failure_text("git branch --show-current", r));
    }
    target = kit::strip(r.stdout_text);
    if (target.empty()) {
      return failed(
          fmt::format("No current branch to compare: HEAD is detached. Name the branch to compare in {}.", head_param));
    }
  }
  std::string base;
  bool base_detected = false;
  if (!blank(base_branch)) {
    base = std::string(*base_branch);
  } else {
    std::optional<std::string> detected = detect_base_branch(repo_root, target);
    if (!detected) {
      if (auto cause = git_unusable(repo_root)) return failed(std::move(*cause));
      // Say what was looked for, and what there is to choose from.
      const std::optional<std::string> current = target_is_current ? target : resolve_display_branch(repo_root);
      const std::string checked_out = !current             ? ", and no branch is checked out"
                                      : *current == target ? ", and the checked-out branch is the one compared"
                                                           : "";
      const std::string others = other_branches(repo_root, target);
      return failed(fmt::format(
          "No base branch given and none detected: tried origin/HEAD, 'main' and 'master' and found none of "
          "them{}. Name the branch to compare against in base_branch; {}.",
          checked_out, others.empty() ? "there is no other branch here" : "the other branches here: " + others));
    }
    base = std::move(*detected);
    base_detected = true;
  }
  auto comparison = [&](int64_t commit_count, kit::Json files) {
    kit::Json result = kit::Json::object();
    result["base_branch"] = base;
    result["head_branch"] = target;
    result["files_changed"] = files.size();
    result["commit_count"] = commit_count;
    result["files"] = std::move(files);
    return result;
  };
  if (target == base) {
    out.result = comparison(0, kit::Json::array());
    out.result["note"] = "Already on base branch";
    return out;
  }
  if (refused(base) || !branch_exists(repo_root, base)) {
    if (!refused(base)) {
      if (auto cause = git_unusable(repo_root)) return failed(std::move(*cause));
    }
    if (base_detected) {
      return failed("Base branch '" + base + "' (detected as the default branch) not found. Name the branch " +
                    "to compare against in base_branch.");
    }
    return failed("Base branch '" + base + "' not found. Leave base_branch empty to auto-detect the default branch.");
  }
  if (refused(target) || !branch_exists(repo_root, target)) {
    if (!refused(target)) {
      if (auto cause = git_unusable(repo_root)) return failed(std::move(*cause));
    }
    return failed(
        fmt::format("Target branch '{}' not found. Leave {} empty to use the current branch.", target, head_param));
  }

  std::string diff_base = base;
  // One record per file: its status, paths and blobs, then its line counts.
  // "-z" quotes no name; renames are looked for whatever the repository's
  // diff.renames says, so a renamed file is one entry under its new name.
  auto diff = [&](const std::string& from) {
    return run_git(repo_root,
                   {"diff", "--raw", "--numstat", "-z", "--no-abbrev", "--find-renames", "--end-of-options",
                    from + "..." + target, "--"},
                   kGitDefaultTimeoutSeconds, true);
  };
  GitResult d = diff(diff_base);
  if (d.returncode != 0) {
    utils_gitkit_log().debug(fmt::format("get_branch_diff: diff {}...{} failed rc={} stderr={}; retrying origin/ prefix", base,
                               target, d.returncode, kit::strip(d.stderr_text)));
    diff_base = "origin/" + base;
    d = diff(diff_base);
    if (d.returncode != 0) {
      std::string text = !d.stderr_text.empty() ? d.stderr_text : "Could not diff '" + base + "' and '" + target + "'";
      utils_gitkit_log().warning(fmt::format("get_branch_diff: diff failed for base={} head={} rc={} stderr={}", base, target,
                                   d.returncode, kit::strip(d.stderr_text)));
      return failed(std::move(text));
    }
  }
  kit::Json files = kit::Json::array();
  for (DiffRecord& record : read_diff_records(d.stdout_text)) {
    kit::Json entry = kit::Json::object();
    entry["path"] = record.path;
    if (record.old_path) entry["old_path"] = *record.old_path;
    entry["additions"] = record.additions;
    entry["deletions"] = record.deletions;
    entry["status"] = status_word(record.status);
    files.push_back(std::move(entry));
    ComparedPath& compared = out.paths[record.path];
    compared.status = status_word(record.status);
    compared.old_path = std::move(record.old_path);
    if (!all_zeros(record.head_blob)) compared.head_blob = std::move(record.head_blob);
    if (!all_zeros(record.base_blob)) compared.base_blob = std::move(record.base_blob);
    // Regular files only: a link's blob is its target, a submodule's entry a commit.
    const auto regular = [](std::string_view mode) { return mode == "100644" || mode == "100755"; };
    compared.head_is_file = regular(record.head_mode);
    compared.base_is_file = regular(record.base_mode);
  }
  // The count compares the same two revisions the diff compared, and the same
  // side: the diff of "base...target" shows the target's changes since the
  // merge base, so the commits counted are the target's since then
  // ("base..target"), not those of both sides (a target behind its base
  // would show no file and the base's commits).
  GitResult c =
      run_git_command(repo_root, {"rev-list", "--count", "--end-of-options", diff_base + ".." + target, "--"});
  if (c.returncode != 0) {
    // A count of 0 would read as "nothing between them"; the files alone
    // without their commits are no comparison either.
    utils_gitkit_log().warning(fmt::format("get_branch_diff: rev-list count failed for base={} head={} rc={} stderr={}", base,
                                 target, c.returncode, kit::strip(c.stderr_text)));
    out.paths.clear();
    return failed(fmt::format("Could not count the commits between '{}' and '{}': {}", base, target,
                              failure_text("git rev-list", c)));
  }
  out.result = comparison(read_int(kit::strip(c.stdout_text), "int() with base 10"), std::move(files));
  out.range = diff_base + "..." + target;
  return out;
}

namespace {

// The most bytes read_changed_text reads for one call, copies and patch
// together: a page of changed files is mapped, not a whole vendored tree.
constexpr size_t kChangedTextBudget = size_t{64} << 20;

// Why a run of read_changed_text gave no answer, or absent.
std::optional<std::string> run_failure(const char* command, const CapturedRun& run);

// The bytes of the objects named in `ids` (one per line), by id, from one
// `git cat-file --batch`, whose answer is "<id> blob <size>\n<bytes>\n" per
// object (or "<id> missing\n"). When git fails, `why` says so and nothing is
// read.
std::unordered_map<std::string, std::string> read_blobs(const GitBatch& git, const std::string& ids,
                                                        std::optional<std::string>& why) {
  std::unordered_map<std::string, std::string> blobs;
  const CapturedRun read = git.run({"cat-file", "--batch"}, ids);
  why = run_failure("git cat-file --batch", read);
  if (why) return blobs;
  std::string_view rest = read.stdout_bytes;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    const std::vector<std::string_view> parts = split_at(rest.substr(0, nl), ' ');
    rest.remove_prefix(nl + 1);
    if (parts.size() != 3) continue;  // "<id> missing"
    const auto size = kit::parse_int(parts[2]);
    if (!size || *size < 0 || static_cast<size_t>(*size) > rest.size()) break;
    blobs[std::string(parts[0])] = std::string(rest.substr(0, static_cast<size_t>(*size)));
    rest.remove_prefix(std::min(rest.size(), static_cast<size_t>(*size) + 1));
  }
  return blobs;
}

// Why a run of read_changed_text gave no answer, or absent.
std::optional<std::string> run_failure(const char* command, const CapturedRun& run) {
  if (run.timed_out) return fmt::format("{} timed out", command);
  if (run.returncode == 0) return std::nullopt;
  return failure_text(command, GitResult{"", kit::decode_utf8_replace(run.stderr_bytes), run.returncode});
}

// (first line, count) of the target's side of a hunk header
// "@@ -a[,b] +c[,d] @@", and the old side's count; absent when it is none.
struct HunkHeader {
  int64_t old_count = 1;
  int64_t new_start = 0;
  int64_t new_count = 1;
};
std::optional<HunkHeader> read_hunk_header(std::string_view line) {
  if (!line.starts_with("@@ -")) return std::nullopt;
  const size_t plus = line.find(" +", 4);
  const size_t close = plus == std::string_view::npos ? plus : line.find(" @@", plus);
  if (close == std::string_view::npos) return std::nullopt;
  const auto range = [](std::string_view text, int64_t& start, int64_t& count) {
    const size_t comma = text.find(',');
    const auto first = kit::parse_int(text.substr(0, comma));
    if (!first) return false;
    start = *first;
    if (comma == std::string_view::npos) return true;
    const auto n = kit::parse_int(text.substr(comma + 1));
    if (!n) return false;
    count = *n;
    return true;
  };
  HunkHeader h;
  int64_t old_start = 0;
  if (!range(line.substr(4, plus - 4), old_start, h.old_count)) return std::nullopt;
  if (!range(line.substr(plus + 2, close - plus - 2), h.new_start, h.new_count)) return std::nullopt;
  return h;
}

// The destination of a "+++ " line: "b/<path>", quoted as a whole when git
// quotes the name, with a tab after it when the name holds a space (GNU
// diff's convention); absent for "/dev/null".
std::optional<std::string> patch_destination(std::string_view text) {
  // The tab comes after the closing quote of a quoted name, and an unquoted
  // name never ends with one (git quotes a name holding a tab).
  if (!text.empty() && text.back() == '\t') text.remove_suffix(1);
  const std::string name = !text.empty() && text.front() == '"' ? unquote_git_path(text) : std::string(text);
  if (!name.starts_with("b/")) return std::nullopt;
  return name.substr(2);
}

// The target's side of every hunk of a "-U0" patch, by destination path. The
// lines of a hunk are counted off by its header, so a changed line that
// reads like a header ("+++ b/x") is never taken for one.
std::unordered_map<std::string, std::vector<std::pair<int64_t, int64_t>>> read_patch_hunks(std::string_view patch) {
  std::unordered_map<std::string, std::vector<std::pair<int64_t, int64_t>>> out;
  std::vector<std::pair<int64_t, int64_t>>* file = nullptr;
  int64_t old_left = 0;
  int64_t new_left = 0;
  for (std::string_view line : split_lines(patch)) {
    if (old_left > 0 || new_left > 0) {
      if (line.starts_with("\\")) continue;  // "\ No newline at end of file"
      if (line.starts_with("-")) {
        --old_left;
      } else if (line.starts_with("+")) {
        --new_left;
      } else {
        old_left = new_left = 0;  // not the patch this reader knows: end the hunk here
      }
      continue;
    }
    if (line.starts_with("diff --git ")) {
      file = nullptr;
    } else if (line.starts_with("+++ ")) {
      std::optional<std::string> path = patch_destination(line.substr(4));
      file = path ? &out[*path] : nullptr;
    } else if (std::optional<HunkHeader> h = read_hunk_header(line)) {
      old_left = h->old_count;
      new_left = h->new_count;
      if (file) file->emplace_back(h->new_start, h->new_count);
    }
  }
  return out;
}

int64_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  const auto breaks = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
  return breaks + (text.back() == '\n' ? 0 : 1);
}

}  // namespace

std::unordered_map<std::string, ChangedText> read_changed_text(const std::filesystem::path& repo_root,
                                                               const BranchComparison& comparison,
                                                               const std::vector<std::string>& paths,
                                                               size_t max_bytes) {
  std::unordered_map<std::string, ChangedText> out;
  // Each wanted path with the blobs of its two sides that are regular files
  // (empty where that side has none).
  struct Wanted {
    std::string path;
    const ComparedPath* compared;
    std::string head;
    std::string base;
  };
  std::vector<Wanted> wanted;
  for (const std::string& path : paths) {
    auto it = comparison.paths.find(path);
    if (it == comparison.paths.end() || out.count(path)) continue;
    const ComparedPath& compared = it->second;
    Wanted w{path, &compared, compared.head_is_file ? compared.head_blob : std::string(),
             compared.base_is_file ? compared.base_blob : std::string()};
    if (w.head.empty() && w.base.empty()) continue;
    out[path];
    wanted.push_back(std::move(w));
  }
  if (wanted.empty() || comparison.range.empty()) return out;
  const auto fail_all = [&](const std::string& why) {
    for (auto& [path, text] : out) {
      text = ChangedText{};
      text.unread = why;
    }
    return std::move(out);
  };
  std::optional<GitBatch> git;
  try {
    git.emplace(repo_root);
  } catch (const std::system_error& e) {
    return fail_all(std::string("git could not be started: ") + e.what());
  }

  // The sizes of both sides' blobs first, so that nothing too large is read.
  std::string ids;
  for (const Wanted& w : wanted) {
    if (!w.head.empty()) ids += w.head + "\n";
    if (!w.base.empty()) ids += w.base + "\n";
  }
  const CapturedRun checked = git->run({"cat-file", "--batch-check"}, ids);
  if (auto why = run_failure("git cat-file --batch-check", checked)) return fail_all(*why);
  std::unordered_map<std::string, size_t> sizes;
  for (std::string_view line : split_lines(checked.stdout_bytes)) {
    const std::vector<std::string_view> parts = split_at(line, ' ');
    if (parts.size() != 3 || parts[1] != "blob") continue;
    if (auto size = kit::parse_int(parts[2]); size && *size >= 0)
      sizes[std::string(parts[0])] = static_cast<size_t>(*size);
  }
  std::string to_read;
  std::vector<std::string> patched;  // pathspecs of the files whose hunks the patch gives
  size_t budget = kChangedTextBudget;
  for (const Wanted& w : wanted) {
    ChangedText& text = out[w.path];
    const auto head = w.head.empty() ? sizes.end() : sizes.find(w.head);
    const auto base = w.base.empty() ? sizes.end() : sizes.find(w.base);
    if (!w.head.empty() && head == sizes.end()) {
      text.unread = "the target's copy could not be read";
      continue;
    }
    if (!w.base.empty() && base == sizes.end()) {
      text.unread = "the base's copy could not be read";
      continue;
    }
    const size_t head_size = w.head.empty() ? 0 : head->second;
    const size_t base_size = w.base.empty() ? 0 : base->second;
    if (head_size > max_bytes || base_size > max_bytes) {
      text.unread = fmt::format("the file is larger than {} bytes", max_bytes);
      continue;
    }
    if (head_size + base_size > budget) {
      text.unread = "the changed files of this page are too large to read together";
      continue;
    }
    budget -= head_size + base_size;
    if (!w.head.empty()) to_read += w.head + "\n";
    if (!w.base.empty()) to_read += w.base + "\n";
    if (!w.head.empty() && !w.base.empty()) {
      patched.push_back(":(literal)" + w.path);
      if (w.compared->old_path) patched.push_back(":(literal)" + *w.compared->old_path);
    }
  }

  std::unordered_map<std::string, std::string> blobs;
  if (!to_read.empty()) {
    std::optional<std::string> why;
    blobs = read_blobs(*git, to_read, why);
    if (why) return fail_all(*why);
  }

  // The hunks of the files both sides have, from one patch without
  // context. Every option that a repository's config could turn to another
  // form is given: prefixes, colour, context between hunks, external tools.
  std::unordered_map<std::string, std::vector<std::pair<int64_t, int64_t>>> hunks;
  std::optional<std::string> patch_failure;
  if (!patched.empty()) {
    std::vector<std::string> args = {"diff",
                                     "-U0",
                                     "--no-color",
                                     "--no-ext-diff",
                                     "--no-textconv",
                                     "--src-prefix=a/",
                                     "--dst-prefix=b/",
                                     "--inter-hunk-context=0",
                                     "--find-renames",
                                     "--end-of-options",
                                     comparison.range,
                                     "--"};
    args.insert(args.end(), patched.begin(), patched.end());
    const CapturedRun patch = git->run(args, "");
    patch_failure = run_failure("git diff", patch);
    if (!patch_failure) hunks = read_patch_hunks(patch.stdout_bytes);
  }

  for (const Wanted& w : wanted) {
    ChangedText& text = out[w.path];
    if (text.unread) continue;
    const auto head = w.head.empty() ? blobs.end() : blobs.find(w.head);
    const auto base = w.base.empty() ? blobs.end() : blobs.find(w.base);
    if (!w.head.empty() && head == blobs.end()) {
      text.unread = "the target's copy could not be read";
      continue;
    }
    if (!w.base.empty() && base == blobs.end()) {
      text.unread = "the base's copy could not be read";
      continue;
    }
    if (w.base.empty()) {
      // Added: every line is the range's.
      if (const int64_t lines = line_count(head->second); lines > 0) text.hunks.emplace_back(1, lines);
    } else if (!w.head.empty()) {
      if (patch_failure) {
        text.unread = "its changes could not be read: " + *patch_failure;
        continue;
      }
      if (auto found = hunks.find(w.path); found != hunks.end()) text.hunks = std::move(found->second);
    }
    // Two paths may hold the same blob: copied, not moved.
    if (!w.head.empty()) text.content = head->second;
    if (!w.base.empty()) text.base_content = base->second;
  }
  return out;
}

std::vector<std::optional<std::string>> read_files_at(const std::filesystem::path& repo_root,
                                                      const std::vector<FileAtRevision>& wanted, size_t max_bytes) {
  std::vector<std::optional<std::string>> out(wanted.size());
  if (wanted.empty()) return out;
  std::optional<GitBatch> git;
  try {
    git.emplace(repo_root);
  } catch (const std::system_error&) {
    return out;
  }
  // Names ended by NULs, so that a path may hold a line break; git answers
  // a name it cannot resolve with the name itself and " missing".
  std::vector<std::string> names;
  std::string input;
  for (const FileAtRevision& file : wanted) {
    names.push_back(file.revision + ":" + file.path);
    input += names.back();
    input.push_back('\0');
  }
  const CapturedRun checked =
      git->run({"cat-file", "--batch-check=%(objectname) %(objecttype) %(objectsize)", "-z"}, input);
  if (run_failure("git cat-file --batch-check", checked)) return out;
  std::vector<std::pair<size_t, std::string>> blobs;  // (index asked, object) to read
  std::string to_read;
  size_t budget = kChangedTextBudget;
  std::string_view rest = checked.stdout_bytes;
  for (size_t i = 0; i < names.size() && !rest.empty(); ++i) {
    bool unresolved = false;
    for (std::string_view word : {" missing\n", " ambiguous\n"}) {
      if (rest.size() >= names[i].size() + word.size() && rest.starts_with(names[i]) &&
          rest.substr(names[i].size(), word.size()) == word) {
        rest.remove_prefix(names[i].size() + word.size());
        unresolved = true;
        break;
      }
    }
    if (unresolved) continue;
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    const std::vector<std::string_view> parts = split_at(rest.substr(0, nl), ' ');
    rest.remove_prefix(nl + 1);
    if (parts.size() != 3 || parts[1] != "blob") continue;
    const auto size = kit::parse_int(parts[2]);
    if (!size || *size < 0 || static_cast<size_t>(*size) > max_bytes || static_cast<size_t>(*size) > budget) continue;
    budget -= static_cast<size_t>(*size);
    blobs.emplace_back(i, std::string(parts[0]));
    to_read += std::string(parts[0]) + "\n";
  }
  if (blobs.empty()) return out;
  std::optional<std::string> why;
  const std::unordered_map<std::string, std::string> contents = read_blobs(*git, to_read, why);
  for (const auto& [index, object] : blobs) {
    if (auto it = contents.find(object); it != contents.end()) out[index] = it->second;
  }
  return out;
}

}  // namespace zn
