#include "workers/indexer/staging_index.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "exceptions/exceptions.hpp"
#include "kit/indexfolder.hpp"
#include "kit/log.hpp"
#include "kit/statefile.hpp"
#include "storage/database/database.hpp"
#include "storage/repository/repository.hpp"

namespace zn {

namespace fs = std::filesystem;

namespace {

log::Logger& indexer_staging_index_log() { return log::get_logger("zelto_norvak.indexing"); }

// Removes each file that is there, beneath the repository root for an
// index folder: never through a link put in the folder's place (nothing is
// removed then), and a link at a file's own name goes itself.
void remove_files(const std::vector<fs::path>& files) {
  for (const auto& file : files) kit::remove_index_file(file);
}

// Takes the rebuild lock of the staging file that `fd` has open; false when
// another holder has it.
bool try_lock(int fd) {
  try {
    kit::flock_within(fd, true, std::chrono::milliseconds(0));
    return true;
  } catch (const std::system_error& e) {
    if (e.code().value() == EWOULDBLOCK) return false;
    throw;
  }
}

bool same_file(int fd, const fs::path& path) {
  struct stat held {};
  const std::optional<struct stat> named = kit::index_file_stat(path);
  return ::fstat(fd, &held) == 0 && named && held.st_dev == named->st_dev && held.st_ino == named->st_ino;
}

}  // namespace

std::vector<fs::path> StagingIndex::files_for(const fs::path& live_db_path) {
  fs::path staging = live_db_path;
  staging += ".reindex-staging";
  fs::path wal = staging;
  wal += "-wal";
  fs::path shm = staging;
  shm += "-shm";
  return {staging, wal, shm};
}

namespace {

// Whether the folder of an index's file may be written in now. An index
// folder swapped for a link while its index is open must not get a new
// file, nor lose files of the same names in the link's target, by path.
bool folder_usable(const fs::path& file) {
  const std::optional<fs::path> root = kit::index_folder_root(file);
  if (!root) return true;
  try {
    kit::check_index_folder(*root);
    return true;
  } catch (const kit::IndexFolderError&) {
    return false;
  }
}

}  // namespace

bool StagingIndex::remove_leftovers(const fs::path& live_db_path) {
  if (!folder_usable(live_db_path)) return false;
  const std::vector<fs::path> files = files_for(live_db_path);
  auto present = [&files] {
    return std::any_of(files.begin(), files.end(),
                       [](const fs::path& file) { return kit::index_file_kind(file) != kit::EntryKind::kMissing; });
  };
  if (!present()) return false;
  try {
    // Opened for the lock alone (an flock needs no write access): a staging
    // file that is no file of the rebuild's own (a second name of another
    // file, a FIFO) is never opened for writing, and removing its name
    // leaves the file of its other names as it is.
    kit::Fd held;
    if (kit::index_file_kind(files.front()) == kit::EntryKind::kRegular) {
      try {
        held = kit::open_index_file(files.front(), O_RDONLY | O_NONBLOCK);
      } catch (const std::system_error& e) {
        if (e.code().value() != ENOENT) throw;
      }
    }
    // Without the database file no rebuild can be running: its sidecars are
    // all that is left.
    if (held && !try_lock(held.get())) {
      indexer_staging_index_log().debug(fmt::format("Staging files of a running rebuild left alone: {}", files.front().string()));
      return false;
    }
    remove_files(files);
  } catch (const std::exception& e) {
    indexer_staging_index_log().warning(fmt::format("Could not remove the staging files {}: {}", files.front().string(), e.what()));
    return false;
  }
  indexer_staging_index_log().info(fmt::format("Removed the staging files an interrupted rebuild left: {}", files.front().string()));
  return true;
}

StagingIndex::StagingIndex(const fs::path& live_db_path) : files_(files_for(live_db_path)) {
  // Every file of the rebuild is opened beneath the repository root, and
  // SQLite opens the database by path: only in the index's own folder
  // (kit::IndexFolderError otherwise).
  if (const std::optional<fs::path> root = kit::index_folder_root(live_db_path)) kit::check_index_folder(*root);
  // The lock first, on the file SQLite will open: the file is made here and
  // must still be the one at the path once locked (a start's clean-up may
  // have removed it in between). It is truncated below: only a regular
  // file with no other name is opened (kit::IndexFileError otherwise).
  for (int attempt = 0;; ++attempt) {
    lock_ = kit::open_index_file(files_.front(), O_RDWR | O_CREAT, 0644);
    if (!try_lock(lock_.get())) throw std::runtime_error("Another rebuild of this index is running");
    if (same_file(lock_.get(), files_.front())) break;
    if (attempt == 2) throw std::runtime_error("The staging index kept being removed: " + files_.front().string());
  }
  // What an interrupted rebuild left: an empty file is a new database.
  if (::ftruncate(lock_.get(), 0) != 0) throw OsError(errno, files_.front().string());
  remove_files({files_[1], files_[2]});
  db_ = std::make_shared<Database>(files_.front());
  try {
    db_->connect();
    db_->create_schema();
  } catch (...) {
    try {
      db_->close();
    } catch (const std::exception&) {
    }
    remove_files(files_);
    throw;
  }
}

StagingIndex::~StagingIndex() {
  try {
    db_->close();
  } catch (const std::exception& e) {
    indexer_staging_index_log().warning(fmt::format("Closing the staging index failed: {}", e.what()));
    return;
  }
  // The files are left where they are when their folder was swapped for a
  // link meanwhile (remove_index_file removes nothing then).
  remove_files(files_);
}

std::string StagingIndex::swap_into(Repository& live) {
  // The live index attaches the staging file by path.
  if (const std::optional<fs::path> root = kit::index_folder_root(files_.front())) kit::check_index_folder(*root);
  db_->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  std::string rows;
  for (const auto& [table, count] : live.swap_index_from(files_.front())) {
    rows += fmt::format("{}'{}': {}", rows.empty() ? "{" : ", ", table, count);
  }
  rows += rows.empty() ? "{}" : "}";
  return rows;
}

}  // namespace zn
