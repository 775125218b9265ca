// The connection, its lock, the transaction scopes, the error kinds and the
// index generation, against real SQLite files.
#include "storage/database/database.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "storage/storage_fixture.hpp"
#include "support/flavour.hpp"
#include "support/jemalloc_calls.hpp"

namespace zn {
namespace {

using testing_support::TempDir;

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_unique<Database>(dir / "index.db");
    db->connect();
    db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT UNIQUE)");
  }
  int64_t rows() { return db->_count("SELECT COUNT(*) FROM t"); }

  TempDir dir;
  std::unique_ptr<Database> db;
};

void expect_not_connected(const std::function<void()>& op) {
  try {
    op();
    ADD_FAILURE() << "no error raised";
  } catch (const DatabaseError& e) {
    ADD_FAILURE() << "SQLite error instead of the not-connected error: " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Database not connected. Call connect() first.");
  }
}

TEST(DatabaseLifecycle, EveryOperationFailsBeforeConnectAndAfterClose) {
  TempDir dir;
  Database db(dir / "index.db");
  db.close();  // before connect: nothing happens
  auto all_ops = [&] {
    expect_not_connected([&] { db.execute("SELECT 1"); });
    expect_not_connected([&] { db.executemany("SELECT ?", {{int64_t{1}}}); });
    expect_not_connected([&] { db.fetchone("SELECT 1"); });
    expect_not_connected([&] { db.fetchall("SELECT 1"); });
    expect_not_connected([&] { db.connection(); });
    expect_not_connected([&] { auto tx = db.transaction(); });
    expect_not_connected([&] { db.index_generation(); });
  };
  all_ops();
  EXPECT_FALSE(std::filesystem::exists(dir / "index.db"));
  // The lock is free: another thread gets through at once (and fails the same way).
  std::async(std::launch::async, [&] { expect_not_connected([&] { auto tx = db.transaction(); }); }).get();

  db.connect();
  EXPECT_TRUE(db.is_connected());
  db.close();
  db.close();  // twice: nothing happens
  all_ops();
}

TEST(DatabaseLifecycle, ConnectCreatesDirectoriesAndSetsPragmas) {
  TempDir dir;
  Database db(dir / "a" / "b" / "index.db");
  db.connect();
  EXPECT_TRUE(std::filesystem::exists(dir / "a" / "b" / "index.db"));
  EXPECT_EQ(as_text((*db.fetchone("PRAGMA journal_mode"))[0]), "wal");
  EXPECT_EQ(as_int((*db.fetchone("PRAGMA foreign_keys"))[0]), 1);
  EXPECT_EQ(as_int((*db.fetchone("PRAGMA synchronous"))[0]), 1);
  // The test-path function is on the connection.
  auto row = db.fetchone(
      "SELECT zelto_is_test_path(NULL), zelto_is_test_path(''), "
      "zelto_is_test_path('tests/a.py'), zelto_is_test_path('src/a.py')");
  EXPECT_EQ(row->values(), (Row{int64_t{0}, int64_t{0}, int64_t{1}, int64_t{0}}));
  // A second connect replaces the connection and keeps working.
  db.connect();
  EXPECT_EQ(as_int((*db.fetchone("PRAGMA foreign_keys"))[0]), 1);
}

TEST(DatabaseLifecycle, NewFilesTakeLargePagesAndExistingFilesKeepTheirs) {
  TempDir dir;
  {
    Database db(dir / "new.db");
    db.connect();
    db.execute("CREATE TABLE t (v TEXT)");
    db.execute("INSERT INTO t (v) VALUES ('a')");
    EXPECT_EQ(as_int((*db.fetchone("PRAGMA page_size"))[0]), 16384);
    // Reopened, it is the same file with the same pages.
    db.connect();
    EXPECT_EQ(as_int((*db.fetchone("PRAGMA page_size"))[0]), 16384);
    EXPECT_EQ(as_text((*db.fetchone("SELECT v FROM t"))[0]), "a");
  }
  {
    // A file made with SQLite's default pages (an index of an earlier
    // version) keeps them and its rows, in WAL mode as before.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "old.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; CREATE TABLE t (v TEXT); "
                           "INSERT INTO t (v) VALUES ('kept');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    Database old(dir / "old.db");
    old.connect();
    EXPECT_EQ(as_int((*old.fetchone("PRAGMA page_size"))[0]), 4096);
    EXPECT_EQ(as_text((*old.fetchone("PRAGMA journal_mode"))[0]), "wal");
    EXPECT_EQ(as_text((*old.fetchone("SELECT v FROM t"))[0]), "kept");
    old.execute("INSERT INTO t (v) VALUES ('more')");
    EXPECT_EQ(as_int((*old.fetchone("SELECT COUNT(*) FROM t"))[0]), 2);
    EXPECT_EQ(as_text((*old.fetchone("PRAGMA integrity_check"))[0]), "ok");
  }
}

TEST_F(DatabaseTest, ResultsAreCopiedOutWithCountsAndNames) {
  ExecResult first = db->execute("INSERT INTO t (v) VALUES (?)", {std::string("a")});
  EXPECT_EQ(first.rowcount, 1);
  EXPECT_EQ(first.lastrowid, 1);
  ExecResult second = db->execute("INSERT INTO t (v) VALUES (?)", {std::string("b")});
  EXPECT_EQ(second.lastrowid, 2);
  // An insert that inserts nothing reports no row id.
  EXPECT_EQ(db->execute("INSERT OR IGNORE INTO t (v) VALUES ('a')").lastrowid, 0);
  EXPECT_EQ(db->execute("UPDATE t SET v = v || 'x'").rowcount, 2);
  EXPECT_EQ(db->execute("SELECT * FROM t").rowcount, -1);

  ExecResult many = db->executemany("INSERT INTO t (v) VALUES (?)", {{std::string("c")}, {std::string("d")}});
  EXPECT_EQ(many.rowcount, 2);
  EXPECT_GT(many.lastrowid, second.lastrowid);

  auto row = db->fetchone("SELECT id AS ident, v FROM t WHERE v = ?", {std::string("d")});
  ASSERT_TRUE(row);
  EXPECT_EQ(as_int((*row)["ident"]), many.lastrowid);
  EXPECT_EQ(as_text((*row)[1]), "d");
  EXPECT_THROW((*row)["id"], std::out_of_range);
  EXPECT_FALSE(db->fetchone("SELECT v FROM t WHERE v = 'zzz'"));
  EXPECT_EQ(db->fetchall("SELECT v FROM t ORDER BY id").size(), 4u);
  EXPECT_EQ(db->_count("SELECT 1 WHERE 0"), 0);

  // Every value kind round-trips.
  db->execute("CREATE TABLE kinds (a, b, c, d, e)");
  db->execute("INSERT INTO kinds VALUES (?, ?, ?, ?, ?)",
              {SqlValue(), int64_t{-7}, 2.5, std::string("t\xc3\xa9"), Blob{std::string("\0\1", 2)}});
  Row back = *db->fetchone("SELECT a, b, c, d, e FROM kinds");
  EXPECT_EQ(back, (Row{SqlValue(), int64_t{-7}, 2.5, std::string("t\xc3\xa9"), Blob{std::string("\0\1", 2)}}));
}

TEST_F(DatabaseTest, BulkInsertReusesOnePreparedStatement) {
  EXPECT_EQ(rows(), 0);
  auto tx = db->transaction();
  size_t cached_before = db->cached_statement_count_for_testing();
  ExecResult r = db->executemany("INSERT INTO t (v) VALUES (?)", 5000, [](size_t i, Params& p) {
    p.resize(1);
    p[0] = "value-" + std::to_string(i);
  });
  EXPECT_EQ(r.rowcount, 5000);
  EXPECT_EQ(db->_count("SELECT COUNT(*) FROM t"), 5000);
  for (int i = 0; i < 3; ++i) db->execute("INSERT INTO t (v) VALUES (?)", {"again-" + std::to_string(i)});
  // All those inserts share one cached statement.
  EXPECT_EQ(db->cached_statement_count_for_testing(), cached_before + 1);
  tx.commit();
}

TEST_F(DatabaseTest, BulkInsertReportsTheIdOfEveryRow) {
  db->execute("INSERT INTO t (v) VALUES ('taken')");
  const std::vector<std::string> values{"p", "taken", "q", "p"};
  std::vector<int64_t> ids{99};  // stale contents are replaced
  ExecResult r = db->executemany(
      "INSERT OR IGNORE INTO t (v) VALUES (?)", values.size(),
      [&](size_t i, Params& p) {
        p.resize(1);
        p[0] = values[i];
      },
      ids);
  EXPECT_EQ(r.rowcount, 2);
  ASSERT_EQ(ids.size(), values.size());
  // A skipped row reports 0, not the id of the row before it.
  EXPECT_EQ(ids[1], 0);
  EXPECT_EQ(ids[3], 0);
  EXPECT_EQ(ids[0], db->_count("SELECT id FROM t WHERE v = 'p'"));
  EXPECT_EQ(ids[2], db->_count("SELECT id FROM t WHERE v = 'q'"));
  EXPECT_EQ(r.lastrowid, ids[2]);
}

TEST_F(DatabaseTest, BulkInsertSkippingDuplicatesSpendsNoIdOnThem) {
  db->execute("INSERT INTO t (v) VALUES ('taken')");  // id 1
  auto tx = db->transaction();
  const std::vector<std::string> values{"p", "taken", "q", "p", "r"};
  std::vector<int64_t> ids;
  ExecResult r = db->executemany_skipping_duplicates(
      "INSERT INTO t (v) VALUES (?)", values.size(),
      [&](size_t i, Params& p) {
        p.resize(1);
        p[0] = values[i];
      },
      ids);
  // The refused rows report 0 and take no id: the others are numbered as if
  // they had never been asked for (an ON CONFLICT DO NOTHING would leave holes).
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 0, 3, 0, 4}));
  EXPECT_EQ(r.rowcount, 3);
  // The transaction goes on and keeps every row stored before and after.
  db->execute("INSERT INTO t (v) VALUES ('s')");
  tx.commit();
  EXPECT_EQ(as_int((*db->fetchone("SELECT MAX(id) FROM t"))[0]), 5);
  EXPECT_EQ(rows(), 5);
  // A failure of another kind raises as usual.
  auto failing = db->transaction();
  std::vector<int64_t> more;
  EXPECT_THROW(db->executemany_skipping_duplicates(
                   "INSERT INTO t (id, v) VALUES (?, ?)", 1,
                   [](size_t, Params& p) {
                     p.resize(2);
                     p[0] = std::string("not an id");
                     p[1] = std::string("x");
                   },
                   more),
               DatabaseError);
}

TEST_F(DatabaseTest, RowsFromMemoryGoInOneStatementInTheirOrder) {
  db->execute("CREATE TABLE w (id INTEGER PRIMARY KEY AUTOINCREMENT, n INTEGER, s TEXT, x REAL, b BLOB, z TEXT)");
  const char* insert = "INSERT INTO w (n, s, x, b, z) SELECT c0, c1, c2, c3, c4 FROM zn_rows(?1) ORDER BY rowid";
  std::vector<Params> feed;
  for (int i = 0; i < 300; ++i) {
    feed.push_back(Params{int64_t{i}, fmt::format("row {}", i), i * 0.5, Blob{std::string("\0b", 2)}});
  }
  // A shorter row reads NULL past its end.
  feed.push_back(Params{int64_t{-1}});
  ExecResult r = db->execute_over_rows(insert, feed);
  EXPECT_EQ(r.rowcount, 301);
  EXPECT_EQ(r.lastrowid, 301);
  auto stored = db->fetchall("SELECT id, n, s, x, typeof(b), length(b), z FROM w ORDER BY id");
  ASSERT_EQ(stored.size(), 301u);
  for (int i = 0; i < 300; ++i) {
    const auto& row = stored[static_cast<size_t>(i)];
    EXPECT_EQ(as_int(row[0]), i + 1);
    EXPECT_EQ(as_int(row[1]), i);
    EXPECT_EQ(as_text(row[2]), fmt::format("row {}", i));
    EXPECT_DOUBLE_EQ(std::get<double>(row[3]), i * 0.5);
    EXPECT_EQ(as_text(row[4]), "blob");
    EXPECT_EQ(as_int(row[5]), 2);
    EXPECT_TRUE(is_null(row[6]));
  }
  EXPECT_TRUE(is_null(stored.back()[2]));
  EXPECT_EQ(as_text(stored.back()[4]), "null");

  // The statement fails whole: a refused row leaves none of the batch.
  db->execute("CREATE TABLE u (v TEXT UNIQUE)");
  db->execute("INSERT INTO u VALUES ('taken')");
  EXPECT_THROW(db->execute_over_rows("INSERT INTO u (v) SELECT c0 FROM zn_rows(?1) ORDER BY rowid",
                                     {{std::string("free")}, {std::string("taken")}}),
               IntegrityError);
  EXPECT_EQ(db->_count("SELECT COUNT(*) FROM u"), 1);
  EXPECT_TRUE(db->execute_over_rows("INSERT INTO u (v) SELECT c0 FROM zn_rows(?1)", std::vector<Params>{}).rowcount ==
              0);
  EXPECT_THROW(db->execute_over_rows("INSERT INTO u (v) VALUES (?1), (?2)", std::vector<Params>{}), DatabaseError);
}

TEST_F(DatabaseTest, RowsFromMemoryCannotBeNamedBySqlText) {
  // Only rows bound by execute_over_rows are read: any value SQL can
  // write (a number that looks like an address, text, a blob) reads as
  // nothing, and so does the function without an argument.
  for (const char* sql :
       {"SELECT COUNT(*) FROM zn_rows(140000000000000)", "SELECT COUNT(*) FROM zn_rows('zn_row_feed')",
        "SELECT COUNT(*) FROM zn_rows(x'0011223344556677')", "SELECT COUNT(*) FROM zn_rows",
        "SELECT COUNT(*) FROM zn_rows(NULL)"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(db->_count(sql), 0);
  }
  std::vector<Params> feed{{int64_t{7}}};
  // Nor does an ordinary parameter, whatever it holds.
  for (const SqlValue& value : {SqlValue(), SqlValue(int64_t{140000000000000}), SqlValue(std::string("zn_row_feed"))}) {
    EXPECT_EQ(as_int((*db->fetchone("SELECT COUNT(*) FROM zn_rows(?1)", {value}))[0]), 0);
  }
  // Nor can it become part of a schema.
  EXPECT_THROW(db->execute("CREATE VIRTUAL TABLE kept USING zn_rows"), DatabaseError);
  EXPECT_EQ(db->execute_over_rows("INSERT INTO t (v) SELECT c0 FROM zn_rows(?1)", feed).rowcount, 1);
}

TEST_F(DatabaseTest, ErrorKindsComeFromSqliteCodes) {
  db->execute("INSERT INTO t (v) VALUES ('a')");
  EXPECT_THROW(db->execute("INSERT INTO t (v) VALUES ('a')"), IntegrityError);
  EXPECT_THROW(db->fetchall("SELECT * FROM no_such_table"), OperationalError);
  EXPECT_THROW(db->fetchall("SELEKT 1"), OperationalError);
  // General errors are neither of the two specific kinds.
  auto general = [&](const std::function<void()>& op) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const IntegrityError&) {
      ADD_FAILURE() << "integrity";
    } catch (const OperationalError&) {
      ADD_FAILURE() << "operational";
    } catch (const DatabaseError&) {
    }
  };
  general([&] { db->execute("SELECT 1; SELECT 2"); });
  general([&] { db->execute("SELECT ?", {}); });
  // A failed statement leaves the connection usable.
  EXPECT_EQ(rows(), 1);
}

TEST_F(DatabaseTest, FailingScopeLeavesNothingAndFreesTheLock) {
  struct BodyError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  try {
    auto tx = db->transaction();
    tx.execute("INSERT INTO t (v) VALUES ('a')");
    db->execute("INSERT INTO t (v) VALUES ('b')");  // the owning thread joins the transaction
    throw BodyError("body failed");
  } catch (const BodyError& e) {
    EXPECT_STREQ(e.what(), "body failed");
  }
  EXPECT_EQ(rows(), 0);
  // Another thread gets the lock at once, and the next scope begins anew.
  EXPECT_EQ(std::async(std::launch::async, [&] { return rows(); }).get(), 0);
  {
    auto tx = db->transaction();
    EXPECT_FALSE(tx.nested());
    tx.execute("INSERT INTO t (v) VALUES ('c')");
  }
  EXPECT_EQ(rows(), 1);
}

// The change mark moves with every kind of write that can reach the file
// (this connection's rows, another connection's commit, DDL, the index
// generation) and never matches across a reconnect, where the new
// connection's counts start again from where the old one's did.
TEST_F(DatabaseTest, ChangeMarkMovesWithEveryWriteAndEveryConnection) {
  auto moves = [&](const std::function<void()>& write) {
    const auto before = db->change_mark();
    write();
    return !(db->change_mark() == before);
  };
  EXPECT_FALSE(moves([&] { db->fetchall("SELECT * FROM t"); }));
  EXPECT_TRUE(moves([&] { db->execute("INSERT INTO t (v) VALUES ('a')"); }));
  // Bookkeeping written aside leaves it, failing or not, alone or within a
  // scope that writes elsewhere too.
  db->execute("CREATE TABLE aside (k TEXT PRIMARY KEY, n INTEGER)");
  EXPECT_FALSE(moves([&] {
    db->execute_aside("INSERT INTO aside VALUES ('x', 1) ON CONFLICT(k) DO UPDATE SET n = n + 1");
    db->execute_aside("INSERT INTO aside VALUES ('x', 1) ON CONFLICT(k) DO UPDATE SET n = n + 1");
    EXPECT_THROW(db->execute_aside("INSERT INTO aside VALUES ('y', 1), ('x', 2)"), DatabaseError);
  }));
  EXPECT_EQ(db->_count("SELECT n FROM aside WHERE k = 'x'"), 2);
  EXPECT_TRUE(moves([&] {
    auto tx = db->transaction();
    tx.execute("INSERT INTO t (v) VALUES ('in scope')");
    db->execute_aside("DELETE FROM aside");
    tx.commit();
  }));
  EXPECT_TRUE(moves([&] {
    Database other(dir / "index.db");
    other.connect();
    other.execute("INSERT INTO t (v) VALUES ('b')");
  }));
  EXPECT_TRUE(moves([&] { db->execute("CREATE INDEX t_v ON t (v)"); }));
  EXPECT_TRUE(moves([&] { db->_bump_index_generation(); }));
  // A rolled-back write (a scope left without commit) still moves it: what
  // was read inside may be gone.
  EXPECT_TRUE(moves([&] {
    auto tx = db->transaction();
    tx.execute("INSERT INTO t (v) VALUES ('c')");
  }));

  Database fresh(dir / "fresh.db");
  fresh.connect();
  const auto first = fresh.change_mark();
  fresh.connect();
  EXPECT_FALSE(fresh.change_mark() == first);
}

TEST_F(DatabaseTest, NestedScopesJoinTheOutermostTransaction) {
  Database other(db->db_path());
  other.connect();
  {
    auto outer = db->transaction();
    outer.execute("INSERT INTO t (v) VALUES ('outer')");
    {
      auto inner = db->transaction();
      EXPECT_TRUE(inner.nested());
      inner.execute("INSERT INTO t (v) VALUES ('inner')");
    }
    // Nothing is visible to another connection before the outermost commit.
    EXPECT_EQ(other._count("SELECT COUNT(*) FROM t"), 0);
  }
  EXPECT_EQ(other._count("SELECT COUNT(*) FROM t"), 2);

  // An error leaving both scopes undoes the work of both.
  EXPECT_THROW(
      {
        auto outer = db->transaction();
        outer.execute("INSERT INTO t (v) VALUES ('x')");
        auto inner = db->transaction();
        inner.execute("INSERT INTO t (v) VALUES ('y')");
        throw std::runtime_error("both");
      },
      std::runtime_error);
  EXPECT_EQ(rows(), 2);

  // A nested error caught by the outer body: the outer scope commits all,
  // including what the nested scope wrote before its error.
  {
    auto outer = db->transaction();
    try {
      auto inner = db->transaction();
      inner.execute("INSERT INTO t (v) VALUES ('before-error')");
      inner.execute("INSERT INTO t (v) VALUES ('outer')");  // unique violation
    } catch (const IntegrityError&) {
    }
    outer.execute("INSERT INTO t (v) VALUES ('after')");
  }
  EXPECT_EQ(rows(), 4);
}

TEST_F(DatabaseTest, VerifiedScopeSkipsForeignKeysOnlyWhileItLasts) {
  db->execute("CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES t(id))");
  auto enforced = [&] { return as_int((*db->fetchone("PRAGMA foreign_keys"))[0]) == 1; };
  ASSERT_TRUE(enforced());
  auto orphan = [&](Transaction& tx, int64_t id) { tx.execute("INSERT INTO child VALUES (?, 999)", {id}); };

  // Inside the scope the parent look-up is skipped (the caller vouches for
  // its rows); enforcement is back after a commit, a rollback, and for a
  // plain scope.
  {
    auto tx = db->transaction(ForeignKeys::verified_by_caller);
    orphan(tx, 1);
  }
  EXPECT_TRUE(enforced());
  EXPECT_THROW(
      {
        auto tx = db->transaction(ForeignKeys::verified_by_caller);
        orphan(tx, 2);
        throw std::runtime_error("body failed");
      },
      std::runtime_error);
  EXPECT_TRUE(enforced());
  EXPECT_THROW(
      {
        auto tx = db->transaction();
        orphan(tx, 3);
      },
      IntegrityError);

  // Another thread's statements never run without enforcement: they wait
  // for the scope, and find it back on.
  std::promise<void> scope_open;
  std::future<bool> other;
  {
    auto tx = db->transaction(ForeignKeys::verified_by_caller);
    other = std::async(std::launch::async, [&] {
      scope_open.get_future().wait();
      return enforced();
    });
    scope_open.set_value();
    orphan(tx, 4);
  }
  EXPECT_TRUE(other.get());

  // A verified scope nested in an enforcing one joins it as it is.
  EXPECT_THROW(
      {
        auto outer = db->transaction();
        auto inner = db->transaction(ForeignKeys::verified_by_caller);
        orphan(inner, 5);
      },
      IntegrityError);
  EXPECT_EQ(db->_count("SELECT COUNT(*) FROM child"), 2);
}

TEST_F(DatabaseTest, OtherThreadsWaitForTheScopeAndSeeCommittedData) {
  std::promise<void> scope_open;
  std::future<int64_t> reader;
  {
    auto tx = db->transaction();
    tx.execute("INSERT INTO t (v) VALUES ('a')");
    reader = std::async(std::launch::async, [&] {
      scope_open.get_future().wait();
      return rows();  // blocks on the lock until the scope has ended
    });
    scope_open.set_value();
    tx.execute("INSERT INTO t (v) VALUES ('b')");
  }
  EXPECT_EQ(reader.get(), 2);
}

// Waits (bounded) until `db` reports a thread blocked on its lock.
bool saw_a_waiter(const Database& db) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!db.others_waiting()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(DatabaseTest, OnlyAnotherThreadBlockedOnTheLockCountsAsWaiting) {
  EXPECT_FALSE(db->others_waiting());
  std::future<int64_t> reader;
  {
    auto tx = db->transaction();
    tx.execute("INSERT INTO t (v) VALUES ('a')");
    // The owner re-entering (a nested scope, a statement) never counts.
    {
      auto nested = db->transaction();
      EXPECT_EQ(rows(), 1);
      nested.commit();
    }
    EXPECT_FALSE(db->others_waiting());
    reader = std::async(std::launch::async, [&] { return rows(); });
    EXPECT_TRUE(saw_a_waiter(*db));
    tx.commit();
  }
  EXPECT_EQ(reader.get(), 1);
  EXPECT_FALSE(db->others_waiting());
}

TEST_F(DatabaseTest, ScopesOfDifferentThreadsNeverInterleave) {
  constexpr int threads = 4, scopes = 40;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < scopes; ++i) {
        auto tx = db->transaction();
        std::string tag = std::to_string(t) + ":" + std::to_string(i);
        int64_t first = tx.execute("INSERT INTO t (v) VALUES (?)", {tag + ":a"}).lastrowid;
        int64_t second = db->execute("INSERT INTO t (v) VALUES (?)", {tag + ":b"}).lastrowid;
        // Nobody else wrote between the two: the scope owns the connection.
        EXPECT_EQ(second, first + 1);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(rows(), threads * scopes * 2);
}

TEST_F(DatabaseTest, FailingBeginReportsBeginsError) {
  db->execute("BEGIN");  // a transaction opened behind the layer's back
  try {
    auto tx = db->transaction();
    ADD_FAILURE() << "BEGIN inside a transaction must fail";
  } catch (const OperationalError& e) {
    EXPECT_NE(std::string(e.what()).find("within a transaction"), std::string::npos) << e.what();
  }
  // Depth is back at 0: the next scope is an outermost one and works.
  auto tx = db->transaction();
  EXPECT_FALSE(tx.nested());
  tx.execute("INSERT INTO t (v) VALUES ('ok')");
  tx.commit();
  EXPECT_EQ(rows(), 1);
}

TEST_F(DatabaseTest, FailingCommitRollsBackAndReportsTheCommitError) {
  db->execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  db->execute(
      "CREATE TABLE child (id INTEGER PRIMARY KEY, "
      "pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  auto attempt = [&](bool explicit_commit) {
    bool failed = false;
    try {
      auto tx = db->transaction();
      tx.execute("INSERT INTO t (v) VALUES ('kept?')");
      tx.execute("INSERT INTO child (id, pid) VALUES (1, 99)");  // checked at COMMIT
      if (explicit_commit) tx.commit();
    } catch (const IntegrityError&) {
      failed = true;
    }
    EXPECT_TRUE(failed) << "COMMIT must fail";
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(db->_count("SELECT COUNT(*) FROM child"), 0);
  };
  attempt(true);
  attempt(false);  // the guard's own end commits, and reports the failure
  auto tx = db->transaction();
  EXPECT_FALSE(tx.nested());
}

TEST_F(DatabaseTest, InTransactionReturnsTheBodysResult) {
  int64_t id =
      db->in_transaction([](Transaction& tx) { return tx.execute("INSERT INTO t (v) VALUES ('a')").lastrowid; });
  EXPECT_EQ(id, 1);
  EXPECT_THROW(db->in_transaction([](Transaction& tx) {
    tx.execute("INSERT INTO t (v) VALUES ('b')");
    throw std::logic_error("no");
  }),
               std::logic_error);
  EXPECT_EQ(rows(), 1);
}

TEST_F(DatabaseTest, IndexGenerationIsSharedAndTransactional) {
  Database other(db->db_path());
  other.connect();
  EXPECT_EQ(db->index_generation(), 0);
  db->_bump_index_generation();
  EXPECT_EQ(db->index_generation(), 1);
  EXPECT_EQ(other.index_generation(), 1);

  EXPECT_THROW(
      {
        auto tx = db->transaction();
        db->_bump_index_generation(&tx);
        EXPECT_EQ(db->index_generation(), 2);
        throw std::runtime_error("abort");
      },
      std::runtime_error);
  EXPECT_EQ(db->index_generation(), 1);

  {
    auto tx = db->transaction();
    db->_bump_index_generation(&tx);
    EXPECT_EQ(other.index_generation(), 1);  // not yet committed
  }
  EXPECT_EQ(other.index_generation(), 2);
}

TEST(DatabaseSchemaVersion, SetWithARolledBackScopeKeepsThePreviousRecord) {
  TempDir dir;
  Database db(dir / "index.db");
  db.connect();
  db.create_schema();
  EXPECT_THROW(
      {
        auto tx = db.transaction();
        db._set_schema_version("9.9.9", &tx);
        throw std::runtime_error("abort");
      },
      std::runtime_error);
  EXPECT_EQ(testing_support::schema_version(db), "2.11.0");
  db._set_schema_version("3.0.0");
  EXPECT_EQ(testing_support::schema_version(db), "3.0.0");
}

// Whether the process holds a SQLite temporary file open (they are unlinked
// at once, so only the open descriptors tell).
bool holds_sqlite_temporary_file() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().find("etilqs_") != std::string::npos) return true;
  }
  return false;
}

// A statement inside a transaction journals the old images of the pages it
// changes, to undo itself alone; past SQLite's threshold that journal moves to
// a temporary file. A statement of many megabytes (a large tree's inserts, a
// staging swap) must still complete and still be undone alone.
TEST_F(DatabaseTest, AStatementWhoseJournalSpillsCompletesAndIsUndoneAlone) {
  std::vector<Params> values;
  for (int i = 0; i < 40000; ++i) values.push_back({std::string(200, 'a') + std::to_string(i)});
  {
    auto tx = db->transaction();
    db->executemany("INSERT INTO t (v) VALUES (?)", values);
    tx.commit();
  }
  {
    auto tx = db->transaction();
    // Changes every page of the table and its unique index (some 20 MiB):
    // far more than a statement journal keeps in memory.
    db->execute("UPDATE t SET v = v || '!'");
    EXPECT_TRUE(holds_sqlite_temporary_file());
    // Its deletes free pages that its inserts then reuse, as a swap does.
    db->execute("DELETE FROM t WHERE id % 2 = 0");
    db->execute("INSERT INTO t (v) SELECT v || '?' FROM t");
    // Fails on its second row; only its own first row is undone.
    EXPECT_THROW(db->execute("UPDATE t SET v = 'same' WHERE id > 10"), IntegrityError);
    tx.commit();
  }
  EXPECT_EQ(rows(), 40000);
  EXPECT_EQ(db->_count("SELECT COUNT(*) FROM t WHERE v LIKE '%!'"), 20000);
  EXPECT_EQ(db->_count("SELECT COUNT(*) FROM t WHERE v LIKE '%!?'"), 20000);
  EXPECT_EQ(db->_count("SELECT COUNT(*) FROM t WHERE v = 'same'"), 0);
  EXPECT_TRUE(db->check_integrity());
}

uint64_t jemalloc_bytes_of_this_thread() {
  uint64_t bytes = 0;
  size_t size = sizeof(bytes);
  EXPECT_EQ(zn::testing::je_mallctl("thread.allocated", &bytes, &size, nullptr, 0), 0);
  return bytes;
}

TEST_F(DatabaseTest, SqlitesMemoryComesFromGlibcUnderJemalloc) {
  if (!zn::testing::on_jemalloc()) GTEST_SKIP() << "this build keeps glibc's allocator";
  // The connection is open, so SQLite took its memory methods before it
  // started. Its blocks stay out of jemalloc's count, its growth keeps the
  // block whole, and the size it reads back is the size asked for.
  const uint64_t before = jemalloc_bytes_of_this_thread();
  auto* block = static_cast<char*>(sqlite3_malloc(8 << 20));
  ASSERT_NE(block, nullptr);
  std::memset(block, 'x', 8 << 20);
  block = static_cast<char*>(sqlite3_realloc(block, 32 << 20));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[(8 << 20) - 1], 'x');
  EXPECT_EQ(sqlite3_msize(block), sqlite3_uint64{32 << 20});
  EXPECT_LT(jemalloc_bytes_of_this_thread() - before, uint64_t{1} << 20);
  sqlite3_free(block);
  // And the connection works on them: rows in, an index built, rows out.
  std::vector<Params> values;
  for (int i = 0; i < 2000; ++i)
    values.push_back({std::string(100, static_cast<char>('a' + i % 26)) + std::to_string(i)});
  db->executemany("INSERT INTO t (v) VALUES (?)", values);
  db->execute("CREATE INDEX t_v_len ON t(length(v))");
  EXPECT_EQ(rows(), 2000);
}

}  // namespace
}  // namespace zn
