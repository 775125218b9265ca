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
#include "workers/wikicheck/wikicheck.hpp"
#include "workers/wikiwright/ground_fixture.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::file_text;
using testing_support::GroundProject;

const std::string kLatin1Name = "src/caf\xe9.py";
// The byte marked with U+FFFD, as every answer shows it, and kept by its value.
const std::string kTextName =
    "src/caf\xef\xbf\xbd"
    "E9.py";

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
    named = named || text.find(kTextName) != std::string::npos || text.find("caf\\ufffdE9.py") != std::string::npos;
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

// Two names apart only in bytes that are not UTF-8 (Latin-1 "café" and
// "cafè") are two files to the wiki too: each keeps a key of its own in a
// page's hashes, a change to either makes its page stale, and lint finds
// both where they are.
TEST(WikiFileNames, NamesApartOnlyInBytesThatAreNotUtf8StayApart) {
  const std::string acute = "src/caf\xe9.py";
  const std::string grave = "src/caf\xe8.py";
  GroundProject project({{acute, "def brew(cup):\n    return cup\n"},
                         {grave, "def pour(cup):\n    return cup + 1\n"},
                         {"src/menu.py", "def order():\n    return 1\n"}});
  const WikiBuildResult first = build_wiki(project.repo(), project.root(), "main", nullptr, project.embedding_,
                                           project.wiki_, project.generation_, {});
  ASSERT_GT(first.pages_built, 0);

  // The page that documents them keys each by its own text form, with its
  // own hash.
  const std::string acute_key = kit::reversible_text(acute);
  const std::string grave_key = kit::reversible_text(grave);
  ASSERT_NE(acute_key, grave_key);
  bool keyed = false;
  for (const Json& row : project.repo().get_wiki_pages("main")) {
    const Json& hashes = row["source_hashes"];
    if (!hashes.contains(acute_key) && !hashes.contains(grave_key)) continue;
    keyed = true;
    EXPECT_TRUE(hashes.contains(acute_key) && hashes.contains(grave_key)) << hashes.dump();
    EXPECT_EQ(hashes.value(acute_key, ""), project.repo().get_file_by_path(acute)->content_hash());
    EXPECT_EQ(hashes.value(grave_key, ""), project.repo().get_file_by_path(grave)->content_hash());
    // The row lists and cites the names in the same form.
    for (const Json& file : row["source_files"]) {
      EXPECT_TRUE(kit::is_valid_utf8(file.get<std::string>()));
      EXPECT_TRUE(project.repo().get_file_by_path(kit::bytes_of_reversible_text(file.get<std::string>())))
          << file.dump();
    }
  }
  ASSERT_TRUE(keyed) << "no page documents the two files";

  // Lint finds both files: none gone from the index or the tree, none
  // missing from every page.
  const Json linted = lint_wiki(project.repo(), "main", project.wiki_dir(), project.root());
  for (const Json& finding : linted["findings"]) {
    const std::string kind = finding.value("kind", "");
    EXPECT_NE(kind, "dead-repo-link") << finding.dump();
    EXPECT_NE(kind, "dead-citation") << finding.dump();
    EXPECT_NE(kind, "citation-out-of-range") << finding.dump();
    if (kind == "coverage-gap") {
      EXPECT_EQ(finding.value("detail", "").find("caf"), std::string::npos) << finding.dump();
    }
  }

  // A change to either file alone makes its page stale.
  WikiRequest request;
  request.repo_root = project.root();
  request.branch = "main";
  request.wiki_dir = project.wiki_dir();
  request.embedding_engine = &project.embedding_;
  request.wiki_config = &project.wiki_;
  request.generation_config = &project.generation_;
  ASSERT_EQ(handle_wiki(project.repo(), "status", request)["stale_pages"], Json::array());
  for (const std::string& changed : {grave, acute}) {
    SCOPED_TRACE(kit::reversible_text(changed));
    project.change({{changed, "def " + std::string(changed == grave ? "pour" : "brew") +
                                  "(cup, more):\n"
                                  "    return cup\n"}},
                   "change one");
    project.index();
    EXPECT_NE(handle_wiki(project.repo(), "status", request)["stale_pages"], Json::array());
    const WikiBuildResult again = build_wiki(project.repo(), project.root(), "main", nullptr, project.embedding_,
                                             project.wiki_, project.generation_, {});
    EXPECT_GT(again.pages_built, 0);
    EXPECT_EQ(handle_wiki(project.repo(), "status", request)["stale_pages"], Json::array());
  }
}

}  // namespace
}  // namespace zn
