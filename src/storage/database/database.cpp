#include "storage/database/database.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>

#include <fmt/format.h>

#include "kit/indexfolder.hpp"
#include "kit/log.hpp"
#include "storage/database/guardvfs.hpp"
#include "storage/database/rowfeed.hpp"
#include "utils/pathsieve.hpp"

namespace zn {

namespace {

zn::log::Logger& database_log() {
  static zn::log::Logger& l = zn::log::get_logger("zelto_norvak.storage.database");
  return l;
}

// Maps an SQLite result code to the error kind callers tell apart.
[[noreturn]] void throw_sqlite(int code, const std::string& message) {
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      throw IntegrityError(message, code);
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      throw OperationalError(message, code);
    default:
      throw DatabaseError(message, code);
  }
}

bool is_corruption(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Whether a failure may be the file system refusing a write: SQLite's
// read-only family, an I/O failure (a write into a file made immutable
// while open fails so; SQLite's record of the system's error number is not
// to be relied on by then) and a file it could not open.
bool may_refuse_write(int code) {
  switch (code & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return false;
  }
}

// The failure as an IndexReadOnlyError when the file system is what
// refuses: a read-only code always, an I/O or open failure when something
// is found that refuses writes (index_write_refusal); otherwise nothing,
// and the caller throws it as it is.
std::optional<IndexReadOnlyError> read_only_failure(const std::filesystem::path& db_path, int code,
                                                    const std::string& message) {
  if (!may_refuse_write(code)) return std::nullopt;
  std::optional<std::string> cause = index_write_refusal(db_path);
  if (!cause && (code & 0xff) != SQLITE_READONLY) return std::nullopt;
  return IndexReadOnlyError(read_only_index_message(db_path, cause, message), code);
}

// The failure as an UnusableIndexFileError when SQLite could not open or
// use a file because one of the index's files is no file of its own (the
// guarded VFS refused it).
std::optional<UnusableIndexFileError> unusable_file_failure(const std::filesystem::path& db_path, int code) {
  const int primary = code & 0xff;
  if (primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR) return std::nullopt;
  std::optional<std::string> refusal = index_files_refusal(db_path);
  if (!refusal) return std::nullopt;
  return UnusableIndexFileError(*refusal, code);
}

// Skips white space and SQL comments.
size_t skip_blank(std::string_view sql, size_t i) {
  while (i < sql.size()) {
    char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

bool starts_with_keyword(std::string_view sql, std::string_view keyword) {
  size_t i = skip_blank(sql, 0);
  if (sql.size() - i < keyword.size()) return false;
  for (size_t k = 0; k < keyword.size(); ++k) {
    char c = sql[i + k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != keyword[k]) return false;
  }
  size_t after = i + keyword.size();
  if (after == sql.size()) return true;
  char n = sql[after];
  return !((n >= 'A' && n <= 'Z') || (n >= 'a' && n <= 'z') || (n >= '0' && n <= '9') || n == '_');
}

void bind_value(sqlite3_stmt* stmt, int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  if (auto i = std::get_if<int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt, index, *i);
  } else if (auto d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt, index, *d);
  } else if (auto s = std::get_if<std::string>(&value)) {
    // The parameters outlive the step: SQLite may reference them in place.
    rc = sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
  } else if (auto b = std::get_if<Blob>(&value)) {
    rc = sqlite3_bind_blob64(stmt, index, b->bytes.data(), b->bytes.size(), SQLITE_STATIC);
  } else {
    rc = sqlite3_bind_null(stmt, index);
  }
  if (rc != SQLITE_OK) throw_sqlite(rc, sqlite3_errstr(rc));
}

SqlValue column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)))};
    }
    default:
      return std::monostate{};
  }
}

constexpr size_t STATEMENT_CACHE_CAPACITY = 256;
constexpr int BUSY_TIMEOUT_MS = 5000;
// Pauses of the busy wait, in milliseconds, as SQLite's own busy timeout
// takes them; the last repeats until the wait's bound.
constexpr int BUSY_PAUSES_MS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
// How long a connection that came up read-only again, with nothing found
// to blame, is kept before another is tried.
constexpr int REOPEN_RETRY_S = 5;

}  // namespace

// ---- ResultRow ---------------------------------------------------------------

const SqlValue& ResultRow::operator[](std::string_view column) const {
  if (columns_) {
    for (size_t i = 0; i < columns_->size() && i < values_.size(); ++i) {
      if ((*columns_)[i] == column) return values_[i];
    }
  }
  throw std::out_of_range("No item with that key");
}

const std::vector<std::string>& ResultRow::columns() const {
  static const std::vector<std::string> none;
  return columns_ ? *columns_ : none;
}

// ---- the connection and its statement cache --------------------------------

struct Database::Connection {
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool is_dml = false;     // INSERT/UPDATE/DELETE/REPLACE: report rowcount
    bool is_insert = false;  // INSERT/REPLACE: report lastrowid
  };

  sqlite3* db = nullptr;
  // The file it is a connection to, as the Database names it.
  std::filesystem::path path;
  // Unique among the connections this process opened: a change mark taken
  // on an earlier connection never equals one taken on this one, though
  // both start with no changes counted.
  const int64_t serial = next_serial();
  // Changes made through execute_aside, which the change mark subtracts.
  int64_t aside_changes = 0;
  // Least recently used first. Statements of dynamic IN-lists vary in text,
  // so the cache is bounded.
  std::list<Entry> lru;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;

  Connection(sqlite3* handle, std::filesystem::path file, std::atomic<bool>& refused, std::mutex& met_mutex, Met& met)
      : db(handle), path(std::move(file)), write_refused(&refused), met_mutex(&met_mutex), met(&met) {}
  static int64_t next_serial() {
    static std::atomic<int64_t> last{0};
    return ++last;
  }
  ~Connection() {
    for (auto& e : lru) sqlite3_finalize(e.stmt);
    sqlite3_close_v2(db);
  }

  // Set (it is the Database's flag) when SQLite opened the file read-only
  // or the file system refused a write of this connection: the connection
  // is replaced once the files are writable again (one that SQLite opened
  // read-only stays so however the file changes).
  std::atomic<bool>* write_refused = nullptr;
  // The Database's record of what this connection met (damage, SQLite's
  // text of a refused write), kept where the status reads it without the
  // connection's lock.
  std::mutex* met_mutex = nullptr;
  Met* met = nullptr;

  [[noreturn]] void fail(int rc) {
    const int code = sqlite3_extended_errcode(db);
    const std::string message = sqlite3_errmsg(db) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (is_corruption(code)) {
      std::lock_guard lock(*met_mutex);
      if (!met->damage) met->damage = message;
    }
    if (std::optional<UnusableIndexFileError> unusable = unusable_file_failure(path, code)) throw *unusable;
    if (std::optional<IndexReadOnlyError> refused = read_only_failure(path, code, message)) {
      write_refused->store(true);
      {
        std::lock_guard lock(*met_mutex);
        met->refused_text = message;
      }
      throw *refused;
    }
    throw_sqlite(code, message);
  }

  // The prepared statement for `sql`, cached; nullptr for a text without a
  // statement (only white space or comments).
  Entry* prepare(std::string_view sql) {
    if (auto it = index.find(sql); it != index.end()) {
      lru.splice(lru.end(), lru, it->second);
      return &*it->second;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      fail(rc);
    }
    if (stmt == nullptr) return nullptr;
    // One statement per call: a second statement in the text is refused
    // rather than silently ignored.
    size_t rest = skip_blank(sql, static_cast<size_t>(tail - sql.data()));
    while (rest < sql.size() && sql[rest] == ';') rest = skip_blank(sql, rest + 1);
    if (rest < sql.size()) {
      sqlite3_finalize(stmt);
      throw DatabaseError("You can only execute one statement at a time.", SQLITE_MISUSE);
    }
    Entry e;
    e.sql.assign(sql);
    e.stmt = stmt;
    e.is_insert = starts_with_keyword(sql, "INSERT") || starts_with_keyword(sql, "REPLACE");
    e.is_dml = e.is_insert || starts_with_keyword(sql, "UPDATE") || starts_with_keyword(sql, "DELETE");
    lru.push_back(std::move(e));
    auto it = std::prev(lru.end());
    index.emplace(std::string_view(it->sql), it);
    while (lru.size() > STATEMENT_CACHE_CAPACITY) {
      index.erase(std::string_view(lru.front().sql));
      sqlite3_finalize(lru.front().stmt);
      lru.pop_front();
    }
    return &*it;
  }
};

namespace {

// Resets a statement and drops its bindings whatever happens in between, so a
// cached statement never keeps a read lock or points at dead parameter memory.
// Raised by the swap's second connection for a statement that would write,
// before it runs (see Database::reads_only_).
struct DatabaseNotARead {};

struct StatementReset {
  sqlite3_stmt* stmt;
  ~StatementReset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

void bind_all(sqlite3_stmt* stmt, const Params& params) {
  int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(expected) != params.size()) {
    throw DatabaseError(fmt::format("Incorrect number of bindings supplied. The current statement uses {}, and "
                                    "there are {} supplied.",
                                    expected, params.size()),
                        SQLITE_RANGE);
  }
  for (int i = 0; i < expected; ++i) bind_value(stmt, i + 1, params[static_cast<size_t>(i)]);
}

std::shared_ptr<const std::vector<std::string>> column_names(sqlite3_stmt* stmt) {
  int n = sqlite3_column_count(stmt);
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    names->emplace_back(name ? name : "");
  }
  return names;
}

}  // namespace

// ---- Database: lifecycle -----------------------------------------------------

Database::Database(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}

Database::~Database() {
  try {
    close();
  } catch (...) {
  }
}

namespace {

#ifdef ZN_HAVE_JEMALLOC
// Under jemalloc (src/runtime/heap.cpp), SQLite's own memory still comes
// from glibc's allocator. An index build grows its sorter's buffer by
// doubling it with realloc, to tens of MiB per index: glibc moves such a
// block by remapping its pages, jemalloc by copying it into fresh ones. On
// jemalloc alone the seven edge index builds of the Go standard library's
// pass took about a tenth longer (paired runs on two cores). Every block
// SQLite takes it frees itself (callers free what it hands them with
// sqlite3_free), so the two heaps never meet. The size goes in a header of
// 8 bytes ahead of the block, as SQLite's own allocator does where the C
// library cannot tell it.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

constexpr size_t kSizeHeader = 8;

void* glibc_block(void* start, int size) {
  if (start == nullptr) return nullptr;
  auto* header = static_cast<int64_t*>(start);
  *header = size;
  return static_cast<char*>(start) + kSizeHeader;
}

void* sqlite_malloc(int size) { return glibc_block(__libc_malloc(static_cast<size_t>(size) + kSizeHeader), size); }

void sqlite_free(void* block) {
  if (block != nullptr) __libc_free(static_cast<char*>(block) - kSizeHeader);
}

void* sqlite_realloc(void* block, int size) {
  return glibc_block(__libc_realloc(static_cast<char*>(block) - kSizeHeader, static_cast<size_t>(size) + kSizeHeader),
                     size);
}

int sqlite_size(void* block) {
  return block == nullptr ? 0 : static_cast<int>(*reinterpret_cast<int64_t*>(static_cast<char*>(block) - kSizeHeader));
}

int sqlite_roundup(int size) { return (size + 7) & ~7; }

int sqlite_init(void*) { return SQLITE_OK; }

void sqlite_shutdown(void*) {}
#endif

// SQLite counts every allocation of every connection under one process-wide
// mutex unless told not to; nothing here reads those counts, and the writer
// of an indexing pass, the checkpointer and the readers would otherwise
// meet at that mutex on each row. Only possible before SQLite initialises
// (a later call is refused and changes nothing).
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // The statement journal keeps SQLite's own spill threshold (64 KiB) on
    // purpose. A larger one (SQLITE_CONFIG_STMTJRNL_SPILL) makes the journal's
    // in-memory chunks that large too, and when such a journal outgrows the
    // threshold SQLite copies each chunk to its temporary file in one write
    // call, which the unix VFS cuts to the low 17 bits of its length: a full
    // chunk of 256 KiB or more is written short or not at all, and the
    // statement fails with "database or disk is full" (SQLite 3.40 here; the
    // database test spills such a journal). Every statement journal of more than the
    // threshold hits that spill: a large tree's first pass, and every staging
    // swap, whose inserts reuse the pages its deletes freed.
#ifdef ZN_HAVE_JEMALLOC
    static const sqlite3_mem_methods methods = {sqlite_malloc,  sqlite_free, sqlite_realloc,  sqlite_size,
                                                sqlite_roundup, sqlite_init, sqlite_shutdown, nullptr};
    sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
#endif
    // After the settings above: finding SQLite's own VFS initialises it.
    install_guard_vfs();
  });
}

}  // namespace

void Database::connect() {
  configure_sqlite_once();
  std::lock_guard lock(mutex_);
  // SQLite opens the file, and later its write-ahead log, by path: in a
  // repository's index folder only while the folder is a real one
  // (kit::IndexFolderError otherwise), so an index never lands behind a
  // link put in the folder's place.
  const std::optional<std::filesystem::path> root = kit::index_folder_root(db_path_);
  if (root) kit::check_index_folder(*root);
  if (has_plain_file()) {
    kit::make_folder_of_index_file(db_path_);
    // A file of the index that is not its own (a link, a FIFO, a device, a
    // second name of someone's file) is never opened: SQLite would write
    // into it, or wait on it. The guarded VFS looks again as SQLite opens.
    if (std::optional<std::string> refusal = index_files_refusal(db_path_))
      throw UnusableIndexFileError(*refusal, SQLITE_CANTOPEN);
  } else if (const auto parent = db_path_.parent_path(); !parent.empty()) {
    std::filesystem::create_directories(parent);
  }
  // Side files left read-only by a time the index file was would refuse
  // every write of this connection.
  follow_index_file_mode(db_path_);

  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(db_path_.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    const int code = handle ? sqlite3_extended_errcode(handle) : rc;
    std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    if (std::optional<UnusableIndexFileError> unusable = unusable_file_failure(db_path_, code)) throw *unusable;
    if (std::optional<IndexReadOnlyError> refused = read_only_failure(db_path_, rc, message)) {
      throw *refused;
    }
    throw_sqlite(rc, message);
  }
  // SQLite opened the path by itself, the links of its folders resolved:
  // the file it holds must be the one beneath the repository root, or a
  // link put in the folder's place since the check above was followed.
  if (root) {
    const char* opened = sqlite3_db_filename(handle, "main");
    struct stat held {};
    const std::optional<struct stat> meant = kit::index_file_stat(db_path_);
    if (opened == nullptr || ::stat(opened, &held) != 0 || !meant || meant->st_dev != held.st_dev ||
        meant->st_ino != held.st_ino) {
      sqlite3_close_v2(handle);
      kit::check_index_folder(*root);
      throw kit::IndexFolderError(fmt::format(
          "The index folder {} changed while the index was opened (SQLite opened {}); nothing was written. Open the "
          "index again (restart the worker)",
          db_path_.parent_path().string(), opened ? opened : "no file"));
    }
  }
  // Replace (and thereby close) any connection held before.
  conn_ = std::make_unique<Connection>(handle, db_path_, write_refused_, met_mutex_, met_);
  {
    std::lock_guard met_lock(met_mutex_);
    met_.connected = true;
    met_.damage.reset();
    met_.refused_text.clear();
  }
  write_refused_.store(false);
  tx_depth_ = 0;
  tx_open_ = false;
  sqlite3_extended_result_codes(handle, 1);
  // Another process may hold the write lock (the daemon's worker, a standalone
  // server, a command-line command): wait a while before reporting busy.
  sqlite3_busy_handler(handle, &Database::_wait_while_busy, this);
  // A new file gets pages of 16 KiB (SQLite's default is 4): a full pass
  // writes hundreds of megabytes of new pages, each commit writes every
  // changed page to the WAL with a system call or two of its own, and the
  // index builds and the checkpoints handle a quarter as many pages. Only a
  // file without pages yet takes it; an existing one keeps its page size.
  run("PRAGMA page_size=16384", nullptr, 0, false);
  run("PRAGMA journal_mode=WAL", nullptr, 0, false);
  run("PRAGMA foreign_keys=ON", nullptr, 0, false);
  run("PRAGMA synchronous=NORMAL", nullptr, 0, false);
  // Navigation walks edges and symbols of the busiest names (thousands of rows
  // each) through the page cache; SQLite's 2 MB default makes those queries
  // read from the OS on every step. 64 MB is a ceiling, not an allocation.
  run("PRAGMA cache_size=-65536", nullptr, 0, false);
  // The test-path conditions of queries call zelto_is_test_path: it must be
  // on every connection before any query runs.
  register_path_functions(handle);
  register_row_feed(handle);
  // SQLite falls back to a read-only connection when the file cannot be
  // opened for writing; its first write would fail.
  if (sqlite3_db_readonly(handle, "main") == 1) {
    write_refused_.store(true);
    std::lock_guard met_lock(met_mutex_);
    met_.refused_text = "opened read-only";
  }
}

void Database::close() {
  std::lock_guard lock(mutex_);
  if (conn_) {
    // The last connection's close removes the write-ahead log and the
    // shared-memory file by path: after the index folder was swapped for a
    // link, those paths name the link target's files. They are kept then
    // (the log is checkpointed and emptied through its open descriptor all
    // the same).
    const std::optional<std::filesystem::path> root = kit::index_folder_root(db_path_);
    if (root && (kit::index_folder_refused(*root) || kit::index_folder_refusal(*root))) {
      int keep = 1;
      sqlite3_file_control(conn_->db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    }
  }
  conn_.reset();
  {
    std::lock_guard met_lock(met_mutex_);
    met_.connected = false;
    met_.damage.reset();
    met_.refused_text.clear();
  }
  write_refused_.store(false);
}

bool is_corruption(const DatabaseError& error) { return is_corruption(error.code()); }

bool is_storage_failure(const DatabaseError& error) {
  switch (error.code() & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return is_corruption(error);
  }
}

bool is_read_only(const DatabaseError& error) { return dynamic_cast<const IndexReadOnlyError*>(&error) != nullptr; }

Database::Met Database::met() const {
  std::lock_guard lock(met_mutex_);
  return met_;
}

void Database::_take_damage_of(const Database& other) {
  const std::optional<std::string> found = other.damage();
  if (!found) return;
  std::lock_guard lock(met_mutex_);
  if (met_.connected && !met_.damage) met_.damage = found;
}

std::optional<std::string> Database::damage() const {
  std::lock_guard lock(met_mutex_);
  return met_.connected ? met_.damage : std::nullopt;
}

std::optional<std::string> Database::write_refusal() {
  if (!met().connected) return std::nullopt;
  // Looked at whether or not a write has failed yet: a connection that
  // opened writable can still meet a side file that refuses (another
  // user's, immutable) at its first write, and the index is no healthy one
  // meanwhile.
  if (std::optional<std::string> unusable = index_files_refusal(db_path_)) return unusable;
  follow_index_file_mode(db_path_);
  if (std::optional<std::string> cause = index_write_refusal(db_path_)) {
    return read_only_index_message(db_path_, cause, met().refused_text);
  }
  if (!write_refused_.load()) return std::nullopt;
  // Nothing refuses any more: a new connection can write, and the next
  // statement outside a transaction makes it; unless one made just now
  // could not write either.
  const Met now = met();
  if (!now.last_reopen || std::chrono::steady_clock::now() - *now.last_reopen >= std::chrono::seconds(REOPEN_RETRY_S)) {
    return std::nullopt;
  }
  return read_only_index_message(db_path_, std::nullopt, now.refused_text);
}

void Database::reopen_if_writable_locked() {
  if (!conn_ || !write_refused_.load() || tx_depth_ > 0 || tx_open_ || hold_connection_) return;
  // One new connection at a time: one that cannot write either (SQLite
  // shares a file's read-only -shm among the process's connections until
  // the last lets go) is kept a while, or every statement would reconnect.
  const auto now = std::chrono::steady_clock::now();
  if (const std::optional<std::chrono::steady_clock::time_point> last = met().last_reopen;
      last && now - *last < std::chrono::seconds(REOPEN_RETRY_S))
    return;
  follow_index_file_mode(db_path_);
  if (index_write_refusal(db_path_) || index_files_refusal(db_path_)) return;
  database_log().info(fmt::format("The index {} can be written again; reopening it", db_path_.string()));
  {
    std::lock_guard met_lock(met_mutex_);
    met_.last_reopen = now;
  }
  connect();
}

bool Database::is_connected() const {
  std::lock_guard lock(mutex_);
  return conn_ != nullptr;
}

Database::Connection& Database::conn_locked() const {
  if (!conn_) throw std::runtime_error(NOT_CONNECTED_MESSAGE);
  return *conn_;
}

sqlite3* Database::connection() const {
  std::lock_guard lock(mutex_);
  return conn_locked().db;
}

size_t Database::cached_statement_count_for_testing() const {
  std::lock_guard lock(mutex_);
  return conn_ ? conn_->lru.size() : 0;
}

// ---- Database: statements ----------------------------------------------------

std::shared_ptr<Database> Database::beside_for_this_thread() const {
  if (!swapping_.load() || mutex_.held_here()) return nullptr;
  std::lock_guard lock(beside_mutex_);
  return swap_beside_;
}

void Database::refuse_write_locked() const {
  // Inside a read scope on the swap's second connection: its snapshot is
  // the old index, and a write there could only wait for the swap's lock
  // and then fail. Outside one the write goes to the live connection and
  // waits for the swap there.
  if (tx_depth_ > 0) {
    throw OperationalError("The index is being replaced by a rebuild; a read scope cannot write now", SQLITE_BUSY);
  }
  throw DatabaseNotARead{};
}

// SQLite ends a transaction by itself after some failures (disk full, I/O,
// interruption). A statement that the caller means to run inside its scope
// must not then commit on its own.
void Database::ensure_scope_alive_locked(Connection& c) const {
  if (tx_open_ && sqlite3_get_autocommit(c.db)) {
    throw OperationalError("The open transaction was ended by SQLite after an earlier error; statement not run",
                           SQLITE_ABORT);
  }
}

ExecResult Database::run(std::string_view sql, const Params* params, size_t max_rows, bool want_rows,
                         const RowSource* feed) {
  if (feed == nullptr) {
    if (std::shared_ptr<Database> beside = beside_for_this_thread()) {
      try {
        return beside->run(sql, params, max_rows, want_rows);
      } catch (const DatabaseNotARead&) {
        // A write outside any scope waits for the swap, on this connection.
      }
    }
  }
  std::lock_guard lock(mutex_);
  reopen_if_writable_locked();
  Connection& c = conn_locked();
  ensure_scope_alive_locked(c);
  ExecResult result;
  Connection::Entry* entry = c.prepare(sql);
  if (entry == nullptr) return result;
  sqlite3_stmt* stmt = entry->stmt;
  if (reads_only_ && sqlite3_stmt_readonly(stmt) == 0) refuse_write_locked();
  StatementReset reset{stmt};
  if (feed != nullptr) {
    if (sqlite3_bind_parameter_count(stmt) != 1) {
      throw DatabaseError("A statement over rows takes the rows as its only parameter", SQLITE_RANGE);
    }
    // The rows are read in place while the statement runs (not freed by it).
    const int rc = sqlite3_bind_pointer(stmt, 1, const_cast<RowSource*>(feed), kRowFeedPointerType, nullptr);
    if (rc != SQLITE_OK) throw_sqlite(rc, sqlite3_errstr(rc));
  } else {
    static const Params no_params;
    bind_all(stmt, params ? *params : no_params);
  }

  std::shared_ptr<const std::vector<std::string>> names;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!want_rows) continue;
    if (!names) names = column_names(stmt);
    int n = sqlite3_column_count(stmt);
    Row row;
    row.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) row.push_back(column_value(stmt, i));
    result.rows.emplace_back(std::move(row), names);
    if (max_rows != 0 && result.rows.size() >= max_rows) {
      rc = SQLITE_DONE;
      break;
    }
  }
  if (rc != SQLITE_DONE) c.fail(rc);
  if (entry->is_dml) {
    result.rowcount = sqlite3_changes64(c.db);
    if (entry->is_insert && result.rowcount > 0) result.lastrowid = sqlite3_last_insert_rowid(c.db);
  }
  return result;
}

ExecResult Database::execute(std::string_view sql, const Params& params) { return run(sql, &params, 0, true); }

bool Database::try_execute_aside(std::string_view sql, const Params& params) {
  std::unique_lock<CountingMutex> held(mutex_, std::try_to_lock);
  if (!held.owns_lock()) return false;
  execute_aside(sql, params);
  return true;
}

ExecResult Database::execute_aside(std::string_view sql, const Params& params) {
  std::lock_guard lock(mutex_);
  // Before the connection is taken; run() must not replace it under `c`.
  reopen_if_writable_locked();
  Connection& c = conn_locked();
  const int64_t before = sqlite3_total_changes64(c.db);
  // Counted on failure too: a statement can change rows before it fails.
  struct Count {
    Connection& c;
    int64_t before;
    bool& held;
    ~Count() {
      c.aside_changes += sqlite3_total_changes64(c.db) - before;
      held = false;
    }
  } count{c, before, hold_connection_};
  hold_connection_ = true;
  return run(sql, &params, 0, true);
}

void Database::scan(std::string_view sql, const Params& params, const std::function<void(const Row&)>& visit) {
  if (std::shared_ptr<Database> beside = beside_for_this_thread()) {
    try {
      beside->scan(sql, params, visit);
      return;
    } catch (const DatabaseNotARead&) {
    }
  }
  std::lock_guard lock(mutex_);
  reopen_if_writable_locked();
  Connection& c = conn_locked();
  ensure_scope_alive_locked(c);
  Connection::Entry* entry = c.prepare(sql);
  if (entry == nullptr) return;
  sqlite3_stmt* stmt = entry->stmt;
  if (reads_only_ && sqlite3_stmt_readonly(stmt) == 0) refuse_write_locked();
  StatementReset reset{stmt};
  bind_all(stmt, params);
  Row row;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const int n = sqlite3_column_count(stmt);
    row.clear();
    for (int i = 0; i < n; ++i) row.push_back(column_value(stmt, i));
    visit(row);
  }
  if (rc != SQLITE_DONE) c.fail(rc);
}

ExecResult Database::executemany(std::string_view sql, const std::vector<Params>& params_list) {
  return executemany(sql, params_list.size(), [&](size_t i, Params& out) { out = params_list[i]; });
}

ExecResult Database::executemany(std::string_view sql, size_t count, const std::function<void(size_t, Params&)>& fill) {
  return _executemany(sql, count, fill, nullptr);
}

ExecResult Database::executemany(std::string_view sql, size_t count, const std::function<void(size_t, Params&)>& fill,
                                 std::vector<int64_t>& ids) {
  ids.assign(count, 0);
  return _executemany(sql, count, fill, &ids);
}

ExecResult Database::executemany_skipping_duplicates(std::string_view sql, size_t count,
                                                     const std::function<void(size_t, Params&)>& fill,
                                                     std::vector<int64_t>& ids) {
  ids.assign(count, 0);
  return _executemany(sql, count, fill, &ids, true);
}

ExecResult Database::_executemany(std::string_view sql, size_t count, const std::function<void(size_t, Params&)>& fill,
                                  std::vector<int64_t>* ids, bool skip_duplicates) {
  std::lock_guard lock(mutex_);
  reopen_if_writable_locked();
  Connection& c = conn_locked();
  ensure_scope_alive_locked(c);
  ExecResult result;
  Connection::Entry* entry = c.prepare(sql);
  if (entry == nullptr) return result;
  sqlite3_stmt* stmt = entry->stmt;
  if (entry->is_dml) result.rowcount = 0;
  Params buffer;
  for (size_t i = 0; i < count; ++i) {
    fill(i, buffer);
    StatementReset reset{stmt};
    bind_all(stmt, buffer);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    // Only this row's statement is undone; the transaction goes on.
    if (skip_duplicates && (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)) continue;
    if (rc != SQLITE_DONE) c.fail(rc);
    if (entry->is_dml) {
      int64_t changed = sqlite3_changes64(c.db);
      result.rowcount += changed;
      if (entry->is_insert && changed > 0) {
        result.lastrowid = sqlite3_last_insert_rowid(c.db);
        if (ids != nullptr) (*ids)[i] = result.lastrowid;
      }
    }
  }
  return result;
}

ExecResult Database::execute_over_rows(std::string_view sql, const std::vector<Params>& rows) {
  const ParamsRows source(rows);
  return run(sql, nullptr, 0, false, &source);
}

ExecResult Database::execute_over_rows(std::string_view sql, const RowSource& rows) {
  return run(sql, nullptr, 0, false, &rows);
}

std::optional<ResultRow> Database::fetchone(std::string_view sql, const Params& params) {
  ExecResult r = run(sql, &params, 1, true);
  if (r.rows.empty()) return std::nullopt;
  return std::move(r.rows.front());
}

std::vector<ResultRow> Database::fetchall(std::string_view sql, const Params& params) {
  return std::move(run(sql, &params, 0, true).rows);
}

int64_t Database::_count(std::string_view sql) {
  auto row = fetchone(sql);
  if (!row || row->size() == 0) return 0;
  return as_int((*row)[0]);
}

// ---- transaction scope -------------------------------------------------------

Transaction Database::transaction(ForeignKeys keys) { return Transaction(*this, keys, true); }

Transaction Database::read_transaction() {
  if (std::shared_ptr<Database> beside = beside_for_this_thread()) {
    Transaction tx(*beside, ForeignKeys::enforced, false);
    tx.beside_ = std::move(beside);
    return tx;
  }
  return Transaction(*this, ForeignKeys::enforced, false);
}

int Database::_wait_while_busy(void* self, int attempt) {
  auto* db = static_cast<Database*>(self);
  db->busy_waits_.fetch_add(1, std::memory_order_relaxed);
  int waited = 0;
  int pause = 0;
  for (int i = 0; i <= attempt; ++i) {
    pause = BUSY_PAUSES_MS[std::min<size_t>(static_cast<size_t>(i), std::size(BUSY_PAUSES_MS) - 1)];
    if (i < attempt) waited += pause;
  }
  if (waited >= BUSY_TIMEOUT_MS) return 0;
  // The other process's lock is waited out in these pauses: SQLite offers
  // no wake-up when another process lets go.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(pause, BUSY_TIMEOUT_MS - waited)));
  return 1;
}

Transaction::Transaction(Database& db, ForeignKeys keys, bool writes)
    : db_(&db), uncaught_at_entry_(std::uncaught_exceptions()) {
  db.mutex_.lock();
  if (db.tx_depth_ > 0) {
    nested_ = true;
    ++db.tx_depth_;
    active_ = true;
    return;
  }
  try {
    // A connection that could not write is replaced before the scope
    // begins, when it can write again: never inside one.
    db.reopen_if_writable_locked();
    db.conn_locked();  // not connected: fail before anything changes
    // Switched outside the transaction: inside one SQLite ignores the setting.
    if (keys == ForeignKeys::verified_by_caller) {
      const ExecResult setting = db.run("PRAGMA foreign_keys", nullptr, 1, true);
      if (!setting.rows.empty() && as_int(setting.rows.front()[0]) != 0) {
        db.run("PRAGMA foreign_keys=OFF", nullptr, 0, false);
        restore_keys_ = true;
      }
    }
    db.tx_depth_ = 1;
    // A scope that writes takes the write lock as it begins. Begun deferred,
    // it would read first and then ask for the lock while another process
    // (a standalone server, the sqlite3 program) holds it: SQLite then
    // fails the write at once, without the busy wait, since a reader that
    // waited for a writer could deadlock with it; or, once that writer has
    // committed, fails it because the read is stale. Begun at once, it waits
    // for the other writer (the busy wait, bounded) and then runs whole.
    // A connection that cannot write begins as a reader: its reads go on.
    if (writes && !db.write_refused_.load()) {
      try {
        db.run("BEGIN IMMEDIATE", nullptr, 0, false);
      } catch (const DatabaseError& e) {
        if ((e.code() & 0xff) != SQLITE_READONLY) throw;
        db.run("BEGIN", nullptr, 0, false);
      }
    } else {
      db.run("BEGIN", nullptr, 0, false);
    }
    db.tx_open_ = true;
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    if (db.tx_depth_ > 0) {
      try {
        db.run("ROLLBACK", nullptr, 0, false);
      } catch (const DatabaseError&) {
        // The caller gets BEGIN's error, not the ROLLBACK's.
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (restore_keys_) {
      try {
        db.run("PRAGMA foreign_keys=ON", nullptr, 0, false);
      } catch (...) {
      }
      restore_keys_ = false;
    }
    db.tx_depth_ = 0;
    db.tx_open_ = false;
    db.mutex_.unlock();
    std::rethrow_exception(failure);
  }
  active_ = true;
}

Transaction::Transaction(Transaction&& other) noexcept
    : db_(other.db_),
      beside_(std::move(other.beside_)),
      nested_(other.nested_),
      active_(other.active_),
      restore_keys_(other.restore_keys_),
      uncaught_at_entry_(other.uncaught_at_entry_) {
  other.active_ = false;
  other.restore_keys_ = false;
}

Transaction::~Transaction() noexcept(false) {
  if (!active_) return;
  bool unwinding = std::uncaught_exceptions() > uncaught_at_entry_;
  if (unwinding) {
    try {
      finish(false);
    } catch (...) {
      // Never throw while another exception is in flight.
    }
  } else {
    finish(true);
  }
}

void Transaction::commit() {
  if (!active_) throw std::logic_error("transaction scope already ended");
  finish(true);
}

void Transaction::finish(bool success) {
  Database& db = *db_;
  active_ = false;
  if (nested_) {
    --db.tx_depth_;
    db.mutex_.unlock();
    return;
  }
  auto end_scope = [&] {
    db.tx_depth_ = 0;  // an assignment: the counter cannot drift
    db.tx_open_ = false;
    if (restore_keys_) {
      // Back on before the lock goes: no other statement may run without it.
      // Outside a transaction this cannot meet a lock, so it does not fail
      // short of a closed connection.
      restore_keys_ = false;
      try {
        db.run("PRAGMA foreign_keys=ON", nullptr, 0, false);
      } catch (...) {
        db.mutex_.unlock();
        throw;
      }
    }
    db.mutex_.unlock();
  };
  auto rollback = [&] {
    db.tx_open_ = false;  // lets the ROLLBACK itself through the guard in run()
    try {
      db.run("ROLLBACK", nullptr, 0, false);
    } catch (const DatabaseError&) {
      // BEGIN failed or SQLite already ended the transaction.
    }
  };
  if (!success) {
    try {
      rollback();
    } catch (...) {
      end_scope();
      throw;
    }
    end_scope();
    return;
  }
  try {
    db.tx_open_ = false;
    db.run("COMMIT", nullptr, 0, false);
  } catch (...) {
    try {
      rollback();
    } catch (...) {
    }
    end_scope();
    throw;
  }
  end_scope();
}

ExecResult Transaction::execute(std::string_view sql, const Params& params) {
  if (!active_) throw std::logic_error("transaction scope already ended");
  return db_->execute(sql, params);
}

ExecResult Transaction::executemany(std::string_view sql, const std::vector<Params>& params_list) {
  if (!active_) throw std::logic_error("transaction scope already ended");
  return db_->executemany(sql, params_list);
}

std::optional<ResultRow> Transaction::fetchone(std::string_view sql, const Params& params) {
  if (!active_) throw std::logic_error("transaction scope already ended");
  return db_->fetchone(sql, params);
}

std::vector<ResultRow> Transaction::fetchall(std::string_view sql, const Params& params) {
  if (!active_) throw std::logic_error("transaction scope already ended");
  return db_->fetchall(sql, params);
}

void Transaction::scan(std::string_view sql, const Params& params, const std::function<void(const Row&)>& visit) {
  if (!active_) throw std::logic_error("transaction scope already ended");
  db_->scan(sql, params, visit);
}

// ---- generation and version ----------------------------------------------------

Database::ChangeMark Database::change_mark() {
  if (std::shared_ptr<Database> beside = beside_for_this_thread()) return beside->change_mark();
  std::lock_guard lock(mutex_);
  ChangeMark mark;
  mark.connection = conn_locked().serial;
  mark.total_changes = sqlite3_total_changes64(conn_locked().db) - conn_locked().aside_changes;
  const auto row = fetchone(
      "SELECT (SELECT data_version FROM pragma_data_version), (SELECT schema_version FROM pragma_schema_version), "
      "(SELECT user_version FROM pragma_user_version)");
  if (row) {
    mark.data_version = as_int((*row)[0]);
    mark.schema_version = as_int((*row)[1]);
    mark.generation = as_int((*row)[2]);
  }
  if (reads_only_) {
    std::lock_guard base_lock(beside_mutex_);
    if (swap_base_ && swap_base_->beside_data_version == mark.data_version) return swap_base_->live_mark;
  }
  return mark;
}

int64_t Database::index_generation() {
  auto row = fetchone("PRAGMA user_version");
  if (!row || row->size() == 0) return 0;
  return as_int((*row)[0]);
}

void Database::_bump_index_generation(Transaction* cursor) {
  int64_t n = index_generation() + 1;
  std::string sql = "PRAGMA user_version = " + std::to_string(n);
  if (cursor) {
    cursor->execute(sql);
  } else {
    execute(sql);
  }
}

void Database::_set_schema_version(const std::string& version, Transaction* cursor) {
  static constexpr const char* SQL = "INSERT OR REPLACE INTO schema_info (key, value) VALUES ('version', ?)";
  if (cursor) {
    cursor->execute(SQL, {version});
  } else {
    execute(SQL, {version});
  }
}

// ---- schema ----------------------------------------------------------------------
//
// The one definition of the index schema. Every statement is conditional, so
// running the lists again on a file that has the objects changes nothing, and
// several processes opening one file converge on the same schema.

const std::vector<std::string> _AGENT_STORE_DDL = {
    "CREATE TABLE IF NOT EXISTS tool_health ("
    "tool_name TEXT PRIMARY KEY, "
    "call_count INTEGER NOT NULL DEFAULT 0, "
    "error_count INTEGER NOT NULL DEFAULT 0, "
    "last_error TEXT, "
    "disabled_at TEXT, "
    "updated_at TEXT NOT NULL DEFAULT (datetime('now')))",
    "CREATE TABLE IF NOT EXISTS memories ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL, "
    "category TEXT NOT NULL DEFAULT 'general', "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "updated_at TEXT NOT NULL DEFAULT (datetime('now')))",
    "CREATE INDEX IF NOT EXISTS idx_memories_category ON memories(category)",
};

const std::vector<std::string> _SYMBOL_EMBEDDINGS_DDL = {
    "CREATE TABLE IF NOT EXISTS symbol_embeddings ("
    "symbol_id INTEGER PRIMARY KEY, "
    "embedding BLOB NOT NULL, "
    "model_name TEXT NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "FOREIGN KEY (symbol_id) REFERENCES symbols(id) ON DELETE CASCADE)",
    "CREATE INDEX IF NOT EXISTS idx_symbol_embeddings_model ON symbol_embeddings(model_name)",
};

const std::vector<std::string> _WIKI_DDL = {
    "CREATE TABLE IF NOT EXISTS wiki_pages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "branch TEXT NOT NULL, "
    "page_id TEXT NOT NULL, "
    "title TEXT NOT NULL, "
    "description TEXT, "
    "importance TEXT NOT NULL DEFAULT 'medium', "
    "level TEXT NOT NULL DEFAULT 'module', "
    "parent_section TEXT, "
    "rel_path TEXT NOT NULL, "
    "source_files TEXT NOT NULL DEFAULT '[]', "
    "source_hashes TEXT NOT NULL DEFAULT '{}', "
    "symbols TEXT NOT NULL DEFAULT '[]', "
    "related_pages TEXT NOT NULL DEFAULT '[]', "
    "citations TEXT NOT NULL DEFAULT '[]', "
    "content_hash TEXT, "
    "model TEXT, "
    "status TEXT NOT NULL DEFAULT 'pending', "
    "summary TEXT, "
    "generated_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "build_cache TEXT, "
    "UNIQUE (branch, page_id))",
    "CREATE INDEX IF NOT EXISTS idx_wiki_pages_branch ON wiki_pages(branch)",
    "CREATE TABLE IF NOT EXISTS wiki_chunks ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "page_fk INTEGER NOT NULL REFERENCES wiki_pages(id) ON DELETE CASCADE, "
    "branch TEXT NOT NULL, "
    "anchor TEXT, "
    "heading TEXT, "
    "content TEXT NOT NULL, "
    "citations TEXT NOT NULL DEFAULT '[]', "
    "embedding BLOB NOT NULL, "
    "model_name TEXT NOT NULL, "
    "token_count INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS idx_wiki_chunks_branch ON wiki_chunks(branch)",
    "CREATE INDEX IF NOT EXISTS idx_wiki_chunks_page ON wiki_chunks(page_fk)",
    "CREATE TABLE IF NOT EXISTS wiki_state ("
    "branch TEXT PRIMARY KEY, "
    "last_built_at TEXT, "
    "last_commit TEXT, "
    "changed_since_build INTEGER NOT NULL DEFAULT 0, "
    "model TEXT, "
    "page_count INTEGER NOT NULL DEFAULT 0, "
    "manifest_hash TEXT)",
};

const std::vector<std::string> _DECISION_DDL = {
    "CREATE TABLE IF NOT EXISTS decision_cache ("
    "key TEXT PRIMARY KEY, "
    "model TEXT NOT NULL, "
    "answers TEXT NOT NULL, "
    "input_tokens INTEGER NOT NULL DEFAULT 0, "
    "output_tokens INTEGER NOT NULL DEFAULT 0, "
    "cost REAL NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')))",
};

namespace {

constexpr const char* CREATE_COMPONENTS =
    "CREATE TABLE IF NOT EXISTS components ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL UNIQUE, "
    "layer TEXT NOT NULL, "
    "path_pattern TEXT NOT NULL)";

constexpr const char* CREATE_FILES =
    "CREATE TABLE IF NOT EXISTS files ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "path TEXT NOT NULL UNIQUE, "
    "language TEXT NOT NULL, "
    "content_hash TEXT NOT NULL, "
    "file_mtime REAL, "
    "component_id INTEGER REFERENCES components(id), "
    "indexed_at TEXT NOT NULL DEFAULT (datetime('now')))";

constexpr const char* CREATE_SYMBOLS =
    "CREATE TABLE IF NOT EXISTS symbols ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE, "
    "name TEXT NOT NULL, "
    "kind TEXT NOT NULL, "
    "fqn TEXT NOT NULL UNIQUE, "
    "start_line INTEGER NOT NULL, "
    "end_line INTEGER NOT NULL, "
    "signature TEXT, "
    "is_export INTEGER NOT NULL DEFAULT 0, "
    "docstring TEXT, "
    "body_digest TEXT)";

constexpr const char* CREATE_EDGES =
    "CREATE TABLE IF NOT EXISTS edges ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "source_id INTEGER NOT NULL REFERENCES symbols(id) ON DELETE CASCADE, "
    "target_id INTEGER NOT NULL REFERENCES symbols(id) ON DELETE CASCADE, "
    "kind TEXT NOT NULL, "
    "resolution TEXT NOT NULL DEFAULT 'legacy', "
    "confidence REAL)";

constexpr const char* CREATE_IDX_EDGES_RESOLUTION =
    "CREATE INDEX IF NOT EXISTS idx_edges_resolution ON edges(resolution)";

constexpr const char* CREATE_PENDING_REFERENCES =
    "CREATE TABLE IF NOT EXISTS pending_references ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE, "
    "source_symbol_id INTEGER NOT NULL REFERENCES symbols(id) ON DELETE CASCADE, "
    "target_name TEXT NOT NULL, "
    "line INTEGER NOT NULL, "
    "kind TEXT NOT NULL)";

constexpr const char* CREATE_IDX_EDGES_TARGET_KIND =
    "CREATE INDEX IF NOT EXISTS idx_edges_target_kind ON edges(target_id, kind)";
constexpr const char* CREATE_IDX_EDGES_SOURCE_KIND =
    "CREATE INDEX IF NOT EXISTS idx_edges_source_kind ON edges(source_id, kind)";
constexpr const char* CREATE_IDX_SYMBOLS_FILE_LINES =
    "CREATE INDEX IF NOT EXISTS idx_symbols_file_lines ON symbols(file_id, start_line, end_line)";
// Covers the walks over incoming edges (callers level by level, references,
// the count and page of a hierarchy level): (target, kind) finds the edges
// and the source comes from the index itself, where the narrower
// (target_id, kind) index costs one table look-up per edge, ten thousand and
// more for the busiest targets.
constexpr const char* CREATE_IDX_EDGES_TARGET_KIND_SOURCE =
    "CREATE INDEX IF NOT EXISTS idx_edges_target_kind_source ON edges(target_id, kind, source_id)";

const char* const CORE_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_files_path ON files(path)",
    "CREATE INDEX IF NOT EXISTS idx_files_language ON files(language)",
    "CREATE INDEX IF NOT EXISTS idx_files_component ON files(component_id)",
    "CREATE INDEX IF NOT EXISTS idx_symbols_file ON symbols(file_id)",
    "CREATE INDEX IF NOT EXISTS idx_symbols_name ON symbols(name)",
    "CREATE INDEX IF NOT EXISTS idx_symbols_kind ON symbols(kind)",
    "CREATE INDEX IF NOT EXISTS idx_symbols_fqn ON symbols(fqn)",
    "CREATE INDEX IF NOT EXISTS idx_symbols_export ON symbols(is_export) WHERE is_export = 1",
    "CREATE INDEX IF NOT EXISTS idx_edges_source ON edges(source_id)",
    "CREATE INDEX IF NOT EXISTS idx_edges_target ON edges(target_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_edges_unique ON edges(source_id, target_id, kind)",
    CREATE_IDX_EDGES_TARGET_KIND,
    CREATE_IDX_EDGES_SOURCE_KIND,
    "CREATE INDEX IF NOT EXISTS idx_pending_refs_target_name ON pending_references(target_name)",
    "CREATE INDEX IF NOT EXISTS idx_pending_refs_file ON pending_references(file_id)",
    "CREATE INDEX IF NOT EXISTS idx_pending_refs_source ON pending_references(source_symbol_id)",
    CREATE_IDX_SYMBOLS_FILE_LINES,
    CREATE_IDX_EDGES_TARGET_KIND_SOURCE,
};

constexpr const char* CREATE_INDEX_ERRORS =
    "CREATE TABLE IF NOT EXISTS index_errors ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "file_path TEXT NOT NULL, "
    "error_type TEXT NOT NULL, "
    "message TEXT, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')))";
constexpr const char* CREATE_IDX_ERRORS_FILE = "CREATE INDEX IF NOT EXISTS idx_errors_file ON index_errors(file_path)";

constexpr const char* CREATE_SCHEMA_INFO =
    "CREATE TABLE IF NOT EXISTS schema_info (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

bool table_exists(Transaction& tx, const char* name) {
  return tx.fetchone("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(name)}).has_value();
}

}  // namespace

void Database::create_schema() {
  Transaction tx = transaction();
  // Only a file whose core tables are created right here is new. An older
  // file without a version row must keep having none, so that migrate_schema
  // reads it as "1.0.0" and upgrades it instead of trusting a fresh stamp.
  bool is_new = !table_exists(tx, "files");
  tx.execute(CREATE_COMPONENTS);
  tx.execute(CREATE_FILES);
  tx.execute(CREATE_SYMBOLS);
  tx.execute(CREATE_EDGES);
  // An old `edges` lacks `resolution` until its upgrade step adds the column
  // and the index together.
  if (_has_column(tx, "edges", "resolution")) tx.execute(CREATE_IDX_EDGES_RESOLUTION);
  tx.execute(CREATE_PENDING_REFERENCES);
  for (const char* sql : CORE_INDEXES) tx.execute(sql);
  tx.execute(CREATE_INDEX_ERRORS);
  tx.execute(CREATE_IDX_ERRORS_FILE);
  for (const auto* list : {&_AGENT_STORE_DDL, &_SYMBOL_EMBEDDINGS_DDL, &_WIKI_DDL, &_DECISION_DDL}) {
    for (const auto& sql : *list) tx.execute(sql);
  }
  tx.execute(CREATE_SCHEMA_INFO);
  if (is_new) {
    tx.execute("INSERT OR IGNORE INTO schema_info (key, value) VALUES ('version', ?)", {std::string(SCHEMA_VERSION)});
  }
  tx.commit();
}

std::vector<std::string> Database::drop_indexes_of(Transaction& cursor, const std::string& table,
                                                   const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> statements;
  std::vector<std::string> names;
  for (const auto& row : cursor.fetchall("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? "
                                         "AND sql IS NOT NULL ORDER BY rowid",
                                         {table})) {
    std::string statement = as_text(row[1]);
    if (keep && keep(statement)) continue;
    names.push_back(as_text(row[0]));
    statements.push_back(std::move(statement));
  }
  for (const std::string& name : names) {
    // SQLite's own quoting of an identifier (%w doubles the quotes inside).
    char* sql = sqlite3_mprintf("DROP INDEX \"%w\"", name.c_str());
    if (sql == nullptr) throw std::bad_alloc();
    std::string statement(sql);
    sqlite3_free(sql);
    cursor.execute(statement);
  }
  return statements;
}

void Database::recreate_indexes(Transaction& cursor, const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) cursor.execute(sql);
}

bool Database::_has_column(Transaction& cursor, const std::string& table, const std::string& column) {
  // Callers pass fixed table names only.
  for (const auto& row : cursor.fetchall("PRAGMA table_info(" + table + ")")) {
    if (row.size() > 1 && std::holds_alternative<std::string>(row[1]) && std::get<std::string>(row[1]) == column) {
      return true;
    }
  }
  return false;
}

// ---- migrations ------------------------------------------------------------------

namespace {

bool has_column_autocommit(Database& db, const std::string& table, const std::string& column) {
  for (const auto& row : db.fetchall("PRAGMA table_info(" + table + ")")) {
    if (row.size() > 1 && std::holds_alternative<std::string>(row[1]) && std::get<std::string>(row[1]) == column) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> Database::extraction_stamp() {
  try {
    auto row = fetchone("SELECT value FROM schema_info WHERE key = ?", {std::string(EXTRACTION_KEY)});
    if (row && row->size() > 0 && !is_null((*row)[0])) return as_text((*row)[0]);
  } catch (const OperationalError&) {
    // No schema_info: no stamp.
  }
  return std::nullopt;
}

void Database::stamp_extraction(const std::string& version) {
  execute("INSERT OR REPLACE INTO schema_info (key, value) VALUES (?, ?)", {std::string(EXTRACTION_KEY), version});
}

void Database::_force_full_reindex(Transaction& cursor) {
  cursor.execute("UPDATE files SET file_mtime = NULL, content_hash = ?", {std::string(REINDEX_SENTINEL_HASH)});
}

void Database::migrate_schema() {
  std::string current;
  try {
    auto row = fetchone("SELECT value FROM schema_info WHERE key = 'version'");
    current = row && row->size() > 0 ? as_text((*row)[0]) : "1.0.0";
  } catch (const OperationalError&) {
    current = "1.0.0";
  }
  database_log().info(fmt::format("Schema migration check: current version={}", current));

  // Each step runs only from its exact source version and records its target
  // version once its changes are in; one call walks the whole chain.
  auto autocommit_step = [&](const char* from, const char* to, const char* message, auto&& body) {
    if (current != from) return;
    if (message) database_log().info(message);
    body();
    _set_schema_version(to);
    current = to;
  };
  auto transaction_step = [&](const char* from, const char* to, const char* message, auto&& body) {
    if (current != from) return;
    if (message) database_log().info(message);
    Transaction tx = transaction();
    body(tx);
    _set_schema_version(to, &tx);
    tx.commit();
    current = to;
  };
  auto run_list = [](Transaction& tx, const std::vector<std::string>& list) {
    for (const auto& sql : list) tx.execute(sql);
  };

  autocommit_step("1.0.0", "1.1.0", "Migrating schema 1.0.0 -> 1.1.0 (add file_mtime column)", [&] {
    if (!has_column_autocommit(*this, "files", "file_mtime")) execute("ALTER TABLE files ADD COLUMN file_mtime REAL");
  });
  autocommit_step("1.1.0", "1.2.0", "Migrating schema 1.1.0 -> 1.2.0 (add compound indexes for MCP tools)", [&] {
    execute(CREATE_IDX_EDGES_TARGET_KIND);
    execute(CREATE_IDX_EDGES_SOURCE_KIND);
    execute(CREATE_IDX_SYMBOLS_FILE_LINES);
  });
  autocommit_step("1.2.0", "1.3.0", "Migrating schema 1.2.0 -> 1.3.0 (add docstring column)", [&] {
    if (!has_column_autocommit(*this, "symbols", "docstring")) execute("ALTER TABLE symbols ADD COLUMN docstring TEXT");
  });
  autocommit_step("1.3.0", "1.4.0", nullptr, [] {});
  transaction_step("1.4.0", "2.0.0", "Migrating schema 1.4.0 -> 2.0.0 (tool_health, memories)",
                   [&](Transaction& tx) { run_list(tx, _AGENT_STORE_DDL); });
  autocommit_step("2.0.0", "2.1.0", nullptr, [] {});
  transaction_step("2.1.0", "2.2.0", "Migrating schema 2.1.0 -> 2.2.0 (zevo-dezu store)",
                   [&](Transaction& tx) { run_list(tx, _WIKI_DDL); });
  autocommit_step("2.2.0", "2.3.0", "Migrating schema 2.2.0 -> 2.3.0 (add symbols.body_digest column)", [&] {
    if (!has_column_autocommit(*this, "symbols", "body_digest")) {
      execute("ALTER TABLE symbols ADD COLUMN body_digest TEXT");
    }
  });
  transaction_step("2.3.0", "2.4.0", "Migrating schema 2.3.0 -> 2.4.0 (add symbol_embeddings table)",
                   [&](Transaction& tx) { run_list(tx, _SYMBOL_EMBEDDINGS_DDL); });
  transaction_step("2.4.0", "2.5.0", "Migrating schema 2.4.0 -> 2.5.0 (add wiki_pages.build_cache)",
                   [&](Transaction& tx) {
                     if (!_has_column(tx, "wiki_pages", "build_cache")) {
                       tx.execute("ALTER TABLE wiki_pages ADD COLUMN build_cache TEXT");
                     }
                   });
  transaction_step("2.5.0", "2.6.0", "Migrating schema 2.5.0 -> 2.6.0 (add edges.resolution)", [&](Transaction& tx) {
    if (!_has_column(tx, "edges", "resolution")) {
      tx.execute("ALTER TABLE edges ADD COLUMN resolution TEXT NOT NULL DEFAULT 'legacy'");
    }
    tx.execute(CREATE_IDX_EDGES_RESOLUTION);
  });
  transaction_step("2.6.0", "2.7.0", nullptr, [&](Transaction& tx) {
    auto row = tx.fetchone("SELECT COUNT(*) FROM edges WHERE resolution = 'legacy'");
    int64_t legacy = row && row->size() > 0 ? as_int((*row)[0]) : 0;
    if (legacy != 0) {
      database_log().info(fmt::format(
          "Migrating schema 2.6.0 -> 2.7.0: {} edges predate provenance tracking; forcing a re-index so they are "
          "resolved with evidence",
          legacy));
      _force_full_reindex(tx);
    }
  });
  transaction_step("2.7.0", "2.8.0", nullptr, [&](Transaction& tx) {
    database_log().info(
        "Migrating schema 2.7.0 -> 2.8.0: reference resolution changed (production references no longer resolve into "
        "test files); forcing a re-index so the graph is rebuilt with the fixed resolver");
    _force_full_reindex(tx);
  });
  transaction_step("2.8.0", "2.9.0", "Migrating schema 2.8.0 -> 2.9.0 (drop AI understanding cache)",
                   [&](Transaction& tx) {
                     tx.execute("DROP TABLE IF EXISTS understanding_embeddings");
                     tx.execute("DROP TABLE IF EXISTS ai_understanding");
                   });
  transaction_step("2.9.0", "2.10.0", "Migrating schema 2.9.0 -> 2.10.0 (add decision_cache table)",
                   [&](Transaction& tx) { run_list(tx, _DECISION_DDL); });
  transaction_step("2.10.0", "2.11.0", "Migrating schema 2.10.0 -> 2.11.0 (add edges.confidence)",
                   [&](Transaction& tx) {
                     if (!_has_column(tx, "edges", "confidence")) {
                       tx.execute("ALTER TABLE edges ADD COLUMN confidence REAL");
                     }
                   });

  // Indexes added within the current version: created once on a file of
  // that version (the statement is a no-op afterwards), with no version step.
  if (current == SCHEMA_VERSION) execute(CREATE_IDX_EDGES_TARGET_KIND_SOURCE);

  if (current != SCHEMA_VERSION) {
    database_log().warning(fmt::format("Schema migration ended at version {}, expected {}", current, SCHEMA_VERSION));
  } else {
    database_log().info(fmt::format("Schema migration complete: version={}", current));
  }
}

// ---- whole-index operations ----------------------------------------------------------

namespace {

constexpr const char* INDEX_TABLES[] = {"components", "files", "symbols", "edges"};
constexpr const char* CLEARED_TABLES[] = {"edges", "symbols", "files", "components", "index_errors"};
// Copied with the index tables but not counted: references to names not yet
// defined belong to the index (they become edges once the name appears), so
// a swap that dropped them would lose those edges for good; and the files
// that failed to index are those of the pass that built the new index, whose
// health would read as perfect without them.
constexpr const char* CARRIED_TABLES[] = {"pending_references", "index_errors"};

// {'edges': 3, 'symbols': 2}: table names are plain identifiers.
std::string render_counts(const Counts& counts) {
  std::string out = "{";
  for (const auto& [name, n] : counts) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("'{}': {}", name, n);
  }
  return out + "}";
}

}  // namespace

Counts Database::swap_index_from(const std::filesystem::path& staging_path) {
  std::error_code ec;
  if (!std::filesystem::exists(staging_path, ec)) {
    throw StagingNotFoundError("Staging database not found: " + staging_path.string());
  }
  // Other threads read the index through a connection of their own while
  // the swap holds this one: what the last commit holds, the old index
  // until the swap commits (as other processes see it). Opened before the
  // lock is waited for, so that no read queues behind the swap.
  std::shared_ptr<Database> beside;
  if (!mutex_.held_here()) beside = connect_beside(*this);
  if (beside) {
    beside->reads_only_ = true;
    std::lock_guard lock(beside_mutex_);
    swap_beside_ = beside;
    swapping_.store(true);
  }
  struct EndSwap {
    Database* db;
    ~EndSwap() {
      db->swapping_.store(false);
      std::lock_guard lock(db->beside_mutex_);
      db->swap_beside_.reset();
    }
  } end_swap{this};

  Counts counts;
  int64_t kept_vectors = 0;
  bool checkpoint_after = false;
  {
    std::lock_guard lock(mutex_);
    Connection& c = conn_locked();
    // Inside an open transaction the copy would not be atomic on its own and
    // the detach could not run: refuse before attaching anything.
    if (tx_depth_ > 0 || !sqlite3_get_autocommit(c.db)) {
      throw OperationalError("cannot ATTACH database within transaction", SQLITE_ERROR);
    }
    // Only if the second connection is free at once: a thread with a read
    // scope open on it may be waiting for this lock.
    std::unique_lock<CountingMutex> beside_held;
    if (beside) beside_held = std::unique_lock<CountingMutex>(beside->mutex_, std::try_to_lock);
    if (beside_held.owns_lock()) {
      // Read before anything is written; no other process committed
      // between the two reads of the second connection, so both
      // connections stood on the same commit.
      const ChangeMark first = beside->change_mark();
      const ChangeMark live_mark = change_mark();
      const ChangeMark second = beside->change_mark();
      if (first == second) {
        std::lock_guard base_lock(beside->beside_mutex_);
        beside->swap_base_ = SwapBase{first.data_version, live_mark};
      }
      beside_held.unlock();
    }
    execute("ATTACH DATABASE ? AS stg", {staging_path.string()});
    // The commit writes the whole index into the log; SQLite's automatic
    // checkpoint would then copy all of it into the file, and sync, before
    // the COMMIT returns and the lock is let go. It is done after the lock
    // instead (below). The setting is restored on every path, under the
    // lock, with the detach.
    std::optional<int64_t> autocheckpoint;
    if (auto row = fetchone("PRAGMA wal_autocheckpoint"); row && row->size() > 0) {
      autocheckpoint = as_int((*row)[0]);
      execute("PRAGMA wal_autocheckpoint=0");
    }
    // The staging file is detached on every path past the attach, before the
    // lock is released, so no other statement ever sees `stg`.
    struct Detach {
      Database* db;
      std::optional<int64_t>& autocheckpoint;
      ~Detach() {
        try {
          if (autocheckpoint) db->execute(fmt::format("PRAGMA wal_autocheckpoint={}", *autocheckpoint));
        } catch (const DatabaseError&) {
        } catch (const std::runtime_error&) {
        }
        try {
          db->execute("DETACH DATABASE stg");
        } catch (const DatabaseError&) {
        } catch (const std::runtime_error&) {
        }
      }
    } detach{this, autocheckpoint};

    // The live tables decide which columns are copied; a bare name finds the
    // live table before the attached one.
    auto columns_of = [this](const std::string& schema, const char* table) {
      std::string cols;
      for (const auto& row : fetchall(schema + "table_info(" + table + ")")) {
        if (!cols.empty()) cols += ", ";
        cols += as_text(row[1]);
      }
      return cols;
    };
    // Where the staging table has the live one's columns in the same order,
    // `INSERT INTO t SELECT * FROM stg.t` lets SQLite copy the records and
    // the index entries as they are, in order, into the emptied table
    // (its transfer of a whole table: only for that form, without foreign
    // key enforcement, into an empty table with the same indexes; SQLite
    // checks the rest and copies row by row where they differ). Otherwise
    // the named columns are copied.
    auto copy_statement = [&](const char* table) {
      const std::string live = columns_of("PRAGMA ", table);
      if (live == columns_of("PRAGMA stg.", table)) {
        return fmt::format("INSERT INTO {} SELECT * FROM stg.{}", table, table);
      }
      return fmt::format("INSERT INTO {} ({}) SELECT {} FROM stg.{}", table, live, live, table);
    };
    std::vector<std::string> copies;
    for (const char* table : INDEX_TABLES) copies.push_back(copy_statement(table));
    std::vector<std::string> carried_copies;
    for (const char* table : CARRIED_TABLES) carried_copies.push_back(copy_statement(table));

    // Without SQLite's per-row look-ups of parents and children: every row
    // copied comes from the staging index, which a clean pass built under
    // them, and every row that refers to the tables cleared is cleared with
    // them (the vectors, which would go by cascade, explicitly below). With
    // them each cleared row and each copied one would be looked up in the
    // tables it refers to, each DELETE would visit its rows one by one, and
    // no table could be copied whole.
    Transaction tx = transaction(ForeignKeys::verified_by_caller);
    // The symbols' vectors go with their rows; those of symbols whose text
    // the rebuild left as it was are put back on the new rows below, so that
    // a rebuild re-embeds only what changed. A symbol's vector is made from
    // its name, signature, docstring and body digest, and from nothing else.
    const bool vectors = tx.fetchone("SELECT 1 FROM symbol_embeddings LIMIT 1").has_value();
    if (vectors) {
      tx.execute("DROP TABLE IF EXISTS temp.carried_vectors");
      tx.execute(
          "CREATE TEMP TABLE carried_vectors AS SELECT s.name, s.signature, s.docstring, s.body_digest, e.embedding, "
          "e.model_name, e.created_at FROM symbol_embeddings e JOIN symbols s ON s.id = e.symbol_id");
      // Matched by the whole text below, not by name alone: the names the
      // most symbols share (String, New, err) would join every carried row
      // of the name with every new symbol of it. The digest of the body
      // tells nearly every symbol apart.
      tx.execute("CREATE INDEX temp.carried_vectors_key ON carried_vectors(name, body_digest, signature)");
      tx.execute("DELETE FROM symbol_embeddings");
    }
    for (const char* table : CARRIED_TABLES) tx.execute(std::string("DELETE FROM ") + table);
    for (const char* table : CLEARED_TABLES) tx.execute(std::string("DELETE FROM ") + table);
    if (swap_pause_) swap_pause_();
    for (size_t i = 0; i < std::size(INDEX_TABLES); ++i) {
      ExecResult r = tx.execute(copies[i]);
      counts.emplace_back(INDEX_TABLES[i], r.rowcount < 0 ? 0 : r.rowcount);
    }
    for (const std::string& copy : carried_copies) tx.execute(copy);
    if (vectors) {
      ExecResult kept = tx.execute(
          "INSERT OR IGNORE INTO symbol_embeddings (symbol_id, embedding, model_name, created_at) "
          // Each new symbol looks its text up (CROSS JOIN keeps it outside).
          "SELECT s.id, c.embedding, c.model_name, c.created_at FROM symbols s CROSS JOIN temp.carried_vectors c "
          "ON c.name = s.name AND c.signature IS s.signature AND c.docstring IS s.docstring "
          "AND c.body_digest IS s.body_digest");
      kept_vectors = kept.rowcount < 0 ? 0 : kept.rowcount;
      tx.execute("DROP TABLE temp.carried_vectors");
    }
    // What made the rows comes with them.
    tx.execute("DELETE FROM schema_info WHERE key = ?", {std::string(EXTRACTION_KEY)});
    tx.execute("INSERT INTO schema_info (key, value) SELECT key, value FROM stg.schema_info WHERE key = ?",
               {std::string(EXTRACTION_KEY)});
    _bump_index_generation(&tx);
    tx.commit();
    checkpoint_after = autocheckpoint.has_value() && *autocheckpoint > 0;
  }
  // The checkpoint the commit left out, on a connection of its own, without
  // the lock: it copies what no reader still needs (readers of the old
  // index keep their pages) and never waits for them.
  if (checkpoint_after) {
    try {
      if (std::unique_ptr<Database> checkpointer = connect_beside(*this)) {
        checkpointer->execute("PRAGMA wal_checkpoint(PASSIVE)");
        checkpointer->close();
      }
    } catch (const DatabaseError& e) {
      database_log().debug(fmt::format("swap_index_from: the checkpoint after the swap failed: {}", e.what()));
    }
  }
  database_log().info(fmt::format("swap_index_from: replaced live index from {} (rows inserted: {})", staging_path.string(),
                            render_counts(counts)));
  if (kept_vectors > 0) {
    database_log().info(
        fmt::format("swap_index_from: kept the vectors of {} symbol(s) whose text is unchanged", kept_vectors));
  }
  return counts;
}

void Database::clear_all() {
  Counts counts;
  {
    Transaction tx = transaction();
    for (const char* table : CLEARED_TABLES) {
      auto row = tx.fetchone(std::string("SELECT COUNT(*) FROM ") + table);
      counts.emplace_back(table, row && row->size() > 0 ? as_int((*row)[0]) : 0);
    }
    for (const char* table : CLEARED_TABLES) tx.execute(std::string("DELETE FROM ") + table);
    tx.commit();
  }
  database_log().info(fmt::format("clear_all: cleared all index data (rows removed: {})", render_counts(counts)));
}

bool Database::check_integrity() {
  auto row = fetchone("PRAGMA integrity_check");
  if (!row || row->size() == 0) return false;
  const SqlValue& v = (*row)[0];
  return std::holds_alternative<std::string>(v) && std::get<std::string>(v) == "ok";
}

Counts Database::get_stats() {
  return {
      {"files", _count("SELECT COUNT(*) FROM files")},
      {"symbols", _count("SELECT COUNT(*) FROM symbols")},
      {"edges", _count("SELECT COUNT(*) FROM edges")},
      {"components", _count("SELECT COUNT(*) FROM components")},
      {"errors", _count("SELECT COUNT(*) FROM index_errors")},
  };
}

void Database::record_error(const std::string& file_path, const std::string& error_type,
                            const std::optional<std::string>& message) {
  execute("INSERT INTO index_errors (file_path, error_type, message) VALUES (?, ?, ?)",
          {file_path, error_type, message ? SqlValue(*message) : SqlValue()});
}

int64_t Database::get_error_count() {
  auto row = fetchone("SELECT COUNT(*) FROM index_errors");
  if (!row || row->size() == 0) return 0;
  return as_int((*row)[0]);
}

std::string placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '?';
  }
  return out;
}

}  // namespace zn
