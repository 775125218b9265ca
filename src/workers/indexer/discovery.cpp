// File discovery: which files of the repository are indexed. Git's view of the
// working tree first (tracked files that no ignore rule now matches, plus
// untracked files that git's ignore sources do not exclude); when git cannot
// answer, a walk of the directory tree with the root .gitignore. Both roads
// end in the same filters: the directory skip rule, no symbolic links, and
// the indexable-name test.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>

#include <fmt/format.h>

#include "engines/languages.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/files.hpp"
#include "kit/text.hpp"
#include "utils/gitkit.hpp"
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
  std::set<std::string> all_extensions;
  for (const auto& entry : zn::LANGUAGE_EXTENSIONS) {
    for (std::string_view ext : entry.extensions) all_extensions.insert(std::string(ext));
  }
  std::set<std::string> config_filenames;
  for (const auto& [name, language] : CONFIG_FILENAMES) config_filenames.insert(std::string(name));

  // The tests on the path text alone: every directory of the path is judged
  // (the file's own name is not), then the name. Git is asked about ignore
  // rules only for the paths that pass them; the others are dropped anyway.
  auto candidate = [&](std::string_view relative) {
    if (relative.find('/') != std::string_view::npos && should_skip_path(relative)) return false;
    size_t slash = relative.rfind('/');
    std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    return _is_indexable_file(name, all_extensions, config_filenames);
  };
  auto tracked = _get_git_tracked_files(candidate, among, tracked_listed);
  if (!tracked) {
    std::vector<std::filesystem::path> walked = _discover_files_fallback(all_extensions, config_filenames);
    if (among != nullptr) {
      std::erase_if(walked, [&](const std::filesystem::path& file) {
        auto relative = _relative_path(file);
        return !relative || among->count(*relative) == 0;
      });
    }
    return walked;
  }

  std::vector<std::filesystem::path> result;
  result.reserve(tracked->size());
  for (const std::string& relative : *tracked) {
    std::filesystem::path joined = repo_root / relative;
    // One status without following links answers both questions: nothing
    // there (a file deleted from the working tree) and a link of any kind
    // (dangling or not) are both dropped.
    struct stat st;
    if (::lstat(joined.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    result.push_back(std::move(joined));
  }
  return result;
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
    // standard input keeps git off the caller's.
    auto run = [this, timeout](const std::vector<std::string>& args, std::string_view input) {
      return run_git_raw(repo_root, args, timeout, input);
    };
    // The untracked listing walks the whole working tree and needs nothing
    // from the other runs: it runs beside the tracked listing and its ignore
    // check. The future's destructor waits for it on every way out, and the
    // run itself is bounded by its own time limit.
    // Limited to named paths, the walk enters only the directories that lead
    // to them. Each is a literal pathspec after "--": no name can become an
    // option or pathspec magic.
    std::vector<std::string> untracked_args{"ls-files", "-z", "--others", "--exclude-standard"};
    if (among != nullptr) {
      untracked_args.emplace_back("--");
      std::vector<std::string> specs;
      specs.reserve(among->size());
      for (const std::string& path : *among) specs.push_back(":(literal)" + path);
      // In order, so the same paths give the same command.
      std::sort(specs.begin(), specs.end());
      untracked_args.insert(untracked_args.end(), std::make_move_iterator(specs.begin()),
                            std::make_move_iterator(specs.end()));
    }
    auto untracked_run = std::async(std::launch::async, [&run, &untracked_args] { return run(untracked_args, ""); });
    auto listed = run({"ls-files", "-z", "--recurse-submodules"}, "");
    if (listed.timed_out || listed.returncode != 0) return std::nullopt;
    // Git's output is text; an answer that is not (in UTF-8) is no answer.
    if (!kit::is_valid_utf8(listed.stdout_bytes)) return std::nullopt;
    std::vector<std::string> tracked;
    for (auto& path : split_nul(listed.stdout_bytes)) {
      if (keep(path)) tracked.push_back(std::move(path));
    }
    if (tracked_listed && !tracked.empty()) {
      try {
        tracked_listed(tracked);
      } catch (const std::exception& e) {
        logger().debug(fmt::format("Early use of the tracked files failed: {}", e.what()));
      }
    }
    std::set<std::string> ignored;
    if (!tracked.empty()) {
      // One process checks every tracked path; its input is fed while its
      // answer is read, so a long list cannot stall either side. --no-index
      // tests the rules even for tracked paths: a file committed before a
      // rule that now matches it is dropped.
      std::string input;
      for (const auto& path : tracked) {
        input += path;
        input.push_back('\0');
      }
      auto checked = run({"check-ignore", "-z", "--no-index", "--stdin"}, input);
      if (checked.timed_out || !kit::is_valid_utf8(checked.stdout_bytes)) return std::nullopt;
      // Status 1 means nothing is ignored; any other failure drops nothing.
      if (checked.returncode == 0) {
        for (auto& path : split_nul(checked.stdout_bytes)) ignored.insert(std::move(path));
      }
    }
    auto untracked = untracked_run.get();
    if (untracked.timed_out || !kit::is_valid_utf8(untracked.stdout_bytes)) return std::nullopt;
    std::set<std::string> result;
    if (untracked.returncode == 0) {
      for (auto& path : split_nul(untracked.stdout_bytes)) {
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
  // Lines end at "\n", "\r\n" or "\r"; a final break adds no empty line.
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

std::vector<std::filesystem::path> Indexer::_discover_files_fallback(const std::set<std::string>& all_extensions,
                                                                     const std::set<std::string>& config_filenames) {
  auto [matcher, has_negation] = _load_gitignore();
  std::vector<std::pair<std::vector<std::string>, std::filesystem::path>> found;

  // Top-down: each directory's entries are judged before any of its
  // subdirectories is entered (the order of the walk does not matter, the
  // result is sorted). `relative` is the directory's path below the root
  // ("" for the root).
  std::deque<std::pair<std::filesystem::path, std::string>> pending;
  pending.emplace_back(repo_root, "");
  while (!pending.empty()) {
    auto [directory, relative] = std::move(pending.front());
    pending.pop_front();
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
      // every other entry is judged as a file.
      bool is_dir = entry->d_type == DT_DIR;
      bool is_link = entry->d_type == DT_LNK;
      if (entry->d_type == DT_UNKNOWN || is_link) {
        struct stat st;
        is_link = is_link_at(directory / name);
        is_dir = ::stat((directory / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      (is_dir ? subdirectories : others).push_back({std::move(name), is_link});
    }
    ::closedir(dir);

    for (auto& entry : subdirectories) {
      if (should_skip_directory(entry.name, relative)) continue;
      std::string sub_relative = relative.empty() ? entry.name : relative + "/" + entry.name;
      // Pruning by the rules is safe only without negations, which can bring
      // back a file below an ignored directory.
      if (matcher && !has_negation && matcher->is_ignored(sub_relative + "/")) continue;
      if (entry.is_link) continue;
      pending.emplace_back(directory / entry.name, std::move(sub_relative));
    }
    for (auto& entry : others) {
      if (entry.is_link) continue;  // dangling or not
      if (!_is_indexable_file(entry.name, all_extensions, config_filenames)) continue;
      std::string file_relative = relative.empty() ? entry.name : relative + "/" + entry.name;
      if (matcher && matcher->is_ignored(file_relative)) continue;
      found.emplace_back(kit::split(file_relative, "/"), directory / entry.name);
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return component_less(a.first, b.first); });
  std::vector<std::filesystem::path> result;
  result.reserve(found.size());
  for (auto& entry : found) result.push_back(std::move(entry.second));
  return result;
}

}  // namespace zn
