// A file whose name is not UTF-8 is stored under its bytes; answers show each
// bad byte as U+FFFD. Whatever name an answer lists opens that file again:
// the listed text, the same text with each U+FFFD followed by the byte's
// value in hex, and the bytes themselves, in every tool that takes a path.
#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace zn
