// The text rules of the extraction, as tables: FQN prefixes, quote stripping,
// docstring cleaning and truncation, signatures and body digests.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "engines/treesitter/treesitter.hpp"
#include "kit/repr.hpp"
#include "kit/text.hpp"

namespace zn {
namespace {

using Opt = std::optional<std::string>;

// The last suffix of the final component goes and separators become dots. Folder names keep their
// own dots, so "v1.2/mod.rs" gives "v1.2.mod" and only ".ts" leaves "a.test.ts".
TEST(TreeSitterText, PathToFqn) {
  // Edge rows: a leading dot is dropped and does not start a suffix (".env" gives "env"), a
  // trailing dot is no suffix ("name." stays), empty, "." and ".." components vanish, and a
  // backslash separates like a slash.
  const std::pair<const char*, const char*> cases[] = {
      {"src/app/models.py", "src.app.models"},
      {"pkg/__init__.py", "pkg.__init__"},
      {"web/a.test.ts", "web.a.test"},
      {".github/workflows/ci.yml", "github.workflows.ci"},
      {".env", "env"},
      {"docs/Makefile", "docs.Makefile"},
      {"/abs/repo/main.go", "abs.repo.main"},
      {"./src//a.py", "src.a"},
      {"src/./lib/", "src.lib"},
      {"a\\b.py", "a.b"},
      {"../x.py", "x"},
      {"name.", "name."},
      {"v1.2/mod.rs", "v1.2.mod"},
      {"", ""},
  };
  for (const auto& [path, prefix] : cases) EXPECT_EQ(TreeSitterEngine::_path_to_fqn(path), prefix) << path;
}

// One outer pair is removed, and only when both ends are the same quote character. A lone quote
// stays because one character cannot be both ends, while two quotes leave an empty string.
TEST(TreeSitterText, StripMatchingQuotes) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"a\"", "a"}, {"'a'", "a"},         {"\"a'", "\"a'"},   {"\"", "\""}, {"'", "'"},
      {"\"\"", ""},   {"\"a\"b\"", "a\"b"}, {"plain", "plain"}, {"", ""},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(TreeSitterEngine::_strip_matching_quotes(text), expected) << text;
}

// The limit is 500 code points with the dots included: 500 pass unchanged, while 501 become 497
// plus "...".
TEST(TreeSitterText, TruncateDocstringCountsCodePoints) {
  EXPECT_EQ(_truncate_docstring(""), std::make_pair(std::string(), false));
  const std::string exact(500, 'x');
  EXPECT_EQ(_truncate_docstring(exact), std::make_pair(exact, false));
  auto [cut, truncated] = _truncate_docstring(std::string(501, 'x'));
  EXPECT_TRUE(truncated);
  EXPECT_EQ(cut, std::string(497, 'x') + "...");
  std::string accents;
  // Each accent takes two bytes in UTF-8, so this text is 1200 bytes but 600 code points. The cut
  // result holds 500 code points in 997 bytes; a cut counted in bytes would fail the length check
  // and could split a character.
  for (int i = 0; i < 600; ++i) accents += "\u00e9";
  auto [cut2, truncated2] = _truncate_docstring(accents);
  EXPECT_TRUE(truncated2);
  EXPECT_EQ(kit::cp_len(cut2), 500u);
  EXPECT_TRUE(cut2.ends_with("\u00e9..."));
}

// Prefix letters match in either case. Blank space is trimmed at the two ends only, so inner blank
// lines and indentation survive, and a docstring with nothing left is nullopt, not an empty
// string.
TEST(TreeSitterText, CleanPythonDocstring) {
  const std::pair<const char*, Opt> cases[] = {
      {"r\"\"\"A raw sentence.\"\"\"", "A raw sentence."},
      {"Rb'x'", "x"},
      {"BR'x'", "x"},
      {"u'x'", "x"},
      {"f\"x\"", "x"},
      {"rb\"x\"", "x"},
      {"ur'x'", "ur'x'"},  // not a known prefix: nothing removed
      {"'''   '''", std::nullopt},
      {"\"\"\"\"\"\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"\"\"Summary line\n\n    Details\n    \"\"\"", "Summary line\n\n    Details"},
      {"\"\"\"Keeps \\n escapes\r\n\"\"\"", "Keeps \\n escapes"},
      {"'single'", "single"},
  };
  for (const auto& [literal, expected] : cases) {
    // Only the text is compared here; the truncation flag, the second of the pair, is checked
    // below.
    EXPECT_EQ(TreeSitterEngine::_clean_python_docstring(literal).first, expected) << literal;
  }
  const std::string long_doc = "\"\"\"" + std::string(501, 'd') + "\"\"\"";
  auto [doc, truncated] = TreeSitterEngine::_clean_python_docstring(long_doc);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(doc, std::string(497, 'd') + "...");
  // Trimming must come before measuring: there are 504 characters between the quotes, but the 500
  // left after the strip fit the limit, so the flag stays false.
  const std::string kept = "\"\"\"  " + std::string(500, 'k') + "  \"\"\"";
  EXPECT_EQ(TreeSitterEngine::_clean_python_docstring(kept), std::make_pair(Opt(std::string(500, 'k')), false));
}

TEST(TreeSitterText, CleanBlockComment) {
  const std::pair<const char*, Opt> cases[] = {
      {"/**\n * Sentence one.\n *\n * @param id the id\n */", "Sentence one.  @param id the id"},
      {"/** One line. */", "One line."},
      {"/* plain */", "plain"},
      {"/** */", std::nullopt},
      {"/***/", std::nullopt},
      {"/**\n ** two stars\n */", "* two stars"},
      {"/*!\n inner\n*/", "! inner"},
  };
  for (const auto& [comment, expected] : cases) {
    EXPECT_EQ(TreeSitterEngine::_clean_block_comment(comment).first, expected) << comment;
  }
}

// Line numbers start at 0, and one past the last line gives nullopt. The strip also takes the "\r"
// of a CRLF ending.
TEST(TreeSitterText, SignatureIsTheStrippedLineCutAt200) {
  const std::string line200(200, 's');
  const std::string line201 = std::string(201, 't');
  const std::string text = "first\n  def area(self, w, h):\r\n" + line200 + "\n" + line201;
  EXPECT_EQ(TreeSitterEngine::_signature_of_line(text, 0), Opt("first"));
  EXPECT_EQ(TreeSitterEngine::_signature_of_line(text, 1), Opt("def area(self, w, h):"));
  EXPECT_EQ(TreeSitterEngine::_signature_of_line(text, 2), Opt(line200));
  // 201 characters become 197 plus three dots, exactly 200; the line above, at 200, is left whole.
  EXPECT_EQ(TreeSitterEngine::_signature_of_line(text, 3), Opt(std::string(197, 't') + "..."));
  EXPECT_EQ(TreeSitterEngine::_signature_of_line(text, 4), std::nullopt);
}

TEST(TreeSitterText, BodyDigestKeepsLogicAndCalls) {
  // A nullopt digest means that no line of the body was kept.
  struct Case {
    const char* body;
    Opt digest;
  };
  const Case cases[] = {
      {"def f(): return 1", std::nullopt},  // one line: the signature line is always dropped
      {"def f():\n    x = 1\n    y = 'a'\n", std::nullopt},
      {"def f():\n    # note\n    // note\n", std::nullopt},
      {"f {\n  return x\n  if ready:\n  else:\n  await job\n  save(item)\n}",
       "return x\nif ready:\nelse:\nawait job\nsave(item)"},
      {"f {\n  x = 1\n  }\n  # call()\n  // call()\n  * call()\n  If x\n  elsewhere = 2\n  \"\"\"call()\n",
       std::nullopt},
      {"f {\n  If save(x)\n  /* call() */\n\n\n  r\u00e9sum\u00e9 (x)\n",
       "If save(x)\n/* call() */\nr\u00e9sum\u00e9 (x)"},
      {"f {\r\n  return 1\r\n  go work\r\n}\r\n", "return 1\ngo work"},
      // A call is a word character, optional blanks, "(": anywhere in the line.
      {"f {\n  (x)\n  iffy = doing\n  a_very_long_name_without_a_call = other_long_name\n}", std::nullopt},
      {"f {\n  x = (a) + long_name_\t (b)\n  ok = [\u00e9(1)]\n  elif(x)\n}",
       "x = (a) + long_name_\t (b)\nok = [\u00e9(1)]\nelif(x)"},
      // An invalid byte is read as U+FFFD, as the rest of the line is kept.
      {"f {\n  \xff save()\n  \xfe\n}", "\xef\xbf\xbd save()"},
  };
  for (const Case& c : cases) EXPECT_EQ(TreeSitterEngine::_body_digest_of(c.body), c.digest) << c.body;
}

// Two implementations of the same line test must give the same answer, so a change to the
// keywords, the blanks or the word characters has to be made in both.
TEST(TreeSitterText, BodyDigestLineTestAgreesWithItsPattern) {
  // Lines made of the tokens that decide the answer: keywords alone, inside
  // longer words and next to digits or "_", calls with and without blanks
  // (the dialect's blanks include U+001C..U+001F), and non-ASCII words.
  const std::string tokens[] = {"if",     "elif",   "else",   "go",     "do",       "iffy", "_if", "if_",
                                "2if",    "x",      "call",   "(",      ")",        " ",    "\t",  "\v",
                                "\r",     "\x1c",   "\x1f",   "\x1b",   "=",        ".",    "2",   "_",
                                "return", "\u00e9", "\u00a0", "\u2003", "caf\u00e9"};
  // The fixed seed repeats the same lines on each run with a given standard library, so a mismatch
  // can be reproduced.
  std::mt19937 random(20261228);
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<size_t> pick(0, std::size(tokens) - 1);
  std::uniform_int_distribution<int> length(0, 10);
  for (int i = 0; i < 40000; ++i) {
    std::string line;
    // Tokens are joined with nothing between them, so new words arise at the seams: "if" then "2"
    // is no keyword, while "x", "\t", "(" is a call. A length of 0 tests the empty line.
    for (int k = length(random); k > 0; --k) line += tokens[pick(random)];
    ASSERT_EQ(TreeSitterEngine::_is_body_digest_line(line), TreeSitterEngine::_is_body_digest_line_by_pattern(line))
        << kit::repr_str(line);
  }
}

TEST(TreeSitterText, BodyDigestStopsAt800) {
  // Eight kept lines of 100 characters: the eighth brings the count to 808
  // and the joined 807 characters are cut to 800.
  std::string body = "def f():\n";
  std::string line = "call(" + std::string(94, 'a') + ")";
  // The numbers below hold only for lines of exactly 100 characters: 5 for "call(", 94 letters and
  // the bracket.
  ASSERT_EQ(line.size(), 100u);
  // Twelve lines are more than the digest can hold, so the limit ends it and not the end of the
  // body. The four-space indent is stripped and does not count.
  for (int i = 0; i < 12; ++i) body += "    " + line + "\n";
  auto digest = TreeSitterEngine::_body_digest_of(body);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size(), 800u);
  // Seven lines with their newlines fill 707 characters, which leaves 93 for the eighth. The cut
  // is plain, with no "..." added.
  EXPECT_EQ(digest->substr(7 * 101), line.substr(0, 93));
}

}  // namespace
}  // namespace zn
