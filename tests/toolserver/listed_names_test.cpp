// A file whose name is not UTF-8 is stored under its bytes; answers show each
// bad byte as U+FFFD. Whatever name an answer lists opens that file again:
// the listed text, the same text with each U+FFFD followed by the byte's
// value in hex, and the bytes themselves, in every tool that takes a path.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kit/text.hpp"
#include "toolserver/toolserver_fixture.hpp"

namespace zn {
namespace {

using kit::Json;
using testing::write_file;

class ListedNamesTest : public testing::ToolServerFixture {
 protected:
  void commit_all() {
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"git", "add", "-A"},
          {"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "more"}}) {
      const CapturedRun r = run_captured(step, root_, 60.0);
      ASSERT_EQ(r.returncode, 0) << r.stderr_bytes;
    }
  }
};

TEST_F(ListedNamesTest, AListedNameOpensItsFile) {
  // Names that are not UTF-8: a lone Latin-1 byte, a cut sequence, and two
  // bad bytes in a folder's name; each file holds one function.
  const std::vector<std::string> raw = {"pkg/caf\xe9.py", "deep/dir/bad\xe2\x82name.py", "d\xe9j\xe0/vu.py"};
  for (size_t i = 0; i < raw.size(); ++i) {
    write_file(root_ / raw[i], "def helper_" + std::to_string(i) + "():\n    return 1\n");
  }
  commit_all();
  ASSERT_EQ(reindex({{"clear_existing", true}})["status"], "accepted");

  const Json listing = call("files", {{"action", "list"}, {"limit", 100}});
  std::vector<std::string> listed;
  for (const Json& file : listing["files"]) listed.push_back(file["path"].get<std::string>());
  for (const std::string& bytes : raw) {
    SCOPED_TRACE(kit::reversible_text(bytes));
    const std::string shown = kit::decode_utf8_replace(bytes);
    ASSERT_NE(std::find(listed.begin(), listed.end(), shown), listed.end()) << kit::json_dumps(listing);
    for (const std::string& given : {shown, kit::reversible_text(bytes), bytes}) {
      SCOPED_TRACE(given);
      const Json symbols = call("file", {{"action", "symbols"}, {"path", given}});
      EXPECT_FALSE(symbols.contains("error")) << kit::json_dumps(symbols);
      ASSERT_EQ(symbols["symbols"].size(), 1u) << kit::json_dumps(symbols);
      const Json imports = call("file", {{"action", "imports"}, {"path", given}});
      EXPECT_FALSE(imports.contains("error")) << kit::json_dumps(imports);
      const Json tests = call("tests", {{"action", "recommended"}, {"changed_files", Json::array({given})}});
      EXPECT_FALSE(tests.contains("error")) << kit::json_dumps(tests);
      EXPECT_EQ(tests["changed_files_analyzed"], 1) << kit::json_dumps(tests);
    }
  }
  // A name that lists as another's does not open it.
  const Json missing = call("file", {{"action", "symbols"}, {"path", "pkg/caf\xef\xbf\xbd\xef\xbf\xbd.py"}});
  EXPECT_EQ(missing["error"], "File not found");
}

TEST_F(ListedNamesTest, AListedFqnFindsItsSymbol) {
  const std::string mark = "\xef\xbf\xbd";
  const std::string module =
      "class Cup:\n    pass\n\n\nclass Mug(Cup):\n    pass\n\n\ndef brew():\n    return 1\n\n\n"
      "def pour():\n    return brew()\n";
  write_file(root_ / "pkg/caf\xe9.py", module);
  // Two names that read alike, and a name that reads as another's holding
  // U+FFFD itself.
  write_file(root_ / "twin/caf\xe9.py", "def brew():\n    return 1\n");
  write_file(root_ / "twin/caf\xe8.py", "\n\ndef brew():\n    return 2\n");
  write_file(root_ / "exact/caf\xe9.py", "def brew():\n    return 1\n");
  write_file(root_ / ("exact/caf" + mark + ".py"), "\n\ndef brew():\n    return 2\n");
  // A cut sequence (one mark for two bytes) and two bad bytes in a folder.
  write_file(root_ / "deep/bad\xe2\x82name.py", "def grind():\n    return 1\n");
  write_file(root_ / "d\xe9j\xe0/vu.py", "def grind():\n    return 1\n");
  commit_all();
  ASSERT_EQ(reindex({{"clear_existing", true}})["status"], "accepted");

  const std::string listed = "pkg.caf" + mark;
  const Json symbols = call("file", {{"action", "symbols"}, {"path", "pkg/caf\xe9.py"}});
  std::vector<std::string> fqns;
  for (const Json& symbol : symbols["symbols"]) fqns.push_back(symbol["fqn"].get<std::string>());
  ASSERT_NE(std::find(fqns.begin(), fqns.end(), listed + ".brew"), fqns.end()) << kit::json_dumps(symbols);

  // The fqn as listed, in the reversible form, and as its bytes: each finds
  // the symbol in every action that takes an fqn.
  for (const std::string& module_name : {listed, "pkg.caf" + mark + "E9", std::string("pkg.caf\xe9")}) {
    SCOPED_TRACE(kit::reversible_text(module_name));
    const Json detail = call("symbol", {{"action", "detail"}, {"fqn", module_name + ".brew"}});
    EXPECT_EQ(detail["found"], true) << kit::json_dumps(detail);
    EXPECT_EQ(detail["fqn"], listed + ".brew") << kit::json_dumps(detail);
    EXPECT_EQ(detail["file"], "pkg/caf" + mark + ".py") << kit::json_dumps(detail);
    const Json callers = call("symbol", {{"action", "callers"}, {"fqn", module_name + ".brew"}});
    EXPECT_FALSE(callers.contains("error")) << kit::json_dumps(callers);
    ASSERT_EQ(callers["callers"].size(), 1u) << kit::json_dumps(callers);
    EXPECT_EQ(callers["callers"][0]["fqn"], listed + ".pour");
    const Json references = call("symbol", {{"action", "references"}, {"fqn", module_name + ".brew"}});
    EXPECT_FALSE(references.contains("error")) << kit::json_dumps(references);
    EXPECT_EQ(references["total_count"], 1) << kit::json_dumps(references);
    const Json hierarchy =
        call("symbol", {{"action", "hierarchy"}, {"fqn", module_name + ".Cup"}, {"direction", "descendants"}});
    EXPECT_FALSE(hierarchy.contains("error")) << kit::json_dumps(hierarchy);
    ASSERT_EQ(hierarchy["descendants"].size(), 1u) << kit::json_dumps(hierarchy);
    EXPECT_EQ(hierarchy["descendants"][0]["fqn"], listed + ".Mug");
  }

  // Two fqns that list alike: the listed form finds neither, each
  // reversible form its own (told apart by the line it starts on). A stored
  // fqn that holds U+FFFD itself is found first by that text.
  struct Case {
    std::string fqn;
    int start_line;  // 0: not found
  };
  for (const Case& c : std::vector<Case>{{"twin.caf" + mark + ".brew", 0},
                                         {"twin.caf" + mark + "E9.brew", 1},
                                         {"twin.caf" + mark + "E8.brew", 3},
                                         {"exact.caf" + mark + ".brew", 3},
                                         {"exact.caf" + mark + "E9.brew", 1},
                                         {"exact.caf\xe9.brew", 1}}) {
    SCOPED_TRACE(kit::reversible_text(c.fqn));
    const Json detail = call("symbol", {{"action", "detail"}, {"fqn", c.fqn}});
    EXPECT_EQ(detail["found"], c.start_line != 0) << kit::json_dumps(detail);
    if (c.start_line != 0) {
      EXPECT_EQ(detail["start_line"], c.start_line) << kit::json_dumps(detail);
    }
  }
  for (const std::string& bytes : {std::string("deep.bad\xe2\x82name.grind"), std::string("d\xe9j\xe0.vu.grind")}) {
    SCOPED_TRACE(kit::reversible_text(bytes));
    for (const std::string& given : {kit::decode_utf8_replace(bytes), kit::reversible_text(bytes), bytes}) {
      const Json detail = call("symbol", {{"action", "detail"}, {"fqn", given}});
      EXPECT_EQ(detail["found"], true) << kit::json_dumps(detail);
      EXPECT_EQ(detail["fqn"], kit::decode_utf8_replace(bytes)) << kit::json_dumps(detail);
    }
  }
  // The closest names offered for the fqn that finds neither tell the two
  // apart, and each finds its own.
  const Json twin = call("symbol", {{"action", "detail"}, {"fqn", "twin.caf" + mark + ".brew"}});
  std::set<std::string> closest;
  for (const Json& name : twin["closest"]) closest.insert(name.get<std::string>());
  for (const char* hex : {"E8", "E9"}) {
    const std::string form = "twin.caf" + mark + hex + ".brew";
    EXPECT_EQ(closest.count(form), 1u) << kit::json_dumps(twin);
    EXPECT_EQ(call("symbol", {{"action", "detail"}, {"fqn", form}})["found"], true);
  }
}

}  // namespace
}  // namespace zn
