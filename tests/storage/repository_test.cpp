// The repository object, its path helpers and result records.
#include "storage/repository/repository.hpp"

#include <gtest/gtest.h>

#include "kit/log.hpp"
#include "storage/repository_fixture.hpp"

namespace zn {
namespace {

using testing_support::hash_of;
using testing_support::RepositoryTest;
using testing_support::TempDir;

// Runs the path helpers through tables of input and expected output, then drives a repository on a
// temporary database through counting, optimizing, clearing, closing and a failed swap. The
// RepositoryTest fixture supplies `repo` and `dir`, and add_file and add_symbol store the rows a
// test starts from. Results are checked through the repository's own calls and, where a table
// matters, by SQL on the same connection.
TEST(PathHelpers, NormalizePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"src\\auth\\x.py", "src/auth/x.py"},
      {"./src/x.py", "src/x.py"},
      {"src//a/./b.py", "src/a/b.py"},
      {"src/a/../b.py", "src/b.py"},
      {"a/../../b", "../b"},
      {"src/", "src"},
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/abs/x.py", "/abs/x.py"},
      {"///x", "/x"},
      {"\\\\server\\share\\f.c", "//server/share/f.c"},
      {"Src/A.py", "Src/A.py"},
      {"/..", "/"},
  };
  // A `..` cancels the name before it and stays when none is left: `a/../../b` gives `../b`, while
  // `/..` stops at the root. Two leading slashes are kept, three shrink to one.
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(_normalize_path(in), out) << in;
    // Normalizing a result again must not change it, so a path may pass through the helper more
    // than once.
    EXPECT_EQ(_normalize_path(_normalize_path(in)), out) << "idempotent: " << in;
  }
}

TEST(PathHelpers, GlobToLikeAndEscape) {
  const std::pair<const char*, const char*> globs[] = {
      {"**/*.py", "%.py"},         {"src/**", "src/%"},
      {"src/**/*.py", "src/%.py"}, {"src/**/test_*.py", "src/%test_%.py"},
      {"docs/***", "docs/%%"},     {"test_?.py", "test_?.py"},
      {"src\\*.py", "src/%.py"},   {"plain.py", "plain.py"},
  };
  for (const auto& [in, out] : globs) EXPECT_EQ(_glob_to_like(in), out) << in;
  EXPECT_EQ(_escape_like_pattern("src/my_file%1.py"), "src/my\\_file\\%1.py");
  // The escape character is itself escaped. Doubling backslashes after marking `_` and `%` would
  // double the marks too.
  EXPECT_EQ(_escape_like_pattern("a\\b_c"), "a\\\\b\\_c");
  EXPECT_EQ(_escape_like_pattern("plain/path.py"), "plain/path.py");
}

// The second file is a decoy: unescaped, `_` would match its `X` and `%` its `Y`.
TEST_F(RepositoryTest, EscapedLikePatternMatchesExactlyThePath) {
  add_file("src/my_file%1.py");
  add_file("src/myXfileY1.py");
  // SQLite's LIKE has no escape character by default, so the ESCAPE clause must go with the
  // escaped pattern.
  auto rows = repo->db().fetchall("SELECT path FROM files WHERE path LIKE ? ESCAPE '\\'",
                                  {_escape_like_pattern("src/my_file%1.py")});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(as_text(rows[0][0]), "src/my_file%1.py");
}

TEST(PathHelpers, FilterSourceFiles) {
  std::map<std::string, File> lookup;
  lookup.emplace("docs/a.py", File(1, "docs/a.py", "markdown", hash_of('a')));  // indexed language decides
  lookup.emplace("lib/x.txt", File(2, "lib/x.txt", "python", hash_of('b')));
  auto entry = [](const char* path) {
    kit::Json e = kit::Json::object();
    e["path"] = path;
    e["extra"] = 1;
    return e;
  };
  kit::Json no_path = kit::Json::object();
  no_path["name"] = "x.py";
  std::vector<kit::Json> files = {entry("docs/a.py"),  entry("lib/x.txt"), entry("APP.PY"), entry("README.md"), no_path,
                                  entry("./lib/x.txt")};
  // An indexed language beats the extension: `docs/a.py` goes as markdown, `lib/x.txt` stays as
  // python. Unindexed names go by extension in either case. `./lib/x.txt` misses the lookup as
  // spelled, and its `.txt` then drops it.
  auto kept = filter_source_files(files, lookup);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], entry("lib/x.txt"));
  EXPECT_EQ(kept[1], entry("APP.PY"));
  EXPECT_TRUE(filter_source_files({}, lookup).empty());

  kit::Json other = kit::Json::object();
  other["file"] = "main.go";
  EXPECT_EQ(filter_source_files({other}, {}, "file").size(), 1u);
}

TEST(Records, PlainValuesWithEquality) {
  Reference r{"a.py", 3, "f"};
  EXPECT_FALSE(r.caller_symbol);
  EXPECT_FALSE(r.usage_type);
  DeadSymbol a{"m.f", "f", "function", "m.py", 4};
  DeadSymbol b = a;
  EXPECT_EQ(a, b);
  b.line = 5;
  EXPECT_NE(a, b);
  ComponentInfo info{1, "core", "domain", "src/**", 0, 0};
  ComponentInfo copy = info;
  copy.file_count = 3;
  EXPECT_EQ(info.file_count, 0);
  EXPECT_EQ(Repository::DOC_EXTENSIONS.size(), 6u);
  EXPECT_TRUE(Repository::DOC_EXTENSIONS.count(".markdown"));
  EXPECT_TRUE(Repository::DOC_EXTENSIONS.count(".asciidoc"));
  EXPECT_FALSE(Repository::DOC_EXTENSIONS.count(".html"));
}

TEST_F(RepositoryTest, CreatedOverMissingDirectoriesWithTheCurrentSchema) {
  EXPECT_TRUE(std::filesystem::exists(dir / "memory" / "codebase-index" / "index.db"));
  EXPECT_EQ(testing_support::schema_version(repo->db()), "2.11.0");
  EXPECT_EQ(repo->get_statistics(), (Counts{{"file_count", 0}, {"symbol_count", 0}, {"error_count", 0}}));
  repo->db().record_error("x.py", "parse_error");
  // The counts are read by position here and below, so their order is part of the contract.
  EXPECT_EQ(repo->get_statistics()[2].second, 1);  // the recorded indexing errors count
  EXPECT_EQ(repo->get_stats()[4], (std::pair<std::string, int64_t>{"errors", 1}));
}

TEST_F(RepositoryTest, OptimizationReportsItsTimings) {
  log::ScopedCapture capture;
  OptimizationTimings t = repo->run_optimization();
  EXPECT_GE(t.analyze_ms, 0.0);
  EXPECT_GE(t.optimize_ms, 0.0);
  // Exact equality of doubles holds because the total is the same sum of the same two values, not
  // a third measurement.
  EXPECT_EQ(t.total_ms, t.analyze_ms + t.optimize_ms);
  auto debug = capture.messages(log::DEBUG);
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug.back().rfind("Database optimization completed: ANALYZE=", 0), 0u) << debug.back();
}

TEST_F(RepositoryTest, ClearAllKeepsComponentsAndCachedResults) {
  int64_t component = repo->insert_component(Component(std::nullopt, "core", "domain", "src/**"));
  int64_t file = add_file("src/a.py", "python", component);
  int64_t f = add_symbol(file, "f");
  int64_t g = add_symbol(file, "g", "function", 5);
  repo->insert_edge(Edge(std::nullopt, f, g, "call"));
  repo->insert_pending_reference(file, f, "h", 2, "call");
  repo->store_symbol_embedding(f, {1, 0}, "tfidf");
  repo->query_cache().set("callers:x", 1);

  repo->clear_all();
  for (const char* table : {"files", "symbols", "edges", "pending_references", "symbol_embeddings"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  EXPECT_EQ(count("components"), 1);
  // The cached answer outlives the symbols, so a caller that clears the index must drop cached
  // results separately.
  EXPECT_EQ(repo->query_cache().get_as<int>("callers:x"), 1);

  repo->clear_query_cache();
  kit::Json stats = repo->get_query_cache_stats();
  EXPECT_EQ(stats["size"], 0);
  // The one hit is the read above: clearing removes the entries but keeps the counters.
  EXPECT_EQ(stats["hits"], 1);
}

TEST_F(RepositoryTest, ClosedRepositoryFailsSqlButKeepsItsCaches) {
  repo->close();
  try {
    repo->get_file_count();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Database not connected. Call connect() first.");
  }
  // A second close is harmless.
  repo->close();
  repo->clear_query_cache();
  EXPECT_EQ(repo->get_query_cache_stats()["size"], 0);
}

TEST_F(RepositoryTest, SwapFromMissingStagingChangesNothing) {
  add_file("a.py");
  repo->query_cache().set("k", 1);
  // The missing file is reported before rows or cached results are touched.
  EXPECT_THROW(repo->swap_index_from(dir / "missing.db"), StagingNotFoundError);
  EXPECT_EQ(repo->get_file_count(), 1);
  EXPECT_TRUE(repo->query_cache().get("k"));
}

TEST(RepositoryConstruction, BadCacheTimeToLiveFails) {
  TempDir dir;
  ::setenv("NORVAK_CACHE_TTL", "soon", 1);
  // The macro catches the exception, so the variable is still unset for later tests in this
  // process.
  EXPECT_THROW(create_repository(dir / "index.db"), std::invalid_argument);
  ::unsetenv("NORVAK_CACHE_TTL");
}

}  // namespace
}  // namespace zn
