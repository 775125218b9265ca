// The index folder's writes and the record of refusals (see indexfolder.hpp).
#include "kit/indexfolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "exceptions/exceptions.hpp"

namespace fs = std::filesystem;

namespace zn::kit {

namespace {

// The refusals kept, by root, and those of files written in place, by root
// and file (in the order met). Never destroyed: writers may run at exit.
struct Refusals {
  std::mutex mutex;
  std::map<std::string, std::string> by_root;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> files_by_root;
};

Refusals& refusals() {
  static Refusals* kept = new Refusals();
  return *kept;
}

// What is kept and shown once a running owner met the refusal.
std::string kept_text(const std::string& refusal) {
  return refusal + ". Nothing more is written there until the index is opened again (restart the worker)";
}

// Keeps the refusal for the root (the first one kept stays) and returns it.
std::string keep(const fs::path& repo_root, const std::string& refusal) {
  Refusals& kept = refusals();
  std::lock_guard lock(kept.mutex);
  return kept.by_root.try_emplace(repo_root.string(), kept_text(refusal)).first->second;
}

// After a write beneath the root failed on its way: the folder's own
// refusal when it has one now (then kept and raised), else nothing (the
// caller raises its own error: a link at the file's name, a full disk).
void refuse_if_unusable(const fs::path& repo_root) {
  if (std::optional<std::string> refusal = index_folder_refusal(repo_root))
    throw IndexFolderError(keep(repo_root, *refusal));
}

fs::path rel_of(const fs::path& file) { return index_folder_rel() / file.filename(); }

// Records (or, with no text, forgets) the refusal of a write in place of
// `file` in the folder of `repo_root`.
void note_file_refusal(const fs::path& repo_root, const fs::path& file, const std::optional<std::string>& text) {
  Refusals& kept = refusals();
  std::lock_guard lock(kept.mutex);
  auto& files = kept.files_by_root[repo_root.string()];
  auto it = std::find_if(files.begin(), files.end(), [&](const auto& entry) { return entry.first == file.string(); });
  if (!text) {
    if (it != files.end()) files.erase(it);
    return;
  }
  if (it != files.end()) {
    it->second = *text;
  } else {
    files.emplace_back(file.string(), *text);
  }
}

}  // namespace

const fs::path& index_folder_rel() {
  static const fs::path rel = fs::path("memory") / "codebase-index";
  return rel;
}

std::optional<fs::path> index_folder_root(const fs::path& file) {
  const fs::path folder = file.parent_path();
  if (file.filename().empty() || folder.filename() != "codebase-index" || folder.parent_path().filename() != "memory")
    return std::nullopt;
  return folder.parent_path().parent_path();
}

std::optional<std::string> index_folder_refusal(const fs::path& repo_root) {
  const fs::path data_dir = repo_root / index_folder_rel();
  auto refusal = [&](const fs::path& at, bool link) {
    return fmt::format(
        "The index folder {} cannot be used: {} is {}. The index, its report and the repository's config are kept "
        "only in a real folder inside the repository; remove {}{} (a new index folder is then made)",
        data_dir.string(), at.string(), link ? "a symbolic link" : "not a folder", link ? "the link " : "",
        at.string());
  };
  fs::path rel;
  for (const fs::path& part : index_folder_rel()) {
    rel /= part;
    const fs::path at = repo_root / rel;
    EntryKind kind;
    try {
      kind = entry_kind_beneath(repo_root, rel);
    } catch (const std::system_error& e) {
      return fmt::format("The index folder {} cannot be used: {}", data_dir.string(), e.what());
    }
    switch (kind) {
      case EntryKind::kMissing:
        return std::nullopt;
      case EntryKind::kDirectory:
        break;
      case EntryKind::kSymlink:
        return refusal(at, true);
      default:
        return refusal(at, false);
    }
  }
  return std::nullopt;
}

std::optional<std::string> index_folder_refused(const fs::path& repo_root) {
  Refusals& kept = refusals();
  std::lock_guard lock(kept.mutex);
  auto it = kept.by_root.find(repo_root.string());
  if (it == kept.by_root.end()) return std::nullopt;
  return it->second;
}

void clear_index_folder_refusal(const fs::path& repo_root) {
  Refusals& kept = refusals();
  std::lock_guard lock(kept.mutex);
  kept.by_root.erase(repo_root.string());
}

void check_index_folder(const fs::path& repo_root) {
  if (std::optional<std::string> refused = index_folder_refused(repo_root)) throw IndexFolderError(*refused);
  refuse_if_unusable(repo_root);
}

void write_index_file(const fs::path& file, std::string_view data, const BeneathWriteOptions& options) {
  const std::optional<fs::path> root = index_folder_root(file);
  if (!root) {
    if (file.has_parent_path()) make_dirs(file.parent_path(), options.dir_mode);
    atomic_write(file, data, options.atomic);
    return;
  }
  check_index_folder(*root);
  try {
    atomic_write_beneath(*root, rel_of(file), data, options);
  } catch (const std::system_error&) {
    // A link (or a file) put in the folder's place since the check.
    refuse_if_unusable(*root);
    throw;
  }
}

namespace {

// A write opened in place must reach a regular file of the index's own: a
// FIFO is not waited on (O_NONBLOCK, which a regular file ignores), and the
// open file itself is looked at, so a name swapped between a look and the
// open cannot slip through.
bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

Fd checked_for_writing(Fd fd, const fs::path& file, const std::optional<fs::path>& root) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw OsError(errno, file.string());
  std::optional<std::string> refusal = index_file_refusal_of(file, st);
  if (root) note_file_refusal(*root, file, refusal);
  if (refusal) throw IndexFileError(*refusal);
  return fd;
}

// An open for writing that failed on what stands at the name (a FIFO
// without a reader, a folder) says what that is; a link there keeps its own
// error (SymlinkError).
void raise_refusal_if_any(const fs::path& file, const std::optional<fs::path>& root) {
  std::optional<struct stat> st = index_file_stat(file);
  if (!st) {
    // A link at the name itself (the folder was checked on the way in) is
    // listed with the others (the status's write errors), raised as a link.
    struct stat own;
    if (root && ::lstat(file.c_str(), &own) == 0 && S_ISLNK(own.st_mode))
      note_file_refusal(*root, file, index_file_refusal_of(file, own));
    return;
  }
  if (S_ISLNK(st->st_mode)) {
    if (root) note_file_refusal(*root, file, index_file_refusal_of(file, *st));
    return;
  }
  if (std::optional<std::string> refusal = index_file_refusal_of(file, *st)) {
    if (root) note_file_refusal(*root, file, refusal);
    throw IndexFileError(*refusal);
  }
}

}  // namespace

Fd open_index_file(const fs::path& file, int flags, mode_t mode) {
  const bool writing = writes(flags);
  if (writing) flags |= O_NONBLOCK;
  const std::optional<fs::path> root = index_folder_root(file);
  if (!root) {
    Fd fd(open_retry(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
      const int err = errno;
      if (writing) raise_refusal_if_any(file, root);
      if (err == ELOOP) throw SymlinkError("Path is a symlink: " + file.string());
      throw OsError(err, file.string());
    }
    return writing ? checked_for_writing(std::move(fd), file, root) : std::move(fd);
  }
  check_index_folder(*root);
  Fd fd;
  try {
    fd = open_beneath(*root, rel_of(file), flags, mode);
  } catch (const std::system_error&) {
    refuse_if_unusable(*root);
    if (writing) raise_refusal_if_any(file, root);
    throw;
  }
  return writing ? checked_for_writing(std::move(fd), file, root) : std::move(fd);
}

std::vector<std::string> index_file_refusals(const fs::path& repo_root) {
  std::vector<std::pair<std::string, std::string>> met;
  {
    Refusals& kept = refusals();
    std::lock_guard lock(kept.mutex);
    auto it = kept.files_by_root.find(repo_root.string());
    if (it != kept.files_by_root.end()) met = it->second;
  }
  std::vector<std::string> out;
  for (const auto& [file, text] : met) {
    // One the user has mended since (the link removed) is over.
    if (index_file_refusal(file)) {
      out.push_back(text);
    } else {
      note_file_refusal(repo_root, file, std::nullopt);
    }
  }
  return out;
}

std::optional<struct stat> index_file_stat(const fs::path& file) {
  const std::optional<fs::path> root = index_folder_root(file);
  if (!root) {
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
    return st;
  }
  try {
    if (index_folder_refused(*root)) return std::nullopt;
    return stat_beneath(*root, rel_of(file));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::optional<std::string> index_file_refusal_of(const fs::path& file, const struct stat& st) {
  return own_file_refusal_of("index file", "the index makes a new one", file, st);
}

std::optional<std::string> own_file_refusal_of(std::string_view kind, std::string_view remade, const fs::path& file,
                                               const struct stat& st) {
  if (S_ISREG(st.st_mode)) {
    if (st.st_nlink <= 1) return std::nullopt;
    return fmt::format(
        "The {2} {0} cannot be used: it has {1} names (a hard link), so writing it would change the file "
        "its other names show. Remove {0} (its other names keep the file); {3}",
        file.string(), st.st_nlink, kind, remade);
  }
  if (S_ISLNK(st.st_mode)) {
    return fmt::format("The {1} {0} cannot be used: it is a symbolic link. Remove the link {0}; {2}", file.string(),
                       kind, remade);
  }
  const char* what = S_ISFIFO(st.st_mode)  ? "a FIFO"
                     : S_ISCHR(st.st_mode) ? "a character device"
                     : S_ISBLK(st.st_mode) ? "a block device"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                     : S_ISDIR(st.st_mode)  ? "a folder"
                                            : "something else";
  return fmt::format("The {2} {0} cannot be used: it is {1}, not a regular file. Remove {0}; {3}", file.string(), what,
                     kind, remade);
}

std::optional<std::string> index_file_refusal(const fs::path& file) {
  const std::optional<struct stat> st = index_file_stat(file);
  if (!st) return std::nullopt;
  return index_file_refusal_of(file, *st);
}

void make_folder_of_index_file(const fs::path& file) {
  const std::optional<fs::path> root = index_folder_root(file);
  if (!root) {
    if (file.has_parent_path()) make_dirs(file.parent_path());
    return;
  }
  check_index_folder(*root);
  try {
    open_dir_beneath(*root, index_folder_rel(), true);
  } catch (const std::system_error&) {
    refuse_if_unusable(*root);
    throw;
  }
}

void rename_index_file(const fs::path& from, const fs::path& to) {
  const std::optional<fs::path> root = index_folder_root(from);
  if (root != index_folder_root(to)) {
    throw std::invalid_argument("not a rename within one index folder: " + from.string() + " -> " + to.string());
  }
  if (!root) {
    fs::rename(from, to);
    return;
  }
  check_index_folder(*root);
  try {
    rename_beneath(*root, rel_of(from), rel_of(to));
  } catch (const std::system_error&) {
    refuse_if_unusable(*root);
    throw;
  }
}

bool remove_index_file(const fs::path& file) {
  const std::optional<fs::path> root = index_folder_root(file);
  if (!root) {
    std::error_code ec;
    return fs::remove(file, ec);
  }
  try {
    check_index_folder(*root);
    if (entry_kind_beneath(*root, rel_of(file)) == EntryKind::kMissing) return false;
    remove_file_beneath(*root, rel_of(file));
    return true;
  } catch (const IndexFolderError&) {
    return false;
  } catch (const std::system_error&) {
    try {
      refuse_if_unusable(*root);
    } catch (const IndexFolderError&) {
    }
    return false;
  }
}

EntryKind index_file_kind(const fs::path& file) {
  const std::optional<fs::path> root = index_folder_root(file);
  if (!root) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(file, ec);
    if (ec || !fs::exists(st)) return EntryKind::kMissing;
    if (fs::is_symlink(st)) return EntryKind::kSymlink;
    if (fs::is_regular_file(st)) return EntryKind::kRegular;
    if (fs::is_directory(st)) return EntryKind::kDirectory;
    return EntryKind::kOther;
  }
  try {
    check_index_folder(*root);
    return entry_kind_beneath(*root, rel_of(file));
  } catch (const std::system_error&) {
    try {
      refuse_if_unusable(*root);
    } catch (const IndexFolderError&) {
    }
    return EntryKind::kMissing;
  }
}

}  // namespace zn::kit
