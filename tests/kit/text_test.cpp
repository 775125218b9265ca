// UTF-8 decoding, code-point measures, white space, line splitting and case
// mapping: the exact answers the text rules of the system rely on.
#include "kit/text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zn::kit {
namespace {

using Strings = std::vector<std::string>;

TEST(Utf8, ReplacementPerMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::string decoded;
    size_t length;  // in code points
  };
  const Case cases[] = {
      {"\x61\x80\x62", "\x61\xef\xbf\xbd\x62", 3},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", 2},                                  // overlong lead
      {"\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 3},                  // overlong 3-byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 3},                  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 4},  // > U+10FFFF
      {"\xe2\x82", "\xef\xbf\xbd", 1},                                              // truncated: one
      {"\xe2\x82\x61", "\xef\xbf\xbd\x61", 2},
      {"\xf0\x9f\x98", "\xef\xbf\xbd", 1},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", 1},
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd", 2},
      {"\xc2", "\xef\xbf\xbd", 1},
      {"\xe1\x80\xe2\xf0\x91\x92\xf1\xbf\x41", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\x41", 5},
      {"\xf8\x88\x80\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 5},
      {"\xed\x9f\xbf", "\xed\x9f\xbf", 1},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf", 2},
      {"", "", 0},
      {"plain ascii", "plain ascii", 11},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_replace(c.bytes), c.decoded);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.decoded);
    EXPECT_EQ(cp_len(c.bytes), c.length);
    EXPECT_EQ(to_u32(c.bytes).size(), c.length);
    EXPECT_EQ(from_u32(to_u32(c.bytes)), c.decoded);
  }
  EXPECT_EQ(from_u32(std::u32string{0x41, 0xD800, 0x110000, 0x1F600}), "A\xef\xbf\xbd\xef\xbf\xbd\xf0\x9f\x98\x80");
}

// The text form of a name that may not be UTF-8: valid text is itself,
// every byte outside a well-formed sequence keeps its value behind a mark,
// and the form gives the bytes back; names apart only in such bytes stay
// apart in it.
TEST(Utf8, ReversibleTextKeepsBytesApartAndGivesThemBack) {
  const std::string mark = "\xef\xbf\xbd";
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"src/caf\xe9.py", "src/caf" + mark + "E9.py"},
      {"src/caf\xe8.py", "src/caf" + mark + "E8.py"},
      {"src/caf\xc3\xa9.py", "src/caf\xc3\xa9.py"},  // UTF-8 is itself
      {"\xe2\x82", mark + "E2" + mark + "82"},       // a cut sequence, byte by byte
      {"\xc0\xaf/\xff", mark + "C0" + mark + "AF/" + mark + "FF"},
      {"a\xf0\x9f\x98\x80\x80", "a\xf0\x9f\x98\x80" + mark + "80"},
      {"", ""},
      {"plain", "plain"},
      // A name that holds U+FFFD of its own is itself.
      {"x" + mark + ".py", "x" + mark + ".py"},
  };
  std::set<std::string> texts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reversible_text(c.bytes), c.text);
    EXPECT_TRUE(is_valid_utf8(reversible_text(c.bytes)));
    EXPECT_EQ(bytes_of_reversible_text(c.text), c.bytes);
    texts.insert(reversible_text(c.bytes));
  }
  EXPECT_EQ(texts.size(), std::size(cases));
  // What only looks like a mark is left as it is: an ASCII value, lower-case
  // or missing digits.
  for (const std::string& text : {mark + "41", mark + "e9", mark + "E", mark}) {
    EXPECT_EQ(bytes_of_reversible_text(text), text);
  }
}

TEST(Utf8, AsciiRunsOfEveryLengthAroundOtherBytes) {
  // ASCII is skipped eight bytes at a time: every run length and offset
  // around an invalid byte and a two-byte character must read as before.
  for (size_t before = 0; before <= 19; ++before) {
    for (size_t after = 0; after <= 11; ++after) {
      const std::string head(before, 'a');
      const std::string tail(after, 'z');
      const std::string invalid = head + "\xff" + tail + "\xc3\xa9" + head;
      EXPECT_FALSE(is_valid_utf8(invalid));
      EXPECT_EQ(decode_utf8_replace(invalid), head + "\xef\xbf\xbd" + tail + "\xc3\xa9" + head);
      EXPECT_EQ(cp_len(invalid), 2 * before + after + 2);
      const std::string valid = head + "\xc3\xa9" + tail;
      EXPECT_TRUE(is_valid_utf8(valid));
      EXPECT_EQ(decode_utf8_replace(valid), valid);
      EXPECT_EQ(cp_len(valid), before + after + 1);
      // A lead byte cut off at the very end.
      EXPECT_EQ(cp_len(head + tail + "\xe2\x82"), before + after + 1);
      EXPECT_FALSE(is_valid_utf8(head + tail + "\xe2\x82"));
    }
  }
}

TEST(Utf8, CodePointCuts) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  EXPECT_EQ(cp_len(s), 4u);
  EXPECT_EQ(cp_prefix(s, 2), "a\xC3\xA9");
  EXPECT_EQ(cp_prefix(s, 0), "");
  EXPECT_EQ(cp_prefix(s, 99), s);
  EXPECT_EQ(cp_slice(s, 1, 3), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(cp_slice(s, 2), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(cp_slice(s, 3, 2), "");
  EXPECT_EQ(cp_slice(s, 10, 20), "");
  // A cut never splits bytes of one character; invalid bytes count as one.
  EXPECT_EQ(cp_slice("x\xE2\x82y", 1, 2), "\xef\xbf\xbd");
  EXPECT_EQ(cp_slice("x\xE2\x82y", 2), "y");
}

TEST(WhiteSpace, SetAndStrip) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                      0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
  for (char32_t cp : {0x00, 0x08, 0x21, 0x200B, 0x180E, 0xFEFF, 0x2060})
    EXPECT_FALSE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);

  EXPECT_EQ(strip("\xE3\x80\x80 xx \xC2\x85"), "xx");
  EXPECT_EQ(lstrip(" \t a b \n"), "a b \n");
  EXPECT_EQ(rstrip(" \t a b \n"), " \t a b");
  EXPECT_EQ(strip(" \n\t "), "");
  EXPECT_EQ(strip(""), "");
  EXPECT_EQ(strip("\xC2\xA0\xC3\xA9\xC2\xA0"), "\xC3\xA9");
  EXPECT_EQ(strip(" \xFF "), "\xFF");  // ill-formed bytes are kept, never space
  EXPECT_EQ(strip_chars("xxhixx", "x"), "hi");
  EXPECT_EQ(strip_chars("\xC3\xA9"
                        "ab\xC3\xA9",
                        "\xC3\xA9"),
            "ab");
  EXPECT_EQ(strip_chars("./a/.", "./"), "a");
  EXPECT_EQ(strip_chars("aaa", "a"), "");
}

TEST(Split, WhiteSpaceAndSeparator) {
  EXPECT_EQ(split_ws(" \t\xE3\x80\x80"
                     "a b\xC2\xA0"
                     "c\x1c d\xE2\x80\x8B \n"),
            (Strings{"a", "b", "c", "d\xE2\x80\x8B"}));
  EXPECT_EQ(split_ws("   "), Strings{});
  EXPECT_EQ(split_ws("one"), Strings{"one"});
  EXPECT_EQ(split("a,b,,c", ","), (Strings{"a", "b", "", "c"}));
  EXPECT_EQ(split("a,b,,c", ",", 1), (Strings{"a", "b,,c"}));
  EXPECT_EQ(split("", ","), Strings{""});
  EXPECT_EQ(split("a::b::", "::"), (Strings{"a", "b", ""}));
  EXPECT_THROW(split("a", ""), std::invalid_argument);
}

TEST(Split, Lines) {
  EXPECT_EQ(splitlines("a\r\nb\rc\nd\x0b"
                       "e\x0c"
                       "f\x1cg\x1dh\x1ei\xC2\x85j\xE2\x80\xA8k\xE2\x80\xA9l\n\nm\n"),
            (Strings{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "", "m"}));
  EXPECT_EQ(splitlines("a\r\nb\rc\n", true), (Strings{"a\r\n", "b\r", "c\n"}));
  EXPECT_EQ(splitlines(""), Strings{});
  EXPECT_EQ(splitlines("no end"), Strings{"no end"});
  EXPECT_EQ(splitlines("\n"), Strings{""});
  EXPECT_EQ(splitlines("x\x1fy"), Strings{"x\x1fy"});  // unit separator is space, not a break
}

TEST(Case, FullMapping) {
  struct Case {
    std::string in;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"Hello World", "hello world", "HELLO WORLD"},
      {"stra\xC3\x9F"
       "e \xEF\xAC\x81x",
       "stra\xC3\x9F"
       "e \xEF\xAC\x81x",
       "STRASSE FIX"},                                               // ß, ﬁ
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91\xCE\xA3",  // ΟΔΟΣ ΣΑΣ: final sigma
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCF\x83\xCE\xB1\xCF\x82",
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91\xCE\xA3"},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "\xC4\xB0STANBUL"},  // İ lowers to i + U+0307
      {"\xC7\x85", "\xC7\x86", "\xC7\x84"},                        // titlecase digraph
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
  }
  EXPECT_EQ(to_upper("a\xFF"), "A\xEF\xBF\xBD");
  EXPECT_EQ(ascii_lower("ABC\xC3\x89z"), "abc\xC3\x89z");
}

TEST(StringHelpers, Basics) {
  EXPECT_TRUE(starts_with("prefix-rest", "prefix"));
  EXPECT_TRUE(starts_with("x", ""));
  EXPECT_FALSE(starts_with("pre", "prefix"));
  EXPECT_TRUE(ends_with("file.py", ".py"));
  EXPECT_FALSE(ends_with("py", ".py"));
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(replace_all("aXbXXc", "X", "--"), "a--b----c");
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("abc", "", "-"), "-a-b-c-");
  EXPECT_EQ(replace_all("\xC3\xA9"
                        "a",
                        "", "-"),
            "-\xC3\xA9-a-");
}

}  // namespace
}  // namespace zn::kit
