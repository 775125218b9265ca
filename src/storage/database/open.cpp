// Opening the live index of a repository: the check that SQLite can read the
// file as an index, and what happens to a file it cannot read. The index is
// only a cache of the working tree, so a damaged file costs a rebuild, never
// a service that cannot start: it is moved aside (kept for whoever wants to
// look at it) and a new index takes its place. The notes agents stored are
// the one thing the working tree cannot give back; those still readable are
// copied over.
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "kit/datetime.hpp"
#include "kit/files.hpp"
#include "kit/indexfolder.hpp"
#include "kit/log.hpp"
#include "storage/database/database.hpp"

namespace zn {

namespace fs = std::filesystem;

namespace {

log::Logger& database_open_log() {
  static log::Logger& l = log::get_logger("zelto_norvak.storage.database");
  return l;
}

// The file's identity, absent when nothing is at the path (never followed,
// nor the folders on the way).
std::optional<std::pair<dev_t, ino_t>> identity_of(const fs::path& path) {
  const std::optional<struct stat> st = kit::index_file_stat(path);
  if (!st) return std::nullopt;
  return std::pair{st->st_dev, st->st_ino};
}

bool occupied(const fs::path& path) { return kit::index_file_kind(path) != kit::EntryKind::kMissing; }

fs::path with_suffix(fs::path path, const std::string& suffix) {
  path += suffix;
  return path;
}

// "" when the file reads as sound; otherwise what SQLite found. A corruption
// that SQLite raises instead of listing is raised.
std::string quick_check(Database& db) {
  const std::vector<ResultRow> rows = db.fetchall("PRAGMA quick_check");
  if (rows.size() == 1 && as_text(rows[0][0]) == "ok") return "";
  std::string found;
  for (size_t i = 0; i < rows.size() && i < 3; ++i) found += (found.empty() ? "" : "; ") + as_text(rows[i][0]);
  return found.empty() ? std::string("quick_check gave no answer") : found;
}

}  // namespace

fs::path move_index_aside(const fs::path& db_path) {
  if (const std::optional<fs::path> root = kit::index_folder_root(db_path)) kit::check_index_folder(*root);
  std::string stamp = kit::local_time_text(kit::unix_now());  // "YYYY-MM-DD HH:MM:SS"
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  std::replace(stamp.begin(), stamp.end(), ' ', '-');
  fs::path target = with_suffix(db_path, ".damaged-" + stamp);
  for (int n = 2; occupied(target) || occupied(with_suffix(target, "-wal")); ++n) {
    target = with_suffix(db_path, fmt::format(".damaged-{}-{}", stamp, n));
  }
  kit::rename_index_file(db_path, target);
  for (const char* sidecar : {"-wal", "-shm"}) {
    const fs::path from = with_suffix(db_path, sidecar);
    if (!occupied(from)) continue;
    try {
      kit::rename_index_file(from, with_suffix(target, sidecar));
    } catch (const std::system_error&) {
      // A WAL left beside the new index would be read as its own; one that
      // cannot be moved must at least go.
      kit::remove_index_file(from);
    }
  }
  return target;
}

namespace {

// The notes of the file at `aside`, read without writing to it (a read-only
// connection never checkpoints), as far as they can be read.
struct ReadNotes {
  std::vector<Params> rows;
  std::optional<std::string> failure;
};

ReadNotes read_notes(const fs::path& aside) {
  ReadNotes out;
  sqlite3* handle = nullptr;
  struct Close {
    sqlite3*& handle;
    ~Close() { sqlite3_close_v2(handle); }
  } close{handle};
  auto failed = [&](int rc) {
    out.failure = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    return out;
  };
  int rc = sqlite3_open_v2(aside.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) return failed(rc);
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(handle, "SELECT key, value, category, created_at, updated_at FROM memories", -1, &stmt,
                          nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return failed(rc);
  }
  auto text = [stmt](int column) -> SqlValue {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    if (p == nullptr) return std::monostate{};
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
  };
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    out.rows.push_back({text(0), text(1), text(2), text(3), text(4)});
  }
  sqlite3_finalize(stmt);
  // The rows read before a damaged page are kept.
  if (rc != SQLITE_DONE) return failed(rc);
  return out;
}

// Copies what read_notes could read into the new index; a note the new
// index already holds (another process got there first) is kept as it is.
// A failure to write them is noted, not raised: the new index serves
// without them.
void carry_notes(const fs::path& aside, Database& fresh, SetAsideIndex& record) {
  ReadNotes notes = read_notes(aside);
  record.notes_unread = std::move(notes.failure);
  if (notes.rows.empty()) return;
  try {
    Transaction tx = fresh.transaction();
    // The table's own defaults stand in for what an old row lacks; a row
    // without a key or a value is refused by the table and skipped.
    ExecResult written = tx.executemany(
        "INSERT OR IGNORE INTO memories (key, value, category, created_at, updated_at) "
        "VALUES (?, ?, COALESCE(?, 'general'), COALESCE(?, datetime('now')), COALESCE(?, datetime('now')))",
        notes.rows);
    tx.commit();
    record.notes_carried = written.rowcount < 0 ? 0 : written.rowcount;
  } catch (const DatabaseError& e) {
    record.notes_unread = e.what();
  }
}

std::shared_ptr<Database> open_checked(const fs::path& db_path, std::string& damage) {
  auto db = std::make_shared<Database>(db_path);
  try {
    db->connect();
    damage = quick_check(*db);
    if (damage.empty()) {
      complete_schema(*db);
      db->migrate_schema();
      return db;
    }
  } catch (const DatabaseError& e) {
    if (!is_corruption(e)) throw;
    damage = e.what();
  }
  db->close();
  return nullptr;
}

}  // namespace

std::optional<std::string> index_write_refusal(const fs::path& db_path) {
  if (!Database(db_path).has_plain_file()) return std::nullopt;
  bool sidecar_missing = false;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = with_suffix(db_path, suffix);
    if (!occupied(file)) {
      sidecar_missing = true;
      continue;
    }
    if (std::optional<std::string> refusal = kit::write_refusal_of(file)) return refusal;
  }
  // A repository's index folder is written on every pass (its marker, the
  // report, the error log); elsewhere the folder matters only while SQLite
  // still has a file to make in it.
  const bool index_folder = kit::index_folder_root(db_path).has_value();
  if (!sidecar_missing && !index_folder) return std::nullopt;
  const fs::path folder = db_path.has_parent_path() ? db_path.parent_path() : fs::path(".");
  if (std::optional<std::string> refusal = kit::write_refusal_of(folder)) {
    return *refusal + (sidecar_missing ? ", where SQLite makes the index's -wal and -shm files"
                                       : ", where each pass writes its marker, the report and the error log");
  }
  return std::nullopt;
}

std::optional<std::string> index_files_refusal(const fs::path& db_path) {
  if (!Database(db_path).has_plain_file()) return std::nullopt;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (std::optional<std::string> refusal = kit::index_file_refusal(with_suffix(db_path, suffix))) return refusal;
  }
  return std::nullopt;
}

std::optional<std::string> index_refusal(const fs::path& db_path) {
  if (const std::optional<fs::path> root = kit::index_folder_root(db_path)) {
    if (std::optional<std::string> refusal = kit::index_folder_refusal(*root)) return refusal;
  }
  if (std::optional<std::string> refusal = index_files_refusal(db_path)) return refusal;
  if (std::optional<std::string> cause = index_write_refusal(db_path))
    return read_only_index_message(db_path, cause, "");
  return std::nullopt;
}

namespace {

// A path-only descriptor of one of the index's files: SQLite holds POSIX
// locks on them, which belong to the process and the file, so the close of
// any descriptor of the file opened for reading or writing would release
// them (and another process, seeing none, would take the shared memory for
// its own and reset it under this one's mapping).
kit::Fd open_index_file_path(const fs::path& file) { return kit::open_index_file(file, O_PATH); }

// Changes the mode of the file a path-only descriptor holds, without
// opening it (fchmod refuses such a descriptor).
int chmod_path_descriptor(int fd, mode_t mode) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  return ::chmod(proc.c_str(), mode);
}

}  // namespace

void follow_index_file_mode(const fs::path& db_path) {
  struct stat index;
  try {
    kit::Fd file = open_index_file_path(db_path);
    if (::fstat(file.get(), &index) != 0 || !S_ISREG(index.st_mode)) return;
  } catch (const std::system_error&) {
    return;
  }
  // Only an index file that is itself writable now has a mode to pass on.
  if ((index.st_mode & S_IWUSR) == 0 || kit::write_refusal_of(db_path)) return;
  const mode_t wanted = index.st_mode & 0777;
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path side = with_suffix(db_path, suffix);
    try {
      kit::Fd file = open_index_file_path(side);
      struct stat st;
      // SQLite's own file, as it makes it: a regular file of this process's
      // user with no other name. Anything else was put there by someone
      // else, and is only named (index_write_refusal), never changed.
      if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
        continue;
      if ((wanted & ~st.st_mode & 0222) == 0) continue;
      if (chmod_path_descriptor(file.get(), wanted) != 0) {
        database_open_log().warning(fmt::format("Could not give {} the mode of the index file ({:o}): {}", side.string(),
                                     wanted, std::strerror(errno)));
        continue;
      }
      database_open_log().info(fmt::format("Gave {}, made while the index file could not be written, its mode ({:o}) again",
                                side.string(), wanted));
    } catch (const std::system_error&) {
      // Not there (SQLite makes it anew, with the index file's mode), or
      // a link: left as it is.
    }
  }
}

std::string read_only_index_message(const fs::path& db_path, const std::optional<std::string>& cause,
                                    std::string_view sqlite_text) {
  // Before any write has failed there is no SQLite text to give.
  return fmt::format(
      "The index {} cannot be written: {}. Make it writable again (chattr -i, chmod u+w, or a writable mount); the "
      "next pass, or the next start, then opens it anew{}",
      db_path.string(), cause ? *cause : std::string("SQLite could open it only for reading"),
      sqlite_text.empty() ? std::string() : fmt::format(" (SQLite: {})", sqlite_text));
}

std::optional<std::string> complete_schema(Database& db) {
  try {
    db.create_schema();
    return std::nullopt;
  } catch (const DatabaseError& e) {
    if (is_corruption(e) || !is_storage_failure(e)) throw;
    const int64_t tables = db._count(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('files', 'symbols', 'edges', "
        "'pending_references', 'components', 'schema_info')");
    if (tables < 6) throw;
    database_open_log().warning(fmt::format(
        "The index {} could not be completed as it opened ({}): it serves what it holds, and its next pass builds "
        "the rest",
        db.db_path().string(), e.what()));
    return std::string(e.what());
  }
}

std::unique_ptr<Database> connect_beside(const Database& db) {
  if (!db.has_plain_file() || kit::index_file_kind(db.db_path()) != kit::EntryKind::kRegular) return nullptr;
  auto beside = std::make_unique<Database>(db.db_path());
  try {
    beside->connect();
  } catch (const std::exception& e) {
    database_open_log().debug(fmt::format("No second connection to {}: {}", db.db_path().string(), e.what()));
    return nullptr;
  }
  return beside;
}

kit::Json SetAsideIndex::to_dict() const {
  kit::Json out = kit::Json::object();
  out["path"] = moved_to.string();
  out["reason"] = reason;
  out["notes_carried"] = notes_carried;
  if (notes_unread) out["notes_unread"] = *notes_unread;
  return out;
}

OpenedIndex open_index_database(const fs::path& db_path) {
  ensure_index_dir_ignored(db_path.parent_path());
  std::string damage;
  for (int attempt = 0;; ++attempt) {
    const auto before = identity_of(db_path);
    if (std::shared_ptr<Database> db = open_checked(db_path, damage)) return OpenedIndex{std::move(db)};
    // Another process moved the damaged file and made a new one since this
    // one looked: that file is the one to open (once; then it goes too).
    if (attempt == 0 && identity_of(db_path) != before) continue;
    break;
  }
  SetAsideIndex record;
  record.reason = damage;
  record.moved_to = move_index_aside(db_path);
  database_open_log().warning(fmt::format("The index {} cannot be used ({}); moved it to {} and building a new index",
                               db_path.string(), damage, record.moved_to.string()));
  auto fresh = std::make_shared<Database>(db_path);
  fresh->connect();
  fresh->create_schema();
  fresh->migrate_schema();
  carry_notes(record.moved_to, *fresh, record);
  if (record.notes_carried > 0 || record.notes_unread) {
    database_open_log().info(fmt::format(
        "Carried {} note(s) over from {}{}", record.notes_carried, record.moved_to.string(),
        record.notes_unread ? " (the rest could not be read: " + *record.notes_unread + ")" : std::string()));
  }
  return OpenedIndex{std::move(fresh), std::move(record)};
}

void ensure_index_dir_ignored(const fs::path& data_dir) {
  if (data_dir.empty()) return;
  const fs::path ignore = data_dir / ".gitignore";
  try {
    // In a repository's index folder, beneath its root (kit/indexfolder.hpp).
    if (kit::index_file_kind(ignore) != kit::EntryKind::kMissing) return;
    kit::write_index_file(ignore, "*\n");
  } catch (const std::exception& e) {
    database_open_log().warning(fmt::format("Could not write {}: {}", ignore.string(), e.what()));
  }
}

}  // namespace zn
