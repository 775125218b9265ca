// Regex dialect, iteration rules, templates and limits: the exact answers
// that agents' search patterns and the system's own tables rely on.
#include "kit/regex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/paths.hpp"

namespace zn::kit {
namespace {

using Strings = std::vector<std::string>;
using Spans = std::vector<std::pair<size_t, size_t>>;

// Checks the Regex class and regex_escape against fixed answers: the dialect, the forms of
// matching, iteration, templates, error texts and match limits. Most tests compile a pattern, run
// it on a short UTF-8 subject and compare the result; spans and texts flatten a list of matches so
// that it can be compared in one step. Bad patterns and templates must raise RegexError, and
// runaway searches RegexLimitError. The last test runs the output of fnmatch_translate as a regex
// and holds it against fnmatchcase.
Spans spans(const std::vector<RegexMatch>& ms) {
  Spans out;
  for (const auto& m : ms) out.emplace_back(m.start(), m.end());
  return out;
}

Strings texts(const std::vector<RegexMatch>& ms) {
  Strings out;
  for (const auto& m : ms) out.push_back(m.group());
  return out;
}

TEST(Regex, MatchSearchFullmatch) {
  const auto ab = Regex::compile("a|ab");
  EXPECT_EQ(ab.fullmatch("ab")->group(), "ab");  // backtracks into the alternative
  EXPECT_EQ(ab.match("ab")->group(), "a");
  EXPECT_FALSE(Regex::compile("b").match("ab"));
  EXPECT_EQ(Regex::compile("b").search("ab")->start(), 1u);
  // The second argument is where matching begins, but offsets in the result still count from the
  // start of the subject, hence 1 and not 0.
  EXPECT_EQ(Regex::compile("b").match("ab", 1)->start(), 1u);
  EXPECT_FALSE(Regex::compile("^b").match("ab", 1));  // ^ only at the real start
  EXPECT_FALSE(Regex::compile("b").fullmatch("bb"));
  // A start beyond the end of the subject means no match, not an error.
  EXPECT_FALSE(Regex::compile("a").search("a", 5));
  // The same Regex serves all three forms, in any order.
  const auto word = Regex::compile(R"(\w+)");
  EXPECT_EQ(word.fullmatch("abc")->group(), "abc");
  EXPECT_EQ(word.search("  abc ")->group(), "abc");
  EXPECT_FALSE(word.match("  abc"));
}

TEST(Regex, DollarAndEndAnchors) {
  struct Case {
    const char* pattern;
    unsigned flags;
    const char* subject;
    bool found;
  };
  // Case folding is one character to one character, so ß meets ẞ but never "SS". In verbose mode a
  // comment runs to the newline, and the open brackets in it are ignored. "{,2}" means at most
  // two. The classes follow Unicode: \s also takes \x1c, U+0085 and U+3000, and \d takes digits of
  // other scripts. The STRASSE literals are split after a hex escape because the "E" or "e" that
  // follows is itself a hex digit.
  const Case cases[] = {
      {"a$", kNoFlags, "a\n", true},       // $ before a final newline
      {"a$", kNoFlags, "a\n\n", false},    // but only the final one
      {R"(a\Z)", kNoFlags, "a\n", false},  // \Z is the very end
      {R"(a\Z)", kNoFlags, "a", true},
      {"a$", kMultiline, "a\nb", true},
      {"^b", kMultiline, "a\nb", true},
      {"^b", kNoFlags, "a\nb", false},
      {"a.b", kNoFlags, "a\nb", false},
      {"a.b", kDotAll, "a\nb", true},
      {"STRA\xC3\x9F"
       "E",
       kIgnoreCase,
       "stra\xE1\xBA\x9E"
       "e",
       true},  // ß ~ ẞ (simple folding)
      {"stra\xC3\x9F"
       "e",
       kIgnoreCase, "STRASSE", false},
      {"\xC3\xA9", kIgnoreCase, "\xC3\x89", true},
      {"a b # comment [ (\n c", kVerbose, "abc", true},
      {"(?x) a b", kNoFlags, "ab", true},
      {"(?i)abc", kNoFlags, "ABC", true},
      {"(?u)x", kNoFlags, "x", true},
      {R"(\u00e9\U0001F600)", kNoFlags, "\xC3\xA9\xF0\x9F\x98\x80", true},
      {"^x{,2}$", kNoFlags, "xx", true},
      {"^x{,2}$", kNoFlags, "xxx", false},
      {R"(\s)", kNoFlags, "\x1c", true},
      {R"(\s)", kNoFlags, "\xC2\x85", true},
      {R"(\s)", kNoFlags, "\xE3\x80\x80", true},
      {R"([\s]x)", kNoFlags, "\x1fx", true},
      {R"(\S)", kNoFlags, "\x1c", false},
      {R"(\d)", kNoFlags, "\xD9\xA3", true},     // Arabic-Indic three
      {R"(\bw)", kNoFlags, "\xC3\xA9w", false},  // é is a word character
      {R"([\]a]+$)", kNoFlags, "]a]", true},
      {R"([]a]+$)", kNoFlags, "]a]", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Regex::compile(c.pattern, c.flags).search(c.subject).has_value(), c.found)
        << c.pattern << " on " << c.subject;
}

TEST(Regex, IterationRules) {
  // An empty match is allowed right after a non-empty one. In "abxd" the matches are empty at 0
  // and 1, "x" at 2, then empty at 3 and 4; the two that touch give the "--".
  EXPECT_EQ(Regex::compile("x*").sub("abxd", "-"), "-a-b--d-");
  EXPECT_EQ(Regex::compile("x*").split("axbc"), (Strings{"", "a", "", "b", "c", ""}));
  // Captured groups are put into the list between the pieces. Where ";" matched, group 1 took no
  // part and adds an empty string, so each separator adds the same number of entries.
  EXPECT_EQ(Regex::compile("(,)|;").split("a,b;c"), (Strings{"a", ",", "b", "", "c"}));
  EXPECT_EQ(spans(Regex::compile(R"(\b)").find_all("ab cd")), (Spans{{0, 0}, {2, 2}, {3, 3}, {5, 5}}));
  EXPECT_EQ(texts(Regex::compile(R"(\w+)").find_all("h\xC3\xA9llo w\xC3\xB6rld_1 \xD9\xA3")),
            (Strings{"h\xC3\xA9llo", "w\xC3\xB6rld_1", "\xD9\xA3"}));
  // Empty matches advance by whole characters.
  EXPECT_EQ(Regex::compile("").sub("\xC3\xA9"
                                   "a",
                                   "-"),
            "-\xC3\xA9-a-");
  EXPECT_EQ(Regex::compile("a").sub("aaaa", "b", 2), "bbaa");
  EXPECT_EQ(Regex::compile(R"(\d+)").sub("a1b22c", [](const RegexMatch& m) { return "<" + m.group() + ">"; }),
            "a<1>b<22>c");
  EXPECT_EQ(Regex::compile(",").split("a,b,"), (Strings{"a", "b", ""}));
  EXPECT_EQ(Regex::compile("z").split(""), Strings{""});
}

TEST(Regex, Groups) {
  const auto re = Regex::compile(R"((?P<user>\w+)@(?P<host>\w+)(!)?)");
  EXPECT_EQ(re.group_count(), 3u);
  EXPECT_EQ(re.group_index("host"), 2u);
  EXPECT_EQ(re.group_index("nope"), std::nullopt);
  auto m = re.search("mail joe@site now");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "joe");
  EXPECT_EQ(m->group(2), "site");
  // An unmatched group reads as an empty string, just like one that matched nothing; matched() or
  // a start of npos tells the two apart.
  EXPECT_FALSE(m->matched(3));
  EXPECT_EQ(m->group(3), "");
  EXPECT_EQ(m->start(3), std::string::npos);
  EXPECT_EQ(m->start(), 5u);
  EXPECT_EQ(m->end(), 13u);
  const auto twice = Regex::compile(R"((?P<x>\w)(?P=x))");
  EXPECT_EQ(twice.pattern(), R"((?P<x>\w)(?P=x))");
  EXPECT_EQ(texts(twice.find_all("abbcdd")), (Strings{"bb", "dd"}));
}

TEST(Regex, ReplacementTemplates) {
  const auto mail = Regex::compile(R"((\w+)@(\w+))");
  EXPECT_EQ(mail.sub("joe@site x", R"(\2 at \1 \g<0> \g<2>\\ \& \n)"), "site at joe joe@site site\\ \\& \n x");
  // Three octal digits are a character code, not a group number: \101 is 65, "A".
  EXPECT_EQ(Regex::compile("a").sub("a", R"(\101)"), "A");
  // Built by count because a "\0" literal would convert to an empty string.
  EXPECT_EQ(Regex::compile("a").sub("a", R"(\0)"), std::string(1, '\0'));
  EXPECT_EQ(Regex::compile("(a)|b").sub("ab", R"([\1])"), "[a][]");
  EXPECT_EQ(Regex::compile("(?P<n>a)").sub("xa", R"(<\g<n>>)"), "x<a>");
  struct Bad {
    const char* repl;
    const char* message;
  };
  // The position is that of the backslash for a bad escape, of the digit for \9, and of the first
  // character of the name for \g<...>; an unknown name carries no position. \400 is 256, one more
  // than a byte can hold.
  const Bad bad[] = {
      {R"(\x)", "bad escape \\x at position 0"},
      {R"(\g<3>)", "invalid group reference 3 at position 3"},
      {R"(\g<x)", "missing >, unterminated name at position 3"},
      {"\\", "bad escape (end of pattern) at position 0"},
      {R"(\9)", "invalid group reference 9 at position 1"},
      {R"(\g<name>)", "unknown group name 'name'"},
      {R"(\400)", "octal escape value \\400 outside of range 0-0o377 at position 0"},
      {R"(\g<-1>)", "bad character in group name '-1' at position 3"},
  };
  const auto re = Regex::compile("(a)(b)?");
  for (const auto& b : bad) {
    try {
      re.sub("ab", b.repl);
      ADD_FAILURE() << "accepted " << b.repl;
    } catch (const RegexError& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
}

TEST(Regex, BadPatternsRaise) {
  for (const char* p : {"(", "a{2,1}", "[a", "(?P<n>a)(?P<n>b)", "*"}) {
    try {
      Regex::compile(p);
      ADD_FAILURE() << "compiled " << p;
    } catch (const RegexError& e) {
      // Only the word "position" is required, so the rest of the message may change.
      EXPECT_NE(std::string(e.what()).find("position"), std::string::npos) << e.what();
    }
  }
}

TEST(Regex, CatastrophicBacktrackingHitsTheLimit) {
  // The 32 letters can be cut into a+ pieces in 2^31 ways, and the "!" makes each of them fail at
  // "$", so trying them all would take far too long. The limit must end the search with an error
  // instead of reporting no match.
  const auto re = Regex::compile("(a+)+$");
  const std::string subject = std::string(32, 'a') + "!";
  // Each pass runs one form, so search, match and find_all are each shown to raise the error and
  // to do so within two seconds.
  for (int form = 0; form < 3; ++form) {
    const auto start = std::chrono::steady_clock::now();
    try {
      if (form == 0) re.search(subject);
      if (form == 1) re.match(subject);
      if (form == 2) re.find_all(subject);
      ADD_FAILURE() << "no limit error, form " << form;
    } catch (const RegexLimitError& e) {
      EXPECT_NE(std::string(e.what()).find("limit"), std::string::npos) << e.what();
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 2000) << "form " << form;
  }
  // An ordinary heavy search over a large subject stays within the limits.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + " foo=bar;\n";
  EXPECT_EQ(Regex::compile(R"(^line \d+ (\w+)=(\w+);$)", kMultiline).find_all(big).size(), 20000u);
  // The limits must not be so tight that a long but linear match fails: here the group repeats
  // 200000 times.
  EXPECT_TRUE(Regex::compile(R"((?:a|b)*c)").fullmatch(std::string(200000, 'a') + "c"));
}

TEST(Regex, IllFormedSubjectIsNoError) {
  const auto re = Regex::compile("b.");
  const std::string subject =
      "a\xFF"
      "bc\xC3";
  auto m = re.search(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(), "bc");
  // The "." would have to take the byte FF for this to match.
  EXPECT_FALSE(Regex::compile("a.b").search(subject));  // the bad byte is no character
}

TEST(Regex, SharedBetweenThreads) {
  const auto re = Regex::compile(R"((\w+)=(\d+))");
  std::vector<std::thread> threads;
  // One int per thread, allocated up front, so each thread writes only its own element and no lock
  // is needed. A vector<bool> would not do, since its elements share bytes.
  std::vector<int> ok(4, 0);
  // t is captured by value because the loop goes on changing it. The other captures are
  // references, which stay valid because the threads are joined before the function ends.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string s = "k" + std::to_string(t) + "=" + std::to_string(i);
        auto m = re.fullmatch(s);
        // A round counts only if fullmatch, match and find_all all give the right answer.
        if (m && m->group(2) == std::to_string(i) && re.match(s) && re.find_all(s + " " + s).size() == 2) ++ok[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 500);
}

TEST(Regex, Escape) {
  // Spaces, tabs and "#" are escaped as well, because verbose mode would otherwise skip them or
  // start a comment; the kVerbose check below depends on this.
  EXPECT_EQ(regex_escape("a.b*c d#e\tf-g&h~i"), "a\\.b\\*c\\ d\\#e\\\tf\\-g\\&h\\~i");
  EXPECT_EQ(regex_escape("\xC3\xA9/_:"), "\xC3\xA9/_:");
  const std::string nasty = "(a+)+$ [x] {1} \\ | ^ # \n";
  EXPECT_TRUE(Regex::compile(regex_escape(nasty)).fullmatch(nasty));
  EXPECT_TRUE(Regex::compile(regex_escape(nasty), kVerbose).fullmatch(nasty));
}

TEST(Regex, GlobTranslationAgreesWithMatcher) {
  // The list of names includes "[!]", which the pattern "[!]" matches literally because its
  // bracket is never closed.
  const char* patterns[] = {"*.py",    "a*b*c", "[!a-c]x", "[]]",   "[z-a]", "[a-z-a]", "[a-]",   "[!]",
                            "**/*.py", "a?b",   "[a",      "x[^b]", "[\\]",  "[a&&b]",  "*[0-9]", "[!]]"};
  const char* names[] = {"a.py", "src/x/a.py", "abc", "axbxc", "dx", "-x", "]",    "z",  "-",
                         "[a",   "xb",         "x^",  "\\",    "&",  "x9", "a\nb", "!]", "[!]"};
  for (const char* p : patterns) {
    const auto re = Regex::compile(fnmatch_translate(p));
    for (const char* n : names)
      EXPECT_EQ(re.match(n).has_value(), fnmatchcase(n, p)) << "pattern " << p << " name " << n;
  }
}

}  // namespace
}  // namespace zn::kit
