// The report of a real project: a copy of Django's sources (python3-django),
// committed to a git repository and indexed by the real indexer, whose full
// pass writes the report through the process's writer. Skipped, with a
// message, when the corpus is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/async.hpp"
#include "storage/repository/repository.hpp"
#include "utils/git_fixture.hpp"
#include "utils/gitkit.hpp"
#include "utils/langsieve.hpp"
#include "utils/pathsieve.hpp"
#include "workers/indexer/indexer.hpp"
#include "workers/reportwright/fixture.hpp"
#include "workers/reportwright/reportwright.hpp"

namespace fs = std::filesystem;

namespace zn::testing {
namespace {

const fs::path kDjango = "/usr/lib/python3/dist-packages/django";

// A copy of the corpus's source files, committed, and its index.
struct DjangoIndex {
  GitRepo git;
  std::unique_ptr<Repository> repository;
  fs::path root() const { return git.root(); }
  ~DjangoIndex() {
    if (repository) repository->close();
  }
};

int64_t count(Repository& repository, const std::string& table) {
  return repository.db()._count("SELECT COUNT(*) FROM " + table);
}

void check_report(Repository& repo, const fs::path& root) {
  const std::string text = read(report_path(root));
  ASSERT_FALSE(text.empty()) << "the full pass wrote no report";
  const std::vector<std::string> lines = lines_of(text);
  EXPECT_EQ(lines.front(), "# Repo Report \u2014 " + root.filename().string());
  EXPECT_NE(lines[2].find("while HEAD was `" + get_head_commit(root).value() + "`"), std::string::npos);
  EXPECT_EQ(lines[4], "**Index:** " + std::to_string(count(repo, "files")) + " files \u00b7 " +
                          std::to_string(count(repo, "symbols")) + " symbols \u00b7 " +
                          std::to_string(count(repo, "edges")) + " graph edges \u00b7 " +
                          std::to_string(count(repo, "components")) + " components");
  EXPECT_NE(lines[6].find("**Graph confidence:** "), std::string::npos);
  EXPECT_NE(lines[6].find(" of " + std::to_string(count(repo, "edges")) + " edges are evidence-backed"),
            std::string::npos);
  const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("## Components") || has("## Layout (source directories)"));
  for (const char* heading :
       {"## Likely entry points", "## Most-referenced symbols (fan-in)", "## Highest fan-out symbols (coordinators)",
        "## Tests", "## Change hotspots (last 30 days)", "## Query deeper"}) {
    EXPECT_TRUE(has(heading)) << heading;
  }
  EXPECT_EQ(lines.back(), "");  // ends with a line feed
  // Bounded whatever the project's size.
  const auto section = [&](const std::string& heading) {
    auto it = std::find(lines.begin(), lines.end(), heading);
    int64_t bullets = 0;
    for (it += 2; it != lines.end() && it->rfind("- ", 0) == 0; ++it) ++bullets;
    return bullets;
  };
  EXPECT_EQ(section("## Most-referenced symbols (fan-in)"), _MAX_SYMBOLS);
  EXPECT_EQ(section("## Change hotspots (last 30 days)"), _MAX_HOTSPOTS);
  EXPECT_LT(text.size(), 64u * 1024u);
}

void check_graph(Repository& repo, const fs::path& root) {
  const std::string text = read(graph_path(root));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const kit::Json graph = kit::json_loads(text);

  std::set<std::string> nodes;
  std::string previous;
  for (const kit::Json& node : graph["nodes"]) {
    const std::string path = node["path"].get<std::string>();
    EXPECT_LT(previous, path);  // sorted, each once
    previous = path;
    EXPECT_FALSE(is_test_path(path)) << path;
    EXPECT_TRUE(is_source_language(node["language"].get<std::string>())) << path;
    EXPECT_GE(node["symbols"].get<int64_t>(), 0);
    nodes.insert(path);
  }
  EXPECT_GT(nodes.size(), 500u);

  int64_t previous_weight = INT64_MAX;
  int64_t graph_weight = 0;
  for (const kit::Json& edge : graph["edges"]) {
    const std::string source = edge["source"].get<std::string>();
    const std::string target = edge["target"].get<std::string>();
    EXPECT_TRUE(nodes.count(source)) << source;
    EXPECT_TRUE(nodes.count(target)) << target;
    EXPECT_NE(source, target);
    const int64_t weight = edge["weight"].get<int64_t>();
    EXPECT_GE(weight, 1);
    EXPECT_LE(weight, previous_weight);  // heaviest first
    previous_weight = weight;
    graph_weight += weight;
  }
  EXPECT_GT(graph["edges"].size(), 1000u);

  // Provenance counts every edge of the index; the graph a part of them.
  int64_t provenance = 0;
  for (const auto& [resolution, n] : graph["provenance"].items()) provenance += n.get<int64_t>();
  EXPECT_EQ(provenance, count(repo, "edges"));
  EXPECT_LE(graph_weight, provenance);
}

// Indexed once: ctest runs every test of a binary in a process of its own.
TEST(DjangoReport, TheIndexPassWritesTheReportAndItsGraph) {
  if (!fs::is_directory(kDjango)) GTEST_SKIP() << "Django is not installed (apt-get install python3-django)";
  DjangoIndex index;
  // Source files only: the message catalogues and static files would only
  // make the commit slow. Links (two, pointing outside the tree) stay out.
  for (const auto& entry : fs::recursive_directory_iterator(kDjango)) {
    if (!entry.is_regular_file() || entry.is_symlink() || !is_source_extension(entry.path().string())) continue;
    const fs::path target = index.root() / "django" / fs::relative(entry.path(), kDjango);
    fs::create_directories(target.parent_path());
    fs::copy_file(entry.path(), target);
  }
  index.git.commit("import django");
  index.repository = create_repository(index_db_path(index.root()));
  rt::Loop loop;
  Indexer indexer(*index.repository, index.root());
  loop.run_until_complete(indexer.full_index());
  {
    SCOPED_TRACE("REPORT.md");
    check_report(*index.repository, index.root());
  }
  {
    SCOPED_TRACE("graph.json");
    check_graph(*index.repository, index.root());
  }
}

}  // namespace
}  // namespace zn::testing
