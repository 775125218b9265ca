// Safe file primitives used by every writer and reader of the system, and the
// owner of an open descriptor.
//
// Writes are atomic: the data goes into a uniquely named temporary file in the
// target's own directory (created O_CREAT|O_EXCL|O_NOFOLLOW with the requested
// mode), is fsynced, and is renamed over the target; on any failure the
// temporary file is removed and the target is unchanged. Reads of files that a
// repository or a user can plant (configuration, ignore files, sources, wiki
// files) never follow a symbolic link in the last path component, take
// regular files only, and stop at a size cap while they read, so a link to
// /dev/zero, a FIFO or a file that keeps growing cannot stall or exhaust the
// reader. Thread-safe: no shared state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "exceptions/exceptions.hpp"

namespace zn::kit {

// Owns one open file descriptor and closes it on every way out. Move-only; an
// empty owner holds -1.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (errors ignored) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and reports close's own errno (0 when fine, for an empty
  // owner, and for EINTR). The descriptor is gone either way: Linux frees it
  // even when close fails, so it is never closed twice.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Writes all of `data`, going on after short writes and EINTR; returns 0 or
// the errno of the write that failed.
int write_all(int fd, std::string_view data);
// Appends what `fd` yields to `out` until end of file, or until `out` has
// grown by more than `limit` bytes (the read stops at limit + 1, so the caller
// sees that there was more by out's size); returns 0 or the errno.
int read_all(int fd, std::string& out, size_t limit = SIZE_MAX);

// open(2), retried on EINTR; -1 with errno on failure.
int open_retry(const char* path, int flags, mode_t mode = 0);

struct AtomicWriteOptions {
  mode_t mode = 0644;
  // Temporary name: <dir>/<temp_prefix><random><temp_suffix>.
  std::string temp_prefix = ".";
  std::string temp_suffix = ".tmp";
  bool fsync_dir = false;  // also fsync the directory after rename
};

// Raises zn::OsError (a std::system_error; text "[Errno N] <reason>: '<target>'")
// on failure. The file ends with exactly options.mode, whatever the umask.
// A symbolic link at the target is replaced, never followed.
void atomic_write(const std::filesystem::path& target, std::string_view data, const AtomicWriteOptions& options = {});

// Reads a regular file without following a final symbolic link; the link
// test is the open itself (O_NOFOLLOW), so no swap can slip in between a
// check and the open. A FIFO is opened without blocking and then refused.
// Raises:
//  - zn::SymlinkError "Path is a symlink: <path>" when the last component is
//    a link (errno ELOOP);
//  - NotRegularFileError "Not a regular file: <path>" (a std::system_error)
//    for a directory, FIFO, device or socket;
//  - FileTooLargeError "File too large (<size> bytes): <path>" when max_bytes
//    is set and the file holds more (a file of exactly max_bytes is read).
//    The cap bounds the read itself, not only the size seen at the open: a
//    file that grows while it is read, or that reports no size (/proc),
//    stops at the cap; <size> is then the larger of the size now reported
//    and the bytes read;
//  - zn::OsError for any other failure (missing, no permission, ...).
std::string read_file_nofollow(const std::filesystem::path& path, std::optional<size_t> max_bytes = std::nullopt);

// The cap for a planted text file that the system reads whole (configuration,
// ignore files): far above any real one.
inline constexpr size_t UNTRUSTED_TEXT_CAP = 1 << 20;

// read_file_nofollow with a cap, for every file that a repository or a user
// can plant: absent when nothing is at the path (ENOENT, or ENOTDIR: a file
// where a directory of the path would be); the errors above for
// a link, anything but a regular file, a file above `cap`, or another
// failure. The bytes are returned as they are; decoding is the caller's.
std::optional<std::string> read_untrusted_text(const std::filesystem::path& path, size_t cap = UNTRUSTED_TEXT_CAP);

class FileTooLargeError : public std::runtime_error {
 public:
  FileTooLargeError(const std::string& message, size_t size) : std::runtime_error(message), size_(size) {}
  size_t size() const { return size_; }

 private:
  size_t size_;
};

class NotRegularFileError : public std::system_error {
 public:
  explicit NotRegularFileError(const std::string& message)
      : std::system_error(std::make_error_code(std::errc::invalid_argument)), message_(message) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Copies the regular file `source` over `target` the way atomic_write writes:
// a temporary file in the target's directory, filled, fsynced and renamed over
// the target, so a reader sees the old file or the whole copy and a link at
// the target is replaced, never followed. The source is opened like
// read_file_nofollow (a final link raises SymlinkError, anything but a
// regular file NotRegularFileError); no size cap, the data is streamed in
// the kernel. The copy gets the source's permission bits and its access and
// modification times. Other failures raise zn::OsError (naming the source
// when it cannot be opened, else the target); the target is then unchanged.
void atomic_copy_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Plain read (follows links, no cap); absent when the file does not exist
// (ENOENT), zn::OsError on any other failure. Only for files the system
// itself owns; a file that a repository or a user can plant goes through
// read_untrusted_text.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// Creates the directory and its parents with the given mode for new ones
// (less the umask, as mkdir does); existing directories are fine. Raises
// zn::OsError when a component exists and is not a directory, or mkdir fails.
void make_dirs(const std::filesystem::path& dir, mode_t mode = 0755);

// A folder of the user's own that only they may enter (the program's state
// and log folders): made with its missing parents as make_dirs makes them,
// mode 0700 for the new ones whatever the umask, and an existing one of the
// user's with group or other bits set to 0700. The folder itself is opened
// without following a link. Raises OwnFileError when it is a link or no
// folder, or belongs to another user (the text names it, what it is and what
// to do); zn::OsError on any other failure. With `follow_link` a link there
// is followed (a folder the user keeps elsewhere) and a folder of another
// user is left as it is.
class OwnFileError : public std::system_error {
 public:
  explicit OwnFileError(const std::string& message)
      : std::system_error(std::make_error_code(std::errc::operation_not_permitted)), message_(message) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};
void make_private_dir(const std::filesystem::path& dir, bool follow_link = false);

// Why the file system would refuse to write the existing file or folder at
// `path`, as a phrase that names it: "<path> is immutable (chattr +i)",
// "... is append-only (chattr +a)", "... is on a read-only file system",
// "... is not writable (<reason>)". Absent when nothing refuses, when
// nothing is at the path, and for what is neither a file nor a folder.
// Only looks, through a path-only descriptor (no link followed): no file is
// opened, so the POSIX locks this process holds on it (SQLite's, on an index
// and its -wal and -shm) stay, which the close of any other descriptor of
// the file would release. Linux.
std::optional<std::string> write_refusal_of(const std::filesystem::path& path);

// The immutable and append-only flags (chattr +i, +a) of the file open at
// `fd`, which may be a path-only (O_PATH) descriptor: read with statx, so
// looking never needs a descriptor open for reading, whose close would drop
// the process's locks on the file. Both false where the file system does not
// report them or the look fails.
struct FileFlags {
  bool immutable = false;
  bool append_only = false;
};
FileFlags file_flags_of(int fd);

// The symbolic-link guard for paths that arrive from outside (a repository
// root sent by a client): walks the absolute `path` one prefix at a time with
// lstat and raises zn::SymlinkError "Path contains a symbolic link: <prefix>"
// at the first component that is a link. Components that do not exist end
// the walk without an error (a missing path is its caller's to report); "."
// and ".." are looked at as they stand. std::invalid_argument for a relative
// path.
void verify_no_symlinks_in_path(const std::filesystem::path& path);

}  // namespace zn::kit
