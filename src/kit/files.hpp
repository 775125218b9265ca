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

#include "exceptions.hpp"

namespace zn::kit {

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

// Plain read (follows links); absent when the file does not exist (ENOENT),
// zn::OsError on any other failure.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// Creates the directory and its parents with the given mode for new ones
// (less the umask, as mkdir does); existing directories are fine. Raises
// zn::OsError when a component exists and is not a directory, or mkdir fails.
void make_dirs(const std::filesystem::path& dir, mode_t mode = 0755);

}  // namespace zn::kit
