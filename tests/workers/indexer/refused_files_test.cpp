// Files the indexer refuses (beyond the size cap, not a regular file, or
// reached through a link out of the repository): a stored file that turns
// refused loses its rows once, and no later pass reads or logs it again
// until it changes. A pass's discovery lists regular files only, so a file
// that became a FIFO is gone to it, as a deleted file is; the file event of
// the change reads it, and refuses it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "kit/log.hpp"
#include "storage/database/database.hpp"
#include "utils/git_fixture.hpp"
#include "utils/process.hpp"
#include "workers/indexer/pipeline_fixture.hpp"

namespace zn {
namespace {

using zn::testing::count_containing;
using zn::testing::IndexerFixture;
using zn::testing::ScopedEnv;
using zn::testing::stored_paths;
using zn::testing::TempDir;

const ::testing::Environment* const refused_files_isolation =
    ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

bool stored(IndexerFixture& fx, const std::string& relative) {
  auto paths = stored_paths(fx);
  return std::find(paths.begin(), paths.end(), relative) != paths.end();
}

// How the refusal is first met: by a delta pass of either variant, or by
// the file event of the change.
enum class Road { sequential, streaming, event };

const char* road_name(Road road) {
  switch (road) {
    case Road::sequential:
      return "sequential delta";
    case Road::streaming:
      return "streaming delta";
    case Road::event:
      return "file event";
  }
  return "";
}

TEST(RefusedFilesTest, AStoredFileThatTurnsRefusedIsDroppedOnceAndNotRetried) {
  struct Spoil {
    const char* name;
    std::function<void(IndexerFixture&)> apply;
    bool listed;  // still a file a pass lists (and reads, and refuses)
  } spoils[] = {
      {"grows past the size cap",
       [](IndexerFixture& fx) { fx.write("data.json", "\"" + std::string(MAX_INDEXED_FILE_BYTES, 'b') + "\""); }, true},
      {"becomes a FIFO",
       [](IndexerFixture& fx) {
         std::filesystem::remove(fx.path("data.json"));
         ASSERT_EQ(::mkfifo(fx.path("data.json").c_str(), 0644), 0);
       },
       false},
  };
  for (const auto& spoil : spoils) {
    for (Road road : {Road::sequential, Road::streaming, Road::event}) {
      SCOPED_TRACE(std::string(spoil.name) + " / " + road_name(road));
      // One changed file: sequential; two changed files above a threshold
      // of one: streaming.
      ScopedEnv threshold("NORVAK_DELTA_STREAMING_THRESHOLD", "1");
      IndexerFixture fx;
      Indexer& ix = fx.indexer();
      fx.write("data.json", "{\"key\": 1}\n");
      fx.write("a.py", "def a():\n    return 1\n");
      fx.write("b.py", "def b():\n    return 1\n");
      fx.run(ix.full_index());
      ASSERT_TRUE(stored(fx, "data.json"));

      spoil.apply(fx);
      if (road == Road::streaming) fx.write("b.py", "def b():\n    return 2\n");
      if (road == Road::event) {
        EXPECT_FALSE(fx.run(ix.index_file(fx.path("data.json"))));
      } else {
        IndexStats& first = fx.run(ix.delta_index());
        EXPECT_EQ(first.total_files, (road == Road::streaming ? 1 : 0) + (spoil.listed ? 1 : 0));
        EXPECT_EQ(first.errors, spoil.listed ? 1 : 0);
        EXPECT_EQ(first.files_deleted, 1);
      }
      // Its stale rows are gone at once.
      EXPECT_FALSE(stored(fx, "data.json"));
      const size_t lines = fx.error_lines().size();

      // Later passes leave it alone while it stays as it is.
      for (int pass = 0; pass < 2; ++pass) {
        IndexStats& again = fx.run(ix.delta_index());
        EXPECT_EQ(again.total_files, 0) << "pass " << pass;
        EXPECT_EQ(again.errors, 0) << "pass " << pass;
      }
      EXPECT_EQ(fx.error_lines().size(), lines);
      EXPECT_FALSE(stored(fx, "data.json"));

      // Once it changes, it is indexed again.
      std::filesystem::remove(fx.path("data.json"));
      fx.write("data.json", "{\"key\": 2}\n");
      IndexStats& repaired = fx.run(ix.delta_index());
      EXPECT_EQ(repaired.files_added, 1);
      EXPECT_TRUE(stored(fx, "data.json"));
    }
  }
}

// A tracked file whose directory is replaced by a link out of the working
// tree: git still lists it, and the boundary refuses it.
TEST(RefusedFilesTest, AFileBeyondTheBoundaryIsLoggedOnceAndComesBackWhenInsideAgain) {
  for (Road road : {Road::sequential, Road::streaming}) {
    SCOPED_TRACE(road_name(road));
    ScopedEnv threshold("NORVAK_DELTA_STREAMING_THRESHOLD", "1");
    IndexerFixture fx;
    Indexer& ix = fx.indexer();
    fx.write("lib/x.py", "def x():\n    return 1\n");
    fx.write("a.py", "def a():\n    return 1\n");
    zn::testing::git_in(fx.root(), {"init", "-q"});
    zn::testing::git_in(fx.root(), {"add", "-A"});
    zn::testing::git_in(fx.root(), {"commit", "-q", "-m", "start"});
    fx.run(ix.full_index());
    ASSERT_TRUE(stored(fx, "lib/x.py"));

    TempDir outside;
    std::ofstream(outside.path() / "x.py") << "def x():\n    return 2\n";
    std::filesystem::remove_all(fx.path("lib"));
    std::filesystem::create_directory_symlink(outside.path(), fx.path("lib"));
    if (road == Road::streaming) fx.write("a.py", "def a():\n    return 2\n");

    fx.run(ix.delta_index());
    EXPECT_FALSE(stored(fx, "lib/x.py"));
    EXPECT_EQ(count_containing(fx.error_lines(), "path_traversal"), 1);
    for (int pass = 0; pass < 2; ++pass) {
      IndexStats& again = fx.run(ix.delta_index());
      EXPECT_EQ(again.total_files, 0) << "pass " << pass;
    }
    EXPECT_EQ(count_containing(fx.error_lines(), "path_traversal"), 1);

    // The link becomes a real directory again, holding the very same file
    // (a rename keeps its time and size): the refusal no longer stands.
    std::filesystem::remove(fx.path("lib"));
    std::filesystem::create_directory(fx.path("lib"));
    std::filesystem::rename(outside.path() / "x.py", fx.path("lib/x.py"));
    IndexStats& back = fx.run(ix.delta_index());
    EXPECT_EQ(back.files_added, 1);
    EXPECT_TRUE(stored(fx, "lib/x.py"));
  }
}

}  // namespace
}  // namespace zn
