// A use outside every symbol (an import at the top or below a function, a
// module-level call) belongs to the file's own symbol, never to the symbol
// that happens to come first or next; every way of indexing agrees.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/git_fixture.hpp"
#include "workers/indexer/fixture.hpp"
#include "workers/indexer/test_access.hpp"

namespace zn {
namespace {

using zn::testing::IndexerFixture;
using zn::testing::ScopedEnv;
using Names = std::vector<std::string>;

const ::testing::Environment* const module_uses_isolation =
    ::testing::AddGlobalTestEnvironment(new zn::testing::GitIsolation);

void write_uses_project(IndexerFixture& fx) {
  fx.write("pkg/__init__.py", "");
  fx.write("pkg/util.py", "def dumps(x):\n    return x\n\n\ndef helper():\n    return 1\n");
  fx.write("pkg/base.py",
           "import os\nfrom pkg.util import helper\n\n\nclass Deferred:\n    def __repr__(self):\n"
           "        return '<Deferred>'\n\n\ndef first():\n    return helper()\n\n\nfrom pkg.util import dumps\n"
           "DEFERRED = Deferred()\nprint(dumps(DEFERRED))\n");
  fx.write("js/app.js", "function start() {\n  return 1;\n}\nstart();\n");
  // A file of symbols alone has no symbol of its own.
  fx.write("pkg/plain.py", "def plain():\n    return helper()\n");
}

std::vector<std::filesystem::path> uses_project_paths(IndexerFixture& fx) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fx.root())) {
    if (entry.is_regular_file()) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(ModuleLevelUses, BelongToTheFileItself) {
  enum class Mode { streamed, sequential_reversed, delta, file_by_file };
  struct Case {
    const char* name;
    Mode mode;
  } cases[] = {
      {"streamed", Mode::streamed},
      {"sequential, reversed", Mode::sequential_reversed},
      {"delta", Mode::delta},
      {"each file on its own, reversed", Mode::file_by_file},
  };
  const Names expected = {
      "call:js/app.js->js.app.start:local",
      "call:pkg.base.first->pkg.util.helper:import",
      "call:pkg/base.py->pkg.base.Deferred:local",
      "call:pkg/base.py->pkg.util.dumps:import",
      "import:pkg/base.py->pkg.util.dumps:import",
      "import:pkg/base.py->pkg.util.helper:import",
      "call:pkg.plain.plain->pkg.util.helper:unique",
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv threshold("NORVAK_DELTA_STREAMING_THRESHOLD", "1");
    IndexerFixture fx;
    write_uses_project(fx);
    std::vector<std::filesystem::path> paths = uses_project_paths(fx);
    switch (c.mode) {
      case Mode::streamed:
        fx.run(fx.indexer().full_index(paths, true));
        break;
      case Mode::sequential_reversed:
        std::reverse(paths.begin(), paths.end());
        fx.run(fx.indexer().full_index(paths, false));
        break;
      case Mode::delta:
        fx.run(fx.indexer().delta_index());
        break;
      case Mode::file_by_file:
        std::reverse(paths.begin(), paths.end());
        for (const auto& path : paths) {
          EXPECT_TRUE(fx.index(std::filesystem::relative(path, fx.root()).string())) << path;
        }
        break;
    }
    Names sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(fx.edges(), sorted);
    // The file's own symbol is a row of kind "file" at line 1; a file whose
    // uses all lie in its symbols has none.
    EXPECT_EQ(fx.db()._count("SELECT COUNT(*) FROM symbols WHERE kind = 'file'"), 3);  // base.py, app.js, __init__.py
    EXPECT_EQ(fx.db()._count("SELECT COUNT(*) FROM symbols WHERE fqn = 'pkg/plain.py'"), 0);
    const auto refs = fx.repository().get_references("pkg.util.dumps");
    ASSERT_EQ(refs.references.size(), 2u);
    for (const auto& ref : refs.references) {
      EXPECT_EQ(ref.file_path, "pkg/base.py");
      EXPECT_EQ((*ref.caller_symbol)["kind"], "file");
    }
  }
}

}  // namespace
}  // namespace zn
