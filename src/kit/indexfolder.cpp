// The index folder's writes and the record of refusals (see indexfolder.hpp).
#include "kit/indexfolder.hpp"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "exceptions/exceptions.hpp"

namespace fs = std::filesystem;

namespace zn::kit {

namespace {

// The refusals kept, by root. Never destroyed: writers may run at exit.
struct Refusals {
  std::mutex mutex;
  std::map<std::string, std::string> by_root;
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

Fd open_index_file(const fs::path& file, int flags, mode_t mode) {
  const std::optional<fs::path> root = index_folder_root(file);
  if (!root) {
    Fd fd(open_retry(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
      if (errno == ELOOP) throw SymlinkError("Path is a symlink: " + file.string());
      throw OsError(errno, file.string());
    }
    return fd;
  }
  check_index_folder(*root);
  try {
    return open_beneath(*root, rel_of(file), flags, mode);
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
