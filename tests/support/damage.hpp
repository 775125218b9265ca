// Damage done to an index file on purpose, as a disk or another program may
// do it: garbage over a range of bytes, or over the pages of some tables.
// For tests only.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/database/database.hpp"

namespace zn::testing {

// `bytes` bytes of garbage at `offset` (the file grows when it is shorter).
inline void overwrite(const std::filesystem::path& file, std::streamoff offset, size_t bytes) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(offset);
  const std::string garbage(bytes, '\x5a');
  out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// Overwrites the root pages of the named tables and of their indexes (all
// their pages, for tables that small), then gives `db` a new connection,
// which reads the file as it now is rather than from its cache.
inline void damage_tables(Database& db, const std::vector<std::string>& tables) {
  const int64_t page_size = db._count("PRAGMA page_size");
  std::vector<int64_t> pages;
  for (const std::string& table : tables) {
    for (const auto& row :
         db.fetchall("SELECT rootpage FROM sqlite_master WHERE tbl_name = ? AND rootpage > 0", {table})) {
      pages.push_back(as_int(row[0]));
    }
  }
  // Every page must be in the file itself, or a copy in the log would hide
  // the garbage: a checkpoint that a reader of the running worker (its
  // checkpointer, a background pass) kept from finishing is tried again.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto result = db.fetchone("PRAGMA wal_checkpoint(TRUNCATE)");
    if (result && as_int((*result)[0]) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const int64_t page : pages) overwrite(db.db_path(), (page - 1) * page_size, static_cast<size_t>(page_size));
  db.connect();
}

}  // namespace zn::testing
