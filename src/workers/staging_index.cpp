/*
 * Ties the life of an on-disk staging database to one object, which holds its file paths and its
 * open connection. The main file comes first in that list, and both the connection and the swap
 * use it. Callers fill db() after construction and before swap_into.
 */
#include "workers/staging_index.hpp"

#include <fmt/format.h>

#include <system_error>

#include "kit/log.hpp"
#include "storage/database.hpp"
#include "storage/repository.hpp"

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

StagingIndex::StagingIndex(const fs::path& live_db_path) : files_(files_for(live_db_path)) {
  remove_files(files_);
  db_ = std::make_shared<Database>(files_.front());
  // The destructor does not run when a constructor throws, so this path closes and deletes by
  // itself. A failing close is swallowed so that the first exception is the one rethrown.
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
  remove_files(files_);
}

std::string StagingIndex::swap_into(Repository& live) {
  // Folds the WAL into the main file, since only that path is handed to the live repository.
  db_->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  std::string rows;
  for (const auto& [table, count] : live.swap_index_from(files_.front())) {
    rows += fmt::format("{}'{}': {}", rows.empty() ? "{" : ", ", table, count);
  }
  rows += rows.empty() ? "{}" : "}";
  return rows;
}

}  // namespace zn
