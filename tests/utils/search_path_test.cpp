// The standard executable search, on a real tree of directories, files and
// links, with the working directory inside it for relative entries.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "utils/process.hpp"
#include "utils/temp_dir.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using zn::testing::ScopedCwd;
using zn::testing::ScopedEnv;
using zn::testing::TempDir;

void make_file(const fs::path& path, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, perms);
}

TEST(SearchPathTest, FirstUsableCandidateAsFormed) {
  TempDir dir;
  const fs::perms exec = fs::perms::owner_all;
  const fs::perms plain = fs::perms::owner_read | fs::perms::owner_write;
  make_file(dir / "bin/zelto-norvak", exec);
  make_file(dir / "other/zelto-norvak", exec);
  make_file(dir / "zelto-norvak", exec);
  make_file(dir / "noexec/zelto-norvak", plain);
  fs::create_directories(dir / "isdir/zelto-norvak");
  fs::create_directories(dir / "dangling");
  fs::create_symlink(dir / "missing", dir / "dangling/zelto-norvak");
  fs::create_directories(dir / "linked");
  fs::create_symlink(dir / "other/zelto-norvak", dir / "linked/zelto-norvak");
  const ScopedCwd cwd(dir.path());
  const std::string d = dir.path().string();

  struct Case {
    std::string path_value;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"", std::nullopt},  // empty: nothing, not even the working directory
      {":/nonexistent", "zelto-norvak"},
      {"bin:" + d + "/other", "bin/zelto-norvak"},
      {d + "/bin/", d + "/bin/zelto-norvak"},
      {d + "/isdir:" + d + "/noexec:" + d + "/dangling:" + d + "/other", d + "/other/zelto-norvak"},
      {d + "/linked", d + "/linked/zelto-norvak"},  // under the link's own path
      {d + "/isdir:" + d + "/noexec", std::nullopt},
      {"/nonexistent:", "zelto-norvak"},  // a trailing empty entry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path_value);
    EXPECT_EQ(find_on_search_path("zelto-norvak", c.path_value), c.found);
    const ScopedEnv env("PATH", c.path_value);
    EXPECT_EQ(find_on_search_path("zelto-norvak"), c.found);
  }
  // PATH unset: the system's default search path.
  const ScopedEnv unset("PATH", std::nullopt);
  EXPECT_EQ(find_on_search_path("sh"), std::optional<std::string>("/bin/sh"));
}

}  // namespace
}  // namespace zn
