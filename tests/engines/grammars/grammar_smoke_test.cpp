// Each of the 16 linked grammars loads into a parser and parses a small sample
// without errors.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <string>

extern "C" {
// C linkage leaves parameter and return types out of the symbol name, so the linker does not check
// these hand-written declarations. A grammar that is not linked in shows up as an unresolved
// symbol.
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_sql(void);
const TSLanguage* tree_sitter_json(void);
const TSLanguage* tree_sitter_yaml(void);
const TSLanguage* tree_sitter_toml(void);
const TSLanguage* tree_sitter_xml(void);
const TSLanguage* tree_sitter_markdown(void);
}

namespace {

struct Sample {
  // Also the suffix of the test name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  // The address of the entry function; the grammar is fetched only when its test runs.
  const TSLanguage* (*entry)(void);
  const char* source;
  const char* root_type;
};

const Sample kSamples[] = {
    {"python", tree_sitter_python, "def f(x):\n    return x + 1\n", "module"},
    {"javascript", tree_sitter_javascript, "function f(x) { return x + 1; }\n", "program"},
    {"typescript", tree_sitter_typescript, "function f(x: number): number { return x; }\n", "program"},
    {"tsx", tree_sitter_tsx, "const A = () => <div>{1}</div>;\n", "program"},
    {"java", tree_sitter_java, "class A { int f() { return 1; } }\n", "program"},
    {"go", tree_sitter_go, "package main\nfunc f() int { return 1 }\n", "source_file"},
    {"csharp", tree_sitter_c_sharp, "class A { int F() { return 1; } }\n", "compilation_unit"},
    {"rust", tree_sitter_rust, "fn f() -> i32 { 1 }\n", "source_file"},
    {"ruby", tree_sitter_ruby, "class A\n  def f; 1; end\nend\n", "program"},
    {"php", tree_sitter_php, "<?php function f() { return 1; }\n", "program"},
    {"sql", tree_sitter_sql, "CREATE TABLE t (id INTEGER);\n", "program"},
    {"json", tree_sitter_json, "{\"a\": [1, 2]}\n", "document"},
    {"yaml", tree_sitter_yaml, "a:\n  - 1\n", "stream"},
    {"toml", tree_sitter_toml, "[a]\nb = 1\n", "document"},
    {"xml", tree_sitter_xml, "<?xml version=\"1.0\"?>\n<a><b/></a>\n", "document"},
    {"markdown", tree_sitter_markdown, "# Title\n\nText.\n", "document"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Sample.
// Without it, parameters would print as raw bytes, pointers included.
void PrintTo(const Sample& s, std::ostream* os) { *os << s.name; }

class GrammarSmoke : public ::testing::TestWithParam<Sample> {};

TEST_P(GrammarSmoke, ParsesSampleWithoutErrors) {
  const Sample& s = GetParam();
  const TSLanguage* lang = s.entry();
  ASSERT_NE(lang, nullptr);
  TSParser* parser = ts_parser_new();
  // Returns false when the grammar's ABI version lies outside the range the library supports,
  // hence the version in the message.
  ASSERT_TRUE(ts_parser_set_language(parser, lang)) << s.name << " ABI " << ts_language_abi_version(lang);
  std::string src = s.source;
  // The null argument is the old tree: this is a full parse, not an incremental one.
  TSTree* tree = ts_parser_parse_string(parser, nullptr, src.data(), static_cast<uint32_t>(src.size()));
  ASSERT_NE(tree, nullptr);
  TSNode root = ts_tree_root_node(tree);
  EXPECT_STREQ(ts_node_type(root), s.root_type) << s.name;
  // The parser recovers from syntax errors and still returns a tree, so a non-null tree proves
  // little. This flag covers the root and everything below it.
  EXPECT_FALSE(ts_node_has_error(root)) << s.name << ": " << ts_node_string(root);
  // The root node points into the tree, so the tree is deleted only after its last use.
  ts_tree_delete(tree);
  ts_parser_delete(parser);
}

// Gives each row its own test, for example All/GrammarSmoke.ParsesSampleWithoutErrors/python.
INSTANTIATE_TEST_SUITE_P(All, GrammarSmoke, ::testing::ValuesIn(kSamples),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
