// `file imports` gives each import the line the file writes it on, and the
// modules a file imports as such (`from django.db import models`, a package
// importing itself by its whole name), which no symbol stands for, over an
// index the real indexer built from tests/data/file_imports.
#include <gtest/gtest.h>

#include <string>

#include "storage/analyses/fixture.hpp"
#include "toolbench/toolbench.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::IndexedProject;

TEST(FileImports, EachImportHasItsLineAndModulesAreListed) {
  IndexedProject project(std::filesystem::path(ZN_TESTDATA_DIR) / "file_imports");
  ToolContext context{project.repo(), project.root()};
  const Json answer =
      dispatch_tool(context, "file", {{"action", "imports"}, {"path", "shortcuts.py"}, {"resolve_internal", true}});
  ASSERT_TRUE(answer.contains("imports")) << answer.dump();
  std::vector<std::string> seen;
  for (const Json& item : answer["imports"]) {
    seen.push_back(std::to_string(item.value("line", 0)) + " " + item.value("name", "") + " " +
                   item.value("resolved_path", "") + (item.value("module", false) ? " module" : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"4 models db/models/__init__.py module", "5 Model db/models/__init__.py"}))
      << answer.dump();
}

}  // namespace
}  // namespace zn
