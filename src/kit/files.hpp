// Safe file primitives used by every writer and reader of the system.
//
// Writes are atomic: the data goes into a uniquely named temporary file in the
// target's own directory (created O_CREAT|O_EXCL|O_NOFOLLOW with the requested
// mode), is fsynced, and is renamed over the target; on any failure the
// temporary file is removed and the target is unchanged. Reads never follow a
// symbolic link in the last path component. Thread-safe: no shared state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "exceptions.hpp"

namespace zn::kit {

// Owns one file descriptor and closes it on every way out. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes now and reports close's own errno (0 when fine, or when none held).
  int close();

 private:
  int fd_ = -1;
};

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
//    is set and the size reported before reading exceeds it (a file of
//    exactly max_bytes is read), or when the read itself passes max_bytes (a
//    file that grows meanwhile, or reports no size); <size> is then the
//    number of bytes read when the read stopped;
//  - zn::OsError for any other failure (missing, no permission, ...).
std::string read_file_nofollow(const std::filesystem::path& path, std::optional<size_t> max_bytes = std::nullopt);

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

// Plain read (follows links); absent when the file does not exist (ENOENT),
// zn::OsError on any other failure.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// Creates the directory and its parents with the given mode for new ones
// (less the umask, as mkdir does); existing directories are fine. Raises
// zn::OsError when a component exists and is not a directory, or mkdir fails.
void make_dirs(const std::filesystem::path& dir, mode_t mode = 0755);

// The symbolic-link guard for paths that arrive from outside (a repository
// root sent by a client): walks the absolute `path` one prefix at a time with
// lstat and raises zn::SymlinkError "Path contains a symbolic link: <prefix>"
// at the first component that is a link. Components that do not exist end
// the walk without an error (a missing path is its caller's to report); "."
// and ".." are looked at as they stand. std::invalid_argument for a relative
// path.
void verify_no_symlinks_in_path(const std::filesystem::path& path);

}  // namespace zn::kit
