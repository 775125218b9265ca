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
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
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

// Writes all of data; returns 0 or the errno.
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

// Reads to end of file into out, or until out holds more than `limit`
// bytes; returns 0 or the errno.
int read_all(int fd, std::string& out, size_t limit = std::string::npos) {
  char buf[kReadChunk];
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
  return 0;
}

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Creates a new uniquely named file for writing in `dir` (step 1 above);
// sets `temp` to its name. Returns the descriptor, or -1 with errno set.
int open_temp(const std::filesystem::path& dir, const AtomicWriteOptions& options, std::string& temp) {
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = (dir / (options.temp_prefix + random_token() + options.temp_suffix)).string();
    fd = open_retry(temp.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, options.mode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  return fd;
}

std::filesystem::path dir_of(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// Opens `path` for reading without following a final link or blocking on a
// FIFO, and checks that it is a regular file; fills `st`.
UniqueFd open_regular_nofollow(const std::string& path, struct stat& st) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below as not regular.
  const int fd = open_retry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) throw SymlinkError("Path is a symlink: " + path);
    throw OsError(errno, path);
  }
  UniqueFd file(fd);
  if (::fstat(fd, &st) != 0) throw OsError(errno, path);
  if (!S_ISREG(st.st_mode)) throw NotRegularFileError("Not a regular file: " + path);
  return file;
}

// Copies everything from `in` (at offset 0) to `out`; returns 0 or the errno.
// copy_file_range keeps the data in the kernel (and shares extents where the
// file system can); plain read/write where it is not offered.
int copy_all(int in, int out) {
  bool kernel_copy = true;
  while (kernel_copy) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    kernel_copy = false;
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

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

void atomic_write(const std::filesystem::path& target, std::string_view data, const AtomicWriteOptions& options) {
  const std::string target_text = target.string();
  const std::filesystem::path dir = dir_of(target);

  std::string temp;
  const int fd = open_temp(dir, options, temp);
  if (fd < 0) throw OsError(errno, target_text);

  UniqueFd file(fd);
  int err = 0;
  if (::fchmod(fd, options.mode) != 0) err = errno;
  if (!err) err = write_all(fd, data);
  if (!err && ::fsync(fd) != 0) err = errno;
  if (!err) err = file.close();
  if (!err && ::rename(temp.c_str(), target_text.c_str()) != 0) err = errno;
  if (err) {
    if (file.get() >= 0) file.close();
    ::unlink(temp.c_str());
    throw OsError(err, target_text);
  }
  if (options.fsync_dir) {
    // The rename is done; a failure to persist the directory entry is still
    // reported, but the target already holds the new data.
    int dfd = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) throw OsError(errno, dir.string());
    UniqueFd dir_fd(dfd);
    if (::fsync(dfd) != 0) throw OsError(errno, dir.string());
  }
}

std::string read_file_nofollow(const std::filesystem::path& path, std::optional<size_t> max_bytes) {
  const std::string text = path.string();
  struct stat st;
  UniqueFd file = open_regular_nofollow(text, st);
  const int fd = file.get();
  const auto size = static_cast<size_t>(st.st_size);
  if (max_bytes && size > *max_bytes)
    throw FileTooLargeError(fmt::format("File too large ({} bytes): {}", size, text), size);
  std::string out;
  out.reserve(size);
  // The size reported at open bounds nothing for a file that grows while it
  // is read, or one that reports no size (/proc): the read stops past the
  // limit too.
  if (int err = read_all(fd, out, max_bytes.value_or(std::string::npos))) throw OsError(err, text);
  if (max_bytes && out.size() > *max_bytes)
    throw FileTooLargeError(fmt::format("File too large ({} bytes): {}", out.size(), text), out.size());
  return out;
}

void atomic_copy_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  const std::string source_text = source.string();
  const std::string target_text = target.string();
  struct stat st;
  UniqueFd in = open_regular_nofollow(source_text, st);

  std::string temp;
  AtomicWriteOptions options;
  options.mode = st.st_mode & 07777;
  const int fd = open_temp(dir_of(target), options, temp);
  if (fd < 0) throw OsError(errno, target_text);
  UniqueFd out(fd);
  int err = 0;
  if (::fchmod(fd, options.mode) != 0) err = errno;
  if (!err) err = copy_all(in.get(), fd);
  if (!err) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, times) != 0) err = errno;
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (!err) err = out.close();
  if (!err && ::rename(temp.c_str(), target_text.c_str()) != 0) err = errno;
  if (err) {
    out.close();
    ::unlink(temp.c_str());
    throw OsError(err, target_text);
  }
}

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) {
  const std::string text = path.string();
  const int fd = open_retry(text.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw OsError(errno, text);
  }
  UniqueFd file(fd);
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  if (int err = read_all(fd, out)) throw OsError(err, text);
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
