// Literal forms, half-even rounding and lenient number parsing: the exact
// texts that messages and configuration values show.
#include "kit/repr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace zn::kit {
namespace {

// Single quotes are the default. A text with a single quote and no double quote switches to double
// quotes; with both kinds inside, single quotes stay and the inner one is escaped. Escapes take
// two hex digits below U+0100, four up to U+FFFF and eight above.
TEST(Repr, Strings) {
  struct Case {
    // A std::string, since one case starts with a NUL byte and passes its length of 4; as a C
    // string it would read as empty.
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"text", "'text'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tnl\nret\r", "'tab\\tnl\\nret\\r'"},
      {std::string("\x00\x07\x1b\x7f", 4), "'\\x00\\x07\\x1b\\x7f'"},
      {"\xC3\xA9 \xC3\xBC", "'\xC3\xA9 \xC3\xBC'"},                         // printable, kept
      {"\xC2\x85\xC2\xA0\xC2\xAD", "'\\x85\\xa0\\xad'"},                    // NEL, NBSP, soft hyphen
      {"\xE2\x80\xA8\xE2\x80\x8B\xEE\x80\x80", "'\\u2028\\u200b\\ue000'"},  // Zl, Cf, Co
      {"\xF0\x9F\x98\x80", "'\xF0\x9F\x98\x80'"},
      {"\xF3\xA0\x80\x81", "'\\U000e0001'"},
      {"\xCD\xB8", "'\\u0378'"},  // unassigned
      {"", "''"},
      {"\xFF", "'\xEF\xBF\xBD'"},  // ill-formed bytes read as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(repr_str(c.text), c.expected) << c.text;
}

TEST(Repr, Values) {
  Json v = Json::object();
  // The keys go in as k, b, n, e and must come out in that order, so Json has to keep insertion
  // order.
  v["k"] = 1;
  v["b"] = Json::array({true, false, nullptr, 1.0, "a", 1e-05, std::nan("")});
  v["n"] = Json::object();
  v["e"] = Json::array();
  EXPECT_EQ(repr(v), "{'k': 1, 'b': [True, False, None, 1.0, 'a', 1e-05, nan], 'n': {}, 'e': []}");
  EXPECT_EQ(repr(Json("x")), "'x'");
  EXPECT_EQ(repr(Json(-HUGE_VAL)), "-inf");
  EXPECT_EQ(repr(Json(nullptr)), "None");
}

TEST(Repr, TypeNames) {
  const std::pair<Json, const char*> cases[] = {
      {Json::object(), "dict"}, {Json::array(), "list"}, {Json("x"), "str"},   {Json(1), "int"},
      {Json(1u), "int"},        {Json(1.5), "float"},    {Json(true), "bool"}, {Json(nullptr), "NoneType"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(type_name(value), name) << value.dump();
}

TEST(Repr, TextFormAndTruth) {
  EXPECT_EQ(text_form(Json("it's")), "it's");  // a text stands as it is
  EXPECT_EQ(text_form(Json(5)), "5");
  EXPECT_EQ(text_form(Json(nullptr)), "None");
  EXPECT_EQ(text_form(Json(true)), "True");
  // The bare form is for the outermost text; inside a list a text takes its quoted literal form.
  EXPECT_EQ(text_form(Json::array({"a"})), "['a']");

  struct Case {
    Json value;
    bool truth;
  };
  // NaN is true because it differs from zero, and a list holding one 0 is true because its size
  // counts, not its elements.
  const Case cases[] = {
      {nullptr, false},
      {false, false},
      {0, false},
      {0u, false},
      {0.0, false},
      {"", false},
      {Json::array(), false},
      {Json::object(), false},
      {true, true},
      {-1, true},
      {std::nan(""), true},
      {" ", true},
      {Json::array({0}), true},
      {Json{{"k", nullptr}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(c.value), c.truth) << c.value.dump();
}

TEST(RoundHalfEven, ExactBinaryValue) {
  struct Case {
    double value;
    int ndigits;
    double expected;
  };
  // Ties are judged on the exact value the double holds. 0.125 is a true tie and goes to the even
  // 0.12, while 2.675 is stored slightly below its decimal text and gives 2.67; scaling it by 100
  // in double arithmetic would land on 267.5 and yield 2.68. Negative digits round left of the
  // point: 12350 is 123.5 hundreds and goes to 124. The rows with 320 and 400 digits need powers
  // of ten beyond the range of a double.
  const Case cases[] = {
      {0.125, 2, 0.12},
      {2.675, 2, 2.67},
      {0.5, 0, 0.0},
      {1.5, 0, 2.0},
      {2.5, 0, 2.0},
      {-0.5, 0, -0.0},
      {-2.5, 0, -2.0},
      {0.375, 2, 0.38},
      {1.005, 2, 1.0},
      {12345.0, -2, 12300.0},
      {12350.0, -2, 12400.0},
      {12250.0, -2, 12200.0},
      {15.0, -1, 20.0},
      {25.0, -1, 20.0},
      {5.0, -1, 0.0},
      {4.9, -1, 0.0},
      {50.0, -2, 0.0},
      {51.0, -2, 100.0},
      {-0.4, 0, -0.0},
      {1e300, -300, 1e300},
      {123.456, 1, 123.5},
      {0.30000000000000004, 15, 0.3},
      {1.23456789e-05, 7, 1.23e-05},
      {1e-320, 320, 1e-320},
      {7.0, 400, 7.0},
      {7.0, -400, 0.0},
      {0.0001234, 5, 0.00012},
      {1234.5678, -3, 1000.0},
      {999.5, 0, 1000.0},
      {9.995, 2, 9.99},
      {6.5, -1, 10.0},
      {1.0000000000000002e+16, 0, 1.0000000000000002e+16},
      {0.285, 2, 0.28},
      {0.015, 2, 0.01},
      {100.0, -2, 100.0},
      {1000.0, -3, 1000.0},
  };
  for (const auto& c : cases) {
    const double got = round_half_even(c.value, c.ndigits);
    EXPECT_EQ(got, c.expected) << c.value << " to " << c.ndigits;
    // -0.0 compares equal to 0.0, so without this check the -0.5 and -0.4 rows would accept a lost
    // sign.
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << c.value << " to " << c.ndigits;
  }
  // NaN never equals itself, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
  EXPECT_EQ(round_half_even(HUGE_VAL, 2), HUGE_VAL);
}

TEST(ParseInt, Leniency) {
  struct Case {
    std::string text;
    std::optional<int64_t> expected;
  };
  // White space is dropped around the number but not after its sign. An underscore needs a digit
  // on both sides, and a leading zero does not mean octal: 010 is 10.
  const Case cases[] = {
      {"1_000", 1000},
      {" 42 ", 42},
      {"+7", 7},
      {"-0", 0},
      {"010", 10},
      {"\xD9\xA1\xD9\xA2", 12},  // Arabic-Indic digits
      {"\xE3\x80\x80 5\n", 5},   // ideographic space around
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.0", std::nullopt},
      {" - 1", std::nullopt},
      {"9223372036854775808", std::nullopt},  // beyond 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.text), c.expected) << "'" << c.text << "'";
}

TEST(ParseInt, TooWideIsToldApartFromNoInteger) {
  struct Case {
    std::string text;
    IntText kind;
    int64_t value;
  };
  // 9223372036854775808 fits only with a minus sign, as the negative range reaches one further
  // than the positive.
  const Case cases[] = {
      {"-9223372036854775808", IntText::valid, INT64_MIN},
      {" 9_223_372_036_854_775_807 ", IntText::valid, INT64_MAX},
      {"9223372036854775808", IntText::too_wide, 0},
      {"-9223372036854775809", IntText::too_wide, 0},
      {"123456789012345678901234567890", IntText::too_wide, 0},
      {"12x", IntText::invalid, 0},
      {"1__0", IntText::invalid, 0},
      {"", IntText::invalid, 0},
  };
  for (const auto& c : cases) {
    // Both failing kinds expect 0 here, so digits gathered before a failure, such as the 12 of
    // 12x, must not show.
    int64_t out = 0;
    EXPECT_EQ(parse_int_text(c.text, out), c.kind) << "'" << c.text << "'";
    EXPECT_EQ(out, c.value) << "'" << c.text << "'";
  }
}

TEST(ParseFloat, Leniency) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  // Size is no failure: 1e400 becomes infinity and 1e-400 becomes zero. The underscore rule holds
  // in the exponent too, so 1e1_0 reads as 1e10, while 1_e5 has no digit after its underscore.
  const Case cases[] = {
      {"1_000.5", 1000.5},
      {"1e5", 100000.0},
      {"1E-5", 1e-05},
      {".5", 0.5},
      {"5.", 5.0},
      {"inf", HUGE_VAL},
      {"-Infinity", -HUGE_VAL},
      {"1e1_0", 1e10},
      {" 3.25 ", 3.25},
      {"1e400", HUGE_VAL},
      {"-1e400", -HUGE_VAL},
      {"1e-400", 0.0},
      {"1.5_5", 1.55},
      {"\xD9\xA1.\xD9\xA5", 1.5},
      {"42", 42.0},
      {"-0.0", -0.0},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1_e5", std::nullopt},
      {"0x1p3", std::nullopt},
      {"infinit", std::nullopt},
      {"--1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"e5", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_float(c.text), c.expected) << "'" << c.text << "'";
  // Kept out of the table because EXPECT_EQ on two NaN values fails. A sign, any letter case and
  // outer spaces are accepted.
  for (const char* nan_text : {"NaN", "nan", "+nAn", " -nan "}) {
    auto v = parse_float(nan_text);
    ASSERT_TRUE(v.has_value()) << nan_text;
    EXPECT_TRUE(std::isnan(*v));
  }
}

}  // namespace
}  // namespace zn::kit
