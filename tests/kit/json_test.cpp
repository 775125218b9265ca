// JSON text forms: exact bytes of the writer, the reader's acceptance and
// messages, and float_repr's exact texts, which stored files and tool results
// carry.
#include "kit/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

namespace zn::kit {
namespace {

// Pins the JSON writer, the JSON reader and float_repr by comparing whole texts, so one changed
// byte of output or of an error message fails a test. The writer tests build values in memory,
// several of them with sample(), and compare the text; the reader tests go from text to value; a
// few go both ways. The last test joins the two sides: the text float_repr gives for a bit pattern
// must read back through json_loads as the same double. from_bits copies the bytes with memcpy
// because reading a uint64_t through a double pointer is undefined behaviour. The tests share no
// mutable state.
double from_bits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// A value touching every kind the writer handles, in insertion order.
Json sample() {
  // These keys are also in alphabetical order, so this value alone cannot tell insertion order
  // from sorted order; the tests with keys "b", "a" and "z", "y", "x", "w" do that.
  Json v = Json::object();
  v["a"] = 1.0;
  v["b"] = "\xC3\xA9";  // é
  v["c"] = Json::array({1, 2.5, nullptr, true, false});
  v["d"] = Json::object();
  v["e"] = Json::array();
  v["f"] = Json::object();
  v["f"]["g"] = Json::array({Json::object()});
  v["f"]["h"] = "\xF0\x9F\x98\x80\x7f\x01\"\\/\n";  // U+1F600, DEL, U+0001
  v["i"] = HUGE_VAL;
  v["j"] = -HUGE_VAL;
  v["k"] = std::nan("");
  // 1e16 and 1e-5 lie just past the range written without an exponent, and the exponent gets at
  // least two digits: 1e+16, 1e-05.
  v["l"] = 1e16;
  v["m"] = 1e-5;
  v["n"] = 60.0;
  v["o"] = -0.0;
  // Above 2^53, so it must stay an integer all the way: the nearest double is 123456789012345680,
  // and the last digits would change.
  v["p"] = 123456789012345678;
  return v;
}

TEST(JsonDumps, ReferenceForms) {
  const Json v = sample();
  // The emoji needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose top ten bits give d83d and
  // low ten bits de00. DEL is escaped too, though it is ASCII, while "/" is left alone.
  EXPECT_EQ(json_dumps(v),
            R"({"a": 1.0, "b": "\u00e9", "c": [1, 2.5, null, true, false], "d": {}, "e": [], )"
            R"("f": {"g": [{}], "h": "\ud83d\ude00\u007f\u0001\"\\/\n"}, "i": Infinity, "j": -Infinity, )"
            R"("k": NaN, "l": 1e+16, "m": 1e-05, "n": 60.0, "o": -0.0, "p": 123456789012345678})");
  EXPECT_EQ(json_dumps_compact(v), R"({"a":1.0,"b":"\u00e9","c":[1,2.5,null,true,false],"d":{},"e":[],)"
                                   R"("f":{"g":[{}],"h":"\ud83d\ude00\u007f\u0001\"\\/\n"},"i":Infinity,"j":-Infinity,)"
                                   R"("k":NaN,"l":1e+16,"m":1e-05,"n":60.0,"o":-0.0,"p":123456789012345678})");
  // Two spaces per level. Empty containers stay on one line, but "g" is opened out because it has
  // an element, even though that element is empty. The raw string holds the layout itself, so its
  // lines must not be re-indented with the code.
  EXPECT_EQ(json_dumps_indented(v), R"({
  "a": 1.0,
  "b": "\u00e9",
  "c": [
    1,
    2.5,
    null,
    true,
    false
  ],
  "d": {},
  "e": [],
  "f": {
    "g": [
      {}
    ],
    "h": "\ud83d\ude00\u007f\u0001\"\\/\n"
  },
  "i": Infinity,
  "j": -Infinity,
  "k": NaN,
  "l": 1e+16,
  "m": 1e-05,
  "n": 60.0,
  "o": -0.0,
  "p": 123456789012345678
})");
}

TEST(JsonDumps, IssueExamples) {
  Json v = Json::object();
  v["a"] = 1.0;
  v["b"] = "\xC3\xA9";
  EXPECT_EQ(json_dumps(v), "{\"a\": 1.0, \"b\": \"\\u00e9\"}");
  EXPECT_EQ(json_dumps(Json("\xF0\x9F\x98\x80")), "\"\\ud83d\\ude00\"");
  EXPECT_EQ(json_dumps(Json("\x7f")), "\"\\u007f\"");
  EXPECT_EQ(json_dumps_indented(Json::array()), "[]");
  EXPECT_EQ(json_dumps_indented(Json::object()), "{}");
}

TEST(JsonDumps, RawUtf8WhenNotAscii) {
  JsonStyle style;
  style.ensure_ascii = false;
  // Non-ASCII and DEL pass through; control characters are still escaped.
  EXPECT_EQ(json_dumps(Json("\xC3\xA9\xF0\x9F\x98\x80\x7f\x1f\t"), style),
            "\"\xC3\xA9\xF0\x9F\x98\x80\x7f\\u001f\\t\"");
  // Keys follow ensure_ascii just as values do.
  Json m = Json::object();
  m["k\xC3\xBC"] = "v";
  EXPECT_EQ(json_dumps(m, style), "{\"k\xC3\xBC\": \"v\"}");
}

TEST(JsonDumps, IllFormedUtf8BecomesReplacement) {
  // One U+FFFD per maximal invalid subpart: E2 82 is one, FF another.
  EXPECT_EQ(json_dumps(Json(std::string("a\xE2\x82"
                                        "b\xFF"))),
            "\"a\\ufffdb\\ufffd\"");
  // C0 can never start a well-formed sequence and AF is a continuation byte with no lead, so each
  // becomes its own U+FFFD, written here as the raw bytes EF BF BD.
  JsonStyle raw;
  raw.ensure_ascii = false;
  EXPECT_EQ(json_dumps(Json(std::string("\xC0\xAF")), raw), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(JsonDumps, StyleOptions) {
  Json v = Json::object();
  v["b"] = 1;
  // The inner keys are out of order too, which shows that sorting reaches nested objects.
  v["a"] = Json::object({{"d", 1}, {"c", 2}});
  JsonStyle sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(json_dumps(v, sorted), R"({"a": {"c": 2, "d": 1}, "b": 1})");

  JsonStyle zero;
  // An indent of zero still breaks lines, only without leading spaces. The comma before a break
  // has no space after it unless a separator is set.
  zero.indent = 0;
  EXPECT_EQ(json_dumps(Json::array({1, Json::array({2})}), zero), "[\n1,\n[\n2\n]\n]");

  JsonStyle custom;
  custom.indent = 1;
  // A separator that is set is written as given, so "1, " keeps its trailing space before the line
  // break.
  custom.item_separator = ", ";
  EXPECT_EQ(json_dumps(Json::array({1, 2}), custom), "[\n 1, \n 2\n]");

  JsonStyle strict;
  strict.allow_nan = false;
  EXPECT_EQ(json_dumps(Json(1.5), strict), "1.5");
  // The bad number sits inside an array, so the check must hold below the top level as well.
  // Finite floats, such as 1.5 above, are unaffected.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    try {
      json_dumps(Json::array({bad}), strict);
      FAIL() << "no error for " << bad;
    } catch (const JsonError& e) {
      EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
    }
  }
  EXPECT_THROW(json_dumps(Json::binary({1, 2})), JsonError);
}

TEST(JsonDumps, IntegersStayApartFromFloats) {
  EXPECT_EQ(json_dumps(Json(3)), "3");
  EXPECT_EQ(json_dumps(Json(3.0)), "3.0");
  EXPECT_EQ(json_dumps(Json(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(json_dumps(Json(UINT64_MAX)), "18446744073709551615");
  // The spelling decides the type. "-0" has neither fraction nor exponent, so it is an integer and
  // loses its sign; "1E2" has an exponent, so it is a float and comes back as 100.0.
  EXPECT_EQ(json_dumps(json_loads("[7, 7.0, -0, 1E2]")), "[7, 7.0, 0, 100.0]");
}

TEST(JsonDumps, LinearOnLargeStrings) {
  // 8 MB of text with an escape every 64 bytes: must be quick.
  std::string big;
  for (int i = 0; i < 131072; ++i) big += std::string(63, 'x') + "\n";
  const auto start = std::chrono::steady_clock::now();
  const std::string out = json_dumps(Json(big));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Each newline grows from one byte to the two of \n, and the quotes add two more: 8388608 +
  // 131072 + 2 = 8519682.
  EXPECT_EQ(out.size(), big.size() + 131072 + 2);
  EXPECT_LT(ms.count(), 2000);
}

TEST(JsonDumps, DepthLimit) {
  Json deep = Json::array();
  // Wrapping the first array 1100 times gives 1101 levels, which the writer must refuse with a
  // JsonError instead of recursing on.
  for (int i = 0; i < 1100; ++i) deep = Json::array({std::move(deep)});
  EXPECT_THROW(json_dumps(deep), JsonError);
}

TEST(JsonLoads, AcceptsNonFiniteWordsAndKeepsOrder) {
  // White space around the value is accepted. The keys run backwards, so a reader that sorted them
  // would give "wxyz" below.
  Json v = json_loads(" {\"z\": NaN, \"y\": Infinity, \"x\": -Infinity, \"w\": [1, 2.5e1, \"s\"]}\n");
  ASSERT_TRUE(v.is_object());
  std::string keys;
  for (auto& kv : v.items()) keys += kv.key();
  EXPECT_EQ(keys, "zyxw");
  EXPECT_TRUE(std::isnan(v["z"].get<double>()));
  EXPECT_EQ(v["y"].get<double>(), HUGE_VAL);
  EXPECT_EQ(v["x"].get<double>(), -HUGE_VAL);
  EXPECT_TRUE(v["w"][0].is_number_integer());
  // 25 is a whole number, but the text "2.5e1" makes it a float.
  EXPECT_TRUE(v["w"][1].is_number_float());
  EXPECT_EQ(v["w"][1].get<double>(), 25.0);
}

TEST(JsonLoads, NanRoundTrip) {
  Json v = Json::object();
  v["x"] = std::nan("");
  v["y"] = -HUGE_VAL;
  const std::string text = json_dumps(v);
  EXPECT_EQ(text, R"({"x": NaN, "y": -Infinity})");
  Json back = json_loads(text);
  EXPECT_TRUE(std::isnan(back["x"].get<double>()));
  EXPECT_EQ(back["y"].get<double>(), -HUGE_VAL);
  // NaN is not equal to itself, so comparing the two values would fail; writing the value again
  // and comparing texts avoids that.
  EXPECT_EQ(json_dumps(back), text);
}

TEST(JsonLoads, StringsAndEscapes) {
  // The raw string passes the backslashes on to the reader. The surrogate pair must join into one
  // four-byte character, and "\/" reads as a plain slash.
  EXPECT_EQ(json_loads(R"("\u00e9\ud83d\ude00\n\t\"\\\/")").get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\n\t\"\\/");
  // A lone surrogate cannot be held in UTF-8 text.
  EXPECT_EQ(json_loads(R"("\ud800x")").get<std::string>(), "\xEF\xBF\xBDx");
  EXPECT_EQ(json_loads("\"\xC3\xA9\"").get<std::string>(), "\xC3\xA9");
}

TEST(JsonLoads, DuplicateKeyKeepsFirstPlaceLastValue) {
  EXPECT_EQ(json_dumps(json_loads(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");
  // The same through the indexed path of large objects.
  std::string text = "{";
  // Keys k0 to k39 are distinct, and the trailing comma lets the repeated k3 be appended directly.
  // A size of 40 then shows that the repeat replaced a value instead of adding an entry, and k3 is
  // still the fourth key.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += "\"k3\": \"last\"}";
  Json v = json_loads(text);
  EXPECT_EQ(v.size(), 40u);
  EXPECT_EQ(v["k3"], "last");
  EXPECT_EQ(v.begin().key(), "k0");
  EXPECT_EQ(std::next(v.begin(), 3).key(), "k3");
}

TEST(JsonLoads, BigNumbers) {
  EXPECT_TRUE(json_loads("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(json_loads("-9223372036854775808").is_number_integer());
  // Integers that fit neither 64-bit type become the nearest double instead of an error. A float
  // too large for a double, such as 1e400, becomes infinity.
  Json huge = json_loads("123456789012345678901234567890");
  EXPECT_TRUE(huge.is_number_float());
  EXPECT_EQ(huge.get<double>(), 1.2345678901234568e+29);
  EXPECT_EQ(json_loads("1e400").get<double>(), HUGE_VAL);
}

TEST(JsonLoads, ErrorMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"  ", "Expecting value: line 1 column 3 (char 2)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {R"({"a":1,})", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {R"("a\x")", "Invalid \\escape: line 1 column 3 (char 2)"},
      {R"("\u12")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"a\nb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"1 2", "Extra data: line 1 column 3 (char 2)"},
      {"\xEF\xBB\xBF"
       "1",
       "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {R"({"a":})", "Expecting value: line 1 column 6 (char 5)"},
      {"[1,\n 2,\n ]", "Expecting value: line 3 column 2 (char 9)"},
      {"nul", "Expecting value: line 1 column 1 (char 0)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      // Positions count code points, not bytes.
      {"[\"\xC3\xA9\xC3\xA9\" x]", "Expecting ',' delimiter: line 1 column 7 (char 6)"},
  };
  for (const auto& c : cases) {
    try {
      json_loads(c.text);
      // ADD_FAILURE does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
  // The reader refuses ill-formed UTF-8, whereas the writer replaces it with U+FFFD.
  EXPECT_THROW(json_loads("\"\xFF\""), JsonError);
  // The brackets balance, so depth is the only ground for refusal.
  EXPECT_THROW(json_loads(std::string(2000, '[') + std::string(2000, ']')), JsonError);
}

TEST(FloatRepr, ReferenceShortestForms) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain digits are used from 0.0001 up to just below 1e16, and an exponent outside that range;
  // 9999999999999998.0 is the last double before the switch. Whole values keep ".0". The
  // non-finite texts are nan, inf and -inf, not the NaN and Infinity that json_dumps writes.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345.0, "123456789012345.0"},
      {60.0, "60.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-1.5, "-1.5"},
      {1e100, "1e+100"},
      {1.5e-7, "1.5e-07"},
      {9999999999999998.0, "9999999999999998.0"},
      {std::nan(""), "nan"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.value), c.text);

  // Bit patterns at the edges of the shortest round trip, with their exact
  // texts.
  struct Bits {
    uint64_t bits;
    const char* text;
  };
  // Bits fix each double exactly, with no decimal conversion by the compiler in between. The table
  // includes the smallest subnormal (5e-324), the smallest normal, 2^53, and 0.30000000000000004,
  // which needs all 17 digits because 0.3 names the double just below it.
  const Bits bits[] = {
      {0xf2a74de452e6b438ULL, "-1.989032661366619e+244"},
      {0x6513270e269e0d37ULL, "7.761117632285041e+178"},
      {0x0c5c7fd0a6a3a450ULL, "3.980498358697587e-249"},
      {0xd23f0824128b2f33ULL, "-1.5432835417340557e+88"},
      {0x36f675cc81e74ef5ULL, "6.294675241195386e-44"},
      {0x3d9c172411e20b8fULL, "6.387016158513563e-12"},
      {0x95e60af593bd04cfULL, "-3.51527970626667e-203"},
      {0x3898d190f9ebdaccULL, "4.6678633181812096e-36"},
      {0xc6f877186d76b07eULL, "-7.939416668807721e+33"},
      {0x7f15052434b9b5dfULL, "1.441484839555994e+304"},
      {0x3fd5555555555555ULL, "0.3333333333333333"},
      {0x3fe5555555555555ULL, "0.6666666666666666"},
      {0x4480f0cf064dd592ULL, "1e+22"},
      {0x44b52d02c7e14af6ULL, "1e+23"},
      {0x419d6f34547df3b6ULL, "123456789.123"},
      {0x0000000000000001ULL, "5e-324"},
      {0x0010000000000000ULL, "2.2250738585072014e-308"},
      {0x4340000000000000ULL, "9007199254740992.0"},
      {0x3fd3333333333334ULL, "0.30000000000000004"},
      {0x4132d68700000000ULL, "1234567.0"},
      {0x3e7ad7f29abcaf48ULL, "1e-07"},
      {0x4345ee2a2eb5a5c4ULL, "1.2345678901234568e+16"},
      {0x7e41eb2d66005835ULL, "1.5e+300"},
      {0xbdf12e0be826d695ULL, "-2.5e-10"},
  };
  for (const auto& b : bits) {
    EXPECT_EQ(float_repr(from_bits(b.bits)), b.text);
    // The comparison is exact, so a reader that rounds to a neighbouring double fails here even
    // when float_repr is right.
    EXPECT_EQ(json_loads(b.text).get<double>(), from_bits(b.bits)) << b.text;
  }
}

}  // namespace
}  // namespace zn::kit
