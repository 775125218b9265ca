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

log::Logger& logger() { return log::get_logger("zelto_norvak.indexing"); }

void remove_files(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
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
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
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
    return std::any_of(files.begin(), files.end(), [](const fs::path& file) {
      std::error_code ec;
      return fs::exists(fs::symlink_status(file, ec));
    });
  };
  if (!present()) return false;
  try {
    kit::Fd held(kit::open_retry(files.front().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    // Without the database file no rebuild can be running: its sidecars are
    // all that is left.
    if (held && !try_lock(held.get())) {
      logger().debug(fmt::format("Staging files of a running rebuild left alone: {}", files.front().string()));
      return false;
    }
    remove_files(files);
  } catch (const std::exception& e) {
    logger().warning(fmt::format("Could not remove the staging files {}: {}", files.front().string(), e.what()));
    return false;
  }
  logger().info(fmt::format("Removed the staging files an interrupted rebuild left: {}", files.front().string()));
  return true;
}

StagingIndex::StagingIndex(const fs::path& live_db_path) : files_(files_for(live_db_path)) {
  // Every file of the rebuild is opened by path: only in the index's own
  // folder (kit::IndexFolderError otherwise).
  if (const std::optional<fs::path> root = kit::index_folder_root(live_db_path)) kit::check_index_folder(*root);
  // The lock first, on the file SQLite will open: the file is made here and
  // must still be the one at the path once locked (a start's clean-up may
  // have removed it in between).
  for (int attempt = 0;; ++attempt) {
    lock_ = kit::Fd(kit::open_retry(files_.front().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!lock_) throw OsError(errno, files_.front().string());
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
    logger().warning(fmt::format("Closing the staging index failed: {}", e.what()));
    return;
  }
  // The files are left where they are when their folder was swapped for a
  // link meanwhile: removing them by path would remove the target's.
  if (folder_usable(files_.front())) remove_files(files_);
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
