// Safe file primitives and the shared OS error kinds, on real files.
#include "kit/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exceptions/exceptions.hpp"

namespace fs = std::filesystem;

namespace zn::kit {
namespace {

// Drives the file primitives against real files, links, pipes and directories. The fixture makes a
// new directory before each of its tests and removes it afterwards, so tests can plant what they
// like and then list the directory to find leftovers. Helpers write files by ordinary means, so
// that the functions under test are not used to set up their own input. Two plain tests at the end
// of the error types need no directory.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer it can change,
    // and the path is taken from that buffer afterwards.
    std::string tmpl = (fs::temp_directory_path() / "zn-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes a link itself and does not follow it, so links planted to places outside
  // the directory do no harm there.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;

  // The stream is a temporary that closes at the end of the statement, so the data is in the file
  // before the caller goes on.
  static void write_plain(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
  // The names are sorted because a directory iterator gives them in no fixed order. Hidden names
  // are listed too, so a leftover temporary shows up whatever it is called.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // lstat reports on a link itself, not on what it points to. The mask drops the file type and
  // keeps the permission and special bits.
  static mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

// The umask belongs to the whole process, so the value that umask hands back is kept and restored
// on leaving the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(FilesTest, AtomicWriteCreatesAndReplacesWithExactMode) {
  const fs::path target = dir_ / "state.json";
  // Each umask would spoil a mode given only at creation: under 077 a 0664 file would come out as
  // 0600, and under 0222 a 0600 file as 0400.
  for (mode_t umask_value : {mode_t{0}, mode_t{077}, mode_t{0222}}) {
    ScopedUmask um(umask_value);
    for (mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0664}}) {
      AtomicWriteOptions opt;
      opt.mode = mode;
      // Neighbouring rounds write different text, so content left from the round before would be
      // noticed.
      const std::string data = "mode " + std::to_string(mode) + "\n";
      atomic_write(target, data, opt);
      EXPECT_EQ(read_file_nofollow(target), data);
      EXPECT_EQ(mode_of(target), mode) << "umask " << umask_value;
    }
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});  // no temporary left

  AtomicWriteOptions synced;
  synced.fsync_dir = true;
  const std::string big(300000, 'x');
  atomic_write(target, big, synced);
  EXPECT_EQ(read_file_nofollow(target), big);
  // Writing nothing over 300000 bytes must leave an empty file, not the old data.
  atomic_write(target, "", synced);
  EXPECT_EQ(read_file_nofollow(target), "");
}

TEST_F(FilesTest, AtomicWriteReplacesALinkNotItsTarget) {
  const fs::path victim = dir_ / "victim";
  write_plain(victim, "keep");
  const fs::path link = dir_ / "out.txt";
  fs::create_symlink(victim, link);
  // Opening the link for writing would change the victim; replacing the name leaves it untouched.
  atomic_write(link, "new");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file_nofollow(link), "new");
  EXPECT_EQ(read_file_nofollow(victim), "keep");
}

TEST_F(FilesTest, AtomicWriteFailureLeavesNoTemporary) {
  // Missing directory: the open fails.
  const fs::path missing = dir_ / "nope" / "file";
  try {
    atomic_write(missing, "x");
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    // The text names the path that was asked for, not that of a temporary.
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + missing.string() + "'");
  }
  // The target is a non-empty directory: everything succeeds up to the
  // rename, which fails; the written temporary must be gone.
  const fs::path blocker = dir_ / "blocker";
  fs::create_directory(blocker);
  write_plain(blocker / "inside", "i");
  AtomicWriteOptions opt;
  opt.temp_prefix = "tmp-";
  opt.temp_suffix = ".part";
  EXPECT_THROW(atomic_write(blocker, "data", opt), std::system_error);
  // An exact listing also catches a leftover under the custom prefix and suffix.
  EXPECT_EQ(entries(), std::vector<std::string>{"blocker"});
  EXPECT_EQ(read_file_nofollow(blocker / "inside"), "i");
}

TEST_F(FilesTest, ReadNoFollowRegularFiles) {
  const fs::path p = dir_ / "a.bin";
  std::string data;
  // Steps of 7 wrap through all 256 byte values, NUL and line ends among them, so any handling of
  // the data as text would show.
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(i * 7));
  write_plain(p, data);
  EXPECT_EQ(read_file_nofollow(p), data);
  EXPECT_EQ(read_file_nofollow(p, data.size()), data);  // exactly the cap is fine
  try {
    // One byte below the length is refused, and the error carries the full 200000, not the cap.
    read_file_nofollow(p, data.size() - 1);
    FAIL() << "no error";
  } catch (const FileTooLargeError& e) {
    EXPECT_EQ(std::string(e.what()), "File too large (200000 bytes): " + p.string());
    EXPECT_EQ(e.size(), 200000u);
  }
  const fs::path empty = dir_ / "empty";
  write_plain(empty, "");
  // A cap of 0 still admits an empty file, since 0 bytes are not above it.
  EXPECT_EQ(read_file_nofollow(empty, 0), "");
}

TEST_F(FilesTest, ReadNoFollowRefusals) {
  const fs::path real = dir_ / "real.py";
  write_plain(real, "print()");
  const fs::path link = dir_ / "link.py";
  fs::create_symlink(real, link);
  const fs::path dangling = dir_ / "dangling.py";
  // The link's target does not exist, yet the link must be reported as a link and not as a missing
  // file.
  fs::create_symlink(dir_ / "gone", dangling);
  const fs::path fifo = dir_ / "pipe";
  // An ordinary open for reading waits on a FIFO until a writer comes, and none ever does here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path missing = dir_ / "missing.py";

  struct Case {
    fs::path path;
    std::string kind;
    std::string message;
  };
  const Case cases[] = {
      {link, "symlink", "Path is a symlink: " + link.string()},
      {dangling, "symlink", "Path is a symlink: " + dangling.string()},
      {dir_, "not-regular", "Not a regular file: " + dir_.string()},
      {fifo, "not-regular", "Not a regular file: " + fifo.string()},  // must not block
      {missing, "os", "[Errno 2] No such file or directory: '" + missing.string() + "'"},
  };
  for (const auto& c : cases) {
    // A SymlinkError handler ahead of the general one sees only links.
    std::string kind;
    std::string message;
    try {
      read_file_nofollow(c.path);
    } catch (const SymlinkError& e) {
      kind = "symlink";
      message = e.what();
      EXPECT_EQ(e.code().value(), ELOOP);
    } catch (const NotRegularFileError& e) {
      kind = "not-regular";
      message = e.what();
    } catch (const std::system_error& e) {
      kind = "os";
      message = e.what();
      EXPECT_EQ(e.code().value(), ENOENT);
    }
    // If nothing was thrown, the kind is still empty and fails to match here, so no separate
    // failure call is needed.
    EXPECT_EQ(kind, c.kind) << c.path;
    EXPECT_EQ(message, c.message);
  }
  // A general OS-error handler catches the symlink error too.
  EXPECT_THROW(read_file_nofollow(link), std::system_error);
}

TEST_F(FilesTest, AtomicCopyKeepsModeAndTimesAndReplacesLinks) {
  const fs::path source = dir_ / "source.db";
  std::string data(300000, 'x');
  data[12345] = 'y';
  write_plain(source, data);
  // chmod is not subject to the umask, so the source has exactly this mode on any machine.
  ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
  // The access time comes first and the modification time second. They differ, so a copy that
  // swapped them or used one for both would fail.
  const struct timespec times[2] = {{1000000000, 5}, {1100000000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

  // The target is a planted link: it is replaced, its target kept.
  const fs::path victim = dir_ / "victim";
  write_plain(victim, "keep");
  const fs::path target = dir_ / "copy.db";
  fs::create_symlink(victim, target);
  atomic_copy_file(source, target);
  struct stat st;  // before any read, which may move the access time
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  EXPECT_EQ(read_file_nofollow(target), data);
  EXPECT_EQ(read_file_nofollow(victim), "keep");

  // A source that is a link or not a regular file is refused; nothing is left.
  const fs::path link = dir_ / "link.db";
  fs::create_symlink(source, link);
  EXPECT_THROW(atomic_copy_file(link, dir_ / "x.db"), SymlinkError);
  EXPECT_THROW(atomic_copy_file(dir_, dir_ / "x.db"), NotRegularFileError);
  EXPECT_THROW(atomic_copy_file(dir_ / "missing", dir_ / "x.db"), OsError);
  // The same file as source and target: the copy is made whole and renamed over it.
  atomic_copy_file(source, source);
  EXPECT_EQ(read_file_nofollow(source), data);
  // No x.db and no temporary is listed, so the three refused copies left nothing behind.
  EXPECT_EQ(entries(), (std::vector<std::string>{"copy.db", "link.db", "source.db", "victim"}));
}

// The cap holds on the read itself. A /proc file is regular and reports a
// size of 0 while it yields far more, as a file that grows between the open
// and the read does.
TEST_F(FilesTest, TheCapBoundsTheReadNotOnlyTheSizeAtTheOpen) {
  const fs::path maps = "/proc/self/maps";
  // Makes sure that the file really yields more than the cap of 64 used below.
  ASSERT_GT(read_file_nofollow(maps).size(), 64u);
  try {
    read_file_nofollow(maps, 64);
    FAIL() << "a file above the cap was read";
  } catch (const FileTooLargeError& e) {
    EXPECT_GT(e.size(), 64u);
    // The amount differs from process to process, so the expected text is built from the size in
    // the error.
    EXPECT_EQ(std::string(e.what()), "File too large (" + std::to_string(e.size()) + " bytes): /proc/self/maps");
  }
  EXPECT_THROW(read_untrusted_text(maps, 64), FileTooLargeError);
}

// Every outcome of the read for planted files, as its callers tell them apart.
TEST_F(FilesTest, ReadUntrustedText) {
  write_plain(dir_ / "config.yaml", "a: 1\n");
  write_plain(dir_ / "big.yaml", std::string(2000, 'x'));
  fs::create_symlink("/dev/zero", dir_ / "zero.yaml");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.yaml").c_str(), 0600), 0);
  write_plain(dir_ / "file", "");

  EXPECT_EQ(read_untrusted_text(dir_ / "config.yaml"), "a: 1\n");
  EXPECT_EQ(read_untrusted_text(dir_ / "big.yaml", 2000), std::string(2000, 'x'));
  EXPECT_EQ(read_untrusted_text(dir_ / "missing.yaml"), std::nullopt);
  // A missing parent directory counts as absence too, not as an error.
  EXPECT_EQ(read_untrusted_text(dir_ / "no" / "such" / "dir.yaml"), std::nullopt);
  // 2000 bytes pass with a cap of 2000 and are refused with 1999.
  EXPECT_THROW(read_untrusted_text(dir_ / "big.yaml", 1999), FileTooLargeError);
  EXPECT_THROW(read_untrusted_text(dir_ / "zero.yaml"), SymlinkError);
  EXPECT_THROW(read_untrusted_text(dir_ / "fifo.yaml"), NotRegularFileError);  // must not block
  EXPECT_THROW(read_untrusted_text(dir_), NotRegularFileError);
  // Named directly, without a link, the device is refused for its type; reading it would never
  // reach an end.
  EXPECT_THROW(read_untrusted_text("/dev/zero"), NotRegularFileError);
  EXPECT_EQ(read_untrusted_text(dir_ / "file" / "below"), std::nullopt);  // a file where a directory would be
}

TEST_F(FilesTest, FdOwnsItsDescriptor) {
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  {
    Fd read_end(raw[0]);
    Fd write_end(raw[1]);
    // Five bytes fit in the pipe's buffer, so the write returns although nobody has read yet.
    EXPECT_EQ(write_all(write_end.get(), "hello"), 0);
    Fd moved = std::move(write_end);
    EXPECT_FALSE(write_end);
    EXPECT_EQ(write_end.close(), 0);  // an empty owner closes fine
    // This close must come before read_all, which sees the end of the pipe only once no writer is
    // left and would otherwise wait forever.
    EXPECT_EQ(moved.close(), 0);
    EXPECT_FALSE(moved);
    std::string out;
    EXPECT_EQ(read_all(read_end.get(), out), 0);
    EXPECT_EQ(out, "hello");
  }
  // Both ends are closed once the owners are gone.
  EXPECT_EQ(::fcntl(raw[0], F_GETFD), -1);
  // fcntl fails on a closed descriptor. Nothing may open a file between the end of the block and
  // these checks, or the numbers could be in use again.
  EXPECT_EQ(::fcntl(raw[1], F_GETFD), -1);

  // read_all stops one byte past its limit.
  ASSERT_EQ(::pipe(raw), 0);
  Fd r(raw[0]);
  {
    Fd w(raw[1]);
    ASSERT_EQ(write_all(w.get(), "0123456789"), 0);
  }
  std::string some;
  // With a limit of 3 it returns success and four bytes, so a caller can tell input of exactly the
  // limit from input that exceeds it.
  EXPECT_EQ(read_all(r.get(), some, 3), 0);
  EXPECT_EQ(some, "0123");
  // After release the caller owns the descriptor and must close it; the successful close shows
  // that it was still open.
  const int kept = r.release();
  EXPECT_FALSE(r);
  EXPECT_EQ(::close(kept), 0);
}

TEST(SymlinkError, TextAndKind) {
  const std::string msg = "Path is a symlink: /x/y \xC3\xA9";
  try {
    throw SymlinkError(msg);
  } catch (const std::system_error& e) {
    // The text must be the message alone, although a plain std::system_error usually adds the
    // error code's own description.
    EXPECT_EQ(std::string(e.what()), msg);
    EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
  }
  EXPECT_STREQ(SymlinkError("").what(), "");
}

TEST(OsError, OneTextForm) {
  EXPECT_STREQ(OsError(ENOENT, "/a/b").what(), "[Errno 2] No such file or directory: '/a/b'");
  // A path holding a single quote is put in double quotes instead. With no path at all, as in the
  // next case, the colon and quotes are left out.
  EXPECT_STREQ(OsError(EACCES, "it's").what(), "[Errno 13] Permission denied: \"it's\"");
  EXPECT_STREQ(OsError(EISDIR).what(), "[Errno 21] Is a directory");
  EXPECT_EQ(OsError(ENOENT, "/a").filename(), "/a");
  EXPECT_EQ(OsError(ENOENT).code(), std::errc::no_such_file_or_directory);
}

TEST_F(FilesTest, ReadIfExists) {
  EXPECT_EQ(read_file_if_exists(dir_ / "none"), std::nullopt);
  write_plain(dir_ / "f", "data");
  fs::create_symlink(dir_ / "f", dir_ / "l");
  EXPECT_EQ(read_file_if_exists(dir_ / "l"), "data");  // follows links
  try {
    read_file_if_exists(dir_);
    FAIL() << "no error";
  } catch (const OsError& e) {
    // A directory is there, so the answer is an error and not the empty result given for a missing
    // file.
    EXPECT_EQ(e.code().value(), EISDIR);
  }
}

TEST_F(FilesTest, MakeDirs) {
  ScopedUmask um(022);
  const fs::path deep = dir_ / "a" / "b" / "c";
  make_dirs(deep, 0700);
  EXPECT_TRUE(fs::is_directory(deep));
  // The directories made on the way get the requested mode as well, not only the last one.
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  make_dirs(deep);  // already there
  // The trailing separator gives the path an empty last part, which must not count as another
  // directory to make.
  make_dirs(dir_ / "a" / "b" / "c" / "");
  fs::create_directory_symlink(deep, dir_ / "to_c");
  make_dirs(dir_ / "to_c" / "d");  // through a link to a directory
  EXPECT_TRUE(fs::is_directory(deep / "d"));
  write_plain(dir_ / "file", "x");
  // Something that exists but is not a directory is an error, both as the last part and on the
  // way.
  EXPECT_THROW(make_dirs(dir_ / "file"), OsError);
  EXPECT_THROW(make_dirs(dir_ / "file" / "sub"), OsError);
}

}  // namespace
}  // namespace zn::kit
