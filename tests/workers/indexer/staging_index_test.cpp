// The staging database of a rebuild against what can be planted at its
// names: a second name of the user's file, a FIFO. The rebuild opens,
// truncates and removes its files beneath the repository root and only as
// its own: the user's file stays as it was, the rebuild says which file
// stopped it, and the names a killed rebuild left are cleared.
#include "workers/indexer/staging_index.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kit/files.hpp"
#include "storage/database/database.hpp"
#include "utils/temp_dir.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using zn::testing::TempDir;

TEST(StagingIndexFiles, NoFileOfAnotherNameIsWrittenByARebuild) {
  TempDir dir;
  const fs::path folder = dir / "repo" / "memory" / "codebase-index";
  fs::create_directories(folder);
  const fs::path live = folder / "index.db";
  const std::vector<fs::path> files = StagingIndex::files_for(live);
  const fs::path users = dir / "data.txt";
  struct Form {
    const char* what;
    size_t file;  // which staging file
    std::function<void(const fs::path&)> plant;
    const char* refusal;  // the rebuild's refusal; empty: it goes on without the planted name
  };
  auto second_name = [&](const fs::path& at) { fs::create_hard_link(users, at); };
  auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); };
  const std::vector<Form> forms = {
      {"a second name at the staging database", 0, second_name, "has 2 names"},
      {"a FIFO at the staging database", 0, fifo, "is a FIFO"},
      {"a second name at the staging log", 1, second_name, ""},
      {"a second name at the staging shared memory", 2, second_name, ""},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    for (const fs::path& file : files) fs::remove(file);
    std::ofstream(users, std::ios::trunc) << std::string(40000, 'u');
    form.plant(files[form.file]);
    if (*form.refusal == '\0') {
      {
        StagingIndex staging(live);
        staging.db()->execute("INSERT INTO memories (key, value) VALUES ('k', 'v')");
      }
      for (const fs::path& file : files) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    } else {
      try {
        StagingIndex staging(live);
        ADD_FAILURE() << "a rebuild began";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("The index file " + files[form.file].string() + " cannot be used: it " +
                                             form.refusal),
                  std::string::npos)
            << e.what();
      }
      // The start of the next worker clears the names a rebuild left.
      EXPECT_TRUE(StagingIndex::remove_leftovers(live));
      for (const fs::path& file : files) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    }
    EXPECT_EQ(kit::read_file_if_exists(users), std::string(40000, 'u'));
  }
}

}  // namespace
}  // namespace zn
