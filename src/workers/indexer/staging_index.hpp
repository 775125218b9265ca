// The staging index of a forced full rebuild: a second database beside the
// live one that a pass fills while the live index keeps answering, then
// swapped in whole. Shared by the repository worker and the standalone
// server, so both leave the same files behind (none) however a rebuild ends.
//
// Lifecycle: the constructor takes the rebuild's lock, removes what an
// earlier, interrupted rebuild left, creates the database and its schema;
// `swap_into` checkpoints it and moves its rows into the live index; the
// destructor closes it and removes its files, a cancellation included. A
// close that fails leaves the files for the next rebuild's clean-up rather
// than removing files still open. A killed rebuild leaves its files until the
// next start of a worker or server of the repository (remove_leftovers) or
// the next rebuild.
//
// The lock: an exclusive flock on the staging database file itself, held
// from before SQLite opens it until its files are gone. A worker and a
// standalone server may serve one repository at once, so a start that finds
// staging files must tell a killed rebuild (nobody holds the lock) from a
// running one in the other process (left alone). Not held by SQLite, whose
// own locks are of another kind; the descriptor closes only after SQLite's
// connection, since closing a descriptor of a file drops the process's
// fcntl locks on it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/files.hpp"

namespace zn {

class Database;
class Repository;

class StagingIndex {
 public:
  // The staging database beside `live_db_path`, then its WAL and
  // shared-memory files.
  static std::vector<std::filesystem::path> files_for(const std::filesystem::path& live_db_path);

  // Removes the staging files beside `live_db_path` unless a rebuild holds
  // them; true when it removed any. Logs what it did; never raises.
  static bool remove_leftovers(const std::filesystem::path& live_db_path);

  // Raises std::runtime_error when another rebuild of this index runs now.
  explicit StagingIndex(const std::filesystem::path& live_db_path);
  ~StagingIndex();
  StagingIndex(const StagingIndex&) = delete;
  StagingIndex& operator=(const StagingIndex&) = delete;

  const std::shared_ptr<Database>& db() const { return db_; }
  const std::filesystem::path& path() const { return files_.front(); }

  // Checkpoints the staging database and swaps it into `live`; returns the
  // row counts of the swapped index as the log shows them ({'files': 3, ...}).
  std::string swap_into(Repository& live);

 private:
  std::vector<std::filesystem::path> files_;
  kit::Fd lock_;  // declared before db_: released after it
  std::shared_ptr<Database> db_;
};

}  // namespace zn
