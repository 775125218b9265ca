// Checkpoints of a bulk writer moved to a thread of their own: the writer's
// connection checkpoints only past a long log while the checkpointer lives
// and gets its setting back afterwards, the database file receives the log's
// pages from the other thread, the log is rewound instead of growing with
// every commit, and nothing committed is lost.
#include "storage/database/walcheckpoint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "storage/database/database.hpp"
#include "storage/storage_fixture.hpp"

namespace zn {
namespace {

using testing_support::TempDir;

int64_t setting_of(Database& db) { return as_int((*db.fetchone("PRAGMA wal_autocheckpoint"))[0]); }

void write_rows(Database& db, int transactions, int rows_each) {
  const std::string blob(2000, 'r');
  for (int t = 0; t < transactions; ++t) {
    auto tx = db.transaction();
    for (int r = 0; r < rows_each; ++r) tx.execute("INSERT INTO rows(body) VALUES (?)", {blob});
    tx.commit();
  }
}

TEST(WalCheckpointer, MovesCheckpointsOffTheWriterAndKeepsEveryRow) {
  TempDir dir;
  const auto path = dir / "index.db";
  Database writer(path);
  writer.connect();
  writer.execute("CREATE TABLE rows(id INTEGER PRIMARY KEY, body TEXT)");
  // 177 frames of 16 KiB: less than the rows below write.
  writer.execute("PRAGMA wal_autocheckpoint=177");
  writer.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  const auto empty_size = std::filesystem::file_size(path);
  {
    WalCheckpointer checkpointer(writer, std::chrono::milliseconds(5));
    ASSERT_TRUE(checkpointer.active());
    // The backstop in frames of this file's pages (16 KiB for a new file).
    EXPECT_EQ(setting_of(writer), WalCheckpointer::kWriterBackstopBytes / 16384);
    // About 4 MB of pages: more than the writer's own threshold, which would
    // have checkpointed on its thread.
    write_rows(writer, 20, 100);
    // Only the other thread copies the log into the database file; wait for
    // it (bounded) rather than for a fixed time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::filesystem::file_size(path) <= empty_size + 1024 * 1024 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(std::filesystem::file_size(path), empty_size + 1024 * 1024);
    write_rows(writer, 5, 100);
  }
  EXPECT_EQ(setting_of(writer), 177);

  Database reader(path);
  reader.connect();
  EXPECT_EQ(as_int((*reader.fetchone("SELECT COUNT(*) FROM rows"))[0]), 2500);
  EXPECT_EQ(as_text((*reader.fetchone("PRAGMA integrity_check"))[0]), "ok");
}

TEST(WalCheckpointer, LogIsRewoundWhileTheWriterCommitsBackToBack) {
  // The other thread's checkpoints come too rarely to ever catch up here, so
  // only the writer's backstop can rewind the log: half again as much as the
  // backstop, committed in back-to-back transactions, must leave a log well
  // below that.
  TempDir dir;
  const auto path = dir / "index.db";
  Database writer(path);
  writer.connect();
  writer.execute("CREATE TABLE rows(id INTEGER PRIMARY KEY, body TEXT)");
  const auto log = std::filesystem::path(path.string() + "-wal");
  // Each transaction writes 100 rows of 2,000 bytes.
  const int transactions = static_cast<int>(3 * WalCheckpointer::kWriterBackstopBytes / 2 / (100 * 2000));
  {
    WalCheckpointer checkpointer(writer, std::chrono::hours(1));
    ASSERT_TRUE(checkpointer.active());
    write_rows(writer, transactions, 100);
    const auto backstop_bytes = static_cast<uintmax_t>(WalCheckpointer::kWriterBackstopBytes);
    EXPECT_LT(std::filesystem::file_size(log), backstop_bytes + 4 * 1024 * 1024);
  }
  EXPECT_EQ(as_int((*writer.fetchone("SELECT COUNT(*) FROM rows"))[0]), transactions * 100);
  EXPECT_EQ(as_text((*writer.fetchone("PRAGMA integrity_check"))[0]), "ok");
}

TEST(WalCheckpointer, RetiredItGivesTheWriterItsSettingAtOnceAndNeedsNoWriterToEnd) {
  TempDir dir;
  const auto path = dir / "index.db";
  auto writer = std::make_unique<Database>(path);
  writer->connect();
  writer->execute("CREATE TABLE rows(id INTEGER PRIMARY KEY, body TEXT)");
  writer->execute("PRAGMA wal_autocheckpoint=177");
  auto checkpointer = std::make_unique<WalCheckpointer>(*writer, std::chrono::milliseconds(1));
  ASSERT_TRUE(checkpointer->active());
  write_rows(*writer, 20, 100);
  checkpointer->retire();
  EXPECT_EQ(setting_of(*writer), 177);
  // The writer goes on, and may even be gone, before the thread is waited for.
  write_rows(*writer, 5, 100);
  writer.reset();
  checkpointer.reset();

  Database reader(path);
  reader.connect();
  EXPECT_EQ(as_int((*reader.fetchone("SELECT COUNT(*) FROM rows"))[0]), 2500);
  EXPECT_EQ(as_text((*reader.fetchone("PRAGMA integrity_check"))[0]), "ok");
}

TEST(WalCheckpointer, StandsAsideWhereItCannotHelp) {
  // An in-memory database has no log to checkpoint.
  Database memory(":memory:");
  memory.connect();
  const int64_t memory_setting = setting_of(memory);
  {
    WalCheckpointer checkpointer(memory);
    EXPECT_FALSE(checkpointer.active());
    EXPECT_EQ(setting_of(memory), memory_setting);
  }
  EXPECT_EQ(setting_of(memory), memory_setting);

  // A file in rollback-journal mode has none either.
  TempDir dir;
  Database journal(dir / "journal.db");
  journal.connect();
  journal.execute("PRAGMA journal_mode=DELETE");
  {
    WalCheckpointer checkpointer(journal);
    EXPECT_FALSE(checkpointer.active());
  }
  journal.execute("CREATE TABLE t(x)");
  EXPECT_EQ(setting_of(journal), 1000);
}

}  // namespace
}  // namespace zn
