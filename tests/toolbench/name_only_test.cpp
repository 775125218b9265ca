// The reference answers (symbol callers and references) mark what the index
// bound by a name alone (a call through an object it cannot type: "unique"
// or "ambiguous") and say how many such sources there are, so that an
// agent can tell them from calls bound through an import, a file or a
// class, over an index the real indexer built from tests/data/name_only.
#include <gtest/gtest.h>

#include <string>

#include "storage/analyses/fixture.hpp"
#include "toolbench/toolbench.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::IndexedProject;

TEST(NameOnlyBinding, CallersAndReferencesMarkWhatTheNameAloneBound) {
  IndexedProject project(std::filesystem::path(ZN_TESTDATA_DIR) / "name_only");
  ToolContext context{project.repo(), project.root()};
  struct Case {
    const char* action;
    const char* list;
    const char* source_member;  // where an entry names its source
  } cases[] = {{"callers", "callers", "fqn"}, {"references", "references", "caller_symbol"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const Json answer = dispatch_tool(context, "symbol", {{"action", c.action}, {"fqn", "threads.Thread.join"}});
    ASSERT_TRUE(answer.contains(c.list)) << answer.dump();
    std::map<std::string, bool> marked;
    for (const Json& entry : answer[c.list]) {
      const Json& source = entry[c.source_member];
      const std::string fqn = source.is_object() ? source.value("fqn", "") : source.get<std::string>();
      marked[fqn] = entry.value("by_name_only", false);
    }
    EXPECT_EQ(marked, (std::map<std::string, bool>{{"runner.Runner.run", false}, {"runner.wait_for", true}}))
        << answer.dump();
    EXPECT_EQ(answer.value("by_name_only_count", -1), 1) << answer.dump();
    EXPECT_TRUE(answer.contains("by_name_only_note"));
  }
  // Nothing bound by name alone: a count of none, no note.
  const Json bound = dispatch_tool(context, "symbol", {{"action", "callers"}, {"fqn", "threads.Thread"}});
  EXPECT_EQ(bound.value("by_name_only_count", -1), 0) << bound.dump();
  EXPECT_FALSE(bound.contains("by_name_only_note"));
}

}  // namespace
}  // namespace zn
