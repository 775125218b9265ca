// Damage done to an index file on purpose, as a disk or another program may
// do it: garbage over a range of bytes, or over the pages of some tables.
// For tests only.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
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
  db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  for (const int64_t page : pages) overwrite(db.db_path(), (page - 1) * page_size, static_cast<size_t>(page_size));
  db.connect();
}

}  // namespace zn::testing
