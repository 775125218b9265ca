// Safe file primitives (see files.hpp).
//
// atomic_write, in order:
//  1. create <dir>/<prefix><random><suffix> with O_CREAT|O_EXCL|O_NOFOLLOW, so
//     an existing file or a planted link is never opened (a new random name
//     is drawn on EEXIST);
//  2. fchmod to the exact mode, so the umask cannot widen or narrow it;
//  3. write everything, fsync, close (a failed close is a failed write);
//  4. rename over the target, which is atomic within one directory;
//  5. on any failure after 1, unlink the temporary file, leaving the target
//     as it was.
#include "kit/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace zn::kit {

namespace {

constexpr size_t kReadChunk = 65536;

std::string random_token() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  fd_ = -1;
  // EINTR: Linux has released the descriptor all the same (a retry could
  // close another thread's new one), and the data was handed over by the
  // writes before; it is not a failure.
  return rc == 0 || errno == EINTR ? 0 : errno;
}

int write_all(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int read_all(int fd, std::string& out, size_t limit) {
  char buf[kReadChunk];
  // limit + 1 bytes at most, so a caller can tell "exactly limit" from "more".
  const size_t budget = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  size_t taken = 0;
  while (taken < budget) {
    const size_t want = std::min(sizeof buf, budget - taken);
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
    taken += static_cast<size_t>(n);
  }
  return 0;
}

int open_retry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

// Opens `path` for reading without following a final link or blocking on a
// FIFO, and checks that it is a regular file; fills `st`. An empty owner
// (errno ENOENT/ENOTDIR) when nothing is at the path and missing_is_absent.
Fd open_regular_nofollow(const std::string& path, struct stat& st, bool missing_is_absent) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below as not regular.
  Fd file(open_retry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    if (errno == ELOOP) throw SymlinkError("Path is a symlink: " + path);
    // ENOTDIR: a file stands where a directory of the path would be, so
    // nothing can be at the path either.
    if ((errno == ENOENT || errno == ENOTDIR) && missing_is_absent) return file;
    throw OsError(errno, path);
  }
  if (::fstat(file.get(), &st) != 0) throw OsError(errno, path);
  if (!S_ISREG(st.st_mode)) throw NotRegularFileError("Not a regular file: " + path);
  return file;
}

// Copies everything from `in` (at its offset) to `out`; returns 0 or the
// errno. copy_file_range keeps the data in the kernel (and shares extents
// where the file system can); plain read/write where it is not offered.
int copy_all(int in, int out) {
  while (true) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    break;
  }
  char buf[kReadChunk];
  while (true) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int err = write_all(out, std::string_view(buf, static_cast<size_t>(n)))) return err;
  }
}

// The one way a whole file is published: a new, uniquely named temporary
// file in the target's directory (O_EXCL | O_NOFOLLOW, so nothing planted
// there is written through), filled by `fill`, chmod-ed, fsynced and renamed
// over the target. On any failure the temporary file is removed and the
// target is unchanged.
template <typename Fill>
void publish_atomically(const std::filesystem::path& target, const AtomicWriteOptions& options, Fill&& fill) {
  const std::string target_text = target.string();
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  std::string temp;
  Fd file;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = (dir / (options.temp_prefix + random_token() + options.temp_suffix)).string();
    file.reset(open_retry(temp.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, options.mode));
    if (file || errno != EEXIST) break;
  }
  if (!file) throw OsError(errno, target_text);

  int err = 0;
  if (::fchmod(file.get(), options.mode) != 0) err = errno;
  if (!err) err = fill(file.get());
  if (!err && ::fsync(file.get()) != 0) err = errno;
  if (!err) err = file.close();
  if (!err && ::rename(temp.c_str(), target_text.c_str()) != 0) err = errno;
  if (err) {
    file.reset();
    ::unlink(temp.c_str());
    throw OsError(err, target_text);
  }
  if (options.fsync_dir) {
    // The rename is done; a failure to persist the directory entry is still
    // reported, but the target already holds the new data.
    Fd dir_fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) throw OsError(errno, dir.string());
    if (::fsync(dir_fd.get()) != 0) throw OsError(errno, dir.string());
  }
}

}  // namespace

void atomic_write(const std::filesystem::path& target, std::string_view data, const AtomicWriteOptions& options) {
  publish_atomically(target, options, [&](int fd) { return write_all(fd, data); });
}

void atomic_copy_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  struct stat st;
  Fd in = open_regular_nofollow(source.string(), st, false);
  AtomicWriteOptions options;
  options.mode = st.st_mode & 07777;
  options.fsync_dir = false;
  publish_atomically(target, options, [&](int fd) {
    if (int err = copy_all(in.get(), fd)) return err;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return ::futimens(fd, times) != 0 ? errno : 0;
  });
}

namespace {

// The read behind read_file_nofollow and read_untrusted_text; absent for
// nothing at the path when missing_is_absent.
std::optional<std::string> read_regular_nofollow(const std::filesystem::path& path, std::optional<size_t> max_bytes,
                                                 bool missing_is_absent) {
  const std::string text = path.string();
  struct stat st;
  Fd file = open_regular_nofollow(text, st, missing_is_absent);
  if (!file) return std::nullopt;
  const auto size = static_cast<size_t>(st.st_size);
  auto too_large = [&](size_t seen) {
    return FileTooLargeError(fmt::format("File too large ({} bytes): {}", seen, text), seen);
  };
  if (max_bytes && size > *max_bytes) throw too_large(size);
  std::string out;
  out.reserve(max_bytes ? std::min(size, *max_bytes) : size);
  if (int err = read_all(file.get(), out, max_bytes.value_or(SIZE_MAX))) throw OsError(err, text);
  if (max_bytes && out.size() > *max_bytes) {
    // It grew while it was read, or never reported its size.
    struct stat now;
    const size_t reported = ::fstat(file.get(), &now) == 0 ? static_cast<size_t>(now.st_size) : 0;
    throw too_large(std::max(reported, out.size()));
  }
  return out;
}

}  // namespace

std::string read_file_nofollow(const std::filesystem::path& path, std::optional<size_t> max_bytes) {
  return *read_regular_nofollow(path, max_bytes, false);
}

std::optional<std::string> read_untrusted_text(const std::filesystem::path& path, size_t cap) {
  return read_regular_nofollow(path, cap, true);
}

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) {
  const std::string text = path.string();
  Fd file(open_retry(text.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return std::nullopt;
    throw OsError(errno, text);
  }
  std::string out;
  struct stat st;
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  if (int err = read_all(file.get(), out)) throw OsError(err, text);
  return out;
}

void make_dirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return;
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st;
    // An existing directory (or a link to one) is fine; anything else is not.
    if ((err == EEXIST || err == EISDIR || err == EROFS || err == EACCES) && ::stat(current.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
      continue;
    throw OsError(err, current.string());
  }
}

void make_private_dir(const std::filesystem::path& dir, bool follow_link) {
  make_dirs(dir, 0700);
  const std::string text = dir.string();
  Fd folder(open_retry(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
  if (!folder) {
    const int err = errno;
    struct stat st;
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(text.c_str(), &st) == 0) {
      throw OwnFileError(
          fmt::format("The folder {0} cannot be used: it is {1}, not a folder of its own. Remove "
                      "{0}; the program makes a new one",
                      text, S_ISLNK(st.st_mode) ? "a symbolic link" : "a file"));
    }
    throw OsError(err, text);
  }
  struct stat st;
  if (::fstat(folder.get(), &st) != 0) throw OsError(errno, text);
  if (st.st_uid != ::geteuid()) {
    if (follow_link) return;
    throw OwnFileError(
        fmt::format("The folder {0} cannot be used: it belongs to another user (uid {1}), who can "
                    "read what is written there. Remove {0} (as that user or root); the program "
                    "makes a new one",
                    text, st.st_uid));
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(folder.get(), st.st_mode & 0700) != 0) throw OsError(errno, text);
}

FileFlags file_flags_of(int fd) {
  FileFlags out;
  struct statx st;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, 0, &st) != 0) return out;
  out.immutable = (st.stx_attributes_mask & st.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
  out.append_only = (st.stx_attributes_mask & st.stx_attributes & STATX_ATTR_APPEND) != 0;
  return out;
}

std::optional<std::string> write_refusal_of(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !S_ISREG(st.st_mode)) return std::nullopt;
  const std::string text = path.string();
  // The flags first: to root, an immutable file is as unwritable as any,
  // while its mode bits say nothing.
  Fd entry(open_retry(text.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
  if (entry) {
    const FileFlags flags = file_flags_of(entry.get());
    if (flags.immutable) return text + " is immutable (chattr +i)";
    if (flags.append_only) return text + " is append-only (chattr +a)";
    struct statvfs fs;
    if (::fstatvfs(entry.get(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0)
      return text + " is on a read-only file system";
  }
  if (::access(text.c_str(), W_OK) != 0) return text + " is not writable (" + std::strerror(errno) + ")";
  return std::nullopt;
}

void verify_no_symlinks_in_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) throw std::invalid_argument("verify_no_symlinks_in_path needs an absolute path");
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (part == "/" || part.empty()) continue;
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode)) throw SymlinkError("Path contains a symbolic link: " + current.string());
  }
}

}  // namespace zn::kit
