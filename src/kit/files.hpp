// Safe file primitives used by every writer and reader of the system.
//
// Writes are atomic: the data goes into a uniquely named temporary file in the
// target's own directory (created O_CREAT|O_EXCL|O_NOFOLLOW with the requested
// mode), is fsynced, and is renamed over the target; on any failure the
// temporary file is removed and the target is unchanged. Reads never follow a
// symbolic link in the last path component.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zn::kit {

struct AtomicWriteOptions {
  mode_t mode = 0644;
  // Temporary name: <dir>/<temp_prefix><random><temp_suffix>.
  std::string temp_prefix = ".";
  std::string temp_suffix = ".tmp";
  bool fsync_dir = false;  // also fsync the directory after rename
};

// Raises std::system_error (with the path in the message) on failure.
void atomic_write(const std::filesystem::path& target, std::string_view data,
                  const AtomicWriteOptions& options = {});

// Reads a regular file without following a final symbolic link. Raises
// SymlinkError (exceptions.hpp) when the path is a link, std::system_error on
// other failures (missing, a directory, not regular). When max_bytes is set and
// the file is larger, raises FileTooLargeError.
std::string read_file_nofollow(const std::filesystem::path& path,
                               std::optional<size_t> max_bytes = std::nullopt);

class FileTooLargeError : public std::runtime_error {
 public:
  FileTooLargeError(const std::string& message, size_t size) : std::runtime_error(message), size_(size) {}
  size_t size() const { return size_; }

 private:
  size_t size_;
};

// Plain read (follows links); absent when the file does not exist.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// Creates the directory and its parents with the given mode for new ones.
void make_dirs(const std::filesystem::path& dir, mode_t mode = 0755);

}  // namespace zn::kit
