// What an agent meets where two files of one folder share a stem (x.cjs
// beside x.js): both files' definitions answer search, file symbols, callers
// and traces, the second file's under their ordinal names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/json.hpp"
#include "runtime/loop.hpp"
#include "storage/repository/repository.hpp"
#include "toolbench/toolbench.hpp"
#include "utils/temp_dir.hpp"
#include "workers/indexer/indexer.hpp"

namespace zn {
namespace {

using kit::Json;

std::vector<std::string> fqns_in(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item.value("fqn", ""));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SharedStemTools, BothFilesAnswerSearchFileSymbolsCallersAndTraces) {
  testing::TempDir dir;
  auto write = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((dir.path() / rel).parent_path());
    std::ofstream(dir.path() / rel) << text;
  };
  const std::string lib = "export function formatDate(d) {\n  return String(d);\n}\n";
  write("lib/format.cjs", lib);
  write("lib/format.js", lib);
  write("app/main.js",
        "import { formatDate } from '../lib/format.js';\n\nexport function show(d) {\n"
        "  return formatDate(d);\n}\n");
  std::unique_ptr<Repository> repo = create_repository(dir.path() / "memory" / "codebase-index" / "index.db");
  {
    Indexer indexer(*repo, dir.path());
    rt::Loop loop;
    const IndexStats& stats = loop.run_until_complete(indexer.full_index());
    ASSERT_EQ(stats.errors, 0);
  }
  ToolContext context{*repo, dir.path()};

  const Json found = dispatch_tool(context, "search", {{"action", "symbols"}, {"query", "formatDate"}});
  EXPECT_EQ(fqns_in(found["symbols"]), (std::vector<std::string>{"lib.format.formatDate", "lib.format.formatDate#2"}))
      << found.dump();

  const Json listed = dispatch_tool(context, "file", {{"action", "symbols"}, {"path", "lib/format.js"}});
  EXPECT_EQ(fqns_in(listed["symbols"]), std::vector<std::string>{"lib.format.formatDate#2"}) << listed.dump();

  // The call from the importing file reaches a stored definition.
  bool called = false;
  for (const char* fqn : {"lib.format.formatDate", "lib.format.formatDate#2"}) {
    const Json callers = dispatch_tool(context, "symbol", {{"action", "callers"}, {"fqn", fqn}});
    called = called || callers.dump().find("app.main.show") != std::string::npos;
  }
  EXPECT_TRUE(called);

  const Json traced = dispatch_tool(
      context, "context", {{"action", "trace"}, {"trace", "Error: boom\n    at formatDate (lib/format.js:2:3)\n"}});
  ASSERT_TRUE(traced.contains("matches")) << traced.dump();
  ASSERT_FALSE(traced["matches"].empty()) << traced.dump();
  EXPECT_TRUE(traced["matches"][0].value("matched", false)) << traced.dump();
  EXPECT_EQ(traced["matches"][0]["symbol"].value("fqn", ""), "lib.format.formatDate#2") << traced.dump();
  repo->close();
}

}  // namespace
}  // namespace zn
