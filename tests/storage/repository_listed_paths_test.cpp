// Paths are stored as they are listed: a file name holding a backslash is a
// file of its own, never folded into the "/" path of another, so an index
// pass finds it where it left it.
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/async.hpp"
#include "storage/repository_fixture.hpp"
#include "utils/git_fixture.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn {
namespace {

using testing_support::hash_of;
using testing_support::RepositoryTest;

const ::testing::Environment* const git_isolation = ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

class ListedPathTest : public RepositoryTest {};

TEST_F(ListedPathTest, EachListedPathIsItsOwnRow) {
  // Listed names on a POSIX host: a backslash is an ordinary character.
  const std::vector<std::string> listed = {"a\\b.py", "a/b.py", "dir/x\\y.py", "c\\\\d.py", "plain.py"};
  std::map<std::string, int64_t> ids;
  for (const auto& path : listed) ids[path] = add_file(path);

  std::vector<std::string> stored;
  for (const File& f : repo->get_all_files()) stored.push_back(f.path());
  std::sort(stored.begin(), stored.end());
  std::vector<std::string> want = listed;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stored, want);

  for (const auto& path : listed) {
    auto f = repo->get_file_by_path(path);
    ASSERT_TRUE(f) << path;
    EXPECT_EQ(f->id(), ids[path]) << path;
  }
  auto batch = repo->get_files_by_paths(listed);
  ASSERT_EQ(batch.size(), listed.size());
  for (const auto& path : listed) EXPECT_EQ(batch.at(path).id(), ids[path]) << path;

  // The indexer's look-up takes the listed text alone: a name not stored yet
  // is not found under another file's path.
  repo->delete_file(ids["c\\\\d.py"]);
  EXPECT_FALSE(repo->get_file_by_listed_path("c\\\\d.py"));
  EXPECT_FALSE(repo->get_file_by_listed_path("./plain.py"));
  EXPECT_EQ(repo->get_file_by_listed_path("a\\b.py")->id(), ids["a\\b.py"]);
  ids.erase("c\\\\d.py");
  add_file("c/d.py");
  EXPECT_FALSE(repo->get_file_by_listed_path("c\\\\d.py"));
  EXPECT_TRUE(repo->get_file_by_path("c\\\\d.py"));  // an agent's spelling of c/d.py

  // An agent's spelling of a stored "/" path still finds it.
  EXPECT_EQ(repo->get_file_by_path("./a//b.py")->id(), ids["a/b.py"]);
  EXPECT_EQ(repo->get_files_by_paths({"./plain.py"}).at("plain.py").id(), ids["plain.py"]);

  // Deleting by a listed path deletes that file only.
  repo->delete_file_by_path("a\\b.py");
  EXPECT_FALSE(repo->get_file_by_path("a\\b.py") && repo->get_file_by_path("a\\b.py")->id() == ids["a\\b.py"]);
  EXPECT_EQ(repo->get_file_by_path("a/b.py")->id(), ids["a/b.py"]);
  EXPECT_EQ(repo->get_file_count(), static_cast<int64_t>(listed.size()) - 1);
}

TEST(ListedPathIndexing, ADeltaPassLeavesABackslashNameAlone) {
  zn::testing::GitRepo git;
  git.write("a\\b.py", "def in_backslash_name():\n    return 1\n");
  git.write("a/b.py", "def in_directory():\n    return 2\n");
  git.commit("start");
  auto repo = create_repository(git.root() / "memory" / "codebase-index" / "index.db");
  Indexer indexer(*repo, git.root());
  rt::Loop loop;

  IndexStats& full = loop.run_until_complete(indexer.full_index());
  EXPECT_EQ(full.files_processed, 2);
  auto stored = [&] {
    std::vector<std::string> out;
    for (const auto& row : repo->db().fetchall("SELECT path FROM files ORDER BY path")) out.push_back(as_text(row[0]));
    return out;
  };
  EXPECT_EQ(stored(), (std::vector<std::string>{"a/b.py", "a\\b.py"}));
  auto defined = repo->find_definition("in_backslash_name");
  ASSERT_EQ(defined.size(), 1u);
  EXPECT_EQ(repo->get_file_path_for_symbol(defined[0].first), "a\\b.py");

  // Nothing changed on disk: two delta passes in a row add, update and
  // delete nothing.
  for (int pass = 0; pass < 2; ++pass) {
    IndexStats& delta = loop.run_until_complete(indexer.delta_index());
    EXPECT_EQ(delta.files_added, 0) << pass;
    EXPECT_EQ(delta.files_updated, 0) << pass;
    EXPECT_EQ(delta.files_deleted, 0) << pass;
    EXPECT_EQ(stored(), (std::vector<std::string>{"a/b.py", "a\\b.py"})) << pass;
  }
  repo->close();
}

}  // namespace
}  // namespace zn
