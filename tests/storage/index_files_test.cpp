// The index's own files in a repository's index folder, against what can be
// planted at their names: a second name of someone's file, a FIFO, a
// device, a link, a folder. None is ever opened for writing (the file of the
// other name stays byte for byte as it was), each is refused with its name
// and what it is, and at each moment SQLite opens a file by itself (the log,
// the shared memory) the guarded VFS looks again. A shared-memory file made
// immutable while it is mapped fails that index's writes with the cause and
// leaves the process (and every other index in it) running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/files.hpp"
#include "kit/indexfolder.hpp"
#include "storage/database/database.hpp"
#include "storage/storage_fixture.hpp"
#include "support/child_process.hpp"
#include "support/unwritable.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;

fs::path plus(fs::path path, const char* suffix) { return path += suffix; }

std::string bytes_of(const fs::path& file) { return kit::read_file_if_exists(file).value_or("<gone>"); }

// A small SQLite file of someone's, with a row of theirs.
void make_foreign_database(const fs::path& file) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  sqlite3_exec(raw, "CREATE TABLE mine (v TEXT); INSERT INTO mine VALUES ('theirs');", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
}

class IndexFilesTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "repo"; }
  fs::path folder() const { return root() / "memory" / "codebase-index"; }
  fs::path db_path() const { return folder() / "index.db"; }
  fs::path outside() const { return dir_.path() / "users-own-file"; }

  // A closed index with a note, and its -wal and -shm files as a process
  // that has it open leaves them (a kill does too).
  void make_index_with_side_files() {
    fs::create_directories(folder());
    const fs::path copy = dir_.path() / "running.db";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(plus(copy, suffix));
    {
      Database db(copy);
      db.connect();
      db.create_schema();
      db.execute("INSERT INTO memories (key, value) VALUES ('kept', 'a note')");
      for (const char* suffix : {"", "-wal", "-shm"}) fs::copy_file(plus(copy, suffix), plus(db_path(), suffix));
    }
  }

  testing_support::TempDir dir_;
};

// What can stand at an index file's name, each met by the open of the index
// (as the worker's and the standalone server's starts open it): refused
// before SQLite touches anything, with the file's name and what it is; the
// other name's file unchanged; nothing moved aside. Once the entry is gone
// the index opens again.
TEST_F(IndexFilesTest, AFileOfTheIndexThatIsNotItsOwnIsNeverOpened) {
  struct Form {
    const char* what;
    const char* suffix;  // the index file's name + suffix
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    const char* said;  // what the refusal says the entry is
  };
  auto second_name = [](const fs::path& at, const fs::path& outside) {
    fs::remove(at);
    fs::create_hard_link(outside, at);
  };
  auto second_name_of_a_database = [](const fs::path& at, const fs::path& outside) {
    fs::remove(outside);
    make_foreign_database(outside);
    fs::remove(at);
    fs::create_hard_link(outside, at);
  };
  auto fifo = [](const fs::path& at, const fs::path&) {
    fs::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
  };
  auto link_to = [](const char* target) {
    return [target](const fs::path& at, const fs::path& outside) {
      fs::remove(at);
      fs::create_symlink(target[0] == '\0' ? outside : fs::path(target), at);
    };
  };
  auto a_folder = [](const fs::path& at, const fs::path&) {
    fs::remove(at);
    fs::create_directory(at);
  };
  const std::vector<Form> forms = {
      {"a second name of an SQLite file elsewhere at index.db", "", second_name_of_a_database, "has 2 names"},
      {"a second name of a file elsewhere at -shm", "-shm", second_name, "has 2 names"},
      {"a second name of a file elsewhere at -wal", "-wal", second_name, "has 2 names"},
      {"a second name of a file elsewhere at -journal", "-journal", second_name, "has 2 names"},
      {"a FIFO at index.db", "", fifo, "is a FIFO"},
      {"a FIFO at -shm", "-shm", fifo, "is a FIFO"},
      {"a FIFO at -wal", "-wal", fifo, "is a FIFO"},
      {"a link to /dev/zero at index.db", "", link_to("/dev/zero"), "is a symbolic link"},
      {"a link to a file elsewhere at -shm", "-shm", link_to(""), "is a symbolic link"},
      {"a folder at index.db", "", a_folder, "is a folder"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    fs::remove_all(root());
    make_index_with_side_files();
    {
      std::ofstream(outside(), std::ios::trunc) << std::string(40000, 'u');
    }
    const fs::path at = plus(db_path(), form.suffix);
    form.plant(at, outside());
    const std::string before = bytes_of(outside());
    try {
      open_index_database(db_path());
      ADD_FAILURE() << "opened";
    } catch (const std::exception& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("The index file " + at.string() + " cannot be used: it " + form.said), std::string::npos)
          << text;
    }
    EXPECT_EQ(bytes_of(outside()), before);
    for (const auto& entry : fs::directory_iterator(folder()))
      EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos) << entry.path();
    // The status of a stopped worker says the same, with no connection.
    const std::optional<std::string> refusal = index_refusal(db_path());
    ASSERT_TRUE(refusal.has_value());
    EXPECT_NE(refusal->find("The index file " + at.string() + " cannot be used"), std::string::npos) << *refusal;

    fs::remove_all(at);
    OpenedIndex opened = open_index_database(db_path());
    EXPECT_FALSE(opened.set_aside.has_value());
    opened.db->execute("INSERT INTO memories (key, value) VALUES ('after', 'v')");
    opened.db->close();
    EXPECT_EQ(bytes_of(outside()), before);
  }
}

// A device node at index.db (root alone can make one): refused as the
// others, never read as a database.
TEST_F(IndexFilesTest, ADeviceAtTheIndexFileIsRefused) {
  fs::create_directories(folder());
  if (::mknod(db_path().c_str(), S_IFCHR | 0644, ::makedev(1, 5)) != 0) GTEST_SKIP() << "no device node can be made";
  try {
    open_index_database(db_path());
    ADD_FAILURE() << "opened";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("The index file " + db_path().string() +
                                         " cannot be used: it is a character device"),
              std::string::npos)
        << e.what();
  }
  struct stat st;
  ASSERT_EQ(::lstat(db_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// SQLite opens the log and maps the shared memory by itself, later than any
// caller's look: through the guarded VFS it is refused there too, and the
// file of the other name is untouched. Driven through SQLite's own API, with
// no caller checking first.
TEST_F(IndexFilesTest, SQLiteMeetsTheRefusalAtTheMomentItOpensAFile) {
  {
    // The first connection of the process installs the guarded VFS.
    Database warm(dir_.path() / "warm.db");
    warm.connect();
  }
  struct Form {
    const char* what;
    const char* suffix;
  };
  const Form forms[] = {
      {"the log, made when the index turns to write-ahead logging", "-wal"},
      {"the shared memory, mapped at the first read of the log", "-shm"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    fs::remove_all(root());
    fs::create_directories(folder());
    {
      std::ofstream(outside(), std::ios::trunc) << std::string(40000, 'u');
    }
    const std::string before = bytes_of(outside());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (v); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    fs::create_hard_link(outside(), plus(db_path(), form.suffix));
    const int rc = sqlite3_exec(raw, "PRAGMA journal_mode=WAL; INSERT INTO t VALUES (2);", nullptr, nullptr, nullptr);
    EXPECT_EQ(rc & 0xff, SQLITE_CANTOPEN) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
    EXPECT_EQ(bytes_of(outside()), before);
    // The owner's open names it.
    EXPECT_NE(index_files_refusal(db_path()).value_or("").find(plus(db_path(), form.suffix).string() + " cannot be used"),
              std::string::npos);
  }
}

// `chattr +i` on the -shm file of an index the process has open and mapped:
// the kernel ends a process that writes into such a mapping with SIGBUS,
// and with it every repository of the daemon. The index's next write fails
// instead, naming the file; the process goes on, another index in it
// writes on, and once the flag is gone the index writes again. In a child
// process, so that a SIGBUS shows as this test's failure.
TEST_F(IndexFilesTest, ASharedMemoryFileMadeImmutableWhileMappedFailsThatIndexAlone) {
  make_index_with_side_files();
  {
    testing::Unwritable probe(dir_.path() / "running.db");
    if (!probe.ok() || ::geteuid() != 0) GTEST_SKIP() << testing::Unwritable::skip_reason();
  }
  const fs::path other = dir_.path() / "other" / "memory" / "codebase-index" / "index.db";
  const fs::path shm = plus(db_path(), "-shm");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 10 + step: the step that went wrong.
    int failed_step = 0;
    try {
      OpenedIndex mine = open_index_database(db_path());
      OpenedIndex theirs = open_index_database(other);
      auto store = [](Database& db, int i) {
        db.execute("INSERT OR REPLACE INTO memories (key, value) VALUES (?, 'v')", {"k" + std::to_string(i)});
      };
      store(*mine.db, 0);
      // Written back: the next write into those pages faults.
      const int fd = ::open(shm.c_str(), O_RDONLY);
      ::fsync(fd);
      ::close(fd);
      testing::Unwritable immutable(shm);
      if (!immutable.ok()) _exit(9);
      bool refused = false;
      for (int i = 1; i <= 20 && !refused; ++i) {
        try {
          store(*mine.db, i);
        } catch (const DatabaseError& e) {
          refused = std::string(e.what()).find(shm.string() + " is immutable") != std::string::npos;
          if (!refused) failed_step = 1;
        }
      }
      if (!refused && !failed_step) failed_step = 2;
      // Reads answer from what the index holds; the other index writes on.
      if (!failed_step && mine.db->_count("SELECT COUNT(*) FROM memories") < 1) failed_step = 3;
      if (!failed_step) store(*theirs.db, 1);
      if (!failed_step && mine.db->write_refusal().value_or("").find(shm.string() + " is immutable") ==
                              std::string::npos)
        failed_step = 4;
      immutable.restore();
      if (!failed_step) {
        // A new connection once the file can be written (as the next pass
        // of the worker makes it).
        mine.db->connect();
        store(*mine.db, 99);
        if (mine.db->_count("SELECT COUNT(*) FROM memories WHERE key = 'k99'") != 1) failed_step = 5;
      }
      mine.db->close();
      theirs.db->close();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "failed: %s\n", e.what());
      failed_step = 6;
    }
    _exit(failed_step == 0 ? 0 : 10 + failed_step);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the process was ended by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status) - 10;
}

// Runs `body` in a forked child and gives its exit code (128 + the signal
// that ended it). The child makes system calls only. POSIX locks are not
// inherited: what it finds of this process's locks is what any other
// process finds.
int in_other_process(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) _exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether another process finds this one's hold on an index's shared
// memory: SQLite's read lock on the byte that tells a newcomer it is not
// alone. Were it free, the newcomer would take the file for its own and
// reset it under this process's mapping (which then ends with SIGBUS).
bool shared_memory_held(const fs::path& shm) {
  return in_other_process([&] {
           const int fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
           if (fd < 0) return 2;
           struct flock lock = {};
           lock.l_type = F_WRLCK;
           lock.l_whence = SEEK_SET;
           lock.l_start = 128;  // the unix VFS's "DMS" byte, after the eight lock bytes at 120
           lock.l_len = 1;
           if (::fcntl(fd, F_GETLK, &lock) != 0) return 3;
           return lock.l_type == F_RDLCK ? 0 : 1;
         }) == 0;
}

// Sets or clears the immutable flag of `file` from another process (as a
// user's chattr does), so that no descriptor of this one's comes and goes.
bool set_immutable_elsewhere(const fs::path& file, bool on) {
  return in_other_process([&] {
           const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
           if (fd < 0) return 2;
           ::fsync(fd);  // written back: a write into the mapping would now fault
           int flags = 0;
           if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return 3;
           flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
           return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : 4;
         }) == 0;
}

// SQLite's locks on the index's files belong to the process and the file,
// not to a descriptor: one descriptor of such a file that anything else in
// the process opens and closes releases them all. Each of the process's own
// looks at the files (a second connection opened and closed, the check
// whether the index can be written, the guarded VFS's watch of the shared
// memory, its immutable check) leaves them held; a reader and a writer of
// another process find the index as it is and this process goes on.
TEST_F(IndexFilesTest, AnotherProcessBesideTheIndexFindsItHeld) {
  fs::create_directories(folder());
  OpenedIndex index = open_index_database(db_path());
  Database& db = *index.db;
  db.execute("INSERT INTO memories (key, value) VALUES ('kept', 'a note')");
  const fs::path shm = plus(db_path(), "-shm");
  ASSERT_TRUE(shared_memory_held(shm));

  struct Look {
    const char* what;
    std::function<void()> run;
  };
  const Look looks[] = {
      {"a second connection, opened, read and closed",
       [&] {
         std::unique_ptr<Database> beside = connect_beside(db);
         ASSERT_TRUE(beside);
         EXPECT_EQ(beside->_count("SELECT COUNT(*) FROM memories"), 1);
         beside->close();
       }},
      {"the check whether the index can be written", [&] { EXPECT_FALSE(db.write_refusal()); }},
      {"a write, which the guarded VFS looks after",
       [&] { db.execute("INSERT INTO memories (key, value) VALUES ('second', 'v')"); }},
  };
  for (const Look& look : looks) {
    SCOPED_TRACE(look.what);
    look.run();
    EXPECT_TRUE(shared_memory_held(shm));
  }

  // The sqlite3 program beside it, reading and writing (where installed).
  const fs::path sqlite3_program = "/usr/bin/sqlite3";
  if (fs::exists(sqlite3_program)) {
    const std::string uri = "file:" + db_path().string() + "?mode=ro";
    struct Other {
      std::vector<std::string> argv;
      const char* output;
    };
    const Other others[] = {
        {{sqlite3_program, uri, "SELECT COUNT(*) FROM memories"}, "2"},
        {{sqlite3_program, db_path().string(), "INSERT INTO memories (key, value) VALUES ('theirs', 'v'); SELECT 1"},
         "1"},
    };
    for (const Other& other : others) {
      SCOPED_TRACE(other.argv.back());
      testing::ChildProcess child(other.argv, dir_.path(), dir_.path() / "sqlite3.err");
      EXPECT_EQ(child.read_line(std::chrono::seconds(20)).value_or("<none>"), other.output);
      EXPECT_EQ(child.wait(std::chrono::seconds(20)), std::optional<int>(0)) << bytes_of(dir_.path() / "sqlite3.err");
      EXPECT_TRUE(shared_memory_held(shm));
    }
    db.execute("INSERT INTO memories (key, value) VALUES ('after', 'v')");
    EXPECT_EQ(db._count("SELECT COUNT(*) FROM memories"), 4);
    EXPECT_EQ(as_text(db.fetchone("PRAGMA quick_check").value()[0]), "ok");
  }

  // The shared memory made immutable while held: the write fails naming
  // it, the locks stay, and another process still finds the index held.
  if (::geteuid() != 0 || !set_immutable_elsewhere(shm, true)) return;
  EXPECT_THROW(db.execute("INSERT INTO memories (key, value) VALUES ('refused', 'v')"), DatabaseError);
  EXPECT_NE(db.write_refusal().value_or("").find(shm.string() + " is immutable"), std::string::npos);
  EXPECT_TRUE(shared_memory_held(shm));
  ASSERT_TRUE(set_immutable_elsewhere(shm, false));
  EXPECT_TRUE(shared_memory_held(shm));
  EXPECT_EQ(db._count("SELECT COUNT(*) FROM memories WHERE key = 'kept'"), 1);
}

// A damaged index goes aside within its own folder: with the folder
// swapped for a link, nothing moves, in the link's target least of all.
TEST_F(IndexFilesTest, AnIndexIsMovedAsideOnlyWithinItsFolder) {
  make_index_with_side_files();
  EXPECT_EQ(move_index_aside(db_path()).parent_path(), folder());
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(plus(db_path(), suffix))) << suffix;

  // The user's folder, with files of the same names, put in its place.
  const fs::path users = dir_.path() / "users" / "codebase-index";
  fs::create_directories(users);
  for (const char* suffix : {"", "-wal", "-shm"}) std::ofstream(plus(users / "index.db", suffix)) << "mine";
  fs::rename(root() / "memory", dir_.path() / "moved");
  fs::create_directory_symlink(dir_.path() / "users", root() / "memory");
  EXPECT_THROW(move_index_aside(db_path()), kit::IndexFolderError);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(users)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"index.db", "index.db-shm", "index.db-wal"}));
}

}  // namespace
}  // namespace zn
