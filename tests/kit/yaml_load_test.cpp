// The YAML reader: YAML 1.1 resolution of plain scalars, anchors, merges,
// tags, duplicate keys, and the failures a caller must be able to tell apart.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kit/yaml.hpp"

namespace {

using zn::kit::Json;
using zn::kit::TextDecodeError;
using zn::kit::yaml_dump;
using zn::kit::yaml_load;
using zn::kit::YamlError;

// Puts the text unquoted into a one-key document, so it is parsed as YAML source and may carry
// quotes, tags or flow brackets. An empty argument leaves the key without a value, which reads as
// null. Errors from the reader pass through to the caller.
Json value_of(const std::string& plain) { return yaml_load("v: " + plain + "\n").at("v"); }

// Same kind and same value (NaN equal to NaN).
::testing::AssertionResult same(const Json& a, const Json& b) {
  // The kinds are compared first because Json's own equality treats 1 and 1.0 as equal. Signed and
  // unsigned integers count as one kind, since the same number may be held either way.
  if (a.type() != b.type() && !(a.is_number_integer() && b.is_number_integer())) {
    return ::testing::AssertionFailure() << a.dump() << " (" << a.type_name() << ") vs " << b.dump() << " ("
                                         << b.type_name() << ")";
  }
  // The kinds already match here, so a float on the left means a float on the right and both reads
  // are valid.
  if (a.is_number_float() && std::isnan(a.get<double>()) && std::isnan(b.get<double>())) {
    return ::testing::AssertionSuccess();
  }
  if (a != b) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
  return ::testing::AssertionSuccess();
}

struct Resolution {
  const char* plain;
  Json expected;
};

// The YAML 1.1 resolution table: every plain form, what it reads as, and the
// same value again after a write and a read.
TEST(YamlLoad, PlainScalarsResolveByYaml11AndRoundTrip) {
  const double inf = std::numeric_limits<double>::infinity();
  // Colons make base-60 numbers: 190:20:30 is 190*3600 + 20*60 + 30 = 685230, and 1:30.5 is 90.5.
  // In 12:60 the last part is not below 60, so it stays text. A leading zero means octal: 017 is
  // 15, while 08 has a digit octal lacks and stays text. Underscores are looser than in parse_int:
  // 1_ reads as 1.
  const Resolution cases[] = {
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"", nullptr},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"yes", true},
      {"Yes", true},
      {"YES", true},
      {"on", true},
      {"On", true},
      {"ON", true},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"no", false},
      {"No", false},
      {"NO", false},
      {"off", false},
      {"Off", false},
      {"OFF", false},
      // Not booleans in this reader.
      {"y", "y"},
      {"n", "n"},
      {"tRUE", "tRUE"},
      {"nULL", "nULL"},
      {"0", 0},
      {"12", 12},
      {"-12", -12},
      {"+12", 12},
      {"1_000", 1000},
      {"0b101", 5},
      {"-0b101", -5},
      {"017", 15},
      {"00", 0},
      {"0x1F", 31},
      {"0x_1f", 31},
      {"1:30", 90},
      {"190:20:30", 685230},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      // Beyond 64 bits: a float, never a text.
      {"9223372036854775808", 9223372036854775808.0},
      // Not integers.
      {"08", "08"},
      {"0b", "0b"},
      {"0x", "0x"},
      {"1_", 1},
      {"_1", "_1"},
      {"1.5", 1.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"+1.5", 1.5},
      {"1.0e-05", 1e-05},
      {"1.5E+3", 1500.0},
      {"6.8523015e+5", 685230.15},
      {"1_0.5", 10.5},
      {"1:30.5", 90.5},
      {".inf", inf},
      {".Inf", inf},
      {"+.INF", inf},
      {"-.inf", -inf},
      {".nan", NAN},
      {".NaN", NAN},
      {".NAN", NAN},
      // Not floats: YAML 1.1 wants a point and a signed exponent.
      {"1e3", "1e3"},
      {"1.5e3", "1.5e3"},
      {".", "."},
      {"1.2.3", "1.2.3"},
      {"inf", "inf"},
      {"nan", "nan"},
      {"-.nan", "-.nan"},
      // Timestamps are held as their text.
      {"2024-01-01", "2024-01-01"},
      {"2001-12-14t21:59:43.10-05:00", "2001-12-14t21:59:43.10-05:00"},
      {"2001-12-14 21:59:43.10 -5", "2001-12-14 21:59:43.10 -5"},
      {"2001-12-15T02:59:43.1Z", "2001-12-15T02:59:43.1Z"},
      {"2024-1-1", "2024-1-1"},
      {"<<", "<<"},
      {"=", "="},
      {"hello", "hello"},
      {"on-demand", "on-demand"},
      {"claude-opus-4.8", "claude-opus-4.8"},
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"a b", "a b"},
      {"12:60", "12:60"},
      {"0o17", "0o17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    Json got = value_of(c.plain);
    EXPECT_TRUE(same(got, c.expected));
    // Written and read again, the value keeps its kind and value.
    Json doc = {{"v", got}};
    // This holds the writer to the reader's rules: a value that resolved to text, such as 08 or
    // 12:60, must come back as text, and a float such as 300.0 must not come back as an integer.
    EXPECT_TRUE(same(yaml_load(yaml_dump(doc)).at("v"), got)) << yaml_dump(doc);
  }
}

// A text that looks like another kind is written quoted and reads back as
// the same text.
TEST(YamlLoad, TextsThatLookLikeOtherKindsRoundTripAsText) {
  const char* texts[] = {"",
                         "~",
                         "null",
                         "true",
                         "Yes",
                         "off",
                         "10",
                         "-0b1",
                         "0x10",
                         "1:30",
                         "1.5",
                         ".inf",
                         ".NaN",
                         "2024-01-01",
                         "<<",
                         "=",
                         " padded ",
                         "- item",
                         "a: b",
                         "#hash",
                         "it's",
                         "say \"hi\"",
                         "tab\there",
                         "line\nbreak",
                         "caf\xc3\xa9",
                         "\xe2\x80\x94",
                         "\xf0\x9f\x98\x80",
                         "ctrl\x01"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    Json doc = {{"v", t}};
    std::string text = yaml_dump(doc);
    EXPECT_TRUE(same(yaml_load(text).at("v"), Json(t))) << text;
    // The cast matters where char is signed: a byte of 0x80 or more would be negative there and
    // pass the comparison unnoticed.
    for (char ch : text) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << text;
  }
}

// Quotes make a scalar text whatever it looks like, and an explicit tag overrides both the quotes
// and the plain resolution: !!int "12" is the number 12, !!str 12 is a text. The lone ! also
// forces text.
TEST(YamlLoad, QuotedAndTaggedScalars) {
  EXPECT_TRUE(same(value_of("'10'"), "10"));
  EXPECT_TRUE(same(value_of("\"true\""), "true"));
  EXPECT_TRUE(same(value_of("''"), ""));
  EXPECT_TRUE(same(value_of("\"caf\\u00e9\""), "caf\xc3\xa9"));
  EXPECT_TRUE(same(value_of("!!str 12"), "12"));
  EXPECT_TRUE(same(value_of("!!int \"12\""), 12));
  EXPECT_TRUE(same(value_of("!!int 0x10"), 16));
  EXPECT_TRUE(same(value_of("!!float 1"), 1.0));
  EXPECT_TRUE(same(value_of("!!float '2.5'"), 2.5));
  EXPECT_TRUE(same(value_of("!!bool 'yes'"), true));
  EXPECT_TRUE(same(value_of("!!null ''"), nullptr));
  EXPECT_TRUE(same(value_of("!!timestamp 2024-01-01"), "2024-01-01"));
  EXPECT_TRUE(same(value_of("! 12"), "12"));
  EXPECT_TRUE(same(value_of("!!binary aGVsbG8="), "hello"));
  EXPECT_TRUE(same(value_of("!!seq [1, 2]"), Json::array({1, 2})));
  EXPECT_TRUE(same(value_of("!!map {a: 1}"), Json({{"a", 1}})));
  // Json has no set or ordered-pair type, so a set becomes a mapping with null values and an omap
  // a list of two-element lists.
  EXPECT_TRUE(same(value_of("!!set {a, b}"), Json({{"a", nullptr}, {"b", nullptr}})));
  EXPECT_TRUE(same(value_of("!!omap [a: 1, b: 2]"), Json::array({Json::array({"a", 1}), Json::array({"b", 2})})));
  // Content that does not fit its tag is an error; without the tag, abc would simply be a text.
  EXPECT_THROW(value_of("!!int abc"), YamlError);
  EXPECT_THROW(value_of("!!bool maybe"), YamlError);
  EXPECT_THROW(value_of("!!binary '***'"), YamlError);
  EXPECT_THROW(value_of("!!map [1]"), YamlError);
}

TEST(YamlLoad, OnlyStandardTagsAreAccepted) {
  // An unknown tag must stop the load instead of being dropped and its content read as plain text.
  // The !! shorthand alone is not enough: the python names and merge use it and are refused too.
  for (const char* doc : {"v: !!python/object:os.system x\n", "v: !custom x\n", "v: !!python/name:os.system\n",
                          "!<tag:example.com,2000:app> x\n", "v: !!merge x\n"}) {
    SCOPED_TRACE(doc);
    EXPECT_THROW(yaml_load(doc), YamlError);
  }
}

TEST(YamlLoad, EmptyStreamsAndSingleDocuments) {
  EXPECT_TRUE(yaml_load("").is_null());
  EXPECT_TRUE(yaml_load("# only a comment\n\n").is_null());
  EXPECT_TRUE(yaml_load("---\n").is_null());
  // The closing dots end the document without starting another, so this still counts as one. A
  // second document is an error, not silently ignored.
  EXPECT_TRUE(same(yaml_load("--- 5\n...\n"), 5));
  EXPECT_TRUE(same(yaml_load("[]"), Json::array()));
  EXPECT_TRUE(same(yaml_load("{}"), Json::object()));
  EXPECT_THROW(yaml_load("a: 1\n---\nb: 2\n"), YamlError);
  EXPECT_THROW(yaml_load("--- 1\n--- 2\n"), YamlError);
}

// A repeated key keeps the place of its first appearance and takes the last value: a stays between
// b and c but holds 4.
TEST(YamlLoad, MappingsKeepOrderAndTheLastDuplicateWins) {
  Json doc = yaml_load("b: 1\na: 2\nc: 3\na: 4\n");
  ASSERT_EQ(doc.size(), 3u);
  auto it = doc.begin();
  EXPECT_EQ(it.key(), "b");
  ++it;
  EXPECT_EQ(it.key(), "a");
  EXPECT_EQ(it.value(), 4);
  ++it;
  EXPECT_EQ(it.key(), "c");
}

TEST(YamlLoad, ScalarKeysOfOtherKindsAreHeldAsTheirCanonicalText) {
  // The text comes from the resolved value, not from the source spelling: 0x10 becomes 16 and 1.50
  // becomes 1.5. Different spellings can therefore collide.
  Json doc = yaml_load("1: a\n0x10: b\nyes: c\n~: d\n1.50: e\n2024-01-01: f\n");
  EXPECT_EQ(doc, Json({{"1", "a"}, {"16", "b"}, {"true", "c"}, {"null", "d"}, {"1.5", "e"}, {"2024-01-01", "f"}}));
  // The integer 1 and the quoted '1' give the same key text, so the later entry wins as with any
  // duplicate.
  EXPECT_EQ(yaml_load("1: a\n'1': b\n"), Json({{"1", "b"}}));
  // Lists and mappings have no key text, so they are refused as keys.
  EXPECT_THROW(yaml_load("? [a, b]\n: c\n"), YamlError);
  EXPECT_THROW(yaml_load("? {a: 1}\n: c\n"), YamlError);
}

TEST(YamlLoad, AnchorsAliasesAndMergeKeys) {
  Json doc = yaml_load(
      "base: &base {a: 1, b: 2}\n"
      "other: &other {b: 3, c: 4}\n"
      "copy: *base\n"
      "one:\n  <<: *base\n  b: 9\n"
      "many:\n  x: 0\n  <<: [*base, *other]\n"
      "list: &l [1, 2]\n"
      "again: *l\n");
  EXPECT_EQ(doc["copy"], Json({{"a", 1}, {"b", 2}}));
  // Own keys win over merged ones.
  EXPECT_EQ(doc["one"], Json({{"a", 1}, {"b", 9}}));
  // Of several merged mappings the earlier wins; merged keys come first.
  Json many = doc["many"];
  EXPECT_EQ(many["a"], 1);
  EXPECT_EQ(many["b"], 2);
  EXPECT_EQ(many["c"], 4);
  EXPECT_EQ(many["x"], 0);
  // The first key is b, not a, which shows the order of merging: the later mapping goes in first
  // with b 3 and c 4, then the earlier one adds a and overwrites b with 2 in its place. The
  // mapping's own x follows.
  EXPECT_EQ(many.begin().key(), "b");
  EXPECT_EQ(doc["again"], Json::array({1, 2}));
  // A quoted "<<" is an ordinary key.
  EXPECT_EQ(yaml_load("'<<': 1\n"), Json({{"<<", 1}}));
  // A merge takes a mapping or a list of mappings; a number in either position is an error.
  EXPECT_THROW(yaml_load("a:\n  <<: 5\n"), YamlError);
  EXPECT_THROW(yaml_load("a:\n  <<: [1]\n"), YamlError);
}

TEST(YamlLoad, AliasesAreBoundedAndMustBeDefined) {
  // Nine levels of ten aliases each would expand to a billion nodes.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  // Each round adds a line such as b: &b [*a, *a, ...], so every alias refers to an anchor defined
  // just before. The whole text stays under a kilobyte, which means a limit on input length would
  // not catch it; the expansion itself has to be bounded.
  for (char name = 'b'; name <= 'j'; ++name) {
    bomb += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = std::string(1, name);
  }
  EXPECT_THROW(yaml_load(bomb), YamlError);
  EXPECT_THROW(yaml_load("a: *nowhere\n"), YamlError);
  // The anchor is used inside the list it names. Expanding it would never end, and a Json tree
  // cannot hold a cycle.
  EXPECT_THROW(yaml_load("a: &r [1, *r]\n"), YamlError);
}

TEST(YamlLoad, DeepNestingIsRefused) {
  // The brackets balance, so depth is the only reason to refuse this text. The refusal must arrive
  // as a YamlError, before recursion can exhaust the stack.
  std::string deep(2000, '[');
  deep += std::string(2000, ']');
  EXPECT_THROW(yaml_load(deep), YamlError);
}

TEST(YamlLoad, InvalidUtf8IsADecodingErrorNotAYamlError) {
  // Handlers are tried in order, so with YamlError first the test also fails if the decoding error
  // is ever derived from it. An exception of another type leaves the test body and is reported as
  // a failure.
  try {
    yaml_load("a: \xff\xfe\n");
    FAIL() << "no error";
  } catch (const YamlError&) {
    FAIL() << "a YAML error";
  } catch (const TextDecodeError&) {
  }
  // A control character is valid UTF-8 but not allowed in YAML.
  EXPECT_THROW(yaml_load(std::string("a: b\x01\n")), YamlError);
  // The explicit length of 7 carries the NUL into the text; without it the string would end after
  // b and load without error.
  EXPECT_THROW(yaml_load(std::string("a: b\0c\n", 7)), YamlError);
}

TEST(YamlLoad, SyntaxErrorsNameTheLine) {
  try {
    yaml_load("a: [1, 2\nb: 3\n");
    FAIL() << "no error";
  } catch (const YamlError& e) {
    // Only the word line is looked for, so the wording and the number may change without breaking
    // this.
    EXPECT_NE(std::string(e.what()).find("line"), std::string::npos) << e.what();
  }
  // The deeper indent makes b part of the value 1, where a second colon and space are not allowed.
  EXPECT_THROW(yaml_load("a: 1\n b: 2\n"), YamlError);
  EXPECT_THROW(yaml_load("a: 'open\n"), YamlError);
}

}  // namespace
