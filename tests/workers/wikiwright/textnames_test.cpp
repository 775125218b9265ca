// A repository file whose name is not UTF-8 (Latin-1 "café"): the wiki
// carries the name as text into everything it writes, so that its own
// readers, the export and the staleness check treat its pages as any other.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kit/digest.hpp"
#include "kit/json.hpp"
#include "kit/text.hpp"
#include "toolbench/wiki.hpp"
#include "workers/wikiwright/ground_fixture.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::file_text;
using testing_support::GroundProject;

const std::string kLatin1Name = "src/caf\xe9.py";
const std::string kTextName = "src/caf\xef\xbf\xbd.py";  // the byte as U+FFFD, as every answer shows it

TEST(WikiFileNames, ANameThatIsNotUtf8IsCarriedAsTextIntoEverythingTheWikiWrites) {
  GroundProject project({{kLatin1Name, "def brew(cup):\n    \"\"\"Brews a cup.\"\"\"\n    return cup\n"},
                         {"src/menu.py", "from src import cafe\n\n\ndef order():\n    return 1\n"}});
  const WikiBuildResult first = build_wiki(project.repo(), project.root(), "main", nullptr, project.embedding_,
                                           project.wiki_, project.generation_, {});
  ASSERT_GT(first.pages_built, 0);
  ASSERT_EQ(first.pages_failed, 0);

  // Every file of the wiki and every stored page is text; the name is there
  // in its text form.
  bool named = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(project.wiki_dir())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = file_text(entry.path());
    EXPECT_TRUE(kit::is_valid_utf8(text)) << entry.path();
    named = named || text.find(kTextName) != std::string::npos || text.find("caf\\ufffd.py") != std::string::npos;
  }
  EXPECT_TRUE(named) << "the file's name appears in no page";
  const std::vector<Json> rows = project.repo().get_wiki_pages("main");
  for (const Json& row : rows) {
    EXPECT_TRUE(kit::is_valid_utf8(row.value("content", ""))) << row.value("page_id", "");
    EXPECT_TRUE(kit::is_valid_utf8(row.value("title", ""))) << row.value("page_id", "");
    // The row records the text its page file holds.
    const std::string rel = row.value("rel_path", "");
    if (!rel.empty()) {
      EXPECT_EQ(kit::sha256_hex(file_text(project.wiki_dir() / rel)), row.value("content_hash", ""))
          << row.value("page_id", "");
    }
  }

  WikiRequest request;
  request.repo_root = project.root();
  request.branch = "main";
  request.wiki_dir = project.wiki_dir();
  request.embedding_engine = &project.embedding_;
  request.wiki_config = &project.wiki_;
  request.generation_config = &project.generation_;

  // The wiki's readers open every page, and the export holds them all.
  for (const Json& row : rows) {
    WikiRequest page = request;
    page.page_id = row["page_id"].get<std::string>();
    const Json answer = handle_wiki(project.repo(), "read", page);
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
    EXPECT_FALSE(answer.value("content", "").empty()) << answer.dump();
  }
  const Json exported = handle_wiki(project.repo(), "export", request);
  ASSERT_FALSE(exported.contains("error")) << exported.dump();
  const std::string all = exported.value("markdown_bundle", "");
  for (const Json& row : rows) {
    EXPECT_NE(all.find(row.value("title", "?")), std::string::npos) << row.value("page_id", "") << " not exported";
  }

  // Right after the build no page is stale, and the next build rebuilds none.
  const Json status = handle_wiki(project.repo(), "status", request);
  EXPECT_EQ(status["stale_pages"], Json::array()) << status.dump();
  const WikiBuildResult second = build_wiki(project.repo(), project.root(), "main", nullptr, project.embedding_,
                                            project.wiki_, project.generation_, {});
  EXPECT_EQ(second.pages_built + second.pages_unchanged, 0) << second.to_dict().dump();
}

}  // namespace
}  // namespace zn
