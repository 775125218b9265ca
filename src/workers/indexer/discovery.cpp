// File discovery: which files of the repository are indexed. Git's view of the
// working tree first (tracked files that no ignore rule now matches, plus
// untracked files that git's ignore sources do not exclude); when git cannot
// answer, a walk of the directory tree with the root .gitignore. Both roads
// end in the same filters: the directory skip rule, no symbolic links, the
// indexable-name test and the languages the configuration indexes. A
// discovery limited to named paths (a batch of changed files) applies the
// very same rules to them alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "engines/languages.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/files.hpp"
#include "kit/text.hpp"
#include "runtime/pool.hpp"
#include "utils/gitincludes.hpp"
#include "utils/gitkit.hpp"
#include "utils/process.hpp"
#include "utils/pathsieve.hpp"
#include "workers/indexer/detail.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn {

using indexer_detail::logger;

namespace {

// The largest root .gitignore the walk reads; real ones are a few KiB.
constexpr size_t kMaxGitignoreBytes = 1024 * 1024;

// The non-empty pieces of a NUL-separated list, in order, repeats kept.
std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

bool is_link_at(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Git's walk for untracked files runs on one thread of one process, and on a
// tree of many directories it outlasts all else discovery does (Django's
// 2,556 directories: 50 ms, against 3 ms for the tracked listing). The same
// command limited to disjoint parts of the tree lists, together, the same
// paths, so the walk is spread over several processes; so is the ignore
// check of the tracked paths, which then becomes the longest run.
constexpr size_t kMaxGitProcesses = 8;
// Below this many tracked paths one process of each is as quick.
constexpr size_t kMinTrackedToSplit = 512;
// Paths per ignore check process.
constexpr size_t kTrackedPerIgnoreCheck = 1024;
// The plan's bounds. Git compares every entry its walk meets with each of
// its pathspecs, so the parts stay few, and a directory is split into its
// entries only when it holds few files (each becomes a pathspec).
constexpr size_t kMaxParts = 256;
constexpr size_t kMaxFilesOfSplitDirectory = 64;
// What git's walk spends on a directory (opened, read, searched for an
// ignore file), in files.
constexpr size_t kDirectoryWeight = 8;

struct ListedEntry {
  std::string name;
  bool directory = false;  // a real one, never a link
};

// A directory's entries, without following a link at its last component;
// absent when it cannot be listed or holds more than `limit` entries.
std::optional<std::vector<ListedEntry>> list_directory(const std::filesystem::path& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<ListedEntry> entries;
  bool over = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entries.size() == limit) {
      over = true;
      break;
    }
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      directory = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), directory});
  }
  ::closedir(dir);
  if (over) return std::nullopt;
  return entries;
}

// The untracked listing's parts, at most `processes` lists of literal
// pathspecs that together cover the working tree once: the root's entries,
// with the heaviest directories split into theirs while any weighs more
// than half a process's share. A directory weighs what git's walk meets
// below it, by the tracked paths (`sorted_tracked`, in byte order): each
// file, and each directory as kDirectoryWeight files. A repository nested
// in the tree stays whole, as git's walk takes it (one entry, nothing below
// it), and no link is followed. Empty when the tree cannot be split: one
// run lists it all.
std::vector<std::vector<std::string>> plan_untracked_listing(const std::filesystem::path& root,
                                                             const std::vector<std::string_view>& sorted_tracked,
                                                             size_t processes) {
  struct Part {
    std::string path;
    size_t weight;
    bool operator<(const Part& other) const { return weight < other.weight; }
  };
  // Every directory that holds a tracked path, in byte order.
  std::vector<std::string_view> directories_held;
  {
    std::unordered_set<std::string_view> seen;
    for (std::string_view path : sorted_tracked) {
      for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        seen.insert(path.substr(0, slash));
      }
    }
    directories_held.assign(seen.begin(), seen.end());
    std::sort(directories_held.begin(), directories_held.end());
  }
  auto count_below = [](const std::vector<std::string_view>& sorted, const std::string& directory) {
    // Every path below "d/" sorts before "d0" ('0' follows '/').
    const std::string low = directory + '/';
    const std::string high = directory + static_cast<char>('/' + 1);
    return static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), high) -
                               std::lower_bound(sorted.begin(), sorted.end(), low));
  };
  auto weight_below = [&](const std::string& directory) {
    return count_below(sorted_tracked, directory) + kDirectoryWeight * (1 + count_below(directories_held, directory));
  };
  std::vector<Part> parts;
  std::priority_queue<Part> directories;
  auto take = [&](const std::string& parent, std::vector<ListedEntry>& entries) {
    for (auto& entry : entries) {
      if (parent.empty() && entry.name == ".git") continue;
      std::string path = parent.empty() ? std::move(entry.name) : parent + "/" + entry.name;
      if (entry.directory) {
        const size_t weight = weight_below(path);
        directories.push({std::move(path), weight});
      } else {
        parts.push_back({std::move(path), 1});
      }
    }
  };
  auto top = list_directory(root, kMaxParts);
  if (!top) return {};
  take("", *top);
  const size_t threshold = (sorted_tracked.size() + kDirectoryWeight * (1 + directories_held.size())) / (2 * processes);
  while (!directories.empty() && directories.top().weight > threshold) {
    Part directory = directories.top();
    directories.pop();
    const size_t room = kMaxParts - std::min(kMaxParts, parts.size() + directories.size());
    const std::filesystem::path path = root / directory.path;
    struct stat st;
    std::optional<std::vector<ListedEntry>> entries;
    // A nested repository is known by its ".git", and a submodule that is
    // not checked out by its own entry in the tracked listing.
    if (room > 1 && ::lstat((path / ".git").c_str(), &st) != 0 &&
        !std::binary_search(sorted_tracked.begin(), sorted_tracked.end(), std::string_view(directory.path))) {
      entries = list_directory(path, room);
    }
    const auto files = entries ? std::count_if(entries->begin(), entries->end(),
                                               [](const ListedEntry& entry) { return !entry.directory; })
                               : 0;
    if (!entries || entries->empty() || static_cast<size_t>(files) > kMaxFilesOfSplitDirectory) {
      parts.push_back(std::move(directory));
      continue;
    }
    take(directory.path, *entries);
  }
  for (; !directories.empty(); directories.pop()) parts.push_back(directories.top());
  if (parts.size() < 2) return {};
  // Heaviest first, each to the lightest process so far.
  std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.weight > b.weight; });
  std::vector<size_t> load(std::min(processes, parts.size()), 0);
  std::vector<std::vector<std::string>> specs(load.size());
  for (Part& part : parts) {
    const size_t k = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    load[k] += part.weight;
    specs[k].push_back(":(literal)" + part.path);
  }
  return specs;
}

// The directories git reads ignore files in on its way to `paths`: each
// one's ancestors below the root (the root itself is "").
std::vector<std::string_view> directories_leading_to(const std::vector<std::string_view>& paths) {
  std::unordered_set<std::string_view> seen{std::string_view()};
  for (std::string_view path : paths) {
    for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      // A directory already met had its ancestors met with it.
      if (!seen.insert(path.substr(0, slash)).second) break;
    }
  }
  return std::vector<std::string_view>(seen.begin(), seen.end());
}

// The lines of an ignore file: they end at "\n", "\r\n" or "\r"; a final
// break adds no empty line.
std::vector<std::string> ignore_file_lines(std::string_view content) {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(std::move(current));
      current.clear();
      if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

// The repository's own exclude file, "info/exclude" in its git directory (a
// linked worktree's is its common directory's); absent when there is none.
std::optional<std::filesystem::path> info_exclude_file(const std::filesystem::path& root) {
  const std::filesystem::path dot_git = root / ".git";
  struct stat st;
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git / "info" / "exclude";
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // A ".git" file names the git directory ("gitdir: <path>"), which may
  // name the common one ("commondir"); both are small files.
  auto first_line = [](const std::filesystem::path& path) -> std::optional<std::string> {
    try {
      std::optional<std::string> text = kit::read_untrusted_text(path, 4096);
      if (!text) return std::nullopt;
      return kit::strip(text->substr(0, text->find('\n')));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  const std::optional<std::string> line = first_line(dot_git);
  if (!line || !kit::starts_with(*line, "gitdir:")) return std::nullopt;
  std::filesystem::path git_dir = kit::strip(line->substr(7));
  if (git_dir.is_relative()) git_dir = root / git_dir;
  std::filesystem::path common = git_dir;
  if (const std::optional<std::string> named = first_line(git_dir / "commondir"); named && !named->empty()) {
    common = std::filesystem::path(*named).is_relative() ? git_dir / *named : std::filesystem::path(*named);
  }
  return common / "info" / "exclude";
}

// The user's excludes file as git reads it: core.excludesFile from the
// configuration git reads (the user's, the system's, the repository's own;
// git expands "~/", and a relative name is the working tree's), else the
// default $XDG_CONFIG_HOME/git/ignore (or ~/.config/git/ignore). Asked of git
// through the batch's runner, which reads no ignore file and starts nothing
// the repository configures. Absent when none can be named.
std::optional<std::filesystem::path> default_excludes_file();

// The same from git's answer to that question.
std::optional<std::filesystem::path> user_excludes_file(const std::filesystem::path& root, const CapturedRun& asked) {
  if (!asked.timed_out && asked.returncode == 0) {
    std::string value = asked.stdout_bytes;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    if (!value.empty()) {
      const std::filesystem::path named(value);
      return named.is_relative() ? root / named : named;
    }
  }
  return default_excludes_file();
}

std::optional<std::filesystem::path> user_excludes_file(const std::filesystem::path& root, const GitBatch& git) {
  return user_excludes_file(root, git.run({"config", "--path", "--get", "core.excludesFile"}, ""));
}

// The default excludes file: $XDG_CONFIG_HOME/git/ignore, or
// ~/.config/git/ignore.
std::optional<std::filesystem::path> default_excludes_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && *xdg != '\0') return std::filesystem::path(xdg) / "git" / "ignore";
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".config" / "git" / "ignore";
  return std::nullopt;
}

// The user's excludes file for the walk that stands in for git's listing.
// Git itself is asked when a git program is there and answers (it may have
// failed only at the listing: an ignore file it would wait on, a name it
// refused); else core.excludesFile is read from git's config files as git
// reads them, "~/" expanded and a relative name the working tree's; else
// the default file.
std::optional<std::filesystem::path> walk_excludes_file(const std::filesystem::path& root, double timeout) {
  bool have_git = false;
  try {
    (void)resolve_program("git", &root);
    have_git = true;
  } catch (const std::exception&) {
    // No git program: its config files are read below.
  }
  if (have_git) {
    try {
      const CapturedRun asked =
          GitBatch(root, timeout).run({"config", "--path", "--get", "core.excludesFile"}, "");
      if (!asked.timed_out && asked.returncode == 1 && asked.stdout_bytes.empty()) return default_excludes_file();
      if (!asked.timed_out && asked.returncode == 0) return user_excludes_file(root, asked);
    } catch (const std::exception& e) {
      logger().debug(fmt::format("git config could not be asked for core.excludesFile: {}", e.what()));
    }
  }
  std::optional<std::string> value = git_config_value_from_files(root, "core", "excludesFile");
  if (!value || value->empty()) return default_excludes_file();
  if (value->starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return default_excludes_file();
    return std::filesystem::path(home) / value->substr(2);
  }
  const std::filesystem::path named(*value);
  return named.is_relative() ? root / named : named;
}

// Whether git, opening `path` to read its patterns, could wait there: the
// file exists and is neither a regular file nor (when git does not follow
// it) a link. A FIFO holds git until its time limit.
bool irregular_ignore_path(const std::filesystem::path& path, bool follow) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  return !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
}

// Git's ignore rules in layers, for the walk of a git working tree that git
// itself could not list (it failed, timed out, or would wait on an ignore
// file): each folder's .gitignore over its parents', those over the
// repository's info/exclude, and that over the user's excludes file
// (walk_excludes_file).
// The last pattern that matches a path in the nearest file that has one
// decides; an ignored folder is not entered, so nothing below it comes
// back, as in git. Ignore files are read as the root's is: no link, regular
// files only, bounded; one that cannot be read holds no rule.
class LayeredIgnore {
 public:
  struct Level {
    std::string base;  // the folder's path below the root, "" for the root
    std::shared_ptr<const GitIgnore> rules;
  };
  using Chain = std::shared_ptr<const std::vector<Level>>;

  LayeredIgnore(const std::filesystem::path& root, const std::optional<std::filesystem::path>& excludes)
      : root_(root) {
    // Lowest first.
    if (excludes) add_global(*excludes, true);
    if (const std::optional<std::filesystem::path> info = info_exclude_file(root)) add_global(*info, true);
  }

  // The chain of `rel` (a folder below the root, "" for the root), from its
  // parent's chain and its own .gitignore.
  Chain enter(const Chain& parent, const std::string& rel) const {
    std::shared_ptr<const GitIgnore> own = read_rules(root_ / rel / ".gitignore", false);
    if (!own) return parent ? parent : std::make_shared<const std::vector<Level>>();
    auto chain = std::make_shared<std::vector<Level>>(parent ? *parent : std::vector<Level>{});
    chain->push_back({rel, std::move(own)});
    return chain;
  }

  bool ignored(const Chain& chain, const std::string& rel, bool is_dir) const {
    const std::string asked = is_dir ? rel + "/" : rel;
    if (chain) {
      for (auto it = chain->rbegin(); it != chain->rend(); ++it) {
        const std::string_view below =
            it->base.empty() ? std::string_view(asked) : std::string_view(asked).substr(it->base.size() + 1);
        if (const std::optional<bool> verdict = it->rules->verdict(below)) return *verdict;
      }
    }
    for (auto it = global_.rbegin(); it != global_.rend(); ++it) {
      if (const std::optional<bool> verdict = (*it)->verdict(asked)) return *verdict;
    }
    return false;
  }

 private:
  void add_global(const std::filesystem::path& file, bool follow) {
    if (std::shared_ptr<const GitIgnore> rules = read_rules(file, follow)) global_.push_back(std::move(rules));
  }

  // Git follows a link to info/exclude and to the excludes file, never at a
  // folder's .gitignore.
  static std::shared_ptr<const GitIgnore> read_rules(const std::filesystem::path& file, bool follow) {
    try {
      std::optional<std::string> content;
      if (follow) {
        std::error_code ec;
        const std::filesystem::path resolved = std::filesystem::canonical(file, ec);
        if (ec) return nullptr;
        content = kit::read_untrusted_text(resolved, kMaxGitignoreBytes);
      } else {
        struct stat st;
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
        content = kit::read_file_nofollow(file, kMaxGitignoreBytes);
      }
      if (!content || content->empty()) return nullptr;
      auto rules = std::make_shared<const GitIgnore>(ignore_file_lines(*content));
      return rules->pattern_count() == 0 ? nullptr : rules;
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  std::filesystem::path root_;
  std::vector<std::shared_ptr<const GitIgnore>> global_;  // lowest first
};

// The first ignore file that git would read for these directories and that
// is not a regular file: each one's .gitignore (a link there is passed over,
// as git does not follow it), the repository's info/exclude and the user's
// excludes file (both followed, as git follows them). Git opens such a file
// to read it, and a FIFO holds it there until its time limit; the walk
// leaves it out, so a pass that meets one is answered by the walk.
std::optional<std::filesystem::path> irregular_ignore_file(const std::filesystem::path& root,
                                                           const std::vector<std::string_view>& directories,
                                                           const std::optional<std::filesystem::path>& excludes) {
  std::vector<std::filesystem::path> followed;
  if (std::optional<std::filesystem::path> exclude = info_exclude_file(root)) followed.push_back(std::move(*exclude));
  if (excludes) followed.push_back(*excludes);
  for (const std::filesystem::path& path : followed) {
    if (irregular_ignore_path(path, true)) return path;
  }
  // One status per directory, spread over the CPU pool: a tree of thousands
  // of directories is looked at in a few milliseconds.
  std::vector<uint8_t> found(directories.size(), 0);
  rt::parallel_for(
      directories.size(),
      [&](size_t i) {
        const std::filesystem::path dir = directories[i].empty() ? root : root / directories[i];
        found[i] = irregular_ignore_path(dir / ".gitignore", false) ? 1 : 0;
      },
      256);
  for (size_t i = 0; i < directories.size(); ++i) {
    if (found[i] != 0) return (directories[i].empty() ? root : root / directories[i]) / ".gitignore";
  }
  return std::nullopt;
}

// The directories that hold no tracked path and that git's walk for
// untracked files would still enter, so read the .gitignore of: below each
// directory of a tracked path (`tracked_directories`, the root as ""), every
// real directory (never through a link) that is not one of those, nor
// ".git", nor a nested repository (git lists it whole, without entering),
// and everything below such a directory. Left out, as git leaves them or as
// the index does: directories the root's rules ignore (`root_rules`, when
// they hold no negation) and those the skip rule leaves out of every pass.
std::vector<std::string> untracked_only_directories(const std::filesystem::path& root,
                                                    const std::vector<std::string_view>& tracked_directories,
                                                    const GitIgnore* root_rules) {
  const std::unordered_set<std::string_view> tracked(tracked_directories.begin(), tracked_directories.end());
  auto enters = [&](const std::string& parent, const std::string& name, const std::string& path) {
    if (parent.empty() && name == ".git") return false;
    if (should_skip_directory(name, parent)) return false;
    if (root_rules != nullptr && root_rules->is_ignored(path + "/")) return false;
    struct stat st;
    return ::lstat((root / path / ".git").c_str(), &st) != 0;
  };
  auto subdirectories = [&](const std::string& parent) {
    std::vector<std::string> out;
    const std::filesystem::path dir = parent.empty() ? root : root / parent;
    if (std::optional<std::vector<ListedEntry>> entries = list_directory(dir, SIZE_MAX)) {
      for (ListedEntry& entry : *entries) {
        if (!entry.directory) continue;
        std::string path = parent.empty() ? entry.name : parent + "/" + entry.name;
        if (tracked.count(path) == 0 && enters(parent, entry.name, path)) out.push_back(std::move(path));
      }
    }
    return out;
  };
  // A directory's link count is 2 and one per subdirectory on the usual file
  // systems (1 where it is not kept): one whose count matches the real
  // directories of tracked paths it holds has no other subdirectory and
  // needs no listing. The rest are listed over the CPU pool; what they hold
  // that is untracked is few. (A tracked directory deleted from the working
  // tree does not count, so a new one beside it is still found.)
  std::vector<nlink_t> links(tracked_directories.size(), 0);
  rt::parallel_for(
      tracked_directories.size(),
      [&](size_t i) {
        const std::string_view directory = tracked_directories[i];
        struct stat st;
        if (::lstat((directory.empty() ? root : root / directory).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          links[i] = st.st_nlink;
      },
      256);
  std::unordered_map<std::string_view, nlink_t> tracked_children;
  for (size_t i = 0; i < tracked_directories.size(); ++i) {
    const std::string_view directory = tracked_directories[i];
    if (directory.empty() || links[i] == 0) continue;
    const size_t slash = directory.rfind('/');
    ++tracked_children[slash == std::string_view::npos ? std::string_view() : directory.substr(0, slash)];
  }
  std::vector<std::vector<std::string>> found(tracked_directories.size());
  rt::parallel_for(
      tracked_directories.size(),
      [&](size_t i) {
        if (links[i] == 0) return;
        if (links[i] >= 2) {
          auto known = tracked_children.find(tracked_directories[i]);
          if (links[i] - 2 == (known == tracked_children.end() ? 0 : known->second)) return;
        }
        found[i] = subdirectories(std::string(tracked_directories[i]));
      },
      64);
  std::vector<std::string> result;
  std::deque<std::string> pending;
  for (auto& list : found)
    for (auto& path : list) pending.push_back(std::move(path));
  while (!pending.empty()) {
    std::string path = std::move(pending.front());
    pending.pop_front();
    for (std::string& below : subdirectories(path)) pending.push_back(std::move(below));
    result.push_back(std::move(path));
  }
  return result;
}

// The registry's extensions and exact file names: a file whose name ends
// with one of the former or is one of the latter may be indexed. Built once.
struct IndexableNames {
  std::set<std::string> extensions;
  std::set<std::string> file_names;
};
const IndexableNames& indexable_names() {
  static const IndexableNames names = [] {
    IndexableNames built;
    for (const auto& entry : zn::LANGUAGE_EXTENSIONS) {
      for (std::string_view ext : entry.extensions) built.extensions.insert(std::string(ext));
    }
    for (const auto& [name, language] : CONFIG_FILENAMES) built.file_names.insert(std::string(name));
    return built;
  }();
  return names;
}

// Component-wise order: "a/c.py" before "a-b.py".
bool component_less(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

bool Indexer::_is_indexable_file(std::string_view filename, const std::set<std::string>& extensions,
                                 const std::set<std::string>& config_filenames) {
  if (config_filenames.count(std::string(filename)) != 0) return true;
  for (const auto& ext : extensions) {
    if (filename.ends_with(ext)) return true;
  }
  return false;
}

std::vector<std::filesystem::path> Indexer::_discover_files(
    const std::unordered_set<std::string>* among,
    const std::function<void(const std::vector<std::string>&)>& tracked_listed) {
  if (among != nullptr && among->empty()) return {};
  const std::set<std::string>& all_extensions = indexable_names().extensions;
  const std::set<std::string>& config_filenames = indexable_names().file_names;

  // The tests on the path text alone: the name, then every directory of the
  // path (the file's own name is not put to the skip rule). Git is asked
  // about ignore rules only for the paths that pass them; the others are
  // dropped anyway. The tests run on every path git lists before the ignore
  // check can start, so the name, which most paths fail, comes first, and by
  // lookup: a name ends with one of the extensions, each of which starts
  // with a dot, exactly when its text from one of its dots is one.
  const bool dotted = std::all_of(all_extensions.begin(), all_extensions.end(),
                                  [](const std::string& ext) { return ext.starts_with('.'); });
  const std::unordered_set<std::string_view> extension_set(all_extensions.begin(), all_extensions.end());
  const std::unordered_set<std::string_view> name_set(config_filenames.begin(), config_filenames.end());
  auto indexable = [&](std::string_view name) {
    if (!dotted) return _is_indexable_file(name, all_extensions, config_filenames);
    if (name_set.count(name) != 0) return true;
    for (size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
      if (extension_set.count(name.substr(dot)) != 0) return true;
    }
    return false;
  };
  auto candidate = [&](std::string_view relative) {
    size_t slash = relative.rfind('/');
    std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    if (!indexable(name) || is_minified_name(name)) return false;
    if (!excluded_languages_.empty()) {
      const std::optional<std::string> language = detect_language(relative);
      if (language && !indexes_language(*language)) return false;
    }
    return slash == std::string_view::npos || !should_skip_path(relative);
  };
  auto tracked = _get_git_tracked_files(candidate, among, tracked_listed);
  if (!tracked) return _discover_files_fallback(all_extensions, config_filenames, among);

  // One status without following links answers every question: nothing
  // there (a file deleted from the working tree), a link of any kind
  // (dangling or not), and anything else that is no regular file (a FIFO or
  // a device at a tracked path, as the walk leaves them too) are dropped.
  // Thousands of them (Go's tree: 5,500, 25 ms on one thread) are spread
  // over the CPU pool; the order stays git's.
  std::vector<std::filesystem::path> joined(tracked->size());
  std::vector<uint8_t> present(tracked->size(), 0);
  std::mutex failure_mutex;
  std::exception_ptr failure;
  rt::parallel_for(
      tracked->size(),
      [&](size_t i) {
        try {
          joined[i] = repo_root / (*tracked)[i];
          struct stat st;
          present[i] = ::lstat(joined[i].c_str(), &st) == 0 && S_ISREG(st.st_mode);
        } catch (...) {
          std::lock_guard lock(failure_mutex);
          if (!failure) failure = std::current_exception();
        }
      },
      256);
  if (failure) std::rethrow_exception(failure);
  std::vector<std::filesystem::path> result;
  result.reserve(tracked->size());
  for (size_t i = 0; i < joined.size(); ++i) {
    if (present[i] != 0) result.push_back(std::move(joined[i]));
  }
  return result;
}

std::vector<std::filesystem::path> Indexer::discoverable(const std::vector<std::filesystem::path>& paths) {
  std::unordered_set<std::string> named;
  size_t bytes = 0;
  for (const std::filesystem::path& path : paths) {
    // A path outside the root is never discovered.
    if (std::optional<std::string> relative = _relative_path(path)) {
      bytes += relative->size() + 16;
      named.insert(std::move(*relative));
    }
  }
  if (named.empty()) return {};
  const bool whole_tree = bytes > MOST_NAMED_PATH_BYTES;
  std::unordered_set<std::string> found;
  for (const std::filesystem::path& file : _discover_files(whole_tree ? nullptr : &named)) {
    if (std::optional<std::string> relative = _relative_path(file); relative && named.count(*relative) != 0) {
      found.insert(std::move(*relative));
    }
  }
  std::vector<std::filesystem::path> kept;
  for (const std::filesystem::path& path : paths) {
    if (std::optional<std::string> relative = _relative_path(path); relative && found.count(*relative) != 0) {
      kept.push_back(path);
    }
  }
  return kept;
}

std::optional<std::vector<std::string>> Indexer::_get_git_tracked_files(
    const std::function<bool(std::string_view)>& wanted, const std::unordered_set<std::string>* among,
    const std::function<void(const std::vector<std::string>&)>& tracked_listed) {
  double timeout = _git_timeout();
  auto keep = [&wanted, among](const std::string& path) {
    return (among == nullptr || among->count(path) != 0) && (!wanted || wanted(path));
  };
  try {
    // Each run has its own time limit and goes through the one git runner,
    // whose safety options keep a repository's config from starting a
    // program (an fsmonitor hook) while its files are listed. An empty
    // standard input keeps git off the caller's. The runs share one read of
    // the config's program keys.
    const GitBatch git(repo_root, timeout);
    auto run = [&git](const std::vector<std::string>& args, std::string_view input) { return git.run(args, input); };
    // Limited to named paths, the walk for untracked files enters only the
    // directories that lead to them, and it runs beside the tracked listing
    // and its ignore check. Each path is a literal pathspec after "--": no
    // name can become an option or pathspec magic. The futures' destructors
    // wait for the runs on every way out, each bounded by its own time limit.
    std::vector<std::vector<std::string>> untracked_args;
    std::vector<std::future<CapturedRun>> untracked_runs;
    const std::vector<std::string> untracked_command{"ls-files", "-z", "--others", "--exclude-standard"};
    auto start_untracked = [&](std::vector<std::vector<std::string>> pathspecs) {
      untracked_args.reserve(std::max<size_t>(pathspecs.size(), 1));
      if (pathspecs.empty()) untracked_args.push_back(untracked_command);
      for (auto& specs : pathspecs) {
        auto& args = untracked_args.emplace_back(untracked_command);
        args.emplace_back("--");
        args.insert(args.end(), std::make_move_iterator(specs.begin()), std::make_move_iterator(specs.end()));
      }
      for (const auto& args : untracked_args) {
        untracked_runs.push_back(std::async(std::launch::async, [&run, &args] { return run(args, ""); }));
      }
    };
    const size_t processes = std::min<size_t>(rt::usable_cpus(), kMaxGitProcesses);
    const bool split = among == nullptr && processes > 1;
    // The user's excludes file, as git names it: asked beside the tracked
    // listing, which reads no ignore file.
    std::future<std::optional<std::filesystem::path>> excludes_asked =
        std::async(std::launch::async, [this, &git] { return user_excludes_file(repo_root, git); });
    std::optional<std::optional<std::filesystem::path>> excludes;
    auto warn_irregular = [](const std::filesystem::path& file) {
      logger().warning(fmt::format(
          "{} is not a regular file, and git would wait on it: the files are listed by walking the tree instead",
          file.string()));
    };
    // An ignore file git would wait on sends the pass to the walk, before any
    // run that reads ignore files starts (the tracked listing reads none).
    auto refuse_irregular = [&](const std::vector<std::string_view>& leading) {
      if (!excludes) excludes = excludes_asked.get();
      const std::optional<std::filesystem::path> file = irregular_ignore_file(repo_root, leading, *excludes);
      if (file) warn_irregular(*file);
      return file.has_value();
    };
    if (among != nullptr) {
      std::vector<std::string_view> named(among->begin(), among->end());
      if (refuse_irregular(directories_leading_to(named))) return std::nullopt;
      std::vector<std::string> specs;
      specs.reserve(among->size());
      for (const std::string& path : *among) specs.push_back(":(literal)" + path);
      // In order, so the same paths give the same command.
      std::sort(specs.begin(), specs.end());
      std::vector<std::vector<std::string>> pathspecs;
      pathspecs.push_back(std::move(specs));
      start_untracked(std::move(pathspecs));
    }
    auto listed = run({"ls-files", "-z", "--recurse-submodules"}, "");
    if (listed.timed_out || listed.returncode != 0) return std::nullopt;
    // The lists are of names as bytes, NUL-separated and never quoted: a name
    // that is not UTF-8 is taken under its bytes, as the walk takes it (a
    // refusal here sent the pass to the walk, which reads fewer ignore files
    // than git).
    std::vector<std::string> all_tracked = split_nul(listed.stdout_bytes);
    // Every directory of a tracked path is one git's walk and its ignore
    // check read the ignore file of (kept as text: the paths move below).
    std::vector<std::string> leading;
    if (among == nullptr) {
      const std::vector<std::string_view> tracked_views(all_tracked.begin(), all_tracked.end());
      const std::vector<std::string_view> views = directories_leading_to(tracked_views);
      if (refuse_irregular(views)) return std::nullopt;
      leading.assign(views.begin(), views.end());
    }
    std::vector<std::vector<std::string>> pathspecs;
    if (split && all_tracked.size() >= kMinTrackedToSplit) {
      // The plan is weighed with every tracked path: git's walk meets them
      // all, wanted or not. Git lists the index in byte order, but a
      // submodule's paths follow its own entry, before a sibling such as
      // "lib-x" ('-' sorts before '/').
      std::vector<std::string_view> sorted(all_tracked.begin(), all_tracked.end());
      if (!std::is_sorted(sorted.begin(), sorted.end())) std::sort(sorted.begin(), sorted.end());
      pathspecs = plan_untracked_listing(repo_root, sorted, processes);
    }
    std::vector<std::string> tracked;
    for (auto& path : all_tracked) {
      if (keep(path)) tracked.push_back(std::move(path));
    }
    // The ignore check of the tracked paths, in consecutive slices, one
    // process each. Its input is fed while its answer is read, so a long
    // list cannot stall either side. --no-index tests the rules even for
    // tracked paths: a file committed before a rule that now matches it is
    // dropped.
    std::vector<std::string> ignore_inputs;
    std::vector<std::future<CapturedRun>> ignore_runs;
    if (!tracked.empty()) {
      const size_t slices =
          split ? std::clamp<size_t>(tracked.size() / kTrackedPerIgnoreCheck, 1, processes) : size_t{1};
      ignore_inputs.resize(slices);
      for (size_t k = 0; k < slices; ++k) {
        for (size_t i = tracked.size() * k / slices; i < tracked.size() * (k + 1) / slices; ++i) {
          ignore_inputs[k] += tracked[i];
          ignore_inputs[k].push_back('\0');
        }
      }
      for (const std::string& input : ignore_inputs) {
        ignore_runs.push_back(std::async(std::launch::async, [&run, &input] {
          return run({"check-ignore", "-z", "--no-index", "--stdin"}, input);
        }));
      }
    }
    if (among == nullptr) {
      // The walk for untracked files also reads the ignore files of the
      // directories that hold untracked files only: they are looked at
      // while the ignore check runs (it reads none of theirs), before the
      // walk starts. The root's rules prune what git would not enter (read
      // only when the file is a regular one: a link there is no rule of git's).
      struct stat root_rules_stat;
      std::shared_ptr<const GitIgnore> rules;
      if (::lstat((repo_root / ".gitignore").c_str(), &root_rules_stat) == 0 && S_ISREG(root_rules_stat.st_mode)) {
        auto [loaded, negated] = _load_gitignore();
        if (!negated) rules = std::move(loaded);
      }
      const std::vector<std::string_view> leading_views(leading.begin(), leading.end());
      for (const std::string& directory : untracked_only_directories(repo_root, leading_views, rules.get())) {
        const std::filesystem::path file = repo_root / directory / ".gitignore";
        if (irregular_ignore_path(file, false)) {
          warn_irregular(file);
          return std::nullopt;
        }
      }
      start_untracked(std::move(pathspecs));
    }
    if (tracked_listed && !tracked.empty()) {
      try {
        tracked_listed(tracked);
      } catch (const std::exception& e) {
        logger().debug(fmt::format("Early use of the tracked files failed: {}", e.what()));
      }
    }
    std::set<std::string> ignored;
    bool ignore_check_failed = false;
    for (auto& future : ignore_runs) {
      auto checked = future.get();
      if (checked.timed_out) return std::nullopt;
      // Status 1 means nothing is ignored; any other failure, in any slice,
      // drops nothing.
      if (checked.returncode == 0) {
        for (auto& path : split_nul(checked.stdout_bytes)) ignored.insert(std::move(path));
      } else if (checked.returncode != 1) {
        ignore_check_failed = true;
      }
    }
    if (ignore_check_failed) ignored.clear();
    std::set<std::string> result;
    bool untracked_failed = false;
    std::vector<std::string> untracked;
    for (auto& future : untracked_runs) {
      auto listing = future.get();
      if (listing.timed_out) return std::nullopt;
      // A failed part adds no untracked path at all, as one failed run would.
      if (listing.returncode != 0) untracked_failed = true;
      if (!untracked_failed) {
        for (auto& path : split_nul(listing.stdout_bytes)) untracked.push_back(std::move(path));
      }
    }
    if (!untracked_failed) {
      for (auto& path : untracked) {
        if (keep(path)) result.insert(std::move(path));
      }
    }
    for (auto& path : tracked) {
      if (ignored.count(path) == 0) result.insert(std::move(path));
    }
    // A set: a path listed once per merge stage comes back once, in
    // byte order (code-point order of the UTF-8 text).
    return std::vector<std::string>(result.begin(), result.end());
  } catch (const std::system_error&) {
    // No git program, a directory that cannot be entered, or any other
    // failure to run it: the walk answers instead.
    return std::nullopt;
  }
}

std::optional<UnindexedFiles> LanguageCoverage::count_unindexed_tracked_files() const {
  CapturedRun listed;
  try {
    listed = GitBatch(repo_root, git_timeout_s).run({"ls-files", "-z", "--recurse-submodules"}, "");
  } catch (const std::system_error&) {
    return std::nullopt;  // no git program, or a root that cannot be entered
  }
  if (listed.timed_out || listed.returncode != 0) return std::nullopt;
  const IndexableNames& names = indexable_names();
  std::map<std::string, int64_t> by_suffix;
  UnindexedFiles out;
  std::string_view previous;
  const std::string& text = listed.stdout_bytes;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view path(text.data() + start, end - start);
    start = end + 1;
    // A path in conflict is listed once per stage, one after another.
    if (path.empty() || path == previous) continue;
    previous = path;
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Below a skipped folder a file is left out whatever its language.
    if (slash != std::string_view::npos && should_skip_path(path)) continue;
    if (is_minified_name(name)) {
      ++out.minified;
      continue;
    }
    if (Indexer::_is_indexable_file(name, names.extensions, names.file_names)) {
      const std::optional<std::string> language = detect_language(name);
      if (language && excluded_languages.find(*language) == excluded_languages.end()) continue;
    }
    ++out.files;
    const size_t dot = name.rfind('.');
    const bool suffixed = dot != std::string_view::npos && dot != 0 && dot + 1 != name.size();
    ++by_suffix[suffixed ? kit::to_lower(name.substr(dot)) : std::string()];
  }
  // The most frequent first (ties in suffix order), five at most.
  std::vector<std::pair<std::string, int64_t>> ranked(by_suffix.begin(), by_suffix.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > 5) ranked.resize(5);
  out.by_suffix = std::move(ranked);
  return out;
}

std::pair<std::shared_ptr<const GitIgnore>, bool> Indexer::_load_gitignore() {
  std::filesystem::path path = repo_root / ".gitignore";
  // Nothing there (a dangling link included): no rules, and nothing to say.
  if (!exists_following_links(path)) return {nullptr, false};
  // The file is the repository's: read without following a link, regular
  // files only, and bounded, so a planted link or a huge file cannot make
  // discovery read elsewhere or hold the pass. Anything refused gives one
  // warning and a walk without rules from it.
  std::string content;
  try {
    content = kit::read_file_nofollow(path, kMaxGitignoreBytes);
  } catch (const kit::FileTooLargeError& e) {
    logger().warning(fmt::format("Failed to read .gitignore: {}", e.what()));
    return {nullptr, false};
  } catch (const std::system_error& e) {
    // Also SymlinkError and NotRegularFileError, both system errors.
    logger().warning(fmt::format("Failed to read .gitignore: {}", e.what()));
    return {nullptr, false};
  }
  const std::vector<std::string> lines = ignore_file_lines(content);

  bool has_negation = false;
  for (const auto& line : lines) {
    // Trimmed of blanks; a "#" line is a comment and an escaped "\!" is no
    // negation, but an indented "!" counts.
    std::string trimmed = kit::strip(line);
    if (!trimmed.empty() && trimmed.front() == '!') {
      has_negation = true;
      break;
    }
  }
  return {std::make_shared<const GitIgnore>(lines), has_negation};
}

bool Indexer::_walk_takes(std::string_view name, const std::set<std::string>& all_extensions,
                          const std::set<std::string>& config_filenames) const {
  if (!_is_indexable_file(name, all_extensions, config_filenames) || is_minified_name(name)) return false;
  if (excluded_languages_.empty()) return true;
  const std::optional<std::string> language = detect_language(name);
  return !language || indexes_language(*language);
}

std::vector<std::filesystem::path> Indexer::_discover_files_fallback(const std::set<std::string>& all_extensions,
                                                                     const std::set<std::string>& config_filenames,
                                                                     const std::unordered_set<std::string>* among) {
  // In a git working tree every rule git applies; outside git, the root
  // .gitignore alone.
  struct stat dot_git;
  const bool git_tree = ::lstat((repo_root / ".git").c_str(), &dot_git) == 0;
  std::optional<LayeredIgnore> layered;
  if (git_tree) layered.emplace(repo_root, walk_excludes_file(repo_root, std::min(git_timeout_s_, 10.0)));
  auto [matcher, has_negation] =
      git_tree ? std::pair<std::shared_ptr<const GitIgnore>, bool>{nullptr, false} : _load_gitignore();
  std::vector<std::pair<std::vector<std::string>, std::filesystem::path>> found;
  // The paths by their components: "a/c.py" before "a-b.py".
  auto in_walk_order = [](auto& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return component_less(a.first, b.first); });
    std::vector<std::filesystem::path> result;
    result.reserve(entries.size());
    for (auto& entry : entries) result.push_back(std::move(entry.second));
    return result;
  };
  auto listable = [](const std::filesystem::path& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return false;
    ::closedir(dir);
    return true;
  };
  if (among != nullptr) {
    // Each named path judged as the walk judges it on its way down: every
    // directory above it entered (listable, no link, neither skipped nor
    // pruned by the rules), then the file itself. No other directory is read.
    if (!listable(repo_root)) return {};
    const LayeredIgnore::Chain root_chain = layered ? layered->enter(nullptr, "") : nullptr;
    for (const std::string& relative : *among) {
      std::vector<std::string> parts = kit::split(relative, "/");
      if (parts.empty()) continue;
      std::filesystem::path directory = repo_root;
      std::string parent;
      LayeredIgnore::Chain chain = root_chain;
      bool entered = true;
      for (size_t i = 0; entered && i + 1 < parts.size(); ++i) {
        const std::string& name = parts[i];
        std::string below = parent.empty() ? name : parent + "/" + name;
        directory /= name;
        struct stat st;
        const bool ruled_out = layered ? layered->ignored(chain, below, true)
                                       : matcher && !has_negation && matcher->is_ignored(below + "/");
        entered = !name.empty() && name != "." && name != ".." && !should_skip_directory(name, parent) && !ruled_out &&
                  ::lstat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && listable(directory);
        if (entered && layered) chain = layered->enter(chain, below);
        parent = std::move(below);
      }
      if (!entered) continue;
      const std::string& name = parts.back();
      struct stat st;
      const std::filesystem::path file = directory / name;
      if (name.empty() || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!_walk_takes(name, all_extensions, config_filenames)) continue;
      if (layered ? layered->ignored(chain, relative, false) : matcher && matcher->is_ignored(relative)) continue;
      found.emplace_back(std::move(parts), file);
    }
    return in_walk_order(found);
  }

  // Top-down: each directory's entries are judged before any of its
  // subdirectories is entered (the order of the walk does not matter, the
  // result is sorted). `relative` is the directory's path below the root
  // ("" for the root).
  struct Pending {
    std::filesystem::path directory;
    std::string relative;
    LayeredIgnore::Chain parent_rules;
  };
  std::deque<Pending> pending;
  pending.push_back({repo_root, "", nullptr});
  while (!pending.empty()) {
    auto [directory, relative, parent_rules] = std::move(pending.front());
    pending.pop_front();
    const LayeredIgnore::Chain rules = layered ? layered->enter(parent_rules, relative) : nullptr;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) continue;  // cannot be listed: skipped with all below
    struct Entry {
      std::string name;
      bool is_link;
    };
    std::vector<Entry> subdirectories;
    std::vector<Entry> others;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Links to directories count as directories (and are never entered);
      // regular files (and links, dropped below) are judged as files;
      // anything else (a FIFO, a socket, a device) is no file to index.
      bool is_dir = entry->d_type == DT_DIR;
      bool is_link = entry->d_type == DT_LNK;
      bool is_file = entry->d_type == DT_REG;
      if (entry->d_type == DT_UNKNOWN || is_link) {
        struct stat st;
        is_link = is_link_at(directory / name);
        const bool found = ::stat((directory / name).c_str(), &st) == 0;
        is_dir = found && S_ISDIR(st.st_mode);
        is_file = is_link || (found && S_ISREG(st.st_mode));
      }
      if (!is_dir && !is_file) continue;
      (is_dir ? subdirectories : others).push_back({std::move(name), is_link});
    }
    ::closedir(dir);

    for (auto& entry : subdirectories) {
      if (should_skip_directory(entry.name, relative)) continue;
      std::string sub_relative = relative.empty() ? entry.name : relative + "/" + entry.name;
      // Pruning by the root's rules alone is safe only without negations,
      // which can bring back a file below an ignored directory; by the
      // layered ones it is git's own walk, which never enters an ignored one.
      if (layered ? layered->ignored(rules, sub_relative, true)
                  : matcher && !has_negation && matcher->is_ignored(sub_relative + "/"))
        continue;
      if (entry.is_link) continue;
      pending.push_back({directory / entry.name, std::move(sub_relative), rules});
    }
    for (auto& entry : others) {
      if (entry.is_link) continue;  // dangling or not
      if (!_walk_takes(entry.name, all_extensions, config_filenames)) continue;
      std::string file_relative = relative.empty() ? entry.name : relative + "/" + entry.name;
      if (layered ? layered->ignored(rules, file_relative, false) : matcher && matcher->is_ignored(file_relative))
        continue;
      found.emplace_back(kit::split(file_relative, "/"), directory / entry.name);
    }
  }
  return in_walk_order(found);
}

}  // namespace zn
