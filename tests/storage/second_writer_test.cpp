// Another process writing to the index at the same time (a standalone
// server, the sqlite3 program): a real second process holds the file's write
// lock until the test tells it, through its standard input, to let go. A
// writing scope of this process waits for it (the busy wait, bounded)
// instead of failing at once because it read before it wrote, and lands
// whole once the other writer is done; held past the bound, the scope fails
// as busy and writes nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <iostream>
#include <string>

#include "storage/database/database.hpp"
#include "storage/storage_fixture.hpp"
#include "support/child_process.hpp"

namespace zn {
namespace {

using testing_support::TempDir;

constexpr const char* kHeldDatabase = "ZN_SECOND_WRITER_DB";

// The second process: this test binary run again with the one test below,
// which only acts when the parent names the file.
TEST(SecondWriterChild, HoldsTheWriteLockUntilToldToLetGo) {
  const char* path = std::getenv(kHeldDatabase);
  if (path == nullptr) GTEST_SKIP() << "the second process of the second-writer tests";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path, &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO memories (key, value) VALUES ('theirs', 'v')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  std::cout << "held" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  EXPECT_EQ(sqlite3_exec(db, line == "commit" ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

class SecondWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.connect();
    db.create_schema();
    db.execute("INSERT INTO files (path, language, content_hash) VALUES ('a.py', 'python', ?)", {std::string(64, 'a')});
  }

  // Starts the second process and returns once it holds the write lock.
  std::unique_ptr<testing::ChildProcess> hold() {
    ::setenv(kHeldDatabase, db.db_path().c_str(), 1);
    auto child = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"/proc/self/exe", "--gtest_filter=SecondWriterChild.*"}, dir.path(),
        dir / "child.err");
    ::unsetenv(kHeldDatabase);
    for (;;) {
      const std::optional<std::string> line = child->read_line(std::chrono::seconds(30));
      if (!line) {
        ADD_FAILURE() << "the second process did not take the lock";
        return child;
      }
      if (*line == "held") return child;
    }
  }

  // The pattern of a pass's batch: a read, then writes, in one scope.
  std::future<void> write_after_a_read(const std::string& key) {
    return std::async(std::launch::async, [this, key] {
      Transaction tx = db.transaction();
      tx.fetchone("SELECT COUNT(*) FROM files");
      tx.execute("INSERT INTO memories (key, value) VALUES (?, 'v')", {key});
      tx.execute("UPDATE files SET file_mtime = 1");
      tx.commit();
    });
  }

  int64_t memories(const std::string& key) {
    return as_int((*db.fetchone("SELECT COUNT(*) FROM memories WHERE key = ?", {key}))[0]);
  }

  TempDir dir;
  Database db{dir / "index.db"};
};

TEST_F(SecondWriterTest, AWritingScopeWaitsForTheOtherWriterAndLandsWhole) {
  auto other = hold();
  std::future<void> mine = write_after_a_read("mine");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (db.busy_waits() == 0 && mine.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
  }
  const bool waited = db.busy_waits() > 0 && mine.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  other->write_line("commit");
  EXPECT_EQ(other->wait(std::chrono::seconds(30)), std::optional<int>(0));
  EXPECT_TRUE(waited) << "the scope did not wait for the other writer";
  EXPECT_NO_THROW(mine.get());
  EXPECT_EQ(memories("theirs"), 1);
  EXPECT_EQ(memories("mine"), 1);
  EXPECT_EQ(db._count("SELECT COUNT(*) FROM files WHERE file_mtime = 1"), 1);
}

TEST_F(SecondWriterTest, AWriterHeldPastTheWaitFailsTheScopeAsBusyAndWritesNothing) {
  auto other = hold();
  std::future<void> mine = write_after_a_read("mine");
  bool busy = false;
  try {
    mine.get();
  } catch (const OperationalError& e) {
    busy = (e.code() & 0xff) == SQLITE_BUSY;
  }
  other->write_line("rollback");
  EXPECT_EQ(other->wait(std::chrono::seconds(30)), std::optional<int>(0));
  EXPECT_TRUE(busy);
  EXPECT_GT(db.busy_waits(), 0);
  EXPECT_EQ(memories("mine"), 0);
  EXPECT_EQ(db._count("SELECT COUNT(*) FROM files WHERE file_mtime = 1"), 0);
  // The next scope, with the other writer gone, writes.
  write_after_a_read("after").get();
  EXPECT_EQ(memories("after"), 1);
}

}  // namespace
}  // namespace zn
