// Code search over the files of the working tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "runtime/cancel.hpp"
#include "storage/navigation_fixture.hpp"

namespace zn {
namespace {

using testing_support::NavigationTest;
using testing_support::StatementCounter;
using Names = std::vector<std::string>;
using kit::Json;

// Shared base for the search tests. Files go through put(), so the text on disk and the indexed
// row share one path; calling file() alone leaves a row with no text written for it, which the
// missing-file test relies on. where() reduces a result to strings that compare as one list, so
// order, duplicates and extra matches are all checked at once.
class CodeSearchTest : public NavigationTest {
 protected:
  // Writes the file and indexes it.
  int64_t put(const std::string& path, const std::string& content, const std::string& language = "python",
              std::optional<int64_t> component_id = std::nullopt) {
    write(path, content);
    return file(path, language, component_id);
  }
  // "path:line:column" of every match.
  static Names where(const Json& result) {
    // Lines count from 1 and columns from 0. An error map also carries an empty "matches" list, so
    // an aborted search looks the same here as one that found nothing; tests that care check the
    // "error" key as well.
    Names out;
    for (const auto& m : result.at("matches")) {
      out.push_back(m["file"].get<std::string>() + ":" + std::to_string(m["line"].get<int64_t>()) + ":" +
                    std::to_string(m["column"].get<int64_t>()));
    }
    return out;
  }
};

TEST_F(CodeSearchTest, MatchEntryWithContextAndEnclosingSymbol) {
  // The expected text is compared as a whole dump, so key order is pinned too. The match's own
  // content is stripped of its indentation while its column still counts it: "    def run(self):"
  // is reported at column 4 with content "def run(self):". Context lines keep their indentation.
  int64_t f = put("src/app.py",
                  "import os\n"
                  "\n"
                  "class Runner:\n"
                  "    def run(self):\n"
                  "        return os.getcwd()\n"
                  "\n"
                  "x = 1  # def\n");
  sym(f, {"Runner", "class", "app.Runner", 3, 5});
  sym(f, {"run", "method", "app.Runner.run", 4, 5});
  auto result = repo->search_code({.query = "def"});
  const char* want =
      R"({"query": "def", "is_regex": false, "matches": [)"
      R"({"file": "src/app.py", "line": 4, "column": 4, "content": "def run(self):", )"
      R"("context_before": [{"line": 2, "content": ""}, {"line": 3, "content": "class Runner:"}], )"
      R"j("context_after": [{"line": 5, "content": "        return os.getcwd()"}, {"line": 6, "content": ""}], )j"
      R"("language": "python", "component": null, )"
      R"("symbol": {"name": "run", "kind": "method", "fqn": "app.Runner.run"}}, )"
      R"({"file": "src/app.py", "line": 7, "column": 9, "content": "x = 1  # def", )"
      R"j("context_before": [{"line": 5, "content": "        return os.getcwd()"}, {"line": 6, "content": ""}], )j"
      R"("context_after": [], "language": "python", "component": null, "symbol": null}], )"
      R"("total_count": 2, "truncated": false, "has_more": false, "offset": 0})";
  EXPECT_EQ(kit::json_dumps(result), want);

  auto in_class = repo->search_code({.query = "class Runner", .context_lines = 0});
  EXPECT_EQ(in_class["matches"][0]["symbol"]["name"], "Runner");
  EXPECT_EQ(in_class["matches"][0]["context_before"], Json::array());
  EXPECT_EQ(in_class["matches"][0]["context_after"], Json::array());
}

TEST_F(CodeSearchTest, CaseFoldingAndColumnsInCharacters) {
  put("p.py",
      "Parser\n"
      "parser\n"
      "x = PARSER\n"
      "\xc3\xa9\xc3\xa9 Parser\n"  // "éé Parser": column 3 in characters
      "\xc4\xb0Parser\n");         // "İParser" lower-cases to "i̇parser": two characters before the match
  EXPECT_EQ(where(repo->search_code({.query = "Parser"})), (Names{"p.py:1:0", "p.py:4:3", "p.py:5:1"}));
  EXPECT_EQ(where(repo->search_code({.query = "Parser", .case_sensitive = false})),
            (Names{"p.py:1:0", "p.py:2:0", "p.py:3:4", "p.py:4:3", "p.py:5:2"}));
  EXPECT_EQ(where(repo->search_code({.query = "pARSer", .is_regex = true, .case_sensitive = false})),
            (Names{"p.py:1:0", "p.py:2:0", "p.py:3:4", "p.py:4:3", "p.py:5:1"}));
}

TEST_F(CodeSearchTest, RegexMatchesEachLineByItself) {
  put("m.py", "import os\nfrom x import y\n  import sys\nimport re  \n");
  EXPECT_EQ(where(repo->search_code({.query = "^import ", .is_regex = true})), (Names{"m.py:1:0", "m.py:4:0"}));
  EXPECT_EQ(where(repo->search_code({.query = "re$", .is_regex = true})), (Names{}));  // line 4 ends in blanks
  EXPECT_EQ(where(repo->search_code({.query = "os$|y$", .is_regex = true})), (Names{"m.py:1:7", "m.py:2:14"}));
  EXPECT_EQ(where(repo->search_code({.query = "s\\s+i", .is_regex = true})), (Names{}));  // never across a line end
  EXPECT_EQ(where(repo->search_code({.query = "IMPORT\\s+S", .is_regex = true, .case_sensitive = false})),
            (Names{"m.py:3:2"}));
}

TEST_F(CodeSearchTest, BadAndRunawayRegexesGiveErrorMaps) {
  put("m.py", "x\n");
  // Counting starts after the file is indexed, so the inserts made by put() are not in the total
  // checked below.
  StatementCounter statements(repo->db());
  auto bad = repo->search_code({.query = "(", .is_regex = true});
  ASSERT_TRUE(bad.contains("error"));
  EXPECT_EQ(bad["error"].get<std::string>().rfind("Invalid regex pattern: ", 0), 0u);
  // Exactly error, matches and total_count: the keys of a normal answer, such as query or offset,
  // are absent.
  EXPECT_EQ(bad.size(), 3u);
  EXPECT_EQ(bad["matches"], Json::array());
  EXPECT_EQ(bad["total_count"], 0);
  EXPECT_EQ(statements.count(), 1);  // the candidates only: no symbol look-up, no file read

  // A run of 40 letters "a" can be split into pieces of one and two in about 165 million ways, and
  // none of them succeeds because no "b" or "c" follows. A backtracking engine has to be stopped
  // by a limit here, and that must come back as an error map, not as an exception or an empty
  // result.
  put("slow.py", std::string(40, 'a') + "!\n");
  auto runaway = repo->search_code({.query = "(a|aa)+(b|c)+$", .is_regex = true});
  ASSERT_TRUE(runaway.contains("error")) << kit::json_dumps(runaway);
  EXPECT_EQ(runaway["error"].get<std::string>().rfind("Regex search aborted: ", 0), 0u);
  EXPECT_EQ(runaway["total_count"], 0);
}

TEST_F(CodeSearchTest, EmptyQueryMatchesEveryLine) {
  // The blank second line and the third line, which has no line break at its end, both count as
  // lines. Each is reported once, at column 0.
  put("a.py", "one\n\nthree");
  put("b.py", "");
  auto result = repo->search_code({.query = ""});
  EXPECT_EQ(where(result), (Names{"a.py:1:0", "a.py:2:0", "a.py:3:0"}));
  EXPECT_EQ(where(repo->search_code({.query = "", .is_regex = true})), (Names{"a.py:1:0", "a.py:2:0", "a.py:3:0"}));
}

TEST_F(CodeSearchTest, ContextAtTheEdges) {
  put("e.py", "hit 1\nhit 2\nmiddle\nhit 4");
  auto result = repo->search_code({.query = "hit"});
  ASSERT_EQ(result["matches"].size(), 3u);
  EXPECT_EQ(result["matches"][0]["context_before"], Json::array());
  EXPECT_EQ(kit::json_dumps(result["matches"][1]["context_before"]), R"([{"line": 1, "content": "hit 1"}])");
  EXPECT_EQ(kit::json_dumps(result["matches"][2]["context_after"]), "[]");
  EXPECT_EQ(kit::json_dumps(result["matches"][0]["context_after"]),
            R"([{"line": 2, "content": "hit 2"}, {"line": 3, "content": "middle"}])");
  // A negative context count behaves like zero.
  auto none = repo->search_code({.query = "hit", .context_lines = -1});
  EXPECT_EQ(none["matches"][1]["context_before"], Json::array());
}

TEST_F(CodeSearchTest, PagingAcrossFiles) {
  put("a.py", "hit\nhit\nno\nhit\n");
  put("b.py", "none here\n");
  // Matches are counted per line, not per occurrence: the first line here holds the word twice and
  // adds one. The total is 3 + 2 + 2 = 7.
  put("c.py", "hit hit\nhit\n");
  put("d.py", "x\nhit\nhit\n");
  struct Case {
    int64_t limit, offset;
    Names matches;
    bool truncated, has_more;
  };
  // Offsets run over the matches of all files in path order. Offset 2 with limit 3 takes matches
  // 2, 3 and 4, the last of a.py and both of c.py, and two remain, so has_more is true. Offset 5
  // reaches only 5 and 6, the end. A limit of 0 returns no matches but still reports that there
  // are more.
  const Case cases[] = {
      {3, 5, {"d.py:2:0", "d.py:3:0"}, false, false},
      {3, 0, {"a.py:1:0", "a.py:2:0", "a.py:4:0"}, true, true},
      {3, 2, {"a.py:4:0", "c.py:1:0", "c.py:2:0"}, true, true},
      {0, 0, {}, true, true},
      {10, 7, {}, false, false},
  };
  for (const auto& c : cases) {
    auto result = repo->search_code({.query = "hit", .limit = c.limit, .offset = c.offset});
    EXPECT_EQ(where(result), c.matches) << c.limit << "/" << c.offset;
    EXPECT_EQ(result["total_count"], 7) << c.limit << "/" << c.offset;
    EXPECT_EQ(result["truncated"], c.truncated) << c.limit << "/" << c.offset;
    EXPECT_EQ(result["has_more"], c.has_more) << c.limit << "/" << c.offset;
    EXPECT_EQ(result["offset"], c.offset);
  }
}

TEST_F(CodeSearchTest, LineBreaksOfEveryKind) {
  put("lf.py", "a\nneedle\nb\n");
  put("crlf.py", "a\r\nneedle\r\nb\r\n");
  put("mixed.py", "a\rneedle\fb\x0bneedle\xc2\x85needle\xe2\x80\xa8x\x1cneedle");
  put("bom.py", "\xef\xbb\xbfneedle\n");
  auto result = repo->search_code({.query = "needle"});
  EXPECT_EQ(where(result), (Names{"bom.py:1:1", "crlf.py:2:0", "lf.py:2:0", "mixed.py:2:0", "mixed.py:4:0",
                                  "mixed.py:5:0", "mixed.py:7:0"}));
  EXPECT_EQ(kit::json_dumps(result["matches"][1]["context_after"]), R"([{"line": 3, "content": "b"}])");
  EXPECT_EQ(kit::json_dumps(result["matches"][1]["context_before"]), R"([{"line": 1, "content": "a"}])");
  // A break inside the text can never lie within one line.
  EXPECT_EQ(repo->search_code({.query = "a\nneedle"})["total_count"], 0);
}

TEST_F(CodeSearchTest, UndecodableBytesBecomeReplacementCharacters) {
  put("bin.py", "x\xff\xfe needle\n\xc3(\n");
  auto result = repo->search_code({.query = "needle"});
  EXPECT_EQ(where(result), (Names{"bin.py:1:4"}));
  EXPECT_EQ(result["matches"][0]["content"], "x\xef\xbf\xbd\xef\xbf\xbd needle");
  EXPECT_EQ(where(repo->search_code({.query = "\xef\xbf\xbd("})), (Names{"bin.py:2:0"}));
  EXPECT_EQ(where(repo->search_code({.query = "^.\\(", .is_regex = true})), (Names{"bin.py:2:0"}));
  // Three replacement characters on two lines count as two matches, one for each line.
  EXPECT_EQ(repo->search_code({.query = "\xef\xbf\xbd"})["total_count"], 2);
}

TEST_F(CodeSearchTest, FiltersPatternComponentAndDocuments) {
  int64_t core = component("core");
  put("src/a.py", "token\n", "python", core);
  put("src/deep/b.py", "token\n");
  put("test_?.py", "token\n");
  put("test_a.py", "token\n");
  put("docs/guide.md", "token\n", "markdown");
  put("NOTES.TXT", "token\n", "text");
  put("config.yaml", "token\n", "yaml");
  put("data.json", "token\n", "json");
  auto files = [&](const Json& result) {
    Names out;
    for (const auto& m : result["matches"]) out.push_back(m["file"]);
    return out;
  };
  EXPECT_EQ(files(repo->search_code({.query = "token", .file_pattern = "src/**"})),
            (Names{"src/a.py", "src/deep/b.py"}));
  // The question mark does not act as a wildcard for this pattern: test_a.py also contains the
  // word and would otherwise be listed.
  EXPECT_EQ(files(repo->search_code({.query = "token", .file_pattern = "test_?.py"})), (Names{"test_?.py"}));
  auto in_core = repo->search_code({.query = "token", .component = "core"});
  EXPECT_EQ(files(in_core), (Names{"src/a.py"}));
  EXPECT_EQ(in_core["matches"][0]["component"], "core");
  // The source_only filter drops the markdown and text files but keeps yaml and json, so it means
  // "no documents" rather than "program code only".
  EXPECT_EQ(files(repo->search_code({.query = "token", .file_pattern = "", .component = "", .source_only = true})),
            (Names{"config.yaml", "data.json", "src/a.py", "src/deep/b.py", "test_?.py", "test_a.py"}));
}

TEST_F(CodeSearchTest, MissingUnreadableAndRefusedFiles) {
  testing_support::TempDir elsewhere;  // a directory beside the repository
  // This file holds the searched word, so any path that led the search out of the repository would
  // show up as an extra match.
  kit::atomic_write(elsewhere / "secret.py", "secret\n");
  put("here.py", "secret\n");
  file("gone.py");  // indexed, deleted from disk
  file("adir.py");  // a directory now
  std::filesystem::create_directories(root() / "adir.py");
  file("../" + elsewhere.path().filename().string() + "/secret.py");  // leaves the root by ".."
  std::filesystem::create_directory_symlink(elsewhere.path(), root() / "linked");
  file("linked/secret.py");  // its directory is a link out of the root
  std::filesystem::create_symlink(root() / "here.py", root() / "alias.py");
  file("alias.py");  // a link itself, even to a file inside
  put("sub/real.py", "secret\n");
  std::filesystem::create_directory_symlink(root() / "sub", root() / "inner");
  file("inner/real.py");  // through a link that stays inside: read
  // The filler alone takes up the whole size limit, so the file exceeds it and its only match lies
  // beyond. It must be skipped entirely and counted, not searched up to the limit.
  put("big.py", std::string(SEARCH_CODE_MAX_FILE_BYTES, 'x') + "\nsecret\n");

  auto result = repo->search_code({.query = "secret"});
  // The same file on disk is reported under both sub/ and inner/, because results follow the
  // indexed paths and not the files they lead to.
  EXPECT_EQ(where(result), (Names{"here.py:1:0", "inner/real.py:1:0", "sub/real.py:1:0"}));
  EXPECT_EQ(result["total_count"], 3);
  // The deleted file and the directory are left out of this count; they give neither a match nor a
  // skip.
  EXPECT_EQ(result["skipped_files"], 4);  // "..", linked, alias, big

  // Nothing refused: the key is left out.
  EXPECT_EQ(kit::json_dumps(repo->search_code({.query = "secret", .file_pattern = "here.py", .context_lines = 0})),
            R"({"query": "secret", "is_regex": false, "matches": [{"file": "here.py", "line": 1, "column": 0, )"
            R"("content": "secret", "context_before": [], "context_after": [], "language": "python", )"
            R"("component": null, "symbol": null}], "total_count": 1, "truncated": false, "has_more": false, )"
            R"("offset": 0})");
}

// Enough files for the scan to spread over the pool; the order and the
// totals must be those of a scan file by file.
TEST_F(CodeSearchTest, ManyFilesKeepPathAndLineOrder) {
  Names want;
  for (int i = 0; i < 100; ++i) {
    std::string path = fmt::format("pkg{:02}/f{:03}.go", i % 7, i);
    std::string content;
    for (int line = 1; line <= 30; ++line) {
      bool hit = (line * 7 + i) % 11 == 0;
      content += hit ? "\tvalue := compute(x)\n" : "\tother()\n";
      if (hit) want.push_back(fmt::format("{}:{}:1", path, line));
    }
    put(path, content, "go");
  }
  // The list was built in file number order, while results come by path and then line. The line is
  // compared as a number, since as text "11" would sort before "3"; stoi stops at the second
  // colon, so the column is ignored.
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    auto split = [](const std::string& s) {
      auto colon = s.find(':');
      return std::make_pair(s.substr(0, colon), std::stoi(s.substr(colon + 1)));
    };
    return split(a) < split(b);
  });
  const int64_t total = static_cast<int64_t>(want.size());
  for (bool regex : {false, true}) {
    auto all = repo->search_code(
        {.query = regex ? "val\\w+ :=" : "value :=", .is_regex = regex, .context_lines = 0, .limit = 1000});
    EXPECT_EQ(where(all), want) << regex;
    auto page = repo->search_code(
        {.query = "VALUE", .is_regex = regex, .case_sensitive = false, .context_lines = 0, .limit = 25, .offset = 100});
    EXPECT_EQ(page["total_count"], total);
    EXPECT_EQ(where(page), Names(want.begin() + 100, want.begin() + 125));
  }
}

// A tree on which `.*.*.*.*[QZ]` costs about a millisecond a line (lines of
// 110 characters without a Q or a Z, under the engine's per-line limits):
// some forty thousand lines, many seconds of work for every scan thread.
class CodeSearchBoundTest : public CodeSearchTest {
 protected:
  static constexpr const char* SLOW_REGEX = ".*.*.*.*[QZ]";

  void SetUp() override {
    CodeSearchTest::SetUp();
    std::string line;
    // The letters run only from a to m, so no line can satisfy the slow regex. Every line also has
    // blanks, starting with its first character, which the search for a blank depends on.
    for (int i = 0; i < 110; ++i) line += i % 9 == 0 ? ' ' : static_cast<char>('a' + i % 13);
    std::string content;
    for (int n = 0; n < 200; ++n) content += line + "\n";
    auto tx = repo->db().transaction();
    for (int i = 0; i < 200; ++i) put(fmt::format("gen/d{:02}/f{:03}.py", i % 10, i), content);
  }
};

TEST_F(CodeSearchBoundTest, PastItsTimeLimitTheSearchEndsWithTheErrorForm) {
  // Running out of time gives the error form with no partial matches, and the limit is printed in
  // seconds: 100 ms becomes 0.1 s.
  auto result =
      repo->search_code({.query = SLOW_REGEX, .is_regex = true, .time_limit = std::chrono::milliseconds(100)});
  EXPECT_EQ(kit::json_dumps(result),
            R"({"error": "Regex search aborted: the search ran past its time limit of 0.1 s", "matches": [], )"
            R"("total_count": 0})");
  // A text search over the same tree is well within the default limit.
  auto text = repo->search_code({.query = "Q", .limit = 1});
  EXPECT_FALSE(text.contains("error"));
  EXPECT_EQ(text["total_count"], 0);
  auto spaced = repo->search_code({.query = " ", .limit = 1});
  // Every one of the 40,000 lines counts once, however many blanks it has, and the limit of 1
  // shortens the page but not the total.
  EXPECT_EQ(spaced["total_count"], 200 * 200);
}

TEST_F(CodeSearchBoundTest, AStopRequestEndsTheScanWithCancelled) {
  std::stop_source stopped;
  stopped.request_stop();
  // A token stopped beforehand ends even a cheap search, and by an exception, unlike the time
  // limit, which returns an error map.
  EXPECT_THROW(repo->search_code({.query = "x", .stop = stopped.get_token()}), rt::Cancelled);

  // Requested while the slow regex runs (or just before it starts): either
  // way the scan ends long before its work or its time limit would.
  std::stop_source source;
  std::thread stopper([&] { source.request_stop(); });
  // The check must be one that carries on after a failure: leaving the test before join() would
  // destroy a joinable thread, which terminates the whole program.
  EXPECT_THROW(repo->search_code({.query = SLOW_REGEX, .is_regex = true, .stop = source.get_token()}), rt::Cancelled);
  stopper.join();
}

}  // namespace
}  // namespace zn
