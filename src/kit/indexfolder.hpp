// A repository's index folder, memory/codebase-index below its root, where
// the index, its report and graph, its error log and its service files live,
// and the one way anything is written there.
//
// The folder is used only while `memory` and `memory/codebase-index` are real
// folders of the repository. That is checked when a worker or server starts,
// but either can be swapped for a link while it runs (`mv memory elsewhere;
// ln -s /outside memory`): a write by path would then land in the link's
// target. So every write into the folder goes beneath the repository root
// (kit/beneath.hpp: each component opened from its parent's descriptor,
// never following a link), and a link met on the way is refused at the
// write. The refusal is then kept for that root, process-wide: every later
// write into the folder is refused with the same reason, and the owner (the
// worker's status) reports it, until the folder is found sound again by the
// next start of the index (clear_index_folder_refusal). SQLite opens its
// files by path itself: its callers ask check_index_folder before opening
// anew (a second connection, a staging rebuild), and a connection closed
// after a swap leaves its write-ahead log in place rather than remove it by
// path (see the database layer).
//
// A path that lies in no index folder (a test's temporary file, an error log
// put elsewhere on purpose) is written by path as atomic_write does.
//
// The files written in place (the index and its side files, the error log,
// a rebuild's staging files) must be the index's own: a hard link there
// (`ln ~/data.txt memory/codebase-index/index.db-shm`) would make a write
// change the file of its other names, and a FIFO or a device turns the
// write into something else. Such a file is never opened for writing
// (index_file_refusal names it). Files written whole go through a
// temporary file renamed over the name, which leaves the file of any other
// name as it was: a hard link there is no harm.
//
// Thread-safe: the record of refusals has a mutex of its own; the writes own
// their descriptors per call.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kit/beneath.hpp"
#include "kit/files.hpp"

namespace zn::kit {

// "memory/codebase-index", relative to a repository root.
const std::filesystem::path& index_folder_rel();

// The repository root of a file directly in its index folder
// (<root>/memory/codebase-index/<name>); absent for any other path.
std::optional<std::filesystem::path> index_folder_root(const std::filesystem::path& file);

// A write into the index folder refused: the folder, or `memory`, is a link
// (or something that is no folder) now, or was met as one since the folder
// was last found sound. An OS error (ELOOP), so handlers of
// std::system_error catch it; its text is the reason the owner shows.
class IndexFolderError : public std::system_error {
 public:
  explicit IndexFolderError(const std::string& message)
      : std::system_error(std::error_code(ELOOP, std::generic_category())), message_(message) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A file of the index refused for writing in place (see index_file_refusal;
// its text is the reason). An OS error (EPERM), so handlers of
// std::system_error catch it.
class IndexFileError : public std::system_error {
 public:
  explicit IndexFileError(const std::string& message)
      : std::system_error(std::make_error_code(std::errc::operation_not_permitted)), message_(message) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Why the folder cannot be used now, looked at beneath the root: a link, or
// something that is no directory, at `memory` or `memory/codebase-index`
// (the text names it and says what to do); absent when both are real
// directories or missing (to be made).
std::optional<std::string> index_folder_refusal(const std::filesystem::path& repo_root);

// The refusal kept for the root since a write met a link, or a check found
// one; absent when none is kept.
std::optional<std::string> index_folder_refused(const std::filesystem::path& repo_root);
// Forgets the kept refusal: for the start that found the folder sound.
void clear_index_folder_refusal(const std::filesystem::path& repo_root);

// Raises IndexFolderError when a refusal is kept for the root, or the folder
// cannot be used now (the refusal is then kept). For callers about to open a
// file of the folder by path (SQLite).
void check_index_folder(const std::filesystem::path& repo_root);

// Writes `file` atomically (as atomic_write_beneath, with `options`). A file
// of an index folder is written beneath its root and raises IndexFolderError
// as check_index_folder does, or when a link appears on the way during the
// write (a link at the file's own name is refused as SymlinkError, and no
// refusal is kept for it); any other path is written by path, its parents
// made, as atomic_write writes.
void write_index_file(const std::filesystem::path& file, std::string_view data,
                      const BeneathWriteOptions& options = {});

// Opens `file` with `flags` (O_NOFOLLOW and O_CLOEXEC added), under the
// same rules: beneath the root for a file of an index folder (with O_CREAT
// the folder is made when missing), by path otherwise (its directory must
// be there). For appends and locks. An open for writing never waits on a
// FIFO and raises IndexFileError for anything but a regular file with one
// name, checked on the open file itself.
Fd open_index_file(const std::filesystem::path& file, int flags, mode_t mode = 0644);

// The refusals (IndexFileError) that opens for writing in place met in the
// index folder of `repo_root`, one per file, oldest first; a later open of
// that file for writing that succeeds forgets its own. For the status: the
// owner shows them until then.
std::vector<std::string> index_file_refusals(const std::filesystem::path& repo_root);

// What stands at `file` as lstat gives it, never following a link (beneath
// the root for a file of an index folder); absent when nothing is there or
// the folder is refused.
std::optional<struct stat> index_file_stat(const std::filesystem::path& file);

// Why `file` must not be opened for writing in place: it is a symbolic
// link, no regular file (a FIFO, a device, a socket, a folder), or a file
// with more than one name. The text names the file, what it is and what to
// do ("The index file P cannot be used: it has 2 names (a hard link), ...").
// Absent when nothing is there, or a regular file with one name.
std::optional<std::string> index_file_refusal(const std::filesystem::path& file);
// The same for what `st` (lstat's or fstat's) says stands at `file`.
std::optional<std::string> index_file_refusal_of(const std::filesystem::path& file, const struct stat& st);
// The same refusal for another file the program keeps as its own (a log
// file): "The <kind> P cannot be used: ...; <remade>".
std::optional<std::string> own_file_refusal_of(std::string_view kind, std::string_view remade,
                                               const std::filesystem::path& file, const struct stat& st);

// Makes the folder `file` lies in when it is missing: for a file of an
// index folder `memory` and `memory/codebase-index` beneath the root, never
// through a link (IndexFolderError as check_index_folder raises it);
// otherwise the directory and its missing parents, by path.
void make_folder_of_index_file(const std::filesystem::path& file);

// Renames `from` to `to` (both in the same index folder, or both in no
// index folder), replacing what stands at `to`; beneath the root, so that
// neither the folder nor a link at either name is followed. Raises
// IndexFolderError as check_index_folder does, and the rename's OS error.
void rename_index_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes `file` when it is there, never through a link on the way; false
// when it was not there or the folder is refused (nothing is removed then).
bool remove_index_file(const std::filesystem::path& file);

// What stands at `file` (never following a link), for the owner's own
// markers; kMissing when the folder is refused.
EntryKind index_file_kind(const std::filesystem::path& file);

}  // namespace zn::kit
