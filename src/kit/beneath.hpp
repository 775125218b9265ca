// File operations confined beneath a trusted directory.
//
// A cloned repository can carry symbolic links anywhere in its tree: a link
// named ".claude" that points at the user's ~/.config would turn "write
// .claude/settings.json in the project" into a write of some other file of
// the user. These functions take the trusted directory (`base`, opened as it
// is, links included: the user chose it) and a relative path below it, and
// walk that relative path one component at a time with O_NOFOLLOW, so that
// no component below `base` is ever a link that gets followed, and no swap of
// a component for a link between a check and a use can redirect them: each
// step opens the next directory relative to the descriptor of the previous one.
//
// `rel` must be relative, non-empty, and free of ".." components; anything
// else raises std::invalid_argument (a programming error, not a file state).
//
// Errors:
//  - zn::SymlinkError "Path is a symlink: <path>" when a component below
//    `base` (the last one included) is a symbolic link;
//  - NotRegularFileError (kit/files.hpp) when the target exists and is not a
//    regular file;
//  - FileTooLargeError when a read is capped and the file exceeds the cap;
//  - zn::OsError for everything else (missing, no permission, ...).
//
// Thread-safe: no shared state; descriptors are owned per call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "kit/files.hpp"

namespace zn::kit {

enum class EntryKind { kMissing, kRegular, kDirectory, kSymlink, kOther };

// What stands at base/rel, the last component not followed. kMissing when
// `base` or any component is absent. A link among the directories on the way
// raises SymlinkError; a plain file among them gives kMissing (nothing can
// exist below it).
EntryKind entry_kind_beneath(const std::filesystem::path& base, const std::filesystem::path& rel);

// The status of base/rel as lstat gives it (the last component not
// followed, nor any on the way); absent where entry_kind_beneath says
// kMissing. For callers that need more than the kind: the number of names,
// the identity.
std::optional<struct stat> stat_beneath(const std::filesystem::path& base, const std::filesystem::path& rel);

// Reads the regular file base/rel (see the errors above).
std::string read_file_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                              std::optional<size_t> max_bytes = std::nullopt);

// The first bytes of a regular file and the file's size.
struct FileHead {
  std::string bytes;  // at most the bytes asked for
  size_t size = 0;    // the whole file's, as the open file reports it (never below bytes.size())
};

// Reads at most `max_bytes` from the start of the regular file base/rel,
// never the rest of it: for a reader that keeps only the head of a file of
// any size. The errors above, except that a large file is no error.
FileHead read_file_head_beneath(const std::filesystem::path& base, const std::filesystem::path& rel, size_t max_bytes);

struct BeneathWriteOptions {
  // Mode, temporary-name prefix and suffix, and directory fsync, as for
  // atomic_write. The temporary file lies in the target's own directory.
  AtomicWriteOptions atomic;
  // Give the new file the permission bits of the file it replaces (when one
  // exists), so that rewriting a user's file neither widens nor narrows who
  // may read it; `atomic.mode` applies to new files.
  bool keep_existing_mode = false;
  // Mode of directories created below base (less the umask, as mkdir does).
  mode_t dir_mode = 0755;
};

// Writes `data` to base/rel atomically: missing directories are created
// (base itself included, which is trusted), never through a link; a link at
// the target is refused, not replaced; the data goes to a uniquely named
// temporary file created O_EXCL|O_NOFOLLOW in the target's directory, is
// fsynced and renamed over the target. On failure the temporary file is
// removed and the target is as it was.
void atomic_write_beneath(const std::filesystem::path& base, const std::filesystem::path& rel, std::string_view data,
                          const BeneathWriteOptions& options = {});

class NotUtf8Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads base/rel as UTF-8 text (read_file_beneath, then a strict UTF-8
// check; NotUtf8Error "File is not valid UTF-8 text: <path>"). With
// `universal_newlines`, CR LF and lone CR become LF, as text files written on
// other systems are read. A byte-order mark is kept (as U+FEFF).
std::string read_text_beneath(const std::filesystem::path& base, const std::filesystem::path& rel,
                              std::optional<size_t> max_bytes, bool universal_newlines);

// Calls `read` and returns its result; when it raises one of the errors that
// say a file cannot be used as text (an OS error, a link, not a regular file,
// too large, not UTF-8), returns `on_error(error)` instead. Other exceptions
// pass: they are bugs, not file states.
template <typename Read, typename OnError>
auto with_unusable_file(Read&& read, OnError&& on_error) -> decltype(read()) {
  try {
    return read();
  } catch (const std::system_error& e) {
    return on_error(e);
  } catch (const NotUtf8Error& e) {
    return on_error(e);
  } catch (const FileTooLargeError& e) {
    return on_error(e);
  }
}

// Opens base/rel with `flags` (O_NOFOLLOW and O_CLOEXEC are always added),
// walking the directories on the way as above; with O_CREAT the missing
// directories are created too. For callers that need the descriptor itself:
// appends, advisory locks. Raises as above (a link at the leaf: SymlinkError).
Fd open_beneath(const std::filesystem::path& base, const std::filesystem::path& rel, int flags, mode_t mode = 0644,
                mode_t dir_mode = 0755);

// Opens the directory base/rel (O_RDONLY | O_DIRECTORY, never through a
// link), creating it and its missing parents when `create` is set. Raises as
// above; OsError ENOENT when absent and not created.
Fd open_dir_beneath(const std::filesystem::path& base, const std::filesystem::path& rel, bool create,
                    mode_t dir_mode = 0755);

// Removes the file base/rel (a link there is removed itself, never its
// target); raises as above, OsError ENOENT when absent.
void remove_file_beneath(const std::filesystem::path& base, const std::filesystem::path& rel);

// Renames base/from to base/to, replacing what stands at `to` as rename(2)
// does; a link at either name is renamed itself, never followed, and none
// is followed on the way to them. Raises as above (OsError ENOENT when
// `from` is absent).
void rename_beneath(const std::filesystem::path& base, const std::filesystem::path& from,
                    const std::filesystem::path& to);

// Removes the directory base/rel when it is empty; false when it could not be
// removed for any reason (not empty, absent, no permission, a link on the way).
bool remove_empty_dir_beneath(const std::filesystem::path& base, const std::filesystem::path& rel);

}  // namespace zn::kit
