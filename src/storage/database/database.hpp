// The SQLite database layer of one index file: a single connection, one
// re-entrant lock around every statement and transaction, nesting transaction
// scopes, the schema with its version record and step-by-step upgrades, the
// index generation counter kept in the file header, and the wholesale
// replacement of the index tables from a staging file.
//
// Contract (what every caller may rely on):
//  1. One `Database` owns one connection to one file. Construct, `connect()`,
//     share with any threads, `close()` once when nobody uses it any more.
//  2. Every statement (`execute`, `executemany`, `fetchone`, `fetchall`) and
//     every transaction scope holds the database's recursive mutex. Results
//     are copied out while the mutex is held: rows, `rowcount` (rows changed
//     by an INSERT/UPDATE/DELETE/REPLACE) and `lastrowid` (id of the row a
//     plain INSERT made; 0 when it made none). No live statement handle ever
//     leaves the layer.
//  3. Outside a scope every statement commits by itself (autocommit).
//  4. `transaction()` returns a guard. The outermost guard of a thread runs
//     BEGIN IMMEDIATE (it takes the write lock, waiting for another process's
//     writer for the busy wait; a connection that cannot write begins
//     deferred), `read_transaction()` a deferred BEGIN; nested guards of the same thread only count depth and
//     join it. When the outermost guard ends normally it COMMITs; when it ends
//     because an exception escapes (or the guard is dropped during unwinding)
//     it ROLLBACKs, ignoring a DatabaseError of the ROLLBACK itself, and the
//     original exception goes on. `commit()` ends the guard early so that a
//     COMMIT failure surfaces at a well-defined point.
//     Lock ownership is per thread: while a guard is open, anything the owning
//     thread runs on this Database joins the transaction, and other threads
//     wait. Therefore NEVER suspend a coroutine (co_await) while a guard is
//     alive: another task resumed on the same thread would join the
//     transaction, and the guard must be destroyed on the thread that made it.
//  5. Errors SQLite reports arrive as `IntegrityError` (a constraint failed),
//     `OperationalError` (busy or locked file, missing table or column,
//     statement that cannot be prepared, I/O) or `DatabaseError` (the rest);
//     the first two derive from `DatabaseError`. Using the layer before
//     `connect()` or after `close()` raises std::runtime_error with
//     "Database not connected. Call connect() first.".
//  6. Prepared statements are cached per connection (keyed by SQL text) and
//     reset after each use; `executemany` binds and steps one prepared
//     statement per row under one lock acquisition.
//  7. `PRAGMA user_version` is the index generation: raised by one inside the
//     transaction of each `swap_index_from`, so every process holding the file
//     can tell that file and symbol ids were renumbered. The schema version
//     lives in the table `schema_info`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "kit/json.hpp"
#include "kit/sqlvalue.hpp"

struct sqlite3;

namespace zn {

// ---- error kinds -----------------------------------------------------------

// Any error SQLite reported. `code()` is SQLite's (extended) result code.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& message, int code = 1) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A constraint failed: UNIQUE, NOT NULL, FOREIGN KEY, CHECK.
class IntegrityError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// Busy or locked file, missing table or column, unpreparable statement, I/O.
class OperationalError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// The file system refuses to let the index be written: the file, its -wal
// or -shm file or its folder is immutable, read-only or on a read-only file
// system, so SQLite opened it read-only or could not write it. The message
// names the index, which entry refuses and how, what to do, and SQLite's
// own text. SQLite keeps a connection that it opened read-only so: the
// Database reopens it by itself once nothing refuses any more (see
// Database::write_refusal).
class IndexReadOnlyError : public OperationalError {
 public:
  using OperationalError::OperationalError;
};

// A file of the index is one it must not open: the index file, its -wal,
// -shm or journal file is a symbolic link, no regular file (a FIFO, a
// device, a folder) or a file with more than one name (a hard link, whose
// other names would show every write). Raised by `connect` before SQLite
// opens anything, and by a statement when SQLite met such a file at a later
// open (the guarded VFS refuses it then). The message is the refusal of
// kit::index_file_refusal: it names the file, what it is and what to do.
// Nothing is written to the file, and nothing moves it: it says nothing of
// the index's content.
class UnusableIndexFileError : public OperationalError {
 public:
  using OperationalError::OperationalError;
};

// `swap_index_from` was given a path where no file exists. An OS error
// (ENOENT) whose text is exactly "Staging database not found: <path>".
class StagingNotFoundError : public std::system_error {
 public:
  explicit StagingNotFoundError(const std::string& message)
      : std::system_error(std::error_code(ENOENT, std::generic_category())), message_(message) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Whether SQLite said the file is not a database or a damaged one (a page,
// the header or the schema cannot be read as it should): no retry helps.
bool is_corruption(const DatabaseError& error);
// Whether the file or the disk refused (full, an I/O error, read-only, not
// to be opened, damaged): nothing a statement wrote is to blame.
bool is_storage_failure(const DatabaseError& error);
// Whether it is an IndexReadOnlyError.
bool is_read_only(const DatabaseError& error);

inline constexpr const char* NOT_CONNECTED_MESSAGE = "Database not connected. Call connect() first.";

// ---- schema constants ------------------------------------------------------

inline constexpr const char* SCHEMA_VERSION = "2.11.0";
// The `schema_info` key of the stamp of what made the index's rows (see
// Database::stamp_extraction). A file without it stays readable by every
// build: only the rows' maker is unknown.
inline constexpr const char* EXTRACTION_KEY = "extraction";
// 64 zeros: a well-formed content hash that no file has. A `files` row with
// this hash and a NULL file_mtime is re-parsed by the next index pass.
inline constexpr const char* REINDEX_SENTINEL_HASH = "0000000000000000000000000000000000000000000000000000000000000000";

// Statement lists shared by `create_schema` and the upgrade steps.
extern const std::vector<std::string> _AGENT_STORE_DDL;
extern const std::vector<std::string> _SYMBOL_EMBEDDINGS_DDL;
extern const std::vector<std::string> _WIKI_DDL;
extern const std::vector<std::string> _DECISION_DDL;

// ---- results ---------------------------------------------------------------

using Params = std::vector<SqlValue>;
// "?,?,?" for n values: the host parameters of an IN-list.
std::string placeholders(size_t n);
// Named counts in a fixed key order (e.g. table name -> rows).
using Counts = std::vector<std::pair<std::string, int64_t>>;

// One result row, readable by 0-based position and by column name (the
// statement's name or alias). Converts to `const Row&` for the records'
// `from_row`.
class ResultRow {
 public:
  ResultRow() = default;
  ResultRow(Row values, std::shared_ptr<const std::vector<std::string>> columns)
      : values_(std::move(values)), columns_(std::move(columns)) {}

  size_t size() const { return values_.size(); }
  const SqlValue& operator[](size_t index) const { return values_.at(index); }
  // Throws std::out_of_range "No item with that key" for an unknown name.
  const SqlValue& operator[](std::string_view column) const;
  const Row& values() const { return values_; }
  operator const Row&() const { return values_; }  // NOLINT: rows feed from_row directly
  Row take() && { return std::move(values_); }
  const std::vector<std::string>& columns() const;

 private:
  Row values_;
  std::shared_ptr<const std::vector<std::string>> columns_;
};

// What `execute` and `executemany` hand back: everything copied out.
struct ExecResult {
  std::vector<ResultRow> rows;
  // Rows changed by INSERT/UPDATE/DELETE/REPLACE (summed over executemany);
  // -1 for other statements.
  int64_t rowcount = -1;
  // Row id of the row the last plain INSERT inserted; 0 when none.
  int64_t lastrowid = 0;
};

class Database;
class RowSource;  // storage/database/rowfeed.hpp

// ---- transaction scope -----------------------------------------------------

// How a transaction scope treats foreign keys (see Database::transaction).
enum class ForeignKeys : uint8_t {
  enforced,
  // The caller has checked, under this scope's own lock and read view, that
  // every row it references exists (an edge phase binding against a
  // snapshot it verified unchanged): SQLite's per-row parent look-ups
  // would only repeat that check.
  verified_by_caller,
};

// RAII transaction scope (see contract point 4). Movable only into the
// caller's variable; destroy it on the thread that created it. Its statement
// operations are those of the Database (they run inside the transaction).
class Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  // Commits when no exception is escaping and `commit()` was not called;
  // rolls back otherwise. A failing COMMIT here rolls back and throws.
  ~Transaction() noexcept(false);

  ExecResult execute(std::string_view sql, const Params& params = {});
  ExecResult executemany(std::string_view sql, const std::vector<Params>& params_list);
  std::optional<ResultRow> fetchone(std::string_view sql, const Params& params = {});
  std::vector<ResultRow> fetchall(std::string_view sql, const Params& params = {});
  void scan(std::string_view sql, const Params& params, const std::function<void(const Row&)>& visit);

  // Ends the scope now: the outermost commits (ROLLBACK and rethrow when the
  // COMMIT fails), a nested one just leaves. Using the guard afterwards throws.
  void commit();
  bool nested() const { return nested_; }
  Database& database() { return *db_; }

 private:
  friend class Database;
  // Takes the lock; BEGIN when outermost (IMMEDIATE for a scope that writes).
  Transaction(Database& db, ForeignKeys keys, bool writes);
  void finish(bool success);

  Database* db_;
  // The connection a read scope runs on during a swap, kept open while the
  // scope lives (the swap lets go of it when it ends).
  std::shared_ptr<Database> beside_;
  bool nested_ = false;
  bool active_ = false;
  bool restore_keys_ = false;  // enforcement was switched off for this scope
  int uncaught_at_entry_ = 0;
};

// ---- opening the live index --------------------------------------------------

// An index file that could not be used, moved out of the way.
struct SetAsideIndex {
  std::filesystem::path moved_to;             // where the file now lies, with what is left of its -wal, -shm
  std::string reason;                         // what SQLite said of it
  int64_t notes_carried = 0;                  // notes (memories) copied into the new index
  std::optional<std::string> notes_unread{};  // why the notes could not all be read

  // {"path", "reason", "notes_carried"[, "notes_unread"]}
  kit::Json to_dict() const;
};

struct OpenedIndex {
  std::shared_ptr<Database> db;
  std::optional<SetAsideIndex> set_aside{};
};

// ---- the database ----------------------------------------------------------

class Database {
 public:
  // Stores the path; no I/O.
  explicit Database(std::filesystem::path db_path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }
  // Whether the path names a plain file that another connection can open
  // too (not ":memory:", an empty path or a "file:" URI).
  bool has_plain_file() const {
    return !db_path_.empty() && db_path_ != ":memory:" && !db_path_.string().starts_with("file:");
  }

  // Creates the parent directories (for an index folder beneath its
  // repository root, never through a link), refuses an index file that is
  // not its own (UnusableIndexFileError), opens (creating) the file, runs
  // journal_mode=WAL, foreign_keys=ON, synchronous=NORMAL, sets the busy wait
  // and installs the test-path SQL function. A second call replaces (and
  // closes) the held connection. Takes the lock so that no statement of
  // another thread runs on a connection being replaced.
  void connect();
  // Closes the held connection; a no-op when none is held. Takes the lock, so
  // a statement of another thread finishes before its connection goes.
  void close();
  bool is_connected() const;
  // SQLite's message of the first corruption a statement of this connection
  // met (see is_corruption); absent while none has, and after a reconnect.
  std::optional<std::string> damage() const;
  // Why this connection cannot write the index: one of the index's files is
  // no file of its own (index_files_refusal, in UnusableIndexFileError's
  // words), or, in IndexReadOnlyError's words, something refuses
  // (index_write_refusal: looked at before any
  // write fails too, after the side files are given the index file's mode
  // where they lack it, follow_index_file_mode), or the connection could
  // not write and one made anew just now could not either. Absent while it
  // can write. A connection whose files have become
  // writable again is replaced by a new one before the next statement that
  // runs outside a transaction, so the next pass writes again. Neither
  // this nor damage() waits for the lock: the status asks them while a
  // pass's long transaction (an index build, the swap) holds it.
  std::optional<std::string> write_refusal();

  // Runs read(db) at once and gives its result: on this connection when no
  // other thread holds it, otherwise on a connection of its own to the file,
  // which reads what the last commit holds (a pass's index build or swap
  // holds this one for seconds). On this one, waiting, where there is no
  // second connection (an in-memory index). For reads that may show the
  // index as it was before a transaction under way: the status's counts.
  template <typename Read>
  auto read_now(Read&& read) -> decltype(read(std::declval<Database&>()));
  // Whether the connection held is one that could not write (the flag
  // behind write_refusal, without its look at the files): read without the
  // lock, from any thread.
  bool write_refused() const { return write_refused_.load(); }
  // The open connection; throws the not-connected runtime error.
  sqlite3* connection() const;

  // ---- statements (each holds the lock while it runs) ----
  ExecResult execute(std::string_view sql, const Params& params = {});
  // A write that the change mark leaves out: for the bookkeeping of tables
  // that no state kept in memory is read from (the tool health every call
  // records), so that it does not make the next call rebuild that state.
  // The statement must change those tables alone (no trigger or cascade
  // reaching other tables).
  ExecResult execute_aside(std::string_view sql, const Params& params = {});
  // execute_aside at once, or nothing (false) while another thread holds
  // the connection: bookkeeping that can wait for a later write never waits
  // for a pass's long transaction.
  bool try_execute_aside(std::string_view sql, const Params& params = {});
  ExecResult executemany(std::string_view sql, const std::vector<Params>& params_list);
  // Allocation-light batch form for bulk writers: `fill(i, params)` writes the
  // values of row i into a buffer reused across rows (assigning a string into
  // a slot that held one reuses its capacity). Runs `count` rows, in order.
  ExecResult executemany(std::string_view sql, size_t count, const std::function<void(size_t, Params&)>& fill);
  // The same for a plain INSERT whose caller needs the id of every row:
  // `ids[i]` is the id row i made, 0 when it made none (an OR IGNORE skip).
  ExecResult executemany(std::string_view sql, size_t count, const std::function<void(size_t, Params&)>& fill,
                         std::vector<int64_t>& ids);
  // The same, except that a row breaking a uniqueness constraint is left out
  // and the rows after it go on: its statement is undone whole, so unlike an
  // ON CONFLICT DO NOTHING it spends no id of an AUTOINCREMENT table, and the
  // ids of the rows after it are those a call without it would give them.
  // `ids[i]` is 0 for a row left out. Any other failure raises as usual.
  ExecResult executemany_skipping_duplicates(std::string_view sql, size_t count,
                                             const std::function<void(size_t, Params&)>& fill,
                                             std::vector<int64_t>& ids);
  // Runs one statement that reads `rows` as zn_rows(?1) (its only
  // parameter; see rowfeed.hpp): `INSERT INTO t (a, b) SELECT c0, c1 FROM
  // zn_rows(?1) ORDER BY rowid` stores a batch in one statement.
  ExecResult execute_over_rows(std::string_view sql, const std::vector<Params>& rows);
  // The same over a caller's own rows, read in place (see RowSource).
  ExecResult execute_over_rows(std::string_view sql, const RowSource& rows);
  std::optional<ResultRow> fetchone(std::string_view sql, const Params& params = {});
  std::vector<ResultRow> fetchall(std::string_view sql, const Params& params = {});
  // Hands every result row to `visit` in one reused buffer, valid during the
  // call only: for reads of many thousands of narrow rows, where a result
  // row of its own per row costs more than the read. `visit` must not use
  // this database (the lock is held).
  void scan(std::string_view sql, const Params& params, const std::function<void(const Row&)>& visit);
  // Column 0 of the first row of a parameterless query, 0 when no row.
  int64_t _count(std::string_view sql);

  // ---- transaction scope ----
  // `auto tx = db.transaction(); ... ` (see contract point 4).
  // With ForeignKeys::verified_by_caller the outermost scope runs without
  // foreign key enforcement: switched off before its BEGIN and back on when
  // it ends (commit or rollback), all under the lock, so no other thread's
  // statement ever runs without it. A nested scope joins the outer one as
  // it is. Cascading deletes are off with it: such a scope only inserts.
  [[nodiscard]] Transaction transaction(ForeignKeys keys = ForeignKeys::enforced);
  // A scope that only reads. While a rebuild's swap replaces the index
  // tables (swap_index_from, on another thread), it runs on a second
  // connection of the swap's own, which reads what the last commit holds:
  // the old index until the swap commits, as any other process sees it.
  // Otherwise it is transaction(). A write inside it during a swap fails
  // (OperationalError, SQLITE_BUSY) rather than wait or join the wrong file
  // state; statements outside any scope need nothing of this: a read that
  // another thread makes during a swap goes to that connection by itself,
  // and a write waits for the swap.
  [[nodiscard]] Transaction read_transaction();
  // Runs body(tx) inside a scope and returns its result.
  template <typename F>
  auto in_transaction(F&& body) {
    Transaction tx = transaction();
    if constexpr (std::is_void_v<decltype(body(tx))>) {
      body(tx);
      tx.commit();
    } else {
      auto result = body(tx);
      tx.commit();
      return result;
    }
  }

  // Where the file stood at a moment: this connection's total changes (but
  // those of execute_aside), the
  // data version (moved by other connections' commits), the schema version
  // and the index generation. Equal marks mean nothing was written in
  // between, so state read from the file then is still current. Read inside
  // the caller's transaction when there is one.
  struct ChangeMark {
    int64_t connection = 0;  // which connection the counts are of
    int64_t total_changes = 0;
    int64_t data_version = 0;
    int64_t schema_version = 0;
    int64_t generation = 0;
    bool operator==(const ChangeMark&) const = default;
  };
  ChangeMark change_mark();

  // Whether another thread is blocked waiting for this database's lock
  // right now (a query waiting for a writer's transaction, say). A writer
  // that groups many files into one transaction may keep it open longer
  // while nobody waits; a stale answer only moves one commit by a file.
  bool others_waiting() const { return mutex_.waiting() > 0; }

  // ---- index generation and schema version ----
  int64_t index_generation();
  void _bump_index_generation(Transaction* cursor = nullptr);
  void _set_schema_version(const std::string& version, Transaction* cursor = nullptr);

  // ---- schema ----
  // Drops every index on `table` that a CREATE INDEX statement made (not
  // those of its constraints), but those whose statement `keep` accepts,
  // and returns the statements of the dropped ones as the schema holds them,
  // to be run again, in order, by recreate_indexes. Callers pass fixed table
  // names only.
  static std::vector<std::string> drop_indexes_of(Transaction& cursor, const std::string& table,
                                                  const std::function<bool(const std::string&)>& keep = nullptr);
  static void recreate_indexes(Transaction& cursor, const std::vector<std::string>& statements);
  void create_schema();
  static bool _has_column(Transaction& cursor, const std::string& table, const std::string& column);
  void migrate_schema();
  // What made the index's rows, as the last pass that wrote every row of it
  // stamped it; none for an index of a build before the stamp, or one whose
  // first pass has not ended. The rebuild's swap carries the staging file's
  // stamp with its rows.
  std::optional<std::string> extraction_stamp();
  void stamp_extraction(const std::string& version);
  static void _force_full_reindex(Transaction& cursor);

  // ---- whole-index operations ----
  // Replaces components, files, symbols and edges with the staging file's
  // (ids included) in one transaction, with its pending references and its
  // index_errors (the files its pass could not index), and raises the
  // generation. Must not be called while a transaction is open.
  // Result keys: components, files, symbols, edges (rows inserted).
  Counts swap_index_from(const std::filesystem::path& staging_path);
  void clear_all();
  bool check_integrity();
  // files, symbols, edges, components, errors (in that order of keys).
  Counts get_stats();
  void record_error(const std::string& file_path, const std::string& error_type,
                    const std::optional<std::string>& message = std::nullopt);
  int64_t get_error_count();

  // Test hook: number of prepared statements currently cached.
  size_t cached_statement_count_for_testing() const;
  // Test hook: called by swap_index_from on its thread while its
  // transaction holds the index (the old rows deleted, the new ones not yet
  // copied), so that a test can act while a swap is in progress.
  void set_swap_pause_for_testing(std::function<void()> pause) { swap_pause_ = std::move(pause); }
  // Whether a swap_index_from is under way on some thread.
  bool swapping() const { return swapping_.load(); }
  // How often a statement of this connection found the file locked by
  // another connection and waited (the busy wait); for tests.
  int64_t busy_waits() const { return busy_waits_.load(); }

 private:
  friend class Transaction;
  struct Connection;  // sqlite3* plus its statement cache

  Connection& conn_locked() const;                      // requires lock; throws not-connected
  // Requires lock. Outside a transaction, replaces a connection that could
  // not write by a new one once nothing refuses (see write_refusal).
  void reopen_if_writable_locked();
  void ensure_scope_alive_locked(Connection& c) const;  // requires lock
  // With `feed`, the statement's one parameter is those rows (see
  // execute_over_rows) and `params` is not read.
  ExecResult run(std::string_view sql, const Params* params, size_t max_rows, bool want_rows,
                 const RowSource* feed = nullptr);
  ExecResult _executemany(std::string_view sql, size_t count, const std::function<void(size_t, Params&)>& fill,
                          std::vector<int64_t>* ids, bool skip_duplicates = false);

  // Fixed after construction.
  const std::filesystem::path db_path_;

  // A recursive mutex that counts the threads blocked on it: the owning
  // thread re-enters without counting, any other thread that finds it held
  // counts itself until it gets it.
  // It knows its owner, so that a thread can tell whether it holds it.
  class CountingMutex {
   public:
    void lock() {
      if (!mutex_.try_lock()) {
        waiting_.fetch_add(1, std::memory_order_relaxed);
        mutex_.lock();
        waiting_.fetch_sub(1, std::memory_order_relaxed);
      }
      taken();
    }
    void unlock() {
      if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
      mutex_.unlock();
    }
    bool try_lock() {
      if (!mutex_.try_lock()) return false;
      taken();
      return true;
    }
    int waiting() const { return waiting_.load(std::memory_order_relaxed); }
    // Only the owner ever sees its own id here.
    bool held_here() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

   private:
    void taken() {
      if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    std::recursive_mutex mutex_;
    std::atomic<int> waiting_{0};
    int depth_ = 0;  // changed by the owner only
    std::atomic<std::thread::id> owner_{};
  };

  // Guarded by mutex_ (recursive: the owning thread of a scope re-enters it).
  mutable CountingMutex mutex_;
  std::unique_ptr<Connection> conn_;
  int tx_depth_ = 0;
  bool tx_open_ = false;  // BEGIN ran and neither COMMIT nor ROLLBACK yet
  // A caller holds the connection across a statement (execute_aside): it is
  // not replaced meanwhile.
  bool hold_connection_ = false;
  // What the held connection has met, readable without mutex_: set by its
  // failing statements, reset as the connection is replaced or closed.
  struct Met {
    bool connected = false;
    // The first corruption SQLite reported on the connection: a file that
    // fails one statement this way fails others.
    std::optional<std::string> damage;
    // SQLite's text of a refused write, for the status to quote.
    std::string refused_text;
    // When a connection that could not write was last replaced.
    std::optional<std::chrono::steady_clock::time_point> last_reopen;
  };
  mutable std::mutex met_mutex_;
  Met met_;  // guarded by met_mutex_
  Met met() const;
  // Records the damage `other`, a connection to the same file, met as this
  // connection's own (kept while this connection stays connected).
  void _take_damage_of(const Database& other);
  // The held connection could not write (see write_refusal); set by its
  // failing statements, cleared by connect and close.
  std::atomic<bool> write_refused_{false};

  // While a swap runs: the connection that other threads read through
  // (see read_transaction). Set before the swap waits for the lock, so
  // that no read queues behind it, and dropped after it let go.
  std::atomic<bool> swapping_{false};
  mutable std::mutex beside_mutex_;
  std::shared_ptr<Database> swap_beside_;  // guarded by beside_mutex_
  // On the swap's second connection: the live connection's change mark as
  // the swap took the lock, and this connection's data version then. While
  // that version stands (no commit since), this connection reads exactly
  // what the live one had read, and gives that mark, so that state kept by
  // it (catalogues, graphs) still serves.
  struct SwapBase {
    int64_t beside_data_version = 0;
    ChangeMark live_mark;
  };
  std::optional<SwapBase> swap_base_;  // guarded by beside_mutex_ (of this connection)
  // The connection this thread's reads go to now, or null: the swap's
  // second connection while a swap runs and this thread does not hold the
  // index's lock.
  std::shared_ptr<Database> beside_for_this_thread() const;
  // For a write on the swap's second connection (requires the lock): an
  // OperationalError inside a read scope, else DatabaseNotARead, on which
  // the live connection runs the statement itself.
  [[noreturn]] void refuse_write_locked() const;
  // The second connection of a swap only reads: a statement that would
  // write raises NotARead there instead (before it runs).
  bool reads_only_ = false;
  std::function<void()> swap_pause_;
  // SQLite's busy handler: waits in short pauses for a lock another
  // connection holds, at most BUSY_TIMEOUT_MS in all, then lets the
  // statement fail busy.
  static int _wait_while_busy(void* self, int attempt);
  std::atomic<int64_t> busy_waits_{0};
};

// Opens the index file of a repository for use: connects, checks that
// SQLite can read the file as an index (quick_check, then the schema), and
// creates and upgrades the schema. The index is a cache of the working tree:
// a file that fails as not a database or as damaged is moved aside with
// what SQLite left of its -wal and -shm files (as "<name>.damaged-<local
// time>"), logged, and
// replaced by a new, empty index; the notes that can still be read from it
// are copied into the new one. Any other failure (no permission, a full
// disk, a busy file) is raised: it says nothing against the file, which is
// left where it is; except that an index whose tables are all there opens
// even when the indexes a failed pass left dropped cannot be built again
// now (complete_schema). When another process replaced the damaged file first,
// the new file is opened instead of being moved aside in turn. Writes the
// index folder's ignore file (ensure_index_dir_ignored). Blocking.
OpenedIndex open_index_database(const std::filesystem::path& db_path);

// Moves the index file at `db_path` and what is left of its -wal and -shm
// files to one free name beside them ("<name>.damaged-<local time>[-n]");
// returns the new name of the index file. In a repository's index folder
// the renames go beneath the repository root (kit::rename_index_file):
// never through a link put in the folder's place, which raises
// kit::IndexFolderError before anything moves. A side file that cannot be
// moved is removed: a log left beside a new index would be read as its own.
// For open_index_database.
std::filesystem::path move_index_aside(const std::filesystem::path& db_path);

// Why the file system would refuse to let the index at `db_path` be
// written, as a phrase naming the entry: the index file, its -wal or -shm
// file, or its folder (in a repository's index folder always, since the
// pass's marker, the report and the error log are written there too;
// elsewhere while a side file is still to be made). Absent when nothing
// refuses. Only looks (kit::write_refusal_of).
std::optional<std::string> index_write_refusal(const std::filesystem::path& db_path);
// The refusal of the first of the index's own files (the index file, its
// -wal, -shm and journal files) that is no file of its own, in
// UnusableIndexFileError's words; absent when each is missing or a regular
// file with one name. Only looks, never following a link.
std::optional<std::string> index_files_refusal(const std::filesystem::path& db_path);
// What keeps the index at `db_path` from being opened or written as it
// stands, for a status that has no connection to ask: the refusal of its
// folder, of one of its files (index_files_refusal), or of the file system
// (index_write_refusal, in IndexReadOnlyError's words). Only looks.
std::optional<std::string> index_refusal(const std::filesystem::path& db_path);
// SQLite makes the index's -wal and -shm files with the index file's mode:
// made while the index file was read-only (chmod a-w), they stay so when
// the user makes the index file writable again, and every write still
// fails on them. Gives each the index file's permission bits again once
// that file can be written, when the side file lacks a write bit it has
// and is SQLite's own (a regular file of this process's user, with one
// name); never through a link (kit::open_index_file). Others are left as
// they are, for index_write_refusal to name. Never raises.
void follow_index_file_mode(const std::filesystem::path& db_path);
// The message of an IndexReadOnlyError for that index: the cause given (or,
// without one, that SQLite opened it read-only), what to do, and SQLite's
// text.
std::string read_only_index_message(const std::filesystem::path& db_path, const std::optional<std::string>& cause,
                                    std::string_view sqlite_text);

// The open's schema step: create_schema. When that fails for want of room
// or I/O (SQLITE_FULL, SQLITE_IOERR, ...) on a file that already holds the
// index's tables, the index still serves what it holds (slower, without the
// missing indexes): the failure is logged and returned, and the next pass
// builds them. Raises otherwise.
std::optional<std::string> complete_schema(Database& db);

// A second connection to the file `db` holds, for reads beside it; null when
// `db` has no plain file, when that file is no longer at its path (a
// connection would make a new, empty index there) or when the connection
// fails (logged at debug level). Blocking.
std::unique_ptr<Database> connect_beside(const Database& db);

template <typename Read>
auto Database::read_now(Read&& read) -> decltype(read(std::declval<Database&>())) {
  std::unique_lock<CountingMutex> held(mutex_, std::try_to_lock);
  if (held.owns_lock()) return read(*this);
  if (std::unique_ptr<Database> side = connect_beside(*this)) {
    try {
      return read(*side);
    } catch (...) {
      // What the second connection found damaged is this file's damage:
      // the status, which asks this connection, must say it.
      _take_damage_of(*side);
      throw;
    }
  }
  held.lock();
  return read(*this);
}

// The ignore file the index folder carries ("*"), so that git leaves the
// folder out without an entry in the user's own .gitignore. Written with the
// atomic write when nothing is at `data_dir`/.gitignore; what is there (the
// user's file, a link) is left as it is. Failures are logged, not raised.
void ensure_index_dir_ignored(const std::filesystem::path& data_dir);

}  // namespace zn
