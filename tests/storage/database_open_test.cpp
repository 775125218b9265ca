// Opening the live index over a file SQLite cannot read: what is moved where
// (the file with its WAL and shared-memory files, under a free name), what
// stays where it is (a file opened by another failure than damage), what a
// later damaged read leaves on the connection, and the failed files a
// rebuilt index brings along when it is swapped in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "storage/database/database.hpp"
#include "storage/storage_fixture.hpp"
#include "support/damage.hpp"
#include "support/mode_bits.hpp"
#include "support/unwritable.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using testing::overwrite;

fs::path suffixed(fs::path path, const char* suffix) { return path += suffix; }

class DatabaseOpenTest : public ::testing::Test {
 protected:
  fs::path db_path() const { return dir_.path() / "codebase-index" / "index.db"; }

  // A closed index with a note and enough rows for a few pages.
  void make_index() {
    Database db(db_path());
    db.connect();
    db.create_schema();
    db.execute("INSERT INTO memories (key, value) VALUES ('kept', 'a note')");
    for (int i = 0; i < 200; ++i) {
      db.execute("INSERT INTO files (path, language, content_hash) VALUES (?, 'python', ?)",
                 {"f" + std::to_string(i) + ".py", std::string(64, 'a')});
    }
  }

  // Leaves the index's three files as a process that has it open holds
  // them (a row in the log not yet checkpointed), as a kill leaves them too.
  void leave_files_of_a_running_process() {
    const fs::path copy = dir_.path() / "running.db";
    fs::copy_file(db_path(), copy, fs::copy_options::overwrite_existing);
    {
      Database running(copy);
      running.connect();
      running.execute("INSERT INTO memories (key, value) VALUES ('w', 'in the log')");
      for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::copy_file(suffixed(copy, suffix), suffixed(db_path(), suffix), fs::copy_options::overwrite_existing);
      }
    }
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(suffixed(copy, suffix));
  }

  testing_support::TempDir dir_;
};

TEST_F(DatabaseOpenTest, ADamagedFileGoesAsideUnderAFreeNameWithoutItsSidecars) {
  make_index();
  overwrite(db_path(), 0, 100);
  const OpenedIndex first = open_index_database(db_path());
  ASSERT_TRUE(first.set_aside.has_value());
  first.db->close();

  // Damaged again within the same second, with a WAL and a shared-memory
  // file beside it (as a killed process leaves them).
  fs::remove(db_path());
  make_index();
  overwrite(db_path(), 0, 100);
  for (const char* sidecar : {"-wal", "-shm"}) std::ofstream(suffixed(db_path(), sidecar)) << "left";
  const OpenedIndex second = open_index_database(db_path());
  ASSERT_TRUE(second.set_aside.has_value());
  EXPECT_NE(second.set_aside->moved_to, first.set_aside->moved_to);
  EXPECT_TRUE(fs::exists(first.set_aside->moved_to));
  EXPECT_TRUE(fs::exists(second.set_aside->moved_to));
  // Nothing of them stays beside the new index, whose WAL they would become.
  for (const char* sidecar : {"-wal", "-shm"}) {
    std::ifstream beside(suffixed(db_path(), sidecar));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(beside), {}).find("left"), std::string::npos) << sidecar;
  }
  EXPECT_EQ(second.set_aside->reason, "file is not a database");
  EXPECT_EQ(second.set_aside->notes_carried, 0);
  EXPECT_TRUE(second.set_aside->notes_unread.has_value());
  // The new index is a whole one, with none of the old rows.
  EXPECT_EQ(second.db->_count("SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(as_text(second.db->fetchall("PRAGMA quick_check").front()[0]), "ok");
  second.db->close();
}

// Only damage moves a file: one that cannot be opened for another reason
// stays, and the failure is raised.
TEST_F(DatabaseOpenTest, AFileThatCannotBeOpenedForAnotherReasonStays) {
  fs::create_directories(db_path());  // a directory where the file should be
  EXPECT_THROW(open_index_database(db_path()), DatabaseError);
  EXPECT_TRUE(fs::is_directory(db_path()));
  for (const auto& entry : fs::directory_iterator(db_path().parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos) << entry.path();
  }
}

TEST_F(DatabaseOpenTest, ADamagedReadIsRememberedOnTheConnection) {
  make_index();
  const int64_t page_size = [&] {
    Database db(db_path());
    db.connect();
    return db._count("PRAGMA page_size");
  }();
  // Everything but the schema page.
  overwrite(db_path(), page_size, static_cast<size_t>(fs::file_size(db_path()) - page_size));
  Database db(db_path());
  db.connect();
  EXPECT_FALSE(db.damage().has_value());
  try {
    db.fetchall("SELECT path FROM files");
    ADD_FAILURE() << "the damaged table was read";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(is_corruption(e)) << e.what();
  }
  ASSERT_TRUE(db.damage().has_value());
  EXPECT_EQ(*db.damage(), "database disk image is malformed");
}

// A rebuilt index replaces the record of failed files with its own pass's.
TEST_F(DatabaseOpenTest, ASwapBringsTheFailedFilesOfTheRebuild) {
  Database live(dir_.path() / "live.db");
  live.connect();
  live.create_schema();
  live.record_error("old.py", "parse_error", std::string("fixed since"));
  Database staging(dir_.path() / "staging.db");
  staging.connect();
  staging.create_schema();
  staging.record_error("huge.py", "read_error", std::string("File too large"));
  staging.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  live.swap_index_from(staging.db_path());
  const auto rows = live.fetchall("SELECT file_path, error_type, message FROM index_errors");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].values(), (Row{std::string("huge.py"), std::string("read_error"), std::string("File too large")}));
}

// A pass that failed on a full disk left its dropped indexes unbuilt: the
// open builds them when it can, and without room serves the tables as they
// are instead of refusing to start.
TEST_F(DatabaseOpenTest, IndexesThatCannotBeBuiltAtOpenLeaveTheIndexServing) {
  make_index();
  Database db(db_path());
  db.connect();
  db.execute("DROP INDEX IF EXISTS idx_files_path");
  db.execute("DROP INDEX IF EXISTS idx_files_language");
  auto index_count = [&db] { return db._count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"); };
  const int64_t before = index_count();
  db.execute("VACUUM");
  const int64_t pages = as_int(db.fetchone("PRAGMA page_count")->values()[0]);
  db.execute("PRAGMA max_page_count = " + std::to_string(pages));
  const std::optional<std::string> failure = complete_schema(db);
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("full"), std::string::npos) << *failure;
  EXPECT_EQ(db._count("SELECT COUNT(*) FROM files"), 200);

  db.execute("PRAGMA max_page_count = 1073741823");
  EXPECT_FALSE(complete_schema(db).has_value());
  EXPECT_GT(index_count(), before);

  // Without the tables there is nothing to serve: that failure is raised.
  Database empty(dir_.path() / "empty.db");
  empty.connect();
  empty.execute("CREATE TABLE filler (v TEXT)");
  empty.execute("PRAGMA max_page_count = " + std::to_string(as_int(empty.fetchone("PRAGMA page_count")->values()[0])));
  EXPECT_THROW(complete_schema(empty), DatabaseError);
}

// The file system will not let the index be written: the index file, its
// -wal or -shm file or its folder is immutable (or read-only). Each failure
// names which entry refuses and what to do, the connection says so while it
// lasts, and once the entry is writable again the same Database writes on:
// SQLite keeps a connection it opened read-only so, so it is replaced.
TEST_F(DatabaseOpenTest, AnIndexTheFileSystemWillNotWriteSaysWhyAndWritesOnceItCan) {
  struct Form {
    const char* what;
    const char* entry;     // the suffix of the entry that refuses; "/" for the folder
    bool before_open;      // refused before the index is opened, else while it is open
    bool left_by_a_crash;  // the -wal and -shm files of a killed process lie beside it
    const char* write;     // the statement that meets the refusal
  };
  const Form forms[] = {
      {"the index file, before the open", "", true, false, "INSERT INTO memories (key, value) VALUES ('n', 'v')"},
      // While open, a write goes to the -wal file: the copy into the index
      // file is what is refused.
      {"the index file, while open", "", false, false, "PRAGMA wal_checkpoint(TRUNCATE)"},
      {"its -wal file, while open", "-wal", false, false, "INSERT INTO memories (key, value) VALUES ('n', 'v')"},
      {"its -wal file, left by a killed process", "-wal", true, true,
       "INSERT INTO memories (key, value) VALUES ('n', 'v')"},
      {"its -shm file, left by a killed process", "-shm", true, true,
       "INSERT INTO memories (key, value) VALUES ('n', 'v')"},
      {"its folder, with the -wal and -shm files still to make", "/", true, false, nullptr},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    fs::remove_all(db_path().parent_path());
    make_index();
    // What a killed process leaves: the three files as they stood while it
    // had the index open.
    if (form.left_by_a_crash) leave_files_of_a_running_process();
    const fs::path entry = std::string(form.entry) == "/" ? db_path().parent_path() : suffixed(db_path(), form.entry);
    std::optional<testing::Unwritable> refusing;
    OpenedIndex opened;
    if (form.before_open) refusing.emplace(entry);
    if (refusing && !refusing->ok()) GTEST_SKIP() << testing::Unwritable::skip_reason();
    if (!form.write) {
      // Nothing can be opened: the open says why, and works once it can.
      try {
        open_index_database(db_path());
        ADD_FAILURE() << "opened";
      } catch (const DatabaseError& e) {
        EXPECT_TRUE(is_read_only(e)) << e.what();
        EXPECT_NE(std::string(e.what()).find(entry.string() + " is "), std::string::npos) << e.what();
      }
      refusing->restore();
      opened = open_index_database(db_path());
      EXPECT_EQ(opened.db->_count("SELECT COUNT(*) FROM files"), 200);
      opened.db->close();
      continue;
    }
    opened = open_index_database(db_path());
    Database& db = *opened.db;
    // It still answers from what it holds.
    EXPECT_EQ(db._count("SELECT COUNT(*) FROM files"), 200);
    if (!refusing) {
      db.execute("INSERT INTO memories (key, value) VALUES ('before', 'v')");
      refusing.emplace(entry);
      if (!refusing->ok()) GTEST_SKIP() << testing::Unwritable::skip_reason();
    }
    try {
      db.execute(form.write);
      ADD_FAILURE() << "written";
    } catch (const DatabaseError& e) {
      EXPECT_TRUE(is_read_only(e)) << e.what();
      EXPECT_NE(std::string(e.what()).find("The index " + db_path().string() + " cannot be written: " + entry.string() +
                                           " is "),
                std::string::npos)
          << e.what();
    }
    const std::optional<std::string> refusal = db.write_refusal();
    ASSERT_TRUE(refusal.has_value());
    EXPECT_NE(refusal->find(entry.string() + " is "), std::string::npos) << *refusal;

    refusing->restore();
    EXPECT_FALSE(db.write_refusal().has_value());
    db.execute(form.write);
    db.execute("INSERT OR REPLACE INTO memories (key, value) VALUES ('after', 'v')");
    EXPECT_EQ(db._count("SELECT COUNT(*) FROM memories WHERE key = 'after'"), 1);
    db.close();
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// `chmod 0444 index.db` while nothing has it open: SQLite opens it
// read-only and makes its -wal and -shm files with the same mode. Once the
// user gives the index file its write bits back, the side files follow it,
// on the connection that holds it and on a new one after a restart, so
// writes succeed without the user knowing of those files.
TEST_F(DatabaseOpenTest, SideFilesMadeWhileTheIndexFileWasReadOnlyFollowItOnceItIsWritable) {
  if (testing::ModeBits::overridden()) return testing::ModeBits::rerun_current_test_where_they_bind();
  const std::string insert = "INSERT OR REPLACE INTO memories (key, value) VALUES ('after', 'v')";
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "on the connection held");
    fs::remove_all(db_path().parent_path());
    make_index();
    ASSERT_EQ(::chmod(db_path().c_str(), 0444), 0);
    OpenedIndex opened = open_index_database(db_path());
    EXPECT_EQ(opened.db->_count("SELECT COUNT(*) FROM files"), 200);
    EXPECT_THROW(opened.db->execute(insert), IndexReadOnlyError);
    const std::optional<std::string> refusal = opened.db->write_refusal();
    ASSERT_TRUE(refusal.has_value());
    EXPECT_NE(refusal->find("cannot be written: " + db_path().string() + " is not writable"), std::string::npos)
        << *refusal;
    // What SQLite made beside it meanwhile.
    ASSERT_EQ(mode_of(suffixed(db_path(), "-shm")), 0444u);

    if (restart) opened.db->close();
    ASSERT_EQ(::chmod(db_path().c_str(), 0644), 0);
    if (restart) opened = open_index_database(db_path());
    EXPECT_EQ(opened.db->write_refusal(), std::nullopt);
    EXPECT_NO_THROW(opened.db->execute(insert));
    EXPECT_EQ(opened.db->_count("SELECT COUNT(*) FROM memories WHERE key IN ('kept', 'after')"), 2);
    for (const char* suffix : {"-wal", "-shm"}) EXPECT_EQ(mode_of(suffixed(db_path(), suffix)), 0644u) << suffix;
    opened.db->close();
  }
}

// A side file that is not SQLite's own to mend is left as it is, and named
// before any write has failed: an immutable one while the index opens
// read-only (the index is never called writable while its writes fail);
// one with a second name elsewhere is not opened at all, since SQLite
// writes its side files in place.
TEST_F(DatabaseOpenTest, ASideFileThatCannotBeWrittenIsNamedBeforeAWriteFails) {
  if (testing::ModeBits::overridden()) return testing::ModeBits::rerun_current_test_where_they_bind();
  struct Form {
    const char* what;
    const char* suffix;
    bool immutable;  // else read-only, with a second name
  };
  const Form forms[] = {
      {"a -shm file with a second name", "-shm", false},
      {"a -wal file with a second name", "-wal", false},
      {"an immutable -shm file", "-shm", true},
  };
  const fs::path elsewhere = dir_.path() / "elsewhere";
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    fs::remove_all(db_path().parent_path());
    fs::remove(elsewhere);
    make_index();
    leave_files_of_a_running_process();
    const fs::path side = suffixed(db_path(), form.suffix);
    std::optional<testing::Unwritable> refusing;
    if (form.immutable) {
      // Without root, Unwritable only takes the write bits, which is the
      // case mended, not refused.
      if (::geteuid() != 0) continue;
      refusing.emplace(side);
      if (!refusing->ok()) continue;  // no immutable flag on this file system
    } else {
      fs::create_hard_link(side, elsewhere);
      ASSERT_EQ(::chmod(side.c_str(), 0444), 0);
    }
    const mode_t mode = mode_of(side);
    const std::string bytes = std::string(std::istreambuf_iterator<char>(std::ifstream(side).rdbuf()), {});

    if (!form.immutable) {
      try {
        open_index_database(db_path());
        ADD_FAILURE() << "opened";
      } catch (const UnusableIndexFileError& e) {
        EXPECT_NE(std::string(e.what()).find("The index file " + side.string() + " cannot be used: it has 2 names"),
                  std::string::npos)
            << e.what();
      }
      EXPECT_EQ(mode_of(side), mode);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(side).rdbuf()), {}), bytes);
      continue;
    }
    OpenedIndex opened = open_index_database(db_path());
    const std::optional<std::string> refusal = opened.db->write_refusal();
    ASSERT_TRUE(refusal.has_value());
    EXPECT_NE(refusal->find("cannot be written: " + side.string() + " is "), std::string::npos) << *refusal;
    EXPECT_THROW(opened.db->execute("INSERT INTO memories (key, value) VALUES ('n', 'v')"), IndexReadOnlyError);
    EXPECT_EQ(mode_of(side), mode);
    opened.db->close();
  }
}

TEST_F(DatabaseOpenTest, TheIndexFolderCarriesItsOwnIgnoreFile) {
  const fs::path folder = db_path().parent_path();
  const OpenedIndex opened = open_index_database(db_path());
  opened.db->close();
  std::ifstream in(folder / ".gitignore");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "*\n");
  // What stands there already is left as it is, a link included.
  fs::remove(folder / ".gitignore");
  fs::create_symlink(dir_.path() / "elsewhere", folder / ".gitignore");
  ensure_index_dir_ignored(folder);
  EXPECT_TRUE(fs::is_symlink(folder / ".gitignore"));
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));
}

}  // namespace
}  // namespace zn
