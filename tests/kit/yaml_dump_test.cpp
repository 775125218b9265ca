// The YAML writer: block style, insertion order, indentless lists under keys,
// quoting only where a plain scalar would read back as something else, and an
// ASCII-only, LF-only text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kit/yaml.hpp"

namespace {

using zn::kit::Json;
using zn::kit::yaml_dump;
using zn::kit::yaml_float_text;
using zn::kit::yaml_load;

TEST(YamlDump, NestedDocumentGolden) {
  Json doc = Json::object();
  doc["zeta"] = Json{{"list", Json::array({"a", "b c", 1, Json::array({"x"})})},
                     {"empty_list", Json::array()},
                     {"empty_map", Json::object()},
                     {"nothing", nullptr},
                     {"flag", true},
                     {"count", -3},
                     {"ratio", 0.2},
                     {"whole", 300.0},
                     {"tiny", 1e-05},
                     {"huge", 1e16},
                     {"up", std::numeric_limits<double>::infinity()},
                     {"down", -std::numeric_limits<double>::infinity()},
                     {"nan", std::nan("")}};
  // A text or key is quoted when its plain form would resolve to another kind, hence true, 10, the
  // date and the key yes. The URL stays plain because no space follows its colon. The accented
  // text needs double quotes, the one YAML style with escapes.
  doc["alpha"] = Json{{"empty", ""},
                      {"word", "true"},
                      {"number", "10"},
                      {"date", "2024-01-01"},
                      {"url", "https://api.example.com/v1"},
                      {"accent", "caf\xc3\xa9"},
                      {"yes", 1},
                      {"records", Json::array({Json{{"k", "v"}, {"k2", "v2"}}})}};
  // List dashes stand at the indent of their key, and a list within a list opens on the same line
  // as its parent's dash.
  const std::string expected =
      "zeta:\n"
      "  list:\n"
      "  - a\n"
      "  - b c\n"
      "  - 1\n"
      "  - - x\n"
      "  empty_list: []\n"
      "  empty_map: {}\n"
      "  nothing: null\n"
      "  flag: true\n"
      "  count: -3\n"
      "  ratio: 0.2\n"
      "  whole: 300.0\n"
      "  tiny: 1.0e-05\n"
      "  huge: 1.0e+16\n"
      "  up: .inf\n"
      "  down: -.inf\n"
      "  nan: .nan\n"
      "alpha:\n"
      "  empty: ''\n"
      "  word: 'true'\n"
      "  number: '10'\n"
      "  date: '2024-01-01'\n"
      "  url: https://api.example.com/v1\n"
      "  accent: \"caf\\xE9\"\n"
      "  'yes': 1\n"
      "  records:\n"
      "  - k: v\n"
      "    k2: v2\n";
  EXPECT_EQ(yaml_dump(doc), expected);
  // Only alpha is compared after reading back: zeta holds a NaN, which would make equal documents
  // compare unequal.
  EXPECT_EQ(yaml_load(expected).at("alpha"), doc.at("alpha"));
}

TEST(YamlDump, LongTextsStayOnOneLine) {
  std::string long_text;
  // Forty times five characters plus the final three make 203, far past the widths at which YAML
  // writers usually fold a line.
  for (int i = 0; i < 40; ++i) long_text += "word ";
  long_text += "end";
  std::string text = yaml_dump(Json{{"k", long_text}});
  EXPECT_EQ(text, "k: " + long_text + "\n");
}

TEST(YamlDump, TextsWithLineBreaksAndQuotes) {
  EXPECT_EQ(yaml_dump(Json{{"k", "it's"}}), "k: it's\n");
  EXPECT_EQ(yaml_dump(Json{{"k", " lead"}}), "k: ' lead'\n");
  // A colon followed by a space would start a nested mapping, so this text is quoted, while the
  // apostrophe of it's is harmless inside a plain scalar.
  EXPECT_EQ(yaml_dump(Json{{"k", "a: b"}}), "k: 'a: b'\n");
  EXPECT_EQ(yaml_dump(Json{{"k", "tab\there"}}), "k: \"tab\\there\"\n");
  // The quoting style of a line break is left open here; what counts is that the text survives a
  // read and that no carriage return appears.
  std::string broken = yaml_dump(Json{{"k", "line\nbreak"}});
  EXPECT_EQ(yaml_load(broken).at("k"), "line\nbreak");
  EXPECT_EQ(broken.find('\r'), std::string::npos);
}

TEST(YamlDump, FloatTexts) {
  EXPECT_EQ(yaml_float_text(5.0), "5.0");
  EXPECT_EQ(yaml_float_text(0.2), "0.2");
  EXPECT_EQ(yaml_float_text(300.0), "300.0");
  // The added .0 is needed: the reader takes a number without a point, such as 1e3, as text.
  EXPECT_EQ(yaml_float_text(1e-05), "1.0e-05");
  EXPECT_EQ(yaml_float_text(1.5e-07), "1.5e-07");
  EXPECT_EQ(yaml_float_text(1e16), "1.0e+16");
  EXPECT_EQ(yaml_float_text(-0.0), "-0.0");
  EXPECT_EQ(yaml_float_text(std::numeric_limits<double>::infinity()), ".inf");
  EXPECT_EQ(yaml_float_text(-std::numeric_limits<double>::infinity()), "-.inf");
  EXPECT_EQ(yaml_float_text(std::nan("")), ".nan");
  // Each reads back as the same float.
  for (double d : {5.0, 0.2, 1e-05, 1.5e-07, 1e16, 123456789012345.0, 2.5e300}) {
    // Exact equality is intended, so the text must carry enough digits to identify the double.
    EXPECT_EQ(yaml_load("v: " + yaml_float_text(d)).at("v").get<double>(), d);
  }
}

TEST(YamlDump, ScalarsAndListsAtTheTop) {
  // Compared through a read, so the layout of a top-level list is not fixed by this test.
  EXPECT_EQ(yaml_load(yaml_dump(Json::array({1, "two", nullptr}))), Json::array({1, "two", nullptr}));
  EXPECT_EQ(yaml_load(yaml_dump(Json("text"))), Json("text"));
  EXPECT_EQ(yaml_dump(Json::object()), "{}\n");
}

}  // namespace
