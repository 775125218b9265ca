// Writes into a repository's index folder on real trees: each way of putting
// a link (or a file) in the folder's place, met by each kind of write, is
// refused without touching the link's target; the refusal stays until a
// start clears it; a link at a file's own name is refused for that file
// only; paths in no index folder are written as they stand.
#include "kit/indexfolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "utils/temp_dir.hpp"

namespace fs = std::filesystem;

namespace zn::kit {
namespace {

using zn::testing::TempDir;

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string rel = entry.path().lexically_relative(dir).string();
    out[rel] = entry.is_regular_file() ? read_file_if_exists(entry.path()).value_or("") : "<other>";
  }
  return out;
}

TEST(IndexFolder, TheRootOfAFileInAnIndexFolder) {
  EXPECT_EQ(index_folder_root("/r/memory/codebase-index/REPORT.md"), fs::path("/r"));
  EXPECT_EQ(index_folder_root("/r/s/memory/codebase-index/index.db"), fs::path("/r/s"));
  EXPECT_EQ(index_folder_root("memory/codebase-index/x"), fs::path(""));
  EXPECT_FALSE(index_folder_root("/r/memory/codebase-index"));
  EXPECT_FALSE(index_folder_root("/r/memory/codebase-index/sub/x"));
  EXPECT_FALSE(index_folder_root("/r/memory/other/x"));
  EXPECT_FALSE(index_folder_root("/r/codebase-index/x"));
  EXPECT_FALSE(index_folder_root("/tmp/errors.jsonl"));
}

TEST(IndexFolder, AFolderSwappedForALinkIsRefusedByEveryWriteAndKeptRefused) {
  struct Form {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> swap;
    const char* said;
  };
  const std::vector<Form> forms = {
      {"memory is a link",
       [](const fs::path& root, const fs::path& outside) {
         fs::rename(root / "memory", root.parent_path() / "moved");
         fs::create_directory_symlink(outside, root / "memory");
       },
       "memory is a symbolic link"},
      {"the index folder is a link",
       [](const fs::path& root, const fs::path& outside) {
         fs::rename(root / "memory" / "codebase-index", root.parent_path() / "moved");
         fs::create_directory_symlink(outside / "codebase-index", root / "memory" / "codebase-index");
       },
       "codebase-index is a symbolic link"},
      {"memory is a file",
       [](const fs::path& root, const fs::path&) {
         fs::rename(root / "memory", root.parent_path() / "moved");
         std::ofstream(root / "memory") << "x";
       },
       "memory is not a folder"},
  };
  struct Write {
    const char* name;
    std::function<void(const fs::path& file)> act;
  };
  const std::vector<Write> writes = {
      {"write", [](const fs::path& file) { write_index_file(file, "new\n"); }},
      {"append",
       [](const fs::path& file) {
         Fd fd = open_index_file(file, O_WRONLY | O_APPEND | O_CREAT);
         ASSERT_EQ(write_all(fd.get(), "more\n"), 0);
       }},
      {"check before an open by path", [](const fs::path& file) { check_index_folder(*index_folder_root(file)); }},
  };
  for (const Form& form : forms) {
    for (const Write& write : writes) {
      SCOPED_TRACE(std::string(form.name) + " / " + write.name);
      TempDir dir;
      const fs::path root = dir / "repo";
      const fs::path outside = dir / "outside";
      fs::create_directories(root / "memory" / "codebase-index");
      fs::create_directories(outside / "codebase-index");
      std::ofstream(outside / "codebase-index" / "REPORT.md") << "the user's own\n";
      const auto before = snapshot(outside);
      const fs::path file = root / "memory" / "codebase-index" / "REPORT.md";
      write_index_file(file, "first\n");
      form.swap(root, outside);

      try {
        write.act(file);
        ADD_FAILURE() << "not refused";
      } catch (const IndexFolderError& e) {
        EXPECT_NE(std::string(e.what()).find(form.said), std::string::npos) << e.what();
      }
      EXPECT_EQ(snapshot(outside), before);
      // Kept: the other kinds of access are refused at once too, and so
      // is the folder once it is put back, until the refusal is cleared.
      ASSERT_TRUE(index_folder_refused(root));
      EXPECT_FALSE(remove_index_file(file));
      EXPECT_EQ(index_file_kind(file), EntryKind::kMissing);
      fs::remove_all(root / "memory");  // a link or a file there goes itself, never its target
      fs::create_directories(root / "memory");
      fs::rename(dir / "moved", fs::is_directory(dir / "moved" / "codebase-index")
                                    ? root / "memory"
                                    : root / "memory" / "codebase-index");
      EXPECT_THROW(write_index_file(file, "again\n"), IndexFolderError);
      clear_index_folder_refusal(root);
      write_index_file(file, "again\n");
      EXPECT_EQ(read_file_if_exists(file), "again\n");
      EXPECT_EQ(snapshot(outside), before);
    }
  }
}

TEST(IndexFolder, ALinkAtAFilesOwnNameIsRefusedForThatFileOnly) {
  TempDir dir;
  const fs::path root = dir / "repo";
  fs::create_directories(root / "memory" / "codebase-index");
  std::ofstream(dir / "target") << "the user's own\n";
  const fs::path file = root / "memory" / "codebase-index" / "REPORT.md";
  fs::create_symlink(dir / "target", file);
  EXPECT_THROW(write_index_file(file, "new\n"), SymlinkError);
  EXPECT_THROW(open_index_file(file, O_WRONLY | O_APPEND), SymlinkError);
  EXPECT_EQ(read_file_if_exists(dir / "target"), "the user's own\n");
  EXPECT_FALSE(index_folder_refused(root));
  // Removing it removes the link, not its target; then the file is written.
  EXPECT_TRUE(remove_index_file(file));
  EXPECT_TRUE(fs::exists(dir / "target"));
  write_index_file(file, "new\n");
  EXPECT_EQ(read_file_if_exists(file), "new\n");
}

TEST(IndexFolder, APathInNoIndexFolderIsWrittenAsItStands) {
  TempDir dir;
  const fs::path file = dir / "a" / "b" / "errors.jsonl";
  write_index_file(file, "one\n");
  EXPECT_EQ(read_file_if_exists(file), "one\n");
  {
    Fd fd = open_index_file(file, O_WRONLY | O_APPEND);
    ASSERT_EQ(write_all(fd.get(), "two\n"), 0);
  }
  EXPECT_EQ(read_file_if_exists(file), "one\ntwo\n");
  EXPECT_EQ(index_file_kind(file), EntryKind::kRegular);
  EXPECT_TRUE(remove_index_file(file));
  EXPECT_FALSE(remove_index_file(file));
}

// `ln ~/data.txt memory/codebase-index/<file>`: every file the index writes
// there, against a second name of the user's file. Those written whole go
// through a new file renamed over the name, which leaves the user's file as
// it was; those written in place (the error log's appends, a rebuild's
// staging file) are never opened for writing, and say why. So is anything
// but a regular file (a FIFO is not waited on).
TEST(IndexFolder, NoWriteReachesTheFileOfASecondName) {
  TempDir dir;
  const fs::path root = dir / "repo";
  const fs::path folder = root / "memory" / "codebase-index";
  fs::create_directories(folder);
  const fs::path users = dir / "data.txt";
  struct Form {
    const char* name;
    bool in_place;
  };
  const Form forms[] = {
      {"REPORT.md", false},       {"graph.json", false},
      {"config.yaml", false},     {"service.json", false},
      {".gitignore", false},      {"index.db.pass-incomplete", false},
      {"errors.jsonl", true},     {"index.db.reindex-staging", true},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    std::ofstream(users, std::ios::trunc) << std::string(40000, 'u');
    const fs::path file = folder / form.name;
    fs::remove(file);
    fs::create_hard_link(users, file);
    if (!form.in_place) {
      write_index_file(file, "new\n");
      EXPECT_EQ(read_file_if_exists(file), "new\n");
    } else {
      try {
        Fd fd = open_index_file(file, O_WRONLY | O_APPEND | O_CREAT);
        ASSERT_EQ(write_all(fd.get(), "appended\n"), 0);
        ADD_FAILURE() << "opened for writing";
      } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("The index file " + file.string() + " cannot be used: it has 2 names"),
                  std::string::npos)
            << e.what();
      }
      // The owner's status shows it until the name is mended.
      const std::vector<std::string> refused = index_file_refusals(root);
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_NE(refused.front().find(file.string()), std::string::npos);
      fs::remove(file);
      EXPECT_TRUE(index_file_refusals(root).empty());
    }
    EXPECT_EQ(read_file_if_exists(users), std::string(40000, 'u'));
  }

  const fs::path log = folder / "errors.jsonl";
  fs::remove(log);
  ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
  try {
    open_index_file(log, O_WRONLY | O_APPEND | O_CREAT);
    ADD_FAILURE() << "opened for writing";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("The index file " + log.string() + " cannot be used: it is a FIFO"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace zn::kit
