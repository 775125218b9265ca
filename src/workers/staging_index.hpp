// The staging index of a forced full rebuild: a second database beside the
// live one that a pass fills while the live index keeps answering, then
// swapped in whole. Shared by the repository worker and the standalone
// server, so both leave the same files behind (none) however a rebuild ends.
//
// Lifecycle: the constructor removes what an earlier, interrupted rebuild
// left, creates the database and its schema; `swap_into` checkpoints it and
// moves its rows into the live index; the destructor closes it and removes
// its files, a cancellation included. A close that fails leaves the files
// for the next rebuild's clean-up rather than removing files still open.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zn {

class Database;
class Repository;

class StagingIndex {
 public:
  // The staging database beside `live_db_path`, then its WAL and
  // shared-memory files.
  static std::vector<std::filesystem::path> files_for(const std::filesystem::path& live_db_path);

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
  std::shared_ptr<Database> db_;
};

}  // namespace zn
