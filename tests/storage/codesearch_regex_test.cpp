// Regex code search reads only the lines that hold a text every match must
// contain: the answers are those of matching every line, over line breaks of
// every kind, text that is not ASCII or not UTF-8, case folding and
// alternations. The same pattern inside a non-capturing group proves no
// text (groups are passed over), so it is matched line by line: the oracle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/regex.hpp"
#include "storage/navigation_fixture.hpp"

namespace zn {
namespace {

using kit::Json;
using testing_support::NavigationTest;

class CodeSearchRegex : public NavigationTest {
 protected:
  void SetUp() override {
    NavigationTest::SetUp();
    put("a.go",
        "package main\n"
        "func ServeHTTP(w Writer) {}\r\n"
        "func (s *Server) Serve() error { return nil }\r"
        "// serve the files\xe2\x80\xa8"
        "func serveFile() {}\xc2\x85"
        "type Handler interface{ ServeHTTP() }\n"
        "\n"
        "x := ServeServe(Serve)\n");
    put("b.py",
        "def serve():\n"
        "    return 'caf\xc3\xa9 Serve'\n"
        "# bad byte \xff Serve here\n"
        "SERVE = 1");  // no break at the end
    put("c.txt", "nothing to see\n");
    put("d.rs", "fn handler() {}\nfn Handler_x() {}\nfn w() { read(); write() }\n");
  }
  void put(const std::string& path, const std::string& content) {
    write(path, content);
    file(path, path.substr(path.find('.') + 1));
  }
  static std::vector<std::string> where(const Json& result) {
    std::vector<std::string> out;
    for (const auto& m : result.at("matches")) {
      out.push_back(m["file"].get<std::string>() + ":" + std::to_string(m["line"].get<int64_t>()) + ":" +
                    std::to_string(m["column"].get<int64_t>()));
    }
    out.push_back("total " + std::to_string(result.at("total_count").get<int64_t>()));
    return out;
  }
  // Each pattern gives the same pages as the same pattern beside a branch
  // that matches nothing and proves no required text, so that the pattern is
  // matched on every line.
  void expect_same_as_every_line(const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) {
      for (const bool case_sensitive : {true, false}) {
        SCOPED_TRACE(::testing::Message() << pattern << (case_sensitive ? "" : " (case ignored)"));
        CodeSearchRequest fast{.query = pattern, .is_regex = true, .case_sensitive = case_sensitive, .limit = 100};
        CodeSearchRequest slow = fast;
        slow.query = "(?:" + pattern + ")|[^\\s\\S]";
        ASSERT_FALSE(kit::required_literals(slow.query, case_sensitive ? kit::kNoFlags : kit::kIgnoreCase));
        const Json got = repo->search_code(fast);
        const Json want = repo->search_code(slow);
        ASSERT_FALSE(got.contains("error")) << got.dump();
        EXPECT_EQ(where(got), where(want));
        // Pages past the first file still count the same lines.
        fast.offset = 2;
        slow.offset = 2;
        EXPECT_EQ(where(repo->search_code(fast)), where(repo->search_code(slow)));
      }
    }
  }
};

TEST_F(CodeSearchRegex, SameAnswersAsMatchingEveryLine) {
  expect_same_as_every_line({
      "Serve",
      "Serve\\w*",
      "func \\(\\w+ \\*Server\\)",
      "^func \\w+",
      "Serve$",
      "Serve\\b",
      "ServeHTTP|serveFile",
      "[Hh]andler",
      "Handler\\w+|read\\(\\)",
      "caf\xc3\xa9",
      "e\\s+Serve",
      "\\bServe\\(",
      "SERVE = \\d",
      "bad byte . Serve",
      "nothing",
      "absent_text",
      "ServeServe\\(Serve\\)",
  });
}

// Invalid bytes beside the required texts and the line breaks: cut
// sequences before a break, stray lead and continuation bytes, and patterns
// that name U+FFFD, which only decoding produces.
TEST_F(CodeSearchRegex, InvalidBytesBesideRequiredTextsAndBreaks) {
  put("e.go",
      "\xe2\x80\nServe tail\xe2\n\xc2Serve\xc2\x85Serve\xf0\x9f\n"
      "\x80\x80Serve(\xff)\r\n\xe2\x80\xa8\xe2\x80Serve\xed\xa0\x80 end\n");
  expect_same_as_every_line({
      "Serve",
      "Serve tail.$",
      "^.Serve",
      "^..Serve\\(",
      "\xef\xbf\xbdServe",
      "Serve\\(\xef\xbf\xbd\\)",
      "Serve.+end$",
      "Serve\\b",
  });
}

TEST_F(CodeSearchRegex, CountsEachLineOnceAcrossBreaksAndRepeats) {
  const Json result = repo->search_code({.query = "Serve", .is_regex = true, .limit = 100});
  // a.go: lines 2, 3, 5 (no: "serveFile" is lower case), 6, 8; b.py: 2, 3.
  EXPECT_EQ(where(result), (std::vector<std::string>{"a.go:2:5", "a.go:3:9", "a.go:6:24", "a.go:8:5", "b.py:2:17",
                                                     "b.py:3:13", "total 6"}));
}

}  // namespace
}  // namespace zn
