// Confined file operations (see beneath.hpp).
//
// Every operation first opens the parent directory of the target by walking
// the relative path with openat(O_DIRECTORY|O_NOFOLLOW), one component at a
// time from a descriptor of `base`; the final step then works on (parent
// descriptor, leaf name). Linux reports a link opened with
// O_DIRECTORY|O_NOFOLLOW as ENOTDIR rather than ELOOP, so an ENOTDIR is told
// apart with fstatat(AT_SYMLINK_NOFOLLOW) before it is reported.
#include "kit/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "kit/digest.hpp"
#include "kit/files.hpp"
#include "kit/text.hpp"

namespace fs = std::filesystem;

namespace zn::kit {

namespace {

int openat_retry(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

struct Parent {
  Fd fd;
  std::string leaf;
  fs::path dir_path;  // base joined with the walked components, for messages
};

// The components of rel, checked: relative, non-empty, no "..", a real leaf.
std::vector<std::string> split_rel(const fs::path& rel) {
  if (rel.empty() || rel.is_absolute()) throw std::invalid_argument("not a relative path: " + rel.string());
  std::vector<std::string> parts;
  for (const auto& part : rel) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    if (text == "..") throw std::invalid_argument("path leaves its base: " + rel.string());
    parts.push_back(text);
  }
  if (parts.empty()) throw std::invalid_argument("no file name in: " + rel.string());
  return parts;
}

[[noreturn]] void raise_component_error(int dirfd, const std::string& name, int err, const fs::path& shown) {
  if (err == ELOOP) throw SymlinkError("Path is a symlink: " + shown.string());
  if (err == ENOTDIR) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      throw SymlinkError("Path is a symlink: " + shown.string());
  }
  throw OsError(err, shown.string());
}

// Opens the directory that holds the last component of rel. Absent (only
// when !create) when base or a directory on the way does not exist, or a
// component on the way is a plain file.
std::optional<Parent> open_parent(const fs::path& base, const fs::path& rel, bool create, mode_t dir_mode) {
  std::vector<std::string> parts = split_rel(rel);
  const fs::path base_dir = base.empty() ? fs::path(".") : base;
  int fd = openat_retry(AT_FDCWD, base_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (!create) return std::nullopt;
    make_dirs(base_dir, dir_mode);  // the base is trusted: links there are the user's own
    fd = openat_retry(AT_FDCWD, base_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) throw OsError(errno, base_dir.string());
  Parent parent{Fd(fd), parts.back(), base_dir};
  parts.pop_back();
  for (const std::string& name : parts) {
    const fs::path shown = parent.dir_path / name;
    int next = openat_retry(parent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(parent.fd.get(), name.c_str(), dir_mode) != 0 && errno != EEXIST) throw OsError(errno, shown);
      next = openat_retry(parent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int err = errno;
      if (!create && err == ENOENT) return std::nullopt;
      if (!create && err == ENOTDIR) {
        struct stat st;
        if (::fstatat(parent.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode))
          return std::nullopt;
      }
      raise_component_error(parent.fd.get(), name, err, shown);
    }
    parent.fd = Fd(next);
    parent.dir_path = shown;
  }
  return parent;
}

}  // namespace

std::optional<struct stat> stat_beneath(const fs::path& base, const fs::path& rel) {
  std::optional<Parent> parent = open_parent(base, rel, false, 0);
  if (!parent) return std::nullopt;
  struct stat st;
  if (::fstatat(parent->fd.get(), parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw OsError(errno, (parent->dir_path / parent->leaf).string());
  }
  return st;
}

EntryKind entry_kind_beneath(const fs::path& base, const fs::path& rel) {
  const std::optional<struct stat> st = stat_beneath(base, rel);
  if (!st) return EntryKind::kMissing;
  if (S_ISREG(st->st_mode)) return EntryKind::kRegular;
  if (S_ISDIR(st->st_mode)) return EntryKind::kDirectory;
  if (S_ISLNK(st->st_mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

namespace {

// The regular file base/rel opened for reading, its size as the open file
// reports it, and its path as errors show it.
struct OpenRegular {
  Fd file;
  size_t size = 0;
  fs::path shown;
};

OpenRegular open_regular_beneath(const fs::path& base, const fs::path& rel) {
  std::optional<Parent> parent = open_parent(base, rel, false, 0);
  if (!parent) throw OsError(ENOENT, (base / rel).string());
  OpenRegular out;
  out.shown = parent->dir_path / parent->leaf;
  // O_NONBLOCK: a FIFO must not wait for a writer; it is refused below.
  const int fd = openat_retry(parent->fd.get(), parent->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) raise_component_error(parent->fd.get(), parent->leaf, errno, out.shown);
  out.file.reset(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw OsError(errno, out.shown.string());
  if (!S_ISREG(st.st_mode)) throw NotRegularFileError("Not a regular file: " + out.shown.string());
  out.size = static_cast<size_t>(st.st_size);
  return out;
}

}  // namespace

FileHead read_file_head_beneath(const fs::path& base, const fs::path& rel, size_t max_bytes) {
  OpenRegular open = open_regular_beneath(base, rel);
  FileHead head;
  head.size = open.size;
  head.bytes.reserve(std::min(open.size, max_bytes));
  if (int err = read_all(open.file.get(), head.bytes, max_bytes)) throw OsError(err, open.shown.string());
  if (head.bytes.size() > max_bytes) head.bytes.resize(max_bytes);
  // A file that grew while it was read is at least as large as what was read.
  head.size = std::max(head.size, head.bytes.size());
  return head;
}

std::string read_file_beneath(const fs::path& base, const fs::path& rel, std::optional<size_t> max_bytes) {
  OpenRegular open = open_regular_beneath(base, rel);
  const int fd = open.file.get();
  const fs::path& shown = open.shown;
  const size_t size = open.size;
  if (max_bytes && size > *max_bytes)
    throw FileTooLargeError("File too large (" + std::to_string(size) + " bytes): " + shown.string(), size);
  std::string out;
  out.reserve(max_bytes ? std::min(size, *max_bytes) : size);
  // A file that grows while it is read is still held to the cap.
  if (int err = read_all(fd, out, max_bytes.value_or(SIZE_MAX))) throw OsError(err, shown.string());
  if (max_bytes && out.size() > *max_bytes)
    throw FileTooLargeError("File too large (" + std::to_string(out.size()) + " bytes): " + shown.string(), out.size());
  return out;
}

std::string read_text_beneath(const fs::path& base, const fs::path& rel, std::optional<size_t> max_bytes,
                              bool universal_newlines) {
  std::string text = read_file_beneath(base, rel, max_bytes);
  if (!is_valid_utf8(text)) throw NotUtf8Error("File is not valid UTF-8 text: " + (base / rel).string());
  if (!universal_newlines || text.find('\r') == std::string::npos) return text;
  return kit::universal_newlines(text);
}

void atomic_write_beneath(const fs::path& base, const fs::path& rel, std::string_view data,
                          const BeneathWriteOptions& options) {
  Parent parent = std::move(*open_parent(base, rel, true, options.dir_mode));
  const int dirfd = parent.fd.get();
  const fs::path shown = parent.dir_path / parent.leaf;

  mode_t mode = options.atomic.mode;
  struct stat st;
  if (::fstatat(dirfd, parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A link here is refused rather than replaced: the caller meant to change
    // a file, and whoever planted the link meant something else by it.
    if (S_ISLNK(st.st_mode)) throw SymlinkError("Path is a symlink: " + shown.string());
    if (!S_ISREG(st.st_mode)) throw NotRegularFileError("Not a regular file: " + shown.string());
    if (options.keep_existing_mode) mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    throw OsError(errno, shown.string());
  }

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = options.atomic.temp_prefix + uuid4_hex().substr(0, 16) + options.atomic.temp_suffix;
    fd = openat_retry(dirfd, temp.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) throw OsError(errno, shown.string());

  Fd file(fd);
  int err = 0;
  if (::fchmod(fd, mode) != 0) err = errno;
  if (!err) err = write_all(fd, data);
  if (!err && ::fsync(fd) != 0) err = errno;
  if (!err) err = file.close();
  if (!err && ::renameat(dirfd, temp.c_str(), dirfd, parent.leaf.c_str()) != 0) err = errno;
  if (err) {
    file.reset();
    ::unlinkat(dirfd, temp.c_str(), 0);
    throw OsError(err, shown.string());
  }
  if (options.atomic.fsync_dir && ::fsync(dirfd) != 0) throw OsError(errno, parent.dir_path.string());
}

Fd open_beneath(const fs::path& base, const fs::path& rel, int flags, mode_t mode, mode_t dir_mode) {
  const bool create = (flags & O_CREAT) != 0;
  std::optional<Parent> parent = open_parent(base, rel, create, dir_mode);
  if (!parent) throw OsError(ENOENT, (base / rel).string());
  const fs::path shown = parent->dir_path / parent->leaf;
  const int fd = openat_retry(parent->fd.get(), parent->leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) raise_component_error(parent->fd.get(), parent->leaf, errno, shown);
  return Fd(fd);
}

Fd open_dir_beneath(const fs::path& base, const fs::path& rel, bool create, mode_t dir_mode) {
  std::optional<Parent> parent = open_parent(base, rel, create, dir_mode);
  if (!parent) throw OsError(ENOENT, (base / rel).string());
  const fs::path shown = parent->dir_path / parent->leaf;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat_retry(parent->fd.get(), parent->leaf.c_str(), flags);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(parent->fd.get(), parent->leaf.c_str(), dir_mode) != 0 && errno != EEXIST)
      throw OsError(errno, shown.string());
    fd = openat_retry(parent->fd.get(), parent->leaf.c_str(), flags);
  }
  if (fd < 0) raise_component_error(parent->fd.get(), parent->leaf, errno, shown);
  return Fd(fd);
}

void remove_file_beneath(const fs::path& base, const fs::path& rel) {
  std::optional<Parent> parent = open_parent(base, rel, false, 0);
  if (!parent) throw OsError(ENOENT, (base / rel).string());
  if (::unlinkat(parent->fd.get(), parent->leaf.c_str(), 0) != 0)
    throw OsError(errno, (parent->dir_path / parent->leaf).string());
}

void rename_beneath(const fs::path& base, const fs::path& from, const fs::path& to) {
  std::optional<Parent> source = open_parent(base, from, false, 0);
  if (!source) throw OsError(ENOENT, (base / from).string());
  std::optional<Parent> target = open_parent(base, to, false, 0);
  if (!target) throw OsError(ENOENT, (base / to).string());
  if (::renameat(source->fd.get(), source->leaf.c_str(), target->fd.get(), target->leaf.c_str()) != 0)
    throw OsError(errno, (source->dir_path / source->leaf).string());
}

bool remove_empty_dir_beneath(const fs::path& base, const fs::path& rel) {
  try {
    std::optional<Parent> parent = open_parent(base, rel, false, 0);
    return parent && ::unlinkat(parent->fd.get(), parent->leaf.c_str(), AT_REMOVEDIR) == 0;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace zn::kit
