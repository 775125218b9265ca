// The texts every match of a pattern must contain: what a pattern proves,
// and that the proof holds (no subject that matches lacks them all).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/regex.hpp"

namespace zn::kit {
namespace {

using Texts = std::vector<std::string>;

TEST(RequiredLiterals, WhatAPatternProves) {
  struct Case {
    const char* pattern;
    unsigned flags;
    std::optional<Texts> texts;
  };
  const Case cases[] = {
      {"func", kNoFlags, Texts{"func"}},
      {"func\\s+\\w+Handler", kNoFlags, Texts{"Handler"}},
      {"^func \\(\\w+ \\*Server\\)", kNoFlags, Texts{" *Server)"}},
      {"ab?cd", kNoFlags, Texts{"cd"}},       // "b" may be absent, so is "a" next to it
      {"abc*d", kNoFlags, Texts{"ab"}},       //
      {"abc+de", kNoFlags, Texts{"abc"}},     // "c" once, not "cde" in one run
      {"ab{2}cde", kNoFlags, Texts{"cde"}},   // a counted repeat claims nothing
      {"ab{,3}cde", kNoFlags, Texts{"cde"}},  //
      {"x{y", kNoFlags, Texts{"y"}},          // a plain brace
      {"foo.*bar", kNoFlags, Texts{"foo"}},   // the longest run, the first of equals
      {"(foo)bar", kNoFlags, Texts{"bar"}},   // groups are passed over
      {"(?:a|b)cd", kNoFlags, Texts{"cd"}},   //
      {"[abc]def", kNoFlags, Texts{"def"}},   //
      {"[]x]yz", kNoFlags, Texts{"yz"}},      // "]" first in a class is a member
      {"[[:alpha:]]+ok", kNoFlags, Texts{"ok"}},
      {"Read|Write", kNoFlags, Texts{"Read", "Write"}},
      {"Read\\w*|Writer", kNoFlags, Texts{"Read", "Writer"}},
      {"\\.go\\b", kNoFlags, Texts{".go"}},               // an escaped mark is plain
      {"a\\\\b", kNoFlags, Texts{"a\\b"}},                //
      {"caf\xc3\xa9s?", kNoFlags, Texts{"caf\xc3\xa9"}},  // "s" optional, "é" whole
      {"Error", kIgnoreCase, Texts{"error"}},             // folded, ASCII only
      {"Read|WRITE", kIgnoreCase, Texts{"read", "write"}},
      // No proof.
      {"", kNoFlags, std::nullopt},
      {".*", kNoFlags, std::nullopt},
      {"\\w+", kNoFlags, std::nullopt},
      {"a?", kNoFlags, std::nullopt},
      {"foo|", kNoFlags, std::nullopt},            // an empty branch matches anywhere
      {"foo|\\d+", kNoFlags, std::nullopt},        // a branch without a run
      {"(?i)foo", kNoFlags, std::nullopt},         // inline flags change the rest
      {"foo(?x) bar", kNoFlags, std::nullopt},     //
      {"foo bar", kVerbose, std::nullopt},         //
      {"\\x41BC", kNoFlags, std::nullopt},         // code point escapes
      {"\\u0041BC", kNoFlags, std::nullopt},       //
      {"\\QA.B\\E", kNoFlags, std::nullopt},       //
      {"(a)\\1bc", kNoFlags, std::nullopt},        // back references
      {"\\p{L}bc", kNoFlags, std::nullopt},        //
      {"caf\xc3\xa9", kIgnoreCase, std::nullopt},  // no ASCII fold for "é"
      {"a\xe2\x80\xa8"
       "b",
       kNoFlags, std::nullopt},  // a line break inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto got = required_literals(c.pattern, c.flags);
    ASSERT_EQ(got.has_value(), c.texts.has_value());
    if (!got) continue;
    EXPECT_EQ(got->any_of, *c.texts);
    EXPECT_EQ(got->ignore_case, (c.flags & kIgnoreCase) != 0);
  }
}

TEST(RequiredLiterals, EveryMatchingSubjectHoldsOne) {
  const char* patterns[] = {"ab?cd",    "abc+de",          "ab{2}cde", "x{y",    "foo.*bar",
                            "(foo)bar", "Read\\w*|Writer", "\\.go\\b", "[]x]yz", "func\\s+\\w+Handler"};
  const char* subjects[] = {"acd",     "abcd",   "abccde", "abbcde", "x{y", "xxy", "foobar",
                            "foo bar", "Reader", "Writer", "a.go",   "]yz", "xyz", "func ServeHandler",
                            "func  h"};
  for (const char* pattern : patterns) {
    auto texts = required_literals(pattern);
    ASSERT_TRUE(texts) << pattern;
    Regex re = Regex::compile(pattern);
    for (const char* subject : subjects) {
      if (!re.search(subject)) continue;
      bool holds = false;
      for (const std::string& text : texts->any_of)
        holds = holds || std::string(subject).find(text) != std::string::npos;
      EXPECT_TRUE(holds) << pattern << " matches " << subject;
    }
  }
}

TEST(RegexSearchStart, AgreesWithSearch) {
  Regex re = Regex::compile("(a)(b)?c");
  Regex wider = Regex::compile("(x)(y)(z)(w)");
  for (const char* subject : {"", "c", "zzac", "abc", "xyzw"}) {
    SCOPED_TRACE(subject);
    auto m = re.search(subject);
    auto start = re.search_start(subject);
    ASSERT_EQ(m.has_value(), start.has_value());
    if (m) {
      EXPECT_EQ(m->start(), *start);
    }
    // The thread's match data grows for a pattern of more groups.
    EXPECT_EQ(wider.search_start(subject).has_value(), wider.search(subject).has_value());
  }
}

}  // namespace
}  // namespace zn::kit
