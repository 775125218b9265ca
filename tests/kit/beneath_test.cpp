// Confined file operations on real trees with planted links.
#include "kit/beneath.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "utils/temp_dir.hpp"

namespace fs = std::filesystem;

namespace zn::kit {
namespace {

using zn::testing::TempDir;

// The unnamed stream is destroyed at the end of its statement, so the data is flushed and closed
// before the caller looks at the file. Existing directories are accepted and an existing file is
// truncated.
void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A file that can't be opened gives an empty string, the same as an empty file, so the callers
// compare with contents that aren't empty.
std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a link would report its own bits and not its target's. The mask drops the file
// type: 0100644 becomes 0644.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sorted because directory iteration has no defined order. Dot files are listed too, so a leftover
// temporary shows up whatever its name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Beneath, WriteCreatesDirectoriesAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path base = dir.path() / "project";  // the base itself is created too
  atomic_write_beneath(base, "a/b/file.json", "one\n");
  EXPECT_EQ(get(base / "a/b/file.json"), "one\n");
  EXPECT_EQ(mode_of(base / "a/b/file.json"), 0644);
  EXPECT_EQ(names_in(base / "a/b"), std::vector<std::string>{"file.json"});
  EXPECT_EQ(entry_kind_beneath(base, "a/b/file.json"), EntryKind::kRegular);
  EXPECT_EQ(entry_kind_beneath(base, "a/b"), EntryKind::kDirectory);
  EXPECT_EQ(read_file_beneath(base, "a/b/file.json"), "one\n");

  // Replacing keeps the old permission bits only when asked to.
  ::chmod((base / "a/b/file.json").c_str(), 0600);
  BeneathWriteOptions keep;
  keep.keep_existing_mode = true;
  atomic_write_beneath(base, "a/b/file.json", "two\n", keep);
  EXPECT_EQ(mode_of(base / "a/b/file.json"), 0600);
  // Default options again: the 0600 now on the file doesn't carry over, and the mode returns to
  // 0644.
  atomic_write_beneath(base, "a/b/file.json", "three\n");
  EXPECT_EQ(mode_of(base / "a/b/file.json"), 0644);
  EXPECT_EQ(get(base / "a/b/file.json"), "three\n");

  // The temporary's prefix starts with the name of a file already there, while the target is
  // other.json. The exact listing below proves that the temporary is gone and its namesake was
  // kept.
  BeneathWriteOptions named;
  named.atomic.temp_prefix = "file.json.";
  named.atomic.mode = 0600;
  atomic_write_beneath(base, "a/b/other.json", "x", named);
  EXPECT_EQ(mode_of(base / "a/b/other.json"), 0600);
  EXPECT_EQ(names_in(base / "a/b"), (std::vector<std::string>{"file.json", "other.json"}));
}

// A link at any component below the base is refused by every operation, and
// whatever it points at is left as it was.
TEST(Beneath, LinksBelowTheBaseAreNeverFollowed) {
  struct Case {
    const char* link;  // where the link stands, relative to the base
    bool to_dir;       // points at a directory (else at a file)
  };
  // With "a" linked, a/b/file.json would land on outside/b/file.json; with "a/b" linked, on
  // outside/file.json. That is why both files are planted and checked.
  const Case cases[] = {{"a", true}, {"a/b", true}, {"a/b/file.json", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    TempDir dir;
    const fs::path base = dir.path() / "project";
    const fs::path outside = dir.path() / "outside";
    put(outside / "b/file.json", "secret\n");
    put(outside / "file.json", "secret\n");
    fs::create_directories(base / "a/b");
    // Clears the place for the link. In the third case nothing stands there yet, and remove_all
    // accepts that.
    fs::remove_all(base / c.link);
    if (c.to_dir)
      fs::create_directory_symlink(outside, base / c.link);
    else
      fs::create_symlink(outside / "file.json", base / c.link);

    EXPECT_THROW(atomic_write_beneath(base, "a/b/file.json", "planted?\n"), SymlinkError);
    EXPECT_THROW(read_file_beneath(base, "a/b/file.json"), SymlinkError);
    // A link as the last component can be classified and unlinked, since neither needs its target.
    // A link in a parent directory makes both calls throw, while remove_empty_dir_beneath answers
    // false.
    if (std::string(c.link) == "a/b/file.json") {
      EXPECT_EQ(entry_kind_beneath(base, "a/b/file.json"), EntryKind::kSymlink);
      remove_file_beneath(base, "a/b/file.json");  // removes the link itself
      // symlink_status looks at the name itself, so this checks that the link is gone, not its
      // target.
      EXPECT_FALSE(fs::exists(fs::symlink_status(base / "a/b/file.json")));
    } else {
      EXPECT_THROW(entry_kind_beneath(base, "a/b/file.json"), SymlinkError);
      EXPECT_THROW(remove_file_beneath(base, "a/b/file.json"), SymlinkError);
      EXPECT_FALSE(remove_empty_dir_beneath(base, "a/b/c"));
    }
    EXPECT_EQ(get(outside / "b/file.json"), "secret\n");
    EXPECT_EQ(get(outside / "file.json"), "secret\n");
    // Exact listings also catch a temporary file created through the link before the write was
    // refused.
    EXPECT_EQ(names_in(outside), (std::vector<std::string>{"b", "file.json"}));
    EXPECT_EQ(names_in(outside / "b"), std::vector<std::string>{"file.json"});
  }
}

TEST(Beneath, OpenGivesDescriptorsWithoutFollowingLinks) {
  TempDir base, outside;
  put(outside.path() / "secret", "s");
  {
    // O_CREAT makes the missing parents a/b as well as the file. The inner scope closes the
    // descriptor before the contents are read back.
    Fd fd = open_beneath(base.path(), "a/b/log.md", O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_EQ(write_all(fd.get(), "one\n"), 0);
  }
  EXPECT_EQ(get(base.path() / "a" / "b" / "log.md"), "one\n");
  // The last argument asks for missing directories to be created; with false, the absent x/z is an
  // error. Creating doesn't excuse a link, as the linkdir call below shows.
  Fd dir = open_dir_beneath(base.path(), "x/y", true);
  EXPECT_TRUE(fs::is_directory(base.path() / "x" / "y"));
  EXPECT_THROW(open_dir_beneath(base.path(), "x/z", false), OsError);
  EXPECT_THROW(open_beneath(base.path(), "a/missing", O_RDONLY), OsError);

  fs::create_symlink(outside.path() / "secret", base.path() / "a" / "leaf");
  fs::create_symlink(outside.path(), base.path() / "linkdir");
  EXPECT_THROW(open_beneath(base.path(), "a/leaf", O_WRONLY | O_APPEND), SymlinkError);
  EXPECT_THROW(open_beneath(base.path(), "linkdir/new", O_WRONLY | O_CREAT), SymlinkError);
  EXPECT_THROW(open_dir_beneath(base.path(), "linkdir", true), SymlinkError);
  EXPECT_EQ(get(outside.path() / "secret"), "s");
  EXPECT_FALSE(fs::exists(outside.path() / "new"));
}

TEST(Beneath, TheBaseItselfMayBeALink) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  // Only components of the relative path are held to the no-link rule; the base is resolved
  // normally, so the file appears under real.
  atomic_write_beneath(dir.path() / "alias", "x/f", "ok");
  EXPECT_EQ(get(dir.path() / "real/x/f"), "ok");
}

TEST(Beneath, MissingAndNonRegularTargets) {
  TempDir dir;
  const fs::path base = dir.path();
  put(base / "plain", "p");
  fs::create_directories(base / "adir");
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(entry_kind_beneath(base, "nope/f"), EntryKind::kMissing);
  EXPECT_EQ(entry_kind_beneath(base, "plain/f"), EntryKind::kMissing);  // a file in the way
  EXPECT_EQ(entry_kind_beneath(dir.path() / "no-base", "f"), EntryKind::kMissing);
  EXPECT_EQ(entry_kind_beneath(base, "fifo"), EntryKind::kOther);
  // Caught by hand because the error code matters too: a missing parent must be reported as
  // ENOENT.
  try {
    read_file_beneath(base, "nope/f");
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_THROW(read_file_beneath(base, "adir"), NotRegularFileError);
  EXPECT_THROW(read_file_beneath(base, "fifo"), NotRegularFileError);  // refused without waiting for a writer
  EXPECT_THROW(atomic_write_beneath(base, "adir", "x"), NotRegularFileError);
  EXPECT_THROW(atomic_write_beneath(base, "plain/f", "x"), OsError);
  // The limit is in bytes and inclusive: "plain" holds one byte, so 0 refuses it and 1 lets it
  // through.
  EXPECT_THROW(read_file_beneath(base, "plain", 0), FileTooLargeError);
  EXPECT_EQ(read_file_beneath(base, "plain", 1), "p");

  // False covers both a target that is no directory and a directory that still has entries; adir
  // goes only once inner is removed.
  EXPECT_FALSE(remove_empty_dir_beneath(base, "plain"));
  put(base / "adir/inner", "i");
  EXPECT_FALSE(remove_empty_dir_beneath(base, "adir"));
  fs::remove(base / "adir/inner");
  EXPECT_TRUE(remove_empty_dir_beneath(base, "adir"));
  EXPECT_FALSE(fs::exists(base / "adir"));
}

TEST(Beneath, RelativePathsMustStayBelowTheBase) {
  TempDir dir;
  // "a/.." names the base itself and is refused too. The directory is empty, yet the error
  // concerns the argument, not the missing "a".
  for (const char* rel : {"", "/etc/passwd", "../x", "a/../../x", "a/.."}) {
    SCOPED_TRACE(rel);
    EXPECT_THROW(atomic_write_beneath(dir.path(), rel, "x"), std::invalid_argument);
    EXPECT_THROW(read_file_beneath(dir.path(), rel), std::invalid_argument);
  }
}

TEST(Beneath, TextReadChecksUtf8AndTranslatesLineEnds) {
  TempDir dir;
  // Covers a byte order mark, which both modes keep, plus a CRLF pair and a lone CR, each of which
  // becomes one LF when translating. A hex escape swallows any hex digits after it, so the text
  // must not begin with one.
  put(dir.path() / "crlf", "\xEF\xBB\xBFone\r\ntwo\rthree\n");
  EXPECT_EQ(read_text_beneath(dir.path(), "crlf", std::nullopt, true), "\xEF\xBB\xBFone\ntwo\nthree\n");
  EXPECT_EQ(read_text_beneath(dir.path(), "crlf", std::nullopt, false), "\xEF\xBB\xBFone\r\ntwo\rthree\n");
  // In UTF-8, E9 opens a three-byte sequence, and the newline after it can't continue one.
  put(dir.path() / "latin1", "caf\xE9\n");
  EXPECT_THROW(read_text_beneath(dir.path(), "latin1", std::nullopt, true), NotUtf8Error);
}

TEST(Beneath, FailedWriteLeavesTargetAndNoTemporary) {
  TempDir dir;
  put(dir.path() / "d/f", "old\n");
  {
    // A file-size limit makes the write itself fail, for root as well.
    struct rlimit saved;
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // SIGXFSZ kills the process by default; when it is ignored, the oversized write returns an
    // error instead.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved;
    // Only the soft limit drops, so it can be raised again without privileges. The text is 28
    // bytes, well over 4. The limit covers the whole process, hence EXPECT_THROW, which lets the
    // restoring calls run even when the check fails.
    limit.rlim_cur = 4;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    EXPECT_THROW(atomic_write_beneath(dir.path(), "d/f", "much longer than four bytes\n"), OsError);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
  }
  EXPECT_EQ(get(dir.path() / "d/f"), "old\n");
  EXPECT_EQ(names_in(dir.path() / "d"), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace zn::kit
