#include "utils/gitincludes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/files.hpp"
#include "kit/text.hpp"

namespace zn {
namespace {

// Git's own bound on nested includes.
constexpr int kMaxIncludeDepth = 10;
// A config file is a few KiB; one past this is read no further for includes.
constexpr size_t kMaxConfigBytes = size_t{4} << 20;

bool is_dev_null(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3); }

// There, and something git's open would wait on or read without end.
bool irregular_config_path(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !is_dev_null(st);
}

// The file's text when it is a regular file (opened without waiting, then
// looked at), else empty.
std::string read_config_text(const std::filesystem::path& path) {
  kit::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text;
  if (kit::read_all(fd.get(), text, kMaxConfigBytes) != 0) return {};
  return text;
}

// The value of a config line after its "=": blanks around it dropped, a
// comment ("#" or ";" outside quotes) ended, quotes and escapes resolved.
std::string config_value(std::string_view raw) {
  std::string out;
  bool quoted = false;
  size_t kept = 0;  // the length up to the last character that is no trailing blank
  size_t i = 0;
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
  for (; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      kept = out.size();
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    if (c == '\\' && i + 1 < raw.size()) {
      const char n = raw[++i];
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'b' ? '\b' : n;
      kept = out.size();
      continue;
    }
    out += c;
    if (quoted || (c != ' ' && c != '\t')) kept = out.size();
  }
  out.resize(kept);
  return out;
}

struct NamedFiles {
  std::vector<std::string> includes;  // the `path` values of the include sections
  std::vector<std::string> mailmaps;  // the `file` values of the mailmap section
};

// The files a config text names that git reads with it, in order.
NamedFiles named_files(std::string_view text) {
  NamedFiles out;
  bool in_include = false;
  bool in_mailmap = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) {
        in_include = false;
        continue;
      }
      std::string_view header = line.substr(1, close - 1);
      while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
      const size_t name_end = header.find_first_of(" \t\".");
      const std::string name =
          kit::to_lower(header.substr(0, name_end == std::string_view::npos ? header.size() : name_end));
      in_include = name == "include" || name == "includeif";
      in_mailmap = name == "mailmap";
      // A key may follow the header on its line.
      line = line.substr(close + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    }
    if ((!in_include && !in_mailmap) || line.empty() || line.front() == '#' || line.front() == ';') continue;
    const size_t eq = line.find('=');
    std::string_view key = line.substr(0, eq == std::string_view::npos ? line.size() : eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t' || key.back() == '\r')) key.remove_suffix(1);
    if (eq == std::string_view::npos || kit::to_lower(key) != (in_include ? "path" : "file")) continue;
    std::string_view raw = line.substr(eq + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string value = config_value(raw);
    if (!value.empty()) (in_include ? out.includes : out.mailmaps).push_back(std::move(value));
  }
  return out;
}

std::optional<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

// An include's path as git reads it: "~/" from the home folder, a relative
// one from the folder of the file that names it.
std::optional<std::filesystem::path> include_target(const std::string& value, const std::filesystem::path& includer) {
  if (value.starts_with("~/")) {
    const auto home = home_folder();
    if (!home) return std::nullopt;
    return *home / value.substr(2);
  }
  if (value.starts_with("~") || value.starts_with("%(")) return std::nullopt;
  const std::filesystem::path path(value);
  return path.is_absolute() ? path : includer.parent_path() / path;
}

std::optional<IrregularConfigFile> check_config(const std::filesystem::path& repo_root,
                                                const std::filesystem::path& file,
                                                const std::optional<std::filesystem::path>& includer, int depth,
                                                std::set<std::filesystem::path>& seen) {
  if (irregular_config_path(file)) return IrregularConfigFile{file.lexically_normal(), includer};
  if (depth > kMaxIncludeDepth || !seen.insert(file.lexically_normal()).second) return std::nullopt;
  const std::string text = read_config_text(file);
  if (text.empty()) return std::nullopt;
  const NamedFiles named = named_files(text);
  for (const std::string& value : named.mailmaps) {
    // A relative mailmap.file is the working folder's (the repository's root
    // for every run), not the config file's.
    const std::optional<std::filesystem::path> target = include_target(value, repo_root / ".");
    if (target && irregular_config_path(*target))
      return IrregularConfigFile{target->lexically_normal(), file.lexically_normal(), true};
  }
  for (const std::string& value : named.includes) {
    const std::optional<std::filesystem::path> target = include_target(value, file);
    if (!target) continue;
    if (auto found = check_config(repo_root, *target, file.lexically_normal(), depth + 1, seen)) return found;
  }
  return std::nullopt;
}

// The repository's git folder and common folder: `.git` itself, or the
// folder a `.git` file names ("gitdir: ..."), whose `commondir` names the
// common one of a linked worktree.
std::pair<std::filesystem::path, std::filesystem::path> git_folders(const std::filesystem::path& repo_root) {
  std::filesystem::path git_dir = repo_root / ".git";
  struct stat st;
  if (::lstat(git_dir.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text = read_config_text(git_dir);
    text = kit::strip(text);
    if (text.starts_with("gitdir:")) {
      const std::filesystem::path named(kit::strip(text.substr(7)));
      git_dir = named.is_absolute() ? named : repo_root / named;
    }
  }
  std::filesystem::path common = git_dir;
  std::string named_common = kit::strip(read_config_text(git_dir / "commondir"));
  if (!named_common.empty()) {
    const std::filesystem::path named(named_common);
    common = named.is_absolute() ? named : git_dir / named;
  }
  return {git_dir, common};
}

// The config files git reads, in its order (lowest first).
std::vector<std::filesystem::path> git_config_files(const std::filesystem::path& repo_root) {
  std::vector<std::filesystem::path> files;
  const char* no_system = std::getenv("GIT_CONFIG_NOSYSTEM");
  if (no_system == nullptr || *no_system == '\0' || std::string_view(no_system) == "0" ||
      kit::to_lower(no_system) == "false") {
    const char* system = std::getenv("GIT_CONFIG_SYSTEM");
    files.emplace_back(system != nullptr && *system != '\0' ? system : "/etc/gitconfig");
  }
  if (const char* global = std::getenv("GIT_CONFIG_GLOBAL"); global != nullptr && *global != '\0') {
    files.emplace_back(global);
  } else {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
      files.push_back(std::filesystem::path(xdg) / "git" / "config");
    } else if (const auto home = home_folder()) {
      files.push_back(*home / ".config" / "git" / "config");
    }
    if (const auto home = home_folder()) files.push_back(*home / ".gitconfig");
  }
  const auto [git_dir, common] = git_folders(repo_root);
  files.push_back(common / "config");
  files.push_back(git_dir / "config.worktree");
  return files;
}

// A planted config file's text: links followed (git follows them), then
// the untrusted read; empty when it cannot be read.
std::string read_planted_config(const std::filesystem::path& path) {
  try {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    if (ec) return {};
    return kit::read_untrusted_text(resolved, kMaxConfigBytes).value_or(std::string());
  } catch (const std::exception&) {
    return {};
  }
}

// Reads `file` for `section.key` (lower case), following its includes in
// place; `value` keeps the last one set.
void config_value_in(const std::filesystem::path& file, std::string_view section, std::string_view key, int depth,
                     std::optional<std::string>& value) {
  if (depth > kMaxIncludeDepth) return;
  const std::string text = read_planted_config(file);
  std::string current;  // the section, lower case; "" for none or one with a subsection
  bool in_include = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) {
        current.clear();
        in_include = false;
        continue;
      }
      std::string_view header = line.substr(1, close - 1);
      while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
      while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
      const size_t name_end = header.find_first_of(" \t\".");
      const std::string name =
          kit::to_lower(header.substr(0, name_end == std::string_view::npos ? header.size() : name_end));
      in_include = name == "include" || name == "includeif";
      current = name_end == std::string_view::npos ? name : std::string();
      line = line.substr(close + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    }
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (!in_include && current != section) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = line.substr(0, eq);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    std::string_view raw = line.substr(eq + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string lowered = kit::to_lower(name);
    if (in_include) {
      if (lowered != "path") continue;
      const std::optional<std::filesystem::path> target = include_target(config_value(raw), file);
      if (target) config_value_in(*target, section, key, depth + 1, value);
    } else if (lowered == key) {
      value = config_value(raw);
    }
  }
}

}  // namespace

std::optional<std::string> git_config_value_from_files(const std::filesystem::path& repo_root,
                                                       std::string_view section, std::string_view key) {
  std::optional<std::string> value;
  const std::string wanted_section = kit::to_lower(section);
  const std::string wanted_key = kit::to_lower(key);
  for (const std::filesystem::path& file : git_config_files(repo_root)) {
    config_value_in(file, wanted_section, wanted_key, 0, value);
  }
  return value;
}

std::optional<IrregularConfigFile> irregular_git_config_file(const std::filesystem::path& repo_root) {
  const std::vector<std::filesystem::path> files = git_config_files(repo_root);
  std::set<std::filesystem::path> seen;
  for (const std::filesystem::path& file : files) {
    if (auto found = check_config(repo_root, file, std::nullopt, 0, seen)) return found;
  }
  // The working tree's .mailmap, which git opens without following a link.
  const std::filesystem::path mailmap = repo_root / ".mailmap";
  struct stat st;
  if (::lstat(mailmap.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
    return IrregularConfigFile{mailmap, std::nullopt, true};
  return std::nullopt;
}

}  // namespace zn
